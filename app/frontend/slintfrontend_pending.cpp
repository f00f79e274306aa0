// TEMPORARY: placeholder bodies of the controller's flows that are still
// being written (sign-in, assignment, pairing, reboot wait and end of use,
// user record, the managed stream child and its end). Each only logs that
// it is not built yet. Whoever writes a flow deletes its functions here as
// they are defined in their own file; this file goes away with the last one.

#include "frontend/slintfrontend.h"

#include <QDebug>

namespace {

// Logs a warning through qWarning's printf-style format, with the function name put in for %s;
// each body below passes its own name.
void notBuiltYet(const char* function)
{
    qWarning("Slint frontend: %s is not built yet", function);
}

}

void SlintFrontend::loadSavedLogin()
{
    // Ignores any stored data and changes no state; only the warning is logged.
    notBuiltYet("loadSavedLogin");
}

void SlintFrontend::saveAccountList()
{
    notBuiltYet("saveAccountList");
}

void SlintFrontend::saveLogin(const QString&, const QString&, bool)
{
    notBuiltYet("saveLogin");
}

void SlintFrontend::clearSavedLogin(const QString&)
{
    notBuiltYet("clearSavedLogin");
}

void SlintFrontend::setLoginOptions(bool, bool)
{
    notBuiltYet("setLoginOptions");
}

void SlintFrontend::requestLogin(const QString&, const QString&)
{
    // The credentials are unnamed parameters, so no login is sent and no state changes.
    notBuiltYet("requestLogin");
}

void SlintFrontend::fillSavedLogin(const QString&)
{
    notBuiltYet("fillSavedLogin");
}

void SlintFrontend::onLoginSuccessful(bool, const QString&)
{
    notBuiltYet("onLoginSuccessful");
}

// The bool argument is ignored and no state is reset.
void SlintFrontend::logout(bool)
{
    notBuiltYet("logout");
}

// Sends no request and starts no timer; a start press only produces the warning.
void SlintFrontend::startRequest()
{
    notBuiltYet("startRequest");
}

void SlintFrontend::requestAssignmentOnce()
{
    notBuiltYet("requestAssignmentOnce");
}

void SlintFrontend::onClientSessionAssignmentFinished(bool)
{
    notBuiltYet("onClientSessionAssignmentFinished");
}

void SlintFrontend::requestRemainingComputer(const QString&)
{
    notBuiltYet("requestRemainingComputer");
}

void SlintFrontend::onGetComputerFinished(const QString&)
{
    notBuiltYet("onGetComputerFinished");
}

void SlintFrontend::onGetComputerFailed(const QString&)
{
    notBuiltYet("onGetComputerFailed");
}

void SlintFrontend::startAssignedPolling()
{
    notBuiltYet("startAssignedPolling");
}

void SlintFrontend::onAssignedPollTimer()
{
    notBuiltYet("onAssignedPollTimer");
}

void SlintFrontend::onGetAssignedFinished(const QString&)
{
    notBuiltYet("onGetAssignedFinished");
}

void SlintFrontend::onGetQueuePositionFinished(const QString&)
{
    notBuiltYet("onGetQueuePositionFinished");
}

void SlintFrontend::onRemainRetryTimer()
{
    notBuiltYet("onRemainRetryTimer");
}

void SlintFrontend::onAssignmentStepTimer()
{
    notBuiltYet("onAssignmentStepTimer");
}

// Stops no timer and clears no flag; the bool argument is ignored.
void SlintFrontend::stopAutoConnect(bool)
{
    notBuiltYet("stopAutoConnect");
}

void SlintFrontend::stopAssignmentPolling()
{
    notBuiltYet("stopAssignmentPolling");
}

void SlintFrontend::stopAssignmentTimers()
{
    notBuiltYet("stopAssignmentTimers");
}

void SlintFrontend::onConnectionPreparationTimeout(bool)
{
    notBuiltYet("onConnectionPreparationTimeout");
}

void SlintFrontend::onStartCheckTimeout()
{
    notBuiltYet("onStartCheckTimeout");
}

void SlintFrontend::showRetryLaterFailure(const QString&)
{
    notBuiltYet("showRetryLaterFailure");
}

void SlintFrontend::showPreparationFailure(const QString&)
{
    notBuiltYet("showPreparationFailure");
}

