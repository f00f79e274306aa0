// The SDL renderer on a private Xvfb server (a decoded colour-bar stream,
// letterboxed, with an overlay; the CPU conversion of 4:4:4 frames), probed
// pixel by pixel in screenshots; its format rules; the generic hardware
// backend; and the frame downloader on FFmpeg's Vulkan frames over Mesa's
// software Vulkan.

#include "shell/datapaths.h"
#include "platform/vblank.h"
#include "streaming/video/ffmpeg-renderers/dxvsyncsource.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/generichwaccel.h"
#include "streaming/video/ffmpeg-renderers/hwframedownloader.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include "sdlwindowfixture.h"
#include "support/xvfb.h"
#include "videotestutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

using namespace videotest;

namespace {

// The SDL renderer's windows.
using SdlWindowTest = SdlWindowFixture<0>;

// The seven bars of the upper part of the SMPTE pattern (75 % colours).
const QRgb kBars[7] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
                       qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191)};

TEST_F(SdlWindowTest, DecodedColourBarsAreLetterboxedWithTheOverlay)
{
    const std::string path = directory.filePath("bars.h264").toStdString();
    // One reference frame, no B-frames and an access unit delimiter before each picture, so
    // splitAccessUnits cuts the file into exactly the eight units asserted next.
    ASSERT_EQ(runFfmpeg({"-f", "lavfi", "-i", "smptebars=s=1280x720:r=30", "-frames:v", "8", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", "-tune", "zerolatency", "-x264-params", "ref=1:bframes=0", "-bsf:v",
                         "h264_metadata=aud=insert", "-f", "h264", path}),
              "");
    const auto accessUnits = splitAccessUnits(readFile(path));
    ASSERT_EQ(accessUnits.size(), 8u);

    DataPaths::initialize(false);
    Overlay::OverlayController overlay;
    // The notice slot is enabled before the decoder is built; its text is set only after
    // initialize succeeds.
    overlay.enableSlot(Overlay::SlotNotice, true);

    FakeCore core;
    SdlLogCapture log;
    auto decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, &overlay, defaultRendererFactories(&overlay));
    DECODER_PARAMETERS p = params(VFMT_H264, 1280, 720, false);
    ASSERT_TRUE(decoder->initialize(&p));
    // With software decoding forced by the fixture's params and the default factories, the SDL
    // renderer must be the one picked, and the log must say so.
    ASSERT_EQ(decoder->frontendRenderer()->rendererType, RENDERER_SDL);
    EXPECT_TRUE(log.contains("Renderer 'SDL' chosen"));
    EXPECT_TRUE(decoder->rewritesSps()) << "the SDL backend has no H.264 RFI";

    overlay.setSlotText(Overlay::SlotNotice, "KIVO");

    std::vector<std::unique_ptr<OwnedUnit>> units;
    for (size_t i = 0; i < accessUnits.size(); i++) {
        // Only the first unit gets true as the third argument; the core receives raw pointers, so
        // `units` keeps every unit alive until decoding is over.
        units.push_back(makeUnit(accessUnits[i], (uint32_t)i + 1, i == 0));
        core.push(units.back().get());
    }
    // Every pushed unit must be reported finished, and each status must be 0.
    ASSERT_TRUE(core.waitForFinished(units.size(), 10000));
    for (int status : core.statuses()) {
        EXPECT_EQ(status, 0);
    }
    // Frames are drawn only when pump sees user event 0 and calls drawOnMainThread, so the loop
    // pumps in 50 ms slices until one frame is rendered or 10 s pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (decoder->currentStats().framesRendered < 1 && std::chrono::steady_clock::now() < deadline) {
        pump(50, [&] { decoder->drawOnMainThread(); });
    }
    ASSERT_GE(decoder->currentStats().framesRendered, 1u);
    // A further 200 ms of pumping lets the frames still queued be drawn before the screenshot.
    pump(200, [&] { decoder->drawOnMainThread(); });

    std::optional<QImage> image = shot("bars.png");
    ASSERT_TRUE(image.has_value());
    // 1280x720 in 800x600: 800x450 at y = 75, black bands above and below.
    EXPECT_GT(testx::countNear(*image, QRect(10, 5, 780, 60), qRgb(0, 0, 0), 12), 780 * 60 * 95 / 100)
        << "upper letterbox band";
    // The picture ends at y = 75 + 450 = 525; this box spans rows 530 to 589 and starts at x =
    // 200, clear of the notice in the bottom-left 200 pixels.
    EXPECT_GT(testx::countNear(*image, QRect(200, 530, 500, 60), qRgb(0, 0, 0), 12), 500 * 60 * 95 / 100)
        << "lower letterbox band (right of the notice)";
    for (int bar = 0; bar < 7; bar++) {
        // Each bar is 800 / 7 pixels wide; bar 0 is centred at x = 57 and bar 3 at x = 400. The
        // 40x150 box starts 60 rows below the picture's top, and 90 % of its 6000 pixels must
        // match the bar within 40.
        const int centre = (int)((bar + 0.5) * kWindowWidth / 7.0);
        const QRect area(centre - 20, 75 + 60, 40, 150);
        EXPECT_GT(testx::countNear(*image, area, kBars[bar], 40), 40 * 150 * 9 / 10)
            << "bar " << bar << " at x " << centre << " is " << std::hex << image->pixel(centre, 200);
    }
    // The notice is drawn in red at the bottom-left corner.
    EXPECT_GT(testx::countNear(*image, QRect(0, 540, 200, 60), qRgb(204, 0, 0), 60), 50) << "notice overlay";

}

