// The control stream against the fake host's control side on loopback: the
// start sequences of every generation over reliable UDP (plain and
// encrypted, both IV forms) and TCP, pings and loss statistics, key-frame
// requests and reference-frame invalidation, termination, halting, the
// disconnect intercept, controller feedback, the product messages on the
// wire, channels, the receive thread's idle cost, and input posts that find
// the transport busy.

#include "connectionrecorder.h"
#include "controltestutil.h"
#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"
#include "fakecontrolhost.h"
#include "nettestutil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Upper bound, in milliseconds, passed to most of the waits on the fake host, the log and the
// recorder in these tests.
constexpr int kWaitMs = 5000;

int64_t nowMs()
{
    // Uses the monotonic clock, so only differences between two readings mean anything; the tests
    // use it for deadlines and measured durations.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool encryptedVersion(const std::string& version)
{
    int quad[4];
    parseAppVersion(version.c_str(), quad);
    return quad[0] > 7 || (quad[0] == 7 && (quad[1] > 1 || (quad[1] == 1 && quad[2] >= 431)));
}

// Options of a reliable-UDP fake host that speaks the connection's framing.
std::vector<std::string> udpHostOptions(const ControlConnection& c)
{
    // The host is told to expect encrypted framing exactly when the client's version selects it,
    // and extended IVs only when bit 0 of encryptionEnabled is also set. The "16-byte IVs" case,
    // with encryptionEnabled 0, gets --encrypted alone.
    std::vector<std::string> options = {"--transport", "udp", "--bind", c.hostIp, "--key", keyHex(c)};
    if (encryptedVersion(c.appVersion)) {
        options.push_back("--encrypted");
        if (c.encryptionEnabled & 0x1) {
            options.push_back("--extended-iv");
        }
    }
    return options;
}

// The TCP control port is fixed: each TCP test gets its own loopback address.
std::vector<std::string> tcpHostOptions(const ControlConnection& c, int generation)
{
    // Unlike the UDP options, no key or encryption flag is passed. The generation picks which
    // message types the host expects.
    return {"--transport", "tcp", "--bind", c.hostIp, "--generation", std::to_string(generation)};
}

std::string ended(int code)
{
    // Matches the event strings the recorder stores for an ended notification, such as "ended -1".
    return "ended " + std::to_string(code);
}

bool waitForEnded(int code, int timeoutMs)
{
    // A zero timeout only checks whether an ended notification has already come, without waiting.
    if (!waitForStreamEnded(1, timeoutMs)) {
        return false;
    }
    std::vector<std::string> events = recordedEvents();
    // The code must appear exactly once. A second ended event with the same code fails the check,
    // and so does an ended event with any other code.
    return std::count(events.begin(), events.end(), ended(code)) == 1;
}

std::string pingPayload()
{
    // Eight bytes in little-endian fields, 16-bit 4, 32-bit 0, 16-bit 0, giving
    // "0400000000000000". Every periodic ping must carry exactly these bytes.
    return hexOf(Bytes().le16(4).le32(0).le16(0).data);
}

std::string lossStatsPayload()
{
    // Thirty-two bytes: three 32-bit fields, one 64-bit field, then three more 32-bit fields, the
    // last being 0x14. These are the exact bytes every periodic loss-statistics message must
    // carry.
    return hexOf(Bytes().le32(0).le32(50).le32(1000).le64(0).le32(0).le32(0).le32(0x14).data);
}

// One row per framing: the version that selects it, the expected types of the two start messages,
// the second start message's payload, and the periodic message's type and payload.
struct StartCase {
    const char* name;
    const char* version;
    int tcpGeneration;     // 0 for reliable UDP
    int encryptionEnabled;
    int startAType;
    int startBType;
    std::string startBPayload;
    int periodicType;
    std::string periodicPayload;
};

// Each case builds its own connection, fake host and stages, then disconnects. A failure in one
// case therefore leaves the rest running, with SCOPED_TRACE naming the case.
TEST(ControlStream, EveryGenerationStartsAndReportsItsLossOrPings)
{
    // Generation 3's second start message carries four little-endian 32-bit words ending in 10,
    // where the others carry the single byte "00".
    const std::string gen3StartB = hexOf(Bytes().le32(0).le32(0).le32(0).le32(10).data);
    const std::vector<StartCase> cases = {
        {"encrypted, extended IVs", "7.1.431.0", 0, 0x1, 0x0302, 0x0307, "00", 0x0200, pingPayload()},
        {"encrypted, 16-byte IVs", "7.1.431.0", 0, 0x0, 0x0302, 0x0307, "00", 0x0200, pingPayload()},
        {"encrypted Sunshine-protocol host", "7.1.431.-1", 0, 0x1, 0x0302, 0x0307, "00", 0x0200, pingPayload()},
        {"plain with the periodic ping", "7.1.415.0", 0, 0x1, 0x0305, 0x0307, "00", 0x0200, pingPayload()},
        {"plain with loss statistics", "7.1.400.0", 0, 0x1, 0x0305, 0x0307, "00", 0x0201, lossStatsPayload()},
        {"generation 5", "5.0.403.0", 0, 0x1, 0x0305, 0x0307, "00", 0x0201, lossStatsPayload()},
        {"generation 4 over TCP", "4.1.1000.0", 4, 0, 0x0606, 0x0609, "00", 0x060a, lossStatsPayload()},
        {"generation 3 over TCP", "3.20.0.0", 3, 0, 0x1407, 0x1410, gen3StartB, 0x140c, lossStatsPayload()},
    };
    int tcpAddress = 10;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlConnection connection;
        connection.appVersion = c.version;
        connection.encryptionEnabled = c.encryptionEnabled;
        if (c.tcpGeneration != 0) {
            connection.hostIp = "127.0.12." + std::to_string(tcpAddress++);
        }
        // The host is built first because the connection learns the control port from it.
        FakeControlHost host(c.tcpGeneration != 0 ? tcpHostOptions(connection, c.tcpGeneration)
                                                  : udpHostOptions(connection));
        connection.controlPort = (uint16_t)host.port();
        ControlStages stages;
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();

        // Three periodic messages after Start A and Start B make at least five, which the next
        // assertion relies on.
        ASSERT_TRUE(host.waitForMessages(c.periodicType, 3, kWaitMs)) << recordedLogText();
        std::vector<ControlMessage> messages = host.messages();
        ASSERT_GE(messages.size(), 5u);
        EXPECT_EQ(messages[0].type, c.startAType);
        EXPECT_EQ(hexOf(messages[0].payload), "0000");
        EXPECT_EQ(messages[1].type, c.startBType);
        EXPECT_EQ(hexOf(messages[1].payload), c.startBPayload);
        // Every message after the two start messages must be the periodic one, so any other
        // message sent during start-up fails here.
        for (size_t i = 2; i < messages.size(); i++) {
            EXPECT_EQ(messages[i].type, c.periodicType);
            EXPECT_EQ(hexOf(messages[i].payload), c.periodicPayload);
        }
        if (c.tcpGeneration == 0) {
            // Reliable UDP only: the first connect event the host saw must carry exactly this data
            // value.
            EXPECT_EQ(host.events("connect").at(0).value("data").toInteger(), 0x5a5a1234);
            for (size_t i = 0; i < messages.size(); i++) {
                EXPECT_EQ(messages[i].channel, 0);
                EXPECT_EQ(messages[i].flags & 1, 1) << "reliable";
                // The sequence number is checked only for encrypted framing. It must equal the
                // message's position counting from 0, so a skipped or repeated number shows as a
                // mismatch.
                if (encryptedVersion(c.version)) {
                    EXPECT_EQ(messages[i].sequence, (long long)i);
                }
            }
            // No datagram may fail to decrypt, which confirms the key and IV form agree on both
            // sides.
            EXPECT_TRUE(host.events("undecryptable").empty());
        }

        disconnectStream();
        EXPECT_TRUE(host.waitForEvents("disconnect", 1, kWaitMs));
        // The acknowledgement log line exists only for reliable UDP; TCP cases check only the
        // host's disconnect event.
        if (c.tcpGeneration == 0) {
            EXPECT_NE(recordedLogText().find("ENet peer acknowledged disconnection"), std::string::npos)
                << recordedLogText();
        }
        // A disconnect the client asks for must not be reported to the listener as the stream
        // ending.
        EXPECT_FALSE(waitForStreamEnded(1, 0)) << recordedLogText();
    }
}

