#pragma once

// State and helpers shared by the control stream's files (controlstream.cpp:
// stages, sending and the worker threads; controlreceive.cpp: the receive
// thread and message handling; controlmessages.cpp: the product messages).
// Not for other parts of the core; the tests and the fuzz target use it.

#include "core/controlstream.h"
#include "core/platform.h"
#include "core/rudp.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Message roles: the index into the type table of the host's generation.
#define CTRL_ROLE_IDR_REQUEST 0      // also "Start A"
#define CTRL_ROLE_START_B 1
#define CTRL_ROLE_INVALIDATE_REFS 2
#define CTRL_ROLE_LOSS_STATS 3
#define CTRL_ROLE_FRAME_STATS 4
#define CTRL_ROLE_INPUT_DATA 5
#define CTRL_ROLE_RUMBLE 6
#define CTRL_ROLE_TERMINATION 7
#define CTRL_ROLE_HDR_MODE 8
#define CTRL_ROLE_TRIGGER_RUMBLE 9
#define CTRL_ROLE_MOTION_RATE 10
#define CTRL_ROLE_LED_COLOR 11
#define CTRL_ROLE_ADAPTIVE_TRIGGERS 12
#define CTRL_ROLE_COUNT 13

// A role the generation does not have; never equal to a received type.
#define CTRL_TYPE_NONE (-1)

// Framing of the encrypted stream: outer header type, and the bytes the
// outer length counts besides the payload (sequence number, tag, inner
// header); the packet is 28 bytes longer than the payload.
#define CTRL_ENCRYPTED_HEADER_TYPE 0x0001
#define CTRL_ENCRYPTED_LENGTH_OVERHEAD 24
#define CTRL_ENCRYPTED_PACKET_OVERHEAD 28
#define CTRL_GCM_TAG_LENGTH 16

// Sent by the "LossStats" thread.
#define CTRL_TYPE_PERIODIC_PING 0x0200
#define CTRL_TYPE_FRAME_FEC_STATUS 0x5502

#define CTRL_CHANNEL_GENERAL 0
#define CTRL_CHANNEL_URGENT 1
#define CTRL_CHANNEL_COUNT 48

#define CTRL_RFI_QUEUE_BOUND 20
#define CTRL_FEC_QUEUE_BOUND 8
#define CTRL_ASYNC_QUEUE_BOUND 30

// One controller-feedback or HDR event, from "ControlRecv" to "CtrlAsyncCb".
typedef struct CONTROL_ASYNC_EVENT {
    BLOCKING_QUEUE_ENTRY entry;
    int kind;                  // CTRL_ROLE_RUMBLE ... CTRL_ROLE_ADAPTIVE_TRIGGERS
    uint16_t controller;
    uint16_t motor[2];         // rumble low/high, trigger rumble left/right
    uint16_t reportRate;
    uint8_t motionType;
    uint8_t color[3];
    uint8_t eventFlags;
    uint8_t effectType[2];
    uint8_t effectData[2][10];
} CONTROL_ASYNC_EVENT;

typedef struct CONTROL_RFI_RANGE {
    BLOCKING_QUEUE_ENTRY entry;
    uint32_t firstFrame;
    uint32_t lastFrame;
} CONTROL_RFI_RANGE;

typedef struct CONTROL_FEC_RECORD {
    BLOCKING_QUEUE_ENTRY entry;
    FRAME_FEC_STATUS status;
} CONTROL_FEC_RECORD;

// The file-level state of the one control stream.
struct ControlStreamState {
    RudpHost* host;
    RudpPeer* peer;
    CORE_MUTEX transportLock;      // held for every call into host and peer
    SOCKET tcpSocket;

    int types[CTRL_ROLE_COUNT];    // CTRL_TYPE_NONE where the role is missing
    int payloadLengths[CTRL_ROLE_COUNT];
    uint8_t startAPayload[2];
    uint8_t startBPayload[16];
    bool useTcp;                   // generation 3 and 4
    bool encrypted;
    bool periodicPing;
    bool dedicatedIdr;
    bool sunshine;

    std::atomic<bool> stopping;
    std::atomic<bool> disconnectPending;
    uint32_t sendSequence;         // under transportLock
    CIPHER_CONTEXT* encryptContext;  // under transportLock
    CIPHER_CONTEXT* decryptContext;  // "ControlRecv" only

