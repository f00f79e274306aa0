#pragma once

// What the thread checker's canaries share (tsancanaries.cpp and the files
// beside it): a wait that orders nothing for the checker, and a copy made by
// Qt's out-of-line code.

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace canary {

// Waits, without ordering anything for the checker, until `flag` is set;
// false after five seconds.
inline bool seen(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Copies `size` bytes at `bytes` with Qt's out-of-line code (libQt6Core's
// memcpy call).
inline void copyThroughQt(const char* bytes, int size)
{
    const QByteArray copy(bytes, size);
    std::fprintf(stderr, "copied %d bytes\n", int(copy.size()));
}

}
