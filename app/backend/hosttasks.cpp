// The host manager's tasks: adding, pairing, refreshing, quitting and
// deleting, each run once on the global thread pool.

#include "backend/computermanager.h"

#include "backend/boxartmanager.h"
#include "shell/qthandover.h"

#include "backend/hostrefusals.h"
#include "backend/nvhttp.h"
#include "backend/pairinghandshake.h"
#include "backend/pinnedcertificates.h"
#include "backend/requestcancel.h"
#include "core/connectivity.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkReply>
#include <QReadLocker>
#include <QRunnable>
#include <QThreadPool>
#include <QWriteLocker>
#include <QtEndian>

#include <vector>

namespace {

// Port of the STUN server asked for the WAN address.
constexpr unsigned short kStunPort = 3478;
constexpr unsigned short kConnectionTestReferencePort = 443;
// probeBlockedPorts is given the reference port and this mask of the two TCP ports to test.
constexpr unsigned int kBlockingTestPorts = PORT_FLAG_TCP_47984 | PORT_FLAG_TCP_47989;
constexpr int kInconclusiveBlockingResult = -1; // all 32 bits set
constexpr int kServiceUnavailableRetryMs = 5000;
constexpr int kRefreshRetryPauseMs = 300;

// The user's sentence of a failed host request; empty for a failure that
// is not a host request's.
QString failureSentence(const std::exception& e)
{
    if (const auto* request = dynamic_cast<const HostRequestException*>(&e)) {
        return request->userMessage();
    }
    return QString();
}

bool isPrivateIpv4(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    for (const char* subnet : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet)))) {
            return true;
        }
    }
    return false;
}

// Holds a task inside its host's gate for the task's life; open() is false
// when the host is being deleted, and the task then does nothing.
class GateGuard {
public:
    // m_open is initialised from m_gate, which works only because m_gate is declared first.
    explicit GateGuard(std::shared_ptr<HostTaskGate> gate) : m_gate(std::move(gate)), m_open(m_gate->enter()) {}
    ~GateGuard()
    {
        // Leaves only if it entered, which keeps the gate's running count balanced.
        if (m_open) {
            m_gate->leave();
        }
    }
    bool open() const { return m_open; }

private:
    std::shared_ptr<HostTaskGate> m_gate;
    bool m_open;
};

}

// Refuses once closeAndWait has closed the gate; otherwise counts the task as running.
bool HostTaskGate::enter()
{
    QMutexLocker locker(&m_mutex);
    if (m_closed) {
        return false;
    }
    m_running++;
    return true;
}

void HostTaskGate::leave()
{
    QMutexLocker locker(&m_mutex);
    // The last task to leave wakes every thread waiting in closeAndWait.
    if (--m_running == 0) {
        m_idle.wakeAll();
    }
}

// Closes first, so no new task can enter, then blocks until the tasks already inside have left. No
// code here reopens a gate. A task still inside this gate must not call this, or it waits on
// itself.
void HostTaskGate::closeAndWait()
{
    QMutexLocker locker(&m_mutex);
    m_closed = true;
    while (m_running > 0) {
        qthandover::waitOn(m_idle, m_mutex);
    }
}

// Adds a host by address: asks it for its server information and merges the
// answer into the known hosts.
class PendingAddTask : public QRunnable {
public:
    PendingAddTask(ComputerManager* manager, const NvEndpoint& address, const NvEndpoint& mdnsIpv6Address,
                   bool mdns, int generation, ComputerManager::PinMismatch pinMismatch)
        : m_manager(manager), m_address(address), m_mdnsIpv6Address(mdnsIpv6Address), m_mdns(mdns),
          m_generation(generation), m_pinMismatch(pinMismatch)
    {
    }

    // taskFinished follows every path out of addHost, including its early returns.
    void run() override
    {
        addHost();
        m_manager->taskFinished();
    }

private:
    // Hosts found by mDNS report nothing. User adds get computerAddCompleted, queued onto the
    // manager's thread and carrying the request's generation.
    void reportAddCompleted(bool success, bool blocking, const QString& uuid, const QString& error = QString())
    {
        if (m_mdns) {
            return;
        }
        ComputerManager* manager = m_manager;
        const int generation = m_generation;
        QMetaObject::invokeMethod(
            manager,
            [manager, success, blocking, uuid, generation, error] {
                emit manager->computerAddCompleted(success, blocking, uuid, generation, error);
            },
            Qt::QueuedConnection);
    }

