#pragma once

// A tap in front of the control-stream calls that the video stream and its
// RTP queue make, for the video tests: once a test has reset the record,
// those calls are recorded here instead of reaching the control stream, and
// hostHdrEnabled answers what the test set. Nothing opens the tap in the
// product.

#include "core/controlstream.h"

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
// Clears the record and opens the tap (for the rest of the process).
void resetControlCallRecord(void);
// What hostHdrEnabled answers while the tap is open.
void setRecordedHostHdr(bool enabled);

// For the control stream's own functions: true when the call was recorded
// and must go no further.
bool controlCallTapped(void);
bool tapFrameLoss(uint32_t firstFrame, uint32_t lastFrame);
bool tapIdrRequest(void);
bool tapFrameSeen(uint32_t frameNumber);
bool tapCompleteFrame(uint32_t frameNumber);
bool tapFecStatus(const FRAME_FEC_STATUS* status);
bool tapHostHdr(bool* enabled);
