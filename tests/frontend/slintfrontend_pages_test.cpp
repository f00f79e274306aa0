// Page builders: the status line's precedence, the USB cards, the notices
// and their title filter, and the coalescing of rebuilds through the dirty
// flags.

#include "frontendtestsupport.h"

#include <QProcess>
#include <QTest>

namespace {

// PagesTest adds to FrontendTest an optional real child process that the controller takes as its
// stream process, so the status and page builders see a stream program running without starting
// one themselves.
class PagesTest : public FrontendTest {
protected:
    // The child is killed and awaited before FrontendTest::TearDown runs, so no process outlives
    // the test. Resetting the pointer lets the status loop below call TearDown once per case, and
    // gtest call it once more at the end, without touching a child twice.
    void TearDown() override
    {
        if (child) {
            child->kill();
            child->waitForFinished(5000);
            child = nullptr; // deleted with the controller
        }
        FrontendTest::TearDown();
    }

    // Starts `sleep 30`, which does nothing but stay alive, and hands it to the controller as
    // streamProcess, which makes the controller see a stream as started. The QProcess is parented
    // to the frontend, so deleting the frontend also deletes it.
    void startFakeChild()
    {
        child = new QProcess(frontend.get());
        child->start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(child->waitForStarted(5000));
        probe->streamProcess = child;
    }

