#pragma once

// Decoding and presentation with Direct3D 9Ex and DXVA2: libavcodec decodes
// into 19 DXVA2 surfaces of a device created for the stream window; each
// surface is drawn into the back buffer by the DXVA2 video processor (or a
// stretch copy where the processor is avoided or has failed), the overlay
// slots are drawn as textured quads and the frame is presented.
//
// Threads: initialize and configureCodecContext on the thread that creates
// the decoder; renderFrame and renderOverlay on the pacer's render thread;
// onOverlayChanged on the overlay writer's thread (the device is
// multithreaded); the buffer-pool callbacks on libavcodec's decoding thread.
// m_overlayLock guards the overlay arrays; the render thread only tries it.

#include "platform/direct3d9.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <SDL.h>

extern "C" {
#include <libavutil/buffer.h>
}

class DXVA2Renderer : public IFFmpegRenderer {
public:
    enum Quirk {
        QuirkAvoidVideoProcessor = 0x1,
        QuirkDestFormat = 0x2,
    };
    static constexpr int kSurfaceCount = 19;

    DXVA2Renderer(int decoderSelectionPass, Overlay::OverlayController* overlay);
    ~DXVA2Renderer() override;

    void onOverlayChanged(Overlay::OverlaySlot slot) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    bool testRenderFrame(AVFrame*) override { return true; }
    bool wantsTrialFrame() override { return false; }
    int capabilityFlags() override;
    int attributeFlags() override { return 0; }
    int preferredColorSpace() override;
    int preferredColorRange() override { return COLORRANGE_LIMITED; }
    bool canRenderOffMainThread() override { return true; }
    bool rendersDirectly() override { return true; }
    bool configureCodecInGetFormat(AVCodecContext*, AVPixelFormat) override { return true; }
    bool handleWindowChange(PWINDOW_CHANGE_RECORD) override { return false; }

    // libavcodec's get_buffer2 for DXVA2 frames; the codec context's opaque
    // value is the FFmpegVideoDecoder whose backend is this renderer.
    static int getBuffer2(AVCodecContext* context, AVFrame* frame, int flags);

    // For tests.
    int quirks() const { return m_quirks; }
    bool usesVideoProcessor() const { return (bool)m_videoProcessor; }
    const DXVA2_VideoDesc& videoDesc() const { return m_videoDesc; }
    const platform::DxvaContext& dxvaContext() const { return m_dxvaContext; }
    AVBufferRef* takeSurfaceBuffer() { return av_buffer_pool_get(m_surfacePool); }

private:
    bool initializeDevice(SDL_Window* window, bool enableVsync);
    bool initializeDecoder();
    bool initializeRenderer();
    bool isDecoderBlacklisted();
    void renderOverlay(Overlay::OverlaySlot slot);
    static AVBufferRef* allocPoolSurface(void* opaque, size_t size);

    Overlay::OverlayController* m_overlay;
    SDL_Window* m_window = nullptr;
    int m_decoderSelectionPass;
    int m_videoFormat = 0;
    int m_videoWidth = 0;
    int m_videoHeight = 0;
    int m_displayWidth = 0;
    int m_displayHeight = 0;
    platform::DxvaContext m_dxvaContext{};
    ComPtr<IDirect3DSurface9> m_decoderSurfaces[kSurfaceCount];
    IDirect3DSurface9* m_decoderSurfaceList[kSurfaceCount] = {};
    DXVA2_ConfigPictureDecode m_decoderConfig{};
    ComPtr<IDirectXVideoDecoderService> m_decoderService;
    ComPtr<IDirectXVideoDecoder> m_dxvaDecoder;
    int m_surfacesHandedOut = 0;
    AVBufferPool* m_surfacePool = nullptr;
    SDL_SpinLock m_overlayLock = 0;
    ComPtr<IDirect3DVertexBuffer9> m_overlayVertexBuffers[Overlay::SlotMax];
    ComPtr<IDirect3DTexture9> m_overlayTextures[Overlay::SlotMax];
    ComPtr<IDirect3DDevice9Ex> m_device;
    ComPtr<IDirect3DSurface9> m_renderTarget;
    ComPtr<IDirectXVideoProcessorService> m_processorService;
    ComPtr<IDirectXVideoProcessor> m_videoProcessor;
    DXVA2_ValueRange m_brightnessRange{};
    DXVA2_ValueRange m_contrastRange{};
    DXVA2_ValueRange m_hueRange{};
    DXVA2_ValueRange m_saturationRange{};
    DXVA2_VideoDesc m_videoDesc{};
    int64_t m_frameIndex = 0;
    bool m_presentDoNotWait = false;
    int m_quirks = 0;
};
