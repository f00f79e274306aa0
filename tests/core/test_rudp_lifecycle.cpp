// The reliable-UDP transport's connection life against a hand-played remote:
// disconnects, time-outs, service wake-ups, QoS and the dual-stack reply
// address (tests named "Variant..." check where the transport differs from
// the base protocol on purpose).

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

TEST(RudpDisconnect, DisconnectNowSendsOneUnsequencedDisconnectAndNoEvent)
{
    Connection c = openConnection("127.0.7.17", "127.0.7.18");
    acknowledgeEverything(c);
    RudpPacket* packet = rudpPacketCreate("never", 5, RUDP_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);

    // The peer is disconnected and the host's connected count drops inside this call; the
    // disconnect datagram is read below before any service call runs.
    rudpPeerDisconnectNow(c.peer, 5);
    EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_DISCONNECTED);
    // The reliable message queued above is never sent: the one datagram that follows holds the
    // disconnect alone, as the size check requires.
    EXPECT_EQ(c.host->connectedPeers, 0u);
    std::optional<RawDatagram> datagram = c.remote->raw.receive(1000);
    ASSERT_TRUE(datagram);
    wire::ParsedDatagram parsed = wire::parse(datagram->bytes);
    ASSERT_EQ(parsed.commands.size(), 1u);
    EXPECT_EQ(parsed.commands[0].number, wire::Disconnect);
    EXPECT_EQ(parsed.commands[0].flags, wire::FlagUnsequenced);
    // The disconnect goes on channel 0xFF, not on channel 0 where the message was queued, and its
    // first 32-bit field carries the 5 passed to rudpPeerDisconnectNow.
    EXPECT_EQ(parsed.commands[0].channel, 0xFF);
    EXPECT_EQ(parsed.commands[0].u32(0), 5u);

    RudpEvent event;
    // The local side already ended the connection, so service reports no DISCONNECT event for it.
    EXPECT_EQ(rudpHostService(c.host.get(), &event, 0), 0);
    EXPECT_EQ(event.type, RUDP_EVENT_NONE);
}

TEST(RudpDisconnect, ADisconnectFromTheRemoteEndsTheConnectionWithItsData)
{
    struct Case {
        const char* name;
        uint8_t flags;
        bool acknowledged;
    };
    // The remote's disconnect carries sequence 2 and data 77, once flagged for acknowledgement and
    // once unsequenced, each on a fresh connection.
    const Case cases[] = {{"acknowledged", wire::FlagAcknowledge, true}, {"unsequenced", wire::FlagUnsequenced, false}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Connection c = openConnection("127.0.7.17", "127.0.7.18");
        acknowledgeEverything(c);
        c.remote->send(c.remote->datagram().disconnect(2, 77, testCase.flags));
        RudpEvent event;
        ASSERT_TRUE(serviceUntil(c.host.get(), [](const RudpEvent& e) { return e.type == RUDP_EVENT_DISCONNECT; }, 2000,
                                 nullptr, &event));
        // The event hands the caller the data the remote put in its disconnect.
        EXPECT_EQ(event.data, 77u);
        EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_DISCONNECTED);
        // An acknowledgement is waited for 1000 ms where one is due, and only 100 ms where none
        // is, which keeps the check for its absence short.
        std::vector<wire::ParsedCommand> acknowledgements =
            receiveCommands(c.remote->raw, wire::Acknowledge, 1, testCase.acknowledged ? 1000 : 100);
        if (testCase.acknowledged) {
            ASSERT_EQ(acknowledgements.size(), 1u);
            EXPECT_EQ(acknowledgements[0].channel, 0xFF);
            // The acknowledgement echoes the disconnect's sequence number 2 on channel 0xFF.
            EXPECT_EQ(acknowledgements[0].u16(0), 2);
        } else {
            EXPECT_TRUE(acknowledgements.empty());
        }
    }
}

