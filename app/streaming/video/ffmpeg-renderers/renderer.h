#pragma once

// The renderer contract of the FFmpeg decoder. A renderer is the backend
// (owns the decoding device and configures the codec context), the frontend
// (presents every decoded frame with the overlays), or both.
//
// Threads: initialize, configureCodecContext, testRenderFrame,
// presentInitialFrame and handleWindowChange run on the thread that creates
// the decoder; configureCodecInGetFormat on the decoding thread; beginFrame,
// renderFrame and presentRenderedFrame on the pacer's render thread, or the
// main thread when canRenderOffMainThread is false; onOverlayChanged on the
// thread that changed the overlay.

#include "streaming/overlaycontroller.h"
#include "streaming/video/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Why the last initialize failed.
#define FAILURE_NONE 0
#define FAILURE_NO_HW_CODEC_SUPPORT 1
#define FAILURE_NEVER_RETRY 2

// Renderer attribute word.
#define ATTR_FULL_SCREEN_ONLY 0x1
#define ATTR_LIMIT_1080P 0x2
#define ATTR_HDR_OUTPUT 0x4
#define ATTR_KEEP_ONE_QUEUED 0x8
#define ATTR_PACE_WITH_VSYNC 0x10

// Renderer type ids (0 is a backend without a name of its own).
#define RENDERER_UNKNOWN 0
#define RENDERER_VULKAN 1
#define RENDERER_CUDA 2
#define RENDERER_D3D11VA 3
#define RENDERER_DRM 4
#define RENDERER_DXVA2 5
#define RENDERER_EGL 6
#define RENDERER_MMAL 7
#define RENDERER_SDL 8
#define RENDERER_VAAPI 9
#define RENDERER_VDPAU 10
#define RENDERER_AVSAMPLEBUFFER 11
#define RENDERER_VTMETAL 12

class IFFmpegRenderer : public Overlay::IOverlayRenderer {
public:
    explicit IFFmpegRenderer(int type) : rendererType(type) {}
    ~IFFmpegRenderer() override {}

    virtual bool initialize(PDECODER_PARAMETERS params) = 0;
    virtual bool configureCodecContext(AVCodecContext* context, AVDictionary** options) = 0;
    virtual void renderFrame(AVFrame* frame) = 0;

    virtual int initFailureKind() { return initFailureCode; }
    virtual void beginFrame() {}
    virtual void presentRenderedFrame() {}
    virtual bool testRenderFrame(AVFrame*) { return true; }
    virtual bool wantsTrialFrame() { return false; }
    virtual int capabilityFlags() { return 0; }
    virtual int attributeFlags() { return 0; }
    virtual int preferredColorSpace() { return COLORSPACE_BT601; }
    virtual int preferredColorRange() { return COLORRANGE_LIMITED; }
    virtual int colorSpaceOfFrame(AVFrame* frame);
    virtual bool frameUsesFullRange(AVFrame* frame);
    // Asked once, on the thread that created the renderer, just before the
    // pacer starts its render thread.
    virtual bool canRenderOffMainThread() { return true; }
    virtual bool rendersDirectly() { return true; }
    virtual AVPixelFormat pixelFormatFor(int videoFormat);
    virtual bool acceptsPixelFormat(int videoFormat, AVPixelFormat format);
    virtual void applyHdrMode(bool) {}
    virtual bool configureCodecInGetFormat(AVCodecContext*, AVPixelFormat) { return true; }
    virtual bool handleWindowChange(PWINDOW_CHANGE_RECORD) { return false; }
    virtual void presentInitialFrame() {}

    // Display name of a renderer type id for log lines ("Unknown" outside 1-12).
    static const char* typeName(int type);

    int initFailureCode = FAILURE_NONE;
    const int rendererType;
};
