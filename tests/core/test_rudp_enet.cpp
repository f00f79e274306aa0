// The reliable-UDP transport against the base protocol library, an
// independent implementation of the wire protocol the transport shares with
// it: connecting, every kind of message both ways, fragmentation, pings,
// retransmission under loss (through a relay that drops chosen datagrams),
// time-outs, disconnects and bandwidth limits.

#include "core/rudp.h"

#include "rudptestutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>

namespace {

// Deterministic bytes for a given size and seed. The seed is mixed into the starting state, then
// each byte takes bits 16 to 23 of the state after a multiply-add step. Different seeds give
// different contents, so a message delivered to the wrong place, or spliced from two sends, fails
// the comparison.
std::string pattern(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = (char)(state >> 16);
    }
    return bytes;
}

// Sends one copy of data. An ASSERT inside a helper ends only this helper, so the caller carries
// on after a failure.
void sendFromHost(RudpPeer* peer, uint8_t channel, const std::string& data, uint32_t flags)
{
    RudpPacket* packet = rudpPacketCreate(data.data(), data.size(), flags);
    ASSERT_EQ(rudpPeerSend(peer, channel, packet), 0);
}

// A transport host connected to the library's host, directly or through a
// relay.
struct EnetConnection {
    // Members are destroyed in reverse order: pump goes before the host whose raw pointer it
    // holds, and the host goes before the relay and the library it talks to.
    std::unique_ptr<EnetPeer> enet;
    std::unique_ptr<UdpRelay> relay;
    RudpHostPtr host;
    std::unique_ptr<Pump> pump;
    // peer is the transport's side of the connection. remote is the library's peer for it, read
    // and used only under the library's lock.
    RudpPeer* peer = nullptr;
    ENetPeer* remote = nullptr;
};

// channels is what the transport asks for and enetChannelLimit is what the library accepts, so the
// connection settles on the smaller. data rides along on the connect command.
struct ConnectOptions {
    bool viaRelay = false;
    size_t channels = 8;
    size_t enetChannelLimit = 8;
    uint32_t data = 0;
    uint32_t hostIncoming = 0, hostOutgoing = 0;
    uint32_t enetIncoming = 0, enetOutgoing = 0;
    const char* hostIp = nullptr;          // defaults to ip
    const char* targetIp = nullptr;        // how the host names the library's address
};

// EXPECT is used rather than ASSERT because ASSERT only works in functions returning void; a
// failed setup shows up in the caller's later checks.
EnetConnection connectToEnet(const char* ip, const ConnectOptions& options = {})
{
    EnetConnection c;
    c.enet = std::make_unique<EnetPeer>(ip, 4, options.enetChannelLimit, options.enetIncoming, options.enetOutgoing);
    EXPECT_NE(c.enet->host, nullptr);
    // Through a relay, the transport addresses the relay, which forwards to the library and
    // records or drops datagrams in each direction.
    if (options.viaRelay) {
        c.relay = std::make_unique<UdpRelay>(ip, c.enet->address());
    }
    c.host = makeRudpHost(options.hostIp != nullptr ? options.hostIp : ip, 1, 0, options.hostIncoming,
                          options.hostOutgoing);
    EXPECT_TRUE(c.host);
    c.pump = std::make_unique<Pump>(c.host.get());
    RudpAddress target = c.relay ? c.relay->address()
                                 : rudpAddress(options.targetIp != nullptr ? options.targetIp : ip, c.enet->port());
    c.peer = rudpHostConnect(c.host.get(), &target, options.channels, options.data);
    EXPECT_NE(c.peer, nullptr);
    // The library reports its connection once the transport acknowledged
    // its verify connect, so keep servicing until both sides have.
    EnetEventRecord record;
    EXPECT_TRUE(c.pump->until(
        [&] {
            return c.pump->count(RUDP_EVENT_CONNECT) == 1 && c.enet->waitForEvent(ENET_EVENT_TYPE_CONNECT, 0, &record);
        },
        20000));
    // The library's connect event carries its own peer, which later sends and disconnects go
    // through.
    c.remote = record.peer;
    return c;
}

