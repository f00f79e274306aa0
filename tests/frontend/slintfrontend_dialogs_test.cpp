// The launcher's dialog queue: presentation order and keys, answers and
// their callbacks, removal, the help button, and the controller's own
// dialogs (start-up warnings, exit, logout, quit, update, offline PC).

#include "frontendtestsupport.h"

#include "settings/streamingpreferences.h"
#include "shell/systemproperties.h"
#include "ui/bridge/kivoui.h"
#include "ui/elementlist.h"

#include <QRegularExpression>
#include <QSignalSpy>

namespace {

DialogRequest request(const QString& kind, const QString& title = QStringLiteral("title"))
{
    DialogRequest r;
    r.kind = kind;
    r.title = title;
    r.acceptText = QStringLiteral("확인");
    return r;
}

// The presentation number of a dialog key "kind:N"; -1 when it has none.
long long keyNumber(const std::string& key)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^[a-z-]+:(\\d+)$")).match(QString::fromStdString(key));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

std::string keyKind(const std::string& key)
{
    return key.substr(0, key.find(':'));
}

class DialogQueueTest : public FrontendTest {
protected:
    // The window shown at 800 x 600, driven by keys as the user would.
    const kivo_ui::Component& showWindow()
    {
        const kivo_ui::Component& ui = window().window();
        EXPECT_TRUE(ui.setPhysicalSize(800, 600).ok());
        EXPECT_TRUE(ui.show().ok());
        return ui;
    }
    static void settle() { ASSERT_TRUE(kivo_ui::advanceOffscreenTime(0).ok()); }
    std::vector<kivo_ui_test::Element> elements() const
    {
        std::string json;
        std::vector<kivo_ui_test::Element> list;
        EXPECT_TRUE(window().window().elementsJson(json).ok());
        EXPECT_TRUE(kivo_ui_test::readElements(json, list));
        return list;
    }
    void tap(std::string_view key) const
    {
        ASSERT_TRUE(window().window().dispatchKey(kivo_ui::KeyEvent::Pressed, key).ok());
        ASSERT_TRUE(window().window().dispatchKey(kivo_ui::KeyEvent::Released, key).ok());
        settle();
    }
    void type(std::string_view text) const
    {
        for (const char& c : text) {
            tap(std::string_view(&c, 1));
        }
    }
    // The accessible name of the control that holds the keys.
    std::string focusedName() const
    {
        const std::vector<kivo_ui_test::Element> list = elements();
        const kivo_ui_test::Element* focused = kivo_ui_test::focusedElement(list);
        return focused ? kivo_ui_test::accessibleName(list, *focused) : "<none>";
    }
    // Tab until the control named `name` holds the keys (at most `limit` presses).
    bool tabTo(std::string_view name, int limit = 60)
    {
        for (int i = 0; i < limit; ++i) {
            if (focusedName() == name) {
                return true;
            }
            tap("\t");
        }
        return focusedName() == name;
    }
    // The header's sign-in button opens the sheet with the keys in its ID
    // field.
    void openSignInSheet()
    {
        rebuild();
        settle();
        const std::vector<kivo_ui_test::Element> home = elements();
        const kivo_ui_test::Element* signIn = kivo_ui_test::controlByLabel(home, "로그인");
        ASSERT_NE(signIn, nullptr) << kivo_ui_test::labelsOf(home);
        ASSERT_TRUE(window().window().click(float(signIn->centreX()), float(signIn->centreY())).ok());
        settle();
        ASSERT_TRUE(window().login_open());
    }
};

TEST_F(DialogQueueTest, OnlyTheFrontIsPresentedAndEachAnswerPresentsTheNextWithTheNextNumber)
{
    probe->enqueueDialog(request(QStringLiteral("first"), QStringLiteral("one")));
    probe->enqueueDialog(request(QStringLiteral("second"), QStringLiteral("two")));
    probe->enqueueDialog(request(QString(), QStringLiteral("three")));

    const std::string firstKey = text("dialog-key");
    EXPECT_EQ(keyKind(firstKey), "first");
    EXPECT_EQ(text("dialog-title"), "one");
    ASSERT_GT(keyNumber(firstKey), 0);
    EXPECT_TRUE(probe->dialogPresented);

    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_EQ(keyKind(text("dialog-key")), "second");
    EXPECT_EQ(keyNumber(text("dialog-key")), keyNumber(firstKey) + 1);
    EXPECT_EQ(text("dialog-title"), "two");

    probe->handleAction(QStringLiteral("dialog-cancel"), QString(), QString());
    // A request without a kind is shown under "message".
    EXPECT_EQ(keyKind(text("dialog-key")), "message");
    EXPECT_EQ(keyNumber(text("dialog-key")), keyNumber(firstKey) + 2);

    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_EQ(text("dialog-key"), "");
    EXPECT_FALSE(probe->dialogPresented);
    EXPECT_TRUE(probe->dialogQueue.isEmpty());

    // Finishing with an empty queue only clears the key.
    probe->finishDialog(true, QString(), false);
    EXPECT_EQ(text("dialog-key"), "");
}

TEST_F(DialogQueueTest, AnswersReachTheirCallbacksWithInputAndCheckState)
{
    struct Case {
        const char* name;
        QString verb;
        QString argument;
        QString extra;
        bool accepted;
        QString input;
        bool checked;
    };
    const Case cases[] = {
        {"confirm with input, box clear", QStringLiteral("dialog-confirm"), QStringLiteral("abc"),
         QStringLiteral("false"), true, QStringLiteral("abc"), false},
        {"confirm without input, box ticked", QStringLiteral("dialog-confirm"), QString(), QStringLiteral("true"),
         true, QString(), true},
        {"confirm with an odd extra counts as clear", QStringLiteral("dialog-confirm"), QStringLiteral("x"),
         QStringLiteral("TRUE"), true, QStringLiteral("x"), false},
        {"cancel", QStringLiteral("dialog-cancel"), QStringLiteral("ignored"), QStringLiteral("true"), false,
         QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int results = 0;
        int cancels = 0;
        QString gotInput = QStringLiteral("<unset>");
        bool gotChecked = !c.checked;
        DialogRequest r = request(QStringLiteral("ask"));
        r.inputPlaceholder = QStringLiteral("type");
        r.checkBoxText = QStringLiteral("box");
        r.onResult = [&](const QString& input, bool checked) {
            ++results;
            gotInput = input;
            gotChecked = checked;
        };
        r.onCancel = [&] { ++cancels; };
        probe->enqueueDialog(r);
        probe->statusDirty = false;
        probe->pageDirty = false;

        probe->handleAction(c.verb, c.argument, c.extra);
        EXPECT_EQ(results, c.accepted ? 1 : 0);
        EXPECT_EQ(cancels, c.accepted ? 0 : 1);
        if (c.accepted) {
            EXPECT_EQ(gotInput, c.input);
            EXPECT_EQ(gotChecked, c.checked);
        }
        EXPECT_TRUE(probe->statusDirty);
        EXPECT_TRUE(probe->pageDirty);
        EXPECT_TRUE(probe->dialogQueue.isEmpty());
    }
}

TEST_F(DialogQueueTest, ACallbackThatQueuesADialogPresentsItOnce)
{
    DialogRequest first = request(QStringLiteral("first"));
    first.onResult = [this](const QString&, bool) { probe->enqueueDialog(request(QStringLiteral("follow-up"))); };
    probe->enqueueDialog(first);
    const long long before = keyNumber(text("dialog-key"));

    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));

