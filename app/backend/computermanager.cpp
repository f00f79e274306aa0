// The host manager: the known hosts, mDNS hand-over, quit bookkeeping and
// life cycle. Its tasks are in hosttasks.cpp, polling and the delayed flush
// in hostpolling.cpp.

#include "backend/computermanager.h"

#include "backend/boxartmanager.h"
#include "backend/mdnsresolution.h"
#include "backend/requestcancel.h"
#include "backend/nvhttp.h"
#include "shell/compatfetcher.h"
#include "shell/qthandover.h"

#include <QCoreApplication>
#include <QDebug>
#include <QReadLocker>
#include <QThreadPool>
#include <QUrl>
#include <QWriteLocker>

#include <algorithm>
#include <random>

namespace {

// Used when a manually entered address names no port.
constexpr quint16 kDefaultHttpPort = 47989;

}

ComputerManager::ComputerManager(StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_preferences(preferences), m_hostRequests(std::make_shared<RequestCancel>())
{
    // Registered so that queued signals carrying the pointer type can cross threads.
    qRegisterMetaType<NvComputerPtr>("NvComputerPtr");
    m_compatFetcher = new CompatFetcher(this);
    m_compatFetcher->start();
    m_flushThread = new DelayedFlushThread(this);
    m_flushThread->setObjectName(QStringLiteral("CM Delayed Flush Thread"));
    m_flushThread->start();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // On quit, polling threads are interrupted before shutdown.
        connect(app, &QCoreApplication::aboutToQuit, this, &ComputerManager::handleAboutToQuit);
    }
}

ComputerManager::~ComputerManager()
{
    // Tasks use the manager until they end.
    {
        QMutexLocker locker(&m_taskMutex);
        // The loop rechecks after each wake; taskFinished wakes it when the count reaches zero.
        while (m_runningTasks > 0) {
            qthandover::waitOn(m_tasksIdle, m_taskMutex);
        }
    }

    {
        QMutexLocker locker(&m_delayedFlushMutex);
        // The flag is set and the wake sent under the mutex, so the thread cannot miss them
        // between its check and its wait.
        m_flushThread->requestInterruption();
        m_delayedFlushCondition.wakeOne();
    }
    // Waited for outside the mutex: the thread takes it to finish.
    m_flushThread->wait();
    qthandover::joinedThread(m_flushThread);
    delete m_flushThread;

    QList<ComputerPollingEntry*> entries;
    {
        QWriteLocker locker(&m_lock);
        qDeleteAll(m_pendingMdnsResolutions);
        m_pendingMdnsResolutions.clear();
        m_mdnsServer.reset();
        for (ComputerPollingEntry* entry : std::as_const(m_pollEntries)) {
            // Finished threads are reaped, then the active one is interrupted, all under the write
            // lock; deletion happens later.
            entry->reapFinishedThreads();
            entry->interruptActiveThread();
        }
        entries = m_pollEntries.values();
        m_pollEntries.clear();
        m_knownHosts.clear();
    }
    // Each waits for its threads; not under the lock, which they may take.
    qDeleteAll(entries);
}

void ComputerManager::taskStarted()
{
    QMutexLocker locker(&m_taskMutex);
    m_runningTasks++;
}

void ComputerManager::taskFinished()
{
    QMutexLocker locker(&m_taskMutex);
    // Only the last task to finish wakes the waiters.
    if (--m_runningTasks == 0) {
        m_tasksIdle.wakeAll();
    }
}

std::shared_ptr<HostTaskGate> ComputerManager::taskGateFor(const QString& uuid)
{
    QWriteLocker locker(&m_lock);
    // An unknown uuid gets a gate closed before it is returned, so nothing can pass it.
    if (!m_knownHosts.contains(uuid)) {
        // The host was deleted (or never added): its tasks run nothing.
        auto closed = std::make_shared<HostTaskGate>();
        closed->closeAndWait();
        return closed;
    }
    // operator[] inserts an empty entry on first use, which is then filled. A host's tasks share
    // one gate until deleteAllHosts clears the map.
    std::shared_ptr<HostTaskGate>& gate = m_taskGates[uuid];
    if (!gate) {
        gate = std::make_shared<HostTaskGate>();
    }
    return gate;
}

QByteArray ComputerManager::stunServer()
{
    // The environment variable overrides the built-in default when it is set and non-empty.
    const QByteArray configured = qgetenv("KIVO_STUN_SERVER");
    return configured.isEmpty() ? QByteArrayLiteral("stun.kivo-stream.com") : configured;
}

QByteArray ComputerManager::connectionTestServer()
{
    const QByteArray configured = qgetenv("KIVO_CONNECTION_TEST_SERVER");
    return configured.isEmpty() ? QByteArrayLiteral("conntest.kivo-stream.com") : configured;
}

