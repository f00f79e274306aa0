// The threads an input packet leaves on: the posting thread while the stream
// is idle, the send thread behind it, order across posting threads, and the
// halt waiting for a send in progress.

#include "inputstreamfixture.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace inputstreamtest;

TEST_F(InputStreamTest, AnIdleStreamSendsOnThePostingThread)
{
    struct Case {
        const char* name;
        std::function<int()> post;
        bool onPostingThread;
    };
    // Those that must wait (paced motion, text) go to the send thread; they
    // come last, so that every earlier post finds the stream idle.
    const Case cases[] = {
        {"key", [] { return postKeyEvent(0x41, KEY_ACTION_DOWN, 0); }, true},
        {"button", [] { return postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT); }, true},
        {"motion", [] { return postMouseDelta(3, 4); }, true},
        {"position", [] { return postMousePosition(5, 6, 100, 100); }, true},
        {"scroll", [] { return postScrollAmount(120); }, true},
        {"gamepad state", [] { return postGamepadState(0, 1, 0x10, 0, 0, 0, 0, 0, 0); }, true},
        {"gyroscope", [] { return postGamepadMotion(0, MOTION_TYPE_GYRO, 1, 0, 0); }, true},
        {"pen move", [] { return postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.5f, 0, 0, 0, 0, 0, 0); }, true},
        {"touch down", [] { return postTouchInput(TOUCH_EVENT_DOWN, 1, 0, 0, 0, 0, 0, 0); }, true},
        {"motion inside the pacing interval",
         [] {
             setMouseMovePacing(200);
             return postMouseDelta(7, 8);
         },
         false},
        {"text", [] { return postUtf8Text("t", 1); }, false},
    };
    launch(kG5);   // nothing queued at launch
    for (const Case& c : cases) {
        size_t before = carriedCount();
        EXPECT_EQ(c.post(), 0) << c.name;
        if (c.onPostingThread) {
            ASSERT_EQ(carriedCount(), before + 1) << c.name << ": not sent before the post returned";
        } else {
            ASSERT_TRUE(waitForCarried(before + 1)) << c.name;
        }
        std::lock_guard<std::mutex> lock(carrier.mutex);
        EXPECT_EQ(carrier.messages.back().thread == std::this_thread::get_id(), c.onPostingThread) << c.name;
    }
    std::vector<std::string> expected = {
        "key down code=0x0041 mods=0x00 flags=0x00",
        "button press 1",
        "move rel 3 4",
        "move abs 5 6 ref 100 100",
        "scroll 120",
        "pad pad=0 mask=0x1 buttons=0x10 lt=0 rt=0 ls=0,0 rs=0,0",
        "motion pad=0 type=2 x=1 y=0 z=0",
        "pen type=3 tool=1 buttons=0x00 x=0.5 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
        "touch type=1 rot=0 id=1 x=0 y=0 p=0 major=0 minor=0",
        "move rel 7 8",
        "text \"t\"",
    };
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, EveryNotchOfOnePostLeavesWithoutAnotherPost)
{
    launch(kG7);   // whole notches only
    ASSERT_TRUE(waitForCarried(1));
    // Once the send thread has let go of the send lock after the haptics
    // packet, the stream is idle.
    lockMutex(&inputState.sendLock);
    unlockMutex(&inputState.sendLock);
    // The first notch goes out on this thread, the second behind it on the
    // send thread, which must be woken for it.
    EXPECT_EQ(postScrollAmount(-240), 0);
    EXPECT_TRUE(waitForCarried(3)) << "a notch waited for the halt";
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        ASSERT_GE(carrier.messages.size(), 2u);
        EXPECT_EQ(carrier.messages[1].thread, std::this_thread::get_id());
    }
    std::vector<std::string> expected = {"enable-haptics 1", "scroll -120", "scroll -120"};
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, PostsWhileAPostingThreadSendsQueueBehindItInOrder)
{
    closeGate();
    launch(kG5);
    // Idle: this key goes out on the helper's thread, which the gate holds
    // while it has the send.
    std::thread poster([] { EXPECT_EQ(postKeyEvent(0x30, KEY_ACTION_DOWN, 0), 0); });
    EXPECT_TRUE(waitAtGate());
    EXPECT_EQ(postKeyEvent(0x31, KEY_ACTION_DOWN, 0), 0);
    EXPECT_EQ(postMouseDelta(5, 5), 0);
    EXPECT_EQ(postMouseDelta(1, 1), 0);   // merged into the waiting motion
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT), 0);
    EXPECT_EQ(postKeyEvent(0x32, KEY_ACTION_DOWN, 0), 0);
    openGate();
    poster.join();
    EXPECT_EQ(postKeyEvent(0x33, KEY_ACTION_DOWN, 0), 0);
    std::vector<std::string> expected = {
        "key down code=0x0030 mods=0x00 flags=0x00", "key down code=0x0031 mods=0x00 flags=0x00",
        "move rel 6 6",                              "button press 1",
        "key down code=0x0032 mods=0x00 flags=0x00", "key down code=0x0033 mods=0x00 flags=0x00",
    };
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, TheSendThreadTakesNothingWhileAnotherThreadSends)
{
    launch(kG5);
    // Held as a post sending on its own thread holds it.
    lockMutex(&inputState.sendLock);
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);
    EXPECT_EQ(postKeyEvent(0x42, KEY_ACTION_DOWN, 0), 0);
    // The send thread was woken for the first key; taking it now would let
    // a post that finds the queue empty overtake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(blockingQueueSize(&inputState.inputQueue), 2);
    unlockMutex(&inputState.sendLock);
    EXPECT_EQ(postKeyEvent(0x43, KEY_ACTION_DOWN, 0), 0);
    std::vector<std::string> expected = {"key down code=0x0041 mods=0x00 flags=0x00",
                                         "key down code=0x0042 mods=0x00 flags=0x00",
                                         "key down code=0x0043 mods=0x00 flags=0x00"};
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, ConcurrentPostersKeepEachThreadsOrderAndAllMotion)
{
    // CBC chained across packets: the receiver decodes everything only when
    // the packets were encrypted one at a time in the order they were sent.
    launch(kG5);
    const int keys = 60;
    const int moves = 100;
    std::atomic<int> ready{0};
    auto startTogether = [&ready] {
        ready++;
        while (ready.load() < 3) {
            std::this_thread::yield();
        }
    };
    auto typist = [&](short code) {
        startTogether();
        for (int i = 0; i < keys; i++) {
            // The modifier byte numbers this thread's events.
            EXPECT_EQ(postKeyEvent(code, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, (char)i), 0);
        }
    };
    std::thread a(typist, (short)0x41);
    std::thread b(typist, (short)0x42);
    std::thread mouse([&] {
        startTogether();
        for (int i = 0; i < moves; i++) {
            EXPECT_EQ(postMouseDelta(1, 2), 0);
        }
    });
    a.join();
    b.join();
    mouse.join();
    std::vector<std::string> got = texts(finish());

    std::map<std::string, std::vector<std::string>> byKey;
    int dx = 0, dy = 0;
    for (const std::string& text : got) {
        int x, y;
        if (sscanf(text.c_str(), "move rel %d %d", &x, &y) == 2) {
            dx += x;
            dy += y;
        } else if (text.rfind("key ", 0) == 0) {
            byKey[text.substr(text.find("code="), 11)].push_back(text);
        }
    }
    EXPECT_EQ(dx, moves);
    EXPECT_EQ(dy, 2 * moves);
    for (const char* code : {"code=0x0041", "code=0x0042"}) {
        std::vector<std::string> expected;
        for (int i = 0; i < keys; i++) {
            char line[64];
            snprintf(line, sizeof(line), "key %s %s mods=0x%02x flags=0x00", (i & 1) ? "up" : "down", code, i);
            expected.push_back(line);
        }
        EXPECT_EQ(byKey[code], expected);
    }
}

TEST_F(InputStreamTest, HaltWaitsForASendOnAPostingThread)
{
    closeGate();
    launch(kG5);
    std::thread poster([] { EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0); });
    EXPECT_TRUE(waitAtGate());
    std::atomic<bool> halted{false};
    std::thread halter([&halted] {
        haltInputStream();
        halted = true;
    });
    // The send thread has nothing queued and ends at once; the halt must
    // still wait for the send in progress on the posting thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(halted.load()) << "the halt returned while a packet was being sent";
    openGate();
    poster.join();
    halter.join();
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].text, "key down code=0x0041 mods=0x00 flags=0x00");
}

}   // namespace
