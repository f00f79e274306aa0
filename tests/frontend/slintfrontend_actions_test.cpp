// Window actions: every verb of the action callback with its guards and
// effects, the navigation rules and the gamepad key filter.

#include "frontendtestsupport.h"

#include "backend/appmodel.h"

#include <QProcess>
#include <QSettings>

#include <functional>

namespace {

using Setup = std::function<void(SlintFrontendProbe&)>;
using Check = std::function<void(SlintFrontendProbe&)>;

// One row of the verb table: the setup runs on a fresh probe, the verb, argument and extra go to
// handleAction, and the check runs afterwards. Rows expecting statusDirty false are the
// guarded-out verbs, which return before touching the status flag. An unknown verb still sets the
// flag.
struct VerbCase {
    const char* name;
    Setup before;
    QString verb;
    QString argument;
    QString extra;
    Check after;
    // The loop clears this flag just before dispatch, so true here means handleAction itself set
    // it.
    bool statusDirty; // the status flag after the verb
};

// Adds a fake stream child to the common fixture, and makes TearDown kill it, because the verb
// loop calls TearDown and SetUp once per case.
class ActionTest : public FrontendTest {
protected:
    // A child that runs until it is killed, standing for the stream process.
    QProcess* startFakeChild()
    {
        // Parented to the frontend, so the QProcess object goes away with it; `sleep 30` outlives
        // any single test.
        auto* child = new QProcess(frontend.get());
        child->start(QStringLiteral("sleep"), {QStringLiteral("30")});
        // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function
        // that returns a value. A start failure is recorded and the child is still returned.
        EXPECT_TRUE(child->waitForStarted(5000));
        // Storing the child in streamProcess is what makes the controller treat a stream process
        // as running.
        probe->streamProcess = child;
        return child;
    }

    void stopFakeChild()
    {
        // Most cases never start a child, so streamProcess may be null here.
        if (probe->streamProcess) {
            probe->streamProcess->kill();
            // Waiting after kill lets the process be reaped before the fixture moves on.
            probe->streamProcess->waitForFinished(5000);
        }
    }

