#include "core/rtpvideoqueue.h"

#include "core/connection.h"
#include "core/depacketizer.h"
#include "core/lifecycle.h"
#include "core/packetbuffers.h"
#include "core/platformthreads.h"
#include "core/reedsolomon.h"
#include "core/streamstages.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

// In-sequence data this far (in stream time) behind the last out-of-sequence
// packet turns speculative loss reports back on.
#define SPECULATIVE_RFI_COOLDOWN_US 300000000ull

// a - b as a 16-bit sequence distance: "before" when it is 0x8000 or more.
static bool sequenceBefore(int a, int b)
{
    return (uint16_t)(a - b) >= 0x8000;
}

static bool sequenceAfter(int a, int b)
{
    return sequenceBefore(b, a);
}

// Frames compare on the low 16 bits of their difference.
static bool frameBefore(uint32_t a, uint32_t b)
{
    return (uint16_t)(a - b) >= 0x8000;
}

static VIDEO_PACKET_HEADER* videoHeaderOf(RTP_PACKET* packet)
{
    return (VIDEO_PACKET_HEADER*)((uint8_t*)packet + rtpHeaderSize(packet));
}

int rtpPacketAllocationSize(const RTP_VIDEO_QUEUE* queue)
{
    return queue->shardSize + (int)sizeof(RTP_QUEUE_ENTRY);
}

uint8_t* allocateRtpPacket(const RTP_VIDEO_QUEUE* queue)
{
    return (uint8_t*)takePacketBuffer((size_t)rtpPacketAllocationSize(queue));
}

void freeRtpPacket(void* packet)
{
    freePacketBuffer(packet);
}

// Frees the packets of `count` entries, skipping and leaving null places,
// a batch at a time, and empties the places.
static void freeEntries(RTP_QUEUE_ENTRY** entries, int count)
{
    void* batch[64];
    int batched = 0;
    for (int i = 0; i < count; i++) {
        if (entries[i] == nullptr) {
            continue;
        }
        batch[batched++] = entries[i]->packet;
        entries[i] = nullptr;
        if (batched == 64) {
            freePacketBuffers(batch, batched);
            batched = 0;
        }
    }
    freePacketBuffers(batch, batched);
}

// Frees the data packets of the frame's finished blocks.
static void freeCompleted(RTP_VIDEO_QUEUE* queue)
{
    freeEntries(queue->completed, queue->completedCount);
    queue->completedCount = 0;
}

// Frees the pending block's packets from place `from` on, the only ones it
// still holds, and empties the block.
static void freePendingFrom(RTP_VIDEO_QUEUE* queue, int from)
{
    freeEntries(&queue->pendingSlots[from], queue->highestPendingSlot + 1 - from);
    queue->pendingCount = 0;
    queue->highestPendingSlot = 0;
}

static void freePending(RTP_VIDEO_QUEUE* queue)
{
    freePendingFrom(queue, 0);
}

// The pending entry of the lowest place; the block must hold one.
static RTP_QUEUE_ENTRY* lowestPendingEntry(const RTP_VIDEO_QUEUE* queue)
{
    int slot = 0;
    while (queue->pendingSlots[slot] == nullptr) {
        slot++;
    }
    return queue->pendingSlots[slot];
}

void initRtpVideoQueue(RTP_VIDEO_QUEUE* queue)
{
    reedSolomonInitTables();
    memset(queue, 0, sizeof(*queue));
    queue->currentFrameNumber = 1;
    queue->shardSize = streamSettings.packetSize + 16;
    // Above 7.1.430.
    queue->multiFecCapable = hostVersionAtLeast(7, 1, 431);
    keepPacketBuffersOfSize((size_t)rtpPacketAllocationSize(queue));
}

uint32_t rtpVideoQueueCurrentFrame(RTP_VIDEO_QUEUE* queue)
{
    return queue->currentFrameNumber;
}

void cleanupRtpVideoQueue(RTP_VIDEO_QUEUE* queue)
{
    freePending(queue);
    freeCompleted(queue);
    reedSolomonRelease(queue->fecCode);
    queue->fecCode = nullptr;
}

static void reportFecStatistics(uint32_t needed, uint32_t missing, int completed)
{
    if (listenerCallbacks.frameFecStatistics != nullptr) {
        listenerCallbacks.frameFecStatistics(needed, missing, completed);
    }
}

