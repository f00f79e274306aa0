/*
 * Records the control-stream calls of the video path once a test has opened the tap. tapOpen is
 * read without the lock as a fast path, so each tap function returns false at once while the tap
 * is closed. Once the tap is open, each function updates the shared record under recordLock and
 * returns true. controlCallRecord copies the whole record under the same lock.
 */
#include "core/controlcalltap.h"

#include <atomic>
#include <mutex>
#include <string.h>

namespace {

std::atomic<bool> tapOpen{false};
std::mutex recordLock;
CONTROL_CALL_RECORD record;
bool recordedHostHdr;

} // namespace

void controlCallRecord(CONTROL_CALL_RECORD* out)
{
    std::lock_guard<std::mutex> guard(recordLock);
    *out = record;
}

void resetControlCallRecord(void)
{
    std::lock_guard<std::mutex> guard(recordLock);
    // recordedHostHdr is not part of the record and keeps its value across resets.
    memset(&record, 0, sizeof(record));
    tapOpen = true;
}

void setRecordedHostHdr(bool enabled)
{
    std::lock_guard<std::mutex> guard(recordLock);
    recordedHostHdr = enabled;
}

bool controlCallTapped(void)
{
    return tapOpen.load(std::memory_order_relaxed);
}

bool tapFrameLoss(uint32_t firstFrame, uint32_t lastFrame)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    // Past 256 ranges only the count grows, so frameLossReports can exceed the number of stored
    // ranges.
    if (record.frameLossReports < CONTROL_RECORD_MAX_RANGES) {
        record.ranges[record.frameLossReports] = {firstFrame, lastFrame};
    }
    record.frameLossReports++;
    return true;
}

bool tapIdrRequest(void)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    record.idrRequests++;
    return true;
}

bool tapFrameSeen(uint32_t frameNumber)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    record.framesSeen++;
    record.lastFrameSeen = frameNumber;
    return true;
}

bool tapCompleteFrame(uint32_t frameNumber)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    record.completeFrames++;
    record.lastCompleteFrame = frameNumber;
    return true;
}

bool tapFecStatus(const FRAME_FEC_STATUS* status)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    record.fecStatusReports++;
    record.lastFecStatus = *status;
    return true;
}

bool tapHostHdr(bool* enabled)
{
    if (!controlCallTapped()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(recordLock);
    *enabled = recordedHostHdr;
    return true;
}
