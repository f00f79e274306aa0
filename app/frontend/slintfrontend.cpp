// The controller's construction, destruction and the small state setters
// that many flows call.

#include "frontend/slintfrontend.h"

#include "backend/appmodel.h"
#include "backend/computermanager.h"
#include "backend/computermodel.h"
#include "frontend/launcherreplies.h"
#include "frontend/settingspagemodel.h"
#include "platform/childprocess.h"
#include "platform/executable.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/autoupdatechecker.h"
#include "shell/gamepadlisting.h"
#include "shell/gamepadkeynavigation.h"
#include "shell/systemproperties.h"

#include <QDebug>
#include <QJsonValue>
#include <QProcess>

#include <SDL.h>

#include <optional>

namespace {

// The decoder test may load drivers for a while; one that hangs is given up.
constexpr int kDecoderTestWaitMs = 60000;

// What the stream side tells the launcher about this machine: the decoder
// test, which the stream program runs (this program links no decoders) and
// whose log lines join this one's, and the gamepads without a mapping.
SystemProperties::Services machineServices()
{
    SystemProperties::Services services;
    // The decoder test runs the stream program with --test-decoders and waits up to
    // kDecoderTestWaitMs for it; the lambda returns only after runProgram has given back the run,
    // so whoever calls this hook waits that long at most.
    services.probeDecoderSupportElsewhere = [] {
        const platform::ProgramRun run =
            platform::runProgram(platform::streamProgram(), {QStringLiteral("--test-decoders")}, kDecoderTestWaitMs);
        // The child's standard error is split on newlines and each non-blank line is logged, so
        // its messages join this program's log. For example, "a\nb\n" splits into "a", "b" and ""
        // and gives two log lines.
        for (const QByteArray& line : run.standardError.split('\n')) {
            if (!line.trimmed().isEmpty()) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Decoder test: %s", line.constData());
            }
        }
        // The output is parsed only for a run that finished with exit code 0; a run that timed out
        // or failed skips parsing, and the parser may still return no value for output it cannot
        // read.
        const std::optional<SystemProperties::DecoderSupport> support =
            run.finished && run.exitCode == 0 ? SystemProperties::parseDecoderSupport(run.standardOutput)
                                              : std::nullopt;
        // With no result the test logs an error and returns a default DecoderSupport, so the
        // caller always gets a value and never an empty optional.
        if (!support) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "The decoder test of %s gave no result (exit code %d)",
                         qUtf8Printable(platform::streamProgram()), run.exitCode);
            return SystemProperties::DecoderSupport();
        }
        return *support;
    };
    // Wraps listUnmappedGamepads, converting its std::string to a QString read as UTF-8.
    services.listUnmappedControllers = [] {
        return QString::fromStdString(listUnmappedGamepads());
    };
    return services;
}

// Delivers the gamepad navigation's keys to the launcher window.
class WindowKeySink final : public GamepadKeySink {
public:
    // The window is held weakly, so the sink never keeps it alive. `delivered` is a reference to a
    // counter that must outlive the sink; here it is ui->gamepadKeys, which lives in the same
    // FrontendUiState as the sink.
    WindowKeySink(std::weak_ptr<kivo_launcher::KiVoWindow> window, uint64_t& delivered)
        : m_window(std::move(window)), m_delivered(delivered)
    {
    }

    void dispatchKey(const QString& text, bool pressed) override
    {
        // The count rises before the window is checked, so a key counts as delivered even once the
        // window is gone. WindowLoopPollTimer compares this count before and after a tick.
        ++m_delivered;
        if (auto window = m_window.lock()) {
            // The UTF-8 bytes are kept in a named local so the string_view passed on points at
            // live memory for the whole dispatch.
            const QByteArray utf8 = text.toUtf8();
            window->window().dispatchKey(pressed ? kivo_ui::KeyEvent::Pressed : kivo_ui::KeyEvent::Released,
                                         std::string_view(utf8.constData(), size_t(utf8.size())));
        }
    }

private:
    std::weak_ptr<kivo_launcher::KiVoWindow> m_window;
    uint64_t& m_delivered;
};

