/*
 * Chooses a libavcodec decoder together with a renderer, then runs the decode. initialize tries
 * candidates in a fixed order: decoders named in environment hints, hwaccel configs on pass 0,
 * hardware-only decoders with zero-copy output first, hwaccel passes 1 and 2, and finally software
 * decoders. Each candidate goes through tryRendererFactory, which builds a backend, may prove it
 * on a 1280x720 test frame, and then calls openCodecAndStart to set up the frontend, pacer, codec
 * context and decoder thread. The libavcodec callbacks reach m_hwConfig, m_forcedPixelFormat,
 * m_frontend and m_backend through the context's opaque pointer. reset tears all of this down and
 * runs after every failed candidate.
 */
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include "platform/directx.h"
#include "streaming/video/ffmpeg-renderers/d3d11va.h"
#include "streaming/video/ffmpeg-renderers/dxva2.h"
#include "streaming/video/ffmpeg-renderers/generichwaccel.h"
#include "streaming/video/ffmpeg-renderers/plvk/plvkrenderer.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"
#include "streaming/video/ffmpeg-renderers/testframes.h"

#include <QHash>
#include <QString>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Stands in for the core until the session hands over the real link: no
// units ever arrive, and a blocked take returns when woken.
class IdleCoreLink : public IVideoCoreLink {
public:
    // Blocks until wakeFrameUnitTaker sets the flag, clears it again, and reports that no unit was
    // taken. A wake that arrives before the wait is kept in the flag, so it is not lost and
    // reset's join can complete.
    bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT**) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_woken; });
        m_woken = false;
        return false;
    }
    bool tryTakeFrameUnit(VIDEO_FRAME_UNIT**) override { return false; }
    void finishFrameUnit(VIDEO_FRAME_UNIT*, int) override {}
    void wakeFrameUnitTaker() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_wake.notify_all();
    }
    void askHostForIdr() override {}
    uint64_t monotonicMicros() override
    {
        return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool hostHdrEnabled() override { return false; }
    bool copyHostHdrInfo(HOST_HDR_INFO*) override { return false; }
    bool controlChannelRtt(uint32_t*, uint32_t*) override { return false; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
};

// Capabilities of hardware decoders that have no hardware configuration.
const QHash<QString, int>& hardwareOnlyCapabilities()
{
    // Decoders missing from the table get 0 through the default value in capabilityFlags; among
    // the listed ones, only hevc_nvv4l2 advertises HEVC RFI.
    static const QHash<QString, int> table = {
        {"h264_mmal", 0},    {"h264_rkmpp", 0},   {"h264_nvv4l2", 0},
        {"h264_nvmpi", 0},   {"h264_v4l2m2m", 0}, {"h264_omx", 0},
        {"hevc_rkmpp", 0},   {"hevc_nvv4l2", CAPABILITY_RFI_HEVC},
        {"hevc_nvmpi", 0},   {"hevc_v4l2m2m", 0}, {"hevc_omx", 0},
    };
    return table;
}

int cpuCountCapped()
{
    // An 8-core machine gets 4 and a 2-core machine gets 2. The value is both the software
    // decoder's thread count and the slice count announced to the host, so the two stay equal.
    return std::min(SDL_GetCPUCount(), 4);
}

// av_strerror writes into the caller's buffer, and returning that buffer lets the call sit inline
// as a log argument.
const char* ffmpegError(int error, char* buffer, size_t size)
{
    av_strerror(error, buffer, size);
    return buffer;
}

// Base 0 accepts "16", "0x10" and "020", which is octal 16. Trailing text such as "16k" is
// rejected, as are an unset or empty variable. On rejection *value is left untouched. The long
// result is truncated to int.
bool readIntegerEnv(const char* name, int* value)
{
    const char* text = getenv(name);
    if (text == nullptr || *text == 0) {
        return false;
    }
    char* end = nullptr;
    const long parsed = strtol(text, &end, 0);
    if (end == text || *end != 0) {
        return false;
    }
    *value = (int)parsed;
    return true;
}

}

