// Gamepads on SDL's virtual joysticks: arrival with type, buttons,
// capabilities and battery; numbering and merging; chords; the Start long
// press and the gamepad as a mouse; the Back+Guide latch; sensor rate
// limiting; the host's feedback reaching the right pad.

#include "streaming/input/inputfakes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace inputtest;

namespace {

// One virtual pad; its feedback callbacks write to the shared log.
struct VirtualPad {
    // Used as the SDL device name and as the prefix of every feedback line. The pad lives on the
    // heap, so this string and the userdata pointer stay put while m_pads grows.
    std::string name;
    std::shared_ptr<CallLog> log;
    // Stays -1 until attach reads it. Tests put it in hand-built battery and sensor events, and
    // detach uses it to find the pad's current device index.
    SDL_JoystickID instance = -1;
    // detach sets this back to nullptr, which makes a second detach, such as the one in TearDown,
    // do nothing.
    SDL_Joystick* joystick = nullptr;   // our own handle, to set its state

    // SDL calls these with desc.userdata as self, which attach sets to this pad. Returning 0
    // reports success, and each call leaves one line such as "second rumble 1000 2000".
    static int rumble(void* self, Uint16 low, Uint16 high)
    {
        auto* pad = static_cast<VirtualPad*>(self);
        pad->log->add(format("%s rumble %u %u", pad->name.c_str(), low, high));
        return 0;
    }
    static int rumbleTriggers(void* self, Uint16 left, Uint16 right)
    {
        auto* pad = static_cast<VirtualPad*>(self);
        pad->log->add(format("%s trigger rumble %u %u", pad->name.c_str(), left, right));
        return 0;
    }
    static int led(void* self, Uint8 r, Uint8 g, Uint8 b)
    {
        auto* pad = static_cast<VirtualPad*>(self);
        pad->log->add(format("%s led %u %u %u", pad->name.c_str(), r, g, b));
        return 0;
    }
    // Only the size is logged; the feedback tests send 47-byte reports, so "effect 47" shows which
    // pad received one.
    static int effect(void* self, const void*, int size)
    {
        auto* pad = static_cast<VirtualPad*>(self);
        pad->log->add(format("%s effect %d", pad->name.c_str(), size));
        return 0;
    }
};

class Gamepads : public testing::Test {
protected:
    // The test keeps SDL's game-controller subsystem up itself: handlers come
    // and go, the virtual pads stay until the test detaches them.
    void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError(); }
    // Pads are detached while the rig still exists, so the handler sees each removal. Then the
    // handler goes, and leftover events are flushed so the next test starts with an empty queue.
    void TearDown() override
    {
        for (auto& pad : m_pads) {
            detach(*pad);
        }
        m_rig.reset();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    void makeRig(bool multiController, bool gamepadMouse = true)
    {
        auto prefs = defaultPrefs();
        prefs->multiController = multiController;
        prefs->gamepadMouse = gamepadMouse;
        m_rig = std::make_unique<Rig>(*prefs);
        // The session starts as not running; a test that needs a running session sets the flag
        // after makeRig.
        m_rig->session->isRunning = false;
    }

    // `vendor`/`product` pick SDL's controller type (0x054c/0x09cc: PS4,
    // 0x045e/0x02ea: Xbox One, 0x054c/0x0ce6: PS5).
    VirtualPad& attach(const std::string& name, uint16_t vendor, uint16_t product, bool triggerRumble = false)
    {
        // Declaring every controller axis and button makes SDL treat the device as a game
        // controller. The trigger-rumble callback is set only when asked, and that decides
        // capability bit 0x04: an Xbox pad reports caps 0xc7 with it and 0xc3 without.
        auto pad = std::make_unique<VirtualPad>();
        pad->name = name;
        pad->log = m_rig->log;
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = pad->name.c_str();
        desc.userdata = pad.get();
        desc.Rumble = &VirtualPad::rumble;
        if (triggerRumble) {
            desc.RumbleTriggers = &VirtualPad::rumbleTriggers;
        }
        desc.SetLED = &VirtualPad::led;
        desc.SendEffect = &VirtualPad::effect;
        // SDL returns a device index; the instance ID is read from it at once, and our own open
        // handle lets the test set button and axis state.
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        pad->instance = SDL_JoystickGetDeviceInstanceID(index);
        pad->joystick = SDL_JoystickOpen(index);
        EXPECT_NE(pad->joystick, nullptr) << SDL_GetError();
        m_pads.push_back(std::move(pad));
        // Delivers the device-added event, so the handler has announced the pad before attach
        // returns.
        pump();
        return *m_pads.back();
    }

    void detach(VirtualPad& pad)
    {
        if (pad.joystick == nullptr) {
            return;
        }
        SDL_JoystickClose(pad.joystick);
        pad.joystick = nullptr;
        // SDL_JoystickDetachVirtual takes a device index, and indices shift as devices leave, so
        // the pad is found by its instance ID.
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == pad.instance) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
        // After a test has reset the rig there is no handler to feed, so the pump is skipped.
        if (m_rig) {
            pump();
        }
    }