// One row per way a key frame is asked for: the last frame the client saw, and the expected type,
// payload and channel of the request.
struct IdrCase {
    const char* name;
    const char* version;
    int tcpGeneration;
    uint32_t lastSeenFrame;
    int type;
    std::string payload;
    int channel;
};

TEST(ControlStream, KeyFramesAreAskedForByRequestOrByInvalidatingRecentFrames)
{
    const std::vector<IdrCase> cases = {
        {"dedicated request", "7.1.431.0", 0, 100, 0x0302, "0000", 0},
        {"dedicated request on the urgent channel of a Sunshine-protocol host", "7.1.431.-1", 0, 100, 0x0302, "0000", 1},
        {"the last 32 frames", "7.1.430.0", 0, 100, 0x0301, hexOf(Bytes().le64(68).le64(100).le64(0).data), 0},
        {"from frame 0 with fewer than 32 frames", "5.0.403.0", 0, 10, 0x0301,
         hexOf(Bytes().le64(0).le64(10).le64(0).data), 0},
        {"generation 4 over TCP", "4.1.1000.0", 4, 100, 0x0606, "0000", 0},
    };
    int tcpAddress = 30;
    for (const IdrCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlConnection connection;
        connection.appVersion = c.version;
        if (c.tcpGeneration != 0) {
            connection.hostIp = "127.0.12." + std::to_string(tcpAddress++);
        }
        FakeControlHost host(c.tcpGeneration != 0 ? tcpHostOptions(connection, c.tcpGeneration)
                                                  : udpHostOptions(connection));
        connection.controlPort = (uint16_t)host.port();
        ControlStages stages;
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();
        // Gives the client a first and a last seen frame, from which the invalidation range is
        // computed. With last frame 100 the range runs from 68 (100 minus 32) to 100. With last
        // frame 10 it starts at 0 rather than going below it.
        noteFrameSeen(1);
        noteFrameSeen(c.lastSeenFrame);

        askHostForIdr();
        // Start A shares the dedicated request's type.
        size_t expected = c.type == 0x0302 || c.type == 0x0606 ? 2 : 1;
        ASSERT_TRUE(host.waitForMessages(c.type, expected, kWaitMs)) << recordedLogText();
        // With two messages of this type, the later one is the request; the earlier is Start A.
        ControlMessage request = host.messagesOfType(c.type).back();
        EXPECT_EQ(hexOf(request.payload), c.payload);
        // Only the version ending in -1 puts the dedicated request on channel 1; every other row
        // expects channel 0.
        EXPECT_EQ(request.channel, c.channel);
        EXPECT_TRUE(waitForLogText("IDR frame request sent", kWaitMs));
        EXPECT_FALSE(waitForStreamEnded(1, 0));
    }
}