// What the watched renderer below saw, kept by the test: it outlives the
// renderer.
struct RenderWatch {
    // Taken when the watch is built on the test's thread, which is also the thread that pumps
    // events and calls drawOnMainThread.
    const SDL_threadID creatingThread = SDL_ThreadID();
    std::mutex mutex;
    std::condition_variable changed;
    // Appended together with onCreatingThread under the mutex, so both vectors always have the
    // same length.
    std::vector<int64_t> pts;
    std::vector<bool> onCreatingThread;

    bool waitForFrames(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if fewer than `count` frames were noted within 10 s.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return pts.size() >= count; });
    }
};

// The SDL renderer noting each rendered frame's pts and thread.
class WatchedSdlRenderer : public SdlRenderer {
public:
    WatchedSdlRenderer(Overlay::OverlayController* overlay, RenderWatch& watch) : SdlRenderer(overlay), m_watch(watch)
    {
    }

    void renderFrame(AVFrame* frame) override
    {
        {
            // The entry is recorded and waiters are notified under the lock, before the base class
            // draws, so drawing itself never holds the watch's mutex.
            std::lock_guard<std::mutex> lock(m_watch.mutex);
            m_watch.pts.push_back(frame->pts);
            m_watch.onCreatingThread.push_back(SDL_ThreadID() == m_watch.creatingThread);
            m_watch.changed.notify_all();
        }
        SdlRenderer::renderFrame(frame);
    }

private:
    RenderWatch& m_watch;
};

// Colour bars at 640x360, eight frames, as frame units numbered from 1.
std::vector<std::unique_ptr<OwnedUnit>> barUnits(const QTemporaryDir& directory)
{
    const std::string path = directory.filePath("bars.h264").toStdString();
    std::vector<std::unique_ptr<OwnedUnit>> units;
    // "-y" overwrites the file, since each pass of the backend loop writes bars.h264 into the same
    // directory; any ffmpeg failure yields an empty vector, which the caller's size check catches.
    if (runFfmpeg({"-f", "lavfi", "-i", "smptebars=s=640x360:r=30", "-frames:v", "8", "-c:v", "libx264", "-pix_fmt",
                   "yuv420p", "-tune", "zerolatency", "-x264-params", "ref=1:bframes=0", "-bsf:v",
                   "h264_metadata=aud=insert", "-f", "h264", "-y", path}) != "") {
        return units;
    }
    const auto accessUnits = splitAccessUnits(readFile(path));
    for (size_t i = 0; i < accessUnits.size(); i++) {
        units.push_back(makeUnit(accessUnits[i], (uint32_t)i + 1, i == 0));
    }
    return units;
}