// Both texts are ignored, so nothing is shown to the user; only the log line appears.
void SlintFrontend::showConnectionError(const QString&, const QString&)
{
    notBuiltYet("showConnectionError");
}

void SlintFrontend::onComputerAddCompleted(const QVariant&, const QVariant&, const QString&, int)
{
    notBuiltYet("onComputerAddCompleted");
}

void SlintFrontend::autoPairHost(int)
{
    notBuiltYet("autoPairHost");
}

void SlintFrontend::retryAutoPair(int, int)
{
    notBuiltYet("retryAutoPair");
}

void SlintFrontend::autoPairStep(int)
{
    notBuiltYet("autoPairStep");
}

void SlintFrontend::onPairStarted(const QString&, int)
{
    notBuiltYet("onPairStarted");
}

void SlintFrontend::onConnectTryFinished(const QString&, int)
{
    notBuiltYet("onConnectTryFinished");
}

void SlintFrontend::onPairingCompleted(const QVariant&, const QString&, const QString&, int)
{
    notBuiltYet("onPairingCompleted");
}

bool SlintFrontend::matchesActiveAssignment(const QString&) const
{
    notBuiltYet("matchesActiveAssignment");
    return false;
}

// No reboot request is sent, and none of the reboot-wait bodies below starts or stops polling.
void SlintFrontend::requestReboot()
{
    notBuiltYet("requestReboot");
}

void SlintFrontend::onRebootRequestFinished(bool, const QString&)
{
    notBuiltYet("onRebootRequestFinished");
}

void SlintFrontend::startRebootWait()
{
    notBuiltYet("startRebootWait");
}

void SlintFrontend::pollRebootWait()
{
    notBuiltYet("pollRebootWait");
}

void SlintFrontend::stopRebootWait()
{
    notBuiltYet("stopRebootWait");
}

void SlintFrontend::onGetServerStatusFinished(const QString&)
{
    notBuiltYet("onGetServerStatusFinished");
}

void SlintFrontend::triggerStartFromIntro()
{
    notBuiltYet("triggerStartFromIntro");
}

void SlintFrontend::onHalVernRoomSessionReady(int)
{
    notBuiltYet("onHalVernRoomSessionReady");
}

void SlintFrontend::onHalVernRoomRebootRequested(int)
{
    notBuiltYet("onHalVernRoomRebootRequested");
}

// The generation and flag arguments are ignored and the room session state is left as it was.
void SlintFrontend::onHalVernRoomSessionEnded(int, bool)
{
    notBuiltYet("onHalVernRoomSessionEnded");
}

void SlintFrontend::stopRoomSession()
{
    notBuiltYet("stopRoomSession");
}

void SlintFrontend::checkAssignmentAndEndUse()
{
    notBuiltYet("checkAssignmentAndEndUse");
}

void SlintFrontend::onAssignmentCheckTimeout()
{
    notBuiltYet("onAssignmentCheckTimeout");
}

void SlintFrontend::onClientSessionEndFinished(bool, const QString&)
{
    notBuiltYet("onClientSessionEndFinished");
}

void SlintFrontend::onClientSessionEndRetrying(const QString&)
{
    notBuiltYet("onClientSessionEndRetrying");
}

void SlintFrontend::onSessionPermanentError(const QString&)
{
    notBuiltYet("onSessionPermanentError");
}

// A close request only logs; the window state is not changed here.
void SlintFrontend::handleCloseRequest()
{
    notBuiltYet("handleCloseRequest");
}

void SlintFrontend::onGetMeFinished(const QString&)
{
    notBuiltYet("onGetMeFinished");
}

void SlintFrontend::onKivoKeepaliveReceived(const QString&)
{
    notBuiltYet("onKivoKeepaliveReceived");
}

void SlintFrontend::onGetNoticeFinished(const QString&)
{
    notBuiltYet("onGetNoticeFinished");
}

QString SlintFrontend::startConfirmationText() const
{
    // Returns an empty string after logging, so any caller gets no confirmation text.
    notBuiltYet("startConfirmationText");
    return QString();
}

// Logs only; no window state is reported.
void SlintFrontend::reportWindowState()
{
    notBuiltYet("reportWindowState");
}

