#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class StreamingPreferences;

// The option sets of the command-line actions. Each parse() reads the whole
// argument list (the action word is taken as the first positional argument,
// the host as the second) and either returns with the members set or ends the
// process: help and version with exit code 0, any error with its message and
// the action's help, exit code 1.

class ListCommandLineParser {
public:
    virtual ~ListCommandLineParser() = default;

    void parse(const QStringList& args);
    QString hostArgument() const { return m_host; }
    bool wantsCsvOutput() const { return m_csv; }
    bool wantsVerboseOutput() const { return m_verbose; }

private:
    QString m_host;
    bool m_csv = false;
    bool m_verbose = false;
};

class PairCommandLineParser {
public:
    virtual ~PairCommandLineParser() = default;

    void parse(const QStringList& args);
    QString hostArgument() const { return m_host; }
    // Empty when no PIN was given.
    QString pinArgument() const { return m_pin; }

private:
    QString m_host;
    QString m_pin;
};

class QuitCommandLineParser {
public:
    virtual ~QuitCommandLineParser() = default;

    void parse(const QStringList& args);
    QString hostArgument() const { return m_host; }

private:
    QString m_host;
};

// Besides the host and the app, writes the stream options straight into the
// given preferences: no change signal is emitted and nothing is saved. A
// property no option names keeps its value.
class StreamCommandLineParser {
public:
    StreamCommandLineParser();
    virtual ~StreamCommandLineParser() = default;

    void parse(const QStringList& args, StreamingPreferences* preferences);
    QString hostArgument() const { return m_host; }
    QString appArgument() const { return m_app; }

private:
    QString m_host;
    QString m_app;
    // Choice word -> enumeration value of StreamingPreferences.
    QMap<QString, int> m_windowModes;
    QMap<QString, int> m_audioConfigs;
    QMap<QString, int> m_videoCodecs;
    QMap<QString, int> m_videoDecoders;
    QMap<QString, int> m_captureSysKeysModes;
};
