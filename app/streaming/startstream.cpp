/*
 * Drives one stream launch as a HostAction. actOn() starts a refresh and the app timer, and each
 * host update reruns checkApps() until the named app is listed. The launcher's quit and timeout
 * events either restart that refresh or fail the launch. Another running app stops the search and
 * waits for quitRunningApp(), whose completion leads back through a refresh to checkApps().
 */
#include "streaming/startstream.h"

#include "streaming/session.h"

#include <QCoreApplication>
#include <QReadLocker>

StreamStart::StreamStart(const QString& computer, const QString& app, StreamingPreferences* preferences, QObject* parent)
    : HostAction(computer, kSeekTimeoutMs, Requires::Paired, parent), m_appName(app), m_preferences(preferences)
{
}

void StreamStart::quitRunningApp()
{
    if (isActing()) {
        manager()->startQuitTask(m_computer);
    }
}

void StreamStart::actOn(const NvComputerPtr& computer, const QString&)
{
    m_computer = computer;
    startActTimer(kAppTimeoutMs);
    emit searchingApp();
    // Host polling may be off: ask once for the app list and the running
    // app; the answer arrives as a host update.
    manager()->startRefreshTask(computer);
}

void StreamStart::handle(const LauncherEvent& event)
{
    if (event.kind == LauncherEvent::ComputerUpdated) {
        checkApps();
    }
    else if (event.kind == LauncherEvent::QuitAppCompleted) {
        if (!event.errorMessage.isEmpty()) {
            fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1").arg(event.errorMessage));
        }
        else {
            // The session follows from the host update this brings.
            manager()->startRefreshTask(m_computer);
        }
    }
    else if (event.kind == LauncherEvent::Timeout) {
        fail(QCoreApplication::translate("QObject", "Failed to find application %1").arg(m_appName));
    }
}

void StreamStart::checkApps()
{
    NvApp app;
    bool found = false;
    QString runningName = QStringLiteral("<UNKNOWN>");
    int runningId = 0;
    {
        QReadLocker locker(&m_computer->lock);
        // An empty list means the refresh has not answered yet. The act timer keeps running, so a
        // later update or the timeout decides.
        if (m_computer->apps.isEmpty()) {
            return;
        }
        const QString wanted = m_appName.toLower();
        for (const NvApp& candidate : std::as_const(m_computer->apps)) {
            // The !found guard keeps the first case-insensitive match when names repeat.
            if (!found && candidate.name.toLower() == wanted) {
                app = candidate;
                found = true;
            }
        }
        runningId = m_computer->runningGameId;
        for (const NvApp& candidate : std::as_const(m_computer->apps)) {
            if (candidate.id == runningId) {
                // runningName keeps its placeholder when the running id is not in the list.
                runningName = candidate.name;
                break;
            }
        }
    }
    if (!found) {
        return;
    }
    // The timer stops before the quit question, so the app timeout no longer runs while the user
    // decides.
    stopActTimer();
    if (runningId != 0 && runningId != app.id) {
        emit appQuitRequired(runningName);
        return;
    }
    finish();
    auto* session = new Session(m_computer.get(), app, m_preferences);
    emit sessionCreated(app.name, session);
}
