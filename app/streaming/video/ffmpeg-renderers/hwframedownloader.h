#pragma once

// Turns a hardware frame into a software frame the owning renderer accepts:
// by mapping when the driver allows a mapping into an accepted format,
// otherwise by copying. Used on the rendering thread (and once on the
// initialising thread by a test render).

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

class IFFmpegRenderer;

class HwFrameDownloader {
public:
    explicit HwFrameDownloader(IFFmpegRenderer* renderer) : m_renderer(renderer) {}

    void bindVideoFormat(int videoFormat) { m_videoFormat = videoFormat; }
    // A new software frame owned by the caller, or null.
    AVFrame* getSoftwareFrame(AVFrame* hardwareFrame);

    int softwareFormat() const { return m_softwareFormat; }
    bool usesMapping() const { return m_useMapping; }

private:
    bool chooseSoftwareFormat(AVBufferRef* framesContext, AVFrame* hardwareFrame);

    IFFmpegRenderer* m_renderer;
    int m_videoFormat = 0;
    int m_softwareFormat = -1;
    bool m_useMapping = false;
};
