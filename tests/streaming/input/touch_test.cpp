// Touch and pen: native events, touch as an absolute mouse, the trackpad
// mode's taps and long presses (timers on SDL's timer thread, waited for
// with generous bounds), and pointer ids.

#include "streaming/input/inputfakes.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <thread>

using namespace inputtest;

namespace {

// Drives touch and pen events through the rig and checks the calls they leave in its log: native
// touch and pen packets when the host's feature bits allow them, mouse emulation in absolute touch
// mode, and trackpad mode, where taps, long presses and moves become clicks and deltas. Long
// presses fire from timers, so those tests wait for the expected log line before taking the log.
// kT is the base timestamp that every event here is offset from, in the milliseconds SDL stamps
// touch events with.
constexpr uint32_t kT = 100000;

TEST(TouchPointerIds, SmallIdsPassLargeOnesAreChecksummed)
{
    // Ids that fit in 32 bits pass through unchanged; larger ones, and negative ones such as -1,
    // are folded into 16 bits, the same for the same finger and different for the neighbouring id.
    EXPECT_EQ(input::pointerIdForFinger(5), 5u);
    EXPECT_EQ(input::pointerIdForFinger(0xFFFFFFFFll), 0xFFFFFFFFu);
    const SDL_FingerID big = 0x123456789ABCll;
    const uint32_t id = input::pointerIdForFinger(big);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(id, input::pointerIdForFinger(big)) << "the same finger keeps its id";
    EXPECT_NE(id, input::pointerIdForFinger(big + 1));
    // CRC-16/X-25 of the id's 8 bytes, little-endian as in memory.
    const char bytes[8] = {'\xBC', '\x9A', '\x78', '\x56', '\x34', '\x12', 0, 0};
    uint16_t crc = 0xFFFF;
    for (char b : bytes) {
        crc ^= uint8_t(b);
        for (int i = 0; i < 8; i++) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
        }
    }
    EXPECT_EQ(id, uint32_t(uint16_t(~crc)));
    EXPECT_LE(input::pointerIdForFinger(-1), 0xFFFFu);
}

TEST(Touch, NativeTouchPenAndTheMouseFallback)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.platform->height = 1024;   // video from y 152, 720 high
    rig.platform->fingers = {5};
    // With feature bit 0x1 the fingers go out as native touch. The motion at y 0.05 of a 1024-high
    // window lands on the top bar and is sent as 0.000, while x 0.25 stays 0.25 since the video
    // spans the full width. A pen touch becomes a pen packet, and the indirect-touch device sends
    // nothing.
    rig.sender->featureBits = 0x1;
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT));
    rig.process(fingerEvent(SDL_FINGERMOTION, 5, 0.25f, 0.05f, kT + 5));   // on the bar: clamped to the edge
    rig.process(fingerEvent(SDL_FINGERDOWN, 1, 0.5f, 0.5f, kT + 6, 0, 0, rig.platform->penTouch));
    rig.process(fingerEvent(SDL_FINGERDOWN, 1, 0.5f, 0.5f, kT + 7, 0, 0, rig.platform->indirectTouch));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "touch 1 id 5 at 0.500 0.500 pressure 1.00 rotation 0xffff",
                                   "touch 3 id 5 at 0.250 0.000 pressure 1.00 rotation 0xffff",
                                   "pen 1 tool 1 buttons 0 at 0.500 0.500 pressure 1.00 rotation 0xffff tilt 0xff",
                               }));

    // The same finger on a host without touch events drives the mouse.
    rig.sender->featureBits = 0;
    // With the feature bit cleared, lifting the finger that went down as native touch logs
    // nothing; the next tap is emulated as the mouse, and its lift releases both button 1 and
    // button 3.
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.5f, 0.5f, kT + 10));
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT + 1000));
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.5f, 0.5f, kT + 1050));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"position 640 360 of 1280 720", "button 1 press",
                                                         "position 640 360 of 1280 720", "button 1 release",
                                                         "button 3 release"}));
}

TEST(TouchAsMouse, SecondFingerAndDoubleTap)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT));
    rig.platform->fingers = {5, 6};
    // The second finger's down, motion and lift log nothing in this mode; only the first finger
    // positions and clicks the mouse.
    rig.process(fingerEvent(SDL_FINGERDOWN, 6, 0.2f, 0.2f, kT + 10));
    rig.process(fingerEvent(SDL_FINGERMOTION, 6, 0.3f, 0.2f, kT + 20));
    rig.process(fingerEvent(SDL_FINGERUP, 6, 0.3f, 0.2f, kT + 30));
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.5f, 0.5f, kT + 40));
    rig.platform->fingers = {7};
    // 200 ms later, almost the same spot: a double click where the first tap landed.
    rig.process(fingerEvent(SDL_FINGERDOWN, 7, 0.51f, 0.5f, kT + 240));
    rig.process(fingerEvent(SDL_FINGERUP, 7, 0.51f, 0.5f, kT + 260));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "position 640 360 of 1280 720", "button 1 press", "position 640 360 of 1280 720",
                                   "button 1 release", "button 3 release", "button 1 press",
                                   "position 652 360 of 1280 720", "button 1 release", "button 3 release"}));
}

