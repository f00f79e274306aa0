// The libsoundio renderer: its layout choice and channel map as tables, and
// real playback into a private PulseAudio daemon whose null sinks are
// recorded by parec, so the channel order on the device is what is checked;
// the same for the renderer chosen when none is named.
// PulseAudio offers every standard layout on every sink and remixes what
// does not match, so the playback cases use streams the sink can carry.

#include "audio/audiotestutil.h"
#include "audio/pulsedaemon.h"
#include "streaming/audio/sdlaudiorenderer.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/audio/soundioaudiorenderer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using audiotest::MonitorRecorder;
using audiotest::NullSink;
using audiotest::PulseDaemon;
using audiotest::SdlLogCapture;
using audiotest::SineEncoder;

namespace {

SoundIoChannelLayout layoutOf(std::initializer_list<SoundIoChannelId> ids, const char* name = nullptr)
{
    SoundIoChannelLayout layout{};
    layout.name = name;
    for (SoundIoChannelId id : ids) {
        layout.channels[layout.channel_count++] = id;
    }
    return layout;
}

const SoundIoChannelLayout kStereo = layoutOf({SoundIoChannelIdFrontLeft, SoundIoChannelIdFrontRight}, "Stereo");
const SoundIoChannelLayout kBack51 = layoutOf({SoundIoChannelIdFrontLeft, SoundIoChannelIdFrontRight,
                                              SoundIoChannelIdFrontCenter, SoundIoChannelIdLfe,
                                              SoundIoChannelIdBackLeft, SoundIoChannelIdBackRight},
                                             "5.1 (back)");
const SoundIoChannelLayout kSide51 = layoutOf({SoundIoChannelIdFrontLeft, SoundIoChannelIdFrontRight,
                                              SoundIoChannelIdFrontCenter, SoundIoChannelIdLfe,
                                              SoundIoChannelIdSideLeft, SoundIoChannelIdSideRight},
                                             "5.1");
const SoundIoChannelLayout k71 = layoutOf({SoundIoChannelIdFrontLeft, SoundIoChannelIdFrontRight,
                                          SoundIoChannelIdFrontCenter, SoundIoChannelIdLfe,
                                          SoundIoChannelIdBackLeft, SoundIoChannelIdBackRight,
                                          SoundIoChannelIdSideLeft, SoundIoChannelIdSideRight},
                                         "7.1");
const SoundIoChannelLayout kMono = layoutOf({SoundIoChannelIdFrontCenter}, "Mono");

const NullSink kStereoSink{"kivo-stereo", "front-left,front-right"};
const NullSink kBack51Sink{"kivo-back51", "front-left,front-right,front-center,lfe,rear-left,rear-right"};
const NullSink kSide51Sink{"kivo-side51", "front-left,front-right,front-center,lfe,side-left,side-right"};
const NullSink k71Sink{"kivo-71", "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"};

} // namespace

TEST(SoundIoLayout, ScoresFavourTheStreamsOwnChannels)
{
    struct Case {
        const SoundIoChannelLayout* layout;
        int streamChannels;
        int score;
    };
    const Case cases[] = {
        {&kStereo, 2, 54},  {&kStereo, 1, 49},  {&kMono, 2, 50},    {&k71, 2, 48}, // 50 + 4 - 6
        {&kBack51, 6, 62},  {&kSide51, 6, 60},  {&kStereo, 6, 54},  {&k71, 6, 62}, // 50+4+4+4+2-2
        {&k71, 8, 62},      {&kBack51, 8, 60},  {&kSide51, 8, 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SoundIoAudioRenderer::layoutScore(*c.layout, c.streamChannels), c.score)
            << c.layout->name << " for " << c.streamChannels << " channels";
    }
}

TEST(SoundIoLayout, ChoiceKeepsTheCurrentLayoutUnlessAnotherScoresHigher)
{
    const SoundIoChannelLayout offered[] = {kStereo, kSide51, kBack51};
    // A 5.1 stream: the back variant (62) beats the side one (60).
    EXPECT_EQ(SoundIoAudioRenderer::chooseLayout(&kStereo, offered, 3, 6), &offered[2]);
    // Ties keep the earlier: the current stereo layout for a stereo stream.
    EXPECT_EQ(SoundIoAudioRenderer::chooseLayout(&kStereo, offered, 3, 2), &kStereo);
    // Only the side variant on offer: it is chosen for a 5.1 stream.
    EXPECT_EQ(SoundIoAudioRenderer::chooseLayout(&kStereo, &offered[1], 1, 6), &offered[1]);
}

