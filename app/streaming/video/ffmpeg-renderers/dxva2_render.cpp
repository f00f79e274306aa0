// Per-frame work of the DXVA2 renderer: lending decoder surfaces to
// libavcodec, drawing and presenting each frame, and the overlay quads.

#include "streaming/video/ffmpeg-renderers/dxva2.h"

#include "platform/windowevents.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

namespace {

// Pre-transformed vertex layout for D3DFVF_XYZRHW | D3DFVF_TEX1: screen-space position with rhw 1,
// then one pair of texture coordinates. Its size is the stride passed to SetStreamSource and the
// per-vertex size used in CreateVertexBuffer.
struct OverlayVertex {
    float x, y, z, rhw;
    float u, v;
};
// If padding or a new field changed the size, the stride given to SetStreamSource would no longer
// match the FVF layout, and the quad corners would be read from the wrong offsets.
static_assert(sizeof(OverlayVertex) == 24, "overlay vertices are 24 bytes");

// Builds the extended format that describes a source sample to the DXVA2 video processor. Each
// field is mapped from the frame's libavcodec colour tags, and any tag without a listed match
// becomes the Unknown value, which leaves the choice to the driver. The transfer matrix comes from
// the caller's colour-space value rather than from a tag on the frame. The sample format is set to
// progressive unconditionally.
DXVA2_ExtendedFormat frameFormat(AVFrame* frame, int transferMatrix, bool fullRange)
{
    DXVA2_ExtendedFormat format{};
    format.SampleFormat = DXVA2_SampleProgressiveFrame;
    format.NominalRange = fullRange ? DXVA2_NominalRange_0_255 : DXVA2_NominalRange_16_235;

    switch (frame->color_primaries) {
    case AVCOL_PRI_BT709:
        format.VideoPrimaries = DXVA2_VideoPrimaries_BT709;
        break;
    case AVCOL_PRI_BT470M:
        format.VideoPrimaries = DXVA2_VideoPrimaries_BT470_2_SysM;
        break;
    case AVCOL_PRI_BT470BG:
        format.VideoPrimaries = DXVA2_VideoPrimaries_BT470_2_SysBG;
        break;
    case AVCOL_PRI_SMPTE170M:
        format.VideoPrimaries = DXVA2_VideoPrimaries_SMPTE170M;
        break;
    case AVCOL_PRI_SMPTE240M:
        format.VideoPrimaries = DXVA2_VideoPrimaries_SMPTE240M;
        break;
    default:
        format.VideoPrimaries = DXVA2_VideoPrimaries_Unknown;
        break;
    }

    // SMPTE 170M has no entry of its own here and shares the 709 transfer-function value with
    // BT.709.
    switch (frame->color_trc) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_709;
        break;
    case AVCOL_TRC_GAMMA22:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_22;
        break;
    case AVCOL_TRC_GAMMA28:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_28;
        break;
    case AVCOL_TRC_SMPTE240M:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_240M;
        break;
    case AVCOL_TRC_LINEAR:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_10;
        break;
    case AVCOL_TRC_IEC61966_2_1:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_sRGB;
        break;
    default:
        format.VideoTransferFunction = DXVA2_VideoTransFunc_Unknown;
        break;
    }

    switch (transferMatrix) {
    case COLORSPACE_BT601:
        format.VideoTransferMatrix = DXVA2_VideoTransferMatrix_BT601;
        break;
    case COLORSPACE_BT709:
        format.VideoTransferMatrix = DXVA2_VideoTransferMatrix_BT709;
        break;
    default:
        format.VideoTransferMatrix = DXVA2_VideoTransferMatrix_Unknown;
        break;
    }

    // Each known chroma siting is sent as progressive chroma plus a siting flag: left becomes
    // MPEG2, center becomes MPEG1 and top-left becomes cosited. Every other location is Unknown.
    switch (frame->chroma_location) {
    case AVCHROMA_LOC_LEFT:
        format.VideoChromaSubsampling =
            DXVA2_VideoChromaSubsampling_ProgressiveChroma | DXVA2_VideoChromaSubsampling_MPEG2;
        break;
    case AVCHROMA_LOC_CENTER:
        format.VideoChromaSubsampling =
            DXVA2_VideoChromaSubsampling_ProgressiveChroma | DXVA2_VideoChromaSubsampling_MPEG1;
        break;
    case AVCHROMA_LOC_TOPLEFT:
        format.VideoChromaSubsampling =
            DXVA2_VideoChromaSubsampling_ProgressiveChroma | DXVA2_VideoChromaSubsampling_Cosited;
        break;
    default:
        format.VideoChromaSubsampling = DXVA2_VideoChromaSubsampling_Unknown;
        break;
    }
    return format;
}

