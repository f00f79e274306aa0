// The Vulkan renderer on a private Xvfb server over Mesa's software Vulkan
// driver: a decoded colour-bar stream with overlays, probed in screenshots;
// the software-device switch; the 10-bit retry without HDR; the present-mode
// chain; swap-chain frames after a frame that cannot be mapped; overlay
// placement, window changes and pixel formats.

#include "shell/datapaths.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/plvk/plvkrenderer.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include "sdlwindowfixture.h"
#include "support/xvfb.h"
#include "videotestutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <sstream>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

using namespace videotest;

namespace {

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // The constructor copies any current value before changing the variable, so the destructor can
    // put it back; a null `value` unsets the variable rather than setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // getenv's pointer may be invalidated by the setenv or unsetenv below, so its text is
        // copied into m_old first.
        if (const char* old = getenv(name)) {
            m_old = old;
            m_hadOld = true;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the state seen at construction, so a switch set by one test or loop pass does not
    // leak into the next; a variable that was absent is unset again.
    ~ScopedEnv()
    {
        if (m_hadOld) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::string m_old;
    // Separates "was unset" from "was set", since m_old alone cannot tell the two apart.
    bool m_hadOld = false;
};

// Each test gets a fresh Vulkan-capable window.
using PlVkWindowTest = SdlWindowFixture<SDL_WINDOW_VULKAN>;

// A planar 4:2:0 frame of one full-range grey level (BT.709).
AVFrame* greyFrame(int width, int height, uint8_t level, AVPixelFormat format = AV_PIX_FMT_YUV420P)
{
    // av_frame_get_buffer with alignment 0 lets libavutil choose the line alignment, so linesize
    // may exceed the width; that is why the fill below uses linesize.
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_JPEG;
    av_frame_get_buffer(frame, 0);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // At most three planes are filled, and the loop stops early at the first plane without data.
    for (int plane = 0; plane < 3 && frame->data[plane] != nullptr; plane++) {
        // Chroma heights round up: a height of 36 with log2_chroma_h 1 gives 18 rows, and a height
        // of 35 also gives 18.
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        // For 8-bit formats, 128 is the neutral chroma midpoint, so the luma level alone sets the
        // grey.
        const uint8_t value = plane == 0 ? level : 128;
        for (int row = 0; row < rows; row++) {
            // Each whole row, padding included, is written, so no uninitialised bytes are left in
            // the buffer.
            memset(frame->data[plane] + (size_t)row * frame->linesize[plane], value, (size_t)frame->linesize[plane]);
        }
    }
    return frame;
}

// Index of the first log line containing `text` at or after `from`; -1 when none.
int findLine(const std::vector<std::string>& lines, const std::string& text, int from = 0)
{
    // Linear search; a `from` at or beyond the end returns -1 straight away.
    for (int i = from; i < (int)lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Formats captured log lines, each indented by two spaces on its own line, for appending to gtest
// failure messages.
std::string joined(const std::vector<std::string>& lines)
{
    std::ostringstream out;
    for (const std::string& line : lines) {
        out << "  " << line << "\n";
    }
    return out.str();
}

// The seven bars of the upper part of the SMPTE pattern (75 % colours).
const QRgb kBars[7] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
                       qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191)};

// Encodes eight SMPTE-bar frames with ffmpeg, feeds them through a full decoder that has a notice
// and a toolbar overlay, and checks the letterbox bands, every bar colour, and both overlays in
// screenshots. It then disables the notice and checks that the next rendered frame drops it.
TEST_F(PlVkWindowTest, DecodedColourBarsAreShownLetterboxedWithOverlays)
{
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    // The encoder inserts access-unit delimiters, and splitAccessUnits below is expected to cut
    // the stream into exactly one unit per encoded frame.
    const std::string path = directory.filePath("bars.h264").toStdString();
    // Full-range BT.709, as the host sends for this renderer.
    ASSERT_EQ(runFfmpeg({"-f", "lavfi", "-i", "smptebars=s=1280x720:r=30", "-frames:v", "8", "-vf",
                         "scale=out_color_matrix=bt709:out_range=full", "-c:v", "libx264", "-pix_fmt", "yuvj420p",
                         "-colorspace", "bt709", "-color_range", "pc", "-tune", "zerolatency", "-x264-params",
                         "ref=1:bframes=0", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path}),
              "");
    const auto accessUnits = splitAccessUnits(readFile(path));
    ASSERT_EQ(accessUnits.size(), 8u);

    // The overlay controller is built after this initialisation.
    DataPaths::initialize(false);
    Overlay::OverlayController overlay;
    overlay.enableSlot(Overlay::SlotNotice, true);
    // Toolbar origin in window coordinates; the later probe at x 305..415 and y 15..45 lies inside
    // the 120x40 image placed here.
    overlay.m_toolbarOverlayX = 300;
    overlay.m_toolbarOverlayY = 10;

    FakeCore core;
    SdlLogCapture log;
    // Built with the default renderer factories; the assertion that follows expects them to settle
    // on the Vulkan renderer.
    auto decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, &overlay, defaultRendererFactories(&overlay));
    DECODER_PARAMETERS p = params(VFMT_H264, 1280, 720);
    ASSERT_TRUE(decoder->initialize(&p)) << joined(log.lines());
    ASSERT_EQ(decoder->frontendRenderer()->rendererType, RENDERER_VULKAN) << joined(log.lines());
    EXPECT_TRUE(log.contains("Vulkan rendering device chosen: "));
    EXPECT_TRUE(log.contains("Using Vulkan renderer"));
    // Consistent with capabilityFlags in PixelFormatsByModeAndFormatClass, which lists RFI only
    // for HEVC and AV1.
    EXPECT_TRUE(decoder->rewritesSps()) << "the Vulkan renderer has no H.264 RFI";

    overlay.setSlotText(Overlay::SlotNotice, "KIVO");
    // The toolbar image in a byte order other than the texture's: orange
    // stays orange.
    SDL_Surface* toolbar = SDL_CreateRGBSurfaceWithFormat(0, 120, 40, 32, SDL_PIXELFORMAT_ABGR8888);
    // The fill is mapped through the surface's own format, so its bytes are in ABGR order. The
    // check at the swapped colour (0,128,255) catches a renderer that reads them in the other
    // order.
    ASSERT_NE(toolbar, nullptr);
    SDL_FillRect(toolbar, nullptr, SDL_MapRGBA(toolbar->format, 255, 128, 0, 255));
    overlay.setToolbarSurface(toolbar);

    std::vector<std::unique_ptr<OwnedUnit>> units;
    for (size_t i = 0; i < accessUnits.size(); i++) {
        // Frame numbers run 1..8, and only the first unit gets the true flag.
        units.push_back(makeUnit(accessUnits[i], (uint32_t)i + 1, i == 0));
        core.push(units.back().get());
    }
    // Every unit must be reported finished within the timeout, and each one must have returned
    // status 0.
    ASSERT_TRUE(core.waitForFinished(units.size(), 20000));
    for (int status : core.statuses()) {
        EXPECT_EQ(status, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Pumps events until all eight frames are rendered or 20 s pass. Only one rendered frame is
    // required, so a slow software device still passes.
    while (decoder->currentStats().framesRendered < 8 && std::chrono::steady_clock::now() < deadline) {
        pump(50);
    }
    ASSERT_GE(decoder->currentStats().framesRendered, 1u);
    // Extra pumping lets the last presented frame reach the screen before the screenshot.
    pump(300);

    std::optional<QImage> image = shot("plvk-bars.png");
    ASSERT_TRUE(image.has_value());
    // 1280x720 in 800x600: 800x450 at y = 75, black bands above and below.
    EXPECT_GT(testx::countNear(*image, QRect(10, 5, 250, 60), qRgb(0, 0, 0), 12), 250 * 60 * 95 / 100)
        << "upper letterbox band, left of the toolbar";
    // The lower band runs from y 525 to 600. This probe starts at x 200, past the notice area
    // probed at x 0..200.
    EXPECT_GT(testx::countNear(*image, QRect(200, 530, 500, 60), qRgb(0, 0, 0), 12), 500 * 60 * 95 / 100)
        << "lower letterbox band (right of the notice)";
    for (int bar = 0; bar < 7; bar++) {
        // Bar centres split the window width into seven equal columns. With a width of 800, bar 0
        // is centred at 57, so its probe covers x 37..77 and y 135..285, inside the upper bar
        // region.
        const int centre = (int)((bar + 0.5) * kWindowWidth / 7.0);
        const QRect area(centre - 20, 75 + 60, 40, 150);
        // At least 90 % of the 40x150 probe must be within tolerance 40 of the 75 % bar colour.
        EXPECT_GT(testx::countNear(*image, area, kBars[bar], 40), 40 * 150 * 9 / 10)
            << "bar " << bar << " at x " << centre << " is " << std::hex << image->pixel(centre, 200);
    }
    // Only 50 nearby pixels are demanded, so a small patch of notice colour in the bottom-left
    // corner is enough.
    EXPECT_GT(testx::countNear(*image, QRect(0, 540, 200, 60), qRgb(204, 0, 0), 60), 50) << "notice overlay";
    EXPECT_GT(testx::countNear(*image, QRect(305, 15, 110, 30), qRgb(255, 128, 0), 30), 110 * 30 * 95 / 100)
        << "toolbar overlay at its window position: " << std::hex << image->pixel(350, 30);
    // Zero tolerance for the byte-swapped orange: any blue-dominant pixel here means the channels
    // were read in the wrong order.
    EXPECT_EQ(testx::countNear(*image, QRect(305, 15, 110, 30), qRgb(0, 128, 255), 30), 0) << "channels swapped";

    // Disabling the notice drops its image with the next frame.
    overlay.enableSlot(Overlay::SlotNotice, false);
    // The count is taken before the push, so the wait below only ends on a frame rendered after
    // the notice was disabled.
    const uint32_t before = decoder->currentStats().framesRendered;
    // Resubmits the first access unit as frame 100 with the true flag.
    auto again = makeUnit(accessUnits[0], 100, true);
    core.push(again.get());
    // The finished count is cumulative, so nine units are now awaited.
    ASSERT_TRUE(core.waitForFinished(units.size() + 1, 20000));
    const auto redrawn = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (decoder->currentStats().framesRendered <= before && std::chrono::steady_clock::now() < redrawn) {
        pump(50);
    }
    pump(300);
    image = shot("plvk-bars-no-notice.png");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(testx::countNear(*image, QRect(0, 540, 200, 60), qRgb(204, 0, 0), 60), 0) << "notice still shown";
    // The decoder is torn down explicitly while the core, overlay and log capture are still alive.
    decoder.reset();
}

// Only the exact string "1" enables software devices. Unset, empty, "0", a leading zero, "2",
// "yes" and a trailing space are all refused, both by softwareDevicesAllowed and by initialize,
// each with matching log lines.
TEST_F(PlVkWindowTest, CpuDevicesNeedTheSoftwareSwitchSetToExactlyOne)
{
    struct SwitchCase {
        const char* value; // null: unset
        bool allowed;
    };
    const SwitchCase cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"01", false}, {"2", false}, {"yes", false}, {"1 ", false},
        {"1", true},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
        // Scoped to one loop pass, so each case starts from the variable's original state.
        ScopedEnv software("PLVK_ALLOW_SOFTWARE", c.value);
        EXPECT_EQ(plvk::softwareDevicesAllowed(), c.allowed);

        SdlLogCapture log;
        PlVkRenderer renderer(false, nullptr);
        DECODER_PARAMETERS p = params(VFMT_H264, 1280, 720);
        // Under Mesa's software driver the only device is a CPU device, so refusing it leaves no
        // suitable device and initialize fails.
        EXPECT_EQ(renderer.initialize(&p), c.allowed) << joined(log.lines());
        const bool refused = log.contains(
            "is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to allow using this device.");
        EXPECT_EQ(refused, !c.allowed) << joined(log.lines());
        EXPECT_EQ(log.contains("No suitable Vulkan devices found!"), !c.allowed);
        EXPECT_EQ(log.contains("Vulkan rendering device chosen: "), c.allowed);
        // A refused device leaves the renderer kind open for later tries.
        EXPECT_EQ(renderer.initFailureKind(), FAILURE_NONE);
    }
}

// A 10-bit HEVC stream first asks for an HDR10-capable device. After the software device is
// refused for that, a second pass without HDR chooses it, and the log order must follow that
// sequence.
TEST_F(PlVkWindowTest, TenBitStreamWithoutHdrSurfaceIsRetriedInSdr)
{
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    SdlLogCapture log;
    PlVkRenderer renderer(false, nullptr);
    DECODER_PARAMETERS p = params(VFMT_HEVC_10BIT, 1920, 1080);
    ASSERT_TRUE(renderer.initialize(&p)) << joined(log.lines());

    const std::vector<std::string> lines = log.lines();
    const int refusal = findLine(lines, "does not support HDR10 (ST.2084 PQ)");
    const int noHdr = findLine(lines, "No suitable HDR-capable Vulkan devices found!");
    const int chosen = findLine(lines, "Vulkan rendering device chosen: ");
    ASSERT_GE(refusal, 0) << joined(lines);
    EXPECT_GT(noHdr, refusal) << joined(lines);
    EXPECT_GT(chosen, noHdr) << joined(lines);
    // Searching past the refusal makes sure the HDR request is logged once, not repeated on the
    // retry.
    EXPECT_EQ(findLine(lines, "does not support HDR10", refusal + 1), -1) << "HDR is asked for once";

    // An 8-bit stream never asks for HDR.
    SdlLogCapture log8;
    PlVkRenderer sdr(false, nullptr);
    DECODER_PARAMETERS p8 = params(VFMT_HEVC, 1920, 1080);
    ASSERT_TRUE(sdr.initialize(&p8));
    // No log line may contain "HDR" at all for the 8-bit case.
    EXPECT_FALSE(log8.contains("HDR"));
}

// With the driver's list overridden to Mailbox and FIFO, and the fourth argument false (the
// expected lines say V-Sync disabled), the renderer must warn about the missing Immediate mode
// before it logs the Mailbox choice.
TEST_F(PlVkWindowTest, PresentModeFollowsTheDriversModeList)
{
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    SdlLogCapture log;
    PlVkRenderer renderer(false, nullptr);
    renderer.overridePresentModes({VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR});
    DECODER_PARAMETERS p = params(VFMT_H264, 1280, 720, false);
    ASSERT_TRUE(renderer.initialize(&p)) << joined(log.lines());
    const std::vector<std::string> lines = log.lines();
    const int warning = findLine(lines, "Immediate present mode is not supported by the Vulkan driver. Latency may "
                                        "be higher than normal with V-Sync disabled.");
    ASSERT_GE(warning, 0) << joined(lines);
    EXPECT_GT(findLine(lines, "Using Mailbox present mode with V-Sync disabled"), warning);
}

// In hardware-decoding mode, each codec is refused for lacking its decode extension, named in the
// log. Format 0 is refused with no such line. The software-device check is never reached, and the
// failure kind stays open.
TEST_F(PlVkWindowTest, HardwareDecodingNeedsTheCodecsDecodeExtension)
{
    // Mesa's software driver decodes no video.
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    // The 4:4:4 H.264 format needs the same H.264 extension, and 10-bit HEVC needs the H.265 one.
    const std::pair<int, const char*> cases[] = {
        {VFMT_H264, "VK_KHR_video_decode_h264"}, {VFMT_H264_444, "VK_KHR_video_decode_h264"},
        {VFMT_HEVC_10BIT, "VK_KHR_video_decode_h265"}, {VFMT_AV1, "VK_KHR_video_decode_av1"},
        {0, nullptr},
    };
    for (const auto& [format, extension] : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
        SdlLogCapture log;
        PlVkRenderer renderer(true, nullptr);
        DECODER_PARAMETERS p = params(format, 1280, 720);
        EXPECT_FALSE(renderer.initialize(&p));
        if (extension != nullptr) {
            EXPECT_TRUE(log.contains(std::string("' does not support ") + extension)) << joined(log.lines());
        } else {
            EXPECT_FALSE(log.contains("' does not support ")) << "no codec: refused without a word";
        }
        EXPECT_TRUE(log.contains("No suitable ")) << joined(log.lines());
        EXPECT_FALSE(log.contains("is a (probably slow) software renderer")) << "refused before the CPU check";
        EXPECT_EQ(renderer.initFailureKind(), FAILURE_NONE);
    }
}

// With V-Sync, FIFO is chosen silently, even when Immediate is offered. Without it, the order is
// Immediate, then FIFO Relaxed, then Mailbox, then FIFO. Every choice other than Immediate also
// warns, and an empty list still yields FIFO.
TEST(PlVkPresentMode, ChainPrefersImmediateThenRelaxedThenMailboxThenFifo)
{
    const VkPresentModeKHR immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
    const VkPresentModeKHR relaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    const VkPresentModeKHR mailbox = VK_PRESENT_MODE_MAILBOX_KHR;
    const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR;
    struct ModeCase {
        bool vsync;
        std::vector<VkPresentModeKHR> offered;
        VkPresentModeKHR expected;
        const char* message; // information line of the choice; null: none
        bool warned;
    };
    const ModeCase cases[] = {
        {true, {immediate, mailbox, fifo}, fifo, nullptr, false},
        {false, {fifo, mailbox, relaxed, immediate}, immediate, "Using Immediate present mode with V-Sync disabled",
         false},
        {false, {fifo, mailbox, relaxed}, relaxed, "Using FIFO Relaxed present mode with V-Sync disabled", true},
        {false, {mailbox, fifo}, mailbox, "Using Mailbox present mode with V-Sync disabled", true},
        {false, {fifo}, fifo, "Using FIFO present mode with V-Sync disabled", true},
        {false, {}, fifo, "Using FIFO present mode with V-Sync disabled", true},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "vsync " << c.vsync << ", expected mode " << c.expected);
        SdlLogCapture log;
        // The predicate answers whether the driver offers a mode, here by lookup in the case's
        // list.
        const VkPresentModeKHR mode = plvk::choosePresentMode(c.vsync, [&](VkPresentModeKHR m) {
            return std::find(c.offered.begin(), c.offered.end(), m) != c.offered.end();
        });
        EXPECT_EQ(mode, c.expected);
        EXPECT_EQ(log.contains("Immediate present mode is not supported"), c.warned);
        if (c.message != nullptr) {
            // The information line must appear exactly once, not once per mode tried.
            EXPECT_EQ(log.count(c.message), 1) << joined(log.lines());
        } else {
            // The V-Sync case must log nothing whatever.
            EXPECT_TRUE(log.lines().empty()) << joined(log.lines());
        }
    }
}

