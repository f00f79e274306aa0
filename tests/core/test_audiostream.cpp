#include "connectionrecorder.h"
#include "fakehost.h"
#include "nettestutil.h"
#include "pythonpeer.h"

#include "core/audiostream.h"
#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The key id is the IV's first four bytes, big-endian.
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const char kKeyId[] = "0x12345678";

// What the audio sink saw. An empty entry is a lost-packet marker.
struct SinkRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> played;   // hex
    int initCalls = 0;
    int startCalls = 0;
    int stopCalls = 0;
    int cleanupCalls = 0;
    OPUS_STREAM_LAYOUT layout = {};
    int initResult = 0;
    bool gateClosed = false;   // playOpusPacket blocks while set
};
SinkRecord sink;

std::string hexOf(const char* data, int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; i++) {
        text += digits[(uint8_t)data[i] >> 4];
        text += digits[(uint8_t)data[i] & 0xF];
    }
    return text;
}

int sinkInit(int, const OPUS_STREAM_LAYOUT* layout, void*, int)
{
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.initCalls++;
    sink.layout = *layout;
    return sink.initResult;
}
void sinkStart()
{
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.startCalls++;
}
void sinkStop()
{
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.stopCalls++;
}
void sinkCleanup()
{
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.cleanupCalls++;
}
void sinkPlay(const char* data, int length)
{
    std::unique_lock<std::mutex> lock(sink.mutex);
    sink.changed.wait_for(lock, std::chrono::seconds(10), [] { return !sink.gateClosed; });
    sink.played.push_back(data != nullptr ? hexOf(data, length) : std::string());
    sink.changed.notify_all();
}

struct SentPacket {
    int sequence;
    std::string opus;
    bool sent;
};

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink.played.clear();
        sink.initCalls = sink.startCalls = sink.stopCalls = sink.cleanupCalls = 0;
        sink.initResult = 0;
        sink.gateClosed = false;
        listenerCallbacks = recordingListener();
        initializeClocks();
        initializeSockets();
        zeroStreamSettings(&streamSettings);
        streamSettings.audioLayout = AUDIO_LAYOUT_STEREO;
        memcpy(streamSettings.inputAesKey, kKey, 16);
        memcpy(streamSettings.inputAesIv, kIv, 16);
        parseAppVersion("7.1.431.0", hostVersionQuad);
        audioPacketDurationMs = 5;
        audioEncryptionEnabled = false;
        highQualitySurroundEnabled = false;
        normalOpusLayout = {48000, 2, 1, 1, 0, {0, 1}};
        memset(audioPingPayload, 0, sizeof(audioPingPayload));
        memset(&localAddress, 0, sizeof(localAddress));
        zeroSinkCallbacks(&audioCallbacks);
        audioCallbacks.init = sinkInit;
        audioCallbacks.start = sinkStart;
        audioCallbacks.stop = sinkStop;
        audioCallbacks.cleanup = sinkCleanup;
        audioCallbacks.playOpusPacket = sinkPlay;
    }
    void TearDown() override { cleanupSockets(); }

    // Starts the sender on `ip` and points the core at it.
    void startSender(const char* ip, std::vector<std::string> options)
    {
        options.insert(options.begin(), {"--bind", ip});
        sender = std::make_unique<PythonPeer>("gamestream_host.audio", options);
        QJsonObject ready = sender->readLine(30000);
        ASSERT_TRUE(ready.contains("audio_port")) << "the audio sender did not start";
        remoteAddress = addressOf(ip, 0, &remoteAddressLength);
        audioPort = (uint16_t)ready["audio_port"].toInt();
    }

    // How the sender's datagrams reach the receive thread.
    enum class Delivery {
        // As the sender sends them.
        Live,
        // All sent before the receive thread starts, which then reads them
        // back to back: a sender held up on a busy machine cannot look like
        // a pause in the host's audio, which ends the resync period early.
        // The whole stream has to fit the socket's receive buffer.
        Buffered,
    };

    // Runs the stream until the sender is done and the sink has played
    // `expected` packets (bounded), then stops it. The sender's packets.
    std::vector<SentPacket> stream(size_t expected, Delivery delivery = Delivery::Live)
    {
        prepareAudioStream();
        EXPECT_EQ(openAudioSocketAndPing(), 0);
        std::vector<QJsonObject> lines;
        if (delivery == Delivery::Buffered) {
            lines = sender->readUntil("done", 30000);
        }
        EXPECT_EQ(launchAudioStream(nullptr, 0), 0);
        if (delivery == Delivery::Live) {
            lines = sender->readUntil("done", 30000);
        }
        {
            std::unique_lock<std::mutex> lock(sink.mutex);
            sink.changed.wait_for(lock, std::chrono::seconds(10), [&] { return sink.played.size() >= expected; });
        }
        haltAudioStream();
        releaseAudioStream();
        std::vector<SentPacket> sent;
        for (const QJsonObject& line : lines) {
            if (line.contains("seq")) {
                sent.push_back({line["seq"].toInt(), line["opus"].toString().toStdString(), line["sent"].toBool()});
            } else if (line.contains("pings")) {
                for (const QJsonValue& ping : line["pings"].toArray()) {
                    pings.push_back(ping.toString().toStdString());
                }
            }
        }
        return sent;
    }

    // The Opus packets of sequence numbers first..last (inclusive) as sent.
    static std::vector<std::string> opusOf(const std::vector<SentPacket>& sent, int first, int last)
    {
        std::vector<std::string> opus;
        for (const SentPacket& p : sent) {
            if (p.sequence >= first && p.sequence <= last) {
                opus.push_back(p.opus);
            }
        }
        return opus;
    }

    std::unique_ptr<PythonPeer> sender;
    std::vector<std::string> pings;
};

