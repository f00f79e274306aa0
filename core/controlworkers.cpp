// The control stream's worker threads and the video path's reports:
// reference-frame invalidation and key-frame requests ("InvRefFrames",
// "ReqIdrFrame"), loss statistics, the periodic ping and frame FEC status
// ("LossStats"), and the connection-quality window.

#include "core/connection.h"
#include "core/controlcalltap.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>

// Runs the control stream's worker threads and takes the video path's reports. Lost frame runs are
// queued as ranges for "InvRefFrames", which merges everything queued into one invalidation, or
// they become a key-frame request that wakes "ReqIdrFrame" through ctl.idrEvent. "LossStats"
// either forwards queued FEC records and sends a ping, then sleeps 100 ms, or sends a
// loss-statistics message and sleeps 50 ms. noteFrameSeen and noteCompleteFrame count frames over
// 3-second windows and tell the listener when link quality changes. A failed send schedules
// connection termination with controlFailureCode, and each report entry defers first to its tap.
#define LOSS_STATS_INTERVAL_MS 50
#define PERIODIC_PING_INTERVAL_MS 100
// Without a dedicated IDR type, a key-frame request invalidates this many frames back from the
// last one seen.
#define IDR_FALLBACK_FRAMES 32

#define QUALITY_WINDOW_MS 3000
// The thresholds are loss percentages. Quality turns poor at 30 or more in one window, or at 15 or
// more in two windows running; it turns good again at 5 or less.
#define QUALITY_POOR_AT_ONCE 30
#define QUALITY_POOR_TWICE 15
#define QUALITY_GOOD_AGAIN 5

static uint64_t defaultClock(void)
{
    return qpcMillis();
}
// setControlStreamClock swaps the clock that noteFrameSeen reads; passing null restores qpcMillis.
static ControlClockFn controlClock = defaultClock;

void setControlStreamClock(ControlClockFn clock)
{
    controlClock = clock != nullptr ? clock : defaultClock;
}

// ---------------------------------------------------------------------------
// Reference-frame invalidation and key frames.

bool decoderSupportsRfi(void)
{
    // The first codec bit set in negotiatedVideoFormat decides, checked in the order H.264, HEVC,
    // AV1. A format with none of these bits gives false.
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

bool referenceFrameInvalidationEnabled(void)
{
    return hostSupportsRfi && decoderSupportsRfi();
}

static void dropQueuedRanges(void)
{
    // The flush hands back the whole chain, and each entry is freed through its data because the
    // entry is embedded in it.
    BLOCKING_QUEUE_ENTRY* entry = blockingQueueFlush(&ctl.rfiQueue);
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

void askHostForIdr(void)
{
    // The request itself is sent on the ReqIdrFrame thread, so several calls before that thread
    // wakes yield a single request.
    if (tapIdrRequest() || !ctl.prepared) {
        return;
    }
    dropQueuedRanges();
    setEvent(&ctl.idrEvent);
}

void reportFrameLoss(uint32_t firstFrame, uint32_t lastFrame)
{
    if (tapFrameLoss(firstFrame, lastFrame) || !ctl.prepared) {
        return;
    }
    // The code falls back to a key-frame request when invalidation is off, when the allocation
    // fails, or when the queue refuses the put.
    if (referenceFrameInvalidationEnabled()) {
        CONTROL_RFI_RANGE* range = (CONTROL_RFI_RANGE*)malloc(sizeof(CONTROL_RFI_RANGE));
        if (range != nullptr) {
            range->firstFrame = firstFrame;
            range->lastFrame = lastFrame;
            if (blockingQueuePut(&ctl.rfiQueue, range, &range->entry) == QUEUE_OK) {
                return;
            }
            coreLog("RFI range list reached maximum size limit\n");
            free(range);
        }
    }
    askHostForIdr();
}

// Role 2 for frames first..last: TCP waits for the host's reply, reliable UDP
// goes on the urgent channel.
static bool sendInvalidation(uint64_t first, uint64_t last)
{
    uint8_t payload[24];
    // Two 64-bit little-endian frame numbers followed by a zero, 24 bytes in all.
    ctrlPut64le(payload, first);
    ctrlPut64le(payload + 8, last);
    ctrlPut64le(payload + 16, 0);
    return exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_INVALIDATE_REFS], sizeof(payload), payload,
                                CTRL_CHANNEL_URGENT, RUDP_PACKET_FLAG_RELIABLE, false);
}

