/*
 * Runs the start-up and shut-down that both entry points share, in the order the callers must
 * keep. setIdentityAndDataPaths fixes the application identity and, when a portable.dat marker
 * sits in the current directory, points settings there before the data paths are initialized; its
 * result is the `portable` flag that setUp takes. setUp brings up logging, crash dumps and
 * reporting, SDL's hints and timer, and creates the QGuiApplication held in Program, or returns an
 * exit code when the run ends early. runMode and shutDown both end through finish, which waits for
 * the thread pools, destroys the parser before the application and closes crash reporting last.
 */
#include "programsetup.h"

#include "backend/clientidentity.h"
#include "backend/nvapp.h"
#include "platform/display.h"
#include "settings/streamingpreferences.h"
#include "shell/crashreporting.h"
#include "shell/datapaths.h"
#include "shell/logsink.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QThreadPool>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace programsetup {

namespace {

// Up to 30 seconds for the global pool's tasks; waitForDone gives up after that and shut-down goes
// on.
constexpr int kGlobalPoolShutdownWaitMs = 30000;

// Closes reporting only when setUp's initialization succeeded, so every exit path can call this
// without checking first.
void closeCrashReporting(const Program& program)
{
    if (program.crashReporting) {
        closeSentry();
    }
}

// The shut-down after every mode, with the mode's parser (destroyed before
// the application).
int finish(Program& program, int exitCode, std::unique_ptr<GlobalCommandLineParser> parser)
{
    // Tasks may still use the mode's objects; each mode drains the pool before
    // it destroys them, and this wait covers whatever was queued after that.
    QThreadPool::globalInstance()->waitForDone(kGlobalPoolShutdownWaitMs);
    // The log pool is drained after the global pool, so messages from the last tasks are written
    // before the streams are flushed.
    drainLogPool();
    fflush(stderr);
    fflush(stdout);
    // Null when called from shutDown, where resetting does nothing.
    parser.reset();
    // Nulling the pointer means a later delete through Program would delete nothing.
    delete program.app;
    program.app = nullptr;
    // Closed after the application is destroyed, so a crash during that destruction is still
    // covered by reporting.
    closeCrashReporting(program);
    return exitCode;
}

}

