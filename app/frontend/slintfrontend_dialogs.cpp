// The dialog queue: every message or question of the launcher is a queued
// DialogRequest, and the front request is the one on the window. Also the
// controller's own dialogs (offline PC, exit, logout, quit, start, update)
// and the answers of the host backend's connection test and app quit.

#include "frontend/slintfrontend.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "frontend/launcherlinks.h"
#include "service/networkmanager.h"
#include "shell/systemproperties.h"

#include <QDebug>
#include <QDesktopServices>
#include <QProcess>
#include <QReadLocker>
#include <QUrl>
#include <QVariantMap>

#include <atomic>

namespace {

// Presentations since the program started; every presentation gets a new
// dialog key.
std::atomic<quint64> g_presentations {0};

// QString::toStdString encodes as UTF-8, the form in which the window's text properties are
// compared and set here.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

}

// A request usually joins the back of the queue and is shown only when nothing is presented. For
// example, if an unrequested error is on the window while the sign-in sheet is open and the user
// asks to quit, the quit request becomes the front and is presented at once. The error moves to
// second place and is presented again after the quit answer.
void SlintFrontend::enqueueDialog(const DialogRequest& request)
{
    // A request the user made goes before one that waits, unseen, behind
    // the sign-in sheet; the one put back is presented again (with a new
    // key) once this is answered.
    const bool frontWaits = dialogPresented && !dialogQueue.isEmpty() && !dialogQueue.front().requested &&
                            ui->window && ui->window->login_open();
    // Prepending keeps the waiting request in the queue, so presentNextDialog re-presents it under
    // a new key once finishDialog takes the user's request off the front.
    if (request.requested && frontWaits) {
        dialogQueue.prepend(request);
        presentNextDialog();
        return;
    }
    dialogQueue.append(request);
    // While a dialog is presented, the new request only waits; finishDialog or removeQueuedDialogs
    // presents it later.
    if (!dialogPresented) {
        presentNextDialog();
    }
}

// Copies the front request into the window's dialog properties without removing it from the queue;
// finishDialog and dismissDialogForHelp do the removal. An empty queue clears the presented flag
// and the key.
void SlintFrontend::presentNextDialog()
{
    const kivo_launcher::KiVoWindow* window = ui->window.get();
    if (dialogQueue.isEmpty()) {
        dialogPresented = false;
        // The key is written only when it is not already empty, so an idle window gets no
        // redundant property change.
        if (window && window->text("dialog-key") != std::string()) {
            window->set_dialog_key("");
        }
        return;
    }
    if (window) {
        // A dialog the window shows takes the keys; they go back to where
        // they were when it goes (keys-back).
        const bool shown = window->text("dialog-key") != std::string() &&
                           (!window->login_open() || window->flag("dialog-requested").value_or(false));
        if (!shown) {
            holdKeysPlace(window->window().focusPlace());
        }
    }
    dialogPresented = true;
    resetGamepadCombo();

    const DialogRequest& request = dialogQueue.front();
    // For example, the sixth presentation of a "fail" request gets "fail:6", and a request with an
    // empty kind gets "message:6". The counter is pre-incremented, so the first key ends in 1, and
    // it advances even when there is no window.
    const QString key = (request.kind.isEmpty() ? QStringLiteral("message") : request.kind) + QLatin1Char(':') +
                        QString::number(++g_presentations);
    if (!window) {
        return;
    }
    // Each property is set only when its text differs from the window's current text, so
    // re-presenting the same request changes nothing but the key.
    auto text = [window](std::string_view property, const QString& value,
                         kivo_ui::Status (kivo_launcher::KiVoWindow::*setter)(std::string_view) const) {
        const std::string wanted = utf8(value);
        if (window->text(property) != wanted) {
            (window->*setter)(wanted);
        }
    };
    using W = kivo_launcher::KiVoWindow;
    text("dialog-title", request.title, &W::set_dialog_title);
    text("dialog-message", request.message, &W::set_dialog_message);
    text("dialog-accept-text", request.acceptText, &W::set_dialog_accept_text);
    text("dialog-cancel-text", request.cancelText, &W::set_dialog_cancel_text);
    text("dialog-check-text", request.checkBoxText, &W::set_dialog_check_text);
    const bool checked = request.checkBoxChecked != 0;
    if (window->flag("dialog-checked") != checked) {
        window->set_dialog_checked(checked);
    }
    text("dialog-input-placeholder", request.inputPlaceholder, &W::set_dialog_input_placeholder);
    text("dialog-input-text", request.inputText, &W::set_dialog_input_text);
    // Help text without a help URL is dropped, so the help button appears only when there is a
    // link to open.
    text("dialog-help-text", request.helpUrl.isEmpty() ? QString() : request.helpText, &W::set_dialog_help_text);
    if (window->flag("dialog-requested") != request.requested) {
        window->set_dialog_requested(request.requested);
    }
    // The key is written last, after every other dialog property already holds the new request's
    // values.
    text("dialog-key", key, &W::set_dialog_key);
}