static void sendFecStatus(RTP_VIDEO_QUEUE* queue)
{
    FRAME_FEC_STATUS status;
    status.frameIndex = htonl(queue->currentFrameNumber);
    status.highestReceivedSequenceNumber = htons(queue->highestReceivedSequenceNumber);
    status.nextContiguousSequenceNumber = htons(queue->nextContiguousSequenceNumber);
    status.missingPackets = htons((uint16_t)queue->missingPackets);
    status.dataPackets = htons((uint16_t)queue->dataPackets);
    status.parityPackets = htons((uint16_t)queue->parityPackets);
    status.receivedDataPackets = htons((uint16_t)queue->receivedDataPackets);
    status.receivedParityPackets = htons((uint16_t)queue->receivedParityPackets);
    status.fecPercentage = (uint8_t)queue->fecPercentage;
    status.multiFecCurrentBlock = queue->multiFecCurrentBlock;
    status.multiFecBlockCount = (uint8_t)(queue->multiFecLastBlock + 1);
    queueFrameFecStatus(&status);
}

// Throws the frame away: both lists, one loss report for it, and the next
// frame becomes the current one.
static void giveUpFrame(RTP_VIDEO_QUEUE* queue, uint32_t nextFrame)
{
    freePending(queue);
    freeCompleted(queue);
    if (!queue->reportedLostFrame) {
        notifyFrameLost(queue->currentFrameNumber, false);
        queue->reportedLostFrame = true;
    }
    queue->multiFecCurrentBlock = 0;
    queue->currentFrameNumber = nextFrame;
}

// Puts the packet in its place in the pending block; false for a duplicate.
// Inlined into the per-packet path, as are the checks around it; the work of
// a block's start and end is kept out of it.
static inline __attribute__((always_inline)) bool queuePacket(RTP_VIDEO_QUEUE* queue, RTP_QUEUE_ENTRY* entry,
                                                              RTP_PACKET* packet, int length, bool rebuilt)
{
    // The caller keeps the packet inside the block, whose places span less
    // than half the sequence space: a later place is a later sequence number.
    int slot = (uint16_t)(packet->sequenceNumber - queue->lowestSequenceNumber);
    bool outOfSequence = false;
    if (queue->useFastPath && packet->sequenceNumber == queue->nextContiguousSequenceNumber) {
        queue->nextContiguousSequenceNumber++;
    } else {
        if (queue->pendingSlots[slot] != nullptr) {
            return false;
        }
        outOfSequence = queue->pendingCount > 0 && queue->highestPendingSlot > slot;
        queue->useFastPath = false;
    }

    entry->packet = packet;
    entry->length = length;
    entry->rtpTimestamp = packet->timestamp;
    entry->presentationUs = (uint64_t)packet->timestamp * 1000 / 90;
    entry->frameReceiveUs = 0;
    queue->pendingSlots[slot] = entry;
    queue->pendingCount++;
    if (queue->pendingCount == 1 || slot > queue->highestPendingSlot) {
        queue->highestPendingSlot = slot;
    }

    if (!rebuilt) {
        if (outOfSequence) {
            queue->lastOutOfSequenceUs = entry->presentationUs;
            if (!queue->speculativeRfiOff) {
                coreLog("Leaving speculative RFI mode after OOS video data at frame %u\n",
                        queue->currentFrameNumber);
                queue->speculativeRfiOff = true;
            }
        } else if (queue->speculativeRfiOff &&
                   entry->presentationUs > queue->lastOutOfSequenceUs + SPECULATIVE_RFI_COOLDOWN_US) {
            coreLog("Entering speculative RFI mode after sequenced video data at frame %u\n",
                    queue->currentFrameNumber);
            queue->speculativeRfiOff = false;
        }
    }
    return true;
}

// Whether a rebuilt data packet at `index` of the block carries the flags its
// place in the frame calls for. The start flag belongs to the first packet of
// the frame's first block and the end flag to the last packet of its last
// block; every other data packet carries picture data.
static bool rebuiltFlagsValid(const RTP_VIDEO_QUEUE* queue, int index, uint8_t flags)
{
    if (flags & ~(PACKET_FLAG_PICTURE_DATA | PACKET_FLAG_END_OF_FRAME | PACKET_FLAG_START_OF_FRAME)) {
        return false;
    }
    if (index == 0 && queue->multiFecCurrentBlock == 0) {
        return (flags & PACKET_FLAG_START_OF_FRAME) != 0;
    }
    if (index == queue->dataPackets - 1 && queue->multiFecCurrentBlock == queue->multiFecLastBlock) {
        return (flags & PACKET_FLAG_END_OF_FRAME) != 0;
    }
    return (flags & PACKET_FLAG_PICTURE_DATA) != 0;
}

