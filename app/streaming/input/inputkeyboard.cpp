// Keyboard: modifier tracking, the routing between the emulated USB keyboard
// and protocol key events, release of everything held, release of keys the
// system no longer reports down, and the keyboard grab.

#include "streaming/input/keymaps.h"
#include "streaming/input/streaminputhandler.h"

#include <vector>

namespace input {

namespace {

// Routes each non-repeat SDL key event to one of three places: a Ctrl+Alt+Shift key combination,
// the emulated USB keyboard (while that route is on and its server listens), or protocol key
// packets. Protocol codes sent down are kept in m_pressedKeys, so releaseAllKeys and the periodic
// releaseStuckKeys can send their releases later. The USB route keeps its own modifier mask in
// m_virtualKeyboardModifiers. isSystemKeyCaptureActive and updateKeyboardGrab decide from the
// capture mode and the window flags whether system keys are grabbed and how they are mapped.
constexpr uint32_t kStuckCheckIntervalMs = 25;
// Number of consecutive checks a key must read up before it is released; with checks at least 25
// ms apart, the sixth miss comes at least 125 ms after the first.
constexpr int kStuckMissLimit = 6;
// Delay before a key marked autoRelease is let go on the USB keyboard.
constexpr uint32_t kAutoReleaseMs = 20;

// Heap record handed to the SDL timer; its shared_ptr keeps the server alive until the callback
// runs.
struct VirtualKeyRelease {
    std::shared_ptr<IVirtualUsbReports> server;
    uint8_t usage;
};

}

void StreamInputHandler::processKey(const SDL_KeyboardEvent& event)
{
    // Key repeats are dropped, so each held key yields one press and one release.
    if (event.repeat != 0) {
        return;
    }
    const bool pressed = event.state == SDL_PRESSED;
    const int scancode = event.keysym.scancode;
    // The USB modifier mask is updated before combos and routing, so it stays current even for
    // events a combo consumes or the protocol route sends.
    if (uint8_t bit = hidModifierBit(scancode)) {
        m_virtualKeyboardModifiers = pressed ? uint8_t(m_virtualKeyboardModifiers | bit)
                                             : uint8_t(m_virtualKeyboardModifiers & ~bit);
    }

    const uint16_t mod = event.keysym.mod;
    if (pressed && (mod & kModCtrl) && (mod & kModAlt) && (mod & kModShift)) {
        const KeyComboEntry* match = nullptr;
        // Combos match by key symbol first and only then by scancode, so a symbol match wins over
        // another combo's scancode; a matched combo is not forwarded.
        for (const KeyComboEntry& combo : m_keyCombos) {
            if (combo.enabled && combo.keyCode == int(event.keysym.sym)) {
                match = &combo;
                break;
            }
        }
        if (match == nullptr) {
            for (const KeyComboEntry& combo : m_keyCombos) {
                if (combo.enabled && combo.scancode == scancode) {
                    match = &combo;
                    break;
                }
            }
        }
        if (match != nullptr) {
            runKeyCombo(match->id);
            return;
        }
    }

    if ((m_strictVirtualUsb || m_usbIpInputRoute) && m_virtualUsbServer != nullptr &&
        m_virtualUsbServer->isListening()) {
        sendVirtualUsbKey(event, pressed);
        return;
    }
    sendProtocolKey(event, pressed);
}

void StreamInputHandler::sendVirtualUsbKey(const SDL_KeyboardEvent& event, bool pressed)
{
    // Without focus, presses are dropped but releases still pass, so keys pressed earlier come up.
    if (pressed && !hasInputFocus()) {
        return;
    }
    m_virtualUsbServer->setModifiers(m_virtualKeyboardModifiers);
    const HidKeyMapping key = hidUsageForScancode(event.keysym.scancode, event.keysym.sym);
    if (key.usage == 0) {
        return;
    }
    // Auto-release keys get their release from the timer, and their real release event is ignored.
    if (pressed) {
        m_virtualUsbServer->setKeyPressed(key.usage);
        if (key.autoRelease) {
            auto* record = new VirtualKeyRelease{m_services.usb, key.usage};
            // SDL_AddTimer returns 0 on failure, in which case the callback never runs, so the
            // record is freed here.
            if (SDL_AddTimer(kAutoReleaseMs, releaseVirtualKeyCallback, record) == 0) {
                delete record;
            }
        }
    }
    else if (!key.autoRelease) {
        m_virtualUsbServer->setKeyReleased(key.usage);
    }
}

// Runs on SDL's timer thread; returning 0 makes the timer fire only once.
uint32_t StreamInputHandler::releaseVirtualKeyCallback(uint32_t, void* param)
{
    auto* record = static_cast<VirtualKeyRelease*>(param);
    record->server->setKeyReleased(record->usage);
    delete record;
    return 0;
}

void StreamInputHandler::sendProtocolKey(const SDL_KeyboardEvent& event, bool pressed)
{
    const bool sysCapture = isSystemKeyCaptureActive();
    uint8_t modifiers = protocolModifiers(event.keysym.mod, sysCapture);
    const VirtualKeyMapping key = virtualKeyForScancode(event.keysym.scancode, event.keysym.mod, sysCapture);
    if (!key.known) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", int(event.keysym.scancode));
        return;
    }
    if (key.dropped) {
        return;
    }
    if (key.clearAlt) {
        modifiers &= uint8_t(~0x04);
    }
    // Tracked by mapped code so releaseAllKeys and releaseStuckKeys can send the release later.
    if (pressed) {
        m_pressedKeys.insert(key.code);
    }
    else {
        m_pressedKeys.erase(key.code);
    }
    // A press is sent as 0x03 and a release as 0x04, the same release action the release functions
    // use.
    m_send.keyEvent(int16_t(key.code | 0x8000), pressed ? 0x03 : 0x04, modifiers, key.flagged ? kKeyFlagged : 0);
}

