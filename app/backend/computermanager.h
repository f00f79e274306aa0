#pragma once

#include "backend/nvaddress.h"
#include "backend/nvcomputer.h"

#include <QAtomicInt>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <memory>

class CompatFetcher;
class MdnsPendingComputer;
class NvHTTP;
class RequestCancel;
class MdnsServer;
class StreamingPreferences;

// Host records are shared: the manager, its tasks, its polling threads and the
// callers that receive one all hold a reference, so a record outlives its
// removal from the manager for as long as anybody still uses it.
using NvComputerPtr = std::shared_ptr<NvComputer>;
Q_DECLARE_METATYPE(NvComputerPtr)

// Polls one host until it is interrupted or finds the host offline.
class PcMonitorThread : public QThread {
    Q_OBJECT

public:
    explicit PcMonitorThread(const NvComputerPtr& computer);

signals:
    void computerStateChanged(const NvComputerPtr& computer);
    void hostOffline(const NvComputerPtr& computer);

protected:
    void run() override;

private:
    bool probeAddress(const NvEndpoint& address);
    bool refreshPairedAppList();
    // Sleeps `count` x 100 ms; false when interrupted.
    bool pause(int count);

    NvComputerPtr m_computer;
    bool m_stateChanged = false;
};

// The polling bookkeeping of one host: the thread that polls it now and the
// threads asked to stop that may still run. Owns them all.
class ComputerPollingEntry {
public:
    virtual ~ComputerPollingEntry();

    QThread* activeThread() const { return m_active; }
    void setActiveThread(QThread* thread) { m_active = thread; }
    // Deletes every interrupted thread that has finished.
    void reapFinishedThreads();
    // Asks the active thread to stop and keeps it among the interrupted ones.
    void interruptActiveThread();
    int interruptedCount() const { return int(m_interrupted.size()); }

private:
    QThread* m_active = nullptr;
    QList<QThread*> m_interrupted;
};

class ComputerManager;

// Refreshes the manager's stored copy of every host after a stored field
// changed.
class DelayedFlushThread : public QThread {
    Q_OBJECT

public:
    explicit DelayedFlushThread(ComputerManager* manager) : m_manager(manager) {}

protected:
    void run() override;

private:
    ComputerManager* m_manager;
};

// Lets tasks of one host run until the host is deleted: a deletion closes the
// gate and waits for the tasks inside; a task that arrives later is refused.
class HostTaskGate {
public:
    bool enter();
    void leave();
    void closeAndWait();

private:
    QMutex m_mutex;
    QWaitCondition m_idle;
    int m_running = 0;
    bool m_closed = false;
};

// The set of GameStream hosts this process knows, with every slow operation on
// them run as a task on the global thread pool. Results come back as signals
// on the manager's own thread (the thread that created it). Hosts live only in
// memory; only the pinned certificates are kept between runs (per host uuid).
//
// The manager waits for its own tasks when destroyed.
class ComputerManager : public QObject {
    Q_OBJECT

public:
    // What an add makes of a PC that answers with the uuid of a paired PC
    // but shows another certificate than the one pinned for that uuid.
    enum class PinMismatch {
        // The add fails and changes nothing: whoever holds the address
        // cannot take the paired PC's place.
        Refuse,
        // For a PIN pairing that follows: the PC is added as not paired.
        // Its record and the settings store keep the pinned certificate;
        // only a PIN pairing that succeeds replaces it.
        AddUnpaired,
    };
    Q_ENUM(PinMismatch)

    explicit ComputerManager(StreamingPreferences* preferences, QObject* parent = nullptr);
    ~ComputerManager() override;

    // Aborts the host requests of the tasks under way (adding, refreshing,
    // quitting) and refuses their later ones: for a process that gives its
    // work up. The host polling threads are not affected. Any thread.
    void cancelHostRequests();

    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPollingAsync();
    Q_INVOKABLE void addNewHostManually(const QString& address, int generation = 0,
                                        PinMismatch pinMismatch = PinMismatch::Refuse);
    Q_INVOKABLE int getComputerCount();
    // Empties the host list (also what a host going offline under polling
    // does); the pinned certificates stay.
    Q_INVOKABLE void deleteAllHosts();

    // The known hosts, sorted by lower-cased name.
    QList<NvComputerPtr> sortedComputerList();

    void startAddHostTask(const NvEndpoint& address, bool mdns, const NvEndpoint& mdnsIpv6Address,
                          int generation, PinMismatch pinMismatch = PinMismatch::Refuse);
    void startPairingTask(const NvComputerPtr& computer, const QString& pin, int generation);
    void startQuitTask(const NvComputerPtr& computer);
    void setCustomHostName(const NvComputerPtr& computer, const QString& name);
    // The user removes the host: on the thread pool its poller is stopped,
    // its running tasks are waited for (later ones run nothing) and its
    // pinned certificate is dropped.
    void scheduleHostDeletion(const NvComputerPtr& computer);
    // Asks the host for its state and app list once on the thread pool;
    // appListRefreshed follows, after computerStateChanged when the host
    // answered.
    void startRefreshTask(const NvComputerPtr& computer);
    // Asks the host again (up to `attempts` times) and merges what it says,
    // its app list included. True when the host is paired and listed apps.
    // Blocks; any thread. A host that forgot this client is marked unpaired
    // and its pinned certificate dropped.
    bool refreshComputerState(const NvComputerPtr& computer, int attempts);

    // Four decimal digits, leading zeros kept.
    static QString makeRandomPin();
    static QString formatPin(unsigned value);
    static bool isHostPollingEnabled();

