// Assignment, queue and auto-connect: the checks before a start, the
// assignment request and its reply, the queue with automatic connection and
// its polling, the preparation timeout and the failure routines of this
// stage. Every request goes through the rental service client; its replies
// arrive as its signals. Main thread.

#include "frontend/slintfrontend.h"

#include "backend/computermanager.h"
#include "frontend/launcherreplies.h"
#include "service/networkmanager.h"

#include <QDebug>
#include <QTimer>

namespace {

// Starts a rental session and handles every reply in that path. startRequest only passes its gates
// once the user record and the assignment check are both done; until then it runs the missing
// check, and onClientSessionAssignmentFinished calls startRequest again. The remain reply then
// either takes a computer (address pairing or a room session), lets assignmentStepTimer ask again,
// or puts the user in the queue, where auto-connect polls "assigned" and "queue-position" until
// the remain request is sent again. The flags preparingConnection, assignmentActive and
// autoConnectActive, plus preparationGeneration, decide which late replies still count.
// stopAutoConnect and stopAssignmentPolling are the shared teardown, and the auto-connect switch
// POSTs go out one at a time.
constexpr char kRemainPath[] = "/api/shops/computers/remain";
constexpr char8_t kDefaultBusyText[] = u8"잠시만 기다려주세요...";
constexpr char8_t kCheckingText[] = u8"현재 PC 배정을 확인하는 중...";
constexpr char8_t kCheckFailedTitle[] = u8"PC 배정 정보를 확인하지 못했습니다.";
constexpr char8_t kCheckFailedMessage[] = u8"연결을 확인한 후 다시 시작해주세요.";
// If the user record has not loaded within 8000 ms of a start, onStartCheckTimeout reports the
// check as failed.
constexpr int kStartCheckTimeoutMs = 8000;
constexpr char8_t kServiceGoneText[] = u8"서비스에 연결할 수 없습니다. 다시 연결하는 중입니다...";
constexpr char kAutoConnectOnPath[] = "/api/users/queue/auto-connect";
constexpr char kAutoConnectOffPath[] = "/api/users/queue/disable-auto-connect";

// The service got no request: nothing answered, or it failed on its side.
bool serviceMissedIt(ServiceFailure failure)
{
    // Refused and SignInRefused are left out: the service received those requests and answered
    // them, so callers do not send them again.
    return failure == ServiceFailure::Unreachable || failure == ServiceFailure::TimedOut
           || failure == ServiceFailure::ServerError;
}

}

void SlintFrontend::leavePreparingInline()
{
    // Does nothing unless a preparation is running. Raising preparationGeneration leaves it
    // unequal to the generation already handed to addNewHostManually or to a room session for the
    // attempt being dropped.
    if (preparingConnection) {
        preparingConnection = false;
        ++preparationGeneration;
        assignmentStepTimer.stop();
        preparationTimeoutTimer.stop();
        statusDirty = true;
    }
}

void SlintFrontend::startRequest()
{
    // Silently ignored unless the user is signed in on the home page, nothing is busy, no room
    // session has a generation (>= 0) and no stream process runs.
    if (!loggedIn || closing || endOfUseRequested || currentPage != QLatin1String("home") || connectionBusy
        || roomSessionGeneration >= 0 || isStreamProcessRunning()) {
        return;
    }
    if (autoConnectActive) {
        showFailDialog(QStringLiteral("이미 자동 접속 대기 중입니다."), QStringLiteral("배정될 때까지 기다려주세요."));
        return;
    }
    if (preparingConnection) {
        qInfo() << "Pairing already in progress, ignoring start request";
        showFailDialog(QStringLiteral("이미 연결 중입니다. 반복시 아예 종료 후 다시 시도 부탁드립니다."),
                       QStringLiteral("잠시만 기다려주세요."));
        return;
    }
    // This is the fast path once both checks are done. beginNewClientSession has to come before
    // requestRemainingComputer, because the endpoint takes the client session id at the moment it
    // is built.
    if (userLoaded && assignmentChecked) {
        networkManager.beginNewClientSession();
        navigate(QStringLiteral("home"));
        setConnectionBusy(true, QString());
        setPreparingConnection(true);
        preparationCompleted = false;
        assignmentActive = false;
        requestRemainingComputer(QLatin1String(kRemainPath));
        return;
    }
    // startAfterCheck tells onClientSessionAssignmentFinished to run startRequest again when the
    // check succeeds. Meanwhile the busy overlay shows the checking text.
    startAfterCheck = true;
    setConnectionBusy(true, QString::fromUtf8(kCheckingText));
    if (userLoaded) {
        requestAssignmentOnce();
        return;
    }
    // The user record is fetched here; its reply is handled elsewhere. The single-shot timer only
    // reports a failure if the user is still not loaded when it fires.
    networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    QTimer::singleShot(kStartCheckTimeoutMs, this, &SlintFrontend::onStartCheckTimeout);
}

