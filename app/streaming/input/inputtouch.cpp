// Touch and pen: native touch and pen events, touch as an absolute mouse on
// hosts without them, and the trackpad mode.

#include "platform/touchfeedback.h"
#include "streaming/input/streaminputhandler.h"

#include <QByteArrayView>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace input {

namespace {

// Times are SDL ticks in milliseconds. Distances are in SDL's normalized touch coordinates, where
// 1.0 spans the whole window, so 0.01 is about 1% of a side.
constexpr uint32_t kLongPressMs = 650;
constexpr uint32_t kTapReleaseMs = 100;
constexpr uint32_t kTapWindowMs = 250;
constexpr float kMoveTolerance = 0.01f;
constexpr float kDoubleTapTolerance = 0.025f;

float distance(float x1, float y1, float x2, float y2)
{
    return std::hypot(x1 - x2, y1 - y2);
}

}

// Finger ids from 0 to 0xFFFFFFFF are passed through unchanged. Negative or larger ids are reduced
// to 32 bits with qChecksum over their raw bytes, so two such ids can collide. For example, id 5
// gives 5, and id -1 gives a checksum.
uint32_t pointerIdForFinger(SDL_FingerID finger)
{
    if (finger >= 0 && uint64_t(finger) <= 0xFFFFFFFFull) {
        return uint32_t(finger);
    }
    char bytes[sizeof(finger)];
    memcpy(bytes, &finger, sizeof(finger));
    return qChecksum(QByteArrayView(bytes, sizeof(bytes)));
}

// Only direct touch devices are handled here; events from any other touch device type are dropped.
// m_absoluteTouchMode then picks absolute pointing or trackpad-style relative motion.
void StreamInputHandler::processTouchEvent(const SDL_TouchFingerEvent& event)
{
    if (m_platform.touchDeviceType(event.touchId) != SDL_TOUCH_DEVICE_DIRECT) {
        return;
    }
    if (m_absoluteTouchMode) {
        processPenOrTouch(event);
    }
    else {
        processTrackpadTouch(event);
    }
}

// The normalized position is scaled by the window size, clamped into the video rectangle and
// shifted to its origin. Example: window width 1000, area x 100 and w 800, event.x 0.05 gives 50,
// which is clamped to 100, so x is 0.
void StreamInputHandler::processPenOrTouch(const SDL_TouchFingerEvent& event)
{
    int w = 0, h = 0;
    m_platform.windowSize(&w, &h);
    const SDL_Rect area = videoArea(m_streamWidth, m_streamHeight, w, h);
    const int x = std::clamp(int(event.x * float(w)), area.x, area.x + area.w) - area.x;
    const int y = std::clamp(int(event.y * float(h)), area.y, area.y + area.h) - area.y;

    // Only down, up and motion are translated. Any other event type returns before anything is
    // sent.
    uint8_t type = 0;
    switch (event.type) {
    case SDL_FINGERDOWN: type = 1; break;
    case SDL_FINGERUP: type = 2; break;
    case SDL_FINGERMOTION: type = 3; break;
    default: return;
    }
    const uint32_t pointerId = pointerIdForFinger(event.fingerId);

    // When bit 0x1 of the host feature bits is clear, touch is emulated as a mouse instead of
    // being sent as native touch or pen.
    if ((m_send.hostFeatureBits() & 0x1) == 0) {
        processTouchFinger(event, x, y, area);
        return;
    }
    // Position within the video area is normalized to 0..1. A zero-width or zero-height area sends
    // 0 instead of dividing by zero.
    const float vx = area.w > 0 ? float(x) / float(area.w) : 0.0f;
    const float vy = area.h > 0 ? float(y) / float(area.h) : 0.0f;
    if (m_platform.isPenDevice(event.touchId)) {
        m_send.penInput(type, 1, 0, vx, vy, event.pressure, 0.0f, 0.0f, 0xFFFF, 0xFF);
    }
    else {
        m_send.touchInput(type, pointerId, vx, vy, event.pressure, 0.0f, 0.0f, 0xFFFF);
    }
    // Touch feedback is turned off on the first native event. The flag keeps it from being
    // repeated for every event after that.
    if (!m_touchFeedbackDisabled) {
        platform::disableTouchFeedback(m_window);
        m_touchFeedbackDisabled = true;
    }
}

