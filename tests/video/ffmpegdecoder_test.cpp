// The FFmpeg decoder: the embedded test frames, the choice of decoder and
// renderers with scripted renderers, and the decoding thread's counters
// against a fake core.

#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/testframes.h"

#include "videotestutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <thread>

using namespace videotest;

namespace {

// Each test starts SDL's event subsystem with an empty event queue and with the three decoder hint
// variables and DECODER_CAPS cleared. A value left behind by the shell or by an earlier test that
// stopped at a failed ASSERT therefore cannot change which decoder is picked.
class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        // resetEvents counts queued SDL_RENDER_DEVICE_RESET events, so a stale event from an
        // earlier test would shift that count.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        for (const char* name : {"H264_DECODER_HINT", "HEVC_DECODER_HINT", "AV1_DECODER_HINT", "DECODER_CAPS"}) {
            unsetenv(name);
        }
    }
    void TearDown() override { SDL_Quit(); }

    // Factories whose renderers follow `sdl` and `plvk` (none when unset);
    // hardware backends come from `hardware` (none when unset).
    RendererFactories factories(std::optional<RendererScript> sdl, std::optional<RendererScript> plvk = {},
                                std::function<IFFmpegRenderer*(const AVCodecHWConfig*, int)> hardware = {})
    {
        RendererFactories f;
        // Every hardware query is recorded with its configuration and pass, even when no
        // `hardware` factory was given. Tests can then check whether the hardware configurations
        // were walked at all, and on which pass.
        f.forDeviceType = [this, hardware](const AVCodecHWConfig* config, int pass) -> IFFmpegRenderer* {
            deviceTypeCalls.emplace_back(config, pass);
            return hardware ? hardware(config, pass) : nullptr;
        };
        // The lambda reads `sdlLog` through `this` when it is called, not when it is built. Each
        // call makes a fresh ScriptedRenderer writing into that shared log, so creations and
        // initialisations of one kind add up across renderers.
        f.makeSdl = [this, sdl]() -> IFFmpegRenderer* {
            return sdl ? new ScriptedRenderer(*sdl, sdlLog) : nullptr;
        };
        f.makePlVk = [this, plvk]() -> IFFmpegRenderer* {
            return plvk ? new ScriptedRenderer(*plvk, plvkLog) : nullptr;
        };
        // Pacer hooks get fixed answers: a 60 Hz display and a wake call that always reports
        // success.
        f.pacerHooks.displayHz = 60;
        f.pacerHooks.wakeMainThread = [] { return true; };
        return f;
    }

    // Builds 1080p60 stream parameters for the given format and decoder selection. Every other
    // field stays zero from value-initialisation.
    static DECODER_PARAMETERS params(int videoFormat, int selection)
    {
        DECODER_PARAMETERS p{};
        p.videoDecoderSelection = selection;
        p.videoFormat = videoFormat;
        p.width = 1920;
        p.height = 1080;
        p.frameRate = 60;
        return p;
    }

    // A script of the given renderer type whose `accepts` returns true for every pixel format.
    static RendererScript acceptsEverything(int type = RENDERER_SDL)
    {
        RendererScript script;
        script.type = type;
        script.accepts = [](int, AVPixelFormat) { return true; };
        return script;
    }

    // Filled by `forDeviceType` in call order. It outlives the decoders, which are destroyed
    // before the fixture is.
    std::vector<std::pair<const AVCodecHWConfig*, int>> deviceTypeCalls;
    std::shared_ptr<RendererLog> sdlLog = std::make_shared<RendererLog>();
    std::shared_ptr<RendererLog> plvkLog = std::make_shared<RendererLog>();
};

// Every codec, bit depth and chroma variant that must have an embedded test frame.
const int kAllFormats[] = {VFMT_H264,     VFMT_H264_444,       VFMT_HEVC,      VFMT_HEVC_10BIT,
                           VFMT_HEVC_444, VFMT_HEVC_444_10BIT, VFMT_AV1,       VFMT_AV1_10BIT,
                           VFMT_AV1_444,  VFMT_AV1_444_10BIT};

