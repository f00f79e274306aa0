// The host list model: following the manager through adds, updates and
// removals under Qt's model tester, its roles and details text, the pairing
// outcomes and the background actions of a row.

#include "backend/computermodel.h"
#include "backend/pinnedcertificates.h"
#include "streaming/modelsessionfactory.h"
#include "streaming/session.h"
#include "fakehost.h"
#include "managertestutil.h"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The PIN the fake host is started with in PairingThroughARow, so pairing with it succeeds there;
// in the other tests it is only a well-formed four-digit PIN.
const QString kPin = QStringLiteral("4831");

// Extra options are appended after the name and id, so a caller can add something like an empty
// --mac while still getting a host the sorted rows can tell apart.
FakeHost namedFake(const char* name, const char* uuid, const QStringList& more = {})
{
    return FakeHost(QStringList {QStringLiteral("--hostname"), QString::fromLatin1(name), QStringLiteral("--uniqueid"),
                                 QString::fromLatin1(uuid)}
                    + more);
}

// Reads NameRole row by row in model order, so a single list comparison checks both the members
// and their sort order.
QStringList rowNames(const ComputerModel& model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); row++) {
        names.append(model.data(model.index(row, 0), ComputerModel::NameRole).toString());
    }
    return names;
}

// A hand-made host record with every address field set.
std::shared_ptr<NvComputer> describedHost(NvComputer::OnlineStatus online, NvComputer::PairingStatus paired,
                                          const QByteArray& mac)
{
    // Built directly, with no manager or fake behind it; activeAddress equals localAddress and no
    // remote address is set, which is why the details text expects "Remote Address: None".
    auto computer = std::make_shared<NvComputer>();
    computer->name = QStringLiteral("Study PC");
    computer->uuid = QStringLiteral("D3B07384-D9A0");
    computer->onlineStatus = online;
    computer->pairState = paired;
    computer->activeAddress = NvEndpoint(QStringLiteral("10.0.0.5"), 47989);
    computer->localAddress = NvEndpoint(QStringLiteral("10.0.0.5"), 47989);
    computer->ipv6Address = NvEndpoint(QStringLiteral("fe80::1"), 47989);
    computer->manualAddress = NvEndpoint(QStringLiteral("study.lan"), 47989);
    computer->macAddress = mac;
    computer->runningGameId = 881448767;
    computer->activeHttpsPort = 47984;
    return computer;
}

}

// Pins the full twelve-line layout in its fixed order: the IPv6 host in brackets before the port,
// the MAC as lowercase colon-separated hex bytes, and the game id and HTTPS port printed as
// numbers.
TEST(ComputerModelTest, DetailsTextOfAnOnlineHost)
{
    const auto computer = describedHost(NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Paired,
                                        QByteArray::fromHex("3C7C3F1A2B4D"));
    EXPECT_EQ(ComputerModel::detailsText(*computer),
              QStringLiteral("Name: Study PC\n"
                             "Status: Online\n"
                             "Active Address: 10.0.0.5:47989\n"
                             "UUID: D3B07384-D9A0\n"
                             "Local Address: 10.0.0.5:47989\n"
                             "Remote Address: None\n"
                             "IPv6 Address: [fe80::1]:47989\n"
                             "Manual Address: study.lan:47989\n"
                             "MAC Address: 3c:7c:3f:1a:2b:4d\n"
                             "Pair State: Paired\n"
                             "Running Game ID: 881448767\n"
                             "HTTPS Port: 47984"));
}