    // Wakes the flush thread when one of the host's stored fields differs from
    // the stored copy; returns whether it did.
    bool stageHostForFlush(const NvComputerPtr& computer);
    // How many times the flush thread refreshed the stored copies.
    int flushCount() const { return m_flushCount.loadAcquire(); }
    int pollingReferenceCount();
    // Whether a polling thread is the host's active poller.
    bool hasActivePoller(const QString& uuid);

    // Takes ownership of a pending mDNS resolution and adds the host it
    // resolves to.
    void trackMdnsResolution(MdnsPendingComputer* pending);
    int pendingMdnsResolutionCount();
    // The first IPv6 address usable from anywhere, else a null address.
    static QHostAddress pickGlobalIpv6Address(const QList<QHostAddress>& addresses);
    // The address an mDNS host is added at: the first IPv4 address, else the
    // first link-local, site-local or unique local IPv6 address; else null.
    static QHostAddress pickMdnsHostAddress(const QList<QHostAddress>& addresses);

    // Configuration of the network diagnostics: the environment variables
    // "KIVO_STUN_SERVER" and "KIVO_CONNECTION_TEST_SERVER" override the
    // built-in host names.
    static QByteArray stunServer();
    static QByteArray connectionTestServer();

signals:
    // A host changed or was added; a null pointer: every host was removed.
    void computerStateChanged(const NvComputerPtr& computer);
    void pairingCompleted(const NvComputerPtr& computer, const QString& error, int generation);
    void pairStarted(const QString& pin, int generation);
    // `error`: after a failure, the user's sentence of its cause when one is
    // known (a name nobody knows, a refused or silent address, a secure
    // connection that failed), else empty.
    void computerAddCompleted(const QVariant& success, const QVariant& detectedPortBlocking,
                              const QString& computerUuid, int generation, const QString& error);
    // A null variant on success, else the error text.
    void quitAppCompleted(const QVariant& error);
    // A refresh started by startRefreshTask ended; `success` when the host
    // answered with its state and app list.
    void appListRefreshed(const NvComputerPtr& computer, bool success);

public slots:
    void handleAboutToQuit();
    void handleComputerStateChanged(const NvComputerPtr& computer);
    void handleQuitAppFailed(const QString& computerUuid, const QString& error);
    void handleQuitAppSucceeded(const QString& computerUuid);
    void handleMdnsServiceResolved(MdnsPendingComputer* computer, const QList<QHostAddress>& addresses);
    void handleHostOffline(const NvComputerPtr& computer);

private:
    friend class DelayedFlushThread;
    friend class PendingAddTask;
    friend class PendingPairingTask;
    friend class PendingQuitTask;
    friend class DeferredHostDeletionTask;
    friend class PendingRefreshTask;

    enum class RefreshOutcome {
        Listed, // paired, apps listed
        NoApps, // paired, the host listed no app
        Failed, // not paired, or the request failed: worth another try
        Stop,   // another host answered, or the host forgot this client
    };
    RefreshOutcome refreshOnce(const NvComputerPtr& computer, const QString& uuid);
    // After the host behind `pinned` refused this client's certificate: when
    // it forgot the client, marks it unpaired, drops its pinned certificate
    // and reports the change. Blocks.
    bool markUnpairedIfForgotten(const NvComputerPtr& computer, NvHTTP& pinned);

    // A host taken out of the lists, with its poller and its task gate.
    struct TakenHost {
        NvComputerPtr computer;
        ComputerPollingEntry* polling = nullptr;
        std::shared_ptr<HostTaskGate> gate;
    };
    // Takes the host `uuid` out of the lists; the caller holds the write
    // lock and ends it with endTakenHost once the lock is released.
    TakenHost takeHost(const QString& uuid);
    // Stops the taken host's poller and waits for its running tasks; later
    // ones run nothing. Blocks.
    void endTakenHost(TakenHost& host);

    // The caller holds the write lock.
    void launchHostPoller(const NvComputerPtr& computer);
    void wakeFlushThread();
    std::shared_ptr<HostTaskGate> taskGateFor(const QString& uuid);
    void taskStarted();
    void taskFinished();
    bool isAborting() const { return m_aborting.loadAcquire() != 0; }
    // The cancel the tasks' requests take.
    const std::shared_ptr<RequestCancel>& hostRequestCancel() const { return m_hostRequests; }

    StreamingPreferences* m_preferences;
    int m_pollingRefCount = 0;
    QReadWriteLock m_lock;
    QMap<QString, NvComputerPtr> m_knownHosts;
    QMap<QString, ComputerPollingEntry*> m_pollEntries;
    QHash<QString, std::shared_ptr<HostTaskGate>> m_taskGates;
    QHash<QString, NvComputer> m_lastSerializedHosts;
    std::shared_ptr<MdnsServer> m_mdnsServer;
    QList<MdnsPendingComputer*> m_pendingMdnsResolutions;
    // Fetches the newest supported host version once; the host records
    // built from serverinfo replies judge their version by it. A child.
    CompatFetcher* m_compatFetcher = nullptr;

    DelayedFlushThread* m_flushThread = nullptr;
    QMutex m_delayedFlushMutex;
    QWaitCondition m_delayedFlushCondition;
    bool m_needsDelayedFlush = false;
    QAtomicInt m_flushCount;

    QAtomicInt m_aborting;
    const std::shared_ptr<RequestCancel> m_hostRequests;
    QMutex m_taskMutex;
    QWaitCondition m_tasksIdle;
    int m_runningTasks = 0;
};