// Each frame must decode in software, with the pixel format's depth and chroma subsampling
// following the format flags, and a test-only decoder must start no thread.
TEST_F(DecoderTest, EveryEmbeddedTestFrameDecodesFromOnePacket)
{
    for (int format : kAllFormats) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
        const TestFrame* frame = testFrameFor(format);
        ASSERT_NE(frame, nullptr);

        SdlLogCapture log;
        // `true` builds a test-only decoder with no core, as the check at the end of the loop
        // confirms.
        FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything()));
        DECODER_PARAMETERS p = params(format, VDS_FORCE_SOFTWARE);
        ASSERT_TRUE(decoder.initialize(&p));
        // The trial runs at 1280x720 and the decoder reports the frame's own size.
        EXPECT_EQ(decoder.codecContext()->width, 1280);
        EXPECT_EQ(decoder.codecContext()->height, 720);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(decoder.codecContext()->pix_fmt);
        ASSERT_NE(desc, nullptr);
        // For example, VFMT_HEVC_444_10BIT expects depth 10 and log2_chroma_w 0, while plain
        // VFMT_H264 expects depth 8 and log2_chroma_w 1 (chroma halved horizontally).
        EXPECT_EQ(desc->comp[0].depth, (format & VFMT_MASK_10BIT) ? 10 : 8);
        EXPECT_EQ(desc->log2_chroma_w, (format & VFMT_MASK_YUV444) ? 0 : 1);
        EXPECT_FALSE(decoder.usesHardwareDecoding());
        EXPECT_FALSE(decoder.decodingThreadRunning()) << "a test-only decoder starts no thread";
    }
    // A combination of two codecs, and zero, have no test frame.
    EXPECT_EQ(testFrameFor(VFMT_H264 | VFMT_HEVC), nullptr);
    EXPECT_EQ(testFrameFor(0), nullptr);
}

TEST_F(DecoderTest, DecoderHints)
{
    struct HintCase {
        const char* variable;
        const char* value;
        int format;
        const char* expectedLog;
    };
    const HintCase cases[] = {
        {"H264_DECODER_HINT", "no_such_decoder", VFMT_H264,
         "Custom H.264 decoder (H264_DECODER_HINT) failed to load: no_such_decoder"},
        {"H264_DECODER_HINT", "h264", VFMT_H264, "Using custom H.264 decoder (H264_DECODER_HINT): h264"},
        {"HEVC_DECODER_HINT", "hevc", VFMT_HEVC, "Using custom HEVC decoder (HEVC_DECODER_HINT): hevc"},
        {"AV1_DECODER_HINT", "no_such_decoder", VFMT_AV1,
         "Custom AV1 decoder (AV1_DECODER_HINT) failed to load: no_such_decoder"},
        // A hint for another codec is not consulted.
        {"HEVC_DECODER_HINT", "no_such_decoder", VFMT_H264, nullptr},
    };
    // Each case sets one hint variable, decodes the case's format, and looks for the matching log
    // line.
    for (const HintCase& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        SdlLogCapture log;
        FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything()));
        DECODER_PARAMETERS p = params(c.format, VDS_FORCE_SOFTWARE);
        // A hint naming a missing decoder must not fail initialisation.
        EXPECT_TRUE(decoder.initialize(&p)) << "a failing hint falls back to the normal search";
        if (c.expectedLog != nullptr) {
            EXPECT_TRUE(log.contains(c.expectedLog));
        } else {
            EXPECT_FALSE(log.contains("Custom")) << "hint consulted for the wrong codec";
        }
        // Cleared before the next case, so a hint for one codec cannot leak into the following
        // case.
        unsetenv(c.variable);
    }
}