// Selects SDL's render backend for the renderers made while alive.
class RenderDriverChoice {
public:
    explicit RenderDriverChoice(const char* name)
    {
        // Override priority makes this win over the SDL_RENDER_DRIVER variable that the fixture
        // sets to "software".
        SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, name, SDL_HINT_OVERRIDE);
    }
    // Resetting restores the default, so later renderers follow the environment variable again.
    ~RenderDriverChoice() { SDL_ResetHint(SDL_HINT_RENDER_DRIVER); }
};

// The backends SDL offers on X11 (OpenGL and the software one) draw on the
// window's thread, woken by the SDL user event: SDL rewrites a renderer's
// viewport from its event pump when the window's size changes, so no other
// thread may draw meanwhile. Every frame is rendered once, oldest first, and
// the picture reaches the window.
TEST_F(SdlWindowTest, FramesRenderInOrderOnTheWindowsThread)
{
    for (const char* backend : {"opengl", "software"}) {
        SCOPED_TRACE(backend);
        auto units = barUnits(directory);
        ASSERT_EQ(units.size(), 8u);
        RenderDriverChoice driver(backend);
        Overlay::OverlayController overlay;
        RenderWatch watch;
        RendererFactories factories = defaultRendererFactories(&overlay);
        WatchedSdlRenderer* renderer = nullptr;
        // The factory stores the pointer it hands to the decoder, so the test can ask which SDL
        // backend it got.
        factories.makeSdl = [&]() -> IFFmpegRenderer* { return renderer = new WatchedSdlRenderer(&overlay, watch); };
        FakeCore core;
        SdlLogCapture log;
        auto decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, &overlay, factories);
        DECODER_PARAMETERS p = params(VFMT_H264, 640, 360, false);
        ASSERT_TRUE(decoder->initialize(&p));
        ASSERT_NE(renderer, nullptr);
        SDL_RendererInfo info;
        ASSERT_EQ(SDL_GetRendererInfo(renderer->sdlRenderer(), &info), 0);
        // The backend's reported name must equal the requested one, proving the hint took effect.
        ASSERT_STREQ(info.name, backend);
        EXPECT_TRUE(log.contains("SDL renderer backend requires main thread rendering"));

        // One unit at a time, each rendered before the next is fed, so the
        // pacer has no reason to drop any.
        for (size_t i = 0; i < units.size(); i++) {
            core.push(units[i].get());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Counts from currentStats and sessionTotals are added; for i = 0 the loop waits until
            // at least one frame has been rendered, for i = 7 until eight have.
            while (decoder->currentStats().framesRendered + decoder->sessionTotals().framesRendered <= i &&
                   std::chrono::steady_clock::now() < deadline) {
                pump(10, [&] { decoder->drawOnMainThread(); });
            }
        }
        ASSERT_TRUE(core.waitForFinished(units.size(), 10000));
        // The watch must also have seen all eight renderFrame calls, not just the decoder's
        // counters.
        ASSERT_TRUE(watch.waitForFrames(units.size()));
        pump(100, [&] { decoder->drawOnMainThread(); });
        std::optional<QImage> image = shot((std::string(backend) + ".png").c_str());
        ASSERT_TRUE(image.has_value());
        // 640x360 in 800x600: 800x450 at y = 75, the first bar grey.
        EXPECT_GT(testx::countNear(*image, QRect(20, 135, 60, 150), kBars[0], 40), 60 * 150 * 9 / 10);
        EXPECT_GT(testx::countNear(*image, QRect(10, 5, 780, 60), qRgb(0, 0, 0), 12), 780 * 60 * 95 / 100);
        // Destroying the decoder ends rendering, so the watch's vectors receive no more entries
        // while they are compared.
        decoder.reset();

        std::vector<int64_t> expected;
        for (auto& unit : units) {
            // Each expected pts is the unit's presentationTime divided by 1000, in feeding order,
            // so any drop, repeat or reordering fails the comparison.
            expected.push_back((int64_t)(unit->unit.presentationTime / 1000));
        }
        EXPECT_EQ(watch.pts, expected);
        // Every rendered frame must have been drawn on the thread that created the watch.
        EXPECT_EQ(watch.onCreatingThread, std::vector<bool>(watch.pts.size(), true));
    }
}