    // Null whenever no child was started; TearDown checks it before killing.
    QProcess* child = nullptr;
};

// One row of the status table: setUp changes the probe before refreshStatus, and the last three
// fields are what the window must show afterwards in "status-text", the "busy" flag and
// "busy-cancel-text". streamRunning asks for a live child in streamProcess first.
struct StatusCase {
    const char* name;
    bool streamRunning;
    std::function<void(SlintFrontendProbe&)> setUp;
    const char* status;
    bool busy;
    const char* cancel;
};

// Each row sets just enough state to hit one branch, and several rows set more than one trigger,
// so a row only passes if the higher-ranked condition wins. For example, "connection busy wins
// over sign-in" sets both loginInProgress and a connection message and expects the connection
// message. An empty cancel text means the overlay offers no cancel.
TEST_F(PagesTest, StatusLinePrecedence)
{
    const StatusCase cases[] = {
        {"idle", false, [](SlintFrontendProbe&) {}, "", false, ""},
        {"busy message shown", false, [](SlintFrontendProbe& p) { p.setBusyMessage(QStringLiteral("작업 중"), true); },
         "작업 중", true, ""},
        {"busy message not shown", false,
         [](SlintFrontendProbe& p) { p.setBusyMessage(QStringLiteral("작업 중"), false); }, "작업 중", false, ""},
        {"connection busy wins over sign-in", false,
         [](SlintFrontendProbe& p) {
             // loginInProgress alone yields the sign-in text (see "signing in"), so setting it
             // here proves that the connection message outranks it.
             p.loginInProgress = true;
             p.setConnectionBusy(true, QStringLiteral("연결 준비 중"));
         },
         "연결 준비 중", true, ""},
        {"auto-connect cancel label", false,
         [](SlintFrontendProbe& p) {
             p.connectionBusy = true;
             p.autoConnectActive = true;
             // Reboot-wait is also active, yet the expected label is the auto-connect one, so
             // auto-connect is checked before reboot-wait.
             p.rebootWaitActive = true;
         },
         "잠시만 기다려주세요...", true, "자동 접속 취소"},
        {"reboot-wait cancel label", false,
         [](SlintFrontendProbe& p) {
             p.connectionBusy = true;
             p.rebootWaitActive = true;
         },
         "잠시만 기다려주세요...", true, "재부팅 대기 취소"},
        {"preparation cancel label", false,
         [](SlintFrontendProbe& p) {
             p.connectionBusy = true;
             // A running preparation timer alone, with neither auto-connect nor reboot-wait set,
             // selects the preparation cancel label.
             p.preparationTimeoutTimer.start();
         },
         "잠시만 기다려주세요...", true, "연결 준비 취소"},
        {"signing in", false, [](SlintFrontendProbe& p) { p.loginInProgress = true; }, "로그인 중입니다...", true, ""},
        {"USB start pending", true,
         [](SlintFrontendProbe& p) {
             p.usbSessionActive = true;
             p.usbStartPending = true;
             // usbStateReceived is also set, so a pending USB start outranks the USB state line
             // and shows the start text with a cancel.
             p.usbStateReceived = true;
         },
         "원격 세션을 시작하는 중입니다...", true, "연결 취소"},
        {"USB state with empty text, operation pending", true,
         [](SlintFrontendProbe& p) {
             p.usbSessionActive = true;
             p.usbStateReceived = true;
             // An empty usbStatusText is shown as "-", and a pending operation appends its suffix;
             // this line is not busy.
             p.usbOperationPending = true;
         },
         "USB/IP 상태: - (처리 중...)", false, ""},
        {"USB state shown although a stream runs", true,
         [](SlintFrontendProbe& p) {
             p.usbSessionActive = true;
             p.usbStateReceived = true;
             p.usbStatusText = QStringLiteral("연결됨");
             // streamReady is set as well, yet the USB line is shown: an active USB session with a
             // state outranks the running-stream text.
             p.streamReady = true;
         },
         "USB/IP 상태: 연결됨", false, ""},
        {"USB session before its state", true, [](SlintFrontendProbe& p) { p.usbSessionActive = true; },
         "원격 PC에 연결하는 중입니다...", true, "연결 취소"},
        {"stream starting", true, [](SlintFrontendProbe&) {}, "원격 세션을 시작하는 중입니다...", true, "연결 취소"},
        {"stream start cancelled", true,
         [](SlintFrontendProbe& p) {
             p.streamStopRequested = true;
             // A stop requested while the start was still running shows the cancelling text, busy,
             // with no cancel label, since a cancel is already under way.
             p.streamStopWhileStarting = true;
         },
         "연결을 취소하는 중입니다...", true, ""},
        {"cancelled start whose child still reported ready", true,
         [](SlintFrontendProbe& p) {
             p.streamStopRequested = true;
             p.streamStopWhileStarting = true;
             // Even a ready report from the stopped child does not bring back the running text.
             p.streamReady = true;
         },
         "연결을 취소하는 중입니다...", true, ""},
        {"start stopped for a question, then let come", true,
         [](SlintFrontendProbe& p) {
             p.streamStopRequested = true;
             p.streamStopWhileStarting = true;
             // A reconnect request after a stopped start shows the start text again, but with no
             // cancel label.
             p.streamReconnectRequested = true;
         },
         "원격 세션을 시작하는 중입니다...", true, ""},
        {"running stream being stopped", true,
         [](SlintFrontendProbe& p) {
             p.streamReady = true;
             // Without streamStopWhileStarting, a stop of a stream that is already ready keeps the
             // running text and is not busy.
             p.streamStopRequested = true;
         },
         "원격 세션이 별도 창에서 실행 중입니다.", false, ""},
        {"stream reconnecting", true,
         [](SlintFrontendProbe& p) {
             p.streamReady = true;
             p.streamReconnecting = true;
         },
         "원격 세션에 다시 연결하는 중입니다...", true, "연결 취소"},
        {"stream ready", true, [](SlintFrontendProbe& p) { p.streamReady = true; },
         "원격 세션이 별도 창에서 실행 중입니다.", false, ""},
        {"room session preparing", false, [](SlintFrontendProbe& p) { p.roomSessionGeneration = 0; },
         "HalVern 원격 연결 준비 중...", true, ""},
        {"room session running", false,
         [](SlintFrontendProbe& p) {
             // With no stream child, the room-session fields drive the line: generation 0 gives
             // the preparing text, while generation 2 with roomSessionRunning gives the running
             // text.
             p.roomSessionGeneration = 2;
             p.roomSessionRunning = true;
         },
         "HalVern 원격 세션이 별도 창에서 실행 중입니다.", false, ""},
        {"room session reconnecting", false,
         [](SlintFrontendProbe& p) {
             p.roomSessionGeneration = 2;
             p.roomSessionRunning = true;
             // The reconnect text for a room session is not busy, unlike the stream's reconnect
             // text.
             p.roomSessionReconnectRequested = true;
         },
         "HalVern 원격 세션에 다시 연결하는 중입니다...", false, ""},
        {"a stream wins over a room session", true,
         [](SlintFrontendProbe& p) {
             p.roomSessionGeneration = 2;
             // A live, ready stream child outranks a room session that has a generation.
             p.streamReady = true;
         },
         "원격 세션이 별도 창에서 실행 중입니다.", false, ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row, so flags set by one row cannot change the next.
        TearDown();
        SetUp();
        if (c.streamRunning) {
            startFakeChild();
        }
        c.setUp(*probe);
        // refreshStatus writes the computed line into the window properties that text() and flag()
        // read back.
        probe->refreshStatus();
        EXPECT_EQ(text("status-text"), c.status);
        EXPECT_EQ(flag("busy"), c.busy);
        EXPECT_EQ(text("busy-cancel-text"), c.cancel);
    }
}

// The cancel of a start says so at once, and keeps saying so while the
// stopped child ends, also when it still reports its stream ready and shown;
// the launcher's window stays.
TEST_F(PagesTest, CancelledStartSaysSoUntilTheChildEnds)
{
    // Reads the launcher's "STOP", then reports its stream anyway.
    child = new QProcess(frontend.get());
    // This child is created here rather than by the controller, so its output is routed by hand
    // into the controller's marker parser.
    QObject::connect(child, &QProcess::readyReadStandardOutput, frontend.get(),
                     [this] { probe->readStreamProcessOutput(); });
    // The script blocks in `read` until the launcher writes a line. Only after that does it print
    // the ready and visible markers, so they arrive after the cancel.
    child->start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("read line; echo \"got $line\"; echo KIVO_SLINT_STREAM_READY; "
                                                       "echo KIVO_SLINT_STREAM_VISIBLE; sleep 30")});
    ASSERT_TRUE(child->waitForStarted(5000));
    probe->streamProcess = child;
    // The main window counts as shown, so any hiding for the stream would show in
    // windowHiddenForStream.
    probe->mainWindowVisible = true;
    probe->refreshStatus();
    ASSERT_EQ(text("status-text"), "원격 세션을 시작하는 중입니다...");
    ASSERT_EQ(text("busy-cancel-text"), "연결 취소");

