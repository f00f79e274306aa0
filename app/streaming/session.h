#pragma once

// One streaming session from this client to one app on one GameStream host:
// it builds the stream configuration, launches or resumes the app, starts
// the streaming core on a worker thread, opens the SDL stream window and runs
// its event loop on the calling thread until the stream ends; meanwhile it
// adapts the bitrate, keeps the clipboard in step and offers reconnection
// when the connection or the video is lost.
//
// The core's callbacks are plain functions; they reach the running session
// through s_activeSession and only act through SDL user events, atomics and
// mutex-guarded members. The window, the input handler and the decoder
// belong to the loop's thread.

#include "backend/nvapp.h"
#include "core/corerecords.h"
#include "streaming/overlaycontroller.h"
#include "streaming/sessionaimd.h"
#include "streaming/sessionclipboard.h"
#include "streaming/streaminputhooks.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QSemaphore>
#include <QSize>
#include <QString>
#include <QStringList>

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>

class RequestCancel;

namespace stream_toolbar {
class StreamingToolbar;
class ToolbarOverlaySink;
class ToolbarPresenter;
}

class DiscordStatusPublisher;
class IVideoDecoder;
class IVideoCoreLink;
class NvComputer;
class QWindow;
struct RendererFactories;
class SessionAudio;
class StreamRecoveryDialog;
class StreamingPreferences;

// SDL user event codes of the stream window's loop.
enum SessionUserEvent {
    kEventRenderOnMainThread = 0,
    kEventRendererFlush = 100,
    kEventRumble = 101,
    kEventTriggerRumble = 102,
    kEventMotionRate = 103,
    kEventLedColor = 104,
    kEventAdaptiveTrigger = 105,
    kEventAudioReset = 106,
    kEventNotification = 107,
    kEventClipboardReceived = 108,
    kEventStreamEndedError = 200,
    kEventRecoveryAnswered = 201,
    kEventStreamEndedGracefully = 202,
    kEventStopRequested = 203,
};

// Fixed waits of a session's start, in milliseconds. Tests shorten them.
struct SessionTimings {
    int launchWarningMs = 3500;  // each launch warning shows this long before the start goes on
    int connectDelayMs = 1500;   // pause before the connection start
};

class Session : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool streamingWindowPresent READ isStreamingWindowPresent NOTIFY streamingWindowPresentChanged)
    Q_PROPERTY(bool streamingWindowVisible READ isStreamingWindowVisible NOTIFY streamingWindowVisibleChanged)

