#include "cli/globalcommandlineparser.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

const char kDescription[] =
    "\nStarts Tidewater normally if no arguments are given.\n\n"
    "Available actions:\n"
    "  list            List the available apps on a host\n"
    "  quit            Quit the currently running app\n"
    "  stream          Start streaming an app\n"
    "  pair            Pair a new host\n\n"
    "See 'tidewater <action> --help' for help of specific action.";

[[noreturn]] void printAndExit(const QString& text, FILE* stream, int code)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.endsWith('\n')) {
        bytes.append('\n');
    }
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
    ::exit(code);
}

}

GlobalCommandLineParser::GlobalCommandLineParser() = default;
GlobalCommandLineParser::~GlobalCommandLineParser() = default;

GlobalCommandLineParser::LaunchMode GlobalCommandLineParser::parse(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    parser.addPositionalArgument(QStringLiteral("action"), QStringLiteral("Action to execute"),
                                 QStringLiteral("<action>"));
    parser.parse(args);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        if (parser.isSet(QStringLiteral("help"))) {
            printAndExit(parser.helpText(), stdout, 0);
        }
        if (parser.isSet(QStringLiteral("version"))) {
            printAndExit(QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion(), stdout, 0);
        }
        if (!parser.unknownOptionNames().isEmpty()) {
            printAndExit(QStringLiteral("Unknown options: %1").arg(parser.unknownOptionNames().join(QStringLiteral(", ")))
                             + QStringLiteral("\n\n") + parser.helpText(),
                         stderr, 1);
        }
        return Normal;
    }

    for (const QString& word : positional) {
        const QString action = word.toLower();
        if (action == QLatin1String("quit")) {
            return Quit;
        }
        if (action == QLatin1String("stream")) {
            return Stream;
        }
        if (action == QLatin1String("pair")) {
            return Pair;
        }
        if (action == QLatin1String("list")) {
            return List;
        }
    }
    printAndExit(QStringLiteral("Invalid action\n\n") + parser.helpText(), stderr, 1);
}