TEST_F(SdlWindowTest, EmulatedVerticalBlanksFollowTheWindowsDisplay)
{
    // Emulation stays on only while the source exists; the inner scope destroys the source before
    // emulation is switched off.
    platform::setDisplayKernelEmulation(true);
    SdlLogCapture log;
    {
        DxVsyncSource source(nullptr);
        ASSERT_TRUE(source.initialize(window, 60));
        uint64_t previous = SDL_GetTicks64();
        for (int i = 0; i < 5; i++) {
            // Five waits in a row; SDL's tick count must never go backwards across them.
            source.blockUntilVblank();
            const uint64_t now = SDL_GetTicks64();
            EXPECT_GE(now, previous);
            previous = now;
        }
    }
    platform::setDisplayKernelEmulation(false);
    // The monitor-change line must appear exactly once across the source's whole life.
    EXPECT_EQ(log.count("Monitor changed: \\\\.\\DISPLAY1 "), 1) << "the adapter is opened once per monitor";
    EXPECT_FALSE(log.contains("failed"));
}

// Builds a frame whose left half (columns below width / 2, e.g. 0 to 31 for width 64) holds the
// first Y, U, V triple and whose right half holds the second. Every plane is written at full width
// and height, so only formats with full-size chroma planes such as yuv444p fit; the caller frees
// the frame.
AVFrame* solidHalves(int width, int height, AVPixelFormat format, uint8_t y1, uint8_t u1, uint8_t v1, uint8_t y2,
                     uint8_t u2, uint8_t v2)
{
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->colorspace = AVCOL_SPC_BT470BG;
    av_frame_get_buffer(frame, 0);
    const uint8_t values[2][3] = {{y1, u1, v1}, {y2, u2, v2}};
    for (int plane = 0; plane < 3; plane++) {
        for (int row = 0; row < height; row++) {
            for (int col = 0; col < width; col++) {
                frame->data[plane][row * frame->linesize[plane] + col] = values[col < width / 2 ? 0 : 1][plane];
            }
        }
    }
    return frame;
}

TEST_F(SdlWindowTest, Yuv444FramesAreConvertedOnTheCpu)
{
    SdlLogCapture log;
    SdlRenderer renderer;
    DECODER_PARAMETERS p = params(VFMT_H264_444, 64, 36, false);
    ASSERT_TRUE(renderer.initialize(&p)) << SDL_GetError();
    EXPECT_FALSE(renderer.canRenderOffMainThread()) << "SDL's software backend draws on the window's thread";
    // An initial frame is presented before any decoded frame is rendered.
    renderer.presentInitialFrame();

    // BT.601 limited range: red on the left, blue on the right.
    AVFrame* frame = solidHalves(64, 36, AV_PIX_FMT_YUV444P, 81, 90, 240, 41, 240, 110);
    EXPECT_TRUE(renderer.testRenderFrame(frame));
    renderer.renderFrame(frame);
    // The second render of the same size reuses the texture, so the CPU-conversion warning stays
    // at one.
    renderer.renderFrame(frame);
    EXPECT_TRUE(renderer.usesCpuConversion());
    EXPECT_EQ(log.count("Performing color conversion on CPU due to lack of SDL support for format: yuv444p"), 1)
        << "one warning per texture";
    av_frame_free(&frame);
    // Pumping events for 100 ms gives the window time to update before the screenshot.
    pump(100, nullptr);

    std::optional<QImage> image = shot("yuv444.png");
    ASSERT_TRUE(image.has_value());
    // 64x36 in 800x600: 800x450 at y = 75.
    EXPECT_GT(testx::countNear(*image, QRect(20, 150, 300, 300), qRgb(255, 0, 0), 30), 300 * 300 * 9 / 10)
        << std::hex << image->pixel(100, 300);
    EXPECT_GT(testx::countNear(*image, QRect(480, 150, 300, 300), qRgb(0, 0, 255), 30), 300 * 300 * 9 / 10)
        << std::hex << image->pixel(600, 300);
    // The top 70 rows, inside the upper letterbox band, must be nearly pure black (tolerance 8).
    EXPECT_GT(testx::countNear(*image, QRect(0, 0, 800, 70), qRgb(0, 0, 0), 8), 800 * 70 * 95 / 100);

    // A new frame size makes a new texture (and a new warning).
    AVFrame* larger = solidHalves(128, 72, AV_PIX_FMT_YUV444P, 81, 90, 240, 41, 240, 110);
    renderer.renderFrame(larger);
    av_frame_free(&larger);
    // Doubling the size to 128x72 forces a new texture; the prefix match counts both warnings.
    EXPECT_EQ(log.count("Performing color conversion on CPU"), 2);
}