class InvalidationTest : public ::testing::Test {
protected:
    // This version, the host's RFI support and the H.264 RFI capability together make frame loss
    // produce reference-frame invalidation. An ASSERT failure here stops the test before its body
    // runs.
    void SetUp() override
    {
        connection.appVersion = "7.1.431.-1";
        connection.hostRfi = true;
        connection.capabilities = CAPABILITY_RFI_H264;
        host = std::make_unique<FakeControlHost>(udpHostOptions(connection));
        connection.controlPort = (uint16_t)host->port();
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();
        // Gives the client a first frame, as the invalidation ranges need.
        noteFrameSeen(1);
    }

    // Holds "InvRefFrames" inside the sending of a first range, so that the
    // ranges reported meanwhile wait in the queue together.
    void holdSender()
    {
        // Holding transportLock stops any control message from being sent. The queue emptying is
        // taken as the sign that the sender has dequeued range 1 to 2; the 20 ms sleep lets it
        // reach the lock. If the deadline passes first, the test goes on and its later checks
        // fail.
        lockMutex(&ctl.transportLock);
        reportFrameLoss(1, 2);
        int64_t deadline = nowMs() + kWaitMs;
        while (blockingQueueSize(&ctl.rfiQueue) != 0 && nowMs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Taken, and blocked on the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void releaseSender()
    {
        // Must follow holdSender on the same test thread; until then the sender stays blocked with
        // range 1 to 2.
        unlockMutex(&ctl.transportLock);
    }

    static std::string range(uint64_t first, uint64_t last)
    {
        // Twenty-four bytes: first frame, last frame and a zero, each 64-bit little-endian,
        // matching the invalidation payloads in the key-frame test.
        return hexOf(Bytes().le64(first).le64(last).le64(0).data);
    }

    ControlConnection connection;
    std::unique_ptr<FakeControlHost> host;
    ControlStages stages;
};

TEST_F(InvalidationTest, RangesWaitingTogetherGoOutAsOneRequest)
{
    holdSender();
    // These five ranges queue up while the sender is blocked on the lock.
    reportFrameLoss(10, 12);
    reportFrameLoss(13, 15);
    reportFrameLoss(20, 22);
    reportFrameLoss(30, 31);
    reportFrameLoss(40, 45);
    releaseSender();

    ASSERT_TRUE(host->waitForMessages(0x0301, 2, kWaitMs)) << recordedLogText();
    std::vector<ControlMessage> requests = host->messagesOfType(0x0301);
    // The range taken before the lock was held goes out by itself first.
    EXPECT_EQ(hexOf(requests[0].payload), range(1, 2));
    // The waiting ranges merge into one request from the smallest first frame to the largest last
    // frame, gaps included: 10 to 45, although 16 to 19, 23 to 29 and 32 to 39 were never reported
    // lost.
    EXPECT_EQ(hexOf(requests[1].payload), range(10, 45));
    // Merged invalidation requests go on channel 1 for this version.
    EXPECT_EQ(requests[1].channel, 1);
    EXPECT_TRUE(waitForLogText("Invalidate reference frame request sent (10 to 45)", kWaitMs));
}

TEST_F(InvalidationTest, TheTwentyFirstWaitingRangeTurnsIntoOneKeyFrameRequest)
{
    holdSender();
    // Queues 21 ranges, from 100 to 105 up to 300 to 305 (i is 20 for the last), one more than the
    // queue's limit.
    for (uint32_t i = 0; i < 21; i++) {
        reportFrameLoss(100 + 10 * i, 100 + 10 * i + 5);
    }
    releaseSender();

    // Start A and the key-frame request share the type.
    ASSERT_TRUE(host->waitForMessages(0x0302, 2, kWaitMs)) << recordedLogText();
    // The overflow is replaced by a key-frame request with the same payload as the dedicated
    // request.
    EXPECT_EQ(hexOf(host->messagesOfType(0x0302).back().payload), "0000");
    ASSERT_TRUE(host->waitForMessages(0x0301, 1, kWaitMs));
    // Nothing more follows the first range.
    disconnectStream();
    std::vector<ControlMessage> requests = host->messagesOfType(0x0301);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(hexOf(requests[0].payload), range(1, 2));
    EXPECT_NE(recordedLogText().find("RFI range list reached maximum size limit"), std::string::npos);
}

// One row per termination: the reason bytes, whether a frame was seen first, and the code the
// listener must get.
struct EndCase {
    const char* name;
    const char* version;
    bool frameSeen;
    int type;
    std::vector<uint8_t> reason;
    int code;
};

TEST(ControlStream, TheHostsTerminationReasonReachesTheListener)
{
    // Versions before 7.1.431 send a 16-bit little-endian reason under 0x0100; later ones send a
    // 32-bit big-endian reason under 0x0109. The same reason yields TERM_HOST_ENDED_EARLY before
    // any frame and 0 after one. The two named host errors keep their own codes; the E9403 row
    // does so with no frame seen. An unknown code such as 0x123 passes through unchanged.
    const std::vector<EndCase> cases = {
        {"ended early, 16-bit", "7.1.430.0", false, 0x0100, Bytes().le16(0x0100).data, TERM_HOST_ENDED_EARLY},
        {"ended after frames, 16-bit", "7.1.430.0", true, 0x0100, Bytes().le16(0x0100).data, 0},
        {"ended early, 32-bit", "7.1.431.0", false, 0x0109, Bytes().be32(0x80030023u).data, TERM_HOST_ENDED_EARLY},
        {"ended after frames, 32-bit", "7.1.431.0", true, 0x0109, Bytes().be32(0x80030023u).data, 0},
        {"host error E9302", "7.1.431.0", true, 0x0109, Bytes().be32(0x800E9302u).data, TERM_HOST_REASON_E9302},
        {"host error E9403", "7.1.431.-1", false, 0x0109, Bytes().be32(0x800E9403u).data, TERM_HOST_REASON_E9403},
        {"another host code", "7.1.431.0", true, 0x0109, Bytes().be32(0x00000123u).data, 0x123},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlConnection connection;
        connection.appVersion = c.version;
        FakeControlHost host(udpHostOptions(connection));
        connection.controlPort = (uint16_t)host.port();
        ControlStages stages;
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();
        if (c.frameSeen) {
            noteFrameSeen(7);
        }
        ASSERT_TRUE(host.sendMessage(c.type, c.reason));
        EXPECT_TRUE(waitForEnded(c.code, kWaitMs)) << recordedLogText();
        // The listener is called from a thread named "AsyncTerm".
        EXPECT_EQ(streamEndedThreadName(), "AsyncTerm");
        // The client drops the connection at once; halting finds it gone.
        EXPECT_TRUE(host.waitForEvents("disconnect", 1, kWaitMs));
        disconnectStream();
        EXPECT_NE(recordedLogText().find("ENet peer is already disconnected"), std::string::npos);
    }
}

class RunningStream : public ::testing::Test {
protected:
    // Each test calls this first; features is copied into the connection before the host and
    // stages are set up.
    void start(const char* version, unsigned int features = 0)
    {
        connection.appVersion = version;
        connection.features = features;
        host = std::make_unique<FakeControlHost>(udpHostOptions(connection));
        connection.controlPort = (uint16_t)host->port();
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();
    }

    ControlConnection connection;
    std::unique_ptr<FakeControlHost> host;
    ControlStages stages;
};

TEST_F(RunningStream, HaltingDisconnectsGracefullyAlthoughTheConnectionIsInterrupted)
{
    start("7.1.431.0");
    // Seeded with 99999 so a value that is never written shows. On loopback the round-trip time
    // must come out under 1000.
    uint32_t rtt = 99999;
    uint32_t variance = 99999;
    EXPECT_TRUE(controlChannelRtt(&rtt, &variance));
    EXPECT_LT(rtt, 1000u);
    // Null out-pointers are accepted and the call still reports success.
    EXPECT_TRUE(controlChannelRtt(nullptr, nullptr));

    // disconnectStream marks the connection interrupted before it halts.
    disconnectStream();
    EXPECT_TRUE(host->waitForEvents("disconnect", 1, kWaitMs));
    EXPECT_NE(recordedLogText().find("ENet peer acknowledged disconnection"), std::string::npos) << recordedLogText();
    // Once the stream is halted, no RTT is available.
    EXPECT_FALSE(controlChannelRtt(&rtt, &variance));
    EXPECT_FALSE(waitForStreamEnded(1, 0));
}

TEST_F(RunningStream, AHostDisconnectFollowedByItsTerminationEndsWithTheTerminationsCode)
{
    start("7.1.431.0");
    // The host's disconnect arrives first, and then its termination message. The client takes the
    // termination's code instead of ending at once with -1.
    ASSERT_TRUE(host->command({{"op", "disconnect-datagram"}}));
    ASSERT_TRUE(host->sendMessage(0x0109, Bytes().be32(0x800E9302u).data));
    EXPECT_TRUE(waitForEnded(TERM_HOST_REASON_E9302, kWaitMs)) << recordedLogText();
    EXPECT_NE(recordedLogText().find("ENet disconnect event pending"), std::string::npos);
}

TEST_F(RunningStream, AHostDisconnectAloneEndsTheStreamAfterAboutASecond)
{
    start("7.1.431.0");
    int64_t begin = nowMs();
    ASSERT_TRUE(host->command({{"op", "disconnect-datagram"}}));
    // With no termination following, the pending disconnect ends the stream with code -1 once its
    // timeout expires. The measured time must fall between 1 and 3 seconds.
    ASSERT_TRUE(waitForEnded(-1, kWaitMs)) << recordedLogText();
    int64_t took = nowMs() - begin;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 3000);
    EXPECT_NE(recordedLogText().find("ENet disconnect event pending"), std::string::npos);
    EXPECT_NE(recordedLogText().find("Disconnect event timeout expired"), std::string::npos);
}

TEST_F(RunningStream, ADisconnectLookAlikeFromAnotherAddressIsNotTakenForTheHosts)
{
    start("7.1.431.0");
    sockaddr_storage client;
    socklen_t length = sizeof(client);
    // Reads the client's own UDP port from the transport's socket, taking it from the IPv6 address
    // form when the socket is IPv6.
    ASSERT_EQ(getsockname(ctl.host->socket, (sockaddr*)&client, &length), 0);
    uint16_t port = ntohs(((sockaddr_in&)client).sin_port);
    if (client.ss_family == AF_INET6) {
        port = ntohs(((sockaddr_in6&)client).sin6_port);
    }
    // The host's peer id and session, from an address that is not the host's.
    uint16_t header = (uint16_t)(ctl.peer->outgoingPeerID | (ctl.peer->outgoingSessionID << 12) | 0x8000);
    std::vector<uint8_t> datagram = Bytes().be16(header).be16(0).u8(0x84).u8(0xFF).be16(1).be32(0).data;
    // Another address: the transport follows the host to a new port of the
    // same address, never to another address.
    int fd = boundSocket("127.0.0.2", 0, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_storage to = addressOf("127.0.0.1", port, &length);
    // Twelve bytes go out: 2 + 2 + 1 + 1 + 2 + 4.
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr*)&to, length), 12);
    close(fd);

    // The stream goes on: pings still flow and nothing ends it.
    size_t pings = host->messagesOfType(0x0200).size();
    // Fifteen more pings must arrive, with no disconnect logged and no ended notification.
    EXPECT_TRUE(host->waitForMessages(0x0200, pings + 15, kWaitMs));
    EXPECT_EQ(recordedLogText().find("ENet disconnect event pending"), std::string::npos);
    EXPECT_FALSE(waitForStreamEnded(1, 0)) << recordedLogText();
    // The drop counter is read under transportLock, the lock the other tests here use to hold the
    // transport.
    lockMutex(&ctl.transportLock);
    uint32_t dropped = ctl.host->foreignDatagramsDropped;
    unlockMutex(&ctl.transportLock);
    // At least one foreign datagram was counted as dropped, which shows the lookalike reached the
    // transport and was rejected.
    EXPECT_GE(dropped, 1u);
}

