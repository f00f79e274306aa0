// The stream window's event wait on a private Xvfb server: events pushed by
// other threads (SDL's own and the program's, the latter also when the
// pushing thread is held up between SDL's event watchers and the queue) and
// the display's own input all end a wait that would otherwise last long, and
// a wait with nothing due times out.

#include "platform/windowevents.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <SDL.h>
// Xlib's macros (None among them) come after gtest's names.
#include <SDL_syswm.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLongWaitMs = 60000;

class WindowEventWaiterTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(m_server, m_client);
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        setenv("DISPLAY", m_server.display().toLocal8Bit().constData(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_window = SDL_CreateWindow("waiter", 0, 0, 320, 240, SDL_WINDOW_SHOWN);
        ASSERT_NE(m_window, nullptr) << SDL_GetError();
        drain();
    }

    void TearDown() override
    {
        if (m_window != nullptr) {
            SDL_DestroyWindow(m_window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Drops what the window's creation queued.
    void drain()
    {
        SDL_Event event;
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < until) {
            while (SDL_PollEvent(&event)) {
            }
            SDL_Delay(10);
        }
    }

    // Waits (one call per event) until an event of `type` comes; the number
    // of calls that ended without an event is counted.
    bool waitFor(platform::WindowEventWaiter& waiter, Uint32 type, SDL_Event* out, int* timedOut)
    {
        const auto giveUp = Clock::now() + std::chrono::milliseconds(2 * kLongWaitMs);
        while (Clock::now() < giveUp) {
            if (!waiter.waitEvent(out, kLongWaitMs)) {
                ++*timedOut;
            } else if (out->type == type) {
                return true;
            }
        }
        return false;
    }

    testx::XvfbServer m_server;
    std::unique_ptr<testx::XClient> m_client;
    SDL_Window* m_window = nullptr;
};

TEST_F(WindowEventWaiterTest, AnEventPushedFromAnotherThreadEndsTheWait)
{
    platform::WindowEventWaiter waiter(m_window);
    ASSERT_TRUE(waiter.watchesConnection());
    std::thread pusher([] {
        SDL_Delay(100);
        SDL_Event event{};
        event.type = SDL_USEREVENT;
        event.user.code = 42;
        SDL_PushEvent(&event);
    });
    SDL_Event event;
    int timedOut = 0;
    const auto start = Clock::now();
    const bool got = waitFor(waiter, SDL_USEREVENT, &event, &timedOut);
    const auto waited = Clock::now() - start;
    pusher.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(event.user.code, 42);
    // Woken by the push, not by the end of a wait.
    EXPECT_EQ(timedOut, 0);
    EXPECT_LT(waited, std::chrono::milliseconds(kLongWaitMs / 2));
}

// SDL calls its event watchers before it queues the event; a pushing thread
// held up in between (descheduled, say) stands for longer than the waiter
// looks closely after the watchers' signal. The program's own pushes wake
// the waiter once the event is queued, so the wait ends at once however
// long the pusher was held up.
TEST_F(WindowEventWaiterTest, AProgramPushHeldUpBeforeTheQueueEndsTheWaitOnceQueued)
{
    // SDL's poll sentinel, pushed by every poll, would make the waiter's own
    // poll wait for the watchers' lock, which the held-up pusher keeps here.
    // Held up just after the watchers (where no test can stop it), a pusher
    // keeps no lock; without the sentinel the poll does not wait either.
    SDL_SetHint(SDL_HINT_POLL_SENTINEL, "0");
    platform::WindowEventWaiter waiter(m_window);
    ASSERT_TRUE(waiter.watchesConnection());
    // Watches after the waiter's own watch: the pusher stops between the
    // watchers and the queue.
    struct Delay {
        Delay() { SDL_AddEventWatch(&Delay::hold, this); }
        ~Delay()
        {
            SDL_DelEventWatch(&Delay::hold, this);
            SDL_ResetHint(SDL_HINT_POLL_SENTINEL);
        }
        static int hold(void* self, SDL_Event* event)
        {
            if (event->type == SDL_USEREVENT && event->user.code == 43) {
                SDL_Delay((Uint32)static_cast<Delay*>(self)->ms.load());
            }
            return 1;
        }
        std::atomic<int> ms{0};
    } delay;

    constexpr int kWaitMs = 5000;
    for (const int heldMs : {0, 5, 20, 100}) {
        SCOPED_TRACE(heldMs);
        delay.ms = heldMs;
        std::atomic<int64_t> pushedAt{0};
        std::thread pusher([&] {
            SDL_Delay(50);
            SDL_Event event{};
            event.type = SDL_USEREVENT;
            event.user.code = 43;
            EXPECT_EQ(platform::pushWindowEvent(&event), 1);
            pushedAt = Clock::now().time_since_epoch().count();
        });
        // Other events may come first; a wait that ends without the pushed
        // one is the failure.
        SDL_Event event;
        bool got = false;
        while (waiter.waitEvent(&event, kWaitMs)) {
            if (event.type == SDL_USEREVENT && event.user.code == 43) {
                got = true;
                break;
            }
        }
        const auto seenAt = Clock::now();
        pusher.join();
        ASSERT_TRUE(got) << "the wait of " << kWaitMs << " ms ended without the event";
        // Seen once queued, not at the wait's end (a loaded machine's
        // scheduling gets a generous bound).
        EXPECT_LT(seenAt - Clock::time_point(Clock::duration(pushedAt.load())), std::chrono::milliseconds(1000));
    }
}

TEST_F(WindowEventWaiterTest, TheDisplaysInputEndsTheWait)
{
    platform::WindowEventWaiter waiter(m_window);
    ASSERT_TRUE(waiter.watchesConnection());
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(m_window, &info));
    const unsigned long id = info.info.x11.window;
    const QString display = m_server.display();
    bool pressed = false;
    std::thread typist([&] { pressed = testx::pressKey(display, id, QStringLiteral("a")); });
    SDL_Event event;
    int timedOut = 0;
    const bool got = waitFor(waiter, SDL_KEYDOWN, &event, &timedOut);
    typist.join();
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(got);
    EXPECT_EQ(event.key.keysym.sym, SDLK_a);
    EXPECT_EQ(timedOut, 0);
}

TEST_F(WindowEventWaiterTest, AWaitWithNothingDueTimesOut)
{
    platform::WindowEventWaiter waiter(m_window);
    SDL_Event event;
    const auto start = Clock::now();
    EXPECT_FALSE(waiter.waitEvent(&event, 100));
    // Not at once (the tick clock rounds the end down by up to a millisecond).
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
}

}