    void press(VirtualPad& pad, SDL_GameControllerButton button, bool down)
    {
        // The controller button value is used directly as the virtual joystick's button index,
        // which relies on button i of the layout attach declared being controller button i.
        SDL_JoystickSetVirtualButton(pad.joystick, button, down ? 1 : 0);
        pump();
    }

    void axis(VirtualPad& pad, SDL_GameControllerAxis which, int16_t value)
    {
        SDL_JoystickSetVirtualAxis(pad.joystick, which, value);
        pump();
    }

    // Hands every queued event to the handler, as the session's loop does.
    void pump()
    {
        SDL_PumpEvents();
        SDL_Event event;
        // The loop also picks up events the handler pushes while processing. SDL_QUIT is recorded
        // rather than processed, so a test can see the quit a chord requests.
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
            if (event.type == SDL_QUIT) {
                m_quitSeen = true;
                continue;
            }
            m_rig->process(event);
        }
    }

    std::vector<std::string> states()
    {
        std::vector<std::string> out;
        for (const std::string& line : m_rig->log->take()) {
            // Keeps arrivals and states and drops battery, feedback and mouse lines. take also
            // empties the log.
            if (line.rfind("state", 0) == 0 || line.rfind("arrival", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::unique_ptr<Rig> m_rig;
    std::vector<std::unique_ptr<VirtualPad>> m_pads;
    bool m_quitSeen = false;
};

// The neutral state suffix: no buttons, triggers released, both sticks centred.
constexpr char kIdle[] = "buttons 0x0 triggers 0 0 left 0 0 right 0 0";

TEST_F(Gamepads, ArrivalWithTypeButtonsCapabilitiesAndBattery)
{
    makeRig(true);
    attach("ps4", 0x054c, 0x09cc);
    attach("xbox", 0x045e, 0x02ea, true);
    // Buttons 0 to 19 are mapped (no touchpad); analog triggers, rumble,
    // the light and 0x40; the Xbox pad adds trigger rumble.
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{
                                      "arrival 0 mask 0x1 type 2 buttons 0x2ff7ff caps 0xc3",
                                      "battery 0 state 0 percent 255",
                                      "arrival 1 mask 0x3 type 1 buttons 0x2ff7ff caps 0xc7",
                                      "battery 1 state 0 percent 255",
                                  }));
    EXPECT_EQ(m_rig->handler->activeGamepadMask(), 0x3u);
    // The handler sets SDL's player index to the slot number.
    EXPECT_EQ(SDL_GameControllerGetPlayerIndex(m_rig->handler->gamepadSlot(1).controller), 1);

    // A battery report later on.
    SDL_Event battery{};
    // Built by hand and given straight to the handler. LOW maps to state 2 at 20 percent and WIRED
    // to state 3 at 255, as in the table in GamepadRules.
    battery.type = SDL_JOYBATTERYUPDATED;
    battery.jbattery.which = m_pads[1]->instance;
    battery.jbattery.level = SDL_JOYSTICK_POWER_LOW;
    m_rig->process(battery);
    battery.jbattery.level = SDL_JOYSTICK_POWER_WIRED;
    m_rig->process(battery);
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{"battery 1 state 2 percent 20",
                                                            "battery 1 state 3 percent 255"}));

    // The first one leaves: its bit goes, a neutral state is sent, and the
    // next pad takes its slot.
    detach(*m_pads[0]);
    // Pad 0's neutral state is sent with mask 0x2, the bit of the pad that remains.
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{std::string("state 0 mask 0x2 ") + kIdle}));
    attach("ps4b", 0x054c, 0x09cc);
    // The freed slot 0 is reused, and the mask is back to 0x3.
    EXPECT_EQ(states(), (std::vector<std::string>{"arrival 0 mask 0x3 type 2 buttons 0x2ff7ff caps 0xc3"}));
}

