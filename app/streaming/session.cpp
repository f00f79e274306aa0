// The session object and its configuration step: preferences into the
// core's settings record, the offered video formats and the launch checks.

#include "streaming/session.h"

#include "backend/nvcomputer.h"
#include "backend/requestcancel.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/discordstatuspublisher.h"
#include "shell/gamepadlisting.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/input/streaminputhandler.h"
#include "streaming/sessionformats.h"
#include "streaming/streamrecoverydialog.h"
#include "streaming/streamutils.h"
#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QThread>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

// Null while no session runs; the core's plain-function callbacks find the running session through
// this pointer, so it is atomic.
std::atomic<Session*> Session::s_activeSession{nullptr};
// Starts with a single permit.
QSemaphore Session::s_sessionSemaphore(1);
std::mutex Session::s_notificationMutex;
// Each entry holds the three strings that queueInStreamNotification takes: title, message and
// level.
std::deque<std::tuple<QString, QString, QString>> Session::s_notificationQueue;
bool Session::s_acceptNotifications = false;

namespace {

// Poll step of a launch-warning hold; with the default 3500 ms hold a warning waits at most 700
// steps.
constexpr int kLaunchWarningStepMs = 5;
// How long a deleted session waits for its clean-up task to let go of it;
// after the owner heard readyForDeletion only the end of that emission is
// left.
constexpr std::chrono::seconds kCleanupLetGoWait{30};

// Read by the connection thread while a test may set them.
std::atomic<int> s_launchWarningMs{SessionTimings().launchWarningMs};
// Both start from the SessionTimings defaults, so a process that never calls setTimings uses 3500
// ms and 1500 ms.
std::atomic<int> s_connectDelayMs{SessionTimings().connectDelayMs};

// Reads an integer environment variable; on false, *value is left as it was. Unset or empty
// variables, text without digits and text with trailing characters all give false.
bool readIntegerEnv(const char* name, int* value)
{
    const char* text = getenv(name);
    if (text == nullptr || *text == 0) {
        return false;
    }
    char* end = nullptr;
    // Base 0 takes C prefixes: "16" is 16, "0x10" is 16 and "010" is 8.
    const long parsed = strtol(text, &end, 0);
    // end == text rejects "abc"; *end != 0 rejects "2x" or "2 ", so only the whole string counts.
    if (end == text || *end != 0) {
        return false;
    }
    *value = (int)parsed;
    return true;
}

}

// Function-local static, built on first use; it stays an empty std::function until
// setInputHandlerFactory stores one.
StreamInputHandlerFactory& Session::inputFactory()
{
    static StreamInputHandlerFactory factory;
    return factory;
}

void Session::setInputHandlerFactory(StreamInputHandlerFactory factory)
{
    inputFactory() = std::move(factory);
}

// Two separate atomic stores: a reader between them can see the new launch-warning time with the
// old connect delay.
void Session::setTimings(const SessionTimings& timings)
{
    s_launchWarningMs.store(timings.launchWarningMs);
    s_connectDelayMs.store(timings.connectDelayMs);
}

SessionTimings Session::timings()
{
    return SessionTimings{s_launchWarningMs.load(), s_connectDelayMs.load()};
}

Session::RendererFactoriesMaker& Session::rendererFactoriesMaker()
{
    static RendererFactoriesMaker maker;
    return maker;
}

void Session::setRendererFactoriesMaker(RendererFactoriesMaker maker)
{
    rendererFactoriesMaker() = std::move(maker);
}

