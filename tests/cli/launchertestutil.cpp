/*
 * Runs the stream launcher against the fake host on a nested event loop and gives each test
 * process its own settings store. runLauncher records the launcher's signals into an Outcome, then
 * waits until a session, a failure or a quit-app question ends the loop, or until a 40-second
 * guard timer does. useTestSettings points both settings formats and the network endpoints at the
 * temporary directory and loopback.
 */
#include "launchertestutil.h"

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "streaming/startstream.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

Outcome runLauncher(const FakeHost& fake, const QString& app, StreamingPreferences* prefs, ComputerManager& manager)
{
    Outcome outcome;
    StreamStart launcher(QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()), app, prefs);
    QEventLoop wait;
    QObject::connect(&launcher, &StreamStart::searchingComputer,
                     [&outcome] { outcome.events << QStringLiteral("searchingComputer"); });
    QObject::connect(&launcher, &StreamStart::searchingApp,
                     [&outcome] { outcome.events << QStringLiteral("searchingApp"); });
    QObject::connect(&launcher, &StreamStart::sessionCreated,
                     [&outcome, &wait](const QString& name, Session* session) {
                         outcome.appName = name;
                         // The Outcome takes ownership of the handed-over session.
                         outcome.session.reset(session);
                         wait.quit();
                     });
    QObject::connect(&launcher, &StreamStart::failed, [&outcome, &wait](const QString& text) {
        outcome.failure = text;
        wait.quit();
    });
    QObject::connect(&launcher, &StreamStart::appQuitRequired,
                     [&outcome, &wait](const QString& name) {
                         outcome.quitAppName = name;
                         wait.quit();
                     });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &wait, &QEventLoop::quit);
    // Starting the guard before execute means a launcher that never signals still returns, after
    // 40 s.
    guard.start(40000);
    launcher.execute(&manager);
    // Without this check, wait.exec would block until the guard fired.
    if (!launcher.isExecuted()) {
        outcome.failure = QStringLiteral("the launcher did not run");
        return outcome;
    }
    wait.exec();
    // A single-shot timer that is no longer active has fired, so only a timeout with no session
    // and no failure counts as never ending; a quit-app question leaves the guard running.
    if (!guard.isActive() && outcome.session == nullptr && outcome.failure.isEmpty()) {
        outcome.failure = QStringLiteral("the launcher never ended");
    }
    return outcome;
}

void useTestSettings(const QTemporaryDir& dir, const QString& application)
{
    // Both formats are redirected, so settings written in either land under dir.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, dir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, dir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(application);
    qputenv("KIVO_TEST_SETTINGS_DIR", dir.path().toUtf8());
    qputenv("KIVO_STUN_SERVER", "127.0.0.1");
    qputenv("KIVO_CONNECTION_TEST_SERVER", "127.0.0.1");
    // The data server's downloads (gamepad mappings, compatibility list) go nowhere.
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
}