// Counts the receive events recorded so far on all channels together.
size_t enetReceived(EnetPeer& enet)
{
    size_t n = 0;
    for (const EnetEventRecord& event : enet.events()) {
        n += event.type == ENET_EVENT_TYPE_RECEIVE;
    }
    return n;
}

// Groups payloads per channel in arrival order, so order is compared only within each channel and
// never between channels.
std::map<uint8_t, std::vector<std::string>> byChannel(const std::vector<Delivered>& delivered)
{
    std::map<uint8_t, std::vector<std::string>> channels;
    for (const Delivered& d : delivered) {
        channels[d.channel].push_back(d.data);
    }
    return channels;
}

std::map<uint8_t, std::vector<std::string>> byChannel(const std::vector<EnetEventRecord>& events)
{
    std::map<uint8_t, std::vector<std::string>> channels;
    for (const EnetEventRecord& event : events) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            channels[event.channel].push_back(event.payload);
        }
    }
    return channels;
}

// The transport asks for 48 channels and the library allows 16, so both sides end at 16. The
// connect data reaches the library unchanged.
TEST(RudpEnet, ConnectCarriesTheDataAndSettlesChannelsAndMtu)
{
    ConnectOptions options;
    options.channels = 48;
    options.enetChannelLimit = 16;
    options.data = 0xC0FFEE;
    EnetConnection c = connectToEnet("127.0.7.60", options);
    ASSERT_NE(c.remote, nullptr);
    EnetEventRecord record;
    ASSERT_TRUE(c.enet->waitForEvent(ENET_EVENT_TYPE_CONNECT, 0, &record));
    EXPECT_EQ(record.data, 0xC0FFEEu);
    EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_EQ(c.peer->channelCount, 16u);
    EXPECT_EQ(c.peer->mtu, 900u);
    auto lock = c.enet->lock();
    EXPECT_EQ(c.remote->channelCount, 16u);
    EXPECT_EQ(c.remote->mtu, 900u) << "the library takes the transport's MTU of 900";
}

TEST(RudpEnet, MessagesOfEveryKindArriveIntactBothWays)
{
    struct Message {
        uint8_t channel;
        size_t size;
        uint32_t flags;
    };
    // Sizes straddle the fragment boundary: 872 bytes fit one command at the 900-byte MTU and 873
    // need two, while 200000 bytes take many fragments. Each unreliable or unsequenced kind runs
    // on its own channel.
    const Message messages[] = {
        {0, 0, RUDP_PACKET_FLAG_RELIABLE},
        {0, 1, RUDP_PACKET_FLAG_RELIABLE},
        {0, 100, RUDP_PACKET_FLAG_RELIABLE},
        {1, 872, RUDP_PACKET_FLAG_RELIABLE},
        {1, 873, RUDP_PACKET_FLAG_RELIABLE},
        {1, 5000, RUDP_PACKET_FLAG_RELIABLE},
        {2, 200000, RUDP_PACKET_FLAG_RELIABLE},
        {3, 10, 0},
        {3, 20, 0},
        {4, 3000, 0},                                       // too long: goes reliable
        {5, 5000, RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT},
        {6, 30, RUDP_PACKET_FLAG_UNSEQUENCED},
        {7, 2000, RUDP_PACKET_FLAG_UNSEQUENCED},
    };
    EnetConnection c = connectToEnet("127.0.7.61");
    std::map<uint8_t, std::vector<std::string>> expected;
    uint32_t seed = 0;
    for (const Message& m : messages) {
        // The seed keeps counting through both halves, so each direction sends different bytes.
        std::string payload = pattern(m.size, ++seed);
        expected[m.channel].push_back(payload);
        sendFromHost(c.peer, m.channel, payload, m.flags);
    }
    const size_t count = sizeof(messages) / sizeof(messages[0]);
    ASSERT_TRUE(c.pump->until([&] { return enetReceived(*c.enet) == count; }, 20000))
        << enetReceived(*c.enet) << " of " << count;
    EXPECT_EQ(byChannel(c.enet->events()), expected);

    expected.clear();
    for (const Message& m : messages) {
        std::string payload = pattern(m.size, ++seed);
        expected[m.channel].push_back(payload);
        c.enet->send(c.remote, m.channel, payload, m.flags);
    }
    ASSERT_TRUE(c.pump->until([&] { return c.pump->delivered.size() == count; }, 20000))
        << c.pump->delivered.size() << " of " << count;
    EXPECT_EQ(byChannel(c.pump->delivered), expected);
    // Nothing is left buffered on the transport's side once everything has been delivered.
    EXPECT_EQ(c.peer->totalWaitingData, 0u);
}

