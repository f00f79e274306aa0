#pragma once

// The launcher's controller. It owns the launcher window with its four
// models, the host manager and its list models, the update checker, the
// system properties, the managed stream child and the timers of the sign-in,
// assignment, reboot-wait, end-of-use and USB flows. Every window action
// arrives as one verb (handleAction); the controller never edits the window
// piecemeal: it sets one of three dirty flags and the 10 ms pump rebuilds
// each flagged part once.
//
// Main thread only. The launcher runs the toolkit's event loop, not Qt's:
// the pump delivers Qt's posted events (queued signals from other threads,
// process and network notifications, timers) and deferred deletions.
//
// The definitions are split by concern: slintfrontend.cpp (construction and
// state setters), _actions (dispatch, navigation, key filter), _loop (event
// loop, window poll, shutdown), _pages (page builders), _hosts (host and app
// operations), _dialogs (dialog queue), _signin, _assignment, _pairing,
// _session (reboot wait, room session, end of use), _user (user record,
// keepalive, notices), _stream (managed stream child) and _streamend (stream
// end and USB relay).

#include "frontend/launcherticker.h"
#include "frontend/loginstore.h"
#include "frontend/qtworkwatch.h"
#include "frontend/windowinspection.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <QByteArray>
#include <QEvent>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <string>
#include <utility>

class AppModel;
class AutoUpdateChecker;
class GamepadKeySink;
class ComputerManager;
class ComputerModel;
class NetworkManager;
enum class ServiceFailure;
class NvComputer;
class QProcess;
class SdlGamepadKeyNavigation;
class StreamingPreferences;
class SystemProperties;

namespace kivo_frontend {
class SettingsPageModel;
}

namespace launcher {
struct RemainReply;
}

// One saved sign-in account ("login/savedAccountsJson").
struct SavedAccount {
    QString username;
    QString password;
};

// One notice of the rental service.
struct Notice {
    QString title;
    QString contents;
};

// One USB device reported by the stream child.
struct UsbDeviceEntry {
    QString busid;
    QString product;
    bool connected = false;
};

// One queued message or question of the launcher. The front request of the
// queue is the one on the window.
struct DialogRequest {
    QString kind;             // names the situation ("exit", "fail", ...); also the dialog key's stem
    QString title;
    QString message;          // may be empty
    QString acceptText;
    QString cancelText;       // empty: no cancel button
    QString checkBoxText;     // empty: no check box
    qint32 checkBoxChecked = 0;
    QString inputPlaceholder; // empty: no input field
    QString inputText;
    QString helpText;
    QString helpUrl;          // empty: no help button
    // The user asked for it (the close request's question, say): it opens
    // over the sign-in sheet at once, ahead of requests waiting behind the
    // sheet. Others wait until the sheet closes, so they never take keys
    // that the user is typing into it.
    bool requested = false;
    std::function<void(const QString& input, bool checked)> onResult; // on accept; may be empty
    std::function<void()> onCancel;                                   // on cancel; may be empty
};

// The window side of the controller: the root window, its models, what
// serves Qt's events under the window's loop, the window poll's timer and
// the gamepad navigation.
struct FrontendUiState {
    FrontendUiState();
    ~FrontendUiState();
    FrontendUiState(const FrontendUiState&) = delete;
    FrontendUiState& operator=(const FrontendUiState&) = delete;

