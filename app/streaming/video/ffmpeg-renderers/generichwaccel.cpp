/*
 * Opens a default FFmpeg hardware device of the type given at construction and gives each codec
 * context a reference to it, while presenting nothing itself. initialize must succeed before
 * configureCodecContext, because the codec context's reference is taken from the device it opened.
 * The codec context keeps its own reference, and the destructor releases only the renderer's.
 */
#include "streaming/video/ffmpeg-renderers/generichwaccel.h"

#include <stdlib.h>

GenericHwAccelRenderer::GenericHwAccelRenderer(AVHWDeviceType deviceType)
    : IFFmpegRenderer(RENDERER_UNKNOWN), m_deviceType(deviceType)
{
}

GenericHwAccelRenderer::~GenericHwAccelRenderer()
{
    av_buffer_unref(&m_hwDeviceContext);
}

bool GenericHwAccelRenderer::initialize(PDECODER_PARAMETERS)
{
    // Null device name and options let FFmpeg open the default device of m_deviceType.
    const int error = av_hwdevice_ctx_create(&m_hwDeviceContext, m_deviceType, nullptr, nullptr, 0);
    if (error != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create(%u) failed: %d", (unsigned)m_deviceType,
                     error);
        return false;
    }
    return true;
}

bool GenericHwAccelRenderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    context->hw_device_ctx = av_buffer_ref(m_hwDeviceContext);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "Using generic FFmpeg hwaccel backend (type: %u). Performance may not be optimal!",
                (unsigned)m_deviceType);
    return true;
}

int GenericHwAccelRenderer::capabilityFlags()
{
    const char* text = getenv("GENHWACCEL_CAPS");
    if (text != nullptr && *text != 0) {
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hex or leading-zero octal: GENHWACCEL_CAPS=0x10 gives 16,
        // while "16k" stops at the k, fails the end check below and falls back to 0.
        const long caps = strtol(text, &end, 0);
        if (end != text && *end == 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using GENHWACCEL_CAPS for decoder capabilities: %x", (int)caps);
            return (int)caps;
        }
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override.");
    return 0;
}
