/*
 * Test helpers that play, drive or watch the other end of the reliable-UDP transport. Free
 * functions build transport addresses and service a host under a deadline in short slices, copying
 * and destroying each received packet; Pump does the same and keeps what arrived for later checks.
 * RawPeer is a bare UDP socket that also reports the traffic-class byte, RawRecorder drains one on
 * a thread, and ManualRemote uses one to answer a host's connect by hand with wire::Builder.
 * EnetPeer runs the base library on its own thread and UdpRelay forwards between a client and a
 * server on its own thread; each guards shared state with a mutex, wakes waiters through a
 * condition variable and stops when its eventfd is written.
 */
#include "rudptestutil.h"

#include "nettestutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

// ---------------------------------------------------------------------------

RudpAddress rudpAddress(const char* ip, uint16_t port)
{
    // addressOf sets length to the family's own size, so only that many bytes are copied; the
    // memset first clears the rest of the storage.
    socklen_t length;
    sockaddr_storage address = addressOf(ip, port, &length);
    RudpAddress result;
    memset(&result, 0, sizeof(result));
    memcpy(&result.address, &address, length);
    result.length = length;
    return result;
}

RudpAddress rudpAddress(const sockaddr_storage& address)
{
    RudpAddress result;
    memset(&result, 0, sizeof(result));
    result.address = address;
    // Any family other than AF_INET6 is given the IPv4 length.
    result.length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return result;
}

uint16_t portOfAddress(const sockaddr_storage& address)
{
    // Ports are stored in network byte order; any family other than AF_INET6 is read as
    // sockaddr_in.
    return ntohs(address.ss_family == AF_INET6 ? ((const sockaddr_in6&)address).sin6_port
                                               : ((const sockaddr_in&)address).sin_port);
}

uint16_t rudpHostPort(const RudpHost* host)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    // makeRudpHost binds to port 0, so the kernel-chosen port can only be learned from the bound
    // socket.
    getsockname(host->socket, (sockaddr*)&address, &length);
    return portOfAddress(address);
}

RudpHostPtr makeRudpHost(const char* ip, size_t peerCount, size_t channelLimit, uint32_t incoming,
                         uint32_t outgoing)
{
    // Port 0 asks for an ephemeral port, and the family comes from the parsed text, so IPv6 text
    // gives an IPv6 host.
    RudpAddress bind = rudpAddress(ip, 0);
    return RudpHostPtr(
        rudpHostCreate(bind.address.ss_family, &bind, peerCount, channelLimit, incoming, outgoing));
}

static int64_t millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero so a passed deadline reads as 0, which callers take as the end of their
    // wait.
    return left.count() > 0 ? left.count() : 0;
}

bool serviceUntil(RudpHost* host, const std::function<bool(const RudpEvent&)>& stop, int timeoutMs,
                  std::vector<Delivered>* delivered, RudpEvent* last)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int64_t left = millisecondsLeft(deadline);
        RudpEvent event;
        // Each call waits at most 50 ms so `stop` and the deadline are checked often. With
        // timeoutMs 120 the waits are about 50, 50 and 20, then one more call with 0 before
        // returning false.
        int result = rudpHostService(host, &event, (uint32_t)(left < 50 ? left : 50));
        if (result < 0) {
            return false;
        }
        if (result > 0) {
            if (event.type == RUDP_EVENT_RECEIVE && delivered != nullptr) {
                std::string data;
                if (event.packet->dataLength > 0) {
                    data.assign((const char*)event.packet->data, event.packet->dataLength);
                }
                delivered->push_back({event.channelID, data, event.packet->flags});
            }
            // `stop` sees the packet while it still exists; for a receive event the copy left in
            // `last` has its packet pointer cleared, since the packet is destroyed first.
            bool done = stop(event);
            if (event.type == RUDP_EVENT_RECEIVE) {
                rudpPacketDestroy(event.packet);
                event.packet = nullptr;
            }
            if (done) {
                if (last != nullptr) {
                    *last = event;
                }
                return true;
            }
        }
        // Checked after servicing, so even a zero timeout services the host once.
        if (left == 0) {
            return false;
        }
    }
}

