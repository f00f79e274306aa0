#pragma once

// Timing of packets on loopback for the latency benchmarks: the realtime
// clock and the kernel's receive timestamp of what arrives at a socket.

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace benchtiming {

inline int64_t realtimeNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void enableRxTimestamps(int fd)
{
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

// Reads exactly `length` bytes of a stream socket into `out` and returns the
// kernel's receive timestamp of the last piece, in realtime ns; -1 on an
// error, the end of the stream or a piece without a timestamp.
inline int64_t receiveStamped(int fd, uint8_t* out, size_t length)
{
    size_t got = 0;
    int64_t stamp = -1;
    while (got < length) {
        iovec io = {out + got, length - got};
        char control[256];
        msghdr msg = {};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n <= 0) {
            return -1;
        }
        stamp = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                stamp = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        got += (size_t)n;
    }
    return stamp;
}

}
