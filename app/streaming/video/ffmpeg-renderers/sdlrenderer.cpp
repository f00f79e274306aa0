/*
 * Draws decoded frames with an SDL 2D renderer. initialize creates the renderer on the stream
 * window; for each frame prepareTexture keeps or rebuilds a video texture matching the frame's
 * format, size and colour space (setting up a swscale conversion to BGR0 when SDL has no matching
 * texture format), uploadFrame copies the pixels in, and renderFrame letterboxes the texture,
 * draws the overlay textures and presents. Hardware frames other than CUDA are first downloaded
 * into memory by m_downloader. Overlay surfaces become per-slot textures: statistics after the
 * present, the other slots before drawing.
 */
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include "platform/graphicsdrivers.h"
#include "streaming/streamutils.h"

#include <SDL_syswm.h>

#include <string.h>

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Lets FFmpeg address the locked texture without ever freeing it.
void noFree(void*, uint8_t*) {}

}

// m_conversionFrame is allocated once and reused; during a conversion only its data[0] points into
// a locked texture.
SdlRenderer::SdlRenderer(Overlay::OverlayController* overlay)
    : IFFmpegRenderer(RENDERER_SDL), m_conversionFrame(av_frame_alloc()), m_downloader(this), m_overlay(overlay)
{
}

SdlRenderer::~SdlRenderer()
{
    // Textures are destroyed before the renderer that created them.
    for (SDL_Texture*& texture : m_slotTextures) {
        if (texture != nullptr) {
            SDL_DestroyTexture(texture);
            texture = nullptr;
        }
    }
    av_frame_free(&m_conversionFrame);
    sws_freeContext(m_swsContext);
    if (m_videoTexture != nullptr) {
        SDL_DestroyTexture(m_videoTexture);
    }
    if (m_sdlRenderer != nullptr) {
        SDL_DestroyRenderer(m_sdlRenderer);
    }
}

bool SdlRenderer::initialize(PDECODER_PARAMETERS params)
{
    m_videoFormat = params->videoFormat;
    m_downloader.bindVideoFormat(params->videoFormat);

    // 10-bit video is refused with initFailureCode left untouched.
    if (params->videoFormat & VFMT_MASK_10BIT) {
        return false;
    }

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(params->window, &info)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
        return false;
    }

    Uint32 flags = SDL_RENDERER_ACCELERATED;
    const Uint32 windowFlags = SDL_GetWindowFlags(params->window);
    if (info.subsystem == SDL_SYSWM_WINDOWS) {
        // Present-time V-Sync only in exclusive full screen.
        if ((windowFlags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN && params->enableVsync) {
            flags |= SDL_RENDERER_PRESENTVSYNC;
        }
    } else if (info.subsystem != SDL_SYSWM_WAYLAND && params->enableVsync) {
        flags |= SDL_RENDERER_PRESENTVSYNC;
    }

    // Set before creation so a Direct3D renderer is made thread-safe, which canRenderOffMainThread
    // depends on.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DIRECT3D_THREADSAFE, "1", SDL_HINT_OVERRIDE);
    m_sdlRenderer = SDL_CreateRenderer(params->window, -1, flags);
    if (m_sdlRenderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRenderer() failed: %s", SDL_GetError());
    }

    // Creating a renderer makes SDL post window events of its own; drop them.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_WINDOWEVENT);

    // The failure is checked only after the flush, so the stray window events are dropped either
    // way; a missing renderer is marked as not worth retrying.
    if (m_sdlRenderer == nullptr) {
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }
    // SDL opens the OpenGL driver for the renderer (or for the window surface
    // of its software renderer) and closes it with the session's display;
    // the next session then pays for loading it again.
    platform::keepGraphicsDriversLoaded();
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0", SDL_HINT_OVERRIDE);
    return true;
}

bool SdlRenderer::configureCodecContext(AVCodecContext*, AVDictionary**)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using SDL renderer");
    return true;
}

