/*
 * Picks one software pixel format the first time a hardware frame arrives, then converts every
 * later frame the same way. It chooses mapping or copying once and caches both in fields, so later
 * frames skip the search. bindVideoFormat must be called before the first frame, because the video
 * format decides which formats the renderer accepts. A failed choice leaves the format at -1, so
 * the next frame searches again.
 */
#include "streaming/video/ffmpeg-renderers/hwframedownloader.h"

#include "streaming/video/ffmpeg-renderers/renderer.h"

AVFrame* HwFrameDownloader::getSoftwareFrame(AVFrame* hardwareFrame)
{
    // -1 means no choice yet. The choice is never redone, so a later frame with another frames
    // context is still converted to the first format.
    if (m_softwareFormat == -1 && !chooseSoftwareFormat(hardwareFrame->hw_frames_ctx, hardwareFrame)) {
        return nullptr;
    }

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return nullptr;
    }
    frame->format = m_softwareFormat;

    // Mapping reads the hardware surface in place. Copying below goes through an explicit
    // transfer.
    if (m_useMapping) {
        const int error = av_hwframe_map(frame, hardwareFrame, AV_HWFRAME_MAP_READ);
        if (error < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() failed: %d", error);
            av_frame_free(&frame);
            return nullptr;
        }
    } else {
        int error = av_hwframe_transfer_data(frame, hardwareFrame, 0);
        if (error >= 0) {
            // The transfer fills only the pixel data, so timestamps and colour properties are
            // copied from the hardware frame separately.
            error = av_frame_copy_props(frame, hardwareFrame);
        }
        if (error < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_data() failed: %d", error);
            av_frame_free(&frame);
            return nullptr;
        }
    }
    return frame;
}

// Tries three sources in order and stops at the first format the renderer accepts. First comes a
// trial mapping, which alone sets m_useMapping. Then comes the driver's list of transfer formats.
// Last comes the frames context's own sw_format. The trial frame exists only to learn the mapped
// format and is freed at the end, whatever the outcome.
bool HwFrameDownloader::chooseSoftwareFormat(AVBufferRef* framesContext, AVFrame* hardwareFrame)
{
    if (framesContext == nullptr) {
        return false;
    }
    AVFrame* trial = av_frame_alloc();
    if (trial == nullptr) {
        return false;
    }

    bool chosen = false;
    const int mapError = av_hwframe_map(trial, hardwareFrame, AV_HWFRAME_MAP_READ);
    if (mapError == 0) {
        if (m_renderer->acceptsPixelFormat(m_videoFormat, (AVPixelFormat)trial->format)) {
            m_softwareFormat = trial->format;
            m_useMapping = true;
            chosen = true;
        } else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe mapping format: %d", trial->format);
        }
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() is unsupported (error: %d)", mapError);
    }

    if (!chosen) {
        AVPixelFormat* formats = nullptr;
        const int error =
            av_hwframe_transfer_get_formats(framesContext, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
        if (error < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_get_formats() failed: %d", error);
        } else {
            // The list ends at AV_PIX_FMT_NONE. Formats before the first accepted one are only
            // logged.
            for (AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
                if (m_renderer->acceptsPixelFormat(m_videoFormat, *f)) {
                    m_softwareFormat = *f;
                    chosen = true;
                    break;
                }
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe transfer format %d", *f);
            }
            av_freep(&formats);
        }
    }

    // The last resort needs no driver query. It runs when the transfer list failed or offered
    // nothing the renderer accepts.
    if (!chosen) {
        const AVHWFramesContext* frames = reinterpret_cast<const AVHWFramesContext*>(framesContext->data);
        if (m_renderer->acceptsPixelFormat(m_videoFormat, frames->sw_format)) {
            m_softwareFormat = frames->sw_format;
            chosen = true;
        } else {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Unable to find compatible hwframe transfer format (sw_format = %d)", frames->sw_format);
        }
    }

    av_frame_free(&trial);
    if (chosen) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected hwframe->swframe format: %d (mapping: %s)",
                    m_softwareFormat, m_useMapping ? "yes" : "no");
    }
    return chosen;
}