// Only status, pairing and MAC vary here: the game id and HTTPS port read "Unknown" unless the
// host is online, an empty MAC reads "Unknown", and a MAC that is zero except for its last byte is
// still printed in full.
TEST(ComputerModelTest, DetailsTextLinesThatDependOnTheState)
{
    struct Case {
        NvComputer::OnlineStatus online;
        NvComputer::PairingStatus paired;
        QByteArray mac;
        QStringList expected; // lines 2, 9, 10, 11 and 12
    };
    const Case cases[] = {
        {NvComputer::OnlineStatus::Offline, NvComputer::PairingStatus::Unpaired, QByteArray(),
         {"Status: Offline", "MAC Address: Unknown", "Pair State: Unpaired", "Running Game ID: Unknown",
          "HTTPS Port: Unknown"}},
        {NvComputer::OnlineStatus::Unknown, NvComputer::PairingStatus::Unknown, QByteArray::fromHex("000000000001"),
         {"Status: Unknown", "MAC Address: 00:00:00:00:00:01", "Pair State: Unknown", "Running Game ID: Unknown",
          "HTTPS Port: Unknown"}},
        {NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Unpaired, QByteArray(),
         {"Status: Online", "MAC Address: Unknown", "Pair State: Unpaired", "Running Game ID: 881448767",
          "HTTPS Port: 47984"}},
    };
    for (const Case& c : cases) {
        // The assertion on exactly twelve lines stops the case before any index below could run
        // past a shorter result.
        const QStringList lines = ComputerModel::detailsText(*describedHost(c.online, c.paired, c.mac)).split('\n');
        ASSERT_EQ(lines.size(), 12);
        // The indices are zero-based, so they pick the status, MAC, pair state, game id and port
        // lines.
        EXPECT_EQ((QStringList {lines[1], lines[8], lines[9], lines[10], lines[11]}), c.expected);
    }
}

// Calls handlePairingCompleted directly, with no host. Per the cases: an empty error is success
// (null error, empty pin). Exactly four ASCII decimal digits, such as "0042", count as a refused
// PIN: null error, with the text moved into the pin argument. Anything else, including
// Arabic-Indic digits, is passed on as the error with an empty pin.
TEST(ComputerModelTest, PairingOutcomes)
{
    struct Case {
        const char* error;
        bool nullError;
        const char* pin;
    };
    const Case cases[] = {
        {"", true, ""},               // paired
        {"0042", true, "0042"},       // the host refused this PIN
        {"9999", true, "9999"},
        {"12a4", false, ""},          // a letter among the digits
        {"123", false, ""},           // three digits
        {"12345", false, ""},         // five digits
        {" 123", false, ""},
        {"\u0661\u0662\u0663\u0664", false, ""}, // digits, but not decimal ASCII
        {"Host busy", false, ""},
    };
    // One model and one record serve every case; the spy is cleared each round, so first() is
    // always this case's emission.
    ComputerModel model;
    auto computer = std::make_shared<NvComputer>();
    computer->uuid = QStringLiteral("AB12");
    QSignalSpy completed(&model, &ComputerModel::pairingCompleted);
    for (const Case& c : cases) {
        completed.clear();
        model.handlePairingCompleted(computer, QString::fromUtf8(c.error), 17);
        // Asserted with no wait: the signal has to be emitted synchronously, exactly once per
        // call.
        ASSERT_EQ(completed.size(), 1);
        const QList<QVariant> args = completed.first();
        EXPECT_EQ(args.at(0).isNull(), c.nullError) << c.error;
        if (!c.nullError) {
            EXPECT_EQ(args.at(0).toString(), QString::fromUtf8(c.error));
        }
        EXPECT_EQ(args.at(1).toString(), QString::fromUtf8(c.pin)) << c.error;
        EXPECT_EQ(args.at(2).toString(), QStringLiteral("AB12"));
        // The generation passed in (17) comes back unchanged as the last argument.
        EXPECT_EQ(args.at(3).toInt(), 17);
    }
}

