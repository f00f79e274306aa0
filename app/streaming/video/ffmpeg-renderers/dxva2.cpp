/*
 * Decodes and presents video in hardware through Direct3D 9Ex and DXVA2. initialize sizes the
 * decoder surfaces, then runs initializeDevice, initializeDecoder and initializeRenderer in that
 * order, each needing the previous step's objects. Those steps create, in turn, the device; the
 * decoder service, surfaces and decoder; and the back buffer plus, unless a quirk rules it out,
 * the video processor. m_quirks is set while the device is created, and it later decides whether
 * the video processor exists and which colour space is preferred. Vendor checks and a block list
 * can refuse decoding before any decoder is made.
 */
#include "streaming/video/ffmpeg-renderers/dxva2.h"

#include "streaming/video/ffmpeg-renderers/gpublocklist.h"

#include <QtGlobal>

#include <stdlib.h>

namespace {

// Returns the alignment for the decoder surface size, testing HEVC before AV1. For example,
// 1920x1080 becomes 1920x1088 for H.264 or HEVC and 1920x1152 for AV1.
int surfaceAlignment(int videoFormat)
{
    if (videoFormat & VFMT_MASK_HEVC) {
        return 32;
    }
    if (videoFormat & VFMT_MASK_AV1) {
        return 128;
    }
    return 16;
}

// Splits a packed 64-bit driver version into four 16-bit fields, most significant first, so
// parts[0] is the leading number of a.b.c.d.
void driverVersionParts(int64_t version, int parts[4])
{
    const uint64_t value = (uint64_t)version;
    parts[0] = (int)((value >> 48) & 0xFFFF);
    parts[1] = (int)((value >> 32) & 0xFFFF);
    parts[2] = (int)((value >> 16) & 0xFFFF);
    parts[3] = (int)(value & 0xFFFF);
}

// Whether a decoder device GUID decodes the video format; `intelMode` tells
// the Intel H.264 mode, which needs libavcodec's ClearVideo work-around.
bool decoderGuidMatches(const GUID& guid, int videoFormat, bool* intelMode)
{
    *intelMode = false;
    // Formats with no case, including every 4:4:4 format, match nothing; 8-bit and 10-bit AV1
    // accept the same profile GUID.
    switch (videoFormat) {
    case VFMT_H264:
        // DXVADDI_Intel_ModeH264_E is tested before the standard H.264 GUIDs within one call, but
        // which GUID wins overall depends on the order of the driver's list.
        if (guid == DXVADDI_Intel_ModeH264_E) {
            *intelMode = true;
            return true;
        }
        return guid == DXVA2_ModeH264_E || guid == DXVA2_ModeH264_F;
    case VFMT_HEVC:
        return guid == DXVA2_ModeHEVC_VLD_Main;
    case VFMT_HEVC_10BIT:
        return guid == DXVA2_ModeHEVC_VLD_Main10;
    case VFMT_AV1:
    case VFMT_AV1_10BIT:
        return guid == DXVA_ModeAV1_VLD_Profile0;
    default:
        return false;
    }
}

}

DXVA2Renderer::DXVA2Renderer(int decoderSelectionPass, Overlay::OverlayController* overlay)
    : IFFmpegRenderer(RENDERER_DXVA2), m_overlay(overlay), m_decoderSelectionPass(decoderSelectionPass)
{
    // Turns on DWM's multimedia scheduling for the renderer's lifetime; the destructor turns it
    // off again.
    DwmEnableMMCSS(TRUE);
}

DXVA2Renderer::~DXVA2Renderer()
{
    DwmEnableMMCSS(FALSE);
    m_decoderService.Reset();
    m_dxvaDecoder.Reset();
    m_device.Reset();
    m_renderTarget.Reset();
    m_processorService.Reset();
    m_videoProcessor.Reset();
    for (auto& buffer : m_overlayVertexBuffers) {
        buffer.Reset();
    }
    for (auto& texture : m_overlayTextures) {
        texture.Reset();
    }
    for (auto& surface : m_decoderSurfaces) {
        surface.Reset();
    }
    // The pool is released only when it was created, and av_buffer_pool_uninit also clears the
    // pointer.
    if (m_surfacePool != nullptr) {
        av_buffer_pool_uninit(&m_surfacePool);
    }
}