TEST_F(RunningStream, ControllerFeedbackAndHdrFromTheHostReachTheListener)
{
    start("7.1.431.-1");
    const std::vector<uint8_t> effect = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Each message is awaited before the next is sent, so the listener's events come in a known
    // order.
    ASSERT_TRUE(host->sendMessage(0x010b, Bytes().le32(0).le16(2).le16(1000).le16(2000).data));
    ASSERT_TRUE(waitForFeedback(1, kWaitMs));
    ASSERT_TRUE(host->sendMessage(0x5500, Bytes().le16(2).le16(30).le16(40).data));
    ASSERT_TRUE(waitForFeedback(2, kWaitMs));
    // On the wire the order is controller, 100, then 3; the listener reports it as "motion 2 3
    // 100".
    ASSERT_TRUE(host->sendMessage(0x5501, Bytes().le16(2).le16(100).u8(3).data));
    ASSERT_TRUE(waitForFeedback(3, kWaitMs));
    ASSERT_TRUE(host->sendMessage(0x5502, Bytes().le16(2).u8(10).u8(20).u8(30).data));
    ASSERT_TRUE(waitForFeedback(4, kWaitMs));
    ASSERT_TRUE(host->sendMessage(0x5503, Bytes().le16(2).u8(1).u8(5).u8(6).raw(effect).raw(effect).data));
    ASSERT_TRUE(waitForFeedback(5, kWaitMs));
    Bytes hdr;
    hdr.u8(1);
    // One byte, then 13 little-endian 16-bit values 1 to 13. The last one, 13, comes out as
    // maxFullFrameLuminance.
    for (int i = 0; i < 13; i++) {
        hdr.le16((uint16_t)(i + 1));
    }
    ASSERT_TRUE(host->sendMessage(0x010e, hdr.data));
    ASSERT_TRUE(waitForFeedback(6, kWaitMs));
    EXPECT_EQ(feedbackEvents(), (std::vector<std::string>{
                                    "rumble 2 1000 2000",
                                    "trigger 2 30 40",
                                    "motion 2 3 100",
                                    "led 2 10 20 30",
                                    "adaptive 2 1 5 6 " + hexOf(effect) + hexOf(effect),
                                    "hdr 1",
                                }));
    HOST_HDR_INFO info;
    ASSERT_TRUE(copyHostHdrInfo(&info));
    EXPECT_EQ(info.maxFullFrameLuminance, 13);
}