// With forced software the hardware factory is never consulted, and FFmpeg's built-in "h264"
// decoder is the one picked.
TEST_F(DecoderTest, ForcedSoftwareNeverTriesHardwareConfigurations)
{
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything()));
    DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_SOFTWARE);
    ASSERT_TRUE(decoder.initialize(&p));
    EXPECT_TRUE(deviceTypeCalls.empty());
    EXPECT_STREQ(decoder.codecContext()->codec->name, "h264");
}

TEST_F(DecoderTest, ForcedHardwareNeverFallsBackToSoftware)
{
    // Any software decoder would decode the test frame with this renderer,
    // so a failure shows that none was tried.
    SdlLogCapture log;
    // No `hardware` factory is given, so `forDeviceType` returns null for every configuration and
    // every hardware attempt fails.
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything()));
    DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_HARDWARE);
    EXPECT_FALSE(decoder.initialize(&p));
    EXPECT_TRUE(log.contains("Unable to find working decoder for format: 1"));
    // A non-empty call list shows that the failure came after walking the hardware configurations,
    // not before.
    EXPECT_FALSE(deviceTypeCalls.empty()) << "the hardware configurations were not walked";

    // Automatic selection does reach the software decoder after the hardware passes.
    FFmpegVideoDecoder automatic(true, nullptr, nullptr, factories(acceptsEverything()));
    // The same renderer setup with VDS_AUTO must succeed, so the failure above comes from the
    // selection mode alone.
    DECODER_PARAMETERS a = params(VFMT_H264, VDS_AUTO);
    EXPECT_TRUE(automatic.initialize(&a));
}

TEST_F(DecoderTest, NeverRetryRendererIsSkippedForTheRestOfTheDecoder)
{
    // AV1 has more than one software decoder, so the Vulkan kind is asked
    // again after it failed for good on the first one.
    RendererScript failingVulkan;
    // This script stands for the libplacebo Vulkan renderer: `factories` passes it as `plvk`, and
    // it fails initialisation with a reason that forbids further attempts.
    failingVulkan.type = RENDERER_VULKAN;
    failingVulkan.initializeResult = false;
    failingVulkan.failureCode = FAILURE_NEVER_RETRY;

    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything(), failingVulkan));
    DECODER_PARAMETERS p = params(VFMT_AV1, VDS_FORCE_SOFTWARE);
    ASSERT_TRUE(decoder.initialize(&p));
    EXPECT_EQ(log.count("'Vulkan (libplacebo)' failed to initialize. It will not be tried again."), 1);
    // Exactly one initialisation at the 1280x720 trial size, however many decoders are tried.
    EXPECT_EQ(plvkLog->count("initialize 1 1280x720"), 1) << "initialised again after a terminal failure";
    // A second Vulkan renderer is only created when the search reached another software decoder,
    // and only then must the skip be logged.
    if (plvkLog->created.load() > 1) {
        EXPECT_TRUE(log.contains("Skipping 'Vulkan (libplacebo)' due to prior failure"));
    }
    // After the Vulkan failure, the SDL renderer is the one the decoder keeps.
    EXPECT_EQ(decoder.frontendRenderer()->rendererType, RENDERER_SDL);

    // Without a reason the same kind is tried again on the next decoder.
    RendererScript plainFailure = failingVulkan;
    // With FAILURE_NONE, each created renderer is initialised, so the creation count equals the
    // initialisation count.
    plainFailure.failureCode = FAILURE_NONE;
    // `makePlVk` reads this member at call time, so replacing it here makes the log count only the
    // second decoder's renderers.
    plvkLog = std::make_shared<RendererLog>();
    FFmpegVideoDecoder again(true, nullptr, nullptr, factories(acceptsEverything(), plainFailure));
    ASSERT_TRUE(again.initialize(&p));
    EXPECT_EQ(plvkLog->created.load(), plvkLog->count("initialize 1 1280x720"));
}

