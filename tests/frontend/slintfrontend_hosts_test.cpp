// Host tiles and menus, and the host and app operations with their dialogs
// and dirty flags, against the fake GameStream host.

#include "frontendtestsupport.h"

#include "backend/appmodel.h"
#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/computermodel.h"
#include "backend/nvcomputer.h"
#include "backend/pinnedcertificates.h"
#include "backend/fakehost.h"
#include "core/nettestutil.h"
#include "settings/streamingpreferences.h"

#include <QFile>
#include <QReadLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The ID the fake host reports. The fake's certificate is pinned under it, and the host is looked
// up by it; in the host list and its menu it is also each row's id, and in the list the row's
// value.
const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
// Upper bound for every wait that should succeed: the add in addFake, waitFor, and the signal
// spies. The checks that expect nothing to happen use shorter waits of their own (1000 and 2000
// ms).
constexpr int kWaitMs = 20000;

// Each test starts the fake GameStream host and usually adds it with addFake. It then drives the
// controller through probe actions and reads the built window back through itemRows, text and
// flag.
class HostsTest : public FrontendTest {
protected:
    // Runs the base tear-down first, then drops the certificate pinned under kFakeUuid, so the
    // next test pins its own fake's certificate on a clean slate.
    void TearDown() override
    {
        FrontendTest::TearDown();
        PinnedCertificates::forget(kFakeUuid);
    }

    // Adds the fake host through the controller's host manager and waits
    // until the host list shows it online.
    NvComputerPtr addFake(FakeHost& fake)
    {
        // The certificate is pinned before the add starts.
        // AddHostAnswerStartsTheAddWithTheBusyLine pins it the same way before it starts its add
        // through the dialog.
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        // The spy exists before the add starts, so a completion emitted during addNewHostManually
        // is still recorded. QSignalSpy::wait only returns true on a new emission, so the wait
        // runs only while the spy is still empty; otherwise it would block for a second signal.
        QSignalSpy done(probe->computerManager, &ComputerManager::computerAddCompleted);
        probe->computerManager->addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()));
        if (done.isEmpty() && !done.wait(kWaitMs)) {
            return nullptr;
        }
        // A null result is passed back unchanged, and every caller asserts on it. The null case is
        // an add that completed without a record under kFakeUuid.
        NvComputerPtr host = probe->findComputer(kFakeUuid);
        if (host) {
            probe->computerManager->refreshComputerState(host, 1);
        }
        return host;
    }

    // Runs Qt's events until `done` holds (bounded).
    static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }

    // Collects the value of each row of an open menu, in order; for the host menu that is back,
    // then wake/pair/apps, then rename and so on. While collecting, it checks that every row's
    // action is app-op on the apps page and host-op on any other page.
    QStringList menuOperations()
    {
        QStringList operations;
        for (const kivo_launcher::ItemRow& row : itemRows()) {
            EXPECT_EQ(row.action, probe->currentPage == QLatin1String("apps") ? "app-op" : "host-op");
            operations.append(QString::fromStdString(row.value));
        }
        return operations;
    }

    // Answers the presented dialog. The argument is the input text, and the extra "false" is the
    // check-box state, so the box always counts as clear.
    void confirm(const QString& input = QString())
    {
        probe->handleAction(QStringLiteral("dialog-confirm"), input, QStringLiteral("false"));
    }
};