TEST(SoundIoLayout, SideChannelsCarryTheStreamsSurroundChannels)
{
    struct Case {
        SoundIoChannelLayout layout;
        int streamChannels;
        std::vector<int> sourceIndex; // per device channel, id - 1
    };
    const Case cases[] = {
        {kSide51, 6, {0, 1, 2, 3, 4, 5}},
        {kBack51, 6, {0, 1, 2, 3, 4, 5}},
        {k71, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {kSide51, 8, {0, 1, 2, 3, 6, 7}},
        {kSide51, 2, {0, 1, 2, 3, 9, 10}}, // untouched: ids beyond the stream play silence
    };
    for (const Case& c : cases) {
        SoundIoChannelLayout layout = c.layout;
        SoundIoAudioRenderer::remapSideChannels(layout, c.streamChannels);
        std::vector<int> sources;
        for (int i = 0; i < layout.channel_count; i++) {
            sources.push_back(int(layout.channels[i]) - 1);
        }
        EXPECT_EQ(sources, c.sourceIndex) << c.layout.name << " for " << c.streamChannels;
    }
}

TEST(SoundIoLayout, RingBufferHoldsTheTargetLatencyInWholePackets)
{
    EXPECT_DOUBLE_EQ(SoundIoAudioRenderer::packetDurationSeconds(240, 48000), 0.005);
    EXPECT_DOUBLE_EQ(SoundIoAudioRenderer::packetDurationSeconds(480, 48000), 0.010);
    EXPECT_DOUBLE_EQ(SoundIoAudioRenderer::packetDurationSeconds(100, 48000), 0.002);
    EXPECT_EQ(SoundIoAudioRenderer::ringBufferPackets(0.005, true), 3);  // 0.015 s
    EXPECT_EQ(SoundIoAudioRenderer::ringBufferPackets(0.010, true), 2);  // ceil(1.5)
    EXPECT_EQ(SoundIoAudioRenderer::ringBufferPackets(0.020, true), 2);  // at least two
    EXPECT_EQ(SoundIoAudioRenderer::ringBufferPackets(0.005, false), 6); // 0.03 s
    EXPECT_EQ(SoundIoAudioRenderer::ringBufferPackets(0.010, false), 3);
}

namespace {

class SoundIoPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TW_AUDIO", "libsoundio", 1);
        // No JACK server is wanted here.
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override { unsetenv("TW_AUDIO"); }

    // Plays `packets` packets of the tones in real time through the session's
    // audio path.
    static void play(SessionAudio& audio, SineEncoder& encoder, int packets)
    {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < packets; i++) {
            std::vector<unsigned char> p = encoder.nextPacket();
            audio.onAudioSample(reinterpret_cast<const char*>(p.data()), int(p.size()));
            next += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    }

    // Plays up to the next 200th packet, where the session re-creates its
    // renderer, then past the drop window (as long as the re-creation took,
    // at least the renderer's half-second settling time); the stereo tones
    // must be heard on the recorded sink.
    static void expectRecreatedAndPlaying(SessionAudio& audio, SineEncoder& encoder, MonitorRecorder& recorder)
    {
        play(audio, encoder, 200 - audio.packetCount() % 200);
        ASSERT_TRUE(audio.hasRenderer());
        play(audio, encoder, 250);
        std::vector<float> recorded = recorder.stop();
        auto candidates = audiotest::channelFrequencies(2);
        EXPECT_EQ(audiotest::strongestFrequency(recorded, 2, 0, 48000, candidates), 0);
        EXPECT_EQ(audiotest::strongestFrequency(recorded, 2, 1, 48000, candidates), 1);
    }

    // Opens the session's audio for a host layout of `streamChannels` on the
    // daemon's default sink `sink`, plays 100 packets of the tones and
    // leaves what the sink's monitor recorded in `recorded`; `declared`, when
    // given, receives half-way through the channel maps that this process's
    // playback streams declared.
    static void playInto(const PulseDaemon& daemon, const NullSink& sink, int streamChannels,
                         std::vector<float>& recorded, std::vector<std::string>* declared = nullptr)
    {
        MonitorRecorder recorder(daemon, sink);
        ASSERT_TRUE(recorder.running());
        SessionAudio audio;
        OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(streamChannels);
        ASSERT_EQ(audio.onAudioInit(0, &layout, nullptr, 0), 0);
        ASSERT_TRUE(audio.hasRenderer());
        SineEncoder encoder(layout);
        play(audio, encoder, 50);
        if (declared != nullptr) {
            *declared = daemon.playbackChannelMaps(getpid());
        }
        play(audio, encoder, 50);
        recorded = recorder.stop();
    }

    // Each channel of the sink heard the stream channel `expected` names
    // for it (-1: silence).
    static void expectHeard(const std::vector<float>& recorded, const NullSink& sink, int streamChannels,
                            const std::vector<int>& expected)
    {
        const int deviceChannels = sink.channels();
        ASSERT_GT(recorded.size(), size_t(deviceChannels) * 48000 / 5) << "too little was recorded";
        auto candidates = audiotest::channelFrequencies(streamChannels);
        for (int j = 0; j < deviceChannels; j++) {
            EXPECT_EQ(audiotest::strongestFrequency(recorded, deviceChannels, j, 48000, candidates), expected[size_t(j)])
                << "device channel " << j;
        }
    }
};

} // namespace