    void reportStateChanged(const NvComputerPtr& computer)
    {
        ComputerManager* manager = m_manager;
        QMetaObject::invokeMethod(
            manager, [manager, computer] { manager->handleComputerStateChanged(computer); },
            Qt::QueuedConnection);
    }

    // `error` is the user's sentence of the request's failure.
    void reportFailure(const QString& error)
    {
        if (m_mdns) {
            return;
        }
        bool blocking = false;
        if (m_manager->m_preferences != nullptr && m_manager->m_preferences->detectNetworkBlocking) {
            const int result = probeBlockedPorts(ComputerManager::connectionTestServer().constData(),
                                                 kConnectionTestReferencePort, kBlockingTestPorts);
            blocking = result != 0 && result != kInconclusiveBlockingResult;
        }
        reportAddCompleted(false, blocking, QString(), error);
    }

    // Reports a failure itself unless `fallbackFollows`.
    QString queryServerInfoWithRetry(NvHTTP& http, bool fallbackFollows = false)
    {
        // Returns an empty string when aborting, and after any failure.
        if (m_manager->isAborting()) {
            return QString();
        }
        try {
            try {
                return http.queryServerInfo(RequestLogging::Verbose, false);
            }
            catch (const QtNetworkReplyException& e) {
                // Only ServiceUnavailable gets a retry, exactly one, after 5 s. Any other network
                // error, like a failed retry, reaches the outer catch.
                if (e.getError() != QNetworkReply::ServiceUnavailableError) {
                    throw;
                }
                qWarning() << "Retrying request in 5 seconds after ServiceUnavailableError";
                QThread::msleep(kServiceUnavailableRetryMs);
                const QString info = http.queryServerInfo(RequestLogging::Verbose, false);
                qInfo() << "Retry successful";
                return info;
            }
        }
        catch (const std::exception& e) {
            // Given up by its process: nothing to report.
            if (!fallbackFollows && !m_manager->hostRequestCancel()->isCancelled()) {
                reportFailure(failureSentence(e));
            }
        }
        return QString();
    }

    void queryWanAddress(const NvComputerPtr& computer)
    {
        in_addr_t wan = 0;
        const int error = stunQueryWanAddress(ComputerManager::stunServer().constData(), kStunPort, &wan);
        if (error == 0) {
            // STUN gives the address in network byte order; it is converted to host order for
            // QHostAddress. On failure, the record's WAN address is left unset.
            computer->setWanAddress(QHostAddress(qFromBigEndian(quint32(wan))));
        }
        else {
            qWarning() << "STUN failed to get WAN address:" << error;
        }
    }