TEST_F(DecoderTest, NoRendererForTheDecodersFormats)
{
    // A decoder that lists its output formats, none of which the renderers take.
    const AVCodec* listed = nullptr;
    // Walks every codec libavcodec registers and keeps the first H.264 decoder that publishes a
    // pix_fmts list.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (av_codec_is_decoder(codec) && codec->id == AV_CODEC_ID_H264 && codec->pix_fmts != nullptr) {
            listed = codec;
            break;
        }
    }
    // Without such a decoder the case cannot be built, so the test is skipped rather than failed.
    if (listed == nullptr) {
        GTEST_SKIP() << "this libavcodec has no H.264 decoder with a format list";
    }
    RendererScript refusing;
    refusing.accepts = [](int, AVPixelFormat) { return false; };
    RendererScript refusingVulkan = refusing;
    refusingVulkan.type = RENDERER_VULKAN;

    // The hint forces that decoder to be tried first, so its refusal is logged by name.
    setenv("H264_DECODER_HINT", listed->name, 1);
    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(refusing, refusingVulkan));
    // Forced hardware keeps the search from reaching other software decoders after the hinted one.
    DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_HARDWARE);
    EXPECT_FALSE(decoder.initialize(&p));
    // Cleared right after initialisation. EXPECT failures do not return early, so this line always
    // runs; SetUp also clears the variable.
    unsetenv("H264_DECODER_HINT");
    EXPECT_TRUE(log.contains(std::string("No renderer can handle output from decoder: ") + listed->name));
    EXPECT_TRUE(log.contains(std::string("Custom H.264 decoder (H264_DECODER_HINT) failed to load: ") + listed->name));
    // The refusal must be decided from the published format list, before any renderer is created
    // for that codec.
    EXPECT_FALSE(log.contains(std::string("Trying SdlRenderer for codec ") + listed->name))
        << "a renderer refusing every format was tried";
}

TEST_F(DecoderTest, MissingHardwareCodecSupportSkipsTheDecodersOtherConfigurations)
{
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::vector<const AVCodecHWConfig*> h264Configs;
    // Collects the H.264 decoder's hardware configurations until avcodec_get_hw_config returns
    // null for the next index.
    for (int i = 0; const AVCodecHWConfig* config = avcodec_get_hw_config(h264, i); i++) {
        h264Configs.push_back(config);
    }
    // With fewer than two configurations, nothing could be skipped, so the check would prove
    // nothing.
    if (h264Configs.size() < 2) {
        GTEST_SKIP() << "the H.264 decoder has fewer than two hardware configurations here";
    }

    // Every hardware backend fails, reporting that the codec itself has no hardware support.
    RendererScript noCodec;
    noCodec.type = RENDERER_D3D11VA;
    noCodec.initializeResult = false;
    noCodec.failureCode = FAILURE_NO_HW_CODEC_SUPPORT;
    auto backendLog = std::make_shared<RendererLog>();
    // Captures by reference; `noCodec` and `backendLog` outlive the decoder in this test.
    auto hardware = [&](const AVCodecHWConfig*, int) -> IFFmpegRenderer* {
        return new ScriptedRenderer(noCodec, backendLog);
    };

    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(acceptsEverything(), {}, hardware));
    DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_HARDWARE);
    EXPECT_FALSE(decoder.initialize(&p));
    EXPECT_TRUE(log.contains("Skipping remaining hwaccels due lack of hardware support for specified codec"));

    // Only calls carrying one of the H.264 decoder's configurations are counted, since other
    // decoders may be walked too.
    int callsForH264 = 0;
    for (const auto& [config, pass] : deviceTypeCalls) {
        if (std::find(h264Configs.begin(), h264Configs.end(), config) != h264Configs.end()) {
            callsForH264++;
            EXPECT_EQ(pass, 0) << "a later pass tried the decoder again";
        }
    }
    // One call in total: the first failure skips the remaining configurations and every later pass
    // for this decoder.
    EXPECT_EQ(callsForH264, 1);
}