// The commands without their retransmissions.
std::vector<wire::ParsedCommand> firstTransmissions(const std::vector<wire::ParsedCommand>& commands)
{
    // A retransmission repeats its channel and sequence, so only the first command with each pair
    // is kept, in its original order.
    std::set<std::pair<uint8_t, uint16_t>> seen;
    std::vector<wire::ParsedCommand> first;
    for (const wire::ParsedCommand& command : commands) {
        if (seen.insert({command.channel, command.sequence}).second) {
            first.push_back(command);
        }
    }
    return first;
}

TEST(RudpEnet, VariantMessagesAreFragmentedAtThe900ByteMtuBothWays)
{
    ConnectOptions options;
    // The relay is needed to see each datagram's commands and size.
    options.viaRelay = true;
    EnetConnection c = connectToEnet("127.0.7.62", options);
    std::string exact = pattern(872, 1), longer = pattern(873, 2);
    sendFromHost(c.peer, 0, exact, RUDP_PACKET_FLAG_RELIABLE);
    sendFromHost(c.peer, 0, longer, RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(c.pump->until([&] { return enetReceived(*c.enet) == 2; }, 20000));
    EXPECT_EQ(c.enet->received(0), (std::vector<std::string>{exact, longer}));

    c.enet->send(c.remote, 1, exact, ENET_PACKET_FLAG_RELIABLE);
    c.enet->send(c.remote, 1, longer, ENET_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(c.pump->until([&] { return c.pump->delivered.size() == 2; }, 20000));
    EXPECT_EQ(byChannel(c.pump->delivered)[1], (std::vector<std::string>{exact, longer}));

    std::vector<RelayRecord> records = c.relay->records();
    // In each direction, the 872-byte message must go as one reliable command and the 873-byte one
    // must split into 872 plus 1, with no datagram over 900 bytes.
    for (bool towardServer : {true, false}) {
        SCOPED_TRACE(towardServer ? "from the transport" : "from the library");
        std::vector<wire::ParsedCommand> whole =
            firstTransmissions(relayedCommands(records, towardServer, wire::SendReliable));
        std::vector<wire::ParsedCommand> fragments =
            firstTransmissions(relayedCommands(records, towardServer, wire::SendFragment));
        size_t wholeOf872 = 0;
        for (const wire::ParsedCommand& command : whole) {
            wholeOf872 += command.data.size() == 872;
        }
        EXPECT_EQ(wholeOf872, 1u);
        ASSERT_EQ(fragments.size(), 2u);
        EXPECT_EQ(fragments[0].data.size(), 872u);
        EXPECT_EQ(fragments[1].data.size(), 1u);
        for (const RelayRecord& record : records) {
            if (record.towardServer == towardServer) {
                EXPECT_LE(record.bytes.size(), 900u);
            }
        }
    }
}

// freeHook receives only the packet, so the flags are collected in a global, and each test clears
// it first.
std::vector<uint32_t> releasedFlags;

void recordRelease(RudpPacket* packet)
{
    releasedFlags.push_back(packet->flags);
}

TEST(RudpEnet, DeliveredMessagesAreReleasedWithTheSentFlag)
{
    EnetConnection c = connectToEnet("127.0.7.63");
    releasedFlags.clear();
    // One reliable, one plain and one unsequenced packet; each must come back through the hook
    // marked as sent.
    for (uint32_t flags : {(uint32_t)RUDP_PACKET_FLAG_RELIABLE, 0u, (uint32_t)RUDP_PACKET_FLAG_UNSEQUENCED}) {
        RudpPacket* packet = rudpPacketCreate("message", 7, flags);
        packet->freeHook = recordRelease;
        ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);
    }
    // Waits for both the releases and the arrivals, so the checks on sent commands and round-trip
    // time run only after both have happened.
    ASSERT_TRUE(c.pump->until([&] { return releasedFlags.size() == 3 && enetReceived(*c.enet) == 3; }, 20000));
    for (uint32_t flags : releasedFlags) {
        EXPECT_TRUE(flags & RUDP_PACKET_FLAG_SENT);
    }
    EXPECT_TRUE(rudpListEmpty(&c.peer->sentReliableCommands));
    EXPECT_EQ(c.peer->reliableDataInTransit, 0u);
    EXPECT_GE(c.peer->roundTripTime, 1u);
    EXPECT_LT(c.peer->roundTripTime, 500u) << "measured from the library's acknowledgements";
}

TEST(RudpEnet, IdleConnectionsStayUpOnPings)
{
    ConnectOptions options;
    options.viaRelay = true;
    EnetConnection c = connectToEnet("127.0.7.64", options);
    // The transport pings while idle, and the library answers.
    EXPECT_TRUE(c.pump->until(
        [&] {
            std::vector<RelayRecord> records = c.relay->records();
            return relayedCommands(records, true, wire::Ping).size() >= 2 &&
                   relayedCommands(records, false, wire::Acknowledge).size() >= 2;
        },
        20000));
    EXPECT_EQ(c.pump->count(RUDP_EVENT_DISCONNECT), 0u);
    EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_FALSE(c.enet->waitForEvent(ENET_EVENT_TYPE_DISCONNECT, 0));
}

// True when the datagram carries any reliable or fragment command, the two kinds that
// firstTransmissionsLost tracks.
bool carriesData(const wire::ParsedDatagram& datagram)
{
    return datagram.count(wire::SendReliable) + datagram.count(wire::SendFragment) > 0;
}

// Drops each datagram the first time one of its reliable messages goes by in
// the chosen direction.
UdpRelay::DropRule firstTransmissionsLost(bool towardServer)
{
    // The set sits behind a shared pointer so that every copy of the rule, such as the one
    // std::function makes, shares one record of what has passed.
    auto seen = std::make_shared<std::set<std::pair<uint8_t, uint16_t>>>();
    return [=](bool toServer, const wire::ParsedDatagram& datagram) {
        if (toServer != towardServer || !carriesData(datagram)) {
            return false;
        }
        // A datagram is dropped whole if any of its data commands is new, even when other commands
        // in it are retransmissions. A datagram made only of repeats passes.
        bool fresh = false;
        for (const wire::ParsedCommand& command : datagram.commands) {
            if (command.number == wire::SendReliable || command.number == wire::SendFragment) {
                fresh |= seen->insert({command.channel, command.sequence}).second;
            }
        }
        return fresh;
    };
}

TEST(RudpEnet, LostDatagramsAreRetransmittedAndDeliveredOnceInOrder)
{
    struct Case {
        const char* name;
        std::function<UdpRelay::DropRule()> rule;
    };
    const Case cases[] = {
        {"the transport's first transmissions are lost", [] { return firstTransmissionsLost(true); }},
        {"the library's first transmissions are lost", [] { return firstTransmissionsLost(false); }},
        {"the first acknowledgements each way are lost",
         [] {
             // Counts the datagrams that carry an acknowledgement, per direction, and drops the
             // first six each way.
             auto dropped = std::make_shared<std::map<bool, int>>();
             return UdpRelay::DropRule([=](bool toServer, const wire::ParsedDatagram& datagram) {
                 return datagram.count(wire::Acknowledge) > 0 && (*dropped)[toServer]++ < 6;
             });
         }},
        {"every third datagram is lost both ways",
         [] {
             // One counter covers both directions, so the 3rd, 6th, 9th and later datagrams
             // overall are dropped.
             auto counter = std::make_shared<int>(0);
             return UdpRelay::DropRule([=](bool, const wire::ParsedDatagram&) { return ++*counter % 3 == 0; });
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ConnectOptions options;
        options.viaRelay = true;
        EnetConnection c = connectToEnet("127.0.7.65", options);
        // The rule is set after connecting, so the handshake itself is never dropped.
        c.relay->setDropRule(testCase.rule());

        std::vector<std::string> sent, answered;
        for (uint32_t i = 0; i < 12; i++) {
            // One 3000-byte message each way (index 5 sent, index 7 answered) brings fragments
            // into the lossy stream.
            sent.push_back(pattern(i == 5 ? 3000 : 100, i));
            answered.push_back(pattern(i == 7 ? 3000 : 90, 100 + i));
            sendFromHost(c.peer, 0, sent.back(), RUDP_PACKET_FLAG_RELIABLE);
            c.enet->send(c.remote, 0, answered.back(), ENET_PACKET_FLAG_RELIABLE);
        }
        ASSERT_TRUE(c.pump->until(
            [&] { return enetReceived(*c.enet) >= sent.size() && c.pump->delivered.size() >= answered.size(); },
            20000));
        // Keeps servicing for 100 ms more, so that a late duplicate delivery would show up in the
        // comparisons.
        c.pump->runFor(100);
        EXPECT_EQ(c.enet->received(0), sent);
        EXPECT_EQ(byChannel(c.pump->delivered)[0], answered);
        EXPECT_EQ(c.pump->count(RUDP_EVENT_DISCONNECT), 0u);
        size_t drops = 0;
        for (const RelayRecord& record : c.relay->records()) {
            drops += record.dropped;
        }
        // At least one drop must have happened, or the case tested nothing.
        EXPECT_GT(drops, 0u);
    }
}

TEST(RudpEnet, ASilentPeerTimesOutWithinTheConfiguredLimits)
{
    ConnectOptions options;
    options.viaRelay = true;
    EnetConnection c = connectToEnet("127.0.7.66", options);
    // From here on everything is dropped, so the reliable send goes unacknowledged until the
    // timeout settings 2, 600 and 600 end the connection.
    rudpPeerTimeout(c.peer, 2, 600, 600);
    c.relay->setDropRule([](bool, const wire::ParsedDatagram&) { return true; });
    sendFromHost(c.peer, 0, "into the void", RUDP_PACKET_FLAG_RELIABLE);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.pump->until([&] { return c.pump->count(RUDP_EVENT_DISCONNECT) == 1; }, 20000));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_GE(elapsed.count(), 599) << "the transport's clock counts whole milliseconds";
    // A timeout reports disconnect data 0.
    EXPECT_EQ(c.pump->events.back().data, 0u);
    EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_DISCONNECTED);
}

TEST(RudpEnet, AConnectAttemptTimesOutWhenNothingAnswers)
{
    EnetPeer enet("127.0.7.67", 1, 1);
    UdpRelay relay("127.0.7.67", enet.address());
    relay.setDropRule([](bool, const wire::ParsedDatagram&) { return true; });
    RudpHostPtr host = makeRudpHost("127.0.7.67");
    RudpAddress target = relay.address();
    RudpPeer* peer = rudpHostConnect(host.get(), &target, 2, 0);
    // Set before the first service call, so the retries of the connect command run under these
    // limits.
    rudpPeerTimeout(peer, 2, 500, 500);
    Pump pump(host.get());
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump.until([&] { return pump.count(RUDP_EVENT_DISCONNECT) == 1; }, 20000));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_GE(elapsed.count(), 499) << "the transport's clock counts whole milliseconds";
    EXPECT_EQ(pump.count(RUDP_EVENT_CONNECT), 0u);
    EXPECT_GE(relayedCommands(relay.records(), true, wire::Connect, true).size(), 2u) << "retried before giving up";
}

