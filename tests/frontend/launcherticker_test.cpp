// The launcher's ticker on the offscreen platform's clock: the window poll
// keeps its interval alone and beside the fast tick, a due window poll runs
// in a fast tick's wake, and either callback may start or stop the fast tick.

#include "frontend/launcherticker.h"
#include "ui/bridge/kivoui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using kivo_frontend::LauncherTicker;

// The offscreen clock, stepped so that every timer fires on its time.
void advance(uint64_t ms)
{
    ASSERT_TRUE(kivo_ui::advanceOffscreenTime(ms).ok());
}

struct Record {
    std::vector<uint64_t> pollWakes;
    std::vector<uint64_t> tickWakes;
    std::vector<uint64_t> pollTimes;
};

TEST(LauncherTickerTest, AWindowPollDueRunsInAFastTicksWake)
{
    struct Case {
        bool fastTick;
        size_t ticks;
        uint64_t wakes;
    };
    for (const Case& c : {Case {false, 0, 4}, Case {true, 20, 20}}) {
        SCOPED_TRACE(c.fastTick ? "with the fast tick" : "window poll alone");
        LauncherTicker ticker;
        Record record;
        ticker.startWindowPoll(250, [&] {
            record.pollWakes.push_back(ticker.wakes());
            record.pollTimes.push_back(kivo_ui::offscreenTime());
        });
        if (c.fastTick) {
            ticker.startFastTick(50, [&] { record.tickWakes.push_back(ticker.wakes()); });
        }
        const uint64_t start = kivo_ui::offscreenTime();
        advance(1000);
        ticker.stop();
        advance(500);

        EXPECT_EQ(record.tickWakes.size(), c.ticks);
        EXPECT_EQ(ticker.wakes(), c.wakes);
        ASSERT_EQ(record.pollTimes.size(), 4u);
        for (size_t i = 0; i < record.pollTimes.size(); i++) {
            EXPECT_EQ(record.pollTimes[i] - start, 250 * (i + 1));
            if (c.fastTick) {
                EXPECT_NE(std::find(record.tickWakes.begin(), record.tickWakes.end(), record.pollWakes[i]),
                          record.tickWakes.end())
                    << "window poll " << i << " woke the loop on its own";
            }
        }
    }
}

TEST(LauncherTickerTest, CallbacksStartAndStopTheFastTick)
{
    // As the launcher does: the window poll starts the fast tick when the
    // window gains the focus; here the tick stops itself after three ticks,
    // as when the focus goes.
    LauncherTicker ticker;
    int polls = 0;
    int ticks = 0;
    ticker.startWindowPoll(250, [&] {
        ++polls;
        if (polls == 1) {
            ticker.startFastTick(50, [&] {
                if (++ticks == 3) {
                    ticker.stopFastTick();
                }
            });
        }
    });
    advance(250);
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(ticker.fastTickRunning());
    advance(150);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(ticker.fastTickRunning());

    // Back at the window poll's pace: four more polls in a second, one wake
    // each.
    const uint64_t wakesBefore = ticker.wakes();
    const int pollsBefore = polls;
    advance(1000);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(polls - pollsBefore, 4);
    EXPECT_EQ(ticker.wakes() - wakesBefore, 4u);

    ticker.stop();
    EXPECT_FALSE(ticker.windowPollRunning());
    advance(1000);
    EXPECT_EQ(polls - pollsBefore, 4);
}

}

// The UI toolkit's offscreen platform, whose clock the tests step.
int main(int argc, char** argv)
{
    if (!kivo_ui::useOffscreenPlatform().ok()) {
        return 3;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