TEST_F(SoundIoPlaybackTest, EachChannelReachesItsSpeaker)
{
    struct Case {
        int streamChannels;
        const NullSink* sink;
        std::vector<int> expected; // stream channel heard per device channel, -1 silent
    };
    const Case cases[] = {
        {2, &kStereoSink, {0, 1}},
        {6, &kBack51Sink, {0, 1, 2, 3, 4, 5}},
        {6, &kSide51Sink, {0, 1, 2, 3, 4, 5}},
        {8, &k71Sink, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.streamChannels) + " channels on " + c.sink->name);
        PulseDaemon daemon;
        std::string problem = daemon.start({*c.sink});
        ASSERT_TRUE(problem.empty()) << problem;

        SdlLogCapture logs;
        std::vector<float> recorded;
        ASSERT_NO_FATAL_FAILURE(playInto(daemon, *c.sink, c.streamChannels, recorded));
        EXPECT_TRUE(logs.contains("Audio backend: PulseAudio"));
        EXPECT_TRUE(logs.contains("Audio buffer size: 0.030000 seconds"));
        EXPECT_FALSE(logs.contains("No compatible channel layouts found"));
        EXPECT_TRUE(logs.contains("Audio latency: "));
        expectHeard(recorded, *c.sink, c.streamChannels, c.expected);
    }
}

// With no renderer named in "TW_AUDIO" and SDL on its PulseAudio driver,
// every channel of the host's layout reaches the speaker of its name: the
// playback stream declares the stream's own channel order, and each
// channel's tone is recorded on the sink's channel of that position (for
// 7.1 the side channels on the side speakers, not in front).
class DefaultOutputPlaybackTest : public SoundIoPlaybackTest {
protected:
    void SetUp() override
    {
        SoundIoPlaybackTest::SetUp();
        unsetenv("TW_AUDIO");
        unsetenv("SDL_AUDIODRIVER");
    }
};

TEST_F(DefaultOutputPlaybackTest, EachChannelReachesTheSpeakerOfItsName)
{
    struct Case {
        int streamChannels;
        const NullSink* sink;
    };
    const Case cases[] = {
        {2, &kStereoSink},
        {6, &kBack51Sink},
        {8, &k71Sink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.streamChannels) + " channels on " + c.sink->name);
        PulseDaemon daemon;
        std::string problem = daemon.start({*c.sink});
        ASSERT_TRUE(problem.empty()) << problem;

        std::vector<std::string> declared;
        std::vector<float> recorded;
        ASSERT_NO_FATAL_FAILURE(playInto(daemon, *c.sink, c.streamChannels, recorded, &declared));
        // The sinks' maps are in the stream's own order.
        EXPECT_EQ(declared, std::vector<std::string>{c.sink->channelMap});
        std::vector<int> inOrder(size_t(c.streamChannels));
        std::iota(inOrder.begin(), inOrder.end(), 0);
        expectHeard(recorded, *c.sink, c.streamChannels, inOrder);
    }
}

