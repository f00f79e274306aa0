// The adaptive bitrate's controller step by step: loss and round-trip
// decreases, the floor and the cap, the increase rules and the spacing.

#include "streaming/sessionaimd.h"

#include <gtest/gtest.h>

namespace {

AimdLoss clean()
{
    return {1000, 0, 0};
}

AimdLoss lossy(uint64_t missing, uint64_t needed, uint64_t unrecoverable = 0)
{
    return {needed, missing, unrecoverable};
}

}

TEST(AimdStepTest, LossPercentRoundsUpAndDecreasesOnTheSecondLossyStep)
{
    AimdState state;
    AimdStep first = computeAimdStep(state, 1000, lossy(3, 200), 20, 1, 10000, 20000);
    EXPECT_EQ(first.lossPercent, 2);
    EXPECT_EQ(first.reason, AimdNoChange);
    EXPECT_EQ(first.newKbps, 10000);

    AimdStep second = computeAimdStep(state, 2000, lossy(3, 200), 20, 1, 10000, 20000);
    EXPECT_EQ(second.reason, AimdDecreaseLoss);
    EXPECT_EQ(second.newKbps, 8500);
    EXPECT_EQ(aimdReasonByte(second.reason), 1);

    // Loss above 100 % of what was needed is reported as 100.
    AimdState other;
    EXPECT_EQ(computeAimdStep(other, 1000, lossy(500, 200), 20, 1, 10000, 20000).lossPercent, 100);
}

TEST(AimdStepTest, UnrecoverableFrameFactors)
{
    struct Case {
        uint64_t missing;
        uint64_t needed;
        int expected;
    };
    const Case cases[] = {
        {24, 200, 5000}, // 12 %: halved
        {10, 200, 8000}, // 5 %: 80 %
        {0, 200, 8000},  // no packet loss, still a lost frame
    };
    for (const Case& c : cases) {
        AimdState state;
        const AimdStep step = computeAimdStep(state, 1000, lossy(c.missing, c.needed, 1), 20, 1, 10000, 20000);
        EXPECT_EQ(step.reason, AimdDecreaseLoss) << c.missing;
        EXPECT_EQ(step.newKbps, c.expected) << c.missing;
    }
}

TEST(AimdStepTest, DecreaseFloorAndCap)
{
    struct Case {
        int current;
        int cap;
        int expectedKbps;
        int expectedReason;
    };
    const Case cases[] = {
        {2200, 20000, 2000, AimdDecreaseLoss}, // 80 % would be 1760: floor 2000
        {2000, 20000, 2000, AimdNoChange},     // at the floor: not lowered
        {1500, 20000, 1500, AimdNoChange},     // below the floor: not lowered
        {1500, 1000, 1000, AimdDecreaseLoss},  // a cap below the target wins
        {10000, 6000, 6000, AimdDecreaseLoss}, // cap 6000 < target 8000
    };
    for (const Case& c : cases) {
        AimdState state;
        const AimdStep step = computeAimdStep(state, 1000, lossy(0, 200, 1), 20, 1, c.current, c.cap);
        EXPECT_EQ(step.newKbps, c.expectedKbps) << c.current << " " << c.cap;
        EXPECT_EQ(step.reason, c.expectedReason) << c.current << " " << c.cap;
        EXPECT_LE(step.newKbps, c.current);
    }
}

TEST(AimdStepTest, IncreaseAfterFourCleanStepsByAStepOfTheCurrentRate)
{
    struct Case {
        int current;
        int cap;
        int expected;
    };
    const Case cases[] = {
        {8000, 50000, 8400},
        {3000, 50000, 3250},
        {20000, 50000, 20750},
        {8000, 8100, 8100},
        {8000, 8000, 8000},
    };
    for (const Case& c : cases) {
        AimdState state;
        uint32_t now = 1000;
        for (int i = 0; i < 3; i++, now += 1000) {
            EXPECT_EQ(computeAimdStep(state, now, clean(), 20, 1, c.current, c.cap).reason, AimdNoChange);
        }
        const AimdStep step = computeAimdStep(state, now, clean(), 20, 1, c.current, c.cap);
        EXPECT_EQ(step.newKbps, c.expected) << c.current;
        EXPECT_EQ(step.reason, c.expected != c.current ? AimdIncrease : AimdNoChange) << c.current;
        if (step.reason == AimdIncrease) {
            EXPECT_EQ(aimdReasonByte(step.reason), 2);
        }
    }
}