// Device 0 is always tried first, then integrated GPUs, then discrete GPUs, then all others, each
// group in index order. For example, {integrated, cpu, discrete, integrated, virtual} gives 0,
// then integrated 3, discrete 2, cpu 1, virtual 4.
TEST(PlVkDeviceOrder, DeviceZeroThenIntegratedThenDiscreteThenTheRest)
{
    const VkPhysicalDeviceType integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const VkPhysicalDeviceType discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const VkPhysicalDeviceType cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const VkPhysicalDeviceType virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    struct OrderCase {
        std::vector<VkPhysicalDeviceType> types;
        std::vector<int> order;
    };
    const OrderCase cases[] = {
        {{}, {}},
        {{cpu}, {0}},
        {{discrete, integrated}, {0, 1}},
        {{discrete, discrete, integrated}, {0, 2, 1}},
        {{integrated, cpu, discrete, integrated, virt}, {0, 3, 2, 1, 4}},
        {{cpu, discrete, virt, integrated}, {0, 3, 1, 2}},
    };
    for (const OrderCase& c : cases) {
        EXPECT_EQ(plvk::deviceTryOrder(c.types), c.order) << "for " << c.types.size() << " devices";
    }
}

// Judging by the expected rectangles, each input lists the image size, drawable size, window size
// and requested position. Statistics go to the top-left corner, and a notice sits at its height
// above the bottom edge (1080 - 40 = 1040), never above 0. A toolbar keeps its size while its
// position scales by drawable/window, e.g. 100 * 1000 / 300 = 333.3 truncated to 333. A window
// size of 0 or less leaves the position unscaled.
TEST(PlVkOverlayPlacement, StatisticsTopLeftNoticeOnTheBottomToolbarScaled)
{
    struct PlacementCase {
        Overlay::OverlaySlot slot;
        plvk::OverlayPlacementInput in;
        SDL_Rect expected;
    };
    const PlacementCase cases[] = {
        {Overlay::SlotStatistics, {300, 80, 1920, 1080, 1920, 1080, 50, 60}, {0, 0, 300, 80}},
        {Overlay::SlotNotice, {400, 40, 1920, 1080, 1920, 1080, 50, 60}, {0, 1040, 400, 40}},
        // A notice taller than the target stays on the top edge.
        {Overlay::SlotNotice, {400, 700, 800, 600, 800, 600, 0, 0}, {0, 0, 400, 700}},
        {Overlay::SlotNotice, {400, 600, 800, 600, 800, 600, 0, 0}, {0, 0, 400, 600}},
        {Overlay::SlotToolbar, {200, 50, 800, 600, 800, 600, 300, 10}, {300, 10, 200, 50}},
        // A drawable twice the window's size doubles the position, not the image.
        {Overlay::SlotToolbar, {200, 50, 1600, 1200, 800, 600, 301, 11}, {602, 22, 200, 50}},
        // Positions are truncated after scaling.
        {Overlay::SlotToolbar, {10, 10, 1000, 1000, 300, 300, 100, 101}, {333, 336, 10, 10}},
        // An unknown window size leaves the position as it is.
        {Overlay::SlotToolbar, {10, 10, 1600, 1200, 0, -1, 40, 30}, {40, 30, 10, 10}},
    };
    for (const PlacementCase& c : cases) {
        const SDL_Rect r = plvk::overlayPlacement(c.slot, c.in);
        // SDL_Rect has no equality operator, so the four fields are compared one by one.
        EXPECT_TRUE(r.x == c.expected.x && r.y == c.expected.y && r.w == c.expected.w && r.h == c.expected.h)
            << "slot " << c.slot << ": got " << r.x << "," << r.y << " " << r.w << "x" << r.h << ", expected "
            << c.expected.x << "," << c.expected.y << " " << c.expected.w << "x" << c.expected.h;
    }
}