int DXVA2Renderer::capabilityFlags()
{
    // Reference-frame invalidation is advertised for HEVC and AV1 only, not for H.264.
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

int DXVA2Renderer::preferredColorSpace()
{
    // Without the video processor the renderer asks for BT.601 colour; otherwise it asks for
    // BT.709.
    return (m_quirks & QuirkAvoidVideoProcessor) ? COLORSPACE_BT601 : COLORSPACE_BT709;
}

bool DXVA2Renderer::initialize(PDECODER_PARAMETERS params)
{
    // Setting DXVA2_ENABLED to 0 turns the renderer off; any other value, or none, leaves it on.
    if (qgetenv("DXVA2_ENABLED") == "0") {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "DXVA2 is disabled by environment variable");
        return false;
    }
    // 4:4:4 formats are refused up front, which agrees with decoderGuidMatches having no 4:4:4
    // GUIDs.
    if (params->videoFormat & VFMT_MASK_YUV444) {
        return false;
    }

    m_window = params->window;
    m_videoFormat = params->videoFormat;
    m_videoWidth = params->width;
    m_videoHeight = params->height;

    const int alignment = surfaceAlignment(m_videoFormat);
    m_videoDesc = DXVA2_VideoDesc{};
    // Surfaces use the stream size rounded up to the codec's alignment, while the back buffer
    // later uses the unrounded size.
    m_videoDesc.SampleWidth = (UINT)FFALIGN(m_videoWidth, alignment);
    m_videoDesc.SampleHeight = (UINT)FFALIGN(m_videoHeight, alignment);
    m_videoDesc.SampleFormat.SampleFormat = DXVA2_SampleProgressiveFrame;
    // 10-bit streams decode into P010 surfaces and all others into NV12.
    m_videoDesc.Format = (m_videoFormat & VFMT_MASK_10BIT) ? D3DFMT_P010 : D3DFMT_NV12;

    // The order matters: the decoder needs m_device for its block-list check, and the renderer
    // needs m_videoDesc and that device's back buffer. The first failure stops the chain.
    if (!initializeDevice(params->window, params->enableVsync) || !initializeDecoder() || !initializeRenderer()) {
        return false;
    }

    // The stream window stays up when it loses focus.
    SDL_SetHintWithPriority("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0", SDL_HINT_OVERRIDE);
    return true;
}