TEST_F(RunningStream, ProductMessagesGoOutWithTheirExactBytesAndComeBack)
{
    // The feature bits are the ones this test needs for the bitrate, mouse-mode and clipboard
    // messages.
    start("7.1.431.0", 0x04 | 0x08 | 0x10 | 0x40);
    EXPECT_EQ(sendBitrateRequest(20000, 1, 5, 33), 0);
    EXPECT_EQ(sendAbsoluteMouseMode(1), 0);
    // 0x100 is not sent as on: its payload below is all zeros.
    EXPECT_EQ(sendAbsoluteMouseMode(0x100), 0);
    const std::string text = "h\xc3\xa9llo";
    EXPECT_EQ(sendClipboardData(text.data(), (int)text.size()), 0);
    ASSERT_TRUE(host->waitForMessages(0x550B, 1, kWaitMs));
    ASSERT_TRUE(host->waitForMessages(0x550A, 2, kWaitMs));
    ASSERT_TRUE(host->waitForMessages(0x5505, 1, kWaitMs));
    // 20000 (0x4e20) as a 32-bit big-endian value, then 1 and 5 as single bytes, then 33 (0x0021)
    // as a 16-bit big-endian value.
    EXPECT_EQ(hexOf(host->messagesOfType(0x5505)[0].payload), "00004e2001050021");
    EXPECT_EQ(hexOf(host->messagesOfType(0x550A)[0].payload), "01000000");
    EXPECT_EQ(hexOf(host->messagesOfType(0x550A)[1].payload), "00000000");
    // Big-endian length 6: "h", the two UTF-8 bytes of the accented e, and "llo".
    EXPECT_EQ(hexOf(host->messagesOfType(0x550B)[0].payload), "00000006" + hexOf(Bytes().text(text).data));
    for (int type : {0x5505, 0x550A, 0x550B}) {
        EXPECT_EQ(host->messagesOfType(type)[0].channel, 0);
        EXPECT_EQ(host->messagesOfType(type)[0].flags & 1, 1);
    }

    // Host-to-client bitrate, clipboard, audio and audio-reset messages, including one with an
    // empty payload, must each reach the listener in the order sent.
    ASSERT_TRUE(host->sendMessage(0x5506, Bytes().be32(15000).be32(50000).data));
    ASSERT_TRUE(host->sendMessage(0x550C, Bytes().be32(4).text("copy").data));
    ASSERT_TRUE(host->sendMessage(0x5507, Bytes().u8(1).u8(0).u8(0).u8(0).data));
    ASSERT_TRUE(host->sendMessage(0x550D, {}));
    ASSERT_TRUE(waitForFeedback(4, kWaitMs));
    EXPECT_EQ(feedbackEvents(),
              (std::vector<std::string>{"bitrate 15000 50000", "clipboard 4 copy", "audio 1", "audioreset"}));
}

