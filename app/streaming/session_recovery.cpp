// The loop's timed duties (adaptive bitrate, window title, clipboard) and the
// video recovery prompt.

#include "streaming/session.h"

#include "core/controlstream.h"
#include "core/lifecycle.h"
#include "platform/windowevents.h"
#include "service/networkmanager.h"
#include "streaming/sessionformats.h"
#include "streaming/streamrecoverydialog.h"

namespace {

// updateAdaptiveBitrate runs with the loop's timed work every 50 ms, but a bitrate step is taken
// at most once per this interval.
constexpr uint32_t kAimdIntervalMs = 1000;
// With the watchdog armed, reaching this many milliseconds past the loop's start tick without a
// frame shows the recovery controls with reason 1.
constexpr uint32_t kNoVideoTimeoutMs = 8000;

// Wakes the stream window's loop with a request for `session`.
void wakeLoop(int code, Session* session)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = session;
    platform::pushWindowEvent(&event);
}

}

// The window title is refreshed first and on every call. The bitrate step is skipped while stats
// are inactive or the connection is lost. It then reads RTT and loss and updates the toolbar
// stats, and only with the negotiated bitrate feature asks computeAimdStep for a new rate.
void Session::updateAdaptiveBitrate()
{
    const int minutes = NetworkManager::s_remainingMinutes.get();
    if (m_window != nullptr && minutes != m_lastRemainingMinutes) {
        SDL_SetWindowTitle(m_window, getRemainingTimeText(minutes).toUtf8().constData());
        m_lastRemainingMinutes = minutes;
        refreshToolbarOverlay();
    }
    if (!m_streamStatsActive.load() || m_connectionLost.load()) {
        return;
    }
    const uint32_t now = SDL_GetTicks();
    // Unsigned subtraction keeps the gap correct across the tick counter's wrap.
    if (now - m_lastAimdTick < kAimdIntervalMs) {
        return;
    }
    m_lastAimdTick = now;

    uint32_t rtt = 0;
    uint32_t variance = 0;
    // A failed RTT read counts as zero rather than leaving partly written values.
    if (!controlChannelRtt(&rtt, &variance)) {
        rtt = 0;
        variance = 0;
    }
    const AimdLoss loss = takeLossCounters();
    updateToolbarStats();
    if (!(getNegotiatedFeatures() & SessionFormats::kFeatureBitrate)) {
        return;
    }
    const int hostMax = m_hostMaxBitrateKbps.load();
    // Example: host max 20000 with ceiling 50000 gives cap 20000; a host max of 0 or 60000 gives
    // 50000.
    const int cap = hostMax > 0 && hostMax < m_bitrateCeilingKbps ? hostMax : m_bitrateCeilingKbps;
    // Kept so that a failed send can undo the state change computeAimdStep made.
    const AimdState before = m_aimdState;
    const int current = m_currentBitrateKbps.load();
    const AimdStep step = computeAimdStep(m_aimdState, now, loss, rtt, variance, current, cap);
    if (step.reason == AimdNoChange) {
        return;
    }
    const uint8_t reason = aimdReasonByte(step.reason);
    const int result = sendBitrateRequest((uint32_t)step.newKbps, reason, (uint8_t)step.lossPercent,
                                          (uint16_t)std::min<uint32_t>(rtt, 0xFFFF));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "KiVo AIMD: %d -> %d Kbps (loss: %d%%, missing: %llu/%llu, unrecoverable: %llu, RTT: %u ms, var: %u "
                "ms, reason: %d, result: %d)",
                current, step.newKbps, step.lossPercent, (unsigned long long)loss.missingPackets,
                (unsigned long long)loss.neededPackets, (unsigned long long)loss.unrecoverableFrames, rtt, variance,
                reason, result);
    if (result != 0) {
        // Not sent: the step did not happen.
        m_aimdState = before;
    }
}

// The rule of what to send lives in m_clipboard.outgoing: an empty result means nothing to send.
// fullBytes reports the untruncated size against the smaller of the two limits.
void Session::sendClipboardToHost()
{
    if (m_connectionLost.load() || m_recoveryShown.load()) {
        return;
    }
    bool hasText = SDL_HasClipboardText() == SDL_TRUE;
    QString text;
    if (hasText) {
        char* raw = SDL_GetClipboardText();
        // SDL can report text and still return null; that counts as no text.
        if (raw == nullptr) {
            hasText = false;
        }
        else {
            text = QString::fromUtf8(raw);
            SDL_free(raw);
        }
    }
    int fullBytes = 0;
    const int limit = std::min(kClipboardLimitBytes, largeMessageLimit());
    const QByteArray bytes = m_clipboard.outgoing(hasText, text, limit, &fullBytes);
    if (bytes.isEmpty()) {
        return;
    }
    if (fullBytes > bytes.size()) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Clipboard too large (%d bytes), truncating to %d", fullBytes,
                    int(bytes.size()));
    }
    const int result = sendClipboardData(bytes.constData(), int(bytes.size()));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: [Clipboard] Client -> Server | %d bytes | result=%d",
                int(bytes.size()), result);
}

