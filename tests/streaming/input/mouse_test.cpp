// Mouse and pointer: the letterbox mapping (also on a 150 % display), the
// capture states, the routing between protocol and emulated USB mouse,
// wheel amounts, motion coalescing, stuck buttons and confinement.

#include "streaming/input/inputfakes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace inputtest;

namespace {

// Drives the pointer side of the stream input handler through the test rig's fakes and checks the
// calls each event leaves in the rig's log, mostly as tables of cases run under SCOPED_TRACE so a
// failure names its row. mapPointerToVideo is tested on its own, turning a window point into a
// position inside the letterboxed video plus the reference size it is measured against. The other
// tests build a Rig from preferences, adjust the platform, USB and manager fakes, capture the
// mouse, then clear the log so only the calls made by the events under test remain. Timing is
// driven by advancing the fake clock.
TEST(PointerMapping, LetterboxAndScaling)
{
    // Each row gives a window point (x, y), the window size in points (w, h) and in pixels (pw,
    // ph), then the expected inside flag, video position (vx, vy) and reference size (rw, rh);
    // every row is mapped against a 1920 by 1080 stream.
    struct Case {
        const char* name;
        int x, y, w, h, pw, ph;
        bool inside;
        int vx, vy, rw, rh;
    };
    // Worked rows: a 1280 by 1024 window holds the 16:9 video as 1280 by 720 with bars of (1024 -
    // 720) / 2 = 152 above and below, so y 512 maps to 512 - 152 = 360, and the bottom edge, y
    // 872, still counts as inside and maps to 720. With pixels 1.5 times the points, the 150 % row
    // with bars scales y 500 to 750, its bars become 210 pixels, and 750 - 210 = 540. A zero point
    // size yields outside and all zeros.
    const Case cases[] = {
        {"centre of a window of the stream's shape", 640, 360, 1280, 720, 1280, 720, true, 640, 360, 1280, 720},
        {"bars above and below: in the video", 640, 512, 1280, 1024, 1280, 1024, true, 640, 360, 1280, 720},
        {"on the upper bar: clamped to the top edge", 100, 100, 1280, 1024, 1280, 1024, false, 100, 0, 1280, 720},
        {"on the lower bar", 100, 1000, 1280, 1024, 1280, 1024, false, 100, 720, 1280, 720},
        {"bottom edge counts as inside", 1280, 872, 1280, 1024, 1280, 1024, true, 1280, 720, 1280, 720},
        {"pillar boxes at the sides", 10, 300, 1600, 720, 1600, 720, false, 0, 300, 1280, 720},
        {"150 % display: points become pixels", 640, 360, 1280, 720, 1920, 1080, true, 960, 540, 1920, 1080},
        {"150 % with bars", 640, 500, 1280, 1000, 1920, 1500, true, 960, 540, 1920, 1080},
        {"no size in points: taken as pixels", 5, 5, 0, 0, 1920, 1080, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments are the stream's size; the expected reference size follows the
        // video's size in window pixels instead. Points off the video are clamped to its nearest
        // edge but come back with inside false, as (100, 100) on the upper bar becomes (100, 0).
        const input::PointerMapping m = input::mapPointerToVideo(c.x, c.y, c.w, c.h, c.pw, c.ph, 1920, 1080);
        EXPECT_EQ(m.inside, c.inside);
        EXPECT_EQ(m.x, c.vx);
        EXPECT_EQ(m.y, c.vy);
        EXPECT_EQ(m.referenceWidth, c.rw);
        EXPECT_EQ(m.referenceHeight, c.rh);
    }
}

// The default preferences with absolute mouse mode off, so captured motion reaches the host as
// deltas rather than positions.
std::unique_ptr<StreamingPreferences> relativePrefs()
{
    auto prefs = defaultPrefs();
    prefs->absoluteMouseMode = false;
    return prefs;
}

TEST(MouseCapture, ClickInsideCapturesAndSendsNothing)
{
    auto prefs = relativePrefs();
    Rig rig(*prefs);
    // Capture needs a click inside the video: the first click lands on the upper bar and is
    // ignored, and the second starts capture only on its release, switching the platform to
    // relative mode. Neither click's press nor its release may reach the log as a button call.
    rig.platform->height = 1024;   // bars of 152 points above and below
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 50));
    rig.process(buttonEvent(false, SDL_BUTTON_LEFT, 640, 50));
    EXPECT_FALSE(rig.handler->isCaptureActive());
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 500));
    EXPECT_FALSE(rig.handler->isCaptureActive());
    rig.process(buttonEvent(false, SDL_BUTTON_LEFT, 640, 500));
    EXPECT_TRUE(rig.handler->isCaptureActive());
    EXPECT_TRUE(rig.platform->relative);
    for (const std::string& line : rig.log->take()) {
        // rfind from position 0 only matches at the start, so this flags any log line beginning
        // with "button".
        EXPECT_EQ(line.rfind("button", 0), std::string::npos) << line;
    }
}