TEST(RudpTimeouts, AnUnacknowledgedReliableMessageEndsTheConnectionByTheTimeoutRule)
{
    // The rule is checked when a retransmission falls due: at `lastQuiet` the
    // message is only sent again, at the first deadline from `limitReached` on
    // the connection ends.
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t limit, minimum, maximum;
        std::vector<uint32_t> retransmissions;   // clock offsets that only retransmit
        uint32_t lastQuiet, limitReached;
    };
    // Each case gives the clock start, the rudpPeerTimeout arguments (limit, minimum, maximum),
    // offsets from the first send that must only retransmit, the last such offset and where ending
    // begins. With limit 2 and minimum and maximum 10000, a message is resent at +100 and +9990,
    // and the deadline due at or after +10000 ends the connection. The zero cases run on the
    // defaults: five early retransmissions let the 5000 ms minimum end it, while with one only the
    // 30000 ms maximum does.
    const Case cases[] = {
        {"control stream settings", 1000000, 2, 10000, 10000, {100}, 9990, 10000},
        {"control stream settings across the wrap", 0xFFFFFFFFu - 6000, 2, 10000, 10000, {100}, 9990, 10000},
        {"defaults, by attempts and minimum", 1000000, 0, 0, 0, {100, 200, 300, 400, 500}, 4990, 5000},
        {"defaults, by the maximum", 1000000, 0, 0, 0, {100}, 29990, 30000},
        {"defaults, by the maximum across the wrap", 0xFFFFFFFFu - 20000, 0, 0, 0, {100}, 29990, 30000},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The wrap cases start 6000 or 20000 ms short of 0xFFFFFFFF, so the 10000 and 30000 ms
        // deadlines lie past the wrap.
        ClockShift shift(testCase.start);
        Connection c = openConnection("127.0.7.19", "127.0.7.20");
        acknowledgeEverything(c);
        // The handshake measured the round trip on the real clock, which a
        // loaded machine stretches; the rule's deadlines below assume a
        // loopback round trip (a retransmission timeout of a few ms).
        c.peer->roundTripTime = 1;
        c.peer->roundTripTimeVariance = 1;
        rudpPeerTimeout(c.peer, testCase.limit, testCase.minimum, testCase.maximum);

        RudpPacket* packet = rudpPacketCreate("m", 1, RUDP_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(rudpPeerSend(c.peer, 0, packet), 0);
        RudpEvent event;
        ASSERT_EQ(rudpHostService(c.host.get(), &event, 0), 0);
        // The message must be in flight, so every later deadline is one of its retransmissions.
        ASSERT_TRUE(rudpPeerPacketInFlight(c.peer, packet));
        // The service time of the call that first sent the message is the base for every offset in
        // the case.
        uint32_t sent = c.host->serviceTime;

        for (uint32_t offset : testCase.retransmissions) {
            // Each listed offset services the host at that clock time and must return 0: a
            // retransmission, no event.
            EXPECT_EQ(serviceAt(c.host.get(), sent + offset, &event), 0) << offset;
        }
        EXPECT_EQ(serviceAt(c.host.get(), sent + testCase.lastQuiet, &event), 0);
        EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_CONNECTED);
        // One for the first send, one per listed offset and one at lastQuiet; for the control
        // stream settings that is 1 + 1 + 1 = 3.
        size_t transmissions = testCase.retransmissions.size() + 2;
        EXPECT_EQ(receiveCommands(c.remote->raw, wire::SendReliable, transmissions, 1000).size(), transmissions);

        // Follow the retransmission deadlines until the connection ends.
        uint32_t due;
        int result;
        do {
            // Jumping straight to nextTimeout follows the retransmission schedule without
            // sleeping; due - sent is unsigned, so it still measures the distance across the wrap.
            due = c.peer->nextTimeout;
            result = serviceAt(c.host.get(), due, &event);
        } while (result == 0 && c.peer->state == RUDP_PEER_STATE_CONNECTED && due - sent < testCase.limitReached + 1000);
        ASSERT_EQ(result, 1);
        EXPECT_GE(due - sent, testCase.limitReached);
        // The ending deadline must fall at or after limitReached and within 200 ms of it.
        EXPECT_LT(due - sent, testCase.limitReached + 200);
        EXPECT_EQ(event.type, RUDP_EVENT_DISCONNECT);
        // A disconnect by time-out carries data 0.
        EXPECT_EQ(event.data, 0u);
        EXPECT_EQ(c.peer->state, RUDP_PEER_STATE_DISCONNECTED);
    }
}