TEST_F(HostsTest, HostTileAndMenuFollowTheHostsState)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);

    probe->handleAction(QStringLiteral("navigate"), QStringLiteral("computers"), QString());
    rebuild();
    auto rows = itemRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, kFakeUuid.toStdString());
    EXPECT_EQ(rows[0].value, kFakeUuid.toStdString());
    EXPECT_EQ(rows[0].title, "fake-host");
    EXPECT_EQ(rows[0].detail, "온라인");
    EXPECT_EQ(rows[0].action, "open-computer");
    EXPECT_TRUE(rows[0].enabled);

    // The tile's status text for each state of the record.
    const NvComputerPtr host = probe->findComputer(kFakeUuid);
    // Each case writes the record's online, pairing and running-game fields. It then expects the
    // tile's status text, whether the tile is enabled, and the menu's second entry.
    struct Case {
        NvComputer::OnlineStatus online;
        NvComputer::PairingStatus paired;
        int running;
        const char* detail;
        bool enabled;
        const char* secondEntry;
    };
    // An Unknown host is the only case with a disabled tile. Offline offers wake, and online but
    // unpaired offers pair. A paired online host offers apps whether a game is running (7) or not
    // (0); only the status text differs.
    const Case cases[] = {
        {NvComputer::OnlineStatus::Unknown, NvComputer::PairingStatus::Paired, 0, "상태 확인 중", false, "wake"},
        {NvComputer::OnlineStatus::Offline, NvComputer::PairingStatus::Paired, 0, "오프라인", true, "wake"},
        {NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Unpaired, 0, "온라인 · 페어링 필요", true, "pair"},
        {NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Paired, 7, "온라인 · 실행 중", true, "apps"},
        {NvComputer::OnlineStatus::Online, NvComputer::PairingStatus::Paired, 0, "온라인", true, "apps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        {
            QWriteLocker lock(&host->lock);
            host->onlineStatus = c.online;
            host->pairState = c.paired;
            host->runningGameId = c.running;
        }
        // The previous case's item-menu left the menu open, and its rows replace the tile.
        // Clearing the menu ID lets refreshPage build the host list again, so row 0 is the tile.
        probe->menuComputerId.clear();
        probe->refreshPage();
        EXPECT_EQ(itemRows().at(0).detail, c.detail);
        EXPECT_EQ(itemRows().at(0).enabled, c.enabled);

        probe->handleAction(QStringLiteral("item-menu"), kFakeUuid, QStringLiteral("computers"));
        rebuild();
        EXPECT_EQ(menuOperations(), (QStringList {QStringLiteral("back"), QLatin1String(c.secondEntry),
                                                  QStringLiteral("rename"), QStringLiteral("test"),
                                                  QStringLiteral("details"), QStringLiteral("delete")}));
        // In the menu, row 0's detail holds the host's name. Every row carries the host's ID and
        // stays enabled in every state, including Unknown, where the tile itself is disabled.
        EXPECT_EQ(itemRows().at(0).detail, "fake-host");
        for (const auto& row : itemRows()) {
            EXPECT_TRUE(row.enabled);
            EXPECT_EQ(row.id, kFakeUuid.toStdString());
        }
    }

    // "back" closes the menu.
    probe->handleAction(QStringLiteral("host-op"), kFakeUuid, QStringLiteral("back"));
    rebuild();
    // The back entry clears menuComputerId, and the rebuilt page shows the tile with its
    // open-computer action again.
    EXPECT_TRUE(probe->menuComputerId.isEmpty());
    EXPECT_EQ(itemRows().at(0).action, "open-computer");
}

TEST_F(HostsTest, MenuOfAHostThatWentAwayFallsBackToTheList)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->navigate(QStringLiteral("computers"));
    probe->handleAction(QStringLiteral("item-menu"), kFakeUuid, QStringLiteral("computers"));
    EXPECT_EQ(probe->menuComputerId, kFakeUuid);

    // Row 0 is the only host. The removal is not done when deleteComputer returns, so the test
    // polls findComputer before refreshing the page.
    probe->computerModel->deleteComputer(0);
    ASSERT_TRUE(waitFor([this] { return probe->findComputer(kFakeUuid) == nullptr; }));
    probe->refreshPage();
    // refreshPage finds no record for the open menu's ID, so it closes the menu, and the list it
    // shows is empty.
    EXPECT_TRUE(probe->menuComputerId.isEmpty());
    EXPECT_TRUE(itemRows().empty());
}

