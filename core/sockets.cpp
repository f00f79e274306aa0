/*
 * Wraps Linux socket calls for the core: close-on-exec creation, bound UDP sockets, a shared UDP
 * port split off per peer, TCP connects bounded by a time-out and a stop event, and a poll()
 * wrapper whose results read like select(). Errors travel in errno, read through socketerrors, and
 * paths that close a socket or free memory keep errno so the failing call's error survives. Stop
 * events are eventfd counters that awaitConnect adds to its poll set, so another thread can end a
 * connect.
 */
#include "core/sockets.h"

#include "core/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Only counts start-ups; Linux sockets need no library start-up, so initializeSockets always
// succeeds.
static std::atomic<int> socketUsers;

int initializeSockets(void)
{
    socketUsers++;
    return 0;
}

void cleanupSockets(void)
{
    socketUsers--;
}

int socketLibraryUsers(void)
{
    return socketUsers.load();
}

SOCKET createSocket(int family, int type, int protocol, bool nonBlocking)
{
    // Both flags are set by socket() itself, so no separate fcntl() call is needed.
    int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    SOCKET s = socket(family, type | flags, protocol);
    if (s == INVALID_SOCKET) {
        coreLog("socket() failed: %d\n", lastSocketError());
    }
    return s;
}

void closeSocket(SOCKET s)
{
    // close() may change errno; it is restored so a caller that closes after a failure still
    // reports the failure's error.
    int savedErrno = errno;
    close(s);
    errno = savedErrno;
}

void shutdownTcpSocket(SOCKET s)
{
    shutdown(s, SHUT_RDWR);
}

int setRecvTimeout(SOCKET s, int timeoutMs)
{
    struct timeval timeout;
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

int enableNoDelay(SOCKET s)
{
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        return lastSocketError();
    }
    return 0;
}

static int setBlocking(SOCKET s, bool blocking)
{
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(s, F_SETFL, flags);
}

static void setAddressPort(struct sockaddr_storage* address, unsigned short port)
{
    if (address->ss_family == AF_INET6) {
        ((struct sockaddr_in6*)address)->sin6_port = htons(port);
    } else if (address->ss_family == AF_INET) {
        ((struct sockaddr_in*)address)->sin_port = htons(port);
    }
}

static socklen_t wildcardAddress(int family, struct sockaddr_storage* address)
{
    memset(address, 0, sizeof(*address));
    address->ss_family = (sa_family_t)family;
    return family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Linux caps SO_RCVBUF at the system's maximum without failing; the forcing
// variant passes the cap where the process may. The size is read back so the
// log tells what the stream really got (the kernel reports twice the usable
// size, its bookkeeping included).
static void setReceiveBufferSize(SOCKET s, int size)
{
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
        coreLog("Set rcv buffer size failed: %d\n", lastSocketError());
        return;
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0) {
        coreLog("Receive buffer size: requested %d bytes, granted %d bytes\n", size, granted / 2);
    }
}

static SOCKET openUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                            int receiveBufferSize, bool shared)
{
    SOCKET s = createSocket(family, SOCK_DGRAM, IPPROTO_UDP, false);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    int on = 1;
    // A failure here is only logged: the socket is still bound, but openPeerUdpSocket will later
    // refuse it because the option reads back off.
    if (shared && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        coreLog("setsockopt(SO_REUSEPORT) failed: %d\n", lastSocketError());
    }

    struct sockaddr_storage bindAddress;
    socklen_t bindLength;
    // A family of 0 counts as no address. The port is zeroed so the system picks a free one, and
    // the caller's length is kept for the copy.
    if (localAddress != nullptr && localAddress->ss_family != 0) {
        memcpy(&bindAddress, localAddress, sizeof(bindAddress));
        setAddressPort(&bindAddress, 0);
        bindLength = addressLength;
    } else {
        bindLength = wildcardAddress(family, &bindAddress);
    }
    if (bind(s, (struct sockaddr*)&bindAddress, bindLength) < 0) {
        coreLog("bind() failed: %d\n", lastSocketError());
        closeSocket(s);
        return INVALID_SOCKET;
    }

    // An unconnected UDP socket on Linux never reports ICMP port-unreachable
    // messages as receive errors, so there is nothing to switch off here.

    if (receiveBufferSize != 0) {
        setReceiveBufferSize(s, receiveBufferSize);
    }
    return s;
}

