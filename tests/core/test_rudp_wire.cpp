// The reliable-UDP transport against hand-made datagrams: the receive side
// (what is delivered, ignored or refused), the connection set-up, the
// address rules, and what the transport puts on the wire where it differs
// from the base protocol on purpose (tests named "Variant...").

#include "core/platformstandins.h"
#include "core/rudp.h"

#include "rudptestutil.h"
#include "rudpwiretest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <chrono>

namespace {

using namespace rudpwire;

// Services the host until it has taken in `target` datagrams in all, then
// hands back what it delivered.
std::vector<std::string> collectUntilReceived(RudpHost* host, uint32_t target)
{
    // Each payload is copied into a string before its packet is destroyed, so the returned strings
    // never point into freed packet memory.
    std::vector<std::string> payloads;
    auto collect = [&](const RudpEvent& event) {
        if (event.type == RUDP_EVENT_RECEIVE) {
            payloads.emplace_back((const char*)event.packet->data, event.packet->dataLength);
            rudpPacketDestroy(event.packet);
        }
    };
    // The 20-second deadline bounds the loop: if the host never counts a datagram, the EXPECT
    // below fails instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop stops as soon as the counter reaches the target, so events caused by the last
    // datagrams may still be queued when it ends.
    while (host->totalReceivedPackets < target && std::chrono::steady_clock::now() < deadline) {
        RudpEvent event;
        if (rudpHostService(host, &event, 20) > 0) {
            collect(event);
        }
    }
    // Servicing with a zero timeout drains whatever is already queued, without waiting. This picks
    // up deliveries produced by the datagram that brought the count to the target.
    RudpEvent event;
    while (rudpHostService(host, &event, 0) > 0) {
        collect(event);
    }
    // A short count still returns what was delivered, so the caller's comparison also shows which
    // payloads went missing.
    EXPECT_GE(host->totalReceivedPackets, target) << "the host did not take in every datagram";
    return payloads;
}

// Sends the datagrams to the host and collects what it delivers once it has
// taken them all in. Empty datagrams carry nothing and are not counted.
std::vector<std::string> deliver(RudpHost* host, ManualRemote& remote, const std::vector<std::vector<uint8_t>>& datagrams)
{
    // The host's counter is cumulative over its lifetime, so the target starts from the current
    // total. Example: the table test calls deliver twice on one host.
    uint32_t target = host->totalReceivedPackets;
    for (const std::vector<uint8_t>& datagram : datagrams) {
        remote.send(datagram);
        // Example: the datagrams {{}, {0x00}} raise the target by one, not two, because only the
        // one-byte datagram is counted.
        target += datagram.empty() ? 0 : 1;
    }
    return collectUntilReceived(host, target);
}

using Datagrams = std::vector<std::vector<uint8_t>>;

// One table row: a name for the trace, the datagrams to send, the payloads expected in delivery
// order, and an optional check on the peer.
struct ReceiveCase {
    const char* name;
    // The datagrams are built by a function of the remote because they need the ids and session
    // agreed by that row's own connection.
    std::function<Datagrams(const ManualRemote&)> datagrams;
    std::vector<std::string> delivered;
    // Checked after delivery (may be empty).
    std::function<void(RudpPeer*)> check;
};

// A fragment of the 10-byte message "AAAABBBBCC" split into 4, 4 and 2 bytes.
wire::Builder& fragmentOf(wire::Builder& builder, uint8_t command, uint16_t sequence, uint32_t number)
{
    // Offsets are number × 4, giving 0, 4 and 8. Example: number 2 takes "CC" at offset 8 and ends
    // exactly at the total of 10. Every fragment uses channel 0, start sequence 1 and a count of
    // 3.
    static const char* parts[] = {"AAAA", "BBBB", "CC"};
    return builder.fragment(command, 0, sequence, 1, 3, number, 10, number * 4, parts[number]);
}

// Fragment commands with one field broken; the unsequenced message after it
// in the same datagram must not arrive either.
Datagrams brokenFragment(const ManualRemote& remote, uint32_t count, uint32_t number, uint32_t total, uint32_t offset,
                         const std::string& data, int declaredLength = -1)
{
    // The broken fragment is sent reliably on channel 0 with sequence 1. Only the arguments passed
    // in make it invalid.
    wire::Builder builder = remote.datagram();
    builder.fragment(wire::SendFragment | wire::FlagAcknowledge, 0, 1, 1, count, number, total, offset, data,
                     declaredLength);
    // Unsequenced group 1 rides in the same datagram. Its absence from the delivered list shows
    // that the whole datagram was dropped, not just the fragment.
    builder.unsequenced(0, 1, "after");
    return {builder.data};
}

// The table is built once. Each lambda receives the remote of the row's connection when it runs.
const std::vector<ReceiveCase>& receiveCases()
{
    static const std::vector<ReceiveCase> cases = {
        {"datagrams shorter than a header are ignored",
         [](const ManualRemote&) { return Datagrams{{}, {0x00}}; }, {}, {}},
        {"a header without commands is ignored",
         [](const ManualRemote& r) { return Datagrams{r.datagram(-1).data, r.datagram(0).data}; }, {}, {}},
        {"a header cut inside its sent time is ignored",
         [](const ManualRemote& r) {
             // The header is built with a sent time and then cut to 3 bytes, so the cut falls
             // inside that field.
             std::vector<uint8_t> bytes = r.datagram(0).data;
             bytes.resize(3);
             return Datagrams{bytes};
         },
         {}, {}},
        {"an unknown peer id is ignored",
         [](const ManualRemote& r) {
             // The first datagram has the right session but peer id 5. The second uses peer id
             // 0xFFF with session 0, the header the host's own connect datagram carries in the
             // connect test, but without any connect command.
             return Datagrams{wire::Builder(5, r.sessionToHost, 0).unsequenced(0, 1, "x").data,
                              wire::Builder(0xFFF, 0, 0).unsequenced(0, 2, "y").data};
         },
         {}, {}},
        {"a wrong session id is ignored",
         [](const ManualRemote& r) {
             // XOR with 1 changes only the lowest bit, so the session is wrong while the peer id
             // and address stay right.
             return Datagrams{wire::Builder(r.hostPeerId, (uint8_t)(r.sessionToHost ^ 1), 0).unsequenced(0, 1, "x").data};
         },
         {}, {}},
        {"a compressed datagram is ignored",
         [](const ManualRemote& r) {
             std::vector<uint8_t> bytes = r.datagram().unsequenced(0, 1, "x").data;
             // Only this bit of the first header byte differs from a valid datagram, so that bit
             // alone causes the drop.
             bytes[0] |= 0x40;
             return Datagrams{bytes};
         },
         {}, {}},
        {"an invalid command number ends the datagram",
         [](const ManualRemote& r) {
             // Commands before the bad one are still delivered ("a", "c") and those after it are
             // lost ("b", "d"). Both command bytes used here count as invalid.
             return Datagrams{r.datagram().unsequenced(0, 1, "a").bytes({0x0D, 0, 0, 0}).unsequenced(0, 2, "b").data,
                              r.datagram().unsequenced(0, 3, "c").bytes({0x00, 0, 0, 0}).unsequenced(0, 4, "d").data};
         },
         {"a", "c"}, {}},
        {"a command cut short ends the datagram",
         [](const ManualRemote& r) { return Datagrams{r.datagram().unsequenced(0, 1, "a").bytes({0x87, 0, 0}).data}; },
         {"a"}, {}},
        {"data running past the datagram fails it",
         [](const ManualRemote& r) {
             // In both datagrams, the unsequenced message ahead of the malformed command survives
             // while the datagram ends at that command.
             return Datagrams{
                 r.datagram().unsequenced(0, 1, "a").bytes({0x86, 0, 0, 1, 0x00, 0x32, 'x', 'y', 'z'}).data,
                 r.datagram().unsequenced(0, 2, "b").bytes({0x49, 0, 0, 0, 0, 3, 0xFF, 0xFF, 'q'}).data};
         },
         {"a", "b"}, {}},
        {"a message for a channel the connection lacks fails the datagram",
         [](const ManualRemote& r) { return Datagrams{r.datagram().reliable(9, 1, "x").unsequenced(0, 1, "y").data}; },
         {}, {}},
        {"an unsequenced message repeated in one datagram arrives once",
         [](const ManualRemote& r) {
             // The second datagram repeats group 1, so "x" also arrives only once across
             // datagrams, not just within one.
             return Datagrams{r.datagram().unsequenced(0, 1, "x").unsequenced(0, 1, "x").data,
                              r.datagram().unsequenced(0, 1, "x").data};
         },
         {"x"}, {}},
        {"unsequenced groups 32768 or more ahead are dropped",
         [](const ManualRemote& r) {
             // Group 32767 is the farthest one accepted, while 32768 and 40000 fall outside. The
             // checked value 31744 is 32767 rounded down to a multiple of 1024 (31 × 1024).
             return Datagrams{r.datagram().unsequenced(0, 32768, "far").data,
                              r.datagram().unsequenced(0, 40000, "farther").data,
                              r.datagram().unsequenced(0, 32767, "near").data};
         },
         {"near"},
         [](RudpPeer* peer) { EXPECT_EQ(peer->incomingUnsequencedGroup, 31744); }},
        {"an unsequenced group behind the window is dropped",
         [](const ManualRemote& r) {
             // Once group 5000 has been accepted, group 10 lies behind the window.
             return Datagrams{r.datagram().unsequenced(0, 5000, "ahead").data,
                              r.datagram().unsequenced(0, 10, "behind").data};
         },
         {"ahead"}, {}},
        {"reliable duplicates arrive once",
         [](const ManualRemote& r) {
             // This covers both duplicate cases: the same sequence in a second datagram, and the
             // same sequence twice inside one datagram.
             return Datagrams{r.datagram().reliable(0, 1, "a").data, r.datagram().reliable(0, 1, "a").data,
                              r.datagram().reliable(0, 2, "b").reliable(0, 2, "b").data};
         },
         {"a", "b"}, {}},
        {"reliable messages arrive in sequence order",
         [](const ManualRemote& r) {
             // Sequences 3 and 2 are held until sequence 1 arrives, then all three are released in
             // order.
             return Datagrams{r.datagram().reliable(0, 3, "c").data, r.datagram().reliable(0, 2, "b").data,
                              r.datagram().reliable(0, 1, "a").data};
         },
         {"a", "b", "c"}, {}},
        {"a reliable message seven windows ahead is dropped",
         [](const ManualRemote& r) { return Datagrams{r.datagram().reliable(0, 1 + 7 * 4096, "late").data}; }, {},
         [](RudpPeer* peer) { EXPECT_EQ(peer->totalWaitingData, 0u); }},
        {"a reliable message six windows ahead waits",
         [](const ManualRemote& r) { return Datagrams{r.datagram().reliable(0, 1 + 6 * 4096, "held").data}; }, {},
         [](RudpPeer* peer) { EXPECT_EQ(peer->totalWaitingData, 4u); }},
        {"a reliable command without a sent time ends the datagram after it",
         [](const ManualRemote& r) { return Datagrams{r.datagram(-1).reliable(0, 1, "a").unsequenced(0, 1, "b").data}; },
         {"a"}, {}},
        {"a disconnect without a sent time to acknowledge it is ignored",
         [](const ManualRemote& r) { return Datagrams{r.datagram(-1).disconnect(1, 0).unsequenced(0, 1, "b").data}; },
         {}, {}},
        {"an unreliable message older than a delivered one is dropped",
         [](const ManualRemote& r) {
             // The second argument is the reliable sequence the message follows and the third is
             // its unreliable sequence. "one" (1) is older than the delivered "two" (2) and is
             // dropped. "two again" repeats sequence 2 and is dropped too.
             return Datagrams{r.datagram().unreliable(0, 0, 2, "two").data,
                              r.datagram().unreliable(0, 0, 1, "one").data,
                              r.datagram().unreliable(0, 0, 2, "two again").data};
         },
         {"two"}, {}},
        {"an unreliable message waits for the reliable one before it",
         [](const ManualRemote& r) {
             // The unreliable message names reliable sequence 1, so it waits and then comes out
             // after "r1", although it was sent first.
             return Datagrams{r.datagram().unreliable(0, 1, 1, "after r1").data, r.datagram().reliable(0, 1, "r1").data};
         },
         {"r1", "after r1"}, {}},
        {"reliable fragments in reverse order arrive once, complete",
         [](const ManualRemote& r) {
             // Sequences 3, 2, 2, 1: the middle fragment is sent twice. Once all three are in, the
             // incoming reliable sequence reaches 3, the last fragment's.
             uint8_t command = wire::SendFragment | wire::FlagAcknowledge;
             wire::Builder last = r.datagram(), middle = r.datagram(), again = r.datagram(), first = r.datagram();
             fragmentOf(last, command, 3, 2);
             fragmentOf(middle, command, 2, 1);
             fragmentOf(again, command, 2, 1);
             fragmentOf(first, command, 1, 0);
             return Datagrams{last.data, middle.data, again.data, first.data};
         },
         {"AAAABBBBCC"},
         [](RudpPeer* peer) { EXPECT_EQ(peer->channels[0].incomingReliableSequenceNumber, 3); }},
        {"unreliable fragments in reverse order arrive once, complete",
         [](const ManualRemote& r) {
             // All unreliable fragments carry sequence 0. A repeat of fragment 0 after the message
             // is complete yields no second copy.
             uint8_t command = wire::SendUnreliableFragment;
             wire::Builder last = r.datagram(), middle = r.datagram(), first = r.datagram(), again = r.datagram();
             fragmentOf(last, command, 0, 2);
             fragmentOf(middle, command, 0, 1);
             fragmentOf(first, command, 0, 0);
             fragmentOf(again, command, 0, 0);
             return Datagrams{last.data, middle.data, first.data, again.data};
         },
         {"AAAABBBBCC"}, {}},
        {"a fragment with more than 1048576 fragments fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 1048577, 0, 2000000, 0, "x"); }, {}, {}},
        {"a fragment number beyond the count fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 2, 10, 0, "x"); }, {}, {}},
        {"a total shorter than the fragment count fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 3, 0, 2, 0, "x"); }, {}, {}},
        {"a fragment offset at the total fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 1, 10, 10, "x"); }, {}, {}},
        {"a fragment offset past the total fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 1, 10, 0xFFFFFFF0u, "x"); }, {}, {}},
        {"a fragment running past the total fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 1, 10, 8, "xyz"); }, {}, {}},
        {"a total above the largest message fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 0, 33554433, 0, "x"); }, {}, {}},
        {"an empty fragment fails the datagram",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 0, 10, 0, ""); }, {}, {}},
        {"a fragment whose length field exceeds the datagram fails it",
         [](const ManualRemote& r) { return brokenFragment(r, 2, 0, 100000, 0, "abc", 65535); }, {}, {}},
        {"a fragment that disagrees with its message fails the datagram",
         [](const ManualRemote& r) {
             // Both fragments name start sequence 1 and count 2, but the totals differ (8 against
             // 9). The second fragment's datagram fails, so "after" is lost too.
             uint8_t command = wire::SendFragment | wire::FlagAcknowledge;
             wire::Builder first = r.datagram();
             first.fragment(command, 0, 1, 1, 2, 0, 8, 0, "AAAA");
             wire::Builder other = r.datagram();
             // The check expects 8 bytes waiting: the first fragment's message keeps the room its
             // total of 8 reserved, untouched by the rejected fragment.
             other.fragment(command, 0, 2, 1, 2, 1, 9, 4, "BBBB").unsequenced(0, 1, "after");
             return Datagrams{first.data, other.data};
         },
         {}, [](RudpPeer* peer) { EXPECT_EQ(peer->totalWaitingData, 8u) << "the first fragment's message waits"; }},
    };
    return cases;
}

// Runs each row of the table on its own fresh host and connection, so a row that breaks the
// connection or leaves data waiting cannot affect the next row.
TEST(RudpReceive, CraftedDatagramTable)
{
    for (const ReceiveCase& testCase : receiveCases()) {
        SCOPED_TRACE(testCase.name);
        // Each test uses its own 127.0.7.x loopback addresses, so its sockets do not collide with
        // those of other tests.
        RudpHostPtr host = makeRudpHost("127.0.7.1");
        ASSERT_TRUE(host);
        ManualRemote remote("127.0.7.2");
        RudpAddress target = remote.raw.address();
        // With 4 channels, channel 3 is the highest valid one. The final check below uses it, and
        // channel 9 in the table lies outside the range.
        ASSERT_NE(rudpHostConnect(host.get(), &target, 4, 0), nullptr);
        RudpPeer* peer = nullptr;
        ASSERT_TRUE(remote.connect(host.get(), &peer));

        EXPECT_EQ(deliver(host.get(), remote, testCase.datagrams(remote)), testCase.delivered);
        if (testCase.check) {
            testCase.check(peer);
        }
        // No row may disconnect the peer, including the disconnect that arrives without a sent
        // time.
        EXPECT_EQ(peer->state, RUDP_PEER_STATE_CONNECTED);
        // The connection still works afterwards.
        EXPECT_EQ(deliver(host.get(), remote, {remote.datagram().reliable(3, 1, "still here").data}),
                  std::vector<std::string>{"still here"});
    }
}


TEST(RudpConnect, VariantConnectCarriesTheDefaultMtuOf900AndTheCallersValues)
{
    RudpHostPtr host = makeRudpHost("127.0.7.3");
    RawPeer raw("127.0.7.4");
    RudpAddress target = raw.address();
    // The channel count of 48 and the user data 0xC0FFEE should come back unchanged in the connect
    // command's fields checked below.
    RudpPeer* peer = rudpHostConnect(host.get(), &target, 48, 0xC0FFEE);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->state, RUDP_PEER_STATE_CONNECTING);

    RudpEvent event;
    // A single service call with zero wait is enough to put the connect command on the wire.
    rudpHostService(host.get(), &event, 0);
    std::optional<RawDatagram> datagram = raw.receive(1000);
    ASSERT_TRUE(datagram);
    wire::ParsedDatagram parsed = wire::parse(datagram->bytes);
    // Peer id 0xFFF and session 0 in the header are what the host sends while it still has no id
    // from the remote.
    EXPECT_EQ(parsed.peerId, 0xFFF);
    EXPECT_EQ(parsed.sessionId, 0);
    EXPECT_TRUE(parsed.hasSentTime);
    ASSERT_EQ(parsed.commands.size(), 1u);
    const wire::ParsedCommand& connect = parsed.commands[0];
    EXPECT_EQ(connect.number, wire::Connect);
    EXPECT_EQ(connect.flags, wire::FlagAcknowledge);
    // The connect command goes out on channel 0xFF with reliable sequence 1 and the acknowledge
    // flag.
    EXPECT_EQ(connect.channel, 0xFF);
    EXPECT_EQ(connect.sequence, 1);
    wire::ConnectFields fields = connect.connect();
    EXPECT_EQ(fields.outgoingPeerId, peer->incomingPeerID);
    EXPECT_EQ(fields.incomingSessionId, 0xFF);
    EXPECT_EQ(fields.outgoingSessionId, 0xFF);
    EXPECT_EQ(fields.mtu, 900u);
    EXPECT_EQ(fields.windowSize, 65536u);
    EXPECT_EQ(fields.channelCount, 48u);
    EXPECT_EQ(fields.incomingBandwidth, 0u);
    EXPECT_EQ(fields.outgoingBandwidth, 0u);
    EXPECT_EQ(fields.throttleInterval, 5000u);
    EXPECT_EQ(fields.throttleAcceleration, 2u);
    EXPECT_EQ(fields.throttleDeceleration, 2u);
    EXPECT_EQ(fields.data, 0xC0FFEEu);
    uint32_t connectId;
    // memcpy reads the four bytes in host order, so equality holds only if the id was written with
    // no byte-order conversion.
    memcpy(&connectId, fields.connectId, 4);
    EXPECT_EQ(connectId, peer->connectID) << "the connect id goes out as its bytes stand";
}

TEST(RudpConnect, TheVerifyConnectSettlesMtuWindowChannelsAndSessions)
{
    struct Case {
        uint32_t mtu, windowSize, channelCount;
        uint32_t expectedMtu, expectedWindow, expectedChannels;
    };
    // Worked rows: an MTU of 1400 is capped to the host's 900, 700 is kept, and 100 is raised to
    // 576. A window of 100 becomes 4096 and 1000000 becomes 65536. A channel count of 200 is
    // capped at the 48 the host asked for.
    const Case cases[] = {
        {1400, 65536, 48, 900, 65536, 48},
        {700, 8192, 16, 700, 8192, 16},
        {100, 100, 1, 576, 4096, 1},
        {100000, 1000000, 200, 900, 65536, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtu);
        RudpHostPtr host = makeRudpHost("127.0.7.3");
        ManualRemote remote("127.0.7.4");
        RudpAddress target = remote.raw.address();
        rudpHostConnect(host.get(), &target, 48, 0);
        // The remote answers the host's connect with a verify connect, using these fields in place
        // of the ones it would otherwise send.
        remote.answerConnect(host.get(), [&](wire::ConnectFields& answer) {
            answer.outgoingPeerId = 7;
            answer.incomingSessionId = 3;
            answer.outgoingSessionId = 1;
            answer.mtu = c.mtu;
            answer.windowSize = c.windowSize;
            answer.channelCount = c.channelCount;
            answer.incomingBandwidth = 1000;
            answer.outgoingBandwidth = 2000;
        });
        RudpEvent event;
        // The row's peer is taken from the connect event rather than from the pointer returned by
        // rudpHostConnect.
        ASSERT_TRUE(serviceUntil(host.get(), [](const RudpEvent& e) { return e.type == RUDP_EVENT_CONNECT; }, 2000,
                                 nullptr, &event));
        RudpPeer* peer = event.peer;
        EXPECT_EQ(peer->state, RUDP_PEER_STATE_CONNECTED);
        EXPECT_EQ(peer->mtu, c.expectedMtu);
        EXPECT_EQ(peer->windowSize, c.expectedWindow);
        EXPECT_EQ(peer->channelCount, c.expectedChannels);
        EXPECT_EQ(peer->outgoingPeerID, 7);
        EXPECT_EQ(peer->incomingSessionID, 3);
        EXPECT_EQ(peer->outgoingSessionID, 1);
        EXPECT_EQ(peer->incomingBandwidth, 1000u);
        EXPECT_EQ(peer->outgoingBandwidth, 2000u);
        EXPECT_EQ(host->connectedPeers, 1u);

        // The host's next datagram names the remote's id and session.
        rudpHostFlush(host.get());
        // Only the header of this next datagram matters here: it must carry the id and session the
        // remote assigned (7 and 1).
        std::optional<RawDatagram> datagram = remote.raw.receive(1000);
        ASSERT_TRUE(datagram);
        wire::ParsedDatagram parsed = wire::parse(datagram->bytes);
        EXPECT_EQ(parsed.peerId, 7);
        EXPECT_EQ(parsed.sessionId, 1);
    }
}

TEST(RudpConnect, AVerifyConnectThatDoesNotMatchTheConnectEndsItWithDataZero)
{
    struct Case {
        const char* name;
        std::function<void(wire::ConnectFields&)> tweak;
    };
    // Each row changes one field of an otherwise matching verify connect. A channel count of 0 or
    // 256 also counts as a mismatch.
    const Case cases[] = {
        {"throttle interval", [](wire::ConnectFields& f) { f.throttleInterval++; }},
        {"throttle acceleration", [](wire::ConnectFields& f) { f.throttleAcceleration++; }},
        {"throttle deceleration", [](wire::ConnectFields& f) { f.throttleDeceleration++; }},
        {"connect id", [](wire::ConnectFields& f) { f.connectId[0] ^= 0x5A; }},
        {"no channels", [](wire::ConnectFields& f) { f.channelCount = 0; }},
        {"256 channels", [](wire::ConnectFields& f) { f.channelCount = 256; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RudpHostPtr host = makeRudpHost("127.0.7.3");
        ManualRemote remote("127.0.7.4");
        RudpAddress target = remote.raw.address();
        // The connect carries data 0x1234, yet the disconnect event must report 0.
        RudpPeer* peer = rudpHostConnect(host.get(), &target, 4, 0x1234);
        remote.answerConnect(host.get(), c.tweak);
        RudpEvent event;
        // The predicate accepts any event, so the first event must be the disconnect; no connect
        // event may come before it.
        ASSERT_TRUE(serviceUntil(host.get(), [](const RudpEvent&) { return true; }, 2000, nullptr, &event));
        EXPECT_EQ(event.type, RUDP_EVENT_DISCONNECT);
        EXPECT_EQ(event.peer, peer);
        EXPECT_EQ(event.data, 0u);
        EXPECT_EQ(peer->state, RUDP_PEER_STATE_DISCONNECTED);
        EXPECT_EQ(host->connectedPeers, 0u);
    }
}

TEST(RudpSend, VariantMessagesUpTo872BytesGoInOneCommandLongerOnesInFragmentsOf872)
{
    Connection c = openConnection("127.0.7.5", "127.0.7.6");
    ASSERT_EQ(c.peer->mtu, 900u);
    acknowledgeEverything(c);

    // At 872 bytes the message goes in one command. The datagram is then 882 bytes: a 4-byte
    // header, 6 bytes of command and 872 bytes of payload.
    std::string exact(872, 'e');
    RudpPacket* packet = rudpPacketCreate(exact.data(), exact.size(), RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);
    rudpHostFlush(c.host.get());
    std::vector<RawDatagram> datagrams;
    std::vector<wire::ParsedCommand> whole = receiveCommands(c.remote->raw, wire::SendReliable, 1, 1000, &datagrams);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].data, exact);
    EXPECT_EQ(datagrams.back().bytes.size(), 4u + 6u + 872u);

    // At 873 bytes the message splits in two: fragment 0 carries 872 bytes and fragment 1 carries
    // only the 'z' at offset 872.
    std::string longer(873, 'l');
    longer[872] = 'z';
    packet = rudpPacketCreate(longer.data(), longer.size(), RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);
    rudpHostFlush(c.host.get());
    datagrams.clear();
    std::vector<wire::ParsedCommand> fragments = receiveCommands(c.remote->raw, wire::SendFragment, 2, 1000, &datagrams);
    ASSERT_EQ(fragments.size(), 2u);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(fragments[i].flags, wire::FlagAcknowledge);
        // The fragments take sequences 2 and 3, since sequence 1 went to the previous message.
        // Both name 2 as their start sequence.
        EXPECT_EQ(fragments[i].sequence, 2 + i);
        EXPECT_EQ(fragments[i].u16(0), 2) << "start sequence number";
        EXPECT_EQ(fragments[i].u32(4), 2u) << "fragment count";
        EXPECT_EQ(fragments[i].u32(8), i) << "fragment number";
        EXPECT_EQ(fragments[i].u32(12), 873u) << "total length";
        EXPECT_EQ(fragments[i].u32(16), i * 872) << "offset";
    }
    EXPECT_EQ(fragments[0].data, longer.substr(0, 872));
    EXPECT_EQ(fragments[1].data, "z");
    // Even at full size, a fragment datagram must stay within the 900-byte MTU.
    for (const RawDatagram& datagram : datagrams) {
        EXPECT_LE(datagram.bytes.size(), 900u);
    }
}

TEST(RudpSend, AcknowledgementsWithAFutureSentTimeAreIgnored)
{
    // Far from a turn of the 16-bit echo, so +5000 ms can only mean later.
    ClockShift shift(0x00101000);
    Connection c = openConnection("127.0.7.5", "127.0.7.6");
    acknowledgeEverything(c);
    // The round-trip time is recorded so the test can show that the bogus acknowledgement left it
    // unchanged.
    uint32_t rtt = c.peer->roundTripTime;

    RudpPacket* packet = rudpPacketCreate("m", 1, RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(rudpPeerSend(c.peer, 1, packet), 0);
    rudpHostFlush(c.host.get());
    std::vector<RawDatagram> datagrams;
    std::vector<wire::ParsedCommand> sent = receiveCommands(c.remote->raw, wire::SendReliable, 1, 1000, &datagrams);
    ASSERT_EQ(sent.size(), 1u);
    // The echo for the acknowledgement is taken from the sent-time field of the datagram that
    // carried the message.
    uint16_t sentTime = wire::parse(datagrams.back().bytes).sentTime;

    // The acknowledgement echoes the sent time plus 5000 ms. The message stays in flight and the
    // round-trip time does not move.
    deliver(c.host.get(), *c.remote, {c.remote->datagram(-1).acknowledge(1, sent[0].sequence, (uint16_t)(sentTime + 5000)).data});
    EXPECT_TRUE(rudpPeerPacketInFlight(c.peer, packet)) << "an echo from the future acknowledges nothing";
    EXPECT_EQ(c.peer->roundTripTime, rtt);

    // Echoing the true sent time clears the sent list and the in-transit count, so the earlier
    // refusal came from the time alone.
    deliver(c.host.get(), *c.remote, {c.remote->datagram(-1).acknowledge(1, sent[0].sequence, sentTime).data});
    EXPECT_TRUE(rudpListEmpty(&c.peer->sentReliableCommands));
    EXPECT_EQ(c.peer->reliableDataInTransit, 0u);
}

TEST(RudpReceive, MessagesBeyondTheWaitingDataLimitAreRefusedUntilTheUserCatchesUp)
{
    Connection c = openConnection("127.0.7.7", "127.0.7.8");
    ManualRemote& r = *c.remote;
    // A limit of 8 is filled exactly by "12345678", which waits on sequence 1. After it, "x", "u"
    // and even the missing "a" are refused.
    c.host->maximumWaitingData = 8;
    EXPECT_EQ(deliver(c.host.get(), r,
                      {r.datagram().reliable(0, 2, "12345678").data,
                       r.datagram().reliable(0, 3, "x").unsequenced(0, 1, "u").data,
                       r.datagram().reliable(0, 1, "a").data}),
              std::vector<std::string>{});
    EXPECT_EQ(c.peer->totalWaitingData, 8u);

    // Only "a" and "x" are sent again. "u" is not resent and does not appear in the result, so
    // refused messages are not kept.
    c.host->maximumWaitingData = RUDP_HOST_DEFAULT_MAXIMUM_WAITING_DATA;
    EXPECT_EQ(deliver(c.host.get(), r, {r.datagram().reliable(0, 1, "a").data, r.datagram().reliable(0, 3, "x").data}),
              (std::vector<std::string>{"a", "12345678", "x"}));
    EXPECT_EQ(c.peer->totalWaitingData, 0u);
}

TEST(RudpAddressRules, VariantAPeerFollowsItsRemoteToANewPortOfTheSameAddress)
{
    Connection c = openConnection("127.0.7.9", "127.0.7.10");
    // A second socket on the remote's address gets a different port, so only the port changes.
    RawPeer moved("127.0.7.10");
    uint32_t target = c.host->totalReceivedPackets + 1;
    moved.sendTo(c.remote->datagram().reliable(0, 1, "moved").data, c.remote->hostAddress, c.remote->hostAddressLength);
    EXPECT_EQ(collectUntilReceived(c.host.get(), target), std::vector<std::string>{"moved"});
    // The peer's address now carries the new port, and the reply below must go to that port.
    EXPECT_EQ(portOfAddress(c.peer->address.address), moved.port());

    RudpPacket* packet = rudpPacketCreate("reply", 5, RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);
    rudpHostFlush(c.host.get());
    std::vector<wire::ParsedCommand> replies = receiveCommands(moved, wire::SendReliable, 1, 1000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, "reply");
    EXPECT_EQ(c.host->foreignDatagramsDropped, 0u);
}

TEST(RudpAddressRules, DatagramsWithTheRightIdsFromAnotherAddressAreDroppedAndCounted)
{
    Connection c = openConnection("127.0.7.11", "127.0.7.12");
    RudpAddress original = c.peer->address;
    RawPeer stranger("127.0.7.13");
    // Both datagrams raise the received count, but only "genuine" is delivered, so the forged one
    // is counted and dropped.
    uint32_t target = c.host->totalReceivedPackets + 2;
    stranger.sendTo(c.remote->datagram().reliable(0, 1, "forged").ping(1).data, c.remote->hostAddress,
                    c.remote->hostAddressLength);
    c.remote->send(c.remote->datagram().reliable(0, 1, "genuine"));
    EXPECT_EQ(collectUntilReceived(c.host.get(), target), std::vector<std::string>{"genuine"});
    EXPECT_EQ(c.host->foreignDatagramsDropped, 1u);
    EXPECT_TRUE(rudpAddressEqual(&c.peer->address, &original));
    EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_CONNECTED);
}

// These globals carry state because the intercept hook is a plain function that cannot capture.
std::vector<bool> interceptVerdicts;
RudpPeer* interceptPeer;

// Records the peer verdict for each datagram the host takes in, and returns 0 every time.
int recordVerdict(RudpHost* host, RudpEvent*)
{
    interceptVerdicts.push_back(rudpHostReceivedFromPeer(host, interceptPeer));
    return 0;
}

TEST(RudpAddressRules, ReceivedFromPeerNamesOnlyDatagramsOfThePeersIdSessionAndAddress)
{
    Connection c = openConnection("127.0.7.14", "127.0.7.15");
    ManualRemote& r = *c.remote;
    interceptVerdicts.clear();
    interceptPeer = c.peer;
    c.host->intercept = recordVerdict;

    RawPeer stranger("127.0.7.16");
    RawPeer newPort("127.0.7.15");
    // Six datagrams go out. In order: right ids; session XOR 2; peer id 3; a one-byte datagram; a
    // stranger's address; a new port. Only the first should name the peer.
    uint32_t target = c.host->totalReceivedPackets + 6;
    r.send(r.datagram().disconnect(2, 0));
    r.send(wire::Builder(r.hostPeerId, (uint8_t)(r.sessionToHost ^ 2), 0).disconnect(2, 0).data);
    r.send(wire::Builder(3, r.sessionToHost, 0).disconnect(2, 0).data);
    r.send(std::vector<uint8_t>{0x00});
    stranger.sendTo(r.datagram().disconnect(2, 0).data, r.hostAddress, r.hostAddressLength);
    newPort.sendTo(r.datagram().disconnect(2, 0).data, r.hostAddress, r.hostAddressLength);
    collectUntilReceived(c.host.get(), target);
    // The hook is cleared before the connection is torn down, so recordVerdict runs only for the
    // datagrams above.
    c.host->intercept = nullptr;
    // The new port is refused here, although the address test above shows a peer following its
    // remote to a new port once it delivers data.
    EXPECT_EQ(interceptVerdicts, (std::vector<bool>{true, false, false, false, false, false}));
}


}  // namespace
