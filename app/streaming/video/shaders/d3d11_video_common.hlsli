// What every video pixel shader shares: the inputs, the chroma limit (the
// largest chroma texture coordinates inside the picture when the decoder's
// textures are padded) and the conversion of (Y, Cb, Cr) to RGB.
SamplerState theSampler : register(s0);

cbuffer ChromaLimitBuf : register(b0)
{
    float3 chromaTexMax;
};

struct ShaderInput
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 convertYuv(float3 yuv, float3x3 matrixRows, float3 offsets)
{
    return float4(mul(matrixRows, yuv - offsets), 1.0);
}
