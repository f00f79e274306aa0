/*
 * Renders D3D11VA-decoded video into a window. `initialize` checks the environment and the OS
 * version, opens a hardware device on the window's display adapter or else on another one, creates
 * a flip-model swap chain for the window, builds the drawing pipeline, and then creates FFmpeg
 * device and frame contexts that share that device and guard its context with the renderer's
 * mutex. `openAdapterDevice` chooses the per-adapter policies (sampling decoder textures or
 * copying them, fence waits, fence support level) and `probeCodecSupport` checks that the video
 * format decodes; the adapter counters they keep feed `initFailureKind`.
 */
#include "streaming/video/ffmpeg-renderers/d3d11va.h"

#include "streaming/video/ffmpeg-renderers/d3d11va_tables.h"
#include "streaming/video/ffmpeg-renderers/gpublocklist.h"

#include <QString>
#include <QtGlobal>

D3D11VARenderer::D3D11VARenderer(int decoderSelectionPass, Overlay::OverlayController* overlay)
    : IFFmpegRenderer(RENDERER_D3D11VA), m_overlay(overlay), m_decoderSelectionPass(decoderSelectionPass)
{
    // The mutex exists before FFmpeg can call `lockContext`, and it outlives the device contexts,
    // which are released before it in the destructor's order of scope.
    m_contextMutex = SDL_CreateMutex();
    DwmEnableMMCSS(TRUE);
}

D3D11VARenderer::~D3D11VARenderer()
{
    // Releases the views, shaders, textures and swap chain first, then the FFmpeg references,
    // which hold their own device and context references taken in `initialize`, and only then the
    // device itself.
    DwmEnableMMCSS(FALSE);
    SDL_DestroyMutex(m_contextMutex);

    m_videoVertices.Reset();
    for (auto& shader : m_videoShaders) {
        shader.Reset();
    }
    for (auto& entry : m_planeViews) {
        entry[0].Reset();
        entry[1].Reset();
    }
    m_copyTexture.Reset();
    for (auto& buffer : m_overlayVertices) {
        buffer.Reset();
    }
    for (auto& view : m_overlayViews) {
        view.Reset();
    }
    for (auto& texture : m_overlayTextures) {
        texture.Reset();
    }
    m_overlayShader.Reset();
    m_renderTarget.Reset();
    m_swapChain.Reset();

    av_buffer_unref(&m_hwFramesRef);
    av_buffer_unref(&m_hwDeviceRef);

    // Unbinding everything lets the released swap chain go at once.
    if (m_deviceContext) {
        m_deviceContext->ClearState();
        m_deviceContext->Flush();
    }
    m_device.Reset();
    m_deviceContext.Reset();
    m_dxgiFactory.Reset();
}

