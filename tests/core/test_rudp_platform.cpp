// The platform side of the reliable-UDP transport: its clock and the wrap
// rule, round-trip smoothing and throttle, addresses, sockets, hosts, and the
// QoS and ECN decisions made through the core's platform layer.

#include "core/platform.h"
#include "core/platformstandins.h"
#include "core/rudp.h"
#include "core/rudpinternal.h"

#include "rudptestutil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(RudpClock, TimesCompareAcrossTheWrapOfThe32BitClock)
{
    struct Case {
        uint32_t a, b;
        bool less, greater;
        uint32_t difference;
    };
    // Each case gives a, b, the expected less and greater results, and their distance, which is
    // the same in either order (60 for 40 and 100 both ways). LessEqual and GreaterEqual are
    // checked as the negations of greater and less. The last two cases are 86399999 ms apart, one
    // below a day, once as plain values and once round the wrap; both order a as the later time.
    const Case cases[] = {
        {40, 100, true, false, 60},
        {100, 40, false, true, 60},
        {7, 7, false, false, 0},
        {5, 0xFFFFFFF0u, false, true, 21},           // 5 comes 21 ms after the wrap
        {0xFFFFFFF0u, 5, true, false, 21},
        {86399999, 0, false, true, 86399999},        // less than a day apart: ordered as they stand
        {0, 0xFFFFFFFFu - 86399998, false, true, 86399999},  // the same distance round the wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(rudpTimeLess(c.a, c.b), c.less);
        EXPECT_EQ(rudpTimeGreater(c.a, c.b), c.greater);
        EXPECT_EQ(rudpTimeLessEqual(c.a, c.b), !c.greater);
        EXPECT_EQ(rudpTimeGreaterEqual(c.a, c.b), !c.less);
        EXPECT_EQ(rudpTimeDifference(c.a, c.b), c.difference);
    }
}

TEST(RudpClock, TheClockRunsOnThroughTheWrap)
{
    uint32_t before = rudpTimeGet();
    auto began = std::chrono::steady_clock::now();
    // Set 5 ms short of the wrap, the clock may already have wrapped by the next read, hence the
    // two accepted ranges.
    rudpTimeSet(0xFFFFFFFFu - 5);
    uint32_t now = rudpTimeGet();
    EXPECT_TRUE(now >= 0xFFFFFFFFu - 5 || now < 100) << now;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Busy-waits until the value drops below 0x80000000, that is, until it wrapped, with a 2 s
    // bound in case the clock never gets there.
    while (rudpTimeGet() > 0x80000000u && std::chrono::steady_clock::now() < deadline) {
    }
    uint32_t wrapped = rudpTimeGet();
    EXPECT_LT(wrapped, 1000u);
    EXPECT_TRUE(rudpTimeGreater(wrapped, now));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Puts the clock back where it would have been without the test, so later tests see no jump.
    rudpTimeSet(before + (uint32_t)elapsed.count());
}

TEST(RudpClock, EchoedSentTimesWidenAcrossTheWrapOfTheir16Bits)
{
    struct Case {
        uint32_t serviceTime;
        uint16_t sentTime;
        uint32_t widened;
    };
    // The widened value is the 32-bit time with the given low 16 bits that lies nearest the
    // service time. For 0x00010005 and 0xFFF0, 0x0000FFF0 is 0x15 earlier while 0x0001FFF0 is
    // 0xFFEB later, so the earlier one wins. For 0x80000000 and 0x7FFF, 0x80007FFF is 0x7FFF later
    // and 0x7FFF7FFF is 0x8001 earlier, so the later one wins.
    const Case cases[] = {
        {0x00010005, 0x0004, 0x00010004},
        {0x00010005, 0xFFF0, 0x0000FFF0},     // the low half wrapped since
        {0x00000010, 0xFFF0, 0xFFFFFFF0},     // and the whole clock with it
        {0x12348000, 0x7FFF, 0x12347FFF},
        {0x80000000, 0x7FFF, 0x80007FFF},     // later than the service time: refused by the caller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.serviceTime << " " << c.sentTime);
        EXPECT_EQ(rudpWidenSentTime(c.serviceTime, c.sentTime), c.widened);
    }
    // Widened back through the full wrap, 0xFFFFFFF0 lies 0x20 ms before 0x10.
    EXPECT_EQ(rudpTimeDifference(0x00000010, rudpWidenSentTime(0x00000010, 0xFFF0)), 0x20u);
    EXPECT_TRUE(rudpTimeLess(0x80000000, rudpWidenSentTime(0x80000000, 0x7FFF)));
}

