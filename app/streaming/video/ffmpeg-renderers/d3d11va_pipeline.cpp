// The Direct3D 11 renderer's fixed pipeline (shaders, buffers, states and
// the decoder texture views) and its overlay resources.

#include "streaming/video/ffmpeg-renderers/d3d11va.h"

#include "shell/datapaths.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/d3d11va_tables.h"

#include <math.h>

namespace {

// Listed in VideoShader order, since buildPipeline loads entry i into m_videoShaders[i] and
// selectConversion picks shaders by that enum.
const char* const kVideoShaderFiles[D3D11VARenderer::ShaderCount] = {
    "d3d11_genyuv_pixel.fxc", "d3d11_bt601lim_pixel.fxc", "d3d11_bt2020lim_pixel.fxc",
    "d3d11_ayuv_pixel.fxc",   "d3d11_y410_pixel.fxc",
};

// A 64-byte immutable buffer holding `bytes`.
HRESULT createImmutableBuffer(ID3D11Device* device, UINT bindFlags, const void* bytes, UINT length, UINT stride,
                              ID3D11Buffer** out)
{
    // The size comes from `length`, not a fixed 64 bytes. Immutable buffers take their contents
    // only here and can never be updated, so new vertices or constants always mean a new buffer.
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = length;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = bindFlags;
    desc.StructureByteStride = stride;
    D3D11_SUBRESOURCE_DATA data{bytes, 0, 0};
    return device->CreateBuffer(&desc, &data, out);
}

// A quad in the order lower-left, upper-left, lower-right, upper-right.
void quadVertices(const SDL_FRect& ndc, float umax, float vmax, D3D11Vertex out[4])
{
    // NDC y grows upward, so the lower vertices get v = vmax and the upper ones v = 0, and the
    // texture's first row lands at the top. umax and vmax below 1 crop the right and bottom edges
    // of the texture.
    out[0] = {ndc.x, ndc.y, 0, vmax};
    out[1] = {ndc.x, ndc.y + ndc.h, 0, 0};
    out[2] = {ndc.x + ndc.w, ndc.y, umax, vmax};
    out[3] = {ndc.x + ndc.w, ndc.y + ndc.h, umax, 0};
}

}

