// The control, audio and input streams are not part of this build yet.
// Until each one is, its preparation and release do nothing (they have no
// failure of their own), and its start fails with STAGE_NOT_AVAILABLE so that
// a connection stops there and undoes what it reached. Each block below is
// replaced by the stream's own implementation.

#include "core/connection.h"
#include "core/controlstandins.h"
#include "core/lifecycle.h"
#include "core/platformthreads.h"
#include "core/streamstages.h"

#include <pthread.h>
#include <string.h>

static int streamNotAvailable(const char* stream)
{
    coreLog("The %s stream is not available in this build\n", stream);
    return STAGE_NOT_AVAILABLE;
}

// Audio stream.
void prepareAudioStream(void) {}
int openAudioSocketAndPing(void)
{
    return STAGE_NOT_AVAILABLE;
}
int launchAudioStream(void*, int)
{
    return streamNotAvailable("audio");
}
void haltAudioStream(void) {}
void releaseAudioStream(void) {}

// Control stream.
int prepareControlStream(void)
{
    return 0;
}
int launchControlStream(void)
{
    return streamNotAvailable("control");
}
int haltControlStream(void)
{
    return 0;
}
void releaseControlStream(void) {}

// Complete already; it moves with the control stream's code.
bool decoderSupportsRfi(void)
{
    int capabilities = videoCallbacks.capabilities;
    if (negotiatedVideoFormat & VFMT_MASK_H264) {
        return (capabilities & CAPABILITY_RFI_H264) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_HEVC) {
        return (capabilities & CAPABILITY_RFI_HEVC) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_AV1) {
        return (capabilities & CAPABILITY_RFI_AV1) != 0;
    }
    return false;
}

// Control-stream calls used by the video stream; replaced by the control
// stream. These stand-ins only record the calls (controlstandins.h).
static pthread_mutex_t controlRecordLock = PTHREAD_MUTEX_INITIALIZER;
static CONTROL_CALL_RECORD controlRecord;
static bool recordedHostHdr;

void controlCallRecord(CONTROL_CALL_RECORD* record)
{
    pthread_mutex_lock(&controlRecordLock);
    *record = controlRecord;
    pthread_mutex_unlock(&controlRecordLock);
}

void resetControlCallRecord(void)
{
    pthread_mutex_lock(&controlRecordLock);
    memset(&controlRecord, 0, sizeof(controlRecord));
    pthread_mutex_unlock(&controlRecordLock);
}

void setRecordedHostHdr(bool enabled)
{
    pthread_mutex_lock(&controlRecordLock);
    recordedHostHdr = enabled;
    pthread_mutex_unlock(&controlRecordLock);
}

void reportFrameLoss(uint32_t firstFrame, uint32_t lastFrame)
{
    pthread_mutex_lock(&controlRecordLock);
    if (controlRecord.frameLossReports < CONTROL_RECORD_MAX_RANGES) {
        controlRecord.ranges[controlRecord.frameLossReports] = {firstFrame, lastFrame};
    }
    controlRecord.frameLossReports++;
    pthread_mutex_unlock(&controlRecordLock);
}

void askHostForIdr(void)
{
    pthread_mutex_lock(&controlRecordLock);
    controlRecord.idrRequests++;
    pthread_mutex_unlock(&controlRecordLock);
}

void noteFrameSeen(uint32_t frameNumber)
{
    pthread_mutex_lock(&controlRecordLock);
    controlRecord.framesSeen++;
    controlRecord.lastFrameSeen = frameNumber;
    pthread_mutex_unlock(&controlRecordLock);
}

void noteCompleteFrame(uint32_t frameNumber)
{
    pthread_mutex_lock(&controlRecordLock);
    controlRecord.completeFrames++;
    controlRecord.lastCompleteFrame = frameNumber;
    pthread_mutex_unlock(&controlRecordLock);
}

void queueFrameFecStatus(const FRAME_FEC_STATUS* status)
{
    pthread_mutex_lock(&controlRecordLock);
    controlRecord.fecStatusReports++;
    controlRecord.lastFecStatus = *status;
    pthread_mutex_unlock(&controlRecordLock);
}

bool referenceFrameInvalidationEnabled(void)
{
    return hostSupportsRfi && decoderSupportsRfi();
}

bool hostHdrEnabled(void)
{
    pthread_mutex_lock(&controlRecordLock);
    bool enabled = recordedHostHdr;
    pthread_mutex_unlock(&controlRecordLock);
    return enabled;
}

// Input stream.
void prepareInputStream(void) {}
int launchInputStream(void)
{
    return streamNotAvailable("input");
}
void haltInputStream(void) {}
void releaseInputStream(void) {}
int postMouseDelta(short, short)
{
    return -2;
}