class RudpPeerFixture : public testing::Test {
protected:
    void SetUp() override
    {
        host = makeRudpHost("127.0.7.40");
        ASSERT_TRUE(host);
        // ASSERT_TRUE ends SetUp before a null host is indexed; each test gets the first peer slot
        // of its own host.
        peer = &host->peers[0];
    }
    RudpHostPtr host;
    RudpPeer* peer = nullptr;
};

TEST_F(RudpPeerFixture, VariantRoundTripSmoothingRoundsEveryStepUp)
{
    struct Case {
        const char* name;
        uint32_t lastReceiveTime, rtt, variance, sample;
        uint32_t expectedRtt, expectedVariance;
    };
    // lastReceiveTime 0 takes the first-sample path: the sample becomes the round trip and half of
    // it, rounded up, the variance, with 0 counted as 1. Later samples move the round trip by an
    // eighth of the difference and the variance by a quarter, every step rounded up, including the
    // quarter taken off the old variance. For example, 109 against 100 and 50 gives 100 +
    // ceil(9/8) = 102 for the round trip and 50 - ceil(50/4) + ceil(9/4) = 40 for the variance.
    const Case cases[] = {
        {"first sample", 0, 500, 0, 100, 100, 50},
        {"a zero sample counts as 1 ms", 0, 500, 0, 0, 1, 1},
        {"higher sample", 1, 100, 50, 109, 102, 40},   // rounding down would give 101 and 40
        {"lower sample", 1, 100, 50, 91, 98, 40},      // rounding down would give 99 and 40
        {"same sample", 1, 100, 50, 100, 100, 37},     // rounding down would keep 38
        {"small variance", 1, 10, 1, 11, 11, 1},       // rounding down would give 10 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting first keeps fields from the previous case out of this one.
        rudpPeerReset(peer);
        peer->lastReceiveTime = c.lastReceiveTime;
        peer->roundTripTime = c.rtt;
        peer->roundTripTimeVariance = c.variance;
        rudpPeerUpdateRoundTripTime(peer, 1000, c.sample);
        EXPECT_EQ(peer->roundTripTime, c.expectedRtt);
        EXPECT_EQ(peer->roundTripTimeVariance, c.expectedVariance);
    }
}

TEST_F(RudpPeerFixture, ThrottleStatisticsRestartEveryThrottleInterval)
{
    peer->lastReceiveTime = 1;
    peer->roundTripTime = 100;
    peer->roundTripTimeVariance = 10;
    peer->lowestRoundTripTime = 80;
    peer->highestRoundTripTimeVariance = 0;
    // Sample 60 at time 2000 against 100 and 10: round trip 100 - ceil(40/8) = 95, variance 10 -
    // ceil(10/4) + ceil(40/4) = 17.
    rudpPeerUpdateRoundTripTime(peer, 2000, 60);
    // The first sample opens an interval: last values from the previous one.
    EXPECT_EQ(peer->lastRoundTripTime, 80u);
    EXPECT_EQ(peer->lastRoundTripTimeVariance, 17u) << "the highest variance of the interval";
    // The lowest round trip of the new interval starts from the current value, 95.
    EXPECT_EQ(peer->lowestRoundTripTime, peer->roundTripTime);
    EXPECT_EQ(peer->packetThrottleEpoch, 2000u);

    // 4999 ms after the epoch the interval goes on; at exactly 5000 ms a new one opens at 7000.
    rudpPeerUpdateRoundTripTime(peer, 2000 + 4999, 200);
    EXPECT_EQ(peer->packetThrottleEpoch, 2000u) << "still within the interval";
    EXPECT_EQ(peer->lastRoundTripTime, 80u);
    rudpPeerUpdateRoundTripTime(peer, 2000 + 5000, 200);
    EXPECT_EQ(peer->packetThrottleEpoch, 7000u);
    EXPECT_EQ(peer->lastRoundTripTime, 95u) << "the lowest of the interval that ended";
}

