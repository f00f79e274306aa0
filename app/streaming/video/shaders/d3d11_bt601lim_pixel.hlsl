// 4:2:0 BT.601 limited-range video; the constants are built in.
#include "d3d11_video_common.hlsli"

Texture2D<float> luminancePlane : register(t0);
Texture2D<float2> chrominancePlane : register(t1);

static const float3x3 bt601Limited = {
    1.1644, 0.0, 1.5960,
    1.1644, -0.3917, -0.8129,
    1.1644, 2.0172, 0.0,
};
static const float3 limitedOffsets = { 16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0 };

float4 main(ShaderInput input) : SV_TARGET
{
    float y = luminancePlane.Sample(theSampler, input.tex);
    float2 cbcr = chrominancePlane.Sample(theSampler, min(input.tex, chromaTexMax.rg));
    return convertYuv(float3(y, cbcr), bt601Limited, limitedOffsets);
}