// Emulates a one-finger mouse. A down while more than one finger touches is ignored, and up or
// motion counts only for the finger of the last accepted down. Moving past kMoveTolerance from
// that down point cancels the long-press timer.
void StreamInputHandler::processTouchFinger(const SDL_TouchFingerEvent& event, int x, int y, const SDL_Rect& area)
{
    if (event.type == SDL_FINGERDOWN) {
        if (m_platform.touchFingerCount(event.touchId) > 1) {
            return;
        }
    }
    else if (event.fingerId != m_touchDown.fingerId) {
        return;
    }
    if (distance(event.x, event.y, m_touchDown.x, m_touchDown.y) > kMoveTolerance) {
        removeTimer(&m_touchLongPressTimer);
    }
    // A down within kTapWindowMs and kDoubleTapTolerance of the last up counts as a second tap,
    // and the pointer is not moved. Example: up at tick 1000 at (0.5, 0.5), then down at 1200 at
    // (0.51, 0.5): 200 ≤ 250 and 0.01 ≤ 0.025, so no mousePosition is sent.
    const bool secondTap = event.type == SDL_FINGERDOWN && event.timestamp - m_touchUp.timestamp <= kTapWindowMs &&
                           distance(event.x, event.y, m_touchUp.x, m_touchUp.y) <= kDoubleTapTolerance;
    if (!secondTap) {
        m_send.mousePosition(int16_t(x), int16_t(y), int16_t(area.w), int16_t(area.h));
    }
    // Down arms the long-press timer and sends action 0x07 for button 1. Up stops the timer and
    // sends action 0x08 for both buttons 1 and 3, covering whichever button the long press left in
    // action 0x07.
    if (event.type == SDL_FINGERDOWN) {
        m_touchDown = event;
        restartTimer(&m_touchLongPressTimer, kLongPressMs, touchLongPressFired, this);
        m_send.mouseButton(0x07, 1);
    }
    else if (event.type == SDL_FINGERUP) {
        m_touchUp = event;
        removeTimer(&m_touchLongPressTimer);
        m_send.mouseButton(0x08, 1);
        m_send.mouseButton(0x08, 3);
    }
}

// Runs on SDL's timer thread after kLongPressMs without the timer being cancelled. It sends 0x08
// for button 1 and 0x07 for button 3, and does nothing once the handler is closing. Returning 0
// makes it fire only once.
uint32_t StreamInputHandler::touchLongPressFired(uint32_t, void* param)
{
    auto* self = static_cast<StreamInputHandler*>(param);
    if (!self->m_closing.load()) {
        self->m_send.mouseButton(0x08, 1);
        self->m_send.mouseButton(0x07, 3);
    }
    return 0;
}