// forDeviceType accepts only configs that use a hardware device context. Pass 2 gives the generic
// renderer to every device type not listed in the switch. Pass 0 maps Vulkan to PlVkRenderer.
// D3D11VA is built on passes 0 and 1, and DXVA2 only on pass 1, and both only when Direct3D is
// available. makePlVk and makeSdl return renderers that have not been initialised.
RendererFactories defaultRendererFactories(Overlay::OverlayController* overlay)
{
    RendererFactories factories;
    factories.forDeviceType = [overlay](const AVCodecHWConfig* config, int pass) -> IFFmpegRenderer* {
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
            return nullptr;
        }
        if (pass == 2) {
            switch (config->device_type) {
            case AV_HWDEVICE_TYPE_VDPAU:
            case AV_HWDEVICE_TYPE_CUDA:
            case AV_HWDEVICE_TYPE_VAAPI:
            case AV_HWDEVICE_TYPE_DXVA2:
            case AV_HWDEVICE_TYPE_QSV:
            case AV_HWDEVICE_TYPE_VIDEOTOOLBOX:
            case AV_HWDEVICE_TYPE_D3D11VA:
            case AV_HWDEVICE_TYPE_DRM:
            case AV_HWDEVICE_TYPE_VULKAN:
                return nullptr;
            default:
                return new GenericHwAccelRenderer(config->device_type);
            }
        }
        if (pass == 0 && config->device_type == AV_HWDEVICE_TYPE_VULKAN) {
            return new PlVkRenderer(true, nullptr, overlay);
        }
        // The Direct3D renderers exist only where the system offers Direct3D.
        if (platform::directXAvailable()) {
            if (config->device_type == AV_HWDEVICE_TYPE_D3D11VA) {
                return new D3D11VARenderer(pass, overlay);
            }
            if (pass == 1 && config->device_type == AV_HWDEVICE_TYPE_DXVA2) {
                return new DXVA2Renderer(pass, overlay);
            }
        }
        return nullptr;
    };
    factories.makePlVk = [overlay]() -> IFFmpegRenderer* { return new PlVkRenderer(false, nullptr, overlay); };
    factories.makeSdl = [overlay]() -> IFFmpegRenderer* { return new SdlRenderer(overlay); };
    return factories;
}

// The test-only form has no core link and no overlay and uses the default factories.
FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly)
    : FFmpegVideoDecoder(testOnly, nullptr, nullptr, defaultRendererFactories(nullptr))
{
}

FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly, IVideoCoreLink* core, Overlay::OverlayController* overlay,
                                       RendererFactories factories)
    : m_packet(av_packet_alloc()), m_packetBytes(1048576, 0), m_testOnly(testOnly), m_core(core),
      m_overlay(overlay), m_factories(std::move(factories))
{
    // With no link supplied, the decoder owns an idle one, so m_core is never null when reset
    // wakes the taker.
    if (m_core == nullptr) {
        m_ownedCore = std::make_unique<IdleCoreLink>();
        m_core = m_ownedCore.get();
    }
    // The value "1" asks SDL for linear filtering when scaling.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
}

FFmpegVideoDecoder::~FFmpegVideoDecoder()
{
    // reset runs first, so the decoder thread is joined before the packet is freed. The log level
    // then goes back from the DEBUG level that initialize set.
    reset();
    av_log_set_level(AV_LOG_INFO);
    av_packet_free(&m_packet);
}

IFFmpegRenderer* FFmpegVideoDecoder::backendRenderer()
{
    return m_backend;
}

int FFmpegVideoDecoder::effectiveCodecCapabilities(const AVCodec* decoder)
{
    int caps = decoder->capabilities;
    const size_t length = strlen(decoder->name);
    // Names ending in "_omx", in any letter case, count as hardware, for example "h264_omx". The
    // length check stops the suffix read from starting before the name.
    if (length >= 4 && strcasecmp(decoder->name + length - 4, "_omx") == 0) {
        caps |= AV_CODEC_CAP_HARDWARE;
    }
    return caps;
}