bool DXVA2Renderer::initializeDevice(SDL_Window* window, bool enableVsync)
{
    const HWND windowHandle = platform::nativeWindowHandle(window);
    ComPtr<IDirect3D9Ex> d3d9;
    HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, d3d9.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Direct3DCreate9Ex() failed: %x", (unsigned)hr);
        return false;
    }
    const UINT adapter = (UINT)platform::direct3D9AdapterIndex(SDL_GetWindowDisplayIndex(window));

    bool overridden = false;
    // An integer in DXVA2_QUIRK_FLAGS replaces every vendor-based quirk; when it is unset or not a
    // number, overridden stays false and the detection below runs.
    m_quirks = qEnvironmentVariableIntValue("DXVA2_QUIRK_FLAGS", &overridden);
    if (overridden) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using DXVA2 quirk override: 0x%x", m_quirks);
    } else {
        const UINT adapterCount = d3d9->GetAdapterCount();
        if (adapterCount > 1) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected multi-GPU system with %d GPUs", (int)adapterCount);
        }
        D3DCAPS9 caps;
        // These capabilities serve only to find the adapter identifier. The device capabilities
        // are queried again below because this branch is skipped under an override.
        hr = d3d9->GetDeviceCaps(adapter, D3DDEVTYPE_HAL, &caps);
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDeviceCaps() failed: %x", (unsigned)hr);
            return false;
        }
        D3DADAPTER_IDENTIFIER9 identifier;
        if (SUCCEEDED(d3d9->GetAdapterIdentifier(caps.AdapterOrdinal, 0, &identifier))) {
            // Vendors 0x8086 and 0x4D4F4351 lose the video processor, while vendor 0x1002 gets
            // QuirkDestFormat on recent drivers.
            if (identifier.VendorId == 0x8086) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Avoiding IDirectXVideoProcessor API on Intel GPU");
                m_quirks |= QuirkAvoidVideoProcessor;
            } else if (identifier.VendorId == 0x4D4F4351) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Avoiding IDirectXVideoProcessor API on Qualcomm GPU");
                m_quirks |= QuirkAvoidVideoProcessor;
            } else if (identifier.VendorId == 0x1002) {
                int parts[4];
                driverVersionParts(identifier.DriverVersion, parts);
                const int minimum[4] = {30, 0, 14000, 0};
                bool recent = true;
                // Compares the driver version field by field against 30.0.14000.0 and decides at
                // the first field that differs; an equal version counts as recent. For example,
                // 30.0.13025.1000 differs at the third field, 13025 < 14000, so the quirk is not
                // set.
                for (int i = 0; i < 4; i++) {
                    if (parts[i] != minimum[i]) {
                        recent = parts[i] > minimum[i];
                        break;
                    }
                }
                if (recent) {
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using DestFormat quirk for recent AMD GPU driver");
                    m_quirks |= QuirkDestFormat;
                }
            }
        }
    }

    D3DCAPS9 deviceCaps;
    hr = d3d9->GetDeviceCaps(adapter, D3DDEVTYPE_HAL, &deviceCaps);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDeviceCaps() failed: %x", (unsigned)hr);
        return false;
    }
    D3DDISPLAYMODE currentMode;
    hr = d3d9->GetAdapterDisplayMode(adapter, &currentMode);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetAdapterDisplayMode() failed: %x", (unsigned)hr);
        return false;
    }

    // A 10-bit stream needs the adapter to accept A2R10G10B10 as both display and back-buffer
    // format; otherwise device creation is abandoned.
    const bool tenBit = (m_videoFormat & VFMT_MASK_10BIT) != 0;
    if (tenBit && FAILED(d3d9->CheckDeviceType(adapter, D3DDEVTYPE_HAL, D3DFMT_A2R10G10B10, D3DFMT_A2R10G10B10,
                                               FALSE))) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "GPU/driver doesn't support A2R10G10B10");
        return false;
    }

    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = (UINT)m_videoWidth;
    parameters.BackBufferHeight = (UINT)m_videoHeight;
    parameters.hDeviceWindow = windowHandle;
    parameters.Flags = D3DPRESENTFLAG_VIDEO;
    parameters.EnableAutoDepthStencil = FALSE;
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit plus another bit, so
    // this holds only for exclusive full screen, not desktop full screen.
    const bool exclusiveFullScreen =
        (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN;
    if (exclusiveFullScreen) {
        parameters.Windowed = FALSE;
        parameters.FullScreen_RefreshRateInHz = currentMode.RefreshRate;
        // Exclusive mode presents at the current refresh rate, in A2R10G10B10 for 10-bit and in
        // the desktop format otherwise; windowed mode lets Direct3D pick the format.
        parameters.BackBufferFormat = tenBit ? D3DFMT_A2R10G10B10 : currentMode.Format;
    } else {
        parameters.Windowed = TRUE;
        parameters.BackBufferFormat = D3DFMT_UNKNOWN;
    }

    BOOL composition = FALSE;
    DwmIsCompositionEnabled(&composition);
    // A composited window uses flip-ex at the immediate interval, with 3 back buffers when V-Sync
    // is on and 4 when off. Otherwise there is one discarded back buffer, V-Sync is chosen by the
    // present interval alone, and m_presentDoNotWait is set only in the V-Sync case.
    if (parameters.Windowed && composition) {
        parameters.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        parameters.SwapEffect = D3DSWAPEFFECT_FLIPEX;
        parameters.BackBufferCount = enableVsync ? 3 : 4;
        m_presentDoNotWait = false;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Windowed mode with DWM running");
    } else {
        parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
        parameters.BackBufferCount = 1;
        if (enableVsync) {
            parameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
            m_presentDoNotWait = true;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-Sync enabled");
        } else {
            parameters.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
            m_presentDoNotWait = false;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-Sync disabled in tearing mode");
        }
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Windowed: %d | Present Interval: %x", parameters.Windowed,
                parameters.PresentationInterval);

    DWORD behaviour = D3DCREATE_MULTITHREADED;
    if (deviceCaps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) {
        behaviour |= D3DCREATE_HARDWARE_VERTEXPROCESSING;
    } else {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No hardware vertex processing support!");
        behaviour |= D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    }

    D3DDISPLAYMODEEX fullScreenMode{sizeof(D3DDISPLAYMODEEX), currentMode.Width, currentMode.Height,
                                    currentMode.RefreshRate, currentMode.Format, 0};
    // The full-screen display mode is passed only in exclusive mode, where it repeats the
    // adapter's current mode.
    hr = d3d9->CreateDeviceEx(adapter, D3DDEVTYPE_HAL, windowHandle, behaviour, &parameters,
                              parameters.Windowed ? nullptr : &fullScreenMode, m_device.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateDeviceEx() failed: %x", (unsigned)hr);
        return false;
    }
    // Frame latency is capped at 1 only for the discard swap chains; flip-ex keeps the default.
    if (parameters.SwapEffect != D3DSWAPEFFECT_FLIPEX) {
        hr = m_device->SetMaximumFrameLatency(1);
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SetMaximumFrameLatency() failed: %x", (unsigned)hr);
            return false;
        }
    }
    return true;
}

