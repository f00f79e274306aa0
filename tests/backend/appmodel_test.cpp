// The app list model: the two "Desktop" rows, the user's flags written back
// to the host record, the running app, losing the host, under Qt's model
// tester where the model changes.

#include "backend/appmodel.h"
#include "backend/modelsessions.h"
#include "backend/pinnedcertificates.h"
#include "streaming/modelsessionfactory.h"
#include "streaming/session.h"
#include "fakehost.h"
#include "logcapture.h"
#include "managertestutil.h"

#include <QAbstractItemModelTester>
#include <QReadLocker>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
constexpr int kDesktopId = 5;
constexpr int kGameId = 7;
constexpr int kLowerDesktopId = 9;

NvApp app(int id, const char* name, bool hidden = false)
{
    NvApp result;
    result.id = id;
    result.name = QString::fromUtf8(name);
    result.hidden = hidden;
    return result;
}

// A paired fake host listing a "Desktop", a game, a "desktop" and an app with
// id 0, with the host record refreshed so it holds the list.
struct AppFixture {
    explicit AppFixture(const QStringList& options = {})
        : fake(QStringList {QStringLiteral("--apps"),
                            QStringLiteral(R"([{"id": 5, "title": "Desktop"}, {"id": 7, "title": "Game"},)"
                                           R"( {"id": 9, "title": "desktop"}, {"id": 0, "title": "Zero"}])")}
                   + options,
               true),
          manager(nullptr)
    {
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        computer = addHost(manager, fake);
        if (computer) {
            manager.refreshComputerState(computer, 1);
        }
    }
    ~AppFixture() { PinnedCertificates::forget(kFakeUuid); }

    // Changes the record as polling would, then announces it.
    void change(const std::function<void(NvComputer&)>& edit)
    {
        {
            QWriteLocker locker(&computer->lock);
            edit(*computer);
        }
        manager.handleComputerStateChanged(computer);
    }

    // A copy of the host record's app, read under the record's lock: the
    // manager's flush thread copies the record meanwhile.
    std::optional<NvApp> hostApp(int id)
    {
        QReadLocker locker(&computer->lock);
        for (const NvApp& a : std::as_const(computer->apps)) {
            if (a.id == id) {
                return a;
            }
        }
        return std::nullopt;
    }

    FakeHost fake;
    ComputerManager manager;
    NvComputerPtr computer;
};

QList<QVariant> column(const AppModel& model, int role)
{
    QList<QVariant> values;
    for (int row = 0; row < model.rowCount(); row++) {
        values.append(model.data(model.index(row, 0), role));
    }
    return values;
}

}

