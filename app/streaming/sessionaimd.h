#pragma once

// The adaptive bitrate's controller: additive increase, multiplicative
// decrease on video loss or a rising round-trip time. One step a second at
// most; the session asks the host for the step's bitrate and the host's
// acknowledgement is what moves the current bitrate.

#include <cstdint>

struct AimdState {
    int increaseStreak = 0;
    int lossStreak = 0;
    uint32_t lastStepTick = 0;
    uint32_t lastDecreaseTick = 0;
    bool hasStepped = false;
    bool hasDecreased = false;
    uint32_t minRttMs = 0;
    uint32_t rttAtDecreaseMs = 0;
    uint32_t rttVarAtDecreaseMs = 0;
    bool decreasedForRtt = false;
    uint32_t rttBaselineMs = 0;
    uint32_t rttBaselineSinceTick = 0;
    bool rttBaselineValid = false;
};

// Video loss since the last step.
struct AimdLoss {
    uint64_t neededPackets = 0;
    uint64_t missingPackets = 0;
    uint64_t unrecoverableFrames = 0;
};

enum AimdReason { AimdNoChange = 0, AimdDecreaseLoss = 1, AimdDecreaseRtt = 2, AimdIncrease = 3 };

struct AimdStep {
    int newKbps = 0;
    int reason = AimdNoChange;
    int lossPercent = 0;
};

// One step on `state`; times are milliseconds of a wrapping 32-bit clock.
AimdStep computeAimdStep(AimdState& state, uint32_t now, const AimdLoss& loss, uint32_t rttMs, uint32_t rttVarMs,
                         int currentKbps, int capKbps);

// The reason byte of the host's bitrate request for a step's reason.
uint8_t aimdReasonByte(int reason);