TEST(MouseCapture, StatesAcrossFocusChanges)
{
    // refuseRelative makes the platform deny relative mode, so capture falls back to a mode
    // without it; extraFlags are added to the window flags before capture.
    struct Case {
        const char* name;
        bool absolute;
        bool refuseRelative;
        uint32_t extraFlags;
        bool capturedAfterLoss;
        bool capturedAfterGain;
    };
    const Case cases[] = {
        {"windowed relative: released and restored", false, false, 0, false, true},
        {"fallback capture: released and restored", false, true, 0, false, true},
        {"full screen relative: kept", false, false, SDL_WINDOW_FULLSCREEN, true, true},
        {"absolute: kept", true, false, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefs = defaultPrefs();
        prefs->absoluteMouseMode = c.absolute;
        Rig rig(*prefs);
        rig.platform->refuseRelative = c.refuseRelative;
        rig.platform->flags |= c.extraFlags;
        rig.handler->setMouseCaptured(true);
        ASSERT_TRUE(rig.handler->isCaptureActive());
        // Relative mode is on only for a relative-mode capture that the platform accepted.
        EXPECT_EQ(rig.platform->relative, !c.absolute && !c.refuseRelative);
        // A key held before the focus loss must be gone from pressedKeys afterwards in every row,
        // whatever happens to capture.
        rig.process(keyEvent(true, SDL_SCANCODE_A, 'a', 0));
        rig.handler->notifyFocusLost();
        EXPECT_EQ(rig.handler->isCaptureActive(), c.capturedAfterLoss);
        EXPECT_TRUE(rig.handler->pressedKeys().empty()) << "keys are released on every focus loss";
        rig.handler->notifyFocusGained();
        EXPECT_EQ(rig.handler->isCaptureActive(), c.capturedAfterGain);
    }
}

TEST(MouseRouting, ProtocolOrVirtualUsbMatrix)
{
    // Each row sets the routing preferences (strict, and route for forceUsbIpInput), the fake USB
    // server's listening and attached flags, whether the manager reports an attached mouse, and
    // the event's mouse id; expected is the last logged call after a left press, or empty when
    // there is none.
    struct Case {
        const char* name;
        bool withUsb;
        bool strict;
        bool route;
        bool listening;
        bool attached;
        bool mouseAttached;
        uint32_t which;
        std::string expected;   // last call for a left press
    };
    // Outside strict mode the rows send the press to USB when the server is listening and either
    // routing is forced or the manager reports a mouse. In the strict rows the attached flag
    // decides against listening, routing and the manager. A click whose mouse id is
    // SDL_TOUCH_MOUSEID logs nothing at all.
    const Case cases[] = {
        {"no server", false, false, true, true, true, true, 0, "button 1 press"},
        {"route on", true, false, true, true, false, false, 0, "usb buttons 0x01 down"},
        {"a USB/IP mouse is attached", true, false, false, true, false, true, 0, "usb buttons 0x01 down"},
        {"neither", true, false, false, true, true, false, 0, "button 1 press"},
        {"not listening", true, false, true, false, true, true, 0, "button 1 press"},
        {"strict with a device", true, true, false, false, true, false, 0, "usb buttons 0x01 down"},
        {"strict without a device", true, true, true, true, false, true, 0, "button 1 press"},
        {"touch-made click never goes to USB", true, false, true, true, true, true, SDL_TOUCH_MOUSEID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefs = relativePrefs();
        prefs->strictVirtualUsb = c.strict;
        prefs->forceUsbIpInput = c.route;
        Rig::Options options;
        options.withUsb = c.withUsb;
        options.withManager = true;
        Rig rig(*prefs, options);
        // With withUsb false the rig has no USB fake, so its flags are set only when one exists.
        if (rig.usb) {
            rig.usb->listening = c.listening;
            rig.usb->attached = c.attached;
        }
        rig.manager->mouseAttached = c.mouseAttached;
        rig.handler->setMouseCaptured(true);
        // Clearing after capture keeps only the calls the press itself makes.
        rig.log->clear();
        rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360, c.which));
        const std::vector<std::string> calls = rig.log->take();
        EXPECT_EQ(calls.empty() ? std::string() : calls.back(), c.expected);
    }
}

