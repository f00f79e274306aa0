// Connection start (launch or resume on the host, then the streaming core)
// and the core's callbacks into the session.

#include "streaming/session.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/requestcancel.h"
#include "core/connectivity.h"
#include "core/controlstream.h"
#include "core/depacketizer.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "platform/windowevents.h"
#include "settings/streamingpreferences.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/sessionformats.h"
#include "streaming/video/corelink.h"
#include "streaming/video/decoder.h"

#include <QReadLocker>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>

namespace {

// Packet size used when the preferences give no custom size and the host's address is not
// classified as a VPN path.
constexpr int kDefaultPacketSize = 1392;
// Smaller packet size, chosen only when the active address is classified as going over a VPN.
constexpr int kVpnPacketSize = 1024;
// Length of the record built by onAdaptiveTriggerEffect. SDL_calloc zeroes every byte, so the
// bytes the callback does not write stay zero.
constexpr int kTriggerEffectBytes = 47;

// Wraps a code and two pointer-sized payloads in an SDL user event, stamps it with the current
// tick count and hands it to the platform window event queue. Callbacks that only post an event
// leave the real work to whatever handles that queue.
void pushUserEvent(int code, void* data1 = nullptr, void* data2 = nullptr)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    event.user.timestamp = SDL_GetTicks();
    platform::pushWindowEvent(&event);
}

// The pointer points at no memory. It carries the integer itself, so small values can ride in the
// event's data slots.
void* packed(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

}

// The decoder's way into the core's frame-unit queue and control channel.
class SessionCoreLink : public IVideoCoreLink {
public:
    // The session pointer is stored but not owned. Only noteFrameReceived uses it; every other
    // member forwards straight to the core's free functions.
    explicit SessionCoreLink(Session* session)
        : m_session(session)
    {
    }
    // The handle the core returns with the unit is discarded, and only the unit goes back to the
    // caller. tryTakeFrameUnit below is the variant that does not block.
    bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit) override
    {
        void* handle = nullptr;
        return ::takeFrameUnitBlocking(unit, &handle);
    }
    bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit) override
    {
        void* handle = nullptr;
        return ::tryTakeFrameUnit(unit, &handle);
    }
    void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status) override { ::finishFrameUnit(unit, status); }
    void wakeFrameUnitTaker() override { ::wakeFrameUnitTaker(); }
    void askHostForIdr() override { ::askHostForIdr(); }
    uint64_t monotonicMicros() override { return ::monotonicMicros(); }
    bool hostHdrEnabled() override { return ::hostHdrEnabled(); }
    bool copyHostHdrInfo(HOST_HDR_INFO* info) override { return ::copyHostHdrInfo(info); }
    bool controlChannelRtt(uint32_t* rttMs, uint32_t* varianceMs) override
    {
        return ::controlChannelRtt(rttMs, varianceMs);
    }
    void noteFrameReceived() override { m_session->noteFrameReceived(); }

private:
    Session* m_session;
};

// Returns a new heap object, and the caller takes ownership of it.
IVideoCoreLink* Session::newCoreLink(Session* session)
{
    return new SessionCoreLink(session);
}

// The table is a function-local static, so it is built on the first call and shared by every
// session. The callbacks are therefore static and find their session through s_activeSession. The
// entries follow the field order of SESSION_EVENT_CALLBACKS, and the two null slots leave those
// events without a handler.
const SESSION_EVENT_CALLBACKS& Session::listenerCallbacks()
{
    static const SESSION_EVENT_CALLBACKS callbacks = {
        &Session::onStageBegin,
        nullptr,
        &Session::onStageError,
        nullptr,
        &Session::onStreamEnded,
        &Session::onLogLine,
        &Session::onRumble,
        &Session::onLinkQualityChanged,
        &Session::onHdrToggled,
        &Session::onTriggerRumble,
        &Session::onMotionReportRate,
        &Session::onControllerLedColor,
        &Session::onAdaptiveTriggerEffect,
        &Session::onBitrateAcknowledged,
        &Session::onAudioStateChanged,
        &Session::onRemoteCursorState,
        &Session::onRemoteCursorShape,
        &Session::onClipboardReceived,
        &Session::onAudioResetRequested,
        &Session::onFrameFecStatistics,
    };
    return callbacks;
}