TEST_F(HostsTest, WakeRenameDetailsAndDeleteAskAndAct)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->navigate(QStringLiteral("computers"));
    probe->menuComputerId = kFakeUuid;

    // Wake: the info message even for an online host.
    probe->statusDirty = probe->pageDirty = false;
    // Wake is sent to a host that is online too. It queues one info dialog and marks both the
    // status and the page dirty.
    probe->handleHostOperation(kFakeUuid, QStringLiteral("wake"));
    EXPECT_TRUE(probe->statusDirty && probe->pageDirty);
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("info")});
    EXPECT_EQ(text("dialog-title"), "fake-host PC에 Wake-on-LAN 신호를 보냈습니다.");
    confirm();

    // Rename: blank input renames nothing, a trimmed name is taken.
    probe->handleHostOperation(kFakeUuid, QStringLiteral("rename"));
    EXPECT_EQ(text("dialog-input-text"), "fake-host");
    EXPECT_EQ(text("dialog-input-placeholder"), "새 이름");
    probe->pageDirty = false;
    // Input that is only spaces trims to nothing and leaves the name as it was. The page is still
    // marked dirty.
    confirm(QStringLiteral("   "));
    EXPECT_TRUE(probe->pageDirty);
    EXPECT_EQ(probe->findComputer(kFakeUuid)->name, QStringLiteral("fake-host"));
    probe->handleHostOperation(kFakeUuid, QStringLiteral("rename"));
    // Surrounding spaces are trimmed before the rename: "  거실 PC  " becomes "거실 PC".
    confirm(QStringLiteral("  거실 PC  "));
    EXPECT_EQ(probe->findComputer(kFakeUuid)->name, QStringLiteral("거실 PC"));
    EXPECT_EQ(probe->menuComputerId, kFakeUuid) << "the menu stays open";

    // Details: the host model's description.
    probe->handleHostOperation(kFakeUuid, QStringLiteral("details"));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("details")});
    EXPECT_EQ(text("dialog-title"), "거실 PC");
    EXPECT_FALSE(text("dialog-message").empty());
    confirm();

    // Delete: cancel keeps the host; accept drops it, its app list and the menu.
    probe->showAppList(kFakeUuid, false);
    // showAppList creates the app model. That lets the delete below show that removing the host
    // also drops its app list.
    ASSERT_NE(probe->appModel, nullptr);
    probe->navigate(QStringLiteral("computers"));
    probe->menuComputerId = kFakeUuid;
    probe->handleHostOperation(kFakeUuid, QStringLiteral("delete"));
    EXPECT_EQ(text("dialog-title"), "거실 PC PC를 삭제할까요?");
    // Cancelling the delete question removes nothing; only the accepted answer at 907 deletes the
    // host.
    probe->handleAction(QStringLiteral("dialog-cancel"), QString(), QString());
    EXPECT_NE(probe->findComputer(kFakeUuid), nullptr);
    probe->handleHostOperation(kFakeUuid, QStringLiteral("delete"));
    confirm();
    // The deletion completes asynchronously. Once the record is gone, the app model, its host ID
    // and the open menu are all cleared.
    EXPECT_TRUE(waitFor([this] { return probe->findComputer(kFakeUuid) == nullptr; }));
    EXPECT_EQ(probe->appModel, nullptr);
    EXPECT_TRUE(probe->appsComputerId.isEmpty());
    EXPECT_TRUE(probe->menuComputerId.isEmpty());
}