// m_isFullScreen reads m_preferences in its initialiser, which works because m_preferences is
// declared before it. The session starts windowed only when the preference is windowed and a
// desktop environment exists; otherwise it starts full screen. Each session gets its own
// RequestCancel.
Session::Session(NvComputer* computer, const NvApp& app, StreamingPreferences* preferences)
    : m_preferences(preferences != nullptr ? preferences : StreamingPreferences::get()),
      m_isFullScreen(!(m_preferences->windowMode == StreamingPreferences::WM_WINDOWED && hasDesktopEnvironment())),
      m_computer(computer), m_app(app), m_startCancel(std::make_shared<RequestCancel>())
{
    // Auto connections: an emission from another thread reaches these slots queued on the
    // session's own thread.
    connect(this, &Session::videoRecoveryChanged, this, &Session::onVideoRecoveryChanged);
    connect(this, &Session::videoRecoveryFinished, this, &Session::closeRecoveryDialog);
}

// Null means no clean-up task was handed the flag, so nothing is waited for. The predicate also
// covers a flag set before the wait began. After 30 s the deletion goes on anyway, with only a log
// line.
Session::~Session()
{
    if (m_cleanupDone != nullptr) {
        std::unique_lock<std::mutex> lock(m_cleanupDone->mutex);
        if (!m_cleanupDone->changed.wait_for(lock, kCleanupLetGoWait, [this] { return m_cleanupDone->done; })) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Session deleted while its clean-up still runs");
        }
    }
    delete m_recoveryDialog;
}

// The new session is created without a parent and with isReconnect set; it carries over the
// overrides and the room-reboot flag, but none of the old session's start or stream state.
Session* Session::createReconnectSession()
{
    auto* session = new Session(m_computer, m_app, m_preferences);
    session->m_isReconnect = true;
    session->m_fpsOverride = m_fpsOverride;
    session->m_bitrateOverrideKbps = m_bitrateOverrideKbps;
    session->m_roomRebootAvailable = m_roomRebootAvailable;
    return session;
}

QString Session::getAppName() const
{
    return m_app.name;
}

// The host's uuid is read under its lock. An empty argument always clears the flag, even if the
// host's uuid were empty too.
void Session::setRoomRebootComputer(const QString& computerUuid)
{
    QReadLocker locker(&m_computer->lock);
    m_roomRebootAvailable = !computerUuid.isEmpty() && computerUuid == m_computer->uuid;
}

