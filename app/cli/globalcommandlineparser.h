#pragma once

#include <QStringList>

// Reads the first action word of the command line and tells the entry point
// which mode to run. Help, version and usage errors end the process.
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
};