TEST(AppModelTest, ShowsEachDesktopTwice)
{
    struct Case {
        const char* name;
        QList<NvApp> apps;
        QList<int> ids; // of the rows, each pair without and with virtual USB
    };
    const Case cases[] = {
        {"DesktopAmongOthers", {app(1, "Game"), app(2, "Desktop"), app(3, "desktop"), app(4, "Desktop ")}, {2, 2}},
        {"NoDesktop", {app(1, "Game"), app(3, "DESKTOP")}, {}},
        {"HiddenDesktop", {app(2, "Desktop", true)}, {2, 2}},
        {"TwoDesktops", {app(2, "Desktop"), app(8, "Desktop")}, {2, 2, 8, 8}},
        {"Empty", {}, {}},
    };
    for (const Case& c : cases) {
        const QList<NvApp> shown = AppModel::buildShownApps(c.apps);
        QList<int> ids;
        for (int i = 0; i < shown.size(); i++) {
            ids.append(shown[i].id);
            EXPECT_EQ(shown[i].useVirtualUsb, i % 2 == 1) << c.name;
            EXPECT_EQ(shown[i].name, QStringLiteral("Desktop")) << c.name;
        }
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    EXPECT_TRUE(AppModel::buildShownApps({app(2, "Desktop", true)}).first().hidden);
}

TEST(AppModelTest, RowsAndRolesOfAHost)
{
    AppFixture f;
    ASSERT_TRUE(f.computer);
    for (bool showHidden : {false, true}) {
        SCOPED_TRACE(showHidden);
        AppModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.initialize(&f.manager, -1, showHidden, kFakeUuid);
        EXPECT_EQ(model.getComputer(), f.computer);
        ASSERT_EQ(model.rowCount(), 2);
        EXPECT_EQ(model.rowCount(model.index(0, 0)), 0); // a flat list: rows have no children
        EXPECT_TRUE(model.hasLaunchableApps());
        EXPECT_EQ(column(model, AppModel::NameRole), (QList<QVariant> {"Desktop", "Desktop"}));
        EXPECT_EQ(column(model, AppModel::AppIdRole), (QList<QVariant> {kDesktopId, kDesktopId}));
        EXPECT_EQ(column(model, AppModel::UseVirtualUsbRole), (QList<QVariant> {false, true}));
        EXPECT_EQ(column(model, AppModel::RunningRole), (QList<QVariant> {false, false}));
        EXPECT_EQ(column(model, AppModel::HiddenRole), (QList<QVariant> {false, false}));
        EXPECT_EQ(column(model, AppModel::DirectLaunchRole), (QList<QVariant> {false, false}));
        EXPECT_EQ(column(model, AppModel::AppCollectorGameRole), (QList<QVariant> {false, false}));
        EXPECT_EQ(model.getDirectLaunchAppIndex(), -1);
        EXPECT_EQ(model.getComputerActiveAddress(), QStringLiteral("127.0.0.1:%1").arg(f.fake.httpPort()));

        const QHash<int, QByteArray> expectedNames {
            {256, "name"},        {257, "running"},          {258, "hidden"},        {259, "appid"},
            {260, "directLaunch"}, {261, "appCollectorGame"}, {262, "useVirtualUsb"},
        };
        EXPECT_EQ(model.roleNames(), expectedNames);
        for (int role : {0, 255, 263}) {
            EXPECT_FALSE(model.data(model.index(0, 0), role).isValid()) << role;
        }
    }

    // Bound by row instead of id.
    AppModel byIndex;
    byIndex.initialize(&f.manager, 0, false);
    EXPECT_EQ(byIndex.getComputer(), f.computer);
    EXPECT_EQ(byIndex.rowCount(), 2);
}

TEST(AppModelTest, AnUnknownHostLeavesAnEmptyModel)
{
    AppFixture f;
    ASSERT_TRUE(f.computer);
    struct Case {
        int index;
        const char* uuid;
    };
    for (const Case& c : {Case {-1, "0123456789abcdef"}, Case {0, "FFFF"}, Case {1, ""}, Case {-1, ""}}) {
        backendtest::LogCapture log;
        AppModel model;
        model.initialize(&f.manager, c.index, false, QString::fromLatin1(c.uuid));
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("App list host no longer available: ") + c.uuid), 1)
            << c.uuid;
        EXPECT_FALSE(model.getComputer());
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_FALSE(model.hasLaunchableApps());
        EXPECT_EQ(model.getComputerActiveAddress(), QString());
        // A change of some host reaches a model without one harmlessly.
        f.manager.handleComputerStateChanged(f.computer);
        EXPECT_EQ(model.rowCount(), 0);
    }
}