TEST(RudpTimeouts, VariantTheRetransmissionTimeoutGrowsLinearlyWithTheAttempts)
{
    ClockShift shift(5000000);
    RudpHostPtr host = makeRudpHost("127.0.7.21");
    RawPeer raw("127.0.7.22");
    RudpAddress target = raw.address();
    // The raw peer never answers, so each Connect retransmission can be seen on its own.
    ASSERT_NE(rudpHostConnect(host.get(), &target, 1, 0), nullptr);
    RudpEvent event;
    rudpHostService(host.get(), &event, 0);
    ASSERT_TRUE(raw.receive(1000));
    uint32_t sent = host->serviceTime;

    // No round trip measured yet: 500 ms plus the variance floor of 1 ms
    // times four, then that much again per attempt.
    for (uint32_t interval : {504u, 504u, 1008u, 1512u, 2016u}) {
        SCOPED_TRACE(interval);
        // 25 ms before the expected interval nothing may arrive, 25 ms after it the Connect must.
        serviceAt(host.get(), sent + interval - 25, &event);
        EXPECT_FALSE(raw.receive(10)) << "retransmitted early";
        serviceAt(host.get(), sent + interval + 25, &event);
        std::optional<RawDatagram> datagram = raw.receive(1000);
        ASSERT_TRUE(datagram) << "not retransmitted";
        EXPECT_EQ(wire::parse(datagram->bytes).count(wire::Connect), 1u);
        // The next interval is measured from this retransmission's service time, so the list holds
        // the gaps between attempts, not totals.
        sent = host->serviceTime;
    }
}

int64_t millisecondsBetween(RawRecorder::Clock::time_point from, RawRecorder::Clock::time_point to)
{
    // duration_cast truncates toward zero; the result is negative if `to` comes before `from`.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(RudpService, VariantTheServiceWakesForARetransmissionDeadline)
{
    RudpHostPtr host = makeRudpHost("127.0.7.23");
    RawPeer raw("127.0.7.24");
    RawRecorder recorder(raw);
    RudpAddress target = raw.address();
    ASSERT_NE(rudpHostConnect(host.get(), &target, 1, 0), nullptr);
    RudpEvent event;
    auto began = RawRecorder::Clock::now();
    // One 900 ms service call; the recorder stamps each arrival with its time, so the
    // retransmission's moment within the call can be measured.
    EXPECT_EQ(rudpHostService(host.get(), &event, 900), 0);
    std::vector<RawRecorder::Arrival> connects = recorder.arrivalsWith(wire::Connect);
    // At least the first Connect and its retransmission must arrive during the call.
    ASSERT_GE(connects.size(), 2u);
    // Retransmitted 504 ms after the first attempt, in the middle of the
    // service call rather than at its end.
    int64_t retransmittedAfter = millisecondsBetween(began, connects[1].at);
    EXPECT_GE(retransmittedAfter, 503);
    // Staying under 850 ms, before the 900 ms call ends, rules out a retransmission sent only when
    // service returns.
    EXPECT_LT(retransmittedAfter, 850);
}

TEST(RudpService, APingGoesOutOnceThePingIntervalPassedSinceTheLastReceive)
{
    Connection c = openConnection("127.0.7.25", "127.0.7.26");
    // The first ping goes out at once: nothing was received from the remote
    // yet. Acknowledge it and wait for the next one.
    RudpEvent event;
    rudpHostService(c.host.get(), &event, 0);
    std::vector<RawDatagram> datagrams;
    std::vector<wire::ParsedCommand> pings = receiveCommands(c.remote->raw, wire::Ping, 1, 1000, &datagrams);
    ASSERT_EQ(pings.size(), 1u);
    RawRecorder recorder(c.remote->raw);
    // The acknowledgement echoes the ping's sequence and the sent time of the datagram that
    // carried it; the moment it is sent starts the measurement.
    c.remote->send(c.remote->datagram(-1).acknowledge(0xFF, pings[0].sequence, wire::parse(datagrams.back().bytes).sentTime));
    auto acknowledged = RawRecorder::Clock::now();

    EXPECT_EQ(rudpHostService(c.host.get(), &event, 900), 0);
    // The remote leaves it unanswered, so it is sent again and again.
    std::vector<RawRecorder::Arrival> next = recorder.arrivalsWith(wire::Ping);
    ASSERT_GE(next.size(), 1u) << "no ping within the service call";
    int64_t sinceAcknowledgement = millisecondsBetween(acknowledged, next[0].at);
    // The host's default ping interval is 500 ms; the lower bound leaves 1 ms of slack below it.
    EXPECT_GE(sinceAcknowledgement, 499);
    EXPECT_LT(sinceAcknowledgement, 850) << "the service slept through the ping";
}

TEST(RudpQos, VariantQosGoesOffAfterThreeLostConnectAttempts)
{
    ClockShift shift(7000000);
    // Version 10 is the version from which datagrams carry ECT(1) while QoS is on.
    systemVersionSet(10, 0, 0);
    ASSERT_EQ(rudpInitialize(), 0);
    QOS_RECORD before;
    qosRecord(&before);

    RudpHostPtr host = makeRudpHost("127.0.7.27");
    RawPeer raw("127.0.7.28");
    ASSERT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 1), 0);
    QOS_RECORD on;
    qosRecord(&on);
    // Switching QoS on opens exactly one handle.
    EXPECT_EQ(on.openHandles, before.openHandles + 1);

    RudpAddress target = raw.address();
    ASSERT_NE(rudpHostConnect(host.get(), &target, 1, 0), nullptr);
    RudpEvent event;
    rudpHostService(host.get(), &event, 0);
    std::vector<int> marks;
    std::optional<RawDatagram> datagram = raw.receive(1000);
    ASSERT_TRUE(datagram);
    // Only the two ECN bits of the traffic class are recorded.
    marks.push_back(datagram->trafficClass & 3);
    // The Connect retransmission gaps, each serviced 25 ms late: the first send plus these four
    // give five marks.
    for (uint32_t interval : {504u, 504u, 1008u, 1512u}) {
        serviceAt(host.get(), host->serviceTime + interval + 25, &event);
        datagram = raw.receive(1000);
        ASSERT_TRUE(datagram);
        marks.push_back(datagram->trafficClass & 3);
    }
    EXPECT_EQ(marks, (std::vector<int>{1, 1, 1, 0, 0})) << "ECT(1) until three attempts were lost";
    QOS_RECORD off;
    qosRecord(&off);
    // After the third lost attempt the handle is closed again, and over the whole run exactly one
    // flow was added.
    EXPECT_EQ(off.openHandles, before.openHandles);
    EXPECT_EQ(off.flowsAdded, before.flowsAdded + 1);
    // Reached only if no ASSERT above stopped the test.
    rudpDeinitialize();
}

