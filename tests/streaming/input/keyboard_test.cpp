// Keyboard: the scancode tables of both ways out, protocol key events,
// key combinations and key sequences, the emulated USB keyboard with the
// 20 ms release of the IME keys, releasing everything, and stuck keys.

#include "streaming/input/inputfakes.h"
#include "streaming/input/keymaps.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

using namespace inputtest;
using input::hidUsageForScancode;
using input::virtualKeyForScancode;

namespace {

// Set in a death test's child that wants its exit to outlast a notice's
// hiding timer.
bool g_waitForNoticeTimerAtExit = false;

void waitForNoticeTimer()
{
    // Only a death test's child sets the flag, so the normal test run exits without this wait.
    if (g_waitForNoticeTimerAtExit) {
        // Longer than the notice's 2 s, so that SDL's timer thread hides it
        // after every exit-time destructor of the program has run.
        usleep(2600 * 1000);
    }
}

// Registered before any object of the program is built, so it runs after
// all of their exit-time destructors.
__attribute__((constructor(101))) void registerNoticeTimerWait()
{
    // atexit handlers and static destructors run in reverse order of registration and
    // construction, which puts this wait behind every destructor registered later.
    atexit(waitForNoticeTimer);
}

// The left-hand chord that the handler's key combinations expect. The "without Shift" case shows
// that Ctrl+Alt alone is sent as an ordinary key.
constexpr uint16_t kCtrlAltShift = KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT;

// Fields per row: captured is the system-key capture state passed in, dropped means the key is
// swallowed, and code is the expected virtual key. Right Alt alone gets clearAlt and flagged, as
// it does with left Alt. With Ctrl or right GUI it becomes 0xA5, neither flagged nor clearing Alt.
TEST(KeyTables, ScancodeToVirtualKey)
{
    struct Case {
        int scancode;
        uint16_t mod;
        bool captured;
        bool known;
        bool dropped;
        int code;
        bool flagged;
        bool clearAlt;
    };
    const Case cases[] = {
        {4, 0, false, true, false, 0x41, false, false},          // A
        {29, 0, false, true, false, 0x5A, false, false},         // Z
        {30, 0, false, true, false, 0x31, false, false},         // 1
        {38, 0, false, true, false, 0x39, false, false},         // 9
        {39, 0, false, true, false, 0x30, false, false},         // 0
        {88, 0, false, true, false, 0x0D, false, false},         // keypad Enter
        {58, 0, false, true, false, 0x70, false, false},         // F1
        {69, 0, false, true, false, 0x7B, false, false},         // F12
        {89, 0, false, true, false, 0x61, false, false},         // keypad 1
        {98, 0, false, true, false, 0x60, false, false},         // keypad 0
        {104, 0, false, true, false, 0x7C, false, false},        // F13
        {115, 0, false, true, false, 0x87, false, false},        // F24
        {135, 0, false, true, false, 0xE2, true, false},         // International 1
        {137, 0, false, true, false, 0xDC, true, false},         // International 3
        {144, 0, false, true, false, 0x15, false, false},        // Lang 1
        {145, 0, false, true, false, 0x19, true, false},         // Lang 2
        {241, 0, false, true, false, 0x15, false, false},
        {230, 0, false, true, false, 0x15, true, true},          // right Alt alone: Hangul
        {230, KMOD_LCTRL, false, true, false, 0xA5, false, false},
        {230, KMOD_RGUI, false, true, false, 0xA5, false, false},
        {230, KMOD_LALT, false, true, false, 0x15, true, true},  // Alt alone does not count
        {227, 0, false, true, true, 0x5B, false, false},         // left GUI without capture
        {227, 0, true, true, false, 0x5B, false, false},
        {231, 0, true, true, false, 0x5C, false, false},
        {273, 0, false, true, false, 0xA8, false, false},        // AC Refresh
        {50, 0, false, false, false, 0, false, false},           // non-US hash: unknown
        {0, 0, false, false, false, 0, false, false},
        {102, 0, false, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scancode);
        const input::VirtualKeyMapping m = virtualKeyForScancode(c.scancode, c.mod, c.captured);
        EXPECT_EQ(m.known, c.known);
        // An unknown mapping's other fields are not compared.
        if (!c.known) {
            continue;
        }
        EXPECT_EQ(m.dropped, c.dropped);
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.flagged, c.flagged);
        EXPECT_EQ(m.clearAlt, c.clearAlt);
    }
    // Shift, Ctrl and Alt give 0x01, 0x02 and 0x04, since the Ctrl-only key event logs mods 0x02.
    // GUI adds nothing here when the second argument is false. With true, right GUI alone gives
    // 0x08.
    EXPECT_EQ(input::protocolModifiers(KMOD_LSHIFT | KMOD_RCTRL | KMOD_LALT | KMOD_LGUI, false), 0x07);
    EXPECT_EQ(input::protocolModifiers(KMOD_RGUI, true), 0x08);
}

