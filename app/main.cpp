// Entry point of both programs. kivo-stream serves every mode of the
// product. kivo, the program the user starts, is the launcher alone (built
// with KIVO_LAUNCHER_PROGRAM into libkivo-launcher.so, which the kivo
// executable loads once the launcher window is up: launcherstart.cpp): it
// links none of the stream's media libraries, so that its window comes up
// without loading them, and with any argument it becomes kivo-stream (the
// same process, replaced). The launcher starts kivo-stream for its streams
// and its decoder test.

#include "backend/clientidentity.h"
#include "backend/nvapp.h"
#include "cli/globalcommandlineparser.h"
#include "platform/crashdump.h"
#include "frontend/slintfrontend.h"
#include "platform/display.h"
#include "platform/executable.h"
#include "platform/stdhandles.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/crashreporting.h"
#include "shell/datapaths.h"
#include "shell/logsink.h"
#include "streaming/streamrecoveryprompt.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"
#ifdef KIVO_LAUNCHER_PROGRAM
#include "launcherstart.h"
#else
#include "backend/computermanager.h"
#include "cli/actioncommandlineparsers.h"
#include "cli/launcherevents.h"
#include "cli/listapps.h"
#include "cli/pair.h"
#include "cli/quitstream.h"
#include "streaming/decodertest.h"
#include "streaming/input/inputservices.h"
#include "streaming/session.h"
#include "streaming/streamprocess.h"
#endif

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kGlobalPoolShutdownWaitMs = 30000;

#ifdef KIVO_LAUNCHER_PROGRAM
// What the executable's first stage did before it loaded this library.
LauncherStart* g_launcherStart = nullptr;
#endif

// The toolkit's own messages (what it reports about the desktop) go to the
// program log with everything else. UI thread.
void onToolkitMessage(const char* text, void*)
{
    qInfo().noquote() << "Slint:" << QString::fromUtf8(text).trimmed();
}

// The launcher: the front end runs the launcher window's event loop; a last
// pass of Qt's loop then runs the posted work and the about-to-quit hook.
int runLauncher(QGuiApplication& app)
{
    kivo_ui::setToolkitMessageSink(&onToolkitMessage, nullptr);
#ifdef KIVO_LAUNCHER_PROGRAM
    if (g_launcherStart != nullptr) {
        for (const std::string& message : g_launcherStart->toolkitMessages) {
            onToolkitMessage(message.c_str(), nullptr);
        }
        if (!g_launcherStart->windowError.empty()) {
            qWarning().noquote() << "The launcher window could not be put up first:"
                                 << QString::fromStdString(g_launcherStart->windowError);
        }
        SlintFrontend::adoptShownWindow(std::move(g_launcherStart->window));
    }
#endif

    auto* networkManager = new NetworkManager();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, networkManager, [networkManager] {
        qDebug() << "The application is about to quit. Sending closeHook...";
        networkManager->closeHook();
    });
    auto* frontend = new SlintFrontend(*networkManager);
    const int exitCode = frontend->run();

    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();

    delete frontend;
    delete networkManager;
    return exitCode;
}

#ifndef KIVO_LAUNCHER_PROGRAM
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
    writeConsoleText(stdout, QString::fromLatin1(pleaseEnter).arg(pin, pcName) + QLatin1Char('\n'));
    if (prompt->state() == QProcess::NotRunning) {
        const QString message = QCoreApplication::translate("QObject", pleaseEnter).arg(pin, pcName);
        launchStreamRecoveryPrompt(prompt, QCoreApplication::translate("QObject", "Pairing"), message,
                                   QCoreApplication::translate("QObject", "OK"), QString(), nullptr, false, false);
    }
}

void cliQuitOnSearchingComputer()
{
    writeConsoleText(stdout, QStringLiteral("Establishing connection to PC...\n"));
}

void cliQuitOnQuittingApp()
{
    writeConsoleText(stdout, QStringLiteral("Quitting app...\n"));
}

void cliQuitOnFailed(const QString& text)
{
    writeConsoleText(stderr, text + QLatin1Char('\n'));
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
    writeConsoleText(stdout, QStringLiteral("Pairing completed successfully\n"));
    QCoreApplication::exit(0);
}

void cliPairOnFailed(QProcess* prompt, const QString& text)
{
    stopPrompt(prompt);
    writeConsoleText(stderr, text + QLatin1Char('\n'));
    showPromptDialog(QCoreApplication::translate("QObject", "Pairing"), text);
    QCoreApplication::exit(1);
}