// The finished request is copied off the queue, and the presented flag and key are cleared before
// its callback runs. A callback that enqueues another dialog therefore gets it presented at once
// by enqueueDialog, and the check further down avoids presenting a second time. Accepting runs
// onResult with the input and checkbox; anything else runs onCancel.
void SlintFrontend::finishDialog(bool accepted, const QString& input, bool checked)
{
    // With nothing queued there is no callback to run; this only brings the window back in line
    // with the empty queue.
    if (dialogQueue.isEmpty()) {
        presentNextDialog();
        return;
    }
    // A copy rather than a reference, because the callbacks below may prepend, append or remove
    // queue entries.
    const DialogRequest request = dialogQueue.takeFirst();
    dialogPresented = false;
    if (ui->window) {
        ui->window->set_dialog_key("");
    }
    if (accepted) {
        if (request.onResult) {
            request.onResult(input, checked);
        }
    } else if (request.onCancel) {
        request.onCancel();
    }
    if (!dialogPresented) {
        presentNextDialog();
    }
    // Marked after the callbacks so that whatever they changed is rebuilt in the next pass.
    statusDirty = true;
    pageDirty = true;
}

// Drops the front dialog without running onResult or onCancel and opens its help link instead. A
// front without a help URL is left alone.
void SlintFrontend::dismissDialogForHelp()
{
    if (dialogQueue.isEmpty() || dialogQueue.front().helpUrl.isEmpty()) {
        return;
    }
    const QString url = dialogQueue.takeFirst().helpUrl;
    dialogPresented = false;
    if (ui->window) {
        ui->window->set_dialog_key("");
    }
    // If the link cannot be opened, showUnopenedLink enqueues a link dialog, which is presented
    // immediately because the presented flag is already false.
    openUrl(url);
    if (!dialogPresented) {
        presentNextDialog();
    }
    statusDirty = true;
    pageDirty = true;
}

// Walks the queue from the back so that removeAt never shifts an index that has not been visited
// yet. With keepRequested, user-requested dialogs of the listed kinds survive. Only index 0 counts
// as the one on the window, and only while a dialog is presented; when it goes, the next front is
// presented.
void SlintFrontend::removeQueuedDialogs(const QStringList& kinds, bool keepRequested)
{
    bool frontRemoved = false;
    for (qsizetype i = dialogQueue.size() - 1; i >= 0; --i) {
        const DialogRequest& request = dialogQueue.at(i);
        if (kinds.contains(request.kind) && !(keepRequested && request.requested)) {
            if (i == 0 && dialogPresented) {
                frontRemoved = true;
            }
            dialogQueue.removeAt(i);
        }
    }
    if (frontRemoved) {
        dialogPresented = false;
        presentNextDialog();
    }
}

// Requested dialogs are kept, so an exit, logout or quit the user asked for stays. Kinds not
// listed, such as "wake", "rename", "link" or "info", are never touched here.
void SlintFrontend::clearQueuedGeneralDialogs()
{
    removeQueuedDialogs({QStringLiteral("error"), QStringLiteral("update"), QStringLiteral("notice"),
                         QStringLiteral("fail"), QStringLiteral("exit"), QStringLiteral("logout"),
                         QStringLiteral("quit"), QStringLiteral("gamepad"), QStringLiteral("add-host"),
                         QStringLiteral("start-confirmation")},
                        true);
}