// One row per framing, at and one byte past its clipboard limit, with whether the send must
// succeed.
struct ClipboardCase {
    const char* name;
    const char* version;
    int tcpGeneration;
    int length;
    bool sent;
};

TEST(ControlStream, ClipboardTextsAreLimitedByTheirFraming)
{
    // The sent payload is the text plus a 4-byte length. Encrypted: 65507 gives an outer length of
    // exactly 65535. Plain: 65531 + 4 = 65535. TCP: 32763 + 4 = 32767, while 32764 makes 32768 and
    // is refused with -1.
    const std::vector<ClipboardCase> cases = {
        {"encrypted: outer length 65535", "7.1.431.0", 0, 65507, true},
        {"encrypted: the outer length would wrap", "7.1.431.0", 0, 65508, false},
        {"plain: the largest text", "7.1.430.0", 0, 65531, true},
        {"plain: one byte more", "7.1.430.0", 0, 65532, false},
        {"TCP: payload 32767", "4.1.1000.0", 4, 32763, true},
        {"TCP: payload 32768", "4.1.1000.0", 4, 32764, false},
    };
    int tcpAddress = 50;
    for (const ClipboardCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlConnection connection;
        connection.appVersion = c.version;
        connection.features = 0x40;
        if (c.tcpGeneration != 0) {
            connection.hostIp = "127.0.12." + std::to_string(tcpAddress++);
        }
        FakeControlHost host(c.tcpGeneration != 0 ? tcpHostOptions(connection, c.tcpGeneration)
                                                  : udpHostOptions(connection));
        connection.controlPort = (uint16_t)host.port();
        ControlStages stages;
        ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();

        std::string text((size_t)c.length, 'k');
        // A distinct last byte shows that the text arrived whole, with nothing cut from its end.
        text.back() = 'z';
        EXPECT_EQ(sendClipboardData(text.data(), c.length), c.sent ? 0 : -1);
        if (c.sent) {
            // Longer timeout, as the largest payloads take longer to cross.
            ASSERT_TRUE(host.waitForMessages(0x550B, 1, 10000));
            std::vector<uint8_t> payload = host.messagesOfType(0x550B)[0].payload;
            ASSERT_EQ(payload.size(), (size_t)c.length + 4);
            EXPECT_EQ(hexOf(payload.data(), 4), hexOf(Bytes().be32((uint32_t)c.length).data));
            EXPECT_EQ(payload.back(), 'z');
        } else {
            // A later message overtakes nothing: the refused text never went.
            ASSERT_EQ(sendClipboardData("after", 5), 0);
            ASSERT_TRUE(host.waitForMessages(0x550B, 1, kWaitMs));
            EXPECT_EQ(host.messagesOfType(0x550B).size(), 1u);
            EXPECT_EQ(host.messagesOfType(0x550B)[0].payload.size(), 9u);
        }
        if (c.tcpGeneration != 0 && !c.sent) {
            EXPECT_NE(recordedLogText().find("sendLargeMessageAndForget: payload too large for TCP control stream "
                                             "(32768 bytes)"),
                      std::string::npos);
        }
    }
}

