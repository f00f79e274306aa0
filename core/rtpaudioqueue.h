#pragma once

// Reorders the host's RTP audio packets and rebuilds lost ones from the
// host's audio FEC: blocks of 4 data packets and 2 parity shards, coded with
// the host's fixed coefficients. Used by the audio receive thread alone; not
// thread-safe.

#include "core/reedsolomon.h"

#include <stdbool.h>
#include <stdint.h>

#define RTPA_DATA_SHARDS 4
#define RTPA_FEC_SHARDS 2
#define RTPA_TOTAL_SHARDS (RTPA_DATA_SHARDS + RTPA_FEC_SHARDS)
#define RTPA_SPARE_BLOCKS 4

#define RTP_PAYLOAD_TYPE_AUDIO 97
#define RTP_PAYLOAD_TYPE_AUDIO_FEC 127

#define RTP_HEADER_SIZE 12
#define AUDIO_FEC_HEADER_SIZE 12
// The largest datagram the audio stream receives; longer packets are ignored.
#define RTPA_MAX_PACKET_SIZE 1400

#define AUDIO_QUEUE_PACKET_READY 2
#define AUDIO_QUEUE_HANDLE_NOW 4

// RTP header as the receive thread leaves it: converted to host order in
// place.
typedef struct RTP_PACKET {
    uint8_t header;
    uint8_t packetType;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
} RTP_PACKET;

typedef struct AUDIO_FEC_BLOCK {
    struct AUDIO_FEC_BLOCK* prev;
    struct AUDIO_FEC_BLOCK* next;
    // Whole RTP packets (header and payload) and the bare parity shards, all
    // in the allocation behind the record.
    uint8_t* dataPackets[RTPA_DATA_SHARDS];
    uint8_t* fecPackets[RTPA_FEC_SHARDS];
    uint8_t marks[RTPA_TOTAL_SHARDS];   // non-zero: missing
    uint8_t payloadType;
    uint16_t baseSequenceNumber;
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint64_t createdUs;
    uint8_t dataPacketsReceived;
    uint8_t fecPacketsReceived;
    bool fullyReassembled;
    uint8_t nextDataPacketIndex;
    bool allowDiscontinuity;
    uint16_t blockSize;
} AUDIO_FEC_BLOCK;

typedef struct RTP_AUDIO_QUEUE {
    AUDIO_FEC_BLOCK* blockHead;
    AUDIO_FEC_BLOCK* blockTail;
    REED_SOLOMON_CODE* code;   // null when it could not be made: FEC is off
    AUDIO_FEC_BLOCK* spareBlocks[RTPA_SPARE_BLOCKS];
    int spareBlockCount;
    uint16_t nextRtpSequenceNumber;
    uint16_t oldestRtpBaseSequenceNumber;
    uint16_t lastOosSequenceNumber;
    bool receivedOosData;      // false: fast recovery mode
    bool synchronizing;
    bool incompatibleServer;   // audio FEC off for the rest of the stream
} RTP_AUDIO_QUEUE;

// Zeroes the queue, makes the 4 + 2 code with the host's coefficients and
// switches FEC off for hosts before 7.1.415 (reads hostVersionQuad and logs).
void initRtpAudioQueue(RTP_AUDIO_QUEUE* queue);
// Frees every block, the spare blocks and the code.
void cleanupRtpAudioQueue(RTP_AUDIO_QUEUE* queue);

// Adds one datagram whose RTP header is in host order. 0 nothing to deliver,
// AUDIO_QUEUE_PACKET_READY (take packets with getQueuedAudioPacket until it
// returns null) or AUDIO_QUEUE_HANDLE_NOW (deliver this very packet). The
// queue copies what it keeps.
int addPacketToRtpAudioQueue(RTP_AUDIO_QUEUE* queue, const uint8_t* packet, int length);

// The next packet in order in a new malloc'd buffer of headerRoom bytes
// followed by the RTP packet (header in host order), with *length the
// packet's length; or a buffer of headerRoom bytes with *length 0 for a lost
// packet; or null when the next packet is not there (or memory runs out).
uint8_t* getQueuedAudioPacket(RTP_AUDIO_QUEUE* queue, int headerRoom, int* length);