TEST_F(Gamepads, OnePlayerMergesButtonsAndTheFurtherStick)
{
    makeRig(false);
    VirtualPad& a = attach("a", 0x045e, 0x02ea);
    VirtualPad& b = attach("b", 0x045e, 0x02ea);
    // With multiController off, both pads arrive as gamepad 0 with mask 0x1.
    EXPECT_EQ(states(), (std::vector<std::string>{"arrival 0 mask 0x1 type 1 buttons 0x2ff7ff caps 0xc3",
                                                  "arrival 0 mask 0x1 type 1 buttons 0x2ff7ff caps 0xc3"}));
    press(a, SDL_CONTROLLER_BUTTON_A, true);
    press(b, SDL_CONTROLLER_BUTTON_B, true);
    axis(a, SDL_CONTROLLER_AXIS_LEFTX, 1000);
    axis(b, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    axis(b, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    // A is 0x1000 and B is 0x2000, so holding both from different pads gives 0x3000. A trigger at
    // 32767 is sent as 255. Pad b's left stick at (0, -32768) replaces pad a's (1000, 0) because
    // it is deflected further.
    EXPECT_EQ(states(), (std::vector<std::string>{
                            "state 0 mask 0x1 buttons 0x1000 triggers 0 0 left 0 0 right 0 0",
                            "state 0 mask 0x1 buttons 0x3000 triggers 0 0 left 0 0 right 0 0",
                            "state 0 mask 0x1 buttons 0x3000 triggers 0 0 left 1000 0 right 0 0",
                            // -32768 on y is sent as 32767 (up), and it is the further stick
                            "state 0 mask 0x1 buttons 0x3000 triggers 0 0 left 0 32767 right 0 0",
                            "state 0 mask 0x1 buttons 0x3000 triggers 0 255 left 0 32767 right 0 0",
                        }));
}

TEST_F(Gamepads, ChordsEndTheStreamOrToggleStatistics)
{
    makeRig(true);
    VirtualPad& pad = attach("pad", 0x045e, 0x02ea);
    m_rig->log->clear();
    // Start+Back+LB+RB is the quit chord; with this variable set it is sent as ordinary buttons:
    // 0x10 | 0x20 | 0x100 | 0x200 = 0x330.
    setenv("NO_GAMEPAD_QUIT", "1", 1);
    for (auto b : {SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                   SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}) {
        press(pad, b, true);
    }
    EXPECT_FALSE(m_quitSeen);
    EXPECT_EQ(states().back(), "state 0 mask 0x1 buttons 0x330 triggers 0 0 left 0 0 right 0 0");
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    // The variable is read when the chord completes, so unsetting it before Start is pressed again
    // lets the quit through. A neutral state is sent along with the quit.
    unsetenv("NO_GAMEPAD_QUIT");
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_TRUE(m_quitSeen);
    EXPECT_EQ(states().back(), std::string("state 0 mask 0x1 ") + kIdle);
    // With one more button it is an ordinary press.
    m_quitSeen = false;
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    press(pad, SDL_CONTROLLER_BUTTON_A, true);
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_FALSE(m_quitSeen);
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    press(pad, SDL_CONTROLLER_BUTTON_A, false);
    // Back and both shoulders are still held; X makes the statistics chord.
    m_rig->log->clear();
    // Back+LB+RB+X logs "statistics", and the pad is then reported as neutral.
    press(pad, SDL_CONTROLLER_BUTTON_X, true);
    EXPECT_EQ(m_rig->log->take(),
              (std::vector<std::string>{"statistics", std::string("state 0 mask 0x1 ") + kIdle}));
}

TEST_F(Gamepads, StartLongPressTurnsThePadIntoAMouse)
{
    makeRig(true);
    VirtualPad& pad = attach("pad", 0x045e, 0x02ea);
    m_rig->log->clear();
    // 600 ms: Start is an ordinary button.
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    // The fake platform clock is moved forward by hand; 600 ms is short of the long press, so
    // Start goes out as 0x10 and then as released.
    m_rig->platform->now += 600;
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    EXPECT_EQ(m_rig->log->take(),
              (std::vector<std::string>{"state 0 mask 0x1 buttons 0x10 triggers 0 0 left 0 0 right 0 0",
                                        std::string("state 0 mask 0x1 ") + kIdle}));
    // 800 ms: mouse emulation on; sticks move the pointer, buttons click.
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    m_rig->platform->now += 800;
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    // A nonzero timer means mouse emulation is on.
    EXPECT_NE(m_rig->handler->gamepadSlot(0).mouseEmulationTimer, 0);
    m_rig->log->clear();
    axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    // Pointer motion comes from the timer, so the test waits for it. Full deflection gives 62 per
    // step, the same as gamepadMouseDelta gives for 32767.
    ASSERT_TRUE(m_rig->log->waitFor("delta 62 0"));
    axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 0);
    press(pad, SDL_CONTROLLER_BUTTON_A, true);
    press(pad, SDL_CONTROLLER_BUTTON_A, false);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    press(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    // lines reads the log without clearing it, so the take below still sees every line.
    for (const std::string& line : m_rig->log->lines()) {
        EXPECT_NE(line.rfind("state", 0), 0u) << "no gamepad state while it is a mouse: " << line;
    }
    std::vector<std::string> mouse;
    for (const std::string& line : m_rig->log->take()) {
        if (line.rfind("delta", 0) != 0) {
            mouse.push_back(line);
        }
    }
    // A clicks button 1, D-pad down scrolls -1 and D-pad left scrolls -1 horizontally.
    EXPECT_EQ(mouse, (std::vector<std::string>{"button 1 press", "button 1 release", "scroll clicks -1",
                                               "hscroll clicks -1"}));
    // Another long press: back to a gamepad.
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    m_rig->platform->now += 800;
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    EXPECT_EQ(m_rig->handler->gamepadSlot(0).mouseEmulationTimer, 0);
    // Leaving emulation sends the buttons still held: down 0x2 plus left 0x4 gives 0x6.
    EXPECT_EQ(states().back(), "state 0 mask 0x1 buttons 0x6 triggers 0 0 left 0 0 right 0 0");
}

TEST_F(Gamepads, MouseEmulationNeedsThePreferenceAndTellsTheSession)
{
    makeRig(true, false);
    m_rig->session->isRunning = true;
    VirtualPad& pad = attach("pad", 0x045e, 0x02ea);
    press(pad, SDL_CONTROLLER_BUTTON_START, true);
    m_rig->platform->now += 800;
    press(pad, SDL_CONTROLLER_BUTTON_START, false);
    // With the preference off, an 800 ms press does not start emulation.
    EXPECT_EQ(m_rig->handler->gamepadSlot(0).mouseEmulationTimer, 0);
    m_rig.reset();

    makeRig(true, true);
    VirtualPad& second = attach("second", 0x045e, 0x02ea);
    press(second, SDL_CONTROLLER_BUTTON_START, true);
    m_rig->platform->now += 800;
    press(second, SDL_CONTROLLER_BUTTON_START, false);
    // A copy of the shared log keeps it alive after the rig is destroyed, so the notices from
    // shutdown can still be read.
    auto log = m_rig->log;
    m_rig.reset();   // destruction ends the emulation
    std::vector<std::string> notices;
    for (const std::string& line : log->take()) {
        if (line.rfind("gamepad mouse", 0) == 0) {
            notices.push_back(line);
        }
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"gamepad mouse on", "gamepad mouse off"}));
}