bool DXVA2Renderer::isDecoderBlacklisted()
{
    // Setting DXVA2_DISABLE_DECODER_BLACKLIST to 1 skips every check, and so does any failure to
    // identify the adapter, which lets decoding go ahead.
    if (qgetenv("DXVA2_DISABLE_DECODER_BLACKLIST") == "1") {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "DXVA2 decoder blacklist is disabled");
        return false;
    }

    ComPtr<IDirect3D9> d3d9;
    HRESULT hr = m_device->GetDirect3D(d3d9.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDirect3D() failed: %x", (unsigned)hr);
        return false;
    }
    D3DCAPS9 caps;
    hr = m_device->GetDeviceCaps(&caps);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDeviceCaps() failed: %x", (unsigned)hr);
        return false;
    }
    D3DADAPTER_IDENTIFIER9 identifier;
    hr = d3d9->GetAdapterIdentifier(caps.AdapterOrdinal, 0, &identifier);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetAdapterIdentifier() failed: %x", (unsigned)hr);
        return false;
    }

    int version[4];
    driverVersionParts(identifier.DriverVersion, version);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected GPU: %s (%x:%x)", identifier.Description,
                (unsigned)identifier.VendorId, (unsigned)identifier.DeviceId);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "GPU driver: %s %d.%d.%d.%d", identifier.Driver, version[0],
                version[1], version[2], version[3]);

    bool blocked = gpuDecodingBlocked(identifier.VendorId, identifier.DeviceId, m_videoFormat);
    // Besides the block list, vendor 0x8086 drivers whose third field is below 100 and fourth
    // below 4836 are refused for HEVC. For example, 20.19.15.4835 is refused and 20.19.15.4836 is
    // not.
    if (!blocked && identifier.VendorId == 0x8086 && version[2] < 100 && version[3] < 4836 &&
        (m_videoFormat & VFMT_MASK_HEVC)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Detected buggy Intel GPU driver installed. Update your Intel GPU driver to enable HEVC!");
        blocked = true;
    }
    if (blocked) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "GPU decoding for format %x is blocked due to hardware limitations",
                    m_videoFormat);
    }
    return blocked;
}

