// The SDL renderer on SDL's own drivers: "disk" writes what is played to a
// file (read back and probed for each channel's tone), "dummy" plays nowhere
// at the device's pace, which lets the queue limits be checked.

#include "audio/audiotestutil.h"
#include "streaming/audio/sdlaudiorenderer.h"
#include "streaming/audio/sessionaudio.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using audiotest::SdlLogCapture;
using audiotest::SineEncoder;

namespace {

// The fixture runs each test on SDL's dummy driver unless the test sets another driver.
class SdlAudioRendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("TW_AUDIO");
        // The queued-audio source is static on SdlAudioRenderer, so it is cleared before and after
        // each test to keep one test's hook out of the next.
        SdlAudioRenderer::setQueuedAudioSource(nullptr);
    }
    void TearDown() override
    {
        SdlAudioRenderer::setQueuedAudioSource(nullptr);
        // Clears the disk driver's variables so a later disk test does not inherit this test's
        // file or delay.
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
    }

    // Commits one packet of recognisable samples.
    static bool commitPacket(SdlAudioRenderer& renderer)
    {
        // Asks for exactly one packet; a renderer that hands back less room fails the expectation
        // below.
        int size = renderer.frameSize();
        void* buffer = renderer.acquireBuffer(&size);
        EXPECT_EQ(size, renderer.frameSize());
        std::memset(buffer, 0x3c, size_t(size));
        return renderer.commitBuffer(size);
    }

    static int queuedPackets(const SdlAudioRenderer& renderer)
    {
        // Counts whole packets in SDL's queue, in units of frameSize bytes; a partial packet is
        // truncated.
        return int(SDL_GetQueuedAudioSize(renderer.deviceId()) / Uint32(renderer.frameSize()));
    }
};

// Milliseconds that fakeCoreQueue reports as the core's own queue; the tests set it before each
// commit.
int s_coreQueuedMs = 0;
int fakeCoreQueue()
{
    return s_coreQueuedMs;
}

} // namespace

TEST_F(SdlAudioRendererTest, RequestsThreePacketsOfAtLeast480Frames)
{
    struct Case {
        int samplesPerFrame;
        int channels;
        const char* desired;
        int frameSize;
    };
    // The desired buffer is three packets but at least 480 frames. For 240-frame stereo packets,
    // 3×240=720 frames, and 720×2×4 gives 5760 bytes. For 100-frame packets, 300 is raised to 480,
    // giving 3840 bytes. For 480 frames of 6 channels, 1440×6×4 gives 34560 bytes. frameSize is
    // one packet of floats, for example 240×2×4=1920.
    const Case cases[] = {
        {240, 2, "Desired audio buffer: 720 samples (5760 bytes)", 1920},
        {100, 2, "Desired audio buffer: 480 samples (3840 bytes)", 800},
        {480, 6, "Desired audio buffer: 1440 samples (34560 bytes)", 11520},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desired);
        // The capture is created before the renderer, so the log lines from opening land in it.
        SdlLogCapture logs;
        SdlAudioRenderer renderer;
        OPUS_STREAM_LAYOUT layout{};
        layout.sampleRate = 48000;
        layout.channelCount = c.channels;
        layout.samplesPerFrame = c.samplesPerFrame;
        ASSERT_TRUE(renderer.openOutput(&layout));
        EXPECT_EQ(renderer.frameSize(), c.frameSize);
        EXPECT_TRUE(logs.contains(c.desired));
        EXPECT_TRUE(logs.contains("Obtained audio buffer: "));
        EXPECT_TRUE(logs.contains("SDL audio driver: dummy"));
        EXPECT_EQ(renderer.capabilityFlags(), AUDIO_CAPABILITY_ANY_DURATION);
        EXPECT_EQ(renderer.sampleFormat(), kAudioSampleFormatFloat);
    }
}

TEST_F(SdlAudioRendererTest, OpenFailsWithTheDriversReason)
{
    // An unknown driver name makes SDL's audio init fail, and the renderer logs both the init
    // failure and the open failure.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    SdlLogCapture logs;
    SdlAudioRenderer renderer;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    EXPECT_FALSE(renderer.openOutput(&layout));
    EXPECT_TRUE(logs.contains("SDL_InitSubSystem(SDL_INIT_AUDIO) failed: "));
    EXPECT_TRUE(logs.contains("Failed to open audio device: "));
}