// No-op free callback for the pool buffers. A buffer's data is a surface pointer whose COM
// reference stays with m_decoderSurfaces, so nothing is released when libavcodec drops the buffer.
void keepSurface(void*, uint8_t*) {}

// Posts SDL_RENDER_TARGETS_RESET through platform::pushWindowEvent. Every failing Direct3D step in
// renderFrame calls this and then drops the frame instead of retrying.
void requestRendererReset()
{
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_RENDER_TARGETS_RESET;
    platform::pushWindowEvent(&event);
}

}

// Points the context handed to libavcodec as hwaccel_context at m_dxvaDecoder, m_decoderConfig and
// the 19-entry surface list, so these must already be filled when this runs. Replacing get_buffer2
// makes every decoded frame land in one of those surfaces instead of in system memory. If the
// buffer pool cannot be created, the call fails.
bool DXVA2Renderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    m_dxvaContext.decoder = m_dxvaDecoder.Get();
    m_dxvaContext.cfg = &m_decoderConfig;
    m_dxvaContext.surface_count = kSurfaceCount;
    m_dxvaContext.surface = m_decoderSurfaceList;

    context->get_buffer2 = getBuffer2;
    context->hwaccel_context = &m_dxvaContext;

    // Each pool element is one pointer wide. libavcodec calls allocPoolSurface, with this renderer
    // as opaque, only when the pool has no free buffer to reuse.
    m_surfacePool = av_buffer_pool_init2(sizeof(IDirect3DSurface9*), this, allocPoolSurface, nullptr);
    if (m_surfacePool == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed create buffer pool");
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using DXVA2 accelerated renderer");
    return true;
}

// Hands out surfaces in index order, and m_surfacesHandedOut counts how many the pool has taken so
// far. Buffers that come back go onto the pool's free list and are reused, so a new surface is
// taken only when all earlier ones are still in use. For example, the first call logs 0, returns
// surface 0 and leaves the count at 1. After all 19 are out, it returns null, av_buffer_pool_get
// fails and getBuffer2 reports ENOMEM.
AVBufferRef* DXVA2Renderer::allocPoolSurface(void* opaque, size_t)
{
    auto* self = static_cast<DXVA2Renderer*>(opaque);
    if (self->m_surfacesHandedOut == kSurfaceCount) {
        return nullptr;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "DXVA2 decoder surface high-water mark: %d", self->m_surfacesHandedOut);
    IDirect3DSurface9* surface = self->m_decoderSurfaceList[self->m_surfacesHandedOut++];
    // The buffer only names the surface; the renderer owns it.
    return av_buffer_create(reinterpret_cast<uint8_t*>(surface), sizeof(surface), keepSurface, nullptr, 0);
}

// The context's opaque value leads to the decoder, and from there to this renderer through
// backendRenderer(). For AV_PIX_FMT_DXVA2_VLD frames, data[3] carries the IDirect3DSurface9
// pointer, which is exactly the pool buffer's data. The frame size comes from the renderer's
// stream size, not from the codec context.
int DXVA2Renderer::getBuffer2(AVCodecContext* context, AVFrame* frame, int)
{
    auto* decoder = static_cast<FFmpegVideoDecoder*>(context->opaque);
    auto* self = static_cast<DXVA2Renderer*>(decoder->backendRenderer());
    frame->buf[0] = av_buffer_pool_get(self->m_surfacePool);
    if (frame->buf[0] == nullptr) {
        return AVERROR(ENOMEM);
    }
    frame->data[3] = frame->buf[0]->data;
    frame->format = AV_PIX_FMT_DXVA2_VLD;
    frame->width = self->m_videoWidth;
    frame->height = self->m_videoHeight;
    return 0;
}

