// Per-frame work of the Direct3D 11 renderer: drawing the video and the
// overlays, the colour conversion and the swap chain's colour space.

#include "streaming/video/ffmpeg-renderers/d3d11va.h"

#include "platform/windowevents.h"
#include "streaming/video/ffmpeg-renderers/d3d11va_tables.h"

namespace {

// Y, Cr->R, Cb->G, Cr->G, Cb->B per colour space (BT.601, BT.709, BT.2020),
// limited range first, then full range.
struct Coefficients {
    float y, crR, cbG, crG, cbB;
};

// The row index is the COLORSPACE value itself, so BT.601, BT.709 and BT.2020 must map to 0, 1 and
// 2. Limited range scales Y by 1.1644 ≈ 255/219. For example, white at Y = 235/255 minus 16/255
// gives 219/255 · 1.1644 ≈ 1.0.
const Coefficients kCoefficients[3][2] = {
    {{1.1644f, 1.5960f, -0.3917f, -0.8129f, 2.0172f}, {1.0f, 1.4020f, -0.3441f, -0.7141f, 1.7720f}},
    {{1.1644f, 1.7927f, -0.2132f, -0.5329f, 2.1124f}, {1.0f, 1.5748f, -0.1873f, -0.4681f, 1.8556f}},
    {{1.1644f, 1.6781f, -0.1874f, -0.6505f, 2.1418f}, {1.0f, 1.4746f, -0.1646f, -0.5714f, 1.8814f}},
};

}

CSC_CONST_BUF d3d11ConversionConstants(int colorSpace, bool fullRange)
{
    // Any colour space outside BT.601 to BT.2020 is converted as BT.601.
    const int row = colorSpace >= COLORSPACE_BT601 && colorSpace <= COLORSPACE_BT2020 ? colorSpace : COLORSPACE_BT601;
    const Coefficients& c = kCoefficients[row][fullRange ? 1 : 0];
    // Each row multiplies (Y, Cb, Cr) after the offsets are subtracted. Cb feeds only G and B, and
    // Cr feeds only R and G. Y loses 16/255 only in limited range, while both chroma channels
    // always lose 128/255.
    CSC_CONST_BUF buffer = {
        {
            c.y, 0.0f, c.crR, 0.0f, // R
            c.y, c.cbG, c.crG, 0.0f, // G
            c.y, c.cbB, 0.0f, 0.0f, // B
        },
        {fullRange ? 0.0f : 16.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 0.0f},
    };
    return buffer;
}

// Holds m_contextMutex from the clear through Present. This keeps FFmpeg, which takes the same
// mutex through lockContext, off the immediate context while a frame is drawn. The video is drawn
// first, then statistics, notice and toolbar, so later overlays blend on top of earlier ones.
void D3D11VARenderer::renderFrame(AVFrame* frame)
{
    SDL_LockMutex(m_contextMutex);

    const FLOAT clearColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    m_deviceContext->ClearRenderTargetView(m_renderTarget.Get(), clearColour);
    ID3D11RenderTargetView* targets[] = {m_renderTarget.Get()};
    m_deviceContext->OMSetRenderTargets(1, targets, nullptr);

    drawVideo(frame);
    drawOverlay(Overlay::SlotStatistics);
    drawOverlay(Overlay::SlotNotice);
    drawOverlay(Overlay::SlotToolbar);

    // The swap chain colour space changes only when the transfer characteristic does. PQ (SMPTE
    // 2084) selects BT.2020 with G2084; any other value selects BT.709 with gamma 2.2. The value
    // is recorded even if the call fails, so a failure is not retried. A stream whose frames stay
    // UNSPECIFIED never sets a colour space.
    if (frame->color_trc != m_presentedTransfer) {
        if (frame->color_trc == AVCOL_TRC_SMPTE2084) {
            const HRESULT hr = m_swapChain->SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020);
            if (FAILED(hr)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                             "IDXGISwapChain::SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020) failed: %x",
                             (unsigned)hr);
            }
        } else {
            const HRESULT hr = m_swapChain->SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
            if (FAILED(hr)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                             "IDXGISwapChain::SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709) failed: %x",
                             (unsigned)hr);
            }
        }
        m_presentedTransfer = frame->color_trc;
    }

    // Pacing belongs to the frame pacer: never wait for a vertical blank here.
    const HRESULT hr = m_swapChain->Present(0, m_tearingAllowed ? DXGI_PRESENT_ALLOW_TEARING : 0);
    // Unlocked before the error handling, which does not touch the context.
    SDL_UnlockMutex(m_contextMutex);

    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "IDXGISwapChain::Present() failed: %x", (unsigned)hr);
        SDL_Event event;
        SDL_zero(event);
        // The renderer does not recover from a failed Present itself; it only posts
        // SDL_RENDER_TARGETS_RESET through pushWindowEvent.
        event.type = SDL_RENDER_TARGETS_RESET;
        platform::pushWindowEvent(&event);
    }
}

