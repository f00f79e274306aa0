// The stream window and its SDL event loop: start, window creation, event
// dispatch, decoder (re-)creation, notifications and teardown.

#include "streaming/session.h"

#include "backend/requestcancel.h"
#include "core/controlstream.h"
#include "core/lifecycle.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/discordstatuspublisher.h"
#include "core/audiostream.h"
#include "platform/windowevents.h"
#include "shell/qthandover.h"
#include "streaming/audio/sdlaudiorenderer.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/sessionformats.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRunnable>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QWindow>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

namespace {

constexpr int kConnectWaitStepMs = 10;
// Qt's own notifications (the virtual-USB server's sockets among them) are
// served at this rate while the stream runs; a device's next report waits for
// it, so it stays near a USB full-speed device's polling interval.
constexpr uint32_t kPumpIntervalMs = 8;
constexpr uint32_t kTimedWorkIntervalMs = 50;
constexpr uint32_t kMultiClientNoticeMs = 15000;
constexpr int kShortWaitMs = 20;
constexpr int kIdleWaitMs = 50;
constexpr int kQtWindowWaitMs = 1000;
constexpr int kRecoveryQtEventsMs = 5;

void pushUserEvent(int code, void* data1 = nullptr)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    platform::pushWindowEvent(&event);
}

class AsyncConnectionStartThread : public QThread {
public:
    explicit AsyncConnectionStartThread(Session* session)
        : m_session(session)
    {
        setObjectName(QStringLiteral("Async Conn Start"));
    }
    bool succeeded() const { return m_success; }

protected:
    void run() override
    {
        // What the start set up (the core's queues, first of all) is used
        // by the loop's thread once it saw this thread end.
        const qthandover::ThreadEnding ending(this);
        m_success = m_session->connectInBackground();
        // SDL keeps per-thread data (its error text) for threads it did not
        // start; it goes with this thread.
        SDL_TLSCleanup();
    }

private:
    Session* m_session;
    bool m_success = false;
};

bool isInputEventDroppedDuringRecovery(uint32_t type)
{
    return (type >= SDL_KEYDOWN && type <= SDL_KEYMAPCHANGED) || type == SDL_MOUSEMOTION ||
           type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP || type == SDL_MOUSEWHEEL ||
           (type >= SDL_JOYAXISMOTION && type <= SDL_JOYBUTTONUP) ||
           (type >= SDL_CONTROLLERAXISMOTION && type <= SDL_CONTROLLERBUTTONUP) ||
           (type >= SDL_CONTROLLERTOUCHPADDOWN && type <= SDL_CONTROLLERSENSORUPDATE) ||
           (type >= SDL_FINGERDOWN && type <= SDL_FINGERMOTION);
}

bool isInputEvent(uint32_t type)
{
    return (type >= SDL_KEYDOWN && type <= SDL_TEXTINPUT) || (type >= SDL_MOUSEMOTION && type <= SDL_MOUSEWHEEL) ||
           (type >= SDL_JOYAXISMOTION && type <= SDL_CONTROLLERSENSORUPDATE) ||
           (type >= SDL_FINGERDOWN && type <= SDL_FINGERMOTION);
}

}

// Stops the core off the loop's thread and announces the end.
class DeferredSessionCleanupTask : public QRunnable {
public:
    DeferredSessionCleanupTask(Session* session, std::shared_ptr<Session::CleanupDone> done)
        : m_session(session), m_done(std::move(done))
    {
        setAutoDelete(true);
    }

    ~DeferredSessionCleanupTask() override
    {
        Session::s_activeSession.store(nullptr);
        Session::s_sessionSemaphore.release();
        emit m_session->readyForDeletion();
        // The session may be deleted from here on.
        {
            std::lock_guard<std::mutex> lock(m_done->mutex);
            m_done->done = true;
        }
        m_done->changed.notify_all();
    }

    void run() override
    {
        // Stopping the core closes SDL's audio and video on this pool
        // thread; SDL's per-thread data (its error text, the current GL
        // context) goes when the task does, since SDL did not start the thread.
        const struct SdlThreadData {
            ~SdlThreadData() { SDL_TLSCleanup(); }
        } sdlThreadData;
        if (m_session->m_reconnectRequested.load()) {
            disconnectStream();
            emit m_session->reconnectRequested();
            return;
        }
        const bool quitting = m_session->m_quitting.load();
        const int portTest = quitting ? 0 : m_session->m_portTestResult;
        const int errorCode = quitting ? 0 : m_session->m_terminationErrorCode;
        if (!m_session->m_quitAppOnCleanup) {
            emit m_session->sessionFinished(portTest, errorCode);
            disconnectStream();
        }
        else {
            disconnectStream();
            QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
            emit m_session->sessionFinished(portTest, errorCode);
        }
    }

private:
    Session* m_session;
    const std::shared_ptr<Session::CleanupDone> m_done;
};