    EXPECT_EQ(keyKind(text("dialog-key")), "follow-up");
    EXPECT_EQ(keyNumber(text("dialog-key")), before + 1) << "presented twice";
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("follow-up")});
}

TEST_F(DialogQueueTest, RemovalKeepsThePresentedDialogUnlessItIsRemoved)
{
    probe->enqueueDialog(request(QStringLiteral("fail")));
    probe->enqueueDialog(request(QStringLiteral("notice")));
    probe->enqueueDialog(request(QStringLiteral("usb-error")));
    const std::string presented = text("dialog-key");

    probe->removeQueuedDialogs({QStringLiteral("notice")});
    EXPECT_EQ(text("dialog-key"), presented);
    EXPECT_EQ(queuedKinds(), (QStringList {QStringLiteral("fail"), QStringLiteral("usb-error")}));

    probe->removeQueuedDialogs({QStringLiteral("fail")});
    EXPECT_EQ(keyKind(text("dialog-key")), "usb-error");
    EXPECT_EQ(keyNumber(text("dialog-key")), keyNumber(presented) + 1);

    probe->removeQueuedDialogs({QStringLiteral("usb-error")});
    EXPECT_EQ(text("dialog-key"), "");
    EXPECT_FALSE(probe->dialogPresented);
}

TEST_F(DialogQueueTest, GeneralDialogsAreClearedButUsbAndPairingOnesStay)
{
    for (const char* kind : {"error", "update", "notice", "fail", "exit", "logout", "quit", "gamepad", "add-host",
                             "start-confirmation", "usb-error", "pair-pin", "session-end-rejected"}) {
        probe->enqueueDialog(request(QLatin1String(kind)));
    }
    probe->clearQueuedGeneralDialogs();
    EXPECT_EQ(queuedKinds(), (QStringList {QStringLiteral("usb-error"), QStringLiteral("pair-pin"),
                                           QStringLiteral("session-end-rejected")}));
    EXPECT_EQ(keyKind(text("dialog-key")), "usb-error");

    // The questions the user asked for (the close request's, the log-out
    // button's) stay, the presented one with its key.
    probe->dialogQueue.clear();
    probe->dialogPresented = false;
    probe->openExitDialog();
    const std::string asked = text("dialog-key");
    probe->enqueueDialog(request(QStringLiteral("error")));
    probe->openLogoutDialog(false);
    probe->openQuitConfirmation();
    probe->clearQueuedGeneralDialogs();
    EXPECT_EQ(queuedKinds(), (QStringList {QStringLiteral("exit"), QStringLiteral("logout"), QStringLiteral("quit")}));
    EXPECT_EQ(text("dialog-key"), asked);
}