bool SdlRenderer::canRenderOffMainThread()
{
    // SDL's renderers belong to the thread that pumps the window's events:
    // SDL rewrites a renderer's viewport from inside its event pump when the
    // window's size changes. Only the Direct3D (made thread-safe by the hint
    // set at initialisation) and Metal backends may draw elsewhere.
    SDL_RendererInfo info;
    // Without a renderer, or when its info can't be read, the empty name keeps rendering on the
    // main thread.
    const char* name = (m_sdlRenderer != nullptr && SDL_GetRendererInfo(m_sdlRenderer, &info) == 0) ? info.name : "";
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend: %s", name);
    if (strcmp(name, "direct3d") == 0 || strcmp(name, "metal") == 0) {
        return true;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend requires main thread rendering");
    return false;
}

bool SdlRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat format)
{
    // For 10-bit or 4:4:4 any format with the right luma depth and chroma subsampling passes:
    // 10-bit 4:2:0 needs depth 10 and log2 chroma 1 on both axes, which P010 meets.
    if (videoFormat & VFMT_MASK_10BIT_OR_YUV444) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        if (desc == nullptr) {
            return false;
        }
        const int depth = (videoFormat & VFMT_MASK_10BIT) ? 10 : 8;
        const int shift = (videoFormat & VFMT_MASK_YUV444) ? 0 : 1;
        return desc->comp[0].depth == depth && desc->log2_chroma_w == shift && desc->log2_chroma_h == shift;
    }
    // 8-bit 4:2:0 accepts only the four formats prepareTexture uploads without conversion.
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12 ||
           format == AV_PIX_FMT_NV21;
}

bool SdlRenderer::handleWindowChange(PWINDOW_CHANGE_RECORD record)
{
    // Only a change carrying nothing but the display flag (or no flag) is handled here; a size or
    // any other bit returns false.
    return (record->flags & ~WINDOW_CHANGE_DISPLAY) == 0;
}

void SdlRenderer::presentInitialFrame()
{
    SDL_SetRenderDrawColor(m_sdlRenderer, 0, 0, 0, 255);
    SDL_RenderClear(m_sdlRenderer);
    SDL_RenderPresent(m_sdlRenderer);
}

bool SdlRenderer::testRenderFrame(AVFrame* frame)
{
    // Hardware frames are checked by a trial download that is freed at once.
    if (frame->hw_frames_ctx != nullptr) {
        AVFrame* software = m_downloader.getSoftwareFrame(frame);
        if (software == nullptr) {
            return false;
        }
        av_frame_free(&software);
        return true;
    }
    if (!acceptsPixelFormat(m_videoFormat, (AVPixelFormat)frame->format)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Swframe pixel format unsupported: %d", frame->format);
        return false;
    }
    return true;
}

bool SdlRenderer::prepareTexture(AVFrame* frame)
{
    const int colorSpace = colorSpaceOfFrame(frame);
    // A new colour space forces a new texture, because the YUV conversion mode is applied only
    // when a texture is created.
    if (colorSpace != m_lastColorSpace) {
        if (m_videoTexture != nullptr) {
            SDL_DestroyTexture(m_videoTexture);
            m_videoTexture = nullptr;
        }
        m_lastColorSpace = colorSpace;
    }
    if (m_videoTexture != nullptr) {
        int w = 0, h = 0;
        SDL_QueryTexture(m_videoTexture, nullptr, nullptr, &w, &h);
        // A size change also drops the texture.
        if (w != frame->width || h != frame->height) {
            SDL_DestroyTexture(m_videoTexture);
            m_videoTexture = nullptr;
        }
    }
    if (m_videoTexture != nullptr) {
        return true;
    }

    m_cpuConversion = false;
    Uint32 textureFormat;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        textureFormat = SDL_PIXELFORMAT_YV12;
        break;
    case AV_PIX_FMT_NV12:
    // CUDA frames map to NV12 here but uploadFrame refuses them.
    case AV_PIX_FMT_CUDA:
        textureFormat = SDL_PIXELFORMAT_NV12;
        break;
    case AV_PIX_FMT_NV21:
        textureFormat = SDL_PIXELFORMAT_NV21;
        break;
    default: {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Performing color conversion on CPU due to lack of SDL support for format: %s",
                    av_get_pix_fmt_name((AVPixelFormat)frame->format));
        m_cpuConversion = true;
        m_conversionFrame->width = frame->width;
        m_conversionFrame->height = frame->height;
        m_conversionFrame->format = AV_PIX_FMT_BGR0;

        // Each rebuild replaces the previous conversion context.
        sws_freeContext(m_swsContext);
        m_swsContext = sws_alloc_context();
        if (m_swsContext == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_alloc_context() failed");
            return false;
        }
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "srcw", frame->width, 0);
        av_dict_set_int(&options, "srch", frame->height, 0);
        av_dict_set_int(&options, "src_format", frame->format, 0);
        av_dict_set_int(&options, "dstw", m_conversionFrame->width, 0);
        av_dict_set_int(&options, "dsth", m_conversionFrame->height, 0);
        av_dict_set_int(&options, "dst_format", m_conversionFrame->format, 0);
        // The conversion uses the CPU count, capped at 4 threads.
        av_dict_set_int(&options, "threads", std::min(SDL_GetCPUCount(), 4), 0);
        char error[512];
        int result = av_opt_set_dict(m_swsContext, &options);
        av_dict_free(&options);
        if (result < 0) {
            av_strerror(result, error, sizeof(error));
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_opt_set_dict() failed: %s", error);
            sws_freeContext(m_swsContext);
            m_swsContext = nullptr;
            return false;
        }
        result = sws_init_context(m_swsContext, nullptr, nullptr);
        if (result < 0) {
            av_strerror(result, error, sizeof(error));
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_init_context() failed: %s", error);
            sws_freeContext(m_swsContext);
            m_swsContext = nullptr;
            return false;
        }
        // SDL's RGB888 is a 32-bit XRGB word, which on a little-endian machine has the same byte
        // order as FFmpeg's BGR0.
        textureFormat = SDL_PIXELFORMAT_RGB888;
        break;
    }
    }

    if (!m_cpuConversion) {
        // The conversion mode is global to SDL and set just before the texture is created; BT.2020
        // leaves the previous mode in place.
        if (colorSpace == COLORSPACE_BT601) {
            SDL_SetYUVConversionMode(frameUsesFullRange(frame) ? SDL_YUV_CONVERSION_JPEG : SDL_YUV_CONVERSION_BT601);
        } else if (colorSpace == COLORSPACE_BT709) {
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
        }
    }

    // Planar 4:2:0 frames are uploaded plane by plane and never through a
    // lock, so their texture needs no CPU-side copy of its pixels (SDL keeps
    // one for every streaming texture: 3 MB at 1080p).
    const bool locked = !(frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
    m_videoTexture = SDL_CreateTexture(m_sdlRenderer, textureFormat,
                                       locked ? SDL_TEXTUREACCESS_STREAMING : SDL_TEXTUREACCESS_STATIC, frame->width,
                                       frame->height);
    if (m_videoTexture == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTexture() failed: %s", SDL_GetError());
        return false;
    }
    return true;
}

