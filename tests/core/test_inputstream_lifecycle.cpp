// Posts that race the input stream's halt, its release and the next
// connection's set-up: a post either runs inside a live stream or returns -2
// without touching anything. Built into the thread-checked set, where any
// overlap of a post with the release or the set-up is reported.

#include "inputstreamfixture.h"

#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace inputstreamtest;

TEST_F(InputStreamTest, PostsFromSeveralThreadsThroughHaltReleaseAndTheNextConnection)
{
    // Every kind of post the session makes, each thread going round them.
    const std::vector<std::function<int(int)>> kinds = {
        [](int i) { return postKeyEvent((short)(0x41 + i % 26), (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0); },
        [](int i) { return postMouseButton((i & 1) ? BUTTON_ACTION_RELEASE : BUTTON_ACTION_PRESS, BUTTON_LEFT); },
        [](int i) { return postMouseDelta((short)(1 + i % 3), -1); },
        [](int i) { return postMousePosition((short)(i % 100), 5, 100, 100); },
        [](int) { return postScrollAmount(60); },
        [](int i) { return postGamepadState(0, 1, i & 0x10, 0, 0, (short)i, 0, 0, 0); },
        [](int i) { return postGamepadMotion(1, MOTION_TYPE_ACCEL, (float)i, 0, 0); },
        [](int) { return postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0); },
        [](int i) { return postTouchInput((i & 1) ? TOUCH_EVENT_UP : TOUCH_EVENT_DOWN, 2, 0, 0, 0, 0, 0, 0); },
    };
    // 0 sent or queued, -2 outside a running stream, 2 a full queue. A post
    // that reached a stream being halted would see its queues shut (1, -1).
    const std::set<int> allowed = {0, INPUT_ERROR_NOT_INITIALIZED, QUEUE_BOUND_EXCEEDED};

    // Posting threads, stopped and joined however the test ends.
    struct Posters {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        std::vector<std::set<int>> results;   // each thread's distinct results

        void end()
        {
            stop = true;
            for (std::thread& thread : threads) {
                thread.join();
            }
            threads.clear();
        }
        ~Posters() { end(); }
    } posters;
    const int posterCount = 4;
    posters.results.resize(posterCount);
    for (int t = 0; t < posterCount; t++) {
        posters.threads.emplace_back([&, t] {
            for (int i = 0; !posters.stop.load(); i++) {
                posters.results[t].insert(kinds[(size_t)(i + t) % kinds.size()](i));
            }
        });
    }

    // Connections one after another, with the hosts' settings changing
    // between them, while the posters go on throughout.
    const Profile order[] = {kG5, kSS, kG7, kNV};
    for (int round = 0; round < 12; round++) {
        const Profile& profile = order[round % 4];
        SCOPED_TRACE(profile.name);
        setUpHost(profile);
        prepareInputStream();
        ASSERT_EQ(launchInputStream(), 0) << recordedLogText();
        ASSERT_TRUE(waitForCarried(carriedCount() + 20)) << "the posts did not reach the stream";
        haltInputStream();
        size_t sent = carriedCount();
        releaseInputStream();
        std::this_thread::yield();
        EXPECT_EQ(carriedCount(), sent) << "sent after the halt";
    }
    posters.end();
    for (int t = 0; t < posterCount; t++) {
        for (int result : posters.results[t]) {
            EXPECT_TRUE(allowed.count(result)) << "poster " << t << " got " << result;
        }
    }
    EXPECT_FALSE(waitForStreamEnded(1, 0)) << recordedLogText();
}

// A caller that releases the stream without halting it first: the release
// halts it, so that the send thread has ended (and sent what was posted)
// before the queues it waits on are destroyed.
TEST_F(InputStreamTest, AReleaseOfARunningStreamHaltsItFirst)
{
    closeGate();
    launch(kNV);
    ASSERT_TRUE(waitAtGate());   // "InputSend" holds the enable-haptics packet
    ASSERT_NE(threadNamed("InputSend"), 0);
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);   // queued behind it
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        openGate();
    });
    releaseInputStream();
    opener.join();
    EXPECT_EQ(threadNamed("InputSend"), 0) << "the send thread outlived the release";
    EXPECT_EQ(carriedCount(), 2u);
    EXPECT_EQ(postKeyEvent(0x43, KEY_ACTION_DOWN, 0), INPUT_ERROR_NOT_INITIALIZED);
    receiver.reset();
}

}   // namespace
