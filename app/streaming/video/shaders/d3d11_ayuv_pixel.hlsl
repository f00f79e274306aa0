// 8-bit 4:4:4 video in AYUV textures (V, U, Y, A in the red, green, blue
// and alpha channels).
#include "d3d11_video_common.hlsli"
#include "d3d11_csc_constants.hlsli"

Texture2D<float4> videoTex : register(t0);

float4 main(ShaderInput input) : SV_TARGET
{
    float3 vuy = videoTex.Sample(theSampler, min(input.tex, chromaTexMax.rg)).rgb;
    return convertYuv(vuy.bgr, cscMatrix, offsets);
}