void Session::armNoVideoWatchdog(uint32_t loopStartTick)
{
    m_loopStartTick = loopStartTick;
    m_watchFirstFrame = true;
}

void Session::exec(QWindow* qtWindow)
{
    execWithEventPump(qtWindow, {});
}

void Session::execWithEventPump(QWindow* qtWindow, std::function<void()> pump)
{
    m_qtWindow = qtWindow;
    m_threadedExec = false;
    runStreamLoop(std::move(pump));
}

void Session::requestStop()
{
    m_stopRequested.store(true);
    m_startCancel->cancel();
    pushUserEvent(kEventStopRequested, this);
}

bool Session::queueInStreamNotification(const QString& title, const QString& message, const QString& level)
{
    std::lock_guard<std::mutex> guard(s_notificationMutex);
    if (!s_acceptNotifications) {
        return false;
    }
    s_notificationQueue.emplace_back(title, message, level);
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = kEventNotification;
    if (platform::pushWindowEvent(&event) != 1) {
        s_notificationQueue.pop_back();
        return false;
    }
    return true;
}

void Session::requestRendererRecreation()
{
    SDL_PumpEvents();
    m_pendingRendererFlushes++;
    pushUserEvent(kEventRendererFlush);
}

void Session::flipFullScreen()
{
    const uint32_t flags = SDL_GetWindowFlags(m_window);
    SDL_AtomicLock(&m_decoderLock);
    delete m_videoDecoder;
    m_videoDecoder = nullptr;
    SDL_AtomicUnlock(&m_decoderLock);
    SDL_SetWindowFullscreen(m_window, (flags & m_fullScreenFlag) ? 0 : m_fullScreenFlag);
    if (m_inputHandler != nullptr) {
        m_inputHandler->updateKeyboardGrab();
        m_inputHandler->applyPointerConfinement();
    }
}

void Session::requestReconnect()
{
    if (!m_reconnectRequested.exchange(true) && !m_connectionLost.load()) {
        abortConnectAttempt();
    }
}

void Session::showQueuedNotifications()
{
    std::deque<std::tuple<QString, QString, QString>> queued;
    {
        std::lock_guard<std::mutex> guard(s_notificationMutex);
        queued.swap(s_notificationQueue);
    }
    static const char kMultiClientText[] = "Rizeded Arazade: multiple clients detected\nUsage time is deducted at 2x";
    for (const auto& [title, message, level] : queued) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVO multi-process notification received during stream");
        emit showTrayMessage(title, message, level);
        if (!m_multiClientNoticeActive) {
            m_savedNoticeEnabled = m_overlayManager.isSlotEnabled(Overlay::SlotNotice);
            m_overlayManager.writeSlotText(Overlay::SlotNotice, [this](char* text, int) {
                m_savedNoticeText = QByteArray(text);
            });
        }
        m_overlayManager.setSlotText(Overlay::SlotNotice, kMultiClientText);
        m_overlayManager.enableSlot(Overlay::SlotNotice, true);
        m_multiClientNoticeActive = true;
        m_multiClientRestoreTick = SDL_GetTicks() + kMultiClientNoticeMs;
    }
}