TEST(KeyTables, ScancodeToHidUsage)
{
    struct Case {
        int scancode;
        int keycode;
        int usage;
        bool autoRelease;
    };
    // Only 144, 145, 241 and 242 release themselves, and keycode 242 with scancode 0 still maps to
    // 0x90. The modifier scancodes 224 and 231 and several gaps give usage 0.
    const Case cases[] = {
        {4, 'a', 0x04, false}, {49, '\\', 49, false}, {50, 0, 0, false},  {51, ';', 51, false},
        {99, 0, 99, false},    {100, 0, 0, false},    {3, 0, 0, false},   {143, 0, 0, false},
        {144, 0, 0x90, true},  {145, 0, 0x91, true},  {241, 0, 0x90, true}, {242, 0, 0x90, true},
        {0, 242, 0x90, true},  {224, 0, 0, false},    {231, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scancode);
        const input::HidKeyMapping m = hidUsageForScancode(c.scancode, c.keycode);
        EXPECT_EQ(m.usage, c.usage);
        EXPECT_EQ(m.autoRelease, c.autoRelease);
    }
}

TEST(Keyboard, ProtocolKeyEvents)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', KMOD_LCTRL));
    rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', KMOD_LCTRL, 1));   // repeat: nothing
    rig.process(keyEvent(false, SDL_SCANCODE_A, 'a', 0));
    rig.process(keyEvent(true, SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT));
    rig.process(keyEvent(true, SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT | KMOD_LCTRL));
    rig.process(keyEvent(true, SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI));   // not captured: dropped
    rig.process(keyEvent(true, SDL_SCANCODE_NONUSHASH, 0, 0));              // unknown: dropped
    rig.process(keyEvent(true, SDL_SCANCODE_LANG2, 0, 0));
    // Key events typed by the user log their code with 0x80 in the high byte, so A (0x41) appears
    // as 0x8041. Ctrl is mods 0x02, and right Alt with left Ctrl is 0x06.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "key 0x8041 down mods 0x02",
                                   "key 0x8041 up mods 0x00",
                                   "key 0x8015 down mods 0x00 flagged",
                                   "key 0x80a5 down mods 0x06",
                                   "key 0x8019 down mods 0x00 flagged",
                               }));
    // A was released, and the dropped GUI and unknown keys were never tracked. The three keys
    // pressed without a key-up stay held, stored without the high byte.
    EXPECT_EQ(rig.handler->pressedKeys(), (std::set<int16_t>{0x15, 0xA5, 0x19}));
}

TEST(Keyboard, GuiKeysWhileSystemKeysAreCaptured)
{
    auto prefs = defaultPrefs();
    prefs->captureSysKeysMode = StreamingPreferences::CSK_FULLSCREEN;
    Rig rig(*prefs);
    // Grabbing alone does not activate capture in this mode, as the next check shows.
    rig.platform->grabbed = true;
    // Mode 1 needs full screen.
    EXPECT_FALSE(rig.handler->isSystemKeyCaptureActive());
    rig.platform->flags |= SDL_WINDOW_FULLSCREEN;
    EXPECT_TRUE(rig.handler->isSystemKeyCaptureActive());
    rig.process(keyEvent(true, SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI));
    rig.process(keyEvent(true, SDL_SCANCODE_RGUI, SDLK_RGUI, KMOD_RGUI));
    EXPECT_EQ(rig.log->take(),
              (std::vector<std::string>{"key 0x805b down mods 0x08", "key 0x805c down mods 0x08"}));
    // Losing input focus ends capture even though the window stays grabbed and full screen.
    rig.platform->flags &= ~SDL_WINDOW_INPUT_FOCUS;
    EXPECT_FALSE(rig.handler->isSystemKeyCaptureActive());
}

