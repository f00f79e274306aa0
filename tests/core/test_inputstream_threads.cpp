// The threads an input packet leaves on: the posting thread while the stream
// is idle, the send thread behind it, order across posting threads, the halt
// waiting for a send in progress, and a posting thread that never waits on a
// host that stopped reading.

#include "inputstreamfixture.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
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
    // packet, the stream is idle; its next sleep is the wait for the queue
    // (no lock it takes is held), so it is parked there and sees the second
    // notch only when woken for it.
    lockMutex(&inputState.sendLock);
    unlockMutex(&inputState.sendLock);
    ASSERT_TRUE(waitUntilThreadSleepsOnAFutex("InputSend"));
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

TEST_F(InputStreamTest, AHostThatStopsReadingHoldsNeitherThePosterNorTheHalt)
{
    // Older hosts take input over TCP. This one reads the start of the first
    // message and then nothing; its small receive buffer fills soon.
    // The older hosts' input port is fixed: an address of this process.
    const std::string address = processLoopbackAddress();
    const char* ip = address.c_str();
    const std::string portTaken = olderHostsInputPortTaken();
    if (!portTaken.empty()) {
        GTEST_SKIP() << portTaken;
    }
    setUpHost(kG4);
    int listener = boundSocket(ip, kOlderHostsInputPort, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    int smallBuffer = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer));
    ASSERT_EQ(listen(listener, 1), 0);
    remoteAddress = addressOf(ip, 0, &remoteAddressLength);
    prepareInputStream();
    ASSERT_EQ(launchInputStream(), 0);
    int host = accept(listener, nullptr, nullptr);
    ASSERT_GE(host, 0);

    // The stream window's thread types on, a key at a time; a full queue
    // only makes it wait a moment before the next key.
    using Clock = std::chrono::steady_clock;
    std::atomic<pid_t> windowTid{0};
    std::atomic<long> longestPostMs{0};
    std::atomic<int> postsAfterStall{-1};   // counted once the send thread is stuck
    std::atomic<bool> stop{false};
    std::thread window([&] {
        windowTid = (pid_t)syscall(SYS_gettid);
        for (int i = 0; !stop; i++) {
            Clock::time_point before = Clock::now();
            int result = postKeyEvent((short)(0x41 + (i / 2) % 26), (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0);
            long took = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
            if (postsAfterStall >= 0) {
                longestPostMs = std::max(longestPostMs.load(), took);
                postsAfterStall++;
            }
            if (result != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    pollfd readable = {host, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1) << "nothing was typed";
    char first[8];
    EXPECT_GT(read(host, first, sizeof(first)), 0);

    // Until the buffers are full, and a sender sleeps in send().
    bool windowWaits = false;
    bool sendThreadWaits = false;
    for (Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
         !windowWaits && !sendThreadWaits && Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        windowWaits = windowTid != 0 && sleepingSyscallOf(windowTid) == SYS_sendto;
        pid_t sender = threadNamed("InputSend");
        sendThreadWaits = sender != 0 && sleepingSyscallOf(sender) == SYS_sendto;
    }
    EXPECT_FALSE(windowWaits) << "the window's thread waits in send() for the host";
    EXPECT_TRUE(windowWaits || sendThreadWaits) << "the host's buffers never filled";
    if (sendThreadWaits) {
        // The window goes on while the send thread is stuck.
        postsAfterStall = 0;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (postsAfterStall < 300 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(postsAfterStall.load(), 300) << "the window stopped typing";
        EXPECT_LT(longestPostMs.load(), 250) << "the longest post, in ms";
    }
    // Resets the connection, which fails a send that a thread waits in.
    auto resetHost = [&host] {
        linger hard = {1, 0};
        setsockopt(host, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(host);
        host = -1;
    };
    if (!sendThreadWaits) {
        resetHost();
    }
    stop = true;
    window.join();

    // The session stops the stream with the host still not reading.
    Clock::time_point stopped = Clock::now();
    std::future<void> halted = std::async(std::launch::async, [] { haltInputStream(); });
    bool haltEnded = halted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    auto haltMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    EXPECT_TRUE(haltEnded) << "the halt waits on the host";
    if (!haltEnded) {
        resetHost();
        halted.wait();
    }
    EXPECT_LT(haltMs, 1000) << "the halt took that long, in ms";
    releaseInputStream();
    if (sendThreadWaits && haltEnded) {
        EXPECT_FALSE(waitForStreamEnded(1, 0)) << "the halt's cut send was reported: " << recordedLogText();
    }
    if (host >= 0) {
        close(host);
    }
    close(listener);
}

}   // namespace