TEST_F(SdlWindowTest, NvFramesWithWideLinesUploadWithoutOverrun)
{
    SdlRenderer renderer;
    DECODER_PARAMETERS p = params(VFMT_H264, 64, 36, false);
    ASSERT_TRUE(renderer.initialize(&p));

    // Line sizes far wider than the texture's pitch.
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 36;
    frame->format = AV_PIX_FMT_NV12;
    frame->colorspace = AVCOL_SPC_BT709;
    // Each luma row is 512 bytes (Y = 41) and NV12 has half as many chroma rows, 18, each of 512
    // interleaved bytes filled as U = 240, V = 110 pairs.
    std::vector<uint8_t> luma(512 * 36, 41), chroma(512 * 18);
    for (size_t i = 0; i < chroma.size(); i += 2) {
        chroma[i] = 240;
        chroma[i + 1] = 110;
    }
    // The planes point at test-owned vectors with no AVBufferRef, so av_frame_free below releases
    // only the frame, and the vectors outlive the render call.
    frame->data[0] = luma.data();
    frame->data[1] = chroma.data();
    frame->linesize[0] = 512;
    frame->linesize[1] = 512;
    renderer.renderFrame(frame);
    av_frame_free(&frame);
    pump(100, nullptr);

    std::optional<QImage> image = shot("nv12.png");
    ASSERT_TRUE(image.has_value());
    // The same Y, U, V values that give blue under BT.601 must show as blue here too, over 90 % of
    // a 600x300 box in the middle of the picture.
    EXPECT_GT(testx::countNear(*image, QRect(100, 150, 600, 300), qRgb(0, 0, 255), 40), 600 * 300 * 9 / 10)
        << std::hex << image->pixel(400, 300);
}

TEST(SdlRendererRules, AcceptedPixelFormats)
{
    SdlRenderer renderer;
    struct FormatCase {
        int videoFormat;
        AVPixelFormat format;
        bool accepted;
    };
    // 8-bit H.264 takes the 4:2:0 formats and refuses 4:4:4 and P010; the 4:4:4 and 10-bit formats
    // accept only their own layouts; HEVC 4:4:4 refuses 10-bit 4:4:4, while AV1 4:4:4 10-bit
    // accepts it.
    const FormatCase cases[] = {
        {VFMT_H264, AV_PIX_FMT_YUV420P, true},          {VFMT_H264, AV_PIX_FMT_YUVJ420P, true},
        {VFMT_H264, AV_PIX_FMT_NV12, true},             {VFMT_H264, AV_PIX_FMT_NV21, true},
        {VFMT_H264, AV_PIX_FMT_YUV444P, false},         {VFMT_H264, AV_PIX_FMT_P010LE, false},
        {VFMT_H264_444, AV_PIX_FMT_YUV444P, true},      {VFMT_H264_444, AV_PIX_FMT_YUVJ444P, true},
        {VFMT_H264_444, AV_PIX_FMT_YUV420P, false},     {VFMT_HEVC_444, AV_PIX_FMT_YUV444P10LE, false},
        {VFMT_HEVC_10BIT, AV_PIX_FMT_P010LE, true},     {VFMT_HEVC_10BIT, AV_PIX_FMT_YUV420P10LE, true},
        {VFMT_HEVC_10BIT, AV_PIX_FMT_YUV420P, false},   {VFMT_AV1_444_10BIT, AV_PIX_FMT_YUV444P10LE, true},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(renderer.acceptsPixelFormat(c.videoFormat, c.format), c.accepted)
            << "format 0x" << std::hex << c.videoFormat << " with " << av_get_pix_fmt_name(c.format);
    }

    // Ten-bit streams are refused before any window is looked at, without a reason.
    DECODER_PARAMETERS p{};
    p.videoFormat = VFMT_HEVC_10BIT;
    EXPECT_FALSE(renderer.initialize(&p));
    EXPECT_EQ(renderer.initFailureKind(), FAILURE_NONE);

    WINDOW_CHANGE_RECORD moved{nullptr, WINDOW_CHANGE_DISPLAY, 0, 0, 1};
    WINDOW_CHANGE_RECORD resized{nullptr, WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY, 640, 480, 1};
    // A change that only moves the window to another display is handled; one that also resizes it
    // is refused.
    EXPECT_TRUE(renderer.handleWindowChange(&moved));
    EXPECT_FALSE(renderer.handleWindowChange(&resized));
}