// A 64x36 grey frame is shown, then an unmappable PAL8 frame, then the grey frame again. The
// unmappable frame must log the mapping failure, submit the already started swap-chain frame
// (leaving it black), and leave the begin/submit pairs balanced. The observer records true for
// each start and false for each submit.
TEST_F(PlVkWindowTest, FrameThatCannotBeMappedIsClearedAndSubmittedBeforeTheNextStarts)
{
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    SdlLogCapture log;
    PlVkRenderer renderer(false, nullptr);
    std::vector<bool> events;
    renderer.observeSwapchainFrames([&](bool started) { events.push_back(started); });
    DECODER_PARAMETERS p = params(VFMT_H264, 64, 36);
    ASSERT_TRUE(renderer.initialize(&p)) << joined(log.lines());

    AVFrame* good = greyFrame(64, 36, 200);
    ASSERT_TRUE(renderer.testRenderFrame(good));
    renderer.beginFrame();
    ASSERT_TRUE(renderer.frameInProgress());
    renderer.renderFrame(good);
    pump(150);
    std::optional<QImage> image = shot("plvk-good.png");
    ASSERT_TRUE(image.has_value());
    // A full-range grey level of 200 with neutral chroma should show as RGB 200 over most of the
    // centre of the letterboxed picture.
    EXPECT_GT(testx::countNear(*image, QRect(100, 150, 600, 300), qRgb(200, 200, 200), 12), 600 * 300 * 9 / 10)
        << std::hex << image->pixel(400, 300);

    // Palette frames cannot be mapped.
    AVFrame* palette = av_frame_alloc();
    palette->width = 64;
    palette->height = 36;
    palette->format = AV_PIX_FMT_PAL8;
    ASSERT_GE(av_frame_get_buffer(palette, 0), 0);
    // testRenderFrame already rejects the palette frame; renderFrame is then called anyway to
    // exercise the failure path.
    EXPECT_FALSE(renderer.testRenderFrame(palette));
    renderer.beginFrame();
    renderer.renderFrame(palette);
    EXPECT_TRUE(log.contains("pl_map_avframe_ex() failed"));
    // After the failure, a fresh beginFrame can start a new swap-chain frame.
    EXPECT_FALSE(renderer.frameInProgress()) << "the started frame was submitted";
    pump(150);
    image = shot("plvk-cleared.png");
    ASSERT_TRUE(image.has_value());
    EXPECT_GT(testx::countNear(*image, QRect(0, 0, 800, 600), qRgb(0, 0, 0), 8), 800 * 600 * 95 / 100)
        << "the unmappable frame leaves a black picture: " << std::hex << image->pixel(400, 300);

    // The pacer's next round works as before.
    renderer.beginFrame();
    renderer.beginFrame(); // a second call keeps the started frame
    renderer.renderFrame(good);
    renderer.renderFrame(good); // no frame in progress: shown nowhere
    renderer.presentRenderedFrame(); // nothing to submit
    pump(150);
    image = shot("plvk-good-again.png");
    ASSERT_TRUE(image.has_value());
    EXPECT_GT(testx::countNear(*image, QRect(100, 150, 600, 300), qRgb(200, 200, 200), 12), 600 * 300 * 9 / 10);

    // Starts and submits strictly in turn.
    const std::vector<bool> expected = {true, false, true, false, true, false};
    // Three rounds (grey, palette, grey again) give three start/submit pairs. The duplicate
    // beginFrame, renderFrame and presentRenderedFrame calls added none.
    EXPECT_EQ(events, expected);

    // A started frame that never gets a picture is submitted on the way out.
    renderer.beginFrame();
    renderer.presentRenderedFrame();
    EXPECT_FALSE(renderer.frameInProgress());
    // Six events from the rounds above, plus this round's start and submit.
    EXPECT_EQ(events.size(), 8u);
    av_frame_free(&palette);
    av_frame_free(&good);
}