// Binds the state that stays fixed for the renderer's life on the immediate context: topology,
// vertex shader, input layout, sampler, index buffer, the chroma limits in constant slot 0, blend
// state and viewport. Each frame afterwards only sets vertex buffers, pixel shaders, views and
// constant slot 1. It needs the device, context, swap chain, m_params, output size,
// m_poolAlignment and m_sampleDecoderTextures set first. It stops at the first failure and leaves
// any state bound so far.
bool D3D11VARenderer::buildPipeline()
{
    HRESULT hr;
    // Each quad is drawn as two triangles from six indices.
    m_deviceContext->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);

    {
        // The input layout is checked against this same bytecode, so one load serves both calls.
        const QByteArray code = DataPaths::loadDataFile("d3d11_vertex.fxc");
        ComPtr<ID3D11VertexShader> vertexShader;
        hr = m_device->CreateVertexShader(code.constData(), (SIZE_T)code.size(), nullptr,
                                          vertexShader.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateVertexShader() failed: %x", (unsigned)hr);
            return false;
        }
        m_deviceContext->VSSetShader(vertexShader.Get(), nullptr, 0);

        // Offsets 0 and 8 follow D3D11Vertex: two position floats, then two texture coordinates,
        // for a 16-byte stride.
        const D3D11_INPUT_ELEMENT_DESC elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        };
        ComPtr<ID3D11InputLayout> layout;
        hr = m_device->CreateInputLayout(elements, 2, code.constData(), (SIZE_T)code.size(),
                                         layout.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateInputLayout() failed: %x", (unsigned)hr);
            return false;
        }
        m_deviceContext->IASetInputLayout(layout.Get());
    }

    {
        const QByteArray code = DataPaths::loadDataFile("d3d11_overlay_pixel.fxc");
        hr = m_device->CreatePixelShader(code.constData(), (SIZE_T)code.size(), nullptr,
                                         m_overlayShader.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreatePixelShader() failed: %x", (unsigned)hr);
            return false;
        }
    }
    // One shader per VideoShader entry; selectConversion chooses among them for each frame.
    for (int i = 0; i < ShaderCount; i++) {
        const QByteArray code = DataPaths::loadDataFile(kVideoShaderFiles[i]);
        hr = m_device->CreatePixelShader(code.constData(), (SIZE_T)code.size(), nullptr,
                                         m_videoShaders[i].ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreatePixelShader() failed: %x", (unsigned)hr);
            return false;
        }
    }

    {
        // Clamping keeps linear filtering at the picture's edges from blending in texels from the
        // opposite edge.
        D3D11_SAMPLER_DESC desc{};
        desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
        desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
        desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
        desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
        desc.MipLODBias = 0.0f;
        desc.MaxAnisotropy = 1;
        desc.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
        desc.MinLOD = 0.0f;
        desc.MaxLOD = D3D11_FLOAT32_MAX;
        ComPtr<ID3D11SamplerState> sampler;
        hr = m_device->CreateSamplerState(&desc, sampler.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateSamplerState() failed: %x", (unsigned)hr);
            return false;
        }
        // Slot 0 serves both the video shaders and the overlay shader.
        ID3D11SamplerState* samplers[] = {sampler.Get()};
        m_deviceContext->PSSetSamplers(0, 1, samplers);
    }

    {
        // renderFrame clears this back-buffer view and binds it as the render target on every
        // frame.
        ComPtr<ID3D11Resource> backBuffer;
        hr = m_swapChain->GetBuffer(0, backBuffer.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGISwapChain::GetBuffer() failed: %x", (unsigned)hr);
            return false;
        }
        hr = m_device->CreateRenderTargetView(backBuffer.Get(), nullptr, m_renderTarget.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateRenderTargetView() failed: %x",
                         (unsigned)hr);
            return false;
        }
    }

    {
        // Triangles 0-1-2 and 3-2-1 share the diagonal from the upper-left to the lower-right
        // vertex. drawVideo and drawOverlay both draw these six indices.
        const uint32_t indexes[] = {0, 1, 2, 3, 2, 1};
        ComPtr<ID3D11Buffer> indexBuffer;
        hr = createImmutableBuffer(m_device.Get(), D3D11_BIND_INDEX_BUFFER, indexes, sizeof(indexes), sizeof(uint32_t),
                                   indexBuffer.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBuffer() failed: %x", (unsigned)hr);
            return false;
        }
        m_deviceContext->IASetIndexBuffer(indexBuffer.Get(), DXGI_FORMAT_R32_UINT, 0);
    }

    // Bind mode samples the decoder's padded textures: the picture covers
    // only part of them, and chroma must not be read past its last texel.
    const int alignedWidth = FFALIGN(m_params.width, m_poolAlignment);
    // FFALIGN rounds up to a multiple of the alignment. For example, 1920x1080 with alignment 128
    // gives 1920x1152.
    const int alignedHeight = FFALIGN(m_params.height, m_poolAlignment);
    {
        // letterboxRect fits the stream's aspect ratio into the output and centres it. pixelsToNdc
        // maps the result to the -1..1 space the vertex positions use.
        SDL_Rect src{0, 0, m_params.width, m_params.height};
        SDL_Rect dst{0, 0, m_outputWidth, m_outputHeight};
        letterboxRect(src, &dst);
        SDL_FRect ndc;
        pixelsToNdc(&dst, &ndc, m_outputWidth, m_outputHeight);
        float umax = 1.0f;
        float vmax = 1.0f;
        // Using the 1920x1152 example, umax = 1920/1920 = 1 and vmax = 1080/1152 = 0.9375, so the
        // padding rows are never shown. Copy mode samples a texture of exactly the picture size,
        // so it keeps 1.
        if (m_sampleDecoderTextures) {
            umax = (float)m_params.width / (float)alignedWidth;
            vmax = (float)m_params.height / (float)alignedHeight;
        }
        D3D11Vertex vertices[4];
        quadVertices(ndc, umax, vmax, vertices);
        hr = createImmutableBuffer(m_device.Get(), D3D11_BIND_VERTEX_BUFFER, vertices, sizeof(vertices),
                                   sizeof(D3D11Vertex), m_videoVertices.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBuffer() failed: %x", (unsigned)hr);
            return false;
        }
    }

    {
        // The first two floats start at 1 and the rest are zero. Sixteen floats give a 64-byte
        // constant buffer.
        float chromaLimits[16] = {1.0f, 1.0f, 0.0f};
        if (m_sampleDecoderTextures) {
            // A padded dimension is capped at the last real texel. In the example, the height
            // limit is 1079/1152 ≈ 0.9366 and the width limit stays 1. An unpadded dimension keeps
            // 1 because there is no padding to reach.
            chromaLimits[0] = m_params.width == alignedWidth ? 1.0f
                                                             : (float)(m_params.width - 1) / (float)alignedWidth;
            chromaLimits[1] = m_params.height == alignedHeight ? 1.0f
                                                               : (float)(m_params.height - 1) / (float)alignedHeight;
        }
        ComPtr<ID3D11Buffer> limitBuffer;
        hr = createImmutableBuffer(m_device.Get(), D3D11_BIND_CONSTANT_BUFFER, chromaLimits, sizeof(chromaLimits), 0,
                                   limitBuffer.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBuffer() failed: %x", (unsigned)hr);
            return false;
        }
        // Slot 0 holds these limits, and selectConversion puts the conversion constants in slot 1,
        // so neither overwrites the other.
        ID3D11Buffer* buffers[] = {limitBuffer.Get()};
        m_deviceContext->PSSetConstantBuffers(0, 1, buffers);
    }

    {
        // Standard "over" blending: colour = src·a + dst·(1−a), and the source alpha is written
        // through. This lets the overlays drawn after the video show through where they are
        // transparent.
        D3D11_BLEND_DESC desc{};
        desc.AlphaToCoverageEnable = FALSE;
        desc.IndependentBlendEnable = FALSE;
        desc.RenderTarget[0].BlendEnable = TRUE;
        desc.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
        desc.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
        desc.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
        desc.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
        desc.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
        desc.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
        desc.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
        ComPtr<ID3D11BlendState> blendState;
        hr = m_device->CreateBlendState(&desc, blendState.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBlendState() failed: %x", (unsigned)hr);
            return false;
        }
        m_deviceContext->OMSetBlendState(blendState.Get(), nullptr, 0xFFFFFFFF);
    }

    // The viewport covers the whole output. The letterbox bars are simply the clear colour
    // renderFrame writes outside the video quad.
    D3D11_VIEWPORT viewport{0, 0, (float)m_outputWidth, (float)m_outputHeight, 0.0f, 1.0f};
    m_deviceContext->RSSetViewports(1, &viewport);
    return true;
}

