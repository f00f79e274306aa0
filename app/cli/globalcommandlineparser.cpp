#include "cli/globalcommandlineparser.h"

#include "cli/commandlineparser.h"
#include "platform/programfolder.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

// The first line of the help says what the program the user started does
// without arguments: `kivo` starts the launcher, the stream program started
// by its own name shows this help.
const char kLauncherWithoutArguments[] =
    QT_TRANSLATE_NOOP("CommandLineParser", "Starts Tidewater normally if no arguments are given.");
const char kStreamProgramWithoutArguments[] =
    QT_TRANSLATE_NOOP("CommandLineParser", "Prints this help if no arguments are given.");
const char kActionList[] = QT_TRANSLATE_NOOP("CommandLineParser",
                                             "Available actions:\n"
                                             "  list            List the available apps on a host\n"
                                             "  quit            Quit the currently running app\n"
                                             "  stream          Start streaming an app\n"
                                             "  pair            Pair a new host\n\n"
                                             "See 'tidewater <action> --help' for help of specific action.");

struct ActionWord {
    const char* word;
    GlobalCommandLineParser::LaunchMode mode;
};

// Compared in this order.
constexpr ActionWord kActions[] = {
    {"quit", GlobalCommandLineParser::Quit},
    {"stream", GlobalCommandLineParser::Stream},
    {"pair", GlobalCommandLineParser::Pair},
    {"list", GlobalCommandLineParser::List},
};

// The options and the action argument, without the actions' own options,
// for the program the user started: the first argument names it (kivo
// hands its command lines over to the stream program with its own name).
void describe(CommandLineParser& parser, const QString& program)
{
    const bool streamProgram =
        QFileInfo(program).completeBaseName() == QLatin1String(platform::kStreamProgramName);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.setApplicationDescription(
        QLatin1Char('\n') +
        CommandLineParser::translate(streamProgram ? kStreamProgramWithoutArguments : kLauncherWithoutArguments) +
        QStringLiteral("\n\n") + CommandLineParser::translate(kActionList));
    parser.addPositionalArgument(
        QStringLiteral("action"),
        CommandLineParser::translate(QT_TRANSLATE_NOOP("CommandLineParser", "Action to execute")),
        QStringLiteral("<action>"));
}

}

GlobalCommandLineParser::GlobalCommandLineParser() = default;
GlobalCommandLineParser::~GlobalCommandLineParser() = default;

GlobalCommandLineParser::LaunchMode GlobalCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    describe(parser, args.value(0));

    // Options of the actions are unknown here; each action's own option set
    // checks them.
    parser.parse(args);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        parser.exitOnHelpOrVersion();
        parser.rejectUnknownOptions();
        return Normal;
    }

    for (const QString& argument : positional) {
        const QString word = argument.toLower();
        for (const ActionWord& action : kActions) {
            if (word == QLatin1String(action.word)) {
                return action.mode;
            }
        }
    }
    parser.failWithUsage(CommandLineParser::translate(QT_TRANSLATE_NOOP("CommandLineParser", "Invalid action")));
}

void GlobalCommandLineParser::showHelpAndExit()
{
    CommandLineParser parser;
    describe(parser, QCoreApplication::arguments().value(0));
    CommandLineParser::displayHelpAndExit(parser.helpText());
}
