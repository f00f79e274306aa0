#pragma once

// What the video decoder needs of the streaming core and of the session that
// runs it: the decode-unit queue, IDR requests, the core's clock, the host's
// HDR state and the control channel's round-trip time, plus the session's
// note that video arrives. The session hands the decoder the real link; tests
// hand it a fake core.

#include "core/corerecords.h"
#include "core/videoframeunit.h"

#include <stdint.h>

class IVideoCoreLink {
public:
    virtual ~IVideoCoreLink() = default;

    // Blocks until a complete frame unit is queued; false when woken by
    // wakeFrameUnitTaker or when the queue shut down.
    virtual bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit) = 0;
    // The oldest queued unit without waiting; false when none.
    virtual bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit) = 0;
    // Frees a taken unit; status -1 makes the core ask the host for an IDR frame.
    virtual void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status) = 0;
    virtual void wakeFrameUnitTaker() = 0;
    virtual void askHostForIdr() = 0;
    // Microseconds of the clock of the units' arrival and queue times.
    virtual uint64_t monotonicMicros() = 0;
    virtual bool hostHdrEnabled() = 0;
    virtual bool copyHostHdrInfo(HOST_HDR_INFO* info) = 0;
    virtual bool controlChannelRtt(uint32_t* rttMs, uint32_t* varianceMs) = 0;
    // The session's note that video is arriving (for its video recovery).
    virtual void noteFrameReceived() {}
};