TEST_F(DialogQueueTest, HelpClosesWithoutCallbacksOpensTheLinkAndShowsTheNext)
{
    int callbacks = 0;
    DialogRequest withHelp = request(QStringLiteral("hwdecoder"));
    withHelp.helpText = QStringLiteral("도움말");
    withHelp.helpUrl = QStringLiteral("https://docs.example.test/fix");
    withHelp.onResult = [&](const QString&, bool) { ++callbacks; };
    withHelp.onCancel = [&] { ++callbacks; };
    DialogRequest noHelpUrl = request(QStringLiteral("gamepad"));
    noHelpUrl.helpText = QStringLiteral("도움말");
    probe->enqueueDialog(withHelp);
    probe->enqueueDialog(noHelpUrl);
    EXPECT_EQ(text("dialog-help-text"), "도움말");

    probe->handleAction(QStringLiteral("dialog-help"), QString(), QString());
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(UrlSink::instance().opened, QStringList {QStringLiteral("https://docs.example.test/fix")});
    EXPECT_EQ(keyKind(text("dialog-key")), "gamepad");
    // A help text without a link shows no help button, and help does nothing.
    EXPECT_EQ(text("dialog-help-text"), "");
    const std::string key = text("dialog-key");
    probe->handleAction(QStringLiteral("dialog-help"), QString(), QString());
    EXPECT_EQ(text("dialog-key"), key);
    EXPECT_EQ(UrlSink::instance().opened.size(), 1);
}