// Builds a throwaway test decoder at the current stream size and keeps only the verdict:
// kProbeNone when it fails to initialise, otherwise hardware or software. The decoder is destroyed
// on return.
int Session::probeDecode(SDL_Window* window, int selection, int format)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", "disabled");
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoDecoderSelection = selection;
    params.videoFormat = format;
    params.width = m_streamConfig.width;
    params.height = m_streamConfig.height;
    params.frameRate = m_streamConfig.fps;
    params.testOnly = true;
    if (!decoder.initialize(&params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return SessionFormats::kProbeNone;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    return decoder.usesHardwareDecoding() ? SessionFormats::kProbeHardware : SessionFormats::kProbeSoftware;
}

// The unique_ptr frees the candidate when initialize fails; release happens only after success. So
// `decoder` ends up either null or pointing to an initialised decoder.
bool Session::createVideoDecoder(int selection, SDL_Window* window, int videoFormat, int width, int height,
                                 int frameRate, bool enableVsync, bool enableFramePacing, bool testOnly,
                                 IVideoDecoder*& decoder)
{
    decoder = nullptr;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", enableVsync ? "enabled" : "disabled");
    auto candidate = std::make_unique<FFmpegVideoDecoder>(testOnly);
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoDecoderSelection = selection;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = frameRate;
    params.enableVsync = enableVsync;
    params.enableFramePacing = enableFramePacing;
    params.testOnly = testOnly;
    if (!candidate->initialize(&params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    decoder = candidate.release();
    return true;
}

void Session::probeDecoderSupport(SDL_Window* window, bool& hardwareAcceleration, bool& fullScreenOnly,
                                  bool& hdrSupported, QSize& maximumResolution)
{
    // Every probe decoder is test-only at 1920x1080, 60 fps, with neither v-sync nor frame pacing.
    const TestDecoderMaker makeDecoder = [window](int selection, int videoFormat) {
        IVideoDecoder* decoder = nullptr;
        createVideoDecoder(selection, window, videoFormat, 1920, 1080, 60, false, false, true, decoder);
        return std::unique_ptr<IVideoDecoder>(decoder);
    };
    probeDecoderSupport(makeDecoder, hardwareAcceleration, fullScreenOnly, hdrSupported, maximumResolution);
}

// Order matters: the first decoder that initialises in each group answers for that group. For
// example, where only software decoding works, HDR comes from the software HEVC Main10 trial if it
// initialises. The other three answers come from the VDS_AUTO H.264 trial, which then reports
// usesHardwareDecoding false.
void Session::probeDecoderSupport(const TestDecoderMaker& makeDecoder, bool& hardwareAcceleration,
                                  bool& fullScreenOnly, bool& hdrSupported, QSize& maximumResolution)
{
    // A hardware Main10 decoder answers everything at once.
    if (std::unique_ptr<IVideoDecoder> decoder = makeDecoder(VDS_FORCE_HARDWARE, VFMT_HEVC_10BIT)) {
        hardwareAcceleration = decoder->usesHardwareDecoding();
        fullScreenOnly = decoder->requiresFullScreen();
        hdrSupported = decoder->supportsHdrOutput();
        maximumResolution = decoder->resolutionLimit();
        return;
    }

    // When none of the three 10-bit trials initialises, HDR stays reported as unsupported.
    hdrSupported = false;
    const std::pair<int, int> hdrTrials[] = {
        {VDS_FORCE_HARDWARE, VFMT_AV1_10BIT},
        {VDS_FORCE_SOFTWARE, VFMT_HEVC_10BIT},
        {VDS_FORCE_SOFTWARE, VFMT_AV1_10BIT},
    };
    for (const auto& [selection, format] : hdrTrials) {
        if (std::unique_ptr<IVideoDecoder> decoder = makeDecoder(selection, format)) {
            hdrSupported = decoder->supportsHdrOutput();
            break;
        }
    }

    const std::pair<int, int> decodeTrials[] = {
        {VDS_FORCE_HARDWARE, VFMT_HEVC},
        {VDS_AUTO, VFMT_H264},
    };
    for (const auto& [selection, format] : decodeTrials) {
        if (std::unique_ptr<IVideoDecoder> decoder = makeDecoder(selection, format)) {
            hardwareAcceleration = decoder->usesHardwareDecoding();
            fullScreenOnly = decoder->requiresFullScreen();
            maximumResolution = decoder->resolutionLimit();
            return;
        }
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to find ANY working H.264 or HEVC decoder!");
}

// Every failure after SDL_InitSubSystem quits the video subsystem again, so each failed call
// leaves the init count as it found it. The test window, when it exists, is destroyed on every
// path.
bool Session::initialize()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        emit displayLaunchError(tr("Unable to start the video output: %1").arg(QString::fromUtf8(SDL_GetError())));
        return false;
    }
    zeroStreamSettings(&m_streamConfig);
    // The stream size is fixed at 1080p whatever the preferences say; the log line records both.
    m_streamConfig.width = 1920;
    m_streamConfig.height = 1080;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using fixed stream resolution: %dx%d (configured: %dx%d)", 1920, 1080,
                m_preferences->width, m_preferences->height);

    int x = 0, y = 0, width = 0, height = 0;
    pickWindowGeometry(&x, &y, &width, &height);
    SDL_Window* testWindow = SDL_CreateWindow("", x, y, width, height, extraSdlWindowFlags() | SDL_WINDOW_HIDDEN);
    if (testWindow == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create test window with platform flags: %s",
                    SDL_GetError());
        // Retries without the platform's extra flags before giving up.
        testWindow = SDL_CreateWindow("", x, y, width, height, SDL_WINDOW_HIDDEN);
        if (testWindow == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                         SDL_GetError());
            emit displayLaunchError(tr("Unable to create the stream window: %1")
                                        .arg(QString::fromUtf8(SDL_GetError())));
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            return false;
        }
    }

    SessionFormats::HostFacts host;
    {
        QReadLocker locker(&m_computer->lock);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Server GPU: %s", m_computer->gpuType.toUtf8().constData());
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Server GFE version: %s",
                    m_computer->gfeVersion.toUtf8().constData());
    }

    zeroSinkCallbacks(&m_videoCallbacks);
    // Only the setup entry is set here; the decode-unit entry and the capabilities wait for
    // collectDecoderTraits, which knows the decoder's flags.
    m_videoCallbacks.setup = &Session::onVideoSetup;

    SessionFormats::CoreSettingsInputs inputs;
    // A positive override wins. 0, the default, which a reconnect session also copies when unset,
    // falls back to the preferences.
    inputs.fps = m_fpsOverride > 0 ? m_fpsOverride : m_preferences->fps;
    inputs.bitrateKbps = m_bitrateOverrideKbps > 0 ? m_bitrateOverrideKbps : m_preferences->bitrateKbps;
    inputs.audioLayout = SessionFormats::audioLayoutForPreference(m_preferences->audioConfig);
    inputs.absoluteMouseMode = m_preferences->absoluteMouseMode;
    inputs.hardwareAes = isHardwareAesAvailable();
    inputs.cpuCount = SDL_GetCPUCount();
    // Only a return of 1 from RAND_bytes counts as success. A false from fillCoreSettings is
    // therefore reported as a failure of the random generator.
    inputs.randomBytes = [](uint8_t* bytes, int length) { return RAND_bytes(bytes, length) == 1; };
    m_clipboard.reset();
    if (!SessionFormats::fillCoreSettings(inputs, &m_streamConfig)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "RAND_bytes() failed");
        emit displayLaunchError(tr("Unable to create the stream's input key."));
        SDL_DestroyWindow(testWindow);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video bitrate: %d kbps", m_streamConfig.bitrate);

    zeroSinkCallbacks(&m_audioCallbacks);
    m_audioCallbacks.init = &Session::onAudioInit;
    m_audioCallbacks.cleanup = &Session::onAudioCleanup;
    m_audioCallbacks.playOpusPacket = &Session::onAudioSample;
    m_audioCallbacks.capabilities = SessionAudio::probeAudioOutputCaps(m_streamConfig.audioLayout);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel count: %d",
                AUDIO_LAYOUT_CHANNEL_COUNT(m_streamConfig.audioLayout));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel mask: %X",
                AUDIO_LAYOUT_CHANNEL_MASK(m_streamConfig.audioLayout));

    // The probe captures testWindow, which is only valid until SDL_DestroyWindow below, so the
    // format list is built before that.
    const auto probe = [this, testWindow](int selection, int format) {
        return probeDecode(testWindow, selection, format);
    };
    m_supportedVideoFormats = SessionFormats::orderedFormatList(*m_preferences, probe);

    // A windowed or borderless preference on a desktop gives desktop full screen. For example,
    // WM_WINDOWED gives SDL_WINDOW_FULLSCREEN_DESKTOP, while WM_FULLSCREEN, or any mode without a
    // desktop, gives exclusive SDL_WINDOW_FULLSCREEN.
    m_fullScreenFlag = m_preferences->windowMode != StreamingPreferences::WM_FULLSCREEN && hasDesktopEnvironment()
                           ? SDL_WINDOW_FULLSCREEN_DESKTOP
                           : SDL_WINDOW_FULLSCREEN;

    // The check reports its own error and may change the size and audio layout; decoder traits are
    // collected only after it passed.
    bool ok = checkLaunchPreconditions(testWindow);
    if (ok) {
        // Only the most preferred format goes into the mask the core offers.
        m_streamConfig.videoFormatMask = m_supportedVideoFormats.first();
        ok = collectDecoderTraits(testWindow);
        if (!ok) {
            emit displayLaunchError(
                tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
        }
    }
    SDL_DestroyWindow(testWindow);
    if (!ok) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // Runs only after success; each warning may hold the start for up to the configured time.
    emitLaunchWarnings();
    return true;
}