void D3D11VARenderer::drawVideo(AVFrame* frame)
{
    ID3D11Buffer* buffers[] = {m_videoVertices.Get()};
    const UINT stride = sizeof(D3D11Vertex);
    const UINT offset = 0;
    m_deviceContext->IASetVertexBuffers(0, 1, buffers, &stride, &offset);

    UINT slice = 0;
    if (m_sampleDecoderTextures) {
        // In bind mode, data[1] holds the frame's slice in the decoder texture array. It chooses
        // the row of m_planeViews. An out-of-range index skips only the video, so the overlays are
        // still drawn and presented.
        slice = (UINT)(uintptr_t)frame->data[1];
        if (slice >= (UINT)kPoolSize) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unexpected texture index: %u", slice);
            return;
        }
        // A new fence is created each frame, signalled to 1 and waited on by the same context.
        // m_fenceSupport 2 selects a monitored fence; any other non-zero value selects a
        // non-monitored one.
        if (m_waitOnFence && m_fenceSupport != 0) {
            // Makes the decoder's writes visible before the shaders sample
            // the same texture; a failure skips the wait.
            ComPtr<ID3D11Device5> device5;
            ComPtr<ID3D11DeviceContext4> context4;
            ComPtr<ID3D11Fence> fence;
            if (SUCCEEDED(m_device->QueryInterface(device5.ReleaseAndGetAddressOf())) &&
                SUCCEEDED(m_deviceContext->QueryInterface(context4.ReleaseAndGetAddressOf())) &&
                SUCCEEDED(device5->CreateFence(0, m_fenceSupport == 2 ? D3D11_FENCE_FLAG_NONE
                                                                      : D3D11_FENCE_FLAG_NON_MONITORED,
                                               fence.ReleaseAndGetAddressOf())) &&
                SUCCEEDED(context4->Signal(fence.Get(), 1))) {
                context4->Wait(fence.Get(), 1);
            }
        }
    } else {
        // Copies only width×height from the decoder's slice, leaving its padding behind. slice
        // stays 0, so the views from createCopyTexture are the ones sampled.
        D3D11_BOX box{0, 0, 0, (UINT)m_params.width, (UINT)m_params.height, 1};
        m_deviceContext->CopySubresourceRegion(m_copyTexture.Get(), 0, 0, 0, 0,
                                               reinterpret_cast<ID3D11Resource*>(frame->data[0]),
                                               (UINT)(uintptr_t)frame->data[1], &box);
    }

    selectConversion(frame);

    ID3D11ShaderResourceView* views[] = {m_planeViews[slice][0].Get(), m_planeViews[slice][1].Get()};
    m_deviceContext->PSSetShaderResources(0, 2, views);
    m_deviceContext->DrawIndexed(6, 0, 0);
    // Unbinding means no decoder texture is still bound as a shader input between frames.
    ID3D11ShaderResourceView* noViews[] = {nullptr, nullptr};
    m_deviceContext->PSSetShaderResources(0, 2, noViews);
}

// 4:4:4 streams pick a packed-format shader by texture format; any other format leaves the current
// shader in place. Limited BT.601 and BT.2020 use the dedicated shaders. Everything else, such as
// full range or BT.709, uses the generic shader. The constants in slot 1 are rebuilt only when the
// colour space or range differs from the last bound pair. m_boundColorSpace starts at −1, so the
// first such frame always builds them.
void D3D11VARenderer::selectConversion(AVFrame* frame)
{
    const bool fullRange = frameUsesFullRange(frame);
    const int colorSpace = colorSpaceOfFrame(frame);
    const bool yuv444 = (m_params.videoFormat & VFMT_MASK_YUV444) != 0;

    if (yuv444) {
        if (m_decoderTextureFormat == DXGI_FORMAT_AYUV) {
            m_deviceContext->PSSetShader(m_videoShaders[AyuvShader].Get(), nullptr, 0);
        } else if (m_decoderTextureFormat == DXGI_FORMAT_Y410) {
            m_deviceContext->PSSetShader(m_videoShaders[Y410Shader].Get(), nullptr, 0);
        }
    } else if (!fullRange && (colorSpace == COLORSPACE_BT601 || colorSpace == COLORSPACE_BT2020)) {
        // These shaders carry their constants.
        m_deviceContext->PSSetShader(
            m_videoShaders[colorSpace == COLORSPACE_BT601 ? Bt601LimitedShader : Bt2020LimitedShader].Get(), nullptr,
            0);
        m_boundColorSpace = colorSpace;
        m_boundFullRange = false;
        return;
    } else {
        m_deviceContext->PSSetShader(m_videoShaders[GenericShader].Get(), nullptr, 0);
    }

    if (colorSpace == m_boundColorSpace && fullRange == m_boundFullRange) {
        return;
    }
    if (!yuv444) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Falling back to generic video pixel shader for %d (%s range)",
                    colorSpace, fullRange ? "full" : "limited");
    }

    const CSC_CONST_BUF constants = d3d11ConversionConstants(colorSpace, fullRange);
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = sizeof(constants);
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    desc.CPUAccessFlags = 0;
    D3D11_SUBRESOURCE_DATA data{&constants, 0, 0};
    ComPtr<ID3D11Buffer> buffer;
    const HRESULT hr = m_device->CreateBuffer(&desc, &data, buffer.ReleaseAndGetAddressOf());
    // On failure the previous constants and the recorded pair stay in place, so the build is
    // attempted again on the next frame.
    if (FAILED(hr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "ID3D11Device::CreateBuffer() failed: %x", (unsigned)hr);
        return;
    }
    ID3D11Buffer* buffers[] = {buffer.Get()};
    m_deviceContext->PSSetConstantBuffers(1, 1, buffers);
    m_boundColorSpace = colorSpace;
    m_boundFullRange = fullRange;
}
