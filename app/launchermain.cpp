// The launcher's entry: libkivo-launcher.so, which the `kivo` executable's
// first stage (launcherstart.cpp) loads once the launcher window is up. It
// links none of the stream's media libraries; the first stage hands every
// command line but the launcher's (isLauncherCommandLine) to kivo-stream
// before it loads this library.
// The launcher itself (its controller and window) is only here: kivo-stream
// holds none of it.

#include "frontend/browseropener.h"
#include "frontend/slintfrontend.h"
#include "launcherstart.h"
#include "platform/executable.h"
#include "programsetup.h"
#include "service/networkmanager.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>

namespace {

// The toolkit's own messages (what it reports about the desktop) go to the
// program log with everything else. UI thread.
void onToolkitMessage(const char* text, void*)
{
    qInfo().noquote() << "Slint:" << QString::fromUtf8(text).trimmed();
}

// The launcher's design is built into the program; when it is to be compiled
// at run time instead (the bridge's KIVO_UI_INTERPRET_DESIGNS), it compiles
// on a worker while the start-up runs, and the window takes it when it is
// built (nothing happens here otherwise).
void prepareLauncherDesign()
{
    kivo_ui::prepareDesign(kivo_launcher::KiVoWindow::contract().design);
}

// The launcher: the front end runs the launcher window's event loop with the
// window the first stage put up (or its reason for not); a last pass of Qt's loop then runs the posted
// work and the about-to-quit hook. Returns the front end's result.
int runLauncher(QGuiApplication& app, LauncherStart* firstStage)
{
    kivo_ui::setToolkitMessageSink(&onToolkitMessage, nullptr);
    for (const std::string& message : firstStage->toolkitMessages) {
        onToolkitMessage(message.c_str(), nullptr);
    }
    if (!firstStage->windowError.empty()) {
        qWarning().noquote() << "The launcher window could not be put up first:"
                             << QString::fromStdString(firstStage->windowError);
    }
    SlintFrontend::adoptShownWindow(std::move(firstStage->window));

    auto* networkManager = new NetworkManager();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, networkManager, [networkManager] {
        qDebug() << "The application is about to quit. Sending closeHook...";
        networkManager->closeHook();
    });
    auto* frontend = new SlintFrontend(*networkManager);
    kivo_frontend::BrowserOpener browserOpener;
    QObject::connect(&browserOpener, &kivo_frontend::BrowserOpener::failed, frontend,
                     &SlintFrontend::showUnopenedLink);
    const int exitCode = frontend->run();

    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();

    delete frontend;
    delete networkManager;
    return exitCode;
}

}

extern "C" __attribute__((visibility("default"))) int kivo_launcher_main(int argc, char* argv[], LauncherStart* start)
{
    if (!isLauncherCommandLine(argc, argv)) {
        return platform::execStreamProgram(argv);
    }
    const bool portable = programsetup::setIdentityAndDataPaths(QFile::decodeName(start->logDirectory.c_str()));
    programsetup::Options options;
    // As the process started, before the first stage opened the display.
    options.handles = start->handles;
    options.prepareLauncherDesign = &prepareLauncherDesign;
    programsetup::Program program;
    if (const std::optional<int> ended = programsetup::setUp(argc, argv, portable, options, program)) {
        return *ended;
    }
    if (!start->crashDumpHandlerInstalled) {
        qWarning() << "No crash dumps this run: the first stage found no log directory for them";
    }
    return programsetup::runMode(program, [start](GlobalCommandLineParser::LaunchMode mode, QGuiApplication& app) {
        if (mode != GlobalCommandLineParser::Normal) {
            qCritical() << "This program runs the launcher only";
            return 1;
        }
        return runLauncher(app, start);
    });
}
