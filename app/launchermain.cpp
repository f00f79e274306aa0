// The launcher's entry: libkivo-launcher.so, which the `kivo` executable's
// first stage (launcherstart.cpp) loads once the launcher window is up. It
// links none of the stream's media libraries; the first stage hands every
// command line with arguments to kivo-stream before it loads this library.

#include "launcherstart.h"
#include "platform/executable.h"
#include "programsetup.h"

#include <QDebug>
#include <QFile>

extern "C" __attribute__((visibility("default"))) int kivo_launcher_main(int argc, char* argv[], LauncherStart* start)
{
    if (argc > 1) {
        return platform::execStreamProgram(argv);
    }
    const bool portable = programsetup::setIdentityAndDataPaths(QFile::decodeName(start->logDirectory.c_str()));
    programsetup::Options options;
    // As the process started, before the first stage opened the display.
    options.handles = start->handles;
    options.crashDumpHandlerInstalled = start->crashDumpHandlerInstalled;
    programsetup::Program program;
    if (const std::optional<int> ended = programsetup::setUp(argc, argv, portable, options, program)) {
        return *ended;
    }
    return programsetup::runMode(program, [start](GlobalCommandLineParser::LaunchMode mode, QGuiApplication& app) {
        if (mode != GlobalCommandLineParser::Normal) {
            qCritical() << "This program runs the launcher only";
            return 1;
        }
        return programsetup::runLauncher(app, start);
    });
}
