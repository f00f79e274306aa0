#pragma once

// Small socket helpers of the network tests, written on the plain system
// calls so that a test does not check the core with the core's own code.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

// Who listens on TCP `port`, on any address of either family: one entry per
// listener, "pid 123 (python3 -c ...) on 0.0.0.0", from the kernel's socket
// tables and the processes' descriptors (a process this user may not look
// into is named by its socket inode). Empty when nothing listens there. For
// the message of a test that skips because another program holds a fixed
// port.
inline std::string tcpListenersOf(uint16_t port)
{
    // inode -> address text
    std::map<std::string, std::string> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);   // header
        while (std::getline(file, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos ||
                strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
                continue;
            }
            // The address is printed as the 32-bit words of its bytes in
            // memory order, each in the machine's byte order.
            const std::string hex = local.substr(0, colon);
            uint32_t words[4] = {};
            for (size_t i = 0; i < 4 && (i + 1) * 8 <= hex.size(); i++) {
                words[i] = (uint32_t)strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16);
            }
            char text[INET6_ADDRSTRLEN] = "?";
            inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, words, text, sizeof(text));
            listeners[inode] = text;
        }
    }
    std::string found;
    const auto append = [&found](const std::string& entry) { found += (found.empty() ? "" : "; ") + entry; };
    DIR* proc = opendir("/proc");
    for (dirent* process = proc ? readdir(proc) : nullptr; process != nullptr && !listeners.empty();
         process = readdir(proc)) {
        if (strspn(process->d_name, "0123456789") != strlen(process->d_name)) {
            continue;
        }
        const std::string base = std::string("/proc/") + process->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        for (dirent* fd = fds ? readdir(fds) : nullptr; fd != nullptr; fd = readdir(fds)) {
            char target[64] = "";
            const ssize_t length = readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof(target) - 1);
            const std::string link(target, length > 0 ? size_t(length) : 0);
            if (link.rfind("socket:[", 0) != 0) {
                continue;
            }
            const auto listener = listeners.find(link.substr(8, link.size() - 9));
            if (listener == listeners.end()) {
                continue;
            }
            std::ifstream cmdlineFile(base + "/cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)), std::istreambuf_iterator<char>());
            for (char& c : cmdline) {
                c = c == '\0' || c == '\n' ? ' ' : c;
            }
            while (!cmdline.empty() && cmdline.back() == ' ') {
                cmdline.pop_back();
            }
            append("pid " + std::string(process->d_name) + " (" + cmdline.substr(0, 200) + ") on " + listener->second);
            listeners.erase(listener);
        }
        if (fds != nullptr) {
            closedir(fds);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    for (const auto& [inode, address] : listeners) {
        append("a process not visible here (socket inode " + inode + ") on " + address);
    }
    return found;
}

// Empty when a server could listen on TCP ip:port now, else why not, naming
// who holds the port: for a test that needs that fixed port to skip with.
// The probe binds as a server does (SO_REUSEADDR, so that a closed
// connection's TIME_WAIT does not count) and is closed again.
inline std::string tcpPortTakenReason(const char* ip, uint16_t port)
{
    socklen_t length;
    sockaddr_storage address = addressOf(ip, port, &length);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const bool bound = fd >= 0 && bind(fd, (sockaddr*)&address, length) == 0;
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (bound || error != EADDRINUSE) {
        return {};
    }
    const std::string holders = tcpListenersOf(port);
    return "TCP port " + std::to_string(port) + " on " + ip + " is taken by another program: " +
           (holders.empty() ? std::string("a socket bound without listening") : holders);
}

// Empty when lookups that ask only for the address families this machine
// has configured (AI_ADDRCONFIG, as the core's do) can answer with addresses
// of `family` (AF_INET or AF_INET6), else why not, naming the addresses the
// machine has: it has none of that family but loopback (a network namespace
// with only `lo` up, say), and the C library then answers no lookup of that
// family, not even of a literal address. For a test that needs such answers
// to skip with.
inline std::string familyNotConfiguredReason(int family)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
    addrinfo* answers = nullptr;
    const int failed = getaddrinfo(family == AF_INET6 ? "::1" : "127.0.0.1", nullptr, &hints, &answers);
    if (failed == 0) {
        freeaddrinfo(answers);
        return {};
    }
    std::string addresses;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            const sockaddr* address = entry->ifa_addr;
            if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
                continue;
            }
            sockaddr_storage copy;
            memset(&copy, 0, sizeof(copy));
            memcpy(&copy, address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            addresses += (addresses.empty() ? "" : ", ") + std::string(entry->ifa_name) + " " + addressText(copy);
        }
        freeifaddrs(interfaces);
    }
    return std::string("this machine has no ") + (family == AF_INET6 ? "IPv6" : "IPv4") +
           " address but loopback (it has: " + (addresses.empty() ? std::string("none") : addresses) +
           "), so lookups limited to the configured families (AI_ADDRCONFIG) answer none of them: " +
           gai_strerror(failed);
}
