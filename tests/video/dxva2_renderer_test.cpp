// The DXVA2 renderer through the recorded stand-in: vendor quirks and the
// decoder blacklist, the presentation parameters, the decoder GUID and
// configuration choice, the surface pool lent to libavcodec, the extended
// format of each frame, the fall-back to stretch copies, reset requests and
// the overlay vertices.

#include "directxtestutil.h"

#include "streaming/video/ffmpeg-renderers/dxva2.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include <set>

using namespace dxtest;
using platform::D3D9AdapterScript;
using platform::DxCall;

namespace {

// Only the encryption GUID and ConfigBitstreamRaw are set; the configuration-choice cases vary
// just these two fields to decide whether a configuration is taken or skipped.
DXVA2_ConfigPictureDecode config(const GUID& encryption, UINT raw)
{
    DXVA2_ConfigPictureDecode value{};
    value.guidConfigBitstreamEncryption = encryption;
    value.ConfigBitstreamRaw = raw;
    return value;
}

// The four driver version parts default to 31.0.15.3000, the version the NVIDIA quirk case expects
// to find in the log.
D3D9AdapterScript adapter9(DWORD vendor, DWORD device, std::vector<uint16_t> version = {31, 0, 15, 3000})
{
    D3D9AdapterScript adapter;
    adapter.vendorId = vendor;
    adapter.deviceId = device;
    // As many parts are copied as the vector holds, and each case passes four.
    std::copy(version.begin(), version.end(), adapter.driverVersion);
    return adapter;
}

// The expected extended format, field by field.
uint32_t extendedFormat(UINT sample, UINT chroma, UINT range, UINT matrix, UINT primaries, UINT transfer)
{
    // SampleFormat 8 bits, chroma 4, range 3, matrix 3, lighting 4, primaries 5, transfer 5.
    return sample | (chroma << 8) | (range << 12) | (matrix << 15) | (primaries << 22) | (transfer << 27);
}

// A decoder whose backend is a given renderer, for libavcodec's callbacks.
class BackendDecoder : public FFmpegVideoDecoder {
public:
    // The backend is not owned, so the renderer has to outlive this decoder; in the surface-pool
    // test the decoder is declared after the renderer and so is destroyed first.
    explicit BackendDecoder(IFFmpegRenderer* backend) : FFmpegVideoDecoder(true), m_backend(backend) {}
    // The surface-pool test points context->opaque at this decoder before it calls getBuffer2.
    IFFmpegRenderer* backendRenderer() override { return m_backend; }

private:
    IFFmpegRenderer* m_backend;
};

// Every DXVA2 test starts from a script that offers the four supported decoder modes and one plain
// configuration. Renderers are built with 1 and the fixture's overlay controller.
class DXVA2Test : public DirectXTest {
protected:
    void SetUp() override
    {
        DirectXTest::SetUp();
        // The base SetUp has already reset the emulation once; resetScript resets it again and
        // then fills in the decoder service.
        resetScript();
    }

    // A fresh stand-in whose decoder service offers every supported mode.
    void resetScript()
    {
        // Each loop case in a test calls this again, so it starts from the same script instead of
        // the one the previous case changed.
        emu().reset();
        script().decoderGuids = {DXVA2_ModeH264_E, DXVA2_ModeHEVC_VLD_Main, DXVA2_ModeHEVC_VLD_Main10,
                                 DXVA_ModeAV1_VLD_Profile0};
        // This is one unencrypted configuration with ConfigBitstreamRaw 1, a value the
        // configuration cases show is accepted.
        script().decoderConfigs = {config(DXVA_NoEncrypt, 1)};
    }

    // The controller is handed over but not attached here; ready attaches it.
    std::unique_ptr<DXVA2Renderer> create() { return std::make_unique<DXVA2Renderer>(1, m_overlay.get()); }

    std::unique_ptr<DXVA2Renderer> ready(DECODER_PARAMETERS p)
    {
        auto renderer = create();
        // EXPECT is used rather than ASSERT, so a failed initialize is reported while the renderer
        // is still returned and attached.
        EXPECT_TRUE(renderer->initialize(&p));
        // Tests call detach before the renderer goes out of scope, so the controller no longer
        // refers to a destroyed renderer.
        m_overlay->attachRenderer(renderer.get());
        return renderer;
    }

    void detach() { m_overlay->attachRenderer(nullptr); }