// A new finger takes the index SDL reports for it among the touching fingers; later events find
// their slot by stored finger id. Only slots 0 and 1 are tracked. Only slot 0 moves the pointer,
// by its delta scaled to stream size: dx 0.01 on a 1920-wide stream gives int(19.2) = 19.
void StreamInputHandler::processTrackpadTouch(const SDL_TouchFingerEvent& event)
{
    int slot = -1;
    if (event.type == SDL_FINGERDOWN) {
        const int count = m_platform.touchFingerCount(event.touchId);
        for (int i = 0; i < count; i++) {
            if (m_platform.touchFingerId(event.touchId, i) == event.fingerId) {
                slot = i;
                break;
            }
        }
    }
    else {
        for (int i = 0; i < 2; i++) {
            if (m_trackpadFingers[i].type != 0 && m_trackpadFingers[i].fingerId == event.fingerId) {
                slot = i;
                break;
            }
        }
    }
    if (slot < 0 || slot > 1) {
        return;
    }

    if (slot == 0) {
        const int16_t dx = int16_t(int(float(m_streamWidth) * event.dx));
        const int16_t dy = int16_t(int(float(m_streamHeight) * event.dy));
        if (dx != 0 || dy != 0) {
            m_send.mouseDelta(dx, dy);
        }
    }

    SDL_TouchFingerEvent& stored = m_trackpadFingers[slot];
    if (event.type == SDL_FINGERDOWN) {
        restartTimer(&m_trackpadLongPressTimer, kLongPressMs, trackpadLongPressFired, this);
    }
    else if (event.type == SDL_FINGERMOTION) {
        // Moving past tolerance cancels the long press and zeroes the stored time, so lifting this
        // finger later is not taken as a tap.
        if (distance(event.x, event.y, stored.x, stored.y) > kMoveTolerance) {
            removeTimer(&m_trackpadLongPressTimer);
            stored.timestamp = 0;
        }
    }
    else if (event.type == SDL_FINGERUP) {
        removeTimer(&m_trackpadLongPressTimer);
        // A stored time of 0 is a finger that no longer counts as a tap
        // (or no finger at all).
        const uint32_t second = m_trackpadFingers[1].timestamp;
        const uint32_t first = m_trackpadFingers[0].timestamp;
        // On lift, a button left by a long press is exchanged to 0 and gets action 0x08, and no
        // tap follows. Otherwise a recent second finger gives a button-3 tap and clears the first
        // finger's time so its own lift adds no button-1 tap. Failing that, a recent first finger
        // gives a button-1 tap. Example: second finger down at 1100 and lifted at 1200: 100 < 250,
        // so button 3.
        if (int8_t held = m_trackpadHeldButton.exchange(0)) {
            m_send.mouseButton(0x08, held);
        }
        else if (second != 0 && event.timestamp - second < kTapWindowMs) {
            m_trackpadFingers[0].timestamp = 0;
            m_send.mouseButton(0x07, 3);
            restartTimer(&m_trackpadRightReleaseTimer, kTapReleaseMs, trackpadRightReleaseFired, this);
        }
        else if (first != 0 && event.timestamp - first < kTapWindowMs) {
            m_send.mouseButton(0x07, 1);
            restartTimer(&m_trackpadLeftReleaseTimer, kTapReleaseMs, trackpadLeftReleaseFired, this);
        }
    }

    // Stored atomically because trackpadLongPressFired reads the count on SDL's timer thread to
    // choose the button.
    m_trackpadFingerCount.store(m_platform.touchFingerCount(event.touchId));
    if (event.type == SDL_FINGERDOWN) {
        stored = event;
    }
    else if (event.type == SDL_FINGERUP) {
        stored = SDL_TouchFingerEvent{};
    }
}

// The chosen button stays in m_trackpadHeldButton until the next lift exchanges it to 0 and sends
// action 0x08 for it instead of a tap.
uint32_t StreamInputHandler::trackpadLongPressFired(uint32_t, void* param)
{
    auto* self = static_cast<StreamInputHandler*>(param);
    if (self->m_closing.load()) {
        return 0;
    }
    const int fingers = self->m_trackpadFingerCount.load();
    if (fingers == 2) {
        self->m_trackpadHeldButton.store(3);
    }
    else if (fingers == 1) {
        self->m_trackpadHeldButton.store(1);
    }
    // No finger count that names a button: nothing is held, nothing sent.
    if (int8_t held = self->m_trackpadHeldButton.load()) {
        self->m_send.mouseButton(0x07, held);
    }
    return 0;
}

// One-shot timer that sends action 0x08 for button 1 kTapReleaseMs after a button-1 tap, skipped
// when closing. trackpadRightReleaseFired does the same for button 3.
uint32_t StreamInputHandler::trackpadLeftReleaseFired(uint32_t, void* param)
{
    auto* self = static_cast<StreamInputHandler*>(param);
    if (!self->m_closing.load()) {
        self->m_send.mouseButton(0x08, 1);
    }
    return 0;
}

uint32_t StreamInputHandler::trackpadRightReleaseFired(uint32_t, void* param)
{
    auto* self = static_cast<StreamInputHandler*>(param);
    if (!self->m_closing.load()) {
        self->m_send.mouseButton(0x08, 3);
    }
    return 0;
}

}