int runQuit(QGuiApplication& app)
{
    QuitCommandLineParser parser;
    parser.parse(app.arguments());
    ActionHosts hosts;
    auto* launcher = new CliQuitStream::Launcher(parser.hostArgument(), &app);
    QObject::connect(launcher, &CliQuitStream::Launcher::searchingComputer, &cliQuitOnSearchingComputer);
    QObject::connect(launcher, &CliQuitStream::Launcher::quittingApp, &cliQuitOnQuittingApp);
    QObject::connect(launcher, &CliQuitStream::Launcher::failed, &cliQuitOnFailed);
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
    auto* launcher = new CliPair::Launcher(parser.hostArgument(), parser.pinArgument(), &app);
    QObject::connect(launcher, &CliPair::Launcher::searchingComputer, &cliQuitOnSearchingComputer);
    QObject::connect(launcher, &CliPair::Launcher::pairing, prompt,
                     [prompt](const QString& pcName, const QString& pin) {
                         showPairingPromptDialog(prompt, pcName, pin);
                     });
    QObject::connect(launcher, &CliPair::Launcher::success, prompt, [prompt] { cliPairOnSuccess(prompt); });
    QObject::connect(launcher, &CliPair::Launcher::failed, prompt,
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
    auto* launcher = new CliListApps::Launcher(parser.hostArgument(), parser, &app);
    hosts.manager = std::make_unique<ComputerManager>(StreamingPreferences::get());
    launcher->execute(hosts.manager.get());
    const int exitCode = QCoreApplication::exec();
    delete launcher;
    return exitCode;
}

#endif

void drainGlobalThreadPool()
{
    QThreadPool::globalInstance()->waitForDone(kGlobalPoolShutdownWaitMs);
}

int runMode(GlobalCommandLineParser::LaunchMode mode, QGuiApplication& app)
{
#ifdef KIVO_LAUNCHER_PROGRAM
    // Every command line with an action went to the stream program at the
    // start of main.
    if (mode != GlobalCommandLineParser::Normal) {
        qCritical() << "This program runs the launcher only";
        return 1;
    }
    return runLauncher(app);
#else
    switch (mode) {
    case GlobalCommandLineParser::Normal:
        return runLauncher(app);
    case GlobalCommandLineParser::Stream: {
        QList<QString> arguments = app.arguments();
        Session::setInputHandlerFactory(input::systemInputHandlerFactory());
        return runStandaloneStream(arguments);
    }
    case GlobalCommandLineParser::Quit:
        return runQuit(app);
    case GlobalCommandLineParser::Pair:
        return runPair(app);
    case GlobalCommandLineParser::List:
        return runList(app);
    }
    return 0;
#endif
}

}