    std::shared_ptr<kivo_launcher::KiVoWindow> window; // null when the window could not be created
    kivo_ui::Model itemRowsModel;
    kivo_ui::Model noticeRowsModel;
    kivo_ui::Model settingRowsModel;
    kivo_ui::Model savedAccountsModel;
    // Set while `run` runs the loop.
    std::unique_ptr<kivo_frontend::QtWorkWatch> qtWork;
    // The window poll, and the gamepad navigation's poll while it polls.
    kivo_frontend::LauncherTicker ticker;
    // The tests' listing of the window's items, when they ask for it.
    std::unique_ptr<kivo_frontend::WindowInspection> inspection;
    SdlGamepadKeyNavigation* gamepadNavigation = nullptr; // owned
    bool spaceAsReturnPending = false;
    // Hands the gamepad navigation's keys to the window.
    std::unique_ptr<GamepadKeySink> keySink;
    // Keys the gamepad navigation delivered or offered to the controller.
    uint64_t gamepadKeys = 0;
    // Set by a gamepad poll that delivered nothing: the handler-return hook
    // after it has nothing of Qt's to look at.
    bool quietTick = false;
    // Why the window could not be created (empty when it was).
    QString windowError;
    // Where the keys were (kivo_ui::Component::focusPlace) when a dialog or
    // the busy overlay took them, and when a stream started: keys-back
    // returns them there.
    std::string keysPlaceBeforeCover;
    std::string keysPlaceBeforeStream;
    // Where keys-back last gave them.
    std::string keysPlaceGivenBack;
};

class SlintFrontend : public QObject {
    Q_OBJECT

public:
    explicit SlintFrontend(NetworkManager& networkManager, QObject* parent = nullptr);
    ~SlintFrontend() override;

    SlintFrontend(const SlintFrontend&) = delete;
    SlintFrontend& operator=(const SlintFrontend&) = delete;

    // Shows the launcher and runs the event loop until the front end shuts
    // down; returns the exit code.
    int run();

    // The launcher window the program put up before the front end existed
    // (shown, its first frame drawn): the next front end takes it instead of
    // building its own. UI thread.
    static void adoptShownWindow(std::shared_ptr<kivo_launcher::KiVoWindow> window);

    // The milliseconds clock that spaces close requests apart (the wall
    // clock unless replaced, as tests do).
    void setClock(std::function<qint64()> clock) { closeRequestClock = std::move(clock); }

    // Tells the user that `url` could not be opened in a browser and shows
    // the address as text to copy. UI thread.
    void showUnopenedLink(const QUrl& url);

private:
    // Tests reach the controller's state through this peer.
    friend class SlintFrontendProbe;

    // --- Construction and state setters (slintfrontend.cpp) ---
    void setConnectionBusy(bool busy, const QString& text);
    void setBusyMessage(const QString& text, bool shown);
    // Notes where the keys were as something covers the page (a dialog, the
    // busy overlay), unless a place is held already; giveKeysBack, the
    // window's keys-back, returns them there once and forgets the place.
    void holdKeysPlace(const std::string& place);
    bool giveKeysBack();
    void setPreparingConnection(bool preparing);
    bool isOnHomeOrRoomSession() const;
    void connectSignals();
    void onModelChanged();
    void onComputerStateChanged();
    void onKivoClientReady(const QString& data);
    void onKivoClientError(const QString& message);
    void onKivoNotificationReceived(const QString& title, const QString& message, const QString& level,
                                    const QString& data);
    void clearBusyMessageLater();

    // --- Action dispatch, navigation and the gamepad key filter (slintfrontend_actions.cpp) ---
    void onUiAction(const QString& extra, const QString& argument, const QString& verb);
    void handleAction(const QString& verb, const QString& argument, const QString& extra);
    void navigate(const QString& page);
    void navigateRequested(const QString& page);
    void settingsBack();
    void cancelRequested();
    void openNoticeDialog(const QString& indexText);
    void resetGamepadCombo();
    bool translateKeyEvent(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers);

    // --- Event loop, window poll and shutdown (slintfrontend_loop.cpp) ---
    // One pass of Qt's events, run whenever Qt has work: then the
    // termination check and the rebuild of the dirty parts.
    void pumpUi();
    // After every handler of the window's loop: Qt may have a new timer, a
    // part may be dirty.
    static void afterUiHandler(void* frontend);
    void processQtEvents();
    void pollWindowState();
    void shutdown();
    bool onWindowCloseRequested();
    // Completes the machine description off the start-up path (gamepad
    // listing, then the display and decoder test on a worker); its start-up
    // warnings follow when the test has ended.
    void startMachineTests();
    void showStartupWarnings();
    // Rebuilds the parts whose dirty flag is set (page, settings, status),
    // clearing each flag first.
    void rebuildDirtyParts();

