/*
 * Fakes for every interface the stream input handler calls, each writing its calls into one shared
 * CallLog as a line of text so a test compares the whole run of calls across all fakes in order.
 * Public fields on each fake set what its query methods return, so a test can change window flags,
 * the clock, the clipboard or the USB listening state between two events. FakePlatform's ticks and
 * delay share one clock field, so waits inside the handler advance time without sleeping. Rig
 * builds a StreamInputHandler around these fakes and keeps pointers to them for later changes and
 * checks. CallLog's mutex and condition variable let a test block in waitFor until a line recorded
 * on SDL's timer thread shows up.
 */
#pragma once

// Fakes of everything the stream input handler reaches: each records what it
// was asked as one line of text ("key 0x8041 down mods 0x02"), so tests
// compare whole runs of calls. Recording is thread-safe: SDL's timer thread
// calls some of them.

#include "settings/streamingpreferences.h"
#include "streaming/input/inputports.h"
#include "streaming/input/streaminputhandler.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace inputtest {

// A shared, thread-safe log of calls.
class CallLog {
public:
    // The lock is held only for the push. Notification comes after the lock is released, so a
    // woken waiter can take the mutex at once and re-scan every line.
    void add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.push_back(line);
        }
        m_changed.notify_all();
    }
    // Returns a copy and keeps the log, unlike take, which empties it so that the next take sees
    // only calls made after this one.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    // Discards the recorded lines through take, under the same lock.
    void clear() { take(); }
    // Waits until `line` was recorded (at most `timeout`).
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        // A unique_lock is needed because wait_for unlocks it while waiting. The predicate runs
        // before the first wait, so a line already recorded returns true at once. A line removed
        // by an earlier take is never found, and the result is false after the timeout.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const std::string& l : m_lines) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Called with printf-style format strings to build log lines, as in format("usb mods 0x%02x", 2)
// for "usb mods 0x02".
std::string format(const char* fmt, ...);

class FakeSender : public input::IInputSender {
public:
    explicit FakeSender(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    int keyEvent(int16_t code, uint8_t action, uint8_t modifiers, uint8_t flags) override;
    int mouseButton(uint8_t action, int button) override;
    int mouseDelta(int16_t dx, int16_t dy) override;
    int mousePosition(int16_t x, int16_t y, int16_t w, int16_t h) override;
    int scrollAmount(int16_t amount) override;
    int hScrollAmount(int16_t amount) override;
    int scrollClicks(int8_t clicks) override;
    int hScrollClicks(int8_t clicks) override;
    int utf8Text(const char* text, unsigned length) override;
    int penInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y, float pressure,
                 float contactMajor, float contactMinor, uint16_t rotation, uint8_t tilt) override;
    int touchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressure, float contactMajor,
                   float contactMinor, uint16_t rotation) override;
    int gamepadArrival(uint8_t number, uint16_t mask, uint8_t type, uint32_t buttons, uint16_t caps) override;
    int gamepadState(int16_t number, int16_t mask, int buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly,
                     int16_t rx, int16_t ry) override;
    int gamepadBattery(uint8_t number, uint8_t state, uint8_t percent) override;
    int gamepadMotion(uint8_t number, uint8_t type, float x, float y, float z) override;
    int gamepadTouch(uint8_t number, uint8_t type, uint32_t finger, float x, float y, float pressure) override;
    int absoluteMouseMode(int absolute) override;
    // Hands back featureBits unchanged, so a test sets the host's features by assigning that field
    // before the handler asks.
    uint32_t hostFeatureBits() override { return featureBits; }

    uint32_t featureBits = 0;
    int buttonResult = 0;

private:
    std::shared_ptr<CallLog> m_log;
};