TEST_F(HostsTest, ManualPairingAsksOnceWithThePinAndPairsWithIt)
{
    QTemporaryDir dir;
    const QString pinFile = dir.filePath(QStringLiteral("pin"));
    // The fake gets the path of a PIN file. The pairing only completes after the test writes the
    // shown PIN into it (941), which stands in for the user typing it on the host.
    FakeHost fake({QStringLiteral("--pin-file"), pinFile}, false);
    ASSERT_NE(addFake(fake), nullptr);
    QSignalSpy completed(probe->computerModel, &ComputerModel::pairingCompleted);

    probe->handleHostOperation(kFakeUuid, QStringLiteral("pair"));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("pair-pin")});
    const QString pin = probe->manualPairPin;
    // The controller makes a four-character PIN and keeps it with the host's ID. The message shows
    // it, and the dialog has no cancel button.
    EXPECT_EQ(pin.size(), 4);
    EXPECT_EQ(probe->manualPairComputerId, kFakeUuid);
    EXPECT_EQ(text("dialog-title"), "fake-host 페어링");
    EXPECT_NE(text("dialog-message").find(pin.toStdString()), std::string::npos);
    EXPECT_EQ(text("dialog-cancel-text"), "");

    // A second request changes nothing at all.
    probe->statusDirty = probe->pageDirty = false;
    // While the PIN dialog is queued, a second pair request is ignored: the queue stays at one,
    // the PIN is unchanged, and neither dirty flag is set.
    probe->handleHostOperation(kFakeUuid, QStringLiteral("pair"));
    EXPECT_EQ(probe->dialogQueue.size(), 1);
    EXPECT_EQ(probe->manualPairPin, pin);
    EXPECT_FALSE(probe->statusDirty || probe->pageDirty);

    // The user types the shown PIN on the host: the pairing succeeds.
    QFile file(pinFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pin.toUtf8());
    file.close();
    ASSERT_TRUE(completed.wait(kWaitMs));
    // An invalid first argument of pairingCompleted counts as success. Any other value is printed
    // as the failure's text.
    EXPECT_FALSE(completed.first().at(0).isValid()) << completed.first().at(0).toString().toStdString();
}

TEST_F(HostsTest, ConnectionTestShowsTheBusyLineAndItsResult)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->handleHostOperation(kFakeUuid, QStringLiteral("test"));
    EXPECT_TRUE(probe->busyMessageShown);
    EXPECT_EQ(probe->busyMessage, QStringLiteral("네트워크 연결을 테스트하는 중입니다..."));
    rebuild();
    EXPECT_EQ(text("status-text"), "네트워크 연결을 테스트하는 중입니다...");
    EXPECT_TRUE(flag("busy"));
    // The result arrives asynchronously, as a single info or error dialog depending on what the
    // fake answered.
    ASSERT_TRUE(waitFor([this] { return !probe->dialogQueue.isEmpty(); }));
    const DialogRequest& result = probe->dialogQueue.front();
    EXPECT_TRUE(result.kind == QLatin1String("info") || result.kind == QLatin1String("error"));

    // The card is free with the result, and stays so once it is answered.
    rebuild();
    // The busy line and its overlay are cleared as soon as the result is queued, not when the user
    // answers it.
    EXPECT_EQ(text("status-text"), "") << "the test's line outlived its result";
    EXPECT_FALSE(flag("busy"));
    confirm();
    rebuild();
    EXPECT_EQ(text("status-text"), "");
    EXPECT_FALSE(flag("busy"));
    EXPECT_FALSE(probe->busyMessageShown);
}

TEST_F(HostsTest, ConnectionTestResultsHaveTheirOwnTexts)
{
    // A result that comes after another operation's line replaced the
    // test's leaves that line.
    const QString adding = QStringLiteral("127.0.0.1 PC를 추가하는 중입니다...");
    // Another operation's line has replaced the test's. A result arriving now must leave that line
    // and its shown state alone.
    probe->setBusyMessage(adding, true);
    probe->onConnectionTestCompleted(0, QString());
    EXPECT_EQ(probe->busyMessage.toStdString(), adding.toStdString());
    EXPECT_TRUE(probe->busyMessageShown);
    confirm();

    // Traced codes: 0 passes, 2 with a port list reports those ports as blocked in an error
    // dialog, and -1 says the test could not run. Each call queues its own dialog, three in all.
    probe->onConnectionTestCompleted(0, QString());
    probe->onConnectionTestCompleted(2, QStringLiteral("TCP 47989, UDP 47998"));
    probe->onConnectionTestCompleted(-1, QString());
    ASSERT_EQ(probe->dialogQueue.size(), 3);
    EXPECT_EQ(probe->dialogQueue[0].title, QStringLiteral("연결 테스트를 통과했습니다."));
    EXPECT_EQ(probe->dialogQueue[1].kind, QStringLiteral("error"));
    EXPECT_EQ(probe->dialogQueue[1].message, QStringLiteral("차단된 포트: TCP 47989, UDP 47998"));
    EXPECT_EQ(probe->dialogQueue[2].title, QStringLiteral("연결 테스트를 실행할 수 없습니다."));
}

