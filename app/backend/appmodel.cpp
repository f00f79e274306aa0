/*
 * Presents one host's apps as a list model. initialize picks the host from the manager and copies
 * its app list. buildShownApps turns that list into the visible rows, and data answers each role
 * from those rows. m_allApps keeps the host's full list for change checks and for looking up the
 * running app's name, while m_apps holds only the shown rows. After initialize, the manager's
 * computerStateChanged signal drives handleComputerStateChanged. The setters write into the shared
 * host record under its write lock and then hand the record back to the manager, which announces
 * the change again.
 */
#include "backend/appmodel.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>

namespace {

// Rows are chosen by an exact, case-sensitive match on this name.
const QString kDesktopAppName = QStringLiteral("Desktop");

}

AppModel::AppModel(QObject* parent) : QAbstractListModel(parent) {}

void AppModel::initialize(ComputerManager* computerManager, int computerIndex, bool, const QString& computerUuid)
{
    // Hidden apps are listed like the others: the list holds only the
    // desktop, which the user cannot do without.
    m_computerManager = computerManager;
    // Wired before a host is looked up, so the slot is connected even when none is found; it
    // returns at once while m_computer is null.
    connect(m_computerManager, &ComputerManager::computerStateChanged, this, &AppModel::handleComputerStateChanged);

    const QList<NvComputerPtr> computers = m_computerManager->sortedComputerList();
    // Without a uuid the host is taken by position in the sorted list; an index out of range
    // leaves m_computer null.
    if (computerUuid.isEmpty()) {
        if (computerIndex >= 0 && computerIndex < computers.size()) {
            m_computer = computers.at(computerIndex);
        }
    }
    else {
        for (const NvComputerPtr& computer : computers) {
            // The uuid is read under the host's own lock because other threads write the record.
            QReadLocker locker(&computer->lock);
            if (computer->uuid == computerUuid) {
                m_computer = computer;
                break;
            }
        }
    }

    // When the host was chosen by index the logged uuid is empty.
    if (!m_computer) {
        qWarning().noquote() << "App list host no longer available:" << computerUuid;
        return;
    }
    QList<NvApp> apps;
    {
        // The running id and the apps are copied under one lock, so both come from the same state
        // of the record.
        QReadLocker locker(&m_computer->lock);
        m_currentGameId = m_computer->runningGameId;
        apps = m_computer->apps;
    }
    replaceAppList(apps);
}

// For apps [Steam id 1, Desktop id 2] the rows are [Desktop 2 without virtual USB, Desktop 2 with
// it]. Two Desktop entries give four rows, and none gives an empty list.
QList<NvApp> AppModel::buildShownApps(const QList<NvApp>& apps)
{
    QList<NvApp> shown;
    for (const NvApp& app : apps) {
        if (app.name != kDesktopAppName) {
            continue;
        }
        NvApp plain = app;
        plain.useVirtualUsb = false;
        NvApp withUsb = app;
        withUsb.useVirtualUsb = true;
        shown.append(plain);
        shown.append(withUsb);
    }
    return shown;
}

void AppModel::replaceAppList(const QList<NvApp>& apps)
{
    m_allApps = apps;
    const QList<NvApp> shown = buildShownApps(apps);
    // The whole model is reset because the row count can change.
    beginResetModel();
    m_apps = shown;
    endResetModel();
}

int AppModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_apps.size());
}

QHash<int, QByteArray> AppModel::roleNames() const
{
    return {
        {NameRole, "name"},
        {RunningRole, "running"},
        {HiddenRole, "hidden"},
        {AppIdRole, "appid"},
        {DirectLaunchRole, "directLaunch"},
        {AppCollectorGameRole, "appCollectorGame"},
        {UseVirtualUsbRole, "useVirtualUsb"},
    };
}

QVariant AppModel::data(const QModelIndex& index, int role) const
{
    // The range test relies on the roles being consecutive from NameRole to UseVirtualUsbRole.
    if (!index.isValid() || index.row() >= m_apps.size() || role < NameRole || role > UseVirtualUsbRole) {
        return QVariant();
    }
    const NvApp& app = m_apps.at(index.row());
    switch (role) {
    case NameRole:
        return app.name;
    case RunningRole: {
        if (!m_computer) {
            return false;
        }
        QReadLocker locker(&m_computer->lock);
        // This reads the host's live running id, not m_currentGameId, so both rows that share an
        // id answer alike.
        return app.id == m_computer->runningGameId;
    }
    case HiddenRole:
        return app.hidden;
    case AppIdRole:
        return app.id;
    case DirectLaunchRole:
        return app.directLaunch;
    case AppCollectorGameRole:
        return app.isAppCollectorGame;
    case UseVirtualUsbRole:
        return app.useVirtualUsb;
    default:
        return QVariant();
    }
}

bool AppModel::hasLaunchableApps()
{
    return !m_apps.isEmpty();
}