bool DXVA2Renderer::initializeDecoder()
{
    if (isDecoderBlacklisted()) {
        return false;
    }

    HRESULT hr = DXVA2CreateVideoService(m_device.Get(), m_decoderService.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "DXVA2CreateVideoService(IID_IDirectXVideoDecoderService) failed: %x",
                     (unsigned)hr);
        return false;
    }

    UINT guidCount = 0;
    GUID* guids = nullptr;
    hr = m_decoderService->GetDecoderDeviceGuids(&guidCount, &guids);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDecoderDeviceGuids() failed: %x", (unsigned)hr);
        return false;
    }
    GUID chosen{};
    bool found = false;
    // Takes the first GUID in the driver's list that fits the format; the DXVADDI_Intel_ModeH264_E
    // match also sets FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO on the libavcodec context.
    for (UINT i = 0; i < guidCount && !found; i++) {
        bool intelMode = false;
        if (decoderGuidMatches(guids[i], m_videoFormat, &intelMode)) {
            chosen = guids[i];
            found = true;
            if (intelMode) {
                m_dxvaContext.workaround |= FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO;
            }
        }
    }
    free(guids);
    // A driver that offers none of the format's GUIDs fails here, before any configuration is
    // queried.
    if (!found) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No matching decoder device GUIDs");
        return false;
    }

    UINT configCount = 0;
    DXVA2_ConfigPictureDecode* configs = nullptr;
    hr = m_decoderService->GetDecoderConfigurations(chosen, &m_videoDesc, nullptr, &configCount, &configs);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetDecoderConfigurations() failed: %x", (unsigned)hr);
        return false;
    }
    found = false;
    // Accepts the first unencrypted configuration whose ConfigBitstreamRaw is 1 or 2.
    for (UINT i = 0; i < configCount && !found; i++) {
        if ((configs[i].ConfigBitstreamRaw == 1 || configs[i].ConfigBitstreamRaw == 2) &&
            configs[i].guidConfigBitstreamEncryption == DXVA_NoEncrypt) {
            m_decoderConfig = configs[i];
            found = true;
        }
    }
    free(configs);
    if (!found) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No matching decoder configurations");
        return false;
    }

    IDirect3DSurface9* surfaces[kSurfaceCount] = {};
    // The count argument is the number of back buffers, so kSurfaceCount - 1 yields kSurfaceCount
    // surfaces in all.
    hr = m_decoderService->CreateSurface(m_videoDesc.SampleWidth, m_videoDesc.SampleHeight, kSurfaceCount - 1,
                                         m_videoDesc.Format, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                         surfaces, nullptr);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateSurface() failed: %x", (unsigned)hr);
        return false;
    }
    // Attach takes over the reference CreateSurface returned without adding one. The raw pointers
    // are kept too because CreateVideoDecoder takes a plain array.
    for (int i = 0; i < kSurfaceCount; i++) {
        m_decoderSurfaces[i].Attach(surfaces[i]);
        m_decoderSurfaceList[i] = surfaces[i];
    }

    // The decoder is bound to exactly these kSurfaceCount surfaces.
    hr = m_decoderService->CreateVideoDecoder(chosen, &m_videoDesc, &m_decoderConfig, m_decoderSurfaceList,
                                              kSurfaceCount, m_dxvaDecoder.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateVideoDecoder() failed: %x", (unsigned)hr);
        return false;
    }
    return true;
}