// Ticks the gamepad navigation's poll from the window's event loop, on the
// window poll's timer: a tick costs that loop's wake alone, without a pass of
// Qt's events, and the window poll shares its wakes. A tick that delivered no
// key leaves Qt's watch alone.
class WindowLoopPollTimer final : public GamepadPollTimer {
public:
    // Keeps a reference to the state, which owns the ticker and the key counter; the state must
    // outlive this timer.
    explicit WindowLoopPollTimer(FrontendUiState& ui) : m_ui(ui) {}

    void start(int intervalMs, std::function<void()> tick) override
    {
        // Each tick records gamepadKeys, runs the navigation's tick, then sets quietTick when the
        // count did not move. For example, 7 before and 7 after gives true; 7 before and 8 after
        // gives false.
        m_ui.ticker.startFastTick(uint64_t(intervalMs), [this, tick = std::move(tick)] {
            const uint64_t keysBefore = m_ui.gamepadKeys;
            tick();
            m_ui.quietTick = m_ui.gamepadKeys == keysBefore;
        });
    }
    // Stopping and the active check both map to the ticker's fast tick, so this timer has no state
    // of its own.
    void stop() override { m_ui.ticker.stopFastTick(); }
    bool isActive() const override { return m_ui.ticker.fastTickRunning(); }

private:
    FrontendUiState& m_ui;
};

// The window the program put up before the front end existed (adoptShownWindow).
std::shared_ptr<kivo_launcher::KiVoWindow>& shownWindow()
{
    // A function-local static, built on first use. It holds an adopted window only until a
    // FrontendUiState moves it out.
    static std::shared_ptr<kivo_launcher::KiVoWindow> window;
    return window;
}

}

void SlintFrontend::adoptShownWindow(std::shared_ptr<kivo_launcher::KiVoWindow> window)
{
    // Replaces any window adopted before and not yet taken.
    shownWindow() = std::move(window);
}

FrontendUiState::FrontendUiState()
{
    kivo_ui::Status error;
    // Moving out empties the static, so only the first FrontendUiState built after an adoption
    // takes that window; any later one creates its own.
    window = std::move(shownWindow());
    if (!window) {
        // On failure create leaves window null and fills `error`, which the else branch keeps.
        window = kivo_launcher::KiVoWindow::create(&error);
    }
    if (window) {
        // The window's own models, set once at its creation; copies share the rows.
        itemRowsModel = window->item_rows();
        noticeRowsModel = window->notice_rows();
        settingRowsModel = window->setting_rows();
        savedAccountsModel = window->saved_accounts();
    } else {
        // The message is kept so the controller's constructor can log why there is no window.
        windowError = QString::fromStdString(error.message());
    }
}

FrontendUiState::~FrontendUiState()
{
    // The navigation is deleted while the ticker still exists, because its poll timer
    // (WindowLoopPollTimer) calls into this state's ticker; after that the ticker is stopped.
    delete gamepadNavigation;
    gamepadNavigation = nullptr;
    ticker.stop();
}