TEST(MouseRouting, StrictModeKeepsAHeldProtocolButtonOnTheProtocol)
{
    auto prefs = relativePrefs();
    prefs->strictVirtualUsb = true;
    Rig::Options options;
    options.withUsb = true;
    Rig rig(*prefs, options);
    // The first left press goes to the protocol while no device is attached. Once one appears, the
    // right click still goes to the protocol because left is held there, as does left's release;
    // only the next press, with nothing held, moves to USB.
    rig.usb->attached = false;
    rig.handler->setMouseCaptured(true);
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    rig.usb->attached = true;
    rig.log->clear();
    rig.process(buttonEvent(true, SDL_BUTTON_RIGHT, 640, 360));
    rig.process(buttonEvent(false, SDL_BUTTON_RIGHT, 640, 360));
    rig.process(buttonEvent(false, SDL_BUTTON_LEFT, 640, 360));
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 3 press", "button 3 release", "button 1 release",
                                                         "usb buttons 0x01 down"}));
}

TEST(MouseButtons, SwapAppliesToTheProtocolOnly)
{
    auto prefs = relativePrefs();
    prefs->swapMouseButtons = true;
    Rig::Options options;
    options.withUsb = true;
    options.withManager = true;
    Rig rig(*prefs, options);
    rig.handler->setMouseCaptured(true);
    rig.log->clear();
    // Swap makes left protocol button 3 while middle stays 2; button 9 is dropped. Once the
    // manager reports a mouse the presses go to USB unswapped, left as bit 0x01 and right as 0x02.
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    rig.process(buttonEvent(true, SDL_BUTTON_MIDDLE, 640, 360));
    rig.process(buttonEvent(true, 9, 640, 360));   // no such button on the wire
    rig.manager->mouseAttached = true;
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    rig.process(buttonEvent(true, SDL_BUTTON_RIGHT, 640, 360));
    rig.process(buttonEvent(true, SDL_BUTTON_X1, 640, 360));   // no HID bit: nothing
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 3 press", "button 2 press", "usb buttons 0x01 down",
                                                         "usb buttons 0x02 down"}));
}

TEST(MouseButtons, AFailedSendLeavesNothingToRelease)
{
    auto prefs = relativePrefs();
    Rig rig(*prefs);
    rig.handler->setMouseCaptured(true);
    // A negative result from the sender makes the press count as unsent, so the pressed mask stays
    // 0 and a later release has nothing to undo. The mask is indexed by SDL button number, so the
    // right button (3) shows as 1 << 3 = 8.
    rig.sender->buttonResult = -2;
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    EXPECT_EQ(rig.handler->pressedMouseButtons(), 0u);
    rig.sender->buttonResult = 0;
    rig.process(buttonEvent(true, SDL_BUTTON_RIGHT, 640, 360));
    EXPECT_EQ(rig.handler->pressedMouseButtons(), 1u << 3);
}