int AppModel::getDirectLaunchAppIndex()
{
    for (int i = 0; i < m_apps.size(); i++) {
        // Both rows of a Desktop entry carry the same flag, so the row without virtual USB, which
        // comes first, is the one returned.
        if (m_apps[i].directLaunch) {
            return i;
        }
    }
    return -1;
}

int AppModel::getRunningAppId()
{
    return m_currentGameId;
}

QString AppModel::getRunningAppName()
{
    if (m_currentGameId == 0) {
        return QString();
    }
    // The full list is searched, so a running app that has no row still yields its name.
    for (const NvApp& app : std::as_const(m_allApps)) {
        if (app.id == m_currentGameId) {
            return app.name;
        }
    }
    return QString();
}

QString AppModel::getComputerActiveAddress()
{
    if (!m_computer) {
        return QString();
    }
    QReadLocker locker(&m_computer->lock);
    return m_computer->activeAddress.toString();
}

void AppModel::quitRunningApp()
{
    if (m_computer) {
        m_computerManager->startQuitTask(m_computer);
    }
}

void AppModel::setAppHidden(int appIndex, bool hidden)
{
    if (!m_computer || appIndex < 0 || appIndex >= m_apps.size()) {
        return;
    }
    // Rows are copies, so the row is mapped to its app id and the host's own record is changed.
    const int appId = m_apps.at(appIndex).id;
    {
        QWriteLocker locker(&m_computer->lock);
        for (NvApp& app : m_computer->apps) {
            if (app.id == appId) {
                app.hidden = hidden;
                break;
            }
        }
    }
    // Announces the change (this model follows) and stages the record for
    // the manager's flush; the lock must be free by then.
    m_computerManager->handleComputerStateChanged(m_computer);
}

void AppModel::setAppDirectLaunch(int appIndex, bool directLaunch)
{
    if (!m_computer || appIndex < 0 || appIndex >= m_apps.size()) {
        return;
    }
    const int appId = m_apps.at(appIndex).id;
    {
        QWriteLocker locker(&m_computer->lock);
        for (NvApp& app : m_computer->apps) {
            // Marking sets every app's flag to whether its id matches, which clears all others.
            // Unmarking touches only the first match.
            if (directLaunch) {
                app.directLaunch = app.id == appId;
            }
            else if (app.id == appId) {
                app.directLaunch = false;
                break;
            }
        }
    }
    // The manager announces the change again, and this model's slot then rebuilds the rows because
    // m_allApps no longer matches.
    m_computerManager->handleComputerStateChanged(m_computer);
}

bool AppModel::hostStillKnown() const
{
    const QList<NvComputerPtr> computers = m_computerManager->sortedComputerList();
    // Pointer identity: a record with the same uuid but a different pointer counts as gone.
    return computers.contains(m_computer);
}

void AppModel::dropComputer()
{
    // The rows stay, but nothing reads the removed record any more.
    m_computer.reset();
    // Cleared so getRunningAppId reports 0 once the host is gone.
    m_currentGameId = 0;
    emit computerLost();
}

void AppModel::handleComputerStateChanged(const NvComputerPtr& computer)
{
    if (!m_computer) {
        return;
    }
    // A null pointer: the manager removed every host. A single removal is
    // not announced, so any change of any host checks whether ours is left.
    if (!hostStillKnown()) {
        dropComputer();
        return;
    }
    if (computer != m_computer) {
        return;
    }

    bool lost = false;
    bool appsChanged = false;
    QList<NvApp> apps;
    int runningGameId = 0;
    {
        QReadLocker locker(&m_computer->lock);
        // An offline or unpaired host is reported lost, but unlike dropComputer the pointer is
        // kept.
        lost = m_computer->onlineStatus == NvComputer::OnlineStatus::Offline
               || m_computer->pairState == NvComputer::PairingStatus::Unpaired;
        if (!lost) {
            appsChanged = m_computer->apps != m_allApps;
            if (appsChanged) {
                apps = m_computer->apps;
            }
            runningGameId = m_computer->runningGameId;
        }
    }
    if (lost) {
        emit computerLost();
        return;
    }
    if (appsChanged) {
        // Runs after the lock is released, because the reset makes views call data, which takes
        // the same lock.
        replaceAppList(apps);
    }
    // From running 5 to running 7, the rows with id 7 and then id 5 are notified; a previous id of
    // 0 is skipped.
    if (runningGameId != m_currentGameId) {
        const int oldGameId = m_currentGameId;
        m_currentGameId = runningGameId;
        notifyRunningChanged(runningGameId);
        if (oldGameId != 0) {
            notifyRunningChanged(oldGameId);
        }
    }
}

void AppModel::notifyRunningChanged(int appId)
{
    // Only the first row with the id is notified; an id with no row notifies nothing.
    for (int i = 0; i < m_apps.size(); i++) {
        if (m_apps[i].id == appId) {
            emit dataChanged(index(i, 0), index(i, 0), {RunningRole});
            return;
        }
    }
}