    // Reads server information without pinning, at the address and then at the IPv6 address if one
    // is given. If a pinned certificate is known, it re-reads through it and merges that answer.
    // It then records the addresses. Finally it either inserts a new record or merges into the
    // known one, and removes other hand-added hosts at the same address.
    void addHost()
    {
        // The first request pins nothing; the certificate to pin is only known once the uuid is.
        NvHTTP http(m_address, 0, QSslCertificate());
        http.setCancel(m_manager->hostRequestCancel());
        qInfo().noquote() << "Processing new PC at" << m_address.toString() << "from"
                          << (m_mdns ? "mDNS" : "user") << "with IPv6 address" << m_mdnsIpv6Address.toString();

        // A failure at the address is reported only when no IPv6 address is
        // left to try.
        QString serverInfo = queryServerInfoWithRetry(http, !m_mdnsIpv6Address.isNull());
        if (serverInfo.isEmpty() && !m_mdnsIpv6Address.isNull()) {
            // From here on, http uses the IPv6 address, so the pinned read and the localAddress
            // check below see it.
            http.setAddress(m_mdnsIpv6Address);
            serverInfo = queryServerInfoWithRetry(http);
        }
        if (serverInfo.isEmpty()) {
            // Any failure was already reported, or suppressed, inside queryServerInfoWithRetry.
            return;
        }
        auto newComputer = std::make_shared<NvComputer>(http, serverInfo);
        const QString uuid = newComputer->uuid;

        // The certificate this client pinned for the host: the known record's,
        // else the one kept from an earlier pairing.
        QSslCertificate pinned;
        {
            QReadLocker locker(&m_manager->m_lock);
            if (const NvComputerPtr known = m_manager->m_knownHosts.value(uuid)) {
                QReadLocker hostLocker(&known->lock);
                pinned = known->serverCertificate;
            }
        }
        if (pinned.isNull()) {
            pinned = PinnedCertificates::load(uuid);
        }
        if (!pinned.isNull()) {
            // Fields read through the pinned connection override those of the plain answer,
            // through update().
            http.setPinnedCertificate(pinned);
            QString pinnedInfo;
            try {
                pinnedInfo = http.queryServerInfo(RequestLogging::Verbose, false);
            }
            catch (const HostRequestException& e) {
                // Three outcomes are possible. Another certificate, under AddUnpaired, adds the
                // host unpaired with the old pin kept. A refusal from a host that forgot this
                // client goes on with the plain answer alone. Anything else reports the failure
                // and stops.
                if (HostRefusals::showsAnotherCertificate(e)
                    && m_pinMismatch == ComputerManager::PinMismatch::AddUnpaired) {
                    qInfo().noquote() << "Host" << uuid
                                      << "shows another certificate than the pinned one; added as unpaired";
                    // Whatever it says over plain HTTP, it is not paired
                    // until a PIN pairing replaces the pin.
                    newComputer->pairState = NvComputer::PairingStatus::Unpaired;
                    newComputer->serverCertificate = pinned;
                }
                else if (!HostRefusals::refusesThisClient(e, http) || !forgetIfHostForgot(uuid, http)) {
                    reportFailure(e.userMessage());
                    return;
                }
            }
            if (!pinnedInfo.isEmpty()) {
                const NvComputer secure(http, pinnedInfo);
                newComputer->update(secure);
            }
        }

        if (m_mdns) {
            // The local address is taken from the mDNS address only when the IPv4 address
            // answered, not the IPv6 fallback.
            if (http.address() == m_address) {
                newComputer->localAddress = m_address;
            }
            QHostAddress local;
            // The WAN address is asked for only when the local address parses as IPv4.
            if (local.setAddress(newComputer->localAddress.address())
                && local.protocol() == QAbstractSocket::IPv4Protocol) {
                queryWanAddress(newComputer);
            }
            if (!m_mdnsIpv6Address.isNull()) {
                newComputer->ipv6Address = m_mdnsIpv6Address;
            }
        }
        else {
            // Hand-added hosts keep their address here; takeOthersAddedHere matches on it.
            newComputer->manualAddress = m_address;
        }
        const bool privateAddress = isPrivateIpv4(m_address.address());

        // Looks up under the read lock, then looks again under the write lock before inserting.
        // When two adds of the same uuid race, only one record is inserted and the other add
        // merges into it.
        NvComputerPtr known;
        {
            QReadLocker locker(&m_manager->m_lock);
            known = m_manager->m_knownHosts.value(uuid);
        }
        std::vector<ComputerManager::TakenHost> replaced;
        if (!known) {
            QWriteLocker locker(&m_manager->m_lock);
            known = m_manager->m_knownHosts.value(uuid);
            if (!known) {
                m_manager->m_knownHosts.insert(uuid, newComputer);
                m_manager->launchHostPoller(newComputer);
                // Taken under the same write lock as the insert.
                replaced = takeOthersAddedHere(uuid);
            }
        }
        // endReplaced runs with no manager lock held, because endTakenHost blocks on polling
        // threads and gated tasks.
        if (known) {
            {
                QWriteLocker locker(&m_manager->m_lock);
                replaced = takeOthersAddedHere(uuid);
            }
            mergeInto(known, *newComputer);
            endReplaced(replaced);
            return;
        }
        // Only a new, hand-added host on a private IPv4 address, not reached through a VPN, gets
        // its WAN address looked up.
        if (!m_mdns && privateAddress && newComputer->activeAddressUsesVpn() != NvComputer::Reachability::Vpn) {
            queryWanAddress(newComputer);
        }
        reportStateChanged(newComputer);
        reportAddCompleted(true, false, uuid);
        endReplaced(replaced);
    }