    void render(DXVA2Renderer* renderer, AVFrame* frame = nullptr)
    {
        // Without a frame argument, a BT.709 limited-range frame is made and freed here; a frame
        // the caller passes in stays the caller's to free.
        AVFrame* own = frame != nullptr ? frame : makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
        renderer->renderFrame(own);
        if (frame == nullptr) {
            av_frame_free(&own);
        }
    }
};

TEST_F(DXVA2Test, QuirksAndBlacklists)
{
    struct Case {
        const char* name;
        D3D9AdapterScript adapter;
        int videoFormat;
        const char* quirkEnv;
        const char* blacklistEnv;
        bool accepted;
        // The quirk set is compared for equality, so an unexpected extra flag fails the case as
        // surely as a missing one.
        int quirks;
        const char* message;
    };
    // The AMD rows bracket the driver boundary: 30.0.14000.0 and 31.0.14000.0 are expected to get
    // QuirkDestFormat, while 30.0.13999.65535, one step below, is not. The override row expects
    // "1" to give QuirkAvoidVideoProcessor alone, replacing the detected AMD quirk rather than
    // adding to it.
    const Case cases[] = {
        {"NVIDIA", adapter9(0x10DE, 0x2204), VFMT_H264, nullptr, nullptr, true, 0, "GPU driver: standin.dll 31.0.15.3000"},
        {"Intel avoids the processor", adapter9(0x8086, 0x3E92, {27, 20, 100, 9000}), VFMT_H264, nullptr, nullptr, true,
         DXVA2Renderer::QuirkAvoidVideoProcessor, "Avoiding IDirectXVideoProcessor API on Intel GPU"},
        {"Qualcomm avoids the processor", adapter9(0x4D4F4351, 0x0636), VFMT_H264, nullptr, nullptr, true,
         DXVA2Renderer::QuirkAvoidVideoProcessor, "Avoiding IDirectXVideoProcessor API on Qualcomm GPU"},
        {"recent AMD driver", adapter9(0x1002, 0x73BF, {31, 0, 14000, 0}), VFMT_H264, nullptr, nullptr, true,
         DXVA2Renderer::QuirkDestFormat, "Using DestFormat quirk for recent AMD GPU driver"},
        {"first recent AMD driver", adapter9(0x1002, 0x73BF, {30, 0, 14000, 0}), VFMT_H264, nullptr, nullptr, true,
         DXVA2Renderer::QuirkDestFormat, "Using DestFormat quirk for recent AMD GPU driver"},
        {"older AMD driver", adapter9(0x1002, 0x73BF, {30, 0, 13999, 65535}), VFMT_H264, nullptr, nullptr, true, 0,
         "Detected GPU: Stand-in GPU (1002:73bf)"},
        {"override replaces detection", adapter9(0x1002, 0x73BF, {31, 0, 14000, 0}), VFMT_H264, "1", nullptr, true,
         DXVA2Renderer::QuirkAvoidVideoProcessor, "Using DXVA2 quirk override: 0x1"},
        {"Intel 0x19 blocks Main10", adapter9(0x8086, 0x1912, {26, 20, 100, 7000}), VFMT_HEVC_10BIT, nullptr, nullptr,
         false, DXVA2Renderer::QuirkAvoidVideoProcessor,
         "GPU decoding for format 200 is blocked due to hardware limitations"},
        {"Intel 0x19 allows Main", adapter9(0x8086, 0x1912, {26, 20, 100, 7000}), VFMT_HEVC, nullptr, nullptr, true,
         DXVA2Renderer::QuirkAvoidVideoProcessor, "Detected GPU: Stand-in GPU (8086:1912)"},
        {"buggy Intel driver blocks HEVC", adapter9(0x8086, 0x3E92, {20, 19, 15, 4835}), VFMT_HEVC, nullptr, nullptr,
         false, DXVA2Renderer::QuirkAvoidVideoProcessor,
         "Detected buggy Intel GPU driver installed. Update your Intel GPU driver to enable HEVC!"},
        {"buggy Intel driver still decodes H.264", adapter9(0x8086, 0x3E92, {20, 19, 15, 4835}), VFMT_H264, nullptr,
         nullptr, true, DXVA2Renderer::QuirkAvoidVideoProcessor, "GPU driver: standin.dll 20.19.15.4835"},
        {"NVIDIA without HEVC", adapter9(0x10DE, 0x1180), VFMT_HEVC, nullptr, nullptr, false, 0,
         "GPU decoding for format 100 is blocked due to hardware limitations"},
        {"NVIDIA without HEVC decodes H.264", adapter9(0x10DE, 0x1180), VFMT_H264, nullptr, nullptr, true, 0,
         "Detected GPU: Stand-in GPU (10de:1180)"},
        {"blacklist switched off", adapter9(0x10DE, 0x1180), VFMT_HEVC, nullptr, "1", true, 0,
         "DXVA2 decoder blacklist is disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the default script and replaces the adapter list with its own
        // single adapter.
        resetScript();
        script().d3d9Adapters = {c.adapter};
        // The variables are held in unique_ptrs, so each one is set only when the case gives a
        // value and is restored when the iteration ends.
        std::unique_ptr<ScopedEnv> quirkEnv;
        std::unique_ptr<ScopedEnv> blacklistEnv;
        if (c.quirkEnv != nullptr) {
            quirkEnv = std::make_unique<ScopedEnv>("DXVA2_QUIRK_FLAGS", c.quirkEnv);
        }
        if (c.blacklistEnv != nullptr) {
            blacklistEnv = std::make_unique<ScopedEnv>("DXVA2_DISABLE_DECODER_BLACKLIST", c.blacklistEnv);
        }
        // This capture sees only the messages of this case, while the fixture's m_log gathers the
        // whole test.
        videotest::SdlLogCapture log;
        auto renderer = create();
        DECODER_PARAMETERS p = params(c.videoFormat);
        EXPECT_EQ(renderer->initialize(&p), c.accepted);
        // Quirks are expected even when initialize refuses the format, as in the blacklist rows on
        // Intel hardware.
        EXPECT_EQ(renderer->quirks(), c.quirks);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        if (c.quirkEnv != nullptr) {
            // With an override in place, the AMD driver detection must not log its quirk message.
            EXPECT_EQ(log.count("Using DestFormat quirk"), 0);
        }
        // A refusal by the blacklist is not recorded as an init failure kind.
        EXPECT_EQ(renderer->initFailureKind(), FAILURE_NONE);
        const bool avoids = (c.quirks & DXVA2Renderer::QuirkAvoidVideoProcessor) != 0;
        // For example, the Intel rows avoid the processor and expect BT.601, while the NVIDIA rows
        // use it and expect BT.709.
        EXPECT_EQ(renderer->preferredColorSpace(), avoids ? COLORSPACE_BT601 : COLORSPACE_BT709);
        if (c.accepted) {
            // These are checked only when initialize succeeds. Avoiding the processor means the
            // processor service is never created, and otherwise it is created exactly once.
            EXPECT_EQ(renderer->usesVideoProcessor(), !avoids);
            EXPECT_EQ(emu().countCalls("DXVA2CreateVideoService(IDirectXVideoProcessorService)"), avoids ? 0 : 1);
        }
    }
}

TEST_F(DXVA2Test, EnvironmentAndFourFourFourRefusals)
{
    {
        // The variable is scoped to this block so it is restored before the next renderer is made.
        // A value of "0" is expected to refuse with a log message, and "1" to initialise normally.
        ScopedEnv disabled("DXVA2_ENABLED", "0");
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(m_log.contains("DXVA2 is disabled by environment variable"));
    }
    {
        ScopedEnv enabled("DXVA2_ENABLED", "1");
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_TRUE(renderer->initialize(&p));
    }
    // The calls are cleared so that the count below covers only the three 4:4:4 attempts.
    emu().clearCalls();
    for (int format : {VFMT_HEVC_444, VFMT_AV1_444_10BIT, VFMT_H264_444}) {
        auto renderer = create();
        DECODER_PARAMETERS p = params(format);
        EXPECT_FALSE(renderer->initialize(&p));
    }
    // The 4:4:4 formats are expected to be refused before any Direct3D object is created.
    EXPECT_EQ(emu().countCalls("Direct3DCreate9Ex"), 0);
}

TEST_F(DXVA2Test, PresentationParametersFollowWindowCompositionAndVsync)
{
    struct Case {
        const char* name;
        uint32_t windowFlags;
        bool composition;
        bool vsync;
        int videoFormat;
        BOOL windowed;
        UINT swapEffect;
        UINT backBuffers;
        UINT interval;
        D3DFORMAT format;
        UINT refresh;
        int latencyCalls;
        int presentFlags;
        const char* message;
    };
    // Each row pairs window mode, composition and V-Sync with the swap chain it should produce.
    // For example, with DWM, turning V-Sync off raises the FLIPEX back buffers from 3 to 4, and
    // desktop full screen is treated like a plain window.
    const Case cases[] = {
        {"windowed with DWM", 0, true, true, VFMT_H264, TRUE, D3DSWAPEFFECT_FLIPEX, 3, D3DPRESENT_INTERVAL_IMMEDIATE,
         D3DFMT_UNKNOWN, 0, 0, 0, "Windowed mode with DWM running"},
        {"windowed with DWM, no V-Sync", 0, true, false, VFMT_H264, TRUE, D3DSWAPEFFECT_FLIPEX, 4,
         D3DPRESENT_INTERVAL_IMMEDIATE, D3DFMT_UNKNOWN, 0, 0, 0, "Windowed: 1 | Present Interval: 80000000"},
        {"windowed without DWM", 0, false, true, VFMT_H264, TRUE, D3DSWAPEFFECT_DISCARD, 1, D3DPRESENT_INTERVAL_ONE,
         D3DFMT_UNKNOWN, 0, 1, D3DPRESENT_DONOTWAIT, "V-Sync enabled"},
        {"exclusive full screen", SDL_WINDOW_FULLSCREEN, true, false, VFMT_H264, FALSE, D3DSWAPEFFECT_DISCARD, 1,
         D3DPRESENT_INTERVAL_IMMEDIATE, D3DFMT_X8R8G8B8, 60, 1, 0, "V-Sync disabled in tearing mode"},
        {"exclusive full screen, 10-bit", SDL_WINDOW_FULLSCREEN, true, true, VFMT_HEVC_10BIT, FALSE,
         D3DSWAPEFFECT_DISCARD, 1, D3DPRESENT_INTERVAL_ONE, D3DFMT_A2R10G10B10, 60, 1, D3DPRESENT_DONOTWAIT,
         "Windowed: 0 | Present Interval: 1"},
        {"desktop full screen is windowed", SDL_WINDOW_FULLSCREEN_DESKTOP, true, true, VFMT_H264, TRUE,
         D3DSWAPEFFECT_FLIPEX, 3, D3DPRESENT_INTERVAL_IMMEDIATE, D3DFMT_UNKNOWN, 0, 0, 0,
         "Windowed mode with DWM running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        // Composition decides between the FLIPEX and DISCARD swap effects for windowed rows.
        script().compositionEnabled = c.composition;
        // The window is 1280 x 720 while the stream is 1920 x 1080, so the back-buffer checks show
        // that the stream size wins.
        openWindow(1280, 720, c.windowFlags);
        videotest::SdlLogCapture log;
        auto renderer = ready(params(c.videoFormat, 1920, 1080, c.vsync));
        // The emulation records the D3DPRESENT_PARAMETERS given to CreateDeviceEx as raw bytes in
        // data, and copying them back yields the struct to inspect.
        const DxCall device = emu().callsNamed("IDirect3D9Ex::CreateDeviceEx").at(0);
        D3DPRESENT_PARAMETERS pp;
        memcpy(&pp, device.data.data(), sizeof(pp));
        // The back buffer has the stream's size, not the window's.
        EXPECT_EQ(pp.BackBufferWidth, 1920u);
        EXPECT_EQ(pp.BackBufferHeight, 1080u);
        EXPECT_EQ(pp.Flags, (DWORD)D3DPRESENTFLAG_VIDEO);
        EXPECT_EQ(pp.EnableAutoDepthStencil, FALSE);
        EXPECT_NE(pp.hDeviceWindow, nullptr);
        EXPECT_EQ(pp.Windowed, c.windowed);
        EXPECT_EQ(pp.SwapEffect, c.swapEffect);
        EXPECT_EQ(pp.BackBufferCount, c.backBuffers);
        EXPECT_EQ(pp.PresentationInterval, c.interval);
        EXPECT_EQ(pp.BackBufferFormat, c.format);
        EXPECT_EQ(pp.FullScreen_RefreshRateInHz, c.refresh);
        // The full-screen display mode goes along only for exclusive full screen.
        EXPECT_EQ(device.arg(4), c.windowed ? 0 : 1);
        EXPECT_EQ(device.arg(3), D3DCREATE_MULTITHREADED | D3DCREATE_HARDWARE_VERTEXPROCESSING);
        // The frame latency is set once on every DISCARD row and never on the FLIPEX rows, as the
        // latencyCalls column lists.
        EXPECT_EQ(emu().countCalls("IDirect3DDevice9Ex::SetMaximumFrameLatency"), c.latencyCalls);
        EXPECT_TRUE(log.contains(c.message)) << c.message;

        emu().clearCalls();
        // One frame checks the flags of the first PresentEx: D3DPRESENT_DONOTWAIT on the V-Sync
        // DISCARD rows and none on the rest.
        render(renderer.get());
        EXPECT_EQ(emu().callsNamed("IDirect3DDevice9Ex::PresentEx").at(0).arg(0), c.presentFlags);
        // The overlay is detached on each case because the renderer is destroyed at the end of the
        // iteration.
        detach();
    }
}

TEST_F(DXVA2Test, DeviceSetUpFailuresAndFallbacks)
{
    {
        // The default adapter is marked as lacking a 10-bit back buffer, so HEVC Main10 is refused
        // before any device is created.
        script().d3d9Adapters[0].tenBitBackBuffer = false;
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_HEVC_10BIT);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(m_log.contains("GPU/driver doesn't support A2R10G10B10"));
        EXPECT_EQ(emu().countCalls("IDirect3D9Ex::CreateDeviceEx"), 0);
    }
    resetScript();
    {
        // Two adapters make the log report a multi-GPU system. The first adapter also lacks
        // hardware transform and lighting, so CreateDeviceEx is expected to ask for software
        // vertex processing.
        script().d3d9Adapters = {adapter9(0x10DE, 0x2204), adapter9(0x8086, 0x3E92)};
        script().d3d9Adapters[0].hardwareTransformAndLight = false;
        auto renderer = ready(params(VFMT_H264));
        EXPECT_TRUE(m_log.contains("Detected multi-GPU system with 2 GPUs"));
        EXPECT_TRUE(m_log.contains("No hardware vertex processing support!"));
        EXPECT_EQ(emu().callsNamed("IDirect3D9Ex::CreateDeviceEx").at(0).arg(3),
                  D3DCREATE_MULTITHREADED | D3DCREATE_SOFTWARE_VERTEXPROCESSING);
        // Overlay state: modulated texture, linear filtering, alpha blending.
        const std::vector<DxCall> states = emu().callsNamed("IDirect3DDevice9::SetRenderState");
        std::vector<std::vector<int64_t>> pairs;
        for (const DxCall& call : states) {
            pairs.push_back(call.args);
        }
        // The render states are compared as a whole ordered list, so a missing, extra or reordered
        // state fails the check.
        EXPECT_EQ(pairs, (std::vector<std::vector<int64_t>>{{D3DRS_ZENABLE, FALSE},
                                                            {D3DRS_CULLMODE, D3DCULL_NONE},
                                                            {D3DRS_LIGHTING, FALSE},
                                                            {D3DRS_ALPHABLENDENABLE, TRUE},
                                                            {D3DRS_SRCBLEND, D3DBLEND_SRCALPHA},
                                                            {D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA}}));
        // The overlay vertices carry already-transformed screen positions plus one texture
        // coordinate pair.
        EXPECT_EQ(emu().callsNamed("IDirect3DDevice9::SetFVF").at(0).arg(0), D3DFVF_XYZRHW | D3DFVF_TEX1);
        EXPECT_EQ(emu().countCalls("IDirect3DDevice9::SetSamplerState"), 2);
        EXPECT_EQ(emu().countCalls("IDirect3DDevice9::SetTextureStageState"), 3);

        detach();
    }
    // Each listed call fails with E_FAIL in turn, and the logged message carries the HRESULT in
    // hex.
    const struct {
        const char* call;
        const char* message;
    } failures[] = {
        {"Direct3DCreate9Ex", "Direct3DCreate9Ex() failed: 80004005"},
        {"IDirect3D9Ex::CreateDeviceEx", "CreateDeviceEx() failed: 80004005"},
        {"IDirect3D9::GetDeviceCaps", "GetDeviceCaps() failed: 80004005"},
        {"IDirect3DDevice9Ex::SetMaximumFrameLatency", "SetMaximumFrameLatency() failed: 80004005"},
        {"DXVA2CreateVideoService(IDirectXVideoDecoderService)",
         "DXVA2CreateVideoService(IID_IDirectXVideoDecoderService) failed: 80004005"},
        {"IDirectXVideoDecoderService::GetDecoderDeviceGuids", "GetDecoderDeviceGuids() failed: 80004005"},
        {"IDirectXVideoDecoderService::GetDecoderConfigurations", "GetDecoderConfigurations() failed: 80004005"},
        {"IDirectXVideoDecoderService::CreateSurface", "CreateSurface() failed: 80004005"},
        {"IDirectXVideoDecoderService::CreateVideoDecoder", "CreateVideoDecoder() failed: 80004005"},
        {"IDirect3DDevice9::GetBackBuffer", "GetBackBuffer() failed: 80004005"},
        {"DXVA2CreateVideoService(IDirectXVideoProcessorService)",
         "DXVA2CreateVideoService(IID_IDirectXVideoProcessorService) failed: 80004005"},
        {"IDirectXVideoProcessorService::GetVideoProcessorCaps",
         "GetVideoProcessorCaps() failed for DXVA2_VideoProcProgressiveDevice: 80004005"},
        {"IDirectXVideoProcessorService::CreateVideoProcessor",
         "CreateVideoProcessor() failed for DXVA2_VideoProcProgressiveDevice: 80004005"},
        {"IDirect3DDevice9::GetDirect3D", "GetDirect3D() failed: 80004005"},
        {"IDirect3DDevice9::GetDeviceCaps", "GetDeviceCaps() failed: 80004005"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.call);
        resetScript();
        script().compositionEnabled = false; // the discard path sets the frame latency
        emu().failCall(f.call, E_FAIL);
        videotest::SdlLogCapture log;
        {
            auto renderer = create();
            DECODER_PARAMETERS p = params(VFMT_H264);
            // The blacklist's own queries failing only skip the blacklist.
            const bool blacklistQuery = strncmp(f.call, "IDirect3DDevice9::Get", 21) == 0 &&
                                        strcmp(f.call, "IDirect3DDevice9::GetBackBuffer") != 0;
            // For example, a failing IDirect3DDevice9::GetDeviceCaps or GetDirect3D still lets
            // initialize succeed. GetBackBuffer shares the prefix but is excluded, so its failure
            // refuses.
            EXPECT_EQ(renderer->initialize(&p), blacklistQuery);
            EXPECT_TRUE(log.contains(f.message)) << f.message;
        }
        // This is checked after the renderer's block closes, so every failure path is expected to
        // release whatever it had created.
        EXPECT_EQ(platform::DxEmulation::liveObjects(), 0);
    }

    // Each arrangement takes one capability away from the progressive processor, and initialize is
    // expected to refuse with the matching message.
    const struct {
        void (*arrange)(platform::DxScript&);
        const char* message;
    } processors[] = {
        {[](platform::DxScript& s) { s.processorCaps.DeviceCaps = 0; },
         "DXVA2_VideoProcProgressiveDevice is not hardware: 0"},
        {[](platform::DxScript& s) { s.processorCaps.VideoProcessorOperations = DXVA2_VideoProcess_StretchX | DXVA2_VideoProcess_StretchY; },
         "DXVA2_VideoProcProgressiveDevice can't convert YUV2RGB: 6"},
        {[](platform::DxScript& s) { s.processorCaps.VideoProcessorOperations = DXVA2_VideoProcess_YUV2RGBExtended | DXVA2_VideoProcess_StretchX; },
         "DXVA2_VideoProcProgressiveDevice can't stretch video: 402"},
    };
    for (const auto& c : processors) {
        SCOPED_TRACE(c.message);
        resetScript();
        c.arrange(script());
        videotest::SdlLogCapture log;
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST_F(DXVA2Test, PresentIsPolledWhileTheDeviceIsStillDrawing)
{
    script().compositionEnabled = false;
    // PresentEx reports that the device is still drawing twice, so the test expects three
    // PresentEx calls, each with DONOTWAIT. It also expects no failure message and no reset event.
    script().presentStillDrawing = 2;
    auto renderer = ready(params(VFMT_H264));
    emu().clearCalls();
    render(renderer.get());
    EXPECT_EQ(argsOf(emu().callsNamed("IDirect3DDevice9Ex::PresentEx")),
              (std::vector<int64_t>{D3DPRESENT_DONOTWAIT, D3DPRESENT_DONOTWAIT, D3DPRESENT_DONOTWAIT}));
    EXPECT_EQ(m_log.count("PresentEx() failed"), 0);
    EXPECT_EQ(takeEvents(SDL_RENDER_TARGETS_RESET), 0);
    detach();
}

// Only Data1 of the chosen GUID is compared, because the recorded CreateVideoDecoder call keeps it
// as an integer argument.
TEST_F(DXVA2Test, DecoderGuidAndConfigurationChoice)
{
    // This configuration's encryption GUID is a decoder mode rather than DXVA_NoEncrypt, so the
    // rows expect it to be skipped.
    const DXVA2_ConfigPictureDecode encrypted = config(DXVA2_ModeH264_E, 1);
    struct Case {
        const char* name;
        int videoFormat;
        std::vector<GUID> guids;
        std::vector<DXVA2_ConfigPictureDecode> configs;
        bool accepted;
        GUID chosen;
        UINT raw;
        uint64_t workaround;
        const char* message;
    };
    // In the first row the HEVC GUID comes first but cannot decode H.264, so the Intel mode that
    // follows is taken ahead of the standard mode and brings the ClearVideo work-around. A
    // ConfigBitstreamRaw of 1 or 2 is usable, while 0 and 3 are not.
    const Case cases[] = {
        {"first acceptable GUID wins, Intel mode needs the work-around", VFMT_H264,
         {DXVA2_ModeHEVC_VLD_Main, DXVADDI_Intel_ModeH264_E, DXVA2_ModeH264_E}, {config(DXVA_NoEncrypt, 1)}, true,
         DXVADDI_Intel_ModeH264_E, 1, FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO, "Using DXVA2"},
        {"H.264 mode F", VFMT_H264, {DXVA2_ModeH264_F}, {config(DXVA_NoEncrypt, 2)}, true, DXVA2_ModeH264_F, 2, 0, ""},
        {"HEVC Main10 needs its own mode", VFMT_HEVC_10BIT, {DXVA2_ModeHEVC_VLD_Main}, {config(DXVA_NoEncrypt, 1)},
         false, GUID{}, 0, 0, "No matching decoder device GUIDs"},
        {"AV1 10-bit decodes with profile 0", VFMT_AV1_10BIT, {DXVA_ModeAV1_VLD_Profile0}, {config(DXVA_NoEncrypt, 1)},
         true, DXVA_ModeAV1_VLD_Profile0, 1, 0, ""},
        {"encrypted and raw-0 configurations are skipped", VFMT_HEVC, {DXVA2_ModeHEVC_VLD_Main},
         {encrypted, config(DXVA_NoEncrypt, 0), config(DXVA_NoEncrypt, 2)}, true, DXVA2_ModeHEVC_VLD_Main, 2, 0, ""},
        {"no usable configuration", VFMT_HEVC, {DXVA2_ModeHEVC_VLD_Main}, {encrypted, config(DXVA_NoEncrypt, 3)}, false,
         GUID{}, 0, 0, "No matching decoder configurations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        script().decoderGuids = c.guids;
        script().decoderConfigs = c.configs;
        videotest::SdlLogCapture log;
        // The context is freed only after the renderer's block has closed.
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        {
            auto renderer = create();
            DECODER_PARAMETERS p = params(c.videoFormat);
            // ASSERT stops the case when acceptance differs, before the checks that hold only for
            // an accepted format.
            ASSERT_EQ(renderer->initialize(&p), c.accepted);
            if (c.accepted) {
                const DxCall decoder = emu().callsNamed("IDirectXVideoDecoderService::CreateVideoDecoder").at(0);
                EXPECT_EQ(decoder.arg(0), c.chosen.Data1);
                EXPECT_EQ(decoder.arg(4), c.raw);
                // Argument 5 is the surface count handed to CreateVideoDecoder, and it matches the
                // 19 in surface_count below.
                EXPECT_EQ(decoder.arg(5), 19);
                ASSERT_TRUE(renderer->configureCodecContext(context, nullptr));
                const platform::DxvaContext& dxva = renderer->dxvaContext();
                EXPECT_EQ(dxva.workaround, c.workaround);
                EXPECT_EQ(dxva.surface_count, 19u);
                EXPECT_EQ(dxva.cfg->ConfigBitstreamRaw, c.raw);
                EXPECT_NE(dxva.decoder, nullptr);
                EXPECT_EQ(context->hwaccel_context, &dxva);
                // configureCodecContext points the codec context at the renderer's DXVA context
                // and at its buffer callback.
                EXPECT_EQ(context->get_buffer2, &DXVA2Renderer::getBuffer2);
            }
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
        avcodec_free_context(&context);
    }
}

TEST_F(DXVA2Test, SurfacesAreAlignedPerCodec)
{
    // Heights are rounded up per codec: H.264 and HEVC 1080 become 1088 and HEVC 720 becomes 736,
    // both multiples of 32, while AV1 1080 becomes 1152, a multiple of 128. Widths that are
    // already aligned are kept.
    const struct {
        int videoFormat;
        int width, height;
        int64_t alignedWidth, alignedHeight;
        D3DFORMAT format;
    } cases[] = {
        {VFMT_HEVC, 1920, 1080, 1920, 1088, D3DFMT_NV12},       {VFMT_H264, 1920, 1080, 1920, 1088, D3DFMT_NV12},
        {VFMT_AV1, 1920, 1080, 1920, 1152, D3DFMT_NV12},        {VFMT_HEVC, 1280, 720, 1280, 736, D3DFMT_NV12},
        {VFMT_HEVC_10BIT, 1920, 1080, 1920, 1088, D3DFMT_P010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoFormat);
        resetScript();
        auto renderer = create();
        DECODER_PARAMETERS p = params(c.videoFormat, c.width, c.height);
        ASSERT_TRUE(renderer->initialize(&p));
        // The arguments are width, height, 18 back buffers (19 surfaces in all for DXVA2), format,
        // pool, usage and surface type.
        EXPECT_EQ(emu().callsNamed("IDirectXVideoDecoderService::CreateSurface").at(0).args,
                  (std::vector<int64_t>{c.alignedWidth, c.alignedHeight, 18, c.format, D3DPOOL_DEFAULT, 0,
                                        DXVA2_VideoDecoderRenderTarget}));
        // The video description takes the aligned width rather than the stream's width.
        EXPECT_EQ(renderer->videoDesc().SampleWidth, (UINT)c.alignedWidth);
        EXPECT_EQ(renderer->videoDesc().Format, c.format);
    }
}

TEST_F(DXVA2Test, NineteenSurfacesAreLentAndTheTwentiethIsRefused)
{
    auto renderer = ready(params(VFMT_HEVC, 1920, 1080));
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    ASSERT_TRUE(renderer->configureCodecContext(context, nullptr));
    EXPECT_TRUE(m_log.contains("Using DXVA2 accelerated renderer"));
    BackendDecoder decoder(renderer.get());
    context->opaque = &decoder;

    std::vector<AVFrame*> frames;
    std::set<void*> surfaces;
    // Twenty requests go against a pool of 19: the first 19 each get a distinct surface in pool
    // order, and the twentieth gets ENOMEM.
    for (int i = 0; i < 20; i++) {
        AVFrame* frame = av_frame_alloc();
        const int result = DXVA2Renderer::getBuffer2(context, frame, 0);
        if (i < 19) {
            ASSERT_EQ(result, 0) << i;
            EXPECT_EQ(frame->format, AV_PIX_FMT_DXVA2_VLD);
            EXPECT_EQ(frame->width, 1920);
            EXPECT_EQ(frame->height, 1080);
            // data[3] is the slot libavcodec uses for the DXVA2 surface pointer.
            EXPECT_EQ((void*)frame->data[3], (void*)renderer->dxvaContext().surface[i]);
            surfaces.insert(frame->data[3]);
        } else {
            EXPECT_EQ(result, AVERROR(ENOMEM));
        }
        frames.push_back(frame);
    }
    EXPECT_EQ(surfaces.size(), 19u);
    // The high-water mark is logged as an index, so 19 surfaces in use reach 18 and never 19.
    EXPECT_TRUE(m_log.contains("DXVA2 decoder surface high-water mark: 18"));
    EXPECT_FALSE(m_log.contains("DXVA2 decoder surface high-water mark: 19"));

    // A returned surface goes back to the pool and is lent again.
    av_frame_unref(frames[3]);
    AVFrame* again = av_frame_alloc();
    ASSERT_EQ(DXVA2Renderer::getBuffer2(context, again, 0), 0);
    EXPECT_EQ((void*)again->data[3], (void*)renderer->dxvaContext().surface[3]);
    frames.push_back(again);
    for (AVFrame*& frame : frames) {
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    detach();
}

TEST_F(DXVA2Test, ExtendedFormatOfEachFrame)
{
    struct Case {
        const char* name;
        AVColorPrimaries primaries;
        AVColorTransferCharacteristic transfer;
        AVColorSpace space;
        AVColorRange range;
        AVChromaLocation chroma;
        uint32_t format;
    };
    // Each row gives the expected extended format. The first row packs 2 | 13<<8 | 2<<12 | 1<<15 |
    // 2<<22 | 5<<27 = 679521538, where chroma 13 is 8 | 5, so the last row expects the same value.
    const Case cases[] = {
        {"BT.709 limited, left siting", AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
         AVCHROMA_LOC_LEFT, extendedFormat(2, 8 | 5, 2, 1, 2, 5)},
        {"BT.601 full, centre siting", AVCOL_PRI_BT470BG, AVCOL_TRC_GAMMA28, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG,
         AVCHROMA_LOC_CENTER, extendedFormat(2, 8 | 1, 1, 2, 4, 8)},
        {"System M, gamma 2.2, top-left siting", AVCOL_PRI_BT470M, AVCOL_TRC_GAMMA22, AVCOL_SPC_UNSPECIFIED,
         AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT, extendedFormat(2, 8 | 7, 2, 1, 3, 4)},
        {"SMPTE 170M and 240M", AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE240M, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG,
         AVCHROMA_LOC_LEFT, extendedFormat(2, 13, 2, 2, 5, 6)},
        {"240M primaries, linear light", AVCOL_PRI_SMPTE240M, AVCOL_TRC_LINEAR, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
         AVCHROMA_LOC_LEFT, extendedFormat(2, 13, 2, 1, 6, 1)},
        {"sRGB with SMPTE 170M transfer", AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_1, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
         AVCHROMA_LOC_BOTTOM, extendedFormat(2, 0, 2, 1, 2, 7)},
        {"BT.2020 HDR is unknown to DXVA2", AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL,
         AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, extendedFormat(2, 0, 2, 0, 0, 0)},
        {"SMPTE 170M transfer is 709", AVCOL_PRI_BT709, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
         AVCHROMA_LOC_LEFT, extendedFormat(2, 13, 2, 1, 2, 5)},
    };
    // The cases run once with no quirks and once with QuirkDestFormat forced through the override
    // variable.
    for (int quirks : {0, (int)DXVA2Renderer::QuirkDestFormat}) {
        SCOPED_TRACE(quirks);
        resetScript();
        // setenv copies the value, so the temporary string may die after this line.
        ScopedEnv override("DXVA2_QUIRK_FLAGS", std::to_string(quirks).c_str());
        auto renderer = ready(params(VFMT_H264));
        int64_t frameIndex = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            emu().clearCalls();
            AVFrame* frame = makeFrame(c.space, c.range, c.transfer, c.primaries, c.chroma);
            render(renderer.get(), frame);
            av_frame_free(&frame);
            const DxCall blt = emu().callsNamed("IDirectXVideoProcessor::VideoProcessBlt").at(0);
            EXPECT_EQ(blt.arg(3), c.format);
            // Argument 3 always carries the frame's format. Argument 2 carries the same value only
            // with QuirkDestFormat, and otherwise sets just sample format 2.
            EXPECT_EQ(blt.arg(2), quirks ? c.format : extendedFormat(2, 0, 0, 0, 0, 0));
            // Timestamps count frames; the picture fills the stream-sized back buffer.
            EXPECT_EQ(blt.arg(1), frameIndex);
            // The frame counter starts at 0 again in each quirk pass, because a fresh renderer is
            // made for each pass.
            EXPECT_EQ(blt.arg(4), frameIndex);
            EXPECT_EQ(blt.arg(5), frameIndex + 1);
            frameIndex++;
            EXPECT_EQ(std::vector<int64_t>(blt.args.begin() + 6, blt.args.end()),
                      (std::vector<int64_t>{0, 0, 1920, 1080, 0, 0, 1920, 1080, 0xFFFF, 1, 2}));
        }
        detach();
    }
}

TEST_F(DXVA2Test, FailedVideoProcessorBlitFallsBackToStretchingForGood)
{
    openWindow(1280, 720);
    auto renderer = ready(params(VFMT_H264, 1280, 1024)); // 5:4 in a 16:9 window: pillar boxes
    emu().clearCalls();
    // With the blit failing, the test expects one VideoProcessBlt over three frames, because the
    // first failure switches the renderer to StretchRect for good.
    emu().failCall("IDirectXVideoProcessor::VideoProcessBlt", E_FAIL);
    for (int i = 0; i < 3; i++) {
        render(renderer.get());
    }
    EXPECT_EQ(emu().countCalls("IDirectXVideoProcessor::VideoProcessBlt"), 1);
    const std::vector<DxCall> stretches = emu().callsNamed("IDirect3DDevice9::StretchRect");
    ASSERT_EQ(stretches.size(), 3u);
    // The back buffer is the stream's size, so the picture fills it.
    EXPECT_EQ(stretches[0].args, (std::vector<int64_t>{0, 0, 1280, 1024, 0, 0, 1280, 1024, D3DTEXF_NONE}));
    // The failure is logged once, and no reset event is raised, since the fallback still presents
    // every frame.
    EXPECT_EQ(m_log.count("VideoProcessBlt() failed, falling back to StretchRect(): 80004005"), 1);
    EXPECT_FALSE(renderer->usesVideoProcessor());
    EXPECT_EQ(takeEvents(SDL_RENDER_TARGETS_RESET), 0);
    EXPECT_EQ(emu().countCalls("IDirect3DDevice9Ex::PresentEx"), 3);
    detach();
}

TEST_F(DXVA2Test, RenderFailuresAskForARendererReset)
{
    const struct {
        const char* call;
        int quirks;
        const char* message;
        int presents;
    } cases[] = {
        {"IDirect3DDevice9::Clear", 0, "Clear() failed: 88760868", 0},
        {"IDirect3DDevice9::BeginScene", 0, "BeginScene() failed: 88760868", 0},
        {"IDirect3DDevice9::StretchRect", DXVA2Renderer::QuirkAvoidVideoProcessor, "StretchRect() failed: 88760868", 0},
        {"IDirect3DDevice9::EndScene", 0, "EndScene() failed: 88760868", 0},
        {"IDirect3DDevice9Ex::PresentEx", 0, "PresentEx() failed: 88760868", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        resetScript();
        // An override of 0 keeps the video processor, while the StretchRect row avoids it, so
        // StretchRect is on the drawing path.
        ScopedEnv override("DXVA2_QUIRK_FLAGS", std::to_string(c.quirks).c_str());
        videotest::SdlLogCapture log;
        auto renderer = ready(params(VFMT_H264));
        emu().clearCalls();
        emu().failCall(c.call, D3DERR_DEVICELOST);
        render(renderer.get());
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(takeEvents(SDL_RENDER_TARGETS_RESET), 1);
        EXPECT_EQ(emu().countCalls("IDirect3DDevice9Ex::PresentEx"), c.presents);
        // The renderer goes on until the session replaces it.
        render(renderer.get());
        // The test expects no second event for the same renderer even though it keeps drawing.
        EXPECT_EQ(takeEvents(SDL_RENDER_TARGETS_RESET), 0);
        detach();
    }
}

TEST_F(DXVA2Test, OverlayVerticesInBackBufferPixels)
{
    openWindow(1280, 720);
    auto renderer = ready(params(VFMT_H264, 1920, 1080)); // back buffer 1920 x 1080, 150 % of the window
    emu().clearCalls();
    // The toolbar is half-transparent red, and the texture bytes checked below show its byte
    // order.
    showAllOverlays(0x80FF0000);

    const std::vector<DxCall> textures = emu().callsNamed("IDirect3DDevice9::CreateTexture");
    // One dynamic A8R8G8B8 texture is made per overlay, in the order showAllOverlays sets them:
    // toolbar, statistics, notice.
    ASSERT_EQ(textures.size(), 3u);
    for (const DxCall& texture : textures) {
        EXPECT_EQ(std::vector<int64_t>(texture.args.begin() + 2, texture.args.end()),
                  (std::vector<int64_t>{1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT}));
    }
    EXPECT_EQ(emu().callsNamed("IDirect3DTexture9::LockRect").at(0).arg(1), D3DLOCK_DISCARD);
    const std::vector<DxCall> buffers = emu().callsNamed("IDirect3DDevice9::CreateVertexBuffer");
    ASSERT_EQ(buffers.size(), 3u);
    // The 96 bytes hold four vertices of six floats (x, y, z, rhw, u, v) at 4 bytes each: 4 x 6 x
    // 4 = 96.
    EXPECT_EQ(buffers[0].args,
              (std::vector<int64_t>{96, D3DUSAGE_WRITEONLY, D3DFVF_XYZRHW | D3DFVF_TEX1, D3DPOOL_DEFAULT}));

    emu().clearCalls();
    render(renderer.get());
    const std::vector<DxCall> streams = emu().callsNamed("IDirect3DDevice9::SetStreamSource");
    ASSERT_EQ(streams.size(), 3u); // statistics, notice, toolbar
    for (const DxCall& stream : streams) {
        // Each call sets stream 0 at offset 0 with a stride of 24 bytes, which is one six-float
        // vertex.
        EXPECT_EQ(stream.args, (std::vector<int64_t>{0, 0, 24}));
    }
    // The four corners form a triangle fan going top-left, bottom-left, bottom-right, top-right,
    // each with z 0 and rhw 1 and texture coordinates at the matching corner of 0 to 1.
    auto expectQuad = [](const DxCall& stream, float x, float y, float w, float h, const char* what) {
        expectFloatsNear(stream.floats(),
                         {x, y, 0, 1, 0, 0, x, y + h, 0, 1, 0, 1, x + w, y + h, 0, 1, 1, 1, x + w, y, 0, 1, 1, 0},
                         1e-4f, what);
    };
    const float statsW = (float)textures[1].arg(0);
    const float statsH = (float)textures[1].arg(1);
    const float noticeW = (float)textures[2].arg(0);
    const float noticeH = (float)textures[2].arg(1);
    expectQuad(streams[0], 0, 0, statsW, statsH, "statistics");
    // The notice sits on the bottom edge of the 1080-line back buffer.
    expectQuad(streams[1], 0, 1080 - noticeH, noticeW, noticeH, "notice");
    // The toolbar's window position (10, 10) scaled to the back buffer.
    expectQuad(streams[2], 15, 15, 100, 50, "toolbar");

    const std::vector<DxCall> draws = emu().callsNamed("IDirect3DDevice9::DrawPrimitive");
    ASSERT_EQ(draws.size(), 3u);
    // Each draw is a fan of two triangles that starts at vertex 0.
    EXPECT_EQ(draws[0].args, (std::vector<int64_t>{D3DPT_TRIANGLEFAN, 0, 2}));
    // The toolbar's pixels arrive as ARGB8888 (little-endian B, G, R, A).
    const DxCall toolbarTexture = emu().callsNamed("IDirect3DDevice9::SetTexture").at(2);
    // SetTexture is recorded with the stage and the image size, and its pixels are recorded in
    // data.
    EXPECT_EQ(toolbarTexture.args, (std::vector<int64_t>{0, 100, 50}));
    EXPECT_EQ(std::vector<uint8_t>(toolbarTexture.data.begin(), toolbarTexture.data.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x80}));

    // A disabled slot loses its image.
    m_overlay->setToolbarSurface(nullptr);
    emu().clearCalls();
    render(renderer.get());
    // With the toolbar image gone, only the statistics and notice quads are drawn, so there are
    // two draws instead of three.
    EXPECT_EQ(emu().countCalls("IDirect3DDevice9::DrawPrimitive"), 2);
    detach();
}

}