TEST(RudpAddressRules, VariantADualStackHostRepliesFromTheIPv4AddressItWasReachedAt)
{
    struct Case {
        const char* bind;
        const char* remoteAs;
    };
    const Case cases[] = {{"::", "::ffff:127.0.7.30"}, {"0.0.0.0", "127.0.7.30"}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.bind);
        RudpHostPtr host = makeRudpHost(testCase.bind);
        ASSERT_TRUE(host);
        ManualRemote remote("127.0.7.30");
        RudpAddress target = rudpAddress(testCase.remoteAs, remote.raw.port());
        ASSERT_NE(rudpHostConnect(host.get(), &target, 2, 0), nullptr);
        // The remote answers to another local address of the host's.
        remote.answerConnect(host.get(), {}, "127.0.7.31");
        RudpEvent event;
        ASSERT_TRUE(serviceUntil(host.get(), [](const RudpEvent& e) { return e.type == RUDP_EVENT_CONNECT; }, 2000,
                                 nullptr, &event));
        // Even on the dual-stack socket, the recorded local address is a plain sockaddr_in, not a
        // mapped IPv6 one.
        const RudpAddress& local = event.peer->localAddress;
        EXPECT_EQ(local.address.ss_family, AF_INET);
        EXPECT_EQ(local.length, sizeof(sockaddr_in));
        EXPECT_EQ(addressText(local.address), "127.0.7.31");

        RudpPacket* packet = rudpPacketCreate("x", 1, RUDP_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(rudpPeerSend(event.peer, 1, packet), 0);
        // Flushing sends the queued message without waiting for a service call.
        rudpHostFlush(host.get());
        std::vector<RawDatagram> datagrams;
        ASSERT_EQ(receiveCommands(remote.raw, wire::SendReliable, 1, 1000, &datagrams).size(), 1u);
        for (const RawDatagram& datagram : datagrams) {
            EXPECT_EQ(addressText(datagram.from), "127.0.7.31");
            // Each datagram leaves from the address the remote answered to, at the host's own
            // port.
            EXPECT_EQ(portOfAddress(datagram.from), rudpHostPort(host.get()));
        }
    }
}

}  // namespace