TEST_F(DecoderTest, CapabilitiesAndColourAnswers)
{
    RendererScript backend = acceptsEverything();
    backend.capabilities = CAPABILITY_RFI_H264;
    backend.attributes = ATTR_LIMIT_1080P | ATTR_HDR_OUTPUT;
    FFmpegVideoDecoder decoder(true, nullptr, nullptr, factories(backend));
    DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_SOFTWARE);
    ASSERT_TRUE(decoder.initialize(&p));

    // Slice count is the CPU count capped at 4, shifted into bits 24 and up. On an 8-CPU machine
    // it is 4, giving 0x04000000.
    const int slices = std::min(SDL_GetCPUCount(), 4);
    EXPECT_EQ(decoder.capabilityFlags(), CAPABILITY_RFI_H264 | (slices << 24) | CAPABILITY_RFI_HEVC |
                                             CAPABILITY_RFI_AV1 | CAPABILITY_PULL_RENDERER);
    // ATTR_LIMIT_1080P turns into a 1920x1080 resolution limit, and ATTR_HDR_OUTPUT into HDR
    // support.
    EXPECT_EQ(decoder.resolutionLimit(), QSize(1920, 1080));
    EXPECT_TRUE(decoder.supportsHdrOutput());
    EXPECT_FALSE(decoder.requiresFullScreen());
    EXPECT_EQ(decoder.preferredColorSpace(), COLORSPACE_BT601);
    EXPECT_EQ(decoder.preferredColorRange(), COLORRANGE_LIMITED);

    // DECODER_CAPS is read on each call and parsed as hexadecimal; CAPABILITY_PULL_RENDERER is
    // still ORed into the result.
    setenv("DECODER_CAPS", "0x44", 1);
    EXPECT_EQ(decoder.capabilityFlags(), 0x44 | CAPABILITY_PULL_RENDERER);
    setenv("DECODER_CAPS", "lots", 1);
    // Text that does not parse as a number must leave the computed flags in place, so the result
    // differs from 0x44 | CAPABILITY_PULL_RENDERER.
    EXPECT_NE(decoder.capabilityFlags(), 0x44 | CAPABILITY_PULL_RENDERER) << "a non-number must be ignored";
    unsetenv("DECODER_CAPS");
}