// Runs the whole start in order. It waits out a cancellable pause, then copies the host and
// launches or resumes the app over HTTP. Next it fills the server description and stream config,
// resets the loss statistics and calls connectStream. It returns true only when connectStream
// returns 0, and only then does it record bitrate state and mouse pacing from the negotiated
// features.
bool Session::connectInBackground()
{
    // A stop ends the pause; from then on nothing of the start reaches the
    // host: no request is sent, the one under way is aborted.
    if (m_startCancel->waitUntilCancelled(timings().connectDelayMs)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "The stream start was stopped before it reached the host");
        return false;
    }

    // The copy is taken under the read lock, so the network calls below work on a consistent
    // snapshot without holding the lock.
    NvComputer host;
    {
        QReadLocker locker(&m_computer->lock);
        host = *m_computer;
    }

    // Example: an nvidiaSoftware host listing 1920x1080 and 2560x1440, with a stream at 3840x2160,
    // leaves sops false. A 1920x1080 stream takes the preference value. Other hosts use the
    // preference directly.
    bool sops = m_preferences->gameOptimizations;
    if (host.nvidiaSoftware) {
        sops = false;
        for (const HostDisplayMode& mode : std::as_const(host.displayModes)) {
            if (mode.width == m_streamConfig.width && mode.height == m_streamConfig.height) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found host supported resolution: %dx%d", mode.width,
                            mode.height);
                sops = m_preferences->gameOptimizations;
                break;
            }
        }
    }

    QString rtspSessionUrl;
    try {
        NvHTTP http(&host);
        // With the cancel token attached, a stop can abort the server-info query or the launch
        // request that is under way.
        http.setCancel(m_startCancel);
        const int runningId = NvHTTP::runningGameIdFromXml(http.queryServerInfo(RequestLogging::Verbose));
        // Example: a runningId of 0 means /launch, and a runningId equal to m_app.id means
        // /resume. Any other value shows an error and ends the start.
        if (runningId != 0 && runningId != m_app.id) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Host is running unexpected app ID %d (requested: %d)",
                        runningId, m_app.id);
            emit displayLaunchError(
                tr("A different application is already running on the host. Stop it and try again."));
            return false;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Starting host app via /%s (reconnect: %s, host game ID: %d)",
                    runningId != 0 ? "resume" : "launch", m_isReconnect ? "yes" : "no", runningId);
        // Without an input handler the gamepad mask is 0.
        const int gamepadMask = m_inputHandler != nullptr ? m_inputHandler->attachedGamepadMask() : 0;
        http.launchOrResumeApp(runningId != 0 ? QStringLiteral("resume") : QStringLiteral("launch"),
                               host.nvidiaSoftware, m_app.id, m_streamConfig, sops, m_preferences->playAudioOnHost,
                               gamepadMask, !m_preferences->multiController, rtspSessionUrl);
    }
    catch (const HostRequestException& e) {
        // Failures go through reportHostAppStartFailure, so a failure caused by a stop shows no
        // error to the user.
        reportHostAppStartFailure(e.messageWithCode(), e.userMessage());
        return false;
    }
    // Checked after the HTTP work, so a stop requested during the launch prevents connectStream.
    if (m_stopRequested.load()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "The stream start was stopped before the connection");
        return false;
    }

    // server keeps raw pointers into these byte arrays. They are locals of this function and stay
    // alive until connectStream returns.
    const QByteArray address = host.activeAddress.address().toLatin1();
    const QByteArray appVersion = host.appVersion.toLatin1();
    const QByteArray gfeVersion = host.gfeVersion.toLatin1();
    const QByteArray sessionUrl = rtspSessionUrl.toLatin1();
    SERVER_INFORMATION server{};
    server.address = address.constData();
    server.hostAppVersion = appVersion.constData();
    // An empty GFE version or an empty RTSP URL is passed as null, not as an empty string.
    server.hostGfeVersion = gfeVersion.isEmpty() ? nullptr : gfeVersion.constData();
    server.rtspTarget = sessionUrl.isEmpty() ? nullptr : sessionUrl.constData();
    server.serverCodecModeSupport = host.serverCodecModeSupport;

    // A custom packet size forces local mode whatever the reachability. Example: a packetSize of
    // 1200 gives local mode with 1200-byte packets.
    if (m_preferences->packetSize != 0) {
        m_streamConfig.remoteMode = REMOTE_MODE_LOCAL;
        m_streamConfig.packetSize = m_preferences->packetSize;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom packet size: %d bytes", m_preferences->packetSize);
    }
    else {
        m_streamConfig.packetSize = kDefaultPacketSize;
        // On the default path a LAN address stays at 1392 bytes in local mode. A VPN address drops
        // to 1024 bytes in remote mode. Unknown reachability keeps 1392 bytes with auto mode.
        switch (host.activeAddressUsesVpn()) {
        case NvComputer::Reachability::Lan:
            m_streamConfig.remoteMode = REMOTE_MODE_LOCAL;
            break;
        case NvComputer::Reachability::Vpn:
            m_streamConfig.packetSize = kVpnPacketSize;
            m_streamConfig.remoteMode = REMOTE_MODE_REMOTE;
            break;
        case NvComputer::Reachability::Unknown:
            m_streamConfig.remoteMode = REMOTE_MODE_AUTO;
            break;
        }
    }

    // YUV444 may be requested while the format mask lacks it. If the bitrate still equals the
    // YUV444 default for this width, height and fps, it is replaced by the non-444 default. A
    // bitrate that differs from that default is left alone.
    if (m_preferences->enableYUV444 && !(m_streamConfig.videoFormatMask & VFMT_MASK_YUV444) &&
        m_streamConfig.bitrate ==
            StreamingPreferences::getDefaultBitrate(m_streamConfig.width, m_streamConfig.height, m_streamConfig.fps,
                                                    true)) {
        m_streamConfig.bitrate = StreamingPreferences::getDefaultBitrate(m_streamConfig.width, m_streamConfig.height,
                                                                         m_streamConfig.fps, false);
    }

    {
        // The counters are reset under the same mutex that onFrameFecStatistics and
        // takeLossCounters use, so a previous stream's totals do not carry into this one.
        std::lock_guard<std::mutex> guard(m_statsMutex);
        m_fecNeededPackets = 0;
        m_fecMissingPackets = 0;
        m_unrecoverableFrames = 0;
    }
    m_aimdState = AimdState();

    // m_streamConfig is passed after the packet size, remote mode and bitrate changes above. Any
    // non-zero result ends the start with false.
    const int result = connectStream(&server, &m_streamConfig, &listenerCallbacks(), &m_videoCallbacks,
                                     &m_audioCallbacks, nullptr, 0, nullptr, 0);
    if (result != 0) {
        return false;
    }

    emit connectionStarted();
    // The AIMD tick base is taken after the connection, so time spent connecting is not counted in
    // the first interval.
    m_lastAimdTick = SDL_GetTicks();
    m_streamStatsActive.store(true);
    const unsigned int features = getNegotiatedFeatures();
    // This runs only when the bitrate feature was negotiated. The current bitrate and the ceiling
    // start at the configured bitrate. The host maximum stays 0 until onBitrateAcknowledged stores
    // a value.
    if (features & SessionFormats::kFeatureBitrate) {
        m_currentBitrateKbps.store(m_streamConfig.bitrate);
        m_bitrateCeilingKbps = m_streamConfig.bitrate;
        m_hostMaxBitrateKbps.store(0);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Adaptive bitrate enabled (initial: %d Kbps)",
                    m_streamConfig.bitrate);
    }
    if (features & SessionFormats::kFeatureMousePacing) {
        // A pacing of 0 matches the 0 ms mouse batching in the log line below.
        setMouseMovePacing(0);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "KiVo: Low-latency input enabled (mouse batching: 0ms, unreliable delivery)");
    }
    return true;
}