int serviceFor(RudpHost* host, int timeoutMs, std::vector<Delivered>* delivered)
{
    int disconnects = 0;
    // The stop function never accepts, so the host is serviced for the whole time and only the
    // disconnects are counted.
    serviceUntil(
        host,
        [&](const RudpEvent& event) {
            disconnects += event.type == RUDP_EVENT_DISCONNECT;
            return false;
        },
        timeoutMs, delivered);
    return disconnects;
}

bool Pump::until(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before servicing: a condition already true returns at once, and a zero timeout
        // returns false without any servicing.
        if (done()) {
            return true;
        }
        int64_t left = millisecondsLeft(deadline);
        if (left == 0) {
            return false;
        }
        RudpEvent event;
        int result = rudpHostService(host, &event, (uint32_t)(left < 5 ? left : 5));
        if (result < 0) {
            return false;
        }
        // Received packets are copied and destroyed here; every other event is kept whole in
        // `events`, its peer pointer included.
        if (result > 0 && event.type == RUDP_EVENT_RECEIVE) {
            std::string data;
            if (event.packet->dataLength > 0) {
                data.assign((const char*)event.packet->data, event.packet->dataLength);
            }
            delivered.push_back({event.channelID, data, event.packet->flags});
            rudpPacketDestroy(event.packet);
        } else if (result > 0) {
            events.push_back(event);
        }
    }
}

void Pump::runFor(int timeoutMs)
{
    // The condition never holds, so this returns after the time is up or after a service error.
    until([] { return false; }, timeoutMs);
}

size_t Pump::count(int eventType) const
{
    size_t n = 0;
    for (const RudpEvent& event : events) {
        n += event.type == eventType;
    }
    return n;
}

ClockShift::ClockShift(uint32_t start) : before_(rudpTimeGet()), began_(std::chrono::steady_clock::now())
{
    rudpTimeSet(start);
}

ClockShift::~ClockShift()
{
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    // The clock is set to what it would read had no shift happened: with before_ 1000 and a test
    // of 250 ms it is set to 1250. The uint32_t addition wraps.
    rudpTimeSet(before_ + (uint32_t)elapsed.count());
}

// ---------------------------------------------------------------------------

RawPeer::RawPeer(const char* address, uint16_t port) : ip(address)
{
    socklen_t length;
    sockaddr_storage local = addressOf(address, port, &length);
    fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asking the kernel to attach the TOS or traffic-class byte to each datagram lets receive fill
    // trafficClass; the option depends on the family.
    int on = 1;
    if (local.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
    } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    }
    bind(fd, (sockaddr*)&local, length);
}

RawPeer::~RawPeer()
{
    close(fd);
}

uint16_t RawPeer::port() const
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    // Read back from the socket because port 0 leaves the choice to the kernel.
    getsockname(fd, (sockaddr*)&local, &length);
    return portOfAddress(local);
}

RudpAddress RawPeer::address() const
{
    return rudpAddress(ip.c_str(), port());
}

std::optional<RawDatagram> RawPeer::receive(int timeoutMs)
{
    pollfd item = {fd, POLLIN, 0};
    // A timeout and a poll error both give no datagram; after POLLIN, MSG_DONTWAIT keeps recvmsg
    // from blocking.
    if (poll(&item, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    RawDatagram datagram;
    // 65536 bytes holds any UDP payload; the vector is cut to the received size below.
    datagram.bytes.resize(65536);
    // The union aligns the control buffer for cmsghdr, as the CMSG macros need.
    union {
        cmsghdr align;
        uint8_t bytes[512];
    } control;
    iovec buffer = {datagram.bytes.data(), datagram.bytes.size()};
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof(datagram.from);
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
    if (received < 0) {
        return std::nullopt;
    }
    datagram.bytes.resize((size_t)received);
    datagram.fromLength = message.msg_namelen;
    datagram.trafficClass = -1;
    // trafficClass stays -1 unless the kernel attached one. IP_TOS carries one byte and
    // IPV6_TCLASS an int, read with memcpy since CMSG_DATA need not be aligned for int.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) {
            datagram.trafficClass = *(uint8_t*)CMSG_DATA(header);
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS) {
            int value;
            memcpy(&value, CMSG_DATA(header), sizeof(value));
            datagram.trafficClass = value;
        }
    }
    return datagram;
}

