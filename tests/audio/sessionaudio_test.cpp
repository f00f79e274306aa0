// The session's audio path with a recording renderer: decoding into the
// renderer's buffer, channel order, the soft reset, mute, failure and the
// re-creation rhythm with its drop window.

#include "audio/audiotestutil.h"
#include "streaming/audio/sessionaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using audiotest::SdlLogCapture;
using audiotest::SineEncoder;

namespace {

// Holds counters and samples that outlive each renderer: SessionAudio deletes renderers, and this
// log keeps what they saw.
struct RendererLog {
    int created = 0;
    int destroyed = 0;
    int commits = 0;
    int pauses = 0;
    int resumes = 0;
    std::vector<int> commitSizes;
    std::vector<float> samples;
};

class RecordingRenderer : public IAudioRenderer {
public:
    // Creation and destruction are counted, so one live renderer shows as created - destroyed ==
    // 1.
    RecordingRenderer(RendererLog& log, int format) : m_log(log), m_format(format) { m_log.created++; }
    ~RecordingRenderer() override { m_log.destroyed++; }

    bool openOutput(const OPUS_STREAM_LAYOUT* layout) override
    {
        // Records the channel count; opening always succeeds.
        m_channels = layout->channelCount;
        return true;
    }
    void* acquireBuffer(int* size) override
    {
        if (noRoom) {
            return nullptr;
        }
        // A non-negative room caps the size handed out, so room 800 turns a 1920-byte request into
        // 800. The default -1 leaves the requested size alone.
        if (room >= 0) {
            *size = std::min(*size, room);
        }
        m_buffer.assign(size_t(*size), 0xAB); // stale bytes a bad decode would leave
        return m_buffer.data();
    }
    bool commitBuffer(int bytes) override
    {
        m_log.commits++;
        m_log.commitSizes.push_back(bytes);
        // Float buffers are read at 4 bytes per sample. Any other format is read as 16-bit
        // integers scaled by 1/32768, so the same tone probes work on either.
        if (m_format == kAudioSampleFormatFloat) {
            const float* f = reinterpret_cast<const float*>(m_buffer.data());
            m_log.samples.insert(m_log.samples.end(), f, f + bytes / 4);
        } else {
            const int16_t* s = reinterpret_cast<const int16_t*>(m_buffer.data());
            for (int i = 0; i < bytes / 2; i++) {
                m_log.samples.push_back(float(s[i]) / 32768.0f);
            }
        }
        // The commit is recorded even when failCommit makes it report failure.
        return !failCommit;
    }
    int capabilityFlags() override { return AUDIO_CAPABILITY_ANY_DURATION; }
    void pause() override { m_log.pauses++; }
    void resume() override { m_log.resumes++; }
    int sampleFormat() override { return m_format; }

    // Flags a test flips between packets to make the next acquire or commit fail.
    bool noRoom = false;
    bool failCommit = false;
    int room = -1;

private:
    RendererLog& m_log;
    int m_format;
    int m_channels = 0;
    std::vector<unsigned char> m_buffer;
};

// A factory whose renderers the test can reach, with a fake clock that the
// creation advances by `creationMs`.
struct Harness {
    // Every other member is declared before audio, so it exists when SessionAudio is built and its
    // lambdas capture this. Being last, audio is also destroyed first, while the log its renderers
    // write to still lives.
    explicit Harness(int format = kAudioSampleFormatFloat)
        : format(format),
          audio(
              [this](const OPUS_STREAM_LAYOUT* layout) -> IAudioRenderer* {
                  // The clock advances before the factoryWorks check, so a failed creation also
                  // costs creationMs.
                  now += creationMs;
                  if (!factoryWorks) {
                      return nullptr;
                  }
                  // The renderer is handed to SessionAudio, and last keeps a pointer so the test
                  // can set flags on the newest one.
                  auto* r = new RecordingRenderer(log, this->format);
                  // The factory opens the output itself before returning the renderer.
                  r->openOutput(layout);
                  last = r;
                  return r;
              },
              [this] { return now.load(); })
    {
    }