TEST_F(HostsTest, OpeningAPcFollowsItsState)
{
    FakeHost fake({}, true);
    const NvComputerPtr host = addFake(fake);
    ASSERT_NE(host, nullptr);

    {
        QWriteLocker lock(&host->lock);
        host->onlineStatus = NvComputer::OnlineStatus::Offline;
    }
    // An offline host opens a wake question instead of its apps. Confirming it sends the packet
    // and queues the same info message as the menu's wake.
    probe->handleAction(QStringLiteral("open-computer"), kFakeUuid, QString());
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("wake")});
    EXPECT_EQ(text("dialog-title"), "fake-host PC가 오프라인입니다.");
    confirm();
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("info")}) << "the wake answer sends the packet";
    confirm();

    {
        QWriteLocker lock(&host->lock);
        host->onlineStatus = NvComputer::OnlineStatus::Online;
        host->pairState = NvComputer::PairingStatus::Paired;
    }
    // An online, paired host goes straight to the apps page, with an app model for that host.
    probe->handleAction(QStringLiteral("open-computer"), kFakeUuid, QString());
    EXPECT_EQ(probe->currentPage, QStringLiteral("apps"));
    ASSERT_NE(probe->appModel, nullptr);
    EXPECT_EQ(probe->appsComputerId, kFakeUuid);
}

TEST_F(HostsTest, AppListShowsTheDesktopTwiceAndItsMenu)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->handleHostOperation(kFakeUuid, QStringLiteral("apps"));
    ASSERT_EQ(probe->currentPage, QStringLiteral("apps"));
    ASSERT_TRUE(waitFor([this] { return probe->appModel && probe->appModel->rowCount() > 0; }));
    rebuild();

    auto rows = itemRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "원격하기");
    EXPECT_FALSE(rows[0].virtualUsb);
    EXPECT_EQ(rows[0].detail, "");
    EXPECT_EQ(rows[1].title, "가상 키보드 마우스로\n원격하기");
    EXPECT_TRUE(rows[1].virtualUsb);
    EXPECT_NE(rows[1].detail.find("가상 USB"), std::string::npos);
    for (const auto& row : rows) {
        EXPECT_EQ(row.action, "launch-app");
        EXPECT_EQ(row.value, "Desktop");
        EXPECT_TRUE(row.enabled);
    }
    // The row's index is its id, and the menu actions take it as their argument. With two rows,
    // index "2" is one past the end and is refused at 1052, while "1" opens the menu.
    EXPECT_EQ(rows[1].id, "1");

    // While a launch is under way the tiles are disabled.
    probe->launchInProgress = true;
    probe->refreshPage();
    EXPECT_FALSE(itemRows()[0].enabled);
    probe->launchInProgress = false;

    // The menu of the second row; an index past the end is refused.
    probe->handleAction(QStringLiteral("item-menu"), QStringLiteral("2"), QStringLiteral("apps"));
    EXPECT_EQ(probe->menuAppIndex, -1);
    probe->handleAction(QStringLiteral("item-menu"), QStringLiteral("1"), QStringLiteral("apps"));
    rebuild();
    EXPECT_EQ(menuOperations(),
              (QStringList {QStringLiteral("back"), QStringLiteral("launch"), QStringLiteral("direct-launch")}));
    // The third menu entry toggles direct launch, and its title shows the current state: set when
    // off, clear when on.
    EXPECT_EQ(itemRows()[2].title, "자동 실행 설정");

    // Direct launch toggles.
    probe->handleAction(QStringLiteral("app-op"), QStringLiteral("1"), QStringLiteral("direct-launch"));
    rebuild();
    EXPECT_EQ(itemRows()[2].title, "자동 실행 해제");
    EXPECT_NE(probe->appModel->getDirectLaunchAppIndex(), -1);
    probe->handleAction(QStringLiteral("app-op"), QStringLiteral("1"), QStringLiteral("direct-launch"));
    rebuild();
    EXPECT_EQ(itemRows()[2].title, "자동 실행 설정");
    EXPECT_EQ(probe->appModel->getDirectLaunchAppIndex(), -1);

    // A stale menu index falls back to the list.
    probe->menuAppIndex = 5;
    probe->refreshPage();
    EXPECT_EQ(probe->menuAppIndex, -1);
    EXPECT_EQ(itemRows().size(), 2u);
}