TEST(Keyboard, NoDesktopEnvironmentCapturesSystemKeysAlways)
{
    // The variable is read while the rig is built, so unsetting it right after construction does
    // not change the mode already chosen, and CSK_OFF turns into CSK_ALWAYS.
    setenv("HAS_DESKTOP_ENVIRONMENT", "0", 1);
    auto prefs = defaultPrefs();
    prefs->captureSysKeysMode = StreamingPreferences::CSK_OFF;
    Rig rig(*prefs);
    unsetenv("HAS_DESKTOP_ENVIRONMENT");
    EXPECT_EQ(rig.handler->captureSysKeysMode(), input::CSK_ALWAYS);
}

TEST(KeyCombos, MatchByKeyCodeThenScancode)
{
    struct Case {
        const char* name;
        std::string guiPlatform;
        int scancode;
        int keycode;
        uint16_t mod;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"quit by key code", "xcb", SDL_SCANCODE_Q, SDLK_q, kCtrlAltShift,
         {"notice 스트리밍 종료 중...", "notice on"}},
        {"quit-and-exit", "xcb", SDL_SCANCODE_E, SDLK_e, kCtrlAltShift, {"notice 스트리밍 종료 중...", "notice on"}},
        // A layout that puts another symbol on the Z key still reaches the
        // capture toggle through the scancode (relative mode is refused here,
        // so the cursor stays shown).
        {"capture toggle by scancode", "xcb", SDL_SCANCODE_Z, 0x79 /* y */, kCtrlAltShift,
         {"cursor 1", "mouse mode 0", "confine none", "notice 마우스 캡처됨", "notice on"}},
        {"without Shift it is a key", "xcb", SDL_SCANCODE_Q, SDLK_q, KMOD_LCTRL | KMOD_LALT,
         {"key 0x8051 down mods 0x06"}},
        {"eglfs leaves full screen to the keys", "eglfs", SDL_SCANCODE_X, SDLK_x, kCtrlAltShift,
         {"key 0x8058 down mods 0x07"}},
        {"statistics", "xcb", SDL_SCANCODE_S, SDLK_s, kCtrlAltShift, {"statistics"}},
        {"mute", "xcb", SDL_SCANCODE_M, SDLK_m, kCtrlAltShift, {"mute", "notice 음소거 전환", "notice on"}},
        {"minimise", "xcb", SDL_SCANCODE_D, SDLK_d, kCtrlAltShift, {"notice 최소화 중...", "notice on", "minimize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears quit events from the previous case, so the peek below sees only what this case
        // pushed.
        SDL_FlushEvent(SDL_QUIT);
        auto prefs = defaultPrefs();
        prefs->absoluteMouseMode = false;
        Rig::Options options;
        options.guiPlatform = c.guiPlatform;
        Rig rig(*prefs, options);
        rig.platform->refuseRelative = true;
        rig.process(keyEvent(true, c.scancode, c.keycode, c.mod));
        EXPECT_EQ(rig.log->take(), c.expected);
        // With a null array and SDL_PEEKEVENT, SDL_PeepEvents counts matching queued events
        // without removing them.
        const bool quit = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0;
        const bool quitChord = (c.scancode == SDL_SCANCODE_Q || c.scancode == SDL_SCANCODE_E) && c.mod == kCtrlAltShift;
        EXPECT_EQ(quit, quitChord) << "quit event pushed";
    }
    SDL_FlushEvent(SDL_QUIT);
}

TEST(KeyCombos, KeySequencesAreSentWithTheirTiming)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.session->isRunning = false;   // no notices in the way
    // Each step waits 50 ms through the fake delay, so the sequence runs at once. Modifiers build
    // up from 0x02 to 0x06 and fall back as keys are released in reverse order. Combo keys log
    // without the 0x80 high byte.
    rig.handler->runKeyCombo(input::KeyComboSendCtrlAltDelete);
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "key 0x00a2 down mods 0x02", "delay 50", "key 0x00a4 down mods 0x06", "delay 50",
                                   "key 0x002e down mods 0x06", "delay 50", "key 0x002e up mods 0x06",   "delay 50",
                                   "key 0x00a4 up mods 0x02",   "delay 50", "key 0x00a2 up mods 0x00",
                               }));
    rig.handler->runKeyCombo(input::KeyComboSendCtrlShiftEsc);
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "key 0x00a2 down mods 0x02", "delay 50", "key 0x00a0 down mods 0x03", "delay 50",
                                   "key 0x001b down mods 0x03", "delay 50", "key 0x001b up mods 0x03",   "delay 50",
                                   "key 0x00a0 up mods 0x02",   "delay 50", "key 0x00a2 up mods 0x00",
                               }));
    // Both Alt+Tab rows, the second one through its chord.
    rig.handler->runKeyCombo(input::KeyComboSendAltTab);
    rig.process(keyEvent(true, SDL_SCANCODE_1, SDLK_1, kCtrlAltShift));
    // The Alt+Tab sequence reports only Alt (0x04), even though the chord that triggers it holds
    // Ctrl, Alt and Shift.
    const std::vector<std::string> altTab = {"key 0x0009 down mods 0x04", "delay 50", "key 0x0009 up mods 0x04"};
    std::vector<std::string> twice = altTab;
    twice.insert(twice.end(), altTab.begin(), altTab.end());
    EXPECT_EQ(rig.log->take(), twice);
}

