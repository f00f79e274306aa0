/*
 * Runs the decoder probe headlessly: SDL's video subsystem is started, SystemProperties opens a
 * test window with the extra SDL window flags and runs Session::probeDecoderSupport on it, video
 * is shut down, and the formatted result goes to standard output.
 */
#include "streaming/decodertest.h"

#include "shell/systemproperties.h"
#include "streaming/session.h"
#include "streaming/streamutils.h"

#include <SDL.h>

#include <cstdio>

int runDecoderTest()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return 1;
    }
    const auto probe = [](void* window) {
        SystemProperties::DecoderSupport support;
        Session::probeDecoderSupport(static_cast<SDL_Window*>(window), support.hardwareAcceleration,
                                     support.rendererNeedsFullScreen, support.hdr, support.maximumResolution);
        return support;
    };
    const SystemProperties::DecoderSupport support = SystemProperties::probeOnTestWindow(probe, extraSdlWindowFlags());
    // Video is shut down as soon as the probe returns; formatting and output need no SDL.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    const QByteArray line = SystemProperties::formatDecoderSupport(support);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // The flush puts the result out before the exit code is returned.
    std::fflush(stdout);
    return 0;
}