void Session::applyHostCursor()
{
    Overlay::OverlayController& overlay = m_overlayManager;
    const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
    if (relative) {
        if (SDL_Surface* pending = overlay.m_pendingCursorSurface.exchange(nullptr)) {
            SDL_FreeSurface(pending);
        }
        overlay.m_needsSystemCursor.store(false);
        if (overlay.m_remoteCursorActive.exchange(false)) {
            overlay.m_hasCursorShape.store(false);
            if (overlay.m_currentCursor != nullptr) {
                SDL_FreeCursor(overlay.m_currentCursor);
                overlay.m_currentCursor = nullptr;
            }
            SDL_ShowCursor(SDL_DISABLE);
        }
        return;
    }
    if (overlay.m_needsSystemCursor.exchange(false)) {
        SDL_Cursor* arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
        if (overlay.m_currentCursor != nullptr) {
            SDL_FreeCursor(overlay.m_currentCursor);
        }
        overlay.m_currentCursor = arrow;
        SDL_SetCursor(arrow);
        SDL_ShowCursor(SDL_ENABLE);
    }
    if (SDL_Surface* pending = overlay.m_pendingCursorSurface.exchange(nullptr)) {
        SDL_Cursor* cursor =
            SDL_CreateColorCursor(pending, overlay.m_cursorHotspotX.load(), overlay.m_cursorHotspotY.load());
        SDL_FreeSurface(pending);
        if (cursor == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "KiVo: SDL_CreateColorCursor failed: %s", SDL_GetError());
            return;
        }
        if (overlay.m_currentCursor != nullptr) {
            SDL_FreeCursor(overlay.m_currentCursor);
        }
        overlay.m_currentCursor = cursor;
        SDL_SetCursor(cursor);
        SDL_ShowCursor(SDL_ENABLE);
    }
}

void Session::handleUserEvent(const SDL_Event& event, bool* endLoop)
{
    switch (event.user.code) {
    case kEventRenderOnMainThread:
        // The draw waits until every event queued now (what the display
        // server has sent included) has been handled: input waits for at
        // most the draw in progress when it came, however long draws take.
        if (!m_drawPending) {
            m_drawPending = true;
            SDL_PumpEvents();
            m_eventsBeforeDraw = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        }
        break;
    case kEventRendererFlush:
        m_pendingRendererFlushes--;
        break;
    case kEventRumble:
    case kEventTriggerRumble:
    case kEventMotionRate:
    case kEventLedColor:
        if (m_inputHandler != nullptr) {
            m_inputHandler->processEvent(event);
        }
        break;
    case kEventAdaptiveTrigger:
        // The record belongs to whoever consumes the event.
        if (m_inputHandler != nullptr) {
            m_inputHandler->processEvent(event);
        }
        else {
            SDL_free(event.user.data2);
        }
        break;
    case kEventAudioReset:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "KiVo: [Audio] Server requested audio reset - signalling decode thread");
        if (m_audio != nullptr) {
            m_audio->requestReset();
        }
        break;
    case kEventNotification:
        showQueuedNotifications();
        break;
    case kEventClipboardReceived:
        if (event.user.data1 == this) {
            applyReceivedClipboard();
        }
        break;
    case kEventStreamEndedError:
        if (event.user.data1 == this) {
            updateVideoRecovery();
        }
        break;
    case kEventStreamEndedGracefully:
        if (event.user.data1 == this) {
            *endLoop = true;
        }
        break;
    case kEventStopRequested:
        if (event.user.data1 == this && m_stopRequested.load()) {
            m_quitAppOnCleanup = m_qtWindow != nullptr;
            *endLoop = true;
        }
        break;
    default:
        break;
    }
}

void Session::queueCleanup()
{
    m_cleanupDone = std::make_shared<CleanupDone>();
    qthandover::startOnPool(*QThreadPool::globalInstance(), new DeferredSessionCleanupTask(this, m_cleanupDone));
}

void Session::pumpDiscordCallbacks()
{
    if (m_discordPublisher != nullptr) {
        m_discordPublisher->pumpCallbacks();
    }
}

void Session::dispatchEvent(const SDL_Event& event, bool* endLoop)
{
    if (m_recoveryShown.load() && isInputEventDroppedDuringRecovery(event.type)) {
        return;
    }
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_WINDOWEVENT:
        // Busy input keeps the wait from timing out.
        pumpDiscordCallbacks();
        break;
    default:
        break;
    }
    switch (event.type) {
    case SDL_QUIT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Quit event received");
        *endLoop = true;
        break;
    case SDL_WINDOWEVENT:
        handleWindowEvent(event);
        break;
    case SDL_RENDER_TARGETS_RESET:
    case SDL_RENDER_DEVICE_RESET:
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer by internal request: %d", event.type);
        if (!recreateDecoder()) {
            *endLoop = true;
        }
        break;
    case SDL_USEREVENT:
        handleUserEvent(event, endLoop);
        break;
    default:
        if (routeToolbarPointer(event, endLoop)) {
            break;
        }
        if (m_inputHandler != nullptr && isInputEvent(event.type)) {
            m_inputHandler->processEvent(event);
        }
        break;
    }
}

