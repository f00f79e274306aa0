#pragma once

// The video depacketizer: turns the data packets of each complete frame, as
// the RTP video queue hands them over in sequence order, into one
// VIDEO_FRAME_UNIT for the decoder; tracks lost and corrupt frames and asks
// the host for reference-frame invalidation or an IDR frame. It runs on the
// video receive thread; the decode-unit queue (15 frames) is the only thing
// it shares with the thread that takes the units.

#include "core/videoframeunit.h"

#include <stdbool.h>
#include <stdint.h>

#define DECODE_UNIT_QUEUE_BOUND 15

// Status of a unit flushed out of the queue by an IDR request.
#define DR_FLUSHED (-1000)
// Status a decoder passes to ask for an IDR frame.
#define DR_NEED_IDR (-1)
#define DR_OK 0

// Creates the decode-unit queue and resets the state: waiting for an IDR
// frame, next frame 1. Reads the negotiated format, host version, packet size
// and whether reference-frame invalidation is possible.
void initDepacketizer(void);
// Frees every unit still queued and the frame being assembled.
void destroyDepacketizer(void);

// One data packet: `payload` points at its VIDEO_PACKET_HEADER, `length`
// counts from there. *packetHolder is the packet's allocation (the RTP queue
// layout: shard-sized buffer, then its queue entry); a chunk that takes the
// buffer over sets it to null, otherwise the caller frees it.
void depacketizeRtpPayload(uint8_t* payload, int length, uint64_t arrivedUs, uint64_t presentationUs,
                           uint32_t rtpTimestamp, void** packetHolder);

// The data packets of a complete frame, in sequence order, as the RTP queue
// holds them: first the `stagedCount` entries of its earlier blocks (each
// with its arrival time), then the `blockCount` places of its last block,
// which arrived at `blockArrivedUs`; null places are skipped, and the places
// are emptied. Each packet goes through depacketizeRtpPayload, its payload
// behind its RTP header. A packet buffer no chunk took over is freed.
struct RTP_QUEUE_ENTRY;
void depacketizeRtpFrame(struct RTP_QUEUE_ENTRY* const* staged, int stagedCount, struct RTP_QUEUE_ENTRY** block,
                         int blockCount, uint64_t blockArrivedUs);

// The RTP queue gave up on `frame` (or predicts it will).
void notifyFrameLost(uint32_t frame, bool speculative);

void shutdownFrameUnitQueue(void);

// Pull interface for decoders with CAPABILITY_PULL_RENDERER (and the
// "VideoDec" thread). The handle is the unit again, for finishFrameUnit.
bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit, void** handle);
// Waits for the next unit; false when woken or shut down.
bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit, void** handle);
void wakeFrameUnitTaker(void);
// Gives a unit back: DR_NEED_IDR asks the host for an IDR frame and flushes
// the queue; DR_OK after an IDR unit records that one was decoded. Frees the
// unit's chunks (and the unit unless the decoder takes units directly).
void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status);

// Set when an IDR frame was completed; read by the receive watchdog.
bool receivedSuccessfulVideoFrame(void);
void markSuccessfulVideoFrame(void);
