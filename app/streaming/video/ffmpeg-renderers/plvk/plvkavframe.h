#pragma once

// libplacebo's FFmpeg frame helpers are C-only inline code; this wraps the
// two the renderer needs behind plain functions compiled as C.

#include <libplacebo/renderer.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

// Maps `frame` for rendering (uploading ordinary-memory planes into the four
// reused `textures`), without Dolby Vision metadata. Unmap with plvk_unmap_avframe.
bool plvk_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex textures[4], const struct AVFrame* frame);
void plvk_unmap_avframe(pl_gpu gpu, struct pl_frame* frame);

#ifdef __cplusplus
}
#endif