TEST_F(RudpPeerFixture, ThePacketThrottleFollowsTheRoundTripTime)
{
    struct Case {
        const char* name;
        uint32_t lastRtt, lastVariance, throttle, rtt;
        int result;
        uint32_t expectedThrottle;
    };
    // If the last round trip is not above its variance, the throttle is set to the full limit, 32.
    // A round trip not above the last one adds 2 (20 to 22), capped at the limit. One above last +
    // 2 × variance (121 > 100 + 20) takes 2 off, floored at 0. One in between, such as 120, leaves
    // the throttle as it is and returns 0.
    const Case cases[] = {
        {"steady link: full throttle", 10, 10, 5, 500, 0, 32},
        {"faster than last: accelerates", 100, 10, 20, 100, 1, 22},
        {"acceleration stops at the limit", 100, 10, 31, 50, 1, 32},
        {"much slower: decelerates", 100, 10, 20, 121, -1, 18},
        {"deceleration stops at zero", 100, 10, 1, 500, -1, 0},
        {"a little slower: unchanged", 100, 10, 20, 120, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->lastRoundTripTime = c.lastRtt;
        peer->lastRoundTripTimeVariance = c.lastVariance;
        peer->packetThrottle = c.throttle;
        // The limit is set to 32 for every case, so the caps above are 32.
        peer->packetThrottleLimit = 32;
        EXPECT_EQ(rudpPeerThrottle(peer, c.rtt), c.result);
        EXPECT_EQ(peer->packetThrottle, c.expectedThrottle);
    }
}

TEST(RudpAddresses, SetAcceptsUpTo128BytesAndSetsPortsOfBothFamilies)
{
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    uint8_t big[129] = {};
    RudpAddress address;
    memset(&address, 0, sizeof(address));
    // 129 bytes is one too many: refused with -1 and nothing copied; the zeroed buffer only probes
    // the length check.
    EXPECT_EQ(rudpAddressSet(&address, (const sockaddr*)big, 129), -1);
    EXPECT_EQ(address.length, 0u) << "nothing copied";
    EXPECT_EQ(rudpAddressSet(&address, (const sockaddr*)big, 128), 0);
    EXPECT_EQ(address.length, 128u);

    for (const char* ip : {"127.0.7.41", "::1"}) {
        SCOPED_TRACE(ip);
        RudpAddress withPort = rudpAddress(ip, 1000);
        EXPECT_EQ(rudpAddressSetPort(&withPort, 47999), 0);
        EXPECT_EQ(portOfAddress(withPort.address), 47999);
    }
    RudpAddress unix;
    memset(&unix, 0, sizeof(unix));
    unix.address.ss_family = AF_UNIX;
    // A family other than IPv4 or IPv6 has no port to set and is refused.
    EXPECT_EQ(rudpAddressSetPort(&unix, 1), -1);
}

TEST(RudpAddresses, EqualityComparesFamilyPortAndAddressOnly)
{
    // Builds the address, then overwrites its IPv6 scope id and flow info, the two fields the
    // cases expect equality to ignore.
    auto withScope = [](const char* ip, uint16_t port, uint32_t scope, uint32_t flow) {
        RudpAddress address = rudpAddress(ip, port);
        ((sockaddr_in6*)&address.address)->sin6_scope_id = scope;
        ((sockaddr_in6*)&address.address)->sin6_flowinfo = flow;
        return address;
    };
    struct Case {
        const char* name;
        RudpAddress a, b;
        int equal;
    };
    RudpAddress unixA;
    memset(&unixA, 0, sizeof(unixA));
    unixA.address.ss_family = AF_UNIX;
    // An AF_UNIX address is unequal even to itself, and an IPv4 address is unequal to its
    // IPv4-mapped IPv6 form.
    const Case cases[] = {
        {"same IPv4", rudpAddress("127.0.7.41", 5), rudpAddress("127.0.7.41", 5), 1},
        {"other IPv4 port", rudpAddress("127.0.7.41", 5), rudpAddress("127.0.7.41", 6), 0},
        {"other IPv4 address", rudpAddress("127.0.7.41", 5), rudpAddress("127.0.7.42", 5), 0},
        {"IPv6 differing in scope id and flow", withScope("fe80::1", 5, 1, 0), withScope("fe80::1", 5, 2, 7), 1},
        {"other IPv6 address", withScope("fe80::1", 5, 1, 0), withScope("fe80::2", 5, 1, 0), 0},
        {"other IPv6 port", withScope("fe80::1", 5, 1, 0), withScope("fe80::1", 6, 1, 0), 0},
        {"IPv4 and its mapped IPv6 form", rudpAddress("127.0.7.41", 5), rudpAddress("::ffff:127.0.7.41", 5), 0},
        {"another family", unixA, unixA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rudpAddressEqual(&c.a, &c.b), c.equal);
        // Checked in both argument orders, so the comparison must be symmetric.
        EXPECT_EQ(rudpAddressEqual(&c.b, &c.a), c.equal);
    }
}

TEST(RudpHosts, AHostHoldsAtMost4095Peers)
{
    RudpAddress bind = rudpAddress("127.0.7.42", 0);
    // 4096 peers is refused with nullptr; at 4095 the last slot's incomingPeerID is its index,
    // 4094.
    EXPECT_EQ(rudpHostCreate(AF_INET, &bind, 4096, 1, 0, 0), nullptr);
    RudpHost* host = rudpHostCreate(AF_INET, &bind, 4095, 1, 0, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->peerCount, 4095u);
    EXPECT_EQ(host->peers[4094].incomingPeerID, 4094);
    rudpHostDestroy(host);
    // Destroying a null host is accepted.
    rudpHostDestroy(nullptr);
}

TEST(RudpHosts, ANewHostHasTheTransportsDefaults)
{
    struct Case {
        size_t channelLimit;
        size_t expected;
    };
    // A channel limit of 0 or above 255 becomes 255; 48 is kept.
    for (const Case& c : {Case{0, 255}, Case{300, 255}, Case{48, 48}}) {
        // After the address come two peer slots, the channel limit, then the incoming and outgoing
        // bandwidth that the checks below read back.
        RudpHostPtr host = makeRudpHost("127.0.7.42", 2, c.channelLimit, 1000, 2000);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->channelLimit, c.expected);
        EXPECT_EQ(host->mtu, 900u);
        EXPECT_EQ(host->incomingBandwidth, 1000u);
        EXPECT_EQ(host->outgoingBandwidth, 2000u);
        EXPECT_EQ(host->maximumPacketSize, 33554432u);
        EXPECT_EQ(host->maximumWaitingData, 33554432u);
        EXPECT_EQ(host->duplicatePeers, 4095u);
        EXPECT_EQ(host->intercept, nullptr);
        EXPECT_EQ(addressText(host->address.address), "127.0.7.42");
        // The host binds to port 0 and records the port it was actually given.
        EXPECT_NE(portOfAddress(host->address.address), 0) << "the bound address is read back";
        for (size_t i = 0; i < host->peerCount; i++) {
            const RudpPeer& peer = host->peers[i];
            EXPECT_EQ(peer.state, RUDP_PEER_STATE_DISCONNECTED);
            EXPECT_EQ(peer.outgoingPeerID, 0xFFF);
            EXPECT_EQ(peer.incomingSessionID, 0xFF);
            EXPECT_EQ(peer.outgoingSessionID, 0xFF);
            EXPECT_EQ(peer.mtu, 900u);
            EXPECT_EQ(peer.pingInterval, 500u);
            EXPECT_EQ(peer.timeoutLimit, 32u);
            EXPECT_EQ(peer.timeoutMinimum, 5000u);
            EXPECT_EQ(peer.timeoutMaximum, 30000u);
            EXPECT_EQ(peer.roundTripTime, 500u);
            EXPECT_EQ(peer.packetThrottle, 32u);
            EXPECT_EQ(peer.windowSize, 65536u);
        }
        // Non-blocking: nothing to read returns at once.
        RudpEvent event;
        EXPECT_EQ(rudpHostService(host.get(), &event, 0), 0);
    }
}