    // --- Page builders and the settings page (slintfrontend_pages.cpp) ---
    void refreshPage();
    void refreshComputerList();
    void refreshAppList();
    void refreshUsbDevices();
    void refreshNotices();
    void refreshStatus();
    void refreshSettings();
    void applySetting(const QString& key, const QString& value);
    static kivo_launcher::ItemRow makeItemRow(const QString& id, const QString& title, const QString& detail,
                                              const QString& value, const QString& action, bool enabled,
                                              bool active);
    static QString cleanNoticeText(const QString& text);

    // --- Host and app operations (slintfrontend_hosts.cpp) ---
    void handleHostOperation(const QString& hostId, const QString& operation);
    void handleAppOperation(int index, const QString& operation);
    void launchApp(int index);
    void showAppList(const QString& hostId, bool launchDirect);
    void launchDirectAppWhenReady(QPointer<AppModel> model);
    QVariant appModelData(int row, const QByteArray& roleName) const;
    QVariant computerModelData(int row, const QByteArray& roleName) const;
    void startHostAdd(const QString& address);
    // Takes the connection test's busy line away (its result came, or its
    // time is up), unless another line has replaced it.
    void clearConnectionTestLine();
    // The host of the host manager's list with this unique id, or null.
    std::shared_ptr<NvComputer> findComputer(const QString& uuid) const;
    // A stream child exists and is not in the not-running state (starting
    // counts as running).
    bool isStreamProcessRunning() const;

    // --- Dialog queue and the controller's own dialogs (slintfrontend_dialogs.cpp) ---
    void enqueueDialog(const DialogRequest& request);
    void presentNextDialog();
    void finishDialog(bool accepted, const QString& input, bool checked);
    void dismissDialogForHelp();
    // Removes the queued requests of these kinds without running their
    // callbacks; with keepRequested, those the user asked for stay.
    void removeQueuedDialogs(const QStringList& kinds, bool keepRequested = false);
    // The general dialogs an attempt's success makes stale; a question the
    // user asked for (exit, log-out, quit) stays.
    void clearQueuedGeneralDialogs();
    bool hasQueuedDialog(const QString& kind) const;
    void showMessage(const QString& kind, const QString& title, const QString& message,
                     const std::function<void()>& callback = {});
    void showFailDialog(const QString& title, const QString& message);
    // What the user is told about a request the service did not answer
    // usably; empty for a refusal, whose text depends on the request.
    static QString serviceFailureMessage(ServiceFailure failure);
    void showWarning(const QString& kind, const QString& title, const QString& message, const QString& helpUrl);
    void onFailDialogAnswered();
    void openComputer(const QString& hostId);
    void openExitDialog();
    void openLogoutDialog(bool keepOfflineChosen);
    void openQuitConfirmation();
    void openStartConfirmation();
    void onExitDialogResult(bool checked);
    void onLogoutDialogResult(bool keepOfflineChosen);
    void onQuitConfirmed();
    // The shared part of the exit and logout answers: report the request
    // and start the end of use once.
    void requestEndOfUse(const QString& reason, bool offlineUse);
    void onUpdateAvailable(const QString& newVersion, const QString& url);
    void onConnectionTestCompleted(int result, const QString& blockedPorts);
    void onQuitAppCompleted(const QVariant& error);
    void openUrl(const QString& url);

    // --- Sign-in and saved accounts (slintfrontend_signin.cpp) ---
    void loadSavedLogin();
    void saveAccountList();
    void saveLogin(const QString& username, const QString& password, bool rememberPasswordChosen);
    void clearSavedLogin(const QString& username);
    void setLoginOptions(bool rememberIdChosen, bool rememberPasswordChosen);
    void requestLogin(const QString& username, const QString& password);
    void fillSavedLogin(const QString& username);
    void onLoginSuccessful(bool success, const QString& jwt);
    void logout(bool keepOfflineRequested);
    // Copies the saved sign-in (flags and accounts) into the members and the
    // window's account list.
    void takeLoginStoreState();

