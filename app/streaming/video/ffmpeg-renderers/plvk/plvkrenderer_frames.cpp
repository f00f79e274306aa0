// The render thread's side of the Vulkan renderer (swap-chain frames, frame
// mapping, overlays, letterboxing) and the overlay writer's side.

#include "streaming/video/ffmpeg-renderers/plvk/plvkavframe.h"
#include "streaming/video/ffmpeg-renderers/plvk/plvkrenderer.h"

#include "platform/windowevents.h"
#include "streaming/streamutils.h"

#include <SDL_vulkan.h>

#include <math.h>

extern "C" {
#include <libavutil/frame.h>
}

// Starts a swap-chain frame into m_startedFrame and raises m_frameInProgress, which beginFrame,
// renderFrame and presentRenderedFrame test so that each started frame is submitted once; the
// observer hears of a start only when it succeeded.
bool PlVkRenderer::startSwapchainFrame()
{
    if (!pl_swapchain_start_frame(m_placeboSwapchain, &m_startedFrame)) {
        return false;
    }
    m_frameInProgress = true;
    if (m_frameObserver) {
        m_frameObserver(true);
    }
    return true;
}

bool PlVkRenderer::submitSwapchainFrame()
{
    // The flag drops before the submit, so even a failed submit leaves no frame in progress and
    // the next beginFrame starts a fresh one.
    m_frameInProgress = false;
    if (m_frameObserver) {
        m_frameObserver(false);
    }
    return pl_swapchain_submit_frame(m_placeboSwapchain);
}

void PlVkRenderer::clearAndSubmitStartedFrame()
{
    // libplacebo takes frame starts and submits strictly in turn: a started
    // frame that gets no picture is presented black.
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    pl_tex_clear(m_vkDevice->gpu, m_startedFrame.fbo, black);
    // Buffers are swapped only after a successful submit.
    if (submitSwapchainFrame()) {
        pl_swapchain_swap_buffers(m_placeboSwapchain);
    }
}

void PlVkRenderer::beginFrame()
{
    // While the GPU is failed no frame is started, so renderFrame drops every frame; the
    // device-reset event is pushed to the window event queue for the owner to handle.
    if (pl_gpu_is_failed(m_vkDevice->gpu)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GPU is in failed state. Recreating renderer.");
        SDL_Event event{};
        event.type = SDL_RENDER_DEVICE_RESET;
        platform::pushWindowEvent(&event);
        return;
    }
    if (m_frameInProgress) {
        // The previous frame was never submitted; keep it instead of
        // starting a second one.
        return;
    }
    int width = 0;
    int height = 0;
    // The drawable size is in pixels and can differ from the window size; pl_swapchain_resize may
    // rewrite width and height, and when it fails no frame starts and renderFrame skips the
    // picture.
    SDL_Vulkan_GetDrawableSize(m_sdlWindow, &width, &height);
    if (pl_swapchain_resize(m_placeboSwapchain, &width, &height)) {
        startSwapchainFrame();
    }
}

void PlVkRenderer::presentRenderedFrame()
{
    // Submits a frame that was started but not consumed by renderFrame, which submits on its own
    // and clears the flag.
    if (m_frameInProgress) {
        if (submitSwapchainFrame()) {
            pl_swapchain_swap_buffers(m_placeboSwapchain);
        }
    }
}

bool PlVkRenderer::testRenderFrame(AVFrame* frame)
{
    pl_frame mapped{};
    // Maps into the same upload textures as renderFrame and unmaps at once, drawing nothing; the
    // result only tells whether this frame can be mapped.
    if (!plvk_map_avframe(m_vkDevice->gpu, &mapped, m_uploadTextures, frame)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_map_avframe_ex() failed");
        return false;
    }
    plvk_unmap_avframe(m_vkDevice->gpu, &mapped);
    return true;
}

