// The host manager against the fake host: adding, pairing, quitting,
// renaming, refreshing and deleting hosts, the flush of stored fields, and
// the polling switch when it is off.

#include "backend/computermanager.h"
#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "logcapture.h"
#include "managertestutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
const QString kPin = QStringLiteral("4831");
constexpr int kDesktopId = 881448767;

QString runningGameOption()
{
    return QString::number(kDesktopId);
}

// A fake host that counts this client as paired, with its certificate kept
// for the host as an earlier pairing would have left it.
struct PairedFake {
    explicit PairedFake(const QStringList& options = {}) : fake(options, true)
    {
        PinnedCertificates::store(kFakeUuid, fake.certificate());
    }
    // Later fakes bear the same id with certificates of their own: a kept
    // certificate that is not theirs would make them impostors.
    ~PairedFake() { PinnedCertificates::forget(kFakeUuid); }
    FakeHost fake;
};

struct ManualAddCase {
    const char* name;
    const char* text; // "%1": the fake's HTTP port
    bool success;
    bool immediate;     // refused before any request
    const char* reason; // how the user's sentence of a failure starts
};

void PrintTo(const ManualAddCase& c, std::ostream* out)
{
    *out << c.name;
}

const char kUnknownHost[] = "PC의 이름이나 주소를 찾지 못했습니다.";

const ManualAddCase kManualAdds[] = {
    {"AddressAndPort", "127.0.0.1:%1", true, false, ""},
    {"HostNameAndPort", "localhost:%1", true, false, ""},
    {"Empty", "", false, true, kUnknownHost},
    {"UnclosedBracket", "[::1", false, true, kUnknownHost},
    {"NotAName", "no such pc:%1", false, true, kUnknownHost},
    {"NobodyListening", "127.0.0.1:1", false, false, "PC에 연결할 수 없습니다."},
};

class ManualAddTest : public ::testing::TestWithParam<ManualAddCase> {};

}

TEST_P(ManualAddTest, ReportsWithTheCallersGeneration)
{
    const ManualAddCase& c = GetParam();
    FakeHost fake;
    ComputerManager manager(nullptr);
    QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);

    manager.addNewHostManually(QString::fromLatin1(c.text).arg(fake.httpPort()), 42);
    if (c.immediate) {
        ASSERT_EQ(done.size(), 1);
    }
    else {
        ASSERT_TRUE(done.wait(kSignalWaitMs));
    }
    const QList<QVariant> report = done.first();
    EXPECT_EQ(report.at(0).toBool(), c.success);
    EXPECT_FALSE(report.at(1).toBool());
    EXPECT_EQ(report.at(2).toString(), c.success ? kFakeUuid : QString());
    EXPECT_EQ(report.at(3).toInt(), 42);
    const QString reason = report.at(4).toString();
    if (c.success) {
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    }
    else {
        EXPECT_TRUE(reason.startsWith(QString::fromUtf8(c.reason))) << reason.toStdString();
    }
    EXPECT_EQ(manager.getComputerCount(), c.success ? 1 : 0);
    if (c.success) {
        ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }));
        const NvComputerPtr computer = changed.first().at(0).value<NvComputerPtr>();
        ASSERT_TRUE(computer);
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->onlineStatus, NvComputer::OnlineStatus::Online);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Unpaired);
        EXPECT_EQ(computer->manualAddress.port(), fake.httpPort());
        EXPECT_TRUE(computer->serverCertificate.isNull());
    }
    EXPECT_EQ(fake.requests(QStringLiteral("serverinfo")).isEmpty(), !c.success);
}

INSTANTIATE_TEST_SUITE_P(Texts, ManualAddTest, ::testing::ValuesIn(kManualAdds),
                         [](const ::testing::TestParamInfo<ManualAddCase>& info) { return std::string(info.param.name); });

// An address where something accepts the connection and never answers: the
// add fails with the sentence of a PC that does not answer.
TEST(ComputerManagerTest, AnAddressThatNeverAnswersSaysSo)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    ComputerManager manager(nullptr);
    QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
    manager.addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    ASSERT_TRUE(done.wait(kSignalWaitMs));
    EXPECT_FALSE(done.first().at(0).toBool());
    const QString reason = done.first().at(4).toString();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("PC가 응답하지 않습니다."))) << reason.toStdString();
}