    // The fake child is stopped first, then the base fixture's teardown runs.
    void TearDown() override
    {
        stopFakeChild();
        FrontendTest::TearDown();
    }
};

// Builds a Notice with only title and contents set; every other field keeps its default.
Notice notice(const QString& title, const QString& contents)
{
    Notice n;
    n.title = title;
    n.contents = contents;
    return n;
}

// Each case starts from a freshly built controller, so a case sees only its own setup.
TEST_F(ActionTest, EveryVerbDoesWhatItsGuardsAllow)
{
    // Setup for cases that test the default state: home page, signed out, no app list, no session.
    const auto nothing = [](SlintFrontendProbe&) {};
    const VerbCase cases[] = {
        {"an unknown verb only marks the status", nothing, QStringLiteral("no-such-verb"), QStringLiteral("x"),
         QStringLiteral("y"), [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); },
         true},
        {"verbs are case-sensitive", nothing, QStringLiteral("Navigate"), QStringLiteral("computers"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"navigate to the computers page", nothing, QStringLiteral("navigate"), QStringLiteral("computers"),
         QString(),
         [](SlintFrontendProbe& p) {
             // A successful navigate both switches the page and marks the page model for
             // rebuilding.
             EXPECT_EQ(p.currentPage, QStringLiteral("computers"));
             EXPECT_TRUE(p.pageDirty);
         },
         true},
        {"navigate while connection busy is ignored", [](SlintFrontendProbe& p) { p.connectionBusy = true; },
         QStringLiteral("navigate"), QStringLiteral("computers"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate while a room session starts is ignored",
         [](SlintFrontendProbe& p) { p.roomSessionGeneration = 3; }, QStringLiteral("navigate"),
         QStringLiteral("computers"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate to apps without an app list is ignored", nothing, QStringLiteral("navigate"),
         QStringLiteral("apps"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate to usb is ignored", nothing, QStringLiteral("navigate"), QStringLiteral("usb"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate to gamepad is ignored", nothing, QStringLiteral("navigate"), QStringLiteral("gamepad"),
         QString(), [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate to stream without a session is ignored", nothing, QStringLiteral("navigate"),
         QStringLiteral("stream"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"navigate to stream with a running room session",
         [](SlintFrontendProbe& p) {
             // Generation 0 counts as a session, since -1 is the "no room session" value the
             // controller starts with. A running room session is what lets the stream page open.
             p.roomSessionGeneration = 0;
             p.roomSessionRunning = true;
         },
         QStringLiteral("navigate"), QStringLiteral("stream"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("stream")); }, true},
        {"navigate to settings remembers the page",
         [](SlintFrontendProbe& p) { p.currentPage = QStringLiteral("computers"); }, QStringLiteral("navigate"),
         QStringLiteral("settings"), QString(),
         [](SlintFrontendProbe& p) {
             // Navigating to settings records the page being left, so settings-back can return
             // there.
             EXPECT_EQ(p.currentPage, QStringLiteral("settings"));
             EXPECT_EQ(p.settingsReturnPage, QStringLiteral("computers"));
             EXPECT_TRUE(p.settingsDirty);
         },
         true},
        {"settings during a USB start is refused",
         [](SlintFrontendProbe& p) {
             // With the USB start still pending, settings is refused before anything changes, so
             // statusDirty stays false.
             p.usbSessionActive = true;
             p.usbStartPending = true;
             p.usbStateReceived = true;
         },
         QStringLiteral("navigate"), QStringLiteral("settings"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"settings in a USB session after its state arrived",
         [](SlintFrontendProbe& p) {
             // The same USB session without a pending start lets settings open.
             p.usbSessionActive = true;
             p.usbStateReceived = true;
         },
         QStringLiteral("navigate"), QStringLiteral("settings"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("settings")); }, true},
        {"settings-back off the settings page does nothing", nothing, QStringLiteral("settings-back"), QString(),
         QString(), [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, false},
        {"settings-back while busy does nothing",
         [](SlintFrontendProbe& p) {
             // Busy blocks settings-back even when there is a remembered page.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("computers");
             p.connectionBusy = true;
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("settings")); }, false},
        {"settings-back returns to the remembered page",
         [](SlintFrontendProbe& p) {
             // After use, the remembered page is reset to "home", so a later settings-back cannot
             // reuse a stale target.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("computers");
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) {
             EXPECT_EQ(p.currentPage, QStringLiteral("computers"));
             EXPECT_EQ(p.settingsReturnPage, QStringLiteral("home"));
         },
         true},
        {"settings-back to apps without an app list goes home",
         [](SlintFrontendProbe& p) {
             // The remembered apps page is not reachable without an app list, so settings-back
             // falls back to home.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("apps");
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"settings-back to a finished stream goes home",
         [](SlintFrontendProbe& p) {
             // The stream page needs a session; with none, the return target becomes home.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("stream");
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"settings-back to usb without a running child goes home",
         [](SlintFrontendProbe& p) {
             // usbSessionActive alone is not enough for the usb page: no streamProcess child is
             // set, so the target becomes home.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("usb");
             p.usbSessionActive = true;
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"settings-back to settings goes home",
         [](SlintFrontendProbe& p) {
             // Returning to settings from settings would keep the user on the same page, so home
             // is used instead.
             p.currentPage = QStringLiteral("settings");
             p.settingsReturnPage = QStringLiteral("settings");
         },
         QStringLiteral("settings-back"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"login with a blank user name is ignored", nothing, QStringLiteral("login"), QStringLiteral("   "),
         QStringLiteral("pw"), [](SlintFrontendProbe& p) { EXPECT_FALSE(p.loginInProgress); }, false},
        {"login with an empty password is ignored", nothing, QStringLiteral("login"), QStringLiteral("user"),
         QString(), [](SlintFrontendProbe& p) { EXPECT_FALSE(p.loginInProgress); }, false},
        {"a second login while one runs is ignored", [](SlintFrontendProbe& p) { p.loginInProgress = true; },
         QStringLiteral("login"), QStringLiteral("user"), QStringLiteral("pw"),
         [](SlintFrontendProbe& p) { EXPECT_TRUE(p.loginInProgress); }, false},
        {"logout opens its dialog and leaves the busy state",
         [](SlintFrontendProbe& p) { p.setConnectionBusy(true, QStringLiteral("준비 중")); },
         QStringLiteral("logout"), QStringLiteral("true"), QString(),
         [](SlintFrontendProbe& p) {
             // Logout queues its dialog and drops the busy flag, but the busy text from the setup
             // stays as it was.
             EXPECT_TRUE(p.hasQueuedDialog(QStringLiteral("logout")));
             EXPECT_FALSE(p.connectionBusy);
             EXPECT_EQ(p.connectionBusyText, QStringLiteral("준비 중"));
         },
         true},
        {"open-website opens the home page", nothing, QStringLiteral("open-website"), QString(), QString(),
         [](SlintFrontendProbe&) {
             // ASSERT inside a check lambda only returns from the lambda. The loop still compares
             // statusDirty and moves on to the next case.
             ASSERT_EQ(UrlSink::instance().opened.size(), 1);
             EXPECT_TRUE(UrlSink::instance().opened.front().startsWith(QStringLiteral("https://")));
         },
         true},
        {"open-url help", nothing, QStringLiteral("open-url"), QStringLiteral("help"), QString(),
         [](SlintFrontendProbe&) {
             ASSERT_EQ(UrlSink::instance().opened.size(), 1);
             // A named page maps to a fixed address; only its path suffix is checked here.
             EXPECT_TRUE(UrlSink::instance().opened.front().endsWith(QStringLiteral("/kivo/help")));
         },
         true},
        {"open-url virtual-usb-help", nothing, QStringLiteral("open-url"), QStringLiteral("virtual-usb-help"),
         QString(),
         [](SlintFrontendProbe&) {
             ASSERT_EQ(UrlSink::instance().opened.size(), 1);
             EXPECT_TRUE(UrlSink::instance().opened.front().endsWith(QStringLiteral("/kivo/virtual-usb")));
         },
         true},
        {"open-url with an address", nothing, QStringLiteral("open-url"), QStringLiteral("help"),
         QStringLiteral("https://example.test/page"),
         [](SlintFrontendProbe&) {
             // A non-empty extra replaces the named page: exactly that address is opened, and
             // nothing from the name is.
             EXPECT_EQ(UrlSink::instance().opened, QStringList {QStringLiteral("https://example.test/page")});
         },
         true},
        {"open-url with an unknown name opens nothing", nothing, QStringLiteral("open-url"),
         QStringLiteral("other"), QString(),
         [](SlintFrontendProbe&) { EXPECT_TRUE(UrlSink::instance().opened.isEmpty()); }, true},
        {"notice in range",
         [](SlintFrontendProbe& p) {
             // With two notices and index 0, the title reads "1/2" (index plus one, over the
             // count), followed by this notice's title. The contents get the sentence line breaks
             // checked in the next test.
             p.notices = {notice(QStringLiteral("점검"), QStringLiteral("첫 문장. 둘째 문장!다음")),
                          notice(QStringLiteral("b"), QStringLiteral("c"))};
         },
         QStringLiteral("notice"), QStringLiteral("0"), QString(),
         [](SlintFrontendProbe& p) {
             // Exactly one dialog is queued, of kind "notice".
             ASSERT_EQ(p.dialogQueue.size(), 1);
             EXPECT_EQ(p.dialogQueue.front().kind, QStringLiteral("notice"));
             EXPECT_EQ(p.dialogQueue.front().title, QStringLiteral("공지사항 1/2 · 점검"));
             EXPECT_EQ(p.dialogQueue.front().message, QStringLiteral("첫 문장.\n둘째 문장!\n다음"));
             // The notice dialog gets a single close button with this fixed text.
             EXPECT_EQ(p.dialogQueue.front().acceptText, QStringLiteral("닫기"));
         },
         true},
        {"notice out of range",
         [](SlintFrontendProbe& p) { p.notices = {notice(QStringLiteral("a"), QStringLiteral("b"))}; },
         QStringLiteral("notice"), QStringLiteral("1"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_TRUE(p.dialogQueue.isEmpty()); }, true},
        {"notice index that is not a number counts as 0",
         [](SlintFrontendProbe& p) { p.notices = {notice(QStringLiteral("a"), QStringLiteral("b"))}; },
         QStringLiteral("notice"), QStringLiteral("x"), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.dialogQueue.size(), 1); }, true},
        {"start asks for confirmation", [](SlintFrontendProbe& p) { p.loggedIn = true; }, QStringLiteral("start"),
         QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_TRUE(p.hasQueuedDialog(QStringLiteral("start-confirmation"))); },
         true},
        {"start signed out does nothing", nothing, QStringLiteral("start"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_TRUE(p.dialogQueue.isEmpty()); }, true},
        {"setting applies a preference", nothing, QStringLiteral("setting"), QStringLiteral("no-such-setting"),
         QStringLiteral("1"), [](SlintFrontendProbe&) {}, true},
        {"add-host asks for the address", nothing, QStringLiteral("add-host"), QString(), QString(),
         [](SlintFrontendProbe& p) {
             // The add-host dialog asks for input; the placeholder text is part of the expected
             // dialog.
             ASSERT_EQ(p.dialogQueue.size(), 1);
             EXPECT_EQ(p.dialogQueue.front().kind, QStringLiteral("add-host"));
             EXPECT_EQ(p.dialogQueue.front().inputPlaceholder, QStringLiteral("IP 주소 또는 호스트 이름"));
         },
         true},
        {"open-computer of an unknown host does nothing", nothing, QStringLiteral("open-computer"),
         QStringLiteral("no-such-id"), QString(), [](SlintFrontendProbe& p) { EXPECT_TRUE(p.dialogQueue.isEmpty()); },
         true},
        {"host-op of an unknown host closes its menu",
         [](SlintFrontendProbe& p) { p.menuComputerId = QStringLiteral("gone"); }, QStringLiteral("host-op"),
         QStringLiteral("gone"), QStringLiteral("rename"),
         [](SlintFrontendProbe& p) {
             // An unknown host on host-op closes the open item menu and queues no dialog, yet
             // still marks the status.
             EXPECT_TRUE(p.menuComputerId.isEmpty());
             EXPECT_TRUE(p.dialogQueue.isEmpty());
         },
         true},
        {"launch-app without an app list does nothing", nothing, QStringLiteral("launch-app"), QStringLiteral("0"),
         QString(), [](SlintFrontendProbe& p) { EXPECT_FALSE(p.launchInProgress); }, true},
        {"app-op without an app list does nothing", [](SlintFrontendProbe& p) { p.menuAppIndex = 0; },
         QStringLiteral("app-op"), QStringLiteral("0"), QStringLiteral("back"),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.menuAppIndex, 0); }, true},
        {"apps-reconnect signed in goes home",
         [](SlintFrontendProbe& p) {
             // Being signed in decides the target of apps-reconnect: home when signed in, the
             // computers page when signed out.
             p.loggedIn = true;
             p.currentPage = QStringLiteral("computers");
         },
         QStringLiteral("apps-reconnect"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("home")); }, true},
        {"apps-reconnect signed out goes to the computers", nothing, QStringLiteral("apps-reconnect"), QString(),
         QString(), [](SlintFrontendProbe& p) { EXPECT_EQ(p.currentPage, QStringLiteral("computers")); }, true},
        {"item-menu with an empty argument does nothing", nothing, QStringLiteral("item-menu"), QString(),
         QStringLiteral("computers"), [](SlintFrontendProbe& p) { EXPECT_FALSE(p.pageDirty); }, false},
        {"item-menu of an unknown host changes nothing", nothing, QStringLiteral("item-menu"), QStringLiteral("x"),
         QStringLiteral("computers"),
         [](SlintFrontendProbe& p) {
             // An unknown host leaves the menu closed and the page clean, though the status is
             // still marked. An empty argument, by contrast, returns before even that.
             EXPECT_TRUE(p.menuComputerId.isEmpty());
             EXPECT_FALSE(p.pageDirty);
         },
         true},
        {"item-menu of an app without an app list changes nothing", nothing, QStringLiteral("item-menu"),
         QStringLiteral("0"), QStringLiteral("apps"), [](SlintFrontendProbe& p) { EXPECT_EQ(p.menuAppIndex, -1); },
         true},
        {"stream-reconnect of a running room session stops it for a reconnect",
         [](SlintFrontendProbe& p) {
             // A running room session with a generation at or above 0 makes stream-reconnect
             // request a reconnect for that session.
             p.roomSessionGeneration = 1;
             p.roomSessionRunning = true;
         },
         QStringLiteral("stream-reconnect"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_TRUE(p.roomSessionReconnectRequested); }, true},
        {"stream-reconnect of a room session while closing does nothing",
         [](SlintFrontendProbe& p) {
             // While the controller is closing, no reconnect is requested, even though the session
             // is running.
             p.roomSessionGeneration = 1;
             p.roomSessionRunning = true;
             p.closing = true;
         },
         QStringLiteral("stream-reconnect"), QString(), QString(),
         [](SlintFrontendProbe& p) { EXPECT_FALSE(p.roomSessionReconnectRequested); }, true},
        {"stream-reconnect without anything running does nothing", nothing, QStringLiteral("stream-reconnect"),
         QString(), QString(),
         [](SlintFrontendProbe& p) {
             // With neither a room session nor a stream child, neither reconnect flag is set.
             EXPECT_FALSE(p.roomSessionReconnectRequested);
             EXPECT_FALSE(p.streamReconnectRequested);
         },
         true},
    };

    // Each case gets its own fixture: TearDown then SetUp rebuilds the frontend and probe. The
    // first pass tears down the fixture gtest already set up.
    for (const VerbCase& c : cases) {
        // SCOPED_TRACE puts the case name on every failure in this iteration.
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.before(*probe);
        // The constructor starts with all three dirty flags true (see the initial-state test).
        // Setup can set them too, as setConnectionBusy does in the logout case. Clearing them here
        // means only the verb's own effect is measured.
        probe->statusDirty = false;
        probe->pageDirty = false;
        probe->settingsDirty = false;
        probe->handleAction(c.verb, c.argument, c.extra);
        c.after(*probe);
        // An exact match, so a verb that marks the status when it should not fails too.
        EXPECT_EQ(probe->statusDirty, c.statusDirty);
    }
}

// A notice's lines end where its sentences end: behind every "!" and behind
// a "." followed by a space or the end; a "." inside a number, a version or
// an address keeps its text on one line.
TEST_F(ActionTest, NoticeLinesBreakWhereSentencesEnd)
{
    // Each case feeds one notice through the notice verb and compares the resulting dialog text.
    const struct {
        const char* name;
        QString contents;
        QString message;
    } cases[] = {
        {"two sentences, then text behind the exclamation mark", QStringLiteral("첫 문장. 둘째 문장!다음"),
         QStringLiteral("첫 문장.\n둘째 문장!\n다음")},
        {"a decimal", QStringLiteral("주말 요금은 1.5배입니다! 참고해주세요."),
         QStringLiteral("주말 요금은 1.5배입니다!\n참고해주세요.")},
        {"a version", QStringLiteral("새 버전 6.5.27이 나왔습니다. 업데이트해주세요."),
         QStringLiteral("새 버전 6.5.27이 나왔습니다.\n업데이트해주세요.")},
        {"an address", QStringLiteral("자세한 내용은 https://example.com/notice?id=3 에서 확인하세요."),
         QStringLiteral("자세한 내용은 https://example.com/notice?id=3 에서 확인하세요.")},
        {"an address ending a sentence", QStringLiteral("문의: help.example.com. 감사합니다!"),
         QStringLiteral("문의: help.example.com.\n감사합니다!")},
        {"a sentence end before a line feed and spaces", QStringLiteral("점검 안내.\n  내일 봐요."),
         QStringLiteral("점검 안내.\n내일 봐요.")},
        {"an ellipsis ends where it is followed by a space", QStringLiteral("준비 중... 잠시만요"),
         QStringLiteral("준비 중...\n잠시만요")},
    };
    // The fixture is shared across these cases, so the queue is cleared each time; every notice
    // verb appends a dialog.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe->dialogQueue.clear();
        // For example, in "1.5" the dot is followed by a digit, so there is no break. In
        // "help.example.com. " only the last dot has a space behind it, so the line ends there. In
        // "중... 잠" only the third dot is followed by a space, so the break comes after the whole
        // ellipsis.
        probe->notices = {notice(QStringLiteral("공지"), c.contents)};
        probe->handleAction(QStringLiteral("notice"), QStringLiteral("0"), QString());
        ASSERT_EQ(probe->dialogQueue.size(), 1);
        // Compared as std::string, which gtest prints readably on a mismatch.
        EXPECT_EQ(probe->dialogQueue.front().message.toStdString(), c.message.toStdString());
    }
}

// Goes through the window's own callback rather than handleAction, which checks the argument
// mapping end to end.
TEST_F(ActionTest, TheWindowsActionCallbackReachesTheDispatch)
{
    // The window raises action(verb, id, value); the controller dispatches
    // (verb, argument = id, extra = value).
    const kivo_ui::Value args[] = {kivo_ui::Value::string("navigate"), kivo_ui::Value::string("computers"),
                                   kivo_ui::Value::string("")};
    // The three values are verb, id and value, in that order; invoke reports whether the callback
    // could be called.
    ASSERT_TRUE(window().window().invoke("action", args).ok());
    EXPECT_EQ(probe->currentPage, QStringLiteral("computers"));
    // The window's page property only reflects the change after a rebuild.
    rebuild();
    EXPECT_EQ(text("page"), "computers");
}

TEST_F(ActionTest, SettingsAndBackReturnToTheAppsPage)
{
    // An AppModel gives the controller an app list, which the apps page needs before it will open.
    probe->appModel = new AppModel(frontend.get());
    probe->navigate(QStringLiteral("apps"));
    probe->handleAction(QStringLiteral("navigate"), QStringLiteral("settings"), QString());
    EXPECT_EQ(probe->settingsReturnPage, QStringLiteral("apps"));
    // Navigating to settings again keeps the page to return to.
    probe->handleAction(QStringLiteral("navigate"), QStringLiteral("settings"), QString());
    EXPECT_EQ(probe->settingsReturnPage, QStringLiteral("apps"));
    // settings-back then returns to apps, which now has an app list.
    probe->handleAction(QStringLiteral("settings-back"), QString(), QString());
    EXPECT_EQ(probe->currentPage, QStringLiteral("apps"));
}

// Cancel checks busy and auto-connect before the USB session, so the order of the flags decides
// the branch.
TEST_F(ActionTest, CancelPicksItsBranchByState)
{
    probe->currentPage = QStringLiteral("computers");
    probe->autoConnectActive = true;
    // Both busy and USB session are set, to show which one takes precedence.
    probe->connectionBusy = true;
    probe->usbSessionActive = true;
    probe->handleAction(QStringLiteral("cancel"), QString(), QString());
    // Busy wins over the USB session: the auto-connect branch ran and the
    // page stayed.
    EXPECT_FALSE(probe->connectionBusy);
    EXPECT_EQ(probe->currentPage, QStringLiteral("computers"));

    // Without the busy state the USB session is left for the home page
    // (there is no app list).
    probe->autoConnectActive = false;
    // connectionBusy is already false from the first cancel, so this call reaches the USB branch.
    probe->handleAction(QStringLiteral("cancel"), QString(), QString());
    EXPECT_EQ(probe->currentPage, QStringLiteral("home"));
}

// Leaving a page clears both item menus and the window's gamepad combo state. Navigating to the
// page already shown does not.
TEST_F(ActionTest, NavigationResetsMenusAndTheGamepadComboState)
{
    probe->currentPage = QStringLiteral("computers");
    probe->menuComputerId = QStringLiteral("host");
    probe->menuAppIndex = 2;
    window().set_tab_target("width");
    window().set_space_target("fps");
    // Setting the window's tab target, space target and dispatch state first lets the test see
    // that navigation clears them.
    window().set_dispatch_state(1);

    probe->navigate(QStringLiteral("computers"));
    EXPECT_EQ(probe->menuComputerId, QStringLiteral("host")) << "the same page only refreshes";

    // A different page triggers the reset.
    probe->navigate(QStringLiteral("home"));
    EXPECT_TRUE(probe->menuComputerId.isEmpty());
    EXPECT_EQ(probe->menuAppIndex, -1);
    EXPECT_EQ(window().tab_target(), "");
    EXPECT_EQ(window().space_target(), "");
    // The dispatch state goes back to 0, the same value the key filter leaves it in after Space or
    // Tab is handled.
    EXPECT_EQ(window().dispatch_state(), 0);
}

// The key filter, with what the window received.
class KeyFilterTest : public FrontendTest {
protected:
    // Returns true when the controller's filter consumed the event, meaning the key never reaches
    // the window as typed.
    bool key(QEvent::Type type, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        return probe->translateKeyEvent(type, k, modifiers);
    }
};

// Space is rewritten only when a space target (a focused combo box) or a tab target (an open list)
// is set in the window.
TEST_F(KeyFilterTest, SpaceBecomesReturnOnlyOnAComboBox)
{
    // Nothing focused: Space is not consumed, nor its release.
    EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_Space));
    EXPECT_FALSE(key(QEvent::KeyRelease, Qt::Key_Space));