    // The cancel writes to the child's stdin, which lets the script go on to report ready and
    // visible.
    probe->handleAction(QStringLiteral("cancel"), QString(), QString());
    probe->refreshStatus();
    EXPECT_EQ(text("status-text"), "연결을 취소하는 중입니다...");
    EXPECT_TRUE(flag("busy"));
    EXPECT_EQ(text("busy-cancel-text"), "");

    // The markers were parsed, so the controller did see the stream reported ready and shown after
    // the cancel.
    ASSERT_TRUE(QTest::qWaitFor([this] { return probe->streamReady && probe->sessionWindowActive; }, 10000));
    probe->refreshStatus();
    EXPECT_EQ(text("status-text"), "연결을 취소하는 중입니다...");
    EXPECT_TRUE(flag("busy"));
    // Although the stream reported itself visible, the window was not hidden, and no hide is left
    // pending for later.
    EXPECT_FALSE(probe->windowHiddenForStream);
    EXPECT_FALSE(probe->hideWindowWhenStreamShows);
}

TEST_F(PagesTest, SignedInStateAndSignInFormReachTheWindow)
{
    probe->loggedIn = true;
    probe->currentUserName = QStringLiteral("player1");
    probe->remainingTimeText = QStringLiteral("남은시간:42분");
    probe->userInfoText = QStringLiteral("안내");
    probe->rememberId = true;
    probe->loginUserName = QStringLiteral("player1");
    probe->loginPassword = QStringLiteral("secret");
    probe->refreshStatus();
    EXPECT_TRUE(flag("logged-in"));
    EXPECT_EQ(text("account-name"), "player1");
    EXPECT_EQ(text("user-name"), "남은시간:42분");
    EXPECT_EQ(text("start-hint"), "안내");
    EXPECT_TRUE(flag("remember-id"));
    // rememberPassword was never set, so its flag stays false; the saved password still reaches
    // its field.
    EXPECT_FALSE(flag("remember-password"));
    EXPECT_EQ(text("saved-id"), "player1");
    EXPECT_EQ(text("saved-password"), "secret");

    // Signed out, the user line and the start notice are empty.
    probe->loggedIn = false;
    // Only loggedIn changes; the remaining-time and notice texts stay set on the probe but are no
    // longer shown.
    probe->refreshStatus();
    EXPECT_EQ(text("user-name"), "");
    EXPECT_EQ(text("start-hint"), "");
}

