#pragma once

#include <QStringList>

// Reads the first action word of the command line and tells the entry point
// which mode to run. Help, version and usage errors without an action word end
// the process; with one, they are left to that action's option set.
class GlobalCommandLineParser {
public:
    enum LaunchMode {
        Normal, // the launcher
        Stream,
        Quit,
        Pair,
        List,
    };

    GlobalCommandLineParser();
    virtual ~GlobalCommandLineParser();

    LaunchMode parse(const QStringList& args);

    // Shows the help `--help` shows and ends the process with its exit code
    // (0). The help says what the program the user started does without
    // arguments: `kivo` starts the launcher, the stream program shows this
    // help. Main thread.
    [[noreturn]] static void showHelpAndExit();
};