bool FFmpegVideoDecoder::matchesFormat(const AVCodec* decoder, int videoFormat)
{
    if (!av_codec_is_decoder(decoder)) {
        return false;
    }
    // The masks are tested in the order H.264, HEVC, AV1, so a format with several bits set
    // matches only the first of them.
    if (videoFormat & VFMT_MASK_H264) {
        return decoder->id == AV_CODEC_ID_H264;
    }
    if (videoFormat & VFMT_MASK_HEVC) {
        return decoder->id == AV_CODEC_ID_HEVC;
    }
    if (videoFormat & VFMT_MASK_AV1) {
        return decoder->id == AV_CODEC_ID_AV1;
    }
    return false;
}

bool FFmpegVideoDecoder::usesHardwareDecoding()
{
    // True when a hwaccel config was chosen, or when the opened codec is itself hardware. Before a
    // codec context exists, and with no config, the answer is false.
    if (m_hwConfig != nullptr) {
        return true;
    }
    return m_codecContext != nullptr && m_codecContext->codec != nullptr &&
           (effectiveCodecCapabilities(m_codecContext->codec) & AV_CODEC_CAP_HARDWARE);
}

bool FFmpegVideoDecoder::requiresFullScreen()
{
    return m_frontend != nullptr && (m_frontend->attributeFlags() & ATTR_FULL_SCREEN_ONLY);
}

bool FFmpegVideoDecoder::supportsHdrOutput()
{
    return m_frontend != nullptr && (m_frontend->attributeFlags() & ATTR_HDR_OUTPUT);
}

// m_frontend is used without a check, so this and the calls below it are valid only while a
// renderer is set.
int FFmpegVideoDecoder::preferredColorSpace()
{
    return m_frontend->preferredColorSpace();
}

int FFmpegVideoDecoder::preferredColorRange()
{
    return m_frontend->preferredColorRange();
}

QSize FFmpegVideoDecoder::resolutionLimit()
{
    // Only a backend that carries ATTR_LIMIT_1080P causes a limit; otherwise the result is
    // QSize(0, 0).
    if (m_backend != nullptr && (m_backend->attributeFlags() & ATTR_LIMIT_1080P)) {
        return QSize(1920, 1080);
    }
    return QSize(0, 0);
}

void FFmpegVideoDecoder::drawOnMainThread()
{
    if (m_pacer != nullptr) {
        m_pacer->drawOnMainThread();
    }
}

void FFmpegVideoDecoder::applyHdrMode(bool enabled)
{
    m_frontend->applyHdrMode(enabled);
}

bool FFmpegVideoDecoder::handleWindowChange(PWINDOW_CHANGE_RECORD record)
{
    return m_frontend->handleWindowChange(record);
}

// The DECODER_CAPS override replaces all other logic: "0x3" returns 0x3 plus the pull-renderer
// bit. Software decoding adds the slice count shifted into bits 24 and up, so 4 slices add
// 0x04000000, together with HEVC and AV1 RFI. A hwaccel config takes the backend's flags, and a
// hardware-only decoder takes its value from the table.
int FFmpegVideoDecoder::capabilityFlags()
{
    int caps = 0;
    if (readIntegerEnv("DECODER_CAPS", &caps)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using decoder capability override: 0x%x", caps);
        return caps | CAPABILITY_PULL_RENDERER;
    }

    if (!usesHardwareDecoding()) {
        const int slices = cpuCountCapped();
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Encoder configured for %d slices per frame", slices);
        return m_backend->capabilityFlags() | (slices << 24) | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 |
               CAPABILITY_PULL_RENDERER;
    }
    if (m_hwConfig != nullptr) {
        return m_backend->capabilityFlags() | CAPABILITY_PULL_RENDERER;
    }

    const char* name = m_codecContext->codec->name;
    const int tableCaps = hardwareOnlyCapabilities().value(QString::fromLatin1(name), 0);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using capabilities table for decoder: %s -> %d", name, tableCaps);
    return tableCaps | CAPABILITY_PULL_RENDERER;
}

