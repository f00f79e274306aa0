// Background polling of the known hosts and the delayed flush of their stored
// fields.

#include "backend/computermanager.h"
#include "backend/mdnsresolution.h"
#include "backend/nvhttp.h"
#include "settings/streamingpreferences.h"
#include "shell/qthandover.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>

namespace {

constexpr int kPollPauseSlices = 30;
constexpr int kPollPauseSliceMs = 100;
constexpr int kAppListRefreshPolls = 10;

}

PcMonitorThread::PcMonitorThread(const NvComputerPtr& computer) : m_computer(computer) {}

// Copies the pinned certificate, uuid and name under a read lock, so the network request runs
// without the host lock held. Returns true only when the address answers with this host's uuid;
// the answer is then merged into the record. Any exception, such as a failed or refused request,
// counts as the host not being at that address.
bool PcMonitorThread::probeAddress(const NvEndpoint& address)
{
    QSslCertificate pinned;
    QString uuid;
    QString name;
    {
        QReadLocker locker(&m_computer->lock);
        pinned = m_computer->serverCertificate;
        uuid = m_computer->uuid;
        name = m_computer->name;
    }
    try {
        NvHTTP http(address, 0, pinned);
        NvComputer fresh(http, http.queryServerInfo(RequestLogging::Silent, true));
        // Another host answering at a candidate address is not this one. The record is left
        // untouched, and run() goes on to the next address.
        if (fresh.uuid != uuid) {
            qInfo().noquote() << "Found unexpected PC" << fresh.name << "looking for" << name;
            return false;
        }
        // A merge never replaces the pinned certificate.
        fresh.serverCertificate = QSslCertificate();
        // Assigns rather than ORs the flag. This is enough because run() clears it at the start of
        // each cycle and stops probing after the first success, so at most one probe per cycle
        // gets here.
        m_stateChanged = m_computer->update(fresh);
        return true;
    }
    catch (const std::exception&) {
        return false;
    }
}

// Uses the record's own connection settings. An empty list counts as a failure, so run() does not
// reset its counter, and the list is asked for again on the next cycle.
bool PcMonitorThread::refreshPairedAppList()
{
    try {
        NvHTTP http(m_computer.get());
        const QList<NvApp> apps = http.queryAppList();
        if (apps.isEmpty()) {
            return false;
        }
        QWriteLocker locker(&m_computer->lock);
        m_stateChanged = m_computer->mergeAppList(apps);
        return true;
    }
    catch (const std::exception&) {
        return false;
    }
}

// Sleeps `count` slices of kPollPauseSliceMs and checks for interruption before each one, so a
// stop request takes effect within about 100 ms. Returns false when interrupted, which ends run().
// With kPollPauseSlices this is about 3 s between polls.
bool PcMonitorThread::pause(int count)
{
    for (int i = 0; i < count; i++) {
        if (isInterruptionRequested()) {
            return false;
        }
        msleep(kPollPauseSliceMs);
    }
    return !isInterruptionRequested();
}

// Each cycle probes the candidate addresses and handles a change to offline. It then refreshes the
// app list when due, emits computerStateChanged if the record changed, and pauses. The thread ends
// on interruption or on the first change to offline.
void PcMonitorThread::run()
{
    // Lives for the whole of run(), so it is in place on every return path.
    const qthandover::ThreadEnding ending(this);
    int pollsSinceAppList = kAppListRefreshPolls;
    while (!isInterruptionRequested()) {
        m_stateChanged = false;
        bool wasOnline = false;
        {
            QReadLocker locker(&m_computer->lock);
            wasOnline = m_computer->onlineStatus == NvComputer::OnlineStatus::Online;
        }

        bool online = false;
        // A host that was online gets two full passes over its addresses before it is declared
        // offline. A host that was not online gets one pass.
        for (int attempt = 0; attempt < (wasOnline ? 2 : 1) && !online; attempt++) {
            for (const NvEndpoint& address : m_computer->candidateAddresses()) {
                if (isInterruptionRequested()) {
                    // Interruption mid-probe returns without changing the online status.
                    return;
                }
                if (probeAddress(address)) {
                    if (!wasOnline) {
                        QReadLocker locker(&m_computer->lock);
                        qInfo().noquote() << m_computer->name << "is now online at"
                                          << m_computer->activeAddress.toString();
                    }
                    online = true;
                    break;
                }
            }
        }

        // A host already marked offline keeps being polled. Only the change to Offline emits
        // hostOffline and ends this thread, and the emit happens after the write lock is released.
        if (!online) {
            bool reportOffline = false;
            {
                QWriteLocker locker(&m_computer->lock);
                if (m_computer->onlineStatus != NvComputer::OnlineStatus::Offline) {
                    qInfo().noquote() << m_computer->name << "is now offline";
                    m_computer->onlineStatus = NvComputer::OnlineStatus::Offline;
                    reportOffline = true;
                }
            }
            if (reportOffline) {
                emit hostOffline(m_computer);
                return;
            }
        }

        // Counts every cycle, including offline ones.
        pollsSinceAppList++;
        bool wantsAppList = false;
        {
            QReadLocker locker(&m_computer->lock);
            // Due only for an online, paired host that has no apps yet or has gone
            // kAppListRefreshPolls cycles since the last successful refresh.
            wantsAppList = m_computer->onlineStatus == NvComputer::OnlineStatus::Online
                           && m_computer->pairState == NvComputer::PairingStatus::Paired
                           && (m_computer->apps.isEmpty() || pollsSinceAppList >= kAppListRefreshPolls);
        }
        if (wantsAppList) {
            // Changes from the probe are emitted before the slower app-list request, so receivers
            // see them without waiting on it. Clearing the flag means the probe's change is
            // emitted once, and a change from the merge is emitted again below.
            if (m_stateChanged) {
                emit computerStateChanged(m_computer);
                m_stateChanged = false;
            }
            if (refreshPairedAppList()) {
                // Only a successful refresh resets the counter, so a failed one is retried on the
                // next cycle.
                pollsSinceAppList = 0;
            }
        }
        if (m_stateChanged) {
            emit computerStateChanged(m_computer);
        }
        if (!pause(kPollPauseSlices)) {
            return;
        }
    }
}

