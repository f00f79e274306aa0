#pragma once

// The input stream: one post function per input event, callable from any
// thread at any time. Each builds the host's packet for its generation and
// queues it for the "InputSend" thread, which coalesces, paces, encrypts and
// sends; a post never waits on the network. Outside launch and halt a post
// returns -2 and touches nothing, and the halt waits for the posts in
// progress, so posts may race the halt, the release and the next connection.
//
// Results: 0 queued (or merged into a waiting packet); -2 the stream is not
// running; -1 no packet holder could be had; 1 or 2 the input queue refused
// the packet (shut down or full); -5501 the host lacks the feature; -3 a bad
// argument. The stage operations are in streamstages.h.

#include <stdint.h>

#define INPUT_ERROR_NOT_INITIALIZED (-2)
#define INPUT_ERROR_BAD_ARGUMENT (-3)
#define INPUT_ERROR_UNSUPPORTED (-5501)

// Key actions.
#define KEY_ACTION_DOWN 0x03
#define KEY_ACTION_UP 0x04

// Mouse button actions and buttons.
#define BUTTON_ACTION_PRESS 0x07
#define BUTTON_ACTION_RELEASE 0x08
#define BUTTON_LEFT 0x01
#define BUTTON_MIDDLE 0x02
#define BUTTON_RIGHT 0x03
#define BUTTON_X1 0x04
#define BUTTON_X2 0x05

// Key modifiers.
#define MODIFIER_SHIFT 0x01
#define MODIFIER_CTRL 0x02
#define MODIFIER_ALT 0x04
#define MODIFIER_META 0x08

// Touch, pen and gamepad-touchpad event types; 0 (hover) and 3 (move) may
// go unreliably.
#define TOUCH_EVENT_HOVER 0x00
#define TOUCH_EVENT_DOWN 0x01
#define TOUCH_EVENT_UP 0x02
#define TOUCH_EVENT_MOVE 0x03
#define TOUCH_EVENT_CANCEL 0x04

// Gamepad motion types.
#define MOTION_TYPE_ACCEL 0x01
#define MOTION_TYPE_GYRO 0x02

// Host feature bits (hostFeatureFlags).
#define HOST_FEATURE_PEN_TOUCH_EVENTS 0x01
#define HOST_FEATURE_CONTROLLER_TOUCH_EVENTS 0x02

// negotiatedFeatures bit: motion and position may go unsequenced.
#define NEGOTIATED_FEATURE_UNSEQUENCED_MOUSE 0x20

int postKeyEvent(short keyCode, char keyAction, char modifiers);
int postKeyEventFlagged(short keyCode, char keyAction, char modifiers, char flags);
int postMouseButton(char action, int button);
int postMouseDelta(short deltaX, short deltaY);
int postMousePosition(short x, short y, short referenceWidth, short referenceHeight);
int postScrollClicks(signed char clicks);
int postScrollAmount(short amount);
int postHScrollClicks(signed char clicks);
int postHScrollAmount(short amount);
int postGamepadState(short controllerNumber, short activeGamepadMask, int buttonFlags, unsigned char leftTrigger,
                     unsigned char rightTrigger, short leftStickX, short leftStickY, short rightStickX,
                     short rightStickY);
int postGamepadArrival(uint8_t controllerNumber, uint16_t activeGamepadMask, uint8_t type,
                       uint32_t supportedButtonFlags, uint16_t capabilities);
int postGamepadBattery(uint8_t controllerNumber, uint8_t batteryState, uint8_t batteryPercentage);
int postGamepadMotion(uint8_t controllerNumber, uint8_t motionType, float x, float y, float z);
int postGamepadTouch(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId, float x, float y,
                     float pressure);
int postPenInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                 float pressureOrDistance, float contactAreaMajor, float contactAreaMinor, uint16_t rotation,
                 uint8_t tilt);
int postTouchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressureOrDistance,
                   float contactAreaMajor, float contactAreaMinor, uint16_t rotation);
int postUtf8Text(const char* text, unsigned int length);

// The least time between two mouse motion or position packets; negative
// counts as 0 (no pacing).
void setMouseMovePacing(int intervalMs);
