/*
 * Implements the shared parser helpers: the define* calls add toolkit options with translated
 * descriptions and record each choice list, the *Value calls read values back after the toolkit's
 * parse and end the process on bad input, and the display calls route help, version and errors to
 * the prompt dialog and the console. Every ending goes through endProcess, so nothing after a
 * failing check runs. The constructor's translator must be installed before any define* call,
 * because descriptions are translated as the options are added.
 */
#include "cli/commandlineparser.h"

#include "platform/stdhandles.h"
#include "streaming/promptlauncher.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <cstdlib>

namespace {

// Translation context of every key here. It matches the context named in each QT_TRANSLATE_NOOP,
// which only marks a key for extraction and does not translate it.
constexpr char kContext[] = "CommandLineParser";
constexpr char kCatalogue[] = ":/languages/stream_recovery_ko";
// Environment variable read by displayText and shouldShowGuiMessageBoxes; when it is set, no
// dialog is shown.
constexpr char kNoGuiMessageBoxes[] = "QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES";

[[noreturn]] void endProcess(int exitCode)
{
    // std::exit runs static destructors and atexit handlers but does not unwind the stack, so the
    // parser's destructor, and with it the translator's removal, never runs.
    std::exit(exitCode);
}

}

CommandLineParser::CommandLineParser()
{
    // A missing catalogue is not reported: the texts then stay in English.
    if (m_translator.load(QString::fromLatin1(kCatalogue))) {
        QCoreApplication::installTranslator(&m_translator);
    }
}

CommandLineParser::~CommandLineParser()
{
    QCoreApplication::removeTranslator(&m_translator);
}

QString CommandLineParser::translate(const char* key)
{
    return QCoreApplication::translate(kContext, key);
}

void CommandLineParser::defineEnumArgument(const QString& name, const char* descriptionKey,
                                           const QStringList& choices)
{
    const QString description = translate(QT_TRANSLATE_NOOP("CommandLineParser", "Select %1: %2."))
                                    .arg(translate(descriptionKey), choices.join(QLatin1Char('/')));
    // The option name doubles as its value name in the help text. Inserting again under the same
    // name replaces the stored choice list.
    addOption(QCommandLineOption(name, description, name));
    m_choices.insert(name, choices);
}

void CommandLineParser::defineSwitch(const QString& name, const char* descriptionKey)
{
    addOption(QCommandLineOption(
        name, translate(QT_TRANSLATE_NOOP("CommandLineParser", "Use %1.")).arg(translate(descriptionKey))));
}

void CommandLineParser::defineOnOffSwitch(const QString& name, const char* descriptionKey)
{
    defineSwitch(name, descriptionKey);
    addOption(QCommandLineOption(
        QStringLiteral("no-") + name,
        translate(QT_TRANSLATE_NOOP("CommandLineParser", "Do not use %1.")).arg(translate(descriptionKey))));
}

void CommandLineParser::defineValueArgument(const QString& name, const char* descriptionKey)
{
    addOption(QCommandLineOption(
        name, translate(QT_TRANSLATE_NOOP("CommandLineParser", "Specify %1 to use.")).arg(translate(descriptionKey)),
        name));
}

QString CommandLineParser::enumArgumentValue(const QString& name)
{
    const QString chosen = value(name);
    // An option without defined choices gets an empty list, so any value fails. Example: with
    // choices {"auto","hevc"}, the value "HEVC" passes and is returned as "HEVC".
    for (const QString& choice : m_choices.value(name)) {
        if (choice.compare(chosen, Qt::CaseInsensitive) == 0) {
            return chosen;
        }
    }
    failWithUsage(translate(QT_TRANSLATE_NOOP("CommandLineParser", "Invalid %1 choice: %2")).arg(name, chosen));
}

int CommandLineParser::intArgumentValue(const QString& name)
{
    const QString text = value(name);
    bool ok = false;
    // Base 10 and nothing else in the value: "12" gives 12, while "12px" or an empty value leaves
    // ok false.
    const int number = text.toInt(&ok, 10);
    if (!ok) {
        failWithUsage(translate(QT_TRANSLATE_NOOP("CommandLineParser", "Invalid %1 value: %2")).arg(name, text));
    }
    return number;
}