// The "usb" page builds one card per listed device, using the bus id as the toggle's value.
TEST_F(PagesTest, UsbCardsShowTheDevicesAndAreEnabledOnlyWhenNothingIsPending)
{
    probe->currentPage = QStringLiteral("usb");
    probe->usbSessionActive = true;
    probe->usbStateReceived = true;
    // The second device has no product name and is not connected, which gives the placeholder
    // title and the waiting state.
    probe->usbDevices = {UsbDeviceEntry {QStringLiteral("1-1"), QStringLiteral("Virtual Keyboard"), true},
                         UsbDeviceEntry {QStringLiteral("1-2"), QString(), false}};
    probe->refreshPage();
    auto rows = itemRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "Virtual Keyboard");
    // The detail line is "bus ID: <busid> · <state>", where the state word follows the connected
    // flag.
    EXPECT_EQ(rows[0].detail, "버스 ID: 1-1 · 연결됨");
    EXPECT_EQ(rows[0].action, "usb-toggle");
    EXPECT_EQ(rows[0].value, "1-1");
    EXPECT_TRUE(rows[0].active);
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_EQ(rows[1].title, "알 수 없는 디바이스");
    EXPECT_EQ(rows[1].detail, "버스 ID: 1-2 · 대기 중");
    EXPECT_FALSE(rows[1].active);

    // Each pending flag is set alone, and cleared again before the next one, so every disabled
    // card is due to that one flag.
    for (bool* pending : {&probe->usbOperationPending, &probe->usbStartPending}) {
        *pending = true;
        probe->refreshPage();
        EXPECT_FALSE(itemRows()[0].enabled);
        *pending = false;
    }
}

// Only pages with items fill the model; every other page must clear what the "usb" page left in
// it.
TEST_F(PagesTest, PagesWithoutItemsEmptyTheModel)
{
    probe->currentPage = QStringLiteral("usb");
    probe->usbDevices = {UsbDeviceEntry {QStringLiteral("1-1"), QStringLiteral("Mouse"), false}};
    probe->refreshPage();
    ASSERT_EQ(itemRows().size(), 1u);
    // After each page the loop goes back to "usb" and rebuilds, so the model holds a row again and
    // the next page must clear it itself.
    for (const char* page : {"home", "gamepad", "stream", "settings", "Computers"}) {
        SCOPED_TRACE(page);
        probe->currentPage = QLatin1String(page);
        // The device list is set again before each rebuild, so an empty model cannot be blamed on
        // a missing device.
        probe->usbDevices = {UsbDeviceEntry {QStringLiteral("1-1"), QStringLiteral("Mouse"), false}};
        probe->refreshPage();
        EXPECT_TRUE(itemRows().empty());
        probe->currentPage = QStringLiteral("usb");
        probe->refreshPage();
    }
    // The apps page without an app list is empty too.
    probe->currentPage = QStringLiteral("apps");
    probe->refreshPage();
    EXPECT_TRUE(itemRows().empty());
}