    // --- Assignment, queue and auto-connect (slintfrontend_assignment.cpp) ---
    void startRequest();
    void requestAssignmentOnce();
    void onClientSessionAssignmentFinished(bool success);
    void requestRemainingComputer(const QString& path);
    void onGetComputerFinished(const QString& data);
    void onGetComputerFailed(const QString& data);
    void startAssignedPolling();
    void onAssignedPollTimer();
    void onGetAssignedFinished(const QString& data);
    void onGetQueuePositionFinished(const QString& data);
    void onRemainRetryTimer();
    void onAssignmentStepTimer();
    // The queue wait while the service does not answer: the overlay says so
    // and the next poll comes after autoConnectRetryTimer's interval.
    void pollQueueAgainWhenTheServiceAnswers();
    // Switches the automatic connection on or off on the service (the POST
    // `path`), after the switch on its way if there is one; one the service
    // did not get is sent again every autoConnectRetryTimer interval while
    // signed in, until it gets it or a newer switch replaces it.
    void sendAutoConnectSwitch(const QString& path);
    void onQueueSwitchFinished(const QString& path, ServiceFailure failure, const QString& body);
    // Tells the user that the service refused the cancel of the automatic
    // connection (with its message when it gave one) and offers to send it
    // again.
    void offerCancelAgain(const QString& serviceMessage);
    // The queue wait ended (a PC taken, a cancel, a failure, the
    // preparation's time limit): a switch-on the service has not got is
    // dropped; a switch-off is kept until the service has it.
    void dropAutoConnectSwitchOn();
    void stopAutoConnect(bool disableOnServer);
    void stopAssignmentPolling();
    void stopAssignmentTimers();
    void onConnectionPreparationTimeout(bool showDialog);
    void onStartCheckTimeout();
    void showRetryLaterFailure(const QString& title);
    void showPreparationFailure(const QString& message);
    void showConnectionError(const QString& title, const QString& message);
    // Leaves the preparing state in place (no setter side effects): clears it,
    // raises the generation, stops the step and preparation timers.
    void leavePreparingInline();
    void takeAssignment(const launcher::RemainReply& reply);
    void offerQueue(int count, int position);
    // Enters the preparing state when on the home page (or a room session)
    // and asks for an assignment again.
    void enterPreparingForNewRequest();

    // --- Assigned PC add and automatic pairing (slintfrontend_pairing.cpp) ---
    void onComputerAddCompleted(const QVariant& success, const QVariant& detectedPortBlocking,
                                const QString& computerUuid, int generation, const QString& error = QString());
    void autoPairHost(int attempt);
    void retryAutoPair(int generation, int attempt);
    void autoPairStep(int generation);
    void onPairStarted(const QString& pin, int generation);
    void onConnectTryFinished(const QString& response, int generation);
    void onPairingCompleted(const QVariant& error, const QString& pin, const QString& computerUuid, int generation);
    bool matchesActiveAssignment(const QString& hostId) const;

    // --- Reboot wait, room session and end of use (slintfrontend_session.cpp) ---
    void requestReboot();
    void onRebootRequestFinished(bool success, const QString& data);
    void startRebootWait();
    void pollRebootWait();
    void stopRebootWait();
    void onGetServerStatusFinished(const QString& data);
    void triggerStartFromIntro();
    void onHalVernRoomSessionReady(int generation);
    void onHalVernRoomRebootRequested(int generation);
    void onHalVernRoomSessionEnded(int generation, bool expected);
    void stopRoomSession();
    void checkAssignmentAndEndUse();
    void onAssignmentCheckTimeout();
    void onClientSessionEndFinished(bool success, const QString& message);
    void onClientSessionEndRetrying(const QString& message);
    void onSessionPermanentError(const QString& reason);
    // The service refused the sign-in's token (401 or 403): the queue wait
    // and the switches stop, and a dialog says that the sign-in has ended;
    // either answer logs out. The end of use reports it on its own.
    void endRefusedSignIn();
    void handleCloseRequest();
    // One failed end-of-use step: the retry text, then a new try in 5000 ms.
    void endOfUseRetryStep(const QString& message);