// Creates one or two plane views on the array slice of each of the kPoolSize pool entries and
// stores them under that entry's index. drawVideo later picks them using the frame's data[1]. The
// plane loop stops at the first DXGI_FORMAT_UNKNOWN, so a single-view format fills only plane 0
// and plane 1 stays null.
bool D3D11VARenderer::createPoolViews(AVBufferRef* framesRef)
{
    const platform::D3D11VAFrames* frames = platform::d3d11vaFrames(framesRef);
    const D3D11PoolFormat& pool = d3d11PoolFormat(m_params.videoFormat);
    for (int entry = 0; entry < kPoolSize; entry++) {
        for (int plane = 0; plane < 2 && pool.viewFormats[plane] != DXGI_FORMAT_UNKNOWN; plane++) {
            D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
            desc.Format = pool.viewFormats[plane];
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
            desc.MostDetailedMip = 0;
            desc.MipLevels = 1;
            // Each view sees only this entry's slice of the decoder's texture array.
            desc.FirstArraySlice = (UINT)frames->texture_infos[entry].index;
            desc.ArraySize = 1;
            const HRESULT hr = m_device->CreateShaderResourceView(frames->texture_infos[entry].texture, &desc,
                                                                  m_planeViews[entry][plane].ReleaseAndGetAddressOf());
            if (FAILED(hr)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateShaderResourceView() failed: %x",
                             (unsigned)hr);
                return false;
            }
        }
    }
    return true;
}