static int programMain(int argc, char* argv[])
{
    SDL_SetMainReady();

    qRegisterMetaType<NvApp>("NvApp");

    QCoreApplication::setApplicationVersion(QStringLiteral("6.5.27"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ki:VO Quorel Inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kivo-stream.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Ki:VO 카노비"));

    // Portable mode keeps settings, logs and caches in the current directory.
    const bool portable = QFile::exists(QDir::currentPath() + QStringLiteral("/portable.dat"));
    if (portable) {
        QCoreApplication::setOrganizationName(QStringLiteral("KiVO Quorel Inc."));
        QCoreApplication::setApplicationName(QStringLiteral("KiVO 카노비"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::currentPath());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QDir::currentPath());
    }
    DataPaths::initialize(portable);

    if (qEnvironmentVariableIsEmpty("SLINT_BACKEND")) {
        qputenv("SLINT_BACKEND", "winit-software");
    }

    // The prompt process shows one dialog and needs none of the set-up below.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stream-recovery") == 0) {
            return runStreamRecoveryDialog(argc, argv);
        }
    }
#ifdef KIVO_LAUNCHER_PROGRAM
    // Every other command line is the stream program's: this process turns
    // into it before any of the set-up below.
    if (argc > 1) {
        return platform::execStreamProgram(argv);
    }
#else
    // The launcher's decoder test (streaming/decodertest.h), after the
    // start-up below, in place of a mode.
    const bool decoderTest = argc == 2 && strcmp(argv[1], "--test-decoders") == 0;
#endif

    const platform::StdHandleState startHandles = platform::captureStandardHandles();

    const QString logDirectory = DataPaths::logDirectory();
    if (!startHandles.stderrUsable) {
        redirectLogToFile(logDirectory);
    }
    logPool()->setMaxThreadCount(1);
    startLogClock();
    installLogHandlers();
#ifndef KIVO_LAUNCHER_PROGRAM
    installFfmpegLogSink();
#endif
    platform::installCrashDumpHandler(logDirectory);

    const bool crashReporting = initializeSentry(portable) == 0;
    if (!crashReporting) {
        qWarning() << "Sentry initialization failed; the local crash dump handler remains active.";
    }
    const CrashReportSwitches crashSwitches = readCrashReportSwitches();
    bool diagnosticSent = false;
    if (crashReporting && crashSwitches.diagnostic) {
        diagnosticSent = sendSentryDiagnosticEvent();
    }
    if (crashSwitches.diagnosticOnly) {
        if (crashReporting) {
            closeSentry();
        }
        drainLogPool();
        return diagnosticSent ? 0 : 2;
    }

    pruneOldLogFiles(logDirectory);

    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");

    // No connection of this process goes through a proxy.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1");
    SDL_SetHint("SDL_KMSDRM_REQUIRE_DRM_MASTER", "0");
    SDL_SetHint("SDL_WINDOWS_USE_D3D9EX", "1");
    // Keep SIGINT and SIGTERM for the application's own handling.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");

    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_TIMER) failed: %s", SDL_GetError());
        if (crashReporting) {
            closeSentry();
        }
        drainLogPool();
        return -1;
    }
    atexit(SDL_Quit);

    // Without arguments this is the launcher. Its design is built into the
    // program; when it is to be compiled at run time instead (the bridge's
    // KIVO_UI_INTERPRET_DESIGNS), it compiles on a worker while the start-up
    // below runs, and the window takes it when it is built (nothing happens
    // here otherwise). Not before SDL's start: that may fork a helper of the session bus, and a
    // child forked while another thread allocates must not inherit its locks.
    if (argc <= 1) {
        kivo_ui::prepareDesign(kivo_launcher::KiVoWindow::contract().design);
    }

    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    SDL_SetHint("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0");
    SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    SDL_SetHint("SDL_MOUSE_RELATIVE_SCALING", "0");
    SDL_SetHint("SDL_AUDIO_DEVICE_APP_NAME", "KiVO");
    SDL_SetHint("SDL_APP_NAME", "KiVO");
    SDL_SetHint("SDL_MOUSE_AUTO_CAPTURE", "0");
    SDL_SetHint("SDL_VIDEO_WAYLAND_EMULATE_MOUSE_WARP", "0");

    platform::chooseGuiPlatformWhenHeadless();
    auto* app = new QGuiApplication(argc, argv);
    if (portable) {
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Ki:VO 카노비"));
    }
    const QString platformName = QGuiApplication::platformName();
    if (platformName == QLatin1String("eglfs") || platformName == QLatin1String("linuxfb")) {
        qputenv("SDL_VIDEODRIVER", "kmsdrm");
    }

    platform::attachParentConsole(startHandles);

#ifndef KIVO_LAUNCHER_PROGRAM
    if (decoderTest) {
        const int exitCode = runDecoderTest();
        drainLogPool();
        delete app;
        if (crashReporting) {
            closeSentry();
        }
        return exitCode;
    }
#endif

    auto* parser = new GlobalCommandLineParser();
    const GlobalCommandLineParser::LaunchMode mode = parser->parse(QCoreApplication::arguments());
    if (mode == GlobalCommandLineParser::List) {
        setQuietLogOutput(true);
    }

    SDL_version compiled;
    SDL_VERSION(&compiled);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Compiled with SDL %d.%d.%d", compiled.major, compiled.minor,
                compiled.patch);
    SDL_version linked;
    SDL_GetVersion(&linked);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Running with SDL %d.%d.%d", linked.major, linked.minor, linked.patch);

    StreamingPreferences::get()->retranslate();

    // Made once here, on the main thread, before any host request.
    ClientIdentity::get();

    if (platformName.startsWith(QLatin1String("wayland"))) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected Wayland");
        qputenv("SDL_VIDEODRIVER", "wayland");
    }

    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/res/tidewater.svg")));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kivo_stream.KiVo.desktop"));
    qputenv("SDL_VIDEO_WAYLAND_WMCLASS", "com.kivo_stream.KiVo");
    qputenv("SDL_VIDEO_X11_WMCLASS", "com.kivo_stream.KiVo");

    const int exitCode = runMode(mode, *app);

    // Tasks may still use the mode's objects; each mode drains the pool before
    // it destroys them, and this wait covers whatever was queued after that.
    drainGlobalThreadPool();
    drainLogPool();
    fflush(stderr);
    fflush(stdout);
    delete parser;
    delete app;
    if (crashReporting) {
        closeSentry();
    }
    return exitCode;
}

#ifdef KIVO_LAUNCHER_PROGRAM
extern "C" __attribute__((visibility("default"))) int kivo_launcher_main(int argc, char* argv[], LauncherStart* start)
{
    g_launcherStart = start;
    return programMain(argc, argv);
}
#else
int main(int argc, char* argv[])
{
    return programMain(argc, argv);
}
#endif