// App tiles show the one embedded picture, so the apps page asks the host
// for no artwork: its rows carry no picture and no "appasset" request reaches
// the host while the page is up.
TEST_F(HostsTest, AppsPageAsksTheHostForNoArtwork)
{
    FakeHost fake({}, true);
    const NvComputerPtr host = addFake(fake);
    ASSERT_NE(host, nullptr);
    // Nothing of this host in the art cache: a launcher looking for art would
    // have to ask the host for it.
    BoxArtManager::removeHostImages(host);
    probe->showAppList(kFakeUuid, false);
    ASSERT_TRUE(waitFor([this] { return probe->appModel->rowCount() > 0; }));
    rebuild();
    ASSERT_EQ(probe->currentPage, QStringLiteral("apps"));
    const auto rows = itemRows();
    ASSERT_EQ(rows.size(), 2u);
    for (const kivo_launcher::ItemRow& row : rows) {
        EXPECT_EQ(row.action, "launch-app");
        EXPECT_TRUE(row.art.empty()) << row.art.width << " x " << row.art.height;
    }
    // A download would reach the host within milliseconds of the page's
    // build; none comes while the page stays up.
    EXPECT_FALSE(QTest::qWaitFor([&fake] { return !fake.requests(QStringLiteral("appasset")).isEmpty(); }, 2000))
        << fake.requests(QStringLiteral("appasset")).size() << " requests for art";
    // The log is the host's: the app list came from it.
    EXPECT_FALSE(fake.requests(QStringLiteral("applist")).isEmpty());
}

TEST_F(HostsTest, QuitOfTheRunningAppAsksAndShowsTheBusyLine)
{
    // With the running game given as 0, the quit question is the not-yet-loaded text at 1116. The
    // test at 1146 gets a named one instead.
    FakeHost fake({QStringLiteral("--running-game"), QStringLiteral("0")}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->showAppList(kFakeUuid, false);
    ASSERT_TRUE(waitFor([this] { return probe->appModel->rowCount() > 0; }));

    QSignalSpy quitDone(probe->computerManager, &ComputerManager::quitAppCompleted);
    probe->handleAppOperation(0, QStringLiteral("quit"));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("quit-app")});
    EXPECT_EQ(text("dialog-title"), "아직 로딩이 되지 않았습니다. 종료하시겠습니까?");
    EXPECT_EQ(text("dialog-accept-text"), "예");
    confirm();
    EXPECT_TRUE(probe->busyMessageShown);
    EXPECT_EQ(probe->busyMessage, QStringLiteral("실행 중인 앱을 종료하는 중입니다..."));
    // The host manager's quit task answers; the controller marks the status.
    ASSERT_TRUE(quitDone.wait(kWaitMs));
    probe->statusDirty = false;
    // The test passes the quit task's result to the controller itself and checks only that the
    // status is marked dirty.
    probe->onQuitAppCompleted(quitDone.first().at(0));
    EXPECT_TRUE(probe->statusDirty);

    // An answer after the app list was closed sends nothing.
    probe->handleAppOperation(0, QStringLiteral("quit"));
    // Deleting the app model stands in for closing the app list. The queue is then reduced to the
    // quit-app question, which is presented again, so the confirm at 1135 answers it.
    delete probe->appModel;
    probe->appModel = nullptr;
    probe->dialogQueue.removeIf([](const DialogRequest& r) { return r.kind != QLatin1String("quit-app"); });
    probe->presentNextDialog();
    probe->busyMessageShown = false;
    const qsizetype before = quitDone.size();
    confirm();
    EXPECT_FALSE(probe->busyMessageShown);
    // No quit may start, so the spy must see no new emission within one second, and its count
    // stays where it was.
    EXPECT_FALSE(quitDone.wait(1000)) << "no quit was started";
    EXPECT_EQ(quitDone.size(), before);
}