bool SdlRenderer::uploadFrame(AVFrame* frame)
{
    if (frame->format == AV_PIX_FMT_CUDA) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Got CUDA frame, but not built with CUDA support!");
        return false;
    }
    // Planar 4:2:0 goes straight into the three planes of the static texture.
    if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
        SDL_UpdateYUVTexture(m_videoTexture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                             frame->linesize[1], frame->data[2], frame->linesize[2]);
        return true;
    }

    if (m_cpuConversion) {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(m_videoTexture, nullptr, &pixels, &pitch) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
            return false;
        }
        // The locked pixels are wrapped in a buffer with noFree so sws_scale_frame gets a frame
        // with a buffer; the wrapper and data pointer are dropped before unlock so the frame never
        // keeps a pointer into the texture.
        m_conversionFrame->buf[0] = av_buffer_create(static_cast<uint8_t*>(pixels), (size_t)pitch * frame->height,
                                                     noFree, nullptr, 0);
        m_conversionFrame->data[0] = static_cast<uint8_t*>(pixels);
        m_conversionFrame->linesize[0] = pitch;
        // If wrapping fails the scale is skipped as out of memory, and the texture is still
        // unlocked.
        const int result = m_conversionFrame->buf[0] != nullptr
                               ? sws_scale_frame(m_swsContext, m_conversionFrame, frame)
                               : AVERROR(ENOMEM);
        av_buffer_unref(&m_conversionFrame->buf[0]);
        m_conversionFrame->data[0] = nullptr;
        SDL_UnlockTexture(m_videoTexture);
        if (result < 0) {
            char error[512];
            av_strerror(result, error, sizeof(error));
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_scale_frame() failed: %s", error);
            return false;
        }
        return true;
    }

    // NV12 / NV21.
    if (SDL_UpdateNVTexture(m_videoTexture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                            frame->linesize[1]) == 0) {
        return true;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_videoTexture, nullptr, &pixels, &pitch) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(pixels);
    // NV12/NV21 have a full-height luma plane and a half-height interleaved chroma plane: 1080
    // rows give 1080 plus 540. Both planes are copied with the one pitch the lock returns.
    const int planeRows[2] = {frame->height, frame->height / 2};
    for (int plane = 0; plane < 2; plane++) {
        const int rows = planeRows[plane];
        // Equal strides copy the whole plane in one memcpy; otherwise each row copies the smaller
        // of the two strides.
        if (frame->linesize[plane] == pitch) {
            memcpy(out, frame->data[plane], (size_t)pitch * rows);
        } else {
            const int rowBytes = std::min(frame->linesize[plane], pitch);
            for (int row = 0; row < rows; row++) {
                memcpy(out + (size_t)row * pitch, frame->data[plane] + (size_t)row * frame->linesize[plane],
                       (size_t)rowBytes);
            }
        }
        // The chroma plane starts right after pitch times height bytes of luma.
        out += (size_t)pitch * rows;
    }
    SDL_UnlockTexture(m_videoTexture);
    return true;
}

