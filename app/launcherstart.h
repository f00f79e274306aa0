#pragma once

// What the first stage of the launcher program (launcherstart.cpp, the
// `kivo` executable) hands to the rest of the launcher, which it loads from
// the library beside it (main.cpp built as libkivo-launcher.so).

#include <memory>
#include <string>
#include <vector>

namespace kivo_launcher {
class KiVoWindow;
}

struct LauncherStart {
    // The launcher window, shown and drawn once; null when the first stage
    // put up none (a command line with arguments, no display).
    std::shared_ptr<kivo_launcher::KiVoWindow> window;
    // What the toolkit reported while the window came up, for the log.
    std::vector<std::string> toolkitMessages;
    // Why there is no window, when building or showing it failed.
    std::string windowError;
};

inline constexpr char kLauncherLibraryName[] = "libkivo-launcher.so";
inline constexpr char kLauncherEntryName[] = "kivo_launcher_main";

// The launcher library's entry point: the program's `main` with what the
// first stage did.
extern "C" int kivo_launcher_main(int argc, char* argv[], LauncherStart* start);
