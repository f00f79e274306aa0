#pragma once

// The start-up and shut-down both programs share: kivo-stream's entry
// (streammain.cpp) and the launcher library's (launchermain.cpp), which the
// `kivo` executable's first stage loads (launcherstart.cpp). Nothing of the
// launcher itself: kivo-stream holds none of it. The
// application's identity and data paths, logging, crash dumps and reports,
// SDL's hints and timer, the GUI application, the mode the command line
// chooses, and the order in which it all ends. Main thread, in this order:
// setIdentityAndDataPaths, setUp, then runMode or shutDown.

#include "cli/globalcommandlineparser.h"
#include "platform/stdhandles.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

class QGuiApplication;

namespace programsetup {

// Tells SDL the program has its own entry point, registers the meta types,
// sets the application's identity and portable mode (settings in the current
// directory when "portable.dat" is there), initialises the data paths (with
// `logDirectory` when the first stage chose it already) and the UI toolkit's
// backend. Returns whether portable mode is on.
bool setIdentityAndDataPaths(const QString& logDirectory = QString());

// What differs between the two programs' set-up.
struct Options {
    // The standard handles as the process started.
    platform::StdHandleState handles;
    // Installs the crash dump handler into the log directory: the stream
    // program's. Null in the launcher library: kivo's first stage installed
    // the handler before it loaded the library, which holds no copy of it.
    bool (*installCrashDumpHandler)(const std::string& directory) = nullptr;
    // Log handlers of the program's own beside Qt's and SDL's (FFmpeg's in
    // the stream program); may be null.
    void (*installMoreLogHandlers)() = nullptr;
    // The launcher's (null in the stream program): called without arguments,
    // once SDL has started, to have the launcher's design compiled on a worker
    // while the rest of the start-up runs when it is to be compiled at run
    // time (the bridge's KIVO_UI_INTERPRET_DESIGNS).
    void (*prepareLauncherDesign)() = nullptr;
};

// The running program, between set-up and shut-down.
struct Program {
    QGuiApplication* app = nullptr;
    bool crashReporting = false;
};

// Logging (to a private file when standard error was closed), crash dumps and
// reports, the diagnostic event, old logs, proxies, SDL's hints and timer,
// the GUI application and the parent's console. Returns an exit code when the
// run ends here (a diagnostic-only run, SDL's timer failing); otherwise
// nothing, with `program` set up.
std::optional<int> setUp(int& argc, char* argv[], bool portable, const Options& options, Program& program);

using ModeRunner = std::function<int(GlobalCommandLineParser::LaunchMode, QGuiApplication&)>;

// Lets the command line choose the mode (the parser may end the process), does
// the set-up every mode needs (preferences and translations, the client
// identity, the window icon), runs the mode with `runMode` and shuts down.
// Returns the mode's exit code.
int runMode(Program& program, const ModeRunner& runMode);

// Waits for the thread pools and the log, destroys the application and closes
// crash reporting; returns `exitCode`.
int shutDown(Program& program, int exitCode);

}