// The tester in Fatal mode checks the model's consistency on every signal it emits, so each add,
// update, reset and removal below also has to keep Qt's model rules.
TEST(ComputerModelTest, FollowsTheManagerThroughAddsUpdatesAndRemovals)
{
    FakeHost bravo = namedFake("Bravo", "BB000002");
    FakeHost alpha = namedFake("alpha", "AA000001");
    FakeHost charlie = namedFake("Charlie", "CC000003");
    ComputerManager manager(nullptr);
    ComputerModel model;
    // Connected before any host exists, so every later add reaches the model as a row insertion
    // that the tester observes.
    model.initialize(&manager);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);

    // Rows sort without regard to case: "alpha" lands before "Bravo" even though 'B' comes before
    // 'a' in ASCII.
    ASSERT_TRUE(addHost(manager, bravo));
    EXPECT_EQ(rowNames(model), QStringList {"Bravo"});
    ASSERT_TRUE(addHost(manager, alpha));
    const NvComputerPtr third = addHost(manager, charlie);
    ASSERT_TRUE(third);
    EXPECT_EQ(rowNames(model), (QStringList {"alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(model.getComputerCount(), 3);
    // The list is flat: a valid row has no children.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);

    // Lookup needs the whole uuid with matching case: a lowercase copy or a one-character-short
    // prefix gives -1.
    EXPECT_EQ(model.getComputerIndex(QStringLiteral("CC000003")), 2);
    EXPECT_EQ(model.getComputerIndex(QStringLiteral("cc000003")), -1);
    EXPECT_EQ(model.getComputerIndex(QStringLiteral("CC00000")), -1);

    // An update of one host: that row alone, every role.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    {
        // The record is changed under its write lock, and the lock is released before the manager
        // is told, so the model can read the record when it handles the change.
        QWriteLocker locker(&third->lock);
        third->runningGameId = 7;
    }
    // A change that keeps the order yields one dataChanged covering row 2 alone, with an empty
    // role list (every role) and no reset; runningGameId 7 is nonzero, so BusyRole turns true.
    manager.handleComputerStateChanged(third);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex(), model.index(2, 0));
    EXPECT_EQ(changed.first().at(1).toModelIndex(), model.index(2, 0));
    EXPECT_TRUE(changed.first().at(2).value<QList<int>>().isEmpty());
    EXPECT_TRUE(model.data(model.index(2, 0), ComputerModel::BusyRole).toBool());
    EXPECT_EQ(reset.size(), 0);

    // A rename that changes the order resets the model.
    model.renameComputer(2, QStringLiteral("Able"));
    // Renaming "Charlie" to "Able" moves it from last to first, and the model answers a reordering
    // with a reset instead of dataChanged.
    EXPECT_EQ(rowNames(model), (QStringList {"Able", "alpha", "Bravo"}));
    EXPECT_EQ(reset.size(), 1);

    // Rows leave at once, one notification each; the manager catches up.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // The model drops "alpha" at once, but the manager's removal completes later, hence the wait
    // on its count.
    model.deleteComputer(1);
    EXPECT_EQ(rowNames(model), (QStringList {"Able", "Bravo"}));
    ASSERT_TRUE(waitUntil([&] { return manager.getComputerCount() == 2; }));
    // The two rows left each send their own rowsRemoved, which together with the earlier delete
    // makes three.
    model.clearComputer();
    EXPECT_EQ(removed.size(), 3);
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return manager.getComputerCount() == 0; }));

    // Added again, then every host removed at once.
    ASSERT_TRUE(addHost(manager, alpha));
    ASSERT_TRUE(addHost(manager, bravo));
    EXPECT_EQ(model.rowCount(), 2);
    // Unlike deleteComputer, deleteAllHosts is followed by the row count with no wait, so the
    // model must empty in step with it.
    manager.deleteAllHosts();
    EXPECT_EQ(model.rowCount(), 0);
    // A change announced for a host no row holds, with no rows left.
    manager.handleComputerStateChanged(third);
    EXPECT_EQ(model.rowCount(), 0);
}