TEST(KeyCombos, PasteTypesClipboardWithLineFeedsOnly)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.session->isRunning = false;
    // Only the "\r\n" pair becomes "\n". The lone "\r" characters stay as they are in the expected
    // text.
    rig.platform->clipboard = "one\r\ntwo\rthree\r";
    rig.handler->runKeyCombo(input::KeyComboPasteText);
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"text one\ntwo\rthree\r"}));
    rig.platform->clipboard.clear();
    rig.session->isRunning = true;
    rig.handler->runKeyCombo(input::KeyComboPasteText);
    // With a running session and an empty clipboard, a progress notice shows first, then the
    // failure notice.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"notice 클립보드 텍스트 붙여넣는 중...", "notice on",
                                                         "notice 클립보드에 텍스트가 없습니다", "notice on"}));
}

TEST(KeyCombos, MouseModeToggleSavesOnlyThatSetting)
{
    auto prefs = defaultPrefs();
    prefs->absoluteMouseMode = false;
    Rig rig(*prefs);
    rig.session->isRunning = false;
    // With absolute mode off, capturing switches the fake platform into relative mode, which the
    // toggle must then leave.
    rig.handler->setMouseCaptured(true);
    ASSERT_TRUE(rig.platform->relative);
    rig.log->clear();
    rig.process(keyEvent(true, SDL_SCANCODE_H, SDLK_h, kCtrlAltShift));
    EXPECT_TRUE(rig.handler->absoluteMouseMode());
    // Exactly one save, and only of the toggled mouse mode.
    EXPECT_EQ(rig.savedMouseModes, (std::vector<bool>{true}));
    // Relative mode left, the host told, then captured again in absolute mode.
    EXPECT_FALSE(rig.platform->relative);
    EXPECT_TRUE(rig.handler->isCaptureActive());
    const std::vector<std::string> calls = rig.log->take();
    // The new capture tells the host where the pointer is at once.
    const std::vector<std::string> expected = {"confine none", "mouse mode 1", "cursor 1", "mouse mode 1",
                                               "position 0 0 of 1280 720", "cursor 1", "confine none"};
    EXPECT_EQ(calls, expected);

    // The real store writes the one key and leaves the others as stored.
    QSettings().setValue(QStringLiteral("width"), 1234);
    QSettings().remove(QStringLiteral("fps"));
    StreamingPreferences stored;
    stored.width = 640;
    stored.saveAbsoluteMouseMode(false);
    EXPECT_FALSE(stored.absoluteMouseMode);
    // saveAbsoluteMouseMode(false) writes its value under the "mouseacceleration" key.
    EXPECT_EQ(QSettings().value(QStringLiteral("mouseacceleration")).toBool(), false);
    EXPECT_EQ(QSettings().value(QStringLiteral("width")).toInt(), 1234);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("fps")));
}