// Both the current page and the page that settings returns to start at "home". The remaining time
// shows "-" until it is known, and the busy text has a default that setConnectionBusy overrides
// only when given non-empty text.
SlintFrontend::SlintFrontend(NetworkManager& networkManager, QObject* parent)
    : QObject(parent),
      networkManager(networkManager),
      preferences(StreamingPreferences::get()),
      currentPage(QStringLiteral("home")),
      settingsReturnPage(QStringLiteral("home")),
      remainingTimeText(QStringLiteral("-")),
      connectionBusyText(QStringLiteral("잠시만 기다려주세요...")),
      remainEndpoint(QStringLiteral("/api/shops/computers/remain"))
{
    // The UI state comes first because the gamepad navigation, the key sink and the window
    // callbacks below all use ui->window.
    ui = new FrontendUiState();
    // Construction carries on without a window; each later step that needs one checks ui->window.
    if (!ui->window) {
        qCritical() << "Slint frontend: the launcher window could not be created:" << ui->windowError;
    }

    // The manager must exist before computerModel->initialize and before connectSignals, both of
    // which use it.
    computerManager = new ComputerManager(preferences);
    computerModel = new ComputerModel(this);
    computerModel->initialize(computerManager);
    updateChecker = new AutoUpdateChecker(this);
    // The decoder test waits until the window runs (startMachineTests).
    systemProperties = new SystemProperties(machineServices(), SystemProperties::Completion::Deferred);

    // Every hook captures this. The warning has an empty message, the polling check reads
    // hostPollingActive, a restart stops polling asynchronously and then starts it again, and HDR
    // support reads the "supportsHdr" property of systemProperties.
    settingsPage = std::make_unique<kivo_frontend::SettingsPageModel>(
        *preferences, kivo_frontend::SettingsPageModel::Hooks {
                          [this](const QString& title) { showMessage(QStringLiteral("warning"), title, QString()); },
                          [this] { return hostPollingActive; },
                          [this] {
                              computerManager->stopPollingAsync();
                              computerManager->startPolling();
                          },
                          [this] { return systemProperties->property("supportsHdr").toBool(); },
                      });

    // Deletes any navigation held before replacing it; deleting null does nothing.
    delete ui->gamepadNavigation;
    // The navigation gets a window-loop poll timer only when there is a window; without one it
    // receives nullptr.
    ui->gamepadNavigation = new SdlGamepadKeyNavigation(
        preferences, ui->window ? std::make_unique<WindowLoopPollTimer>(*ui) : nullptr);
    if (ui->window) {
        ui->keySink = std::make_unique<WindowKeySink>(ui->window, ui->gamepadKeys);
        // Both routes count keys: the sink counts dispatched keys, and this translator raises
        // gamepadKeys before translating a Qt key event, so either kind of key makes a tick
        // non-quiet.
        ui->gamepadNavigation->setSlintWindow(
            ui->keySink.get(), [this](QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers) {
                ++ui->gamepadKeys;
                return translateKeyEvent(type, key, modifiers);
            });

        // The window reports (verb, id, value), but onUiAction takes its arguments in the reverse
        // order: value, id, verb.
        ui->window->on_action([this](const std::string& verb, const std::string& id, const std::string& value) {
            onUiAction(QString::fromStdString(value), QString::fromStdString(id), QString::fromStdString(verb));
        });
        // The close and keys-back handlers return whatever the controller's methods return, so the
        // window acts on their bool.
        ui->window->window().onCloseRequested([this] { return onWindowCloseRequested(); });
        ui->window->on_keys_back([this] { return giveKeysBack(); });
    }

    // Connecting comes last, because it links the manager, the model and the update checker
    // created above.
    connectSignals();
}

SlintFrontend::~SlintFrontend()
{
    if (streamProcess) {
        QProcess* child = streamProcess.data();
        // Signals are cut in both directions so that a child finishing during teardown cannot call
        // back into a controller that is half destroyed.
        child->disconnect(this);
        disconnect(child, nullptr, this, nullptr);
        if (child->state() != QProcess::NotRunning) {
            // The child is first asked to stop through its standard input. The wait is 55000 ms
            // when streamUsesVirtualUsb is set and 8000 ms otherwise; only then is it killed, with
            // a further wait of 1000 ms.
            child->write("STOP\n");
            child->waitForFinished(streamUsesVirtualUsb ? 55000 : 8000);
            if (child->state() != QProcess::NotRunning) {
                child->kill();
                child->waitForFinished(1000);
            }
        }
    }

    // The models go before the manager, since computerModel was initialized with computerManager.
    delete appModel;
    appModel = nullptr;
    delete computerModel;
    computerModel = nullptr;

    // Polling is stopped only when this controller recorded it as active.
    if (hostPollingActive) {
        computerManager->stopPollingAsync();
        hostPollingActive = false;
    }
    delete computerManager;
    computerManager = nullptr;
    delete systemProperties;
    systemProperties = nullptr;

    // The settings page goes first because its hooks capture this.
    settingsPage.reset();
    // The window is shared, so its callbacks, which capture this, are cleared before the UI state
    // is deleted and cannot reach a destroyed controller.
    if (ui && ui->window) {
        ui->window->window().onCloseRequested({});
        ui->window->on_action({});
        ui->window->on_keys_back({});
    }
    // Deleting the state also runs its destructor, which deletes the gamepad navigation and stops
    // the ticker.
    delete ui;
    ui = nullptr;
}

