/*
 * Mirrors the manager's sorted host list as the rows of a flat list model and turns the user's
 * actions on a row into manager calls or self-deleting tasks on the global thread pool. initialize
 * must run first: it connects the manager's signals and takes the first copy of the list. After
 * that, each computerStateChanged re-reads the whole list and, by comparing it with the rows,
 * picks a full reset or a dataChanged for one row or all rows. Role values are read from the
 * shared host records under each record's read lock.
 */
#include "backend/computermodel.h"

#include "core/connectivity.h"
#include "shell/qthandover.h"

#include <QReadLocker>
#include <QThreadPool>

namespace {

constexpr unsigned short kConnectionTestReferencePort = 443;
// All 32 bits set; passed as the port mask to probeBlockedPorts.
constexpr unsigned int kEveryPortFlag = 0xFFFFFFFFu;
// Size of the stack buffer that formatPortList fills with the blocked ports' names.
constexpr int kBlockedPortsTextBytes = 512;

// True only for exactly four UTF-16 characters, each '0' to '9': "0427" passes, "12a4", "042" and
// "" do not.
bool isRefusedPin(const QString& error)
{
    if (error.size() != 4) {
        return false;
    }
    for (QChar c : error) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

}

ComputerModel::ComputerModel(QObject* parent) : QAbstractListModel(parent) {}

void ComputerModel::initialize(ComputerManager* computerManager)
{
    m_computerManager = computerManager;
    connect(m_computerManager, &ComputerManager::computerStateChanged, this,
            &ComputerModel::handleComputerStateChanged);
    connect(m_computerManager, &ComputerManager::pairingCompleted, this, &ComputerModel::handlePairingCompleted);
    connect(m_computerManager, &ComputerManager::pairStarted, this, &ComputerModel::pairStarted);
    m_computers = m_computerManager->sortedComputerList();
}

NvComputerPtr ComputerModel::computerAt(int computerIndex) const
{
    // Negative and past-the-end indexes both give null, so callers test the pointer instead of the
    // range.
    if (computerIndex < 0 || computerIndex >= m_computers.size()) {
        return nullptr;
    }
    return m_computers.at(computerIndex);
}

int ComputerModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent, meaning a row, has no children.
    return parent.isValid() ? 0 : int(m_computers.size());
}

QHash<int, QByteArray> ComputerModel::roleNames() const
{
    return {
        {NameRole, "name"},
        {OnlineRole, "online"},
        {PairedRole, "paired"},
        {BusyRole, "busy"},
        {WakeableRole, "wakeable"},
        {StatusUnknownRole, "statusUnknown"},
        {ServerSupportedRole, "serverSupported"},
        {DetailsRole, "details"},
    };
}

QVariant ComputerModel::data(const QModelIndex& index, int role) const
{
    // A valid index has a non-negative row, so only the upper bound is checked; roles outside
    // NameRole to DetailsRole give a null variant.
    if (!index.isValid() || index.row() >= m_computers.size() || role < NameRole || role > DetailsRole) {
        return QVariant();
    }
    const NvComputer& computer = *m_computers.at(index.row());
    // The lock is held for the whole switch because detailsText reads many fields and expects its
    // caller to hold the read lock.
    QReadLocker locker(&computer.lock);
    switch (role) {
    case NameRole:
        return computer.name;
    case OnlineRole:
        return computer.onlineStatus == NvComputer::OnlineStatus::Online;
    case PairedRole:
        return computer.pairState == NvComputer::PairingStatus::Paired;
    case BusyRole:
        return computer.runningGameId != 0;
    case WakeableRole:
        return !computer.macAddress.isEmpty();
    case StatusUnknownRole:
        return computer.onlineStatus == NvComputer::OnlineStatus::Unknown;
    case ServerSupportedRole:
        return computer.serverSupported;
    case DetailsRole:
        return detailsText(computer);
    default:
        return QVariant();
    }
}

QString ComputerModel::detailsText(const NvComputer& computer)
{
    // The running game id and HTTPS port are shown only for an online host; any other status
    // prints "Unknown" for them.
    const bool online = computer.onlineStatus == NvComputer::OnlineStatus::Online;
    QString status;
    switch (computer.onlineStatus) {
    case NvComputer::OnlineStatus::Online:
        status = tr("Online");
        break;
    case NvComputer::OnlineStatus::Offline:
        status = tr("Offline");
        break;
    default:
        status = tr("Unknown");
        break;
    }
    QString pairState;
    switch (computer.pairState) {
    case NvComputer::PairingStatus::Paired:
        pairState = tr("Paired");
        break;
    case NvComputer::PairingStatus::Unpaired:
        pairState = tr("Unpaired");
        break;
    default:
        pairState = tr("Unknown");
        break;
    }
    // The raw MAC bytes become colon-separated hex pairs, for example bytes 0A 1B 2C become
    // "0a:1b:2c". An empty MAC reads "Unknown", matching WakeableRole being false.
    const QString mac = computer.macAddress.isEmpty() ? tr("Unknown")
                                                      : QString::fromLatin1(computer.macAddress.toHex(':'));

    // An address the host does not have reads as such, not as the log's
    // "<NULL>".
    const auto address = [](const NvEndpoint& endpoint) {
        return endpoint.isNull() ? tr("None") : endpoint.toString();
    };

    const QStringList lines {
        tr("Name: %1").arg(computer.name),
        tr("Status: %1").arg(status),
        tr("Active Address: %1").arg(address(computer.activeAddress)),
        tr("UUID: %1").arg(computer.uuid),
        tr("Local Address: %1").arg(address(computer.localAddress)),
        tr("Remote Address: %1").arg(address(computer.remoteAddress)),
        tr("IPv6 Address: %1").arg(address(computer.ipv6Address)),
        tr("Manual Address: %1").arg(address(computer.manualAddress)),
        tr("MAC Address: %1").arg(mac),
        tr("Pair State: %1").arg(pairState),
        tr("Running Game ID: %1").arg(online ? QString::number(computer.runningGameId) : tr("Unknown")),
        tr("HTTPS Port: %1").arg(online ? QString::number(computer.activeHttpsPort) : tr("Unknown")),
    };
    return lines.join(QLatin1Char('\n'));
}

