// The end of the managed stream child (diagnostic, the launcher's window back,
// then a reboot, a restart, a dialog or nothing), the relay of the child's
// virtual-USB phase, and the remaining time and notifications passed to the
// running child. Main thread.

#include "frontend/slintfrontend.h"

#include "backend/computermanager.h"
#include "frontend/managedstreamprotocol.h"
#include "frontend/streamenddecision.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"

#include <QDebug>
#include <QProcess>

namespace P = ManagedStreamProtocol;

namespace {

// All USB failure dialogs in this file share this kind and title.
const QString kUsbErrorKind = QStringLiteral("usb-error");
const QString kUsbErrorTitle = QStringLiteral("USB 오류");

}

void SlintFrontend::onStreamFinished(int exitCode, bool crashed)
{
    // A last error line or marker still in the pipe counts before the end.
    if (streamProcess) {
        readStreamProcessOutput();
    }
    // streamProcess is cleared first, so the process's own signal handlers, which compare against
    // it, drop anything the ended child still emits; deleteLater is used because this may run
    // inside that process's finished signal.
    if (QProcess* ended = streamProcess.data()) {
        streamProcess = nullptr;
        // Its snapshot directory goes with it.
        ended->deleteLater();
    }
    launchInProgress = false;

    // The facts are captured before the flags are reset below, because StreamEnd::decide reads
    // them only later.
    StreamEnd::Facts facts;
    facts.exitCode = exitCode;
    facts.crashed = crashed;
    facts.stopRequested = streamStopRequested;
    facts.reconnectRequested = streamReconnectRequested;
    // The reboot is also checked against the active assignment at the end, not only at the marker,
    // so an assignment that has since changed cancels it.
    facts.rebootAtEnd = streamRebootRequested && !streamReconnectRequested && !streamStopRequested
                        && matchesActiveAssignment(streamHost);
    facts.wasReady = streamReady;
    facts.wasUsbPhase = usbSessionActive;
    facts.hadUsbState = usbStateReceived;
    facts.loggedIn = loggedIn;
    facts.usbError = usbErrorText;
    facts.streamError = streamErrorMessage;
    // It is cleared so the next child's end does not report this error again.
    streamErrorMessage.clear();

    resetUsbState();
    streamStopRequested = false;
    streamReady = false;
    streamReconnecting = false;
    hideWindowWhenStreamShows = false;
    streamReconnectRequested = false;
    streamRebootRequested = false;
    streamStopWhileStarting = false;
    sessionWindowActive = false;
    setBusyMessage(QString(), false);

    // The child may have saved a preference (the mouse mode of its key
    // combination); the launcher's copy takes it before it saves again.
    // Every change of the launcher's own was saved when it was made.
    preferences->reload();
    settingsDirty = true;

    // The diagnostic is reported even while closing, before that branch returns.
    const StreamEnd::Diagnostic diagnostic = StreamEnd::diagnostic(exitCode, crashed, facts.wasReady);
    networkManager.reportKivoDiagnostic(diagnostic.code, diagnostic.reason, diagnostic.expected, diagnostic.details);

    // While closing, the window, page and dialog work is skipped; shutdown runs here only if one
    // was requested.
    if (closing) {
        if (shutdownRequested) {
            shutdown();
        }
        return;
    }

    if (ui->window) {
        const kivo_ui::Component& window = ui->window->window();
        // The window comes back whether it was hidden for the stream or became invisible some
        // other way.
        if (windowHiddenForStream || !window.isVisible()) {
            windowHiddenForStream = false;
            window.show();
        }
    }
    pollWindowState();
    // Host polling, which startManagedStream stops, resumes here.
    if (!hostPollingActive) {
        computerManager->startPolling();
        hostPollingActive = true;
    }

    // std::exchange empties the saved place whichever branch follows, so the next stream saves its
    // own.
    const std::string keysPlace = std::exchange(ui->keysPlaceBeforeStream, std::string());
    if (currentPage == QLatin1String("stream") || currentPage == QLatin1String("usb")) {
        // The window's keys-back after the page change returns the keys to
        // the control that started the stream.
        ui->keysPlaceBeforeCover = keysPlace;
        navigate(appModel ? QStringLiteral("apps") : QStringLiteral("home"));
    }
    networkManager.reportWindowState(mainWindowVisible, sessionWindowActive);
    // While signed in, the user is fetched again after each stream end.
    if (loggedIn) {
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    }

    const StreamEnd::Decision decision = StreamEnd::decide(facts);
    switch (decision.next) {
    case StreamEnd::Next::Reboot:
        requestReboot();
        return;
    case StreamEnd::Next::Reconnect:
        // The restart reuses streamHost, streamApp and streamUsesVirtualUsb, which this handler
        // does not clear.
        startManagedStream(streamHost, streamApp, streamUsesVirtualUsb);
        return;
    case StreamEnd::Next::Dialog:
        showMessage(decision.kind, decision.title, decision.message);
        break;
    case StreamEnd::Next::RebootConfirm: {
        DialogRequest request;
        request.kind = decision.kind;
        request.title = decision.title;
        request.message = decision.message;
        request.acceptText = QStringLiteral("예");
        request.cancelText = QStringLiteral("아니오");
        request.onResult = [this](const QString&, bool) { requestReboot(); };
        enqueueDialog(request);
        break;
    }
    case StreamEnd::Next::Nothing:
        break;
    }
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::resetUsbState()
{
    usbSessionActive = false;
    usbStateReceived = false;
    usbOperationPending = false;
    usbStartPending = false;
    usbReady = false;
    usbStatusText.clear();
    usbErrorText.clear();
    usbDevices.clear();
    usbOperationTimer.stop();
    statusDirty = true;
    // The USB page is marked for redraw only when it is the page shown.
    if (currentPage == QLatin1String("usb")) {
        pageDirty = true;
    }
}

void SlintFrontend::applyStreamUsbState(const QByteArray& payload)
{
    // States that arrive outside a virtual-USB phase are ignored.
    if (!usbSessionActive) {
        return;
    }
    const std::optional<P::UsbState> state = P::parseUsbState(payload);
    if (!state) {
        qWarning() << "Ignoring malformed USB state from the stream process";
        return;
    }
    QList<UsbDeviceEntry> devices;
    for (const P::UsbDevice& device : state->devices) {
        devices.append({device.busid, device.product, device.connected});
    }
    usbDevices = devices;
    usbStatusText = state->status;
    usbReady = state->ready;
    usbStateReceived = true;
    // Any state ends a pending device operation, but a pending start ends only on a state with an
    // error; otherwise its timer runs until the UsbStarted marker resets the USB state.
    usbOperationPending = false;

    if (usbStartPending && !state->error.isEmpty()) {
        usbStartPending = false;
    }
    if (!usbStartPending) {
        usbOperationTimer.stop();
    }
    // The same error shows again only after a state without it.
    if (!state->error.isEmpty() && state->error != usbErrorText) {
        showMessage(kUsbErrorKind, kUsbErrorTitle, state->error);
    }
    usbErrorText = state->error;
    statusDirty = true;
    pageDirty = true;
}

bool SlintFrontend::usbRequestAllowed() const
{
    // One operation at a time: nothing is sent until the first state has arrived and the previous
    // command or start has been answered or has timed out.
    return usbSessionActive && isStreamProcessRunning() && usbStateReceived && !usbOperationPending
           && !usbStartPending;
}

void SlintFrontend::sendUsbCommand(const QString& type, const QString& busid)
{
    if (!usbRequestAllowed()) {
        return;
    }
    // If the write fails, no pending flag is set, so the user can try again at once.
    if (!sendToStreamProcess(P::compactJson(P::usbCommand(type, busid)))) {
        showMessage(kUsbErrorKind, kUsbErrorTitle, QStringLiteral("USB 작업을 전송하지 못했습니다. 다시 시도해 주세요."));
        return;
    }
    usbOperationPending = true;
    usbOperationTimer.start();
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::sendUsbStart()
{
    if (!usbRequestAllowed()) {
        return;
    }
    if (!usbReady) {
        showMessage(kUsbErrorKind, kUsbErrorTitle,
                    QStringLiteral("가상 USB 키보드+마우스가 연결되지 않았습니다.\n연결 완료 후 시작하세요."));
        return;
    }
    if (!sendToStreamProcess(P::compactJson(P::usbCommand(QStringLiteral("usb-start"))))) {
        showMessage(kUsbErrorKind, kUsbErrorTitle,
                    QStringLiteral("스트리밍 시작 요청을 전송하지 못했습니다. 다시 시도해 주세요."));
        return;
    }
    usbStartPending = true;
    usbOperationTimer.start();
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::onUsbOperationTimeout()
{
    // The timer may fire after an answer came; the flags decide whether it is still a timeout.
    if (!usbOperationPending && !usbStartPending) {
        return;
    }
    usbOperationPending = false;
    usbStartPending = false;
    showMessage(kUsbErrorKind, kUsbErrorTitle, QStringLiteral("USB 작업 응답 시간이 초과되었습니다. 다시 시도해 주세요."));
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::sendRemainingTimeToStream(bool force)
{
    if (!isStreamProcessRunning()) {
        return;
    }
    // -1 stands for signed out; startManagedStream sets lastSentRemainingMinutes to -2, so the
    // first call after a start always sends, even the -1.
    const int minutes = loggedIn ? remainingMinutes : -1;
    if (!force && minutes == lastSentRemainingMinutes) {
        return;
    }
    // The value is recorded only after a complete write, so a failed send is tried again on the
    // next call.
    if (sendToStreamProcess(P::compactJson(P::remainingTimeCommand(minutes)))) {
        lastSentRemainingMinutes = minutes;
    }
}

bool SlintFrontend::forwardNotificationToStream(const QString& title, const QString& message, const QString& level,
                                                const QString& payload)
{
    // A notification is forwarded only while the stream's window shows and the child is neither
    // stopping nor reconnecting; false tells the caller it was not delivered.
    if (!streamReady || !sessionWindowActive || streamStopRequested || streamReconnectRequested) {
        return false;
    }
    if (!P::isStreamNotification(payload)) {
        return false;
    }
    return sendToStreamProcess(P::compactJson(P::notificationCommand(title, message, level)));
}

void SlintFrontend::leaveAppsWhenIdle()
{
    if (currentPage == QLatin1String("apps") && !isStreamProcessRunning()) {
        // The apps page is left only when no stream child is running.
        navigate(loggedIn ? QStringLiteral("home") : QStringLiteral("computers"));
    }
}