// Defaults to listening with an attached device, so a rig built with USB sends keys as reports
// until a test clears listening or attached.
class FakeUsb : public input::IVirtualUsbReports {
public:
    explicit FakeUsb(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    bool isListening() override { return listening; }
    bool hasAttachedDevice() override { return attached; }
    void setModifiers(uint8_t modifiers) override { m_log->add(format("usb mods 0x%02x", modifiers)); }
    void setKeyPressed(uint8_t usage) override { m_log->add(format("usb press 0x%02x", usage)); }
    void setKeyReleased(uint8_t usage) override { m_log->add(format("usb release 0x%02x", usage)); }
    // Only the modifier byte and the key count are logged, not the key bytes, so an empty report
    // reads "usb report 0x00 0".
    void sendKeyboardReport(uint8_t modifiers, const char*, int count) override
    {
        m_log->add(format("usb report 0x%02x %d", modifiers, count));
    }
    void setMouseButtons(uint8_t mask, bool pressed) override
    {
        m_log->add(format("usb buttons 0x%02x %s", mask, pressed ? "down" : "up"));
    }
    void sendMouseMotion(int16_t dx, int16_t dy, int8_t wheel) override
    {
        m_log->add(format("usb motion %d %d %d", dx, dy, wheel));
    }
    void releaseMouseButtons() override { m_log->add("usb release buttons"); }

    bool listening = true;
    bool attached = true;

private:
    std::shared_ptr<CallLog> m_log;
};

// attach and detach only log. computer defaults to true, so the USB toggle finds a target unless a
// test clears it.
class FakeManager : public input::IVirtualUsbManager {
public:
    explicit FakeManager(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    bool hasComputer() override { return computer; }
    void attach() override { m_log->add("manager attach"); }
    void detach() override { m_log->add("manager detach"); }
    bool usbIpMouseAttached() override { return mouseAttached; }

    bool computer = true;
    bool mouseAttached = false;

private:
    std::shared_ptr<CallLog> m_log;
};

// Notice text is logged with a "notice " prefix and showing or hiding as "notice on" or "notice
// off". isRunning starts true.
class FakeSession : public input::ISessionActions {
public:
    explicit FakeSession(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    bool running() override { return isRunning; }
    void setNoticeText(const char* utf8) override { m_log->add(std::string("notice ") + utf8); }
    void enableNotice(bool enabled) override { m_log->add(enabled ? "notice on" : "notice off"); }
    void toggleStatistics() override { m_log->add("statistics"); }
    void flipFullScreen() override { m_log->add("full screen"); }
    void toggleMute() override { m_log->add("mute"); }
    void showGamepadMouseNotice(bool active) override
    {
        m_log->add(active ? "gamepad mouse on" : "gamepad mouse off");
    }

    bool isRunning = true;

private:
    std::shared_ptr<CallLog> m_log;
};

// A window and mouse in memory: flags, sizes and positions are fields;
// relative mode can be refused.
class FakePlatform : public input::IInputPlatform {
public:
    explicit FakePlatform(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
    }
    // A non-null window sets hasWin, while a null one leaves it as it was, so only a test can make
    // hasWindow false.
    void setWindow(SDL_Window* window) override { hasWin = window != nullptr || hasWin; }
    bool hasWindow() override { return hasWin; }
    // While grabbed, SDL_WINDOW_KEYBOARD_GRABBED is added to the flags, so setKeyboardGrab(true)
    // shows up in windowFlags without touching flags.
    uint32_t windowFlags() override { return flags | (grabbed ? SDL_WINDOW_KEYBOARD_GRABBED : 0); }
    uint32_t windowId() override { return 7; }
    void windowSize(int* w, int* h) override
    {
        *w = width;
        *h = height;
    }
    // A pixel size of 0 means the same as the logical size. Setting pixelWidth 2560 with width
    // 1280, for example, models a display with twice the pixel density.
    void windowSizeInPixels(int* w, int* h) override
    {
        *w = pixelWidth > 0 ? pixelWidth : width;
        *h = pixelHeight > 0 ? pixelHeight : height;
    }
    void windowPosition(int* x, int* y) override
    {
        *x = windowX;
        *y = windowY;
    }
    void minimizeWindow() override { m_log->add("minimize"); }
    void setKeyboardGrab(bool g) override
    {
        grabbed = g;
        m_log->add(g ? "grab on" : "grab off");
    }
    void setMouseRect(const SDL_Rect* rect) override
    {
        m_log->add(rect != nullptr ? format("confine %d %d %d %d", rect->x, rect->y, rect->w, rect->h)
                                   : std::string("confine none"));
    }
    // Both mouse queries return the same buttons mask and skip null out-pointers, so a caller may
    // ask for the buttons alone.
    uint32_t globalMouseState(int* x, int* y) override
    {
        if (x) *x = globalX;
        if (y) *y = globalY;
        return buttons;
    }
    uint32_t mouseState(int* x, int* y) override
    {
        if (x) *x = mouseX;
        if (y) *y = mouseY;
        return buttons;
    }
    // Only an enable request can be refused. It returns -1 and leaves relative as it was, while
    // disabling always succeeds.
    int setRelativeMouseMode(bool enabled) override
    {
        if (enabled && refuseRelative) {
            return -1;
        }
        relative = enabled;
        return 0;
    }
    bool relativeMouseMode() override { return relative; }
    void showCursor(int toggle) override { m_log->add(format("cursor %d", toggle)); }
    void captureMouse(bool enabled) override { m_log->add(enabled ? "capture mouse" : "release mouse"); }
    // An empty clipboard reports no text and leaves *text untouched.
    bool clipboardText(std::string* text) override
    {
        if (clipboard.empty()) {
            return false;
        }
        *text = clipboard;
        return true;
    }
    // Only the touch id in indirectTouch reports an indirect device, and every other id is direct.
    int touchDeviceType(SDL_TouchID touch) override
    {
        return touch == indirectTouch ? SDL_TOUCH_DEVICE_INDIRECT_ABSOLUTE : SDL_TOUCH_DEVICE_DIRECT;
    }
    int touchFingerCount(SDL_TouchID) override { return int(fingers.size()); }
    // An index at or past the finger count yields -1 instead of a finger id.
    SDL_FingerID touchFingerId(SDL_TouchID, int index) override
    {
        return index < int(fingers.size()) ? fingers[size_t(index)] : -1;
    }
    bool isPenDevice(SDL_TouchID touch) override { return touch == penTouch; }
    uint32_t ticks() override { return now; }
    // Logs "delay N" and advances the same clock that ticks reads, so a 50 ms wait returns at once
    // and moves now from 100000 to 100050.
    void delay(uint32_t ms) override
    {
        m_log->add(format("delay %u", ms));
        now += ms;
    }