// When a stop is pending, the technical text is logged at info level and nothing is shown.
// Otherwise it is logged as an error and userMessage is emitted.
void Session::reportHostAppStartFailure(const QString& technical, const QString& userMessage)
{
    // A stopped start fails by design: nobody is told.
    if (m_stopRequested.load()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "The stream start was stopped: %s", qPrintable(technical));
        return;
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Starting the host app failed: %s", qPrintable(technical));
    emit displayLaunchError(userMessage);
}

void Session::onStageBegin(int stage)
{
    // The callback is static, so the session comes from s_activeSession. With no active session
    // the stage is ignored.
    Session* session = s_activeSession.load();
    if (session == nullptr) {
        return;
    }
    // The core forgets an abort that came before the attempt began; a stop
    // seen here ends the attempt before this stage runs.
    if (session->m_stopRequested.load()) {
        abortConnectAttempt();
        return;
    }
    emit session->stageStarting(QString::fromLocal8Bit(stageText(stage)));
}

void Session::onStageError(int stage, int errorCode)
{
    Session* session = s_activeSession.load();
    if (session == nullptr) {
        return;
    }
    // The attempt was given up for a stop: no failure to report, and no
    // port test to run.
    if (session->m_stopRequested.load()) {
        return;
    }
    // Only the ports tied to the failed stage are probed, against the connection test server on
    // port 443. The result is kept in m_portTestResult. The same ports are formatted as a
    // comma-separated list into a 128-byte buffer for the stageFailed signal.
    const unsigned int ports = portsToTestForStage(stage);
    session->m_portTestResult = probeBlockedPorts(ComputerManager::connectionTestServer().constData(), 443, ports);
    char list[128] = {};
    formatPortList(ports, ", ", list, sizeof(list));
    emit session->stageFailed(QString::fromLocal8Bit(stageText(stage)), errorCode, QString::fromLatin1(list));
}

