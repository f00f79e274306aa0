// After an assignment: the reboot request and the wait for the PC to come
// back, the room-viewer session's events, the end of use (the service is
// told, with retries, before the launcher logs out) and what the window's
// close button does. Main thread.

#include "frontend/slintfrontend.h"

#include "frontend/launcherreplies.h"
#include "service/networkmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

namespace {

// pollRebootWait counts each of its calls as kRebootPollSeconds and gives up once the count
// reaches this limit: a status request goes out at 0, then at 10, 20 … 290, which makes 30
// requests, and the call that reaches 300 ends the wait.
constexpr int kRebootWaitLimitSeconds = 300;
constexpr int kRebootPollSeconds = 10;
// When this single shot fires, onAssignmentCheckTimeout acts only if endOfUseUserCheckPending is
// still set, and the end of use then goes to its retry step.
constexpr int kEndOfUseCheckTimeoutMs = 8000;
// Example: a close request accepted at 1000 ms makes one at 1200 ms (a gap of 200) do nothing,
// while one at 1300 ms is accepted.
constexpr qint64 kCloseRequestSpacingMs = 300;
constexpr char8_t kCheckingText[] = u8"현재 PC 배정을 확인하는 중...";
constexpr char8_t kAssignmentUnknown[] = u8"현재 PC 배정 정보를 확인하지 못했습니다.";
// The same kind is used to queue the message and to test hasQueuedDialog, so several refusals
// queue it only once.
constexpr char kSignInEndedKind[] = "sign-in-ended";
constexpr char8_t kSignInEndedTitle[] = u8"로그인이 만료되었습니다.";
constexpr char8_t kSignInEndedMessage[] =
    u8"인증이 만료되어 서비스가 요청을 거부했습니다.\n확인하면 이 프로그램이 종료됩니다. 다시 로그인해주세요.";

}

void SlintFrontend::requestReboot()
{
    // Any of these guards drops a second trigger, such as a room session and a stream end both
    // asking, so one POST goes out per reboot.
    if (!loggedIn || closing || rebootRequestPending || rebootWaitActive) {
        return;
    }
    qInfo() << "[Reboot] POST /api/shops/computers/reboot";
    networkManager.invalidateRemainingComputerRequests();
    // The room session and any stream are stopped before the page goes home, and both are stopped
    // before the request is sent.
    stopRoomSession();
    if (isStreamProcessRunning()) {
        stopManagedStream();
    }
    navigate(QStringLiteral("home"));
    // This is set before the POST so onRebootRequestFinished accepts the answer, and it also
    // blocks requestReboot until that answer comes.
    rebootRequestPending = true;
    setConnectionBusy(true, QStringLiteral("재부팅 요청 전송 중..."));
    networkManager.sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/reboot"), QStringLiteral("{}"));
}

void SlintFrontend::onRebootRequestFinished(bool success, const QString& data)
{
    // Without a request pending the answer is dropped.
    if (!rebootRequestPending) {
        return;
    }
    rebootRequestPending = false;
    if (success) {
        // On success the busy cover stays and only its text changes to the countdown.
        startRebootWait();
        return;
    }
    qWarning() << "[Reboot] request failed:" << data;
    // On failure the cover is lifted before the dialog, and a new requestReboot is allowed again.
    setConnectionBusy(false, QString());
    showFailDialog(QStringLiteral("재부팅 요청에 실패했습니다."),
                   QStringLiteral("네트워크/서버 상태를 확인 후 다시 시도해주세요."));
}

void SlintFrontend::startRebootWait()
{
    qInfo() << "[RebootWait] startRebootWait";
    // rebootWaitActive gates both pollRebootWait and onGetServerStatusFinished; the first status
    // request goes out at once, before the timer's first tick.
    rebootWaitActive = true;
    rebootWaitSeconds = 0;
    setConnectionBusy(true, launcher::rebootWaitText(0));
    networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/server-status"));
    rebootWaitTimer.start();
}