TEST_F(RunningStream, AHostThatIsNotSunshineProtocolGetsEverythingReliablyOnChannelZero)
{
    start("7.1.431.0");
    const std::vector<uint8_t> input = {9, 8, 7, 6, 5};
    EXPECT_EQ(sendInputPacketOnControlStream(input.data(), 5, 3, RUDP_PACKET_FLAG_UNSEQUENCED, false), 0);
    FRAME_FEC_STATUS status;
    // Filling with 0x11 makes every field nonzero, so an FEC status would be plain to see if one
    // were sent.
    memset(&status, 0x11, sizeof(status));
    queueFrameFecStatus(&status);
    ASSERT_TRUE(host->waitForMessages(0x0206, 1, kWaitMs));
    ControlMessage message = host->messagesOfType(0x0206)[0];
    EXPECT_EQ(hexOf(message.payload), "0908070605");
    EXPECT_EQ(message.channel, 0);
    // Unsequenced on channel 3 was asked for, yet this host gets it reliable on channel 0.
    EXPECT_EQ(message.flags & 3, 1);
    // Several pings later, still no FEC status.
    size_t pings = host->messagesOfType(0x0200).size();
    ASSERT_TRUE(host->waitForMessages(0x0200, pings + 3, kWaitMs));
    // This host never gets FEC status messages.
    EXPECT_TRUE(host->messagesOfType(0x5502).empty());
}

TEST_F(RunningStream, ASunshineProtocolHostGetsTheRequestedChannelsAndFlags)
{
    start("7.1.431.-1");
    const std::vector<uint8_t> input = {1, 2, 3};
    EXPECT_EQ(sendInputPacketOnControlStream(input.data(), 3, 3, RUDP_PACKET_FLAG_UNSEQUENCED, true), 0);
    EXPECT_EQ(sendInputPacketOnControlStream(input.data(), 3, 60, RUDP_PACKET_FLAG_RELIABLE, true), 0);
    flushControlChannel();
    FRAME_FEC_STATUS status;
    memset(&status, 0, sizeof(status));
    status.frameIndex = htonl(77);
    status.fecPercentage = 20;
    queueFrameFecStatus(&status);

    ASSERT_TRUE(host->waitForMessages(0x0206, 2, kWaitMs));
    std::vector<ControlMessage> inputs = host->messagesOfType(0x0206);
    // Messages on different channels may arrive in either order, so they are sorted by channel,
    // highest first.
    std::sort(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.channel > b.channel; });
    EXPECT_EQ(inputs[0].channel, 3);
    EXPECT_EQ(inputs[0].flags & 3, 2) << "unsequenced";
    EXPECT_EQ(inputs[1].channel, 0) << "a channel beyond the connection's falls back to 0";
    EXPECT_EQ(inputs[1].flags & 3, 1);

    ASSERT_TRUE(host->waitForMessages(0x5502, 1, kWaitMs));
    ControlMessage fec = host->messagesOfType(0x5502)[0];
    // Frame index 77 is 0x4d, big-endian. Then 14 zero bytes, the percentage 20 as 0x14, and two
    // more zero bytes: 21 bytes in all.
    EXPECT_EQ(hexOf(fec.payload), "0000004d" + std::string(28, '0') + "140000");
    EXPECT_EQ(fec.channel, 0);
    EXPECT_EQ(fec.flags & 3, 2);
}

TEST(ControlStream, ProductMessagesOverTcpCarryTheTcpFraming)
{
    ControlConnection connection;
    connection.appVersion = "4.1.1000.0";
    connection.hostIp = "127.0.12.70";
    // The control port is not set: the TCP host listens on the fixed port at this address.
    connection.features = 0x04 | 0x10 | 0x40;
    FakeControlHost host(tcpHostOptions(connection, 4));
    ControlStages stages;
    ASSERT_EQ(stages.connect(connection), 0) << recordedLogText();
    EXPECT_EQ(sendBitrateRequest(0x01020304, 2, 100, 0xFFFF), 0);
    EXPECT_EQ(sendAbsoluteMouseMode(0), 0);
    EXPECT_EQ(sendClipboardData("tcp", 3), 0);
    const std::vector<uint8_t> input = {4, 3, 2, 1};
    // Generation 4 has no input-data type: its input has its own connection.
    EXPECT_EQ(sendInputPacketOnControlStream(input.data(), 4, 5, RUDP_PACKET_FLAG_UNSEQUENCED, false), -1);
    ASSERT_TRUE(host.waitForMessages(0x550B, 1, kWaitMs));
    // 0x01020304, 2, 100 as 0x64 and 0xFFFF, in the same field layout as the UDP bitrate request.
    EXPECT_EQ(hexOf(host.messagesOfType(0x5505).at(0).payload), "010203040264ffff");
    EXPECT_EQ(hexOf(host.messagesOfType(0x550A).at(0).payload), "00000000");
    EXPECT_EQ(hexOf(host.messagesOfType(0x550B).at(0).payload), "00000003" + hexOf(Bytes().text("tcp").data));
    std::vector<ControlMessage> all = host.messages();
    size_t lossStats = std::count_if(all.begin(), all.end(), [](auto& m) { return m.type == 0x060a; });
    // Apart from loss statistics, only the two start messages and the three product messages may
    // appear. The refused input must not show up.
    EXPECT_EQ(all.size(), lossStats + 5) << "Start A, Start B and the three product messages";
    // The RTT query fails over TCP.
    EXPECT_FALSE(controlChannelRtt(nullptr, nullptr));
}