QSize CommandLineParser::sizeArgumentValue(const QString& name)
{
    // Built once, on the first call. The anchors require the whole value to match: "1920x1080" and
    // "1920X1080" match, "1920x1080p" does not.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString text = value(name);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        failWithUsage(translate(QT_TRANSLATE_NOOP("CommandLineParser", "Invalid %1 format: %2")).arg(name, text));
    }
    // toInt() gives 0 for a number that does not fit.
    return QSize(match.captured(1).toInt(), match.captured(2).toInt());
}

bool CommandLineParser::onOffSwitchValue(const QString& name, bool defaultValue) const
{
    const QString offName = QStringLiteral("no-") + name;
    bool result = defaultValue;
    // optionNames() lists the options in command-line order, repeats included, so the last one
    // wins: "--hdr --no-hdr" gives false and "--no-hdr --hdr" gives true.
    for (const QString& given : optionNames()) {
        if (given == name) {
            result = true;
        } else if (given == offName) {
            result = false;
        }
    }
    return result;
}

void CommandLineParser::exitOnHelpOrVersion()
{
    // "help-all" is offered by the toolkit's help option; it shows the same help.
    if (isSet(QStringLiteral("help")) || isSet(QStringLiteral("help-all"))) {
        displayHelpAndExit(helpText());
    }
    if (isSet(QStringLiteral("version"))) {
        displayVersionAndExit();
    }
}

void CommandLineParser::rejectUnknownOptions()
{
    const QStringList unknown = unknownOptionNames();
    if (!unknown.isEmpty()) {
        failWithUsage(translate(QT_TRANSLATE_NOOP("CommandLineParser", "Unknown options: %1"))
                          .arg(unknown.join(QStringLiteral(", "))));
    }
}

void CommandLineParser::failWithUsage(const QString& message)
{
    displayText(message + QStringLiteral("\n\n") + helpText(), true);
    endProcess(1);
}

void CommandLineParser::displayHelpAndExit(const QString& text)
{
    displayText(text, false);
    endProcess(0);
}

void CommandLineParser::displayVersionAndExit()
{
    const QString text = QCoreApplication::applicationName() + QLatin1Char(' ')
                         + QCoreApplication::applicationVersion();
    bool shown = false;
    // The dialog is tried only when no console is likely to show the text. If the dialog cannot
    // run or does not exit normally, the version goes to standard output instead.
    if (shouldShowGuiMessageBoxes()) {
        shown = showDialog(translate(QT_TRANSLATE_NOOP("CommandLineParser", "Version information")), text, false);
    }
    if (!shown) {
        printToConsole(text, stdout);
    }
    endProcess(0);
}

void CommandLineParser::displayText(const QString& text, bool error)
{
    // Unlike the version path, this does not check for a console before showing the dialog, and it
    // prints the text in either case.
    if (!qEnvironmentVariableIsSet(kNoGuiMessageBoxes)) {
        const QString title = error ? translate(QT_TRANSLATE_NOOP("CommandLineParser", "Command line error"))
                                    : translate(QT_TRANSLATE_NOOP("CommandLineParser", "Command line help"));
        showDialog(title, text, true);
    }
    printToConsole(text, error ? stderr : stdout);
}

bool CommandLineParser::showDialog(const QString& title, const QString& text, bool scrollable)
{
    QProcess prompt;
    launchStreamRecoveryPrompt(&prompt, title, text, translate(QT_TRANSLATE_NOOP("CommandLineParser", "OK")),
                               QString(), nullptr, false, scrollable);
    // waitForFinished(-1) blocks, with no time limit, until the prompt closes.
    return prompt.waitForFinished(-1) && prompt.exitStatus() == QProcess::NormalExit;
}

bool CommandLineParser::shouldShowGuiMessageBoxes()
{
    return !platform::hasConsoleWindow() && !qEnvironmentVariableIsSet(kNoGuiMessageBoxes)
           && !platform::startedWithStandardHandles();
}

void CommandLineParser::printToConsole(const QString& text, FILE* stream)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.endsWith('\n')) {
        bytes.append('\n');
    }
    // Terminals here take UTF-8 like any redirected stream.
    fflush(stream);
    // fwrite writes the UTF-8 bytes without any conversion. The earlier flush sends out anything
    // the stream already held, and the later one gets the text out at once, before the process
    // ends.
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
}
