/*
 * Computes one bitrate adjustment per call from packet-loss counters and RTT, keeping all memory
 * in the caller's AimdState. Steps are at least one second apart. Clean intervals raise the rate
 * additively after a streak, while loss or RTT growth cuts it by a factor, with hold times after
 * each cut. aimdReasonByte turns a step's reason into a byte.
 */
#include "streaming/sessionaimd.h"

#include <algorithm>

namespace {

constexpr uint32_t kStepSpacingMs = 1000;
constexpr uint32_t kFreshStepMs = 2000;
constexpr uint32_t kStableRttMs = 30000;
constexpr uint32_t kIncreaseHoldMs = 4000;
constexpr uint32_t kDecreaseHoldMs = 1500;
constexpr int kIncreaseStreak = 4;
constexpr int kFloorKbps = 2000;

}

AimdStep computeAimdStep(AimdState& state, uint32_t now, const AimdLoss& loss, uint32_t rttMs, uint32_t rttVarMs,
                         int currentKbps, int capKbps)
{
    AimdStep step;
    step.newKbps = currentKbps;
    if (loss.neededPackets > 0) {
        // Loss is rounded up, so 1 missing packet out of 1000 gives 1%, and it is capped at 100.
        const uint64_t percent = (loss.missingPackets * 100 + loss.neededPackets - 1) / loss.neededPackets;
        step.lossPercent = (int)std::min<uint64_t>(percent, 100);
    }
    // The loss percent is reported even when no step can be taken.
    if (currentKbps <= 0 || capKbps <= 0) {
        return step;
    }

    bool fresh = true;
    if (state.hasStepped) {
        // Unsigned subtraction keeps the gap right across tick wraparound. A gap over 2 s makes
        // the sample stale.
        const uint32_t since = now - state.lastStepTick;
        if (since < kStepSpacingMs) {
            return step;
        }
        fresh = since <= kFreshStepMs;
    }
    state.lastStepTick = now;
    state.hasStepped = true;

    if (rttMs != 0 && (state.minRttMs == 0 || rttMs < state.minRttMs)) {
        state.minRttMs = rttMs;
    }

    // The RTT baseline is kept only through stale-free, loss-free samples with RTT variance of 10
    // ms or less.
    if (!fresh || rttMs == 0 || loss.neededPackets == 0 || loss.missingPackets != 0 || loss.unrecoverableFrames != 0 ||
        rttVarMs > 10) {
        state.rttBaselineValid = false;
    }
    else {
        const uint32_t d = rttMs > state.rttBaselineMs ? rttMs - state.rttBaselineMs : state.rttBaselineMs - rttMs;
        // The baseline restarts when RTT moves by more than 5% or 5 ms; for a 200 ms baseline that
        // is 10 ms. After 30 s of stability, a minimum RTT below it is raised.
        if (!state.rttBaselineValid || d > std::max<uint32_t>(state.rttBaselineMs / 20, 5)) {
            state.rttBaselineMs = rttMs;
            state.rttBaselineSinceTick = now;
            state.rttBaselineValid = true;
        }
        else if (now - state.rttBaselineSinceTick >= kStableRttMs && rttMs > state.minRttMs) {
            state.minRttMs = std::min(state.rttBaselineMs, rttMs);
        }
    }

    const uint32_t excess = rttMs > state.minRttMs ? rttMs - state.minRttMs : 0;
    // For example, a 40 ms minimum gives a 20 ms allowance, so an RTT above 60 ms, or variance
    // above 30, counts as high.
    const bool rttHigh = excess > std::max<uint32_t>(state.minRttMs / 10, 20) || rttVarMs > 30;
    if (!rttHigh) {
        state.decreasedForRtt = false;
    }

    // Loss must reach 2% on two steps in a row to count; the streak saturates at 2.
    state.lossStreak = step.lossPercent >= 2 ? std::min(state.lossStreak + 1, 2) : 0;

    const bool decreaseForLoss = loss.unrecoverableFrames > 0 || state.lossStreak == 2;
    if (!decreaseForLoss && !rttHigh) {
        if (loss.neededPackets == 0 || loss.missingPackets != 0) {
            state.increaseStreak = 0;
            return step;
        }
        state.increaseStreak = std::min(state.increaseStreak + 1, kIncreaseStreak);
        if (state.increaseStreak < kIncreaseStreak) {
            return step;
        }
        if (state.hasDecreased && now - state.lastDecreaseTick < kIncreaseHoldMs) {
            return step;
        }
        // For example, 10000 kbps adds 500, 3000 kbps adds 250 and 20000 kbps adds 750, never
        // going past the cap.
        const int increment = std::clamp(currentKbps / 20, 250, 750);
        const int target = std::min(currentKbps + increment, capKbps);
        if (target != currentKbps) {
            step.newKbps = target;
            step.reason = AimdIncrease;
        }
        state.increaseStreak = 0;
        return step;
    }

    state.increaseStreak = 0;
    if (state.hasDecreased && now - state.lastDecreaseTick < kDecreaseHoldMs) {
        return step;
    }
    // A further RTT-only cut is skipped unless RTT has grown by more than 10 ms or its variance by
    // more than 5 ms since the last RTT cut.
    if (!decreaseForLoss && state.decreasedForRtt && rttMs <= state.rttAtDecreaseMs + 10 &&
        rttVarMs <= state.rttVarAtDecreaseMs + 5) {
        return step;
    }
    int factor = 85;
    if (excess > 100 || (loss.unrecoverableFrames > 0 && step.lossPercent >= 10)) {
        factor = 50;
    }
    else if (loss.unrecoverableFrames > 0) {
        factor = 80;
    }
    else if (rttHigh) {
        factor = 75;
    }
    // For example, 10000 kbps at 85% gives 8500. The result never drops below 2000 (or the cap, if
    // that is lower) and never rises above the current rate.
    const int target = (int)((int64_t)currentKbps * factor / 100);
    const int floor = std::min(capKbps, kFloorKbps);
    int next = capKbps < target ? capKbps : std::max(target, floor);
    next = std::min(next, currentKbps);
    if (next == currentKbps) {
        return step;
    }
    step.newKbps = next;
    step.reason = decreaseForLoss ? AimdDecreaseLoss : AimdDecreaseRtt;
    state.hasDecreased = true;
    state.lastDecreaseTick = now;
    if (rttHigh) {
        state.decreasedForRtt = true;
        state.rttAtDecreaseMs = rttMs;
        state.rttVarAtDecreaseMs = rttVarMs;
    }
    return step;
}

// An RTT decrease shares byte 0 with every other reason.
uint8_t aimdReasonByte(int reason)
{
    switch (reason) {
    case AimdDecreaseLoss:
        return 1;
    case AimdIncrease:
        return 2;
    default:
        return 0;
    }
}