void Session::drawPendingFrame()
{
    m_drawPending = false;
    if (m_videoDecoder != nullptr) {
        m_videoDecoder->drawOnMainThread();
    }
}

void Session::runStreamLoop(std::function<void()> pump)
{
    if (!initialize()) {
        emit sessionFinished(0, 0);
        emit readyForDeletion();
        return;
    }

    s_sessionSemaphore.acquire();
    s_activeSession.store(this);

    static std::once_flag queuedAudioSource;
    std::call_once(queuedAudioSource, [] { SdlAudioRenderer::setQueuedAudioSource(&queuedAudioMs); });
    m_audio = std::make_unique<SessionAudio>();

    if (inputFactory()) {
        m_inputHandler = inputFactory()(m_preferences, m_streamConfig.width, m_streamConfig.height);
    }
    createToolbar();

    // SDL keeps its hints in a list without a lock, which the core's audio
    // thread and the frame pacer walk (SDL_SetThreadPriority looks up the
    // priority hints). The hints this loop sets only once the stream runs
    // get their entries now, unset, before those threads start, so that
    // later sets change only an entry's value, which a lookup of another
    // hint never reads.
    for (const char* hint : {"SDL_TIMER_RESOLUTION", "SDL_WINDOWS_NO_CLOSE_ON_ALT_F4"}) {
        if (SDL_GetHint(hint) == nullptr) {
            SDL_SetHint(hint, nullptr);
        }
    }

    AsyncConnectionStartThread connectThread(this);
    connectThread.start(QThread::InheritPriority);
    bool abortSent = false;
    while (!connectThread.wait(kConnectWaitStepMs)) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QCoreApplication::sendPostedEvents();
        // A stop during the start gives the attempt up at its next wait.
        if (!abortSent && m_stopRequested.load()) {
            abortSent = true;
            abortConnectAttempt();
        }
    }
    qthandover::joinedThread(&connectThread);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::sendPostedEvents();
    // After a stop no stream window is created, even when the start got
    // through; the clean-up undoes the connection.
    m_asyncConnectSuccess = connectThread.succeeded() && !m_stopRequested.load();
    if (!m_asyncConnectSuccess) {
        deleteToolbar();
        m_inputHandler.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        queueCleanup();
        return;
    }

    if (!createWindow()) {
        emit displayLaunchError(tr("Unable to create the stream window: %1").arg(QString::fromUtf8(SDL_GetError())));
        deleteToolbar();
        m_inputHandler.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        queueCleanup();
        return;
    }

    // Frames handed over by the pacer wake this loop without a trip through
    // the display server.
    auto waiter = std::make_unique<platform::WindowEventWaiter>(m_window);
    uint32_t pumpDeadline = SDL_GetTicks();
    m_nextTimedWorkTick = SDL_GetTicks();
    bool endLoop = false;
    while (!endLoop) {
        if (!m_threadedExec) {
            if (m_recoveryShown.load()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, kRecoveryQtEventsMs);
            }
            else if (m_qtWindow == nullptr && SDL_TICKS_PASSED(SDL_GetTicks(), pumpDeadline)) {
                // Socket and timer notifications of this thread's Qt objects
                // (the virtual-USB server's connections among them) come
                // through Qt's event dispatcher, which SDL's event wait does
                // not serve on every platform: without this the server reads
                // nothing while the stream runs.
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                if (pump) {
                    pump();
                }
                QCoreApplication::sendPostedEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                pumpDeadline = SDL_GetTicks() + kPumpIntervalMs;
            }
        }
        if (m_stopRequested.load()) {
            m_quitAppOnCleanup = m_qtWindow != nullptr;
            break;
        }
        const int answer = m_recoveryAction.exchange(0);
        if (answer == 2) {
            m_quitting.store(true);
            break;
        }
        if (answer == 1) {
            emit showTrayMessage(QStringLiteral("KiVO"), tr("Reconnecting to the same PC. Please wait."),
                                 QStringLiteral("info"));
            requestReconnect();
        }
        if (m_reconnectRequested.load()) {
            break;
        }
        updateVideoRecovery();
        if (m_inputHandler != nullptr) {
            m_inputHandler->releaseStuckKeys();
            m_inputHandler->releaseStuckMouseButtons();
        }
        if (m_multiClientNoticeActive && SDL_TICKS_PASSED(SDL_GetTicks(), m_multiClientRestoreTick)) {
            bool stillShown = false;
            m_overlayManager.writeSlotText(Overlay::SlotNotice, [&stillShown](char* text, int) {
                stillShown = strncmp(text, "Rizeded Arazade", 15) == 0;
            });
            if (m_overlayManager.isSlotEnabled(Overlay::SlotNotice) && stillShown) {
                m_overlayManager.setSlotText(Overlay::SlotNotice, m_savedNoticeText.constData());
                m_overlayManager.enableSlot(Overlay::SlotNotice, m_savedNoticeEnabled);
            }
            m_multiClientNoticeActive = false;
        }
        if (!m_recoveryShown.load()) {
            applyHostCursor();
        }

        // Timed work runs when due, also while events keep the wait from
        // ever timing out.
        if (SDL_TICKS_PASSED(SDL_GetTicks(), m_nextTimedWorkTick)) {
            updateAdaptiveBitrate();
            if (getNegotiatedFeatures() & SessionFormats::kFeatureClipboard) {
                // A host text whose wake-up got lost is set here at the latest.
                applyReceivedClipboard();
                sendClipboardToHost();
            }
            m_nextTimedWorkTick = SDL_GetTicks() + kTimedWorkIntervalMs;
        }

        int timeout = m_qtWindow != nullptr ? kQtWindowWaitMs : kIdleWaitMs;
        if (m_recoveryShown.load() || (m_inputHandler != nullptr && m_inputHandler->hasPressedInput())) {
            timeout = kShortWaitMs;
        }
        timeout = std::min<int>(timeout, std::max<int>(1, int(m_nextTimedWorkTick - SDL_GetTicks())));
        if (!m_threadedExec && m_qtWindow == nullptr) {
            timeout = std::min<int>(timeout, std::max<int>(1, int(pumpDeadline - SDL_GetTicks())));
        }
        SDL_Event event;
        if (m_drawPending) {
            // A frame waits to be drawn: first the events that were queued
            // when the pacer's event was taken, without pumping (and past
            // the end mark of SDL's own poll cycle).
            if (m_eventsBeforeDraw <= 0 ||
                SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) {
                drawPendingFrame();
                continue;
            }
            m_eventsBeforeDraw--;
        }
        else if (!waiter->waitEvent(&event, timeout)) {
            pumpDiscordCallbacks();
            continue;
        }
        dispatchEvent(event, &endLoop);
    }

    waiter.reset();
    teardown();
}