TEST(RudpEnet, DisconnectsOfEveryKind)
{
    // enetSees 0 skips waiting for the library's event. hostEvent false means the transport must
    // report nothing, which the final service call checks.
    struct Case {
        const char* name;
        std::function<void(EnetConnection&)> disconnect;
        uint32_t enetSees;          // disconnect data the library reports
        bool hostEvent;             // whether the transport reports one
        uint32_t hostSees;
        size_t messagesFirst;       // messages that must arrive before it
    };
    const Case cases[] = {
        {"the transport disconnects", [](EnetConnection& c) { rudpPeerDisconnect(c.peer, 42); }, 42, true, 0, 0},
        {"the transport disconnects after its queue",
         [](EnetConnection& c) {
             for (uint32_t i = 0; i < 30; i++) {
                 sendFromHost(c.peer, 0, pattern(200, i), RUDP_PACKET_FLAG_RELIABLE);
             }
             rudpPeerDisconnectLater(c.peer, 9);
         },
         9, true, 0, 30},
        {"the transport disconnects at once", [](EnetConnection& c) { rudpPeerDisconnectNow(c.peer, 5); }, 5, false,
         0, 0},
        {"the library disconnects",
         [](EnetConnection& c) {
             // Library calls from the test thread go under its lock, as every access to its host
             // and peers in this file does.
             auto lock = c.enet->lock();
             enet_peer_disconnect(c.remote, 77);
         },
         0, true, 77, 0},
        {"the library disconnects at once",
         [](EnetConnection& c) {
             auto lock = c.enet->lock();
             enet_peer_disconnect_now(c.remote, 6);
         },
         0, true, 6, 0},
        {"the library disconnects after its queue",
         [](EnetConnection& c) {
             for (uint32_t i = 0; i < 5; i++) {
                 c.enet->send(c.remote, 1, pattern(300, i), ENET_PACKET_FLAG_RELIABLE);
             }
             auto lock = c.enet->lock();
             enet_peer_disconnect_later(c.remote, 8);
         },
         0, true, 8, 5},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a fresh connection on the same address.
        EnetConnection c = connectToEnet("127.0.7.68");
        testCase.disconnect(c);
        // A messagesFirst of 30 or 5 shows that a later disconnect waits until its queue has been
        // delivered.
        if (testCase.enetSees != 0) {
            EnetEventRecord record;
            ASSERT_TRUE(c.pump->until([&] { return c.enet->waitForEvent(ENET_EVENT_TYPE_DISCONNECT, 0, &record); },
                                      20000));
            EXPECT_EQ(record.data, testCase.enetSees);
            EXPECT_EQ(enetReceived(*c.enet), testCase.messagesFirst) << "everything queued arrived first";
        }
        if (testCase.hostEvent) {
            ASSERT_TRUE(c.pump->until([&] { return c.pump->count(RUDP_EVENT_DISCONNECT) == 1; }, 20000));
            EXPECT_EQ(c.pump->events.back().data, testCase.hostSees);
            if (testCase.enetSees == 0) {
                EXPECT_EQ(c.pump->delivered.size(), testCase.messagesFirst) << "everything queued arrived first";
            }
        } else {
            RudpEvent event;
            EXPECT_EQ(rudpHostService(c.host.get(), &event, 0), 0);
        }
        // Either way, the transport's peer ends up disconnected and the host counts no connected
        // peers.
        EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_DISCONNECTED);
        EXPECT_EQ(c.host->connectedPeers, 0u);
    }
}