bool FFmpegVideoDecoder::initialize(PDECODER_PARAMETERS params)
{
    // DEBUG logging stays on until the destructor lowers the level again.
    av_log_set_level(AV_LOG_DEBUG);

    struct Hint {
        int mask;
        const char* variable;
        const char* codec;
    };
    static const Hint hints[] = {
        {VFMT_MASK_H264, "H264_DECODER_HINT", "H.264"},
        {VFMT_MASK_HEVC, "HEVC_DECODER_HINT", "HEVC"},
        {VFMT_MASK_AV1, "AV1_DECODER_HINT", "AV1"},
    };
    for (const Hint& hint : hints) {
        const char* name = getenv(hint.variable);
        // A hint applies only when its codec is in the requested format. A name that does not
        // resolve, or that fails, is logged, and the search continues with the next hint and then
        // the normal order.
        if (!(params->videoFormat & hint.mask) || name == nullptr || *name == 0) {
            continue;
        }
        if (tryInitializeRendererForUnknownDecoder(avcodec_find_decoder_by_name(name), params, true)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom %s decoder (%s): %s", hint.codec, hint.variable,
                        name);
            return true;
        }
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Custom %s decoder (%s) failed to load: %s", hint.codec,
                     hint.variable, name);
    }

    // Short-circuiting stops at the first success. The shared set records decoders that reported
    // no hardware support for the codec, so the later hwaccel passes and the hardware-only search
    // skip them.
    if (params->videoDecoderSelection != VDS_FORCE_SOFTWARE) {
        std::set<const AVCodec*> failed;
        if (tryInitializeHwAccelDecoder(params, 0, failed) || tryHardwareOnlyDecoders(params, true, failed) ||
            tryHardwareOnlyDecoders(params, false, failed) || tryInitializeHwAccelDecoder(params, 1, failed) ||
            tryInitializeHwAccelDecoder(params, 2, failed)) {
            return true;
        }
    }

    if (params->videoDecoderSelection != VDS_FORCE_HARDWARE) {
        void* iterator = nullptr;
        // Software decoders are taken in libavcodec's iteration order, without hardware configs.
        while (const AVCodec* decoder = av_codec_iterate(&iterator)) {
            if (!matchesFormat(decoder, params->videoFormat) ||
                (effectiveCodecCapabilities(decoder) & AV_CODEC_CAP_HARDWARE)) {
                continue;
            }
            if (tryInitializeRendererForUnknownDecoder(decoder, params, false)) {
                return true;
            }
        }
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x", params->videoFormat);
    return false;
}

// For each non-hardware decoder of the format, every hw config is tried in index order through the
// pass-specific factory. When a decoder reports no hardware support, it goes into the failed set
// and its remaining configs are skipped; the search then moves on to the next decoder.
bool FFmpegVideoDecoder::tryInitializeHwAccelDecoder(PDECODER_PARAMETERS params, int pass,
                                                     std::set<const AVCodec*>& failed)
{
    void* iterator = nullptr;
    while (const AVCodec* decoder = av_codec_iterate(&iterator)) {
        if (!matchesFormat(decoder, params->videoFormat) ||
            (effectiveCodecCapabilities(decoder) & AV_CODEC_CAP_HARDWARE) || failed.count(decoder) != 0) {
            continue;
        }
        for (int i = 0;; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
            if (config == nullptr) {
                break;
            }
            int failureCode = FAILURE_NONE;
            const Factory factory = [this, config, pass] { return m_factories.forDeviceType(config, pass); };
            if (tryRendererFactory(decoder, AV_PIX_FMT_NONE, params, config, &failureCode, factory)) {
                return true;
            }
            if (failureCode == FAILURE_NO_HW_CODEC_SUPPORT) {
                failed.insert(decoder);
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Skipping remaining hwaccels due lack of hardware support for specified codec");
                break;
            }
        }
    }
    return false;
}

bool FFmpegVideoDecoder::tryHardwareOnlyDecoders(PDECODER_PARAMETERS params, bool requireZeroCopy,
                                                 std::set<const AVCodec*>& failed)
{
    void* iterator = nullptr;
    while (const AVCodec* decoder = av_codec_iterate(&iterator)) {
        if (!matchesFormat(decoder, params->videoFormat) ||
            !(effectiveCodecCapabilities(decoder) & AV_CODEC_CAP_HARDWARE)) {
            continue;
        }
        // When zero-copy is required, only decoders that list a hwaccel pixel format qualify. The
        // second call drops the requirement and tries every hardware decoder again, including the
        // zero-copy ones.
        if (requireZeroCopy) {
            bool zeroCopy = false;
            for (const AVPixelFormat* f = decoder->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; f++) {
                const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
                if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
                    zeroCopy = true;
                    break;
                }
            }
            if (!zeroCopy) {
                continue;
            }
        }
        if (failed.count(decoder) != 0) {
            continue;
        }
        if (tryInitializeRendererForUnknownDecoder(decoder, params, true)) {
            return true;
        }
    }
    return false;
}