TEST(AppModelTest, FlagsAreWrittenToTheHostRecord)
{
    AppFixture f;
    ASSERT_TRUE(f.computer);
    AppModel model;
    model.initialize(&f.manager, -1, false, kFakeUuid);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const int flushesBefore = f.manager.flushCount();

    model.setAppHidden(1, true);
    EXPECT_TRUE(f.hostApp(kDesktopId)->hidden);
    EXPECT_FALSE(f.hostApp(kLowerDesktopId)->hidden);
    EXPECT_EQ(column(model, AppModel::HiddenRole), (QList<QVariant> {true, true}));
    // Still listed.
    EXPECT_EQ(model.rowCount(), 2);

    // Marking the desktop unmarks every other app.
    f.change([](NvComputer& c) {
        for (NvApp& a : c.apps) {
            a.directLaunch = a.id == kGameId;
        }
    });
    model.setAppDirectLaunch(1, true);
    EXPECT_TRUE(f.hostApp(kDesktopId)->directLaunch);
    EXPECT_FALSE(f.hostApp(kGameId)->directLaunch);
    EXPECT_EQ(column(model, AppModel::DirectLaunchRole), (QList<QVariant> {true, true}));
    EXPECT_EQ(model.getDirectLaunchAppIndex(), 0);

    // Unmarking touches that app only.
    f.change([](NvComputer& c) {
        for (NvApp& a : c.apps) {
            if (a.id == kLowerDesktopId) {
                a.directLaunch = true;
            }
        }
    });
    model.setAppDirectLaunch(0, false);
    EXPECT_FALSE(f.hostApp(kDesktopId)->directLaunch);
    EXPECT_TRUE(f.hostApp(kLowerDesktopId)->directLaunch);
    EXPECT_EQ(model.getDirectLaunchAppIndex(), -1);

    // The changed record is staged for the manager's flush.
    EXPECT_TRUE(waitUntil([&] { return f.manager.flushCount() > flushesBefore; }));
}