SOCKET openBoundUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                          int receiveBufferSize)
{
    return openUdpSocket(family, localAddress, addressLength, receiveBufferSize, false);
}

SOCKET openSharedUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                           int receiveBufferSize)
{
    return openUdpSocket(family, localAddress, addressLength, receiveBufferSize, true);
}

SOCKET openPeerUdpSocket(SOCKET shared, const struct sockaddr_storage* peer, socklen_t peerLength)
{
    struct sockaddr_storage local;
    socklen_t localLength = sizeof(local);
    int on = 0;
    socklen_t onLength = sizeof(on);
    // The shared socket must have SO_REUSEPORT on; the non-zero value read back is then set on the
    // new socket too, or its bind() to the same port would fail.
    if (getsockname(shared, (struct sockaddr*)&local, &localLength) < 0 ||
        getsockopt(shared, SOL_SOCKET, SO_REUSEPORT, &on, &onLength) < 0 || !on) {
        return INVALID_SOCKET;
    }
    SOCKET s = createSocket(local.ss_family, SOCK_DGRAM, IPPROTO_UDP, false);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    // The shared socket's receive buffer (the kernel reports twice the size
    // asked for) and receive time-out.
    int bufferSize = 0;
    socklen_t sizeLength = sizeof(bufferSize);
    struct timeval timeout = {};
    socklen_t timeoutLength = sizeof(timeout);
    // Order matters: SO_REUSEPORT before bind(), and bind() to the shared socket's exact address
    // and port before connect(). The first failing call stops the chain.
    bool ok = setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0 &&
              getsockopt(shared, SOL_SOCKET, SO_RCVBUF, &bufferSize, &sizeLength) == 0 &&
              getsockopt(shared, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeoutLength) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
              bind(s, (struct sockaddr*)&local, localLength) == 0 &&
              connect(s, (const struct sockaddr*)peer, peerLength) == 0;
    if (!ok) {
        coreLog("Peer socket failed: %d\n", lastSocketError());
        closeSocket(s);
        return INVALID_SOCKET;
    }
    // The reported size is twice what was asked, so halving asks for the same size: 2097152
    // reported asks for 1048576. If both setters fail, the default size stays.
    bufferSize /= 2;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof(bufferSize)) < 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    }
    return s;
}

static void disablePathMtuDiscovery(SOCKET s, int family)
{
    // With discovery off the kernel does not set the don't-fragment flag on outgoing packets; a
    // failure is only logged and the connect goes ahead.
    if (family == AF_INET6) {
        int value = IPV6_PMTUDISC_DONT;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value)) < 0) {
            coreLog("setsockopt(IPV6_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n", lastSocketError());
        }
    } else {
        int value = IP_PMTUDISC_DONT;
        if (setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value)) < 0) {
            coreLog("setsockopt(IP_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n", lastSocketError());
        }
    }
}