TEST_F(AudioStreamTest, PlaysInOrderAndRebuildsLostPacketsAfterTheResyncPeriod)
{
    // Both decode paths: the "AudioDec" thread, and the receive thread itself.
    for (int capabilities : {0, AUDIO_CAPABILITY_DIRECT_SUBMIT}) {
        SCOPED_TRACE(capabilities);
        SetUp();
        audioCallbacks.capabilities = capabilities;
        audioEncryptionEnabled = true;
        startSender("127.0.14.1", {"--count", "300", "--first-seq", "1000", "--key", kKeyHex, "--key-id", kKeyId,
                                   "--drop", "1201,1202,1250"});
        // 100 packets of resync (1000-1099); the parity of block 1096 comes
        // next and is the first packet the queue sees, so it skips that
        // block; then 1100-1299 with 1201, 1202 and 1250 rebuilt.
        std::vector<SentPacket> sent = stream(200);
        ASSERT_EQ(sent.size(), 300u);
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.played, opusOf(sent, 1100, 1299));
        EXPECT_EQ(sink.initCalls, 1);
        EXPECT_EQ(sink.layout.samplesPerFrame, 240);
        EXPECT_EQ(sink.startCalls, 1);
        EXPECT_EQ(sink.stopCalls, 1);
        EXPECT_EQ(sink.cleanupCalls, 1);
        EXPECT_TRUE(waitForLogText("Initial audio resync period: 500 milliseconds\n", 0)) << recordedLogText();
        EXPECT_EQ(recordedLogText().find("Network dropped audio data"), std::string::npos) << recordedLogText();
        EXPECT_EQ(recordedLogText().find("No audio traffic"), std::string::npos);
        ASSERT_FALSE(pings.empty());
        EXPECT_EQ(pings[0], "50494e47") << "\"PING\" without a ping payload";
    }
}

TEST_F(AudioStreamTest, APauseEndsTheResyncPeriodEarly)
{
    startSender("127.0.14.2", {"--count", "60", "--first-seq", "2000", "--pause", "10:300"});
    // 10 packets of resync, then the pause; 2010 starts the queue, whose
    // first block (2008-2011) is skipped.
    std::vector<SentPacket> sent = stream(48);
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.played, opusOf(sent, 2012, 2059));
}

TEST_F(AudioStreamTest, PingsCarryThePayloadAndACounter)
{
    memcpy(audioPingPayload, "0123456789ABCDEF", 16);
    startSender("127.0.14.3", {"--count", "0"});
    stream(0);
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(pings[0], "30313233343536373839414243444546" "00000001");
    if (pings.size() > 1) {
        EXPECT_EQ(pings[1], "30313233343536373839414243444546" "00000002");
    }
    EXPECT_TRUE(waitForLogText("No audio traffic was ever received from the host!\n", 0)) << recordedLogText();
}