// Per frame, the method describes the source, letterboxes it into the back buffer and clears the
// target to opaque black. It then draws the video with VideoProcessBlt, or with StretchRect when
// there is no processor, adds the overlays, ends the scene and presents. A failure in Clear,
// BeginScene, StretchRect, EndScene or PresentEx requests a renderer reset and drops the frame.
void DXVA2Renderer::renderFrame(AVFrame* frame)
{
    auto* surface = reinterpret_cast<IDirect3DSurface9*>(frame->data[3]);

    // Storing the format in m_videoDesc lets videoDesc() report the last frame's format. The same
    // value feeds the sample and, under QuirkDestFormat, the destination.
    m_videoDesc.SampleFormat = frameFormat(frame, colorSpaceOfFrame(frame), frameUsesFullRange(frame));

    RECT source{0, 0, m_videoWidth, m_videoHeight};
    SDL_Rect letterbox{0, 0, m_displayWidth, m_displayHeight};
    letterboxRect(SDL_Rect{0, 0, m_videoWidth, m_videoHeight}, &letterbox);
    // Converts SDL's x, y, width and height into RECT edges. For example, a letterbox at x 0, y
    // 60, w 1920, h 1080 becomes {0, 60, 1920, 1140}.
    RECT destination{letterbox.x, letterbox.y, letterbox.x + letterbox.w, letterbox.y + letterbox.h};

    DXVA2_VideoSample sample{};
    // A running counter gives each sample one time unit. Because the increment comes after the
    // read, TargetFrame below equals this sample's Start.
    sample.Start = m_frameIndex;
    sample.End = m_frameIndex + 1;
    sample.SampleFormat = m_videoDesc.SampleFormat;
    sample.SrcSurface = surface;
    sample.SrcRect = source;
    sample.DstRect = destination;
    sample.PlanarAlpha = DXVA2FloatToFixed(1.0f);

    DXVA2_VideoProcessBltParams blt{};
    blt.TargetFrame = m_frameIndex++;
    blt.TargetRect = destination;
    // The last field is alpha, set to full, so the background is opaque.
    blt.BackgroundColor = DXVA2_AYUVSample16{0, 0, 0, 0xFFFF};
    // Under QuirkDestFormat, the destination gets the source's full extended format. Otherwise
    // only the progressive flag is set, and every other destination field stays zero.
    if (m_quirks & QuirkDestFormat) {
        blt.DestFormat = m_videoDesc.SampleFormat;
    } else {
        blt.DestFormat = DXVA2_ExtendedFormat{};
        blt.DestFormat.SampleFormat = DXVA2_SampleProgressiveFrame;
    }
    // The ProcAmp values are the defaults held in the stored ranges, so the picture is not
    // adjusted.
    blt.ProcAmpValues.Brightness = m_brightnessRange.DefaultValue;
    blt.ProcAmpValues.Contrast = m_contrastRange.DefaultValue;
    blt.ProcAmpValues.Hue = m_hueRange.DefaultValue;
    blt.ProcAmpValues.Saturation = m_saturationRange.DefaultValue;
    blt.Alpha = DXVA2FloatToFixed(1.0f);

    // The whole target is cleared each frame because the blit writes only the letterbox rectangle.
    // Without the clear, the bars would keep whatever an earlier frame left there.
    HRESULT hr = m_device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 0.0f, 0);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Clear() failed: %x", (unsigned)hr);
        requestRendererReset();
        return;
    }
    hr = m_device->BeginScene();
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "BeginScene() failed: %x", (unsigned)hr);
        requestRendererReset();
        return;
    }

    // After a failed blit, Reset() empties m_videoProcessor, so the check below sends this same
    // frame through StretchRect and no frame is lost.
    if (m_videoProcessor) {
        hr = m_videoProcessor->VideoProcessBlt(m_renderTarget.Get(), &blt, &sample, 1, nullptr);
        if (FAILED(hr)) {
            // Some drivers fail the processor at run time; the stretch copy
            // takes over for the rest of the renderer's life.
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "VideoProcessBlt() failed, falling back to StretchRect(): %x",
                         (unsigned)hr);
            m_videoProcessor.Reset();
        }
    }
    if (!m_videoProcessor) {
        hr = m_device->StretchRect(surface, &source, m_renderTarget.Get(), &destination, D3DTEXF_NONE);
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "StretchRect() failed: %x", (unsigned)hr);
            requestRendererReset();
            return;
        }
    }

    // The overlays are drawn after the video inside the same scene so they lie on top of it. Where
    // slots overlap, this order decides which one covers the others.
    renderOverlay(Overlay::SlotStatistics);
    renderOverlay(Overlay::SlotNotice);
    renderOverlay(Overlay::SlotToolbar);

    hr = m_device->EndScene();
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "EndScene() failed: %x", (unsigned)hr);
        requestRendererReset();
        return;
    }

    // With D3DPRESENT_DONOTWAIT, PresentEx returns D3DERR_WASSTILLDRAWING instead of blocking. The
    // loop then sleeps 1 ms and retries until the frame is queued. Without the flag, the call
    // blocks and the loop body runs once.
    do {
        hr = m_device->PresentEx(nullptr, nullptr, nullptr, nullptr, m_presentDoNotWait ? D3DPRESENT_DONOTWAIT : 0);
        if (hr == D3DERR_WASSTILLDRAWING) {
            SDL_Delay(1);
        }
    } while (hr == D3DERR_WASSTILLDRAWING);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "PresentEx() failed: %x", (unsigned)hr);
        requestRendererReset();
    }
}