bool D3D11VARenderer::inExclusiveFullScreen()
{
    // `SDL_WINDOW_FULLSCREEN_DESKTOP` contains the `SDL_WINDOW_FULLSCREEN` bit, so masking with it
    // and comparing to `SDL_WINDOW_FULLSCREEN` is true for exclusive full screen and false for
    // desktop full screen.
    return m_params.window != nullptr &&
           (SDL_GetWindowFlags(m_params.window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN;
}

bool D3D11VARenderer::initialize(PDECODER_PARAMETERS params)
{
    // Kept because `probeCodecSupport`, `initFailureKind` and `inExclusiveFullScreen` read it
    // later.
    m_params = *params;

    // Only the exact value "0" disables; an unset variable goes on.
    if (qgetenv("D3D11VA_ENABLED") == "0") {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "D3D11VA is disabled by environment variable");
        return false;
    }
    if (!platform::windowsVersionAtLeast(10, 0, 0)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "D3D11VA renderer is only supported on Windows 10 or later.");
        return false;
    }

    int displayAdapter = 0;
    int displayOutput = 0;
    // Maps the window's display to the DXGI adapter and output that drive it.
    if (!platform::dxgiOutputInfo(SDL_GetWindowDisplayIndex(params->window), &displayAdapter, &displayOutput)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_DXGIGetOutputInfo() failed: %s", SDL_GetError());
        return false;
    }

    HRESULT hr = CreateDXGIFactory(m_dxgiFactory.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateDXGIFactory() failed: %x", (unsigned)hr);
        return false;
    }

    // The display's own adapter first, then every other one in order until
    // one works or the adapters run out.
    if (!openAdapterDevice(displayAdapter, nullptr)) {
        bool found = false;
        // Runs until an adapter works or enumeration reports a missing index, which ends
        // initialization; other failures (software adapter, refused device, unsupported codec)
        // move on. With display adapter 1 the order is 1, 0, 2, 3 and so on.
        for (int index = 0; !found; index++) {
            if (index == displayAdapter) {
                continue;
            }
            bool missing = false;
            found = openAdapterDevice(index, &missing);
            if (missing) {
                return false;
            }
        }
    }

    // The pool format for the video format supplies both the swap-chain format and the frames'
    // software format.
    const D3D11PoolFormat& pool = d3d11PoolFormat(params->videoFormat);
    DXGI_SWAP_CHAIN_DESC1 desc{};
    // The swap chain is sized to the window in pixels.
    platform::windowSizeInPixels(params->window, &m_outputWidth, &m_outputHeight);
    desc.Width = (UINT)m_outputWidth;
    desc.Height = (UINT)m_outputHeight;
    desc.Format = pool.swapChainFormat;
    desc.Stereo = FALSE;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 5;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    desc.Flags = 0;

    // Tearing is considered only without vsync, and `m_tearingAllowed` is set only when the
    // factory reports support.
    if (!params->enableVsync) {
        BOOL allowTearing = FALSE;
        hr = m_dxgiFactory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowTearing, sizeof(allowTearing));
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "IDXGIFactory::CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING) failed: %x", (unsigned)hr);
        } else if (allowTearing) {
            desc.Flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
            m_tearingAllowed = true;
        } else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "OS/GPU doesn't support DXGI_FEATURE_PRESENT_ALLOW_TEARING");
        }

        // Without tearing, exclusive full screen presents better through
        // DXVA2, which the decoder's next pass offers.
        if (!m_tearingAllowed && m_decoderSelectionPass == 0 && !(params->videoFormat & VFMT_MASK_10BIT) &&
            inExclusiveFullScreen()) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Defaulting to DXVA2 for FSE without DXGI_FEATURE_PRESENT_ALLOW_TEARING support");
            return false;
        }
    }

    const HWND window = platform::nativeWindowHandle(params->window);
    ComPtr<IDXGISwapChain1> swapChain;
    hr = m_dxgiFactory->CreateSwapChainForHwnd(m_device.Get(), window, &desc, nullptr, nullptr,
                                               swapChain.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGIFactory::CreateSwapChainForHwnd() failed: %x", (unsigned)hr);
        return false;
    }
    hr = swapChain->QueryInterface(m_swapChain.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGISwapChain::QueryInterface(IDXGISwapChain4) failed: %x",
                     (unsigned)hr);
        return false;
    }
    // DXGI_MWA_NO_WINDOW_CHANGES stops DXGI from acting on the window itself (such as Alt+Enter),
    // leaving full-screen changes to SDL.
    hr = m_dxgiFactory->MakeWindowAssociation(window, DXGI_MWA_NO_WINDOW_CHANGES);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGIFactory::MakeWindowAssociation() failed: %x", (unsigned)hr);
        return false;
    }

    // Pool sizes are rounded up to this: a height of 1080 becomes 1088 for H.264 and 1152 for the
    // other formats, while 1920 stays 1920 for both.
    m_poolAlignment = (params->videoFormat & VFMT_MASK_H264) ? 16 : 128;

    // Runs before the FFmpeg contexts exist; a failure ends initialization with nothing handed to
    // FFmpeg.
    if (!buildPipeline()) {
        return false;
    }

    m_hwDeviceRef = platform::d3d11vaDeviceAlloc();
    if (m_hwDeviceRef == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate D3D11VA device context");
        return false;
    }
    platform::D3D11VADeviceContext* deviceContext = platform::d3d11vaDeviceContext(m_hwDeviceRef);
    // FFmpeg's device context releases the device and context it holds when freed, so each gets an
    // extra reference while the renderer's ComPtrs keep their own.
    m_device->AddRef();
    deviceContext->device = m_device.Get();
    m_deviceContext->AddRef();
    deviceContext->device_context = m_deviceContext.Get();
    // FFmpeg locks the immediate context through these callbacks with this renderer as the
    // argument, so its use of the context is serialized with the renderer's through
    // `m_contextMutex`.
    deviceContext->lock = lockContext;
    deviceContext->unlock = unlockContext;
    deviceContext->lock_ctx = this;
    int err = platform::d3d11vaDeviceInit(m_hwDeviceRef);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to initialize D3D11VA device context: %d", err);
        return false;
    }

    m_hwFramesRef = platform::d3d11vaFramesAlloc(m_hwDeviceRef);
    if (m_hwFramesRef == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate D3D11VA frame context");
        return false;
    }
    platform::D3D11VAFrames* frames = platform::d3d11vaFrames(m_hwFramesRef);
    frames->format = AV_PIX_FMT_D3D11;
    frames->sw_format = pool.softwareFormat;
    frames->width = FFALIGN(params->width, m_poolAlignment);
    frames->height = FFALIGN(params->height, m_poolAlignment);
    frames->initial_pool_size = kPoolSize;
    frames->BindFlags = D3D11_BIND_DECODER;
    // Decoder textures are made shader resources only when they are sampled directly; otherwise
    // each frame is copied into the copy texture.
    if (m_sampleDecoderTextures) {
        frames->BindFlags |= D3D11_BIND_SHADER_RESOURCE;
    }
    err = platform::d3d11vaFramesInit(m_hwFramesRef);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to initialize D3D11VA frame context: %d", err);
        return false;
    }

    // The format actually chosen for the pool's textures is read back from its first texture.
    D3D11_TEXTURE2D_DESC textureDesc;
    frames->texture_infos[0].texture->GetDesc(&textureDesc);
    m_decoderTextureFormat = textureDesc.Format;

    return m_sampleDecoderTextures ? createPoolViews(m_hwFramesRef) : createCopyTexture();
}