// With the program's catalogues installed, as the launcher runs, the host
// details and the quit question are Korean.
TEST_F(HostsTest, HostDetailsAndQuitQuestionAreKorean)
{
    // Installs the program's translation catalogues; without them the details and the question
    // would not be in Korean.
    ASSERT_TRUE(StreamingPreferences::get()->retranslate());
    FakeHost fake({QStringLiteral("--running-game"), QStringLiteral("881448767")}, true);
    ASSERT_NE(addFake(fake), nullptr);

    probe->handleHostOperation(kFakeUuid, QStringLiteral("details"));
    const QString details = QString::fromStdString(text("dialog-message"));
    EXPECT_TRUE(details.startsWith(QStringLiteral("이름: fake-host\n상태: 온라인\n사용 중인 주소: 127.0.0.1:")))
        << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("\n페어링 상태: 페어링됨\n실행 중인 게임 ID: 881448767\n")))
        << details.toStdString();
    // Exactly 11 line breaks: the detail lines are fixed in number, whatever the values are.
    EXPECT_EQ(details.count(QLatin1Char('\n')), 11);
    // The fake host has no remote or IPv6 address: said in Korean, not as
    // the record's "<NULL>".
    EXPECT_TRUE(details.contains(QStringLiteral("\n원격 주소: 없음\nIPv6 주소: 없음\n"))) << details.toStdString();
    EXPECT_FALSE(details.contains(QStringLiteral("NULL"))) << details.toStdString();
    confirm();

    probe->showAppList(kFakeUuid, false);
    // The running app's name comes from the host's answer. The question is built only once the
    // name is known.
    ASSERT_TRUE(waitFor([this] { return !probe->appModel->getRunningAppName().isEmpty(); }));
    probe->handleAppOperation(0, QStringLiteral("quit"));
    EXPECT_EQ(text("dialog-title"), probe->appModel->getRunningAppName().toStdString()
                                        + "을(를) 종료하시겠습니까? 저장하지 않은 모든 진행 상황은 손실됩니다.");
}

