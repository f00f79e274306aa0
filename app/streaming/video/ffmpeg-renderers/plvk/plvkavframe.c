/*
 * Plain C wrappers that map an FFmpeg frame into a libplacebo frame through caller-owned, reused
 * textures, and unmap it afterwards.
 */
#include "streaming/video/ffmpeg-renderers/plvk/plvkavframe.h"

#include <libplacebo/utils/libav.h>

bool plvk_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex textures[4], const struct AVFrame* frame)
{
    struct pl_avframe_params params = {
        .frame = frame,
        .tex = textures,
        .map_dovi = false,
    };
    return pl_map_avframe_ex(gpu, out, &params);
}

void plvk_unmap_avframe(pl_gpu gpu, struct pl_frame* frame)
{
    pl_unmap_avframe(gpu, frame);
}