TEST_F(DialogQueueTest, ShowMessageRunsItsCallbackOnEitherAnswer)
{
    int calls = 0;
    probe->showMessage(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m"), [&] { ++calls; });
    EXPECT_EQ(text("dialog-accept-text"), "확인");
    EXPECT_EQ(text("dialog-cancel-text"), "");
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    probe->showMessage(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m"), [&] { ++calls; });
    probe->handleAction(QStringLiteral("dialog-cancel"), QString(), QString());
    EXPECT_EQ(calls, 2);
}

TEST_F(DialogQueueTest, WarningsCarryTheirHelpOnlyWithABrowser)
{
    probe->systemProperties->hasBrowser = false;
    probe->showWarning(QStringLiteral("gamepad"), QStringLiteral("title"), QStringLiteral("hint"),
                       QStringLiteral("https://docs.example.test/map"));
    EXPECT_EQ(probe->dialogQueue.front().message, QString());
    EXPECT_EQ(probe->dialogQueue.front().helpUrl, QString());
    EXPECT_EQ(text("dialog-message"), "");
    EXPECT_EQ(text("dialog-help-text"), "");

    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    probe->systemProperties->hasBrowser = true;
    probe->showWarning(QStringLiteral("gamepad"), QStringLiteral("title"), QStringLiteral("hint"),
                       QStringLiteral("https://docs.example.test/map"));
    EXPECT_EQ(text("dialog-message"), "hint");
    EXPECT_EQ(text("dialog-help-text"), "도움말");
}

TEST_F(DialogQueueTest, FailAnswersLeaveThePreparationAtTheSecondOnTheHomePage)
{
    probe->setPreparingConnection(true);
    probe->showFailDialog(QStringLiteral("a"), QStringLiteral("b"));
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_TRUE(probe->preparingConnection);
    EXPECT_EQ(probe->failDialogCount, 1);
    probe->showFailDialog(QStringLiteral("a"), QStringLiteral("b"));
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_FALSE(probe->preparingConnection);
    EXPECT_EQ(probe->failDialogCount, 0);

    // Away from home the count starts again.
    probe->setPreparingConnection(true);
    probe->showFailDialog(QStringLiteral("a"), QStringLiteral("b"));
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_EQ(probe->failDialogCount, 1);
    probe->currentPage = QStringLiteral("computers");
    probe->showFailDialog(QStringLiteral("a"), QStringLiteral("b"));
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_EQ(probe->failDialogCount, 0);
    EXPECT_TRUE(probe->preparingConnection);
}

TEST_F(DialogQueueTest, AFailDialogLeavesTheConnectionBusyStateButKeepsItsText)
{
    probe->setConnectionBusy(true, QStringLiteral("연결 중"));
    probe->showFailDialog(QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_FALSE(probe->connectionBusy);
    EXPECT_EQ(probe->connectionBusyText, QStringLiteral("연결 중"));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("fail")});
}

TEST_F(DialogQueueTest, ExitDialogStartsUncheckedAndItsCancelClearsClosing)
{
    probe->closing = true;
    probe->openExitDialog();
    EXPECT_EQ(keyKind(text("dialog-key")), "exit");
    EXPECT_FALSE(flag("dialog-checked"));
    EXPECT_NE(text("dialog-check-text"), "");
    probe->handleAction(QStringLiteral("dialog-cancel"), QString(), QString());
    EXPECT_FALSE(probe->closing);
    EXPECT_FALSE(probe->endOfUseRequested);

    probe->openExitDialog();
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("true"));
    EXPECT_TRUE(probe->endOfUseRequested);
    EXPECT_TRUE(probe->keepOffline);
}

TEST_F(DialogQueueTest, ASecondLogoutDialogIsNotQueuedWhileOneIsShown)
{
    probe->openLogoutDialog(true);
    EXPECT_TRUE(probe->hasQueuedDialog(QStringLiteral("logout")));
    probe->openLogoutDialog(false);
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("logout")});
    EXPECT_NE(probe->dialogQueue.front().message.indexOf(QStringLiteral("'오프라인 유지'가 선택되어")), -1);

    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_TRUE(probe->endOfUseRequested);
    EXPECT_TRUE(probe->keepOffline) << "the logout answer takes the dialog's own choice";
}

