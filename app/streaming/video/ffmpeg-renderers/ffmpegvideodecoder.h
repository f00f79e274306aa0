#pragma once

// The session's video decoder on libavcodec. It finds a working combination
// of a libavcodec decoder, a backend renderer (the decoding device) and a
// frontend renderer (presentation) by trying them in a fixed order, each
// verified with an embedded test frame; then it decodes on its own
// "FFDecoder" thread, which pulls frame units from the streaming core and
// hands decoded frames to the frame pacer. It keeps per-second statistics,
// shows them in the statistics overlay (in Korean) and logs the totals in
// English when torn down.
//
// Threads: construction, initialize, the renderer trials and destruction run
// on the session's thread; decoding, format negotiation and the statistics
// windows on "FFDecoder".

#include "streaming/overlaycontroller.h"
#include "streaming/video/corelink.h"
#include "streaming/video/decoder.h"
#include "streaming/video/ffmpeg-renderers/decodestats.h"
#include "streaming/video/ffmpeg-renderers/framebufferpool.h"
#include "streaming/video/ffmpeg-renderers/framepacer.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
}

// How the decoder makes renderers. Each returns a new renderer (owned by the
// caller) or null when that kind does not exist in this build.
struct RendererFactories {
    // Backend for a hardware configuration in a given pass (0, 1, 2).
    std::function<IFFmpegRenderer*(const AVCodecHWConfig* config, int pass)> forDeviceType;
    // The Vulkan renderer for software frames.
    std::function<IFFmpegRenderer*()> makePlVk;
    // The SDL renderer (also the frontend in front of a non-presenting backend).
    std::function<IFFmpegRenderer*()> makeSdl;
    // Pacer hooks (vsync source, refresh rate, main-thread wake).
    FramePacer::Hooks pacerHooks;
};

// The renderers this build has; SDL renderers draw the overlays of `overlay`.
RendererFactories defaultRendererFactories(Overlay::OverlayController* overlay);

class FFmpegVideoDecoder : public IVideoDecoder {
public:
    explicit FFmpegVideoDecoder(bool testOnly);
    FFmpegVideoDecoder(bool testOnly, IVideoCoreLink* core, Overlay::OverlayController* overlay,
                       RendererFactories factories);
    ~FFmpegVideoDecoder() override;

    bool initialize(PDECODER_PARAMETERS params) override;
    bool usesHardwareDecoding() override;
    bool requiresFullScreen() override;
    bool supportsHdrOutput() override;
    int capabilityFlags() override;
    int preferredColorSpace() override;
    int preferredColorRange() override;
    QSize resolutionLimit() override;
    int feedFrameUnit(VIDEO_FRAME_UNIT* unit) override;
    void drawOnMainThread() override;
    void applyHdrMode(bool enabled) override;
    bool handleWindowChange(PWINDOW_CHANGE_RECORD record) override;

    virtual IFFmpegRenderer* backendRenderer();

    // For tests and the benchmark: the open codec, the frontend, a copy of
    // the statistics windows, and whether the decoding thread still runs.
    AVCodecContext* codecContext() const { return m_codecContext; }
    IFFmpegRenderer* frontendRenderer() const { return m_frontend; }
    DECODE_STATS_WINDOW currentStats();
    DECODE_STATS_WINDOW sessionTotals();
    bool decodingThreadRunning() const { return m_decodeWorker != nullptr && !m_stopDecodeWorker.load(); }
    bool rewritesSps() const { return m_rewriteSps; }

    static int effectiveCodecCapabilities(const AVCodec* decoder);

private:
    using Factory = std::function<IFFmpegRenderer*()>;

    bool tryInitializeHwAccelDecoder(PDECODER_PARAMETERS params, int pass, std::set<const AVCodec*>& failed);
    bool tryHardwareOnlyDecoders(PDECODER_PARAMETERS params, bool requireZeroCopy, std::set<const AVCodec*>& failed);
    bool tryInitializeRendererForUnknownDecoder(const AVCodec* decoder, PDECODER_PARAMETERS params,
                                                bool withHwConfigs);
    bool tryRendererFactory(const AVCodec* decoder, AVPixelFormat requiredFormat, PDECODER_PARAMETERS params,
                            const AVCodecHWConfig* config, int* failureCode, const Factory& factory);
    bool initializeRendererOnce(IFFmpegRenderer* renderer, PDECODER_PARAMETERS params);
    bool chooseFrontendRenderer(PDECODER_PARAMETERS params);
    bool openCodecAndStart(const AVCodec* decoder, AVPixelFormat requiredFormat, PDECODER_PARAMETERS params,
                           bool testFrame);
    bool decodeTestFrame();
    void reset();
    bool matchesFormat(const AVCodec* decoder, int videoFormat);
    // Copies the unit's chunks into the packet buffer; false when it cannot grow.
    bool assemblePacket(VIDEO_FRAME_UNIT* unit, int* written);
    void noteFailure();
    void closeStatsWindow(uint32_t now);
    // Writes the statistics of the last closed window into the overlay.
    void showClosedStats();
    StatsTextContext statsContext();

    static enum AVPixelFormat negotiatePixelFormat(AVCodecContext* context, const enum AVPixelFormat* formats);
    static int decoderThreadMain(void* self);
    // get_buffer2 of a software decoder: pictures from m_framePool.
    static int getPooledBuffer(AVCodecContext* context, AVFrame* frame, int flags);
    void decoderThread();
    void handleDecodedFrame(AVFrame* frame);

    AVPacket* m_packet;
    AVCodecContext* m_codecContext = nullptr;
    AVPixelFormat m_forcedPixelFormat = AV_PIX_FMT_NONE;
    QByteArray m_packetBytes;
    // The picture buffers of a software decoder's codec context.
    std::shared_ptr<FrameBufferPool> m_framePool;
    const AVCodecHWConfig* m_hwConfig = nullptr;
    IFFmpegRenderer* m_backend = nullptr;
    IFFmpegRenderer* m_frontend = nullptr;
    int m_failureStreak = 0;
    FramePacer* m_pacer = nullptr;
    SharedDecodeStats m_currentWindow;
    DECODE_STATS_WINDOW m_previousWindow{};
    // What the overlay shows next, from the last closed window: written once
    // the frame decoded meanwhile is on its way to the screen, since laying
    // out the text takes about a millisecond.
    bool m_closedStatsUnshown = false;
    DECODE_STATS_WINDOW m_closedStatsShown{};
    StatsTextContext m_closedStatsContext;
    DECODE_STATS_WINDOW m_sessionTotals{};
    std::set<int> m_failedRendererTypes;
    int m_packetsAccepted = 0;
    int m_framesProduced = 0;
    uint32_t m_previousFrameNumber = 0;
    int m_streamFrameRate = 0;
    int m_videoFormat = 0;
    bool m_rewriteSps = false;
    const bool m_testOnly;
    SDL_Thread* m_decodeWorker = nullptr;
    std::atomic<int> m_stopDecodeWorker{0};
    QList<VIDEO_FRAME_UNIT> m_pendingFrameInfo;

    std::unique_ptr<IVideoCoreLink> m_ownedCore;
    IVideoCoreLink* m_core;
    Overlay::OverlayController* m_overlay;
    RendererFactories m_factories;
};