public:
    // `computer` is not owned and must outlive the session.
    Session(NvComputer* computer, const NvApp& app, StreamingPreferences* preferences = nullptr);
    ~Session() override;

    Q_INVOKABLE Session* createReconnectSession();
    Q_INVOKABLE QString getAppName() const;
    Q_INVOKABLE void setRoomRebootComputer(const QString& computerUuid);
    Q_INVOKABLE void exec(QWindow* qtWindow);
    void execWithEventPump(QWindow* qtWindow, std::function<void()> pump);

    // Any thread. Also ends the start at its next step: a launch-warning
    // hold, the pause before the connection and a host request under way end
    // at once, and no later step of the start runs.
    void requestStop();
    static bool queueInStreamNotification(const QString& title, const QString& message, const QString& level);

    // Called by the SDL renderer after it set itself up.
    void requestRendererRecreation();
    void flipFullScreen();
    void toggleMute();
    void showGamepadMouseNotice(bool active);
    // Sets `m_frameSeen`; returns the SDL tick count.
    uint32_t noteFrameReceived();

    // The input handler of the next sessions (null: no local input).
    static void setInputHandlerFactory(StreamInputHandlerFactory factory);
    // How the next decoders make their renderers (null: the build's own);
    // lets a measurement time the presentation of every frame.
    using RendererFactoriesMaker = std::function<RendererFactories(Overlay::OverlayController* overlay)>;
    static void setRendererFactoriesMaker(RendererFactoriesMaker maker);
    // The fixed waits of the next sessions' starts.
    static void setTimings(const SessionTimings& timings);
    static SessionTimings timings();

    static QString getRemainingTimeText(int minutes);

    // Each launch warning holds the start for a while so that the user can
    // read it. The presenter of `displayLaunchWarning` calls this from its
    // handler when nothing showed the warning (a notice that only reached
    // the log): the start then goes on at once. Any thread.
    void launchWarningNotShown();

    // Creates and initialises a decoder on `window`; on success `decoder`
    // receives it (the caller owns it), on failure it stays null.
    static bool createVideoDecoder(int selection, SDL_Window* window, int videoFormat, int width, int height,
                                   int frameRate, bool enableVsync, bool enableFramePacing, bool testOnly,
                                   IVideoDecoder*& decoder);
    // The launcher's capability probe: tries test decoders on `window` (left
    // to the caller) and fills the four results; outputs no decoder answers
    // keep their values.
    static void probeDecoderSupport(SDL_Window* window, bool& hardwareAcceleration, bool& fullScreenOnly,
                                    bool& hdrSupported, QSize& maximumResolution);
    // The same probe over `makeDecoder`: (decoder selection, video format) ->
    // an initialised 1080p60 test decoder, or null when none initialises.
    using TestDecoderMaker = std::function<std::unique_ptr<IVideoDecoder>(int selection, int videoFormat)>;
    static void probeDecoderSupport(const TestDecoderMaker& makeDecoder, bool& hardwareAcceleration,
                                    bool& fullScreenOnly, bool& hdrSupported, QSize& maximumResolution);

    // Test seams and read access for the stream process.
    const STREAM_SETTINGS& streamConfig() const { return m_streamConfig; }
    const NvApp& app() const { return m_app; }
    NvComputer* computer() const { return m_computer; }
    const QList<int>& supportedVideoFormats() const { return m_supportedVideoFormats; }
    bool isFullScreen() const { return m_isFullScreen; }
    uint32_t fullScreenFlag() const { return m_fullScreenFlag; }
    bool isStreamingWindowPresent() const { return m_window != nullptr; }
    bool isStreamingWindowVisible() const { return m_windowVisible.load(); }
    Overlay::OverlayController& overlay() { return m_overlayManager; }
    int fpsOverride() const { return m_fpsOverride; }
    int bitrateOverrideKbps() const { return m_bitrateOverrideKbps; }
    void setStreamOverrides(int fps, int bitrateKbps)
    {
        m_fpsOverride = fps;
        m_bitrateOverrideKbps = bitrateKbps;
    }
    bool isReconnect() const { return m_isReconnect; }
    bool asyncConnectSuccess() const { return m_asyncConnectSuccess; }
    // A reconnection was asked for; the loop ends (or has ended) for it.
    // Any thread.
    bool reconnectPending() const { return m_reconnectRequested.load(); }
    // Runs the connection start on the calling thread (the loop does it on
    // its worker thread).
    bool connectInBackground();
    // Builds the configuration; false when the stream may not start.
    bool initialize();

    static Session* activeSession() { return s_activeSession.load(); }

    // The once-a-second step and the clipboard step (loop thread).
    void updateAdaptiveBitrate();
    void sendClipboardToHost();
    // Puts the text the host sent last on the local clipboard (loop thread).
    void applyReceivedClipboard();
    void updateVideoRecovery();

    // The core's listener table and sink entries of the session.
    static const SESSION_EVENT_CALLBACKS& listenerCallbacks();
    static int onVideoSetup(int videoFormat, int width, int height, int frameRate, void* context, int flags);
    static int onVideoDecodeUnit(VIDEO_FRAME_UNIT* unit);
    static void onFrameFecStatistics(uint32_t needed, uint32_t missing, int completed);
    static void onBitrateAcknowledged(uint32_t targetKbps, uint32_t maximumKbps);
    static void onClipboardReceived(const char* utf8, int length);
    static void onStreamEnded(int errorCode);

    // Arms the no-video watchdog as of `loopStartTick` (the window opened).
    void armNoVideoWatchdog(uint32_t loopStartTick);
    // The core's end-of-stream report for this session.
    void handleStreamEnded(int errorCode);

    // Loss counters since the last step (for tests and the statistics).
    AimdLoss takeLossCounters();
    int recoveryReason() const { return m_recoveryReason; }
    int recoveryAction() const { return m_recoveryAction.load(); }

signals:
    void stageStarting(const QString& stage);
    void stageFailed(const QString& stage, int errorCode, const QString& failingPorts);
    void connectionStarted();
    void streamingWindowPresentChanged(bool present);
    void streamingWindowVisibleChanged(bool visible);
    void displayLaunchError(const QString& text);
    void displayLaunchWarning(const QString& text);
    void sessionFinished(int portTestResult, int errorCode);
    void readyForDeletion();
    void reconnectRequested();
    void roomRebootRequested();
    void showTrayMessage(const QString& title, const QString& message, const QString& level);
    void videoRecoveryChanged(int reason, const QRect& streamGeometry);
    void videoRecoveryFinished();