    // The ASSERT inside this helper ends only the helper, not the calling test.
    void init(const OPUS_STREAM_LAYOUT& layout) { ASSERT_EQ(audio.onAudioInit(AUDIO_LAYOUT_STEREO, &layout, nullptr, 0), 0); }

    void feed(SineEncoder& encoder, int packets)
    {
        for (int i = 0; i < packets; i++) {
            std::vector<unsigned char> p = encoder.nextPacket();
            audio.onAudioSample(reinterpret_cast<const char*>(p.data()), int(p.size()));
        }
    }

    int format;
    RendererLog log;
    RecordingRenderer* last = nullptr;
    // The fake clock starts at 1000 ms and moves only through creationMs and the tests themselves.
    std::atomic<uint32_t> now{1000};
    uint32_t creationMs = 0;
    bool factoryWorks = true;
    SessionAudio audio;
};

} // namespace

TEST(SessionAudio, DecodesEveryChannelInOrderForEachLayout)
{
    for (int channels : {2, 6, 8}) {
        // Format 0 stands for any non-float format, which RecordingRenderer reads as 16-bit
        // samples.
        for (int format : {kAudioSampleFormatFloat, 0}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " format " + std::to_string(format));
            Harness h(format);
            OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(channels);
            h.init(layout);
            SineEncoder encoder(layout);
            h.feed(encoder, 100);

            ASSERT_EQ(h.log.commits, 100);
            int bytesPerSample = format == kAudioSampleFormatFloat ? 4 : 2;
            // One full packet is 240 frames: 1920 bytes for stereo floats, or 3840 bytes for 8
            // channels of 16-bit samples.
            EXPECT_EQ(h.log.commitSizes.back(), 240 * channels * bytesPerSample);
            // Skip the encoder's start-up before probing the tones.
            std::vector<float> steady(h.log.samples.begin() + 20 * 240 * channels, h.log.samples.end());
            auto candidates = audiotest::channelFrequencies(channels);
            for (int c = 0; c < channels; c++) {
                // Channel c must decode into slot c, so its strongest candidate is its own tone.
                EXPECT_EQ(audiotest::strongestFrequency(steady, channels, c, 48000, candidates), c) << "channel " << c;
            }
        }
    }
}

TEST(SessionAudio, InitSucceedsWithoutRendererAndRetriesEvery200Packets)
{
    SdlLogCapture logs;
    Harness h;
    h.factoryWorks = false;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    // Init still returns 0 while the factory fails; the session runs with no renderer.
    h.init(layout);
    EXPECT_FALSE(h.audio.hasRenderer());

    SineEncoder encoder(layout);
    // Packets 1 to 199 make no creation attempt, so created stays 0 whether or not the factory
    // works.
    h.feed(encoder, 199);
    EXPECT_EQ(h.log.created, 0);
    h.factoryWorks = true;
    // Creation is retried when the packet count reaches a multiple of 200.
    h.feed(encoder, 1); // packet 200
    EXPECT_EQ(h.log.created, 1);
    EXPECT_TRUE(h.audio.hasRenderer());
    EXPECT_EQ(h.log.commits, 0); // the 200th packet itself went nowhere
    h.feed(encoder, 1);
    EXPECT_EQ(h.log.commits, 1);
    // With creationMs 0 the drop window lasts 0 ms, so it opens and ends at once.
    EXPECT_TRUE(logs.contains("Audio reinitialization took 0 ms - starting drop window"));
    EXPECT_TRUE(logs.contains("Audio drop window has ended"));
}