// Waits for a non-blocking connect to finish: 0 when connected, else the
// error code.
static int awaitConnect(SOCKET s, unsigned short port, int timeoutSec, SOCKET stop)
{
    SOCKET_POLL_ITEM items[2] = {{s, SOCKET_POLL_WRITE, 0}, {stop, SOCKET_POLL_READ, 0}};
    // Seconds become milliseconds: 10 s waits 10000 ms. The stop event joins the poll set only
    // when one is given, so INVALID_SOCKET is never polled.
    int ready = pollSockets(items, stop != INVALID_SOCKET ? 2 : 1, timeoutSec * 1000);
    SOCKET_POLL_ITEM& item = items[0];
    if (ready < 0) {
        int err = lastSocketError();
        coreLog("pollSockets() failed: %d\n", err);
        return err;
    }
    // A stop is checked before the time-out and the connect result, so it wins even when the
    // connect finished in the same wait.
    if (stop != INVALID_SOCKET && (items[1].revents & SOCKET_POLL_READ_READY)) {
        coreLog("Connection attempt stopped (TCP port %u)\n", port);
        return SOCKERR_INTR;
    }
    if (ready == 0) {
        coreLog("Connection timed out after %d seconds (TCP port %u)\n", timeoutSec, port);
        return SOCKERR_TIMEDOUT;
    }

    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
        return lastSocketError();
    }
    if (pending != 0) {
        return socketErrorFromErrno(pending);
    }
    if (item.revents & SOCKET_POLL_ERROR) {
        int err = lastSocketError();
        return err != 0 ? err : -1;
    }
    return 0;
}

SOCKET tcpConnectWithTimeout(const struct sockaddr_storage* address, socklen_t addressLength,
                             unsigned short port, int timeoutSec)
{
    return tcpConnectStoppable(address, addressLength, port, timeoutSec, INVALID_SOCKET);
}

