#pragma once

// The Direct3D 11 video path: a video-capable device on a suitable adapter
// lent to FFmpeg's D3D11VA decoder with a pool of 17 decoder textures, and a
// flip-model swap chain on the stream window into which every decoded frame
// is drawn by pixel shaders (YCbCr to RGB) with the three overlay images on
// top. HDR output follows each frame's transfer characteristic.
//
// Threads: initialize, configureCodecContext and the destructor run on the
// thread that creates the decoder; configureCodecInGetFormat on the decoding
// thread; renderFrame on the pacer's render thread; onOverlayChanged on the
// thread that changed the overlay. m_contextMutex serialises the immediate
// context (FFmpeg takes it through lockContext/unlockContext); m_overlayLock
// only guards the exchange of an overlay slot's resources.

#include "platform/directx.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <SDL.h>

#include <stdint.h>

// Shader-side layouts (see shaders/d3d11_*.hlsl).
struct D3D11Vertex {
    float x, y;
    float u, v;
};

struct CSC_CONST_BUF {
    // Row r: the Y, Cb and Cr coefficients of output channel r, then 0.
    float cscMatrix[12];
    // Subtracted from (Y, Cb, Cr) before the product, then 0.
    float offsets[4];
};
static_assert(sizeof(CSC_CONST_BUF) == 64, "the conversion constants are 64 bytes");

// The conversion constants of a colour space (COLORSPACE_*) and range.
CSC_CONST_BUF d3d11ConversionConstants(int colorSpace, bool fullRange);

class D3D11VARenderer : public IFFmpegRenderer {
public:
    // Video pixel shader indices.
    enum VideoShader { GenericShader = 0, Bt601LimitedShader, Bt2020LimitedShader, AyuvShader, Y410Shader, ShaderCount };
    static constexpr int kPoolSize = 17;

    D3D11VARenderer(int decoderSelectionPass, Overlay::OverlayController* overlay);
    ~D3D11VARenderer() override;

    void onOverlayChanged(Overlay::OverlaySlot slot) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    int initFailureKind() override;
    bool testRenderFrame(AVFrame*) override { return true; }
    bool wantsTrialFrame() override { return true; }
    int capabilityFlags() override;
    int attributeFlags() override;
    int preferredColorSpace() override { return COLORSPACE_BT601; }
    int preferredColorRange() override { return COLORRANGE_LIMITED; }
    bool canRenderOffMainThread() override { return true; }
    bool rendersDirectly() override { return true; }
    bool configureCodecInGetFormat(AVCodecContext* context, AVPixelFormat format) override;
    bool handleWindowChange(PWINDOW_CHANGE_RECORD) override { return false; }

    // For tests: the state initialize settled on.
    bool bindsDecoderTextures() const { return m_sampleDecoderTextures; }
    bool waitsOnFence() const { return m_waitOnFence; }
    int fenceSupport() const { return m_fenceSupport; }
    bool tearingAllowed() const { return m_tearingAllowed; }
    int poolAlignment() const { return m_poolAlignment; }

private:
    bool openAdapterDevice(int adapterIndex, bool* adapterMissing);
    bool probeCodecSupport(IDXGIAdapter1* adapter);
    bool buildPipeline();
    bool createPoolViews(AVBufferRef* framesRef);
    bool createCopyTexture();
    void selectConversion(AVFrame* frame);
    void drawVideo(AVFrame* frame);
    void drawOverlay(Overlay::OverlaySlot slot);
    bool inExclusiveFullScreen();
    static void lockContext(void* renderer);
    static void unlockContext(void* renderer);

    Overlay::OverlayController* m_overlay;
    int m_decoderSelectionPass;
    int m_featureLevel11AdapterCount = 0;
    int m_codecCapableAdapterCount = 0;
    ComPtr<IDXGIFactory5> m_dxgiFactory;
    ComPtr<ID3D11Device> m_device;
    ComPtr<IDXGISwapChain4> m_swapChain;
    ComPtr<ID3D11DeviceContext> m_deviceContext;
    ComPtr<ID3D11RenderTargetView> m_renderTarget;
    int m_fenceSupport = 0;
    SDL_mutex* m_contextMutex;
    bool m_sampleDecoderTextures = false;
    bool m_waitOnFence = false;
    DECODER_PARAMETERS m_params{};
    int m_poolAlignment = 0;
    DXGI_FORMAT m_decoderTextureFormat = DXGI_FORMAT_UNKNOWN;
    int m_outputWidth = 0;
    int m_outputHeight = 0;
    int m_boundColorSpace = -1;
    bool m_boundFullRange = false;
    int m_presentedTransfer = AVCOL_TRC_UNSPECIFIED;
    bool m_tearingAllowed = false;
    ComPtr<ID3D11PixelShader> m_videoShaders[ShaderCount];
    ComPtr<ID3D11Buffer> m_videoVertices;
    ComPtr<ID3D11Texture2D> m_copyTexture;
    ComPtr<ID3D11ShaderResourceView> m_planeViews[kPoolSize][2];
    SDL_SpinLock m_overlayLock = 0;
    ComPtr<ID3D11Buffer> m_overlayVertices[Overlay::SlotMax];
    ComPtr<ID3D11Texture2D> m_overlayTextures[Overlay::SlotMax];
    ComPtr<ID3D11ShaderResourceView> m_overlayViews[Overlay::SlotMax];
    ComPtr<ID3D11PixelShader> m_overlayShader;
    AVBufferRef* m_hwDeviceRef = nullptr;
    AVBufferRef* m_hwFramesRef = nullptr;
};
