// 4:2:0 video with the renderer's conversion constants.
#include "d3d11_video_common.hlsli"
#include "d3d11_csc_constants.hlsli"

Texture2D<float> luminancePlane : register(t0);
Texture2D<float2> chrominancePlane : register(t1);

float4 main(ShaderInput input) : SV_TARGET
{
    float y = luminancePlane.Sample(theSampler, input.tex);
    float2 cbcr = chrominancePlane.Sample(theSampler, min(input.tex, chromaTexMax.rg));
    return convertYuv(float3(y, cbcr), cscMatrix, offsets);
}
