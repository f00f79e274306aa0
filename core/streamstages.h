#pragma once

// The stage operations of the control, video, audio and input streams that
// the connection runs (see the stage table in lifecycle.cpp), and the hooks
// the RTSP handshake and the SDP offer call into them.

#include <stdbool.h>
#include <stdint.h>

struct RudpHost;
struct RudpEvent;
struct FRAME_FEC_STATUS;

// Audio stream.
void prepareAudioStream(void);
// Opens the audio socket and starts pinging the host's audio port, as soon as
// the handshake knows it. 0 or an error.
int openAudioSocketAndPing(void);
int launchAudioStream(void* context, int flags);
void haltAudioStream(void);
void releaseAudioStream(void);

// Control stream.
int prepareControlStream(void);
int launchControlStream(void);
int haltControlStream(void);
void releaseControlStream(void);
// The video sink handles reference frame invalidation for the negotiated
// codec family.
bool decoderSupportsRfi(void);
// Services the reliable-UDP host in slices of at most 100 ms until an event
// arrives (1, the event in *event), the time is used up (0) or the service
// fails (-1). An aborted connection attempt ends the wait before the next
// slice with -1 and the last socket error SOCKERR_INTR. The RTSP handshake
// over reliable UDP waits through it too.
int serviceControlHostInterruptible(struct RudpHost* host, struct RudpEvent* event, uint32_t timeoutMs);

// The control stream's carrier of input packets. Sends one input packet
// (already encrypted unless the host takes it plain) on the control
// connection: 0 or -1. With moreData it may wait for the next flush.
int sendInputPacketOnControlStream(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData);
// For a send on a thread that must not wait: takes the reliable-UDP
// transport's lock only when it is free (false on a TCP control connection,
// or while another thread holds it). Until releaseInputCarrier this thread's
// sendInputPacketOnControlStream and flushControlChannel calls use the lock
// it holds and never wait for a packet to leave.
bool claimInputCarrier(void);
void releaseInputCarrier(void);
// Transmits what waits on the control connection (reliable UDP).
void flushControlChannel(void);
// The control peer is connected and has reliable data in transit.
bool controlPeerHasReliableInTransit(void);

// Control-stream calls used by the video stream and its RTP queue.
// A run of lost frames: reference-frame invalidation, or a key frame.
void reportFrameLoss(uint32_t firstFrame, uint32_t lastFrame);
// Drops queued invalidations and has an IDR-frame request sent.
void askHostForIdr(void);
// Each new frame number the RTP queue sees, and each complete frame.
void noteFrameSeen(uint32_t frameNumber);
void noteCompleteFrame(uint32_t frameNumber);
// Queues a copy for the host (Sunshine-protocol hosts only).
void queueFrameFecStatus(const struct FRAME_FEC_STATUS* status);
// The host announced invalidation and the decoder supports it.
bool referenceFrameInvalidationEnabled(void);
// The host's HDR mode as it last reported it.
bool hostHdrEnabled(void);

// Video stream.
void prepareVideoStream(void);
int launchVideoStream(void* context, int flags);
void haltVideoStream(void);
void releaseVideoStream(void);

// Input stream.
void prepareInputStream(void);
int launchInputStream(void);
void haltInputStream(void);
// Halts the stream first when it still runs, so that its send thread never
// waits on what the release destroys.
void releaseInputStream(void);
// Relative mouse motion; -2 while the input stream is not running.
int postMouseDelta(short deltaX, short deltaY);