bool FFmpegVideoDecoder::tryInitializeRendererForUnknownDecoder(const AVCodec* decoder, PDECODER_PARAMETERS params,
                                                                bool withHwConfigs)
{
    if (decoder == nullptr) {
        return false;
    }
    const AVPixelFormat* formats = decoder->pix_fmts;

    // All three passes are run over the decoder's configs. If any config reports no hardware
    // support for the codec, the whole decoder is abandoned, with no fallback to its software
    // output.
    if (withHwConfigs) {
        for (int pass = 0; pass <= 2; pass++) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
                if (config == nullptr) {
                    break;
                }
                int failureCode = FAILURE_NONE;
                const Factory factory = [this, config, pass] { return m_factories.forDeviceType(config, pass); };
                if (tryRendererFactory(decoder, AV_PIX_FMT_NONE, params, config, &failureCode, factory)) {
                    return true;
                }
                if (failureCode == FAILURE_NO_HW_CODEC_SUPPORT) {
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                                "Skipping remaining hwaccels due lack of hardware support for specified codec");
                    return false;
                }
            }
        }
    }

    int failureCode = FAILURE_NONE;
    // A decoder that lists no pixel formats is tried with PlVk first and then SDL, with no forced
    // format.
    if (formats == nullptr) {
        return tryRendererFactory(decoder, AV_PIX_FMT_NONE, params, nullptr, &failureCode, m_factories.makePlVk) ||
               tryRendererFactory(decoder, AV_PIX_FMT_NONE, params, nullptr, &failureCode, m_factories.makeSdl);
    }
    if (strcmp(decoder->name, "h264_mmal") == 0) {
        return false;
    }

    // The questions about formats go to renderers that are never initialised.
    std::unique_ptr<IFFmpegRenderer> plvkProbe(m_factories.makePlVk());
    std::unique_ptr<IFFmpegRenderer> sdlProbe(m_factories.makeSdl());
    struct Candidate {
        IFFmpegRenderer* probe;
        const char* name;
        const Factory& factory;
    };
    const Candidate candidates[] = {
        {plvkProbe.get(), "PlVkRenderer", m_factories.makePlVk},
        {sdlProbe.get(), "SdlRenderer", m_factories.makeSdl},
    };

    // The first round uses formats that equal a renderer's preferred format, in the decoder's own
    // order, with PlVk ahead of SDL for each format. The second round uses formats a renderer
    // merely accepts. For example, with a list [A, B] where SDL prefers B and PlVk accepts A, SDL
    // with B is tried first and PlVk with A next.
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
        for (const Candidate& candidate : candidates) {
            if (candidate.probe == nullptr || *f != candidate.probe->pixelFormatFor(params->videoFormat)) {
                continue;
            }
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to preferred pixel format: 0x%x",
                        candidate.name, decoder->name, *f);
            if (tryRendererFactory(decoder, *f, params, nullptr, &failureCode, candidate.factory)) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chose %s for codec %s due to preferred pixel format: 0x%x",
                            candidate.name, decoder->name, *f);
                return true;
            }
        }
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
        for (const Candidate& candidate : candidates) {
            if (candidate.probe == nullptr || *f == candidate.probe->pixelFormatFor(params->videoFormat) ||
                !candidate.probe->acceptsPixelFormat(params->videoFormat, *f)) {
                continue;
            }
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to compatible pixel format: 0x%x",
                        candidate.name, decoder->name, *f);
            if (tryRendererFactory(decoder, *f, params, nullptr, &failureCode, candidate.factory)) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Chose %s for codec %s due to compatible pixel format: 0x%x", candidate.name,
                            decoder->name, *f);
                return true;
            }
        }
    }

    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No renderer can handle output from decoder: %s", decoder->name);
    return false;
}

