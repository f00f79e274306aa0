/*
 * Maps a video format to the Direct3D 11 formats the renderer decodes and presents into, and to
 * the decoder profile it must check. The pool, shader-view and swap-chain formats are chosen from
 * two flag bits. The profile GUID and its failure messages come from an exact lookup. Both
 * functions return storage held in function-local statics, so the returned reference or pointer
 * stays valid for the rest of the program.
 */
#include "streaming/video/ffmpeg-renderers/d3d11va_tables.h"

#include "streaming/video/decoder.h"

const D3D11PoolFormat& d3d11PoolFormat(int videoFormat)
{
    static const D3D11PoolFormat nv12{AV_PIX_FMT_NV12, DXGI_FORMAT_NV12,
                                      {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM}, DXGI_FORMAT_R8G8B8A8_UNORM};
    static const D3D11PoolFormat p010{AV_PIX_FMT_P010, DXGI_FORMAT_P010,
                                      {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16G16_UNORM},
                                      DXGI_FORMAT_R10G10B10A2_UNORM};
    static const D3D11PoolFormat ayuv{KIVO_PIX_FMT_VUYX, DXGI_FORMAT_AYUV,
                                      {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN}, DXGI_FORMAT_R8G8B8A8_UNORM};
    static const D3D11PoolFormat y410{KIVO_PIX_FMT_XV30, DXGI_FORMAT_Y410,
                                      {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_UNKNOWN},
                                      DXGI_FORMAT_R10G10B10A2_UNORM};
    // Only the 10-bit and 4:4:4 bits matter, so H.264, HEVC and AV1 of the same depth and sampling
    // share one entry; a format with both bits set gets y410, one with neither gets nv12.
    const bool tenBit = (videoFormat & VFMT_MASK_10BIT) != 0;
    if (videoFormat & VFMT_MASK_YUV444) {
        return tenBit ? y410 : ayuv;
    }
    return tenBit ? p010 : nv12;
}

const D3D11DecoderSupport* d3d11DecoderSupport(int videoFormat)
{
    // The AV1 entries reuse one profile GUID per sampling (Profile0 for 4:2:0, Profile1 for 4:4:4)
    // and differ only in output format; each entry carries one message naming the profile and one
    // naming the output format.
    static const D3D11DecoderSupport table[] = {
        {VFMT_H264, DXVA2_ModeH264_E, DXGI_FORMAT_NV12, "GPU doesn't support H.264 decoding",
         "GPU doesn't support H.264 decoding to NV12 format"},
        {VFMT_HEVC, DXVA2_ModeHEVC_VLD_Main, DXGI_FORMAT_NV12, "GPU doesn't support HEVC decoding",
         "GPU doesn't support HEVC decoding to NV12 format"},
        {VFMT_HEVC_10BIT, DXVA2_ModeHEVC_VLD_Main10, DXGI_FORMAT_P010, "GPU doesn't support HEVC Main10 decoding",
         "GPU doesn't support HEVC Main10 decoding to P010 format"},
        {VFMT_HEVC_444, DXVA_ModeHEVC_VLD_Main444, DXGI_FORMAT_AYUV,
         "GPU doesn't support HEVC Main 444 8-bit decoding via D3D11VA",
         "GPU doesn't support HEVC Main 444 8-bit decoding to AYUV format"},
        {VFMT_HEVC_444_10BIT, DXVA_ModeHEVC_VLD_Main10_444, DXGI_FORMAT_Y410,
         "GPU doesn't support HEVC Main 444 10-bit decoding via D3D11VA",
         "GPU doesn't support HEVC Main 444 10-bit decoding to Y410 format"},
        {VFMT_AV1, DXVA_ModeAV1_VLD_Profile0, DXGI_FORMAT_NV12, "GPU doesn't support AV1 decoding",
         "GPU doesn't support AV1 decoding to NV12 format"},
        {VFMT_AV1_10BIT, DXVA_ModeAV1_VLD_Profile0, DXGI_FORMAT_P010, "GPU doesn't support AV1 Main 10-bit decoding",
         "GPU doesn't support AV1 Main 10-bit decoding to P010 format"},
        {VFMT_AV1_444, DXVA_ModeAV1_VLD_Profile1, DXGI_FORMAT_AYUV, "GPU doesn't support AV1 High 444 8-bit decoding",
         "GPU doesn't support AV1 High 444 8-bit decoding to AYUV format"},
        {VFMT_AV1_444_10BIT, DXVA_ModeAV1_VLD_Profile1, DXGI_FORMAT_Y410,
         "GPU doesn't support AV1 High 444 10-bit decoding",
         "GPU doesn't support AV1 High 444 10-bit decoding to Y410 format"},
    };
    // The match is exact, so a format carrying any extra flag, or one absent from the table such
    // as H.264 4:4:4, returns null.
    for (const D3D11DecoderSupport& entry : table) {
        if (entry.videoFormat == videoFormat) {
            return &entry;
        }
    }
    return nullptr;
}