TEST_F(PagesTest, NoticeRowsFollowTheNotices)
{
    probe->notices = {Notice {QStringLiteral("점검 안내"), QStringLiteral("내용 1")},
                      Notice {QStringLiteral("공지"), QStringLiteral("내용 2")}};
    probe->refreshNotices();
    auto rows = noticeRows();
    ASSERT_EQ(rows.size(), 2u);
    // Rows take their id from the notice's index in the list, so the second notice gets "1".
    EXPECT_EQ(rows[1].id, "1");
    EXPECT_EQ(rows[1].title, "공지");
    EXPECT_EQ(rows[1].detail, "내용 2");
    EXPECT_EQ(rows[1].action, "notice");
    EXPECT_TRUE(rows[1].enabled);
    // A non-empty notice list also sets the visible flag.
    EXPECT_TRUE(flag("notice-visible"));
}

TEST_F(PagesTest, NoticeTitlesLoseEmojiJoinersAndExtraBlanks)
{
    struct Case {
        QString in;
        QString out;
    };
    const Case cases[] = {
        {QStringLiteral("  점검\t  안내  "), QStringLiteral("점검 안내")},
        {QString::fromUtf8("🎉\u200D🔥\uFE0F"), QString()},
        {QString::fromUtf8("1\uFE0F\u20E3 첫째 🎮 공지"), QStringLiteral("1 첫째 공지")},
        // An unpaired surrogate stays.
        {QString(QChar(0xD83C)) + QStringLiteral("x"), QString(QChar(0xD83C)) + QStringLiteral("x")},
        {QStringLiteral("a  b"), QStringLiteral("a b")},
        {QStringLiteral("a b"), QStringLiteral("a b")},
    };
    // SCOPED_TRACE names the input, so a failure shows which title went wrong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(SlintFrontendProbe::cleanNoticeText(c.in), c.out);
    }
}

TEST_F(PagesTest, ChangesBetweenTwoTicksRebuildEachPartOnce)
{
    // A model change and a status change in the same tick: the page first,
    // then the status, each once.
    probe->statusDirty = false;
    probe->pageDirty = false;
    probe->settingsDirty = false;
    probe->currentPage = QStringLiteral("usb");
    probe->usbDevices = {UsbDeviceEntry {QStringLiteral("1-1"), QStringLiteral("Mouse"), false}};
    // onModelChanged marks the page and setBusyMessage marks the status, and a single pumpUi
    // rebuilds both and clears both flags.
    probe->onModelChanged();
    probe->setBusyMessage(QStringLiteral("작업 중"), true);
    probe->pumpUi();
    EXPECT_EQ(itemRows().size(), 1u);
    EXPECT_EQ(text("status-text"), "작업 중");
    EXPECT_FALSE(probe->statusDirty);
    EXPECT_FALSE(probe->pageDirty);

    // Without a flag nothing is rebuilt: a change of the devices alone stays
    // unseen until something marks the page.
    probe->usbDevices.clear();
    probe->pumpUi();
    EXPECT_EQ(itemRows().size(), 1u);
}

TEST_F(PagesTest, ComputerStateChangesMarkOnlyTheHostPages)
{
    // Only "computers" and "apps" list hosts; on the other pages a computer state change must
    // leave both flags clear.
    for (const char* page : {"home", "computers", "apps", "settings"}) {
        SCOPED_TRACE(page);
        probe->currentPage = QLatin1String(page);
        probe->statusDirty = false;
        probe->pageDirty = false;
        probe->onComputerStateChanged();
        const bool hostPage = probe->currentPage == QLatin1String("computers") ||
                              probe->currentPage == QLatin1String("apps");
        EXPECT_EQ(probe->pageDirty, hostPage);
        EXPECT_EQ(probe->statusDirty, hostPage);
    }
}

}
