// Platform side of the reliable-UDP transport: allocator, lists, clock,
// library start-up with the optional QoS interface, addresses and the message
// sockets with source pinning and ECN marking.

#include "core/platformstandins.h"
#include "core/rudpinternal.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// ---------------------------------------------------------------------------
// Allocator and lists.

void* rudpMalloc(size_t size)
{
    // Allocation failure ends the process, so callers never check for null.
    void* memory = malloc(size);
    if (memory == nullptr) {
        abort();
    }
    return memory;
}

void rudpFree(void* memory)
{
    free(memory);
}

void rudpListClear(RudpList* list)
{
    // An empty list's sentinel points to itself both ways; begin then equals end.
    list->sentinel.next = &list->sentinel;
    list->sentinel.previous = &list->sentinel;
}

// Links the node in front of position and returns it. Inserting before the sentinel appends to the
// list.
RudpListNode* rudpListInsert(RudpListNode* position, RudpListNode* node)
{
    node->previous = position->previous;
    node->next = position;
    node->previous->next = node;
    position->previous = node;
    return node;
}

RudpListNode* rudpListRemove(RudpListNode* node)
{
    // The removed node's own pointers are left as they were.
    node->previous->next = node->next;
    node->next->previous = node->previous;
    return node;
}

// Moves the linked run from first to last, both included, in front of position. Position must not
// lie inside the run.
RudpListNode* rudpListMove(RudpListNode* position, RudpListNode* first, RudpListNode* last)
{
    // Unlink the run...
    first->previous->next = last->next;
    last->next->previous = first->previous;
    // ...and link it in before the position.
    first->previous = position->previous;
    last->next = position;
    first->previous->next = first;
    position->previous = last;
    return first;
}

// ---------------------------------------------------------------------------
// Clock.

static std::atomic<uint32_t> clockOffset;