TEST_F(AudioStreamTest, OldHostsGetEveryDataPacketAtOnceWithoutFec)
{
    parseAppVersion("7.1.414.0", hostVersionQuad);
    startSender("127.0.14.4", {"--count", "140", "--first-seq", "100", "--drop", "210,211"});
    std::vector<SentPacket> sent = stream(38);
    std::vector<std::string> expected;
    for (const SentPacket& p : sent) {
        if (p.sequence >= 200 && p.sent) {
            expected.push_back(p.opus);
        }
    }
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.played, expected);
    std::string log = recordedLogText();
    EXPECT_NE(log.find("Audio FEC has been disabled due to an incompatibility with your host's old software.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Audio quality may suffer on unreliable network connections due to lack of FEC!\n"),
              std::string::npos);
    EXPECT_NE(log.find("Network dropped audio data (expected 210, but received 212)\n"), std::string::npos) << log;
}

TEST_F(AudioStreamTest, AHostWithAnotherFecLayoutSwitchesFecOff)
{
    startSender("127.0.14.5", {"--count", "140", "--first-seq", "100", "--fec-base-skew", "2"});
    // The first parity packet after the resync period (block 196) already
    // carries a skewed base; from then on every data packet plays at once.
    std::vector<SentPacket> sent = stream(40);
    std::string log = recordedLogText();
    EXPECT_NE(log.find("Invalid FEC block base sequence number (got 198, expected 196)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio FEC has been disabled due to an incompatibility with your host's old software!\n"),
              std::string::npos);
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.played, opusOf(sent, 200, 239));
}

TEST_F(AudioStreamTest, ADecodeQueueOverflowDropsWhatWaitsAndGoesOn)
{
    sink.gateClosed = true;
    startSender("127.0.14.6", {"--count", "200", "--first-seq", "0"});
    prepareAudioStream();
    ASSERT_EQ(openAudioSocketAndPing(), 0);
    ASSERT_EQ(launchAudioStream(nullptr, 0), 0);
    std::vector<QJsonObject> lines = sender->readUntil("done", 30000);
    EXPECT_TRUE(waitForLogText("Audio packet queue overflow\n", 5000)) << recordedLogText();
    EXPECT_LE(queuedAudioMs(), 30 * 5);
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.gateClosed = false;
        sink.changed.notify_all();
    }
    // The last packet sent is played: the stream went on after the flush.
    std::string last = lines.size() >= 2 ? lines[lines.size() - 2]["opus"].toString().toStdString() : "";
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        EXPECT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return !sink.played.empty() && sink.played.back() == last;
        }));
        EXPECT_LT(sink.played.size(), 96u) << "queued packets were dropped";
    }
    haltAudioStream();
    releaseAudioStream();
}

TEST_F(AudioStreamTest, DatagramsFromOtherAddressesAreIgnored)
{
    // Packets of 10 ms, so that the resync period is 50 of them and the
    // whole stream (72 packets, their copies and parity: 180 datagrams of at
    // most 144 bytes) fits the socket's default receive buffer.
    audioPacketDurationMs = 10;
    startSender("127.0.14.7", {"--count", "72", "--first-seq", "300", "--duration-ms", "10", "--interval-ms", "0",
                               "--foreign-bind", "127.0.14.8"});
    // 50 packets of resync (300-349); 350 is the first packet the queue
    // sees, so it skips its block (348-351); then 352-371 play.
    std::vector<SentPacket> sent = stream(20, Delivery::Buffered);
    std::lock_guard<std::mutex> lock(sink.mutex);
    // Bogus copies from the other address would count in the resync period
    // and replace the payloads: neither happens.
    EXPECT_EQ(sink.played, opusOf(sent, 352, 371));
}

