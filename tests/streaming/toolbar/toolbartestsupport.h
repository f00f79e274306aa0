#pragma once

// Shared by the toolbar tests: an overlay slot that keeps what the toolbar
// hands it, and pixel access to ARGB8888 surfaces.

#include "streaming/toolbar/toolbaroverlay.h"

#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace toolbartest {

struct SurfaceFree {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFree>;

// The overlay's toolbar slot as the session's overlay keeps it.
class RecordingSink : public stream_toolbar::ToolbarOverlaySink {
public:
    void setToolbarSurface(SDL_Surface* surface) override
    {
        current.reset(surface);
        ++surfaces;
    }
    void setToolbarPosition(int x, int y) override
    {
        position = {x, y};
        ++moves;
    }

    SurfacePtr current;
    int surfaces = 0;
    int moves = 0;
    std::optional<std::pair<int, int>> position;
};

// 0xAARRGGBB of a pixel of an ARGB8888 surface.
inline uint32_t pixelAt(const SDL_Surface* surface, int x, int y)
{
    const auto* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
    return reinterpret_cast<const uint32_t*>(row)[x];
}

// Whether each channel of `actual` lies within `tolerance` of `expected`.
inline bool near(uint32_t actual, uint32_t expected, int tolerance = 2)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const int a = static_cast<int>((actual >> shift) & 0xff);
        const int e = static_cast<int>((expected >> shift) & 0xff);
        if (a - e > tolerance || e - a > tolerance) {
            return false;
        }
    }
    return true;
}

inline std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%08x", value);
    return text;
}

}
