// The Direct3D 11 renderer's colour handling through the recorded stand-in:
// the conversion constants it writes and the ones built into its shaders
// against a CPU reference, the choice of shader and buffer per frame with
// its warning rules, and the swap chain's colour space for HDR frames.

#include "d3d11vatest.h"

#include <QFile>
#include <QRegularExpression>

using namespace dxtest;

namespace {

// Each colour space index from BT.601 through BT.2020 is checked in both ranges. The constant
// buffer is read back as 16 floats, the layout referenceConstants returns.
TEST_F(D3D11VATest, ConversionConstantsMatchTheCpuReference)
{
    for (int space = COLORSPACE_BT601; space <= COLORSPACE_BT2020; space++) {
        for (bool full : {false, true}) {
            const CSC_CONST_BUF constants = d3d11ConversionConstants(space, full);
            std::vector<float> actual(16);
            memcpy(actual.data(), &constants, sizeof(constants));
            expectFloatsNear(actual, referenceConstants(space, full), kCoefficientTolerance,
                             "colour space " + std::to_string(space) + (full ? " full" : " limited"));
        }
    }
}

TEST_F(D3D11VATest, BuiltInShaderConstantsMatchTheCpuReference)
{
    // The two dedicated shaders carry their own matrix and offsets; they must
    // agree with the conversion the generic shader gets for the same stream.
    const struct {
        const char* file;
        int colorSpace;
    } shaders[] = {{"d3d11_bt601lim_pixel.hlsl", COLORSPACE_BT601}, {"d3d11_bt2020lim_pixel.hlsl", COLORSPACE_BT2020}};
    for (const auto& shader : shaders) {
        SCOPED_TRACE(shader.file);
        QFile file(QStringLiteral(KIVO_SHADER_SOURCE_DIR "/") + shader.file);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString source = QString::fromUtf8(file.readAll());
        // Captures the text between the braces of the first float3x3 initializer. The split and
        // the blank check then leave only the numbers, which must be exactly nine.
        const QRegularExpression matrixText("float3x3 \\w+ = \\{([^}]*)\\}");
        const QRegularExpressionMatch match = matrixText.match(source);
        ASSERT_TRUE(match.hasMatch());
        std::vector<float> matrix;
        for (const QString& number : match.captured(1).split(',', Qt::SkipEmptyParts)) {
            if (!number.trimmed().isEmpty()) {
                matrix.push_back(number.trimmed().toFloat());
            }
        }
        // Only limited range is compared, since each dedicated shader is named for limited range.
        const std::vector<float> reference = referenceConstants(shader.colorSpace, false);
        ASSERT_EQ(matrix.size(), 9u);
        for (int row = 0; row < 3; row++) {
            for (int column = 0; column < 3; column++) {
                // The reference holds rows of four floats, so the fourth float of each row is
                // skipped: row 1, column 2 compares matrix[5] with reference[6].
                EXPECT_NEAR(matrix[row * 3 + column], reference[row * 4 + column], kCoefficientTolerance) << row << "," << column;
            }
        }
    }
    QFile common(QStringLiteral(KIVO_SHADER_SOURCE_DIR "/d3d11_limited_pixel.hlsli"));
    ASSERT_TRUE(common.open(QIODevice::ReadOnly));
    // The offsets live in the shared include rather than in each shader, so they are checked once,
    // as text.
    EXPECT_TRUE(common.readAll().contains("limitedOffsets = { 16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0 }"));
}

TEST_F(D3D11VATest, ConversionFollowsTheFramesWithTheWarningRules)
{
    auto renderer = ready(params(VFMT_H264));
    struct Step {
        AVColorSpace space;
        AVColorRange range;
        const char* shader;
        int conversionBuffers; // bound for this frame
        int colorSpace;        // of the bound buffer
        bool full;
        int warningsSoFar;
    };
    const Step steps[] = {
        {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "d3d11_genyuv_pixel.fxc", 1, COLORSPACE_BT709, false, 1},
        {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "d3d11_genyuv_pixel.fxc", 0, 0, false, 1},
        {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, "d3d11_bt601lim_pixel.fxc", 0, 0, false, 1},
        // The dedicated shader recorded BT.601 as bound: BT.709 is built again.
        {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "d3d11_genyuv_pixel.fxc", 1, COLORSPACE_BT709, false, 2},
        {AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, "d3d11_genyuv_pixel.fxc", 1, COLORSPACE_BT601, true, 3},
        {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, "d3d11_bt601lim_pixel.fxc", 0, 0, false, 3},
        {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, "d3d11_bt2020lim_pixel.fxc", 0, 0, false, 3},
        {AVCOL_SPC_BT2020_CL, AVCOL_RANGE_JPEG, "d3d11_genyuv_pixel.fxc", 1, COLORSPACE_BT2020, true, 4},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        // Clearing the record for each frame makes drawnShaders and conversionBuffersBound report
        // this frame only.
        emu().clearCalls();
        AVFrame* frame = makeFrame(step.space, step.range);
        renderer->renderFrame(frame);
        av_frame_free(&frame);
        EXPECT_EQ(drawnShaders(), std::vector<std::string>{step.shader});
        const std::vector<DxCall> bound = conversionBuffersBound();
        ASSERT_EQ((int)bound.size(), step.conversionBuffers);
        if (!bound.empty()) {
            expectFloatsNear(bound[0].floats(), referenceConstants(step.colorSpace, step.full), kCoefficientTolerance, "constants");
        }
        EXPECT_EQ(m_log.count("Falling back to generic video pixel shader for "), step.warningsSoFar);
    }
    // The four warnings split by colour space number and range. The same text repeats only when
    // the same conversion has to be built again, as BT.709 limited was after the dedicated shader.
    EXPECT_EQ(m_log.count("Falling back to generic video pixel shader for 1 (limited range)"), 2);
    EXPECT_EQ(m_log.count("Falling back to generic video pixel shader for 2 (full range)"), 1);

    // A failed buffer leaves the bound values alone and is retried next frame.
    emu().clearCalls();
    emu().failCall("ID3D11Device::CreateBuffer", E_OUTOFMEMORY);
    for (int attempt = 0; attempt < 2; attempt++) {
        AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_JPEG);
        renderer->renderFrame(frame);
        av_frame_free(&frame);
    }
    // The HRESULT is logged in hex: 8007000e is E_OUTOFMEMORY. With one failure logged and a
    // single buffer bound over the two frames, the failed frame bound nothing.
    EXPECT_EQ(m_log.count("ID3D11Device::CreateBuffer() failed: 8007000e"), 1);
    EXPECT_EQ(conversionBuffersBound().size(), 1u);
    detach();
}