TEST(ComputerManagerTest, AddingAKnownHostAgainMergesIntoIt)
{
    FakeHost fake;
    ComputerManager manager(nullptr);
    const NvComputerPtr first = addHost(manager, fake);
    ASSERT_TRUE(first);
    const NvComputerPtr second = addHost(manager, QStringLiteral("localhost:%1"), fake.httpPort());
    ASSERT_TRUE(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(manager.getComputerCount(), 1);
    QReadLocker locker(&first->lock);
    EXPECT_EQ(first->manualAddress, NvEndpoint(QStringLiteral("localhost"), fake.httpPort()));
}

// The address itself does not answer; the IPv6 address given with it does.
TEST(ComputerManagerTest, FallsBackToTheIpv6Address)
{
    FakeHost fake;
    const NvEndpoint dead(QStringLiteral("127.0.0.1"), 1);
    for (bool mdns : {false, true}) {
        SCOPED_TRACE(mdns ? "mDNS" : "user");
        ComputerManager manager(nullptr);
        QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
        QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
        manager.startAddHostTask(dead, mdns, fake.endpoint(), 5);
        ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }));
        const NvComputerPtr computer = changed.first().at(0).value<NvComputerPtr>();
        ASSERT_TRUE(computer);
        {
            QReadLocker locker(&computer->lock);
            EXPECT_EQ(computer->activeAddress, fake.endpoint());
            EXPECT_EQ(computer->ipv6Address, mdns ? fake.endpoint() : NvEndpoint());
            EXPECT_EQ(computer->manualAddress, mdns ? NvEndpoint() : dead);
        }
        // Hosts found over mDNS are never reported as an add result.
        if (mdns) {
            QTest::qWait(200);
            EXPECT_TRUE(done.isEmpty());
        }
        else {
            ASSERT_TRUE(waitUntil([&] { return !done.isEmpty(); }));
            EXPECT_TRUE(done.first().at(0).toBool());
            EXPECT_EQ(done.first().at(3).toInt(), 5);
        }
    }
}

// A later process finds the certificate kept for the host's uuid and talks
// to the host over TLS at once.
TEST(ComputerManagerTest, AddLooksUpTheKeptCertificateByUuid)
{
    PairedFake paired;
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, paired.fake);
    ASSERT_TRUE(computer);
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
        EXPECT_EQ(computer->serverCertificate, paired.fake.certificate());
    }
    int secure = 0;
    for (const QJsonObject& entry : paired.fake.requests(QStringLiteral("serverinfo"))) {
        secure += entry.value(QStringLiteral("scheme")).toString() == QLatin1String("https");
    }
    EXPECT_EQ(secure, 1);
}

TEST(ComputerManagerTest, PairsThroughTheManager)
{
    FakeHost fake({QStringLiteral("--pin"), kPin});
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);

    QSignalSpy started(&manager, &ComputerManager::pairStarted);
    QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
    manager.startPairingTask(computer, kPin, 3);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.first().at(0).toString(), kPin);
    EXPECT_EQ(started.first().at(1).toInt(), 3);
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_EQ(completed.first().at(0).value<NvComputerPtr>(), computer);
    EXPECT_EQ(completed.first().at(1).toString(), QString());
    EXPECT_EQ(completed.first().at(2).toInt(), 3);
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
        EXPECT_EQ(computer->serverCertificate, fake.certificate());
        ASSERT_EQ(computer->apps.size(), 2);
        // constFirst(): first() would detach the shared list, a write under a read lock.
        EXPECT_EQ(computer->apps.constFirst().name, QStringLiteral("Desktop"));
    }
    EXPECT_EQ(PinnedCertificates::load(kFakeUuid), fake.certificate());
    EXPECT_EQ(fake.requests(QStringLiteral("pair")).size(), 5);

    // Paired already: the refresh alone proves it, nothing is sent to pair.
    completed.clear();
    manager.startPairingTask(computer, kPin, 4);
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_EQ(completed.first().at(1).toString(), QString());
    EXPECT_EQ(fake.requests(QStringLiteral("pair")).size(), 5);
    // The next fakes bear the same id with certificates of their own.
    PinnedCertificates::forget(kFakeUuid);
}