// statistics selects the statistics slot alone, or every other slot when false.
void SdlRenderer::refreshOverlayTextures(bool statistics)
{
    if (m_overlay == nullptr) {
        return;
    }
    int outputWidth = 0, outputHeight = 0;
    SDL_GetRendererOutputSize(m_sdlRenderer, &outputWidth, &outputHeight);

    for (int i = 0; i < Overlay::SlotMax; i++) {
        const Overlay::OverlaySlot slot = (Overlay::OverlaySlot)i;
        // Disabled slots are skipped but keep their old texture; drawOverlays does not draw it.
        if ((slot == Overlay::SlotStatistics) != statistics || !m_overlay->isSlotEnabled(slot)) {
            continue;
        }
        SDL_Surface* surface = m_overlay->takeSlotSurface(slot);
        // No new surface keeps the existing texture.
        if (surface == nullptr) {
            continue;
        }
        if (m_slotTextures[i] != nullptr) {
            SDL_DestroyTexture(m_slotTextures[i]);
        }
        SDL_Rect& rect = m_slotRects[i];
        rect.w = surface->w;
        rect.h = surface->h;
        if (slot == Overlay::SlotStatistics) {
            rect.x = 0;
            rect.y = 0;
        } else if (slot == Overlay::SlotNotice) {
            rect.x = 0;
            // The notice sits on the bottom edge: output height 1080 and surface height 40 give y
            // 1040.
            rect.y = outputHeight - surface->h;
        } else {
            // The toolbar uses the controller's coordinates directly as output pixels.
            rect.x = m_overlay->m_toolbarOverlayX.load();
            rect.y = m_overlay->m_toolbarOverlayY.load();
        }
        // A failed texture creation leaves null, which drawOverlays skips; the surface is freed
        // either way.
        m_slotTextures[i] = SDL_CreateTextureFromSurface(m_sdlRenderer, surface);
        SDL_FreeSurface(surface);
    }
}

void SdlRenderer::drawOverlays()
{
    if (m_overlay == nullptr) {
        return;
    }
    for (int i = 0; i < Overlay::SlotMax; i++) {
        if (m_overlay->isSlotEnabled((Overlay::OverlaySlot)i) && m_slotTextures[i] != nullptr) {
            SDL_RenderCopy(m_sdlRenderer, m_slotTextures[i], nullptr, &m_slotRects[i]);
        }
    }
}

void SdlRenderer::renderFrame(AVFrame* frame)
{
    AVFrame* downloaded = nullptr;
    // CUDA frames are not downloaded, so uploadFrame sees and refuses them.
    if (frame->hw_frames_ctx != nullptr && frame->format != AV_PIX_FMT_CUDA) {
        downloaded = m_downloader.getSoftwareFrame(frame);
        if (downloaded == nullptr) {
            return;
        }
        frame = downloaded;
    }

    if (prepareTexture(frame) && uploadFrame(frame)) {
        SDL_RenderClear(m_sdlRenderer);

        SDL_Rect source{0, 0, frame->width, frame->height};
        SDL_Rect target{0, 0, 0, 0};
        SDL_GetRendererOutputSize(m_sdlRenderer, &target.w, &target.h);
        letterboxRect(source, &target);
        // The viewport limits the video copy to the letterboxed rectangle and is reset so that
        // overlays are placed in full output coordinates.
        SDL_RenderSetViewport(m_sdlRenderer, &target);
        SDL_RenderCopy(m_sdlRenderer, m_videoTexture, nullptr, nullptr);
        SDL_RenderSetViewport(m_sdlRenderer, nullptr);

        refreshOverlayTextures(false);
        drawOverlays();
        SDL_RenderPresent(m_sdlRenderer);
        // The statistics, rewritten every second, are uploaded after the
        // present so that the frame on its way does not wait for them; they
        // show from the next frame on.
        refreshOverlayTextures(true);
    }
    // Frees only a downloaded copy; the caller's frame is untouched.
    av_frame_free(&downloaded);
}