// Unlike interruptActiveThread, blocks until every interrupted thread, the active one included,
// has finished, and only then deletes them.
ComputerPollingEntry::~ComputerPollingEntry()
{
    reapFinishedThreads();
    interruptActiveThread();
    for (QThread* thread : std::as_const(m_interrupted)) {
        thread->wait();
        qthandover::joinedThread(thread);
        delete thread;
    }
}

// Deletes only the interrupted threads that have already finished. Threads still running stay
// listed for a later reap or for the destructor.
void ComputerPollingEntry::reapFinishedThreads()
{
    for (auto it = m_interrupted.begin(); it != m_interrupted.end();) {
        if ((*it)->isFinished()) {
            qthandover::joinedThread(*it);
            delete *it;
            // erase returns the next element, so the iterator is not advanced here.
            it = m_interrupted.erase(it);
        }
        else {
            ++it;
        }
    }
}

// Asks the active thread to stop and moves it to the interrupted list without waiting; does
// nothing when no thread is active. Afterwards activeThread() is null, so launchHostPoller can
// start a new thread while the old one winds down.
void ComputerPollingEntry::interruptActiveThread()
{
    if (m_active == nullptr) {
        return;
    }
    m_active->requestInterruption();
    m_interrupted.append(m_active);
    m_active = nullptr;
}

// Waits on the manager's condition until a flush is requested or the thread is interrupted. A
// pending flush is still done before an interruption ends the thread. Each pass refills
// m_lastSerializedHosts with a copy of every known host keyed by uuid. The flush mutex stays held
// throughout, so stageHostForFlush waits until the snapshot is complete. Locks are always taken in
// this order: flush mutex, manager lock, host lock.
void DelayedFlushThread::run()
{
    const qthandover::ThreadEnding ending(this);
    for (;;) {
        QMutexLocker locker(&m_manager->m_delayedFlushMutex);
        while (!m_manager->m_needsDelayedFlush && !isInterruptionRequested()) {
            qthandover::waitOn(m_manager->m_delayedFlushCondition, m_manager->m_delayedFlushMutex);
        }
        if (!m_manager->m_needsDelayedFlush) {
            return;
        }
        // Cleared while the mutex is held. A request made during the copy waits for the mutex and
        // sets the flag again, which causes one more pass.
        m_manager->m_needsDelayedFlush = false;
        m_manager->m_lastSerializedHosts.clear();
        {
            QReadLocker managerLocker(&m_manager->m_lock);
            for (const NvComputerPtr& computer : std::as_const(m_manager->m_knownHosts)) {
                QReadLocker hostLocker(&computer->lock);
                m_manager->m_lastSerializedHosts.insert(computer->uuid, *computer);
            }
        }
        // Counts completed snapshots. Release ordering publishes the snapshot's writes to any
        // thread that reads the count with acquire ordering.
        m_manager->m_flushCount.fetchAndAddRelease(1);
    }
}

bool ComputerManager::isHostPollingEnabled()
{
    // Read once, on the first call, and cached for the process. Only the integer value 1 enables
    // polling; an unset or non-numeric variable reads as 0.
    static const bool enabled = qEnvironmentVariableIntValue("KIVO_ENABLE_HOST_POLLING") == 1;
    return enabled;
}

