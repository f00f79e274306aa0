/*
 * Records every call the input handler makes as one line of text in a shared CallLog, so tests can
 * compare what was sent with plain string vectors. Rig builds a StreamInputHandler from these
 * fakes and keeps a raw pointer to each fake, so a test can still read or steer a fake after
 * ownership has passed to the handler. The free functions build SDL events with only the fields
 * the handler reads; every other field is zeroed by value-initialisation. The log lines' wording
 * is the contract the tests match against.
 */
#include "streaming/input/inputfakes.h"

#include <cstdarg>
#include <cstdio>

namespace inputtest {

// Output longer than 511 characters is cut off by vsnprintf, which always terminates the buffer.
std::string format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

int FakeSender::keyEvent(int16_t code, uint8_t action, uint8_t modifiers, uint8_t flags)
{
    // The code is printed as an unsigned 16-bit value, so negative codes appear in hex. Action 3
    // is logged as down and any other action as up.
    m_log->add(format("key 0x%04x %s mods 0x%02x%s", unsigned(uint16_t(code)), action == 3 ? "down" : "up",
                      modifiers, flags ? " flagged" : ""));
    return 0;
}

int FakeSender::mouseButton(uint8_t action, int button)
{
    // Action 7 is logged as a press and any other action as a release. This method returns the
    // buttonResult member, while the others return 0.
    m_log->add(format("button %d %s", button, action == 7 ? "press" : "release"));
    return buttonResult;
}

int FakeSender::mouseDelta(int16_t dx, int16_t dy)
{
    m_log->add(format("delta %d %d", dx, dy));
    return 0;
}

int FakeSender::mousePosition(int16_t x, int16_t y, int16_t w, int16_t h)
{
    m_log->add(format("position %d %d of %d %d", x, y, w, h));
    return 0;
}

int FakeSender::scrollAmount(int16_t amount)
{
    m_log->add(format("scroll %d", amount));
    return 0;
}

int FakeSender::hScrollAmount(int16_t amount)
{
    m_log->add(format("hscroll %d", amount));
    return 0;
}

int FakeSender::scrollClicks(int8_t clicks)
{
    m_log->add(format("scroll clicks %d", clicks));
    return 0;
}

int FakeSender::hScrollClicks(int8_t clicks)
{
    m_log->add(format("hscroll clicks %d", clicks));
    return 0;
}

int FakeSender::utf8Text(const char* text, unsigned length)
{
    m_log->add("text " + std::string(text, length));
    return 0;
}

int FakeSender::penInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y, float pressure,
                         float, float, uint16_t rotation, uint8_t tilt)
{
    // The two unnamed floats are accepted but left out of the log line.
    m_log->add(format("pen %d tool %d buttons %d at %.3f %.3f pressure %.2f rotation 0x%x tilt 0x%x", eventType,
                      toolType, penButtons, x, y, pressure, rotation, tilt));
    return 0;
}

int FakeSender::touchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressure, float, float,
                           uint16_t rotation)
{
    m_log->add(format("touch %d id %u at %.3f %.3f pressure %.2f rotation 0x%x", eventType, pointerId, x, y,
                      pressure, rotation));
    return 0;
}

int FakeSender::gamepadArrival(uint8_t number, uint16_t mask, uint8_t type, uint32_t buttons, uint16_t caps)
{
    m_log->add(format("arrival %d mask 0x%x type %d buttons 0x%x caps 0x%x", number, mask, type, buttons, caps));
    return 0;
}

int FakeSender::gamepadState(int16_t number, int16_t mask, int buttons, uint8_t lt, uint8_t rt, int16_t lx,
                             int16_t ly, int16_t rx, int16_t ry)
{
    // Buttons are printed in hex so that tests can match bit masks such as 0x3000 directly.
    m_log->add(format("state %d mask 0x%x buttons 0x%x triggers %d %d left %d %d right %d %d", number, mask,
                      buttons, lt, rt, lx, ly, rx, ry));
    return 0;
}

int FakeSender::gamepadBattery(uint8_t number, uint8_t state, uint8_t percent)
{
    m_log->add(format("battery %d state %d percent %d", number, state, percent));
    return 0;
}