TEST(RudpHosts, ConnectingNeedsAFreePeerAndClampsTheChannelCount)
{
    RudpHostPtr host = makeRudpHost("127.0.7.42", 2);
    RudpAddress target = rudpAddress("127.0.7.43", 9);
    // Asking for 0 channels gives 1 and asking for 1000 gives 255; each connect takes a slot and
    // gets its own connectID.
    RudpPeer* first = rudpHostConnect(host.get(), &target, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channelCount, 1u);
    RudpPeer* second = rudpHostConnect(host.get(), &target, 1000, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->channelCount, 255u);
    EXPECT_NE(first->connectID, second->connectID);
    // With both slots taken a third connect fails, until rudpPeerReset frees the first slot, which
    // is handed out again.
    EXPECT_EQ(rudpHostConnect(host.get(), &target, 1, 0), nullptr) << "no free peer";
    rudpPeerReset(first);
    EXPECT_EQ(rudpHostConnect(host.get(), &target, 1, 0), first);
}

TEST(RudpHosts, SendingNeedsAConnectedPeerAnExistingChannelAndALegalSize)
{
    RudpHostPtr host = makeRudpHost("127.0.7.42");
    RudpPeer* peer = &host->peers[0];
    RudpPacket* packet = rudpPacketCreate("x", 1, RUDP_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(rudpPeerSend(peer, 0, packet), -1) << "not connected";

    RudpAddress target = rudpAddress("127.0.7.43", 9);
    ASSERT_EQ(rudpHostConnect(host.get(), &target, 2, 0), peer);
    EXPECT_EQ(rudpPeerSend(peer, 0, packet), -1) << "still connecting";
    // Pretend the connection was made to check the other refusals.
    peer->state = RUDP_PEER_STATE_CONNECTED;
    EXPECT_EQ(rudpPeerSend(peer, 2, packet), -1) << "no such channel";
    host->maximumPacketSize = 0;
    EXPECT_EQ(rudpPeerSend(peer, 0, packet), -1) << "too long";
    // Every refusal leaves the reference count at 0, so the packet is still the caller's to send
    // or destroy; the accepted send below takes one reference.
    EXPECT_EQ(packet->referenceCount, 0u) << "refused packets stay the caller's";
    host->maximumPacketSize = RUDP_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    EXPECT_EQ(rudpPeerSend(peer, 1, packet), 0);
    EXPECT_EQ(packet->referenceCount, 1u);
    // Returns the peer to the state the connect left it in.
    peer->state = RUDP_PEER_STATE_CONNECTING;
}

TEST(RudpPackets, FreeHooksRunAndNoAllocatePacketsLeaveTheirDataAlone)
{
    // static, so the captureless lambda below can reach the counter.
    static int hookCalls;
    hookCalls = 0;
    char data[] = "caller's";
    RudpPacket* borrowed = rudpPacketCreate(data, sizeof(data), RUDP_PACKET_FLAG_NO_ALLOCATE);
    EXPECT_EQ(borrowed->data, (uint8_t*)data);
    borrowed->freeHook = [](RudpPacket* packet) {
        hookCalls++;
        EXPECT_EQ(packet->userData, (void*)&hookCalls);
    };
    borrowed->userData = &hookCalls;
    // Destroying runs the hook once, with userData still set, and leaves the borrowed bytes
    // untouched.
    rudpPacketDestroy(borrowed);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_STREQ(data, "caller's");

    // With flags 0 the first 3 bytes are copied into a buffer the packet owns.
    RudpPacket* copy = rudpPacketCreate(data, 3, 0);
    EXPECT_NE(copy->data, (uint8_t*)data);
    EXPECT_EQ(memcmp(copy->data, "cal", 3), 0);
    rudpPacketDestroy(copy);
    // No data and a length of 0 give a packet with a null buffer.
    RudpPacket* empty = rudpPacketCreate(nullptr, 0, RUDP_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->dataLength, 0u);
    rudpPacketDestroy(empty);
    rudpPacketDestroy(nullptr);
}

int intOption(int fd, int level, int name)
{
    // Starts at -1, so a read that getsockopt does not fill shows as -1.
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(RudpSockets, SocketsAreDualStackAndReportTheirDestination)
{
    SOCKET v6 = rudpSocketCreate(AF_INET6, RUDP_SOCKET_TYPE_DATAGRAM);
    ASSERT_NE(v6, INVALID_SOCKET);
    EXPECT_EQ(intOption(v6, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    // The IPv6 datagram socket takes IPv4 too and asks for packet info on both families; that
    // packet info is what lets a received datagram's destination be reported.
    EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(intOption(v6, IPPROTO_IP, IP_PKTINFO), 1);
    EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
    rudpSocketDestroy(v6);

    SOCKET stream = rudpSocketCreate(AF_INET, RUDP_SOCKET_TYPE_STREAM);
    ASSERT_NE(stream, INVALID_SOCKET);
    EXPECT_EQ(intOption(stream, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(rudpSocketSetOption(stream, RUDP_SOCKOPT_NODELAY, 1), 0);
    EXPECT_EQ(intOption(stream, IPPROTO_TCP, TCP_NODELAY), 1);
    rudpSocketDestroy(stream);

    // An unknown family gives INVALID_SOCKET, and destroying INVALID_SOCKET is accepted.
    EXPECT_EQ(rudpSocketCreate(12345, RUDP_SOCKET_TYPE_DATAGRAM), INVALID_SOCKET);
    rudpSocketDestroy(INVALID_SOCKET);
}

TEST(RudpSockets, OptionsOutsideTheTableAreRefused)
{
    SOCKET s = rudpSocketCreate(AF_INET, RUDP_SOCKET_TYPE_DATAGRAM);
    // Each of these option numbers is refused; the options below map onto their socket levels.
    for (int option : {0, 2, 8, 12, 100}) {
        EXPECT_EQ(rudpSocketSetOption(s, option, 1), -1) << option;
    }
    EXPECT_EQ(rudpSocketSetOption(s, RUDP_SOCKOPT_REUSEADDR, 1), 0);
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(rudpSocketSetOption(s, RUDP_SOCKOPT_TTL, 9), 0);
    EXPECT_EQ(intOption(s, IPPROTO_IP, IP_TTL), 9);
    // 1500 ms is stored as 1 s and 500000 µs.
    EXPECT_EQ(rudpSocketSetOption(s, RUDP_SOCKOPT_RCVTIMEO, 1500), 0);
    timeval timeout = {};
    socklen_t length = sizeof(timeout);
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(timeout.tv_usec, 500000);
    rudpSocketDestroy(s);
}

TEST(RudpSockets, ReceiveWaitAndSendReportWhatHappened)
{
    RawPeer raw("127.0.7.44");
    SOCKET s = rudpSocketCreate(AF_INET, RUDP_SOCKET_TYPE_DATAGRAM);
    RudpAddress bind = rudpAddress("127.0.7.45", 0);
    ASSERT_EQ(rudpSocketBind(s, &bind), 0);
    ASSERT_EQ(rudpSocketSetOption(s, RUDP_SOCKOPT_NONBLOCK, 1), 0);
    RudpAddress own;
    ASSERT_EQ(rudpSocketGetAddress(s, &own), 0);
    EXPECT_EQ(own.length, sizeof(sockaddr_in));

    uint8_t buffer[16];
    iovec vector = {buffer, sizeof(buffer)};
    RudpAddress from, to;
    memset(&to, 0, sizeof(to));
    // With the socket non-blocking and nothing queued, receive returns 0 rather than an error.
    EXPECT_EQ(rudpSocketReceive(s, &from, &to, &vector, 1), 0) << "nothing waiting";
    uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
    EXPECT_EQ(rudpSocketWait(s, &condition, 20), 0);
    // After the 20 ms wait with nothing readable, the condition is cleared to 0.
    EXPECT_EQ(condition, 0u) << "timed out";

    // 20 bytes for a 16-byte buffer, so the read below must report truncation with -2.
    raw.sendTo(std::vector<uint8_t>(20, 'x'), own.address, own.length);
    condition = RUDP_SOCKET_WAIT_RECEIVE | RUDP_SOCKET_WAIT_SEND;
    EXPECT_EQ(rudpSocketWait(s, &condition, 1000), 0);
    EXPECT_EQ(condition, (uint32_t)(RUDP_SOCKET_WAIT_RECEIVE | RUDP_SOCKET_WAIT_SEND));
    EXPECT_EQ(rudpSocketReceive(s, &from, &to, &vector, 1), -2) << "longer than the buffer";

    raw.sendTo({'h', 'i'}, own.address, own.length);
    condition = RUDP_SOCKET_WAIT_RECEIVE;
    ASSERT_EQ(rudpSocketWait(s, &condition, 1000), 0);
    // The return value is the byte count; `to` gets the destination from the packet info.
    EXPECT_EQ(rudpSocketReceive(s, &from, &to, &vector, 1), 2);
    EXPECT_EQ(from.length, sizeof(sockaddr_in));
    EXPECT_EQ(addressText(from.address), "127.0.7.44");
    EXPECT_EQ(portOfAddress(from.address), raw.port());
    EXPECT_EQ(addressText(to.address), "127.0.7.45");
    EXPECT_EQ(portOfAddress(to.address), 0) << "the destination's port is not reported";

    // A pinned source address that is not (or no longer) local loses the
    // datagram without failing; a destination of the wrong family fails.
    RudpAddress target = raw.address();
    RudpAddress gone = rudpAddress("203.0.113.77", 0);
    iovec payload = {(void*)"x", 1};
    EXPECT_EQ(rudpSocketSend(s, &target, &gone, &payload, 1), 0);
    RudpAddress wrongFamily = rudpAddress("::1", raw.port());
    EXPECT_EQ(rudpSocketSend(s, &wrongFamily, nullptr, &payload, 1), -1);
    // Using the received destination as the pinned source sends the datagram from 127.0.7.45.
    EXPECT_EQ(rudpSocketSend(s, &target, &to, &payload, 1), 1);
    std::optional<RawDatagram> datagram = raw.receive(1000);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(addressText(datagram->from), "127.0.7.45");
    rudpSocketDestroy(s);
}

// Runs with the transport's library started and puts the stand-ins back.
class RudpQosFixture : public testing::Test {
protected:
    void SetUp() override
    {
        qosSetLibraryPresent(true);
        systemVersionSet(10, 0, 0);
        ASSERT_EQ(rudpInitialize(), 0);
    }
    void TearDown() override
    {
        rudpDeinitialize();
        qosSetLibraryPresent(true);
        systemVersionSet(10, 0, 0);
    }

    // Sends one datagram from a host bound to hostIp to a raw peer and
    // returns the traffic class byte (DSCP and ECN bits) it arrived with.
    // `preset`: a traffic class the socket carries before QoS is switched on.
    static int trafficClassOfOneDatagram(const char* hostIp, const char* peerIp, const char* peerAs, bool qos,
                                         int preset = 0)
    {
        RudpHostPtr host = makeRudpHost(hostIp);
        RawPeer raw(peerIp);
        // IP_TOS is always set, and IPV6_TCLASS too when the host address holds a colon, so the
        // preset applies to either family the socket sends on.
        if (preset != 0) {
            EXPECT_EQ(setsockopt(host->socket, IPPROTO_IP, IP_TOS, &preset, sizeof(preset)), 0);
            if (strchr(hostIp, ':') != nullptr) {
                EXPECT_EQ(setsockopt(host->socket, IPPROTO_IPV6, IPV6_TCLASS, &preset, sizeof(preset)), 0);
            }
        }
        if (qos) {
            EXPECT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 1), 0);
        }
        RudpAddress to = rudpAddress(peerAs, raw.port());
        iovec payload = {(void*)"e", 1};
        EXPECT_EQ(rudpSocketSend(host->socket, &to, nullptr, &payload, 1), 1);
        std::optional<RawDatagram> datagram = raw.receive(1000);
        EXPECT_TRUE(datagram);
        // -1 when nothing arrived, so the mismatch shows in the caller's check.
        return datagram ? datagram->trafficClass : -1;
    }
};

// The control flow's datagrams carry DSCP 56 (class selector 7, 0xE0 in the
// traffic class byte) once QoS is on, and ECT(1) in the ECN bits from
// Windows 10 on; ECN bits the socket already had stay.
TEST_F(RudpQosFixture, DatagramsCarryTheControlClassAndECT1WithQosOn)
{
    struct Case {
        const char* name;
        uint32_t major, minor;
        bool qos;
        int preset;
        int trafficClass;
    };
    // 0xE1 is 0xE0 plus ECT(1), 0x01. Version 6.3 gets no ECT(1) and keeps a preset ECT(0), 0x02,
    // beside 0xE0. Version 10.1 still counts as 10.
    const Case cases[] = {
        {"QoS on, Windows 10", 10, 0, true, 0, 0xE1},
        {"QoS on, Windows 11 numbering", 10, 1, true, 0, 0xE1},
        {"QoS on, Windows 8.1", 6, 3, true, 0, 0xE0},
        {"QoS on, Windows 8.1, ECT(0) set before", 6, 3, true, 0x02, 0xE2},
        {"QoS off, Windows 10", 10, 0, false, 0, 0x00},
    };
    struct Path {
        const char* hostIp;
        const char* peerIp;
        const char* peerAs;
    };
    // Plain IPv4, IPv6 loopback, and a dual-stack socket sending to an IPv4-mapped address.
    const Path paths[] = {
        {"127.0.7.46", "127.0.7.47", "127.0.7.47"},
        {"::1", "::1", "::1"},
        {"::", "127.0.7.47", "::ffff:127.0.7.47"},
    };
    for (const Case& c : cases) {
        for (const Path& path : paths) {
            SCOPED_TRACE(testing::Message() << c.name << " to " << path.peerAs);
            systemVersionSet(c.major, c.minor, 0);
            EXPECT_EQ(trafficClassOfOneDatagram(path.hostIp, path.peerIp, path.peerAs, c.qos, c.preset),
                      c.trafficClass);
            // Each case and path runs on a freshly initialized transport.
            rudpDeinitialize();
            ASSERT_EQ(rudpInitialize(), 0);
        }
    }
}

// Switching QoS off closes the handle and with it the flow: the socket's
// datagrams go unmarked again.
TEST_F(RudpQosFixture, SwitchingQosOffTakesTheMarkAway)
{
    const char* peers[] = {"127.0.7.53", "::1"};
    for (const char* peerIp : peers) {
        SCOPED_TRACE(peerIp);
        // The host is bound in the peer's family.
        RudpHostPtr host = makeRudpHost(strchr(peerIp, ':') != nullptr ? "::1" : "127.0.7.54");
        RawPeer raw(peerIp);
        RudpAddress to = rudpAddress(peerIp, raw.port());
        iovec payload = {(void*)"m", 1};
        ASSERT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 1), 0);
        EXPECT_EQ(rudpSocketSend(host->socket, &to, nullptr, &payload, 1), 1);
        std::optional<RawDatagram> marked = raw.receive(1000);
        ASSERT_TRUE(marked);
        EXPECT_EQ(marked->trafficClass, 0xE1);
        ASSERT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 0), 0);
        EXPECT_EQ(rudpSocketSend(host->socket, &to, nullptr, &payload, 1), 1);
        std::optional<RawDatagram> plain = raw.receive(1000);
        ASSERT_TRUE(plain);
        // With QoS off both marks are gone: the DSCP and the ECN bits.
        EXPECT_EQ(plain->trafficClass, 0x00);
    }
}

