#pragma once

// Small socket helpers of the network tests, written on the plain system
// calls so that a test does not check the core with the core's own code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline sockaddr_storage addressOf(const char* ip, uint16_t port, socklen_t* length = nullptr)
{
    sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    if (strchr(ip, ':') != nullptr) {
        sockaddr_in6* v6 = (sockaddr_in6*)&address;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &v6->sin6_addr);
        if (length) {
            *length = sizeof(sockaddr_in6);
        }
    } else {
        sockaddr_in* v4 = (sockaddr_in*)&address;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, ip, &v4->sin_addr);
        if (length) {
            *length = sizeof(sockaddr_in);
        }
    }
    return address;
}

// A loopback address of this process alone, for a server a test must run on
// a fixed port (the older hosts' input port): 127.128.0.0/10 with the process
// id below it, so that two runs of the suite at once (other checkouts' on the
// same machine) and the other tests' fixed 127.0.N.M addresses never meet.
inline std::string processLoopbackAddress()
{
    const unsigned pid = unsigned(getpid()) & 0x3fffffu;
    char text[INET_ADDRSTRLEN];
    snprintf(text, sizeof(text), "127.%u.%u.%u", 128u + (pid >> 16), (pid >> 8) & 0xffu, pid & 0xffu);
    return text;
}

inline std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in&)address).sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &((const sockaddr_in6&)address).sin6_addr, text, sizeof(text));
    }
    return text;
}

inline uint16_t portOf(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    getsockname(fd, (sockaddr*)&address, &length);
    return ntohs(address.ss_family == AF_INET6 ? ((sockaddr_in6&)address).sin6_port
                                               : ((sockaddr_in&)address).sin_port);
}

// A socket of `type` bound to ip:port (0 for an ephemeral port), or -1.
inline int boundSocket(const char* ip, uint16_t port, int type)
{
    socklen_t length;
    sockaddr_storage address = addressOf(ip, port, &length);
    int fd = socket(address.ss_family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, (sockaddr*)&address, length) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP listener on ip:port, or -1.
inline int listeningSocket(const char* ip, uint16_t port, int backlog = 16)
{
    int fd = boundSocket(ip, port, SOCK_STREAM);
    if (fd >= 0 && listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An ephemeral TCP port on ip that refuses every connection for the rest of
// the process: bound without SO_REUSEADDR, never listening, and kept open, so
// that no other socket (another test's server, a connection's source port) is
// given the number meanwhile. 0 when no port could be bound.
inline uint16_t deadPort(const char* ip)
{
    socklen_t length;
    sockaddr_storage address = addressOf(ip, 0, &length);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (sockaddr*)&address, length) < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    return portOf(fd);
}