// Searches the whole queue, including the front that is currently presented.
bool SlintFrontend::hasQueuedDialog(const QString& kind) const
{
    for (const DialogRequest& request : dialogQueue) {
        if (request.kind == kind) {
            return true;
        }
    }
    return false;
}

void SlintFrontend::showMessage(const QString& kind, const QString& title, const QString& message,
                                const std::function<void()>& callback)
{
    DialogRequest request;
    request.kind = kind;
    request.title = title;
    request.message = message;
    request.acceptText = QStringLiteral("확인");
    // The same callback answers both the accept and the cancel path, so it runs however the
    // message is closed. Without a callback, neither handler is set.
    if (callback) {
        request.onResult = [callback](const QString&, bool) { callback(); };
        request.onCancel = callback;
    }
    enqueueDialog(request);
}

void SlintFrontend::showFailDialog(const QString& title, const QString& message)
{
    // The busy state ends as soon as the failure is queued, not when the user answers it.
    connectionBusy = false;
    statusDirty = true;
    DialogRequest request;
    request.kind = QStringLiteral("fail");
    request.title = title;
    request.message = message;
    request.acceptText = QStringLiteral("확인");
    request.onResult = [this](const QString&, bool) { onFailDialogAnswered(); };
    enqueueDialog(request);
}

// Counts answered failure dialogs only while preparing a connection on the home page or in a room
// session. For example, the first answer makes the count 1 and nothing happens; the second makes
// it 2, ends the preparation and resets the count to 0. An answer in any other state resets the
// count.
void SlintFrontend::onFailDialogAnswered()
{
    if (isOnHomeOrRoomSession() && preparingConnection) {
        ++failDialogCount;
        if (failDialogCount >= 2) {
            setPreparingConnection(false);
            failDialogCount = 0;
        }
    } else {
        failDialogCount = 0;
    }
}

void SlintFrontend::showWarning(const QString& kind, const QString& title, const QString& message,
                                const QString& helpUrl)
{
    DialogRequest request;
    request.kind = kind;
    request.title = title;
    request.acceptText = QStringLiteral("확인");
    // Without a browser, the warning shows only its title and OK, with no message and no help
    // button.
    if (systemProperties->property("hasBrowser").toBool()) {
        request.message = message;
        request.helpText = QStringLiteral("도움말");
        request.helpUrl = helpUrl;
    }
    enqueueDialog(request);
}

void SlintFrontend::openComputer(const QString& hostId)
{
    const NvComputerPtr host = findComputer(hostId);
    if (!host) {
        return;
    }
    // The three fields are copied under the read lock, and the lock is released before any handler
    // runs.
    NvComputer::OnlineStatus online;
    NvComputer::PairingStatus paired;
    QString name;
    {
        QReadLocker lock(&host->lock);
        online = host->onlineStatus;
        paired = host->pairState;
        name = host->name;
    }
    // Online and paired opens the app list, online but unpaired starts pairing, and anything else
    // offers Wake-on-LAN.
    if (online == NvComputer::OnlineStatus::Online && paired == NvComputer::PairingStatus::Paired) {
        showAppList(hostId, true);
    } else if (online == NvComputer::OnlineStatus::Online) {
        handleHostOperation(hostId, QStringLiteral("pair"));
    } else {
        DialogRequest request;
        request.kind = QStringLiteral("wake");
        request.title = QStringLiteral("%1 PC가 오프라인입니다.").arg(name);
        request.message = QStringLiteral("Wake-on-LAN 신호를 보내 PC를 깨울 수 있습니다.");
        request.acceptText = QStringLiteral("깨우기");
        request.cancelText = QStringLiteral("닫기");
        request.onResult = [this, hostId](const QString&, bool) { handleHostOperation(hostId, QStringLiteral("wake")); };
        enqueueDialog(request);
    }
}