void StreamInputHandler::releaseAllKeys()
{
    // Releases go out with no modifiers; the set is emptied only after the loop that iterates it.
    if (!m_pressedKeys.empty()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Raising %d keys", int(m_pressedKeys.size()));
        for (int16_t code : m_pressedKeys) {
            m_send.keyEvent(code, 0x04, 0, 0);
        }
        m_pressedKeys.clear();
    }
    m_virtualKeyboardModifiers = 0;
    if (m_virtualUsbServer != nullptr && m_virtualUsbServer->isListening()) {
        // An empty keyboard report lifts every USB key and modifier at once.
        m_virtualUsbServer->sendKeyboardReport(0, nullptr, 0);
        m_virtualUsbServer->releaseMouseButtons();
    }
    // Protocol mouse buttons sit at bits 1 to 5 of either mask; 0x08 is the release action that
    // processMouseButton also sends.
    for (int button = 1; button <= 5; button++) {
        if ((m_pressedMouseButtons | m_strictProtocolMouseButtons) & (1u << button)) {
            m_send.mouseButton(0x08, button);
        }
    }
    m_pressedMouseButtons = 0;
    m_strictProtocolMouseButtons = 0;
}

void StreamInputHandler::releaseStuckKeys()
{
    if (m_pressedKeys.empty()) {
        m_keyMissCounts.clear();
        return;
    }
    const uint32_t now = m_platform.ticks();
    // Unsigned subtraction keeps the 25 ms throttle correct across tick wraparound.
    if (now - m_lastStuckKeyCheck < kStuckCheckIntervalMs) {
        return;
    }
    m_lastStuckKeyCheck = now;
    // Without focus, the key probe is not consulted and no misses are counted.
    if (!hasInputFocus()) {
        return;
    }
    // Miss counts for keys no longer held are dropped first.
    for (auto it = m_keyMissCounts.begin(); it != m_keyMissCounts.end();) {
        it = m_pressedKeys.count(it->first) ? std::next(it) : m_keyMissCounts.erase(it);
    }
    std::vector<int16_t> release;
    for (int16_t code : m_pressedKeys) {
        if (!isCheckableVirtualKey(code)) {
            continue;
        }
        // A key read as down clears its count, so only consecutive misses reach the limit.
        if (m_services.keyState->isDown(code)) {
            m_keyMissCounts.erase(code);
        }
        else if (++m_keyMissCounts[code] >= kStuckMissLimit) {
            release.push_back(code);
        }
    }
    // Releases are collected first because m_pressedKeys cannot be erased from while it is being
    // iterated.
    for (int16_t code : release) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Releasing key 0x%x the OS no longer reports down", unsigned(code));
        m_send.keyEvent(int16_t(code | 0x8000), 0x04, 0, 0);
        m_pressedKeys.erase(code);
        m_keyMissCounts.erase(code);
    }
}

bool StreamInputHandler::isSystemKeyCaptureActive()
{
    // System keys count as captured only when a window exists and has input focus and a keyboard
    // grab; in the full-screen mode the window must also be full screen.
    if (m_captureSysKeysMode == CSK_OFF || !m_platform.hasWindow()) {
        return false;
    }
    const uint32_t flags = m_platform.windowFlags();
    if ((flags & SDL_WINDOW_INPUT_FOCUS) == 0 || (flags & SDL_WINDOW_KEYBOARD_GRABBED) == 0) {
        return false;
    }
    return m_captureSysKeysMode != CSK_FULLSCREEN || (flags & SDL_WINDOW_FULLSCREEN) != 0;
}

void StreamInputHandler::updateKeyboardGrab()
{
    if (m_captureSysKeysMode == CSK_OFF) {
        return;
    }
    const bool fullScreen = (m_platform.windowFlags() & SDL_WINDOW_FULLSCREEN) != 0;
    // In the full-screen-only mode, a windowed stream gets no grab even while captured.
    const bool wanted = isCaptureActive() && !(m_captureSysKeysMode == CSK_FULLSCREEN && !fullScreen);
    // Set to 1 along with the grab, so Alt+F4 does not close the window while keys are grabbed.
    SDL_SetHint("SDL_WINDOWS_NO_CLOSE_ON_ALT_F4", wanted ? "1" : "0");
    m_platform.setKeyboardGrab(wanted);
}

}
