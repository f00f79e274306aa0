#pragma once

// What the stand-ins of the control-stream calls made by the video stream
// recorded (see the marked block in streamstages_pending.cpp). They go away
// with the stand-ins when the control stream replaces them.

#include "core/rtpvideoqueue.h"

#include <stdbool.h>
#include <stdint.h>

#define CONTROL_RECORD_MAX_RANGES 256

typedef struct FRAME_LOSS_RANGE {
    uint32_t firstFrame;
    uint32_t lastFrame;
} FRAME_LOSS_RANGE;

typedef struct CONTROL_CALL_RECORD {
    int idrRequests;
    int frameLossReports;          // all reportFrameLoss calls
    FRAME_LOSS_RANGE ranges[CONTROL_RECORD_MAX_RANGES];   // the first ones, in order
    int framesSeen;
    uint32_t lastFrameSeen;
    int completeFrames;
    uint32_t lastCompleteFrame;
    int fecStatusReports;
    FRAME_FEC_STATUS lastFecStatus;
} CONTROL_CALL_RECORD;

// A consistent copy of the record; safe from any thread.
void controlCallRecord(CONTROL_CALL_RECORD* record);
void resetControlCallRecord(void);
// What hostHdrEnabled answers.
void setRecordedHostHdr(bool enabled);
