#pragma once

// Window tests of the renderers on a private Xvfb server: one server and one
// SDL video subsystem for every test of a program, and a fresh borderless
// window (with `ExtraWindowFlags`) for each test. SDL is never shut down:
// unloading its X11 libraries leaves their allocations unreachable.

#include "streaming/video/decoder.h"

#include "support/xvfb.h"

#include <QImage>
#include <QTemporaryDir>

#include <SDL.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace videotest {

template <Uint32 ExtraWindowFlags> class SdlWindowFixture : public ::testing::Test {
protected:
    static constexpr int kWindowWidth = 800;
    static constexpr int kWindowHeight = 600;

    static void SetUpTestSuite()
    {
        server = new testx::XvfbServer();
        setupError = testx::startDisplay(*server, x);
        if (!setupError.empty()) {
            return;
        }
        setenv("DISPLAY", server->display().toLocal8Bit().constData(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // The software renderer: Xvfb has no GPU.
        setenv("SDL_RENDER_DRIVER", "software", 1);
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            setupError = std::string("SDL_Init: ") + SDL_GetError();
        }
    }

    static void TearDownTestSuite()
    {
        x.reset();
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(setupError.empty()) << setupError;
        window = SDL_CreateWindow("stream", 0, 0, kWindowWidth, kWindowHeight,
                                  SDL_WINDOW_BORDERLESS | ExtraWindowFlags);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ASSERT_TRUE(directory.isValid());
    }

    void TearDown() override
    {
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // Pumps SDL's events for `ms`, rendering on user event 0 through `draw`
    // when there is one.
    static void pump(int ms, const std::function<void()>& draw = nullptr)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            SDL_Event event;
            while (SDL_WaitEventTimeout(&event, 10)) {
                if (event.type == SDL_USEREVENT && event.user.code == 0 && draw) {
                    draw();
                }
            }
        }
    }

    // The server's screen, saved under `name` in the test's directory.
    std::optional<QImage> shot(const char* name)
    {
        return testx::screenshot(server->display(), directory.filePath(QString::fromLatin1(name)));
    }

    // Software decoding into the test's window.
    DECODER_PARAMETERS params(int format, int width, int height, bool vsync = true)
    {
        DECODER_PARAMETERS p{};
        p.window = window;
        p.videoDecoderSelection = VDS_FORCE_SOFTWARE;
        p.videoFormat = format;
        p.width = width;
        p.height = height;
        p.frameRate = 30;
        p.enableVsync = vsync;
        return p;
    }

    static inline testx::XvfbServer* server = nullptr;
    static inline std::unique_ptr<testx::XClient> x;
    static inline std::string setupError;
    SDL_Window* window = nullptr;
    QTemporaryDir directory;
};

}   // namespace videotest