bool DXVA2Renderer::initializeRenderer()
{
    HRESULT hr = m_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, m_renderTarget.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetBackBuffer() failed: %x", (unsigned)hr);
        return false;
    }
    D3DSURFACE_DESC backBuffer;
    m_renderTarget->GetDesc(&backBuffer);
    // The display size is read back from the back buffer actually created rather than assumed.
    m_displayWidth = (int)backBuffer.Width;
    m_displayHeight = (int)backBuffer.Height;

    // Under QuirkAvoidVideoProcessor no processor service or video processor is created, and the
    // ProcAmp ranges are not queried.
    if (!(m_quirks & QuirkAvoidVideoProcessor)) {
        hr = DXVA2CreateVideoService(m_device.Get(), m_processorService.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "DXVA2CreateVideoService(IID_IDirectXVideoProcessorService) failed: %x", (unsigned)hr);
            return false;
        }
        DXVA2_VideoProcessorCaps caps;
        hr = m_processorService->GetVideoProcessorCaps(DXVA2_VideoProcProgressiveDevice, &m_videoDesc,
                                                       backBuffer.Format, &caps);
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "GetVideoProcessorCaps() failed for DXVA2_VideoProcProgressiveDevice: %x", (unsigned)hr);
            return false;
        }
        // The progressive device must be hardware, must convert YUV to RGB by either method, and
        // must stretch on both axes; DXVA1 emulation only draws a warning.
        if (!(caps.DeviceCaps & DXVA2_VPDev_HardwareDevice)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "DXVA2_VideoProcProgressiveDevice is not hardware: %x",
                         caps.DeviceCaps);
            return false;
        }
        if (!(caps.VideoProcessorOperations & (DXVA2_VideoProcess_YUV2RGB | DXVA2_VideoProcess_YUV2RGBExtended))) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "DXVA2_VideoProcProgressiveDevice can't convert YUV2RGB: %x",
                         caps.VideoProcessorOperations);
            return false;
        }
        const UINT stretch = DXVA2_VideoProcess_StretchX | DXVA2_VideoProcess_StretchY;
        if ((caps.VideoProcessorOperations & stretch) != stretch) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "DXVA2_VideoProcProgressiveDevice can't stretch video: %x",
                         caps.VideoProcessorOperations);
            return false;
        }
        if (caps.DeviceCaps & DXVA2_VPDev_EmulatedDXVA1) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "DXVA2_VideoProcProgressiveDevice is DXVA1");
        }

        struct {
            UINT cap;
            DXVA2_ValueRange* range;
        } const procAmp[] = {
            {DXVA2_ProcAmp_Brightness, &m_brightnessRange},
            {DXVA2_ProcAmp_Contrast, &m_contrastRange},
            {DXVA2_ProcAmp_Hue, &m_hueRange},
            {DXVA2_ProcAmp_Saturation, &m_saturationRange},
        };
        // Fills each ProcAmp range member through the pointer table; a single failure aborts
        // renderer setup.
        for (const auto& control : procAmp) {
            hr = m_processorService->GetProcAmpRange(DXVA2_VideoProcProgressiveDevice, &m_videoDesc, backBuffer.Format,
                                                     control.cap, control.range);
            if (FAILED(hr)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetProcAmpRange() failed: %x", (unsigned)hr);
                return false;
            }
        }

        hr = m_processorService->CreateVideoProcessor(DXVA2_VideoProcProgressiveDevice, &m_videoDesc,
                                                      backBuffer.Format, 0, m_videoProcessor.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "CreateVideoProcessor() failed for DXVA2_VideoProcProgressiveDevice: %x", (unsigned)hr);
            return false;
        }
    }

    // Fixed state for the overlay quads.
    m_device->SetRenderState(D3DRS_ZENABLE, FALSE);
    // Overlays are drawn as pre-transformed textured quads: no depth test or culling, texture
    // colour multiplied by vertex diffuse, and source-alpha blending over the video.
    m_device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_device->SetRenderState(D3DRS_LIGHTING, FALSE);
    m_device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    m_device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    m_device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    m_device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    m_device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    m_device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    return true;
}