int FakeSender::gamepadMotion(uint8_t number, uint8_t type, float x, float y, float z)
{
    m_log->add(format("motion %d type %d %.2f %.2f %.2f", number, type, x, y, z));
    return 0;
}

int FakeSender::gamepadTouch(uint8_t number, uint8_t type, uint32_t finger, float x, float y, float pressure)
{
    m_log->add(format("pad touch %d type %d finger %u at %.2f %.2f pressure %.2f", number, type, finger, x, y,
                      pressure));
    return 0;
}

int FakeSender::absoluteMouseMode(int absolute)
{
    m_log->add(format("mouse mode %d", absolute));
    return 0;
}

std::unique_ptr<StreamingPreferences> defaultPrefs()
{
    return std::make_unique<StreamingPreferences>();
}

// Each fake is created here, and its raw pointer is kept before ownership moves into services, so
// tests can reach fakes that the handler owns. The USB fake and the manager are made only when the
// options ask for them. The session is shared, so the Rig keeps it too.
Rig::Rig(const StreamingPreferences& prefs, Options options)
{
    input::StreamInputServices services;
    auto senderFake = std::make_unique<FakeSender>(log);
    sender = senderFake.get();
    services.sender = std::move(senderFake);
    auto platformFake = std::make_unique<FakePlatform>(log);
    platform = platformFake.get();
    services.platform = std::move(platformFake);
    auto probeFake = std::make_unique<FakeProbe>();
    probe = probeFake.get();
    services.keyState = std::move(probeFake);
    if (options.withUsb) {
        usb = std::make_shared<FakeUsb>(log);
        services.usb = usb;
    }
    if (options.withManager) {
        auto managerFake = std::make_unique<FakeManager>(log);
        manager = managerFake.get();
        services.usbManager = std::move(managerFake);
    }
    session = std::make_shared<FakeSession>(log);
    services.session = session;
    // Records each mode the handler asks to save, in order, for tests to check.
    services.saveAbsoluteMouseMode = [this](bool absolute) { savedMouseModes.push_back(absolute); };
    services.guiPlatformName = options.guiPlatform;
    handler = std::make_unique<input::StreamInputHandler>(std::move(services), prefs, options.streamWidth,
                                                          options.streamHeight);
    handler->setWindow(nullptr);
}

Rig::~Rig()
{
    // The handler is destroyed before the other members, so whatever it sends or logs on shutdown,
    // such as "gamepad mouse off", reaches fakes that still exist.
    handler.reset();
}

SDL_Event keyEvent(bool down, int scancode, int keycode, uint16_t mod, uint8_t repeat)
{
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat;
    event.key.keysym.scancode = SDL_Scancode(scancode);
    event.key.keysym.sym = keycode;
    event.key.keysym.mod = mod;
    return event;
}

SDL_Event buttonEvent(bool down, uint8_t button, int x, int y, uint32_t which)
{
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.button = button;
    event.button.x = x;
    event.button.y = y;
    event.button.which = which;
    return event;
}

SDL_Event motionEvent(int x, int y, int xrel, int yrel, uint32_t which)
{
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.x = x;
    event.motion.y = y;
    event.motion.xrel = xrel;
    event.motion.yrel = yrel;
    event.motion.which = which;
    return event;
}

SDL_Event wheelEvent(float x, float y, uint32_t which)
{
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.preciseX = x;
    event.wheel.preciseY = y;
    // The integer fields are truncated toward zero, so a wheel value of 0.5 gives 0 there while
    // the precise field keeps 0.5.
    event.wheel.x = int(x);
    event.wheel.y = int(y);
    event.wheel.which = which;
    return event;
}

SDL_Event fingerEvent(uint32_t type, SDL_FingerID finger, float x, float y, uint32_t timestamp, float dx, float dy,
                      SDL_TouchID touch)
{
    SDL_Event event{};
    event.type = type;
    event.tfinger.type = type;
    event.tfinger.touchId = touch;
    event.tfinger.fingerId = finger;
    event.tfinger.x = x;
    event.tfinger.y = y;
    event.tfinger.dx = dx;
    event.tfinger.dy = dy;
    // Every finger event has a pressure of 1.0; only position, deltas, timestamp and IDs vary.
    event.tfinger.pressure = 1.0f;
    event.tfinger.timestamp = timestamp;
    return event;
}

}