TEST_F(AudioStreamTest, FailurePaths)
{
    {
        SCOPED_TRACE("the sink's init fails");
        sink.initResult = -42;
        startSender("127.0.14.9", {"--count", "0"});
        prepareAudioStream();
        ASSERT_EQ(openAudioSocketAndPing(), 0);
        EXPECT_EQ(launchAudioStream(nullptr, 0), -42);
        releaseAudioStream();
        EXPECT_EQ(sink.startCalls, 0);
        sink.initResult = 0;
    }
    {
        SCOPED_TRACE("the host's packets cannot be decrypted");
        SetUp();
        audioEncryptionEnabled = true;
        startSender("127.0.14.10", {"--count", "120", "--first-seq", "0", "--key",
                                    "ffeeddccbbaa99887766554433221100", "--key-id", kKeyId});
        prepareAudioStream();
        ASSERT_EQ(openAudioSocketAndPing(), 0);
        ASSERT_EQ(launchAudioStream(nullptr, 0), 0);
        sender->readUntil("done", 30000);
        // The receiving thread may still be behind the sender on a busy
        // machine: wait for it while the stream runs, not after the halt.
        EXPECT_TRUE(waitForLogText("Failed to decrypt audio packet (sequence number: 100)\n", 10000))
            << recordedLogText();
        haltAudioStream();
        releaseAudioStream();
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_TRUE(sink.played.empty());
    }
    {
        SCOPED_TRACE("a datagram too long to receive ends the connection");
        SetUp();
        startSender("127.0.14.11", {"--count", "20", "--oversize-at", "5"});
        prepareAudioStream();
        ASSERT_EQ(openAudioSocketAndPing(), 0);
        ASSERT_EQ(launchAudioStream(nullptr, 0), 0);
        EXPECT_TRUE(waitForStreamEnded(1, 10000));
        haltAudioStream();
        releaseAudioStream();
        EXPECT_TRUE(waitForLogText("Audio Receive: recvUdpSocket() failed: 10040\n", 0)) << recordedLogText();
        std::vector<std::string> events = recordedEvents();
        EXPECT_NE(std::find(events.begin(), events.end(), "ended 10040"), events.end());
    }
}

TEST_F(AudioStreamTest, ReleaseStopsThePingsEvenWithoutALaunch)
{
    int host = boundSocket("127.0.14.12", 0, SOCK_DGRAM);
    ASSERT_GE(host, 0);
    remoteAddress = addressOf("127.0.14.12", 0, &remoteAddressLength);
    audioPort = portOf(host);
    prepareAudioStream();
    ASSERT_EQ(openAudioSocketAndPing(), 0);
    pollfd item = {host, POLLIN, 0};
    ASSERT_EQ(poll(&item, 1, 5000), 1) << "no ping came";
    char ping[64];
    EXPECT_EQ(recv(host, ping, sizeof(ping), 0), 4);
    releaseAudioStream();
    // Pings come every 500 ms: none may follow the release.
    while (recv(host, ping, sizeof(ping), MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(poll(&item, 1, 1200), 0) << "the pinger outlived the release";
    close(host);
}

}   // namespace

namespace {

// Through the connection stages against the fake host: the handshake opens
// the audio socket and starts the pings as soon as it knows the audio port,
// and unwinding the connection stops them again.
TEST(AudioStreamConnection, TheHandshakeStartsThePingsAndTheUnwindStopsThem)
{
    FakeGameStreamHost host({"--profile", "gfe-7.1.431", "--audio-sender"});
    STREAM_SETTINGS settings = typicalStreamSettings();
    SERVER_INFORMATION server = {"127.0.0.1", "7.1.431.0", nullptr, host.rtspUrl().c_str(), 0x1};
    VIDEO_SINK_CALLBACKS video;
    AUDIO_SINK_CALLBACKS audio;
    SESSION_EVENT_CALLBACKS listener = recordingListener();
    // The connection stops where the control stream would start (the fake
    // host here runs no control side), once the host has seen a ping: on a
    // loaded machine the pinger may not have run before the unwind.
    static FakeGameStreamHost* pingedHost;
    pingedHost = &host;
    int (*controlStart)(void) = connectionStages[CONNECT_STAGE_CONTROL_OPEN].run;
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = [] {
        pingedHost->waitForRtspEvents("audio-ping", 1, 5000);
        return STAGE_NOT_AVAILABLE;
    };
    int result = connectStream(&server, &settings, &listener, zeroSinkCallbacks(&video), zeroSinkCallbacks(&audio),
                               nullptr, 0, nullptr, 0);
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = controlStart;
    EXPECT_EQ(result, STAGE_NOT_AVAILABLE) << recordedLogText();
    ASSERT_TRUE(host.waitForRtspEvents("audio-ping", 1, 5000)) << "no ping reached the host's audio port\n" << recordedLogText();
    size_t pings = host.rtspEvents("audio-ping").size();
    // Pings come every 500 ms; after the unwind none follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(host.rtspEvents("audio-ping").size(), pings);
}

}   // namespace