    // The records of other hosts added by hand at this address: the host
    // `uuid`, which answers there now, replaced them. Taken out of the
    // lists; their pinned certificates stay, should such a host come back
    // elsewhere. The caller holds the write lock.
    std::vector<ComputerManager::TakenHost> takeOthersAddedHere(const QString& uuid)
    {
        std::vector<ComputerManager::TakenHost> taken;
        if (m_mdns) {
            return taken;
        }
        // Matching uuids are collected first and taken afterwards, so the hash is not changed
        // while it is being iterated.
        QStringList others;
        for (const NvComputerPtr& computer : std::as_const(m_manager->m_knownHosts)) {
            QReadLocker hostLocker(&computer->lock);
            if (computer->uuid != uuid && computer->manualAddress == m_address) {
                others.append(computer->uuid);
            }
        }
        for (const QString& other : std::as_const(others)) {
            qInfo().noquote() << "Host" << other << "was replaced at" << m_address.toString() << "by" << uuid;
            taken.push_back(m_manager->takeHost(other));
        }
        return taken;
    }

    void endReplaced(std::vector<ComputerManager::TakenHost>& replaced)
    {
        // Blocks per host until its polling thread and its gated tasks have ended.
        for (ComputerManager::TakenHost& host : replaced) {
            m_manager->endTakenHost(host);
        }
    }

    void mergeInto(const NvComputerPtr& known, const NvComputer& fresh)
    {
        // The move is logged only when update() reports a change. The state change and the add's
        // success are reported either way.
        if (known->update(fresh)) {
            QReadLocker locker(&known->lock);
            qInfo().noquote() << known->name << "is now at" << known->activeAddress.toString();
        }
        reportStateChanged(known);
        reportAddCompleted(true, false, fresh.uuid);
    }

    // The pinned host refused this client: when it forgot the client (see
    // HostRefusals::hostForgotClient), the kept certificate is dropped and
    // the host is added as unpaired.
    bool forgetIfHostForgot(const QString& uuid, NvHTTP& pinned)
    {
        // The saved certificate is forgotten before the known record, if any, is cleared under its
        // own write lock. Returning true lets addHost go on with the plain answer.
        if (!HostRefusals::hostForgotClient(pinned)) {
            return false;
        }
        qInfo().noquote() << "Host" << uuid << "no longer trusts this client; dropping its certificate";
        PinnedCertificates::forget(uuid);
        QReadLocker locker(&m_manager->m_lock);
        if (const NvComputerPtr known = m_manager->m_knownHosts.value(uuid)) {
            QWriteLocker hostLocker(&known->lock);
            known->serverCertificate = QSslCertificate();
            known->pairState = NvComputer::PairingStatus::Unpaired;
        }
        return true;
    }

    ComputerManager* m_manager;
    NvEndpoint m_address;
    NvEndpoint m_mdnsIpv6Address;
    bool m_mdns;
    int m_generation;
    ComputerManager::PinMismatch m_pinMismatch;
};

// Pairs a host with a PIN inside the host's gate, then queues pairingCompleted onto the manager's
// thread. The result is empty on success, the PIN itself on a wrong PIN, or a sentence otherwise.
class PendingPairingTask : public QRunnable {
public:
    PendingPairingTask(ComputerManager* manager, NvComputerPtr computer, const QString& pin, int generation,
                       std::shared_ptr<HostTaskGate> gate)
        : m_manager(manager), m_computer(std::move(computer)), m_pin(pin), m_generation(generation),
          m_gate(std::move(gate))
    {
    }

    void run() override
    {
        QString error;
        {
            GateGuard guard(m_gate);
            // A closed gate means the host is being deleted, so no request is made.
            error = guard.open() ? pair() : QCoreApplication::translate("PendingPairingTask", "The PC was removed.");
        }
        ComputerManager* manager = m_manager;
        const NvComputerPtr computer = m_computer;
        const int generation = m_generation;
        QMetaObject::invokeMethod(
            manager,
            [manager, computer, error, generation] { emit manager->pairingCompleted(computer, error, generation); },
            Qt::QueuedConnection);
        // Runs after the guard has left the gate, so the gate is free before the manager counts
        // the task as done.
        manager->taskFinished();
    }

private:
    Q_DECLARE_TR_FUNCTIONS(PendingPairingTask)

