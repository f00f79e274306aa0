// The stream utilities: the letterbox rule, coordinates and the desktop switch.

#include "streaming/streamutils.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

// Checks the stream helpers against fixed tables: fitting a source rectangle inside a destination
// (letterboxing), converting pixels to normalized device coordinates, reading the
// HAS_DESKTOP_ENVIRONMENT variable, and display queries made with no video subsystem. Each table
// row runs in a loop, and a failure prints that row's inputs and result.
TEST(StreamUtils, LetterboxRect)
{
    struct BoxCase {
        SDL_Rect source, destination, expected;
    };
    // Traced: 1280x720 into 1920x1200 scales by width to 1920x1080 and centres it at y =
    // (1200-1080)/2 = 60. For 1920x1080 into 1000x1000 the height is 562.5, which the table
    // expects as 563 at y 218, so this row fixes how both values round.
    const BoxCase cases[] = {
        {{0, 0, 1280, 720}, {0, 0, 1920, 1200}, {0, 60, 1920, 1080}},
        {{0, 0, 1920, 1080}, {0, 0, 1000, 1000}, {0, 218, 1000, 563}},
        {{0, 0, 1440, 1080}, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        // An offset destination keeps its offset.
        {{0, 0, 1280, 720}, {100, 50, 800, 600}, {100, 125, 800, 450}},
    };
    for (const BoxCase& c : cases) {
        // letterboxRect overwrites its second argument, so the destination is copied first and the
        // table entry stays unchanged.
        SDL_Rect result = c.destination;
        letterboxRect(c.source, &result);
        EXPECT_TRUE(SDL_RectEquals(&result, &c.expected))
            << c.source.w << "x" << c.source.h << " in " << c.destination.w << "x" << c.destination.h << ": got "
            << result.x << "," << result.y << " " << result.w << "x" << result.h;
    }
}

TEST(StreamUtils, PixelsToNdc)
{
    SDL_FRect whole{0, 0, 1920, 1080};
    pixelsToNdc(&whole, 1920, 1080);
    EXPECT_FLOAT_EQ(whole.x, -1.0f);
    EXPECT_FLOAT_EQ(whole.y, -1.0f);
    EXPECT_FLOAT_EQ(whole.w, 2.0f);
    EXPECT_FLOAT_EQ(whole.h, 2.0f);

    SDL_Rect corner{960, 810, 480, 270};
    SDL_FRect out;
    // Traced: x = 960/1920*2-1 = 0, y = 810/1080*2-1 = 0.5, w = 480/1920*2 = 0.5, h = 270/1080*2 =
    // 0.5.
    pixelsToNdc(&corner, &out, 1920, 1080);
    EXPECT_FLOAT_EQ(out.x, 0.0f);
    EXPECT_FLOAT_EQ(out.y, 0.5f) << "y grows downwards, as in pixels";
    EXPECT_FLOAT_EQ(out.w, 0.5f);
    EXPECT_FLOAT_EQ(out.h, 0.5f);
}

TEST(StreamUtils, HasDesktopEnvironment)
{
    struct EnvCase {
        const char* value;
        bool expected;
    };
    // An unset variable is expected to mean a desktop is present. Among set values only "1" and
    // "7" pass, so "0", "no", an empty string and "1x" all read as no desktop.
    const EnvCase cases[] = {{nullptr, true}, {"0", false}, {"no", false}, {"1", true},
                             {"7", true},     {"", false},  {"1x", false}};
    for (const EnvCase& c : cases) {
        if (c.value == nullptr) {
            unsetenv("HAS_DESKTOP_ENVIRONMENT");
        } else {
            setenv("HAS_DESKTOP_ENVIRONMENT", c.value, 1);
        }
        EXPECT_EQ(hasDesktopEnvironment(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // The variable is cleared afterwards so the last value, "1x", does not carry into later tests.
    unsetenv("HAS_DESKTOP_ENVIRONMENT");
}

TEST(StreamUtils, WindowFlagsAndDisplayQueries)
{
    EXPECT_EQ(extraSdlWindowFlags(), 0x10000000u);

    // Without a video subsystem every display query fails safely.
    SDL_DisplayMode mode;
    SDL_Rect bounds;
    EXPECT_FALSE(nativeDisplayMode(5, &mode, &bounds));
    EXPECT_EQ(windowDisplayHz(nullptr), 60);
}

}
