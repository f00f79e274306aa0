// 4:2:0 limited-range video with the matrix `limitedMatrix` that the
// including shader defines before it includes this file.
#include "d3d11_video_common.hlsli"

Texture2D<float> luminancePlane : register(t0);
Texture2D<float2> chrominancePlane : register(t1);

static const float3 limitedOffsets = { 16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0 };

float4 main(ShaderInput input) : SV_TARGET
{
    float y = luminancePlane.Sample(theSampler, input.tex);
    float2 cbcr = chrominancePlane.Sample(theSampler, min(input.tex, chromaTexMax.rg));
    return convertYuv(float3(y, cbcr), limitedMatrix, limitedOffsets);
}