// Used in copy mode. It makes one unpadded texture of exactly the picture size in the decoder's
// format and stores its views in m_planeViews[0]. drawVideo copies each frame into this texture
// and keeps slice 0, so it always reads these views.
bool D3D11VARenderer::createCopyTexture()
{
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = (UINT)m_params.width;
    desc.Height = (UINT)m_params.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = m_decoderTextureFormat;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    HRESULT hr = m_device->CreateTexture2D(&desc, nullptr, m_copyTexture.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateTexture2D() failed: %x", (unsigned)hr);
        return false;
    }
    const D3D11PoolFormat& pool = d3d11PoolFormat(m_params.videoFormat);
    for (int plane = 0; plane < 2 && pool.viewFormats[plane] != DXGI_FORMAT_UNKNOWN; plane++) {
        D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
        viewDesc.Format = pool.viewFormats[plane];
        viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
        viewDesc.MostDetailedMip = 0;
        viewDesc.MipLevels = 1;
        hr = m_device->CreateShaderResourceView(m_copyTexture.Get(), &viewDesc,
                                                m_planeViews[0][plane].ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateShaderResourceView() failed: %x",
                         (unsigned)hr);
            return false;
        }
    }
    return true;
}

// Takes ownership of the slot's new surface and replaces the slot's GPU resources. If the slot is
// enabled but has no new surface, nothing changes. If the slot is disabled, the slot is emptied.
// The spinlock is held only while pointers are exchanged. Resources taken out of the slot are
// released when the local ComPtrs go out of scope, after the lock is dropped. A draw that copied
// them in drawOverlay still holds its own references.
void D3D11VARenderer::onOverlayChanged(Overlay::OverlaySlot slot)
{
    if (m_overlay == nullptr || slot < 0 || slot >= Overlay::SlotMax) {
        return;
    }
    SDL_Surface* surface = m_overlay->takeSlotSurface(slot);
    const bool enabled = m_overlay->isSlotEnabled(slot);
    if (surface == nullptr && enabled) {
        return;
    }

    // Clearing the slot before building the replacement means a frame rendered in between draws
    // nothing for this slot.
    ComPtr<ID3D11Buffer> oldVertices;
    ComPtr<ID3D11Texture2D> oldTexture;
    ComPtr<ID3D11ShaderResourceView> oldView;
    SDL_AtomicLock(&m_overlayLock);
    oldVertices.Attach(m_overlayVertices[slot].Detach());
    oldTexture.Attach(m_overlayTextures[slot].Detach());
    oldView.Attach(m_overlayViews[slot].Detach());
    SDL_AtomicUnlock(&m_overlayLock);

    // drawOverlay also checks isSlotEnabled, so the empty slot stays hidden.
    if (!enabled) {
        SDL_FreeSurface(surface);
        return;
    }

    // The surface pixels are uploaded as 32-bit B8G8R8A8 rows, using the surface's pitch as the
    // row stride.
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = (UINT)surface->w;
    desc.Height = (UINT)surface->h;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA data{surface->pixels, (UINT)surface->pitch, 0};
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = m_device->CreateTexture2D(&desc, &data, texture.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateTexture2D() failed: %x", (unsigned)hr);
        return;
    }
    ComPtr<ID3D11ShaderResourceView> view;
    hr = m_device->CreateShaderResourceView(texture.Get(), nullptr, view.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_FreeSurface(surface);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateShaderResourceView() failed: %x",
                     (unsigned)hr);
        return;
    }

    // Output pixels with the origin at the lower left.
    SDL_Rect rect{0, 0, surface->w, surface->h};
    // With the origin at the lower left, y is the distance from the bottom. For example, with a
    // 1080-pixel output and a 200-pixel statistics surface, y = 880, so the surface sits against
    // the top edge. Other slots stay at the lower-left corner.
    switch (slot) {
    case Overlay::SlotStatistics:
        rect.y = m_outputHeight - surface->h;
        break;
    case Overlay::SlotToolbar: {
        // The toolbar position is in window units; the output may have more
        // pixels per unit (display scaling).
        int windowWidth = 0;
        int windowHeight = 0;
        SDL_GetWindowSize(m_params.window, &windowWidth, &windowHeight);
        // For example, a 1280x720 window on a 2560x1440 output gives sx = sy = 2. A zero window
        // size falls back to a scale of 1.
        const float sx = windowWidth > 0 ? (float)m_outputWidth / (float)windowWidth : 1.0f;
        const float sy = windowHeight > 0 ? (float)m_outputHeight / (float)windowHeight : 1.0f;
        rect.x = (int)((float)m_overlay->m_toolbarOverlayX.load() * sx);
        // The toolbar Y is measured down from the window's top. It is scaled, then flipped so the
        // surface's top edge sits at that point.
        rect.y = m_outputHeight - (int)((float)m_overlay->m_toolbarOverlayY.load() * sy) - surface->h;
        break;
    }
    default:
        break;
    }
    SDL_FRect ndc;
    pixelsToNdc(&rect, &ndc, m_outputWidth, m_outputHeight);
    // Freed only after the last use of its width and height above.
    SDL_FreeSurface(surface);

    D3D11Vertex vertices[4];
    quadVertices(ndc, 1.0f, 1.0f, vertices);
    ComPtr<ID3D11Buffer> vertexBuffer;
    hr = createImmutableBuffer(m_device.Get(), D3D11_BIND_VERTEX_BUFFER, vertices, sizeof(vertices),
                               sizeof(D3D11Vertex), vertexBuffer.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBuffer() failed: %x", (unsigned)hr);
        return;
    }

    // Anything found in the slot now came from a concurrent update; it is
    // released with the old resources below.
    ComPtr<ID3D11Buffer> racedVertices;
    ComPtr<ID3D11Texture2D> racedTexture;
    ComPtr<ID3D11ShaderResourceView> racedView;
    // The new resources go in under the same lock the render thread uses to copy them.
    SDL_AtomicLock(&m_overlayLock);
    racedVertices.Attach(m_overlayVertices[slot].Detach());
    racedTexture.Attach(m_overlayTextures[slot].Detach());
    racedView.Attach(m_overlayViews[slot].Detach());
    m_overlayVertices[slot].Attach(vertexBuffer.Detach());
    m_overlayTextures[slot].Attach(texture.Detach());
    m_overlayViews[slot].Attach(view.Detach());
    SDL_AtomicUnlock(&m_overlayLock);
}

