#pragma once

// The fixture of the Direct3D 11 renderer tests: adapters that decode every
// profile, the renderer initialised over the stand-in, the record's buffers
// and draws, and the CPU reference of the colour conversion.

#include "directxtestutil.h"

#include "streaming/video/ffmpeg-renderers/d3d11va.h"

namespace dxtest {

using platform::DxCall;
using platform::DxgiAdapterScript;

inline constexpr float kCoefficientTolerance = 1e-3f;

// Every profile of the decoder support table with its output format.
inline const std::vector<std::pair<GUID, DXGI_FORMAT>> kAllProfiles = {
    {DXVA2_ModeH264_E, DXGI_FORMAT_NV12},
    {DXVA2_ModeHEVC_VLD_Main, DXGI_FORMAT_NV12},
    {DXVA2_ModeHEVC_VLD_Main10, DXGI_FORMAT_P010},
    {DXVA_ModeHEVC_VLD_Main444, DXGI_FORMAT_AYUV},
    {DXVA_ModeHEVC_VLD_Main10_444, DXGI_FORMAT_Y410},
    {DXVA_ModeAV1_VLD_Profile0, DXGI_FORMAT_NV12},
    {DXVA_ModeAV1_VLD_Profile0, DXGI_FORMAT_P010},
    {DXVA_ModeAV1_VLD_Profile1, DXGI_FORMAT_AYUV},
    {DXVA_ModeAV1_VLD_Profile1, DXGI_FORMAT_Y410},
};

inline DxgiAdapterScript gpu(UINT vendor, UINT device, D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_1)
{
    DxgiAdapterScript adapter;
    adapter.vendorId = vendor;
    adapter.deviceId = device;
    adapter.featureLevel = level;
    adapter.decoderProfiles = kAllProfiles;
    return adapter;
}

inline const DxgiAdapterScript kNvidia = gpu(0x10DE, 0x2204);
inline const DxgiAdapterScript kIntel = gpu(0x8086, 0x3E92);

// CPU reference of the YCbCr -> RGB matrix from the colour space's luma
// weights: full range scales nothing, limited range stretches Y by 255/219
// and chroma by 255/224. The renderer's constants are rounded to four
// places (BT.2020 limited Cr->R is 6e-4 below the exact value), so they are
// compared within kCoefficientTolerance; a wrong or swapped coefficient is
// off by far more.
inline std::vector<float> referenceConstants(int colorSpace, bool fullRange)
{
    const double weights[3][2] = {{0.299, 0.114}, {0.2126, 0.0722}, {0.2627, 0.0593}};
    const double kr = weights[colorSpace][0];
    const double kb = weights[colorSpace][1];
    const double kg = 1.0 - kr - kb;
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    const double crR = 2.0 * (1.0 - kr) * cs;
    const double cbB = 2.0 * (1.0 - kb) * cs;
    const double cbG = -2.0 * kb * (1.0 - kb) / kg * cs;
    const double crG = -2.0 * kr * (1.0 - kr) / kg * cs;
    return {
        (float)ys, 0.0f, (float)crR, 0.0f, (float)ys, (float)cbG, (float)crG, 0.0f, (float)ys, (float)cbB, 0.0f, 0.0f,
        fullRange ? 0.0f : 16.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 0.0f,
    };
}

class D3D11VATest : public DirectXTest {
protected:
    void SetUp() override
    {
        DirectXTest::SetUp();
        script().adapters = {kNvidia};
    }

    // A fresh stand-in with one capable NVIDIA adapter.
    void resetScript()
    {
        emu().reset();
        script().adapters = {kNvidia};
    }

    std::unique_ptr<D3D11VARenderer> create(int pass = 0)
    {
        return std::make_unique<D3D11VARenderer>(pass, m_overlay.get());
    }

    // The renderer initialised for the parameters; fails the test when it refuses.
    std::unique_ptr<D3D11VARenderer> ready(DECODER_PARAMETERS p)
    {
        auto renderer = create();
        EXPECT_TRUE(renderer->initialize(&p));
        m_overlay->attachRenderer(renderer.get());
        return renderer;
    }

    void detach() { m_overlay->attachRenderer(nullptr); }

    // Buffers created with `bindFlags`, oldest first.
    std::vector<DxCall> buffersBound(UINT bindFlags)
    {
        std::vector<DxCall> found;
        for (const DxCall& call : emu().callsNamed("ID3D11Device::CreateBuffer")) {
            if (call.arg(2) == bindFlags) {
                found.push_back(call);
            }
        }
        return found;
    }

    // The pixel shader file bound at each DrawIndexed since the record was cleared.
    std::vector<std::string> drawnShaders()
    {
        std::vector<std::string> shaders;
        for (const DxCall& call : emu().callsNamed("ID3D11DeviceContext::DrawIndexed")) {
            shaders.push_back(call.text());
        }
        return shaders;
    }

    std::vector<DxCall> conversionBuffersBound()
    {
        std::vector<DxCall> found;
        for (const DxCall& call : emu().callsNamed("ID3D11DeviceContext::PSSetConstantBuffers")) {
            if (call.arg(0) == 1) {
                found.push_back(call);
            }
        }
        return found;
    }
};

}
