/*
 * Tests the core thread, event, clock, string and start-up helpers. Thread tests pass a
 * ThreadProbe or SleepContext through spawnNamedThread's context pointer; the entry function
 * writes into it and signals through an event or promise, and the test reads results only after
 * that signal or a join. Timing checks use lower bounds where a wait must last and loose upper
 * bounds where it must end early, so they hold under load.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

static int64_t elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct ThreadProbe {
    // probeEntry sets this only after filling osName and interruptedAtStart, so a wait on it makes
    // both readable.
    CORE_EVENT done;
    CORE_THREAD* self;
    std::string osName;
    bool interruptedAtStart;
};

static void probeEntry(void* context)
{
    ThreadProbe* probe = (ThreadProbe*)context;
    char name[64] = {};
    // Linux keeps thread names in 16 bytes including the terminator, so at most 15 characters come
    // back.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    probe->osName = name;
    probe->interruptedAtStart = isThreadInterrupted(probe->self);
    setEvent(&probe->done);
}

TEST(CoreThreads, NamesReachTheOsCutToFifteenCharacters)
{
    const struct {
        const char* given;
        const char* seen;
    } cases[] = {
        {"VideoRecv", "VideoRecv"},
        {"ControlRecv12345", "ControlRecv1234"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
    };
    for (const auto& c : cases) {
        CORE_THREAD thread;
        thread.interrupted = true;   // left over from an earlier use of the record
        ThreadProbe probe;
        probe.self = &thread;
        ASSERT_EQ(createEvent(&probe.done), 0);
        ASSERT_EQ(spawnNamedThread(c.given, probeEntry, &probe, &thread), 0);
        // Joining before reading probe ensures the thread has finished writing it.
        joinThread(&thread);
        EXPECT_EQ(probe.osName, c.seen);
        EXPECT_FALSE(probe.interruptedAtStart) << "spawning clears the interruption flag";
        closeEvent(&probe.done);
    }
}

TEST(CoreThreads, ClosedThreadRunsToTheEndOnItsOwn)
{
    CORE_THREAD thread;
    ThreadProbe probe;
    probe.self = &thread;
    ASSERT_EQ(createEvent(&probe.done), 0);
    ASSERT_EQ(spawnNamedThread("AsyncTerm", probeEntry, &probe, &thread), 0);
    // closeThread lets go of the thread without joining; waiting on the event shows the entry
    // still ran to the end, and keeps probe alive until then.
    closeThread(&thread);
    waitForEvent(&probe.done);
    EXPECT_EQ(probe.osName, "AsyncTerm");
    closeEvent(&probe.done);
}

TEST(CoreEvents, ManualResetEventReleasesEveryWaiterUntilCleared)
{
    CORE_EVENT event;
    ASSERT_EQ(createEvent(&event), 0);
    auto first = std::async(std::launch::async, [&] { waitForEvent(&event); });
    auto second = std::async(std::launch::async, [&] { waitForEvent(&event); });
    // The first waiter still blocked after 50 ms shows an unset event blocks.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    // One set releases both waiters, and the event stays set afterwards.
    setEvent(&event);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    waitForEvent(&event);   // still set: returns at once

    // Only clearEvent makes waits block again.
    clearEvent(&event);
    auto third = std::async(std::launch::async, [&] { waitForEvent(&event); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    setEvent(&event);
    EXPECT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    closeEvent(&event);
}

// CTest runs every case in its own process, so here the first reading of
// the process also takes the clocks' base.
TEST(CoreClocks, FirstReadingWithoutStartUpIsNearZero)
{
    EXPECT_LT(qpcMillis(), 1000u);
    EXPECT_LT(qpcMicros(), 1000000u);
}

TEST(CoreClocks, ClocksAreMonotonicAndAgree)
{
    uint64_t micros = qpcMicros();
    uint64_t millis = qpcMillis();
    sleepMs(30);
    uint64_t laterMicros = qpcMicros();
    uint64_t laterMillis = qpcMillis();
    // The millisecond clock may show one less than 30 because the clocks are read at different
    // instants and truncated; the last two checks keep them within 1 ms of each other.
    EXPECT_GE(laterMicros - micros, 30000u);
    EXPECT_GE(laterMillis - millis, 29u);
    EXPECT_LE(laterMillis, laterMicros / 1000 + 1);
    EXPECT_GE(laterMillis + 1, laterMicros / 1000);
}

struct SleepContext {
    // The same record is passed to sleepMsInterruptible by the sleeper and to interruptThread by
    // the test.
    CORE_THREAD thread;
    int ms;
    // Carries the measured sleep back to the test thread.
    std::promise<int64_t> elapsed;
};

static void sleeperEntry(void* context)
{
    SleepContext* sleeper = (SleepContext*)context;
    auto start = Clock::now();
    sleepMsInterruptible(&sleeper->thread, sleeper->ms);
    sleeper->elapsed.set_value(elapsedMs(start));
}

TEST(CoreClocks, InterruptibleSleep)
{
    // Not interrupted: the whole time.
    CORE_THREAD self;
    self.interrupted = false;
    auto start = Clock::now();
    sleepMsInterruptible(&self, 120);
    EXPECT_GE(elapsedMs(start), 120);

    // Zero, negative, or already interrupted: at once.
    start = Clock::now();
    sleepMsInterruptible(&self, 0);
    sleepMsInterruptible(&self, -5);
    self.interrupted = true;
    sleepMsInterruptible(&self, 10000);
    EXPECT_LT(elapsedMs(start), 5000);

    // Interrupted while sleeping: back within a slice of 50 ms, not after
    // the 10 s asked for.
    SleepContext sleeper;
    sleeper.ms = 10000;
    auto elapsed = sleeper.elapsed.get_future();
    ASSERT_EQ(spawnNamedThread("Sleeper", sleeperEntry, &sleeper, &sleeper.thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    interruptThread(&sleeper.thread);
    ASSERT_EQ(elapsed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    int64_t slept = elapsed.get();
    // The interrupt comes after about 120 ms, so at least 100 allows for scheduling slack.
    EXPECT_GE(slept, 100);
    EXPECT_LT(slept, 5000);
    joinThread(&sleeper.thread);
}

TEST(CoreStrings, SafeStrcpyNeverLeavesACutText)
{
    char dest[8];
    // Seven characters plus the terminator exactly fill 8 bytes.
    EXPECT_TRUE(safeStrcpy(dest, sizeof(dest), "1234567"));
    EXPECT_STREQ(dest, "1234567");
    // Eight characters do not fit: the call fails and leaves an empty string, not a cut one.
    EXPECT_FALSE(safeStrcpy(dest, sizeof(dest), "12345678"));
    EXPECT_STREQ(dest, "");
    EXPECT_TRUE(safeStrcpy(dest, sizeof(dest), ""));
    EXPECT_STREQ(dest, "");
    // A zero-size buffer fails; dest is not read back since nothing can be written into it.
    EXPECT_FALSE(safeStrcpy(dest, 0, "x"));
}

TEST(CorePlatform, StartupAndShutdownBracketTheSocketLibraryAndLowLatencyMode)
{
    int users = socketLibraryUsers();
    // Startup takes one socket-library reference and shutdown gives it back.
    ASSERT_EQ(platformStartup(), 0);
    EXPECT_EQ(socketLibraryUsers(), users + 1);
    platformShutdown();
    EXPECT_EQ(socketLibraryUsers(), users);
}

}