void SlintFrontend::openExitDialog()
{
    DialogRequest request;
    request.kind = QStringLiteral("exit");
    request.title = QStringLiteral("종료");
    request.message = QStringLiteral("실행중인 PC가 종료됩니다. 종료하시겠습니까?");
    request.acceptText = QStringLiteral("확인");
    request.cancelText = QStringLiteral("취소");
    // The checkbox starts unchecked. Its value reaches onExitDialogResult as the offline-use
    // choice, after the stream hold is ended with false. Cancelling clears closing and ends the
    // hold with true.
    request.checkBoxText =
        QStringLiteral("오프라인 연결 유지하기(체크시 원격 대상이 종료되지않습니다 주의! 시간 감소됩니다)");
    request.checkBoxChecked = 0;
    request.onResult = [this](const QString&, bool checked) {
        endStreamHold(false);
        onExitDialogResult(checked);
    };
    request.onCancel = [this] {
        closing = false;
        endStreamHold(true);
    };
    request.requested = true;
    enqueueDialog(request);
}

void SlintFrontend::openLogoutDialog(bool keepOfflineChosen)
{
    // At most one logout dialog is queued at a time; a second call while one waits does nothing.
    if (hasQueuedDialog(QStringLiteral("logout"))) {
        return;
    }
    DialogRequest request;
    request.kind = QStringLiteral("logout");
    request.title = QStringLiteral("로그아웃 및 사용종료");
    request.message = keepOfflineChosen
                          ? QStringLiteral("로그아웃 후 프로그램이 종료됩니다.\n\n'오프라인 유지'가 선택되어 있습니다.\n"
                                           "원격 PC는 종료되지 않고 유지되며,\n프로그램만 종료됩니다.\n종료 후에도 남은 시간은 "
                                           "계속 차감됩니다.\n\n로그아웃하시겠습니까?")
                          : QStringLiteral("원격이 실행 중이라면 PC와 프로그램이\n모두 종료됩니다.\n\nPC를 켜 둔 채 프로그램만 "
                                           "종료하려면\n취소 후 '오프라인 유지'를 선택하세요.\n(선택 시 남은 시간은 계속 "
                                           "차감됩니다.)\n\n로그아웃하시겠습니까?");
    request.acceptText = QStringLiteral("확인");
    request.cancelText = QStringLiteral("취소");
    request.onResult = [this, keepOfflineChosen](const QString&, bool) { onLogoutDialogResult(keepOfflineChosen); };
    request.requested = true;
    enqueueDialog(request);
}

void SlintFrontend::openQuitConfirmation()
{
    DialogRequest request;
    request.kind = QStringLiteral("quit");
    request.title = QStringLiteral("KiVo");
    request.message = QStringLiteral("종료하시겠습니까?");
    request.acceptText = QStringLiteral("예");
    request.cancelText = QStringLiteral("아니오");
    request.onResult = [this](const QString&, bool) { onQuitConfirmed(); };
    request.requested = true;
    enqueueDialog(request);
}

void SlintFrontend::openStartConfirmation()
{
    // No start prompt appears while logged out, closing, off the home page, or while any dialog is
    // presented. The same holds while a connection is busy, a room session generation is set (zero
    // or more), or a stream process runs.
    if (!loggedIn || closing || currentPage != QLatin1String("home") || dialogPresented || connectionBusy ||
        roomSessionGeneration >= 0 || isStreamProcessRunning()) {
        return;
    }
    DialogRequest request;
    request.kind = QStringLiteral("start-confirmation");
    request.title = QStringLiteral("시작 안내");
    request.message = startConfirmationText();
    request.acceptText = QStringLiteral("확인");
    request.cancelText = QStringLiteral("취소");
    request.onResult = [this](const QString&, bool) { startRequest(); };
    enqueueDialog(request);
}

void SlintFrontend::onExitDialogResult(bool checked)
{
    requestEndOfUse(QStringLiteral("user_exit"), checked);
}

void SlintFrontend::onLogoutDialogResult(bool keepOfflineChosen)
{
    requestEndOfUse(QStringLiteral("user_logout"), keepOfflineChosen);
}