TEST_F(Gamepads, BackAndGuideLatchAsMiscOnPlayStationPads)
{
    makeRig(true);
    VirtualPad& ps4 = attach("ps4", 0x054c, 0x09cc);
    // A PS4 pad gets the latch flag on arrival.
    EXPECT_TRUE(m_rig->handler->gamepadSlot(0).backGuideAsMisc);
    m_rig->log->clear();
    press(ps4, SDL_CONTROLLER_BUTTON_BACK, true);
    press(ps4, SDL_CONTROLLER_BUTTON_GUIDE, true);
    // SDL holds back a Guide release that follows its press within 250 ms.
    SDL_Delay(300);
    press(ps4, SDL_CONTROLLER_BUTTON_GUIDE, false);
    press(ps4, SDL_CONTROLLER_BUTTON_BACK, false);
    // Back alone is 0x20. Adding Guide replaces both with the single bit 0x200000, and releasing
    // Guide brings back plain Back.
    EXPECT_EQ(states(), (std::vector<std::string>{
                            "state 0 mask 0x1 buttons 0x20 triggers 0 0 left 0 0 right 0 0",
                            "state 0 mask 0x1 buttons 0x200000 triggers 0 0 left 0 0 right 0 0",
                            "state 0 mask 0x1 buttons 0x20 triggers 0 0 left 0 0 right 0 0",
                            std::string("state 0 mask 0x1 ") + kIdle,
                        }));
    // An Xbox pad sends Back and Guide as they are.
    VirtualPad& xbox = attach("xbox", 0x045e, 0x02ea);
    m_rig->log->clear();
    press(xbox, SDL_CONTROLLER_BUTTON_BACK, true);
    press(xbox, SDL_CONTROLLER_BUTTON_GUIDE, true);
    // Back 0x20 plus Guide 0x400 gives 0x420 on the second pad, numbered 1 with mask 0x3.
    EXPECT_EQ(states().back(), "state 1 mask 0x3 buttons 0x420 triggers 0 0 left 0 0 right 0 0");
}