std::vector<RawDatagram> RawPeer::receiveAll(int timeoutMs)
{
    std::vector<RawDatagram> all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Once the deadline passes, each poll has a zero timeout, so datagrams already queued are
    // still drained and the loop ends at the first empty poll.
    while (auto datagram = receive((int)millisecondsLeft(deadline))) {
        all.push_back(*datagram);
    }
    return all;
}

void RawPeer::sendTo(const std::vector<uint8_t>& bytes, const sockaddr_storage& to, socklen_t toLength)
{
    sendto(fd, bytes.data(), bytes.size(), 0, (const sockaddr*)&to, toLength);
}

RawRecorder::RawRecorder(RawPeer& raw)
{
    // The thread holds `raw` by reference, so the peer must outlive the recorder; the 10 ms
    // receive bounds how long stop_ takes to be seen.
    thread_ = std::thread([this, &raw] {
        while (!stop_) {
            if (std::optional<RawDatagram> datagram = raw.receive(10)) {
                std::lock_guard<std::mutex> guard(mutex_);
                arrivals_.push_back({Clock::now(), *datagram});
            }
        }
    });
}

RawRecorder::~RawRecorder()
{
    stop_ = true;
    thread_.join();
}

std::vector<RawRecorder::Arrival> RawRecorder::arrivals()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy under the lock lets callers iterate while the thread keeps appending.
    return arrivals_;
}

std::vector<RawRecorder::Arrival> RawRecorder::arrivalsWith(uint8_t number)
{
    std::vector<Arrival> matching;
    for (const Arrival& arrival : arrivals()) {
        // Each arrival is parsed again; a datagram matches when any of its commands has this
        // number.
        if (wire::parse(arrival.datagram.bytes).count(number) > 0) {
            matching.push_back(arrival);
        }
    }
    return matching;
}

// ---------------------------------------------------------------------------

ManualRemote::ManualRemote(const char* ip) : raw(ip)
{
    memset(&hostAddress, 0, sizeof(hostAddress));
}

wire::ConnectFields ManualRemote::answerConnect(RudpHost* host, const std::function<void(wire::ConnectFields&)>& tweak,
                                                const char* replyIp)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (millisecondsLeft(deadline) > 0) {
        RudpEvent event;
        // The host is serviced without waiting on each pass so that it sends and resends its
        // connect, since it runs on this thread.
        rudpHostService(host, &event, 0);
        std::optional<RawDatagram> datagram = raw.receive(50);
        if (!datagram) {
            continue;
        }
        wire::ParsedDatagram parsed = wire::parse(datagram->bytes);
        const wire::ParsedCommand* connect = parsed.first(wire::Connect);
        if (connect == nullptr) {
            continue;
        }
        // With replyIp the reply goes to that address on the port the connect came from.
        hostAddress = datagram->from;
        hostAddressLength = datagram->fromLength;
        if (replyIp != nullptr) {
            hostAddress = addressOf(replyIp, portOfAddress(datagram->from), &hostAddressLength);
        }
        wire::ConnectFields received = connect->connect();
        // The host's own id from its connect is kept as the peer id for every later datagram to
        // it.
        hostPeerId = received.outgoingPeerId;

        // The answer starts as a copy of the connect, so the negotiated fields are echoed; only
        // our id, the two sessions and the MTU are set here.
        wire::ConnectFields answer = received;
        answer.outgoingPeerId = 0;
        answer.incomingSessionId = sessionToHost;
        answer.outgoingSessionId = sessionFromHost;
        answer.mtu = 1400;
        if (tweak) {
            tweak(answer);
        }
        // Read back after `tweak`, so later datagrams use whatever sessions it chose.
        sessionToHost = answer.incomingSessionId;
        sessionFromHost = answer.outgoingSessionId;
        // Until the host knows our id it checks no session.
        wire::Builder verify(hostPeerId, 0, 1);
        verify.verifyConnect(1, answer);
        send(verify);
        return received;
    }
    // After 3 s without a connect the fields come back default, and the ids and sessions stay as
    // they were.
    return {};
}