void SlintFrontend::connectSignals()
{
    // No interval is set here for this timer, only single-shot mode. The others get intervals:
    // remaining-time retry 5 s, auto-connect retry 5 s, assignment step 1 s, preparation timeout
    // 60 s, reboot wait 10 s repeating, window state 0.5 s, end-of-use retry 5 s, USB operation 5
    // s.
    assignedPollingTimer.setSingleShot(true);
    connect(&assignedPollingTimer, &QTimer::timeout, this, &SlintFrontend::onAssignedPollTimer);
    remainRetryTimer.setSingleShot(true);
    remainRetryTimer.setInterval(5000);
    connect(&remainRetryTimer, &QTimer::timeout, this, &SlintFrontend::onRemainRetryTimer);
    autoConnectRetryTimer.setSingleShot(true);
    autoConnectRetryTimer.setInterval(5000);
    // A retry resends the pending switch only while one is pending, the user is logged in and the
    // controller is not closing; otherwise the retry is dropped.
    connect(&autoConnectRetryTimer, &QTimer::timeout, this, [this] {
        if (!autoConnectSwitchPending.isEmpty() && loggedIn && !closing) {
            sendAutoConnectSwitch(autoConnectSwitchPending);
        }
    });
    assignmentStepTimer.setSingleShot(true);
    assignmentStepTimer.setInterval(1000);
    connect(&assignmentStepTimer, &QTimer::timeout, this, &SlintFrontend::onAssignmentStepTimer);
    preparationTimeoutTimer.setSingleShot(true);
    preparationTimeoutTimer.setInterval(60000);
    connect(&preparationTimeoutTimer, &QTimer::timeout, this, [this] { onConnectionPreparationTimeout(true); });
    // The only repeating timer: pollRebootWait runs every 10 s until something stops it.
    rebootWaitTimer.setSingleShot(false);
    rebootWaitTimer.setInterval(10000);
    connect(&rebootWaitTimer, &QTimer::timeout, this, [this] { pollRebootWait(); });
    windowStateTimer.setSingleShot(true);
    windowStateTimer.setInterval(500);
    connect(&windowStateTimer, &QTimer::timeout, this, &SlintFrontend::reportWindowState);
    endOfUseRetryTimer.setSingleShot(true);
    endOfUseRetryTimer.setInterval(5000);
    connect(&endOfUseRetryTimer, &QTimer::timeout, this, &SlintFrontend::checkAssignmentAndEndUse);

    // Every connection uses this as context, so it ends when the controller is destroyed.
    NetworkManager* service = &networkManager;
    connect(service, &NetworkManager::clientSessionEndFinished, this, &SlintFrontend::onClientSessionEndFinished);
    connect(service, &NetworkManager::clientSessionEndRetrying, this, &SlintFrontend::onClientSessionEndRetrying);
    connect(service, &NetworkManager::clientSessionPermanentError, this, &SlintFrontend::onSessionPermanentError);
    connect(service, &NetworkManager::clientSessionAssignmentFinished, this,
            &SlintFrontend::onClientSessionAssignmentFinished);
    connect(service, &NetworkManager::loginSuccessful, this, &SlintFrontend::onLoginSuccessful);
    connect(service, &NetworkManager::getMeFinished, this, &SlintFrontend::onGetMeFinished);
    connect(service, &NetworkManager::kivoKeepaliveReceived, this, &SlintFrontend::onKivoKeepaliveReceived);
    connect(service, &NetworkManager::kivoClientReady, this, [this](const QString& data) { onKivoClientReady(data); });
    connect(service, &NetworkManager::kivoClientError, this,
            [this](const QString& message) { onKivoClientError(message); });
    connect(service, &NetworkManager::kivoNotificationReceived, this,
            [this](const QString& title, const QString& message, const QString& level, const QString& data) {
                onKivoNotificationReceived(title, message, level, data);
            });
    usbOperationTimer.setSingleShot(true);
    usbOperationTimer.setInterval(5000);
    connect(&usbOperationTimer, &QTimer::timeout, this, [this] { onUsbOperationTimeout(); });
    connect(service, &NetworkManager::connectTryFinished, this, &SlintFrontend::onConnectTryFinished);
    connect(service, &NetworkManager::halVernRoomSessionReady, this, &SlintFrontend::onHalVernRoomSessionReady);
    connect(service, &NetworkManager::halVernRoomRebootRequested, this,
            &SlintFrontend::onHalVernRoomRebootRequested);
    connect(service, &NetworkManager::halVernRoomSessionEnded, this, &SlintFrontend::onHalVernRoomSessionEnded);
    connect(service, &NetworkManager::getComputerFinished, this, &SlintFrontend::onGetComputerFinished);
    connect(service, &NetworkManager::getAssignedFinished, this, &SlintFrontend::onGetAssignedFinished);
    connect(service, &NetworkManager::getQueuePositionFinished, this, &SlintFrontend::onGetQueuePositionFinished);
    connect(service, &NetworkManager::getComputerFailed, this, &SlintFrontend::onGetComputerFailed);
    connect(service, &NetworkManager::queueSwitchFinished, this, &SlintFrontend::onQueueSwitchFinished);
    connect(service, &NetworkManager::rebootRequestFinished, this, &SlintFrontend::onRebootRequestFinished);
    connect(service, &NetworkManager::getServerStatusFinished, this, &SlintFrontend::onGetServerStatusFinished);
    connect(service, &NetworkManager::getNoticeFinished, this, &SlintFrontend::onGetNoticeFinished);

    connect(computerManager, &ComputerManager::computerAddCompleted, this, &SlintFrontend::onComputerAddCompleted);
    connect(computerManager, &ComputerManager::computerStateChanged, this, [this] { onComputerStateChanged(); });
    connect(computerManager, &ComputerManager::quitAppCompleted, this,
            [this](const QVariant& error) { onQuitAppCompleted(error); });
    connect(computerModel, &ComputerModel::pairingCompleted, this, &SlintFrontend::onPairingCompleted);
    connect(computerModel, &ComputerModel::pairStarted, this, &SlintFrontend::onPairStarted);
    connect(computerModel, &ComputerModel::connectionTestCompleted, this,
            [this](int result, const QString& blockedPorts) { onConnectionTestCompleted(result, blockedPorts); });
    // Resets, data changes, inserts and removals all just mark the status and the page dirty for
    // the next rebuild.
    connect(computerModel, &QAbstractItemModel::modelReset, this, [this] { onModelChanged(); });
    connect(computerModel, &QAbstractItemModel::dataChanged, this, [this] { onModelChanged(); });
    connect(computerModel, &QAbstractItemModel::rowsInserted, this, [this] { onModelChanged(); });
    connect(computerModel, &QAbstractItemModel::rowsRemoved, this, [this] { onModelChanged(); });
    connect(updateChecker, &AutoUpdateChecker::onUpdateAvailable, this, &SlintFrontend::onUpdateAvailable);
}