TEST(ComputerManagerTest, AWrongPinIsTheErrorText)
{
    FakeHost fake({QStringLiteral("--pin"), kPin});
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
    manager.startPairingTask(computer, QStringLiteral("0042"), 0);
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_EQ(completed.first().at(1).toString(), QStringLiteral("0042"));
    QReadLocker locker(&computer->lock);
    EXPECT_NE(computer->pairState, NvComputer::PairingStatus::Paired);
    EXPECT_TRUE(PinnedCertificates::load(kFakeUuid).isNull());
}

namespace {

struct QuitCase {
    const char* name;
    QStringList fakeOptions;
    int cancelRequests;
    // Empty: the quit succeeds.
    QString error;
};

void PrintTo(const QuitCase& c, std::ostream* out)
{
    *out << c.name;
}

const QuitCase kQuits[] = {
    {"WithAnApp", {QStringLiteral("--running-game"), runningGameOption()}, 1, {}},
    {"WithoutAnApp", {}, 0, {}},
    {"HostRefuses",
     {QStringLiteral("--running-game"), runningGameOption(), QStringLiteral("--fault"),
      QStringLiteral("status:cancel=503:Host is busy")},
     1,
     QStringLiteral("PC가 요청을 처리하지 못했습니다(오류 503). 잠시 후 다시 시도해주세요.")},
    {"AppNotOurs",
     {QStringLiteral("--running-game"), runningGameOption(), QStringLiteral("--fault"),
      QStringLiteral("cancel-keeps-running")},
     1,
     QStringLiteral("The running game wasn't started by this PC. You must quit the game on the host PC manually or "
                    "use the device that originally started the game.")},
};

class QuitTest : public ::testing::TestWithParam<QuitCase> {};

}

// A quit completes by itself: no host polling is needed to see the app gone.
TEST_P(QuitTest, CompletesWithoutPolling)
{
    const QuitCase& c = GetParam();
    PairedFake paired(c.fakeOptions);
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, paired.fake);
    ASSERT_TRUE(computer);

    QSignalSpy completed(&manager, &ComputerManager::quitAppCompleted);
    manager.startQuitTask(computer);
    {
        QReadLocker locker(&computer->lock);
        EXPECT_TRUE(computer->quitPending);
    }
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    QTest::qWait(100);
    ASSERT_EQ(completed.size(), 1);
    const QVariant error = completed.first().at(0);
    if (c.error.isEmpty()) {
        EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    }
    else {
        EXPECT_EQ(error.toString(), c.error);
    }
    EXPECT_EQ(paired.fake.requests(QStringLiteral("cancel")).size(), c.cancelRequests);
    QReadLocker locker(&computer->lock);
    EXPECT_FALSE(computer->quitPending);
    if (c.error.isEmpty()) {
        EXPECT_EQ(computer->runningGameId, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, QuitTest, ::testing::ValuesIn(kQuits),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST(ComputerManagerTest, RenameWakesTheFlushAndSurvivesMerges)
{
    FakeHost fake;
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    // The new host's stored fields differ from nothing: one flush.
    ASSERT_TRUE(waitUntil([&] { return manager.flushCount() >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return !manager.stageHostForFlush(computer); }));
    const int flushes = manager.flushCount();

    // Online state and running game are not stored fields.
    {
        QWriteLocker locker(&computer->lock);
        computer->onlineStatus = NvComputer::OnlineStatus::Offline;
        computer->runningGameId = 7;
    }
    EXPECT_FALSE(manager.stageHostForFlush(computer));

    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    manager.setCustomHostName(computer, QStringLiteral("Living room"));
    ASSERT_EQ(changed.size(), 1);
    ASSERT_TRUE(waitUntil([&] { return manager.flushCount() > flushes; }));
    EXPECT_FALSE(manager.stageHostForFlush(computer));

    // The host's own name does not replace the user's.
    ASSERT_TRUE(addHost(manager, fake));
    QReadLocker locker(&computer->lock);
    EXPECT_EQ(computer->name, QStringLiteral("Living room"));
    EXPECT_TRUE(computer->nameIsCustom);
}

TEST(ComputerManagerTest, RefreshMergesTheAppList)
{
    PairedFake paired;
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, paired.fake);
    ASSERT_TRUE(computer);
    {
        QReadLocker locker(&computer->lock);
        EXPECT_TRUE(computer->apps.isEmpty());
    }
    EXPECT_TRUE(manager.refreshComputerState(computer, 1));
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->apps.size(), 2);
    }

    QSignalSpy refreshed(&manager, &ComputerManager::appListRefreshed);
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    manager.startRefreshTask(computer);
    ASSERT_TRUE(refreshed.wait(kSignalWaitMs));
    EXPECT_TRUE(refreshed.first().at(1).toBool());
    EXPECT_EQ(changed.size(), 1);
}