void PlVkRenderer::renderFrame(AVFrame* frame)
{
    // No started frame (resize failed, GPU failed, or the start failed) means the frame is
    // dropped.
    if (!m_frameInProgress) {
        return;
    }
    const pl_gpu gpu = m_vkDevice->gpu;

    pl_frame mapped{};
    if (!plvk_map_avframe(gpu, &mapped, m_uploadTextures, frame)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_map_avframe_ex() failed");
        // The started frame is still submitted, otherwise beginFrame would find it in progress and
        // never start another.
        clearAndSubmitStartedFrame();
        return;
    }

    // With mastering metadata present, a zero black level is raised to a tiny nonzero value so
    // that 0 is never passed as the display's minimum luminance.
    if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) != nullptr &&
        mapped.color.hdr.min_luma == 0.0f) {
        mapped.color.hdr.min_luma = 1e-6f;
    }
    // The host sends full-range video (preferredColorRange).
    mapped.repr.levels = PL_COLOR_LEVELS_FULL;

    // The swap chain is hinted only when the colour space differs from the last hint, so a steady
    // stream hints once.
    if (!pl_color_space_equal(&mapped.color, &m_hintedColorSpace)) {
        m_hintedColorSpace = mapped.color;
        pl_swapchain_colorspace_hint(m_placeboSwapchain, &m_hintedColorSpace);
    }

    pl_frame target{};
    pl_frame_from_swapchain(&target, &m_startedFrame);
    // The target size is in framebuffer pixels while the window size is in window coordinates;
    // overlayPlacement scales the toolbar position between the two.
    const int targetWidth = m_startedFrame.fbo->params.w;
    const int targetHeight = m_startedFrame.fbo->params.h;
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(m_sdlWindow, &windowWidth, &windowHeight);

    // Each shown overlay gets its own part in parts[], and both arrays live on the stack until
    // pl_render_image has read them.
    pl_overlay overlays[Overlay::SlotMax];
    pl_overlay_part parts[Overlay::SlotMax];
    // Textures taken out of use are collected here and destroyed only after the frame is submitted
    // and the lock released.
    pl_tex retired[Overlay::SlotMax] = {};
    int overlayCount = 0;

    SDL_AtomicLock(&m_overlayLock);
    for (int i = 0; i < Overlay::SlotMax; i++) {
        OverlaySlotRecord& slot = m_overlaySlots[i];
        // A texture published by onOverlayChanged replaces the shown one, whose old texture is
        // retired.
        if (slot.hasReadyOverlay) {
            if (slot.hasShownOverlay) {
                retired[i] = slot.shownOverlay.tex;
            }
            slot.shownOverlay = slot.readyOverlay;
            slot.readyOverlay = pl_overlay{};
            slot.hasReadyOverlay = false;
            slot.hasShownOverlay = true;
        }
        // A slot switched off stops showing at once, even before its writer sends anything new.
        if (slot.hasShownOverlay && m_overlay != nullptr && !m_overlay->isSlotEnabled((Overlay::OverlaySlot)i)) {
            retired[i] = slot.shownOverlay.tex;
            slot.shownOverlay = pl_overlay{};
            slot.hasShownOverlay = false;
        }
        if (slot.hasShownOverlay) {
            const pl_tex texture = slot.shownOverlay.tex;
            // Without a controller the toolbar position stays 0,0.
            plvk::OverlayPlacementInput in{texture->params.w, texture->params.h, targetWidth, targetHeight,
                                           windowWidth,       windowHeight,      0,           0};
            if (m_overlay != nullptr) {
                in.toolbarX = m_overlay->m_toolbarOverlayX.load();
                in.toolbarY = m_overlay->m_toolbarOverlayY.load();
            }
            const SDL_Rect rect = plvk::overlayPlacement((Overlay::OverlaySlot)i, in);
            pl_overlay_part& part = parts[overlayCount];
            part = pl_overlay_part{};
            part.src = {0.0f, 0.0f, (float)texture->params.w, (float)texture->params.h};
            // libplacebo rectangles hold two corners, not a size: rect {10, 20, 100, 50} becomes
            // dst 10,20 to 110,70.
            part.dst = {(float)rect.x, (float)rect.y, (float)(rect.x + rect.w), (float)(rect.y + rect.h)};
            overlays[overlayCount] = slot.shownOverlay;
            overlays[overlayCount].parts = &part;
            overlays[overlayCount].num_parts = 1;
            overlayCount++;
        }
    }
    SDL_AtomicUnlock(&m_overlayLock);
    target.overlays = overlays;
    target.num_overlays = overlayCount;

    // Both crops are truncated to integer SDL rectangles; letterboxRect adjusts the destination
    // from the source, and the result becomes the target crop the video is drawn into.
    SDL_Rect source{(int)mapped.crop.x0, (int)mapped.crop.y0, (int)(mapped.crop.x1 - mapped.crop.x0),
                    (int)(mapped.crop.y1 - mapped.crop.y0)};
    SDL_Rect destination{(int)target.crop.x0, (int)target.crop.y0, (int)(target.crop.x1 - target.crop.x0),
                         (int)(target.crop.y1 - target.crop.y0)};
    letterboxRect(source, &destination);
    target.crop = {(float)destination.x, (float)destination.y, (float)(destination.x + destination.w),
                   (float)(destination.y + destination.h)};

    // A failed render still submits the started frame below.
    if (!pl_render_image(m_placeboRenderer, &mapped, &target, &pl_render_fast_params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_render_image() failed");
    }

    if (submitSwapchainFrame()) {
        pl_swapchain_swap_buffers(m_placeboSwapchain);
    } else {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_swapchain_submit_frame() failed");
        // A failed submit pushes a render-targets-reset event; the frame flag is already cleared,
        // so beginFrame starts anew.
        SDL_Event event{};
        event.type = SDL_RENDER_TARGETS_RESET;
        platform::pushWindowEvent(&event);
    }

    // Retired textures are freed only after the frame that last used them is submitted.
    for (pl_tex& texture : retired) {
        pl_tex_destroy(gpu, &texture);
    }
    // The upload textures stay mapped until the frame that reads them has been rendered.
    plvk_unmap_avframe(gpu, &mapped);
}