// When a PQ frame's mastering metadata has a zero minimum luminance, the hinted colour space gets
// 1e-6 instead. A real minimum such as 1/20 = 0.05 nits passes through, and a frame with no
// mastering metadata hints 0.
TEST_F(PlVkWindowTest, HdrFramesWithAZeroMinimumLuminanceAreHintedWithATinyOne)
{
    ScopedEnv software("PLVK_ALLOW_SOFTWARE", "1");
    SdlLogCapture log;
    PlVkRenderer renderer(false, nullptr);
    DECODER_PARAMETERS p = params(VFMT_HEVC_10BIT, 64, 36);
    ASSERT_TRUE(renderer.initialize(&p)) << joined(log.lines());

    // BT.2020 PQ frames; the mastering display's minimum is 0 or 0.05 nits.
    const auto hdrFrame = [](bool withMastering, AVRational minimum) {
        AVFrame* frame = greyFrame(64, 36, 0, AV_PIX_FMT_YUV420P10);
        frame->colorspace = AVCOL_SPC_BT2020_NCL;
        frame->color_primaries = AVCOL_PRI_BT2020;
        frame->color_trc = AVCOL_TRC_SMPTE2084;
        if (withMastering) {
            // The side data is attached to the frame; the maximum of 1000 nits is the same in
            // every case.
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame);
            mastering->has_luminance = 1;
            mastering->max_luminance = av_make_q(1000, 1);
            mastering->min_luminance = minimum;
        }
        return frame;
    };
    struct LumaCase {
        bool withMastering;
        AVRational minimum;
        float expected;
    };
    const LumaCase cases[] = {
        {true, av_make_q(0, 1), 1e-6f},
        {true, av_make_q(1, 20), 0.05f},
        {false, av_make_q(0, 1), 0.0f},
    };
    for (const LumaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mastering " << c.withMastering << ", minimum " << av_q2d(c.minimum));
        AVFrame* frame = hdrFrame(c.withMastering, c.minimum);
        renderer.beginFrame();
        ASSERT_TRUE(renderer.frameInProgress());
        renderer.renderFrame(frame);
        // The frame is freed straight after rendering, so the hint read below is held by the
        // renderer itself.
        av_frame_free(&frame);
        EXPECT_FALSE(log.contains("pl_map_avframe_ex() failed"));
        EXPECT_EQ(renderer.hintedColorSpace().transfer, PL_COLOR_TRC_PQ);
        EXPECT_FLOAT_EQ(renderer.hintedColorSpace().hdr.min_luma, c.expected);
    }
}