TEST_F(RudpQosFixture, AnIPv4DestinationOnADualStackSocketJoinsTheFlowThroughATemporaryConnect)
{
    RudpHostPtr host = makeRudpHost("::");
    RawPeer raw("127.0.7.48");
    ASSERT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 1), 0);
    QOS_RECORD before;
    qosRecord(&before);

    RudpAddress to = rudpAddress("::ffff:127.0.7.48", raw.port());
    iovec payload = {(void*)"q", 1};
    EXPECT_EQ(rudpSocketSend(host->socket, &to, nullptr, &payload, 1), 1);
    EXPECT_EQ(rudpSocketSend(host->socket, &to, nullptr, &payload, 1), 1);
    QOS_RECORD after;
    qosRecord(&after);
    EXPECT_EQ(after.flowsAdded, before.flowsAdded + 1) << "added once";
    EXPECT_EQ(after.lastSocket, host->socket);
    // On the dual-stack socket the flow is added without a destination; it carries the control
    // traffic type and the non-adaptive flag.
    EXPECT_FALSE(after.lastHadDestination);
    EXPECT_EQ(after.lastTrafficType, QOS_TRAFFIC_TYPE_CONTROL);
    EXPECT_EQ(after.lastFlags, (uint32_t)QOS_NON_ADAPTIVE_FLOW);

    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    errno = 0;
    // ENOTCONN shows the temporary connect was undone once the flow was added.
    EXPECT_EQ(getpeername(host->socket, (sockaddr*)&peer, &length), -1);
    EXPECT_EQ(errno, ENOTCONN) << "the socket is left unconnected";
    EXPECT_TRUE(raw.receive(1000));
    EXPECT_TRUE(raw.receive(1000));

    // Switching QoS off and on starts a new flow, with the address given
    // directly for a plain IPv4 socket.
    RudpHostPtr v4 = makeRudpHost("127.0.7.49");
    ASSERT_EQ(rudpSocketSetOption(v4->socket, RUDP_SOCKOPT_QOS, 0), 0);
    // Off and then on again, so the flow below is a new one, the second since `before`.
    ASSERT_EQ(rudpSocketSetOption(v4->socket, RUDP_SOCKOPT_QOS, 1), 0);
    RudpAddress direct = raw.address();
    EXPECT_EQ(rudpSocketSend(v4->socket, &direct, nullptr, &payload, 1), 1);
    qosRecord(&after);
    EXPECT_EQ(after.flowsAdded, before.flowsAdded + 2);
    // On the plain IPv4 socket the destination goes to the flow directly.
    EXPECT_TRUE(after.lastHadDestination);
    EXPECT_EQ(addressText(after.lastDestination), "127.0.7.48");
    EXPECT_EQ(portOfAddress(after.lastDestination), raw.port());
}