TEST(BaseRendererRules, ColourAndPixelFormatDefaults)
{
    SdlRenderer renderer;
    AVFrame* frame = av_frame_alloc();
    // Unspecified colour space falls back to BT.601, as does SMPTE 170M; both BT.2020 variants map
    // to BT.2020.
    const std::pair<AVColorSpace, int> spaces[] = {
        {AVCOL_SPC_BT470BG, COLORSPACE_BT601},   {AVCOL_SPC_SMPTE170M, COLORSPACE_BT601},
        {AVCOL_SPC_BT709, COLORSPACE_BT709},     {AVCOL_SPC_BT2020_NCL, COLORSPACE_BT2020},
        {AVCOL_SPC_BT2020_CL, COLORSPACE_BT2020}, {AVCOL_SPC_UNSPECIFIED, COLORSPACE_BT601},
    };
    for (const auto& [space, expected] : spaces) {
        frame->colorspace = space;
        EXPECT_EQ(renderer.colorSpaceOfFrame(frame), expected) << av_color_space_name(space);
    }
    frame->color_range = AVCOL_RANGE_JPEG;
    EXPECT_TRUE(renderer.frameUsesFullRange(frame));
    frame->color_range = AVCOL_RANGE_MPEG;
    EXPECT_FALSE(renderer.frameUsesFullRange(frame));
    av_frame_free(&frame);

    EXPECT_EQ(renderer.pixelFormatFor(VFMT_H264), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(renderer.pixelFormatFor(VFMT_HEVC_10BIT), AV_PIX_FMT_P010LE);
    EXPECT_EQ(renderer.pixelFormatFor(VFMT_AV1_444_10BIT), AV_PIX_FMT_YUV444P10LE);
    EXPECT_EQ(renderer.pixelFormatFor(VFMT_HEVC_444), AV_PIX_FMT_YUV444P);
    EXPECT_STREQ(IFFmpegRenderer::typeName(RENDERER_SDL), "SDL");
    // Type 0 and an out-of-range type 13 both fall back to "Unknown".
    EXPECT_STREQ(IFFmpegRenderer::typeName(0), "Unknown");
    EXPECT_STREQ(IFFmpegRenderer::typeName(13), "Unknown");
}

TEST(GenericHwAccel, DeviceCreationFailureIsCleanAndCapsComeFromTheEnvironment)
{
    SdlLogCapture log;
    // No VA-API driver on this machine: the device cannot be created.
    setenv("LIBVA_DRIVER_NAME", "kivo_no_such_driver", 1);
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VAAPI);
    DECODER_PARAMETERS p{};
    const bool created = renderer.initialize(&p);
    unsetenv("LIBVA_DRIVER_NAME");
    // The log check runs only if creation did fail; the checks after it hold either way.
    if (!created) {
        EXPECT_TRUE(log.contains("av_hwdevice_ctx_create(" + std::to_string((int)AV_HWDEVICE_TYPE_VAAPI) +
                                 ") failed: "));
    }
    EXPECT_EQ(renderer.initFailureKind(), FAILURE_NONE) << "the generic backend never sets a reason";
    EXPECT_FALSE(renderer.rendersDirectly());
    EXPECT_TRUE(renderer.wantsTrialFrame());
    EXPECT_EQ(renderer.rendererType, RENDERER_UNKNOWN);

    // The variable is read on every call: "4" gives CAPABILITY_RFI_HEVC, "0x44" is taken as
    // hexadecimal, and text that is not a number or an empty value gives 0.
    const std::pair<const char*, int> caps[] = {{"4", CAPABILITY_RFI_HEVC}, {"0x44", 0x44}, {"abc", 0}, {"", 0}};
    for (const auto& [value, expected] : caps) {
        setenv("GENHWACCEL_CAPS", value, 1);
        EXPECT_EQ(renderer.capabilityFlags(), expected) << value;
    }
    unsetenv("GENHWACCEL_CAPS");
    // With the variable removed, no capabilities are reported.
    EXPECT_EQ(renderer.capabilityFlags(), 0);
}