void Session::onStreamEnded(int errorCode)
{
    // Logged even when no session is active, and the code is logged even when it is 0.
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Connection terminated: %d", errorCode);
    Session* session = s_activeSession.load();
    if (session != nullptr) {
        session->handleStreamEnded(errorCode);
    }
}

void Session::handleStreamEnded(int errorCode)
{
    // An end caused by a requested reconnect or by quitting is ignored: no error code is stored
    // and no event is posted.
    if (m_reconnectRequested.load() || m_quitting.load()) {
        return;
    }
    m_terminationErrorCode = errorCode;
    if (errorCode != 0) {
        // An error end sets m_portTestResult to -1 and marks the connection lost before posting
        // the error event. A zero code posts the graceful-end event instead.
        m_portTestResult = -1;
        m_connectionLost.store(true);
        pushUserEvent(kEventStreamEndedError, this);
    }
    else {
        pushUserEvent(kEventStreamEndedGracefully, this);
    }
}

// The core's printf-style lines are forwarded unchanged at info priority.
void Session::onLogLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, args);
    va_end(args);
}

void Session::onRumble(uint16_t controller, uint16_t low, uint16_t high)
{
    // Example: low 0x1234 and high 0xABCD give data2 = 0x1234ABCD, with the controller number in
    // data1.
    pushUserEvent(kEventRumble, packed(controller), packed((uintptr_t(low) << 16) | high));
}

void Session::onTriggerRumble(uint16_t controller, uint16_t left, uint16_t right)
{
    pushUserEvent(kEventTriggerRumble, packed(controller), packed((uintptr_t(left) << 16) | right));
}

void Session::onMotionReportRate(uint16_t controller, uint8_t motionType, uint16_t rate)
{
    // data2 packs motionType into bits 16 to 23 and the rate into the low 16 bits.
    pushUserEvent(kEventMotionRate, packed(controller), packed((uintptr_t(motionType & 0xFF) << 16) | rate));
}

void Session::onControllerLedColor(uint16_t controller, uint8_t r, uint8_t g, uint8_t b)
{
    // Example: r=255, g=128, b=0 give data2 = 0xFF8000.
    pushUserEvent(kEventLedColor, packed(controller), packed((uintptr_t(r) << 16) | (uintptr_t(g) << 8) | b));
}

void Session::onAdaptiveTriggerEffect(uint16_t controller, uint8_t eventFlags, uint8_t typeLeft, uint8_t typeRight,
                                      const uint8_t* left, const uint8_t* right)
{
    // The record is not freed here; its pointer travels in data2. If the allocation fails, the
    // effect is dropped without notice.
    auto* record = static_cast<uint8_t*>(SDL_calloc(1, kTriggerEffectBytes));
    if (record == nullptr) {
        return;
    }
    // Record layout: byte 0 holds the masked flags. Byte 10 holds the right type, followed by ten
    // right-trigger bytes at 11 to 20. Byte 21 holds the left type, followed by ten left-trigger
    // bytes at 22 to 31. The rest stays zero.
    record[0] = eventFlags & 0x0C;
    record[10] = typeRight;
    memcpy(record + 11, right, 10);
    record[21] = typeLeft;
    memcpy(record + 22, left, 10);
    pushUserEvent(kEventAdaptiveTrigger, packed(controller), record);
}

void Session::onLinkQualityChanged(int status)
{
    // The status is only logged, and no session state changes.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection status update: %d", status);
}

void Session::onHdrToggled(bool enabled)
{
    Session* session = s_activeSession.load();
    // This is a try-lock, not a wait. If the decoder lock is already held, this HDR change is
    // dropped.
    if (session == nullptr || !SDL_AtomicTryLock(&session->m_decoderLock)) {
        return;
    }
    if (session->m_videoDecoder != nullptr) {
        session->m_videoDecoder->applyHdrMode(enabled);
    }
    SDL_AtomicUnlock(&session->m_decoderLock);
}

void Session::onBitrateAcknowledged(uint32_t targetKbps, uint32_t maximumKbps)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Server acknowledged bitrate target %d Kbps (max: %d Kbps)",
                (int)targetKbps, (int)maximumKbps);
    Session* session = s_activeSession.load();
    if (session != nullptr) {
        // Both values are cast to int before they are stored.
        session->m_currentBitrateKbps.store((int)targetKbps);
        session->m_hostMaxBitrateKbps.store((int)maximumKbps);
    }
}