// A manual add that failed says why: the cause the host manager reports,
// then a blocked network where one was found.
TEST_F(HostsTest, AFailedAddSaysWhy)
{
    const QString refused =
        QStringLiteral("PC에 연결할 수 없습니다. PC가 켜져 있고 네트워크에 연결되어 있는지 확인해주세요.");
    const QString blocked = QStringLiteral("네트워크 차단이 감지되었습니다.");
    // The message is the cause, followed by a space and the blocked-network sentence when blocking
    // is reported. With neither known, the dialog is still queued with an empty message.
    const struct {
        const char* name;
        QString cause;
        bool blocking;
        QString message;
    } cases[] = {
        {"a cause", refused, false, refused},
        {"a cause and a blocked network", refused, true, refused + QLatin1Char(' ') + blocked},
        {"a blocked network alone", QString(), true, blocked},
        {"nothing known", QString(), false, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe->dialogQueue.clear();
        // Set as a started add would leave it. Each case then expects exactly one failure dialog
        // from onComputerAddCompleted.
        probe->hostAddInProgress = true;
        probe->onComputerAddCompleted(false, c.blocking, QString(), 0, c.cause);
        ASSERT_EQ(probe->dialogQueue.size(), 1);
        EXPECT_EQ(probe->dialogQueue.front().title, QStringLiteral("PC를 추가하지 못했습니다."));
        EXPECT_EQ(probe->dialogQueue.front().message.toStdString(), c.message.toStdString());
    }

    // The whole way, from the add dialog to an address nobody listens at.
    probe->dialogQueue.clear();
    // deadPort gives 0 when it finds no port, so the test stops there, before adding anything.
    const uint16_t closed = deadPort("127.0.0.1");
    ASSERT_NE(closed, 0);
    QSignalSpy done(probe->computerManager, &ComputerManager::computerAddCompleted);
    probe->handleAction(QStringLiteral("add-host"), QString(), QString());
    confirm(QStringLiteral("127.0.0.1:%1").arg(closed));
    ASSERT_TRUE(done.wait(kWaitMs));
    ASSERT_TRUE(waitFor([this] { return probe->hasQueuedDialog(QStringLiteral("error")); }));
    // rfind with position 0 checks for a prefix. The message must start with the refused text, and
    // it may go on with the blocked-network sentence.
    EXPECT_TRUE(text("dialog-message").rfind(refused.toStdString(), 0) == 0) << text("dialog-message");
}

TEST_F(HostsTest, QuitAppFailureIsReported)
{
    // A null result and an empty string both count as success and queue nothing. Any non-empty
    // text is shown as the message of an error dialog.
    probe->onQuitAppCompleted(QVariant());
    probe->onQuitAppCompleted(QVariant(QString()));
    EXPECT_TRUE(probe->dialogQueue.isEmpty());
    probe->onQuitAppCompleted(QVariant(QStringLiteral("host refused")));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("error")});
    EXPECT_EQ(text("dialog-message"), "host refused");
}

TEST_F(HostsTest, LaunchIsRefusedWhileOneIsUnderWayOrOutOfRange)
{
    FakeHost fake({}, true);
    ASSERT_NE(addFake(fake), nullptr);
    probe->showAppList(kFakeUuid, false);
    ASSERT_TRUE(waitFor([this] { return probe->appModel->rowCount() > 0; }));

    // An index equal to rowCount is one past the last row. The launch is refused before any flag
    // is set or any stream process is made.
    probe->handleAction(QStringLiteral("launch-app"), QString::number(probe->appModel->rowCount()), QString());
    EXPECT_FALSE(probe->launchInProgress);
    EXPECT_FALSE(probe->streamProcess);

    // The menu's "launch" closes the menu whatever happens next.
    probe->menuAppIndex = 0;
    probe->launchInProgress = true;
    // launchInProgress is already true, so this launch starts no process. The menu still closes.
    probe->handleAppOperation(0, QStringLiteral("launch"));
    EXPECT_EQ(probe->menuAppIndex, -1);
    EXPECT_FALSE(probe->streamProcess);
}

TEST_F(HostsTest, AddHostAnswerStartsTheAddWithTheBusyLine)
{
    FakeHost fake({}, true);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    QSignalSpy done(probe->computerManager, &ComputerManager::computerAddCompleted);
    probe->handleAction(QStringLiteral("add-host"), QString(), QString());
    const QString address = QStringLiteral("127.0.0.1:%1").arg(fake.httpPort());
    // The padded address is trimmed before use: the busy line names the address without the
    // spaces, and the add goes on to succeed.
    confirm(QStringLiteral("  ") + address + QStringLiteral(" "));
    EXPECT_TRUE(probe->hostAddInProgress);
    EXPECT_EQ(probe->busyMessage, address + QStringLiteral(" PC를 추가하는 중입니다..."));
    ASSERT_TRUE(done.wait(kWaitMs));
    EXPECT_TRUE(done.first().at(0).toBool());

    // A blank address starts nothing.
    probe->hostAddInProgress = false;
    probe->handleAction(QStringLiteral("add-host"), QString(), QString());
    // Input that is only spaces trims to an empty address. No add starts, so hostAddInProgress
    // stays false.
    confirm(QStringLiteral("  "));
    EXPECT_FALSE(probe->hostAddInProgress);
}

}