TEST(SessionAudio, SoftResetDropsRendererThenRecreatesWithDropWindow)
{
    SdlLogCapture logs;
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    SineEncoder encoder(layout);
    h.feed(encoder, 150);
    h.audio.requestReset();

    // The reset request is acted on at the next packet, before that packet is decoded, so packet
    // 151 is lost along with the old renderer.
    h.feed(encoder, 1); // 151: reset before decoding
    EXPECT_FALSE(h.audio.hasRenderer());
    EXPECT_EQ(h.log.destroyed, 1);
    EXPECT_EQ(h.log.commits, 150);
    EXPECT_TRUE(logs.contains("KiVo: [Audio] Performing soft audio reset (renderer+decoder reinit)"));

    h.creationMs = 40; // the re-creation takes 40 ms of the fake clock
    h.feed(encoder, 48); // 152..199
    EXPECT_EQ(h.log.created, 1);
    h.feed(encoder, 1); // 200: re-created
    EXPECT_EQ(h.log.created, 2);
    // The window lasts as long as the creation took, measured from after it: the clock moves from
    // 1000 to 1040, so packets are dropped until 1080.
    EXPECT_EQ(h.audio.dropUntilTick(), h.now.load() + 40);
    EXPECT_TRUE(logs.contains("Audio reinitialization took 40 ms - starting drop window"));

    // Packets inside the window are dropped and not counted.
    h.creationMs = 0;
    int counted = h.audio.packetCount();
    h.feed(encoder, 5);
    // Dropped packets do not advance packetCount.
    EXPECT_EQ(h.audio.packetCount(), counted);
    EXPECT_EQ(h.log.commits, 150);

    // The clock now equals the window's end, 1080, which already counts as over.
    h.now += 40; // window over
    h.feed(encoder, 1);
    EXPECT_EQ(h.audio.packetCount(), counted + 1);
    EXPECT_EQ(h.log.commits, 151);
    // dropUntilTick returns to 0 once the window has passed.
    EXPECT_EQ(h.audio.dropUntilTick(), 0u);
}

TEST(SessionAudio, MutedPacketsAreCountedButNotDecodedNorUsedForRecreation)
{
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    SineEncoder encoder(layout);
    h.feed(encoder, 10);
    h.audio.setMuted(true);
    // The reset takes effect at packet 11, so no renderer remains for the packets after it.
    h.audio.requestReset();
    h.feed(encoder, 380); // 11..390, no renderer from 11 on
    // All 390 packets are counted, but the muted ones are never decoded.
    EXPECT_EQ(h.audio.packetCount(), 390);
    EXPECT_EQ(h.log.commits, 10);
    // The count passed 200 while muted, and no creation happened there.
    EXPECT_EQ(h.log.created, 1); // not at 200 while muted
    h.audio.setMuted(false);
    h.feed(encoder, 9); // 391..399
    // After unmuting at 390, creation waits for the next multiple of 200 (400) instead of retrying
    // at once.
    EXPECT_EQ(h.log.created, 1);
    h.feed(encoder, 1); // 400
    EXPECT_EQ(h.log.created, 2);
}

TEST(SessionAudio, CommitFailureDropsRendererAndRecreatesOnTheNextMultipleOf200)
{
    SdlLogCapture logs;
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    SineEncoder encoder(layout);
    h.feed(encoder, 199);
    h.last->failCommit = true;
    // The failed commit drops the renderer, and because the count is exactly 200 a new one is
    // created in the same call.
    h.feed(encoder, 1); // 200: fails, and is re-created in the same call
    EXPECT_TRUE(logs.contains("Reinitializing audio renderer after failure"));
    EXPECT_EQ(h.log.destroyed, 1);
    EXPECT_EQ(h.log.created, 2);
    EXPECT_TRUE(h.audio.hasRenderer());

    // last now points at the second renderer.
    h.last->failCommit = true;
    h.feed(encoder, 1); // 201: fails; next try at 400
    EXPECT_FALSE(h.audio.hasRenderer());
    // Packets 202 to 399 bring no creation; packet 400 does.
    h.feed(encoder, 198);
    EXPECT_EQ(h.log.created, 2);
    h.feed(encoder, 1);
    EXPECT_EQ(h.log.created, 3);
}

TEST(SessionAudio, NoRoomOrShortRoomLosesThePacketOnly)
{
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    SineEncoder encoder(layout);
    // A null buffer loses the packet with no commit and does not drop the renderer.
    h.last->noRoom = true;
    h.feed(encoder, 3);
    EXPECT_EQ(h.log.commits, 0);
    EXPECT_TRUE(h.audio.hasRenderer());

    // Less than a packet of room: the decode cannot fit and nothing is
    // committed, but the renderer stays.
    h.last->noRoom = false;
    // 800 bytes is 100 stereo float frames, less than the 1920 bytes a 240-frame packet needs.
    h.last->room = 100 * 2 * 4;
    h.feed(encoder, 1);
    ASSERT_EQ(h.log.commits, 1);
    // The commit still happens, carrying 0 bytes.
    EXPECT_EQ(h.log.commitSizes.back(), 0);
    EXPECT_TRUE(h.audio.hasRenderer());
}

