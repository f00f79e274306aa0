// Render time per 1080p frame: the Vulkan renderer (libplacebo) against the
// SDL renderer, on the same frames in the same run. Each renderer draws
// kFrames distinct 1920x1080 YUV 4:2:0 frames into a 1920x1080 window; the
// time of one frame runs from the start of the renderer's frame (beginFrame)
// to the return of renderFrame, which presents it. Prints the median and p90
// of each and the ratio of the medians (Vulkan / SDL).
//
// On a machine without a GPU this runs Mesa's software Vulkan driver, so it
// needs PLVK_ALLOW_SOFTWARE=1 (set here when not set).

#include "streaming/video/ffmpeg-renderers/plvk/plvkrenderer.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 120;
constexpr int kWarmUp = 10;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Frame n: a luma ramp moving with n over flat chroma, full-range BT.709.
AVFrame* makeFrame(int n)
{
    AVFrame* frame = av_frame_alloc();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_JPEG;
    av_frame_get_buffer(frame, 0);
    for (int row = 0; row < kHeight; row++) {
        uint8_t* line = frame->data[0] + (size_t)row * frame->linesize[0];
        for (int col = 0; col < kWidth; col++) {
            line[col] = (uint8_t)(col + row + n * 8);
        }
    }
    for (int plane = 1; plane < 3; plane++) {
        memset(frame->data[plane], 96 + plane * 32, (size_t)frame->linesize[plane] * (kHeight / 2));
    }
    return frame;
}

struct Figures {
    double medianMs;
    double p90Ms;
};

Figures summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

void pumpEvents()
{
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
    }
}

// Times renderer frames; false when the renderer cannot be set up.
bool timeRenderer(IFFmpegRenderer& renderer, SDL_Window* window, const std::vector<AVFrame*>& frames,
                  std::vector<double>& samples)
{
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoFormat = VFMT_H264;
    params.width = kWidth;
    params.height = kHeight;
    params.frameRate = 60;
    params.enableVsync = false;
    if (!renderer.initialize(&params)) {
        return false;
    }
    for (int i = 0; i < kWarmUp + kFrames; i++) {
        AVFrame* frame = frames[(size_t)i % frames.size()];
        const Clock::time_point start = Clock::now();
        renderer.beginFrame();
        renderer.renderFrame(frame);
        const Clock::time_point end = Clock::now();
        if (i >= kWarmUp) {
            samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        pumpEvents();
    }
    renderer.presentRenderedFrame();
    return true;
}

} // namespace

int main()
{
    setenv("PLVK_ALLOW_SOFTWARE", "1", 0);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    std::vector<AVFrame*> frames;
    for (int n = 0; n < 16; n++) {
        frames.push_back(makeFrame(n));
    }

    std::vector<double> vulkanSamples;
    std::vector<double> sdlSamples;
    std::string sdlBackend = "?";
    // Each renderer goes before its window.
    SDL_Window* vulkanWindow =
        SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_BORDERLESS | SDL_WINDOW_VULKAN);
    bool ready = vulkanWindow != nullptr;
    if (ready) {
        PlVkRenderer vulkan(false, nullptr);
        ready = timeRenderer(vulkan, vulkanWindow, frames, vulkanSamples);
    }
    if (vulkanWindow != nullptr) {
        SDL_DestroyWindow(vulkanWindow);
    }
    if (!ready) {
        fprintf(stderr, "the Vulkan renderer could not be set up\n");
        return 1;
    }
    SDL_Window* sdlWindow = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_BORDERLESS);
    ready = sdlWindow != nullptr;
    if (ready) {
        SdlRenderer sdl;
        ready = timeRenderer(sdl, sdlWindow, frames, sdlSamples);
        SDL_RendererInfo info;
        if (ready && SDL_GetRendererInfo(sdl.sdlRenderer(), &info) == 0) {
            sdlBackend = info.name;
        }
    }
    if (sdlWindow != nullptr) {
        SDL_DestroyWindow(sdlWindow);
    }
    if (!ready) {
        fprintf(stderr, "the SDL renderer could not be set up\n");
        return 1;
    }

    const Figures vulkan = summarise(vulkanSamples);
    const Figures sdl = summarise(sdlSamples);
    printf("1080p render time per frame, %d frames each (beginFrame + renderFrame, presented)\n", kFrames);
    printf("  Vulkan (libplacebo): median %.2f ms, p90 %.2f ms\n", vulkan.medianMs, vulkan.p90Ms);
    printf("  SDL renderer (%s): median %.2f ms, p90 %.2f ms\n", sdlBackend.c_str(), sdl.medianMs, sdl.p90Ms);
    printf("  ratio Vulkan / SDL (medians): %.2f\n", vulkan.medianMs / sdl.medianMs);

    for (AVFrame*& frame : frames) {
        av_frame_free(&frame);
    }
    return 0;
}
