#pragma once

// A backend without presentation for FFmpeg hardware device types that have
// no renderer of their own: it opens the device and attaches it to the codec
// context; the decoder puts an SDL renderer in front of it.

#include "streaming/video/ffmpeg-renderers/renderer.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

class GenericHwAccelRenderer : public IFFmpegRenderer {
public:
    explicit GenericHwAccelRenderer(AVHWDeviceType deviceType);
    ~GenericHwAccelRenderer() override;

    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame*) override {}
    bool testRenderFrame(AVFrame*) override { return true; }
    bool wantsTrialFrame() override { return true; }
    int capabilityFlags() override;
    bool rendersDirectly() override { return false; }

private:
    AVHWDeviceType m_deviceType;
    AVBufferRef* m_hwDeviceContext = nullptr;
};