// The code of the pending block's shard counts: the one of the last
// rebuilt block when the counts are the same. Null when it cannot be made.
static REED_SOLOMON_CODE* blockCode(RTP_VIDEO_QUEUE* queue)
{
    REED_SOLOMON_CODE* code = queue->fecCode;
    if (code != nullptr && code->dataShards == queue->dataPackets && code->parityShards == queue->parityPackets) {
        return code;
    }
    reedSolomonRelease(code);
    queue->fecCode = reedSolomonCreate(queue->dataPackets, queue->parityPackets);
    return queue->fecCode;
}

// Rebuilds the missing data packets of the pending block from parity. True
// when every missing data packet was rebuilt, checked and queued.
__attribute__((noinline)) static bool recoverBlock(RTP_VIDEO_QUEUE* queue)
{
    REED_SOLOMON_CODE* code = blockCode(queue);
    if (code == nullptr) {
        return false;
    }
    // A code has 255 shards at most. Missing parity shards are not rebuilt
    // and get no buffer.
    int total = code->totalShards;
    uint8_t* shards[255] = {};
    uint8_t marks[255];
    memset(marks, 1, (size_t)total);
    for (int slot = 0; slot <= queue->highestPendingSlot; slot++) {
        RTP_QUEUE_ENTRY* e = queue->pendingSlots[slot];
        if (e == nullptr) {
            continue;
        }
        shards[slot] = (uint8_t*)e->packet;
        marks[slot] = 0;
        memset((uint8_t*)e->packet + e->length, 0, (size_t)(queue->shardSize - e->length));
    }
    bool ok = true;
    for (int i = 0; i < queue->dataPackets && ok; i++) {
        if (marks[i]) {
            shards[i] = (uint8_t*)allocateRtpPacket(queue);
            ok = shards[i] != nullptr;
        }
    }
    bool allQueued = false;
    if (ok) {
        allQueued = reedSolomonReconstruct(code, shards, marks, total, queue->shardSize) == 0;
        sendFecStatus(queue);
    }

    const RTP_PACKET* first = lowestPendingEntry(queue)->packet;
    for (int i = 0; i < queue->dataPackets; i++) {
        if (!marks[i] || shards[i] == nullptr) {
            continue;
        }
        RTP_PACKET* packet = (RTP_PACKET*)shards[i];
        if (!allQueued) {
            freeRtpPacket(packet);
            continue;
        }
        packet->header = first->header;
        packet->sequenceNumber = (uint16_t)(queue->lowestSequenceNumber + i);
        packet->timestamp = first->timestamp;
        packet->ssrc = first->ssrc;
        VIDEO_PACKET_HEADER* header = videoHeaderOf(packet);
        header->frameIndex = queue->currentFrameNumber;
        header->multiFecBlocks =
            (uint8_t)((((queue->multiFecLastBlock << 2) | queue->multiFecCurrentBlock) & 0xF) << 4);
        if (!rebuiltFlagsValid(queue, i, header->flags)) {
            coreLog("FEC recovery returned corrupt packet %d (frame %d)", packet->sequenceNumber,
                    queue->currentFrameNumber);
            freeRtpPacket(packet);
            allQueued = false;
            continue;
        }
        RTP_QUEUE_ENTRY* entry = (RTP_QUEUE_ENTRY*)((uint8_t*)packet + queue->shardSize);
        int length = streamSettings.packetSize + rtpHeaderSize(packet);
        if (!queuePacket(queue, entry, packet, length, true)) {
            freeRtpPacket(packet);
        }
    }
    return allQueued;
}

// 0 when the block can be staged, anything else while it cannot (yet).
static int completeBlock(RTP_VIDEO_QUEUE* queue)
{
    if (queue->pendingCount < queue->dataPackets) {
        if (!queue->reportedLostFrame && !queue->speculativeRfiOff &&
            queue->missingPackets > queue->parityPackets) {
            notifyFrameLost(queue->currentFrameNumber, true);
            queue->reportedLostFrame = true;
        }
        return -1;
    }
    if (queue->reportedLostFrame && !queue->speculativeRfiOff) {
        queue->speculativeRfiOff = true;
        queue->lastOutOfSequenceUs = lowestPendingEntry(queue)->presentationUs;
        coreLog("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n",
                queue->currentFrameNumber);
    }
    if (queue->receivedDataPackets == queue->dataPackets) {
        return 0;
    }
    if (hostVersionQuad[0] < 5) {
        coreLog("FEC recovery not supported on Gen %d servers\n", hostVersionQuad[0]);
        return -1;
    }
    return recoverBlock(queue) ? 0 : -1;
}