TEST(KeyCombos, VirtualUsbInputOnAndOff)
{
    struct Case {
        const char* name;
        bool withManager;
        bool computer;
        bool routeBefore;
        std::vector<std::string> expected;
        bool routeAfter;
    };
    const Case cases[] = {
        {"no manager", false, false, false, {"notice USB/IP: 사용할 수 없음", "notice on"}, false},
        {"no computer", true, false, false, {"notice USB/IP: 대상 컴퓨터 없음", "notice on"}, false},
        {"attach", true, true, false, {"notice USB/IP 입력: 켜짐", "notice on", "manager attach"}, true},
        {"detach", true, true, true, {"notice USB/IP 입력: 꺼짐", "notice on", "manager detach"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefs = defaultPrefs();
        // forceUsbIpInput sets whether input goes over USB/IP before the toggle runs.
        prefs->forceUsbIpInput = c.routeBefore;
        Rig::Options options;
        options.withManager = c.withManager;
        Rig rig(*prefs, options);
        // Without withManager the rig has no manager, so there is no computer flag to set.
        if (rig.manager != nullptr) {
            rig.manager->computer = c.computer;
        }
        rig.handler->runKeyCombo(input::KeyComboToggleUsbIpInput);
        EXPECT_EQ(rig.log->take(), c.expected);
        EXPECT_EQ(rig.handler->usbIpInputRoute(), c.routeAfter);
    }
}

TEST(VirtualUsbKeyboard, ReportsAndTheImeKeyRelease)
{
    auto prefs = defaultPrefs();
    prefs->forceUsbIpInput = true;
    Rig::Options options;
    options.withUsb = true;
    Rig rig(*prefs, options);
    rig.process(keyEvent(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT));
    rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', KMOD_LSHIFT));
    rig.process(keyEvent(false, SDL_SCANCODE_A, 'a', KMOD_LSHIFT));
    // With the USB route each key event first sends the modifier byte, and a key with no HID usage
    // sends nothing more.
    rig.process(keyEvent(true, SDL_SCANCODE_NONUSHASH, 0, KMOD_LSHIFT));   // no usage: modifiers only
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"usb mods 0x02", "usb mods 0x02", "usb press 0x04",
                                                         "usb mods 0x02", "usb release 0x04", "usb mods 0x02"}));
    // Keys sent as USB reports are not tracked in pressedKeys.
    EXPECT_TRUE(rig.handler->pressedKeys().empty());

    // Hangul: pressed, then released by the timer; its own key-up is ignored.
    rig.process(keyEvent(true, SDL_SCANCODE_LANG1, 0, KMOD_LSHIFT));
    rig.process(keyEvent(false, SDL_SCANCODE_LANG1, 0, KMOD_LSHIFT));
    // The release of 0x90 comes from SDL's real timer thread, not from the fake clock, so the test
    // waits for the line instead of advancing now.
    EXPECT_TRUE(rig.log->waitFor("usb release 0x90"));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"usb mods 0x02", "usb press 0x90", "usb mods 0x02",
                                                         "usb release 0x90"}));

    // Without focus presses are dropped; releases still go out.
    rig.platform->flags = 0;
    rig.process(keyEvent(true, SDL_SCANCODE_B, 'b', 0));
    rig.process(keyEvent(false, SDL_SCANCODE_B, 'b', 0));
    // The release of B (usage 0x05) is sent although its press was dropped, and the modifier byte
    // still goes first.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"usb mods 0x02", "usb release 0x05"}));

    // A server that stopped listening sends keys the protocol way.
    rig.usb->listening = false;
    rig.process(keyEvent(true, SDL_SCANCODE_B, 'b', 0));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"key 0x8042 down mods 0x00"}));
}