// A real (not test-only) decoder fed by a fake core.
class DecodingThreadTest : public DecoderTest {
protected:
    // Whatever the script says, acceptance is forced to all formats. `false` asks for a real
    // decoder bound to the fake core, which must then run its decoding thread.
    void start(RendererScript script = RendererScript{})
    {
        script.accepts = [](int, AVPixelFormat) { return true; };
        decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, nullptr, factories(script));
        DECODER_PARAMETERS p = params(VFMT_H264, VDS_FORCE_SOFTWARE);
        ASSERT_TRUE(decoder->initialize(&p));
        ASSERT_TRUE(decoder->decodingThreadRunning());
    }

    // The decoder is destroyed, ending its thread, before the base class calls SDL_Quit.
    void TearDown() override
    {
        decoder.reset();
        DecoderTest::TearDown();
    }

    // Feeds one unit and waits until the decoder finished it.
    int feed(std::unique_ptr<OwnedUnit> unit)
    {
        // The unit's status is the one the core appends at index `before`. The wait allows 5000
        // (the unit is whatever waitForFinished takes).
        const size_t before = core.statuses().size();
        core.push(unit.get());
        // The core only receives a raw pointer, so the unit is kept alive here until the fixture
        // is destroyed.
        units.push_back(std::move(unit));
        EXPECT_TRUE(core.waitForFinished(before + 1, 5000)) << "the decoding thread did not take the unit";
        const std::vector<int> statuses = core.statuses();
        // 99 matches none of the statuses tests expect (0 or -1), so a missing status shows up as
        // a mismatch.
        return statuses.size() > before ? statuses[before] : 99;
    }

    std::unique_ptr<OwnedUnit> testFrameUnit(uint32_t number, bool idr = true)
    {
        // The embedded H.264 frame is split into NAL units and packed as one unit with the given
        // frame number and IDR flag.
        const TestFrame* frame = testFrameFor(VFMT_H264);
        return makeUnit(splitNalUnits(std::vector<uint8_t>(frame->data, frame->data + frame->length)), number, idr);
    }

    std::unique_ptr<OwnedUnit> garbageUnit(uint32_t number)
    {
        // An IDR slice header followed by nonsense.
        std::vector<uint8_t> bytes{0, 0, 0, 1, 0x65, 0x88, 0x84};
        // The unit is padded to 400 bytes so the slice runs long enough to fail inside the
        // decoder.
        bytes.resize(400, 0xA5);
        return makeUnit({bytes}, number, false);
    }

    // Peeks without removing, so events counted here are still counted by later calls. Returns how
    // many reset events are queued, up to 8.
    int resetEvents()
    {
        SDL_PumpEvents();
        SDL_Event events[8];
        return SDL_PeepEvents(events, 8, SDL_PEEKEVENT, SDL_RENDER_DEVICE_RESET, SDL_RENDER_DEVICE_RESET);
    }

    // Declared before `decoder` and `units`, so it is destroyed after them.
    FakeCore core;
    std::unique_ptr<FFmpegVideoDecoder> decoder;
    std::vector<std::unique_ptr<OwnedUnit>> units;
};

// A non-IDR first unit is refused with -1 and counted nowhere, yet the core still hears of both
// units.
TEST_F(DecodingThreadTest, FirstUnitMustBeAnIdrFrame)
{
    start();
    EXPECT_EQ(feed(testFrameUnit(1, false)), -1);
    EXPECT_EQ(decoder->currentStats().framesReceived, 0u) << "a refused unit counts nowhere";
    EXPECT_EQ(feed(testFrameUnit(2, true)), 0);
    EXPECT_EQ(core.framesNoted.load(), 2) << "the session hears of every unit";
}

// Frames 10 then 14: numbers 11, 12 and 13 are lost (3), 10 through 14 are expected (5), and 2
// arrived.
TEST_F(DecodingThreadTest, FrameNumberGapsCountAsNetworkLoss)
{
    start();
    ASSERT_EQ(feed(testFrameUnit(10)), 0);
    ASSERT_EQ(feed(testFrameUnit(14)), 0);
    DECODE_STATS_WINDOW stats = decoder->currentStats();
    EXPECT_EQ(stats.framesLostInNetwork, 3u);
    EXPECT_EQ(stats.framesExpected, 5u);
    EXPECT_EQ(stats.framesReceived, 2u);

    // A frame number that goes backwards counts no loss.
    ASSERT_EQ(feed(testFrameUnit(12)), 0);
    // Frame 12 after 14 adds one expected frame (6) but no loss.
    stats = decoder->currentStats();
    EXPECT_EQ(stats.framesLostInNetwork, 3u);
    EXPECT_EQ(stats.framesExpected, 6u);
}

TEST_F(DecodingThreadTest, DecodedFramesReachTheRenderer)
{
    start();
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(feed(testFrameUnit(n)), 0);
    }
    // Rendering is asynchronous, so the test polls every 5 ms for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sdlLog->rendered.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(sdlLog->rendered.load(), 1);
    EXPECT_GE(decoder->currentStats().framesDecoded, 1u);
    // The default script lacks CAPABILITY_RFI_H264, so the SPS is rewritten.
    EXPECT_TRUE(decoder->rewritesSps()) << "a backend without H.264 RFI gets the SPS fix-up";
}