TEST(HwFrameDownload, VulkanFramesComeBackAsAcceptedSoftwareFrames)
{
    AVBufferRef* device = nullptr;
    // The test is skipped, not failed, when FFmpeg can create no Vulkan device.
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0) {
        GTEST_SKIP() << "no Vulkan device (Mesa's software Vulkan, mesa-vulkan-drivers, runs it)";
    }
    AVBufferRef* framesRef = av_hwframe_ctx_alloc(device);
    AVHWFramesContext* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
    // A pool of 64x32 Vulkan frames whose software layout is NV12.
    frames->format = AV_PIX_FMT_VULKAN;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = 64;
    frames->height = 32;
    ASSERT_GE(av_hwframe_ctx_init(framesRef), 0);

    AVFrame* source = av_frame_alloc();
    source->format = AV_PIX_FMT_NV12;
    source->width = 64;
    source->height = 32;
    ASSERT_GE(av_frame_get_buffer(source, 0), 0);
    for (int row = 0; row < 32; row++) {
        for (int col = 0; col < 64; col++) {
            // Luma byte is row * 4 + col, wrapping modulo 256; row 31, column 63 gives 187.
            source->data[0][row * source->linesize[0] + col] = (uint8_t)(row * 4 + col);
        }
    }
    for (int row = 0; row < 16; row++) {
        for (int col = 0; col < 64; col++) {
            // NV12 chroma has 16 rows of 64 interleaved bytes; row 15, column 63 gives 200 - 15 -
            // 63 = 122.
            source->data[1][row * source->linesize[1] + col] = (uint8_t)(200 - row - col);
        }
    }

    AVFrame* hardware = av_frame_alloc();
    ASSERT_GE(av_hwframe_get_buffer(framesRef, hardware, 0), 0);
    // The pattern is uploaded into the Vulkan frame, which the downloader must return intact.
    ASSERT_GE(av_hwframe_transfer_data(hardware, source, 0), 0);

    SdlLogCapture log;
    SdlRenderer renderer;
    HwFrameDownloader downloader(&renderer);
    downloader.bindVideoFormat(VFMT_H264);
    // Two downloads from one downloader; the format-choice log line must appear only once, so the
    // second round reuses the first choice.
    for (int round = 0; round < 2; round++) {
        AVFrame* software = downloader.getSoftwareFrame(hardware);
        ASSERT_NE(software, nullptr);
        EXPECT_TRUE(renderer.acceptsPixelFormat(VFMT_H264, (AVPixelFormat)software->format));
        ASSERT_EQ(software->format, AV_PIX_FMT_NV12);
        for (int row = 0; row < 32; row++) {
            // Only the first 64 bytes of each row are compared, since the two frames' line sizes
            // and padding may differ.
            ASSERT_EQ(memcmp(software->data[0] + row * software->linesize[0],
                             source->data[0] + row * source->linesize[0], 64),
                      0)
                << "luma row " << row;
        }
        for (int row = 0; row < 16; row++) {
            ASSERT_EQ(memcmp(software->data[1] + row * software->linesize[1],
                             source->data[1] + row * source->linesize[1], 64),
                      0)
                << "chroma row " << row;
        }
        // Each downloaded frame belongs to the test and is freed every round.
        av_frame_free(&software);
    }
    EXPECT_EQ(log.count("Selected hwframe->swframe format: 23"), 1) << "the format is chosen once";

    av_frame_free(&hardware);
    av_frame_free(&source);
    av_buffer_unref(&framesRef);
    av_buffer_unref(&device);
}

}