TEST(MouseWheel, AmountsDirectionAndUsbClamp)
{
    struct Case {
        const char* name;
        bool reverse;
        bool usb;
        float x, y;
        std::vector<std::string> expected;
    };
    // On the protocol a notch is 120 with fractions kept: y -1.5 gives -180 and x 0.5 gives 60,
    // vertical first, and reverse negates both axes. On USB the notch count goes out as the third
    // motion value clamped to -127..127, and horizontal movement sends nothing.
    const Case cases[] = {
        {"one notch", false, false, 0, 1, {"scroll 120"}},
        {"fractions and both axes", false, false, 0.5f, -1.5f, {"scroll -180", "hscroll 60"}},
        {"reverse flips both", true, false, 0.5f, -1.5f, {"scroll 180", "hscroll -60"}},
        {"USB: three notches", false, true, 0, 3, {"usb motion 0 0 3"}},
        {"USB: clamped up", false, true, 0, 200, {"usb motion 0 0 127"}},
        {"USB: clamped down", false, true, 0, -200, {"usb motion 0 0 -127"}},
        {"USB: horizontal is not sent", false, true, 4, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefs = relativePrefs();
        prefs->reverseScrollDirection = c.reverse;
        prefs->forceUsbIpInput = c.usb;
        Rig::Options options;
        // Routing is forced only in the USB rows, so the other rows have no USB fake and go to the
        // protocol.
        options.withUsb = c.usb;
        Rig rig(*prefs, options);
        rig.handler->setMouseCaptured(true);
        rig.log->clear();
        rig.process(wheelEvent(c.x, c.y));
        EXPECT_EQ(rig.log->take(), c.expected);
    }
}

TEST(MouseMotion, QueuedMotionIsSummedIntoOneDelta)
{
    auto prefs = relativePrefs();
    Rig rig(*prefs);
    rig.handler->setMouseCaptured(true);
    rig.log->clear();
    // Flushing first drops motion left in SDL's real queue, so the sum below counts only what is
    // pushed here.
    SDL_FlushEvent(SDL_MOUSEMOTION);
    for (int i = 0; i < 4; i++) {
        SDL_Event queued = motionEvent(0, 0, 3, -2);
        ASSERT_EQ(SDL_PushEvent(&queued), 1);
    }
    SDL_Event touchMade = motionEvent(0, 0, 100, 100, SDL_TOUCH_MOUSEID);
    ASSERT_EQ(SDL_PushEvent(&touchMade), 1);
    // Handling one motion drains the queued ones: four queued (3, -2) plus this (1, 1) give (13,
    // -7) as one delta. The touch-made motion is removed from the queue too but adds nothing, and
    // the peek afterwards finds no motion left.
    rig.process(motionEvent(0, 0, 1, 1));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"delta 13 -7"}));
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION), 0);
}

TEST(MouseMotion, AbsoluteModeFollowsTheVideoArea)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    // Capture itself sends no position, since the global pointer is on the bar.
    rig.platform->height = 1024;   // video from y 152 to 872
    rig.platform->globalY = 10;    // on the bar: no position at capture
    rig.handler->setMouseCaptured(true);
    rig.log->clear();
    // A press on the bar is ignored, its release is sent.
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 50));
    rig.process(buttonEvent(false, SDL_BUTTON_LEFT, 640, 50));
    // Entering the video sends a position and "cursor 1"; moving onto the bar sends one position
    // clamped to the top edge (y 0) with the cursor call, and further motion on the bar sends
    // nothing.
    rig.process(motionEvent(640, 512, 0, 0));
    rig.process(motionEvent(640, 100, 0, 0));   // onto the bar: one last clamped position
    rig.process(motionEvent(640, 90, 0, 0));    // nothing
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 1 release", "position 640 360 of 1280 720",
                                                         "cursor 1", "position 640 0 of 1280 720", "cursor 1"}));

    // Leaving with a button held keeps the positions coming until release.
    rig.process(motionEvent(640, 512, 0, 0));
    // With the left button held, each motion on the bar sends the clamped position again. The
    // leave while held logs a mouse capture, and once the buttons read 0 the next motion logs the
    // release and no position.
    rig.platform->buttons = SDL_BUTTON_LMASK;
    rig.process(motionEvent(640, 100, 0, 0));
    rig.process(motionEvent(640, 90, 0, 0));
    rig.handler->notifyMouseLeave();
    rig.platform->buttons = 0;
    rig.process(motionEvent(640, 80, 0, 0));
    rig.process(motionEvent(640, 70, 0, 0));
    EXPECT_EQ(rig.log->take(),
              (std::vector<std::string>{"position 640 360 of 1280 720", "cursor 1", "position 640 0 of 1280 720",
                                        "cursor 1", "position 640 0 of 1280 720", "capture mouse", "release mouse"}));
}