void ComputerManager::addNewHostManually(const QString& address, int generation, PinMismatch pinMismatch)
{
    const QUrl url = QUrl::fromUserInput(QStringLiteral("tidewater://") + address, QString());
    const QString host = url.host(QUrl::FullyDecoded);
    // Input that does not parse under this scheme, or that has no host, goes to the failure
    // signal.
    if (url.isValid() && !host.isEmpty() && url.scheme() == QLatin1String("tidewater")) {
        const int port = url.port(kDefaultHttpPort);
        startAddHostTask(NvEndpoint(host, quint16(port)), false, NvEndpoint(), generation, pinMismatch);
        return;
    }
    // The generation is passed back so the caller can match the reply to its request.
    emit computerAddCompleted(false, false, QString(), generation, unknownHostMessage());
}

int ComputerManager::getComputerCount()
{
    QReadLocker locker(&m_lock);
    return int(m_knownHosts.size());
}

QList<NvComputerPtr> ComputerManager::sortedComputerList()
{
    QList<std::pair<QString, NvComputerPtr>> named;
    {
        QReadLocker locker(&m_lock);
        for (const NvComputerPtr& computer : std::as_const(m_knownHosts)) {
            QReadLocker hostLocker(&computer->lock);
            // Lowercased keys make the order case-insensitive. The host lock is taken inside the
            // manager lock, so that order must hold everywhere.
            named.append({computer->name.toLower(), computer});
        }
    }
    // A stable sort keeps hosts with equal names in the map's iteration order.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<NvComputerPtr> sorted;
    for (const auto& entry : std::as_const(named)) {
        sorted.append(entry.second);
    }
    return sorted;
}

void ComputerManager::handleQuitAppFailed(const QString& computerUuid, const QString& error)
{
    NvComputerPtr computer;
    {
        QReadLocker locker(&m_lock);
        computer = m_knownHosts.value(computerUuid);
    }
    // The pending flag is cleared so a later state change does not report this quit again; the
    // error is emitted even for an unknown host.
    if (computer) {
        QWriteLocker locker(&computer->lock);
        computer->quitPending = false;
    }
    emit quitAppCompleted(error);
}

void ComputerManager::handleQuitAppSucceeded(const QString& computerUuid)
{
    NvComputerPtr computer;
    {
        QReadLocker locker(&m_lock);
        computer = m_knownHosts.value(computerUuid);
    }
    // A state change may have shown the app gone and completed the quit
    // already; it is reported once.
    bool pending = true;
    bool changed = false;
    if (computer) {
        QWriteLocker locker(&computer->lock);
        // For an unknown host pending stays true, so success is still reported.
        pending = computer->quitPending;
        computer->quitPending = false;
        changed = computer->runningGameId != 0;
        computer->runningGameId = 0;
    }
    if (changed) {
        emit computerStateChanged(computer);
    }
    if (pending) {
        emit quitAppCompleted(QVariant());
    }
}

void ComputerManager::handleComputerStateChanged(const NvComputerPtr& computer)
{
    // Emitted first, null included; a null pointer returns before any quit check or flush.
    emit computerStateChanged(computer);
    if (!computer) {
        return;
    }
    bool quitDone = false;
    {
        QWriteLocker locker(&computer->lock);
        // A quit counts as done once the state shows no app running, whichever of this path or the
        // success handler sees it first.
        if (computer->quitPending && computer->runningGameId == 0) {
            computer->quitPending = false;
            quitDone = true;
        }
    }
    if (quitDone) {
        emit quitAppCompleted(QVariant());
    }
    // Staged after the lock is released, as the lock must be free for it.
    stageHostForFlush(computer);
}

void ComputerManager::setCustomHostName(const NvComputerPtr& computer, const QString& name)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->name = name;
        computer->nameIsCustom = true;
    }
    handleComputerStateChanged(computer);
}

void ComputerManager::deleteAllHosts()
{
    QList<ComputerPollingEntry*> entries;
    QList<NvComputerPtr> hosts;
    {
        // Entries are interrupted and all maps emptied under the lock; the entries are deleted
        // after it is released.
        QWriteLocker locker(&m_lock);
        for (ComputerPollingEntry* entry : std::as_const(m_pollEntries)) {
            entry->reapFinishedThreads();
            entry->interruptActiveThread();
        }
        entries = m_pollEntries.values();
        hosts = m_knownHosts.values();
        m_pollEntries.clear();
        m_knownHosts.clear();
        // With the gates gone, taskGateFor returns a closed gate for the old uuids, so their
        // remaining tasks run nothing.
        m_taskGates.clear();
    }
    wakeFlushThread();
    // Deleted outside the lock because each entry waits for threads that may take it.
    qDeleteAll(entries);
    for (const NvComputerPtr& host : std::as_const(hosts)) {
        BoxArtManager::removeHostImages(host);
    }
    // A null pointer tells listeners that every host was removed.
    emit computerStateChanged(NvComputerPtr());
}