TEST_F(SoundIoPlaybackTest, DefaultSinkChangeRecreatesOnTheNewDevice)
{
    PulseDaemon daemon;
    NullSink first{"kivo-first", "front-left,front-right"};
    NullSink second{"kivo-second", "front-left,front-right"};
    std::string problem = daemon.start({first, second});
    ASSERT_TRUE(problem.empty()) << problem;

    SdlLogCapture logs;
    SessionAudio audio;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    ASSERT_EQ(audio.onAudioInit(0, &layout, nullptr, 0), 0);
    ASSERT_TRUE(audio.hasRenderer());
    SineEncoder encoder(layout);
    play(audio, encoder, 20);
    ASSERT_EQ(daemon.pactl("set-default-sink " + second.name), 0);

    // The change reaches the renderer at a commit; the session drops it and
    // builds a new one at the next 200th packet.
    MonitorRecorder recorder(daemon, second);
    logs.clear();
    for (int i = 0; i < 400 && audio.hasRenderer(); i++) {
        play(audio, encoder, 1);
    }
    EXPECT_TRUE(logs.contains("Default audio output device changed"));
    ASSERT_TRUE(logs.contains("Reinitializing audio renderer after failure"));
    ASSERT_FALSE(audio.hasRenderer());
    logs.clear();
    expectRecreatedAndPlaying(audio, encoder, recorder);
    EXPECT_TRUE(logs.contains("Audio reinitialization took "));
}

TEST_F(SoundIoPlaybackTest, LostSoundServerIsReplacedByTheNextOne)
{
    auto daemon = std::make_unique<PulseDaemon>();
    std::string problem = daemon->start({kStereoSink});
    ASSERT_TRUE(problem.empty()) << problem;

    SdlLogCapture logs;
    SessionAudio audio;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    ASSERT_EQ(audio.onAudioInit(0, &layout, nullptr, 0), 0);
    SineEncoder encoder(layout);
    play(audio, encoder, 10);

    // The sound server dies: the stream fails (the output error or the
    // backend's disconnect, whichever libsoundio reports first) and the next
    // commit drops the renderer.
    daemon->kill();
    for (int i = 0; i < 400 && audio.hasRenderer(); i++) {
        play(audio, encoder, 1);
    }
    ASSERT_FALSE(audio.hasRenderer());
    EXPECT_TRUE(logs.contains("Audio rendering error: ") || logs.contains("Audio backend disconnected: "));
    EXPECT_TRUE(logs.contains("Reinitializing audio renderer after failure"));

    // A new server comes up; the session's next re-creation plays on it.
    daemon = std::make_unique<PulseDaemon>();
    problem = daemon->start({kStereoSink});
    ASSERT_TRUE(problem.empty()) << problem;
    MonitorRecorder recorder(*daemon, kStereoSink);
    expectRecreatedAndPlaying(audio, encoder, recorder);
}

// Which renderer the session's factory picks, by "TW_AUDIO".
TEST(AudioOutputChoice, FollowsTheVariableCaseInsensitively)
{
    PulseDaemon daemon;
    std::string problem = daemon.start({kStereoSink});
    ASSERT_TRUE(problem.empty()) << problem;
    setenv("JACK_NO_START_SERVER", "1", 1);

    enum Kind { None, Sdl, SoundIo };
    struct Case {
        const char* variable; // null: unset
        const char* sdlDriver;
        Kind expected;
        const char* logged;
    };
    const Case cases[] = {
        {nullptr, "dummy", Sdl, nullptr},
        {"", "dummy", Sdl, nullptr},
        {"", "no-such-driver", SoundIo, "Failed to open audio device: "},
        {nullptr, "no-such-driver", SoundIo, "Failed to open audio device: "},
        {"sdl", "dummy", Sdl, nullptr},
        {"SDL", "dummy", Sdl, nullptr},
        {"libsoundio", "dummy", SoundIo, nullptr},
        {"LibSoundIO", "dummy", SoundIo, nullptr},
        {"sdl", "no-such-driver", None, "Failed to open audio device: "},
        {"Pulse", "dummy", None, "Unknown audio backend: Pulse"},
        {" sdl", "dummy", None, "Unknown audio backend:  sdl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TW_AUDIO=") + (c.variable ? c.variable : "(unset)") + " SDL driver " + c.sdlDriver);
        if (c.variable) {
            setenv("TW_AUDIO", c.variable, 1);
        } else {
            unsetenv("TW_AUDIO");
        }
        setenv("SDL_AUDIODRIVER", c.sdlDriver, 1);
        SdlLogCapture logs;
        OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
        std::unique_ptr<IAudioRenderer> renderer(SessionAudio::makeAudioOutput(&layout));
        Kind kind = !renderer                                                  ? None
                    : dynamic_cast<SdlAudioRenderer*>(renderer.get()) != nullptr ? Sdl
                                                                                 : SoundIo;
        EXPECT_EQ(kind, c.expected);
        if (c.logged) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
    }

    // Probes open a real device and report its renderer's capabilities.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("TW_AUDIO", "sdl", 1);
    EXPECT_EQ(SessionAudio::probeAudioOutputCaps(AUDIO_LAYOUT_STEREO), AUDIO_CAPABILITY_ANY_DURATION);
    EXPECT_TRUE(SessionAudio::canOpenAudioOutput(AUDIO_LAYOUT_5_1));
    setenv("TW_AUDIO", "libsoundio", 1);
    EXPECT_EQ(SessionAudio::probeAudioOutputCaps(AUDIO_LAYOUT_7_1), CAPABILITY_DIRECT_SUBMIT);
    setenv("TW_AUDIO", "nothing", 1);
    EXPECT_EQ(SessionAudio::probeAudioOutputCaps(AUDIO_LAYOUT_STEREO), 0);
    EXPECT_FALSE(SessionAudio::canOpenAudioOutput(AUDIO_LAYOUT_STEREO));
    unsetenv("TW_AUDIO");
    unsetenv("SDL_AUDIODRIVER");
}

