#pragma once

#include <cstdint>

// Options on a native socket handle that a library gave us (the SSH
// session's socket).
namespace SocketOptions {

// TCP keep-alive on, first probe and probe interval `intervalSeconds`.
bool enableKeepAlive(std::intptr_t socket, int intervalSeconds);
// Bounds every blocking send on the socket to `timeoutMs`.
bool setSendTimeout(std::intptr_t socket, int timeoutMs);

}
