// The Direct3D 11 renderer through the recorded stand-in: adapter search,
// decoder support and blocklist, tearing rules, the pool and swap-chain
// descriptions, the bytes of the quads and chroma limits, slice bounds,
// presentation failures, the overlay quads and that nothing outlives it.

#include "d3d11vatest.h"

#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

using namespace dxtest;

namespace {

// For each video format, the decoder pool, the swap chain format and the per-plane views are read
// from the recorded calls. Each renderer dies at the end of its block, so the live-object count
// can be checked after it.
TEST_F(D3D11VATest, PoolFormatsSwapChainFormatsAndViewsFollowTheVideoFormat)
{
    struct Case {
        int videoFormat;
        AVPixelFormat softwareFormat;
        DXGI_FORMAT textureFormat;
        std::vector<DXGI_FORMAT> views;
        DXGI_FORMAT swapChainFormat;
        // poolHeight is the padded allocation height: H.264 rounds 1080 up to 1088, a multiple of
        // 16, while the other formats round it up to 1152, nine rows of 128.
        int poolWidth, poolHeight;
    };
    const Case cases[] = {
        {VFMT_H264, AV_PIX_FMT_NV12, DXGI_FORMAT_NV12, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM},
         DXGI_FORMAT_R8G8B8A8_UNORM, 1920, 1088},
        {VFMT_HEVC_10BIT, AV_PIX_FMT_P010, DXGI_FORMAT_P010, {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16G16_UNORM},
         DXGI_FORMAT_R10G10B10A2_UNORM, 1920, 1152},
        {VFMT_HEVC_444, KIVO_PIX_FMT_VUYX, DXGI_FORMAT_AYUV, {DXGI_FORMAT_R8G8B8A8_UNORM}, DXGI_FORMAT_R8G8B8A8_UNORM,
         1920, 1152},
        {VFMT_AV1_444_10BIT, KIVO_PIX_FMT_XV30, DXGI_FORMAT_Y410, {DXGI_FORMAT_R10G10B10A2_UNORM},
         DXGI_FORMAT_R10G10B10A2_UNORM, 1920, 1152},
    };
    script().adapters = {kIntel}; // Intel samples the decoder textures (bind mode)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoFormat);
        emu().clearCalls();
        {
            auto renderer = ready(params(c.videoFormat));
            EXPECT_TRUE(renderer->bindsDecoderTextures());
            const DxCall pool = emu().callsNamed("av_hwframe_ctx_init").at(0);
            // Pool arguments: hardware format, software format, padded size, 17 array slices, and
            // bind flags that let the decoder write and the shaders sample the same textures.
            EXPECT_EQ(pool.args, (std::vector<int64_t>{AV_PIX_FMT_D3D11, c.softwareFormat, c.poolWidth, c.poolHeight, 17,
                                                       D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE}));
            const DxCall swapChain = emu().callsNamed("IDXGIFactory2::CreateSwapChainForHwnd").at(0);
            DXGI_SWAP_CHAIN_DESC1 desc;
            memcpy(&desc, swapChain.data.data(), sizeof(desc));
            EXPECT_EQ(desc.Format, c.swapChainFormat);

            // One view per plane and pool slice, each on its own array slice.
            const std::vector<DxCall> views = emu().callsNamed("ID3D11Device::CreateShaderResourceView");
            ASSERT_EQ(views.size(), 17 * c.views.size());
            for (size_t i = 0; i < views.size(); i++) {
                EXPECT_EQ(views[i].arg(0), c.views[i % c.views.size()]);
                EXPECT_EQ(views[i].arg(1), D3D11_SRV_DIMENSION_TEXTURE2DARRAY);
                // Views cycle through the planes and move to the next slice after each full cycle:
                // with NV12's two planes, view 5 is the R8G8 plane of slice 2.
                EXPECT_EQ(views[i].arg(4), (int64_t)(i / c.views.size()));
                EXPECT_EQ(views[i].arg(5), 1);
            }
            detach();
        }
        // Once the renderer's block ends, no object counted by liveObjects remains.
        EXPECT_EQ(platform::DxEmulation::liveObjects(), 0);
    }
}

// On this adapter the renderer copies each frame out of the pool instead of sampling the pool
// directly.
TEST_F(D3D11VATest, CopyModeCopiesEveryFrameIntoAStreamSizedTexture)
{
    script().adapters = {kNvidia};
    auto renderer = ready(params(VFMT_HEVC, 1280, 720));
    EXPECT_FALSE(renderer->bindsDecoderTextures());
    // Without the shader-resource bind flag, the pool is only a decoder target.
    EXPECT_EQ(emu().callsNamed("av_hwframe_ctx_init").at(0).arg(5), D3D11_BIND_DECODER);

    // Pool array first, then the copy texture of the exact stream size.
    const std::vector<DxCall> textures = emu().callsNamed("ID3D11Device::CreateTexture2D");
    ASSERT_EQ(textures.size(), 2u);
    // The copy texture is a single NV12 texture of exactly 1280 x 720, not the padded pool size.
    EXPECT_EQ(textures[1].args, (std::vector<int64_t>{1280, 720, 1, 1, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT,
                                                      D3D11_BIND_SHADER_RESOURCE, -1}));
    const std::vector<DxCall> views = emu().callsNamed("ID3D11Device::CreateShaderResourceView");
    ASSERT_EQ(views.size(), 2u);
    // Copy-mode views are plain 2D views of the copy texture, one per plane.
    EXPECT_EQ(views[0].arg(1), D3D11_SRV_DIMENSION_TEXTURE2D);

    emu().clearCalls();
    AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    // The frame's second data pointer carries the pool slice index, here 9.
    frame->data[1] = (uint8_t*)(uintptr_t)9;
    renderer->renderFrame(frame);
    av_frame_free(&frame);
    const DxCall copy = emu().callsNamed("ID3D11DeviceContext::CopySubresourceRegion").at(0);
    // The copy reads subresource 9 of the pool into the origin of the copy texture, covering
    // exactly the 1280 x 720 x 1 stream area.
    EXPECT_EQ(copy.args, (std::vector<int64_t>{0, 0, 0, 0, 9, 0, 0, 0, 1280, 720, 1}));
    detach();
}