// 4:4:4 streams draw with their packed shaders on every frame. They bind the BT.709 limited
// constants once across two frames and never log the fallback warning. Each case resets the script
// and captures its own log.
TEST_F(D3D11VATest, FourFourFourStreamsUsePackedShadersWithoutTheWarning)
{
    const struct {
        int videoFormat;
        const char* shader;
    } cases[] = {{VFMT_HEVC_444, "d3d11_ayuv_pixel.fxc"}, {VFMT_AV1_444_10BIT, "d3d11_y410_pixel.fxc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shader);
        resetScript();
        videotest::SdlLogCapture log;
        auto renderer = ready(params(c.videoFormat));
        emu().clearCalls();
        for (int i = 0; i < 2; i++) {
            AVFrame* frame = makeFrame(AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
            renderer->renderFrame(frame);
            av_frame_free(&frame);
        }
        EXPECT_EQ(drawnShaders(), (std::vector<std::string>{c.shader, c.shader}));
        const std::vector<DxCall> bound = conversionBuffersBound();
        ASSERT_EQ(bound.size(), 1u);
        expectFloatsNear(bound[0].floats(), referenceConstants(COLORSPACE_BT709, false), kCoefficientTolerance, "constants");
        EXPECT_EQ(log.count("Falling back to generic video pixel shader"), 0);
        detach();
    }
}

// Expected switches: the unspecified first frame makes no call, and the first PQ frame switches to
// PQ. The repeated PQ frame makes none. The first BT.709 frame tries SDR and that call fails; the
// second BT.709 frame does not retry. The next PQ frame switches again, and BT2020_10, not being
// PQ, goes back to SDR.
TEST_F(D3D11VATest, SwapChainColourSpaceFollowsTheTransferCharacteristic)
{
    auto renderer = ready(params(VFMT_HEVC_10BIT));
    const AVColorTransferCharacteristic transfers[] = {
        AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_SMPTE2084, AVCOL_TRC_SMPTE2084, AVCOL_TRC_BT709,
        AVCOL_TRC_BT709,       AVCOL_TRC_SMPTE2084, AVCOL_TRC_BT2020_10,
    };
    emu().failCall("IDXGISwapChain3::SetColorSpace1", E_FAIL, 1); // the switch back to SDR fails once
    for (AVColorTransferCharacteristic transfer : transfers) {
        AVFrame* frame = makeFrame(AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, transfer);
        renderer->renderFrame(frame);
        av_frame_free(&frame);
    }
    // Arg 0 of each recorded call is the colour space passed, in call order.
    EXPECT_EQ(argsOf(emu().callsNamed("IDXGISwapChain3::SetColorSpace1"), 0),
              (std::vector<int64_t>{DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709,
                                    DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020,
                                    DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709}));
    // Only the single failed switch is logged.
    EXPECT_EQ(m_log.count("IDXGISwapChain::SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709) failed: 80004005"),
              1);
    detach();
}

}