bool setIdentityAndDataPaths(const QString& logDirectory)
{
    SDL_SetMainReady();

    // Registration by name lets NvApp values travel through QVariant and queued connections
    // between threads.
    qRegisterMetaType<NvApp>("NvApp");

    // Set before any QSettings object or data path exists, because QSettings derives its default
    // locations from the organization and application names.
    QCoreApplication::setApplicationVersion(QStringLiteral("6.5.27"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ki:VO Quorel Inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kivo-stream.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Ki:VO 카노비"));

    // Portable mode keeps settings, logs and caches in the current directory.
    const bool portable = QFile::exists(QDir::currentPath() + QStringLiteral("/portable.dat"));
    // The replacement names are in place before any QSettings object exists, so the INI files in
    // the current directory are named after them; user and system scope both resolve there.
    if (portable) {
        QCoreApplication::setOrganizationName(QStringLiteral("KiVO Quorel Inc."));
        QCoreApplication::setApplicationName(QStringLiteral("KiVO 카노비"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::currentPath());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QDir::currentPath());
    }
    DataPaths::initialize(portable, logDirectory);

    // An empty value counts as unset too, so only a non-empty SLINT_BACKEND chosen by the user is
    // kept.
    if (qEnvironmentVariableIsEmpty("SLINT_BACKEND")) {
        qputenv("SLINT_BACKEND", "winit-software");
    }
    return portable;
}

std::optional<int> setUp(int& argc, char* argv[], bool portable, const Options& options, Program& program)
{
    const QString logDirectory = DataPaths::logDirectory();
    // When standard error is unusable, log output goes to a file in the log directory before any
    // handler is installed.
    if (!options.handles.stderrUsable) {
        redirectLogToFile(logDirectory);
    }
    // One worker runs the log tasks one at a time, in the order they were queued.
    logPool()->setMaxThreadCount(1);
    startLogClock();
    installLogHandlers();
    if (options.installMoreLogHandlers != nullptr) {
        options.installMoreLogHandlers();
    }
    if (options.installCrashDumpHandler != nullptr) {
        // The directory reaches the handler in the local 8-bit file name encoding as a
        // std::string.
        options.installCrashDumpHandler(QFile::encodeName(logDirectory).toStdString());
    }

    // Reporting counts as on only when the initializer returns 0; the local crash dump handler
    // stays installed either way.
    program.crashReporting = initializeSentry(portable) == 0;
    if (!program.crashReporting) {
        qWarning() << "Sentry initialization failed; the local crash dump handler remains active.";
    }
    const CrashReportSwitches crashSwitches = readCrashReportSwitches();
    bool diagnosticSent = false;
    if (program.crashReporting && crashSwitches.diagnostic) {
        diagnosticSent = sendSentryDiagnosticEvent();
    }
    // No application exists yet, so the end is done by hand instead of through finish. The code is
    // 0 only when the event was sent; when reporting failed to start or the diagnostic switch was
    // off, diagnosticSent stays false and the run returns 2.
    if (crashSwitches.diagnosticOnly) {
        closeCrashReporting(program);
        drainLogPool();
        return diagnosticSent ? 0 : 2;
    }

    // Placed after the early return, so a diagnostic-only run leaves old log files as they are.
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

    // Only the timer subsystem starts here. On failure there is no application to destroy, so
    // reporting is closed and the log drained directly, and SDL_Quit is never registered.
    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_TIMER) failed: %s", SDL_GetError());
        closeCrashReporting(program);
        drainLogPool();
        return -1;
    }
    atexit(SDL_Quit);

    // Not before SDL's start: that may fork a helper of the session bus, and a
    // child forked while another thread allocates must not inherit its locks.
    if (argc <= 1 && options.prepareLauncherDesign != nullptr) {
        // Reached only when the command line holds nothing beyond the program name.
        options.prepareLauncherDesign();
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
    // argc is the caller's own int by reference, so it lives as long as the application that keeps
    // referring to it.
    program.app = new QGuiApplication(argc, argv);
    if (portable) {
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Ki:VO 카노비"));
    }
    const QString platformName = QGuiApplication::platformName();
    // These platforms draw without a window system, so SDL is pointed at its kmsdrm video driver
    // as well.
    if (platformName == QLatin1String("eglfs") || platformName == QLatin1String("linuxfb")) {
        qputenv("SDL_VIDEODRIVER", "kmsdrm");
    }

    platform::attachParentConsole(options.handles);
    return std::nullopt;
}

int runMode(Program& program, const ModeRunner& runMode)
{
    auto parser = std::make_unique<GlobalCommandLineParser>();
    const GlobalCommandLineParser::LaunchMode mode = parser->parse(QCoreApplication::arguments());
    // In List mode log output is quieted from here on, before the SDL version lines below are
    // logged.
    if (mode == GlobalCommandLineParser::List) {
        setQuietLogOutput(true);
    }

    // Both versions are logged because the SDL library loaded at run time may differ from the
    // headers built against.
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

    // The prefix test matches every Wayland platform name, such as "wayland" or "wayland-egl".
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected Wayland");
        qputenv("SDL_VIDEODRIVER", "wayland");
    }

    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/res/tidewater.svg")));
    // The desktop file name and both window classes carry the same id, so the window system can
    // match windows to one desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kivo_stream.KiVo.desktop"));
    qputenv("SDL_VIDEO_WAYLAND_WMCLASS", "com.kivo_stream.KiVo");
    qputenv("SDL_VIDEO_X11_WMCLASS", "com.kivo_stream.KiVo");

    // `runMode` here is the ModeRunner parameter, which hides this function's own name within its
    // body.
    const int exitCode = runMode(mode, *program.app);
    // The parser is moved into finish, which destroys it after the mode returns and before the
    // application.
    return finish(program, exitCode, std::move(parser));
}

// For runs that end after setUp without running a mode: there is no parser to destroy.
int shutDown(Program& program, int exitCode)
{
    return finish(program, exitCode, nullptr);
}

}