bool ManualRemote::connect(RudpHost* host, RudpPeer** peer)
{
    answerConnect(host);
    RudpEvent event;
    // If no connect was answered, this simply waits the 2 s for a connect event that does not
    // come.
    bool connected = serviceUntil(
        host, [](const RudpEvent& e) { return e.type == RUDP_EVENT_CONNECT; }, 2000, nullptr, &event);
    if (connected && peer != nullptr) {
        *peer = event.peer;
    }
    return connected;
}

wire::Builder ManualRemote::datagram(int sentTime) const
{
    // The default sent time 0 keeps the sent-time field; a negative value leaves it out.
    return wire::Builder(hostPeerId, sessionToHost, sentTime);
}

void ManualRemote::send(const wire::Builder& builder)
{
    send(builder.data);
}

void ManualRemote::send(const std::vector<uint8_t>& bytes)
{
    raw.sendTo(bytes, hostAddress, hostAddressLength);
}

// ---------------------------------------------------------------------------

EnetPeer::EnetPeer(const char* ip, size_t peerCount, size_t channelLimit, uint32_t incoming, uint32_t outgoing)
    : ip_(ip)
{
    // Each instance initializes the library and pairs it with enet_deinitialize in the destructor.
    enet_initialize();
    ENetAddress address;
    enet_address_set_host_ip(&address, ip);
    address.port = 0;
    host = enet_host_create(&address, peerCount, channelLimit, incoming, outgoing);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (host != nullptr) {
        // The thread starts only when the host was created.
        thread_ = std::thread([this] { run(); });
    }
}

EnetPeer::~EnetPeer()
{
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof(one));
    if (thread_.joinable()) {
        thread_.join();
    }
    close(stopFd_);
    if (host != nullptr) {
        enet_host_destroy(host);
    }
    enet_deinitialize();
}

uint16_t EnetPeer::port() const
{
    ENetAddress address;
    enet_socket_get_address(host->socket, &address);
    return address.port;
}

sockaddr_storage EnetPeer::address(socklen_t* length) const
{
    return addressOf(ip_.c_str(), port(), length);
}

std::unique_lock<std::mutex> EnetPeer::lock()
{
    return std::unique_lock<std::mutex>(mutex_);
}

void EnetPeer::run()
{
    for (;;) {
        {
            // Pending events are serviced with no wait under the lock and recorded, packets copied
            // and destroyed; the 2 ms poll happens outside the lock so tests can take lock()
            // between passes, and its cap lets the library's timers run without incoming traffic.
            std::lock_guard<std::mutex> guard(mutex_);
            ENetEvent event;
            bool any = false;
            while (enet_host_service(host, &event, 0) > 0) {
                any = true;
                // Payload and packet flags stay empty and 0 unless this is a receive event.
                EnetEventRecord record = {event.type, event.peer, event.channelID, event.data, {}, 0};
                if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    record.payload.assign((const char*)event.packet->data, event.packet->dataLength);
                    record.packetFlags = event.packet->flags;
                    enet_packet_destroy(event.packet);
                }
                events_.push_back(record);
            }
            if (any) {
                changed_.notify_all();
            }
        }
        pollfd items[2] = {{host->socket, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        poll(items, 2, 2);
        // The stop request is seen only after a servicing pass.
        if (items[1].revents & POLLIN) {
            return;
        }
    }
}

bool EnetPeer::waitFor(const std::function<bool(const std::vector<EnetEventRecord>&)>& done, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate runs under the mutex at the start and after each notify; on timeout the result
    // is its last value.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done(events_); });
}

bool EnetPeer::waitForEvent(ENetEventType type, int timeoutMs, EnetEventRecord* record)
{
    return waitFor(
        [&](const std::vector<EnetEventRecord>& events) {
            // All events from the start are scanned, so one that already happened satisfies the
            // wait at once, and `record` gets the first match.
            for (const EnetEventRecord& event : events) {
                if (event.type == type) {
                    if (record != nullptr) {
                        *record = event;
                    }
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

std::vector<EnetEventRecord> EnetPeer::events()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
}

std::vector<std::string> EnetPeer::received(uint8_t channel)
{
    std::vector<std::string> payloads;
    for (const EnetEventRecord& event : events()) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE && event.channel == channel) {
            payloads.push_back(event.payload);
        }
    }
    return payloads;
}

ENetPeer* EnetPeer::connectedPeer()
{
    for (const EnetEventRecord& event : events()) {
        // Only the first connect counts, even after a later disconnect.
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            return event.peer;
        }
    }
    return nullptr;
}

void EnetPeer::send(ENetPeer* peer, uint8_t channel, const std::string& data, uint32_t flags)
{
    // The service thread uses the host too, hence the lock; the flush sends at once instead of on
    // the next pass.
    std::lock_guard<std::mutex> guard(mutex_);
    enet_peer_send(peer, channel, enet_packet_create(data.data(), data.size(), flags));
    enet_host_flush(host);
}

// ---------------------------------------------------------------------------

UdpRelay::UdpRelay(const char* ip, const sockaddr_storage& server) : ip_(ip), server_(server)
{
    socklen_t length;
    sockaddr_storage local = addressOf(ip, 0, &length);
    serverLength_ = server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // front_ faces the client and back_ the server; both are bound to ip on ephemeral ports.
    front_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(front_, (sockaddr*)&local, length);
    bind(back_, (sockaddr*)&local, length);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay()
{
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof(one));
    thread_.join();
    close(stopFd_);
    close(front_);
    close(back_);
}

uint16_t UdpRelay::port() const
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    // The front port is the one clients send to.
    getsockname(front_, (sockaddr*)&local, &length);
    return portOfAddress(local);
}

RudpAddress UdpRelay::address() const
{
    return rudpAddress(ip_.c_str(), port());
}

void UdpRelay::setDropRule(DropRule rule)
{
    std::lock_guard<std::mutex> guard(mutex_);
    rule_ = std::move(rule);
}

std::vector<RelayRecord> UdpRelay::records()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

bool UdpRelay::waitFor(const std::function<bool(const std::vector<RelayRecord>&)>& done, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done(records_); });
}