TEST(TouchAsMouse, LongPressTurnsIntoTheRightButton)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT));
    // The long press fires on SDL's timer thread, so the test waits for the right press: the left
    // press is released and replaced by a right press, and the lift releases both.
    ASSERT_TRUE(rig.log->waitFor("button 3 press"));
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.5f, 0.5f, kT + 700));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{
                                   "position 640 360 of 1280 720", "button 1 press", "button 1 release",
                                   "button 3 press", "position 640 360 of 1280 720", "button 1 release",
                                   "button 3 release"}));
}

// The default preferences with absolute touch mode off, which puts touch into trackpad mode.
std::unique_ptr<StreamingPreferences> trackpadPrefs()
{
    auto prefs = defaultPrefs();
    prefs->absoluteTouchMode = false;
    return prefs;
}

TEST(Trackpad, TapTwoFingerTapAndMoves)
{
    struct Step {
        uint32_t type;
        SDL_FingerID finger;
        float x;
        uint32_t at;
        float dx;
        std::vector<SDL_FingerID> fingersAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
        std::string waitFor;
    };
    // A 100 ms single tap clicks left, a two-finger tap clicks right only, and a 400 ms hold
    // without movement sends nothing. A move of 0.02 comes out as a delta of 38 and cancels the
    // click. Rows with a click wait for its release, which may be logged after the lift is
    // processed.
    const Case cases[] = {
        {"quick tap: left click",
         {{SDL_FINGERDOWN, 5, 0.5f, kT, 0, {5}}, {SDL_FINGERUP, 5, 0.5f, kT + 100, 0, {}}},
         {"button 1 press", "button 1 release"},
         "button 1 release"},
        {"two-finger tap: right click only",
         {{SDL_FINGERDOWN, 5, 0.5f, kT, 0, {5}},
          {SDL_FINGERDOWN, 6, 0.6f, kT + 10, 0, {5, 6}},
          {SDL_FINGERUP, 6, 0.6f, kT + 100, 0, {5}},
          {SDL_FINGERUP, 5, 0.5f, kT + 120, 0, {}}},
         {"button 3 press", "button 3 release"},
         "button 3 release"},
        {"moved before lifting: no click",
         {{SDL_FINGERDOWN, 5, 0.5f, kT, 0, {5}},
          {SDL_FINGERMOTION, 5, 0.52f, kT + 20, 0.02f, {5}},
          {SDL_FINGERUP, 5, 0.52f, kT + 60, 0, {}}},
         {"delta 38 0"},
         ""},
        {"slow tap: no click", {{SDL_FINGERDOWN, 5, 0.5f, kT, 0, {5}}, {SDL_FINGERUP, 5, 0.5f, kT + 400, 0, {}}}, {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefs = trackpadPrefs();
        Rig rig(*prefs);
        for (const Step& step : c.steps) {
            // The finger list is set before a down so the new finger already counts as touching,
            // and after every step so a lifted finger no longer counts.
            if (step.type == SDL_FINGERDOWN) {
                rig.platform->fingers = step.fingersAfter;
            }
            rig.process(fingerEvent(step.type, step.finger, step.x, 0.5f, step.at, step.dx));
            rig.platform->fingers = step.fingersAfter;
        }
        if (!c.waitFor.empty()) {
            EXPECT_TRUE(rig.log->waitFor(c.waitFor));
        }
        EXPECT_EQ(rig.log->take(), c.expected);
    }
}

TEST(Trackpad, TwoFingerLongPressHoldsTheRightButton)
{
    auto prefs = trackpadPrefs();
    Rig rig(*prefs);
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT));
    rig.platform->fingers = {5, 6};
    rig.process(fingerEvent(SDL_FINGERDOWN, 6, 0.6f, 0.5f, kT + 10));
    // Two fingers held long enough press the right button from the timer; it stays held through
    // the later motion of 0.05, logged as a delta of 96, and is released once, after both fingers
    // lift.
    ASSERT_TRUE(rig.log->waitFor("button 3 press"));
    rig.process(fingerEvent(SDL_FINGERMOTION, 5, 0.55f, 0.5f, kT + 800, 0.05f));
    rig.process(fingerEvent(SDL_FINGERUP, 6, 0.6f, 0.5f, kT + 900));
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.55f, 0.5f, kT + 950));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 3 press", "delta 96 0", "button 3 release"}));
}

TEST(Trackpad, OneFingerLongPressHoldsTheLeftButton)
{
    auto prefs = trackpadPrefs();
    Rig rig(*prefs);
    rig.platform->fingers = {5};
    rig.process(fingerEvent(SDL_FINGERDOWN, 5, 0.5f, 0.5f, kT));
    // One finger held long enough presses the left button from the timer, and the lift releases
    // it.
    ASSERT_TRUE(rig.log->waitFor("button 1 press"));
    rig.platform->fingers = {};
    rig.process(fingerEvent(SDL_FINGERUP, 5, 0.5f, 0.5f, kT + 900));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 1 press", "button 1 release"}));
}

}