TEST(RudpEnet, OneBandwidthLimitCommandFollowsAboutASecondAfterConnecting)
{
    ConnectOptions options;
    options.viaRelay = true;
    EnetConnection c = connectToEnet("127.0.7.69", options);
    ASSERT_TRUE(c.pump->until([&] { return !relayedCommands(c.relay->records(), true, wire::BandwidthLimit).empty(); },
                              20000));
    // Two more throttle rounds pass without another limit command.
    const uint32_t epoch = c.pump->host->bandwidthThrottleEpoch;
    ASSERT_TRUE(c.pump->until(
        [&] { return c.pump->host->bandwidthThrottleEpoch - epoch >= 2 * RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL; },
        20000));
    std::vector<wire::ParsedCommand> limits =
        firstTransmissions(relayedCommands(c.relay->records(), true, wire::BandwidthLimit));
    // Once retransmissions are left out, exactly one limit command must remain: acknowledged, on
    // channel 0xFF, with both limits 0 since no bandwidth was configured.
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].flags, wire::FlagAcknowledge);
    EXPECT_EQ(limits[0].channel, 0xFF);
    EXPECT_EQ(limits[0].u32(0), 0u) << "incoming";
    EXPECT_EQ(limits[0].u32(4), 0u) << "outgoing";
}