void SlintFrontend::onStartCheckTimeout()
{
    // The timer is a no-op when the user loaded in time, when the start was already consumed, or
    // when end-of-use has begun.
    if (startAfterCheck && !userLoaded && !endOfUseRequested) {
        startAfterCheck = false;
        showFailDialog(QString::fromUtf8(kCheckFailedTitle), QString::fromUtf8(kCheckFailedMessage));
    }
}

void SlintFrontend::requestAssignmentOnce()
{
    // At most one check is in flight at a time, and none is sent after a check has succeeded while
    // assignmentChecked stays true.
    if (assignmentCheckPending || assignmentChecked || !loggedIn) {
        return;
    }
    assignmentCheckPending = true;
    networkManager.requestClientSessionAssignment();
}

void SlintFrontend::onClientSessionAssignmentFinished(bool success)
{
    // The result is stored before the early returns, so later starts see it even when this reply
    // is otherwise discarded. Once end-of-use has been aborted, the reply is dropped.
    assignmentCheckPending = false;
    assignmentChecked = success;
    if (endOfUseAborted) {
        return;
    }
    if (endOfUseRequested) {
        if (success) {
            checkAssignmentAndEndUse();
        } else {
            onClientSessionEndRetrying(QStringLiteral("현재 PC 배정 정보를 확인하지 못했습니다."));
            endOfUseRetryTimer.start();
        }
        return;
    }
    // Only a start that was waiting uses this reply. Clearing the busy state first matters,
    // because startRequest returns at once while connectionBusy is set.
    if (!startAfterCheck) {
        return;
    }
    startAfterCheck = false;
    setConnectionBusy(false, QString());
    if (success) {
        startRequest();
    } else {
        showFailDialog(QString::fromUtf8(kCheckFailedTitle), QString::fromUtf8(kCheckFailedMessage));
    }
}

