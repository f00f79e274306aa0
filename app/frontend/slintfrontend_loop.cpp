// The launcher's event loop: `run`, the passes of Qt's events under the
// toolkit's loop (whenever Qt has work), the periodic window poll,
// `shutdown` and the window's close-request hook.

#include "frontend/slintfrontend.h"

#include "backend/computermanager.h"
#include "frontend/launcherlinks.h"
#include "frontend/foregroundwindow.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/autoupdatechecker.h"
#include "shell/gamepadkeynavigation.h"
#include "shell/systemproperties.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QProcess>

#include <utility>

namespace {

constexpr uint64_t kWindowPollIntervalMs = 250;

}

int SlintFrontend::run()
{
    if (!ui->window) {
        qCritical() << "Slint frontend: no launcher window; is a display available?" << ui->windowError;
        return 1;
    }
    kivo_launcher::KiVoWindow& window = *ui->window;

    loadSavedLogin();
    window.set_version_text(QStringLiteral("버전 %1").arg(QStringLiteral("6.5.27")).toStdString());

    // The first build of every part, before the window shows.
    statusDirty = true;
    pageDirty = true;
    settingsDirty = true;
    rebuildDirtyParts();

    // Qt's events are served whenever Qt has work; the window poll runs on a
    // timer of its own, which ticks the gamepad navigation's poll too while
    // it polls. The window poll's first run, well after the window's first
    // frame, starts the machine tests (SDL's video and gamepad set-up).
    ui->qtWork = std::make_unique<kivo_frontend::QtWorkWatch>([this] { pumpUi(); });
    kivo_ui::setHandlerReturnHook(&SlintFrontend::afterUiHandler, this);
    ui->qtWork->start();
    ui->ticker.startWindowPoll(kWindowPollIntervalMs, [this] {
        ui->quietTick = false;
        if (!machineTestsStarted) {
            machineTestsStarted = true;
            startMachineTests();
        }
        pollWindowState();
    });

    window.show();
    ui->inspection = kivo_frontend::WindowInspection::startIfAsked(window.window());
    switch (preferences->uiDisplayMode) {
    case StreamingPreferences::UI_MAXIMIZED:
        window.window().setMaximized(true);
        break;
    case StreamingPreferences::UI_FULLSCREEN:
        window.window().setFullscreen(true);
        break;
    default:
        break;
    }

    updateChecker->start();

    noticeRequestPending = true;
    networkManager.sendRequestGet(
        QStringLiteral("/api/public/posts?page=1&board=NOTICE&limit=3&sort=createdAt&dir=desc"));

    computerManager->startPolling();
    hostPollingActive = true;

    pollWindowState();

    const kivo_ui::Status loop = kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit);
    if (!loop.ok()) {
        qCritical() << "Slint frontend: the event loop failed:" << QString::fromStdString(loop.message());
    }

    kivo_ui::setHandlerReturnHook(nullptr, nullptr);
    ui->ticker.stop();
    ui->inspection.reset();
    ui->qtWork.reset();
    window.window().hide();
    return exitCode;
}

void SlintFrontend::startMachineTests()
{
    connect(systemProperties, &SystemProperties::videoTestFinished, this, [this] {
        settingsDirty = true; // the HDR setting's help text
        showStartupWarnings();
    });
    systemProperties->completeInBackground();
}

void SlintFrontend::showStartupWarnings()
{
    if (systemProperties->property("isWow64").toBool()) {
        DialogRequest request;
        request.kind = QStringLiteral("wow64");
        request.title = QStringLiteral("KiVo");
        request.message = QStringLiteral("이 버전의 KiVo는 사용 중인 PC에 최적화되어 있지 않습니다. 최상의 스트리밍 성능을 위해 "
                                         "KiVo '%1' 버전을 다운로드해 주세요.")
                              .arg(systemProperties->property("friendlyNativeArchName").toString());
        request.acceptText = QStringLiteral("확인");
        request.cancelText = QStringLiteral("취소");
        request.onResult = [this](const QString&, bool) { openUrl(LauncherLinks::serviceHomePage()); };
        dialogQueue.append(request);
        if (!dialogPresented) {
            presentNextDialog();
        }
    } else if (!systemProperties->property("hasHardwareAcceleration").toBool()) {
        showWarning(QStringLiteral("hwdecoder"),
                    QStringLiteral("KiVo에서 작동하는 하드웨어 가속 비디오 디코더를 감지하지 못했습니다. 이 구성에서는 "
                                   "스트리밍 성능이 크게 저하될 수 있습니다."),
                    QStringLiteral("이 문제를 해결하는 방법은 도움말 버튼을 눌러 확인하세요."),
                    LauncherLinks::wikiPage(QStringLiteral("Fixing-Hardware-Decoding-Problems")));
    }
    const QString unmapped = systemProperties->property("unmappedGamepads").toString();
    if (!unmapped.isEmpty()) {
        showWarning(QStringLiteral("gamepad"), QStringLiteral("매핑되지 않은 게임패드가 감지되었습니다:\n") + unmapped,
                    QStringLiteral("게임패드 매핑 방법은 도움말 버튼을 눌러 확인하세요."),
                    LauncherLinks::wikiPage(QStringLiteral("Gamepad-Mapping")));
    }
}