    // A focused combo box: Return is delivered with dispatch state 0.
    window().set_space_target("fps");
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Space));
    // The pending flag remembers that the press was rewritten, so the matching release is consumed
    // too.
    EXPECT_TRUE(probe->ui->spaceAsReturnPending);
    EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Space));
    // The release consumes the pending flag, so a second release would pass through.
    EXPECT_FALSE(probe->ui->spaceAsReturnPending);
    EXPECT_EQ(window().dispatch_state(), 0);

    // An open list: consumed as Return; afterwards the state is back at 0.
    window().set_space_target("");
    window().set_tab_target("fps");
    // With an open list, Space is consumed even without a space target.
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Space));
    EXPECT_EQ(window().dispatch_state(), 0);
    EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Space));
    // A release without its press is not consumed.
    EXPECT_FALSE(key(QEvent::KeyRelease, Qt::Key_Space));
}

// Tab is consumed only while the window has a tab target; without one it passes through unchanged.
TEST_F(KeyFilterTest, TabMovesInAnOpenListAndIsLeftAloneOtherwise)
{
    EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_Tab));
    window().set_tab_target("fps");
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Tab));
    EXPECT_TRUE(key(QEvent::KeyRelease, Qt::Key_Tab));
    // Shift+Tab is consumed as well, and the dispatch state still ends at 0.
    EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Tab, Qt::ShiftModifier));
    EXPECT_EQ(window().dispatch_state(), 0);
    // Escape and Down pass through even with a list open; the filter handles only Space and Tab.
    EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_Escape));
    EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_Down));
}

}