// Deletion while a task still uses the host: the task finishes on its own
// reference, the deletion waits for it, and the kept certificate is gone
// afterwards. Run under AddressSanitizer, a use of a freed record fails.
TEST(ComputerManagerTest, DeletionWaitsForTheHostsTasks)
{
    PairedFake paired({QStringLiteral("--fault"), QStringLiteral("stall:applist")});
    ComputerManager manager(nullptr);
    NvComputerPtr computer = addHost(manager, paired.fake);
    ASSERT_TRUE(computer);
    const std::weak_ptr<NvComputer> watch = computer;

    QSignalSpy refreshed(&manager, &ComputerManager::appListRefreshed);
    manager.startRefreshTask(computer);
    ASSERT_TRUE(waitUntil([&] { return !paired.fake.requests(QStringLiteral("applist")).isEmpty(); }));
    manager.scheduleHostDeletion(computer);
    computer.reset();

    ASSERT_TRUE(waitUntil([&] { return manager.getComputerCount() == 0; }));
    ASSERT_TRUE(refreshed.wait(kSignalWaitMs));
    EXPECT_FALSE(refreshed.first().at(1).toBool());
    NvComputerPtr stale = refreshed.first().at(0).value<NvComputerPtr>();
    ASSERT_TRUE(stale);
    refreshed.clear();
    // The refresh ended before the deletion dropped the certificate.
    ASSERT_TRUE(waitUntil([&] { return PinnedCertificates::load(kFakeUuid).isNull(); }));
    QTest::qWait(200);
    EXPECT_TRUE(PinnedCertificates::load(kFakeUuid).isNull());

    // A task for the deleted host runs nothing.
    QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
    manager.startPairingTask(stale, kPin, 0);
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_EQ(completed.first().at(1).toString(), QStringLiteral("The PC was removed."));
    EXPECT_TRUE(paired.fake.requests(QStringLiteral("pair")).isEmpty());

    // Nothing of the manager or its tasks holds the record any more.
    completed.clear();
    stale.reset();
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// A pairing that ends after the user deleted its host must not leave the
// host's certificate behind: the deletion waits for the pairing and drops
// the certificate afterwards.
TEST(ComputerManagerTest, DeletionOutlastsARunningPairing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pinFile = dir.filePath(QStringLiteral("typed-pin"));
    FakeHost fake({QStringLiteral("--pin-file"), pinFile});
    ComputerManager manager(nullptr);
    NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);

    QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
    manager.startPairingTask(computer, kPin, 0);
    // The host waits for its user at the first stage.
    ASSERT_TRUE(waitUntil([&] { return !fake.requests(QStringLiteral("pair")).isEmpty(); }));
    manager.scheduleHostDeletion(computer);
    computer.reset();
    ASSERT_TRUE(waitUntil([&] { return manager.getComputerCount() == 0; }));

    QFile typed(pinFile);
    ASSERT_TRUE(typed.open(QIODevice::WriteOnly));
    typed.write(kPin.toLatin1());
    typed.close();
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_EQ(completed.first().at(1).toString(), QString());
    EXPECT_TRUE(waitUntil([&] { return PinnedCertificates::load(kFakeUuid).isNull(); }));
}

TEST(ComputerManagerTest, DeleteAllWhileATaskRuns)
{
    PairedFake paired({QStringLiteral("--fault"), QStringLiteral("stall:applist")});
    FakeHost other({QStringLiteral("--uniqueid"), QStringLiteral("FEDCBA9876543210"), QStringLiteral("--hostname"),
                    QStringLiteral("Another")});
    ComputerManager manager(nullptr);
    NvComputerPtr computer = addHost(manager, paired.fake);
    ASSERT_TRUE(computer);
    ASSERT_TRUE(addHost(manager, other));
    ASSERT_EQ(manager.getComputerCount(), 2);

    const QList<NvComputerPtr> sorted = manager.sortedComputerList();
    ASSERT_EQ(sorted.size(), 2);
    EXPECT_EQ(sorted.first()->name, QStringLiteral("Another"));

    QSignalSpy refreshed(&manager, &ComputerManager::appListRefreshed);
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    manager.startRefreshTask(computer);
    ASSERT_TRUE(waitUntil([&] { return !paired.fake.requests(QStringLiteral("applist")).isEmpty(); }));
    manager.deleteAllHosts();
    computer.reset();
    EXPECT_EQ(manager.getComputerCount(), 0);
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_FALSE(changed.last().at(0).value<NvComputerPtr>());
    ASSERT_TRUE(refreshed.wait(kSignalWaitMs));
    // Emptying the list is not the user deleting a host: the certificate stays.
    EXPECT_EQ(PinnedCertificates::load(kFakeUuid), paired.fake.certificate());
}