    // --- User record, keepalive, remaining time and notices (slintfrontend_user.cpp) ---
    void onGetMeFinished(const QString& data);
    void onKivoKeepaliveReceived(const QString& data);
    void onGetNoticeFinished(const QString& data);
    QString startConfirmationText() const;
    void reportWindowState();

    // --- Managed stream child, launcher side (slintfrontend_stream.cpp) ---
    void startManagedStream(const QString& hostId, const QString& appName, bool useVirtualUsb);
    void stopManagedStream();
    bool sendToStreamProcess(const QByteArray& json);
    void sendSessionIdentity();
    void readStreamProcessOutput();
    void onStreamProcessError(int error);
    void onStreamProcessFinished(int exitCode, int exitStatus);
    // The kill of one child: `child` is null once that child is gone.
    void killStreamAfterTimeout(const QPointer<QProcess>& child);
    // Hides the launcher's window while the stream's window shows.
    void hideWindowForStream();
    // A child without virtual USB runs whose stream has not shown yet (its
    // start or a reconnection): the window says so and offers to cancel.
    bool streamStarting() const;
    // The close request's question goes before the stream: a child whose
    // stream is on its way to the screen (starting, reconnecting, or ready
    // with its window yet to show) is stopped while the question is open.
    void holdStreamForQuestion();
    // The question is answered: `stay` starts the held stream again (once the
    // stopped child has ended); otherwise the hold is dropped.
    void endStreamHold(bool stay);

    // --- Stream end and virtual-USB relay (slintfrontend_streamend.cpp) ---
    void onStreamFinished(int exitCode, bool crashed);
    void resetUsbState();
    void applyStreamUsbState(const QByteArray& payload);
    void sendUsbCommand(const QString& type, const QString& busid);
    void sendUsbStart();
    void onUsbOperationTimeout();
    void sendRemainingTimeToStream(bool force);
    bool forwardNotificationToStream(const QString& title, const QString& message, const QString& level,
                                     const QString& payload);
    void leaveAppsWhenIdle();
    // A USB command or start may be written now: the child's USB phase runs,
    // a state has come and no earlier request waits for its answer.
    bool usbRequestAllowed() const;

    // --- Shared helper (slintfrontend.cpp) ---
    // The truth test of the rental service's reply fields: a boolean as it
    // is, a number when not 0, a string when not empty, an array or object
    // true, null or missing false.
    static bool jsonTruthy(const QJsonValue& value);

    // Services and models.
    NetworkManager& networkManager;
    StreamingPreferences* preferences = nullptr;
    ComputerManager* computerManager = nullptr;
    ComputerModel* computerModel = nullptr;
    AppModel* appModel = nullptr;
    AutoUpdateChecker* updateChecker = nullptr;
    SystemProperties* systemProperties = nullptr;
    FrontendUiState* ui = nullptr;

    // Page, busy line and dialogs.
    QString currentPage;
    QString settingsReturnPage;
    QString busyMessage;
    bool busyMessageShown = false;
    QList<DialogRequest> dialogQueue;
    bool dialogPresented = false;
    bool statusDirty = true;
    bool pageDirty = true;
    bool settingsDirty = true;
    int qtPasses = 0;
    bool machineTestsStarted = false;

    // Sign-in, user and end of use.
    bool loggedIn = false;
    bool userLoaded = false;
    bool assignmentChecked = false;
    bool assignmentCheckPending = false;
    bool startAfterCheck = false;
    bool closing = false;
    bool shutdownRequested = false;
    bool endOfUseRequested = false;
    bool keepOffline = false;
    bool endOfUseAborted = false;
    bool endOfUseUserCheckPending = false;
    int exitCode = 0;
    QString currentUserName;
    QString remainingTimeText;
    int remainingMinutes = 0;
    bool hasActiveUseRecord = false;
    bool lowTimeNotified = false;
    QString userInfoText;
    QList<SavedAccount> savedAccounts;
    bool rememberId = false;
    bool rememberPassword = false;
    QString loginUserName;
    QString loginPassword;
    bool loginInProgress = false;
    qint64 lastCloseRequestMs = 0;
    std::function<qint64()> closeRequestClock;
    QList<Notice> notices;
    bool noticeRequestPending = false;