TEST(GamepadRules, SensorIntervalsMouseSpeedAndBattery)
{
    struct Rate {
        uint16_t hz;
        uint8_t interval;
    };
    // The interval works as milliseconds, 1000 / hz, kept within one byte. 0 Hz gives 0, 1 to 3 Hz
    // give 255, 4 Hz gives 250, and 1000 Hz or more give 1.
    for (const Rate& r : {Rate{0, 0}, Rate{1, 255}, Rate{3, 255}, Rate{4, 250}, Rate{250, 4}, Rate{1000, 1},
                          Rate{2000, 1}}) {
        EXPECT_EQ(input::sensorIntervalForRate(r.hz), r.interval) << r.hz << " Hz";
    }
    struct Stick {
        int16_t x, y;
        int dx, dy;
    };
    // Full deflection gives 62, and y is inverted. ±8000 on both axes gives nothing, and 20000
    // gives 12.
    for (const Stick& s : {Stick{32767, 0, 62, 0}, Stick{-32767, 0, -62, 0}, Stick{0, 32767, 0, -62},
                           Stick{0, -32767, 0, 62}, Stick{8000, -8000, 0, 0}, Stick{20000, 0, 12, 0},
                           Stick{-20000, 0, -12, 0}}) {
        int dx = 0, dy = 0;
        input::gamepadMouseDelta(s.x, s.y, &dx, &dy);
        EXPECT_EQ(dx, s.dx) << s.x << "," << s.y;
        EXPECT_EQ(dy, s.dy) << s.x << "," << s.y;
    }
    struct Power {
        SDL_JoystickPowerLevel level;
        uint8_t state, percent;
    };
    for (const Power& p : {Power{SDL_JOYSTICK_POWER_EMPTY, 2, 5}, Power{SDL_JOYSTICK_POWER_LOW, 2, 20},
                           Power{SDL_JOYSTICK_POWER_MEDIUM, 2, 50}, Power{SDL_JOYSTICK_POWER_FULL, 2, 90},
                           Power{SDL_JOYSTICK_POWER_WIRED, 3, 255}, Power{SDL_JOYSTICK_POWER_UNKNOWN, 0, 255}}) {
        // Starting both outputs at 9 shows that each call writes both of them.
        uint8_t state = 9, percent = 9;
        input::batteryForPowerLevel(p.level, &state, &percent);
        EXPECT_EQ(state, p.state);
        EXPECT_EQ(percent, p.percent);
    }
}

