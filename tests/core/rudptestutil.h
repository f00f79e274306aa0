#pragma once

// Test peers of the reliable-UDP transport: a byte-level builder and parser
// of the wire format written here on its own (not with the transport's
// coding), a plain UDP socket that plays the other end by hand, the base
// protocol library running in a thread of its own, and a relay that can lose
// chosen datagrams.

#include "core/rudp.h"

#include "nettestutil.h"

#include <enet/enet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Wire format.

namespace wire {

enum Command : uint8_t {
    Acknowledge = 1,
    Connect = 2,
    VerifyConnect = 3,
    Disconnect = 4,
    Ping = 5,
    SendReliable = 6,
    SendUnreliable = 7,
    SendFragment = 8,
    SendUnsequenced = 9,
    BandwidthLimit = 10,
    ThrottleConfigure = 11,
    SendUnreliableFragment = 12,
};
constexpr uint8_t FlagAcknowledge = 0x80;
constexpr uint8_t FlagUnsequenced = 0x40;

// The connect fields of a connect or verify connect command.
struct ConnectFields {
    uint16_t outgoingPeerId = 0;
    uint8_t incomingSessionId = 0xFF;
    uint8_t outgoingSessionId = 0xFF;
    uint32_t mtu = 1400;
    uint32_t windowSize = 65536;
    uint32_t channelCount = 1;
    uint32_t incomingBandwidth = 0;
    uint32_t outgoingBandwidth = 0;
    uint32_t throttleInterval = 5000;
    uint32_t throttleAcceleration = 2;
    uint32_t throttleDeceleration = 2;
    uint8_t connectId[4] = {};
    uint32_t data = 0;
};

// One datagram, built command by command. A negative sent time leaves the
// sent-time field out of the header.
class Builder {
public:
    Builder(uint16_t peerId, uint8_t sessionId, int sentTime);

    Builder& acknowledge(uint8_t channel, uint16_t sequence, uint16_t sentTime);
    Builder& verifyConnect(uint16_t sequence, const ConnectFields& fields);
    Builder& disconnect(uint16_t sequence, uint32_t data, uint8_t flags = FlagAcknowledge);
    Builder& ping(uint16_t sequence);
    Builder& reliable(uint8_t channel, uint16_t sequence, const std::string& data);
    Builder& unreliable(uint8_t channel, uint16_t sequence, uint16_t unreliableSequence, const std::string& data);
    Builder& unsequenced(uint8_t channel, uint16_t group, const std::string& data);
    // A fragment command; declaredLength < 0 declares the data's own length.
    Builder& fragment(uint8_t command, uint8_t channel, uint16_t sequence, uint16_t start, uint32_t count,
                      uint32_t number, uint32_t total, uint32_t offset, const std::string& data,
                      int declaredLength = -1);
    Builder& bandwidthLimit(uint16_t sequence, uint32_t incoming, uint32_t outgoing);
    Builder& bytes(const std::vector<uint8_t>& raw);

    std::vector<uint8_t> data;

private:
    void commandHeader(uint8_t command, uint8_t channel, uint16_t sequence);
    void u8(uint8_t value);
    void u16(uint16_t value);
    void u32(uint32_t value);
    void text(const std::string& value);
};

struct ParsedCommand {
    uint8_t number = 0;
    uint8_t flags = 0;
    uint8_t channel = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> fields;   // the fixed part after the 4-byte command header
    std::string data;              // data that follows, for the send commands

    uint16_t u16(size_t offset) const;
    uint32_t u32(size_t offset) const;
    ConnectFields connect() const;
};

struct ParsedDatagram {
    uint16_t peerId = 0;
    uint8_t sessionId = 0;
    bool hasSentTime = false;
    uint16_t sentTime = 0;
    std::vector<ParsedCommand> commands;
    bool complete = true;          // false when a command ran past the end

    size_t count(uint8_t number) const;
    const ParsedCommand* first(uint8_t number) const;
};

ParsedDatagram parse(const std::vector<uint8_t>& bytes);

}  // namespace wire

// ---------------------------------------------------------------------------
// Addresses and the transport's side.

RudpAddress rudpAddress(const char* ip, uint16_t port);
RudpAddress rudpAddress(const sockaddr_storage& address);
uint16_t portOfAddress(const sockaddr_storage& address);
uint16_t rudpHostPort(const RudpHost* host);

struct RudpHostDeleter {
    void operator()(RudpHost* host) const
    {
        rudpHostDestroy(host);
    }
};
using RudpHostPtr = std::unique_ptr<RudpHost, RudpHostDeleter>;

// A host bound to ip with an ephemeral port (family from the address text).
RudpHostPtr makeRudpHost(const char* ip, size_t peerCount = 1, size_t channelLimit = 0, uint32_t incoming = 0,
                         uint32_t outgoing = 0);

struct Delivered {
    uint8_t channel;
    std::string data;
    uint32_t flags;
};

// Services the host until `stop` accepts an event or the time is up; every
// receive event's packet is copied to `delivered` (when given) and destroyed.
// The accepted event is copied to `last`. False after the time ran out.
bool serviceUntil(RudpHost* host, const std::function<bool(const RudpEvent&)>& stop, int timeoutMs,
                  std::vector<Delivered>* delivered = nullptr, RudpEvent* last = nullptr);
// Services for the whole time and collects what arrives; the number of
// disconnect events seen.
int serviceFor(RudpHost* host, int timeoutMs, std::vector<Delivered>* delivered = nullptr);

// Services the host in short slices, keeping what it delivers and its other
// events, until `done` holds or the time is up.
class Pump {
public:
    explicit Pump(RudpHost* pumped) : host(pumped) {}
    bool until(const std::function<bool()>& done, int timeoutMs);
    // Services for the whole time.
    void runFor(int timeoutMs);
    size_t count(int eventType) const;