TEST(MouseMotion, ScaledDisplayMapsPointsToPixels)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    // The window keeps its size in points while its pixels are 1.5 times that, so (640, 360)
    // reaches the host as (960, 540) against a 1920 by 1080 reference.
    rig.platform->pixelWidth = 1920;
    rig.platform->pixelHeight = 1080;
    rig.platform->globalX = 5000;   // outside: no position at capture
    rig.handler->setMouseCaptured(true);
    rig.log->clear();
    rig.process(motionEvent(640, 360, 0, 0));
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"position 960 540 of 1920 1080", "cursor 1"}));
}

TEST(MouseButtons, StuckButtonsAreReleasedAfterSixMisses)
{
    auto prefs = relativePrefs();
    Rig rig(*prefs);
    rig.handler->setMouseCaptured(true);
    rig.process(buttonEvent(true, SDL_BUTTON_LEFT, 640, 360));
    rig.process(buttonEvent(true, SDL_BUTTON_X2, 640, 360));
    rig.log->clear();
    // Each check advances the fake clock by 25 and runs one stuck-button pass; a pass that finds
    // no button down counts as a miss.
    auto check = [&] {
        rig.platform->now += 25;
        rig.handler->releaseStuckMouseButtons();
    };
    for (int i = 0; i < 5; i++) {
        check();
    }
    rig.probe->down = {0x06};   // any button down resets the count
    check();
    rig.probe->down.clear();
    // After the reset, five misses release nothing; the sixth in a row releases both held buttons,
    // left as 1 and X2 as 5, and leaves no pressed input.
    for (int i = 0; i < 5; i++) {
        check();
    }
    EXPECT_TRUE(rig.log->take().empty());
    check();
    EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"button 1 release", "button 5 release"}));
    EXPECT_FALSE(rig.handler->hasPressedInput());
}

TEST(PointerConfinement, ExclusiveFullScreenUntilTheUserDecides)
{
    auto prefs = defaultPrefs();
    Rig rig(*prefs);
    // With the session not running and the global pointer outside the window, capture in exclusive
    // full screen turns the region lock on by itself.
    rig.session->isRunning = false;
    rig.platform->globalX = 5000;
    rig.platform->flags |= SDL_WINDOW_FULLSCREEN;
    rig.handler->setMouseCaptured(true);
    EXPECT_TRUE(rig.handler->pointerRegionLock());
    // Moving to desktop full screen turns the automatic lock off: confinement first covers the
    // 1280 by 720 area, then ends with "confine none".
    rig.platform->flags = SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_FULLSCREEN_DESKTOP;
    rig.handler->applyPointerConfinement();
    EXPECT_FALSE(rig.handler->pointerRegionLock());
    std::vector<std::string> calls = rig.log->take();
    EXPECT_EQ(calls.back(), "confine none");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "confine 0 0 1280 720"), calls.end());
    // The user's toggle wins from then on.
    rig.handler->runKeyCombo(input::KeyComboTogglePointerRegionLock);
    EXPECT_TRUE(rig.handler->pointerRegionLock());
    // Even a focused window that is no longer full screen keeps the toggled lock and confines to
    // the 1280 by 720 area again.
    rig.platform->flags = SDL_WINDOW_INPUT_FOCUS;
    rig.handler->applyPointerConfinement();
    EXPECT_TRUE(rig.handler->pointerRegionLock());
    EXPECT_EQ(rig.log->take().back(), "confine 0 0 1280 720");
}

}
