/*
 * Linux setsockopt versions of the socket options; each returns whether every call succeeded.
 */
#include "platform/socketoptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace SocketOptions {

bool enableKeepAlive(std::intptr_t socket, int intervalSeconds)
{
    const int fd = int(socket);
    const int on = 1;
    // The same value serves as idle time and probe interval: with 30, the first probe goes after
    // 30 s idle and then one every 30 s. The probe count stays at the system default. The chain
    // stops at the first failure.
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &intervalSeconds, sizeof intervalSeconds) == 0
        && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0;
}

bool setSendTimeout(std::intptr_t socket, int timeoutMs)
{
    timeval timeout {};
    timeout.tv_sec = timeoutMs / 1000;
    // For example 2500 ms becomes 2 s and 500000 µs.
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    return setsockopt(int(socket), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

}
