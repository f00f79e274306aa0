// Window actions: the verb dispatch, the page switch and the key filter that
// turns the gamepad's Space and Tab into the keys the settings page's combo
// boxes expect.

#include "frontend/slintfrontend.h"

#include "backend/appmodel.h"
#include "frontend/launcherlinks.h"
#include "service/networkmanager.h"
#include "shell/gamepadkeynavigation.h"
#include "shell/utf8text.h"

#include <QDebug>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

namespace {

// Reads the text as a base-10 int; anything that is not a whole decimal int in range (empty, "3a",
// too large) gives 0, so "launch-app" and "app-op" then act on row 0.
int decimalOrZero(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

}

// Only reorders the window's arguments (extra, argument, verb) into the verb-first order of
// handleAction.
void SlintFrontend::onUiAction(const QString& extra, const QString& argument, const QString& verb)
{
    handleAction(verb, argument, extra);
}

// Dispatches one window action by its verb. Most branches fall through to the final statusDirty,
// so the status part is rebuilt on the next pump. "navigate" and "settings-back" return early
// because they set their own flags, and so do an ignored sign-in and an empty item menu.
void SlintFrontend::handleAction(const QString& verb, const QString& argument, const QString& extra)
{
    if (verb == QLatin1String("dialog-confirm")) {
        // The argument carries the dialog's input text; the check box counts as checked only when
        // extra is exactly "true".
        finishDialog(true, argument, extra == QLatin1String("true"));
    } else if (verb == QLatin1String("dialog-cancel")) {
        finishDialog(false, QString(), false);
    } else if (verb == QLatin1String("dialog-help")) {
        dismissDialogForHelp();
    } else if (verb == QLatin1String("navigate")) {
        navigateRequested(argument);
        return; // the navigation sets its own flags
    } else if (verb == QLatin1String("settings-back")) {
        settingsBack();
        return;
    } else if (verb == QLatin1String("login-options")) {
        // The argument is the remember-ID choice and extra the remember-password choice, each true
        // only for the text "true".
        setLoginOptions(argument == QLatin1String("true"), extra == QLatin1String("true"));
    } else if (verb == QLatin1String("login")) {
        // The user name is trimmed there, the password never; an ignored
        // request sets no dirty flag.
        if (argument.trimmed().isEmpty() || extra.isEmpty() || loginInProgress) {
            return;
        }
        requestLogin(argument, extra);
    } else if (verb == QLatin1String("login-saved")) {
        fillSavedLogin(argument);
    } else if (verb == QLatin1String("login-clear")) {
        clearSavedLogin(argument);
    } else if (verb == QLatin1String("logout")) {
        // The logout question is queued first, then the connection busy line is taken down, so the
        // question is not left behind the busy overlay.
        openLogoutDialog(argument == QLatin1String("true"));
        setConnectionBusy(false, QString());
    } else if (verb == QLatin1String("open-website")) {
        openUrl(LauncherLinks::serviceHomePage());
    } else if (verb == QLatin1String("open-url")) {
        // An explicit address in extra wins over a named link in the argument; an unknown name
        // opens nothing but still marks the status dirty.
        if (!extra.isEmpty()) {
            openUrl(extra);
        } else if (argument == QLatin1String("help")) {
            openUrl(LauncherLinks::helpPage());
        } else if (argument == QLatin1String("virtual-usb-help")) {
            openUrl(LauncherLinks::virtualUsbHelpPage());
        }
    } else if (verb == QLatin1String("notice")) {
        openNoticeDialog(argument);
    } else if (verb == QLatin1String("cancel")) {
        cancelRequested();
    } else if (verb == QLatin1String("start")) {
        openStartConfirmation();
    } else if (verb == QLatin1String("setting")) {
        applySetting(argument, extra);
    } else if (verb == QLatin1String("add-host")) {
        DialogRequest request;
        request.kind = QStringLiteral("add-host");
        request.title = QStringLiteral("PC 추가");
        request.message = QStringLiteral("호스트 PC의 IP 주소를 입력하세요:");
        request.inputPlaceholder = QStringLiteral("IP 주소 또는 호스트 이름");
        request.acceptText = QStringLiteral("추가");
        request.cancelText = QStringLiteral("취소");
        // The check box is ignored; the input goes to startHostAdd as typed, untrimmed.
        request.onResult = [this](const QString& input, bool) { startHostAdd(input); };
        enqueueDialog(request);
    } else if (verb == QLatin1String("open-computer")) {
        openComputer(argument);
    } else if (verb == QLatin1String("host-op")) {
        handleHostOperation(argument, extra);
    } else if (verb == QLatin1String("launch-app")) {
        launchApp(decimalOrZero(argument));
    } else if (verb == QLatin1String("app-op")) {
        handleAppOperation(decimalOrZero(argument), extra);
    } else if (verb == QLatin1String("apps-reconnect")) {
        // Signed in, the user returns to the home page; otherwise to the host list.
        navigate(loggedIn ? QStringLiteral("home") : QStringLiteral("computers"));
    } else if (verb == QLatin1String("item-menu")) {
        if (argument.isEmpty()) {
            return;
        }
        if (extra == QLatin1String("computers")) {
            // The menu opens only for a host still in the host manager's list; a stale id changes
            // nothing.
            if (findComputer(argument)) {
                menuComputerId = argument;
                pageDirty = true;
            }
        } else if (extra == QLatin1String("apps")) {
            const int row = decimalOrZero(argument);
            // The row is checked against the app model's current row count, so a list that shrank
            // since the page was built never gets an out-of-range menu index.
            if (appModel && row >= 0 && row < appModel->rowCount()) {
                menuAppIndex = row;
                pageDirty = true;
            }
        }
    } else if (verb == QLatin1String("stream-stop")) {
        // A running stream child is stopped first; only without one is a room session stopped, and
        // only if one exists (generation 0 or more).
        if (isStreamProcessRunning()) {
            stopManagedStream();
        } else if (roomSessionGeneration >= 0) {
            stopRoomSession();
        }
    } else if (verb == QLatin1String("stream-reconnect")) {
        if (isStreamProcessRunning()) {
            // The flag marks this stop as a reconnect rather than an end; it is set before the
            // stop is requested.
            streamReconnectRequested = true;
            stopManagedStream();
        } else if (roomSessionRunning && !roomSessionReconnectRequested && !closing) {
            roomSessionReconnectRequested = true;
            networkManager.stopHalVernRoomSession();
        }
    } else if (verb == QLatin1String("refresh-usb")) {
        sendUsbCommand(QStringLiteral("usb-refresh"), QString());
    } else if (verb == QLatin1String("connect-usb-all")) {
        sendUsbCommand(QStringLiteral("usb-connect-all"), QString());
    } else if (verb == QLatin1String("usb-toggle")) {
        // Only a busid from the latest device list is sent to the child; an unknown busid sends
        // nothing.
        for (const UsbDeviceEntry& device : std::as_const(usbDevices)) {
            if (device.busid == argument) {
                sendUsbCommand(QStringLiteral("usb-toggle"), argument);
                break;
            }
        }
    } else if (verb == QLatin1String("start-stream")) {
        sendUsbStart();
    } else {
        // An unknown verb is only logged, but the status is still marked dirty below.
        qWarning().noquote() << "Unhandled Slint action" << verb;
    }
    statusDirty = true;
}

// Requests are refused while a room session is starting (generation set, not yet running) or the
// connection is busy. The "gamepad" and "usb" pages can never be reached this way.
void SlintFrontend::navigateRequested(const QString& page)
{
    if ((roomSessionGeneration >= 0 && !roomSessionRunning) || connectionBusy) {
        return;
    }
    QString target = page;
    if (page == QLatin1String("stream")) {
        if (!isStreamProcessRunning() && roomSessionGeneration < 0) {
            return;
        }
    } else if (page == QLatin1String("apps")) {
        if (!appModel) {
            return;
        }
    } else if (page == QLatin1String("gamepad") || page == QLatin1String("usb")) {
        return;
    } else if (page == QLatin1String("settings")) {
        // Settings stay closed while a USB session waits for its start or its first state from the
        // child.
        if (usbSessionActive && (usbStartPending || !usbStateReceived)) {
            return;
        }
        // The return page is recorded only when coming from another page, so reopening settings
        // never makes settings its own return page.
        if (currentPage != QLatin1String("settings")) {
            settingsReturnPage = currentPage;
        }
        navigate(page);
        return;
    }
    if (usbSessionActive && currentPage == QLatin1String("usb")) {
        // Leaving the USB page for anything but the settings ends the USB
        // session; its stream child has no page of its own to go to.
        resetUsbState();
        stopManagedStream();
        // The child was just stopped, so the stream page has nothing to show; apps or home take
        // its place.
        if (target == QLatin1String("stream")) {
            target = appModel ? QStringLiteral("apps") : QStringLiteral("home");
        }
    }
    navigate(target);
    statusDirty = true;
}

// Resolves the recorded return page through fallbacks in order. For example, a return page of
// "usb" with no USB child running and no app model becomes "home". A "stream" page without a child
// or room session also falls back, and afterwards the return page resets to "home".
void SlintFrontend::settingsBack()
{
    if (currentPage != QLatin1String("settings") || connectionBusy) {
        return;
    }
    const QString appsOrHome = appModel ? QStringLiteral("apps") : QStringLiteral("home");
    QString target = settingsReturnPage;
    if (target == QLatin1String("usb") && !(usbSessionActive && isStreamProcessRunning())) {
        target = appsOrHome;
    }
    if (target == QLatin1String("stream") && !isStreamProcessRunning() && roomSessionGeneration < 0) {
        target = appsOrHome;
    }
    if (target == QLatin1String("apps") && !appModel) {
        target = QStringLiteral("home");
    }
    if (target.isEmpty() || target == QLatin1String("settings")) {
        target = QStringLiteral("home");
    }
    settingsReturnPage = QStringLiteral("home");
    navigate(target);
    statusDirty = true;
}

// Handles the first case that matches, in priority order: a USB session, a starting stream, the
// automatic-connection queue, the reboot wait, and otherwise the preparation is ended as if timed
// out, without a dialog.
void SlintFrontend::cancelRequested()
{
    if (usbSessionActive && !connectionBusy) {
        resetUsbState();
        stopManagedStream();
        navigate(appModel ? QStringLiteral("apps") : QStringLiteral("home"));
    } else if (!connectionBusy && streamStarting()) {
        // The page changes when the child has ended.
        stopManagedStream();
    } else if (autoConnectActive) {
        stopAutoConnect(true);
        setConnectionBusy(false, QString());
    } else if (rebootWaitActive) {
        stopRebootWait();
    } else {
        onConnectionPreparationTimeout(false);
    }
}

void SlintFrontend::openNoticeDialog(const QString& indexText)
{
    bool ok = false;
    // Non-numeric text selects notice 0; an index outside the list opens nothing.
    int index = indexText.toInt(&ok, 10);
    if (!ok) {
        index = 0;
    }
    if (index < 0 || index >= notices.size()) {
        return;
    }
    // A line ends behind every "!" and behind a "." that ends a sentence
    // (followed by a space or the end), so decimals, versions and addresses
    // stay whole; the spaces behind the mark go.
    static const QRegularExpression sentenceEnd(QStringLiteral("(?:(!)|(\\.)(?=\\s|$))\\s*"));
    const Notice& notice = notices.at(index);
    QString body = notice.contents;
    // For example, "Hi. v1.2 ok!Bye" becomes "Hi.\nv1.2 ok!\nBye"; an unmatched group inserts
    // nothing, so each mark is kept once.
    body.replace(sentenceEnd, QStringLiteral("\\1\\2\n"));

    DialogRequest request;
    request.kind = QStringLiteral("notice");
    // The position is 1-based: notice index 0 of 3 shows "1/3".
    request.title = QStringLiteral("공지사항 %1/%2 · %3").arg(index + 1).arg(notices.size()).arg(notice.title);
    // Trimming drops the newline added behind a final sentence mark.
    request.message = body.trimmed();
    request.acceptText = QStringLiteral("닫기");
    enqueueDialog(request);
}

// A real page change clears the open item menus and the combo targets, and turns the gamepad's UI
// navigation on only for settings. The dirty flags are set even for the same page, so a repeated
// navigation still rebuilds it.
void SlintFrontend::navigate(const QString& page)
{
    if (page != currentPage) {
        currentPage = page;
        menuComputerId.clear();
        menuAppIndex = -1;
        resetGamepadCombo();
        if (ui->gamepadNavigation) {
            ui->gamepadNavigation->setUiNavMode(page == QLatin1String("settings"));
        }
    }
    statusDirty = true;
    pageDirty = true;
    if (page == QLatin1String("settings")) {
        settingsDirty = true;
    }
}

// Without a window there is nothing to reset; otherwise both combo targets and the dispatch state
// return to empty and 0.
void SlintFrontend::resetGamepadCombo()
{
    if (!ui->window) {
        return;
    }
    ui->window->set_tab_target("");
    ui->window->set_space_target("");
    ui->window->set_dispatch_state(0);
}

// Returns true when the key was turned into a synthetic key for the window, false to let it pass.
// A Space press on an open or focused combo becomes Return; its release becomes Return only if
// that press was translated (spaceAsReturnPending). Tab on an open list becomes Down, or Up with
// Shift.
bool SlintFrontend::translateKeyEvent(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (!ui->window) {
        return false;
    }
    const kivo_launcher::KiVoWindow& window = *ui->window;
    const bool pressed = type == QEvent::KeyPress;
    // The combo box whose list is open, and the one that has the focus.
    const std::string openCombo = window.tab_target();
    const std::string focusedCombo = window.space_target();

    std::string_view deliver;
    if (key == Qt::Key_Space && pressed) {
        if (!openCombo.empty()) {
            // Dispatch state 2 marks a Space on an open list and 1 a Tab; either is set only for
            // the duration of the dispatch and goes back to 0 after it.
            window.set_dispatch_state(2);
        } else if (focusedCombo.empty()) {
            ui->spaceAsReturnPending = false;
            return false;
        }
        ui->spaceAsReturnPending = true;
        deliver = "\n";
    } else if (key == Qt::Key_Space) {
        if (!ui->spaceAsReturnPending) {
            return false;
        }
        ui->spaceAsReturnPending = false;
        deliver = "\n";
    } else if (key == Qt::Key_Tab && !openCombo.empty()) {
        window.set_dispatch_state(1);
        deliver = modifiers.testFlag(Qt::ShiftModifier) ? utf8(u8"\uF700")  // Up arrow
                                                        : utf8(u8"\uF701"); // Down arrow
    } else {
        return false;
    }
    window.window().dispatchKey(pressed ? kivo_ui::KeyEvent::Pressed : kivo_ui::KeyEvent::Released, deliver);
    window.set_dispatch_state(0);
    return true;
}
