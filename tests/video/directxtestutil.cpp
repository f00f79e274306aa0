/*
 * Provides the fixture and helpers shared by the Direct3D renderer tests. SetUp clears the
 * environment variables that steer the renderers, starts SDL video and events on the offscreen
 * driver, resets the emulation and opens a 1920 x 1080 window. It then writes the shader files
 * into a temporary directory, makes that directory current, and builds an overlay controller from
 * a real font. TearDown undoes those steps in reverse and then checks that the emulation reports
 * no live interface objects. The free helpers build frames, surfaces and expectations, and
 * ScopedEnv swaps one environment variable for the lifetime of the object.
 */
#include "directxtestutil.h"

#include <QDir>
#include <QFile>

#include <stdlib.h>

namespace dxtest {

namespace {

// SetUp turns every name here into a file in the temporary data directory.
const char* const kShaderFiles[] = {
    "d3d11_vertex.fxc",        "d3d11_overlay_pixel.fxc", "d3d11_genyuv_pixel.fxc", "d3d11_bt601lim_pixel.fxc",
    "d3d11_bt2020lim_pixel.fxc", "d3d11_ayuv_pixel.fxc",  "d3d11_y410_pixel.fxc",
};

// Variables that change the renderers' choices; no test inherits them.
const char* const kRendererEnv[] = {
    "D3D11VA_ENABLED", "D3D11VA_FORCE_BIND", "D3D11VA_FORCE_FENCE", "DXVA2_ENABLED", "DXVA2_QUIRK_FLAGS",
    "DXVA2_DISABLE_DECODER_BLACKLIST",
};

}

void DirectXTest::SetUp()
{
    // These are cleared before each test so that a variable left by the shell or by an earlier
    // test cannot change the path a renderer takes; tests that need one set it through ScopedEnv.
    for (const char* name : kRendererEnv) {
        unsetenv(name);
    }
    // The offscreen driver lets windows be created without a display, and it must be set before
    // SDL_InitSubSystem reads it.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    // The emulation is reset after SDL is up and before the window opens, so the script, failures
    // and call records of an earlier test do not carry over.
    emu().reset();
    openWindow(1920, 1080);

    // The shader "byte code" is each file's own name, so a test can tell
    // which program is bound. Data files are found in the current directory.
    ASSERT_TRUE(m_dataDir.isValid());
    for (const char* name : kShaderFiles) {
        QFile file(m_dataDir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    // The current directory is saved so TearDown can return to it; the temporary directory itself
    // is removed when the fixture is destroyed.
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(m_dataDir.path());

    // The controller is given the bytes of a real font, so a missing font stops SetUp through the
    // assertion and the test fails.
    QFile font("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    ASSERT_TRUE(font.open(QIODevice::ReadOnly));
    m_overlay = std::make_unique<Overlay::OverlayController>(font.readAll(), QByteArray());
}

void DirectXTest::TearDown()
{
    // The controller is destroyed before the live-object check, so anything it still holds has
    // been released by then.
    m_overlay.reset();
    QDir::setCurrent(m_previousDir);
    if (m_window != nullptr) {
        SDL_DestroyWindow(m_window);
    }
    // Events left in the queue by this test are dropped, so takeEvents in the next test counts
    // only that test's events.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    // Every renderer the test made has gone out of scope by now, so a nonzero count is reported as
    // an object that outlived its renderer.
    EXPECT_EQ(platform::DxEmulation::liveObjects(), 0) << "interface objects outlived the renderer";
    // The count is read first, because the reset clears the emulation state.
    emu().reset();
}

void DirectXTest::openWindow(int width, int height, uint32_t flags)
{
    // Only one window is kept, and the old one is destroyed so that repeated calls do not leak
    // windows.
    if (m_window != nullptr) {
        SDL_DestroyWindow(m_window);
    }
    m_window = SDL_CreateWindow("stream", 0, 0, width, height, flags);
    ASSERT_NE(m_window, nullptr) << SDL_GetError();
}

DECODER_PARAMETERS DirectXTest::params(int videoFormat, int width, int height, bool vsync)
{
    // The struct is value-initialised, so every field not set below is zero.
    DECODER_PARAMETERS p{};
    p.window = m_window;
    p.videoFormat = videoFormat;
    p.width = width;
    p.height = height;
    p.frameRate = 60;
    p.enableVsync = vsync;
    return p;
}

void DirectXTest::showAllOverlays(uint32_t toolbarArgb)
{
    m_overlay->setToolbarSurface(solidSurface(100, 50, toolbarArgb));
    m_overlay->enableSlot(Overlay::SlotStatistics, true);
    m_overlay->setSlotText(Overlay::SlotStatistics, "statistics");
    m_overlay->enableSlot(Overlay::SlotNotice, true);
    m_overlay->setSlotText(Overlay::SlotNotice, "notice");
}

int DirectXTest::takeEvents(uint32_t type)
{
    // SDL_PumpEvents runs first so that events raised by the window system are queued before they
    // are counted.
    SDL_PumpEvents();
    SDL_Event events[16];
    // This removes at most 16 events whose type matches exactly. It returns the number removed, or
    // a negative value if SDL reports an error.
    return SDL_PeepEvents(events, 16, SDL_GETEVENT, type, type);
}

AVFrame* makeFrame(AVColorSpace space, AVColorRange range, AVColorTransferCharacteristic trc,
                   AVColorPrimaries primaries, AVChromaLocation chroma)
{
    // The frame carries colour metadata only and has no picture buffers.
    AVFrame* frame = av_frame_alloc();
    frame->colorspace = space;
    frame->color_range = range;
    frame->color_trc = trc;
    frame->color_primaries = primaries;
    frame->chroma_location = chroma;
    return frame;
}

void expectFloatsNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                      const std::string& what)
{
    // A size mismatch stops the comparison, because the loop would otherwise index past the
    // shorter vector.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
    }
}

std::vector<int64_t> argsOf(const std::vector<platform::DxCall>& calls, size_t arg)
{
    std::vector<int64_t> values;
    for (const platform::DxCall& call : calls) {
        // The result holds one value per call, in call order; for example, argument 0 of three
        // PresentEx calls gives their three flag values.
        values.push_back(call.arg(arg));
    }
    return values;
}

SDL_Surface* solidSurface(int width, int height, uint32_t argb)
{
    // With ARGB8888 the argb value is written as a native pixel. For example, 0x80FF0000 becomes
    // the bytes 00 00 FF 80 in little-endian memory, which the overlay test checks.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(surface, nullptr, argb);
    return surface;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name)
{
    // The previous value is copied into a std::string here, because the pointer from getenv may
    // not stay valid after setenv.
    const char* previous = getenv(name);
    m_had = previous != nullptr;
    // m_had separates an unset variable from one set to an empty value, so the destructor can
    // restore either state exactly.
    m_previous = m_had ? previous : "";
    setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had) {
        setenv(m_name.c_str(), m_previous.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

}