TEST(RudpEnet, BandwidthLimitsAreExchangedBothWays)
{
    ConnectOptions options;
    options.hostIncoming = 256000;
    options.hostOutgoing = 128000;
    options.enetOutgoing = 64000;
    EnetConnection c = connectToEnet("127.0.7.70", options);
    // The peer takes its limits from the library: incoming 0 and outgoing 64000.
    EXPECT_EQ(c.peer->incomingBandwidth, 0u);
    EXPECT_EQ(c.peer->outgoingBandwidth, 64000u);
    auto enetSees = [&](uint32_t incoming, uint32_t outgoing) {
        auto lock = c.enet->lock();
        return c.remote->incomingBandwidth == incoming && c.remote->outgoingBandwidth == outgoing;
    };
    // The library first learns 256000 and 128000 from the connect command.
    EXPECT_TRUE(enetSees(256000, 128000)) << "from the connect command";
    // The host's incoming share for a peer that sends at most 64000 is its
    // own rate.
    EXPECT_TRUE(c.pump->until([&] { return enetSees(64000, 128000); }, 20000));

    {
        auto lock = c.enet->lock();
        // Changing the library's host limits must reach the transport's peer as 100000 in and
        // 300000 out, and count that peer as bandwidth limited.
        enet_host_bandwidth_limit(c.enet->host, 100000, 300000);
    }
    ASSERT_TRUE(c.pump->until([&] { return c.peer->outgoingBandwidth == 300000; }, 20000));
    EXPECT_EQ(c.peer->incomingBandwidth, 100000u);
    EXPECT_EQ(c.host->bandwidthLimitedPeers, 1u);
    EXPECT_EQ(c.peer->windowSize, 4096u) << "100000 bytes per second make one window unit";
}