TEST(ComputerManagerTest, PollingOffStartsNoThread)
{
    ASSERT_FALSE(ComputerManager::isHostPollingEnabled());
    FakeHost fake;
    ComputerManager manager(nullptr);
    backendtest::LogCapture log;
    manager.startPolling();
    manager.startPolling();
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Background host polling is disabled for KiVo")), 1);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    EXPECT_FALSE(manager.hasActivePoller(computer->uuid));
    EXPECT_EQ(manager.pollingReferenceCount(), 2);
    manager.stopPollingAsync();
    manager.stopPollingAsync();
    EXPECT_EQ(manager.pollingReferenceCount(), 0);
}

TEST(ComputerManagerTest, RandomPinsHaveFourDigits)
{
    EXPECT_EQ(ComputerManager::formatPin(42), QStringLiteral("0042"));
    EXPECT_EQ(ComputerManager::formatPin(0), QStringLiteral("0000"));
    EXPECT_EQ(ComputerManager::formatPin(9999), QStringLiteral("9999"));
    static const QRegularExpression fourDigits(QStringLiteral("^\\d{4}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; i++) {
        const QString pin = ComputerManager::makeRandomPin();
        EXPECT_TRUE(fourDigits.match(pin).hasMatch()) << pin.toStdString();
        seen.insert(pin);
    }
    // Drawn afresh every time, not a fixed value.
    EXPECT_GT(seen.size(), 150);
}

// The manager waits for a task that still runs when it is destroyed.
TEST(ComputerManagerTest, DestructionWaitsForRunningTasks)
{
    FakeHost fake({QStringLiteral("--fault"), QStringLiteral("stall:serverinfo")});
    auto manager = std::make_unique<ComputerManager>(nullptr);
    manager->addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()));
    ASSERT_TRUE(waitUntil([&] { return !fake.requests(QStringLiteral("serverinfo")).isEmpty(); }));
    QElapsedTimer clock;
    clock.start();
    manager.reset();
    // The stalled request runs into its 5 second limit first.
    EXPECT_GE(clock.elapsed(), 3000);
}

// The rental service gives the address of a paired PC to another machine
// while the launcher runs: the new PC is added and paired like any other,
// and its record replaces the old one's.
TEST(ComputerManagerTest, AnotherPcAtAPairedPcsAddressIsAddedAndPaired)
{
    const QString first = QStringLiteral("AAAA0000AAAA0000");
    const QString second = QStringLiteral("BBBB0000BBBB0000");
    const UniqueIdFile id;
    ASSERT_TRUE(id.answerAs(first));
    FakeHost fake(QStringList {QStringLiteral("--pin"), kPin} + id.options());
    ComputerManager manager(nullptr);
    for (const QString& uuid : {first, second}) {
        SCOPED_TRACE(uuid.toStdString());
        ASSERT_TRUE(id.answerAs(uuid));
        const NvComputerPtr computer = addHost(manager, fake);
        ASSERT_TRUE(computer);
        QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
        manager.startPairingTask(computer, kPin, 0);
        ASSERT_TRUE(completed.wait(kSignalWaitMs));
        EXPECT_EQ(completed.first().at(1).toString(), QString());
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->uuid, uuid);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
    }
    const QList<NvComputerPtr> listed = manager.sortedComputerList();
    ASSERT_EQ(listed.size(), 1);
    {
        QReadLocker locker(&listed.first()->lock);
        EXPECT_EQ(listed.first()->uuid, second);
    }
    PinnedCertificates::forget(first);
    PinnedCertificates::forget(second);
}