TEST_F(RunningStream, ReliableDataStaysInTransitWhileTheHostIsSilent)
{
    start("7.1.431.0");
    // The host stops reading for 1.5 seconds, so reliable sends go unacknowledged for that time.
    ASSERT_TRUE(host->post({{"op", "stall"}, {"ms", 1500}}));
    const std::vector<uint8_t> input = {1};
    int64_t deadline = nowMs() + kWaitMs;
    bool inTransit = false;
    while (!inTransit && nowMs() < deadline) {
        // Keeps sending until one reliable packet is seen in flight, bounded by the deadline.
        EXPECT_EQ(sendInputPacketOnControlStream(input.data(), 1, 0, RUDP_PACKET_FLAG_RELIABLE, false), 0);
        inTransit = controlPeerHasReliableInTransit();
    }
    EXPECT_TRUE(inTransit);
    // "done" marks the end of the host's stall.
    ASSERT_TRUE(host->waitForEvents("done", 1, kWaitMs));
    // Acknowledged once the host listens again; pings keep coming, so look
    // for a moment with nothing in flight.
    bool settled = false;
    deadline = nowMs() + kWaitMs;
    while (!settled && nowMs() < deadline) {
        settled = !controlPeerHasReliableInTransit();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(settled);
    EXPECT_FALSE(waitForStreamEnded(1, 0)) << recordedLogText();
}

TEST_F(RunningStream, AnInputPostLeavesABusyTransportToTheSendThread)
{
    start("7.1.431.0");
    // The first 0x0206 message is the enable-haptics packet; the key event is the second.
    ASSERT_EQ(launchInputStream(), 0);   // the stand-in stages skip it
    ASSERT_TRUE(host->waitForMessages(0x0206, 1, kWaitMs)) << "the enable-haptics packet";
    // The receive thread holds the transport like this while it waits up to
    // a second for the host's disconnect.
    std::promise<void> held;
    std::promise<void> letGo;
    // Holds transportLock for up to 1.5 seconds, until letGo is set.
    std::thread receiver([&] {
        lockMutex(&ctl.transportLock);
        held.set_value();
        letGo.get_future().wait_for(std::chrono::milliseconds(1500));
        unlockMutex(&ctl.transportLock);
    });
    held.get_future().wait();
    int64_t before = nowMs();
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);
    int64_t took = nowMs() - before;
    letGo.set_value();
    receiver.join();
    // The post must return within 500 ms although the lock stays held, leaving the send to the
    // send thread.
    EXPECT_LT(took, 500) << "the post waited for the transport";
    ASSERT_TRUE(host->waitForMessages(0x0206, 2, kWaitMs));
    // Size 10, magic 3, no flags, key 0x41, no modifiers.
    EXPECT_EQ(hexOf(host->messagesOfType(0x0206)[1].payload), "0000000a" "03000000" "00" "4100" "00" "0000");
}

TEST(ControlStream, AFailedStartIsTheStagesError)
{
    {
        SCOPED_TRACE("TCP refused");
        ControlConnection connection;
        connection.appVersion = "4.1.1000.0";
        connection.hostIp = "127.0.12.90";
        ControlStages stages;
        EXPECT_EQ(stages.connect(connection), SOCKERR_CONNREFUSED);
        std::vector<std::string> events = recordedEvents();
        EXPECT_NE(std::find(events.begin(), events.end(),
                            "error " + std::to_string(CONNECT_STAGE_CONTROL_OPEN) + " " +
                                std::to_string(SOCKERR_CONNREFUSED)),
                  events.end());
    }
    {
        SCOPED_TRACE("reliable UDP aborted while connecting");
        ControlConnection connection;
        // A bound UDP socket that never replies, so the connect attempt can only wait.
        int silent = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
        ASSERT_GE(silent, 0);
        connection.controlPort = portOf(silent);
        ControlStages stages;
        // Aborted once the connect request reaches the silent port: the
        // attempt is under way then.
        std::thread aborter([silent] {
            pollfd request {silent, POLLIN, 0};
            // Waits up to 10 seconds for the connect request to reach the silent port before
            // aborting.
            poll(&request, 1, 10000);
            abortConnectAttempt();
        });
        int64_t begin = nowMs();
        int result = stages.connect(connection);
        aborter.join();
        close(silent);
        // The abort makes connect return SOCKERR_INTR well under 3 seconds. Both the interruption
        // and the failed connection are logged.
        EXPECT_EQ(result, SOCKERR_INTR);
        EXPECT_LT(nowMs() - begin, 3000);
        EXPECT_NE(recordedLogText().find("ENet wait interrupted"), std::string::npos);
        EXPECT_NE(recordedLogText().find("Failed to establish ENet connection on UDP port"), std::string::npos);
    }
}

}