// Another PC answers at an address added by hand (the rental service gave
// the address a new machine): its record replaces the old PC's, which leaves
// the list and the list model. A host added at another address stays, and
// so does the old PC's kept certificate, should it come back elsewhere.
TEST(ComputerModelTest, AnotherPcAtTheAddressReplacesTheOldRecord)
{
    const QString oldUuid = QStringLiteral("AAAA0000AAAA0000");
    const QString newUuid = QStringLiteral("BBBB0000BBBB0000");
    const UniqueIdFile id;
    // Reads the uuid under the record's read lock, since the manager may update the record from
    // another thread.
    const auto uuidOf = [](const NvComputerPtr& computer) {
        QReadLocker locker(&computer->lock);
        return computer->uuid;
    };
    // The same running fake answers first with oldUuid and, after the second answerAs, with
    // newUuid, while its address stays the same.
    ASSERT_TRUE(id.answerAs(oldUuid));
    FakeHost fake(id.options());
    FakeHost elsewhere = namedFake("Elsewhere", "CC000003");
    ComputerManager manager(nullptr);
    ComputerModel model;
    model.initialize(&manager);

    const NvComputerPtr old = addHost(manager, fake);
    ASSERT_TRUE(old);
    ASSERT_EQ(uuidOf(old), oldUuid);
    const NvComputerPtr other = addHost(manager, elsewhere);
    ASSERT_TRUE(other);
    // The model can lag behind the manager, so both rows are awaited before the swap.
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 2; }));
    // Kept under the old uuid so the end of the test can check that replacing the record leaves
    // this pin in place.
    PinnedCertificates::store(oldUuid, fake.certificate());

    ASSERT_TRUE(id.answerAs(newUuid));
    const NvComputerPtr replacement = addHost(manager, fake);
    ASSERT_TRUE(replacement);
    EXPECT_EQ(uuidOf(replacement), newUuid);
    QStringList listed;
    for (const NvComputerPtr& computer : manager.sortedComputerList()) {
        listed.append(uuidOf(computer));
    }
    // The manager's list order is not under test here, so the uuids are sorted before the
    // comparison.
    listed.sort();
    EXPECT_EQ(listed, (QStringList {newUuid, QStringLiteral("CC000003")}));
    // The old row leaves the model after the manager's change, so this polls until exactly two
    // rows remain and the old uuid is gone; on failure it prints both numbers.
    EXPECT_TRUE(waitUntil([&] { return model.rowCount() == 2 && model.getComputerIndex(oldUuid) < 0; }))
        << model.rowCount() << " rows, the old PC's at " << model.getComputerIndex(oldUuid);
    EXPECT_GE(model.getComputerIndex(newUuid), 0);
    EXPECT_GE(model.getComputerIndex(QStringLiteral("CC000003")), 0);
    EXPECT_FALSE(PinnedCertificates::load(oldUuid).isNull());
    PinnedCertificates::forget(oldUuid);
}