TEST(AimdStepTest, IncreaseNeedsFourCleanStepsAfterADecrease)
{
    AimdState state;
    ASSERT_EQ(computeAimdStep(state, 1000, lossy(0, 200, 1), 20, 1, 10000, 20000).reason, AimdDecreaseLoss);
    uint32_t now = 2000;
    for (int i = 0; i < 3; i++, now += 1000) {
        EXPECT_EQ(computeAimdStep(state, now, clean(), 20, 1, 8000, 20000).reason, AimdNoChange);
    }
    // A step with missing packets starts the count again.
    EXPECT_EQ(computeAimdStep(state, now, lossy(1, 1000), 20, 1, 8000, 20000).reason, AimdNoChange);
    now += 1000;
    for (int i = 0; i < 3; i++, now += 1000) {
        EXPECT_EQ(computeAimdStep(state, now, clean(), 20, 1, 8000, 20000).reason, AimdNoChange);
    }
    const AimdStep step = computeAimdStep(state, now, clean(), 20, 1, 8000, 20000);
    EXPECT_EQ(step.reason, AimdIncrease);
    EXPECT_EQ(step.newKbps, 8400);
}

TEST(AimdStepTest, StepsCloserThanASecondAreSkipped)
{
    AimdState state;
    computeAimdStep(state, 1000, lossy(0, 200, 1), 20, 1, 10000, 20000);
    const AimdState before = state;
    const AimdStep skipped = computeAimdStep(state, 1999, lossy(0, 200, 1), 20, 1, 8000, 20000);
    EXPECT_EQ(skipped.reason, AimdNoChange);
    EXPECT_EQ(state.lastStepTick, before.lastStepTick);
    // Wrapping clock: 1000 ms across the wrap is a full second.
    AimdState wrap;
    computeAimdStep(wrap, 0xFFFFFF00u, clean(), 20, 1, 10000, 20000);
    computeAimdStep(wrap, 0xFFFFFF00u + 1000u, clean(), 20, 1, 10000, 20000);
    EXPECT_EQ(wrap.lastStepTick, 0xFFFFFF00u + 1000u);
}

TEST(AimdStepTest, RttDecreaseAndItsRepeatGuard)
{
    AimdState state;
    computeAimdStep(state, 1000, clean(), 20, 1, 10000, 20000);
    // 60 ms against a 20 ms minimum: high, 75 %.
    AimdStep step = computeAimdStep(state, 2000, clean(), 60, 1, 10000, 20000);
    EXPECT_EQ(step.reason, AimdDecreaseRtt);
    EXPECT_EQ(step.newKbps, 7500);
    EXPECT_EQ(aimdReasonByte(step.reason), 0);
    // The same RTT again, after the decrease hold: not lowered a second time.
    step = computeAimdStep(state, 4000, clean(), 62, 1, 7500, 20000);
    EXPECT_EQ(step.reason, AimdNoChange);
    // A much higher RTT lowers again; an excess over 100 ms halves.
    step = computeAimdStep(state, 6000, clean(), 130, 1, 7500, 20000);
    EXPECT_EQ(step.reason, AimdDecreaseRtt);
    EXPECT_EQ(step.newKbps, 3750);
}

TEST(AimdStepTest, StableHigherRttBecomesTheMinimumAfterThirtySeconds)
{
    AimdState state;
    computeAimdStep(state, 1000, clean(), 20, 1, 50000, 100000);
    EXPECT_EQ(state.minRttMs, 20u);
    uint32_t now = 2000;
    int rttDecreases = 0;
    // 60 ms for more than 30 s: high until the minimum follows it.
    for (; now <= 40000; now += 1000) {
        const AimdStep step = computeAimdStep(state, now, clean(), 60, 1, 50000, 100000);
        if (step.reason == AimdDecreaseRtt) {
            rttDecreases++;
        }
    }
    EXPECT_GE(rttDecreases, 1);
    EXPECT_EQ(state.minRttMs, 60u);
    EXPECT_FALSE(state.decreasedForRtt);
    // Clean steps at 60 ms now count towards an increase.
    bool increased = false;
    for (int i = 0; i < 4; i++, now += 1000) {
        increased = increased || computeAimdStep(state, now, clean(), 60, 1, 50000, 100000).reason == AimdIncrease;
    }
    EXPECT_TRUE(increased);
}

TEST(AimdStepTest, NothingWithoutABitrateOrCap)
{
    AimdState state;
    EXPECT_EQ(computeAimdStep(state, 1000, lossy(0, 200, 1), 20, 1, 0, 20000).reason, AimdNoChange);
    EXPECT_EQ(computeAimdStep(state, 2000, lossy(0, 200, 1), 20, 1, 10000, 0).reason, AimdNoChange);
    EXPECT_FALSE(state.hasStepped);
}