static uint32_t monotonicMillis(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds from the monotonic clock, cut to 32 bits, so the value wraps about every 49.7
    // days.
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

uint32_t rudpTimeGet(void)
{
    // The offset is added with unsigned wrap-around, so time differences stay right across the
    // wrap.
    return monotonicMillis() + clockOffset.load(std::memory_order_relaxed);
}

void rudpTimeSet(uint32_t now)
{
    // For example, a monotonic 5000 with now 100 stores 100 - 5000 modulo 2^32. When the clock
    // later reads 5250, rudpTimeGet returns 350.
    clockOffset.store(now - monotonicMillis(), std::memory_order_relaxed);
}

uint32_t rudpRandomSeed(void)
{
    return monotonicMillis();
}

// ---------------------------------------------------------------------------
// Library and QoS state, one per process. The program runs one host at a time
// and serialises calls on it, so the state has no lock.

static struct {
    // True once the QoS library was loaded by rudpInitialize.
    bool qosAvailable;
    QOS_HANDLE qosHandle = QOS_INVALID_HANDLE;
    // Filled by the QoS layer when the socket joins a flow; reset whenever QoS is switched.
    uint32_t flowId;
    // Set after the first send following a switch-on, so the flow is joined only once.
    bool flowAdded;
    // Read by rudpSocketSend to add the ECN traffic-class control message.
    bool ecnMarking;
} qos;

// Succeeds whether or not QoS is available, so the transport runs without it.
int rudpInitialize(void)
{
    // The socket layer itself needs no start-up here.
    qos.qosAvailable = qosLoadLibrary();
    if (!qos.qosAvailable) {
        qosUnloadLibrary();
    }
    return 0;
}

void rudpDeinitialize(void)
{
    // The handle is closed before the library is unloaded, since closing it needs the library.
    qos.flowId = 0;
    qos.flowAdded = false;
    qos.ecnMarking = false;
    if (qos.qosHandle != QOS_INVALID_HANDLE) {
        qosCloseHandle(qos.qosHandle);
        qos.qosHandle = QOS_INVALID_HANDLE;
    }
    if (qos.qosAvailable) {
        qosUnloadLibrary();
        qos.qosAvailable = false;
    }
}

static int setQos(bool on)
{
    // ECN marking needs system version 10.0.0 or later, checked through systemVersionAtLeast. The
    // QoS handle is created once and left invalid if creation fails.
    qos.ecnMarking = on && systemVersionAtLeast(10, 0, 0);
    if (on) {
        if (qos.qosAvailable && qos.qosHandle == QOS_INVALID_HANDLE &&
            !qosCreateHandle(1, 0, &qos.qosHandle)) {
            qos.qosHandle = QOS_INVALID_HANDLE;
        }
    } else if (qos.qosHandle != QOS_INVALID_HANDLE) {
        qosCloseHandle(qos.qosHandle);
        qos.qosHandle = QOS_INVALID_HANDLE;
    }
    // Either way the flow is forgotten, so the next send joins a flow again under the new setting.
    qos.flowId = 0;
    qos.flowAdded = false;
    return 0;
}

// ---------------------------------------------------------------------------
// Addresses.

int rudpAddressSet(RudpAddress* address, const struct sockaddr* socketAddress, uint32_t length)
{
    // Oversized addresses are refused; otherwise the bytes and length are copied as given.
    if (length > RUDP_ADDRESS_MAXIMUM_LENGTH) {
        return -1;
    }
    memcpy(&address->address, socketAddress, length);
    address->length = length;
    return 0;
}

int rudpAddressSetPort(RudpAddress* address, uint16_t port)
{
    // The port is stored in network byte order. Families other than IPv4 and IPv6 give -1.
    switch (address->address.ss_family) {
    case AF_INET:
        ((struct sockaddr_in*)&address->address)->sin_port = htons(port);
        return 0;
    case AF_INET6:
        ((struct sockaddr_in6*)&address->address)->sin6_port = htons(port);
        return 0;
    default:
        return -1;
    }
}

// Compares family, port and address. An IPv4 address and its IPv4-mapped IPv6 form count as
// different here, unlike rudpAddressSameIp.
int rudpAddressEqual(const RudpAddress* a, const RudpAddress* b)
{
    if (a->address.ss_family != b->address.ss_family) {
        return 0;
    }
    if (a->address.ss_family == AF_INET) {
        const struct sockaddr_in* x = (const struct sockaddr_in*)&a->address;
        const struct sockaddr_in* y = (const struct sockaddr_in*)&b->address;
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->address.ss_family == AF_INET6) {
        const struct sockaddr_in6* x = (const struct sockaddr_in6*)&a->address;
        const struct sockaddr_in6* y = (const struct sockaddr_in6*)&b->address;
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    return 0;
}

static bool isV4Mapped(const struct sockaddr_storage* address)
{
    return address->ss_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&((const struct sockaddr_in6*)address)->sin6_addr);
}

// The address as 16 bytes (IPv4 mapped into IPv6) and its port; false for
// another family.
static bool canonicalIp(const RudpAddress* address, uint8_t ip[16], uint16_t* port)
{
    if (address->address.ss_family == AF_INET) {
        const struct sockaddr_in* v4 = (const struct sockaddr_in*)&address->address;
        // IPv4 becomes the mapped form: ten zero bytes, two 0xFF bytes, then the four address
        // bytes. So both spellings of one IPv4 address compare equal.
        memset(ip, 0, 10);
        ip[10] = 0xFF;
        ip[11] = 0xFF;
        memcpy(ip + 12, &v4->sin_addr, 4);
        *port = v4->sin_port;
        return true;
    }
    if (address->address.ss_family == AF_INET6) {
        const struct sockaddr_in6* v6 = (const struct sockaddr_in6*)&address->address;
        memcpy(ip, &v6->sin6_addr, 16);
        *port = v6->sin6_port;
        return true;
    }
    return false;
}

bool rudpAddressSameIp(const RudpAddress* a, const RudpAddress* b)
{
    uint8_t x[16], y[16];
    uint16_t xPort, yPort;
    // Ignores ports and accepts either family form of the same IPv4 address.
    return canonicalIp(a, x, &xPort) && canonicalIp(b, y, &yPort) && memcmp(x, y, 16) == 0;
}

bool rudpAddressSameEndpoint(const RudpAddress* a, const RudpAddress* b)
{
    uint8_t x[16], y[16];
    uint16_t xPort, yPort;
    return canonicalIp(a, x, &xPort) && canonicalIp(b, y, &yPort) && memcmp(x, y, 16) == 0 && xPort == yPort;
}

// ---------------------------------------------------------------------------
// Sockets.

SOCKET rudpSocketCreate(int family, int type)
{
    // A datagram socket unless asked for a stream; not inherited across exec.
    SOCKET s = socket(family, (type == RUDP_SOCKET_TYPE_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    int off = 0;
    int on = 1;
    // IPv6 sockets are made dual-stack. Packet info is switched on so rudpSocketReceive learns
    // each datagram's destination address. On failure the socket is closed without losing the
    // setsockopt errno.
    if ((family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0) ||
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0 ||
        (family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) < 0)) {
        int savedErrno = errno;
        close(s);
        errno = savedErrno;
        return INVALID_SOCKET;
    }
    return s;
}

int rudpSocketBind(SOCKET socket, const RudpAddress* address)
{
    return bind(socket, (const struct sockaddr*)&address->address, address->length) < 0 ? -1 : 0;
}

int rudpSocketGetAddress(SOCKET socket, RudpAddress* address)
{
    // On entry the length is the buffer size; getsockname replaces it with the real length.
    socklen_t length = RUDP_ADDRESS_MAXIMUM_LENGTH;
    if (getsockname(socket, (struct sockaddr*)&address->address, &length) < 0) {
        return -1;
    }
    address->length = length;
    return 0;
}

static int setTimeoutOption(SOCKET socket, int option, int valueMs)
{
    struct timeval timeout;
    // For example, 2500 ms becomes 2 s and 500000 µs.
    timeout.tv_sec = valueMs / 1000;
    timeout.tv_usec = (valueMs % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, option, &timeout, sizeof(timeout));
}

int rudpSocketSetOption(SOCKET socket, int option, int value)
{
    int result;
    switch (option) {
    case RUDP_SOCKOPT_NONBLOCK: {
        // Keeps the socket's other file flags and only toggles O_NONBLOCK.
        int flags = fcntl(socket, F_GETFL);
        result = flags < 0 ? -1 : fcntl(socket, F_SETFL, value ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
        break;
    }
    case RUDP_SOCKOPT_RCVBUF:
        result = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
        break;
    case RUDP_SOCKOPT_SNDBUF:
        result = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
        break;
    case RUDP_SOCKOPT_REUSEADDR:
        result = setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
        break;
    case RUDP_SOCKOPT_RCVTIMEO:
        result = setTimeoutOption(socket, SO_RCVTIMEO, value);
        break;
    case RUDP_SOCKOPT_SNDTIMEO:
        result = setTimeoutOption(socket, SO_SNDTIMEO, value);
        break;
    case RUDP_SOCKOPT_NODELAY:
        result = setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
        break;
    case RUDP_SOCKOPT_TTL:
        result = setsockopt(socket, IPPROTO_IP, IP_TTL, &value, sizeof(value));
        break;
    // QoS is process-wide state and applies to whichever socket sends next, not to this socket
    // alone.
    case RUDP_SOCKOPT_QOS:
        result = setQos(value != 0);
        break;
    default:
        return -1;
    }
    // Unknown options give -1 directly; every handled option maps any negative result to -1.
    return result < 0 ? -1 : 0;
}

// Puts the socket into the QoS flow once after QoS was switched on. An IPv4
// destination on a dual-stack socket is added through a temporary connect,
// which is dissolved again at once.
static void addSocketToQosFlow(SOCKET socket, const RudpAddress* to)
{
    // Joining happens at most once after each switch-on, and only with a valid handle.
    if (qos.flowAdded || qos.qosHandle == QOS_INVALID_HANDLE) {
        return;
    }
    // IPv4-mapped destinations are joined through a temporary connect. Connecting to AF_UNSPEC
    // then dissolves it, so the socket can still send anywhere. The flow counts as added even when
    // the connect failed, so it is not retried.
    if (isV4Mapped(&to->address)) {
        if (connect(socket, (const struct sockaddr*)&to->address, to->length) == 0) {
            qosAddSocketToFlow(qos.qosHandle, socket, nullptr, 0, QOS_TRAFFIC_TYPE_CONTROL, QOS_NON_ADAPTIVE_FLOW,
                               &qos.flowId);
        }
        struct sockaddr unspecified;
        memset(&unspecified, 0, sizeof(unspecified));
        unspecified.sa_family = AF_UNSPEC;
        connect(socket, &unspecified, sizeof(unspecified));
    } else {
        qosAddSocketToFlow(qos.qosHandle, socket, (const struct sockaddr*)&to->address, to->length,
                           QOS_TRAFFIC_TYPE_CONTROL, QOS_NON_ADAPTIVE_FLOW, &qos.flowId);
    }
    qos.flowAdded = true;
}

// Errors where the datagram is lost but the socket remains usable. The sender treats them as
// nothing sent.
static bool transientSendError(int error)
{
    switch (error) {
    case EWOULDBLOCK:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

int rudpSocketSend(SOCKET socket, const RudpAddress* to, const RudpAddress* from, const struct iovec* buffers,
                   size_t bufferCount)
{
    addSocketToQosFlow(socket, to);

    // Room for one packet-info message (the IPv6 one is the larger) and one int. The cmsghdr
    // member aligns the buffer for the CMSG macros.
    union {
        struct cmsghdr align;
        uint8_t bytes[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof(control));

    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = (void*)&to->address;
    message.msg_namelen = to->length;
    message.msg_iov = (struct iovec*)buffers;
    message.msg_iovlen = bufferCount;
    message.msg_control = control.bytes;
    // The full size is given so the CMSG macros find room. It is cut to the bytes actually written
    // before sending.
    message.msg_controllen = sizeof(control.bytes);

    size_t controlLength = 0;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    // Pins the datagram's source address to `from`: ipi_spec_dst for IPv4, ipi6_addr for IPv6.
    if (from != nullptr && from->address.ss_family == AF_INET) {
        struct in_pktinfo info;
        memset(&info, 0, sizeof(info));
        info.ipi_spec_dst = ((const struct sockaddr_in*)&from->address)->sin_addr;
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(info));
        memcpy(CMSG_DATA(header), &info, sizeof(info));
        controlLength += CMSG_SPACE(sizeof(info));
        header = CMSG_NXTHDR(&message, header);
    } else if (from != nullptr && from->address.ss_family == AF_INET6) {
        struct in6_pktinfo info;
        memset(&info, 0, sizeof(info));
        info.ipi6_addr = ((const struct sockaddr_in6*)&from->address)->sin6_addr;
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(info));
        memcpy(CMSG_DATA(header), &info, sizeof(info));
        controlLength += CMSG_SPACE(sizeof(info));
        header = CMSG_NXTHDR(&message, header);
    }
    if (qos.ecnMarking) {
        // ECT(1) in the two ECN bits of the traffic class. The control
        // message sets the whole byte, so the socket's DSCP bits (its QoS
        // flow's mark) go along.
        bool ipv4 = to->address.ss_family == AF_INET || isV4Mapped(&to->address);
        int level = ipv4 ? IPPROTO_IP : IPPROTO_IPV6;
        int option = ipv4 ? IP_TOS : IPV6_TCLASS;
        int trafficClass = 0;
        socklen_t trafficClassLength = sizeof(trafficClass);
        if (getsockopt(socket, level, option, &trafficClass, &trafficClassLength) != 0) {
            trafficClass = 0;
        }
        // Keeps the top six bits and sets the two ECN bits to 01. For example, 0xB8 becomes 0xB9.
        int codePoint = (trafficClass & 0xFC) | 1;
        header->cmsg_level = level;
        header->cmsg_type = option;
        header->cmsg_len = CMSG_LEN(sizeof(codePoint));
        memcpy(CMSG_DATA(header), &codePoint, sizeof(codePoint));
        controlLength += CMSG_SPACE(sizeof(codePoint));
    }
    message.msg_controllen = controlLength;
    // With no control messages the control pointer is cleared instead of passing an empty buffer.
    if (controlLength == 0) {
        message.msg_control = nullptr;
    }

    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0) {
        // Transient errors return 0, other errors -1, and success the number of bytes sent.
        return transientSendError(errno) ? 0 : -1;
    }
    return (int)sent;
}

int rudpSocketReceive(SOCKET socket, RudpAddress* from, RudpAddress* to, struct iovec* buffers, size_t bufferCount)
{
    union {
        struct cmsghdr align;
        uint8_t bytes[1024];
    } control;

    struct msghdr message;
    memset(&message, 0, sizeof(message));
    if (from != nullptr) {
        message.msg_name = &from->address;
        message.msg_namelen = RUDP_ADDRESS_MAXIMUM_LENGTH;
    }
    message.msg_iov = buffers;
    message.msg_iovlen = bufferCount;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);

    // MSG_DONTWAIT makes each call non-blocking, whatever the socket's mode.
    ssize_t received = recvmsg(socket, &message, MSG_DONTWAIT);
    if (received < 0) {
        switch (errno) {
        case EWOULDBLOCK:
        case EINTR:
        case ECONNREFUSED:    // a port-unreachable report for an earlier datagram
            return 0;
        // -2 marks a datagram larger than the buffers given, reported either as an error or as a
        // truncation.
        case EMSGSIZE:
            return -2;
        default:
            return -1;
        }
    }
    if (message.msg_flags & MSG_TRUNC) {
        return -2;
    }

    // The first packet-info message fills `to` with the destination address and stops the scan.
    // Its port stays zero after the memset. With a null `to` the loop does not run.
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && to != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(header), sizeof(info));
            memset(&to->address, 0, sizeof(to->address));
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
                // IPv4 traffic on a dual-stack socket: its destination is an
                // IPv4 address, and replies leave from it as one.
                struct sockaddr_in* v4 = (struct sockaddr_in*)&to->address;
                v4->sin_family = AF_INET;
                memcpy(&v4->sin_addr, &info.ipi6_addr.s6_addr[12], 4);
                to->length = sizeof(struct sockaddr_in);
            } else {
                struct sockaddr_in6* v6 = (struct sockaddr_in6*)&to->address;
                v6->sin6_family = AF_INET6;
                v6->sin6_addr = info.ipi6_addr;
                to->length = sizeof(struct sockaddr_in6);
            }
            break;
        }
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(header), sizeof(info));
            memset(&to->address, 0, sizeof(to->address));
            struct sockaddr_in* v4 = (struct sockaddr_in*)&to->address;
            v4->sin_family = AF_INET;
            v4->sin_addr = info.ipi_addr;
            to->length = sizeof(struct sockaddr_in);
            break;
        }
    }

    if (from != nullptr) {
        // recvmsg replaced the length with the sender address's real size.
        from->length = message.msg_namelen;
    }
    return (int)received;
}