bool D3D11VARenderer::openAdapterDevice(int adapterIndex, bool* adapterMissing)
{
    // Cleared first, so the caller sees true only when the index could not be enumerated.
    if (adapterMissing != nullptr) {
        *adapterMissing = false;
    }
    ComPtr<IDXGIAdapter1> adapter;
    HRESULT hr = m_dxgiFactory->EnumAdapters1((UINT)adapterIndex, adapter.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        // DXGI_ERROR_NOT_FOUND is the normal end of enumeration and is not logged.
        if (hr != DXGI_ERROR_NOT_FOUND) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGIFactory::EnumAdapters1() failed: %x", (unsigned)hr);
        }
        if (adapterMissing != nullptr) {
            *adapterMissing = true;
        }
        return false;
    }

    DXGI_ADAPTER_DESC1 desc;
    hr = adapter->GetDesc1(&desc);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGIAdapter::GetDesc() failed: %x", (unsigned)hr);
        return false;
    }
    // Software adapters are skipped without a log line.
    if (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) {
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected GPU %d: %s (%x:%x)", adapterIndex,
                qUtf8Printable(QString::fromWCharArray(desc.Description)), desc.VendorId, desc.DeviceId);

    // Dropped before creating the new device, so a failed adapter leaves no device behind.
    m_device.Reset();
    m_deviceContext.Reset();
    // Only feature levels 11.1 and 11.0 are accepted; a device below 11.0 is not created.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    D3D_FEATURE_LEVEL featureLevel;
    hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                           2, D3D11_SDK_VERSION, m_device.ReleaseAndGetAddressOf(), &featureLevel,
                           m_deviceContext.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "D3D11CreateDevice() failed: %x", (unsigned)hr);
        return false;
    }

    const bool intel = desc.VendorId == 0x8086;
    // Vendor 0x8086 adapters below 11.1 are refused unless D3D11VA_ENABLED holds a nonzero
    // integer; an unset or non-numeric value reads as 0.
    if (intel && featureLevel <= D3D_FEATURE_LEVEL_11_0 && qEnvironmentVariableIntValue("D3D11VA_ENABLED") == 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Avoiding D3D11VA on old pre-FL11.1 Intel GPU. Set D3D11VA_ENABLED=1 to override.");
        m_device.Reset();
        m_deviceContext.Reset();
        return false;
    }
    // Given the requested levels, every device created here counts, even one the codec probe then
    // rejects.
    if (featureLevel >= D3D_FEATURE_LEVEL_11_0) {
        m_featureLevel11AdapterCount++;
    }

    bool isNumber = false;
    // Any integer in D3D11VA_FORCE_BIND overrides: nonzero samples decoder textures, 0 copies
    // them; without it only vendor 0x8086 adapters sample.
    int value = qEnvironmentVariableIntValue("D3D11VA_FORCE_BIND", &isNumber);
    if (isNumber) {
        m_sampleDecoderTextures = value != 0;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using D3D11VA_FORCE_BIND to override default bind/copy logic");
    } else {
        m_sampleDecoderTextures = intel;
    }
    value = qEnvironmentVariableIntValue("D3D11VA_FORCE_FENCE", &isNumber);
    if (isNumber) {
        m_waitOnFence = value != 0;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Using D3D11VA_FORCE_FENCE to override default fence workaround logic");
    } else {
        // By default only vendor 0x8086 adapters below 11.1 wait on the fence, and those reach
        // this point only when D3D11VA_ENABLED forced them on.
        m_waitOnFence = intel && featureLevel < D3D_FEATURE_LEVEL_11_1;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Decoder texture access: %s (fence: %s)",
                m_sampleDecoderTextures ? "bind" : "copy", m_sampleDecoderTextures && m_waitOnFence ? "yes" : "no");

    // 2 for monitored fences, 1 for non-monitored, and 0 when neither flag is set or IDXGIAdapter4
    // and GetDesc3 are not available.
    m_fenceSupport = 0;
    ComPtr<IDXGIAdapter4> adapter4;
    DXGI_ADAPTER_DESC3 desc3;
    if (SUCCEEDED(adapter->QueryInterface(adapter4.ReleaseAndGetAddressOf())) &&
        SUCCEEDED(adapter4->GetDesc3(&desc3))) {
        if (desc3.Flags & DXGI_ADAPTER_FLAG3_SUPPORT_MONITORED_FENCES) {
            m_fenceSupport = 2;
        } else if (desc3.Flags & DXGI_ADAPTER_FLAG3_SUPPORT_NON_MONITORED_FENCES) {
            m_fenceSupport = 1;
        }
    }

    // A failed probe drops the device so the caller can try the next adapter; a success is counted
    // for `initFailureKind`.
    if (!probeCodecSupport(adapter.Get())) {
        m_device.Reset();
        m_deviceContext.Reset();
        return false;
    }
    m_codecCapableAdapterCount++;
    return true;
}

