// kivo-stream's entry: the program that serves every mode of the product but
// the launcher (the stream process the launcher starts, the command-line
// actions, the prompt dialog) and the launcher's decoder test. `kivo`, the
// program the user starts, is the launcher and hands every command line with
// arguments to it; without arguments this program shows its command-line
// help. It takes the UI toolkit (the stream toolbar's and the prompt's
// windows) from libkivo-ui-runtime.so beside it.

#include "backend/computermanager.h"
#include "backend/nvhttp.h"
#include "cli/actioncommandlineparsers.h"
#include "cli/listapps.h"
#include "cli/pair.h"
#include "cli/quitstream.h"
#include "platform/consoletext.h"
#include "platform/crashdump.h"
#include "platform/memory.h"
#include "platform/stdhandles.h"
#include "programsetup.h"
#include "settings/streamingpreferences.h"
#include "shell/logsink.h"
#include "streaming/decodertest.h"
#include "streaming/input/inputservices.h"
#include "streaming/modelsessionfactory.h"
#include "streaming/session.h"
#include "streaming/streamprocess.h"
#include "streaming/streamprotocol.h"
#include "streaming/streamrecoveryprompt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <memory>

namespace {

constexpr int kGlobalPoolShutdownWaitMs = 30000;

// A prompt dialog may wait for somebody who never comes; the actions end
// after this long even when nobody closed it.
constexpr int kPromptDialogWaitMs = 120000;
constexpr int kPromptKillWaitMs = 1000;

void stopPrompt(QProcess* prompt)
{
    if (prompt->state() != QProcess::NotRunning) {
        prompt->kill();
        prompt->waitForFinished(kPromptKillWaitMs);
    }
}

void showPromptDialog(const QString& title, const QString& message)
{
    QProcess prompt;
    launchStreamRecoveryPrompt(&prompt, title, message, QCoreApplication::translate("QObject", "OK"), QString(),
                               nullptr, false, false);
    if (!prompt.waitForFinished(kPromptDialogWaitMs)) {
        stopPrompt(&prompt);
    }
}

void showPairingPromptDialog(QProcess* prompt, const QString& pcName, const QString& pin)
{
    // The console keeps the action's plain English output; the dialog speaks
    // the user's language.
    static const char* const pleaseEnter =
        QT_TRANSLATE_NOOP("QObject", "Please enter %1 on %2. This dialog will close when pairing is completed.");
    platform::writeConsoleText(stdout, QString::fromUtf8(pleaseEnter).arg(pin, pcName) + QLatin1Char('\n'));
    if (prompt->state() == QProcess::NotRunning) {
        const QString message = QCoreApplication::translate("QObject", pleaseEnter).arg(pin, pcName);
        launchStreamRecoveryPrompt(prompt, QCoreApplication::translate("QObject", "Pairing"), message,
                                   QCoreApplication::translate("QObject", "OK"), QString(), nullptr, false, false);
    }
}

void cliQuitOnSearchingComputer()
{
    platform::writeConsoleText(stdout, QStringLiteral("Establishing connection to PC...\n"));
}

void cliQuitOnQuittingApp()
{
    platform::writeConsoleText(stdout, QStringLiteral("Quitting app...\n"));
}

void cliQuitOnFailed(const QString& text)
{
    platform::writeConsoleText(stderr, text + QLatin1Char('\n'));
    showPromptDialog(QStringLiteral("KiVo"), text);
    QCoreApplication::exit(1);
}

// The host manager of an action lives until the action's event loop ended
// and the tasks it started are done.
struct ActionHosts {
    std::unique_ptr<ComputerManager> manager;

