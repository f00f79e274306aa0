#pragma once

// What the first stage of the launcher program (launcherstart.cpp, the
// `kivo` executable) hands to the rest of the launcher, which it loads from
// the library beside it (launchermain.cpp, libkivo-launcher.so).

#include "platform/stdhandles.h"

#include <cstring>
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
    // The standard handles as the process started, recorded before the first
    // stage opened the display; the closed ones were then put on the null
    // device, so that no file or connection opened later takes their numbers.
    platform::StdHandleState handles;
    // The log directory (the current directory in portable mode, else the
    // user's private temporary folder); empty when none could be made.
    std::string logDirectory;
    // The crash dump handler, writing into `logDirectory`, is in place.
    bool crashDumpHandlerInstalled = false;
};

// Whether a command line is the launcher's: no arguments, or only the end
// of the options ("--", which names neither an option nor an action). Every
// other command line is the stream program's, even one that turns out to
// name no action: that program's parser answers it (help, version, usage
// error). Usable before anything is loaded.
inline bool isLauncherCommandLine(int argc, char* argv[])
{
    return argc <= 1 || (argc == 2 && std::strcmp(argv[1], "--") == 0);
}

inline constexpr char kLauncherLibraryName[] = "libkivo-launcher.so";
inline constexpr char kLauncherEntryName[] = "kivo_launcher_main";

// The launcher library's entry point: the program's `main` with what the
// first stage did.
extern "C" int kivo_launcher_main(int argc, char* argv[], LauncherStart* start);