void PlVkRenderer::releaseOverlaySurface(void* surface)
{
    // Upload callback: frees the surface once libplacebo has finished reading its pixels.
    SDL_FreeSurface(static_cast<SDL_Surface*>(surface));
}

void PlVkRenderer::onOverlayChanged(Overlay::OverlaySlot slot)
{
    // Before the device exists, or for an out-of-range slot, the change is ignored and the surface
    // stays with the controller.
    if (m_overlay == nullptr || m_vkDevice == nullptr || slot < 0 || slot >= Overlay::SlotMax) {
        return;
    }
    // From here each path frees the surface or hands it to the upload callback.
    SDL_Surface* surface = m_overlay->takeSlotSurface(slot);
    const bool enabled = m_overlay->isSlotEnabled(slot);
    // An enabled slot without a new surface keeps whatever is shown.
    if (surface == nullptr && enabled) {
        return;
    }
    const pl_gpu gpu = m_vkDevice->gpu;
    OverlaySlotRecord& record = m_overlaySlots[slot];

    SDL_AtomicLock(&m_overlayLock);
    // The ready flag is cleared under the lock before readyOverlay.tex is touched, so renderFrame
    // never promotes a texture being rebuilt; the texture itself is then written without the lock.
    record.hasReadyOverlay = false;
    SDL_AtomicUnlock(&m_overlayLock);

    // A disabled slot loses its pending texture here; renderFrame retires the shown one when it
    // sees the slot disabled.
    if (surface == nullptr) {
        pl_tex_destroy(gpu, &record.readyOverlay.tex);
        record.readyOverlay = pl_overlay{};
        return;
    }

    // The texture takes 32-bit BGRA rows; a surface in any other layout is
    // converted first so that the upload never reads past its pixels.
    if (surface->format->format != SDL_PIXELFORMAT_ARGB8888) {
        SDL_Surface* converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
        SDL_FreeSurface(surface);
        if (converted == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_ConvertSurfaceFormat() failed: %s", SDL_GetError());
            return;
        }
        surface = converted;
    }

    const pl_fmt format = pl_find_named_fmt(gpu, "bgra8");
    if (format == nullptr) {
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_find_named_fmt(bgra8) failed");
        return;
    }

    pl_tex_params textureParams{};
    textureParams.w = surface->w;
    textureParams.h = surface->h;
    textureParams.format = format;
    textureParams.sampleable = true;
    textureParams.host_writable = true;
    // The texture can be a blit source only if the format allows it.
    textureParams.blit_src = (format->caps & PL_FMT_CAP_BLITTABLE) != 0;
    textureParams.debug_tag = PL_DEBUG_TAG;
    // pl_tex_recreate reuses or replaces the pending texture; on failure the slot is left empty.
    if (!pl_tex_recreate(gpu, &record.readyOverlay.tex, &textureParams)) {
        pl_tex_destroy(gpu, &record.readyOverlay.tex);
        record.readyOverlay = pl_overlay{};
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_tex_recreate() failed");
        return;
    }

    pl_tex_transfer_params transfer{};
    transfer.tex = record.readyOverlay.tex;
    transfer.row_pitch = (size_t)surface->pitch;
    transfer.ptr = surface->pixels;
    // Without asynchronous callbacks the upload copies the pixels at once.
    const bool asynchronous = gpu->limits.callbacks;
    // With callbacks the surface must outlive the upload, so releaseOverlaySurface frees it later.
    if (asynchronous) {
        transfer.callback = releaseOverlaySurface;
        transfer.priv = surface;
    }
    if (!pl_tex_upload(gpu, &transfer)) {
        pl_tex_destroy(gpu, &record.readyOverlay.tex);
        record.readyOverlay = pl_overlay{};
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_tex_upload() failed");
        return;
    }
    if (!asynchronous) {
        SDL_FreeSurface(surface);
    }

    record.readyOverlay.mode = PL_OVERLAY_NORMAL;
    // Coordinates are target-frame pixels, matching the rectangles overlayPlacement returns.
    record.readyOverlay.coords = PL_OVERLAY_COORDS_DST_FRAME;
    record.readyOverlay.repr = pl_color_repr_rgb;
    record.readyOverlay.color = pl_color_space_srgb;

    SDL_AtomicLock(&m_overlayLock);
    // The flag is raised only after every field of readyOverlay is set, which is what renderFrame
    // relies on.
    record.hasReadyOverlay = true;
    SDL_AtomicUnlock(&m_overlayLock);
}