// Moves the data packets of a block before the frame's last, in sequence
// order, to the completed ones and empties the pending block; the parity packets go back to the store a
// batch at a time. The data packets hold the block's first places, the
// parity packets the places after them.
__attribute__((noinline)) static void stageBlock(RTP_VIDEO_QUEUE* queue)
{
    int highest = queue->highestPendingSlot;
    int dataEnd = queue->dataPackets <= highest ? queue->dataPackets : highest + 1;
    uint64_t blockStartUs = queue->blockStartUs;
    int completed = queue->completedCount;
    for (int slot = 0; slot < dataEnd; slot++) {
        RTP_QUEUE_ENTRY* entry = queue->pendingSlots[slot];
        if (entry == nullptr) {
            continue;
        }
        queue->pendingSlots[slot] = nullptr;
        if (completed < RTP_FRAME_DATA_PACKETS) {
            entry->frameReceiveUs = blockStartUs;
            queue->completed[completed++] = entry;
        } else {
            freeRtpPacket(entry->packet);
        }
    }
    queue->completedCount = completed;

    freePendingFrom(queue, dataEnd);
}

// Hands the frame to the depacketizer once its last block is complete: the
// data packets of its earlier blocks, then those of the last block straight
// from their places, in one pass; the last block's parity packets then go
// back to the store a batch at a time, and the block is empty.
__attribute__((noinline)) static void deliverFrame(RTP_VIDEO_QUEUE* queue)
{
    int highest = queue->highestPendingSlot;
    int dataEnd = queue->dataPackets <= highest ? queue->dataPackets : highest + 1;
    int room = RTP_FRAME_DATA_PACKETS - queue->completedCount;
    int blockCount = dataEnd < room ? dataEnd : room;
    int staged = queue->completedCount;
    queue->completedCount = 0;
    depacketizeRtpFrame(queue->completed, staged, queue->pendingSlots, blockCount, queue->blockStartUs);
    freePendingFrom(queue, blockCount);
}

// Starts the block of the packet (frame f, block b). Returns false when the
// packet is refused instead.
__attribute__((noinline)) static bool startBlock(RTP_VIDEO_QUEUE* queue, const RTP_PACKET* packet,
                                                 const VIDEO_PACKET_HEADER* header, uint32_t f, int b)
{
    bool hadPending = queue->pendingCount > 0;
    if (hadPending) {
        reportFecStatistics((uint32_t)queue->dataPackets,
                            (uint32_t)(queue->dataPackets - queue->receivedDataPackets), 0);
        sendFecStatus(queue);
        if (queue->multiFecLastBlock > 0) {
            coreLog("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                    queue->currentFrameNumber, queue->multiFecCurrentBlock + 1, queue->multiFecLastBlock + 1,
                    queue->receivedDataPackets, queue->receivedParityPackets, queue->pendingCount,
                    queue->dataPackets);
            if (f == queue->currentFrameNumber) {
                giveUpFrame(queue, queue->currentFrameNumber + 1);
                return false;
            }
        } else {
            coreLog("Unrecoverable frame %d: %d+%d=%d received < %d needed\n", queue->currentFrameNumber,
                    queue->receivedDataPackets, queue->receivedParityPackets, queue->pendingCount,
                    queue->dataPackets);
        }
    }

    int expected = f == queue->currentFrameNumber ? queue->multiFecCurrentBlock : 0;
    if (b != expected) {
        reportFecStatistics(0, 0, 0);
        sendFecStatus(queue);
        coreLog("Unrecoverable frame %d: lost FEC blocks %d to %d\n", f, expected + 1, b);
        giveUpFrame(queue, f + 1);
        return false;
    }

    freePending(queue);
    if (f != queue->currentFrameNumber) {
        freeCompleted(queue);
        uint32_t lastAccounted = queue->currentFrameNumber + (hadPending ? 1 : 0);
        if (queue->totalDataPackets != 0 && (int32_t)(f - lastAccounted) > 0) {
            reportFecStatistics(0, 0, 0);
        }
        if (!(f == queue->currentFrameNumber + 1 && queue->reportedLostFrame)) {
            notifyFrameLost(f - 1, false);
        }
    }

    queue->currentFrameNumber = f;
    noteFrameSeen(f);
    queue->blockStartUs = qpcMicros();
    queue->receivedDataPackets = 0;
    queue->receivedParityPackets = 0;
    queue->highestReceivedSequenceNumber = 0;
    queue->missingPackets = 0;
    uint32_t shardIndex = (header->fecInfo >> 12) & 0x3FF;
    queue->lowestSequenceNumber = (uint16_t)(packet->sequenceNumber - shardIndex);
    queue->nextContiguousSequenceNumber = (uint16_t)queue->lowestSequenceNumber;
    queue->useFastPath = true;
    queue->reportedLostFrame = false;
    queue->dataPackets = (int)(header->fecInfo >> 22);
    queue->fecPercentage = (int)((header->fecInfo >> 4) & 0xFF);
    queue->parityPackets = (queue->dataPackets * queue->fecPercentage + 99) / 100;
    queue->firstParitySequenceNumber = (uint16_t)(queue->lowestSequenceNumber + queue->dataPackets);
    queue->highestSequenceNumber =
        (uint16_t)(queue->lowestSequenceNumber + queue->dataPackets + queue->parityPackets - 1);
    queue->multiFecCurrentBlock = (uint8_t)b;
    queue->multiFecLastBlock = (uint8_t)((header->multiFecBlocks >> 6) & 0x3);
    queue->totalDataPackets += queue->dataPackets;
    return true;
}