public slots:
    void onRecoveryReconnect();
    void onRecoveryEndStream();

private slots:
    void onVideoRecoveryChanged(int reason, const QRect& streamGeometry);
    void closeRecoveryDialog();

private:
    // Logs a failed launch or resume and, unless the start was stopped,
    // reports it through displayLaunchError. Connection thread.
    void reportHostAppStartFailure(const QString& technical, const QString& userMessage);
    void answerRecovery(int action);
    friend class DeferredSessionCleanupTask;
    friend class SessionCoreLink;

    void runStreamLoop(std::function<void()> pump);
    bool checkLaunchPreconditions(SDL_Window* testWindow);
    bool collectDecoderTraits(SDL_Window* testWindow);
    int probeDecode(SDL_Window* window, int selection, int format);
    bool createWindow();
    void pickWindowGeometry(int* x, int* y, int* width, int* height);
    void chooseFullScreenDisplayMode();
    bool recreateDecoder();
    void handleWindowEvent(const SDL_Event& event);
    void handleUserEvent(const SDL_Event& event, bool* endLoop);
    // One event taken from the window's queue (loop thread).
    void dispatchEvent(const SDL_Event& event, bool* endLoop);
    // Draws what the pacer handed to the loop's thread (loop thread).
    void drawPendingFrame();
    void requestReconnect();
    void showQueuedNotifications();
    void applyHostCursor();
    void teardown();
    // Starts the clean-up task on the pool; it ends with readyForDeletion.
    void queueCleanup();
    // Delivers the rich-presence client's queued events.
    void pumpDiscordCallbacks();
    void emitLaunchWarnings();
    // The toolbar (session_toolbar.cpp); all on the loop's thread.
    void createToolbar();
    void deleteToolbar();
    void placeToolbarInWindow();
    void refreshToolbarOverlay();
    void updateToolbarStats();
    // True when the toolbar took the pointer event.
    bool routeToolbarPointer(const SDL_Event& event, bool* endLoop);
    void performToolbarAction(int action, bool* endLoop);
    static IVideoCoreLink* newCoreLink(Session* session);
    static StreamInputHandlerFactory& inputFactory();
    static RendererFactoriesMaker& rendererFactoriesMaker();

    static void onStageBegin(int stage);
    static void onStageError(int stage, int errorCode);
    static void onLogLine(const char* format, ...);
    static void onRumble(uint16_t controller, uint16_t low, uint16_t high);
    static void onLinkQualityChanged(int status);
    static void onHdrToggled(bool enabled);
    static void onTriggerRumble(uint16_t controller, uint16_t left, uint16_t right);
    static void onMotionReportRate(uint16_t controller, uint8_t motionType, uint16_t rate);
    static void onControllerLedColor(uint16_t controller, uint8_t r, uint8_t g, uint8_t b);
    static void onAdaptiveTriggerEffect(uint16_t controller, uint8_t eventFlags, uint8_t typeLeft, uint8_t typeRight,
                                        const uint8_t* left, const uint8_t* right);
    static void onAudioStateChanged(uint8_t state);
    static void onRemoteCursorState(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t flag);
    static void onRemoteCursorShape(uint8_t a, uint8_t b, uint16_t width, uint16_t height, uint16_t hotX,
                                    uint16_t hotY, const uint8_t* pixels, uint32_t length);
    static void onAudioResetRequested();
    static int onAudioInit(int audioLayout, const OPUS_STREAM_LAYOUT* layout, void* context, int flags);
    static void onAudioCleanup();
    static void onAudioSample(const char* data, int length);

    StreamingPreferences* m_preferences;
    bool m_isFullScreen;
    QList<int> m_supportedVideoFormats;
    STREAM_SETTINGS m_streamConfig{};
    VIDEO_SINK_CALLBACKS m_videoCallbacks{};
    AUDIO_SINK_CALLBACKS m_audioCallbacks{};
    NvComputer* m_computer;
    NvApp m_app;
    SDL_Window* m_window = nullptr;
    std::atomic<bool> m_windowVisible{false};
    // Rich presence for the stream; lives as long as the stream window.
    std::unique_ptr<DiscordStatusPublisher> m_discordPublisher;
    int m_lastRemainingMinutes = -2;
    IVideoDecoder* m_videoDecoder = nullptr;
    SDL_SpinLock m_decoderLock = 0;
    std::unique_ptr<IVideoCoreLink> m_coreLink;
    uint32_t m_fullScreenFlag = 0;
    QWindow* m_qtWindow = nullptr;
    bool m_threadedExec = false;
    std::unique_ptr<IStreamInputHandler> m_inputHandler;
    std::unique_ptr<stream_toolbar::StreamingToolbar> m_toolbar;
    std::unique_ptr<stream_toolbar::ToolbarOverlaySink> m_toolbarSink;
    std::unique_ptr<stream_toolbar::ToolbarPresenter> m_toolbarPresenter;
    // Buttons whose press went to a menu row: their release is swallowed.
    uint32_t m_toolbarButtonMask = 0;
    bool m_pointerOverToolbar = false;
    int m_gamepadMouseNoticeDepth = 0;
    int m_pendingRendererFlushes = 0;
    // The pacer asked for a draw on the loop's thread (user event 0); it is
    // done once the m_eventsBeforeDraw events queued when the loop took that
    // event have been handled (or the queue ran empty before).
    bool m_drawPending = false;
    int m_eventsBeforeDraw = 0;
    QStringList m_launchWarnings;
    // The current launch warning still holds the start (see
    // launchWarningNotShown).
    std::atomic<bool> m_launchWarningHeld{false};
    bool m_quitAppOnCleanup = false;
    std::atomic<bool> m_stopRequested{false};
    // Raised with m_stopRequested: cancels the start's host requests and its
    // pause before the connection.
    std::shared_ptr<RequestCancel> m_startCancel;
    bool m_roomRebootAvailable = false;
    bool m_asyncConnectSuccess = false;
    int m_portTestResult = 0;
    int m_terminationErrorCode = 0;
    std::atomic<int> m_activeVideoFormat{0};
    std::atomic<int> m_activeVideoWidth{0};
    std::atomic<int> m_activeVideoHeight{0};
    std::atomic<int> m_activeVideoFrameRate{0};
    std::unique_ptr<SessionAudio> m_audio;
    Overlay::OverlayController m_overlayManager;
    std::atomic<int> m_currentBitrateKbps{0};
    int m_bitrateCeilingKbps = 0;
    std::atomic<int> m_hostMaxBitrateKbps{0};
    std::mutex m_statsMutex;
    uint64_t m_fecNeededPackets = 0;
    uint64_t m_fecMissingPackets = 0;
    uint64_t m_unrecoverableFrames = 0;
    AimdState m_aimdState;
    uint32_t m_lastAimdTick = 0;
    std::atomic<bool> m_streamStatsActive{false};
    std::atomic<bool> m_frameSeen{false};
    uint32_t m_loopStartTick = 0;
    bool m_watchFirstFrame = false;
    int m_recoveryReason = 0;
    std::atomic<int> m_recoveryAction{0};
    std::atomic<bool> m_quitting{false};
    std::atomic<bool> m_recoveryShown{false};
    bool m_fullScreenBeforeRecovery = false;
    bool m_mouseCapturedBeforeRecovery = false;
    StreamRecoveryDialog* m_recoveryDialog = nullptr;
    bool m_recoveryClosed = false;
    std::atomic<bool> m_reconnectRequested{false};
    bool m_isReconnect = false;
    std::atomic<bool> m_connectionLost{false};
    int m_fpsOverride = 0;
    int m_bitrateOverrideKbps = 0;
    ClipboardSync m_clipboard;
    // Deadlines of the timed work of the loop (checked at the top of every turn).
    uint32_t m_nextTimedWorkTick = 0;
    bool m_captureOnFirstEnter = false;
    bool m_captureAfterFirstDecoder = false;
    int m_currentDisplayIndex = 0;
    bool m_multiClientNoticeActive = false;
    uint32_t m_multiClientRestoreTick = 0;
    bool m_savedNoticeEnabled = false;
    QByteArray m_savedNoticeText;

    // Set by the clean-up task once it no longer touches the session. Its
    // last act, on a pool thread, is the readyForDeletion emission, and Qt
    // still reads the sender after it queued the owner's slot, which may
    // delete the session meanwhile: the destructor waits for this first.
    // Shared with the task, so that it outlives the session.
    struct CleanupDone {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<CleanupDone> m_cleanupDone;

    static std::atomic<Session*> s_activeSession;
    static QSemaphore s_sessionSemaphore;
    static std::mutex s_notificationMutex;
    static std::deque<std::tuple<QString, QString, QString>> s_notificationQueue;
    static bool s_acceptNotifications;
};
