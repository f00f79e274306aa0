/*
 * Prints a host's app list for the list action. The constructor wires up failure output and the
 * exit code. actOn records the host, starts the act timer and asks the manager to refresh the
 * apps. handle then waits for that host's refresh event or a timeout, and printAppList copies the
 * apps and writes them. appTableCsv builds the CSV form, taking each app's box art URL from a
 * callback.
 */
#include "cli/listapps.h"

#include "backend/boxartmanager.h"
#include "platform/consoletext.h"

#include <QCoreApplication>
#include <QReadLocker>

#include <cstdio>

namespace CliListApps {

namespace {

const char* flag(bool value)
{
    return value ? "true" : "false";
}

}

QString appTableCsv(const QList<NvApp>& apps)
{
    // Every row gets the same placeholder URL.
    return appTableCsv(apps, [](const NvApp&) { return QUrl(QString::fromLatin1(BoxArtManager::kPlaceholderUrl)); });
}

QString appTableCsv(const QList<NvApp>& apps, const std::function<QUrl(const NvApp&)>& artworkUrl)
{
    QString table = QStringLiteral("Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n");
    for (const NvApp& app : apps) {
        // Header cells are separated by ", " but rows by a bare comma, and only the name and the
        // URL are quoted. Example: an app "Desktop" with id 7 and all flags off gives
        // "Desktop",7,false,false,false,false,"<url>".
        table += QStringLiteral("\"%1\",%2,%3,%4,%5,%6,\"%7\"\n")
                     .arg(app.name)
                     .arg(app.id)
                     .arg(QLatin1String(flag(app.isHdrSupported)), QLatin1String(flag(app.isAppCollectorGame)),
                          QLatin1String(flag(app.hidden)), QLatin1String(flag(app.directLaunch)),
                          artworkUrl(app).toDisplayString());
    }
    return table;
}

ListAppsAction::ListAppsAction(const QString& computer, const ListCommandLineParser& arguments, QObject* parent)
    : HostAction(computer, kSeekTimeoutMs, Requires::Paired, parent), m_arguments(arguments),
      m_boxArtManager(new BoxArtManager(this))
{
    // Plain English on the console, the progress only when asked for.
    if (m_arguments.wantsVerboseOutput()) {
        connect(this, &HostAction::searchingComputer, this,
                [] { platform::writeConsoleText(stdout, QStringLiteral("Establishing connection to PC...\n")); });
    }
    // Connected at every verbosity: each failure prints its text to standard error and makes the
    // event loop return -1.
    connect(this, &HostAction::failed, this, [](const QString& text) {
        platform::writeConsoleText(stderr, text + QLatin1Char('\n'));
        QCoreApplication::exit(-1);
    });
}

QString ListAppsAction::seekFailedText() const
{
    return QStringLiteral("Failed to connect to %1").arg(computerName());
}

QString ListAppsAction::pairingRefusedText(const QString& hostName) const
{
    // Translated in the "QObject" context, the same one the pair and quit actions use for their
    // messages.
    return QCoreApplication::translate("QObject",
                                       "Computer %1 has not been paired. Please open KiVo "
                                       "to pair before retrieving games list.")
        .arg(hostName);
}

void ListAppsAction::actOn(const NvComputerPtr& computer, const QString&)
{
    m_computer = computer;
    startActTimer(kAppListTimeoutMs);
    if (m_arguments.wantsVerboseOutput()) {
        platform::writeConsoleText(stdout, QStringLiteral("Loading app list...\n"));
    }
    // The app list is fetched here rather than left to host polling,
    // which is off unless switched on.
    manager()->startRefreshTask(computer);
}

void ListAppsAction::handle(const LauncherEvent& event)
{
    // Comparing with the stored host pointer ignores refreshes of other hosts. A failed refresh
    // reports the same text as a failed search.
    if (event.kind == LauncherEvent::AppListRefreshed && event.computer == m_computer) {
        if (event.success) {
            printAppList();
        }
        else {
            fail(seekFailedText());
        }
    }
    else if (event.kind == LauncherEvent::Timeout) {
        fail(seekFailedText());
    }
}

void ListAppsAction::printAppList()
{
    finish();
    QList<NvApp> apps;
    {
        // The apps are copied under the host's read lock and written out after it is released, so
        // console output never runs while the lock is held.
        QReadLocker locker(&m_computer->lock);
        apps = m_computer->apps;
    }
    if (m_arguments.wantsCsvOutput()) {
        // Art not cached yet shows the placeholder and its download
        // starts here; one that the program's exit cuts short starts
        // again on the next listing.
        const NvComputerPtr computer = m_computer;
        BoxArtManager* boxArt = m_boxArtManager;
        platform::writeConsoleText(stdout, appTableCsv(apps, [computer, boxArt](const NvApp& app) {
                             return boxArt->artworkUrlFor(computer, app);
                         }));
    }
    else {
        QString text;
        // Plain output is one name per line; an empty list writes nothing.
        for (const NvApp& app : std::as_const(apps)) {
            text += app.name + QLatin1Char('\n');
        }
        platform::writeConsoleText(stdout, text);
    }
    QCoreApplication::exit(0);
}

}