void Session::teardown()
{
    m_recoveryShown.store(false);
    emit videoRecoveryFinished();
    std::deque<std::tuple<QString, QString, QString>> leftOver;
    {
        std::lock_guard<std::mutex> guard(s_notificationMutex);
        s_acceptNotifications = false;
        leftOver.swap(s_notificationQueue);
    }
    for (const auto& [title, message, level] : leftOver) {
        emit showTrayMessage(title, message, level);
    }
    if (m_inputHandler != nullptr) {
        m_inputHandler->setMouseCaptured(false);
    }
    SDL_EnableScreenSaver();
    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    if (QGuiApplication::platformName() == QLatin1String("eglfs")) {
        QGuiApplication::restoreOverrideCursor();
    }
    if (m_inputHandler != nullptr) {
        m_inputHandler->releaseAllKeys();
    }
    deleteToolbar();
    m_inputHandler.reset();
    SDL_AtomicLock(&m_decoderLock);
    delete m_videoDecoder;
    m_videoDecoder = nullptr;
    SDL_AtomicUnlock(&m_decoderLock);

    if (!m_isFullScreen && m_qtWindow != nullptr) {
        if (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MINIMIZED) {
            m_qtWindow->setWindowStates(m_qtWindow->windowStates() | Qt::WindowMinimized);
        }
        else if (m_qtWindow->windowStates() & Qt::WindowMinimized) {
            m_qtWindow->setWindowStates(m_qtWindow->windowStates() & ~Qt::WindowMinimized);
        }
    }
    if (m_windowVisible.exchange(false)) {
        emit streamingWindowVisibleChanged(false);
    }
    if (m_overlayManager.m_currentCursor != nullptr) {
        SDL_FreeCursor(m_overlayManager.m_currentCursor);
        m_overlayManager.m_currentCursor = nullptr;
    }
    SDL_DestroyWindow(m_window);
    m_window = nullptr;
    emit streamingWindowPresentChanged(false);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Clears the presence before the clean-up can announce the end.
    m_discordPublisher.reset();
    queueCleanup();
}