bool FFmpegVideoDecoder::tryRendererFactory(const AVCodec* decoder, AVPixelFormat requiredFormat,
                                            PDECODER_PARAMETERS params, const AVCodecHWConfig* config,
                                            int* failureCode, const Factory& factory)
{
    // Set before the backend is built, because usesHardwareDecoding and negotiatePixelFormat read
    // it. A missing factory, or one that yields null, fails with FAILURE_NONE.
    m_hwConfig = config;
    *failureCode = FAILURE_NONE;
    DECODER_PARAMETERS trialParams = *params;
    trialParams.width = 1280;
    trialParams.height = 720;

    m_backend = factory ? factory() : nullptr;
    if (m_backend == nullptr) {
        return false;
    }

    // A trial, used in test-only mode or when the backend asks for one, runs at 1280x720. In
    // test-only mode a passing trial returns with everything still built. Otherwise everything is
    // torn down and rebuilt with the real parameters.
    const bool trial = m_testOnly || m_backend->wantsTrialFrame();
    PDECODER_PARAMETERS first = trial ? &trialParams : params;
    if (initializeRendererOnce(m_backend, first) && openCodecAndStart(decoder, requiredFormat, first, trial)) {
        if (!trial || m_testOnly) {
            return true;
        }

        // The trial passed: start over with a fresh backend for the real stream.
        reset();
        m_hwConfig = config;
        m_backend = factory();
        if (m_backend == nullptr) {
            return false;
        }
        if (initializeRendererOnce(m_backend, params) && openCodecAndStart(decoder, requiredFormat, params, false)) {
            return true;
        }
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Decoder failed to initialize after successful test");
    }

    // The failure kind is read before reset deletes the backend, and the callers use it to skip
    // the decoder's remaining configs.
    if (m_backend != nullptr) {
        *failureCode = m_backend->initFailureKind();
    }
    reset();
    return false;
}

bool FFmpegVideoDecoder::initializeRendererOnce(IFFmpegRenderer* renderer, PDECODER_PARAMETERS params)
{
    // Types that failed with FAILURE_NEVER_RETRY are remembered for the life of this object, since
    // reset does not clear the set. RENDERER_UNKNOWN is never skipped.
    const int type = renderer->rendererType;
    if (type != RENDERER_UNKNOWN && m_failedRendererTypes.count(type) != 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping '%s' due to prior failure", IFFmpegRenderer::typeName(type));
        return false;
    }
    if (renderer->initialize(params)) {
        return true;
    }
    if (renderer->initFailureKind() == FAILURE_NEVER_RETRY) {
        m_failedRendererTypes.insert(type);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "'%s' failed to initialize. It will not be tried again.",
                    IFFmpegRenderer::typeName(type));
    }
    return false;
}

bool FFmpegVideoDecoder::chooseFrontendRenderer(PDECODER_PARAMETERS params)
{
    // When the backend renders directly, both pointers name one object, and reset deletes it only
    // once. Otherwise a separate SDL frontend is created and initialised with the same parameters.
    if (m_backend->rendersDirectly()) {
        m_frontend = m_backend;
        return true;
    }
    m_frontend = m_factories.makeSdl ? m_factories.makeSdl() : nullptr;
    return m_frontend != nullptr && initializeRendererOnce(m_frontend, params);
}