    ~ActionHosts()
    {
        QThreadPool::globalInstance()->waitForDone(kGlobalPoolShutdownWaitMs);
    }
};

void cliPairOnSuccess(QProcess* prompt)
{
    stopPrompt(prompt);
    platform::writeConsoleText(stdout, QStringLiteral("Pairing completed successfully\n"));
    QCoreApplication::exit(0);
}

void cliPairOnFailed(QProcess* prompt, const QString& text)
{
    stopPrompt(prompt);
    platform::writeConsoleText(stderr, text + QLatin1Char('\n'));
    showPromptDialog(QCoreApplication::translate("QObject", "Pairing"), text);
    QCoreApplication::exit(1);
}

int runQuit(QGuiApplication& app)
{
    QuitCommandLineParser parser;
    parser.parse(app.arguments());
    ActionHosts hosts;
    auto* launcher = new CliQuitStream::QuitAppAction(parser.hostArgument(), &app);
    QObject::connect(launcher, &CliQuitStream::QuitAppAction::searchingComputer, &cliQuitOnSearchingComputer);
    QObject::connect(launcher, &CliQuitStream::QuitAppAction::quittingApp, &cliQuitOnQuittingApp);
    QObject::connect(launcher, &CliQuitStream::QuitAppAction::failed, &cliQuitOnFailed);
    QTimer::singleShot(0, launcher, [launcher, &hosts] {
        hosts.manager = std::make_unique<ComputerManager>(StreamingPreferences::get());
        launcher->execute(hosts.manager.get());
    });
    const int exitCode = QCoreApplication::exec();
    delete launcher;
    return exitCode;
}

int runPair(QGuiApplication& app)
{
    PairCommandLineParser parser;
    parser.parse(app.arguments());
    ActionHosts hosts;
    auto* prompt = new QProcess(&app);
    auto* launcher = new CliPair::PairAction(parser.hostArgument(), parser.pinArgument(), &app);
    QObject::connect(launcher, &CliPair::PairAction::searchingComputer, &cliQuitOnSearchingComputer);
    QObject::connect(launcher, &CliPair::PairAction::pairing, prompt,
                     [prompt](const QString& pcName, const QString& pin) {
                         showPairingPromptDialog(prompt, pcName, pin);
                     });
    QObject::connect(launcher, &CliPair::PairAction::success, prompt, [prompt] { cliPairOnSuccess(prompt); });
    QObject::connect(launcher, &CliPair::PairAction::failed, prompt,
                     [prompt](const QString& text) { cliPairOnFailed(prompt, text); });
    QTimer::singleShot(0, launcher, [launcher, &hosts] {
        hosts.manager = std::make_unique<ComputerManager>(StreamingPreferences::get());
        launcher->execute(hosts.manager.get());
    });
    const int exitCode = QCoreApplication::exec();
    stopPrompt(prompt);
    delete launcher;
    delete prompt;
    return exitCode;
}

int runList(QGuiApplication& app)
{
    ListCommandLineParser parser;
    parser.parse(app.arguments());
    ActionHosts hosts;
    auto* launcher = new CliListApps::ListAppsAction(parser.hostArgument(), parser, &app);
    hosts.manager = std::make_unique<ComputerManager>(StreamingPreferences::get());
    launcher->execute(hosts.manager.get());
    const int exitCode = QCoreApplication::exec();
    delete launcher;
    return exitCode;
}

int runStreamMode(GlobalCommandLineParser::LaunchMode mode, QGuiApplication& app)
{
    // Only the launcher's stream child has the launcher's start button to
    // pair again with; every other mode is the command line's.
    if (mode != GlobalCommandLineParser::Stream || !StreamProtocol::isManagedNow()) {
        setPairAgainWay(PairAgainWay::PairCommand);
    }
    switch (mode) {
    case GlobalCommandLineParser::Normal:
        // The launcher is `kivo`'s.
        GlobalCommandLineParser::showHelpAndExit();
    case GlobalCommandLineParser::Stream: {
        // The account profile first: the command line's options win over it.
        selectStreamProfile(StreamingPreferences::get());
        StreamCommandLineParser parser;
        parser.parse(app.arguments(), StreamingPreferences::get());
        Session::setInputHandlerFactory(input::systemInputHandlerFactory());
        registerModelSessionFactory();
        return runStandaloneStream(parser.hostArgument(), parser.appArgument());
    }
    case GlobalCommandLineParser::Quit:
        return runQuit(app);
    case GlobalCommandLineParser::Pair:
        return runPair(app);
    case GlobalCommandLineParser::List:
        return runList(app);
    }
    return 0;
}

}

int main(int argc, char* argv[])
{
    // A stream process starts a session's threads anew with every reconnect:
    // bounded before any thread starts.
    platform::limitThreadHeaps();
    const bool portable = programsetup::setIdentityAndDataPaths();

    // The prompt process shows one dialog and needs none of the set-up below.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stream-recovery") == 0) {
            return runStreamRecoveryDialog(argc, argv);
        }
    }
    // The launcher's decoder test (streaming/decodertest.h), after the
    // start-up below, in place of a mode.
    const bool decoderTest = argc == 2 && strcmp(argv[1], "--test-decoders") == 0;

    programsetup::Options options;
    options.handles = platform::captureStandardHandles();
    options.installMoreLogHandlers = &installFfmpegLogSink;
    options.installCrashDumpHandler = &platform::installCrashDumpHandler;
    programsetup::Program program;
    if (const std::optional<int> ended = programsetup::setUp(argc, argv, portable, options, program)) {
        return *ended;
    }
    if (decoderTest) {
        return programsetup::shutDown(program, runDecoderTest());
    }
    return programsetup::runMode(program, &runStreamMode);
}