// Empty text keeps the previous busy text, so a call with only a flag does not blank the message.
void SlintFrontend::setConnectionBusy(bool busy, const QString& text)
{
    connectionBusy = busy;
    if (!text.isEmpty()) {
        connectionBusyText = text;
    }
    statusDirty = true;
}

void SlintFrontend::holdKeysPlace(const std::string& place)
{
    // Only the first place is kept; later calls before giveKeysBack leave it, so focus returns to
    // where it was before the first cover.
    if (ui->keysPlaceBeforeCover.empty()) {
        ui->keysPlaceBeforeCover = place;
        ui->keysPlaceGivenBack.clear();
    }
}

bool SlintFrontend::giveKeysBack()
{
    if (!ui->window) {
        return false;
    }
    const kivo_ui::Component& window = ui->window->window();
    // Taking the place empties it, so only the first call after a hold restores focus.
    const std::string place = std::exchange(ui->keysPlaceBeforeCover, std::string());
    if (place.empty()) {
        // Several of the window's changes in one turn (the page and the
        // overlay at a stream's end) each ask: the keys given back to the
        // first stay.
        return !ui->keysPlaceGivenBack.empty() && window.focusPlace() == ui->keysPlaceGivenBack;
    }
    // A successful restore records the place, which later calls with nothing held compare against
    // the window's focus; a failed restore clears it.
    const bool given = window.restoreFocusPlace(place);
    ui->keysPlaceGivenBack = given ? place : std::string();
    return given;
}