    QString pair()
    {
        QString appVersion;
        int runningGameId = 0;
        QSslCertificate serverCert;
        {
            QReadLocker locker(&m_computer->lock);
            appVersion = m_computer->appVersion;
            runningGameId = m_computer->runningGameId;
            serverCert = m_computer->serverCertificate;
        }
        // A host that already has a pinned certificate counts as paired without a handshake if one
        // refresh lists apps. Only Listed counts, so a host with an empty app list goes on to the
        // handshake.
        if (!serverCert.isNull() && m_manager->refreshComputerState(m_computer, 1)) {
            m_manager->stageHostForFlush(m_computer);
            return QString();
        }

        try {
            PairingHandshake handshake(m_computer.get());
            switch (handshake.pair(appVersion, m_pin, serverCert)) {
            case PairingHandshake::Outcome::Success: {
                {
                    QWriteLocker locker(&m_computer->lock);
                    // Stored on the record before the refresh, which makes up to three attempts
                    // with 300 ms pauses. The flush is staged whether or not the refresh succeeds.
                    m_computer->serverCertificate = serverCert;
                }
                const bool refreshed = m_manager->refreshComputerState(m_computer, 3);
                m_manager->stageHostForFlush(m_computer);
                return refreshed ? QString()
                                 : tr("Pairing succeeded, but the host state could not be refreshed. Please try "
                                      "connecting again.");
            }
            case PairingHandshake::Outcome::BadPin:
                return m_pin;
            case PairingHandshake::Outcome::Failure:
                // runningGameId was read before the handshake started.
                return runningGameId != 0 ? tr("You cannot pair while a previous session is still running on the "
                                               "host PC. Quit any running games or reboot the host PC, then try "
                                               "pairing again.")
                                          : tr("Pairing failed. Please try again.");
            case PairingHandshake::Outcome::HostBusy:
                return tr("Another pairing attempt is already in progress.");
            }
        }
        catch (const HostRequestException& e) {
            qWarning().noquote() << "Pairing failed:" << e.messageWithCode();
            return e.userMessage();
        }
        catch (const std::exception& e) {
            return tr("Pairing failed: %1").arg(QString::fromUtf8(e.what()));
        }
        // Reached only when the outcome matches no case.
        return tr("Pairing failed. Please try again.");
    }

    ComputerManager* m_manager;
    NvComputerPtr m_computer;
    QString m_pin;
    int m_generation;
    std::shared_ptr<HostTaskGate> m_gate;
};

// Quits the running app of a copy of the host record taken when the quit
// was asked for.
class PendingQuitTask : public QRunnable {
public:
    // The copy and the quitPending flag are set together in startQuitTask, under the record's
    // write lock.
    PendingQuitTask(ComputerManager* manager, const NvComputer& computer) : m_manager(manager), m_computer(computer) {}

    void run() override
    {
        const QString uuid = m_computer.uuid;
        ComputerManager* manager = m_manager;
        QString error;
        // With no running game, the quit succeeds without any request.
        if (m_computer.runningGameId != 0) {
            try {
                NvHTTP http(&m_computer);
                http.setCancel(m_manager->hostRequestCancel());
                // Ends with a fresh server-information read that proves the
                // app is gone.
                http.cancelRunningApp();
            }
            catch (const HostRequestException& e) {
                const auto* answer = dynamic_cast<const GfeHttpResponseException*>(&e);
                // Status 599 gets its own sentence; any other failure uses the exception's user
                // message.
                error = answer != nullptr && answer->getStatusCode() == 599
                            ? QCoreApplication::translate(
                                  "PendingQuitTask",
                                  "The running game wasn't started by this PC. You must quit the game on the host PC "
                                  "manually or use the device that originally started the game.")
                            : e.userMessage();
                qWarning().noquote() << "Quitting the app failed:" << e.messageWithCode();
            }
        }
        if (error.isEmpty()) {
            QMetaObject::invokeMethod(
                manager, [manager, uuid] { manager->handleQuitAppSucceeded(uuid); }, Qt::QueuedConnection);
        }
        else {
            QMetaObject::invokeMethod(
                manager, [manager, uuid, error] { manager->handleQuitAppFailed(uuid, error); }, Qt::QueuedConnection);
        }
        manager->taskFinished();
    }

private:
    ComputerManager* m_manager;
    NvComputer m_computer;
};

