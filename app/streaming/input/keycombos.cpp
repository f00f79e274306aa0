// Key combinations (Ctrl+Alt+Shift and one key, or a toolbar action of the
// same id) and the short notices they show.

#include "streaming/input/streaminputhandler.h"
#include "shell/utf8text.h"

#include <mutex>
#include <string>

namespace input {

// Shared by every handler: the session actions of the most recent notice. The hide timer reads it
// on SDL's timer thread, which is why it sits behind the mutex. The shared_ptr keeps that object
// alive until the timer runs.
std::mutex StreamInputHandler::s_noticeMutex;
std::shared_ptr<ISessionActions> StreamInputHandler::s_noticeSession;

namespace {

// Notices stay up for 2000 ms. Steps of a sent chord are spaced 50 ms apart.
constexpr uint32_t kNoticeMs = 2000;
constexpr uint32_t kSequenceStepMs = 50;

// Steps of the chords the local system would swallow: code, action,
// modifiers.
constexpr int kAltTab[][3] = {{0x09, 0x03, 0x04}, {0x09, 0x04, 0x04}};
// sendKeySequence plays the rows in order as code, action and modifiers. The modifier column uses
// the bits protocolModifiers builds, for example 0x06 is 0x02 with 0x04.
constexpr int kCtrlShiftEsc[][3] = {{0xA2, 0x03, 0x02}, {0xA0, 0x03, 0x03}, {0x1B, 0x03, 0x03},
                                    {0x1B, 0x04, 0x03}, {0xA0, 0x04, 0x02}, {0xA2, 0x04, 0x00}};
constexpr int kCtrlAltDelete[][3] = {{0xA2, 0x03, 0x02}, {0xA4, 0x03, 0x06}, {0x2E, 0x03, 0x06},
                                     {0x2E, 0x04, 0x06}, {0xA4, 0x04, 0x02}, {0xA2, 0x04, 0x00}};

}

// Does nothing when there are no session actions or no running session. Otherwise it sets and
// shows the text, then records which session the hide timer must act on.
void StreamInputHandler::showStatusNotice(const char* utf8)
{
    if (!m_services.session || !m_services.session->running()) {
        return;
    }
    m_services.session->setNoticeText(utf8);
    m_services.session->enableNotice(true);
    {
        std::lock_guard<std::mutex> guard(s_noticeMutex);
        s_noticeSession = m_services.session;
    }
    // Every notice starts its own timer; the first to fire hides whatever
    // notice shows then.
    SDL_AddTimer(kNoticeMs, hideStatusNoticeCallback, nullptr);
}

// Copies the pointer under the lock, so the session call runs without holding it. Returning 0
// makes the timer one-shot.
uint32_t StreamInputHandler::hideStatusNoticeCallback(uint32_t, void*)
{
    std::shared_ptr<ISessionActions> session;
    {
        std::lock_guard<std::mutex> guard(s_noticeMutex);
        session = s_noticeSession;
    }
    if (session && session->running()) {
        session->enableNotice(false);
    }
    return 0;
}

// Blocks the calling thread for kSequenceStepMs between steps, so a six-row chord takes about 250
// ms. Flags are always 0.
void StreamInputHandler::sendKeySequence(const int (*steps)[3], int count)
{
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            m_platform.delay(kSequenceStepMs);
        }
        m_send.keyEvent(int16_t(steps[i][0]), uint8_t(steps[i][1]), uint8_t(steps[i][2]), 0);
    }
}

// Each CR directly before an LF is dropped, while a lone CR is kept. Example: "a\r\nb\rc" is sent
// as "a\nb\rc". When the clipboard is empty or unreadable, a notice is shown and nothing is sent.
void StreamInputHandler::pasteClipboardText()
{
    std::string text;
    if (!m_platform.clipboardText(&text)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No text in clipboard to paste!");
        showStatusNotice(utf8(u8"클립보드에 텍스트가 없습니다"));
        return;
    }
    std::string typed;
    typed.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        typed += text[i];
    }
    m_send.utf8Text(typed.data(), unsigned(typed.size()));
}

// Keys are released before anything changes. Turning the route off clears it and queues a detach.
// Turning it on needs a target computer, sets the route and queues an attach. Without a manager,
// only a notice is shown.
void StreamInputHandler::toggleVirtualUsbInput()
{
    releaseAllKeys();
    IVirtualUsbManager* manager = m_services.usbManager.get();
    if (manager == nullptr) {
        showStatusNotice(utf8(u8"USB/IP: 사용할 수 없음"));
        return;
    }
    if (m_usbIpInputRoute) {
        showStatusNotice(utf8(u8"USB/IP 입력: 꺼짐"));
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Virtual USB/IP: detaching (SSH tunnel kept)");
        m_usbIpInputRoute = false;
        manager->detach();
        return;
    }
    if (!manager->hasComputer()) {
        showStatusNotice(utf8(u8"USB/IP: 대상 컴퓨터 없음"));
        return;
    }
    showStatusNotice(utf8(u8"USB/IP 입력: 켜짐"));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Virtual USB/IP: attaching");
    m_usbIpInputRoute = true;
    manager->attach();
}