// An adapter is judged by its decoder profiles and by an id blocklist. Each blocked id is paired
// with a row it lets through, so an over-wide block shows as a refused row.
TEST_F(D3D11VATest, DecoderSupportAndBlocklistDecideEachAdapter)
{
    struct Case {
        const char* name;
        int videoFormat;
        DxgiAdapterScript adapter;
        // checkCallFails makes CheckVideoDecoderFormat fail, so a profile the adapter lists is
        // still refused.
        bool checkCallFails;
        bool accepted;
        const char* message;
        // 4:4:4 refusals keep FAILURE_NONE, while the other refusals report
        // FAILURE_NO_HW_CODEC_SUPPORT.
        int failureKind;
    };
    // noHevc lists only an H.264 profile. av1EightBitOnly lists AV1 with NV12 only, so a 10-bit
    // AV1 stream finds no P010 output.
    DxgiAdapterScript noHevc = kNvidia;
    noHevc.decoderProfiles = {{DXVA2_ModeH264_E, DXGI_FORMAT_NV12}};
    DxgiAdapterScript av1EightBitOnly = kNvidia;
    av1EightBitOnly.decoderProfiles = {{DXVA_ModeAV1_VLD_Profile0, DXGI_FORMAT_NV12}};
    const Case cases[] = {
        {"supported", VFMT_H264, kNvidia, false, true, "", FAILURE_NONE},
        {"profile missing", VFMT_HEVC, noHevc, false, false, "GPU doesn't support HEVC decoding to NV12 format",
         FAILURE_NO_HW_CODEC_SUPPORT},
        {"check fails", VFMT_HEVC_10BIT, kNvidia, true, false, "GPU doesn't support HEVC Main10 decoding",
         FAILURE_NO_HW_CODEC_SUPPORT},
        {"AV1 10-bit needs P010", VFMT_AV1_10BIT, av1EightBitOnly, false, false,
         "GPU doesn't support AV1 Main 10-bit decoding to P010 format", FAILURE_NO_HW_CODEC_SUPPORT},
        {"4:4:4 is never a codec failure", VFMT_HEVC_444, noHevc, false, false,
         "GPU doesn't support HEVC Main 444 8-bit decoding to AYUV format", FAILURE_NONE},
        {"H.264 4:4:4 has no profile", VFMT_H264_444, kNvidia, false, false, nullptr, FAILURE_NONE},
        {"NVIDIA without HEVC", VFMT_HEVC, gpu(0x10DE, 0x1180), false, false,
         "GPU decoding for format 100 is blocked due to hardware limitations", FAILURE_NO_HW_CODEC_SUPPORT},
        {"NVIDIA without HEVC decodes H.264", VFMT_H264, gpu(0x10DE, 0x1180), false, true, "", FAILURE_NONE},
        {"NVIDIA single id", VFMT_HEVC_10BIT, gpu(0x10DE, 0x1667), false, false,
         "GPU decoding for format 200 is blocked due to hardware limitations", FAILURE_NO_HW_CODEC_SUPPORT},
        {"NVIDIA next id", VFMT_HEVC, gpu(0x10DE, 0x1668), false, true, "", FAILURE_NONE},
        {"Intel 0x19 blocks Main10", VFMT_HEVC_10BIT, gpu(0x8086, 0x1912), false, false,
         "GPU decoding for format 200 is blocked due to hardware limitations", FAILURE_NO_HW_CODEC_SUPPORT},
        {"Intel 0x19 allows Main", VFMT_HEVC, gpu(0x8086, 0x1912), false, true, "", FAILURE_NONE},
        {"Intel 0x16 blocks HEVC", VFMT_HEVC, gpu(0x8086, 0x1612), false, false,
         "GPU decoding for format 100 is blocked due to hardware limitations", FAILURE_NO_HW_CODEC_SUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        script().adapters = {c.adapter};
        if (c.checkCallFails) {
            emu().failCall("ID3D11VideoDevice::CheckVideoDecoderFormat", E_FAIL);
        }
        videotest::SdlLogCapture log;
        auto renderer = create();
        DECODER_PARAMETERS p = params(c.videoFormat);
        EXPECT_EQ(renderer->initialize(&p), c.accepted);
        EXPECT_EQ(renderer->initFailureKind(), c.failureKind);
        // A null message means no "GPU doesn't support" line may appear, an empty one leaves the
        // log unchecked, and any other text must be present.
        if (c.message == nullptr) {
            EXPECT_EQ(log.count("GPU doesn't support"), 0);
        } else if (*c.message != 0) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

// Search order: the display's adapter first, then indices from 0 upward, skipping the one already
// tried, ending at the first index EnumAdapters1 cannot return. In "software skipped, next tried",
// adapter 1 fails device creation, adapter 0 is software and gets no device, and adapter 2 is
// accepted.
TEST_F(D3D11VATest, AdapterSearchStartsAtTheDisplayAdapterAndStopsAtTheFirstMissingIndex)
{
    DxgiAdapterScript broken = kNvidia;
    broken.createDeviceResult = E_FAIL;
    DxgiAdapterScript software = kNvidia;
    software.flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    DxgiAdapterScript enumFails = kNvidia;
    enumFails.enumResult = E_FAIL;
    DxgiAdapterScript oldIntel = gpu(0x8086, 0x5912, D3D_FEATURE_LEVEL_11_0);
    DxgiAdapterScript noCodec = kNvidia;
    noCodec.decoderProfiles.clear();

    struct Case {
        const char* name;
        std::vector<DxgiAdapterScript> adapters;
        int displayAdapter;
        const char* enabledEnv;
        std::vector<int64_t> enumerated;
        std::vector<int64_t> devicesCreated;
        bool accepted;
        int failureKind;
        const char* message;
    };
    // In "missing index ends the search", adapter 1 gets a device but lacks H.264, and the lookup
    // of index 2 fails, keeping the last refusal's failure kind. In "enumeration failure", index 1
    // stops the search before adapter 2 is looked up. The old Intel rows look up index 1 only when
    // avoided.
    const Case cases[] = {
        {"display adapter works", {kNvidia, kNvidia}, 1, nullptr, {1}, {1}, true, FAILURE_NONE, "Detected GPU 1: "},
        {"software skipped, next tried", {software, broken, kNvidia}, 1, nullptr, {1, 0, 2}, {1, 2}, true,
         FAILURE_NONE, "D3D11CreateDevice() failed: 80004005"},
        {"missing index ends the search", {broken, noCodec}, 0, nullptr, {0, 1, 2}, {0, 1}, false,
         FAILURE_NO_HW_CODEC_SUPPORT, "GPU doesn't support H.264 decoding to NV12 format"},
        {"enumeration failure ends the search", {broken, enumFails, kNvidia}, 0, nullptr, {0, 1}, {0}, false,
         FAILURE_NONE, "IDXGIFactory::EnumAdapters1() failed: 80004005"},
        {"old Intel avoided", {oldIntel}, 0, nullptr, {0, 1}, {0}, false, FAILURE_NONE,
         "Avoiding D3D11VA on old pre-FL11.1 Intel GPU. Set D3D11VA_ENABLED=1 to override."},
        {"old Intel let through", {oldIntel}, 0, "1", {0}, {0}, true, FAILURE_NONE,
         "Decoder texture access: bind (fence: yes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        script().adapters = c.adapters;
        script().displayAdapterIndex = c.displayAdapter;
        std::unique_ptr<ScopedEnv> env;
        if (c.enabledEnv != nullptr) {
            env = std::make_unique<ScopedEnv>("D3D11VA_ENABLED", c.enabledEnv);
        }
        videotest::SdlLogCapture log;
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_EQ(renderer->initialize(&p), c.accepted);
        EXPECT_EQ(argsOf(emu().callsNamed("IDXGIFactory1::EnumAdapters1"), 0), c.enumerated);
        EXPECT_EQ(argsOf(emu().callsNamed("D3D11CreateDevice"), 0), c.devicesCreated);
        EXPECT_EQ(renderer->initFailureKind(), c.failureKind);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        // Software adapters are skipped before they are reported.
        for (int64_t index : c.enumerated) {
            // An index is reported only if it exists in the script, enumerates, and is not
            // software. In "missing index ends the search", index 2 is looked up but never
            // reported.
            const bool reported = index < (int64_t)c.adapters.size() && SUCCEEDED(c.adapters[index].enumResult) &&
                                  !(c.adapters[index].flags & DXGI_ADAPTER_FLAG_SOFTWARE);
            EXPECT_EQ(log.count("Detected GPU " + std::to_string(index) + ": "), reported ? 1 : 0) << index;
        }
    }
}

// These checks run before any device work and in this order. The environment switch stops before
// the version check, and missing output information stops before the DXGI factory is created.
// Script changes carry over between blocks, so each block sets only what its own check needs.
TEST_F(D3D11VATest, EnvironmentVersionAndOutputChecksComeFirst)
{
    {
        ScopedEnv disabled("D3D11VA_ENABLED", "0");
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(m_log.contains("D3D11VA is disabled by environment variable"));
        EXPECT_EQ(emu().countCalls("VerifyVersionInfoW"), 0);
    }
    script().windowsVersionMet = false;
    {
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(m_log.contains("D3D11VA renderer is only supported on Windows 10 or later."));
    }
    script().windowsVersionMet = true;
    script().outputInfoAvailable = false;
    {
        auto renderer = create();
        DECODER_PARAMETERS p = params(VFMT_H264);
        EXPECT_FALSE(renderer->initialize(&p));
        EXPECT_TRUE(m_log.contains("SDL_DXGIGetOutputInfo() failed: DXGI output of display 0 is unknown"));
        EXPECT_EQ(emu().countCalls("CreateDXGIFactory"), 0);
    }
}

// Cases vary V-Sync, tearing support, pass, bit depth and window mode. The tearing query happens
// only with V-Sync off. Exclusive full screen without tearing is refused only for the 8-bit stream
// on pass 0. ATTR_PACE_WITH_VSYNC appears in every exclusive full-screen row and in no windowed or
// desktop full-screen row.
TEST_F(D3D11VATest, TearingAndExclusiveFullScreenRules)
{
    struct Case {
        const char* name;
        bool vsync;
        BOOL tearing;
        int pass;
        int videoFormat;
        uint32_t windowFlags;
        bool accepted;
        bool tearingAllowed;
        int attributes;
    };
    const Case cases[] = {
        {"tearing used when V-Sync is off", false, TRUE, 0, VFMT_H264, 0, true, true, ATTR_HDR_OUTPUT},
        {"no tearing, windowed", false, FALSE, 0, VFMT_H264, 0, true, false, ATTR_HDR_OUTPUT},
        {"FSE without tearing goes to DXVA2", false, FALSE, 0, VFMT_H264, SDL_WINDOW_FULLSCREEN, false, false,
         ATTR_HDR_OUTPUT | ATTR_PACE_WITH_VSYNC},
        {"pass 1 keeps it", false, FALSE, 1, VFMT_H264, SDL_WINDOW_FULLSCREEN, true, false,
         ATTR_HDR_OUTPUT | ATTR_PACE_WITH_VSYNC},
        {"10-bit keeps it", false, FALSE, 0, VFMT_HEVC_10BIT, SDL_WINDOW_FULLSCREEN, true, false,
         ATTR_HDR_OUTPUT | ATTR_PACE_WITH_VSYNC},
        {"desktop full screen keeps it", false, FALSE, 0, VFMT_H264, SDL_WINDOW_FULLSCREEN_DESKTOP, true, false,
         ATTR_HDR_OUTPUT},
        {"V-Sync on never asks", true, TRUE, 0, VFMT_H264, SDL_WINDOW_FULLSCREEN, true, false,
         ATTR_HDR_OUTPUT | ATTR_PACE_WITH_VSYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        script().tearingSupported = c.tearing;
        openWindow(1920, 1080, c.windowFlags);
        videotest::SdlLogCapture log;
        {
            auto renderer = create(c.pass);
            DECODER_PARAMETERS p = params(c.videoFormat, 1920, 1080, c.vsync);
            EXPECT_EQ(renderer->initialize(&p), c.accepted);
            EXPECT_EQ(renderer->tearingAllowed(), c.tearingAllowed);
            EXPECT_EQ(renderer->attributeFlags(), c.attributes);
            EXPECT_EQ(emu().countCalls("IDXGIFactory5::CheckFeatureSupport"), c.vsync ? 0 : 1);
            EXPECT_EQ(log.count("Defaulting to DXVA2 for FSE without DXGI_FEATURE_PRESENT_ALLOW_TEARING support"),
                      c.accepted ? 0 : 1);
            if (!c.accepted) {
                // A refused renderer has no swap chain to inspect; continue leaves the block,
                // which destroys it.
                continue;
            }
            DXGI_SWAP_CHAIN_DESC1 desc;
            memcpy(&desc, emu().callsNamed("IDXGIFactory2::CreateSwapChainForHwnd").at(0).data.data(), sizeof(desc));
            // The swap chain carries the tearing flag exactly when tearing is allowed, and Present
            // below passes the matching flag.
            EXPECT_EQ(desc.Flags, c.tearingAllowed ? (UINT)DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0u);

            AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
            renderer->renderFrame(frame);
            av_frame_free(&frame);
            // Presentation never waits for a vertical blank.
            EXPECT_EQ(emu().callsNamed("IDXGISwapChain::Present").at(0).args,
                      (std::vector<int64_t>{0, c.tearingAllowed ? DXGI_PRESENT_ALLOW_TEARING : 0}));
        }
    }
}

// A 1280 x 720 window at 150% scaling gives 1920 x 1080 output pixels, and both the swap chain and
// the viewport use that size.
TEST_F(D3D11VATest, SwapChainAndPipelineDescriptions)
{
    openWindow(1280, 720);
    script().displayScalePercent = 150;
    auto renderer = ready(params(VFMT_H264));

    const DxCall swapChainCall = emu().callsNamed("IDXGIFactory2::CreateSwapChainForHwnd").at(0);
    DXGI_SWAP_CHAIN_DESC1 desc;
    memcpy(&desc, swapChainCall.data.data(), sizeof(desc));
    EXPECT_EQ(desc.Width, 1920u);
    EXPECT_EQ(desc.Height, 1080u);
    EXPECT_EQ(desc.Stereo, FALSE);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    EXPECT_EQ(desc.SampleDesc.Quality, 0u);
    EXPECT_EQ(desc.BufferUsage, (UINT)DXGI_USAGE_RENDER_TARGET_OUTPUT);
    // Five flip-discard buffers, stretched to the window.
    EXPECT_EQ(desc.BufferCount, 5u);
    EXPECT_EQ(desc.Scaling, (UINT)DXGI_SCALING_STRETCH);
    EXPECT_EQ(desc.SwapEffect, (UINT)DXGI_SWAP_EFFECT_FLIP_DISCARD);
    EXPECT_EQ(desc.AlphaMode, (UINT)DXGI_ALPHA_MODE_UNSPECIFIED);
    // No full-screen description and no output restriction.
    EXPECT_EQ(swapChainCall.arg(1), 0);
    EXPECT_EQ(swapChainCall.arg(2), 0);
    EXPECT_EQ(emu().callsNamed("IDXGIFactory::MakeWindowAssociation").at(0).arg(1), DXGI_MWA_NO_WINDOW_CHANGES);

    const DxCall device = emu().callsNamed("D3D11CreateDevice").at(0);
    // Device creation asks for video support and lists feature level 11.1 before 11.0.
    EXPECT_EQ(device.args, (std::vector<int64_t>{0, D3D_DRIVER_TYPE_UNKNOWN, 0, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                                 D3D11_SDK_VERSION, D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0}));
    // Two per-vertex elements of two floats each; the second starts at byte 8. That makes the
    // 16-byte x, y, u, v vertex every quad here uses.
    EXPECT_EQ(emu().callsNamed("ID3D11Device::CreateInputLayout").at(0).args,
              (std::vector<int64_t>{2, 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0,
                                    DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA}));

    D3D11_VIEWPORT viewport;
    memcpy(&viewport, emu().callsNamed("ID3D11DeviceContext::RSSetViewports").at(0).data.data(), sizeof(viewport));
    EXPECT_EQ(viewport.Width, 1920.0f);
    EXPECT_EQ(viewport.Height, 1080.0f);
    EXPECT_EQ(viewport.MaxDepth, 1.0f);

    D3D11_SAMPLER_DESC sampler;
    memcpy(&sampler, emu().callsNamed("ID3D11Device::CreateSamplerState").at(0).data.data(), sizeof(sampler));
    EXPECT_EQ(sampler.Filter, (UINT)D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    EXPECT_EQ(sampler.AddressW, (UINT)D3D11_TEXTURE_ADDRESS_CLAMP);
    EXPECT_EQ(sampler.MaxLOD, D3D11_FLOAT32_MAX);

    D3D11_BLEND_DESC blend;
    memcpy(&blend, emu().callsNamed("ID3D11Device::CreateBlendState").at(0).data.data(), sizeof(blend));
    EXPECT_EQ(blend.RenderTarget[0].SrcBlend, (UINT)D3D11_BLEND_SRC_ALPHA);
    EXPECT_EQ(blend.RenderTarget[0].DestBlend, (UINT)D3D11_BLEND_INV_SRC_ALPHA);
    EXPECT_EQ(blend.RenderTarget[0].SrcBlendAlpha, (UINT)D3D11_BLEND_ONE);
    EXPECT_EQ(blend.RenderTarget[0].DestBlendAlpha, (UINT)D3D11_BLEND_ZERO);
    EXPECT_EQ(blend.RenderTarget[0].RenderTargetWriteMask, 0xF);

    // Shared index buffer: two triangles of one quad.
    const DxCall indexes = buffersBound(D3D11_BIND_INDEX_BUFFER).at(0);
    // 24 bytes hold six 32-bit indices.
    EXPECT_EQ(indexes.args, (std::vector<int64_t>{24, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, 0, 4}));
    std::vector<uint32_t> indexValues(6);
    memcpy(indexValues.data(), indexes.data.data(), 24);
    // Indices 0,1,2 and 3,2,1 form two triangles sharing the 1-2 edge. With vertices ordered
    // bottom-left, top-left, bottom-right, top-right, the two triangles cover the whole quad.
    EXPECT_EQ(indexValues, (std::vector<uint32_t>{0, 1, 2, 3, 2, 1}));

    // The FFmpeg device context gets the device, the context and the lock.
    EXPECT_EQ(emu().callsNamed("av_hwdevice_ctx_init").at(0).args, (std::vector<int64_t>{1, 1, 1, 1, 1}));
    detach();
}

// The quad's vertices run bottom-left, top-left, bottom-right, top-right, with v = 0 at the top.
// In bind mode the texture is the padded pool, so umax and vmax are the stream's share of it, 1080
// / 1088 for H.264. The V chroma limit stops one row short of that, 1079 / 1088.
TEST_F(D3D11VATest, VideoQuadAndChromaLimitBytes)
{
    struct Case {
        const char* name;
        int videoFormat;
        int streamWidth, streamHeight;
        int windowWidth, windowHeight;
        bool bind;
        // x, y, w, h of the quad in device coordinates, texture extents, chroma limits.
        float x, y, w, h, umax, vmax, chromaU, chromaV;
    };
    // Letter box: 1920 x 1080 in a 1000 x 1000 window becomes 1000 x 563 (562.5 rounded) at y =
    // 218, so y = 218 / 500 - 1 and h = 563 / 500. Pillar box: 1280 x 1024 in 1920 x 1080 becomes
    // 1350 x 1080 at x = 285, so x = 285 / 960 - 1 and w = 1350 / 960.
    const Case cases[] = {
        {"H.264 padded to 1088 in bind mode", VFMT_H264, 1920, 1080, 1920, 1080, true, -1, -1, 2, 2, 1.0f,
         1080.0f / 1088.0f, 1.0f, 1079.0f / 1088.0f},
        {"HEVC padded to 1152 in bind mode", VFMT_HEVC, 1920, 1080, 1920, 1080, true, -1, -1, 2, 2, 1.0f,
         1080.0f / 1152.0f, 1.0f, 1079.0f / 1152.0f},
        {"aligned sizes need no limit", VFMT_H264, 1280, 720, 1280, 720, true, -1, -1, 2, 2, 1, 1, 1, 1},
        {"copy mode samples the whole copy", VFMT_HEVC, 1920, 1080, 1920, 1080, false, -1, -1, 2, 2, 1, 1, 1, 1},
        {"letter box", VFMT_H264, 1920, 1080, 1000, 1000, false, -1, 218.0f / 500.0f - 1.0f, 2, 563.0f / 500.0f, 1, 1,
         1, 1},
        {"pillar box", VFMT_H264, 1280, 1024, 1920, 1080, false, 285.0f / 960.0f - 1.0f, -1, 1350.0f / 960.0f, 2, 1,
         1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript();
        openWindow(c.windowWidth, c.windowHeight);
        // D3D11VA_FORCE_BIND picks bind or copy mode for each case, whatever the adapter.
        ScopedEnv bind("D3D11VA_FORCE_BIND", c.bind ? "1" : "0");
        {
            auto renderer = ready(params(c.videoFormat, c.streamWidth, c.streamHeight));
            const DxCall quad = buffersBound(D3D11_BIND_VERTEX_BUFFER).at(0);
            // 64 bytes are four 16-byte vertices.
            EXPECT_EQ(quad.args, (std::vector<int64_t>{64, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 16}));
            expectFloatsNear(quad.floats(),
                             {c.x, c.y, 0, c.vmax, c.x, c.y + c.h, 0, 0, c.x + c.w, c.y, c.umax, c.vmax, c.x + c.w,
                              c.y + c.h, c.umax, 0},
                             1e-5f, "video quad");

            // The first constant buffer bound holds the chroma limits in its first two floats and
            // zeros in the other fourteen.
            const DxCall limits = buffersBound(D3D11_BIND_CONSTANT_BUFFER).at(0);
            EXPECT_EQ(limits.arg(0), 64);
            std::vector<float> expected(16, 0.0f);
            expected[0] = c.chromaU;
            expected[1] = c.chromaV;
            expectFloatsNear(limits.floats(), expected, 1e-6f, "chroma limits");
            detach();
        }
    }
}

// An old Intel adapter let through by D3D11VA_ENABLED, with non-monitored fences, gives bind mode
// with a fence wait. The pool has 17 slices, so 16 is the last valid one. Slice 17 draws no video,
// but the toolbar is still drawn and the frame presented.
TEST_F(D3D11VATest, SliceOutOfRangeDrawsOnlyTheOverlaysAndFencesGuardBindMode)
{
    DxgiAdapterScript oldIntel = gpu(0x8086, 0x5912, D3D_FEATURE_LEVEL_11_0);
    oldIntel.flags3 = DXGI_ADAPTER_FLAG3_SUPPORT_NON_MONITORED_FENCES;
    script().adapters = {oldIntel};
    ScopedEnv enabled("D3D11VA_ENABLED", "1");
    auto renderer = ready(params(VFMT_H264));
    ASSERT_TRUE(renderer->bindsDecoderTextures());
    ASSERT_TRUE(renderer->waitsOnFence());
    EXPECT_EQ(renderer->fenceSupport(), 1);
    m_overlay->setToolbarSurface(solidSurface(100, 40, 0xFF336699));

    const struct {
        uintptr_t slice;
        std::vector<std::string> shaders;
        int fences;
    } cases[] = {
        {16, {"d3d11_bt601lim_pixel.fxc", "d3d11_overlay_pixel.fxc"}, 1},
        {17, {"d3d11_overlay_pixel.fxc"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slice);
        emu().clearCalls();
        AVFrame* frame = makeFrame(AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG);
        // The slice index travels in the frame's second data pointer.
        frame->data[1] = (uint8_t*)c.slice;
        renderer->renderFrame(frame);
        av_frame_free(&frame);
        EXPECT_EQ(drawnShaders(), c.shaders);
        EXPECT_EQ(emu().countCalls("IDXGISwapChain::Present"), 1);
        EXPECT_EQ(emu().countCalls("ID3D11Device5::CreateFence"), c.fences);
        if (c.fences == 1) {
            // The fence is created non-monitored, and the context waits for value 1.
            EXPECT_EQ(emu().callsNamed("ID3D11Device5::CreateFence").at(0).arg(1), D3D11_FENCE_FLAG_NON_MONITORED);
            EXPECT_EQ(emu().callsNamed("ID3D11DeviceContext4::Wait").at(0).arg(0), 1);
            // The video planes come from the frame's own array slice.
            EXPECT_EQ(emu().callsNamed("ID3D11DeviceContext::PSSetShaderResources").at(0).arg(3), 16);
        }
    }
    // The out-of-range slice is logged once.
    EXPECT_EQ(m_log.count("Unexpected texture index: 17"), 1);
    detach();
}

// Over two frames, device removal on Present is logged once and queues one
// SDL_RENDER_TARGETS_RESET event, the request for a renderer reset.
TEST_F(D3D11VATest, PresentFailureAsksForARendererReset)
{
    auto renderer = ready(params(VFMT_H264));
    emu().failCall("IDXGISwapChain::Present", DXGI_ERROR_DEVICE_REMOVED);
    for (int i = 0; i < 2; i++) {
        AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
        renderer->renderFrame(frame);
        av_frame_free(&frame);
    }
    EXPECT_EQ(m_log.count("IDXGISwapChain::Present() failed: 887a0005"), 1);
    EXPECT_EQ(takeEvents(SDL_RENDER_TARGETS_RESET), 1);
    detach();
}

// showAllOverlays sets toolbar, statistics and notice in that order. Each overlay gets an
// immutable BGRA texture and its own quad.
TEST_F(D3D11VATest, OverlayQuadsSitInTheirCornersAndTheToolbarScalesWithTheDisplay)
{
    openWindow(1280, 720);
    script().displayScalePercent = 150; // 1920 x 1080 output pixels
    auto renderer = ready(params(VFMT_H264));

    emu().clearCalls();
    showAllOverlays(0xFF00FF00);

    // Overlay textures in the order of the changes: toolbar, statistics, notice.
    const std::vector<DxCall> textures = emu().callsNamed("ID3D11Device::CreateTexture2D");
    ASSERT_EQ(textures.size(), 3u);
    for (const DxCall& texture : textures) {
        EXPECT_EQ(texture.arg(4), DXGI_FORMAT_B8G8R8A8_UNORM);
        EXPECT_EQ(texture.arg(5), D3D11_USAGE_IMMUTABLE);
    }
    // A pitch of 400 is 100 pixels of 4 bytes.
    EXPECT_EQ(textures[0].arg(7), 400); // the surface's pitch
    const std::vector<DxCall> quads = buffersBound(D3D11_BIND_VERTEX_BUFFER);
    ASSERT_EQ(quads.size(), 3u);

    // x = px / 960 - 1 maps 0..1920 onto -1..1, and v = 1 sits on the quad's bottom edge. At 150%,
    // the toolbar's window offset of 10 becomes 15, so with height 50 its bottom edge is 1080 - 15
    // - 50 = 1015 above the bottom.
    auto expectQuad = [](const DxCall& quad, float px, float py, float w, float h, const char* what) {
        // Output pixels from the lower left -> device coordinates of 1920 x 1080.
        const float x = px / 960.0f - 1.0f;
        const float y = py / 540.0f - 1.0f;
        const float nw = w / 960.0f;
        const float nh = h / 540.0f;
        expectFloatsNear(quad.floats(), {x, y, 0, 1, x, y + nh, 0, 0, x + nw, y, 1, 1, x + nw, y + nh, 1, 0}, 1e-5f,
                         what);
    };
    // Toolbar at window (10, 10): output pixel (15, 15) from the top left.
    expectQuad(quads[0], 15, 1080 - 15 - 50, 100, 50, "toolbar");
    // The statistics sit in the top-left corner at their texture's size, so their bottom edge is
    // 1080 minus their height. The notice starts at the bottom-left origin.
    const float statsHeight = (float)textures[1].arg(1);
    expectQuad(quads[1], 0, 1080 - statsHeight, (float)textures[1].arg(0), statsHeight, "statistics");
    expectQuad(quads[2], 0, 0, (float)textures[2].arg(0), (float)textures[2].arg(1), "notice");

    emu().clearCalls();
    AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    renderer->renderFrame(frame);
    // The video is drawn first, then one overlay draw per overlay shown.
    EXPECT_EQ(drawnShaders(), (std::vector<std::string>{"d3d11_genyuv_pixel.fxc", "d3d11_overlay_pixel.fxc",
                                                        "d3d11_overlay_pixel.fxc", "d3d11_overlay_pixel.fxc"}));

    // A disabled slot drops its image at once.
    m_overlay->setToolbarSurface(nullptr);
    emu().clearCalls();
    // The same frame is drawn again with the toolbar cleared, leaving three draws: the video and
    // two overlays.
    renderer->renderFrame(frame);
    av_frame_free(&frame);
    EXPECT_EQ(drawnShaders().size(), 3u);
    detach();
}

// Each listed call is made to fail in turn. initialize must log the failure, and once the renderer
// is gone no object counted by liveObjects may remain.
TEST_F(D3D11VATest, EveryInitializeFailureIsReportedAndLeavesNothingBehind)
{
    const struct {
        const char* call;
        int skip;
        const char* message;
    } cases[] = {
        {"CreateDXGIFactory", 0, "CreateDXGIFactory() failed: 80004005"},
        {"IDXGIFactory2::CreateSwapChainForHwnd", 0, "IDXGIFactory::CreateSwapChainForHwnd() failed: 80004005"},
        {"IDXGISwapChain::QueryInterface(IDXGISwapChain4)", 0,
         "IDXGISwapChain::QueryInterface(IDXGISwapChain4) failed: 80004005"},
        {"IDXGIFactory::MakeWindowAssociation", 0, "IDXGIFactory::MakeWindowAssociation() failed: 80004005"},
        {"ID3D11Device::CreateVertexShader", 0, "ID3D11Device::CreateVertexShader() failed: 80004005"},
        {"ID3D11Device::CreateInputLayout", 0, "ID3D11Device::CreateInputLayout() failed: 80004005"},
        {"ID3D11Device::CreatePixelShader", 3, "ID3D11Device::CreatePixelShader() failed: 80004005"},
        {"ID3D11Device::CreateSamplerState", 0, "ID3D11Device::CreateSamplerState() failed: 80004005"},
        {"IDXGISwapChain::GetBuffer", 0, "IDXGISwapChain::GetBuffer() failed: 80004005"},
        {"ID3D11Device::CreateRenderTargetView", 0, "ID3D11Device::CreateRenderTargetView() failed: 80004005"},
        {"ID3D11Device::CreateBuffer", 2, "ID3D11Device::CreateBuffer() failed: 80004005"},
        {"ID3D11Device::CreateBlendState", 0, "ID3D11Device::CreateBlendState() failed: 80004005"},
        {"ID3D11Device::CreateTexture2D", 1, "ID3D11Device::CreateTexture2D() failed: 80004005"},
        {"ID3D11Device::CreateShaderResourceView", 1, "ID3D11Device::CreateShaderResourceView() failed: 80004005"},
        {"IDXGIFactory5::CheckFeatureSupport", 0,
         "IDXGIFactory::CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING) failed: 80004005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        resetScript();
        // The skip count picks a later call of the same name to fail, since the renderer makes
        // several pixel shaders, buffers, textures and views.
        emu().failCall(c.call, E_FAIL, c.skip);
        videotest::SdlLogCapture log;
        {
            auto renderer = create();
            DECODER_PARAMETERS p = params(VFMT_H264, 1920, 1080, false);
            // A failed tearing query only means no tearing.
            EXPECT_EQ(renderer->initialize(&p), strcmp(c.call, "IDXGIFactory5::CheckFeatureSupport") == 0);
            EXPECT_TRUE(log.contains(c.message));
        }
        EXPECT_EQ(platform::DxEmulation::liveObjects(), 0);
    }

    // The second set makes FFmpeg's device and frame contexts fail to allocate or initialize, and
    // the error code must be logged as given.
    const struct {
        void (*arrange)(platform::DxScript&);
        const char* message;
    } contexts[] = {
        {[](platform::DxScript& s) { s.deviceContextAllocFails = true; }, "Failed to allocate D3D11VA device context"},
        {[](platform::DxScript& s) { s.deviceContextInitResult = -22; }, "Failed to initialize D3D11VA device context: -22"},
        {[](platform::DxScript& s) { s.framesContextAllocFails = true; }, "Failed to allocate D3D11VA frame context"},
        {[](platform::DxScript& s) { s.framesContextInitResult = -12; }, "Failed to initialize D3D11VA frame context: -12"},
    };
    for (const auto& c : contexts) {
        SCOPED_TRACE(c.message);
        resetScript();
        c.arrange(script());
        videotest::SdlLogCapture log;
        {
            auto renderer = create();
            DECODER_PARAMETERS p = params(VFMT_H264);
            EXPECT_FALSE(renderer->initialize(&p));
            EXPECT_TRUE(log.contains(c.message));
        }
        EXPECT_EQ(platform::DxEmulation::liveObjects(), 0);
    }
}

// The codec context takes its own references to the device, its context and the pool, so these
// outlive the renderer until the context is freed. The swap chain is released with the renderer.
TEST_F(D3D11VATest, CodecContextHoldsItsOwnReferencesAndNothingOutlivesTheRenderer)
{
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    {
        auto renderer = ready(params(VFMT_HEVC));
        EXPECT_TRUE(renderer->configureCodecContext(context, nullptr));
        EXPECT_TRUE(renderer->configureCodecInGetFormat(context, AV_PIX_FMT_D3D11));
        // Being asked again in get_format still succeeds.
        EXPECT_TRUE(renderer->configureCodecInGetFormat(context, AV_PIX_FMT_D3D11));
        EXPECT_TRUE(m_log.contains("Using D3D11VA accelerated renderer"));
        EXPECT_EQ(renderer->capabilityFlags(), CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1);
        m_overlay->setToolbarSurface(solidSurface(64, 32, 0xFFFFFFFF));
        AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_JPEG);
        renderer->renderFrame(frame);
        av_frame_free(&frame);
        detach();
    }
    // The codec context still holds the device, its context and the pool,
    // but the renderer unbound everything, so the window's swap chain is gone.
    EXPECT_GT(platform::DxEmulation::liveObjects(), 0);
    EXPECT_EQ(emu().countCalls("IDXGISwapChain destroyed"), 1);
    avcodec_free_context(&context);
    EXPECT_EQ(platform::DxEmulation::liveObjects(), 0);
    // MMCSS is switched on at start and off at teardown, once each.
    EXPECT_EQ(argsOf(emu().callsNamed("DwmEnableMMCSS"), 0), (std::vector<int64_t>{TRUE, FALSE}));
}

// Without DirectX, the factories offer no renderer for D3D11VA or DXVA2 on any pass from 0 to 2,
// and MMCSS is never touched.
TEST_F(D3D11VATest, DecoderOffersNoDirect3DRendererWithoutDirect3D)
{
    ASSERT_FALSE(platform::directXAvailable());
    RendererFactories factories = defaultRendererFactories(nullptr);
    for (AVHWDeviceType type : {AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_DXVA2}) {
        AVCodecHWConfig config{};
        config.pix_fmt = type == AV_HWDEVICE_TYPE_D3D11VA ? AV_PIX_FMT_D3D11 : AV_PIX_FMT_DXVA2_VLD;
        config.methods = AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX;
        config.device_type = type;
        for (int pass = 0; pass <= 2; pass++) {
            std::unique_ptr<IFFmpegRenderer> renderer(factories.forDeviceType(&config, pass));
            EXPECT_EQ(renderer, nullptr) << "device type " << type << " pass " << pass;
        }
    }
    EXPECT_EQ(emu().countCalls("DwmEnableMMCSS"), 0);
}

}