void SlintFrontend::requestRemainingComputer(const QString& path)
{
    // Stopping the step timer keeps a pending step from sending a second request. The deadline
    // starts only if it is not already running, so steps and re-registrations within one
    // preparation share a single deadline.
    assignmentStepTimer.stop();
    if (!preparationTimeoutTimer.isActive()) {
        preparationTimeoutTimer.start();
    }
    // Each query key is added only once. "/api/shops/computers/remain" becomes
    // ".../remain?assignmentRetry=true&clientSessionId=<id>". Passing that string back in from the
    // step timer leaves it unchanged.
    remainEndpoint = path.isEmpty() ? QLatin1String(kRemainPath) : path;
    if (!remainEndpoint.contains(QLatin1String("assignmentRetry="))) {
        remainEndpoint += (remainEndpoint.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'));
        remainEndpoint += QLatin1String("assignmentRetry=true");
    }
    if (!remainEndpoint.contains(QLatin1String("clientSessionId="))) {
        remainEndpoint += (remainEndpoint.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'));
        remainEndpoint += QLatin1String("clientSessionId=") + networkManager.clientSessionId();
    }
    networkManager.sendAuthenticatedRequestGet(remainEndpoint);
    statusDirty = true;
}

void SlintFrontend::onGetComputerFinished(const QString& data)
{
    // Drops replies that arrive after sign-out, close, leaving the page, or the end of
    // preparation. It also drops any reply after a computer was taken, so a second Assigned reply
    // cannot add the host twice.
    if (!loggedIn || closing || !isOnHomeOrRoomSession() || !preparingConnection || assignmentActive) {
        return;
    }
    assignmentStepTimer.stop();
    const launcher::RemainReply reply = launcher::readRemainReply(data.toUtf8());
    using Kind = launcher::RemainReply::Kind;
    switch (reply.kind) {
    case Kind::Unreadable:
        qWarning() << "Failed to parse the computer assignment response";
        showPreparationFailure(QStringLiteral("컴퓨터 배정 응답을 확인하지 못했습니다."));
        return;
    case Kind::Assigned:
        takeAssignment(reply);
        return;
    // The service is still choosing a computer. Queue and retry timers stop, and
    // assignmentStepTimer sends the same endpoint again while the preparation deadline keeps
    // running.
    case Kind::Assigning:
        assignedPollingTimer.stop();
        remainRetryTimer.stop();
        setConnectionBusy(true, QStringLiteral("연결 준비 중입니다. 잠시만 기다려주세요..."));
        assignmentStepTimer.start();
        return;
    // The deadline stops. Without auto-connect the attempt ends with a dialog; with it, the wait
    // stays and remainRetryTimer asks again.
    case Kind::Restarting:
        preparationTimeoutTimer.stop();
        if (!autoConnectActive) {
            stopAssignmentPolling();
            setConnectionBusy(false, QString());
            showFailDialog(QStringLiteral("PC가 재시작 중입니다."), QStringLiteral("잠시 후 다시 시도해주세요."));
        } else {
            setConnectionBusy(true, QStringLiteral("PC 재시작 중... 잠시 후 재시도합니다."));
            remainRetryTimer.start();
        }
        return;
    // The computer id goes back to "0". During auto-connect a reported position of 0 keeps the
    // last known position. Otherwise the user gets the queue dialog.
    case Kind::Queue:
        preparationTimeoutTimer.stop();
        networkManager.setComputerId(QStringLiteral("0"));
        if (autoConnectActive) {
            if (reply.position != 0) {
                queuePosition = reply.position;
            }
            queueCount = reply.count;
            startAssignedPolling();
        } else {
            offerQueue(reply.count, reply.position);
        }
        return;
    // The service's own message is shown. When it is empty, showPreparationFailure uses its
    // generic title.
    case Kind::Other:
        showPreparationFailure(reply.message);
        return;
    }
}

void SlintFrontend::takeAssignment(const launcher::RemainReply& reply)
{
    // Set first so the guard in onGetComputerFinished ignores any further remain replies. If
    // auto-connect was waiting, the wait ends here: an unsent switch-on is dropped and no
    // switch-off is sent.
    assignmentActive = true;
    if (autoConnectActive) {
        autoConnectActive = false;
        dropAutoConnectSwitchOn();
        assignedPollingTimer.stop();
        remainRetryTimer.stop();
        connectionBusyText = QString::fromUtf8(kDefaultBusyText);
    }
    // A room assignment must pass validation. With a room viewer present, the room session takes
    // this preparation's generation. A failed start sets the generation back to -1 so
    // startRequest's gate opens again. Without a viewer the code falls through to address pairing,
    // but only if the address is usable.
    if (reply.room) {
        if (!reply.roomValid || !networkManager.isHalVernRoomAssignmentValid(reply.computerId, reply.roomHostId)) {
            showRetryLaterFailure(QStringLiteral("HalVern 원격 연결 정보를 확인하지 못했습니다."));
            return;
        }
        if (networkManager.hasHalVernRoomViewer()) {
            roomSessionGeneration = preparationGeneration;
            networkManager.setComputerId(reply.computerId);
            networkManager.setClientSessionRecordId(reply.recordId);
            hasActiveUseRecord = true;
            setConnectionBusy(true, QStringLiteral("HalVern 원격 연결 준비 중..."));
            if (!networkManager.startHalVernRoomSession(reply.computerId, reply.roomHostId, roomSessionGeneration)) {
                roomSessionGeneration = -1;
                showRetryLaterFailure(QStringLiteral("HalVern 원격 연결을 시작하지 못했습니다."));
            }
            return;
        }
        if (!reply.addressUsable) {
            showRetryLaterFailure(QStringLiteral("HalVern 원격 연결을 시작하지 못했습니다."));
            return;
        }
    }
    // Normal path: the computer and record ids are stored before the host is added under the
    // current preparation generation.
    qInfo() << "Computer assigned:" << reply.address;
    networkManager.setComputerId(reply.computerId);
    networkManager.setClientSessionRecordId(reply.recordId);
    hasActiveUseRecord = true;
    // The assigned PC pairs next through the PIN the service has the PC
    // enter: one that shows another certificate than its pinned one (its
    // host program started anew) is paired again, and only that pairing
    // replaces the pin.
    computerManager->addNewHostManually(reply.address, preparationGeneration,
                                        ComputerManager::PinMismatch::AddUnpaired);
}

void SlintFrontend::offerQueue(int count, int position)
{
    // Preparation ends, so late remain replies are ignored, and the busy overlay is cleared so the
    // dialog can be used. The auto-connect box starts unchecked.
    queuePosition = position;
    queueCount = count;
    setPreparingConnection(false);
    preparationCompleted = false;
    autoPairPin.clear();
    setConnectionBusy(false, QString());

    DialogRequest request;
    request.kind = QStringLiteral("queue");
    request.title = QStringLiteral("대기열");
    request.message = launcher::queueMessage(count, position);
    request.acceptText = QStringLiteral("확인");
    request.checkBoxText = QStringLiteral("자동 접속 (배정되면 SMS 없이 자동으로 연결됩니다)");
    request.checkBoxChecked = 0;
    // The flag is set before polling starts, because the poll handlers return early without it.
    // Declining only logs, and the user waits for an SMS.
    request.onResult = [this](const QString&, bool checked) {
        if (checked) {
            qInfo() << "[AutoConnect] enabled - POST /users/queue/auto-connect";
            autoConnectActive = true;
            sendAutoConnectSwitch(QLatin1String(kAutoConnectOnPath));
            startAssignedPolling();
        } else {
            qInfo() << "[AutoConnect] accepted without auto-connect - SMS wait mode";
        }
    };
    enqueueDialog(request);
}

void SlintFrontend::onGetComputerFailed(const QString& data)
{
    // For example, a start's own request refused with 403 and a message "X" shows "X". The same
    // 403 with an empty body ends the sign-in. While auto-connect is on, any SignInRefused ends
    // the sign-in.
    const QString message = launcher::readFailureMessage(data.toUtf8());
    // A refused token ends the sign-in. The queue wait's request ends it
    // whatever the body says; a start's own request may be refused by the
    // service with its reason (403 and a message), which is shown instead.
    const bool signInRefused = networkManager.lastRemainFailure() == ServiceFailure::SignInRefused
                               && (autoConnectActive || message.isEmpty());
    // During auto-connect, a failure with no message keeps the wait going and retries through
    // remainRetryTimer. The "service gone" text appears only when the service missed the request.
    // A message or a refused sign-in ends the wait without sending a switch-off.
    if (autoConnectActive) {
        if (message.isEmpty() && !signInRefused) {
            qWarning() << "[AutoConnect] remain failed; retrying in 5 seconds";
            if (serviceMissedIt(networkManager.lastRemainFailure())) {
                setConnectionBusy(true, QString::fromUtf8(kServiceGoneText));
            }
            remainRetryTimer.start();
            return;
        }
        stopAutoConnect(false);
    }
    preparationTimeoutTimer.stop();
    setConnectionBusy(false, QString());
    networkManager.setComputerId(QStringLiteral("0"));
    if (isOnHomeOrRoomSession()) {
        leavePreparingInline();
        preparationCompleted = false;
        assignmentActive = false;
        autoPairPin.clear();
    }
    if (signInRefused) {
        endRefusedSignIn();
        return;
    }
    // "No computer" is the service's refusal; a service that cannot be
    // reached or fails is said to be so.
    const QString reason = serviceFailureMessage(networkManager.lastRemainFailure());
    // Dialog choice: an empty message with a known failure reason shows that reason. An empty
    // message with no reason shows the no-computer text. Otherwise the service message becomes the
    // title.
    if (message.isEmpty() && !reason.isEmpty()) {
        showFailDialog(QStringLiteral("컴퓨터 배정 요청에 실패했습니다."), reason);
    } else if (message.isEmpty()) {
        showFailDialog(QStringLiteral("컴퓨터가 없습니다."),
                       QStringLiteral("남은 컴퓨터가 없어 대기하셔야합니다 대기 인원 -명입니다."));
    } else {
        showFailDialog(message, QString());
    }
}

void SlintFrontend::startAssignedPolling()
{
    // The interval comes from the queue position. Each call restarts the timer, so a new position
    // changes the pace at once and replaces any interval set by
    // pollQueueAgainWhenTheServiceAnswers.
    const int interval = launcher::assignedPollIntervalMs(queuePosition);
    assignedPollingTimer.setInterval(interval);
    assignedPollingTimer.start();
    setConnectionBusy(true, launcher::queueWaitText(queuePosition));
    qInfo() << "[AutoConnect] startAssignedPolling: position=" << queuePosition << "interval=" << interval;
}

void SlintFrontend::onAssignedPollTimer()
{
    // A tick that comes after auto-connect has ended, or after sign-out, only logs.
    if (autoConnectActive && loggedIn) {
        qInfo() << "[AutoConnect] GET /users/computer/assigned";
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/computer/assigned"));
    } else {
        qInfo() << "[AutoConnect] assignedPollingTimer: skip";
    }
}

void SlintFrontend::enterPreparingForNewRequest()
{
    // Preparing is entered again only on the home or room page. The remain request always goes out
    // with the default path, so both query keys are rebuilt with the current client session id.
    if (isOnHomeOrRoomSession()) {
        setPreparingConnection(true);
        preparationCompleted = false;
        assignmentActive = false;
    }
    requestRemainingComputer(QString());
}

void SlintFrontend::onGetAssignedFinished(const QString& data)
{
    // Poll chain: assigned, then queue-position, then startAssignedPolling. Replies that arrive
    // after auto-connect stopped are ignored, and an empty body means the request failed.
    if (!autoConnectActive) {
        return;
    }
    if (data.isEmpty()) {
        pollQueueAgainWhenTheServiceAnswers();
        return;
    }
    const launcher::AssignedPoll poll = launcher::readAssignedPoll(data.toUtf8());
    // For an unreadable reply, polling resumes at the position-based pace without asking for the
    // position.
    if (!poll.readable) {
        startAssignedPolling();
        return;
    }
    if (poll.assigned) {
        qInfo() << "[AutoConnect] assigned=true; requesting /shops/computers/remain";
        setConnectionBusy(true, QStringLiteral("컴퓨터가 배정되었습니다. 연결 준비 중..."));
        enterPreparingForNewRequest();
        return;
    }
    // Not assigned yet, so the next step asks for the position. That reply restarts polling.
    networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/shops/queue-position"));
}

void SlintFrontend::onGetQueuePositionFinished(const QString& data)
{
    if (!autoConnectActive) {
        return;
    }
    if (data.isEmpty()) {
        pollQueueAgainWhenTheServiceAnswers();
        return;
    }
    const launcher::QueuePosition reply = launcher::readQueuePosition(data.toUtf8());
    // A position of 0 or less is taken to mean the user has left the queue, so the user registers
    // again through the remain request. An unusable reply keeps the stored values and polls again.
    if (reply.usable) {
        if (reply.hasCount) {
            queueCount = reply.count;
        }
        if (reply.hasPosition && reply.position <= 0) {
            qWarning() << "[AutoConnect] position=0; registering again through /computers/remain";
            enterPreparingForNewRequest();
            return;
        }
        if (reply.hasPosition) {
            queuePosition = reply.position;
        }
    }
    startAssignedPolling();
}

void SlintFrontend::pollQueueAgainWhenTheServiceAnswers()
{
    // The request failed (no reply body): the wait is not going on as the
    // queue text would say. The queue text comes back with the next answer.
    qWarning() << "[AutoConnect] the service did not answer; asking again in"
               << autoConnectRetryTimer.interval() << "ms";
    // The poll timer borrows the auto-connect retry interval until the next answer. The next
    // startAssignedPolling call brings back the position-based interval.
    assignedPollingTimer.setInterval(autoConnectRetryTimer.interval());
    assignedPollingTimer.start();
    setConnectionBusy(true, QString::fromUtf8(kServiceGoneText));
}

void SlintFrontend::sendAutoConnectSwitch(const QString& path)
{
    // The newest path is always recorded as pending, and only one POST is in flight. Suppose
    // switch-on is in flight and switch-off is then asked for: switch-off waits, and the reply to
    // switch-on sends it. Stopping the retry timer cancels any scheduled resend of an older
    // switch.
    autoConnectSwitchPending = path;
    autoConnectRetryTimer.stop();
    if (autoConnectSwitchInFlight) {
        return;
    }
    autoConnectSwitchInFlight = true;
    networkManager.sendAuthenticatedRequestPost(path, QStringLiteral("{}"));
}

void SlintFrontend::onQueueSwitchFinished(const QString& path, ServiceFailure failure, const QString& body)
{
    // Cleared first so any switch sent from here is allowed out.
    autoConnectSwitchInFlight = false;
    if (failure == ServiceFailure::SignInRefused) {
        // No switch reaches the service with this sign-in any more.
        endRefusedSignIn();
        return;
    }
    if (autoConnectSwitchPending.isEmpty()) {
        return;
    }
    // A newer switch waited for this one; the reply to the older one
    // changes nothing.
    if (!path.endsWith(autoConnectSwitchPending)) {
        if (loggedIn && !closing) {
            sendAutoConnectSwitch(autoConnectSwitchPending);
        }
        return;
    }
    // The pending path stays set, so the retry timer can send it again.
    if (serviceMissedIt(failure) && loggedIn && !closing) {
        qWarning().noquote() << "[AutoConnect]" << autoConnectSwitchPending
                             << "did not reach the service; sending it again in"
                             << autoConnectRetryTimer.interval() << "ms";
        autoConnectRetryTimer.start();
        return;
    }
    // Any other outcome settles the switch. Only a refused switch-off asks the user to act; a
    // refused switch-on is dropped without a word.
    const bool turnedOff = autoConnectSwitchPending == QLatin1String(kAutoConnectOffPath);
    autoConnectSwitchPending.clear();
    if (failure == ServiceFailure::Refused && turnedOff && loggedIn && !closing) {
        offerCancelAgain(launcher::readFailureMessage(body.toUtf8()));
    }
}

void SlintFrontend::offerCancelAgain(const QString& serviceMessage)
{
    // Refused: the service may keep the user in its automatic queue. The
    // wait's overlay went with the cancel; the answer sends it again.
    DialogRequest request;
    request.kind = QStringLiteral("error");
    request.title = QStringLiteral("자동 접속 취소가 처리되지 않았습니다.");
    // The service's reason comes first when there is one, followed by the warning that an
    // automatic connection may still happen.
    request.message = serviceMessage.isEmpty()
                          ? QStringLiteral("서비스가 요청을 거부했습니다. 배정되면 자동으로 연결될 수 있습니다.")
                          : serviceMessage + QStringLiteral("\n배정되면 자동으로 연결될 수 있습니다.");
    request.acceptText = QStringLiteral("다시 시도");
    request.cancelText = QStringLiteral("닫기");
    // The lambda ignores both of its arguments, so every result it receives sends the switch-off
    // again while the user is signed in.
    request.onResult = [this](const QString&, bool) {
        if (loggedIn && !closing) {
            qInfo() << "[AutoConnect] the user sends the refused cancel again";
            sendAutoConnectSwitch(QLatin1String(kAutoConnectOffPath));
        }
    };
    enqueueDialog(request);
}

void SlintFrontend::dropAutoConnectSwitchOn()
{
    // The wait the switch-on belongs to has ended: one the service has not
    // got is not sent any more (one on its way cannot be called back). A
    // switch-off stays until the service has it.
    if (autoConnectSwitchPending == QLatin1String(kAutoConnectOnPath)) {
        qInfo() << "[AutoConnect] the wait ended; the switch-on the service missed is dropped";
        autoConnectSwitchPending.clear();
        autoConnectRetryTimer.stop();
    }
}

void SlintFrontend::onRemainRetryTimer()
{
    // Asks again with the default path after a restart or a failed request during the wait.
    if (autoConnectActive && loggedIn) {
        qInfo() << "[AutoConnect] remainRetryTimer: GET /shops/computers/remain";
        requestRemainingComputer(QString());
    }
}

void SlintFrontend::onAssignmentStepTimer()
{
    // Uses the same guard as onGetComputerFinished, so a step that fires after the attempt ended
    // or after an assignment does nothing. It reuses remainEndpoint as built, client session id
    // included.
    if (loggedIn && !closing && isOnHomeOrRoomSession() && preparingConnection && !assignmentActive) {
        requestRemainingComputer(remainEndpoint);
    }
}

void SlintFrontend::stopAutoConnect(bool disableOnServer)
{
    qInfo() << "[AutoConnect] stopAutoConnect: disableOnServer=" << disableOnServer;
    // This is called before any flag is cleared. Every caller in this file passes false, so the
    // switch-off is sent only by callers elsewhere.
    networkManager.invalidateRemainingComputerRequests();
    stopAssignmentPolling();
    autoConnectActive = false;
    assignedPollingTimer.stop();
    remainRetryTimer.stop();
    connectionBusyText = QString::fromUtf8(kDefaultBusyText);
    dropAutoConnectSwitchOn();
    if (disableOnServer) {
        sendAutoConnectSwitch(QLatin1String(kAutoConnectOffPath));
    }
    statusDirty = true;
}

void SlintFrontend::stopAssignmentPolling()
{
    // This also stops any room session. Preparation state is reset only on the home or room page.
    assignmentStepTimer.stop();
    preparationTimeoutTimer.stop();
    stopRoomSession();
    if (isOnHomeOrRoomSession()) {
        leavePreparingInline();
        preparationCompleted = false;
        assignmentActive = false;
        autoPairPin.clear();
    }
}

void SlintFrontend::stopAssignmentTimers()
{
    // Unlike stopAssignmentPolling, this leaves the preparation flags and any room session
    // untouched.
    assignmentStepTimer.stop();
    preparationTimeoutTimer.stop();
    statusDirty = true;
}

void SlintFrontend::onConnectionPreparationTimeout(bool showDialog)
{
    // If nothing is being prepared, because the page changed or a room session is already running,
    // only the timer stops. Otherwise everything stops without a switch-off, and the dialog is
    // optional.
    const bool preparingHere = isOnHomeOrRoomSession() && preparingConnection;
    const bool roomStarting = roomSessionGeneration >= 0 && !roomSessionRunning;
    if (!preparingHere && !roomStarting) {
        preparationTimeoutTimer.stop();
        statusDirty = true;
        return;
    }
    stopAutoConnect(false);
    setConnectionBusy(false, QString());
    if (showDialog) {
        showFailDialog(QStringLiteral("연결 준비 시간이 초과되었습니다."),
                       QStringLiteral("로그아웃 후 다시 로그인하여 재시도해주세요."));
    }
}

void SlintFrontend::showRetryLaterFailure(const QString& title)
{
    // The computer id is kept, unlike in showPreparationFailure, which sets it back to "0".
    stopAutoConnect(false);
    setConnectionBusy(false, QString());
    showFailDialog(title, QStringLiteral("잠시 후 다시 시도해주세요."));
}

void SlintFrontend::showPreparationFailure(const QString& message)
{
    stopAutoConnect(false);
    setConnectionBusy(false, QString());
    networkManager.setComputerId(QStringLiteral("0"));
    showFailDialog(message.isEmpty() ? QStringLiteral("컴퓨터 연결 준비에 실패했습니다.") : message,
                   QStringLiteral("로그아웃 후 다시 로그인하여 재시도해주세요."));
}

void SlintFrontend::showConnectionError(const QString& title, const QString& message)
{
    // Resets only the preparation state and assignedComputerId. Auto-connect and its timers are
    // not stopped. The message goes through showMessage with the "error" kind instead of
    // showFailDialog.
    leavePreparingInline();
    preparationCompleted = false;
    assignmentActive = false;
    assignedComputerId.clear();
    autoPairPin.clear();
    setConnectionBusy(false, QString());
    showMessage(QStringLiteral("error"), title,
                message.isEmpty() ? QStringLiteral("시작하기를 눌러 다시 연결할 수 있습니다.") : message);
}