TEST(Keyboard, ReleaseAllKeysLiftsEverything)
{
    auto prefs = defaultPrefs();
    Rig::Options options;
    options.withUsb = true;
    Rig rig(*prefs, options);
    rig.handler->setMouseCaptured(true);
    rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', 0));
    rig.process(keyEvent(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL));
    rig.process(keyEvent(true, SDL_SCANCODE_UP, SDLK_UP, KMOD_LCTRL));
    rig.process(buttonEvent(true, SDL_BUTTON_X1, 640, 360));
    rig.log->clear();
    rig.handler->releaseAllKeys();
    // Protocol keys come out in ascending code order (0x26, 0x41, 0xa2) without the high byte.
    // Then comes an empty USB keyboard report, the USB button release, and last the X1 button
    // release.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"key 0x0026 up mods 0x00", "key 0x0041 up mods 0x00",
                                                         "key 0x00a2 up mods 0x00", "usb report 0x00 0",
                                                         "usb release buttons", "button 4 release"}));
    EXPECT_FALSE(rig.handler->hasPressedInput());
}

TEST(Keyboard, StuckKeysAreReleasedAfterSixMisses)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', 0));
    rig.process(keyEvent(true, SDL_SCANCODE_LEFT, SDLK_LEFT, 0));   // never checked
    rig.process(keyEvent(true, SDL_SCANCODE_B, 'b', 0));
    // Only B (0x42) is reported held, so A counts a miss on each check.
    rig.probe->down = {0x42};
    rig.log->clear();
    auto check = [&](uint32_t advance) {
        rig.platform->now += advance;
        rig.handler->releaseStuckKeys();
    };
    for (int i = 0; i < 5; i++) {
        check(25);
    }
    // Only a check at least 25 ms after the previous one counted in this test, so this 10 ms step
    // leaves A at five misses.
    check(10);   // too soon: does not count
    EXPECT_TRUE(rig.log->take().empty());
    check(25);
    // The sixth counted miss releases A. The next 25 ms step, 35 ms after the last counted check,
    // counts as that sixth miss.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"key 0x8041 up mods 0x00"}));
    // Left (0x25) is never checked, and B was reported held, so both stay pressed.
    EXPECT_EQ(rig.handler->pressedKeys(), (std::set<int16_t>{0x25, 0x42}));

    // A key reported down resets its count.
    rig.probe->down.clear();
    for (int i = 0; i < 5; i++) {
        check(25);
    }
    // Five misses followed by one "held" report set B's count back, and the five misses after it
    // stay below six.
    rig.probe->down = {0x42};
    check(25);
    rig.probe->down.clear();
    for (int i = 0; i < 5; i++) {
        check(25);
    }
    EXPECT_TRUE(rig.log->take().empty());
    // Without focus nothing is checked.
    rig.platform->flags = 0;
    for (int i = 0; i < 3; i++) {
        check(25);
    }
    EXPECT_TRUE(rig.log->take().empty());
    rig.platform->flags = SDL_WINDOW_INPUT_FOCUS;
    check(25);
    // The first focused check after that makes the sixth miss and releases B.
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"key 0x8042 up mods 0x00"}));
}

TEST(Notices, TheFirstTimerHidesWhateverShows)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.handler->showStatusNotice("first");
    rig.handler->showStatusNotice("second");
    // One timer hides the second notice, though it was started by the first, so "notice off"
    // follows both shows.
    EXPECT_TRUE(rig.log->waitFor("notice off"));
    const std::vector<std::string> calls = rig.log->take();
    ASSERT_GE(calls.size(), 5u);
    // Only the first five lines are compared. Lines after them, such as a later hiding, are left
    // unchecked.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"notice first", "notice on", "notice second", "notice on", "notice off"}));
    // Without a running session nothing shows.
    rig.session->isRunning = false;
    rig.handler->showStatusNotice("third");
    for (const std::string& line : rig.log->take()) {
        EXPECT_NE(line, "notice third");
    }
}

TEST(Notices, AHidingTimerThatFiresDuringTheExitFindsItsSessionStill)
{
    // The "threadsafe" style runs the child by starting the test binary again, so the child begins
    // in a fresh process with its own SDL timer thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sets the flag so its exit waits 2.6 s, long enough for the pending notice timer to
    // fire after exit-time destructors have run. The test passes only if the child still exits
    // with code 0.
    EXPECT_EXIT(
        {
            g_waitForNoticeTimerAtExit = true;
            auto prefs = defaultPrefs();
            {
                // The handler and the session's owner go before the exit,
                // as in the stream program; the notice's timer is pending.
                Rig rig(*prefs);
                rig.handler->showStatusNotice("leaving");
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}