    // Connection, queue, reboot wait and room session.
    bool connectionBusy = false;
    QString connectionBusyText;
    QString remainEndpoint;
    bool autoConnectActive = false;
    // The automatic-connection switch the service has not got yet (its
    // path; empty when none waits), and whether one is on its way: the next
    // waits for it, so the service gets them in the user's order.
    QString autoConnectSwitchPending;
    bool autoConnectSwitchInFlight = false;
    int queuePosition = 0;
    int queueCount = 0;
    bool rebootWaitActive = false;
    int rebootWaitSeconds = 0;
    bool rebootRequestPending = false;
    int roomSessionGeneration = -1;
    bool roomSessionRunning = false;
    bool roomSessionReconnectRequested = false;
    bool sessionWindowActive = false;
    int failDialogCount = 0;

    // Timers (no Qt parent; members of the object).
    QTimer assignedPollingTimer;
    QTimer remainRetryTimer;
    QTimer autoConnectRetryTimer;
    QTimer assignmentStepTimer;
    QTimer preparationTimeoutTimer;
    QTimer rebootWaitTimer;
    QTimer windowStateTimer;
    QTimer endOfUseRetryTimer;

    // Preparation of an assigned PC, pairing and hosts.
    bool preparingConnection = false;
    bool preparationCompleted = false;
    bool assignmentActive = false;
    QString assignedComputerId;
    int preparationGeneration = 0;
    int autoPairAttempts = 0;
    QString autoPairPin;
    QString appsComputerId;
    QString menuComputerId;
    int menuAppIndex = -1;
    QString manualPairComputerId;
    QString manualPairPin;
    bool hostAddInProgress = false;
    bool hostPollingActive = false;

    // Managed stream child and virtual USB.
    QPointer<QProcess> streamProcess;
    QByteArray streamOutputBuffer;
    QString streamErrorMessage;
    bool streamStopRequested = false;
    bool streamReady = false;
    // The child reported that its stream reconnects; cleared by its next
    // ready marker.
    bool streamReconnecting = false;
    bool streamReconnectRequested = false;
    bool streamRebootRequested = false;
    // "STOP" went to a child whose stream had not shown (a cancelled start):
    // until it ends the window says that the start is being cancelled.
    bool streamStopWhileStarting = false;
    // The child was stopped for the close request's question (see
    // holdStreamForQuestion).
    bool streamHeldForQuestion = false;
    QString streamHost;
    QString streamApp;
    bool streamUsesVirtualUsb = false;
    bool launchInProgress = false;
    bool skipPartialStreamLine = false;
    int lastSentRemainingMinutes = -2;
    bool usbSessionActive = false;
    bool usbStateReceived = false;
    bool usbOperationPending = false;
    bool usbStartPending = false;
    bool usbReady = false;
    QString usbStatusText;
    QString usbErrorText;
    QList<UsbDeviceEntry> usbDevices;
    QTimer usbOperationTimer;

    // Window state.
    bool mainWindowVisible = false;
    bool windowHadFocus = false;
    bool windowHiddenForStream = false;
    // The stream is ready but its window not shown yet: the launcher's
    // window stays until it shows.
    bool hideWindowWhenStreamShows = false;

    // The settings page's rows and apply (owned).
    std::unique_ptr<kivo_frontend::SettingsPageModel> settingsPage;

    // The saved sign-in (settings and the platform's secret store), whether
    // the user was told that passwords cannot be kept, and the password of a
    // sign-in in flight, kept until the service answers.
    LoginStore loginStore;
    bool secretStoreNoticeShown = false;
    QString pendingLoginUserName;
    QString pendingLoginPassword;
    bool pendingLoginRememberPassword = false;
};