    bool hasWin = true;
    uint32_t flags = SDL_WINDOW_INPUT_FOCUS;
    bool grabbed = false;
    int width = 1280, height = 720, pixelWidth = 0, pixelHeight = 0;
    int windowX = 0, windowY = 0, globalX = 0, globalY = 0, mouseX = 0, mouseY = 0;
    uint32_t buttons = 0;
    bool relative = false;
    bool refuseRelative = false;
    std::string clipboard;
    std::vector<SDL_FingerID> fingers;
    // These ids differ from the touch id 1 that fingerEvent uses by default, so ordinary finger
    // events count as direct and not as pen input.
    SDL_TouchID indirectTouch = 99;
    SDL_TouchID penTouch = 98;
    uint32_t now = 100000;

private:
    std::shared_ptr<CallLog> m_log;
};

// Reports a virtual key as held exactly when a test has put it into down.
class FakeProbe : public platform::KeyStateProbe {
public:
    bool isDown(int virtualKey) override { return down.count(virtualKey) != 0; }
    std::set<int> down;
};

// One handler with fakes in every place; the fakes stay reachable.
struct Rig {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    FakeSender* sender = nullptr;
    FakePlatform* platform = nullptr;
    FakeProbe* probe = nullptr;
    std::shared_ptr<FakeUsb> usb;
    FakeManager* manager = nullptr;
    std::shared_ptr<FakeSession> session;
    // Tests compare this with the absolute mouse mode values saved through the preferences, for
    // example {true} after one toggle to absolute mode.
    std::vector<bool> savedMouseModes;
    std::unique_ptr<input::StreamInputHandler> handler;

    // By default a rig has no USB reports and no manager (manager stays null), runs on the "xcb"
    // platform and streams at 1920x1080.
    struct Options {
        bool withUsb = false;
        bool withManager = false;
        std::string guiPlatform = "xcb";
        int streamWidth = 1920;
        int streamHeight = 1080;
    };
    // `prefs` as the user set them.
    explicit Rig(const StreamingPreferences& prefs, Options options);
    explicit Rig(const StreamingPreferences& prefs)
        : Rig(prefs, Options())
    {
    }
    ~Rig();

    // Hands one SDL event to the handler, which is where every fake call in a test starts.
    void process(const SDL_Event& event) { handler->processEvent(event); }
};

// Preferences with the defaults of a fresh instance (not the process-wide
// one), changed by the caller.
std::unique_ptr<StreamingPreferences> defaultPrefs();

// A non-zero repeat marks the event as auto-repeat.
SDL_Event keyEvent(bool down, int scancode, int keycode, uint16_t mod, uint8_t repeat = 0);
SDL_Event buttonEvent(bool down, uint8_t button, int x, int y, uint32_t which = 0);
SDL_Event motionEvent(int x, int y, int xrel, int yrel, uint32_t which = 0);
SDL_Event wheelEvent(float x, float y, uint32_t which = 0);
// touch defaults to 1, which is neither the platform's indirect id nor its pen id.
SDL_Event fingerEvent(uint32_t type, SDL_FingerID finger, float x, float y, uint32_t timestamp, float dx = 0,
                      float dy = 0, SDL_TouchID touch = 1);

}
