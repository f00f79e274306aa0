// Mouse and pointer: capture and its return on focus changes, buttons,
// motion and the wheel to protocol packets or the emulated USB mouse, the
// letterbox mapping of absolute mode, stuck buttons and the confinement of
// the pointer to the video area.

#include "streaming/input/streaminputhandler.h"
#include "streaming/streamutils.h"

#include <algorithm>
#include <cmath>

namespace input {

namespace {

// Carries mouse buttons, motion and the wheel either to the emulated USB mouse, when
// virtualUsbMouseTarget returns one, or to protocol packets, and ignores events SDL synthesizes
// from touch. Capture means relative mouse mode, or a captured cursor in absolute mode or when
// relative mode fails. setMouseCaptured changes capture and then reapplies pointer confinement and
// the keyboard grab; the focus handlers drop capture and restore it. In absolute mode, positions
// are mapped into the letterboxed video area. Protocol buttons held are tracked as bits 1 to 5 so
// releaseAllKeys and releaseStuckMouseButtons can release them.
constexpr uint32_t kStuckCheckIntervalMs = 25;
// Number of consecutive checks with no listed button down before the tracked buttons are released.
constexpr int kStuckMissLimit = 6;
constexpr uint32_t kTouchMouseId = SDL_TOUCH_MOUSEID;

// Clamps summed motion into the 16-bit range the USB motion report takes.
int16_t saturate16(int value)
{
    return int16_t(std::clamp(value, -32768, 32767));
}

// Uses the USB HID boot-mouse bit order: left, right and middle at bits 0, 1 and 2. Other buttons
// give 0 and are dropped on the USB route.
uint8_t hidButtonBit(uint8_t sdlButton)
{
    switch (sdlButton) {
    case SDL_BUTTON_LEFT: return 0x01;
    case SDL_BUTTON_MIDDLE: return 0x04;
    case SDL_BUTTON_RIGHT: return 0x02;
    default: return 0;
    }
}

}

// Returns the part of a w by h window that the stream's picture occupies, as letterboxRect fits
// it.
SDL_Rect videoArea(int streamW, int streamH, int w, int h)
{
    SDL_Rect src{0, 0, streamW, streamH};
    SDL_Rect dst{0, 0, w, h};
    letterboxRect(src, &dst);
    return dst;
}

PointerMapping mapPointerToVideo(int x, int y, int pointsW, int pointsH, int pixelsW, int pixelsH, int streamW,
                                 int streamH)
{
    int w = pointsW;
    int h = pointsH;
    // A window of no size in points has nothing to scale from; its points
    // are taken as pixels.
    if ((w != pixelsW || h != pixelsH) && w > 0 && h > 0) {
        // Coordinates in points are scaled to pixels; for example, x 500 in a window 1000 points
        // and 2000 pixels wide becomes 1000.
        x = x * pixelsW / w;
        y = y * pixelsH / h;
        w = pixelsW;
        h = pixelsH;
    }
    const SDL_Rect area = videoArea(streamW, streamH, w, h);
    PointerMapping mapping;
    // Both edges count as inside. The position is clamped to between 0 and the area size and is
    // sent with the area size as its reference.
    mapping.inside = x >= area.x && x <= area.x + area.w && y >= area.y && y <= area.y + area.h;
    mapping.x = std::clamp(x - area.x, 0, area.w);
    mapping.y = std::clamp(y - area.y, 0, area.h);
    mapping.referenceWidth = area.w;
    mapping.referenceHeight = area.h;
    return mapping;
}

bool StreamInputHandler::isCaptureActive()
{
    return m_platform.relativeMouseMode() || m_cursorCaptured;
}

void StreamInputHandler::setMouseCaptured(bool capture)
{
    if (capture) {
        m_restoreCaptureOnFocus = false;
        // Absolute mode never enters relative mode, and a failed relative mode falls back to a
        // captured cursor.
        if (m_absoluteMouseMode || m_platform.setRelativeMouseMode(true) < 0) {
            m_platform.showCursor(m_cursorVisibleWhileCaptured);
            m_cursorCaptured = true;
        }
        m_send.absoluteMouseMode(m_absoluteMouseMode ? 1 : 0);
        if (m_absoluteMouseMode) {
            // The global pointer position minus the window position gives window coordinates. When
            // that point is inside the video, a synthetic motion through processMouseMotion sends
            // the current position at once.
            int gx = 0, gy = 0, wx = 0, wy = 0;
            m_platform.globalMouseState(&gx, &gy);
            m_platform.windowPosition(&wx, &wy);
            const int x = gx - wx;
            const int y = gy - wy;
            if (pointInsideVideo(x, y)) {
                SDL_MouseMotionEvent motion{};
                motion.type = SDL_MOUSEMOTION;
                motion.timestamp = m_platform.ticks();
                motion.windowID = m_platform.windowId();
                motion.which = 0;
                motion.x = x;
                motion.y = y;
                processMouseMotion(motion);
            }
        }
    }
    else if (m_cursorCaptured) {
        m_platform.showCursor(SDL_ENABLE);
        m_cursorCaptured = false;
    }
    else {
        m_platform.setRelativeMouseMode(false);
    }
    applyPointerConfinement();
    updateKeyboardGrab();
}

void StreamInputHandler::notifyFocusLost()
{
    // In full screen or absolute mode, losing focus keeps capture and only releases held input.
    if ((m_platform.windowFlags() & SDL_WINDOW_FULLSCREEN) || m_absoluteMouseMode) {
        releaseAllKeys();
        return;
    }
    if (isCaptureActive()) {
        // Capture is remembered so notifyFocusGained can take it back.
        m_restoreCaptureOnFocus = true;
    }
    if (m_cursorCaptured) {
        m_platform.showCursor(SDL_ENABLE);
        m_cursorCaptured = false;
    }
    else {
        m_platform.setRelativeMouseMode(false);
    }
    applyPointerConfinement();
    updateKeyboardGrab();
    releaseAllKeys();
}

void StreamInputHandler::notifyFocusGained()
{
    // Capture is restored only in relative mode and only if nothing has captured in the meantime;
    // the flag is cleared either way.
    if (!m_restoreCaptureOnFocus) {
        return;
    }
    m_restoreCaptureOnFocus = false;
    if (!m_absoluteMouseMode && !isCaptureActive()) {
        setMouseCaptured(true);
    }
}

void StreamInputHandler::notifyMouseLeave()
{
    // While a button is held in absolute mode, SDL mouse capture keeps motion arriving after the
    // pointer leaves the window.
    if (m_absoluteMouseMode && isCaptureActive() && (m_platform.mouseState(nullptr, nullptr) & 0x1F) != 0) {
        m_platform.captureMouse(true);
    }
}

bool StreamInputHandler::pointInsideVideo(int x, int y, int width, int height)
{
    // A negative width or height means the window size in points is used.
    if (width < 0 || height < 0) {
        m_platform.windowSize(&width, &height);
    }
    const SDL_Rect area = videoArea(m_streamWidth, m_streamHeight, width, height);
    return x >= area.x && x <= area.x + area.w && y >= area.y && y <= area.y + area.h;
}

IVirtualUsbReports* StreamInputHandler::virtualUsbMouseTarget()
{
    if (m_virtualUsbServer == nullptr) {
        return nullptr;
    }
    // In strict mode the USB mouse is used only with an attached device and no button held through
    // the protocol, so a protocol press also gets its release through the protocol.
    if (m_strictVirtualUsb) {
        return m_strictProtocolMouseButtons == 0 && m_virtualUsbServer->hasAttachedDevice() ? m_virtualUsbServer
                                                                                              : nullptr;
    }
    // Outside strict mode, the USB mouse needs a listening server and either the USB-IP input
    // route or a mouse attached through the manager.
    const bool mouseAttached = m_services.usbManager && m_services.usbManager->usbIpMouseAttached();
    return m_virtualUsbServer->isListening() && (m_usbIpInputRoute || mouseAttached) ? m_virtualUsbServer
                                                                                      : nullptr;
}

void StreamInputHandler::processMouseButton(const SDL_MouseButtonEvent& event)
{
    const bool pressed = event.state == SDL_PRESSED;
    if (event.which != kTouchMouseId) {
        if (IVirtualUsbReports* usb = virtualUsbMouseTarget()) {
            const uint8_t bit = hidButtonBit(event.button);
            if (bit == 0) {
                return;
            }
            // Without focus, only releases go through.
            if (!hasInputFocus()) {
                if (!pressed) {
                    usb->setMouseButtons(bit, false);
                }
                return;
            }
            // The first USB click also takes capture, and the click itself is still sent.
            if (!isCaptureActive()) {
                setMouseCaptured(true);
            }
            usb->setMouseButtons(bit, pressed);
            return;
        }
    }
    if (event.which == kTouchMouseId) {
        return;
    }
    if (!isCaptureActive()) {
        // While uncaptured, a left-button release inside the video takes capture, and the click
        // itself is not sent.
        if (event.button == SDL_BUTTON_LEFT && !pressed && pointInsideVideo(event.x, event.y)) {
            setMouseCaptured(true);
        }
        return;
    }
    // In absolute mode, presses outside the video are dropped, but releases pass so held buttons
    // come up.
    if (m_absoluteMouseMode && pressed && !pointInsideVideo(event.x, event.y)) {
        return;
    }
    int button = 0;
    switch (event.button) {
    case SDL_BUTTON_LEFT: button = 1; break;
    case SDL_BUTTON_MIDDLE: button = 2; break;
    case SDL_BUTTON_RIGHT: button = 3; break;
    case SDL_BUTTON_X1: button = 4; break;
    case SDL_BUTTON_X2: button = 5; break;
    default:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", int(event.button));
        return;
    }
    if (m_swapMouseButtons && (button == 1 || button == 3)) {
        // 4 minus the button swaps 1 and 3.
        button = 4 - button;
    }
    // A failed send leaves the tracked masks unchanged.
    if (m_send.mouseButton(pressed ? 0x07 : 0x08, button) != 0) {
        return;
    }
    const uint32_t bit = 1u << button;
    m_pressedMouseButtons = pressed ? (m_pressedMouseButtons | bit) : (m_pressedMouseButtons & ~bit);
    // The strict mask records buttons held through the protocol, for virtualUsbMouseTarget.
    if (m_strictVirtualUsb) {
        m_strictProtocolMouseButtons =
            pressed ? (m_strictProtocolMouseButtons | bit) : (m_strictProtocolMouseButtons & ~bit);
    }
}

void StreamInputHandler::processMouseMotion(const SDL_MouseMotionEvent& event)
{
    if (!isCaptureActive() || event.which == kTouchMouseId) {
        return;
    }
    int dx = event.xrel;
    int dy = event.yrel;
    int x = event.x;
    int y = event.y;
    SDL_Event queued;
    // Queued motion is drained and merged: deltas are summed and the last position is kept. Touch
    // motion is removed from the queue without being used.
    while (SDL_PeepEvents(&queued, 1, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION) == 1) {
        if (queued.motion.which == kTouchMouseId) {
            continue;
        }
        dx += queued.motion.xrel;
        dy += queued.motion.yrel;
        x = queued.motion.x;
        y = queued.motion.y;
    }
    const int16_t usbDx = saturate16(dx);
    const int16_t usbDy = saturate16(dy);

    if (!m_absoluteMouseMode) {
        // Relative motion goes to the USB mouse only in strict mode with a target; otherwise it is
        // sent as a protocol delta.
        IVirtualUsbReports* usb = m_strictVirtualUsb ? virtualUsbMouseTarget() : nullptr;
        if (usb != nullptr) {
            usb->sendMouseMotion(usbDx, usbDy, 0);
        }
        else {
            m_send.mouseDelta(int16_t(dx), int16_t(dy));
        }
        return;
    }

    int w = 0, h = 0, pw = 0, ph = 0;
    m_platform.windowSize(&w, &h);
    m_platform.windowSizeInPixels(&pw, &ph);
    const PointerMapping mapping = mapPointerToVideo(x, y, w, h, pw, ph, m_streamWidth, m_streamHeight);
    const uint32_t buttons = m_platform.mouseState(nullptr, nullptr);
    // After a drag outside the video, SDL mouse capture ends once every button is up.
    if (buttons == 0 && m_pointerHeldOutside) {
        m_platform.captureMouse(false);
        m_pointerHeldOutside = false;
    }
    // Positions are sent while the pointer is inside, on the first event after it leaves (giving
    // the clamped edge position), and while dragging outside.
    if (mapping.inside || m_pointerInsideVideo || m_pointerHeldOutside) {
        m_send.mousePosition(int16_t(mapping.x), int16_t(mapping.y), int16_t(mapping.referenceWidth),
                             int16_t(mapping.referenceHeight));
    }
    // In absolute mode, strict mode also forwards the relative delta to the USB mouse.
    if (m_strictVirtualUsb && (usbDx != 0 || usbDy != 0)) {
        if (IVirtualUsbReports* usb = virtualUsbMouseTarget()) {
            usb->sendMouseMotion(usbDx, usbDy, 0);
        }
    }
    // On crossing the video edge, the cursor is hidden inside unless it is set to stay visible,
    // and shown outside; leaving with a button held marks a drag outside.
    if (mapping.inside != m_pointerInsideVideo) {
        if (mapping.inside && m_cursorVisibleWhileCaptured == 0) {
            m_platform.showCursor(SDL_DISABLE);
        }
        else {
            m_platform.showCursor(SDL_ENABLE);
            if (!mapping.inside && buttons != 0) {
                m_pointerHeldOutside = true;
            }
        }
    }
    m_pointerInsideVideo = mapping.inside;
}

void StreamInputHandler::processMouseWheel(const SDL_MouseWheelEvent& event)
{
    if (event.which != kTouchMouseId) {
        if (IVirtualUsbReports* usb = virtualUsbMouseTarget()) {
            if (!hasInputFocus()) {
                return;
            }
            if (!isCaptureActive()) {
                setMouseCaptured(true);
            }
            // Whole wheel steps are clamped to the signed 8-bit range, and zero is not sent.
            const int wheel = std::clamp(event.y, -127, 127);
            if (wheel != 0) {
                usb->sendMouseMotion(0, 0, int8_t(wheel));
            }
            return;
        }
    }
    if (!isCaptureActive() || event.which == kTouchMouseId) {
        return;
    }
    if (m_absoluteMouseMode) {
        int x = 0, y = 0;
        m_platform.mouseState(&x, &y);
        // In absolute mode, scrolling counts only with the pointer over the video.
        if (!pointInsideVideo(x, y)) {
            return;
        }
    }
    if (event.preciseY != 0.0f) {
        const float amount = m_reverseScrollDirection ? -event.preciseY : event.preciseY;
        // One wheel step is sent as 120; for example, preciseY 0.5 becomes 60, and reversing flips
        // the sign.
        m_send.scrollAmount(int16_t(int(amount * 120)));
    }
    if (event.preciseX != 0.0f) {
        const float amount = m_reverseScrollDirection ? -event.preciseX : event.preciseX;
        m_send.hScrollAmount(int16_t(int(amount * 120)));
    }
}

void StreamInputHandler::releaseStuckMouseButtons()
{
    if (m_pressedMouseButtons == 0) {
        m_stuckMouseMissCount = 0;
        return;
    }
    const uint32_t now = m_platform.ticks();
    if (now - m_lastStuckMouseCheck < kStuckCheckIntervalMs) {
        return;
    }
    m_lastStuckMouseCheck = now;
    // Any listed code that the key-state probe reads as down means a button is still held, which
    // resets the count.
    for (int vk : {0x01, 0x02, 0x04, 0x05, 0x06}) {
        if (m_services.keyState->isDown(vk)) {
            m_stuckMouseMissCount = 0;
            return;
        }
    }
    // Buttons are released on the sixth consecutive miss, which comes at least 125 ms after the
    // first.
    if (++m_stuckMouseMissCount < kStuckMissLimit) {
        return;
    }
    m_stuckMouseMissCount = 0;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Releasing mouse button(s) the OS no longer reports down");
    // Only protocol buttons are released here.
    for (int button = 1; button <= 5; button++) {
        if (m_pressedMouseButtons & (1u << button)) {
            m_send.mouseButton(0x08, button);
        }
    }
    m_pressedMouseButtons = 0;
    m_strictProtocolMouseButtons = 0;
}

void StreamInputHandler::applyPointerConfinement()
{
    // In relative mouse mode the mouse rect is left as it is.
    if (m_platform.relativeMouseMode()) {
        return;
    }
    if (!m_pointerRegionLockByUser) {
        // Unless the user set the lock, it is derived from the window flags on each call.
        m_pointerRegionLock = (m_platform.windowFlags() & 0x1001) == 0x1;
    }
    // The pointer is confined to the video area only while captured and locked; otherwise any rect
    // is cleared.
    if (isCaptureActive() && m_pointerRegionLock) {
        int w = 0, h = 0;
        m_platform.windowSize(&w, &h);
        const SDL_Rect area = videoArea(m_streamWidth, m_streamHeight, w, h);
        m_platform.setMouseRect(&area);
    }
    else {
        m_platform.setMouseRect(nullptr);
    }
}

}