// Runs on the overlay writer's thread and rebuilds one slot's texture and quad. Old objects are
// detached under the lock, new ones are built outside it and swapped in under it again. This keeps
// the render thread's TryLock free during the slow Direct3D calls.
void DXVA2Renderer::onOverlayChanged(Overlay::OverlaySlot slot)
{
    if (m_overlay == nullptr || slot < 0 || slot >= Overlay::SlotMax || !m_device) {
        return;
    }
    SDL_Surface* surface = m_overlay->takeSlotSurface(slot);
    const bool enabled = m_overlay->isSlotEnabled(slot);
    // An enabled slot with no new surface has nothing to upload, so the texture already in place
    // stays.
    if (surface == nullptr && enabled) {
        return;
    }

    // These locals receive the old objects, so the final Release happens when they leave scope,
    // after the spinlock is released.
    ComPtr<IDirect3DTexture9> oldTexture;
    ComPtr<IDirect3DVertexBuffer9> oldVertices;
    SDL_AtomicLock(&m_overlayLock);
    oldTexture.Attach(m_overlayTextures[slot].Detach());
    oldVertices.Attach(m_overlayVertexBuffers[slot].Detach());
    SDL_AtomicUnlock(&m_overlayLock);

    // A disabled slot is left empty. The surface may be null here.
    if (!enabled) {
        SDL_FreeSurface(surface);
        return;
    }

    ComPtr<IDirect3DTexture9> texture;
    // A dynamic ARGB texture with one level, the same size as the surface. If this step or the
    // lock fails, the slot stays empty, because its old objects were already detached.
    HRESULT hr = m_device->CreateTexture((UINT)surface->w, (UINT)surface->h, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8,
                                         D3DPOOL_DEFAULT, texture.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) {
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateTexture() failed: %x", (unsigned)hr);
        return;
    }
    D3DLOCKED_RECT locked;
    // D3DLOCK_DISCARD is allowed because the texture is dynamic. SDL_ConvertPixels converts from
    // whatever format the surface has into ARGB8888 and honours both pitches.
    hr = texture->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD);
    if (FAILED(hr)) {
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDirect3DTexture9::LockRect() failed: %x", (unsigned)hr);
        return;
    }
    SDL_ConvertPixels(surface->w, surface->h, surface->format->format, surface->pixels, surface->pitch,
                      SDL_PIXELFORMAT_ARGB8888, locked.pBits, locked.Pitch);
    texture->UnlockRect(0);

    // Back-buffer pixels from the top left. The back buffer has the stream's
    // size, so the toolbar's window position is scaled to it.
    float x = 0.0f;
    float y = 0.0f;
    const float w = (float)surface->w;
    const float h = (float)surface->h;
    // Statistics keep the top left. The notice sits on the bottom edge: a display height of 1080
    // and a 40-pixel surface give y 1040. The toolbar position is scaled from window to
    // back-buffer pixels and truncated to whole pixels: a 960-wide window on a 1920-wide display
    // gives sx 2, so an X of 100 becomes 200. A zero window size leaves the scale at 1.
    switch (slot) {
    case Overlay::SlotNotice:
        y = (float)(m_displayHeight - surface->h);
        break;
    case Overlay::SlotToolbar: {
        int windowWidth = 0;
        int windowHeight = 0;
        SDL_GetWindowSize(m_window, &windowWidth, &windowHeight);
        const float sx = windowWidth > 0 ? (float)m_displayWidth / (float)windowWidth : 1.0f;
        const float sy = windowHeight > 0 ? (float)m_displayHeight / (float)windowHeight : 1.0f;
        x = (float)(int)((float)m_overlay->m_toolbarOverlayX.load() * sx);
        y = (float)(int)((float)m_overlay->m_toolbarOverlayY.load() * sy);
        break;
    }
    default:
        break;
    }
    SDL_FreeSurface(surface);

    ComPtr<IDirect3DVertexBuffer9> vertexBuffer;
    hr = m_device->CreateVertexBuffer(4 * sizeof(OverlayVertex), D3DUSAGE_WRITEONLY, D3DFVF_XYZRHW | D3DFVF_TEX1,
                                      D3DPOOL_DEFAULT, vertexBuffer.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateVertexBuffer() failed: %x", (unsigned)hr);
        return;
    }
    void* target = nullptr;
    hr = vertexBuffer->Lock(0, 0, &target, 0);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDirect3DVertexBuffer9::Lock() failed: %x", (unsigned)hr);
        return;
    }
    // The corners run in fan order: top left, bottom left, bottom right, top right. UVs from 0 to
    // 1 map the whole texture once, at one texel per pixel, for the two-triangle fan drawn in
    // renderOverlay.
    const OverlayVertex vertices[4] = {
        {x, y, 0, 1, 0, 0},
        {x, y + h, 0, 1, 0, 1},
        {x + w, y + h, 0, 1, 1, 1},
        {x + w, y, 0, 1, 1, 0},
    };
    memcpy(target, vertices, sizeof(vertices));
    vertexBuffer->Unlock();

    // Anything found in the slot now came from a concurrent update.
    ComPtr<IDirect3DTexture9> racedTexture;
    ComPtr<IDirect3DVertexBuffer9> racedVertices;
    // The texture and its vertex buffer are swapped in one locked section, so renderOverlay never
    // pairs one update's texture with another update's quad.
    SDL_AtomicLock(&m_overlayLock);
    racedTexture.Attach(m_overlayTextures[slot].Detach());
    racedVertices.Attach(m_overlayVertexBuffers[slot].Detach());
    m_overlayTextures[slot].Attach(texture.Detach());
    m_overlayVertexBuffers[slot].Attach(vertexBuffer.Detach());
    SDL_AtomicUnlock(&m_overlayLock);
}

// Runs on the render thread. TryLock means a writer that holds the lock makes this slot skip one
// frame instead of stalling the render. Copying the ComPtrs holds references, so the objects
// outlive a swap made by onOverlayChanged while they are being drawn.
void DXVA2Renderer::renderOverlay(Overlay::OverlaySlot slot)
{
    if (m_overlay == nullptr || !m_overlay->isSlotEnabled(slot) || !SDL_AtomicTryLock(&m_overlayLock)) {
        return;
    }
    ComPtr<IDirect3DTexture9> texture = m_overlayTextures[slot];
    ComPtr<IDirect3DVertexBuffer9> vertices = m_overlayVertexBuffers[slot];
    SDL_AtomicUnlock(&m_overlayLock);
    if (!texture) {
        return;
    }

    HRESULT hr = m_device->SetTexture(0, texture.Get());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SetTexture() failed: %x", (unsigned)hr);
        return;
    }
    hr = m_device->SetStreamSource(0, vertices.Get(), 0, sizeof(OverlayVertex));
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SetStreamSource() failed: %x", (unsigned)hr);
        return;
    }
    hr = m_device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2);
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "DrawPrimitive() failed: %x", (unsigned)hr);
    }
}