// No sound server and no sound card: the renderer cannot open, and whatever
// the process holds on descriptor 0 (here a pipe, as the launcher's command
// pipe is) is still there afterwards, attempt after attempt.
TEST(AudioOutputChoice, NoDeviceAtAllLeavesTheProcessDescriptorsAlone)
{
    char runtime[] = "/tmp/kivo-nosound-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    const std::string clientConf = std::string(runtime) + "/client.conf";
    FILE* conf = fopen(clientConf.c_str(), "w");
    ASSERT_NE(conf, nullptr);
    fputs("autospawn = no\n", conf);
    fclose(conf);
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    unsetenv("PULSE_SERVER");
    setenv("PULSE_CLIENTCONFIG", clientConf.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("TW_AUDIO", "libsoundio", 1);

    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    struct stat held {};
    ASSERT_EQ(fstat(STDIN_FILENO, &held), 0);

    SdlLogCapture logs;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    for (int attempt = 0; attempt < 3; attempt++) {
        std::unique_ptr<IAudioRenderer> renderer(SessionAudio::makeAudioOutput(&layout));
        EXPECT_EQ(renderer, nullptr);
        struct stat now {};
        EXPECT_EQ(fstat(STDIN_FILENO, &now), 0) << "attempt " << attempt;
        EXPECT_TRUE(now.st_dev == held.st_dev && now.st_ino == held.st_ino) << "attempt " << attempt;
    }
    // The library got as far as its fallback backend.
    EXPECT_EQ(logs.count("Audio backend: Dummy"), 3);

    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    close(ends[0]);
    close(ends[1]);
    unsetenv("TW_AUDIO");
    unsetenv("PULSE_CLIENTCONFIG");
    if (savedRuntime.empty()) {
        unsetenv("XDG_RUNTIME_DIR");
    } else {
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }
    unlink(clientConf.c_str());
    rmdir(runtime);
}

TEST(AudioOutputChoice, UnknownBackendIsReportedAtInitAndAtEveryRetry)
{
    setenv("TW_AUDIO", "speakers", 1);
    SdlLogCapture logs;
    SessionAudio audio;
    OPUS_STREAM_LAYOUT layout = audiotest::hostLayout(2);
    EXPECT_EQ(audio.onAudioInit(0, &layout, nullptr, 0), 0);
    EXPECT_EQ(logs.count("Unknown audio backend: speakers"), 1);
    SineEncoder encoder(layout);
    for (int i = 0; i < 400; i++) {
        std::vector<unsigned char> p = encoder.nextPacket();
        audio.onAudioSample(reinterpret_cast<const char*>(p.data()), int(p.size()));
    }
    EXPECT_EQ(logs.count("Unknown audio backend: speakers"), 3); // init, 200, 400
    unsetenv("TW_AUDIO");
}