// Setup runs in this order: frontend, pacer (real streams only), codec context, backend
// configuration, frame pool, open, then either the test decode or overlay attachment, the initial
// frame and the decoder thread. Any failure returns false and leaves partial state for the
// caller's reset.
bool FFmpegVideoDecoder::openCodecAndStart(const AVCodec* decoder, AVPixelFormat requiredFormat,
                                           PDECODER_PARAMETERS params, bool testFrame)
{
    if (!chooseFrontendRenderer(params)) {
        return false;
    }
    m_forcedPixelFormat = requiredFormat;
    m_streamFrameRate = params->frameRate;
    m_videoFormat = params->videoFormat;

    if (!testFrame) {
        // Pacing is on when frame pacing is requested, or when vsync is on and the frontend asks
        // to pace with it.
        const bool pacing = params->enableFramePacing ||
                            (params->enableVsync && (m_frontend->attributeFlags() & ATTR_PACE_WITH_VSYNC));
        m_pacer = new FramePacer(m_frontend, &m_currentWindow, m_factories.pacerHooks);
        if (!m_pacer->initialize(params->window, params->frameRate, pacing)) {
            return false;
        }
    }

    m_codecContext = avcodec_alloc_context3(decoder);
    if (m_codecContext == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to allocate video decoder context");
        return false;
    }
    // Frames come out at once, damaged ones included, and AV_EF_EXPLODE makes detected errors fail
    // the decode instead of being concealed.
    m_codecContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_codecContext->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    m_codecContext->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    m_codecContext->err_recognition = AV_EF_EXPLODE;
    if (usesHardwareDecoding()) {
        m_codecContext->thread_count = 1;
    } else {
        m_codecContext->thread_type = FF_THREAD_SLICE;
        m_codecContext->thread_count = cpuCountCapped();
    }
    m_codecContext->width = params->width;
    m_codecContext->height = params->height;
    // Only an initial guess; negotiatePixelFormat makes the real choice when libavcodec calls
    // get_format.
    m_codecContext->pix_fmt =
        m_forcedPixelFormat != AV_PIX_FMT_NONE ? m_forcedPixelFormat : m_frontend->pixelFormatFor(m_videoFormat);
    m_codecContext->get_format = negotiatePixelFormat;

    AVDictionary* options = nullptr;
    if (!m_backend->configureCodecContext(m_codecContext, &options)) {
        av_dict_free(&options);
        return false;
    }
    // The frame pool is used only in software decoding, and only when the backend kept the default
    // allocator, which DXVA2's configureCodecContext replaces.
    if (!usesHardwareDecoding() && m_codecContext->get_buffer2 == avcodec_default_get_buffer2 &&
        FrameBufferPool::canServe(m_codecContext)) {
        m_framePool = std::make_shared<FrameBufferPool>();
        m_codecContext->get_buffer2 = getPooledBuffer;
    }
    // Must be set before avcodec_open2, because get_format and both get_buffer2 hooks read it,
    // including DXVA2's through backendRenderer().
    m_codecContext->opaque = this;
    const int opened = avcodec_open2(m_codecContext, decoder, &options);
    av_dict_free(&options);
    if (opened < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to open decoder for format: %x", m_videoFormat);
        return false;
    }

    if (testFrame) {
        return decodeTestFrame();
    }

    // The SPS is rewritten only for H.264 backends that lack H.264 RFI.
    m_rewriteSps = (m_videoFormat & VFMT_MASK_H264) && !(m_backend->capabilityFlags() & CAPABILITY_RFI_H264);
    if (m_rewriteSps) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using H.264 SPS fixup");
    }
    if (m_overlay != nullptr) {
        m_overlay->attachRenderer(m_frontend);
    }
    m_frontend->presentInitialFrame();

    // The thread starts last, once everything it reads exists. reset stops it and joins it first.
    m_decodeWorker = SDL_CreateThread(decoderThreadMain, "FFDecoder", this);
    if (m_decodeWorker == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder thread: %s", SDL_GetError());
        return false;
    }

    if (m_frontend->rendererType == m_backend->rendererType) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' chosen",
                    IFFmpegRenderer::typeName(m_frontend->rendererType));
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' with '%s' backend chosen",
                    IFFmpegRenderer::typeName(m_frontend->rendererType),
                    IFFmpegRenderer::typeName(m_backend->rendererType));
    }
    return true;
}

