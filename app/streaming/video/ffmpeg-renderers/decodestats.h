#pragma once

// Per-second video statistics of the decoder. The decoding thread fills most
// fields; the frame pacer adds its rendered and dropped frames and its times
// to the same window through SharedDecodeStats, whose lock keeps the pacer's
// additions apart from the decoder's once-a-second copy and clear.

#include <stdint.h>

#include <mutex>

typedef struct _DECODE_STATS_WINDOW {
    uint32_t framesReceived;
    uint32_t framesDecoded;
    uint32_t framesRendered;
    uint32_t framesExpected;
    uint32_t framesLostInNetwork;
    uint32_t framesDroppedByPacer;
    uint16_t hostLatencyMin;
    uint16_t hostLatencyMax;
    uint32_t hostLatencySum;
    uint32_t hostLatencySamples;
    uint32_t reassemblyMsSum;
    uint32_t decodeMsSum;
    uint32_t queueMsSum;
    uint32_t renderMsSum;
    uint32_t rttMs;
    uint32_t rttVarianceMs;
    float fpsExpected;
    float fpsReceived;
    float fpsDecoded;
    float fpsRendered;
    uint32_t windowStartTick;
} DECODE_STATS_WINDOW;

struct SharedDecodeStats {
    std::mutex lock;
    DECODE_STATS_WINDOW window{};
};

// What the statistics text says besides the counters.
struct StatsTextContext {
    bool hasCodec = false;
    int width = 0;
    int height = 0;
    int videoFormat = 0;
    bool hostHdr = false;
};

// Adds `src` into `dst`; `rtt` and `rttVariance` are the control channel's
// current values (0 without one); frame rates are per second since the
// window start, as of `nowTick` (SDL ms).
void accumulateDecodeStats(const DECODE_STATS_WINDOW& src, DECODE_STATS_WINDOW& dst, uint32_t rtt,
                           uint32_t rttVariance, uint32_t nowTick);

// Writes the statistics text (English or Korean) into `out`, stopping at the
// first segment that does not fit. Rates with a zero denominator read 0.
void formatDecodeStats(const DECODE_STATS_WINDOW& stats, const StatsTextContext& context, char* out, int capacity,
                       bool korean);

// Display name of a video format in the statistics ("H.264", "HEVC 10-bit HDR").
const char* statsCodecName(int videoFormat, bool hostHdr, bool korean);