void SlintFrontend::pollRebootWait()
{
    if (!rebootWaitActive) {
        return;
    }
    // Example: the 29th call makes 290, which is below 300, so the busy text updates and another
    // status request goes out; the 30th call makes 300 and times out.
    rebootWaitSeconds += kRebootPollSeconds;
    if (rebootWaitSeconds < kRebootWaitLimitSeconds) {
        setConnectionBusy(true, launcher::rebootWaitText(rebootWaitSeconds));
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/server-status"));
        return;
    }
    qWarning() << "[RebootWait] timed out after 5 minutes";
    stopRebootWait();
    showFailDialog(QStringLiteral("재부팅 대기 시간이 초과되었습니다."), QStringLiteral("수동으로 다시 시도해주세요."));
}

void SlintFrontend::onGetServerStatusFinished(const QString& data)
{
    // An empty or late answer is ignored, and the next poll asks again.
    if (!rebootWaitActive || data.isEmpty()) {
        return;
    }
    if (launcher::serverBackAfterReboot(data.toUtf8())) {
        qInfo() << "[RebootWait] PC alive; starting again";
        // The wait is stopped before the new start, so a status answer that arrives afterwards
        // finds rebootWaitActive false and cannot start a second time.
        stopRebootWait();
        triggerStartFromIntro();
    }
}

void SlintFrontend::stopRebootWait()
{
    qInfo() << "[RebootWait] stopRebootWait";
    rebootWaitActive = false;
    rebootWaitSeconds = 0;
    rebootWaitTimer.stop();
    connectionBusyText = QStringLiteral("잠시만 기다려주세요...");
    setConnectionBusy(false, QString());
}

void SlintFrontend::triggerStartFromIntro()
{
    qInfo() << "[RebootWait] triggerStartFromIntro";
    navigate(QStringLiteral("home"));
    setConnectionBusy(true, QStringLiteral("원격 PC 연결 준비 중..."));
    // Only a fresh preparation raises the generation and clears the old assignment, PIN and
    // pairing attempts; a preparation already running keeps its generation, so a room session
    // started for it still matches at onHalVernRoomSessionReady.
    if (!preparingConnection) {
        preparingConnection = true;
        ++preparationGeneration;
        assignedComputerId.clear();
        autoPairPin.clear();
        autoPairAttempts = 0;
        statusDirty = true;
    }
    // Both flags are reset in either case, so the next remaining-computer answer goes through the
    // assignment again.
    preparationCompleted = false;
    assignmentActive = false;
    requestRemainingComputer(QString());
}

void SlintFrontend::onHalVernRoomSessionReady(int generation)
{
    // stopRoomSession and the end handler set roomSessionGeneration to -1, so events from a
    // stopped or replaced session are dropped here and in the two handlers below.
    if (generation != roomSessionGeneration) {
        return;
    }
    // The session is adopted only if it belongs to the current preparation, which needs an active
    // assignment; otherwise it is stopped at the end.
    if (loggedIn && !closing && isOnHomeOrRoomSession() && preparingConnection && assignmentActive
        && generation == preparationGeneration) {
        roomSessionRunning = true;
        sessionWindowActive = true;
        // windowStateTimer is restarted after each change of sessionWindowActive in this file.
        windowStateTimer.start();
        preparationCompleted = true;
        setPreparingConnection(false);
        stopAssignmentTimers();
        setConnectionBusy(false, QString());
        navigate(QStringLiteral("stream"));
        return;
    }
    stopRoomSession();
}

void SlintFrontend::onHalVernRoomRebootRequested(int generation)
{
    if (generation != roomSessionGeneration) {
        return;
    }
    // A reboot is followed only from a running session that has not already been asked to
    // reconnect.
    if (roomSessionRunning && !roomSessionReconnectRequested) {
        requestReboot();
    }
}