bool FFmpegVideoDecoder::decodeTestFrame()
{
    // The packet points at static test data that it does not own, and the pointer is cleared again
    // before returning.
    const TestFrame* testFrame = testFrameFor(m_videoFormat);
    if (testFrame == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No test frame for format: %x", m_videoFormat);
        return false;
    }
    av_packet_unref(m_packet);
    m_packet->data = const_cast<uint8_t*>(testFrame->data);
    m_packet->size = (int)testFrame->length;
    m_packet->flags = AV_PKT_FLAG_KEY;

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
        return false;
    }

    char error[512];
    bool passed = false;
    // Up to five rounds send and then receive. An EAGAIN on rounds 0 to 3 sleeps 100 ms and
    // resends, so the wait totals at most about 400 ms. An EAGAIN on the fifth round falls into
    // the error branch.
    for (int attempt = 0; attempt < 5; attempt++) {
        int result = avcodec_send_packet(m_codecContext, m_packet);
        if (result < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_send_packet): %s",
                        ffmpegError(result, error, sizeof(error)));
            break;
        }
        result = avcodec_receive_frame(m_codecContext, frame);
        if (result == AVERROR(EAGAIN) && attempt < 4) {
            SDL_Delay(100);
            continue;
        }
        if (result < 0) {
            // Also five attempts that all ended without a frame.
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_receive_frame): %s",
                        ffmpegError(result, error, sizeof(error)));
            break;
        }
        passed = m_frontend->testRenderFrame(frame);
        if (!passed) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (testRenderFrame)");
        }
        break;
    }
    av_frame_free(&frame);
    m_packet->data = nullptr;
    m_packet->size = 0;
    return passed;
}

int FFmpegVideoDecoder::getPooledBuffer(AVCodecContext* context, AVFrame* frame, int flags)
{
    return static_cast<FFmpegVideoDecoder*>(context->opaque)->m_framePool->getBuffer(context, frame, flags);
}

// The wanted format is the hw config's format, or else the forced one, or else the frontend's
// preferred one, and the backend must also agree to it. Only when neither a config nor a forced
// format applies is a second scan run for any format the frontend accepts. Returning
// AV_PIX_FMT_NONE makes libavcodec fail the negotiation.
enum AVPixelFormat FFmpegVideoDecoder::negotiatePixelFormat(AVCodecContext* context, const enum AVPixelFormat* formats)
{
    FFmpegVideoDecoder* self = static_cast<FFmpegVideoDecoder*>(context->opaque);
    AVPixelFormat desired;
    if (self->m_hwConfig != nullptr) {
        desired = self->m_hwConfig->pix_fmt;
    } else if (self->m_forcedPixelFormat != AV_PIX_FMT_NONE) {
        desired = self->m_forcedPixelFormat;
    } else {
        desired = self->m_frontend->pixelFormatFor(self->m_videoFormat);
    }

    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
        if (*f == desired && self->m_backend->configureCodecInGetFormat(context, *f)) {
            return *f;
        }
    }
    if (self->m_hwConfig == nullptr && self->m_forcedPixelFormat == AV_PIX_FMT_NONE) {
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
            if (self->m_frontend->acceptsPixelFormat(self->m_videoFormat, *f) &&
                self->m_backend->configureCodecInGetFormat(context, *f)) {
                return *f;
            }
        }
    }
    return AV_PIX_FMT_NONE;
}

void FFmpegVideoDecoder::reset()
{
    // The stop flag is set before the core link is woken, so a decoder thread blocked in
    // takeFrameUnitBlocking returns, sees the flag and can be joined. The flag is then cleared for
    // the next start.
    if (m_decodeWorker != nullptr) {
        m_stopDecodeWorker.store(1);
        m_core->wakeFrameUnitTaker();
        SDL_WaitThread(m_decodeWorker, nullptr);
        m_decodeWorker = nullptr;
        m_stopDecodeWorker.store(0);
    }
    m_packetsAccepted = 0;
    m_framesProduced = 0;
    m_pendingFrameInfo.clear();

    delete m_pacer;
    m_pacer = nullptr;
    avcodec_free_context(&m_codecContext);
    // Buffers of frames still held elsewhere keep the pool until they return.
    m_framePool.reset();

    if (!m_testOnly && m_overlay != nullptr) {
        m_overlay->attachRenderer(nullptr);
    }
    // A frontend that is the backend itself is deleted only once, through m_backend.
    if (m_frontend != m_backend) {
        delete m_frontend;
    }
    delete m_backend;
    m_frontend = nullptr;
    m_backend = nullptr;

    // Session statistics are printed only outside test mode and only when a frame was rendered.
    if (!m_testOnly && (m_sessionTotals.fpsRendered > 0 || m_sessionTotals.framesRendered != 0)) {
        char text[512];
        formatDecodeStats(m_sessionTotals, statsContext(), text, sizeof(text), false);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s", "Global video stats");
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "----------------------------------------------------------\n%s",
                    text);
    }
}