void ComputerModel::deleteComputer(int computerIndex)
{
    const NvComputerPtr computer = computerAt(computerIndex);
    if (!computer) {
        return;
    }
    // beginRemoveRows must come before the row leaves m_computers. The manager's deletion runs on
    // the thread pool, so the row disappears without waiting for it.
    beginRemoveRows(QModelIndex(), computerIndex, computerIndex);
    m_computerManager->scheduleHostDeletion(computer);
    m_computers.removeAt(computerIndex);
    endRemoveRows();
}

QString ComputerModel::generatePinString()
{
    return ComputerManager::makeRandomPin();
}

void ComputerModel::pairComputer(int computerIndex, const QString& pin, int generation)
{
    if (const NvComputerPtr computer = computerAt(computerIndex)) {
        m_computerManager->startPairingTask(computer, pin, generation);
    }
}

void ComputerModel::testConnectionForComputer(int)
{
    // The row index is ignored because the test concerns the client's network, not a host.
    auto* task = new DeferredTestConnectionTask;
    // run emits on a pool thread while the task object belongs to this thread, so the auto
    // connection delivers the signal queued on the model's thread.
    connect(task, &DeferredTestConnectionTask::connectionTestCompleted, this,
            &ComputerModel::connectionTestCompleted);
    qthandover::startOnPool(*QThreadPool::globalInstance(), task);
}

void ComputerModel::wakeComputer(int computerIndex)
{
    if (NvComputerPtr computer = computerAt(computerIndex)) {
        // The task's own shared pointer keeps the record alive even if the host is deleted before
        // the wake runs.
        qthandover::startOnPool(*QThreadPool::globalInstance(), new DeferredWakeHostTask(std::move(computer)));
    }
}

void ComputerModel::renameComputer(int computerIndex, const QString& name)
{
    if (const NvComputerPtr computer = computerAt(computerIndex)) {
        m_computerManager->setCustomHostName(computer, name);
    }
}

int ComputerModel::getComputerCount()
{
    return int(m_computers.size());
}

int ComputerModel::getComputerIndex(const QString& computerUuid)
{
    for (int i = 0; i < m_computers.size(); i++) {
        // Each record's uuid is read under that record's read lock; the scan is linear and the
        // first match wins.
        QReadLocker locker(&m_computers[i]->lock);
        if (m_computers[i]->uuid == computerUuid) {
            return i;
        }
    }
    return -1;
}

void ComputerModel::clearComputer()
{
    // Row 0 is always removed until none are left, so each host gets its own deletion and removal
    // notification.
    while (!m_computers.isEmpty()) {
        deleteComputer(0);
    }
}

void ComputerModel::handleComputerStateChanged(const NvComputerPtr& computer)
{
    // The lists compare as pointers, so a host added or removed or a change in sort order, such as
    // after a rename, resets the model.
    const QList<NvComputerPtr> fresh = m_computerManager->sortedComputerList();
    if (fresh != m_computers) {
        beginResetModel();
        m_computers = fresh;
        endResetModel();
        return;
    }
    // The same hosts in the same order: only the changed row's values. A
    // host that no row holds tells of a change somewhere: every row then.
    if (m_computers.isEmpty()) {
        return;
    }
    // A null pointer, or a host without a row, refreshes every row; with three rows that is rows 0
    // to 2.
    const int row = computer ? int(m_computers.indexOf(computer)) : -1;
    if (row >= 0) {
        emit dataChanged(index(row, 0), index(row, 0), {});
    }
    else {
        emit dataChanged(index(0, 0), index(int(m_computers.size()) - 1, 0), {});
    }
}

void ComputerModel::handlePairingCompleted(const NvComputerPtr& computer, const QString& error, int generation)
{
    QString errorText = error;
    QString pin;
    // For example an error of "0427" gives pin "0427" and a null error in the emitted signal.
    if (isRefusedPin(errorText)) {
        pin = errorText;
        errorText.clear();
    }
    QString uuid;
    if (computer) {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    // An empty error text is sent as a null variant, which is what listeners take as success.
    emit pairingCompleted(errorText.isEmpty() ? QVariant() : QVariant(errorText), pin, uuid, generation);
}

void DeferredTestConnectionTask::run()
{
    const int result = probeBlockedPorts(ComputerManager::connectionTestServer().constData(),
                                         kConnectionTestReferencePort, kEveryPortFlag);
    // -1 means the test could not run, so no port list is built.
    if (result == -1) {
        emit connectionTestCompleted(-1, QString());
        return;
    }
    char text[kBlockedPortsTextBytes];
    // The non-negative result is read as unsigned port flags, and formatPortList lists their names
    // one per line.
    formatPortList(unsigned(result), "\n", text, sizeof(text));
    emit connectionTestCompleted(result, QString::fromUtf8(text));
}

void DeferredWakeHostTask::run()
{
    // The wake routine logs its own outcome.
    m_computer->wake();
}