    RudpHost* host;
    std::vector<Delivered> delivered;
    std::vector<RudpEvent> events;     // connect and disconnect events
};

// Runs the transport's clock from `start` for the time of a test and puts it
// back where it would have been without the shift.
class ClockShift {
public:
    explicit ClockShift(uint32_t start);
    ~ClockShift();

private:
    uint32_t before_;
    std::chrono::steady_clock::time_point began_;
};

// ---------------------------------------------------------------------------
// A plain UDP socket for hand-made datagrams.

struct RawDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    socklen_t fromLength;
    int trafficClass;      // IPv4 TOS or IPv6 traffic class byte; -1 when not reported
};

class RawPeer {
public:
    explicit RawPeer(const char* ip, uint16_t port = 0);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const;
    RudpAddress address() const;
    std::optional<RawDatagram> receive(int timeoutMs);
    // Every datagram that arrives within the time.
    std::vector<RawDatagram> receiveAll(int timeoutMs);
    void sendTo(const std::vector<uint8_t>& bytes, const sockaddr_storage& to, socklen_t toLength);

    int fd;
    std::string ip;
};

// Takes in a raw peer's datagrams on a thread of its own and notes when each
// arrived.
class RawRecorder {
public:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        Clock::time_point at;
        RawDatagram datagram;
    };

    explicit RawRecorder(RawPeer& raw);
    ~RawRecorder();
    RawRecorder(const RawRecorder&) = delete;
    RawRecorder& operator=(const RawRecorder&) = delete;

    std::vector<Arrival> arrivals();
    // Arrivals holding a command of this number.
    std::vector<Arrival> arrivalsWith(uint8_t number);

private:
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The other end of one connection of a transport host, played by hand over a
// RawPeer: it answers the host's connect and then speaks with the ids and
// sessions it handed out.
class ManualRemote {
public:
    explicit ManualRemote(const char* ip);

    // Services the host until its connect arrives and answers it with a
    // verify connect built from the connect; `tweak` may change the answer.
    // With replyIp, this and every later datagram go to that address of the
    // host (same port) instead of the one the connect came from. Returns the
    // connect command's fields.
    wire::ConnectFields answerConnect(RudpHost* host, const std::function<void(wire::ConnectFields&)>& tweak = {},
                                      const char* replyIp = nullptr);
    // answerConnect, then services the host until its connect event.
    bool connect(RudpHost* host, RudpPeer** peer);

    // A builder for a datagram to the host (with a sent time unless told).
    wire::Builder datagram(int sentTime = 0) const;
    void send(const wire::Builder& builder);
    void send(const std::vector<uint8_t>& bytes);

    RawPeer raw;
    sockaddr_storage hostAddress;   // where the host's datagrams come from
    socklen_t hostAddressLength = 0;
    uint16_t hostPeerId = 0;        // the host's id for this connection
    uint8_t sessionToHost = 1;      // session id in datagrams to the host
    uint8_t sessionFromHost = 2;    // session id the host puts in its datagrams
};

// ---------------------------------------------------------------------------
// The base protocol library as an independent peer, serviced by its own
// thread. Its calls are made under lock().

struct EnetEventRecord {
    ENetEventType type;
    ENetPeer* peer;
    uint8_t channel;
    uint32_t data;
    std::string payload;
    uint32_t packetFlags;
};

class EnetPeer {
public:
    EnetPeer(const char* ip, size_t peerCount, size_t channelLimit, uint32_t incoming = 0, uint32_t outgoing = 0);
    ~EnetPeer();
    EnetPeer(const EnetPeer&) = delete;
    EnetPeer& operator=(const EnetPeer&) = delete;

    uint16_t port() const;
    sockaddr_storage address(socklen_t* length = nullptr) const;

    std::unique_lock<std::mutex> lock();
    ENetHost* host;

    // Waits until the events seen so far satisfy `done`.
    bool waitFor(const std::function<bool(const std::vector<EnetEventRecord>&)>& done, int timeoutMs);
    bool waitForEvent(ENetEventType type, int timeoutMs, EnetEventRecord* record = nullptr);
    std::vector<EnetEventRecord> events();
    std::vector<std::string> received(uint8_t channel);
    // The peer of the first connect event.
    ENetPeer* connectedPeer();
    void send(ENetPeer* peer, uint8_t channel, const std::string& data, uint32_t flags);

private:
    void run();

    std::string ip_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EnetEventRecord> events_;
    int stopFd_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// A UDP relay between a client and a server that records every datagram and
// drops the ones its rule picks.

struct RelayRecord {
    bool towardServer;
    std::vector<uint8_t> bytes;
    bool dropped;
};

class UdpRelay {
public:
    using DropRule = std::function<bool(bool towardServer, const wire::ParsedDatagram& datagram)>;

    UdpRelay(const char* ip, const sockaddr_storage& server);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    uint16_t port() const;
    RudpAddress address() const;
    void setDropRule(DropRule rule);
    std::vector<RelayRecord> records();
    bool waitFor(const std::function<bool(const std::vector<RelayRecord>&)>& done, int timeoutMs);

private:
    void run();

    std::string ip_;
    int front_;
    int back_;
    int stopFd_;
    sockaddr_storage server_;
    socklen_t serverLength_;
    sockaddr_storage client_;
    socklen_t clientLength_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    DropRule rule_;
    std::vector<RelayRecord> records_;
    std::thread thread_;
};

// Commands of one number in the recorded datagrams of one direction.
std::vector<wire::ParsedCommand> relayedCommands(const std::vector<RelayRecord>& records, bool towardServer,
                                                 uint8_t number, bool includeDropped = false);