TEST_F(RudpQosFixture, WithoutTheQosLibraryStartUpSucceedsAndMarkingFollowsTheVersionRule)
{
    // The transport is restarted with the QoS library missing; start-up must still succeed.
    rudpDeinitialize();
    qosSetLibraryPresent(false);
    QOS_RECORD before;
    qosRecord(&before);
    ASSERT_EQ(rudpInitialize(), 0);
    EXPECT_EQ(trafficClassOfOneDatagram("127.0.7.50", "127.0.7.51", "127.0.7.51", true), 0x01) << "ECT(1), no flow mark";
    QOS_RECORD after;
    qosRecord(&after);
    EXPECT_FALSE(after.libraryLoaded);
    // No handle was opened and no flow added, even with QoS asked for.
    EXPECT_EQ(after.openHandles, before.openHandles);
    EXPECT_EQ(after.flowsAdded, before.flowsAdded);
}

TEST(RudpPlatform, PlatformStartUpLoadsTheQosLibraryAndShutDownReleasesIt)
{
    qosSetLibraryPresent(true);
    // Start-up loads the QoS library, which the check after the QoS option confirms.
    ASSERT_EQ(platformStartup(), 0);
    RudpHostPtr host = makeRudpHost("127.0.7.52");
    ASSERT_EQ(rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 1), 0);
    QOS_RECORD during;
    qosRecord(&during);
    EXPECT_TRUE(during.libraryLoaded);
    EXPECT_GE(during.openHandles, 1);
    // Shutdown runs while the host and its QoS handle are still alive.
    platformShutdown();
    QOS_RECORD after;
    qosRecord(&after);
    EXPECT_FALSE(after.libraryLoaded);
    EXPECT_EQ(after.openHandles, during.openHandles - 1) << "the open QoS handle is closed";
}

}  // namespace
