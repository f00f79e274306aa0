#pragma once

// The control stream: the message channel between the client and the host
// for the life of one stream connection. Hosts of generation 3 and 4 get a
// TCP connection to port 47995; later hosts one reliable-UDP connection to
// the negotiated control port (encrypted from 7.1.431 on). The stage
// operations are declared in streamstages.h; this header holds what the
// other streams and the session call.
//
// Threads: the stage operations run on the connection thread; the reports of
// the video path on the video threads; the queries, key-frame requests and
// product senders on any thread. Listener slots are called on "ControlRecv"
// (product messages) and "CtrlAsyncCb" (controller feedback, HDR changes).

#include "core/corerecords.h"

#include <stdbool.h>
#include <stdint.h>

// End-of-stream codes the host's termination reasons map to.
#define TERM_HOST_ENDED_EARLY (-102)
#define TERM_HOST_REASON_E9302 (-103)
#define TERM_HOST_REASON_E9403 (-104)

// Per-frame FEC outcome the RTP video queue fills; forwarded byte for byte
// (multi-byte fields big-endian) to Sunshine-protocol hosts.
#pragma pack(push, 1)
typedef struct FRAME_FEC_STATUS {
    uint32_t frameIndex;
    uint16_t highestReceivedSequenceNumber;
    uint16_t nextContiguousSequenceNumber;
    uint16_t missingPackets;
    uint16_t dataPackets;
    uint16_t parityPackets;
    uint16_t receivedDataPackets;
    uint16_t receivedParityPackets;
    uint8_t fecPercentage;
    uint8_t multiFecCurrentBlock;
    uint8_t multiFecBlockCount;
} FRAME_FEC_STATUS;
#pragma pack(pop)
static_assert(sizeof(FRAME_FEC_STATUS) == 21, "the record goes on the wire as it stands");

// Reports of the video path (video threads).
void noteFrameSeen(uint32_t frameNumber);
void noteCompleteFrame(uint32_t frameNumber);
// A run of lost frames: a reference-frame invalidation when both ends
// support it, else a key-frame request.
void reportFrameLoss(uint32_t firstFrame, uint32_t lastFrame);
// Drops queued invalidations and asks the host for a key frame.
void askHostForIdr(void);
// Queues a copy for the "LossStats" thread (Sunshine-protocol hosts only);
// dropped when the queue is full.
void queueFrameFecStatus(const FRAME_FEC_STATUS* status);
// The host announced reference-frame invalidation and the decoder supports
// it for the negotiated codec.
bool referenceFrameInvalidationEnabled(void);

// Queries of the session and the decoder.
bool hostHdrEnabled(void);
// True (and *out filled) only for a Sunshine-protocol host with HDR enabled.
bool copyHostHdrInfo(HOST_HDR_INFO* out);
// Smoothed round-trip time and its variance of the reliable-UDP connection
// in ms; false without a connected peer. Either pointer may be null.
bool controlChannelRtt(uint32_t* rtt, uint32_t* rttVariance);

// Carrier of the input stream's already encrypted packets: 0 or -1.
int sendInputPacketOnControlStream(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData);
// Transmits what input packets queued with moreData (reliable UDP only).
void flushControlChannel(void);
bool controlPeerHasReliableInTransit(void);

// Product messages (session threads): 0, or -1 for a feature that was not
// negotiated, a refused argument or a failed send.
int sendBitrateRequest(uint32_t targetKbps, uint8_t reason, uint8_t lossPercent, uint16_t rttMs);
int sendAbsoluteMouseMode(int absolute);
int sendClipboardData(const char* data, int length);
int sendLargeMessageAndForget(const void* data, int length);
// The longest data sendLargeMessageAndForget takes on the control stream in
// use (its transport and encryption).
int largeMessageLimit(void);