// The header fields a block is built from must describe a block the packet
// can be part of: at least one data shard and a shard index inside it.
static bool blockFieldsValid(const VIDEO_PACKET_HEADER* header)
{
    uint32_t dataShards = header->fecInfo >> 22;
    uint32_t percentage = (header->fecInfo >> 4) & 0xFF;
    uint32_t shardIndex = (header->fecInfo >> 12) & 0x3FF;
    uint32_t parityShards = (dataShards * percentage + 99) / 100;
    return dataShards > 0 && shardIndex < dataShards + parityShards;
}

int addPacketToRtpVideoQueue(RTP_VIDEO_QUEUE* queue, RTP_PACKET* packet, int length, RTP_QUEUE_ENTRY* entry)
{
    uint16_t sequence = packet->sequenceNumber;
    if (sequenceBefore(sequence, queue->nextContiguousSequenceNumber)) {
        return 1;
    }
    int headerSize = rtpHeaderSize(packet);
    if (length < headerSize + VIDEO_PACKET_HEADER_SIZE) {
        return 1;
    }
    VIDEO_PACKET_HEADER* header = (VIDEO_PACKET_HEADER*)((uint8_t*)packet + headerSize);
    if (length > queue->shardSize || !blockFieldsValid(header)) {
        queue->malformedPackets++;
        return 1;
    }
    if (!queue->multiFecCapable) {
        header->multiFecFlags = 0x10;
        header->multiFecBlocks = 0;
    }
    uint32_t f = header->frameIndex;
    int b = (header->multiFecBlocks >> 4) & 0x3;
    if (frameBefore(f, queue->currentFrameNumber) ||
        (f == queue->currentFrameNumber && b < queue->multiFecCurrentBlock)) {
        return 1;
    }

    if (queue->pendingCount == 0 || f != queue->currentFrameNumber || b != queue->multiFecCurrentBlock) {
        if (!startBlock(queue, packet, header, f, b)) {
            return 1;
        }
    }

    if (sequenceAfter(sequence, queue->highestSequenceNumber)) {
        return 1;
    }
    bool isParity = !sequenceBefore(sequence, queue->firstParitySequenceNumber);
    bool firstOfBlock = queue->pendingCount == 0;
    if (!queuePacket(queue, entry, packet, length, false)) {
        return 1;
    }

    if (firstOfBlock) {
        queue->missingPackets += (uint16_t)(sequence - queue->lowestSequenceNumber);
        queue->highestReceivedSequenceNumber = sequence;
    } else if (sequenceAfter(sequence, queue->highestReceivedSequenceNumber)) {
        queue->missingPackets += (uint16_t)(sequence - queue->highestReceivedSequenceNumber - 1);
        queue->highestReceivedSequenceNumber = sequence;
    } else {
        queue->missingPackets--;
    }
    if (isParity) {
        queue->receivedParityPackets++;
    } else {
        queue->receivedDataPackets++;
    }

    if (completeBlock(queue) != 0) {
        return 0;
    }

    reportFecStatistics((uint32_t)queue->dataPackets, (uint32_t)(queue->dataPackets - queue->receivedDataPackets),
                        1);
    if (queue->multiFecCurrentBlock < queue->multiFecLastBlock) {
        stageBlock(queue);
        queue->multiFecCurrentBlock++;
        return 0;
    }
    deliverFrame(queue);
    queue->multiFecCurrentBlock = 0;
    queue->currentFrameNumber++;
    return 0;
}