void UdpRelay::run()
{
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        pollfd items[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Waits without limit; only traffic or the eventfd wakes it, and a failed poll is retried.
        if (poll(items, 3, -1) < 0) {
            continue;
        }
        // Stop is checked before traffic, so datagrams pending at shutdown are not forwarded.
        if (items[2].revents & POLLIN) {
            return;
        }
        for (int side = 0; side < 2; side++) {
            if (!(items[side].revents & POLLIN)) {
                continue;
            }
            bool towardServer = side == 0;
            sockaddr_storage from;
            socklen_t fromLength = sizeof(from);
            ssize_t received =
                recvfrom(towardServer ? front_ : back_, buffer.data(), buffer.size(), 0, (sockaddr*)&from, &fromLength);
            if (received < 0) {
                continue;
            }
            std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + received);
            std::unique_lock<std::mutex> guard(mutex_);
            if (towardServer) {
                // The client is the sender of the latest datagram on the front; until one arrives
                // clientLength_ is 0, so the server's datagrams are recorded but not forwarded.
                client_ = from;
                clientLength_ = fromLength;
            }
            // The rule runs under the relay's mutex, so it must not call records, waitFor or
            // setDropRule.
            bool dropped = rule_ && rule_(towardServer, wire::parse(bytes));
            records_.push_back({towardServer, bytes, dropped});
            sockaddr_storage to = towardServer ? server_ : client_;
            socklen_t toLength = towardServer ? serverLength_ : clientLength_;
            // The destination is copied under the lock and the lock released before sending, so
            // waiters are not held up by sendto.
            guard.unlock();
            if (!dropped && toLength > 0) {
                sendto(towardServer ? back_ : front_, bytes.data(), bytes.size(), 0, (const sockaddr*)&to, toLength);
            }
            // Waiters are woken for every datagram, dropped ones included.
            changed_.notify_all();
        }
    }
}

std::vector<wire::ParsedCommand> relayedCommands(const std::vector<RelayRecord>& records, bool towardServer,
                                                 uint8_t number, bool includeDropped)
{
    std::vector<wire::ParsedCommand> commands;
    for (const RelayRecord& record : records) {
        // Records of the other direction are skipped, as are dropped ones unless includeDropped is
        // set.
        if (record.towardServer != towardServer || (record.dropped && !includeDropped)) {
            continue;
        }
        for (const wire::ParsedCommand& command : wire::parse(record.bytes).commands) {
            if (command.number == number) {
                commands.push_back(command);
            }
        }
    }
    return commands;
}
