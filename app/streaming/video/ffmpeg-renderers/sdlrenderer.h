#pragma once

// The renderer of last resort: presents frames through an SDL 2D renderer.
// YUV 4:2:0 and NV12/NV21 frames go to SDL textures as they are; every other
// software format is converted to 32-bit RGB on the CPU (libswscale, straight
// into the locked texture); hardware frames are downloaded first. Draws the
// three overlay slots itself, polling them while rendering (the statistics
// after each present).

#include "streaming/overlaycontroller.h"
#include "streaming/video/ffmpeg-renderers/hwframedownloader.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

struct SwsContext;

class SdlRenderer : public IFFmpegRenderer {
public:
    explicit SdlRenderer(Overlay::OverlayController* overlay = nullptr);
    ~SdlRenderer() override;

    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    bool testRenderFrame(AVFrame* frame) override;
    bool wantsTrialFrame() override { return false; }
    bool canRenderOffMainThread() override;
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat format) override;
    bool handleWindowChange(PWINDOW_CHANGE_RECORD record) override;
    void presentInitialFrame() override;

    SDL_Renderer* sdlRenderer() const { return m_sdlRenderer; }
    bool usesCpuConversion() const { return m_cpuConversion; }

private:
    bool prepareTexture(AVFrame* frame);
    bool uploadFrame(AVFrame* frame);
    // Turns changed overlay surfaces into textures: those of the statistics
    // slot, or of the others.
    void refreshOverlayTextures(bool statistics);
    void drawOverlays();

    int m_videoFormat = 0;
    SDL_Renderer* m_sdlRenderer = nullptr;
    SDL_Texture* m_videoTexture = nullptr;
    int m_lastColorSpace = -1;
    SDL_Texture* m_slotTextures[Overlay::SlotMax] = {};
    SDL_Rect m_slotRects[Overlay::SlotMax] = {};
    bool m_cpuConversion = false;
    SwsContext* m_swsContext = nullptr;
    AVFrame* m_conversionFrame;
    HwFrameDownloader m_downloader;
    Overlay::OverlayController* m_overlay;
};