TEST(SessionAudio, CorruptPacketIsConcealedNotPlayedAsGarbage)
{
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    SineEncoder encoder(layout);
    h.feed(encoder, 20);

    // A TOC byte of code 3 with a frame count of zero is invalid.
    const char corrupt[] = {char(0xFB), 0x00, 0x11, 0x22};
    h.audio.onAudioSample(corrupt, sizeof(corrupt));
    ASSERT_EQ(h.log.commits, 21);
    // The corrupt packet is still committed at full packet size (1920 bytes).
    EXPECT_EQ(h.log.commitSizes.back(), 240 * 2 * 4);
    // The concealment's samples, never the buffer's stale 0xAB bytes.
    std::vector<float> last(h.log.samples.end() - 480, h.log.samples.end());
    // Every sample of the last stereo packet (480 floats) must be finite and within ±1.
    for (float s : last) {
        ASSERT_TRUE(std::isfinite(s));
        ASSERT_LE(std::fabs(s), 1.0f);
    }
    // Decoding carries on normally after the corrupt packet.
    h.feed(encoder, 5);
    EXPECT_EQ(h.log.commits, 26);
    EXPECT_TRUE(h.audio.hasRenderer());
}

TEST(SessionAudio, DecoderCreationFailureDropsTheRenderer)
{
    SdlLogCapture logs;
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    layout.streams = 0; // no stream cannot be decoded
    h.init(layout);
    EXPECT_FALSE(h.audio.hasRenderer());
    // The renderer is created first and destroyed once the decoder cannot be made.
    EXPECT_EQ(h.log.created, 1);
    EXPECT_EQ(h.log.destroyed, 1);
    EXPECT_TRUE(logs.contains("Failed to create decoder: "));
}

TEST(SessionAudio, PauseAndResumeReachTheLiveRendererWhileItIsReplaced)
{
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    h.init(layout);
    h.audio.pause();
    h.audio.resume();
    // Without a second thread, each call reaches the live renderer exactly once.
    EXPECT_EQ(h.log.pauses, 1);
    EXPECT_EQ(h.log.resumes, 1);

    // The control-stream thread pauses and resumes while the audio thread
    // keeps resetting and re-creating the renderer.
    std::atomic<bool> done{false};
    // Pauses and resumes on a second thread while this thread resets and feeds, so the calls meet
    // a renderer that is being swapped.
    std::thread control([&] {
        while (!done.load()) {
            h.audio.pause();
            h.audio.resume();
        }
    });
    SineEncoder encoder(layout);
    for (int i = 0; i < 1000; i++) {
        // Resets every seventh packet. Re-creation comes only at counts that are multiples of 200,
        // so 1000 packets give several creations.
        if (i % 7 == 0) {
            h.audio.requestReset();
        }
        h.feed(encoder, 1);
    }
    done = true;
    control.join();
    EXPECT_GE(h.log.created, 5);
    // Every renderer made has been destroyed, except a live one; none is destroyed twice.
    EXPECT_EQ(h.log.created - h.log.destroyed, h.audio.hasRenderer() ? 1 : 0);
}

TEST(SessionAudio, CleanupDropsRendererAndDecoder)
{
    Harness h;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(6);
    h.init(layout);
    EXPECT_TRUE(h.audio.hasRenderer());
    // activeLayout reports the 6-channel layout that init received.
    EXPECT_EQ(h.audio.activeLayout().channelCount, 6);
    h.audio.onAudioCleanup();
    EXPECT_FALSE(h.audio.hasRenderer());
    EXPECT_EQ(h.log.destroyed, 1);
    // A second cleanup finds nothing left to destroy.
    h.audio.onAudioCleanup();
    EXPECT_EQ(h.log.destroyed, 1);
}