void SlintFrontend::onHalVernRoomSessionEnded(int generation, bool expected)
{
    if (generation != roomSessionGeneration) {
        return;
    }
    // wasRunning is read before the reset; it decides the window-state change and which failure
    // text is shown.
    const bool wasRunning = roomSessionRunning;
    roomSessionGeneration = -1;
    roomSessionRunning = false;
    if (wasRunning) {
        sessionWindowActive = false;
        windowStateTimer.start();
    }
    if (currentPage == QLatin1String("stream")) {
        navigate(QStringLiteral("home"));
    }
    // The reconnect request is read and cleared before the early return, so it cannot carry over
    // to a later session.
    const bool reconnect = roomSessionReconnectRequested;
    roomSessionReconnectRequested = false;
    statusDirty = true;
    if (!loggedIn || closing) {
        return;
    }
    // After an expected end, polling stops and the cover is lifted; only a requested reconnect
    // starts the preparation again.
    if (expected) {
        stopAssignmentPolling();
        setConnectionBusy(false, QString());
        if (reconnect) {
            triggerStartFromIntro();
        }
        return;
    }
    showRetryLaterFailure(wasRunning ? QStringLiteral("HalVern 원격 연결이 끊어졌습니다.")
                                     : QStringLiteral("HalVern 원격 연결을 시작하지 못했습니다."));
}

void SlintFrontend::stopRoomSession()
{
    roomSessionReconnectRequested = false;
    // With no session, only the reconnect request is cleared and stopHalVernRoomSession is not
    // called.
    if (roomSessionGeneration < 0) {
        return;
    }
    roomSessionGeneration = -1;
    if (roomSessionRunning) {
        sessionWindowActive = false;
        windowStateTimer.start();
    }
    roomSessionRunning = false;
    networkManager.stopHalVernRoomSession();
    if (currentPage == QLatin1String("stream")) {
        navigate(QStringLiteral("home"));
    }
    statusDirty = true;
}

void SlintFrontend::checkAssignmentAndEndUse()
{
    // After a permanent error has aborted the end of use, later calls (for example from the retry
    // timer) do nothing.
    if (endOfUseAborted) {
        return;
    }
    if (!loggedIn) {
        logout(false);
        return;
    }
    // The user is fetched first, and the timeout is armed alongside it; onAssignmentCheckTimeout
    // acts only while endOfUseUserCheckPending is still set.
    if (!userLoaded) {
        endOfUseUserCheckPending = true;
        setConnectionBusy(true, QString::fromUtf8(kCheckingText));
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
        QTimer::singleShot(kEndOfUseCheckTimeoutMs, this, &SlintFrontend::onAssignmentCheckTimeout);
        return;
    }
    // With the assignment known, endClientSession is told keepOffline; its result comes back in
    // onClientSessionEndFinished or onClientSessionEndRetrying.
    if (assignmentChecked) {
        setConnectionBusy(true, keepOffline ? QStringLiteral("오프라인 유지 설정을 확인하는 중...")
                                            : QStringLiteral("PC 사용 종료를 요청하는 중..."));
        networkManager.endClientSession(keepOffline);
        return;
    }
    setConnectionBusy(true, QString::fromUtf8(kCheckingText));
    requestAssignmentOnce();
}

void SlintFrontend::endOfUseRetryStep(const QString& message)
{
    // The retry text is shown first, then the retry timer is started.
    onClientSessionEndRetrying(message);
    endOfUseRetryTimer.start();
}

void SlintFrontend::onAssignmentCheckTimeout()
{
    if (!endOfUseUserCheckPending) {
        return;
    }
    endOfUseUserCheckPending = false;
    // The single shot fires even after an answer came, so the pending flag and the end-of-use
    // state decide whether it counts as a failure.
    if (endOfUseRequested && !endOfUseAborted) {
        endOfUseRetryStep(QString::fromUtf8(kAssignmentUnknown));
    }
}