TEST_F(Gamepads, SensorReportsAreRateLimited)
{
    makeRig(true);
    VirtualPad& pad = attach("pad", 0x045e, 0x02ea);
    m_rig->log->clear();
    // Builds a sensor event for this pad with fixed y and z, so that only x and the timestamp vary
    // from call to call.
    auto sensor = [&](SDL_SensorType type, uint32_t at, float x) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERSENSORUPDATE;
        event.csensor.which = pad.instance;
        event.csensor.sensor = type;
        event.csensor.timestamp = at;
        event.csensor.data[0] = x;
        event.csensor.data[1] = 0.5f;
        event.csensor.data[2] = -1.0f;
        m_rig->process(event);
    };
    sensor(SDL_SENSOR_ACCEL, 1000, 1.0f);   // off until the host asks
    // Accelerometer at 250 Hz, an interval of 4 ms; the gyroscope stays off.
    m_rig->handler->setMotionEventRate(0, 1, 250);
    m_rig->handler->setMotionEventRate(0, 2, 0);
    sensor(SDL_SENSOR_ACCEL, 1000, 1.0f);
    // Two ms after the last report is within the 4 ms interval; the report at 1004 is exactly 4 ms
    // later and is sent.
    sensor(SDL_SENSOR_ACCEL, 1002, 2.0f);   // too soon
    sensor(SDL_SENSOR_ACCEL, 1004, 3.0f);
    sensor(SDL_SENSOR_ACCEL, 1010, 3.0f);   // unchanged
    sensor(SDL_SENSOR_GYRO, 1010, 1.0f);    // gyroscope off
    m_rig->handler->setMotionEventRate(0, 2, 1);   // 1 Hz: the slowest interval the byte holds
    sensor(SDL_SENSOR_GYRO, 1010, 1.0f);
    sensor(SDL_SENSOR_GYRO, 1243, 2.0f);   // 233 ms: too soon (a wrapped interval would let it pass)
    // Exactly 255 ms after 1010 passes. The report after it, at the same time, is too soon.
    sensor(SDL_SENSOR_GYRO, 1265, 2.0f);
    sensor(SDL_SENSOR_GYRO, 1265, 3.0f);
    // Gyroscope values are converted from radians to degrees: 1.0 becomes 57.30 and 0.5 becomes
    // 28.65.
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{"motion 0 type 1 1.00 0.50 -1.00",
                                                            "motion 0 type 1 3.00 0.50 -1.00",
                                                            "motion 0 type 2 57.30 28.65 -57.30",
                                                            "motion 0 type 2 114.59 28.65 -57.30"}));
}

TEST_F(Gamepads, FeedbackReachesThePadTheUserHolds)
{
    makeRig(false);
    VirtualPad& first = attach("first", 0x045e, 0x02ea);
    attach("second", 0x054c, 0x0ce6, true);   // PS5: takes adaptive triggers
    detach(first);
    m_rig->log->clear();
    // Builds the user event the host's feedback arrives as. data1 carries the gamepad number, and
    // data2 carries a packed value or a pointer.
    auto user = [&](int code, uintptr_t number, uintptr_t value, void* pointer = nullptr) {
        SDL_Event event{};
        event.type = SDL_USEREVENT;
        event.user.code = code;
        event.user.data1 = reinterpret_cast<void*>(number);
        event.user.data2 = pointer != nullptr ? pointer : reinterpret_cast<void*>(value);
        m_rig->process(event);
    };
    // The remaining pad sits in slot 1 and still plays as gamepad 0.
    user(101, 0, (uintptr_t(1000) << 16) | 2000);
    user(102, 0, (uintptr_t(300) << 16) | 400);
    user(104, 0, (uintptr_t(10) << 16) | (uintptr_t(20) << 8) | 30);
    user(105, 0, 0, SDL_calloc(1, 47));
    // Gamepad 16 does not exist; its effect report is still freed.
    user(101, 16, 5);
    user(105, 16, 0, SDL_calloc(1, 47));
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{"second rumble 1000 2000",
                                                            "second trigger rumble 300 400", "second led 10 20 30",
                                                            "second effect 47"}));
}

TEST_F(Gamepads, FeedbackGoesByNumberWithMultipleControllers)
{
    makeRig(true);
    attach("zero", 0x045e, 0x02ea);
    attach("one", 0x045e, 0x02ea);
    m_rig->log->clear();
    // Gamepad 2 does not exist, so only "one" rumbles.
    m_rig->handler->rumble(1, 7, 8);
    m_rig->handler->rumble(2, 7, 8);
    m_rig->handler->setPadLightColor(0, 1, 2, 3);
    uint8_t* report = static_cast<uint8_t*>(SDL_calloc(1, 47));
    m_rig->handler->sendAdaptiveTriggerEffect(0, report);   // not a PS5: freed, not sent
    EXPECT_EQ(m_rig->log->take(), (std::vector<std::string>{"one rumble 7 8", "zero led 1 2 3"}));
}

}