// Asks a paired host for its state and app list once and reports the host as
// changed when the host answered.
class PendingRefreshTask : public QRunnable {
public:
    PendingRefreshTask(ComputerManager* manager, NvComputerPtr computer, std::shared_ptr<HostTaskGate> gate)
        : m_manager(manager), m_computer(std::move(computer)), m_gate(std::move(gate))
    {
    }

    // A closed gate counts as a failure. Unlike refreshComputerState, NoApps counts as success
    // here. The queued call runs the state-change handler before appListRefreshed is emitted.
    void run() override
    {
        ComputerManager* manager = m_manager;
        {
            GateGuard guard(m_gate);
            QString uuid;
            {
                QReadLocker locker(&m_computer->lock);
                uuid = m_computer->uuid;
            }
            bool success = false;
            if (guard.open()) {
                const auto outcome = manager->refreshOnce(m_computer, uuid);
                success = outcome == ComputerManager::RefreshOutcome::Listed
                          || outcome == ComputerManager::RefreshOutcome::NoApps;
            }
            const NvComputerPtr computer = m_computer;
            QMetaObject::invokeMethod(
                manager,
                [manager, computer, success] {
                    if (success) {
                        manager->handleComputerStateChanged(computer);
                    }
                    emit manager->appListRefreshed(computer, success);
                },
                Qt::QueuedConnection);
        }
        manager->taskFinished();
    }

private:
    ComputerManager* m_manager;
    NvComputerPtr m_computer;
    std::shared_ptr<HostTaskGate> m_gate;
};

// Runs on the pool because endTakenHost blocks until the host's polling thread and gated tasks
// have ended.
class DeferredHostDeletionTask : public QRunnable {
public:
    DeferredHostDeletionTask(ComputerManager* manager, NvComputerPtr computer)
        : m_manager(manager), m_computer(std::move(computer))
    {
    }

    void run() override
    {
        QString uuid;
        {
            QReadLocker locker(&m_computer->lock);
            uuid = m_computer->uuid;
        }
        ComputerManager::TakenHost taken;
        {
            QWriteLocker locker(&m_manager->m_lock);
            // Taken under the manager's write lock; endTakenHost then runs after that lock is
            // released.
            taken = m_manager->takeHost(uuid);
        }
        // No running task of the host pins the certificate again after it
        // is dropped below.
        m_manager->endTakenHost(taken);
        // The user removed the host: a later add must not find it paired.
        PinnedCertificates::forget(uuid);
        BoxArtManager::removeHostImages(m_computer);
        // Drops this task's reference before taskFinished.
        m_computer.reset();
        m_manager->taskFinished();
    }

private:
    ComputerManager* m_manager;
    NvComputerPtr m_computer;
};

void ComputerManager::startAddHostTask(const NvEndpoint& address, bool mdns, const NvEndpoint& mdnsIpv6Address,
                                       int generation, PinMismatch pinMismatch)
{
    // Counted before queuing, so the count covers the task before it can possibly finish.
    taskStarted();
    qthandover::startOnPool(*QThreadPool::globalInstance(),
                            new PendingAddTask(this, address, mdnsIpv6Address, mdns, generation, pinMismatch));
}

void ComputerManager::startPairingTask(const NvComputerPtr& computer, const QString& pin, int generation)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    // The gate is fetched here, on the caller's thread, and pairStarted is emitted before the task
    // is queued.
    auto* task = new PendingPairingTask(this, computer, pin, generation, taskGateFor(uuid));
    emit pairStarted(pin, generation);
    taskStarted();
    qthandover::startOnPool(*QThreadPool::globalInstance(), task);
}

void ComputerManager::startQuitTask(const NvComputerPtr& computer)
{
    PendingQuitTask* task = nullptr;
    {
        // Setting quitPending and copying the record in one write-locked step gives the task a
        // consistent copy with quitPending already true.
        QWriteLocker locker(&computer->lock);
        computer->quitPending = true;
        task = new PendingQuitTask(this, *computer);
    }
    taskStarted();
    qthandover::startOnPool(*QThreadPool::globalInstance(), task);
}

void ComputerManager::startRefreshTask(const NvComputerPtr& computer)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    auto* task = new PendingRefreshTask(this, computer, taskGateFor(uuid));
    taskStarted();
    qthandover::startOnPool(*QThreadPool::globalInstance(), task);
}