void invRefFramesThread(void*)
{
    for (;;) {
        void* data;
        if (blockingQueueTake(&ctl.rfiQueue, &data) != QUEUE_OK) {
            return;
        }
        CONTROL_RFI_RANGE* range = (CONTROL_RFI_RANGE*)data;
        uint32_t first = range->firstFrame;
        uint32_t last = range->lastFrame;
        free(range);
        // Every further queued range is merged into one request, from the first range's first
        // frame to the last range's last frame. For example, ranges 10-12 and 15-16 become 10-16,
        // so frames 13 and 14 are included too.
        while (blockingQueueTryTake(&ctl.rfiQueue, &data) == QUEUE_OK) {
            last = ((CONTROL_RFI_RANGE*)data)->lastFrame;
            free(data);
        }
        if (sendInvalidation(first, last)) {
            coreLog("Invalidate reference frame request sent (%d to %d)\n", (int)first, (int)last);
        } else {
            int code = controlFailureCode();
            coreLog("Request Invaldiate Reference Frames: Transaction failed: %d\n", lastSocketError());
            // A failed invalidation ends the connection instead of being retried.
            scheduleConnectionTermination(code);
        }
    }
}

void requestIdrFrame(void)
{
    bool ok;
    if (ctl.dedicatedIdr) {
        // Sends the first 2 bytes of the zeroed start A payload as the request body.
        ok = exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_IDR_REQUEST], 2, ctl.startAPayload,
                                  CTRL_CHANNEL_URGENT, RUDP_PACKET_FLAG_RELIABLE, false);
    } else {
        uint32_t last = ctl.lastSeenFrame;
        // For example, lastSeenFrame 100 gives frames 68-100, while 20 gives 0-20, so the
        // subtraction never wraps.
        uint32_t first = last < IDR_FALLBACK_FRAMES ? 0 : last - IDR_FALLBACK_FRAMES;
        ok = sendInvalidation(first, last);
    }
    if (ok) {
        coreLog("IDR frame request sent\n");
    } else {
        int code = controlFailureCode();
        coreLog("Request IDR Frame: Transaction failed: %d\n", lastSocketError());
        scheduleConnectionTermination(code);
    }
}

void reqIdrFrameThread(void*)
{
    for (;;) {
        waitForEvent(&ctl.idrEvent);
        // Cleared right after waking, so a set that arrives during the request triggers one more
        // round. Halt and unwind set the event, and the stopping check then ends the loop.
        clearEvent(&ctl.idrEvent);
        if (ctl.stopping || isThreadInterrupted(&ctl.reqIdrThread)) {
            return;
        }
        // Ranges queued since the wake are dropped before the key-frame request goes out.
        dropQueuedRanges();
        requestIdrFrame();
    }
}

// ---------------------------------------------------------------------------
// Loss statistics, periodic ping and frame FEC status.

void queueFrameFecStatus(const FRAME_FEC_STATUS* status)
{
    if (status != nullptr && tapFecStatus(status)) {
        return;
    }
    // The null check sits here as well as before the tap, so a null status is always ignored.
    // Non-Sunshine hosts drop the record silently.
    if (!ctl.prepared || !ctl.sunshine || status == nullptr) {
        return;
    }
    CONTROL_FEC_RECORD* record = (CONTROL_FEC_RECORD*)malloc(sizeof(CONTROL_FEC_RECORD));
    if (record == nullptr) {
        return;
    }
    memcpy(&record->status, status, sizeof(FRAME_FEC_STATUS));
    // When the queue is full, the record is simply dropped.
    if (blockingQueuePut(&ctl.fecQueue, record, &record->entry) != QUEUE_OK) {
        free(record);
    }
}

static void lossStatsFailed(void)
{
    int code = controlFailureCode();
    coreLog("Loss Stats: Transaction failed: %d\n", lastSocketError());
    scheduleConnectionTermination(code);
}

static void periodicPingLoop(void)
{
    uint8_t payload[8] = {0};
    ctrlPut16le(payload, 4);
    while (!isThreadInterrupted(&ctl.lossStatsThread)) {
        // FEC records are forwarded only to Sunshine hosts over reliable UDP; on TCP they stay
        // queued until release frees them.
        if (ctl.sunshine && !ctl.useTcp) {
            void* data;
            while (blockingQueueTryTake(&ctl.fecQueue, &data) == QUEUE_OK) {
                CONTROL_FEC_RECORD* record = (CONTROL_FEC_RECORD*)data;
                // moreData stays true while records remain, and the last record of a batch goes
                // out with moreData false.
                bool more = blockingQueueSize(&ctl.fecQueue) > 0;
                bool ok = writeControlEnet(CTRL_TYPE_FRAME_FEC_STATUS, sizeof(FRAME_FEC_STATUS), &record->status,
                                           CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_UNSEQUENCED, more);
                free(record);
                if (!ok) {
                    int code = controlFailureCode();
                    coreLog("Loss Stats: Sending frame FEC status message failed: %d\n", lastSocketError());
                    scheduleConnectionTermination(code);
                    return;
                }
            }
        }
        bool ok = ctl.useTcp ? writeControlTcp(CTRL_TYPE_PERIODIC_PING, sizeof(payload), payload)
                             : writeControlEnet(CTRL_TYPE_PERIODIC_PING, sizeof(payload), payload,
                                                CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_RELIABLE, false);
        if (!ok) {
            lossStatsFailed();
            return;
        }
        sleepMsInterruptible(&ctl.lossStatsThread, PERIODIC_PING_INTERVAL_MS);
    }
}