// The renderer is kept only for window changes made up of the size and display bits, including no
// bits at all. Any other bit (0x4 or 0x100) returns false, even alongside those two.
TEST(PlVkRules, WindowChangesKeepTheRendererOnlyForSizeAndDisplay)
{
    PlVkRenderer renderer(false, nullptr);
    const std::pair<int, bool> cases[] = {
        {0, true},
        {WINDOW_CHANGE_SIZE, true},
        {WINDOW_CHANGE_DISPLAY, true},
        {WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY, true},
        {0x4, false},
        {WINDOW_CHANGE_SIZE | 0x4, false},
        {WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY | 0x100, false},
    };
    for (const auto& [flags, kept] : cases) {
        WINDOW_CHANGE_RECORD record{nullptr, flags, 1280, 720, 0};
        EXPECT_EQ(renderer.handleWindowChange(&record), kept) << "flags 0x" << std::hex << flags;
    }
}

TEST(PlVkRules, PixelFormatsByModeAndFormatClass)
{
    // Three modes are covered: rendering only (no hardware decoding), hardware decoding, and
    // rendering only with an SdlRenderer backend.
    PlVkRenderer rendering(false, nullptr);
    PlVkRenderer decoding(true, nullptr);
    SdlRenderer sdl;
    PlVkRenderer fronting(false, &sdl);

    struct FormatCase {
        int videoFormat;
        AVPixelFormat format;
        bool rendering;
    };
    const FormatCase cases[] = {
        {VFMT_H264, AV_PIX_FMT_VULKAN, true},           {VFMT_H264, AV_PIX_FMT_YUV420P, true},
        {VFMT_H264, AV_PIX_FMT_YUVJ420P, true},         {VFMT_H264, AV_PIX_FMT_NV12, true},
        {VFMT_H264, AV_PIX_FMT_NV21, true},             {VFMT_H264, AV_PIX_FMT_P010, false},
        {VFMT_H264, AV_PIX_FMT_YUV444P, false},         {VFMT_HEVC_10BIT, AV_PIX_FMT_P010, true},
        {VFMT_HEVC_10BIT, AV_PIX_FMT_YUV420P10, true},  {VFMT_HEVC_10BIT, AV_PIX_FMT_YUV420P, false},
        {VFMT_HEVC_10BIT, AV_PIX_FMT_VULKAN, true},     {VFMT_H264_444, AV_PIX_FMT_YUV444P, true},
        {VFMT_H264_444, AV_PIX_FMT_YUVJ444P, true},     {VFMT_HEVC_444, AV_PIX_FMT_NV24, true},
        {VFMT_AV1_444, AV_PIX_FMT_NV42, true},          {VFMT_H264_444, AV_PIX_FMT_NV12, false},
        {VFMT_AV1_444_10BIT, AV_PIX_FMT_YUV444P10, true}, {VFMT_AV1_444_10BIT, AV_PIX_FMT_P410, true},
        {VFMT_AV1_444_10BIT, AV_PIX_FMT_YUV444P, false},  {VFMT_AV1_10BIT, AV_PIX_FMT_NV12, false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.videoFormat << " with "
                                        << av_get_pix_fmt_name(c.format));
        // Rendering-only mode accepts the Vulkan format and the software formats that match the
        // stream's bit depth and chroma class. 8-bit 4:2:0 streams take no 10-bit or 4:4:4
        // formats, and 4:4:4 streams take no 4:2:0 ones.
        EXPECT_EQ(rendering.acceptsPixelFormat(c.videoFormat, c.format), c.rendering);
        // In decoding mode, AV_PIX_FMT_VULKAN is the only format accepted for every stream.
        EXPECT_EQ(decoding.acceptsPixelFormat(c.videoFormat, c.format), c.format == AV_PIX_FMT_VULKAN);
        // With a backend, each answer must equal the backend's own answer.
        EXPECT_EQ(fronting.acceptsPixelFormat(c.videoFormat, c.format), sdl.acceptsPixelFormat(c.videoFormat, c.format));
    }

    // Without a backend, H.264 prefers Vulkan frames. With one, the backend's preferred formats
    // are passed through.
    EXPECT_EQ(rendering.pixelFormatFor(VFMT_H264), AV_PIX_FMT_VULKAN);
    EXPECT_EQ(fronting.pixelFormatFor(VFMT_H264), AV_PIX_FMT_YUV420P) << "the backend's answer";
    EXPECT_EQ(fronting.pixelFormatFor(VFMT_HEVC_10BIT), AV_PIX_FMT_P010LE);

    EXPECT_EQ(rendering.rendererType, RENDERER_VULKAN);
    // RFI is offered for HEVC and AV1 but not H.264, which matches the SPS rewriting expected in
    // the colour-bar test.
    EXPECT_EQ(rendering.capabilityFlags(), CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1);
    EXPECT_EQ(rendering.attributeFlags(), ATTR_HDR_OUTPUT);
    EXPECT_EQ(rendering.preferredColorSpace(), COLORSPACE_BT709);
    EXPECT_EQ(rendering.preferredColorRange(), COLORRANGE_FULL);
    EXPECT_TRUE(rendering.wantsTrialFrame());
}

