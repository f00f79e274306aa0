#pragma once

// The RTP video queue: collects the packets of one FEC block of one frame,
// rebuilds lost data packets from parity, notices lost and unrecoverable
// frames (also speculatively, before a block is over) and hands the data
// packets of every complete frame, in sequence order, to the depacketizer.
// Only the video receive thread touches a queue; it has no lock.

#include "core/controlstream.h"

#include <stdbool.h>
#include <stdint.h>

#define RTP_HEADER_SIZE 12
#define RTP_EXTENSION_SIZE 4
#define RTP_HEADER_FLAG_EXTENSION 0x10
#define VIDEO_PACKET_HEADER_SIZE 16

#define PACKET_FLAG_PICTURE_DATA 0x1
#define PACKET_FLAG_END_OF_FRAME 0x2
#define PACKET_FLAG_START_OF_FRAME 0x4

// The fixed RTP header. The receive thread turns sequence number, timestamp
// and SSRC into host order in place before the queue sees the packet.
typedef struct __attribute__((packed)) RTP_PACKET {
    uint8_t header;
    uint8_t packetType;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
} RTP_PACKET;

// The host's header behind the RTP header; little-endian on the wire, read
// in place (the client runs on little-endian processors only).
typedef struct __attribute__((packed)) VIDEO_PACKET_HEADER {
    uint32_t streamPacketIndex;   // the index proper is the value >> 8
    uint32_t frameIndex;
    uint8_t flags;
    uint8_t reserved;
    uint8_t multiFecFlags;
    uint8_t multiFecBlocks;       // bits 4-5 this block, bits 6-7 the last block
    uint32_t fecInfo;             // bits 4-11 FEC %, 12-21 shard index, 22-31 data shards
} VIDEO_PACKET_HEADER;

static_assert(sizeof(RTP_PACKET) == RTP_HEADER_SIZE, "RTP header layout");
static_assert(sizeof(VIDEO_PACKET_HEADER) == VIDEO_PACKET_HEADER_SIZE, "video packet header layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the video packet header is read in place");

// The RTP header with its extension, if the packet has one. The flag is one
// bit: no branch for it.
static inline int rtpHeaderSize(const RTP_PACKET* packet)
{
    return RTP_HEADER_SIZE + RTP_EXTENSION_SIZE * ((packet->header & RTP_HEADER_FLAG_EXTENSION) != 0);
}

// One queued packet. It lives in the packet's own allocation, right behind
// the packet's receive buffer of shard size, so queuing never allocates.
typedef struct RTP_QUEUE_ENTRY {
    RTP_PACKET* packet;
    uint64_t frameReceiveUs;
    uint64_t presentationUs;
    uint32_t rtpTimestamp;
    int length;
} RTP_QUEUE_ENTRY;

// Places in one FEC block: the header fields allow up to 1023 data shards
// and, at 255 %, 2609 parity shards.
#define RTP_BLOCK_SLOTS 4096
// Data packets of one frame: 4 blocks of up to 1023.
#define RTP_FRAME_DATA_PACKETS (4 * 1023)

typedef struct RTP_VIDEO_QUEUE {
    // The block being collected: its entries by place in the block (null
    // where none is), how many there are, and the highest place taken while
    // any is. A place is the sequence number - the block's lowest; the data
    // packets take the first places, the parity packets the ones after.
    RTP_QUEUE_ENTRY* pendingSlots[RTP_BLOCK_SLOTS];
    int pendingCount;
    int highestPendingSlot;
    // The data packets of the frame's finished blocks, in order.
    RTP_QUEUE_ENTRY* completed[RTP_FRAME_DATA_PACKETS];
    int completedCount;
    uint64_t blockStartUs;
    int lowestSequenceNumber;
    int highestSequenceNumber;
    int firstParitySequenceNumber;
    int dataPackets;
    int parityPackets;
    int receivedDataPackets;
    int receivedParityPackets;
    int fecPercentage;
    uint16_t highestReceivedSequenceNumber;
    uint16_t nextContiguousSequenceNumber;
    int missingPackets;
    bool useFastPath;
    bool reportedLostFrame;
    uint32_t currentFrameNumber;
    bool multiFecCapable;
    uint8_t multiFecCurrentBlock;
    uint8_t multiFecLastBlock;
    uint64_t lastOutOfSequenceUs;
    bool speculativeRfiOff;
    int totalDataPackets;
    // packetSize + 16: the receive buffer of every packet and the FEC shard.
    int shardSize;
    // The erasure code of the last rebuilt block, kept for the next block
    // of the same shard counts.
    struct REED_SOLOMON_CODE* fecCode;
    // Packets refused because a field of their header was out of range
    // (shard index, data shard count, length).
    uint32_t malformedPackets;
} RTP_VIDEO_QUEUE;

// Bytes of one packet allocation: the shard-sized buffer, then its entry.
int rtpPacketAllocationSize(const RTP_VIDEO_QUEUE* queue);

// A packet allocation, from the store of packet buffers (packetbuffers.h);
// null when memory runs out. Every packet handed to the queue comes from
// here, and a packet it refused goes back with freeRtpPacket.
uint8_t* allocateRtpPacket(const RTP_VIDEO_QUEUE* queue);
void freeRtpPacket(void* packet);

// Builds the field tables, zeroes the record and sets the current frame to 1;
// the shard size comes from streamSettings.packetSize and the multi-block
// capability from the host version. The packet buffer store keeps buffers of
// this queue's packet allocation size from then on.
void initRtpVideoQueue(RTP_VIDEO_QUEUE* queue);

// One datagram, decrypted, its RTP fields in host order, `length` bytes at
// `packet` (an allocation of rtpPacketAllocationSize bytes with `entry` at
// packet + shardSize). 0: the queue took the allocation; 1: it refused the
// packet and the caller keeps (and reuses) the buffer.
int addPacketToRtpVideoQueue(RTP_VIDEO_QUEUE* queue, RTP_PACKET* packet, int length, RTP_QUEUE_ENTRY* entry);

uint32_t rtpVideoQueueCurrentFrame(RTP_VIDEO_QUEUE* queue);

// Frees every packet still queued and the kept erasure code.
void cleanupRtpVideoQueue(RTP_VIDEO_QUEUE* queue);
