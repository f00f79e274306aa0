#pragma once

// One complete video frame as the depacketizer hands it to the decoder of the
// stream session: pushed through the video sink's submitDecodeUnit, or pulled
// from the decode-unit queue and given back with finishFrameUnit. The
// depacketizer allocates a unit and its chunks; finishFrameUnit frees them.

#include <stdint.h>

#include "core/blockingqueue.h"

// What a chunk's bytes are.
#define FRAME_CHUNK_PICTURE_DATA 0
#define FRAME_CHUNK_SPS 1
#define FRAME_CHUNK_PPS 2
#define FRAME_CHUNK_VPS 3

typedef struct FRAME_CHUNK {
    struct FRAME_CHUNK* next;
    // Annex B bytes including their start code.
    uint8_t* data;
    int length;
    int chunkType;
    // What freeing the chunk releases, a buffer of the packet buffer store:
    // either the chunk record itself with a copy of its bytes behind it, or
    // the received packet buffer it points into (whose queue-entry storage
    // this record reuses).
    void* allocation;
} FRAME_CHUNK;

typedef struct VIDEO_FRAME_UNIT {
    uint32_t frameNumber;
    // 1 for an IDR frame, 0 otherwise.
    int frameType;
    // Host processing delay in 0.1 ms units; 0 when the host sent none.
    uint16_t hostProcessingDelay;
    // Monotonic microseconds: the first packet of the frame arrived.
    uint64_t arrivedUs;
    // Monotonic microseconds: the unit was completed and queued.
    uint64_t queuedUs;
    // Microseconds: the RTP timestamp times 1000 / 90, or the arrival time
    // relative to the first frame when the host sends no timestamp.
    uint64_t presentationTime;
    uint32_t rtpTimestamp;
    // Sum of the chunk lengths.
    int totalLength;
    FRAME_CHUNK* chunkList;
    uint8_t hdrEnabled;
    uint8_t colorspace;
    // Links the unit into the decode-unit queue.
    BLOCKING_QUEUE_ENTRY entry;
} VIDEO_FRAME_UNIT;
