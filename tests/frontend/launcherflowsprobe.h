/*
 * Lets flow tests read and change the launcher controller's state directly and run its steps one
 * at a time. The constructor binds each reference member to the member of the same name in the
 * given controller. Assigning through the probe therefore changes the controller itself, and each
 * method only forwards to the controller's method of the same name. The probe stores only
 * references, so it must not outlive its controller; FrontendTest::TearDown resets the probe
 * before the controller for that reason.
 */
#pragma once

// Test access to the launcher controller's state and steps that the flow
// tests use: one reference per member, one forwarding call per step, named as
// in the controller.

#include "frontend/slintfrontend.h"

class SlintFrontendProbe {
public:
    // The references are bound once, here, and cannot be rebound later, so a probe always refers
    // to the one controller it was built with.
    explicit SlintFrontendProbe(SlintFrontend& frontend)
        : f(frontend),
          loggedIn(frontend.loggedIn),
          userLoaded(frontend.userLoaded),
          assignmentChecked(frontend.assignmentChecked),
          dialogQueue(frontend.dialogQueue),
          loginInProgress(frontend.loginInProgress),
          savedAccounts(frontend.savedAccounts),
          loginUserName(frontend.loginUserName),
          loginPassword(frontend.loginPassword),
          remainingTimeText(frontend.remainingTimeText),
          hasActiveUseRecord(frontend.hasActiveUseRecord),
          closing(frontend.closing),
          shutdownRequested(frontend.shutdownRequested),
          remainingMinutes(frontend.remainingMinutes),
          notices(frontend.notices),
          noticeRequestPending(frontend.noticeRequestPending),
          preparingConnection(frontend.preparingConnection),
          preparationCompleted(frontend.preparationCompleted),
          connectionBusy(frontend.connectionBusy),
          currentPage(frontend.currentPage),
          appsComputerId(frontend.appsComputerId),
          assignedComputerId(frontend.assignedComputerId),
          computerModel(frontend.computerModel),
          autoPairAttempts(frontend.autoPairAttempts),
          preparationGeneration(frontend.preparationGeneration),
          assignmentActive(frontend.assignmentActive),
          autoConnectActive(frontend.autoConnectActive),
          assignedPollingTimer(frontend.assignedPollingTimer),
          connectionBusyText(frontend.connectionBusyText),
          remainRetryTimer(frontend.remainRetryTimer),
          preparationTimeoutTimer(frontend.preparationTimeoutTimer),
          assignmentStepTimer(frontend.assignmentStepTimer),
          rebootWaitTimer(frontend.rebootWaitTimer),
          rebootWaitActive(frontend.rebootWaitActive),
          rebootRequestPending(frontend.rebootRequestPending),
          keepOffline(frontend.keepOffline),
          endOfUseRetryTimer(frontend.endOfUseRetryTimer),
          endOfUseAborted(frontend.endOfUseAborted),
          roomSessionRunning(frontend.roomSessionRunning),
          roomSessionGeneration(frontend.roomSessionGeneration),
          sessionWindowActive(frontend.sessionWindowActive),
          rememberId(frontend.rememberId),
          rememberPassword(frontend.rememberPassword),
          ui(frontend.ui)
    {
    }

    void loadSavedLogin() { f.loadSavedLogin(); }
    // All three strings are passed through unchanged, so a test drives the same action dispatch
    // that the window's callbacks reach.
    void handleAction(const QString& verb, const QString& argument, const QString& extra) { f.handleAction(verb, argument, extra); }
    void saveLogin(const QString& username, const QString& password, bool remember) { f.saveLogin(username, password, remember); }
    QString startConfirmationText() { return f.startConfirmationText(); }
    void onKivoKeepaliveReceived(const QString& data) { f.onKivoKeepaliveReceived(data); }
    void onGetNoticeFinished(const QString& data) { f.onGetNoticeFinished(data); }
    // The generation is passed through as given, so a test can deliver a completion carrying
    // either the current generation value or any other.
    void onComputerAddCompleted(const QVariant& success, const QVariant& blocking, const QString& uuid, int generation) { f.onComputerAddCompleted(success, blocking, uuid, generation); }
    void setPreparingConnection(bool preparing) { f.setPreparingConnection(preparing); }
    void onConnectTryFinished(const QString& response, int generation) { f.onConnectTryFinished(response, generation); }
    void onAssignedPollTimer() { f.onAssignedPollTimer(); }
    void requestRemainingComputer(const QString& path) { f.requestRemainingComputer(path); }
    void requestReboot() { f.requestReboot(); }
    void onExitDialogResult(bool checked) { f.onExitDialogResult(checked); }
    void handleCloseRequest() { f.handleCloseRequest(); }
    void onHalVernRoomSessionReady(int generation) { f.onHalVernRoomSessionReady(generation); }
    void onUpdateAvailable(const QString& version, const QString& url) { f.onUpdateAvailable(version, url); }
    bool isOnHomeOrRoomSession() { return f.isOnHomeOrRoomSession(); }
    void refreshStatus() { f.refreshStatus(); }

    // The controller that every forwarding call goes to.
    SlintFrontend& f;
    bool& loggedIn;
    bool& userLoaded;
    bool& assignmentChecked;
    // FrontendTest::queuedKinds reads this list front first to report the kinds of pending
    // dialogs.
    QList<DialogRequest>& dialogQueue;
    bool& loginInProgress;
    QList<SavedAccount>& savedAccounts;
    QString& loginUserName;
    QString& loginPassword;
    QString& remainingTimeText;
    bool& hasActiveUseRecord;
    bool& closing;
    bool& shutdownRequested;
    int& remainingMinutes;
    QList<Notice>& notices;
    bool& noticeRequestPending;
    bool& preparingConnection;
    bool& preparationCompleted;
    bool& connectionBusy;
    QString& currentPage;
    QString& appsComputerId;
    QString& assignedComputerId;
    // A reference to the controller's pointer, not a copy of it: a test sees the model the
    // controller currently holds and can replace it.
    ComputerModel*& computerModel;
    int& autoPairAttempts;
    int& preparationGeneration;
    bool& assignmentActive;
    bool& autoConnectActive;
    // The timers are the controller's own objects, reached by reference, so a test can check
    // whether one is running or stop it; a QTimer cannot be copied in any case.
    QTimer& assignedPollingTimer;
    QString& connectionBusyText;
    QTimer& remainRetryTimer;
    QTimer& preparationTimeoutTimer;
    QTimer& assignmentStepTimer;
    QTimer& rebootWaitTimer;
    bool& rebootWaitActive;
    bool& rebootRequestPending;
    bool& keepOffline;
    QTimer& endOfUseRetryTimer;
    bool& endOfUseAborted;
    bool& roomSessionRunning;
    int& roomSessionGeneration;
    bool& sessionWindowActive;
    bool& rememberId;
    bool& rememberPassword;
    // A reference to the pointer: FrontendTest::window dereferences ui->window through it, and
    // FrontendTest::SetUp asserts that the window is not null before any test uses it.
    FrontendUiState*& ui;
};