// `condition` is in and out: on entry the events to wait for, on return those that are ready. A
// timeout or an interrupted poll returns 0 with nothing set; only other poll errors give -1.
int rudpSocketWait(SOCKET socket, uint32_t* condition, uint32_t timeoutMs)
{
    struct pollfd item;
    item.fd = socket;
    item.events = 0;
    item.revents = 0;
    if (*condition & RUDP_SOCKET_WAIT_SEND) {
        item.events |= POLLOUT;
    }
    if (*condition & RUDP_SOCKET_WAIT_RECEIVE) {
        item.events |= POLLIN;
    }
    // The millisecond timeout is capped to fit poll's int argument.
    int timeout = timeoutMs > (uint32_t)INT32_MAX ? INT32_MAX : (int)timeoutMs;
    int ready = poll(&item, 1, timeout);
    if (ready < 0) {
        if (errno == EINTR) {
            *condition = 0;
            return 0;
        }
        return -1;
    }
    *condition = 0;
    if (ready == 0) {
        return 0;
    }
    if (item.revents & POLLOUT) {
        *condition |= RUDP_SOCKET_WAIT_SEND;
    }
    // Errors and hang-ups count as readable, so the caller's next receive picks up the condition.
    if (item.revents & (POLLIN | POLLERR | POLLHUP)) {
        *condition |= RUDP_SOCKET_WAIT_RECEIVE;
    }
    return 0;
}

void rudpSocketDestroy(SOCKET socket)
{
    // An invalid socket is skipped, so destroying a socket that was never created does nothing.
    if (socket != INVALID_SOCKET) {
        close(socket);
    }
}