// Without --uniqueid the fake answers with the uuid pinned here; it is paired and has a game
// running. "fake-host" sorts before "zulu", so the paired host is row 0.
TEST(ComputerModelTest, RolesOfARow)
{
    FakeHost fake({QStringLiteral("--running-game"), QStringLiteral("881448767")}, true);
    PinnedCertificates::store(QStringLiteral("0123456789ABCDEF"), fake.certificate());
    FakeHost noMac = namedFake("zulu", "EE000005", {QStringLiteral("--mac"), QString()});
    ComputerManager manager(nullptr);
    ComputerModel model;
    model.initialize(&manager);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const NvComputerPtr computer = addHost(manager, fake);
    const NvComputerPtr bare = addHost(manager, noMac);
    ASSERT_TRUE(computer && bare);
    ASSERT_EQ(model.getComputerIndex(QStringLiteral("0123456789ABCDEF")), 0);

    // The model's roles are fixed numbers from 256 through 263; QML reaches them by these names.
    const QHash<int, QByteArray> names = model.roleNames();
    const QHash<int, QByteArray> expectedNames {
        {256, "name"},     {257, "online"},        {258, "paired"},          {259, "busy"},
        {260, "wakeable"}, {261, "statusUnknown"}, {262, "serverSupported"}, {263, "details"},
    };
    EXPECT_EQ(names, expectedNames);

    const QModelIndex row = model.index(0, 0);
    EXPECT_EQ(model.data(row, 256).toString(), QStringLiteral("fake-host"));
    // Row 0 is online, paired, busy because of its running game, and wakeable; its status is
    // known.
    EXPECT_TRUE(model.data(row, 257).toBool());
    EXPECT_TRUE(model.data(row, 258).toBool());
    EXPECT_TRUE(model.data(row, 259).toBool());
    EXPECT_TRUE(model.data(row, 260).toBool());
    EXPECT_FALSE(model.data(row, 261).toBool());
    {
        QReadLocker locker(&computer->lock);
        // serverSupported and the details are compared with the record, read under its lock, so
        // the test does not assume their values.
        EXPECT_EQ(model.data(row, 262).toBool(), computer->serverSupported);
        EXPECT_EQ(model.data(row, 263).toString(), ComputerModel::detailsText(*computer));
    }
    EXPECT_TRUE(model.data(row, 263).toString().contains(QStringLiteral("\nRunning Game ID: 881448767\n")));

    const QModelIndex second = model.index(1, 0);
    // The host with an empty --mac was not told this client is paired, has no game, and is not
    // wakeable without a MAC.
    EXPECT_FALSE(model.data(second, 258).toBool());
    EXPECT_FALSE(model.data(second, 259).toBool());
    EXPECT_FALSE(model.data(second, 260).toBool());
    EXPECT_TRUE(model.data(second, 263).toString().contains(QStringLiteral("\nMAC Address: Unknown\n")));

    // The status roles follow the record.
    struct StatusCase {
        NvComputer::OnlineStatus status;
        bool online;
        bool unknown;
    };
    // Only Online makes the online role true, and only Unknown makes statusUnknown true; Offline
    // leaves both false.
    for (const StatusCase& c : {StatusCase {NvComputer::OnlineStatus::Unknown, false, true},
                                StatusCase {NvComputer::OnlineStatus::Offline, false, false},
                                StatusCase {NvComputer::OnlineStatus::Online, true, false}}) {
        {
            QWriteLocker locker(&bare->lock);
            bare->onlineStatus = c.status;
        }
        // The model reads the new status only once the manager reports the change.
        manager.handleComputerStateChanged(bare);
        EXPECT_EQ(model.data(second, 257).toBool(), c.online) << int(c.status);
        EXPECT_EQ(model.data(second, 261).toBool(), c.unknown) << int(c.status);
    }

    // Role 0 and the numbers on either side of the model's range (255 and 264) give an invalid
    // QVariant, as does an invalid index.
    for (int role : {0, 255, 264}) {
        EXPECT_FALSE(model.data(row, role).isValid()) << role;
    }
    EXPECT_FALSE(model.data(QModelIndex(), 256).isValid());
}

TEST(ComputerModelTest, PairingThroughARow)
{
    // This fake was not started with a paired client, so pairing runs for real against its
    // expected PIN.
    FakeHost fake({QStringLiteral("--pin"), kPin});
    ComputerManager manager(nullptr);
    ComputerModel model;
    model.initialize(&manager);
    ASSERT_TRUE(addHost(manager, fake));
    QSignalSpy started(&model, &ComputerModel::pairStarted);
    QSignalSpy completed(&model, &ComputerModel::pairingCompleted);

    // Without a generation: 0, echoed; the wrong PIN comes back as the pin.
    model.pairComputer(0, QStringLiteral("0042"));
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.first(), (QList<QVariant> {QStringLiteral("0042"), 0}));
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_TRUE(completed.first().at(0).isNull());
    EXPECT_EQ(completed.first().at(1).toString(), QStringLiteral("0042"));
    EXPECT_EQ(completed.first().at(2).toString(), QStringLiteral("0123456789ABCDEF"));
    EXPECT_EQ(completed.first().at(3).toInt(), 0);

    completed.clear();
    // The right PIN ends with a null error and an empty pin, generation 9 is echoed back, and the
    // row reports paired afterwards.
    model.pairComputer(0, kPin, 9);
    ASSERT_TRUE(completed.wait(kSignalWaitMs));
    EXPECT_TRUE(completed.first().at(0).isNull());
    EXPECT_EQ(completed.first().at(1).toString(), QString());
    EXPECT_EQ(completed.first().at(3).toInt(), 9);
    EXPECT_TRUE(model.data(model.index(0, 0), ComputerModel::PairedRole).toBool());
    PinnedCertificates::forget(QStringLiteral("0123456789ABCDEF"));
}