TEST(AppModelTest, FollowsTheRunningApp)
{
    AppFixture f;
    ASSERT_TRUE(f.computer);
    AppModel model;
    model.initialize(&f.manager, -1, false, kFakeUuid);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    EXPECT_EQ(model.getRunningAppId(), 0);
    // No app runs: no name, although an app has the id 0.
    EXPECT_TRUE(model.getRunningAppName().isNull());

    struct Step {
        int running;
        QList<int> notifiedRows; // rows told their "running" role changed
        const char* name;
        QList<QVariant> runningColumn;
    };
    const Step steps[] = {
        {kDesktopId, {0}, "Desktop", {true, true}},
        {kGameId, {0}, "Game", {false, false}},     // the old row only
        {1234, {}, nullptr, {false, false}},         // not in the list at all
        {kDesktopId, {0}, "Desktop", {true, true}},
        {0, {0}, nullptr, {false, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.running);
        changed.clear();
        f.change([&](NvComputer& c) { c.runningGameId = step.running; });
        QList<int> rows;
        for (const QList<QVariant>& args : changed) {
            const QModelIndex top = args.at(0).toModelIndex();
            EXPECT_EQ(top, args.at(1).toModelIndex());
            EXPECT_EQ(args.at(2).value<QList<int>>(), QList<int> {AppModel::RunningRole});
            rows.append(top.row());
        }
        EXPECT_EQ(rows, step.notifiedRows);
        EXPECT_EQ(model.getRunningAppId(), step.running);
        if (step.name == nullptr) {
            EXPECT_TRUE(model.getRunningAppName().isNull());
        }
        else {
            EXPECT_EQ(model.getRunningAppName(), QString::fromLatin1(step.name));
        }
        EXPECT_EQ(column(model, AppModel::RunningRole), step.runningColumn);
    }
    EXPECT_EQ(reset.size(), 0);

    // A new app list rebuilds the rows.
    f.change([](NvComputer& c) { c.apps.removeFirst(); });
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(AppModelTest, LosingTheHost)
{
    struct Case {
        const char* name;
        NvComputer::OnlineStatus online;
        NvComputer::PairingStatus paired;
        bool lost;
    };
    const Case cases[] = {
        {"Offline", NvComputer::OnlineStatus::Offline, NvComputer::PairingStatus::Paired, true},
        {"Unpaired", NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Unpaired, true},
        {"StatusUnknown", NvComputer::OnlineStatus::Unknown, NvComputer::PairingStatus::Paired, false},
        {"PairingUnknown", NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        ASSERT_TRUE(f.computer);
        AppModel model;
        model.initialize(&f.manager, -1, false, kFakeUuid);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy lost(&model, &AppModel::computerLost);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // Changed together with the status, the app list and running app are
        // not looked at when the host is lost.
        f.change([&](NvComputer& comp) {
            comp.onlineStatus = c.online;
            comp.pairState = c.paired;
            comp.runningGameId = kDesktopId;
            comp.apps.removeLast();
        });
        EXPECT_EQ(lost.size(), c.lost ? 1 : 0);
        EXPECT_EQ(changed.size(), c.lost ? 0 : 1);
        EXPECT_EQ(reset.size(), c.lost ? 0 : 1);
        // The model keeps its rows and its host.
        EXPECT_EQ(model.rowCount(), 2);
        EXPECT_EQ(model.getComputer(), f.computer);
    }
}

// When the manager forgets the host, the model lets go of the record and
// never reads it again. Under AddressSanitizer a read of a freed record fails.
TEST(AppModelTest, DropsTheHostWhenTheManagerForgetsIt)
{
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "deleteAllHosts" : "scheduleHostDeletion");
        AppFixture f;
        ASSERT_TRUE(f.computer);
        auto model = std::make_unique<AppModel>();
        model->initialize(&f.manager, -1, false, kFakeUuid);
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy lost(model.get(), &AppModel::computerLost);
        std::weak_ptr<NvComputer> record = f.computer;

        if (all) {
            f.manager.deleteAllHosts();
        }
        else {
            f.manager.scheduleHostDeletion(f.computer);
            ASSERT_TRUE(waitUntil([&] { return f.manager.getComputerCount() == 0; }));
            // A single removal is not announced; the next change of any host
            // is (here an unrelated record).
            f.manager.handleComputerStateChanged(std::make_shared<NvComputer>());
        }
        EXPECT_EQ(lost.size(), 1);
        EXPECT_FALSE(model->getComputer());
        EXPECT_EQ(model->getComputerActiveAddress(), QString());
        // The deletion task may still hold its own reference a moment.
        f.computer.reset();
        EXPECT_TRUE(waitUntil([&] { return record.expired(); }));

        // Nothing left to act on, nothing read.
        EXPECT_EQ(model->rowCount(), 2);
        EXPECT_FALSE(model->data(model->index(0, 0), AppModel::RunningRole).toBool());
        model->setAppHidden(0, true);
        model->setAppDirectLaunch(0, true);
        model->quitRunningApp();
        f.manager.handleComputerStateChanged(nullptr);
        EXPECT_EQ(lost.size(), 1);
    }
}

TEST(AppModelTest, QuitsTheRunningApp)
{
    AppFixture f({QStringLiteral("--running-game"), QString::number(kDesktopId)});
    ASSERT_TRUE(f.computer);
    AppModel model;
    model.initialize(&f.manager, -1, false, kFakeUuid);
    EXPECT_EQ(model.getRunningAppId(), kDesktopId);
    EXPECT_EQ(model.getRunningAppName(), QStringLiteral("Desktop"));
    QSignalSpy quit(&f.manager, &ComputerManager::quitAppCompleted);
    model.quitRunningApp();
    ASSERT_TRUE(quit.wait(kSignalWaitMs));
    EXPECT_TRUE(quit.first().at(0).isNull());
    EXPECT_EQ(f.fake.requests(QStringLiteral("cancel")).size(), 1);
}

TEST(AppModelTest, CreatesASessionForARow)
{
    AppFixture f;
    ASSERT_TRUE(f.computer);
    AppModel model;
    model.initialize(&f.manager, -1, false, kFakeUuid);
    ASSERT_EQ(model.rowCount(), 2);
    // Sessions come from the factory the stream side registers; none without.
    modelsessions::setFactory(nullptr);
    EXPECT_EQ(model.createSessionForApp(0), nullptr);
    registerModelSessionFactory();
    for (int row : {0, 1}) {
        std::unique_ptr<Session> session(model.createSessionForApp(row));
        ASSERT_NE(session, nullptr) << row;
        EXPECT_EQ(session->computer(), f.computer.get()) << row;
        EXPECT_EQ(session->app().id, kDesktopId) << row;
        EXPECT_EQ(session->getAppName(), QStringLiteral("Desktop")) << row;
        // The second row streams with virtual USB.
        EXPECT_EQ(session->app().useVirtualUsb, row == 1) << row;
    }
    for (int row : {-1, 2}) {
        EXPECT_EQ(model.createSessionForApp(row), nullptr) << row;
    }
    AppModel unbound;
    EXPECT_EQ(unbound.createSessionForApp(0), nullptr);
}
