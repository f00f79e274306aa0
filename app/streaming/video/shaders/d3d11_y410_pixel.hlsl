// 10-bit 4:4:4 video in Y410 textures (U, Y, V, A in the red, green, blue
// and alpha channels).
#include "d3d11_video_common.hlsli"
#include "d3d11_csc_constants.hlsli"

Texture2D<float4> videoTex : register(t0);

float4 main(ShaderInput input) : SV_TARGET
{
    float3 uyv = videoTex.Sample(theSampler, min(input.tex, chromaTexMax.rg)).rgb;
    return convertYuv(uyv.grb, cscMatrix, offsets);
}