// Host facts are copied under the lock, so the probes below run without holding it.
bool Session::checkLaunchPreconditions(SDL_Window* testWindow)
{
    SessionFormats::LaunchInputs in;
    in.prefs = m_preferences;
    {
        QReadLocker locker(&m_computer->lock);
        in.host.name = m_computer->name;
        in.host.serverSupported = m_computer->serverSupported;
        in.host.nvidiaSoftware = m_computer->nvidiaSoftware;
        in.host.codecModes = m_computer->serverCodecModeSupport;
        in.host.maxLumaPixelsHevc = m_computer->maxLumaPixelsHEVC;
        in.host.gfeVersion = m_computer->gfeVersion;
    }
    in.appIsCollectorGame = m_app.isAppCollectorGame;
    in.probe = [this, testWindow](int selection, int format) { return probeDecode(testWindow, selection, format); };
    in.canOpenAudio = [](int layout) { return SessionAudio::canOpenAudioOutput(layout); };
    in.unmappedControllers = QString::fromStdString(listUnmappedGamepads());
    // Passed through locals because the check takes int references and may lower the size or
    // change the layout.
    int width = m_streamConfig.width;
    int height = m_streamConfig.height;
    int audioLayout = m_streamConfig.audioLayout;
    const SessionFormats::LaunchCheck check =
        SessionFormats::checkLaunchPreconditions(in, m_supportedVideoFormats, width, height, audioLayout);
    m_streamConfig.width = width;
    m_streamConfig.height = height;
    m_streamConfig.audioLayout = audioLayout;
    // Appended, not replaced: warnings add up until emitLaunchWarnings shows them.
    m_launchWarnings += check.warnings;
    if (!check.passed) {
        emit displayLaunchError(check.error);
    }
    return check.passed;
}