// Null or empty input is ignored. The text is handed to the active session's clipboard state, and
// the loop is woken so that applyReceivedClipboard sets SDL's clipboard on the loop's thread.
void Session::onClipboardReceived(const char* utf8, int length)
{
    if (utf8 == nullptr || length <= 0) {
        return;
    }
    // The pointer and length are copied at once, so the input need not be zero-terminated.
    const QByteArray bytes(utf8, length);
    Session* session = s_activeSession.load();
    // SDL's clipboard belongs to the thread that pumps the window's events:
    // the loop sets it (the core runs only while a session is active).
    if (session != nullptr) {
        session->m_clipboard.offerReceived(QString::fromUtf8(bytes));
        wakeLoop(kEventClipboardReceived, session);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: [Clipboard] Server -> Client | %d bytes", length);
}

void Session::applyReceivedClipboard()
{
    QString text;
    // Noted as received before the clipboard changes, so the next clipboard
    // step does not take it for a local copy.
    if (m_clipboard.takeReceived(&text)) {
        SDL_SetClipboardText(text.toUtf8().constData());
    }
}

// The reason is 3 on a lost connection, 1 when the armed watchdog saw no frame in time, and 0
// otherwise. Work happens only when the reason changes, so calling this every loop pass is cheap.
void Session::updateVideoRecovery()
{
    int reason = 0;
    if (m_connectionLost.load()) {
        reason = 3;
    }
    else if (m_watchFirstFrame && !m_frameSeen.load() && (int32_t)(SDL_GetTicks() - m_loopStartTick) >= 0 &&
             SDL_GetTicks() - m_loopStartTick >= kNoVideoTimeoutMs) {
        reason = 1;
    }
    if (reason == m_recoveryReason) {
        return;
    }
    const int previous = m_recoveryReason;
    m_recoveryReason = reason;
    m_recoveryShown.store(reason != 0);

    QRect geometry;
    if (m_window != nullptr) {
        int x = 0, y = 0, w = 0, h = 0;
        SDL_GetWindowPosition(m_window, &x, &y);
        SDL_GetWindowSize(m_window, &w, &h);
        geometry = QRect(x, y, w, h);
    }

    if (reason != 0) {
        if (previous == 0) {
            if (m_inputHandler != nullptr) {
                // The OR keeps a capture remembered from an earlier episode whose restore did not
                // happen because the window lacked focus.
                m_mouseCapturedBeforeRecovery = m_mouseCapturedBeforeRecovery || m_inputHandler->isCaptureActive();
                m_inputHandler->setMouseCaptured(false);
                m_inputHandler->releaseAllKeys();
            }
            SDL_ShowCursor(SDL_ENABLE);
            if (m_window != nullptr) {
                m_fullScreenBeforeRecovery = (SDL_GetWindowFlags(m_window) & SDL_WINDOW_FULLSCREEN) != 0;
                if (m_fullScreenBeforeRecovery) {
                    SDL_SetWindowFullscreen(m_window, 0);
                }
            }
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Video recovery controls shown (reason=%d)", reason);
    }
    else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: Video frames resumed; dismissing recovery controls");
        if (m_fullScreenBeforeRecovery && m_window != nullptr) {
            SDL_SetWindowFullscreen(m_window, m_fullScreenFlag);
        }
        m_fullScreenBeforeRecovery = false;
        // Capture is restored only with input focus; otherwise the remembered capture waits for
        // the next dismissal.
        if (m_window != nullptr && (SDL_GetWindowFlags(m_window) & SDL_WINDOW_INPUT_FOCUS) &&
            m_inputHandler != nullptr) {
            if (m_mouseCapturedBeforeRecovery) {
                m_inputHandler->setMouseCaptured(true);
                m_mouseCapturedBeforeRecovery = false;
            }
            m_inputHandler->notifyFocusGained();
        }
    }
    refreshToolbarOverlay();
    emit videoRecoveryChanged(reason, geometry);
}

// The dialog is created on the first nonzero reason and its buttons are wired to answerRecovery;
// reason 0 only dismisses it. Once closeRecoveryDialog has run, nothing happens here.
void Session::onVideoRecoveryChanged(int reason, const QRect& streamGeometry)
{
    if (m_recoveryClosed) {
        return;
    }
    if (reason != 0) {
        if (m_recoveryDialog == nullptr) {
            m_recoveryDialog = new StreamRecoveryDialog();
            connect(m_recoveryDialog, &StreamRecoveryDialog::reconnectRequested, this, &Session::onRecoveryReconnect);
            connect(m_recoveryDialog, &StreamRecoveryDialog::endStreamRequested, this, &Session::onRecoveryEndStream);
        }
        m_recoveryDialog->show(reason, streamGeometry);
    }
    else if (m_recoveryDialog != nullptr) {
        m_recoveryDialog->dismiss();
    }
}

void Session::onRecoveryReconnect()
{
    answerRecovery(1);
}

void Session::onRecoveryEndStream()
{
    answerRecovery(2);
}

// Takes the first answer only (1 reconnect, 2 end) and wakes the loop.
void Session::answerRecovery(int action)
{
    if (m_recoveryClosed) {
        return;
    }
    int expected = 0;
    // Only a swap from 0 succeeds, so a second click before the loop takes the answer with
    // exchange(0) is dropped.
    if (m_recoveryAction.compare_exchange_strong(expected, action)) {
        wakeLoop(kEventRecoveryAnswered, this);
    }
}

// The flag is set before the delete, so later signals or answers neither touch nor recreate the
// dialog.
void Session::closeRecoveryDialog()
{
    m_recoveryClosed = true;
    delete m_recoveryDialog;
    m_recoveryDialog = nullptr;
}