void SlintFrontend::onClientSessionEndFinished(bool success, const QString& message)
{
    if (!endOfUseRequested || endOfUseAborted) {
        return;
    }
    if (success) {
        // logout always ends the launcher, so only a confirmed end of use leads here without a
        // dialog.
        logout(false);
    } else {
        endOfUseRetryStep(message);
    }
}

void SlintFrontend::onClientSessionEndRetrying(const QString& message)
{
    if (!endOfUseRequested || endOfUseAborted) {
        return;
    }
    qWarning() << "[ClientSession] end request failed; retrying:" << message;
    setConnectionBusy(true, keepOffline ? QStringLiteral("오프라인 유지 확인 실패. 연결을 확인하며 다시 시도합니다...")
                                        : QStringLiteral("PC 사용 종료 확인 실패. 연결을 확인하며 다시 시도합니다..."));
}

void SlintFrontend::onSessionPermanentError(const QString& reason)
{
    if (!endOfUseRequested) {
        // Outside the end of use only a refused token matters here.
        if (reason == QLatin1String("authentication")) {
            endRefusedSignIn();
        }
        return;
    }
    if (endOfUseAborted) {
        return;
    }
    // Setting endOfUseAborted makes every later end-of-use step return; the dialog's answer logs
    // out with the use kept.
    endOfUseAborted = true;
    endOfUseUserCheckPending = false;
    endOfUseRetryTimer.stop();
    setConnectionBusy(false, QString());
    showMessage(QStringLiteral("session-end-rejected"), QStringLiteral("PC 사용 종료를 확인하지 못했습니다."),
                launcher::endRejectedMessage(reason), [this] { logout(true); });
}

void SlintFrontend::endRefusedSignIn()
{
    // Nothing reaches the service with this sign-in any more, a switch of
    // the automatic connection neither.
    autoConnectSwitchPending.clear();
    // These run before the guard, so they take effect even when no dialog follows.
    autoConnectRetryTimer.stop();
    // The end of use reports a refused token itself.
    if (!loggedIn || closing || endOfUseRequested || hasQueuedDialog(QLatin1String(kSignInEndedKind))) {
        return;
    }
    qWarning() << "[Session] the service refused the sign-in's token; the sign-in ends";
    startAfterCheck = false;
    if (autoConnectActive) {
        stopAutoConnect(false);
    }
    setConnectionBusy(false, QString());
    // As for a refused end of use: either answer ends the launcher, with
    // the use reported as kept, since the service could not be told.
    showMessage(QLatin1String(kSignInEndedKind), QString::fromUtf8(kSignInEndedTitle),
                QString::fromUtf8(kSignInEndedMessage), [this] { logout(true); });
}

void SlintFrontend::handleCloseRequest()
{
    if (closing || endOfUseRequested) {
        return;
    }
    if (hasQueuedDialog(QStringLiteral("exit")) || hasQueuedDialog(QStringLiteral("logout"))
        || hasQueuedDialog(QStringLiteral("quit"))) {
        return;
    }
    // closeRequestClock can replace the wall clock; when it is unset, the current epoch
    // milliseconds are used.
    const qint64 now = closeRequestClock ? closeRequestClock() : QDateTime::currentMSecsSinceEpoch();
    if (now - lastCloseRequestMs < kCloseRequestSpacingMs) {
        return;
    }
    lastCloseRequestMs = now;
    // When signed in, on the apps page, with a stream child running or with an active use record,
    // the exit question is asked; otherwise only a plain quit confirmation is shown.
    if (loggedIn || currentPage == QLatin1String("apps") || isStreamProcessRunning() || hasActiveUseRecord) {
        // The question is answered before the stream may cover the window
        // (a stream child running, this is the exit question).
        holdStreamForQuestion();
        openExitDialog();
    } else {
        openQuitConfirmation();
    }
}