bool D3D11VARenderer::probeCodecSupport(IDXGIAdapter1* adapter)
{
    DXGI_ADAPTER_DESC desc;
    HRESULT hr = adapter->GetDesc(&desc);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGIAdapter::GetDesc() failed: %x", (unsigned)hr);
        return false;
    }
    ComPtr<ID3D11VideoDevice> videoDevice;
    hr = m_device->QueryInterface(videoDevice.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::QueryInterface(ID3D11VideoDevice) failed: %x",
                     (unsigned)hr);
        return false;
    }

    // A format without a table entry is rejected without a log line.
    const D3D11DecoderSupport* support = d3d11DecoderSupport(m_params.videoFormat);
    if (support == nullptr) {
        return false;
    }
    BOOL supported = FALSE;
    hr = videoDevice->CheckVideoDecoderFormat(&support->profile, support->outputFormat, &supported);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", support->checkFailedMessage);
        return false;
    }
    if (!supported) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", support->unsupportedMessage);
        return false;
    }

    // The block list is keyed by vendor id, device id and video format.
    if (gpuDecodingBlocked(desc.VendorId, desc.DeviceId, m_params.videoFormat)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "GPU decoding for format %x is blocked due to hardware limitations",
                    m_params.videoFormat);
        return false;
    }
    return true;
}

bool D3D11VARenderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    // The codec context gets its own reference to the shared device.
    context->hw_device_ctx = av_buffer_ref(m_hwDeviceRef);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using D3D11VA accelerated renderer");
    return true;
}

bool D3D11VARenderer::configureCodecInGetFormat(AVCodecContext* context, AVPixelFormat)
{
    // Replaces any frames context FFmpeg set up with a reference to the renderer's pool, whose
    // textures the views or the copy texture were built for.
    av_buffer_unref(&context->hw_frames_ctx);
    context->hw_frames_ctx = av_buffer_ref(m_hwFramesRef);
    return true;
}

int D3D11VARenderer::initFailureKind()
{
    // Reports missing codec support only when some adapter got a device but none passed the codec
    // probe, and never for 4:4:4 formats; e.g. one adapter with a device that cannot decode the
    // format gives FAILURE_NO_HW_CODEC_SUPPORT.
    if (m_featureLevel11AdapterCount > 0 && m_codecCapableAdapterCount == 0 &&
        !(m_params.videoFormat & VFMT_MASK_YUV444)) {
        return FAILURE_NO_HW_CODEC_SUPPORT;
    }
    return FAILURE_NONE;
}

int D3D11VARenderer::capabilityFlags()
{
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

int D3D11VARenderer::attributeFlags()
{
    // HDR output is always offered; pacing with vsync only in exclusive full screen.
    return inExclusiveFullScreen() ? (ATTR_HDR_OUTPUT | ATTR_PACE_WITH_VSYNC) : ATTR_HDR_OUTPUT;
}

void D3D11VARenderer::lockContext(void* renderer)
{
    // FFmpeg passes `lock_ctx`, set to the renderer in `initialize`, as the argument.
    SDL_LockMutex(static_cast<D3D11VARenderer*>(renderer)->m_contextMutex);
}

void D3D11VARenderer::unlockContext(void* renderer)
{
    SDL_UnlockMutex(static_cast<D3D11VARenderer*>(renderer)->m_contextMutex);
}