TEST_F(SdlAudioRendererTest, QueueLimitsDropWaitAndQueue)
{
    SdlAudioRenderer renderer;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    ASSERT_TRUE(renderer.openOutput(&layout));
    // Hold playback so the queue only grows.
    SDL_PauseAudioDevice(renderer.deviceId(), 1);

    // An empty commit (failed decode) queues nothing.
    EXPECT_TRUE(renderer.commitBuffer(0));
    EXPECT_EQ(SDL_GetQueuedAudioSize(renderer.deviceId()), 0u);

    // The core's own queue behind by more than 30 ms: dropped, not queued.
    SdlAudioRenderer::setQueuedAudioSource(fakeCoreQueue);
    // One millisecond over the 30 ms limit: the packet is dropped, yet the commit still reports
    // success.
    s_coreQueuedMs = 31;
    EXPECT_TRUE(commitPacket(renderer));
    EXPECT_EQ(queuedPackets(renderer), 0);
    // Exactly 30 ms is within the limit, so the packet queues.
    s_coreQueuedMs = 30;
    EXPECT_TRUE(commitPacket(renderer));
    EXPECT_EQ(queuedPackets(renderer), 1);

    // Up to ten queued packets: queued at once. With eleven the commit waits
    // (at most 100 ms) and then queues anyway.
    for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(commitPacket(renderer));
    }
    // The packet from the 30 ms case plus ten more gives 11 packets in the queue.
    EXPECT_EQ(queuedPackets(renderer), 11);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(commitPacket(renderer));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(queuedPackets(renderer), 12);
    // The bound sits below the 100 ms wait, which shows the commit blocked before queueing.
    EXPECT_GE(waited, std::chrono::milliseconds(90)) << "the commit should have waited for room";

    // The host's silence throws the stale queue away; resuming starts clean.
    renderer.pause();
    // pause() empties SDL's queue as well as halting playback.
    EXPECT_EQ(SDL_GetQueuedAudioSize(renderer.deviceId()), 0u);
    renderer.resume();
    EXPECT_EQ(SDL_GetQueuedAudioSize(renderer.deviceId()), 0u);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(renderer.deviceId()), SDL_AUDIO_PLAYING);
}

TEST_F(SdlAudioRendererTest, StoppedDeviceFailsTheCommit)
{
    // Writing to a full disk stops SDL's disk device.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // Writes to /dev/full fail, which stops the disk device.
    setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
    SdlAudioRenderer renderer;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    ASSERT_TRUE(renderer.openOutput(&layout));
    // The device stops on SDL's own thread, so the test polls for up to 10 s for the status to
    // change.
    ASSERT_TRUE(audiotest::waitUntil([&] { return SDL_GetAudioDeviceStatus(renderer.deviceId()) == SDL_AUDIO_STOPPED; },
                        std::chrono::seconds(10)));
    EXPECT_FALSE(commitPacket(renderer));
}

TEST_F(SdlAudioRendererTest, PlaysEachLayoutWithItsChannelsInOrder)
{
    for (int channels : {2, 6, 8}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        // mkstemp creates a unique file. Its descriptor is closed at once, and only the path is
        // handed to SDL.
        char path[] = "/tmp/kivo-sdl-disk-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path, 1);
        // Set before SessionAudio picks its renderer, so the session plays through SDL and the
        // disk file.
        setenv("TW_AUDIO", "SDL", 1);

        {
            // Scoped so the session is destroyed before the file is read back below.
            SessionAudio audio;
            OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(channels);
            ASSERT_EQ(audio.onAudioInit(AUDIO_LAYOUT_STEREO, &layout, nullptr, 0), 0);
            ASSERT_TRUE(audio.hasRenderer());
            SineEncoder encoder(layout);
            // 120 packets of 240 frames at 48 kHz make 600 ms of audio.
            for (int i = 0; i < 120; i++) { // 600 ms
                std::vector<unsigned char> p = encoder.nextPacket();
                audio.onAudioSample(reinterpret_cast<const char*>(p.data()), int(p.size()));
            }
            ASSERT_TRUE(audiotest::waitUntil(
                [&] {
                    std::ifstream in(path, std::ios::binary | std::ios::ate);
                    // Waits until the file holds 100 packets of float samples; for stereo that is
                    // 100×240×2×4=192000 bytes.
                    return in.tellg() >= std::streamoff(100 * 240 * channels * 4);
                },
                std::chrono::seconds(10)));
        }

        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(path);
        // The file holds raw 32-bit floats; any trailing partial sample is dropped.
        std::vector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        // Skip the start (silence and the encoder's ramp-up).
        size_t skip = size_t(30 * 240 * channels);
        // Skips 30 packets (150 ms) and requires at least 40 more after them; for stereo that skip
        // is 14400 floats.
        ASSERT_GT(samples.size(), skip + size_t(40 * 240 * channels));
        std::vector<float> steady(samples.begin() + long(skip), samples.end());
        auto candidates = audiotest::channelFrequencies(channels);
        for (int c = 0; c < channels; c++) {
            // Each channel must carry its own tone, so a swapped or remixed channel fails here.
            EXPECT_EQ(audiotest::strongestFrequency(steady, channels, c, 48000, candidates), c) << "channel " << c;
        }
    }
    // SetUp clears it again before every test as well.
    unsetenv("TW_AUDIO");
}