SOCKET tcpConnectStoppable(const struct sockaddr_storage* address, socklen_t addressLength, unsigned short port,
                           int timeoutSec, SOCKET stop)
{
    // Created non-blocking so connect() returns at once with EINPROGRESS and the wait can be
    // bounded; it is made blocking again below.
    SOCKET s = createSocket(address->ss_family, SOCK_STREAM, IPPROTO_TCP, true);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    disablePathMtuDiscovery(s, address->ss_family);

    struct sockaddr_storage target;
    // Copied so the port can be set without changing the caller's address; any port already in
    // `address` is ignored.
    memcpy(&target, address, sizeof(target));
    setAddressPort(&target, port);

    int err = 0;
    if (connect(s, (struct sockaddr*)&target, addressLength) < 0) {
        err = lastSocketError();
        if (err == SOCKERR_WOULDBLOCK || err == SOCKERR_INPROGRESS) {
            err = awaitConnect(s, port, timeoutSec, stop);
        }
    }

    // A failure to switch back to blocking counts only when the connect itself succeeded, so the
    // first error is the one reported.
    if (setBlocking(s, true) < 0 && err == 0) {
        err = lastSocketError();
    }
    if (err != 0) {
        coreLog("connect() failed: %d\n", err);
        closeSocket(s);
        // Set after closeSocket so the caller reads err: a time-out stores ETIMEDOUT, which
        // lastSocketError turns back into SOCKERR_TIMEDOUT (10060).
        setLastSocketError(err);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET createStopEvent(void)
{
    // An eventfd counter starting at 0, readable while the count is above zero. Non-blocking so
    // resetting an unsignalled event returns at once instead of waiting.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0 ? fd : INVALID_SOCKET;
}

void signalStopEvent(SOCKET stop)
{
    if (stop == INVALID_SOCKET) {
        return;
    }
    uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and it is signalled
    // then anyway.
    ssize_t written = write(stop, &one, sizeof(one));
    (void)written;
}

void resetStopEvent(SOCKET stop)
{
    if (stop == INVALID_SOCKET) {
        return;
    }
    uint64_t count;
    // One read returns the whole count and sets it to 0, so any number of signals is cleared by
    // one reset.
    ssize_t drained = read(stop, &count, sizeof(count));
    (void)drained;
}

bool stopEventSignalled(SOCKET stop)
{
    if (stop == INVALID_SOCKET) {
        return false;
    }
    struct pollfd fd = {stop, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

static uint16_t returnedEvents(const SOCKET_POLL_ITEM* item, short revents)
{
    uint16_t result = 0;
    // Like a readable socket in select(): data, end of stream or a pending
    // error all make the next receive return at once.
    if ((item->events & SOCKET_POLL_READ) && (revents & (POLLIN | POLLHUP | POLLERR))) {
        result |= SOCKET_POLL_READ_READY;
    }
    // Write items also get SOCKET_POLL_ERROR, which awaitConnect uses; events not asked for never
    // appear, so a hang-up on a write-only item returns nothing.
    if (item->events & SOCKET_POLL_WRITE) {
        if (revents & POLLOUT) {
            result |= SOCKET_POLL_WRITE;
        }
        if (revents & POLLERR) {
            result |= SOCKET_POLL_ERROR;
        }
    }
    return result;
}

static int64_t nowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int pollSockets(SOCKET_POLL_ITEM* items, int count, int timeoutMs)
{
    struct pollfd stackFds[16];
    struct pollfd* fds = count <= 16 ? stackFds : (struct pollfd*)calloc(count, sizeof(*fds));
    if (fds == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].socket;
        fds[i].events = (short)(((items[i].events & SOCKET_POLL_READ) ? POLLIN : 0) |
                                ((items[i].events & SOCKET_POLL_WRITE) ? POLLOUT : 0));
        fds[i].revents = 0;
    }

    // A signal does not end the wait early: poll again for the time left.
    int64_t deadline = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
    int result;
    for (;;) {
        // After a signal the wait is recomputed from the deadline: 100 ms asked and a signal after
        // 30 ms leaves a 70 ms poll.
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - nowMs();
            wait = left > 0 ? (int)left : 0;
        }
        result = poll(fds, (nfds_t)count, wait);
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }

    if (result > 0) {
        // The count is rebuilt from the translated events, so a descriptor whose events were not
        // asked for is not counted and the result may be 0 as on a time-out.
        result = 0;
        for (int i = 0; i < count; i++) {
            if (fds[i].revents & POLLNVAL) {
                // select() fails as a whole on a descriptor that is no socket.
                result = -1;
                errno = EBADF;
                break;
            }
            items[i].revents = returnedEvents(&items[i], fds[i].revents);
            if (items[i].revents != 0) {
                result++;
            }
        }
    } else {
        for (int i = 0; i < count; i++) {
            items[i].revents = 0;
        }
    }

    if (fds != stackFds) {
        int savedErrno = errno;
        free(fds);
        errno = savedErrno;
    }
    return result;
}

int recvUdpSocket(SOCKET s, char* buffer, int size, bool waitFirst)
{
    if (waitFirst) {
        SOCKET_POLL_ITEM item = {s, SOCKET_POLL_READ, 0};
        int ready = pollSockets(&item, 1, 100);
        if (ready <= 0) {
            return ready;
        }
    }

    for (;;) {
        // MSG_TRUNC reports the datagram's real length, so one that did not
        // fit is noticed instead of being handed on cut short.
        ssize_t received = recv(s, buffer, (size_t)size, MSG_TRUNC);
        // A 1600-byte datagram into a 1500-byte buffer returns 1600 here; the datagram is already
        // consumed, and the caller gets -1 with SOCKERR_MSGSIZE.
        if (received > size) {
            errno = EMSGSIZE;
            return -1;
        }
        if (received >= 0) {
            return (int)received;
        }
        int err = errno;
        if (err == ECONNRESET || err == ECONNREFUSED) {
            continue;   // a port-unreachable report for an earlier datagram
        }
        // Without a prior wait, a would-block, an interruption or a receive time-out (EAGAIN on
        // Linux) all count as nothing arrived.
        if (!waitFirst && (err == EAGAIN || err == EINTR || err == ETIMEDOUT)) {
            return 0;
        }
        return -1;
    }
}

int sendInPieces(SOCKET s, const void* data, int length)
{
    const char* bytes = (const char*)data;
    int offset = 0;
    while (offset < length) {
        // 1200 bytes go out as 536, 536 and 128 when each send takes its whole piece; a partial
        // send advances by what was taken.
        int piece = length - offset < 536 ? length - offset : 536;
        // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE, which reads as
        // SOCKERR_CONNRESET, instead of raising SIGPIPE.
        ssize_t sent = send(s, bytes + offset, (size_t)piece, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        offset += (int)sent;
    }
    return length;
}