void SlintFrontend::processQtEvents()
{
    // Nothing else drives Qt's event dispatcher in the launcher: deliver the
    // posted events (queued signals), let the dispatcher look at its timers
    // and sockets once without waiting (process notifications, network
    // replies, QTimer), then run the deferred deletions.
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void SlintFrontend::pumpUi()
{
    ++qtPasses;
    processQtEvents();

    if (networkManager.isTerminating() && !shutdownRequested) {
        qWarning() << "[KivoSocket] server termination requested; closing the Slint frontend";
        closing = true;
        exitCode = 0;
        shutdown();
    }

    rebuildDirtyParts();
}

void SlintFrontend::afterUiHandler(void* frontend)
{
    auto* self = static_cast<SlintFrontend*>(frontend);
    kivo_frontend::QtWorkWatch* qtWork = self->ui->qtWork.get();
    if (std::exchange(self->ui->quietTick, false) || qtWork == nullptr) {
        return;
    }
    if (self->pageDirty || self->settingsDirty || self->statusDirty) {
        // Rebuilt in a pass of their own, as after Qt's work.
        qtWork->requestPass();
    } else {
        qtWork->refresh();
    }
}

void SlintFrontend::rebuildDirtyParts()
{
    const bool rebuilt = pageDirty || settingsDirty || statusDirty;
    const bool listsRebuilt = pageDirty || settingsDirty;
    // A rebuilt list makes its rows again, the one with the keys too: they
    // go back to the control at the same place (the same settings row, the
    // same tile). The busy overlay that comes up takes them from there.
    std::string keysPlace;
    bool wasBusy = false;
    if (rebuilt && ui->window) {
        keysPlace = ui->window->window().focusPlace();
        wasBusy = ui->window->flag("busy").value_or(false);
    }
    if (pageDirty) {
        pageDirty = false;
        refreshPage();
    }
    if (settingsDirty) {
        settingsDirty = false;
        refreshSettings();
    }
    if (statusDirty) {
        statusDirty = false;
        refreshStatus();
    }
    if (rebuilt && ui->window) {
        if (!wasBusy && ui->window->flag("busy").value_or(false)) {
            holdKeysPlace(keysPlace);
        }
        // Where the control is gone, the window's keys take them: without
        // them the keys would do nothing until Tab.
        if (!listsRebuilt || keysPlace.empty() || !ui->window->window().restoreFocusPlace(keysPlace)) {
            ui->window->keep_key_focus();
        }
    }
}

void SlintFrontend::pollWindowState()
{
    if (!ui->window) {
        return;
    }
    const kivo_ui::Component& window = ui->window->window();
    // Whatever else took an element with the keys away.
    ui->window->keep_key_focus();
    const bool visible = window.isVisible();
    const bool shown = visible && !window.isMinimized();
    const bool focused = shown && kivo_frontend::isForegroundWindow(window);
    if (shown) {
        // A pointer that moved back to where the window last saw it move,
        // after the window came back under it (a stream's end), reaches the
        // window by no event: what is under the pointer shows it only so.
        static_cast<void>(window.syncPointer());
    }

    SdlGamepadKeyNavigation* navigation = ui->gamepadNavigation;
    if (navigation) {
        if (focused) {
            navigation->enable();
        }
        navigation->setUiNavMode(currentPage == QLatin1String("settings"));
        navigation->notifyWindowFocus(focused);
    }

    const bool hadFocus = windowHadFocus;
    windowHadFocus = focused;

    if (visible != mainWindowVisible) {
        mainWindowVisible = visible;
        windowStateTimer.start();
    }

    if (shown && !hostPollingActive) {
        if (!isStreamProcessRunning()) {
            computerManager->startPolling();
            hostPollingActive = true;
        }
    } else if (!shown && hostPollingActive) {
        computerManager->stopPollingAsync();
        hostPollingActive = false;
    }

    if (focused != hadFocus && loggedIn && !closing) {
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
        if (autoConnectActive) {
            networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/shops/queue-position"));
        }
    }
}

void SlintFrontend::shutdown()
{
    closing = true;
    shutdownRequested = true;

    assignedPollingTimer.stop();
    remainRetryTimer.stop();
    assignmentStepTimer.stop();
    preparationTimeoutTimer.stop();
    rebootWaitTimer.stop();

    if (isStreamProcessRunning()) {
        // The loop quits when the child has ended (the stream end handler
        // calls shutdown again).
        stopManagedStream();
        return;
    }
    if (roomSessionGeneration >= 0) {
        networkManager.stopHalVernRoomSession();
    }
    kivo_ui::quitEventLoop();
}

bool SlintFrontend::onWindowCloseRequested()
{
    handleCloseRequest();
    // True keeps the window shown: the window goes away when `run` hides it
    // after the loop.
    return !(closing && shutdownRequested);
}