TEST_F(DecodingThreadTest, RfiCapableBackendKeepsParameterSets)
{
    RendererScript script;
    script.capabilities = CAPABILITY_RFI_H264;
    start(script);
    // A backend reporting H.264 RFI keeps parameter sets as they arrive.
    EXPECT_FALSE(decoder->rewritesSps());
}

TEST_F(DecodingThreadTest, TwentyConsecutiveFailuresResetTheDecoderOnce)
{
    start();
    ASSERT_EQ(feed(testFrameUnit(1)), 0);

    // Nineteen failures, then a decoded frame: the count starts again.
    for (uint32_t n = 2; n <= 20; n++) {
        // Nineteen garbage units (2 through 20), one short of the reset threshold.
        feed(garbageUnit(n));
    }
    // No reset after nineteen failures.
    ASSERT_EQ(resetEvents(), 0);
    ASSERT_EQ(feed(testFrameUnit(21)), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waiting for the second decoded frame makes sure the success restarted the failure count
    // before the next run.
    while (decoder->currentStats().framesDecoded < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    SdlLogCapture log;
    // Feeding stops as soon as the thread ends, so at most twenty more garbage units go in.
    for (uint32_t n = 22; n <= 41 && decoder->decodingThreadRunning(); n++) {
        feed(garbageUnit(n));
    }
    // Receive failures count as well, so the twentieth may land on either side.
    EXPECT_EQ(resetEvents(), 1);
    EXPECT_EQ(log.count("Resetting decoder due to consistent failure"), 1);
    EXPECT_FALSE(decoder->decodingThreadRunning());
}

TEST_F(DecodingThreadTest, SpsChunksThatCannotBeRewrittenPassUnchanged)
{
    start();
    ASSERT_TRUE(decoder->rewritesSps());
    const TestFrame* frame = testFrameFor(VFMT_H264);
    auto nals = splitNalUnits(std::vector<uint8_t>(frame->data, frame->data + frame->length));
    ASSERT_GE(nals.size(), 3u);
    // The test frame must start with an SPS (type 7), then a PPS (type 8), then at least one more
    // NAL unit.
    ASSERT_EQ(h264NalType(nals[1]), 8);
    ASSERT_EQ(h264NalType(nals[0]), 7);

    // Many parameter sets in one unit: the buffer grows chunk by chunk.
    std::vector<std::vector<uint8_t>> many(30, nals[0]);
    // Thirty SPS copies, followed by the PPS and the slices of the original frame.
    many.insert(many.end(), nals.begin() + 1, nals.end());
    EXPECT_EQ(feed(makeUnit(many, 1, true)), 0);

    // Filler data in a chunk typed as a parameter set
    // does not parse as one: it must reach the codec as it is.
    std::unique_ptr<OwnedUnit> unit = makeUnit(nals, 2, true);
    // The header byte 0x0C carries NAL type 12 (filler data) under a start code, inside a chunk
    // typed as an SPS.
    const std::vector<uint8_t> sei{0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80};
    unit->bytes.push_back(sei);
    auto chunk = std::make_unique<FRAME_CHUNK>();
    *chunk = FRAME_CHUNK{};
    // The data points into `unit->bytes`, which owns the bytes for as long as the unit lives.
    chunk->data = unit->bytes.back().data();
    chunk->length = (int)sei.size();
    chunk->chunkType = FRAME_CHUNK_SPS;
    // After the parameter sets, before the slice.
    chunk->next = unit->chunks[2].get();
    // Splices the chunk between chunks[1] and chunks[2]. totalLength grows by the same amount, so
    // it still matches the chain's bytes.
    unit->chunks[1]->next = chunk.get();
    unit->unit.totalLength += chunk->length;
    unit->chunks.push_back(std::move(chunk));
    EXPECT_EQ(feed(std::move(unit)), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (decoder->currentStats().framesDecoded < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both units must decode, exactly one frame each.
    EXPECT_EQ(decoder->currentStats().framesDecoded, 2u);
}

}