static void lossStatsLoop(void)
{
    // The length comes from the role table, so it covers every generation.
    int length = ctl.payloadLengths[CTRL_ROLE_LOSS_STATS];
    uint8_t* payload = (uint8_t*)malloc(length);
    if (payload == nullptr) {
        coreLog("Loss Stats: malloc() failed\n");
        scheduleConnectionTermination(-1);
        return;
    }
    while (!isThreadInterrupted(&ctl.lossStatsThread)) {
        // The fields are rewritten each round, and only the last good frame at offset 12 changes
        // between rounds.
        memset(payload, 0, length);
        ctrlPut32le(payload, 0);
        ctrlPut32le(payload + 4, 50);
        ctrlPut32le(payload + 8, 1000);
        ctrlPut64le(payload + 12, ctl.lastGoodFrame);
        ctrlPut32le(payload + 20, 0);
        ctrlPut32le(payload + 24, 0);
        ctrlPut32le(payload + 28, 0x14);
        uint16_t type = (uint16_t)ctl.types[CTRL_ROLE_LOSS_STATS];
        bool ok = ctl.useTcp ? writeControlTcp(type, (uint16_t)length, payload)
                             : writeControlEnet(type, (uint16_t)length, payload, CTRL_CHANNEL_GENERAL, 0, false);
        if (!ok) {
            lossStatsFailed();
            break;
        }
        sleepMsInterruptible(&ctl.lossStatsThread, LOSS_STATS_INTERVAL_MS);
    }
    free(payload);
}

void lossStatsThread(void*)
{
    // The loop is chosen once, from the periodicPing flag set at prepare.
    if (ctl.periodicPing) {
        periodicPingLoop();
    } else {
        lossStatsLoop();
    }
}

// ---------------------------------------------------------------------------
// Connection quality.

void noteFrameSeen(uint32_t frameNumber)
{
    if (tapFrameSeen(frameNumber)) {
        return;
    }
    uint64_t now = controlClock();
    // A lastSeenFrame of 0 means no frame has been seen yet, so the first frame only starts the
    // clock.
    if (ctl.lastSeenFrame == 0) {
        ctl.firstFrameTime = now;
    } else if (now - ctl.firstFrameTime >= QUALITY_WINDOW_MS) {
        // windowStart begins at 0, so the first frame counted closes an empty window, and that
        // reset discards any good frames counted earlier.
        if (now - ctl.windowStart >= QUALITY_WINDOW_MS) {
            if (ctl.windowTotalFrames != 0) {
                // Integer division truncates the good share, so the loss rounds up. For example,
                // 85 good of 100 gives 15, and 1 good of 3 gives 100 - 33 = 67.
                int loss = 100 - (int)((uint64_t)ctl.windowGoodFrames * 100 / ctl.windowTotalFrames);
                if (ctl.linkQuality == LINK_QUALITY_POOR && loss <= QUALITY_GOOD_AGAIN) {
                    listenerCallbacks.linkQualityChanged(LINK_QUALITY_GOOD);
                    ctl.linkQuality = LINK_QUALITY_GOOD;
                } else if (ctl.linkQuality == LINK_QUALITY_GOOD &&
                           (loss >= QUALITY_POOR_AT_ONCE ||
                            (loss >= QUALITY_POOR_TWICE && ctl.previousWindowLoss >= QUALITY_POOR_TWICE))) {
                    listenerCallbacks.linkQualityChanged(LINK_QUALITY_POOR);
                    ctl.linkQuality = LINK_QUALITY_POOR;
                }
                // Updated only for a window that held frames, so an empty window does not break a
                // run of two lossy windows.
                ctl.previousWindowLoss = loss;
            }
            ctl.windowStart = now;
            ctl.windowGoodFrames = 0;
            ctl.windowTotalFrames = 0;
        }
        // Counts the advance in frame number, so skipped numbers count as lost frames; for
        // example, going from 100 to 105 adds 5. The frame that closes a window is counted in the
        // new one.
        ctl.windowTotalFrames += frameNumber - ctl.lastSeenFrame;
    }
    ctl.lastSeenFrame = frameNumber;
}

void noteCompleteFrame(uint32_t frameNumber)
{
    if (tapCompleteFrame(frameNumber)) {
        return;
    }
    ctl.lastGoodFrame = frameNumber;
    // Counted even before the windows start; the first window reset in noteFrameSeen discards
    // those counts.
    ctl.windowGoodFrames++;
}