TEST(ComputerModelTest, ConnectionTestThatCannotRun)
{
    // The test server (loopback, see the test entry) has nothing on its
    // reference port, so the test cannot run.
    ComputerModel model;
    // This model has no manager; the result still comes later, as a signal, and -1 with an empty
    // string marks a test that could not run.
    QSignalSpy done(&model, &ComputerModel::connectionTestCompleted);
    model.testConnectionForComputer(0);
    ASSERT_TRUE(done.wait(kSignalWaitMs));
    EXPECT_EQ(done.first(), (QList<QVariant> {-1, QString()}));
}

TEST(ComputerModelTest, ActionsOnRowsTheModelDoesNotHaveDoNothing)
{
    ComputerManager manager(nullptr);
    ComputerModel model;
    model.initialize(&manager);
    QSignalSpy started(&model, &ComputerModel::pairStarted);
    // The rows cover negative, first-on-an-empty-model and far-out-of-range; each action must do
    // nothing and emit no pairStarted.
    for (int row : {-1, 0, 5}) {
        model.pairComputer(row, kPin, 1);
        model.wakeComputer(row);
        model.renameComputer(row, QStringLiteral("x"));
        model.deleteComputer(row);
        EXPECT_FALSE(model.computerAt(row));
    }
    EXPECT_EQ(started.size(), 0);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(ComputerModelTest, CreatesASessionForTheRunningGame)
{
    FakeHost fake({QStringLiteral("--apps"),
                   QStringLiteral(R"([{"id": 5, "title": "Desktop"}, {"id": 7, "title": "Game"}])")},
                  true);
    PinnedCertificates::store(QStringLiteral("0123456789ABCDEF"), fake.certificate());
    ComputerManager manager(nullptr);
    ComputerModel model;
    model.initialize(&manager);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    // The refresh fetches the app list; both apps must be in the record before sessions are
    // created.
    manager.refreshComputerState(computer, 1);
    // Registered before any session is created, since createSessionForCurrentGame builds through
    // that factory.
    registerModelSessionFactory();
    {
        QReadLocker locker(&computer->lock);
        ASSERT_EQ(computer->apps.size(), 2);
    }
    struct Case {
        int running;
        const char* expectedApp; // null: no session
    };
    // A running id that matches an app yields a session for that app, while 0 and an id missing
    // from the list yield none.
    const Case cases[] = {{7, "Game"}, {5, "Desktop"}, {0, nullptr}, {4242, nullptr}};
    for (const Case& c : cases) {
        {
            QWriteLocker locker(&computer->lock);
            computer->runningGameId = c.running;
        }
        // The caller takes ownership of the returned session, so the unique_ptr deletes it every
        // round.
        std::unique_ptr<Session> session(model.createSessionForCurrentGame(0));
        ASSERT_EQ(session != nullptr, c.expectedApp != nullptr) << c.running;
        if (session != nullptr) {
            // The session points at the very record the manager holds, compared by address.
            EXPECT_EQ(session->computer(), computer.get());
            EXPECT_EQ(session->app().id, c.running);
            EXPECT_EQ(session->getAppName(), QString::fromUtf8(c.expectedApp));
        }
    }
    // Only row 0 exists, so both 1 and -1 yield no session.
    EXPECT_EQ(model.createSessionForCurrentGame(1), nullptr);
    EXPECT_EQ(model.createSessionForCurrentGame(-1), nullptr);
    PinnedCertificates::forget(QStringLiteral("0123456789ABCDEF"));
}