    std::atomic<bool> hdrEnabled;
    HOST_HDR_INFO hdrInfo;

    // Frame bookkeeping of the video threads (the two frame numbers are also
    // read by the control threads).
    std::atomic<uint32_t> lastGoodFrame;
    std::atomic<uint32_t> lastSeenFrame;
    uint64_t firstFrameTime;
    uint64_t windowStart;
    uint32_t windowGoodFrames;
    uint32_t windowTotalFrames;
    int previousWindowLoss;
    int linkQuality;

    BLOCKING_QUEUE rfiQueue;
    BLOCKING_QUEUE fecQueue;
    BLOCKING_QUEUE asyncQueue;
    CORE_EVENT idrEvent;

    CORE_THREAD recvThread;
    CORE_THREAD lossStatsThread;
    CORE_THREAD reqIdrThread;
    CORE_THREAD asyncThread;
    CORE_THREAD rfiThread;
    bool prepared;

    // Received messages dropped as malformed (too short, wrong header,
    // failed decryption, a length beyond the message).
    std::atomic<uint32_t> droppedMessages;
};

extern ControlStreamState ctl;

// Little-endian stores of the framing.
inline void ctrlPut16le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void ctrlPut32le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
inline void ctrlPut64le(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// The millisecond clock of the connection-quality window; tests replace it.
typedef uint64_t (*ControlClockFn)(void);
void setControlStreamClock(ControlClockFn clock);

// Framing and sending (controlstream.cpp). `type` is the wire type.
bool writeControlEnet(uint16_t type, uint16_t length, const void* payload, uint8_t channel, uint32_t flags,
                      bool moreData);
bool writeControlTcp(uint16_t type, uint16_t length, const void* payload);
// This thread holds the transport lock for an input send (claimInputCarrier).
bool inputCarrierClaimedHere(void);
bool exchangeAndDropReply(uint16_t type, uint16_t length, const void* payload, uint8_t channel, uint32_t flags,
                          bool moreData);
void requestIdrFrame(void);

// Worker threads (controlworkers.cpp).
void invRefFramesThread(void* context);
void reqIdrFrameThread(void* context);
void lossStatsThread(void* context);
// The failing send's code for an end report: the socket error, else -1.
int controlFailureCode(void);

// The 16-byte GCM IV of a message with sequence number `sequence`: 12 bytes
// long in the extended IV mode (sender letter 'C' for client, 'H' for host),
// else 16. Returns the IV length.
int controlStreamIv(uint8_t iv[16], uint32_t sequence, char sender);

// Asks the peer to disconnect and services the host directly (an aborted
// connection does not cut it short, so the disconnect really goes out) until
// the host acknowledges (0) or timeoutMs pass or the service fails (-1).
// The caller holds the transport lock.
int disconnectControlPeerGracefully(RudpHost* host, RudpPeer* peer, uint32_t timeoutMs);

// Receiving (controlreceive.cpp).
void controlRecvThread(void* context);
// How long "ControlRecv" may wait on the socket before the host needs
// servicing: until the peer's next retransmission while a reliable command
// is in flight (no ping goes out then, so the ping deadline must not count:
// it would lie in the past and make every wait 0), else until the next ping
// is due; at most 100 ms so that a halt is noticed promptly. Called under
// the transport lock with a host and peer.
uint32_t controlReceiveWait(void);
int interceptHostDisconnect(RudpHost* host, RudpEvent* event);
bool openEncryptedControlPacket(const uint8_t* packet, int length, uint8_t** plaintext, int* plaintextLength);
// Handles one datagram as the host sent it (outer framing included). True
// when it ends the stream, with the code in *endCode.
bool handleControlDatagram(const uint8_t* data, int length, int* endCode);
// Handles one message (type and payload, after decryption).
bool handleControlMessage(const uint8_t* message, int length, int* endCode);
void queueAsyncControlEvent(const uint8_t* message, int length);
void ctrlAsyncCbThread(void* context);

// Product messages (controlmessages.cpp): true when `type` was consumed.
bool handleProductMessage(uint16_t type, const uint8_t* message, int length);