// The callers shown here hold m_lock for writing. A part that is absent comes back null, and the
// caller takes ownership of the polling entry.
ComputerManager::TakenHost ComputerManager::takeHost(const QString& uuid)
{
    TakenHost taken;
    taken.computer = m_knownHosts.take(uuid);
    taken.polling = m_pollEntries.take(uuid);
    taken.gate = m_taskGates.take(uuid);
    return taken;
}

// Requests a flush so the snapshot drops the host. Deleting the entry interrupts its polling
// thread and waits for it, and closing the gate waits for the host's running tasks. The callers
// shown here release m_lock first.
void ComputerManager::endTakenHost(TakenHost& host)
{
    wakeFlushThread();
    // Stops the host's polling thread and waits for it.
    delete host.polling;
    host.polling = nullptr;
    if (host.gate) {
        host.gate->closeAndWait();
    }
}

void ComputerManager::scheduleHostDeletion(const NvComputerPtr& computer)
{
    taskStarted();
    qthandover::startOnPool(*QThreadPool::globalInstance(), new DeferredHostDeletionTask(this, computer));
}

// Stop means the host forgot this client (now marked unpaired) or a different uuid answered.
// Failed covers any exception or a host that reports itself unpaired. Otherwise the result is
// NoApps or Listed. Apps are merged into the fresh record, so a single update() applies both.
ComputerManager::RefreshOutcome ComputerManager::refreshOnce(const NvComputerPtr& computer, const QString& uuid)
{
    try {
        NvHTTP http(computer.get());
        http.setCancel(m_hostRequests);
        QString serverInfo;
        try {
            serverInfo = http.queryServerInfo(RequestLogging::Verbose, false);
        }
        catch (const HostRequestException& e) {
            if (HostRefusals::refusesThisClient(e, http) && markUnpairedIfForgotten(computer, http)) {
                return RefreshOutcome::Stop;
            }
            // Any other refusal is rethrown and ends as Failed in the outer catch.
            throw;
        }
        NvComputer fresh(http, serverInfo);
        if (fresh.uuid != uuid) {
            qWarning().noquote() << "Ignoring app list from unexpected PC" << fresh.uuid << "while refreshing" << uuid;
            return RefreshOutcome::Stop;
        }
        const QList<NvApp> apps = http.queryAppList();
        if (fresh.pairState != NvComputer::PairingStatus::Paired) {
            return RefreshOutcome::Failed;
        }
        fresh.mergeAppList(apps);
        computer->update(fresh);
        return apps.isEmpty() ? RefreshOutcome::NoApps : RefreshOutcome::Listed;
    }
    catch (const std::exception&) {
        return RefreshOutcome::Failed;
    }
}

// Makes up to `attempts` tries, pausing 300 ms between them but not after the last, and returns
// true only on Listed. For example, three NoApps results give three calls, two pauses and a
// warning. Stop returns false at once, without the warning.
bool ComputerManager::refreshComputerState(const NvComputerPtr& computer, int attempts)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    for (int attempt = 1; attempt <= attempts; attempt++) {
        switch (refreshOnce(computer, uuid)) {
        case RefreshOutcome::Listed:
            return true;
        case RefreshOutcome::Stop:
            return false;
        case RefreshOutcome::NoApps:
        case RefreshOutcome::Failed:
            break;
        }
        if (attempt < attempts) {
            QThread::msleep(kRefreshRetryPauseMs);
        }
    }
    qWarning().noquote() << "Failed to refresh app list after pairing for" << uuid;
    return false;
}

// Clears the pairing on the given record under its write lock and forgets the saved certificate,
// but only if the host forgot this client. The state change is queued onto the manager's thread.
bool ComputerManager::markUnpairedIfForgotten(const NvComputerPtr& computer, NvHTTP& pinned)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    if (!HostRefusals::hostForgotClient(pinned)) {
        return false;
    }
    qInfo().noquote() << "Host" << uuid << "no longer trusts this client; dropping its certificate";
    {
        QWriteLocker locker(&computer->lock);
        computer->pairState = NvComputer::PairingStatus::Unpaired;
        computer->serverCertificate = QSslCertificate();
    }
    PinnedCertificates::forget(uuid);
    QMetaObject::invokeMethod(
        this, [this, computer] { handleComputerStateChanged(computer); }, Qt::QueuedConnection);
    return true;
}