// Reference-counted: only the call that raises the count to 1 starts pollers. The count is raised
// even when polling is disabled, so calls to stopPollingAsync still balance. A disabled mDNS
// preference is only logged here.
void ComputerManager::startPolling()
{
    QWriteLocker locker(&m_lock);
    if (++m_pollingRefCount > 1) {
        return;
    }
    if (!isHostPollingEnabled()) {
        qInfo() << "Background host polling is disabled for KiVo";
        return;
    }
    if (m_preferences != nullptr && !m_preferences->enableMdns) {
        qWarning() << "mDNS is disabled by user preference";
    }
    for (const NvComputerPtr& computer : std::as_const(m_knownHosts)) {
        // Called with m_lock held for writing and the count at least 1, as launchHostPoller
        // requires.
        launchHostPoller(computer);
    }
}

// Only the call that takes the count down from 1 tears anything down. It schedules the pending
// mDNS resolutions for deletion, drops the mDNS server and interrupts every host's poller without
// waiting. Stopped threads are reaped later, by launchHostPoller or by the entry's destructor.
void ComputerManager::stopPollingAsync()
{
    QWriteLocker locker(&m_lock);
    if (m_pollingRefCount-- > 1) {
        return;
    }
    for (MdnsPendingComputer* pending : std::as_const(m_pendingMdnsResolutions)) {
        pending->deleteLater();
    }
    m_pendingMdnsResolutions.clear();
    m_mdnsServer.reset();
    for (ComputerPollingEntry* entry : std::as_const(m_pollEntries)) {
        entry->reapFinishedThreads();
        entry->interruptActiveThread();
    }
}

int ComputerManager::pollingReferenceCount()
{
    QReadLocker locker(&m_lock);
    return m_pollingRefCount;
}

// Interrupted threads that are still running do not count; only a set active thread does.
bool ComputerManager::hasActivePoller(const QString& uuid)
{
    QReadLocker locker(&m_lock);
    const ComputerPollingEntry* entry = m_pollEntries.value(uuid);
    return entry != nullptr && entry->activeThread() != nullptr;
}

// Both callers shown here hold m_lock for writing, which covers m_pollEntries and the reference
// count. Does nothing when polling is disabled, the count is zero, or the host already has an
// active thread. Finished threads are reaped first.
void ComputerManager::launchHostPoller(const NvComputerPtr& computer)
{
    if (!isHostPollingEnabled() || m_pollingRefCount == 0) {
        return;
    }
    QString uuid;
    QString name;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
        name = computer->name;
    }
    // A reference into the hash, so a newly created entry is stored in place under the host's
    // uuid.
    ComputerPollingEntry*& entry = m_pollEntries[uuid];
    if (entry == nullptr) {
        entry = new ComputerPollingEntry();
    }
    entry->reapFinishedThreads();
    if (entry->activeThread() != nullptr) {
        return;
    }
    auto* thread = new PcMonitorThread(computer);
    thread->setObjectName(QStringLiteral("Polling thread for ") + name);
    // Both signals are emitted from run() on the polling thread, so with the default connection
    // the handlers run queued on the manager's thread.
    connect(thread, &PcMonitorThread::computerStateChanged, this, &ComputerManager::handleComputerStateChanged);
    connect(thread, &PcMonitorThread::hostOffline, this, &ComputerManager::handleHostOffline);
    // Set before start(), so hasActivePoller is true as soon as this returns.
    entry->setActiveThread(thread);
    thread->start(QThread::InheritPriority);
}

// Compares the host's stored fields with its last snapshot, or with a default-constructed record
// when it has none. A flush is requested, and true returned, only when they differ. Taking the
// flush mutex and then the host lock matches the flush thread's order, and the snapshot cannot
// change during the comparison.
bool ComputerManager::stageHostForFlush(const NvComputerPtr& computer)
{
    QMutexLocker locker(&m_delayedFlushMutex);
    {
        QReadLocker hostLocker(&computer->lock);
        const auto stored = m_lastSerializedHosts.constFind(computer->uuid);
        const NvComputer empty;
        if (computer->storedFieldsEqual(stored != m_lastSerializedHosts.cend() ? *stored : empty)) {
            return false;
        }
    }
    m_needsDelayedFlush = true;
    m_delayedFlushCondition.wakeOne();
    return true;
}

// Requests a flush with no comparison. endTakenHost calls it so that the next snapshot no longer
// holds a removed host.
void ComputerManager::wakeFlushThread()
{
    QMutexLocker locker(&m_delayedFlushMutex);
    m_needsDelayedFlush = true;
    m_delayedFlushCondition.wakeOne();
}
