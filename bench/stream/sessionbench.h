#pragma once

// What the benchmarks that play whole stream sessions in their own process
// (against the fake host, on an X display) share.

#include "cli/launchertestutil.h"
#include "settings/streamingpreferences.h"
// After the preferences: the decoder's selection macros would rename their enumerators.
#include "streaming/video/decoder.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace sessionbench {

// Before the application object: a settings store of the process's own in
// `dir`, SDL on X11 without sound, Qt off screen unless told otherwise.
inline void prepareProcess(const QTemporaryDir& dir, const QString& application)
{
    useTestSettings(dir, application);
    qputenv("SDL_VIDEODRIVER", "x11");
    qputenv("SDL_AUDIODRIVER", "dummy");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

// False, with a word on standard error, when there is no X display.
inline bool haveDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        fprintf(stderr, "needs an X display (xvfb-run)\n");
        return false;
    }
    return true;
}

// A windowed H.264 stream decoded in software, without V-sync or pacing.
inline void softwareStreamPreferences(StreamingPreferences& prefs, int width, int height, int fps, int bitrateKbps)
{
    prefs.width = width;
    prefs.height = height;
    prefs.fps = fps;
    prefs.bitrateKbps = bitrateKbps;
    prefs.windowMode = StreamingPreferences::WM_WINDOWED;
    prefs.videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
    // The decoder's own selection value (the preferences' enum has the same).
    prefs.videoDecoderSelection = static_cast<StreamingPreferences::VideoDecoderSelection>(VDS_FORCE_SOFTWARE);
    prefs.enableVsync = false;
    prefs.framePacing = false;
}

// The value at fraction `p` of the sorted values (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

}