void SlintFrontend::setBusyMessage(const QString& text, bool shown)
{
    busyMessage = text;
    busyMessageShown = shown;
    statusDirty = true;
}

void SlintFrontend::setPreparingConnection(bool preparing)
{
    // A repeated value returns early, so the generation rises only on real transitions. false→true
    // clears the assignment and pairing state; true→false stops the step and timeout timers.
    if (preparing == preparingConnection) {
        return;
    }
    preparingConnection = preparing;
    ++preparationGeneration;
    if (preparing) {
        assignedComputerId.clear();
        autoPairPin.clear();
        autoPairAttempts = 0;
    } else {
        assignmentStepTimer.stop();
        preparationTimeoutTimer.stop();
    }
    statusDirty = true;
}

bool SlintFrontend::isOnHomeOrRoomSession() const
{
    // For example, the stream page with roomSessionGeneration at -1 gives false, and at 0 gives
    // true.
    return currentPage == QLatin1String("home") ||
           (currentPage == QLatin1String("stream") && roomSessionGeneration >= 0);
}

void SlintFrontend::onModelChanged()
{
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::onComputerStateChanged()
{
    // Computer state changes mark the page dirty only on the computers or apps pages; other pages
    // ignore them.
    if (currentPage == QLatin1String("computers") || currentPage == QLatin1String("apps")) {
        statusDirty = true;
        pageDirty = true;
    }
}

void SlintFrontend::onKivoClientReady(const QString&)
{
    qInfo() << "[KivoSocket] ready";
    // A single-shot 500 ms timer, so reportWindowState runs half a second after ready; a second
    // ready before then restarts the wait.
    windowStateTimer.start();
}

void SlintFrontend::onKivoClientError(const QString& message)
{
    qWarning().noquote() << "[KivoSocket]" << message;
}

void SlintFrontend::onKivoNotificationReceived(const QString& title, const QString& message, const QString& level,
                                               const QString& data)
{
    // The tray message is used only when the notification could not be forwarded to the stream.
    if (!forwardNotificationToStream(title, message, level, data)) {
        networkManager.showTrayMessage(title, message, level);
    }
}

void SlintFrontend::clearBusyMessageLater()
{
    // Clears the message right away and marks the status for rebuild.
    busyMessage.clear();
    busyMessageShown = false;
    statusDirty = true;
}

bool SlintFrontend::jsonTruthy(const QJsonValue& value)
{
    // Delegates to launcher::jsonTruthy.
    return launcher::jsonTruthy(value);
}