TEST(RudpEnet, ThrottleConfigurationReachesTheTransport)
{
    EnetConnection c = connectToEnet("127.0.7.71");
    {
        auto lock = c.enet->lock();
        // Interval 7000, acceleration 3 and deceleration 4 must be carried over to the transport's
        // peer.
        enet_peer_throttle_configure(c.remote, 7000, 3, 4);
    }
    ASSERT_TRUE(c.pump->until([&] { return c.peer->packetThrottleInterval == 7000; }, 20000));
    EXPECT_EQ(c.peer->packetThrottleAcceleration, 3u);
    EXPECT_EQ(c.peer->packetThrottleDeceleration, 4u);
}

TEST(RudpEnet, ALibraryClientConnectsToATransportHost)
{
    // The host allows 4 channels, so the client's request for 8 settles at 4; 31 is the connect
    // data.
    RudpHostPtr host = makeRudpHost("127.0.7.72", 2, 4);
    EnetPeer client("127.0.7.72", 1, 8);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.7.72");
    // rudpHostPort gives the port the host is bound to, so the client can target it.
    address.port = rudpHostPort(host.get());
    {
        auto lock = client.lock();
        ASSERT_NE(enet_host_connect(client.host, &address, 8, 31), nullptr);
    }
    Pump pump(host.get());
    ASSERT_TRUE(pump.until([&] { return pump.count(RUDP_EVENT_CONNECT) == 1; }, 20000));
    RudpPeer* peer = pump.events[0].peer;
    EXPECT_EQ(pump.events[0].data, 31u);
    EXPECT_EQ(peer->channelCount, 4u) << "the host's channel limit";
    EXPECT_EQ(portOfAddress(peer->address.address), client.port());
    EnetEventRecord connected;
    ASSERT_TRUE(pump.until([&] { return client.waitForEvent(ENET_EVENT_TYPE_CONNECT, 0, &connected); }, 20000));

    // Channel 3 is the highest one under the limit of 4.
    sendFromHost(peer, 3, "to the client", RUDP_PACKET_FLAG_RELIABLE);
    client.send(connected.peer, 2, "to the host", ENET_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(pump.until([&] { return pump.delivered.size() == 1 && client.received(3).size() == 1; }, 20000));
    EXPECT_EQ(pump.delivered[0].data, "to the host");
    EXPECT_EQ(pump.delivered[0].channel, 2);
    EXPECT_EQ(client.received(3)[0], "to the client");

    {
        auto lock = client.lock();
        // A disconnect started by the library must reach the transport with its data 55.
        enet_peer_disconnect(connected.peer, 55);
    }
    ASSERT_TRUE(pump.until([&] { return pump.count(RUDP_EVENT_DISCONNECT) == 1; }, 20000));
    EXPECT_EQ(pump.events.back().data, 55u);
    EXPECT_EQ(peer->state, RUDP_PEER_STATE_DISCONNECTED);
}

TEST(RudpEnet, AConnectionRunsAcrossTheWrapOfThe32BitClock)
{
    // Shifts the transport's clock to 600 ms before the 32-bit wrap; 15 rounds of at least 100 ms
    // each carry the connection past it.
    ClockShift shift(0xFFFFFFFFu - 600);
    EnetConnection c = connectToEnet("127.0.7.73");
    std::vector<std::string> sent, answered;
    for (uint32_t i = 0; i < 15; i++) {
        sent.push_back(pattern(50, i));
        answered.push_back(pattern(60, 50 + i));
        sendFromHost(c.peer, 0, sent.back(), RUDP_PACKET_FLAG_RELIABLE);
        c.enet->send(c.remote, 0, answered.back(), ENET_PACKET_FLAG_RELIABLE);
        c.pump->runFor(100);
    }
    ASSERT_TRUE(c.pump->until([&] { return enetReceived(*c.enet) == 15 && c.pump->delivered.size() == 15; }, 20000));
    // A reading below half the range, after starting near the top, shows that the clock wrapped.
    EXPECT_LT(rudpTimeGet(), 0x80000000u) << "the clock wrapped during the test";
    EXPECT_EQ(c.enet->received(0), sent);
    EXPECT_EQ(byChannel(c.pump->delivered)[0], answered);
    EXPECT_EQ(c.pump->count(RUDP_EVENT_DISCONNECT), 0u);
    // A round trip under 200 ms and an empty list of sent reliable commands show that timing kept
    // working across the wrap.
    EXPECT_LT(c.peer->roundTripTime, 200u);
    EXPECT_TRUE(rudpListEmpty(&c.peer->sentReliableCommands));
}

TEST(RudpEnet, ADualStackHostTalksToAnIPv4Peer)
{
    ConnectOptions options;
    // The host binds to the IPv6 wildcard and names the library by its IPv4-mapped address.
    options.hostIp = "::";
    options.targetIp = "::ffff:127.0.7.74";
    EnetConnection c = connectToEnet("127.0.7.74", options);
    ASSERT_EQ(c.peer->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_EQ(c.host->address.address.ss_family, AF_INET6);
    // The peer's local address is recorded as plain IPv4 and must match the address the library
    // sees its packets coming from.
    EXPECT_EQ(c.peer->localAddress.address.ss_family, AF_INET);
    {
        auto lock = c.enet->lock();
        char seenAs[64];
        enet_address_get_host_ip(&c.remote->address, seenAs, sizeof(seenAs));
        EXPECT_EQ(addressText(c.peer->localAddress.address), seenAs) << "where the library sends to";
    }

    // 3000-byte messages each way check that fragments also flow over this mixed path.
    sendFromHost(c.peer, 1, pattern(3000, 1), RUDP_PACKET_FLAG_RELIABLE);
    c.enet->send(c.remote, 2, pattern(3000, 2), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(c.pump->until([&] { return enetReceived(*c.enet) == 1 && c.pump->delivered.size() == 1; }, 20000));
    EXPECT_EQ(c.enet->received(1), std::vector<std::string>{pattern(3000, 1)});
    EXPECT_EQ(c.pump->delivered[0].data, pattern(3000, 2));
}

}  // namespace