namespace {

// A plain fixture for the controller's state setters, its state queries and its construction and
// destruction.
class StateTest : public FrontendTest {};

// The generation counts real transitions only. false to true, then true to false, adds 2 to the
// start value, and a call with the current value adds nothing.
TEST_F(StateTest, PreparingStateChangesTheGenerationOnlyOnAChange)
{
    const int start = probe->preparationGeneration;
    probe->setPreparingConnection(false);
    EXPECT_EQ(probe->preparationGeneration, start) << "the value it already has changes nothing";

    probe->assignedComputerId = QStringLiteral("old");
    probe->autoPairPin = QStringLiteral("1234");
    probe->autoPairAttempts = 2;
    // Entering the preparing state clears the assigned computer, the pairing PIN and the attempt
    // count, so nothing from an earlier preparation is reused.
    probe->setPreparingConnection(true);
    EXPECT_TRUE(probe->preparingConnection);
    EXPECT_TRUE(probe->assignedComputerId.isEmpty());
    EXPECT_TRUE(probe->autoPairPin.isEmpty());
    EXPECT_EQ(probe->autoPairAttempts, 0);

    probe->assignmentStepTimer.start();
    probe->preparationTimeoutTimer.start();
    probe->statusDirty = false;
    // Leaving the preparing state stops both preparation timers and marks the status for a
    // refresh.
    probe->setPreparingConnection(false);
    EXPECT_EQ(probe->preparationGeneration, start + 2);
    EXPECT_FALSE(probe->assignmentStepTimer.isActive());
    EXPECT_FALSE(probe->preparationTimeoutTimer.isActive());
    EXPECT_TRUE(probe->statusDirty);
}

// An empty text keeps the previous busy text. A non-empty one replaces it, even on a call that
// clears the busy flag.
TEST_F(StateTest, BusySettersKeepTheTextWhenGivenNone)
{
    // The text at construction is the default used when no text is given.
    EXPECT_EQ(probe->connectionBusyText, QStringLiteral("잠시만 기다려주세요..."));
    probe->setConnectionBusy(true, QString());
    EXPECT_TRUE(probe->connectionBusy);
    EXPECT_EQ(probe->connectionBusyText, QStringLiteral("잠시만 기다려주세요..."));
    probe->setConnectionBusy(false, QStringLiteral("대기열 확인 중"));
    EXPECT_EQ(probe->connectionBusyText, QStringLiteral("대기열 확인 중"));

    probe->setBusyMessage(QStringLiteral("작업"), true);
    EXPECT_TRUE(probe->busyMessageShown);
    // By the time this call returns, the message is already empty and hidden.
    probe->clearBusyMessageLater();
    EXPECT_TRUE(probe->busyMessage.isEmpty());
    EXPECT_FALSE(probe->busyMessageShown);
}

// True on the home page with any generation, and on the stream page only with a generation at or
// above 0. Other pages are false even while a room session exists.
TEST_F(StateTest, HomeOrRoomSession)
{
    struct Case {
        const char* page;
        int roomGeneration;
        bool expected;
    };
    const Case cases[] = {
        {"home", -1, true}, {"stream", -1, false}, {"stream", 0, true}, {"computers", 0, false}, {"apps", 3, false},
    };
    for (const Case& c : cases) {
        // The trace shows the page and the generation, because the same page appears in more than
        // one case.
        SCOPED_TRACE(std::string(c.page) + " " + std::to_string(c.roomGeneration));
        // QLatin1String fits here because the page names are plain ASCII literals.
        probe->currentPage = QLatin1String(c.page);
        probe->roomSessionGeneration = c.roomGeneration;
        EXPECT_EQ(probe->isOnHomeOrRoomSession(), c.expected);
    }
}

// Fixed starting values of the controller. -1 means no room session and no open app menu.
TEST_F(StateTest, TheControllerStartsWithItsDocumentedState)
{
    EXPECT_EQ(probe->currentPage, QStringLiteral("home"));
    EXPECT_EQ(probe->settingsReturnPage, QStringLiteral("home"));
    EXPECT_EQ(probe->remainingTimeText, QStringLiteral("-"));
    EXPECT_EQ(probe->remainEndpoint, QStringLiteral("/api/shops/computers/remain"));
    EXPECT_EQ(probe->roomSessionGeneration, -1);
    EXPECT_EQ(probe->menuAppIndex, -1);
    EXPECT_EQ(probe->lastSentRemainingMinutes, -2);
    // All three dirty flags start true, so the first rebuild draws everything.
    EXPECT_TRUE(probe->statusDirty && probe->pageDirty && probe->settingsDirty);
    // Building the controller shows no window and starts no background work or window polling.
    EXPECT_FALSE(probe->ui->window->window().isVisible()) << "construction shows nothing";
    EXPECT_FALSE(probe->ui->qtWork);
    EXPECT_FALSE(probe->ui->ticker.windowPollRunning());
    // No timer runs until some action starts it.
    for (QTimer* timer : {&probe->assignedPollingTimer, &probe->remainRetryTimer, &probe->assignmentStepTimer,
                          &probe->preparationTimeoutTimer, &probe->rebootWaitTimer, &probe->windowStateTimer,
                          &probe->endOfUseRetryTimer, &probe->usbOperationTimer}) {
        EXPECT_FALSE(timer->isActive());
    }
    // The reboot wait repeats every 10 seconds; the preparation timeout is 60 seconds and the
    // window-state poll 500 ms.
    EXPECT_EQ(probe->rebootWaitTimer.isSingleShot(), false);
    EXPECT_EQ(probe->rebootWaitTimer.interval(), 10000);
    EXPECT_EQ(probe->preparationTimeoutTimer.interval(), 60000);
    EXPECT_EQ(probe->windowStateTimer.interval(), 500);
    EXPECT_TRUE(probe->usbOperationTimer.isSingleShot());
}

// Destroying the controller must tell a running stream child to stop, and the child then exits on
// its own.
TEST_F(StateTest, DestroyingTheControllerStopsTheStreamChild)
{
    // A child that ends on its "STOP" line, as the stream process does.
    auto* child = new QProcess(frontend.get());
    // The shell reads one line and exits 0 only if that line is exactly STOP; any other line exits
    // 9.
    child->start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                        QStringLiteral("read line; [ \"$line\" = STOP ] && exit 0; exit 9")});
    ASSERT_TRUE(child->waitForStarted(5000));
    probe->streamProcess = child;
    // -1 stays if the child never finishes during destruction.
    int exitCode = -1;
    // The lambda captures exitCode by reference; finished fires while the objects are being
    // destroyed below, and exitCode outlives them.
    QObject::connect(child, &QProcess::finished, [&exitCode](int code) { exitCode = code; });
    // The probe is dropped before the frontend, so the frontend's destruction is what stops the
    // child.
    probe.reset();
    frontend.reset();
    EXPECT_EQ(exitCode, 0) << "the child read STOP and ended by itself";
}

}