// makePlVk gives a rendering-only renderer (NV12 accepted). A Vulkan device-context config on pass
// 0 gives a hardware-decoding one (NV12 refused), while passes 1 and 2 give none.
TEST(PlVkRules, DecoderFactoriesMakeTheVulkanRendererWhereItBelongs)
{
    RendererFactories factories = defaultRendererFactories(nullptr);
    std::unique_ptr<IFFmpegRenderer> software(factories.makePlVk());
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->rendererType, RENDERER_VULKAN);
    EXPECT_FALSE(software->acceptsPixelFormat(VFMT_H264, AV_PIX_FMT_PAL8));
    EXPECT_TRUE(software->acceptsPixelFormat(VFMT_H264, AV_PIX_FMT_NV12)) << "rendering-only mode";

    AVCodecHWConfig vulkan{};
    vulkan.pix_fmt = AV_PIX_FMT_VULKAN;
    // Describes a Vulkan hardware configuration that uses a device context, as a decoder would
    // offer it.
    vulkan.methods = AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX;
    vulkan.device_type = AV_HWDEVICE_TYPE_VULKAN;
    std::unique_ptr<IFFmpegRenderer> decoding(factories.forDeviceType(&vulkan, 0));
    ASSERT_NE(decoding, nullptr);
    EXPECT_EQ(decoding->rendererType, RENDERER_VULKAN);
    EXPECT_FALSE(decoding->acceptsPixelFormat(VFMT_H264, AV_PIX_FMT_NV12)) << "hardware-decoding mode";
    for (int pass : {1, 2}) {
        std::unique_ptr<IFFmpegRenderer> none(factories.forDeviceType(&vulkan, pass));
        EXPECT_EQ(none, nullptr) << "pass " << pass;
    }
}

TEST_F(PlVkWindowTest, WindowWithoutVulkanIsNeverRetried)
{
    // A window created without SDL's Vulkan flag cannot give instance extensions.
    SDL_Window* plain = SDL_CreateWindow("plain", 0, 0, 320, 240, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(plain, nullptr) << SDL_GetError();
    SdlLogCapture log;
    PlVkRenderer renderer(false, nullptr);
    DECODER_PARAMETERS p = params(VFMT_H264, 1280, 720);
    // The fixture's Vulkan window is replaced by the plain one for this initialisation only.
    p.window = plain;
    EXPECT_FALSE(renderer.initialize(&p));
    EXPECT_TRUE(log.contains("SDL_Vulkan_GetInstanceExtensions() #1 failed: ")) << joined(log.lines());
    // Unlike the device refusals above, which leave FAILURE_NONE, this failure is marked as never
    // to be retried.
    EXPECT_EQ(renderer.initFailureKind(), FAILURE_NEVER_RETRY);
    // Only the extra window is destroyed here; the fixture handles its own.
    SDL_DestroyWindow(plain);
}

}