void ComputerManager::handleHostOffline(const NvComputerPtr& computer)
{
    if (computer) {
        QReadLocker locker(&computer->lock);
        qInfo().noquote() << "Host offline:" << computer->name << "UUID:" << computer->uuid
                          << "Address:" << computer->activeAddress.toString();
    }
    // One host going offline removes every known host, images included.
    deleteAllHosts();
}

void ComputerManager::cancelHostRequests()
{
    m_hostRequests->cancel();
}

void ComputerManager::handleAboutToQuit()
{
    // The flag is published with release ordering before the polling threads are interrupted.
    m_aborting.storeRelease(1);
    QWriteLocker locker(&m_lock);
    for (ComputerPollingEntry* entry : std::as_const(m_pollEntries)) {
        entry->reapFinishedThreads();
        entry->interruptActiveThread();
    }
}

QString ComputerManager::formatPin(unsigned value)
{
    // Zero-padded to four digits: 7 gives "0007".
    return QString::asprintf("%04u", value);
}

QString ComputerManager::makeRandomPin()
{
    std::random_device source;
    std::mt19937 generator(source());
    // The range is inclusive, so every PIN from 0000 to 9999 can come out.
    std::uniform_int_distribution<unsigned> digits(0, 9999);
    return formatPin(digits(generator));
}

void ComputerManager::trackMdnsResolution(MdnsPendingComputer* pending)
{
    // Connected before the object is listed, so no resolution goes unhandled once it is tracked.
    connect(pending, &MdnsPendingComputer::resolvedHost, this, &ComputerManager::handleMdnsServiceResolved);
    QWriteLocker locker(&m_lock);
    m_pendingMdnsResolutions.append(pending);
}

int ComputerManager::pendingMdnsResolutionCount()
{
    QReadLocker locker(&m_lock);
    return int(m_pendingMdnsResolutions.size());
}

QHostAddress ComputerManager::pickGlobalIpv6Address(const QList<QHostAddress>& addresses)
{
    static const struct {
        const char* subnet;
        const char* message;
    } kIgnored[] = {
        {"fec0::/10", "Ignoring site-local address:"},
        {"fc00::/7", "Ignoring ULA:"},
        {"2002::/16", "Ignoring 6to4 address:"},
        {"2001::/32", "Ignoring Teredo address:"},
    };
    for (const QHostAddress& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        // Link-local addresses are skipped without a log line.
        if (address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("fe80::/10")))) {
            continue;
        }
        bool ignored = false;
        // fe80::1 is skipped, fd00::5 is logged as a ULA, and 2a00::1 is returned; the first
        // address outside every range wins, else a null address.
        for (const auto& range : kIgnored) {
            if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(range.subnet)))) {
                qInfo().noquote() << range.message << address.toString();
                ignored = true;
                break;
            }
        }
        if (!ignored) {
            return address;
        }
    }
    return QHostAddress();
}

QHostAddress ComputerManager::pickMdnsHostAddress(const QList<QHostAddress>& addresses)
{
    // The first IPv4 address is preferred; failing that, the first IPv6 address in a local range.
    // A global IPv6 address is never chosen here.
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            return address;
        }
    }
    for (const QHostAddress& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        for (const char* subnet : {"fe80::/10", "fec0::/10", "fc00::/7"}) {
            if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet)))) {
                return address;
            }
        }
    }
    return QHostAddress();
}

void ComputerManager::handleMdnsServiceResolved(MdnsPendingComputer* computer, const QList<QHostAddress>& addresses)
{
    const QHostAddress globalIpv6 = pickGlobalIpv6Address(addresses);
    const QHostAddress chosen = pickMdnsHostAddress(addresses);
    // With no usable address no add task starts, but the pending entry is still cleaned up.
    if (!chosen.isNull()) {
        // Both endpoints use the port from the mDNS record, with generation 0.
        startAddHostTask(NvEndpoint(chosen, computer->port()), true,
                         globalIpv6.isNull() ? NvEndpoint() : NvEndpoint(globalIpv6, computer->port()), 0);
    }
    {
        QWriteLocker locker(&m_lock);
        m_pendingMdnsResolutions.removeOne(computer);
    }
    // deleteLater, because this slot runs from the object's own signal.
    computer->deleteLater();
}