// Uses the same first format and the user's decoder selection as the real stream will. With
// CAPABILITY_PULL_RENDERER the submit entry stays null.
bool Session::collectDecoderTraits(SDL_Window* testWindow)
{
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params{};
    params.window = testWindow;
    params.videoDecoderSelection = m_preferences->videoDecoderSelection;
    params.videoFormat = m_supportedVideoFormats.first();
    params.width = m_streamConfig.width;
    params.height = m_streamConfig.height;
    params.frameRate = m_streamConfig.fps;
    params.testOnly = true;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", "disabled");
    if (!decoder.initialize(&params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    m_videoCallbacks.capabilities = decoder.capabilityFlags();
    m_videoCallbacks.submitDecodeUnit =
        (m_videoCallbacks.capabilities & CAPABILITY_PULL_RENDERER) ? nullptr : &Session::onVideoDecodeUnit;

    int value = 0;
    // Environment overrides win over the decoder's preferences: COLOR_SPACE_OVERRIDE=2 sets
    // colorSpace 2 and logs a warning. `value` is shared, but each field is written only after its
    // own read succeeds.
    if (readIntegerEnv("COLOR_SPACE_OVERRIDE", &value)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using colorspace override: %d", value);
        m_streamConfig.colorSpace = value;
    }
    else {
        m_streamConfig.colorSpace = decoder.preferredColorSpace();
    }
    if (readIntegerEnv("COLOR_RANGE_OVERRIDE", &value)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using color range override: %d", value);
        m_streamConfig.colorRange = value;
    }
    else {
        m_streamConfig.colorRange = decoder.preferredColorRange();
    }
    // The decoder can only force full screen, never take it away.
    if (decoder.requiresFullScreen()) {
        m_isFullScreen = true;
    }
    // The HEVC hardware feature flag is set only with automatic codec choice, HEVC as the first
    // format and a hardware decoder.
    if (m_preferences->videoCodecConfig == StreamingPreferences::VCC_AUTO &&
        (m_supportedVideoFormats.first() & VFMT_MASK_HEVC) && decoder.usesHardwareDecoding()) {
        m_streamConfig.clientFeatureFlags |= SessionFormats::kFeatureHevcHardware;
    }
    return true;
}

// Each warning holds the start in 5 ms steps until the hold time runs out, launchWarningNotShown
// clears the hold, or a stop is requested. Without a threaded exec, Qt events are pumped between
// steps, excluding user input, so presenters and queued calls on this thread still run.
void Session::emitLaunchWarnings()
{
    const int holdMs = s_launchWarningMs.load();
    for (const QString& warning : std::as_const(m_launchWarnings)) {
        // A stop (which may come in the events run below) ends the holds.
        if (m_stopRequested.load()) {
            return;
        }
        // Set before the emission, so that a presenter answering inside its handler clears the
        // flag and the hold loop never starts.
        m_launchWarningHeld.store(true);
        emit displayLaunchWarning(warning);
        // A presenter on this thread has answered by now; one on another
        // thread may still end the hold while it runs.
        for (int waited = 0; waited < holdMs && m_launchWarningHeld.load() && !m_stopRequested.load();
             waited += kLaunchWarningStepMs) {
            SDL_Delay(kLaunchWarningStepMs);
            if (!m_threadedExec) {
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                QCoreApplication::sendPostedEvents();
            }
        }
    }
}

void Session::launchWarningNotShown()
{
    m_launchWarningHeld.store(false);
}

uint32_t Session::noteFrameReceived()
{
    m_frameSeen.store(true);
    return SDL_GetTicks();
}

void Session::toggleMute()
{
    // Without audio output, muting is a no-op.
    if (m_audio == nullptr) {
        return;
    }
    const bool muted = !m_audio->muted();
    m_audio->setMuted(muted);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio %s", muted ? "muted" : "unmuted");
}

// A depth counter, so nested activations keep the notice up. For example, true, true, false leaves
// depth 1 with the notice shown; a second false gives 0 and hides it. An extra false gives -1, and
// the next true only reaches 0 and keeps it hidden.
void Session::showGamepadMouseNotice(bool active)
{
    m_gamepadMouseNoticeDepth += active ? 1 : -1;
    if (m_gamepadMouseNoticeDepth <= 0) {
        m_overlayManager.enableSlot(Overlay::SlotNotice, false);
        return;
    }
    // The text is set before the slot is enabled.
    m_overlayManager.setSlotText(
        Overlay::SlotNotice,
        tr("Gamepad mouse mode active\nLong press Start to deactivate").toUtf8().constData());
    m_overlayManager.enableSlot(Overlay::SlotNotice, true);
}

// Builds the status line from the current user name, the remaining minutes when minutes >= 0, and
// the hotkey help, which is always added. Separators go only after a non-empty part. For example,
// an empty name with minutes -1 yields just the hotkey text with no leading separator.
QString Session::getRemainingTimeText(int minutes)
{
    QString text = NetworkManager::s_currentUserName.get();
    if (minutes >= 0) {
        if (!text.isEmpty()) {
            text += QStringLiteral(" - ");
        }
        text += QStringLiteral("남은시간: %1분").arg(minutes);
    }
    if (!text.isEmpty()) {
        text += QStringLiteral(" - ");
    }
    text += QStringLiteral("단축키: Ctrl+Alt+Shift+X (전체화면/창모드) | Ctrl+Alt+Shift+Q (종료) | Ctrl+Alt+Shift+M "
                           "(음소거) | Ctrl+Alt+Shift+H (마우스 모드 변경) | Ctrl+Alt+Shift+`(원격 PC에서 Alt+Tab "
                           "실행) | Ctrl+Alt+Shift+U (가상 usb 입력 ON/OFF)");
    return text;
}