TEST_F(DialogQueueTest, QuitConfirmationShutsTheFrontEndDown)
{
    probe->openQuitConfirmation();
    EXPECT_EQ(text("dialog-accept-text"), "예");
    EXPECT_EQ(text("dialog-cancel-text"), "아니오");
    probe->handleAction(QStringLiteral("dialog-cancel"), QString(), QString());
    EXPECT_FALSE(probe->closing);

    probe->openQuitConfirmation();
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    EXPECT_TRUE(probe->closing);
    EXPECT_TRUE(probe->shutdownRequested);
}

TEST_F(DialogQueueTest, StartConfirmationOpensOnlyWhenNothingElseIsGoingOn)
{
    struct Case {
        const char* name;
        std::function<void(SlintFrontendProbe&)> setUp;
        bool opens;
    };
    const Case cases[] = {
        {"signed in on the home page", [](SlintFrontendProbe&) {}, true},
        {"signed out", [](SlintFrontendProbe& p) { p.loggedIn = false; }, false},
        {"closing", [](SlintFrontendProbe& p) { p.closing = true; }, false},
        {"another page", [](SlintFrontendProbe& p) { p.currentPage = QStringLiteral("computers"); }, false},
        {"a dialog is shown", [](SlintFrontendProbe& p) { p.showMessage(QStringLiteral("info"), QStringLiteral("x"), QString()); },
         false},
        {"connection busy", [](SlintFrontendProbe& p) { p.connectionBusy = true; }, false},
        {"room session", [](SlintFrontendProbe& p) { p.roomSessionGeneration = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        probe->loggedIn = true;
        c.setUp(*probe);
        probe->openStartConfirmation();
        EXPECT_EQ(probe->hasQueuedDialog(QStringLiteral("start-confirmation")), c.opens);
    }
}

TEST_F(DialogQueueTest, UpdateOfferOpensItsLinkOrTheHomePage)
{
    probe->onUpdateAvailable(QStringLiteral("9.9.9"), QStringLiteral("https://downloads.example.test/kivo.msi"));
    EXPECT_EQ(text("dialog-accept-text"), "다운로드");
    EXPECT_EQ(text("dialog-title").find("9.9.9"), std::string::npos) << "the version is not shown";
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    probe->onUpdateAvailable(QStringLiteral("9.9.9"), QString());
    probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
    ASSERT_EQ(UrlSink::instance().opened.size(), 2);
    EXPECT_EQ(UrlSink::instance().opened.at(0), QStringLiteral("https://downloads.example.test/kivo.msi"));
    EXPECT_TRUE(UrlSink::instance().opened.at(1).startsWith(QStringLiteral("https://")));
}

TEST_F(DialogQueueTest, StartupWarningsFollowTheMachineDescription)
{
    struct Case {
        const char* name;
        bool wow64;
        bool hardware;
        QString unmapped;
        QStringList kinds;
    };
    const Case cases[] = {
        {"all well", false, true, QString(), {}},
        {"emulated: no decoder warning", true, false, QString(), {QStringLiteral("wow64")}},
        {"no decoder", false, false, QString(), {QStringLiteral("hwdecoder")}},
        {"no decoder, unmapped pad", false, false, QStringLiteral("Pad X"),
         {QStringLiteral("hwdecoder"), QStringLiteral("gamepad")}},
        {"emulated, unmapped pad", true, true, QStringLiteral("Pad X"),
         {QStringLiteral("wow64"), QStringLiteral("gamepad")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe->dialogQueue.clear();
        probe->dialogPresented = false;
        probe->systemProperties->isWow64 = c.wow64;
        probe->systemProperties->friendlyNativeArchName = QStringLiteral("arm64");
        probe->systemProperties->hasHardwareAcceleration = c.hardware;
        probe->systemProperties->unmappedGamepads = c.unmapped;
        probe->showStartupWarnings();
        EXPECT_EQ(queuedKinds(), c.kinds);
        if (c.wow64) {
            EXPECT_NE(probe->dialogQueue.front().message.indexOf(QStringLiteral("'arm64'")), -1);
        }
        if (!c.unmapped.isEmpty()) {
            EXPECT_TRUE(probe->dialogQueue.back().title.endsWith(QStringLiteral(":\nPad X")));
        }
    }
}


// The decoder warning comes about a second after start, whatever the user is
// doing. One that comes while the user types into the sign-in sheet waits
// for the sheet to close: no letter is lost, the ID field keeps the keys,
// and the warning then takes them. The warning's arrival is the decoder
// test's end, let through by the test between two typed parts.
TEST_F(DialogQueueTest, AWarningArrivingWhileTheSignInSheetIsTypedInWaitsForTheSheet)
{
    showWindow();
    SystemProperties::Services services;
    services.probeDecoderSupportElsewhere = [] { return SystemProperties::DecoderSupport(); };
    delete probe->systemProperties;
    probe->systemProperties = new SystemProperties(services, SystemProperties::Completion::Deferred);
    probe->systemProperties->hasBrowser = false;
    const std::string warning = "KiVo에서 작동하는 하드웨어 가속 비디오 디코더를 감지하지 못했습니다. "
                                "이 구성에서는 스트리밍 성능이 크게 저하될 수 있습니다.";

    ASSERT_NO_FATAL_FAILURE(openSignInSheet());
    type("min");

    // The decoder test ends now: its warning is queued and handed to the window.
    QSignalSpy finished(probe->systemProperties, &SystemProperties::videoTestFinished);
    probe->startMachineTests();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(queuedKinds(), QStringList {QStringLiteral("hwdecoder")});
    ASSERT_TRUE(probe->dialogPresented);
    settle();
    EXPECT_EQ(keyKind(window().text("dialog-key").value_or("")), "hwdecoder");
    EXPECT_TRUE(kivo_ui_test::findByText(elements(), warning).empty()) << "the warning is drawn over the sheet";

    // The typing goes on into the sheet; Tab moves to the password, Return
    // signs in with what was typed.
    type("su");
    tap("\t");
    type("pw");
    tap("\n");
    EXPECT_FALSE(window().login_open());
    EXPECT_TRUE(probe->loginInProgress);
    EXPECT_EQ(probe->loginUserName, QStringLiteral("minsu"));

    // With the sheet closed the warning shows and has the keys: Return answers it.
    EXPECT_FALSE(kivo_ui_test::findByText(elements(), warning).empty()) << kivo_ui_test::labelsOf(elements());
    tap("\n");
    EXPECT_FALSE(probe->dialogPresented);
    EXPECT_TRUE(queuedKinds().isEmpty());
}


// A close request while the user types into the sign-in sheet, with the
// decoder warning waiting behind the sheet: the quit question was asked for
// and opens over the sheet at once, with the keys (a second request adds
// nothing). "아니오" leaves the sheet as it was, typed text and keys; the
// warning still waits for the sheet.
TEST_F(DialogQueueTest, TheCloseRequestsQuestionOpensOverTheSignInSheetAtOnce)
{
    showWindow();
    qint64 now = 1'000'000;
    probe->closeRequestClock = [&now] { return now; };
    ASSERT_NO_FATAL_FAILURE(openSignInSheet());
    type("min");
    probe->enqueueDialog(request(QStringLiteral("hwdecoder"), QStringLiteral("디코더 경고")));
    settle();
    ASSERT_TRUE(kivo_ui_test::findByText(elements(), "디코더 경고").empty()) << "the warning is drawn over the sheet";

    probe->handleCloseRequest();
    settle();
    EXPECT_EQ(queuedKinds(), (QStringList {QStringLiteral("quit"), QStringLiteral("hwdecoder")}));
    EXPECT_EQ(keyKind(text("dialog-key")), "quit");
    EXPECT_FALSE(kivo_ui_test::findByText(elements(), "종료하시겠습니까?").empty())
        << "the question is not drawn: " << kivo_ui_test::labelsOf(elements());
    EXPECT_TRUE(window().login_open());
    now += 1000;
    probe->handleCloseRequest();
    EXPECT_EQ(queuedKinds(), (QStringList {QStringLiteral("quit"), QStringLiteral("hwdecoder")}));

    // Escape answers the question ("아니오"); the sheet has the keys again,
    // with what was typed.
    tap("\x1b");
    rebuild();
    settle();
    EXPECT_FALSE(probe->closing);
    EXPECT_TRUE(window().login_open());
    EXPECT_EQ(keyKind(text("dialog-key")), "hwdecoder");
    EXPECT_TRUE(kivo_ui_test::findByText(elements(), "디코더 경고").empty()) << "the warning is drawn over the sheet";
    type("su");
    tap("\t");
    type("pw");
    tap("\n");
    EXPECT_FALSE(window().login_open());
    EXPECT_EQ(probe->loginUserName, QStringLiteral("minsu"));
    EXPECT_FALSE(kivo_ui_test::findByText(elements(), "디코더 경고").empty()) << kivo_ui_test::labelsOf(elements());
}


// Answers over the sign-in sheet give the keys back to the field the user
// typed in: a warning that waits behind the sheet, the close request's
// question (아니오) and the no-browser answer of the sheet's 홈페이지, which
// answers the user's click and so opens over the sheet at once. The rest of
// the password goes into the password field, never into the ID field in
// clear.
TEST_F(DialogQueueTest, AnswersOverTheSignInSheetGiveTheKeysBackToThePasswordField)
{
    showWindow();
    qint64 now = 1'000'000;
    probe->closeRequestClock = [&now] { return now; };
    ASSERT_NO_FATAL_FAILURE(openSignInSheet());
    type("min");
    tap("\t");
    type("p");
    ASSERT_EQ(focusedName(), "비밀번호");

    probe->enqueueDialog(request(QStringLiteral("hwdecoder"), QStringLiteral("디코더 경고")));
    rebuild();
    settle();
    EXPECT_EQ(focusedName(), "비밀번호") << "a warning waiting behind the sheet took the keys";
    type("a");

    probe->handleCloseRequest();
    rebuild();
    settle();
    ASSERT_FALSE(kivo_ui_test::findByText(elements(), "종료하시겠습니까?").empty()) << kivo_ui_test::labelsOf(elements());
    tap("\x1b");
    rebuild();
    settle();
    EXPECT_FALSE(probe->closing);
    EXPECT_EQ(focusedName(), "비밀번호") << "after 아니오";
    type("s");

    frontend->showUnopenedLink(QUrl(QStringLiteral("https://kivo.example/")));
    rebuild();
    settle();
    EXPECT_FALSE(kivo_ui_test::findByText(elements(), "브라우저를 열 수 없습니다.").empty())
        << "the no-browser answer waits behind the sheet: " << kivo_ui_test::labelsOf(elements());
    tap("\n");
    rebuild();
    settle();
    EXPECT_TRUE(kivo_ui_test::findByText(elements(), "브라우저를 열 수 없습니다.").empty());
    EXPECT_EQ(focusedName(), "비밀번호") << "after the no-browser answer";
    type("s");

    tap("\n");
    EXPECT_FALSE(window().login_open());
    EXPECT_TRUE(probe->loginInProgress);
    EXPECT_EQ(probe->loginUserName, QStringLiteral("min"));
}

// After a dialog, and after the busy overlay (a stream's start, say, ended
// by 연결 취소), the keys are on the control that was used: the next Tab
// goes on from there (홈페이지 to 로그인), not from the start of the window.
TEST_F(DialogQueueTest, AfterADialogOrTheBusyOverlayTabGoesOnFromTheControlThatWasUsed)
{
    showWindow();
    rebuild();
    settle();
    ASSERT_TRUE(tabTo("홈페이지")) << focusedName();
    frontend->showUnopenedLink(QUrl(QStringLiteral("https://kivo.example/")));
    rebuild();
    settle();
    ASSERT_EQ(keyKind(text("dialog-key")), "link");
    tap("\n");
    rebuild();
    settle();
    ASSERT_EQ(text("dialog-key"), "");
    EXPECT_EQ(focusedName(), "홈페이지") << "after the dialog";
    tap("\t");
    EXPECT_EQ(focusedName(), "로그인") << "after the dialog";

    tap("\x19"); // Shift+Tab
    ASSERT_EQ(focusedName(), "홈페이지");
    probe->setBusyMessage(QStringLiteral("원격 세션을 시작하는 중입니다..."), true);
    rebuild();
    settle();
    ASSERT_TRUE(flag("busy"));
    EXPECT_NE(focusedName(), "홈페이지") << "the overlay did not take the keys";
    probe->setBusyMessage(QString(), false);
    rebuild();
    settle();
    ASSERT_FALSE(flag("busy"));
    EXPECT_EQ(focusedName(), "홈페이지") << "after the busy overlay";
    tap("\t");
    EXPECT_EQ(focusedName(), "로그인") << "after the busy overlay";
}

// A settings row applied by its keys (Space on a check box, Return in a text
// box) rebuilds every row; the keys stay on the row by its place, and Tab
// goes on to the next row.
TEST_F(DialogQueueTest, ASettingAppliedByKeysKeepsTheKeysOnItsRow)
{
    showWindow();
    probe->handleAction(QStringLiteral("navigate"), QStringLiteral("settings"), QString());
    rebuild();
    settle();
    const bool before = probe->preferences->alwaysOnTop;
    ASSERT_TRUE(tabTo("원격 화면 항상 맨 위에 표시")) << focusedName();
    tap(" ");
    rebuild();
    settle();
    EXPECT_NE(probe->preferences->alwaysOnTop, before) << "Space did not apply the check box";
    EXPECT_EQ(focusedName(), "원격 화면 항상 맨 위에 표시");
    tap("\t");
    EXPECT_EQ(focusedName(), "강력 가상 USB 모드");

    // The reload after a stream child ends rebuilds the rows the same way.
    ASSERT_TRUE(tabTo("사용자 지정 해상도")) << focusedName();
    probe->settingsDirty = true;
    rebuild();
    settle();
    EXPECT_EQ(focusedName(), "사용자 지정 해상도");
    tap("\n");
    rebuild();
    settle();
    EXPECT_EQ(focusedName(), "사용자 지정 해상도") << "after Return in the text box";
}

// A choice box of the settings page changed by its keys (an arrow on the
// closed box; Space or Return, an arrow and Return through its list) saves
// the choice and rebuilds every row; the keys stay on the box, and Tab goes
// on to the next row.
TEST_F(DialogQueueTest, AChoiceAppliedByKeysKeepsTheKeysOnItsBox)
{
    constexpr std::string_view kUp = "\xEF\x9C\x80";   // U+F700
    constexpr std::string_view kDown = "\xEF\x9C\x81"; // U+F701
    showWindow();
    probe->handleAction(QStringLiteral("navigate"), QStringLiteral("settings"), QString());
    rebuild();
    settle();
    struct Row {
        const char* name;
        std::vector<std::string_view> keys;
    };
    // Stereo to 7.1 and back, one entry a row.
    const Row rows[] = {{"Down on the closed box", {kDown}},
                        {"Space, Down and Return through the list", {" ", kDown, "\n"}},
                        {"Return, Up and Return through the list", {"\n", kUp, "\n"}},
                        {"Up on the closed box", {kUp}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(tabTo("오디오 구성")) << focusedName();
        const int before = int(probe->preferences->audioConfig);
        for (std::string_view key : row.keys) {
            tap(key);
            rebuild();
            settle();
        }
        EXPECT_NE(int(probe->preferences->audioConfig), before) << "the keys did not apply the choice";
        EXPECT_EQ(focusedName(), "오디오 구성");
        tap("\t");
        EXPECT_EQ(focusedName(), "원격 PC 스피커 음소거");
    }
}

}