// Dispatches one combo id, and unknown ids do nothing. A null session skips only the session
// actions; the notices and the other steps still run.
void StreamInputHandler::runKeyCombo(int id)
{
    ISessionActions* session = m_services.session.get();
    switch (id) {
    case KeyComboQuit:
    case KeyComboQuitAndExit:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    id == KeyComboQuit ? "Detected quit key combo" : "Detected quitAndExit key combo");
        showStatusNotice(utf8(u8"스트리밍 종료 중..."));
        pushQuitEvent(m_platform.ticks());
        break;
    case KeyComboToggleMouseCapture:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse capture toggle combo");
        setMouseCaptured(!isCaptureActive());
        showStatusNotice(isCaptureActive() ? utf8(u8"마우스 캡처됨") : utf8(u8"마우스 캡처 해제됨"));
        releaseAllKeys();
        break;
    case KeyComboToggleFullScreen:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected full-screen toggle combo");
        if (session != nullptr) {
            session->flipFullScreen();
        }
        showStatusNotice(utf8(u8"전체 화면 전환"));
        releaseAllKeys();
        break;
    case KeyComboToggleStatsOverlay:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle combo");
        if (session != nullptr) {
            session->toggleStatistics();
        }
        break;
    case KeyComboToggleMouseMode:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse mode toggle combo");
        // Capture is dropped before the mode flips and taken again after the host has been sent
        // the new mode. The new mode is saved only when a saver callback was provided.
        setMouseCaptured(false);
        m_absoluteMouseMode = !m_absoluteMouseMode;
        if (m_services.saveAbsoluteMouseMode) {
            m_services.saveAbsoluteMouseMode(m_absoluteMouseMode);
        }
        showStatusNotice(m_absoluteMouseMode ? utf8(u8"절대 마우스 모드") : utf8(u8"상대 마우스 모드"));
        m_send.absoluteMouseMode(m_absoluteMouseMode ? 1 : 0);
        setMouseCaptured(true);
        break;
    case KeyComboToggleMute:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected toggle sound");
        if (session != nullptr) {
            session->toggleMute();
        }
        showStatusNotice(utf8(u8"음소거 전환"));
        break;
    case KeyComboMinimize:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected minimize combo");
        showStatusNotice(utf8(u8"최소화 중..."));
        m_platform.minimizeWindow();
        break;
    case KeyComboPasteText:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected type clipboard text combo");
        showStatusNotice(utf8(u8"클립보드 텍스트 붙여넣는 중..."));
        releaseAllKeys();
        pasteClipboardText();
        break;
    case KeyComboTogglePointerRegionLock:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected pointer region lock toggle combo");
        // The notice is chosen from the value before the flip. The flip is marked as the user's
        // choice before the confinement is reapplied.
        showStatusNotice(m_pointerRegionLock ? utf8(u8"포인터 영역 잠금 해제됨") : utf8(u8"포인터 영역 잠김"));
        m_pointerRegionLock = !m_pointerRegionLock;
        m_pointerRegionLockByUser = true;
        applyPointerConfinement();
        break;
    case KeyComboToggleUsbIpInput:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected toggle USB/IP input combo");
        toggleVirtualUsbInput();
        break;
    // Flips only the route flag and does not attach or detach, unlike toggleVirtualUsbInput.
    case KeyComboToggleUsbIpRoute:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected toggle USB/IP input route combo");
        releaseAllKeys();
        showStatusNotice(m_usbIpInputRoute ? utf8(u8"입력: 기본") : utf8(u8"입력: USB/IP"));
        m_usbIpInputRoute = !m_usbIpInputRoute;
        break;
    case KeyComboSendAltTab:
    case KeyComboSendAltTabAlt:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected send Alt+Tab combo");
        showStatusNotice(utf8(u8"Alt+Tab 전송 중..."));
        releaseAllKeys();
        sendKeySequence(kAltTab, 2);
        break;
    case KeyComboSendCtrlShiftEsc:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected send Ctrl+Shift+Esc combo");
        showStatusNotice(utf8(u8"Ctrl+Shift+Esc 전송 중..."));
        releaseAllKeys();
        sendKeySequence(kCtrlShiftEsc, 6);
        break;
    case KeyComboSendCtrlAltDelete:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected send Ctrl+Alt+Delete combo");
        showStatusNotice(utf8(u8"Ctrl+Alt+Delete 전송 중..."));
        releaseAllKeys();
        sendKeySequence(kCtrlAltDelete, 6);
        break;
    default:
        break;
    }
}

}