void Session::onFrameFecStatistics(uint32_t needed, uint32_t missing, int completed)
{
    Session* session = s_activeSession.load();
    if (session == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(session->m_statsMutex);
    session->m_fecNeededPackets += needed;
    // missing is clamped to needed, so the missing total never exceeds the needed total. Example:
    // needed 10 and missing 14 add 10 and 10. A clear low bit in completed counts one
    // unrecoverable frame.
    session->m_fecMissingPackets += std::min(missing, needed);
    if (!(completed & 1)) {
        session->m_unrecoverableFrames += 1;
    }
}

// All three counters are read and zeroed under one lock, so each loss falls into exactly one
// returned interval.
AimdLoss Session::takeLossCounters()
{
    std::lock_guard<std::mutex> guard(m_statsMutex);
    AimdLoss loss{m_fecNeededPackets, m_fecMissingPackets, m_unrecoverableFrames};
    m_fecNeededPackets = 0;
    m_fecMissingPackets = 0;
    m_unrecoverableFrames = 0;
    return loss;
}

void Session::onAudioStateChanged(uint8_t state)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Audio state changed to %s", state == 1 ? "ACTIVE" : "SILENT");
    Session* session = s_activeSession.load();
    if (session != nullptr && session->m_audio != nullptr) {
        // Zero pauses playback and any other value resumes it.
        if (state != 0) {
            session->m_audio->resume();
        }
        else {
            session->m_audio->pause();
        }
    }
}

void Session::onRemoteCursorState(uint16_t, uint16_t, uint16_t, uint16_t, uint8_t)
{
    Session* session = s_activeSession.load();
    if (session != nullptr) {
        // The position and flag arguments are ignored. Any cursor-state update only marks the
        // remote cursor active.
        session->m_overlayManager.setRemoteCursorActive();
    }
}

void Session::onRemoteCursorShape(uint8_t, uint8_t, uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                                  const uint8_t* pixels, uint32_t length)
{
    Session* session = s_activeSession.load();
    if (session != nullptr) {
        session->m_overlayManager.setCursorShape(width, height, hotX, hotY, pixels, length);
    }
}

void Session::onAudioResetRequested()
{
    // The reset is deferred through the event queue instead of being done inside the callback.
    pushUserEvent(kEventAudioReset);
}

int Session::onAudioInit(int audioLayout, const OPUS_STREAM_LAYOUT* layout, void* context, int flags)
{
    Session* session = s_activeSession.load();
    if (session == nullptr || session->m_audio == nullptr) {
        // Returns -1 when there is no session or no audio object. Otherwise it returns the audio
        // object's own result.
        return -1;
    }
    return session->m_audio->onAudioInit(audioLayout, layout, context, flags);
}

void Session::onAudioCleanup()
{
    Session* session = s_activeSession.load();
    if (session != nullptr && session->m_audio != nullptr) {
        session->m_audio->onAudioCleanup();
    }
}

void Session::onAudioSample(const char* data, int length)
{
    Session* session = s_activeSession.load();
    if (session != nullptr && session->m_audio != nullptr) {
        session->m_audio->onAudioSample(data, length);
    }
}

int Session::onVideoSetup(int videoFormat, int width, int height, int frameRate, void*, int)
{
    Session* session = s_activeSession.load();
    if (session != nullptr) {
        // The negotiated format, size and frame rate are stored in atomics. The callback returns 0
        // whether or not a session exists.
        session->m_activeVideoFormat.store(videoFormat);
        session->m_activeVideoWidth.store(width);
        session->m_activeVideoHeight.store(height);
        session->m_activeVideoFrameRate.store(frameRate);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video stream is %dx%dx%d (format 0x%x)", width, height, frameRate,
                videoFormat);
    return 0;
}

int Session::onVideoDecodeUnit(VIDEO_FRAME_UNIT* unit)
{
    Session* session = s_activeSession.load();
    if (session == nullptr) {
        return 0;
    }
    // m_frameSeen is set before the lock attempt, so a unit counts as seen even when it is
    // dropped. If the decoder lock is busy or there is no decoder, the result is 0 and the unit is
    // not fed.
    session->m_frameSeen.store(true);
    if (!SDL_AtomicTryLock(&session->m_decoderLock)) {
        return 0;
    }
    int result = 0;
    if (session->m_videoDecoder != nullptr) {
        result = session->m_videoDecoder->feedFrameUnit(unit);
    }
    SDL_AtomicUnlock(&session->m_decoderLock);
    return result;
}