// The diagnostic is reported on every call, but the end of use itself starts only once. Later
// calls return after reporting and do not change the first call's offline choice.
void SlintFrontend::requestEndOfUse(const QString& reason, bool offlineUse)
{
    networkManager.reportKivoDiagnostic(QStringLiteral("app_exit_requested"), reason, true,
                                        QVariantMap {{QStringLiteral("offlineUse"), offlineUse},
                                                     {QStringLiteral("hasActiveUseRecord"), hasActiveUseRecord}});
    if (endOfUseRequested) {
        return;
    }
    endOfUseRequested = true;
    keepOffline = offlineUse;
    startAfterCheck = false;
    // Outstanding computer requests are invalidated and polling is stopped before the assignment
    // check, so an earlier reply does not act on a session that is ending.
    networkManager.invalidateRemainingComputerRequests();
    stopAssignmentPolling();
    if (autoConnectActive) {
        stopAutoConnect(true);
    }
    checkAssignmentAndEndUse();
}

void SlintFrontend::onQuitConfirmed()
{
    networkManager.reportKivoDiagnostic(QStringLiteral("app_exit_requested"), QStringLiteral("keyboard_or_gamepad_quit"),
                                        true);
    closing = true;
    shutdown();
}

void SlintFrontend::onUpdateAvailable(const QString&, const QString& url)
{
    DialogRequest request;
    request.kind = QStringLiteral("update");
    request.title = QStringLiteral("최신버전이 있습니다 최신버전으로 업데이트 바랍니다.");
    request.message = QStringLiteral("다운로드 버튼을 눌러 업데이트를 진행하세요.");
    request.acceptText = QStringLiteral("다운로드");
    request.cancelText = QStringLiteral("닫기");
    request.onResult = [this, url](const QString&, bool) {
        // The offered link is opened only as an https address; anything else
        // (another scheme, a local file, a program) goes to the home page.
        const QUrl link(url);
        const bool secure = link.isValid() && link.scheme() == QLatin1String("https") && !link.host().isEmpty();
        if (!url.isEmpty() && !secure) {
            qWarning().noquote() << "Update link is not an https address; opening the home page instead";
        }
        openUrl(secure ? url : LauncherLinks::serviceHomePage());
    };
    enqueueDialog(request);
}

void SlintFrontend::onConnectionTestCompleted(int result, const QString& blockedPorts)
{
    clearConnectionTestLine();
    // A result of 0 means passed, a positive result means blocked, with the ports shown, and a
    // negative result means the test could not run. The busy line is cleared first in each case.
    if (result == 0) {
        showMessage(QStringLiteral("info"), QStringLiteral("연결 테스트를 통과했습니다."), QString());
    } else if (result > 0) {
        showMessage(QStringLiteral("error"), QStringLiteral("네트워크 연결이 차단되었을 수 있습니다."),
                    QStringLiteral("차단된 포트: %1").arg(blockedPorts));
    } else {
        showMessage(QStringLiteral("info"), QStringLiteral("연결 테스트를 실행할 수 없습니다."), QString());
    }
}

void SlintFrontend::onQuitAppCompleted(const QVariant& error)
{
    // An invalid variant or an empty error string is treated as success, and no dialog is shown.
    if (error.isValid() && !error.toString().isEmpty()) {
        showMessage(QStringLiteral("error"), QStringLiteral("실행 중인 앱을 종료하지 못했습니다."), error.toString());
    }
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::openUrl(const QString& url)
{
    // A failure of the opener that runs on comes back through
    // showUnopenedLink (see BrowserOpener).
    if (!QDesktopServices::openUrl(QUrl(url))) {
        qWarning().noquote() << "Unable to open URL" << url;
        showUnopenedLink(QUrl(url));
    }
}

void SlintFrontend::showUnopenedLink(const QUrl& url)
{
    const QString address = url.toString();
    DialogRequest request;
    request.kind = QStringLiteral("link");
    request.title = QStringLiteral("브라우저를 열 수 없습니다.");
    request.message = QStringLiteral("아래 주소를 복사해 브라우저에서 직접 열어주세요.");
    // The input field holds the address as text to select and copy.
    request.inputPlaceholder = address;
    request.inputText = address;
    request.acceptText = QStringLiteral("확인");
    // Every link is opened on the user's click (홈페이지 of the sign-in sheet
    // too): the answer opens at once, over the sheet.
    request.requested = true;
    enqueueDialog(request);
}