// Draws one overlay quad over the video. If onOverlayChanged holds the lock, the overlay is
// skipped for this frame so the render thread never blocks.
void D3D11VARenderer::drawOverlay(Overlay::OverlaySlot slot)
{
    if (m_overlay == nullptr || !m_overlay->isSlotEnabled(slot) || !SDL_AtomicTryLock(&m_overlayLock)) {
        return;
    }
    // The copies add references, so a concurrent replacement cannot free these resources before
    // the draw finishes.
    ComPtr<ID3D11Texture2D> texture = m_overlayTextures[slot];
    ComPtr<ID3D11Buffer> vertices = m_overlayVertices[slot];
    ComPtr<ID3D11ShaderResourceView> view = m_overlayViews[slot];
    SDL_AtomicUnlock(&m_overlayLock);
    // An empty slot means the overlay was disabled, no surface has arrived yet, or building the
    // resources failed.
    if (!texture) {
        return;
    }

    ID3D11Buffer* buffers[] = {vertices.Get()};
    const UINT stride = sizeof(D3D11Vertex);
    const UINT offset = 0;
    m_deviceContext->IASetVertexBuffers(0, 1, buffers, &stride, &offset);
    m_deviceContext->PSSetShader(m_overlayShader.Get(), nullptr, 0);
    ID3D11ShaderResourceView* views[] = {view.Get()};
    // Overlay images use shader slot 0. drawVideo rebinds slots 0 and 1 on the next frame.
    m_deviceContext->PSSetShaderResources(0, 1, views);
    m_deviceContext->DrawIndexed(6, 0, 0);
}
