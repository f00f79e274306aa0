// The video stream end to end on loopback: the fake host's video sender
// (tests/fakes/gamestream_host/video.py) packetizes real H.264, HEVC and AV1
// streams made by Debian's ffmpeg from a test pattern, with its own FEC
// (Jerasure), faults and encryption; the stream stage receives them and the
// decode units it hands out are compared with the source frames.
#include "core/connection.h"
#include "core/controlcalltap.h"
#include "core/depacketizer.h"
#include "core/streamstages.h"
#include "core/videostream.h"

#include "logcapture.h"
#include "nettestutil.h"
#include "pythonpeer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The video stream is run end to end over loopback against a fake host sender that runs as a child
// process. The suite setup encodes kFrames test-pattern frames per codec into a temporary
// directory with ffmpeg. Each test resets the stream's global settings and callbacks in SetUp,
// starts a VideoSender with fault options, launches the stream on the sender's port, takes decode
// units and then halts and releases the stream. The sender writes a JSON manifest of each frame's
// offset, length and key flag, which expectedFrames turns into the bytes each unit must carry.
// Recorded control calls, stream counters and captured log lines show how the client reacted to
// each fault.
constexpr int kPacketSize = 1024;
// expectAllFramesIdentical requires exactly this many frames in the manifest and in the units
// taken, numbered 1 to kFrames in order.
constexpr int kFrames = 40;
// Frames the sender may send beyond the last one the test took: fewer than
// the decode-unit queue holds (15).
constexpr int kSendAhead = 8;
// SetUp copies these bytes into streamSettings.inputAesKey; the encrypted cases give the sender
// its key separately, as a hex string.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Uses the monotonic clock, so the deadlines built on it don't move if the wall clock is changed.
int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits in small steps, bounded, until `done` holds.
template <typename F> bool waitUntil(F done, int timeoutMs)
{
    // `done` is checked before the deadline, so it runs at least once even with a zero timeout.
    // The result is false only when the deadline has passed and `done` still fails.
    int64_t deadline = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// `format` becomes negotiatedVideoFormat in launch, `file` is the fixture's name under fixtureDir,
// and `ffmpegArguments` goes between the input and the output of the suite's ffmpeg command.
struct Codec {
    const char* name;
    int format;
    const char* file;
    const char* ffmpegArguments;
};

// Test parameters 0, 1 and 2 index this array. Key frames come every 20 frames and there are no
// B-frames, so frames arrive in decode order. For H.264 and HEVC the bitstream filters drop some
// NAL unit types and insert an access unit delimiter before each frame, which expectedFrames
// strips again.
const Codec kCodecs[] = {
    {"h264", VFMT_H264, "stream.h264",
     "-c:v libx264 -g 20 -bf 0 -bsf:v 'filter_units=remove_types=6,h264_metadata=aud=insert' -f h264"},
    {"hevc", VFMT_HEVC, "stream.hevc",
     "-c:v libx265 -x265-params log-level=error:keyint=20:bframes=0 "
     "-bsf:v 'filter_units=remove_types=39|40,hevc_metadata=aud=insert' -f hevc"},
    {"av1", VFMT_AV1, "stream.obu", "-c:v libaom-av1 -cpu-used 8 -g 20 -f obu"},
};

// Set once in SetUpTestSuite and shared by every test of the suite; every fixture path is built
// from it.
std::string fixtureDir;

// Reads the whole file; a file that can't be opened gives an empty vector, not an error.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fake host's video sender in a child process.
class VideoSender {
public:
    // Blocks up to 30 s for the child's first line, which must be "PORT " followed by the port;
    // atoi reads from just past those 5 characters. A destructor doesn't run when its constructor
    // throws, so both failure paths stop the child themselves before throwing.
    explicit VideoSender(const std::vector<std::string>& options)
        : m_process(startFakeModule("gamestream_host.video", options, "the video sender"))
    {
        std::string line;
        try {
            line = readFakeModuleLine(m_process.output, 30000, "the video sender");
        } catch (...) {
            stop();
            throw;
        }
        if (line.rfind("PORT ", 0) != 0) {
            stop();
            throw std::runtime_error("the video sender did not report its port: " + line);
        }
        m_port = (uint16_t)atoi(line.c_str() + 5);
    }

    ~VideoSender() { stop(); }

    uint16_t port() const { return m_port; }

    // Tells a sender started with --window that the test took `frame`.
    void taken(uint32_t frame) { writeFakeModuleLine(m_process, "TAKEN " + std::to_string(frame)); }

    // Waits (bounded) for "DONE": every frame was sent.
    bool waitDone(int timeoutMs)
    {
        // A timeout or any other exception from the read gives false, as does any line other than
        // "DONE".
        try {
            return readFakeModuleLine(m_process.output, timeoutMs, "the video sender") == "DONE";
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    // Gives the child 5 s to end, then closes its output descriptor. Called from the destructor
    // and from both failure paths of the constructor.
    void stop()
    {
        endFakeModule(m_process, 5000);
        close(m_process.output);
    }

    FakeModuleProcess m_process;
    uint16_t m_port = 0;
};

// The streamEnded callback set in SetUp writes these, and the watchdog tests poll endCount from
// the test thread; SetUp zeroes both before each case.
std::atomic<int> endedWith;
std::atomic<int> endCount;

// One decode unit, copied out of its chunk list before finishFrameUnit hands the unit back.
struct Received {
    uint32_t frameNumber;
    int frameType;
    Bytes bytes;
};

// The parameter indexes kCodecs. The TEST_F tests use the same fixture without a parameter and
// mostly pick kCodecs[0].
class VideoStreamLoopback : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp overwrites the Xs in place, so dirTemplate then holds the real path. Each codec
        // encodes kFrames frames of a 320x240, 30 fps test pattern. A nonzero exit from ffmpeg
        // fails the suite and prints the command.
        char dirTemplate[] = "/tmp/kivo-videofixtures-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        fixtureDir = dirTemplate;
        for (const Codec& codec : kCodecs) {
            std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
                                  std::to_string(kFrames) + " " + codec.ffmpegArguments + " " + fixtureDir + "/" +
                                  codec.file;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }

    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed removal from throwing during suite teardown.
        std::error_code ignored;
        std::filesystem::remove_all(fixtureDir, ignored);
    }

    // The stream reads global settings that persist between tests, so every field a test relies on
    // is reset here. Tests that loop over cases call SetUp again for each case.
    void SetUp() override
    {
        resetControlCallRecord();
        setRecordedHostHdr(false);
        endedWith = 0;
        endCount = 0;
        // A captureless lambda, so it converts to the plain function pointer the callback field
        // holds.
        listenerCallbacks.streamEnded = [](int error) {
            endedWith = error;
            endCount++;
        };
        listenerCallbacks.frameFecStatistics = nullptr;
        memset(&streamSettings, 0, sizeof(streamSettings));
        streamSettings.packetSize = kPacketSize;
        streamSettings.width = 1920;
        streamSettings.height = 1080;
        streamSettings.fps = 60;
        memcpy(streamSettings.inputAesKey, kKey, sizeof(kKey));
        memset(&videoCallbacks, 0, sizeof(videoCallbacks));
        videoCallbacks.setup = [](int, int, int, int, void*, int) { return 0; };
        videoCallbacks.start = [] {};
        videoCallbacks.stop = [] {};
        videoCallbacks.cleanup = [] {};
        videoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
        int version[4] = {7, 1, 431, -1};
        memcpy(hostVersionQuad, version, sizeof(version));
        encryptionEnabled = 0;
        hostSupportsRfi = false;
        memset(videoPingPayload, 0, sizeof(videoPingPayload));
        // The sender is given this path through --manifest. The path stays the same across the
        // cases of one test, because the directory belongs to the fixture.
        m_manifest = m_dir.path() + "/manifest.json";
    }

    void TearDown() override
    {
        // Only a launch that succeeded and wasn't already ended by the test is halted and
        // released; tests that end the stream themselves clear m_launched.
        if (m_launched) {
            haltVideoStream();
            releaseVideoStream();
        }
        listenerCallbacks.streamEnded = [](int) {};
    }

    // The remote address is loopback with port 0; videoPort carries the sender's real port. If the
    // launch fails, the ASSERT leaves this helper with m_launched still false, so TearDown won't
    // halt a stream that never started.
    void launch(const Codec& codec, uint16_t port)
    {
        negotiatedVideoFormat = codec.format;
        remoteAddress = addressOf("127.0.0.1", 0, &remoteAddressLength);
        localAddress = addressOf("127.0.0.1", 0);
        videoPort = port;
        prepareVideoStream();
        ASSERT_EQ(launchVideoStream(nullptr, 0), 0);
        m_launched = true;
    }

    std::vector<std::string> senderOptions(const Codec& codec, std::vector<std::string> extra)
    {
        // Frames 20 ms apart. However the pace, a taker descheduled long
        // enough on a busy test machine (sanitizers, two tests per processor)
        // lets the decode-unit queue (15 frames) overflow: the tests that
        // take every frame hold the sender to their own pace (kSendAhead).
        std::vector<std::string> options = {"--stream", fixtureDir + "/" + codec.file, "--codec", codec.name,
                                            "--packet-size", std::to_string(kPacketSize), "--manifest", m_manifest,
                                            "--frame-interval-ms", "20"};
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

    // A sender held to the test's pace: it sends at most kSendAhead frames
    // beyond the last one the test took (takeUnits with it as the pacer).
    std::vector<std::string> pacedSenderOptions(const Codec& codec, std::vector<std::string> extra)
    {
        // Appends the window option, so the sender stays at most kSendAhead frames ahead of the
        // last frame reported through taken().
        extra.insert(extra.end(), {"--window", std::to_string(kSendAhead)});
        return senderOptions(codec, extra);
    }

    // Takes units until `count` came or the time is up, telling `pacer` (a
    // sender started with --window) of each.
    std::vector<Received> takeUnits(size_t count, int timeoutMs, VideoSender* pacer = nullptr)
    {
        // Polls every 1 ms. Each unit is copied and returned with DR_OK before the pacer hears of
        // it. Fewer than `count` units come back if the deadline passes first.
        std::vector<Received> units;
        int64_t deadline = nowMs() + timeoutMs;
        while (units.size() < count && nowMs() < deadline) {
            VIDEO_FRAME_UNIT* unit;
            void* handle;
            if (!tryTakeFrameUnit(&unit, &handle)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            Received r{unit->frameNumber, unit->frameType, {}};
            for (FRAME_CHUNK* c = unit->chunkList; c != nullptr; c = c->next) {
                r.bytes.insert(r.bytes.end(), c->data, c->data + c->length);
            }
            units.push_back(r);
            finishFrameUnit(unit, DR_OK);
            if (pacer != nullptr) {
                pacer->taken(r.frameNumber);
            }
        }
        return units;
    }

    // `key` is the manifest's key flag; expectAllFramesIdentical expects frameType 1 for it and 0
    // otherwise.
    struct SentFrame {
        Bytes expected;
        bool key;
    };

    // What each frame of the manifest should come out as: without its
    // leading access unit delimiter, and padded to whole packets as the
    // host sends it (H.264 and HEVC; AV1 carries its exact length).
    std::map<uint32_t, SentFrame> expectedFrames(const Codec& codec)
    {
        // A worked example of the padding: each packet carries 1008 payload bytes (kPacketSize
        // minus 16), and the frame takes 8 bytes plus its length. A 2000-byte frame gives a body
        // of 2008, which rounds up to 2016, so 8 zero bytes are appended. AV1 frames are compared
        // exactly as they appear in the stream.
        std::map<uint32_t, SentFrame> frames;
        QFile file(QString::fromStdString(m_manifest));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        Bytes stream = readFile(fixtureDir + "/" + codec.file);
        const QJsonArray list = QJsonDocument::fromJson(file.readAll()).object().value("frames").toArray();
        for (const QJsonValue& value : list) {
            QJsonObject f = value.toObject();
            size_t offset = (size_t)f.value("offset").toInt();
            size_t length = (size_t)f.value("length").toInt();
            Bytes bytes(stream.begin() + (long)offset, stream.begin() + (long)(offset + length));
            if (codec.format != VFMT_AV1) {
                size_t per = kPacketSize - 16;
                size_t body = 8 + length;
                bytes.resize(length + ((body + per - 1) / per * per - body), 0);
                // The delimiter ends where the next start code begins.
                size_t next = 4;
                while (next + 3 <= bytes.size() && !(bytes[next] == 0 && bytes[next + 1] == 0 && bytes[next + 2] == 1)) {
                    next++;
                }
                if (next > 4 && bytes[next - 1] == 0) {
                    next--;
                }
                bytes.erase(bytes.begin(), bytes.begin() + (long)next);
            }
            // Keyed by the manifest's frame number, so a frame listed twice keeps its last entry.
            frames[(uint32_t)f.value("frame").toInt()] = {bytes, f.value("key").toBool()};
        }
        return frames;
    }

    // The sender's count of datagrams it dropped on purpose; it is 0 if the manifest lacks the
    // field.
    int droppedDatagrams()
    {
        QFile file(QString::fromStdString(m_manifest));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object().value("dropped").toInt();
    }

    // Units must be frames 1 to kFrames in order. The ASSERT on the frame number stops at the
    // first unit out of place, so later mismatches are not reported.
    void expectAllFramesIdentical(const Codec& codec, const std::vector<Received>& units)
    {
        auto frames = expectedFrames(codec);
        ASSERT_EQ(frames.size(), (size_t)kFrames);
        ASSERT_EQ(units.size(), frames.size());
        for (size_t i = 0; i < units.size(); i++) {
            const Received& r = units[i];
            ASSERT_EQ(r.frameNumber, i + 1);
            EXPECT_EQ(r.bytes, frames[r.frameNumber].expected) << "frame " << r.frameNumber;
            EXPECT_EQ(r.frameType, frames[r.frameNumber].key ? 1 : 0) << "frame " << r.frameNumber;
        }
    }

    // Each call takes a fresh snapshot, so records read at different times can differ.
    CONTROL_CALL_RECORD record()
    {
        CONTROL_CALL_RECORD r;
        controlCallRecord(&r);
        return r;
    }

    // Holds the manifest. It is made when the fixture is constructed and removed when the fixture
    // is destroyed.
    struct TempDir {
        TempDir()
        {
            char t[] = "/tmp/kivo-videostream-XXXXXX";
            m_path = mkdtemp(t) != nullptr ? t : "/tmp";
        }
        ~TempDir()
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
        const std::string& path() const { return m_path; }
        std::string m_path;
    };

    // A bare UDP socket plays the host. The helper thread waits up to 5 s for the client's first
    // ping to learn the client's address, then, if sendGarbage is set, sends the junk datagram
    // every 50 ms until told to stop. The stream must end with `error` no sooner than 9 s after
    // launch.
    void runWatchdog(int error, const char* message, bool sendGarbage)
    {
        coretest::LogCapture log;
        int host = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
        ASSERT_GE(host, 0);
        launch(kCodecs[0], portOf(host));
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            sockaddr_storage client;
            socklen_t length = sizeof(client);
            char ping[64];
            pollfd item = {host, POLLIN, 0};
            if (poll(&item, 1, 5000) <= 0 || recvfrom(host, ping, sizeof(ping), 0, (sockaddr*)&client, &length) < 0) {
                return;
            }
            // RTP and video headers whose block has no data shards.
            uint8_t junk[40] = {0x80, 0, 0x10, 0x00};
            while (sendGarbage && !stop) {
                sendto(host, junk, sizeof(junk), 0, (sockaddr*)&client, length);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        int64_t start = nowMs();
        // Waits up to 15 s. The time is measured from here for the 9 s lower bound checked below.
        bool ended = waitUntil([] { return endCount > 0; }, 15000);
        int64_t elapsed = nowMs() - start;
        // The flag is set before the join so the junk loop ends; if no ping came, the thread has
        // already returned.
        stop = true;
        sender.join();
        close(host);
        ASSERT_TRUE(ended) << log.joined();
        EXPECT_EQ(endedWith, error);
        EXPECT_GE(elapsed, 9000);
        EXPECT_TRUE(log.contains(message)) << log.joined();
        haltVideoStream();
        releaseVideoStream();
        m_launched = false;
        EXPECT_EQ(log.contains("No video traffic was ever received from the host!"), !sendGarbage);
    }

    TempDir m_dir;
    std::string m_manifest;
    bool m_launched = false;
};

// Faults the parity can always repair: every frame comes out, byte for byte.
struct RepairableCase {
    const char* name;
    std::vector<std::string> options;
    bool encrypted;
    // The taker stops this long halfway, as a decoder held up on a busy
    // machine: longer than the queue's 15 frames take to come.
    int takerStallMs = 0;
};

// At 20 ms per frame, a 500 ms stall lets 25 frames come due, but the window holds the sender to 8
// frames past the last one taken, so the queue doesn't overflow.
const RepairableCase kRepairable[] = {
    {"clean, the taker held up halfway", {}, false, 500},
    {"repairable random loss", {"--repairable-loss", "0.15", "--fec-percent", "50"}, false},
    {"several FEC blocks per frame with loss",
     {"--max-block-shards", "2", "--repairable-loss", "0.2", "--fec-percent", "50"},
     false},
    {"reordering and duplicates", {"--reorder", "0.2", "--duplicate", "0.1"}, false},
    {"encrypted with stale copies", {"--encrypt", "102132435465768798a9bacbdcedfe0f", "--stale-copies"}, true},
    {"copies from a foreign port", {"--foreign-copies"}, false},
};

TEST_P(VideoStreamLoopback, DecodeUnitsMatchTheSourceFrames)
{
    const Codec& codec = kCodecs[GetParam()];
    {
        // SetUp runs again for each case to reset the globals. Each case halts and releases its
        // stream itself, so TearDown finds nothing to end.
        for (const RepairableCase& c : kRepairable) {
            SCOPED_TRACE(std::string(codec.name) + ": " + c.name);
            SetUp();
            coretest::LogCapture log;
            VideoSender sender(pacedSenderOptions(codec, c.options));
            encryptionEnabled = c.encrypted ? HOST_ENCRYPTION_VIDEO : 0;
            launch(codec, sender.port());
            // Taken while they arrive, as a decoder would.
            auto units = takeUnits(kFrames / 2, 10000, &sender);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.takerStallMs));
            auto rest = takeUnits(kFrames - units.size(), 10000, &sender);
            units.insert(units.end(), rest.begin(), rest.end());
            EXPECT_TRUE(sender.waitDone(10000));
            haltVideoStream();
            releaseVideoStream();
            m_launched = false;
            // The counters are read after halting and releasing the stream.
            VIDEO_STREAM_COUNTERS counters;
            videoStreamCounters(&counters);

            expectAllFramesIdentical(codec, units);
            EXPECT_EQ(record().idrRequests, 0) << log.joined();
            EXPECT_EQ(record().frameLossReports, 0) << log.joined();
            EXPECT_EQ(endCount, 0);
            EXPECT_EQ(counters.undecryptableDatagrams, 0u);
            EXPECT_FALSE(log.contains("Failed to decrypt"));
            // Only the cases with repairable loss must report dropped datagrams; every other case
            // must report none.
            bool lossy = std::find(c.options.begin(), c.options.end(), "--repairable-loss") != c.options.end();
            EXPECT_EQ(droppedDatagrams() > 0, lossy);
            // Encrypted datagrams here carry a frame number, so stale copies are counted as stale
            // and never count as undecryptable, which keeps the check above at zero.
            if (c.encrypted) {
                EXPECT_GT(counters.staleEncryptedDatagrams, 0u);
            }
            if (std::string(c.name) == "copies from a foreign port") {
                EXPECT_GT(counters.foreignDatagrams, 0u);
            }
        }
    }
}

// Names each instance after its codec, not after its index.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoStreamLoopback, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return kCodecs[info.param].name; });

// Loss beyond the parity: the client asks for an invalidation range when
// the host and decoder support it and an IDR frame was decoded, else for an
// IDR frame.
TEST_F(VideoStreamLoopback, LossBeyondParityAsksForRecovery)
{
    struct Case {
        const char* name;
        bool rfi;
    } cases[] = {{"with invalidation", true}, {"without invalidation", false}};
    const Codec& codec = kCodecs[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        coretest::LogCapture log;
        hostSupportsRfi = c.rfi;
        videoCallbacks.capabilities = CAPABILITY_PULL_RENDERER | (c.rfi ? CAPABILITY_RFI_H264 : 0);
        // Bursts of 6 datagrams every 60: beyond any block's parity.
        VideoSender sender(senderOptions(codec, {"--burst-every", "60", "--burst-length", "6", "--fec-percent", "10",
                                                 "--frame-interval-ms", "5"}));
        launch(codec, sender.port());
        // Take units as they come, so an IDR frame counts as decoded.
        std::vector<Received> units;
        int64_t deadline = nowMs() + 20000;
        // For the invalidation case this loops until a frame loss report; otherwise until an IDR
        // request. A unit is taken every 20 ms or so, for up to 20 s in all, so an IDR frame
        // counts as decoded.
        while (nowMs() < deadline && (c.rfi ? record().frameLossReports == 0 : record().idrRequests == 0)) {
            auto more = takeUnits(1, 20);
            units.insert(units.end(), more.begin(), more.end());
        }
        CONTROL_CALL_RECORD r = record();
        if (c.rfi) {
            ASSERT_GT(r.frameLossReports, 0) << log.joined();
            // The first reported range must not run backwards.
            EXPECT_LE(r.ranges[0].firstFrame, r.ranges[0].lastFrame);
            EXPECT_TRUE(log.contains("RFI request")) << log.joined();
        } else {
            EXPECT_GT(r.idrRequests, 0) << log.joined();
            EXPECT_EQ(r.frameLossReports, 0);
        }
        // Some frames can't be rebuilt, so fewer than kFrames units come out.
        EXPECT_LT(units.size(), (size_t)kFrames);
        haltVideoStream();
        releaseVideoStream();
        m_launched = false;
    }
}

// The sender is unpaced and nothing takes units, so after the sender reports DONE the test waits
// up to 10 s for an IDR request.
TEST_F(VideoStreamLoopback, FullDecodeQueueAsksForIdr)
{
    const Codec& codec = kCodecs[0];
    coretest::LogCapture log;
    VideoSender sender(senderOptions(codec, {}));
    launch(codec, sender.port());
    ASSERT_TRUE(sender.waitDone(20000));
    // Nobody takes units: the 16th complete frame overflows the queue.
    ASSERT_TRUE(waitUntil([] {
        CONTROL_CALL_RECORD r;
        controlCallRecord(&r);
        return r.idrRequests > 0;
    }, 10000)) << log.joined();
    EXPECT_TRUE(log.contains("Video decode unit queue overflow")) << log.joined();
    EXPECT_GE(record().idrRequests, 1);
}

// A host that never sends video, and one whose datagrams never make a
// frame: the watchdogs end the connection.
TEST_F(VideoStreamLoopback, WatchdogEndsAConnectionWithoutVideo)
{
    runWatchdog(-100, "Terminating connection due to lack of video traffic", false);
}

TEST_F(VideoStreamLoopback, WatchdogEndsAConnectionWithoutAFrame)
{
    runWatchdog(-101, "Terminating connection due to lack of a successful video frame", true);
    // The junk datagrams reached the receiver and were counted as malformed.
    VIDEO_STREAM_COUNTERS counters;
    videoStreamCounters(&counters);
    EXPECT_GT(counters.malformedDatagrams, 0u);
}

TEST_F(VideoStreamLoopback, DatagramsUnderAnotherKeyAreDropped)
{
    const Codec& codec = kCodecs[0];
    coretest::LogCapture log;
    VideoSender sender(senderOptions(codec, {"--encrypt", "00112233445566778899aabbccddeeff"}));
    encryptionEnabled = HOST_ENCRYPTION_VIDEO;
    launch(codec, sender.port());
    ASSERT_TRUE(sender.waitDone(20000));
    ASSERT_TRUE(waitUntil([&] { return log.contains("Failed to decrypt video packet!"); }, 5000));
    // No unit may come out within 200 ms once decryption has failed.
    EXPECT_TRUE(takeUnits(1, 200).empty());
    haltVideoStream();
    releaseVideoStream();
    m_launched = false;
    VIDEO_STREAM_COUNTERS counters;
    videoStreamCounters(&counters);
    EXPECT_GT(counters.undecryptableDatagrams, 0u);
}

// Without a frame number the client cannot tell an old datagram before
// decrypting it: it decrypts every one (and the stale copies with their
// spoilt tags then fail).
TEST_F(VideoStreamLoopback, DatagramsWithoutFrameNumberAreAlwaysDecrypted)
{
    const Codec& codec = kCodecs[0];
    coretest::LogCapture log;
    VideoSender sender(pacedSenderOptions(codec, {"--encrypt", "102132435465768798a9bacbdcedfe0f", "--stale-copies",
                                                   "--zero-frame-field"}));
    encryptionEnabled = HOST_ENCRYPTION_VIDEO;
    launch(codec, sender.port());
    auto units = takeUnits(kFrames, 10000, &sender);
    EXPECT_TRUE(sender.waitDone(10000));
    haltVideoStream();
    releaseVideoStream();
    m_launched = false;
    expectAllFramesIdentical(codec, units);
    VIDEO_STREAM_COUNTERS counters;
    videoStreamCounters(&counters);
    // Without a frame number no datagram can be judged stale before decryption, so the stale
    // counter stays at zero while the failed decryptions are counted.
    EXPECT_EQ(counters.staleEncryptedDatagrams, 0u);
    EXPECT_EQ(counters.undecryptableDatagrams, (uint32_t)kFrames - 3);
    EXPECT_TRUE(log.contains("Failed to decrypt video packet!"));
}

// Reads each thread's name from its comm file under /proc/self/task; Linux cuts those names to 15
// characters.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Capabilities 0 means a pushing decoder, which must get a decode thread; pull and direct submit
// must not. The host socket only absorbs pings and never sends.
TEST_F(VideoStreamLoopback, DecodeThreadOnlyForPushingDecoders)
{
    struct Case {
        const char* name;
        int capabilities;
        bool decodeThread;
    } cases[] = {{"push", 0, true},
                 {"pull", CAPABILITY_PULL_RENDERER, false},
                 {"direct", CAPABILITY_DIRECT_SUBMIT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        videoCallbacks.capabilities = c.capabilities;
        videoCallbacks.submitDecodeUnit = [](VIDEO_FRAME_UNIT*) { return 0; };
        int host = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
        launch(kCodecs[0], portOf(host));
        // The threads exist once launch returns; they name themselves soon after.
        std::vector<std::string> names;
        auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        EXPECT_TRUE(waitUntil([&] {
            names = threadNames();
            return has("VideoRecv") && has("VideoPing") && (!c.decodeThread || has("VideoDec"));
        }, 5000));
        EXPECT_EQ(has("VideoDec"), c.decodeThread);
        haltVideoStream();
        releaseVideoStream();
        m_launched = false;
        // Re-read right after release with no wait, so the receive thread must already be gone.
        names = threadNames();
        EXPECT_FALSE(has("VideoRecv"));
        close(host);
    }
}

// Generation-3 hosts need their first-frame port reached before they send.
TEST_F(VideoStreamLoopback, OldHostLaunchFailsWithoutItsFirstFramePort)
{
    // Static so the captureless lambdas can count the calls.
    static int stops, cleanups;
    stops = cleanups = 0;
    videoCallbacks.stop = [] { stops++; };
    videoCallbacks.cleanup = [] { cleanups++; };
    hostVersionQuad[0] = 3;
    hostVersionQuad[1] = 0;
    hostVersionQuad[2] = 0;
    hostVersionQuad[3] = 0;
    negotiatedVideoFormat = VFMT_H264;
    // Nothing listens on 127.0.13.1:47996.
    remoteAddress = addressOf("127.0.13.1", 0, &remoteAddressLength);
    localAddress = addressOf("127.0.13.1", 0);
    videoPort = 47998;
    prepareVideoStream();
    // The launch must fail with this code, having called stop and cleanup once each and left no
    // receive thread.
    EXPECT_EQ(launchVideoStream(nullptr, 0), 10061);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cleanups, 1);
    auto names = threadNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), "VideoRecv"), names.end());
    releaseVideoStream();
}

// Each 20-byte ping is the 16-byte payload followed by a 32-bit counter in network byte order that
// starts at 1; two pings must each arrive within 3 s.
TEST_F(VideoStreamLoopback, PingCarriesThePayloadAndCounter)
{
    int host = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
    ASSERT_GE(host, 0);
    memcpy(videoPingPayload, "0123456789ABCDEF", 16);
    launch(kCodecs[0], portOf(host));
    uint8_t pings[2][64];
    for (int i = 0; i < 2; i++) {
        pollfd item = {host, POLLIN, 0};
        ASSERT_GT(poll(&item, 1, 3000), 0);
        ASSERT_EQ(recv(host, pings[i], sizeof(pings[i]), 0), 20);
        EXPECT_EQ(memcmp(pings[i], "0123456789ABCDEF", 16), 0);
    }
    EXPECT_EQ(ntohl(*(uint32_t*)(pings[0] + 16)), 1u);
    EXPECT_EQ(ntohl(*(uint32_t*)(pings[1] + 16)), 2u);
    close(host);
}

}   // namespace
