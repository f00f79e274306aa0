#include "streaming/video/ffmpeg-renderers/renderer.h"

int IFFmpegRenderer::colorSpaceOfFrame(AVFrame* frame)
{
    // Unknown tags (for example AVCOL_SPC_UNSPECIFIED) fall back to the renderer's own
    // preferredColorSpace, so each renderer decides what untagged video means.
    switch (frame->colorspace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return COLORSPACE_BT601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return COLORSPACE_BT2020;
    case AVCOL_SPC_BT709:
        return COLORSPACE_BT709;
    default:
        return preferredColorSpace();
    }
}

bool IFFmpegRenderer::frameUsesFullRange(AVFrame* frame)
{
    // Only the JPEG (full) range counts; unspecified and MPEG ranges are both treated as limited.
    return frame->color_range == AVCOL_RANGE_JPEG;
}

AVPixelFormat IFFmpegRenderer::pixelFormatFor(int videoFormat)
{
    // Only the 10-bit and 4:4:4 bits decide: 10-bit 4:2:0 gives P010LE, 10-bit 4:4:4 gives
    // YUV444P10LE, 8-bit 4:2:0 gives YUV420P.
    const bool tenBit = (videoFormat & VFMT_MASK_10BIT) != 0;
    const bool yuv444 = (videoFormat & VFMT_MASK_YUV444) != 0;
    if (tenBit) {
        return yuv444 ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_P010LE;
    }
    return yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

bool IFFmpegRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat format)
{
    // Renderers that accept several layouts override this; the default accepts exactly the one
    // format pixelFormatFor picks.
    return format == pixelFormatFor(videoFormat);
}

const char* IFFmpegRenderer::typeName(int type)
{
    // The order must follow the RENDERER_ ids from 1 upwards, because the id minus one is the
    // index.
    static const char* const names[] = {
        "Vulkan (libplacebo)", "CUDA", "D3D11VA", "DRM", "DXVA2 (D3D9)", "EGL/GLES", "MMAL", "SDL",
        "VAAPI", "VDPAU", "VideoToolbox (AVSampleBufferDisplayLayer)", "VideoToolbox (Metal)",
    };
    // Ids are 1-based and 0 has no name: RENDERER_SDL (8) reads names[7], while 0, negatives and
    // 13 or more give "Unknown".
    if (type < 1 || type > (int)(sizeof(names) / sizeof(names[0]))) {
        return "Unknown";
    }
    return names[type - 1];
}
