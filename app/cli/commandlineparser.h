#pragma once

#include <QCommandLineParser>
#include <QMap>
#include <QSize>
#include <QStringList>
#include <QTranslator>

#include <cstdio>

// The toolkit's command-line parser with the helpers every option set of the
// program is written with: options described from a translated key, choice,
// integer, size and on/off values, and help, version and usage errors shown in
// the prompt dialog and on the console.
//
// While it lives, the Korean catalogue ":/languages/stream_recovery_ko" is
// installed in the application, so descriptions, messages and the toolkit's
// own help words appear in Korean. One instance lives on the stack of one
// parse, on the main thread. Operations that "end the process" call exit() at
// once: no event loop runs and the entry point's shut-down is skipped.
class CommandLineParser : public QCommandLineParser {
public:
    CommandLineParser();
    ~CommandLineParser();

    // Description keys are untranslated texts of the "CommandLineParser"
    // translation context; each operation translates them.

    // An option with a value among `choices`, described "Select %1: %2.".
    void defineEnumArgument(const QString& name, const char* descriptionKey, const QStringList& choices);
    // An option without a value, described "Use %1.".
    void defineSwitch(const QString& name, const char* descriptionKey);
    // `name` ("Use %1.") and its twin "no-" + `name` ("Do not use %1."), both
    // without a value.
    void defineOnOffSwitch(const QString& name, const char* descriptionKey);
    // An option with a value, described "Specify %1 to use.".
    void defineValueArgument(const QString& name, const char* descriptionKey);

    // The option's value, unchanged, when it is one of the choices defined for
    // it (compared without case); otherwise ends the process with a usage error.
    QString enumArgumentValue(const QString& name);
    // The option's value as a decimal integer; otherwise a usage error.
    int intArgumentValue(const QString& name);
    // The option's value as <width>x<height> (either case of x); otherwise a
    // usage error. A number too large for an int reads as 0.
    QSize sizeArgumentValue(const QString& name);
    // The last of `name` and "no-" + `name` given on the command line decides
    // (true for `name`); neither given gives `defaultValue`.
    bool onOffSwitchValue(const QString& name, bool defaultValue) const;

    // Shows the help (also for "help-all") or the version and ends the process
    // when one was asked for; otherwise returns.
    void exitOnHelpOrVersion();
    // Ends the process with a usage error when the parse met unknown options.
    void rejectUnknownOptions();

    // Shows `message`, a blank line and the help text as an error; exit code 1.
    [[noreturn]] void failWithUsage(const QString& message);
    // Shows `text` as help; exit code 0.
    [[noreturn]] static void displayHelpAndExit(const QString& text);
    // Shows the application name and version; exit code 0.
    [[noreturn]] static void displayVersionAndExit();

    // Shows `text` in the prompt dialog unless
    // QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES is set, then prints it on
    // standard error (`error`) or standard output.
    static void displayText(const QString& text, bool error);
    // Runs the prompt process with one "OK" button and waits for it. True when
    // it ran and exited normally, whatever its exit code.
    static bool showDialog(const QString& title, const QString& text, bool scrollable);
    // True only without a console window, without the environment switch and
    // without standard handles handed over at start.
    static bool shouldShowGuiMessageBoxes();
    // Writes `text` with a final line feed as UTF-8 and flushes.
    static void printToConsole(const QString& text, FILE* stream);
    // `key` translated in the "CommandLineParser" context.
    static QString translate(const char* key);

private:
    QMap<QString, QStringList> m_choices;
    QTranslator m_translator;
};
