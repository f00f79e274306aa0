/*
 * Reorders RTP audio into FEC blocks of RTPA_DATA_SHARDS data packets plus RTPA_FEC_SHARDS parity
 * packets. Each block is keyed by its base sequence number, a multiple of the data-shard count,
 * and blocks sit in a doubly linked list in wrap-around order. addPacketToRtpAudioQueue stores
 * each packet and rebuilds lost data with the Reed-Solomon code once enough shards have arrived.
 * It returns AUDIO_QUEUE_HANDLE_NOW when the stored packet is the next one due and
 * AUDIO_QUEUE_PACKET_READY when getQueuedAudioPacket can hand one out. Blocks leave the list once
 * all their slots have been released and are kept as spares for reuse. A host judged incompatible
 * bypasses the queue entirely.
 */
#include "core/rtpaudioqueue.h"

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/platformthreads.h"

#include <stdlib.h>
#include <string.h>

// The parity rows the hosts encode audio with, in place of the code's own
// Cauchy rows.
static const uint8_t audioParityRows[RTPA_FEC_SHARDS][RTPA_DATA_SHARDS] = {
    {0x77, 0x40, 0x38, 0x0E},
    {0xC7, 0xA7, 0x0D, 0x6C},
};

// How long a block may wait for missing packets once out-of-sequence data has
// been seen, in microseconds.
#define OOS_WAIT_TIME_US 10000

// Compares in 16-bit wrap-around terms. Example: a = 65535, b = 2 gives (int16_t)65533 = -3, so
// 65535 counts as before 2.
static bool isBefore16(uint16_t a, uint16_t b)
{
    return (int16_t)(a - b) < 0;
}

static uint16_t readBe16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t readBe32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void logFecIncompatible(const char* ending)
{
    coreLog("Audio FEC has been disabled due to an incompatibility with your host's old software%s\n", ending);
}

// The zeroing leaves oldestRtpBaseSequenceNumber at 0; while synchronizing,
// addPacketToRtpAudioQueue treats that as "no packet seen yet".
void initRtpAudioQueue(RTP_AUDIO_QUEUE* queue)
{
    memset(queue, 0, sizeof(*queue));
    queue->synchronizing = true;

    reedSolomonInitTables();
    queue->code = reedSolomonCreate(RTPA_DATA_SHARDS, RTPA_FEC_SHARDS);
    if (queue->code != nullptr) {
        // The parity rows start right after the dataShards x dataShards identity rows, so only
        // they are overwritten.
        memcpy(&queue->code->matrix[RTPA_DATA_SHARDS * RTPA_DATA_SHARDS], audioParityRows,
               sizeof(audioParityRows));
    } else {
        // Without the code nothing can be rebuilt: play what comes, as for a
        // host whose FEC does not match.
        coreLog("Audio FEC is unavailable: out of memory\n");
        queue->incompatibleServer = true;
    }

    // Independent of the code's creation: an old host also disables FEC, and every later data
    // packet is passed straight through.
    if (!hostVersionAtLeast(7, 1, 415)) {
        logFecIncompatible(".");
        coreLog("Audio quality may suffer on unreliable network connections due to lack of FEC!\n");
        queue->incompatibleServer = true;
    }
}

static void freeBlockChain(AUDIO_FEC_BLOCK* block)
{
    while (block != nullptr) {
        AUDIO_FEC_BLOCK* next = block->next;
        free(block);
        block = next;
    }
}

void cleanupRtpAudioQueue(RTP_AUDIO_QUEUE* queue)
{
    freeBlockChain(queue->blockHead);
    queue->blockHead = nullptr;
    queue->blockTail = nullptr;
    for (int i = 0; i < queue->spareBlockCount; i++) {
        free(queue->spareBlocks[i]);
    }
    queue->spareBlockCount = 0;
    if (queue->code != nullptr) {
        reedSolomonRelease(queue->code);
        queue->code = nullptr;
    }
}

// A block for `blockSize`-byte shards: a spare one of that size, else a new
// allocation; all slots missing. Null when memory runs out.
static AUDIO_FEC_BLOCK* takeFreshBlock(RTP_AUDIO_QUEUE* queue, uint16_t blockSize)
{
    AUDIO_FEC_BLOCK* block = nullptr;
    for (int i = 0; i < queue->spareBlockCount; i++) {
        if (queue->spareBlocks[i]->blockSize == blockSize) {
            block = queue->spareBlocks[i];
            // Only a spare of exactly this size can be reused, since the slot layout depends on
            // it; the last spare fills the gap left by the one taken.
            queue->spareBlocks[i] = queue->spareBlocks[--queue->spareBlockCount];
            break;
        }
    }
    if (block == nullptr) {
        // One allocation holds the header and all slots. Each data slot holds a whole RTP packet
        // (header plus payload); each FEC slot holds only the payload.
        size_t slots = RTPA_DATA_SHARDS * (size_t)(RTP_HEADER_SIZE + blockSize) + RTPA_FEC_SHARDS * (size_t)blockSize;
        block = (AUDIO_FEC_BLOCK*)malloc(sizeof(AUDIO_FEC_BLOCK) + slots);
        if (block == nullptr) {
            return nullptr;
        }
    }
    // Clears the links, counters and flags of a reused block before the slot pointers are rebuilt.
    memset(block, 0, sizeof(*block));
    uint8_t* slot = (uint8_t*)(block + 1);
    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        block->dataPackets[i] = slot;
        slot += RTP_HEADER_SIZE + blockSize;
    }
    for (int i = 0; i < RTPA_FEC_SHARDS; i++) {
        block->fecPackets[i] = slot;
        slot += blockSize;
    }
    // A mark of 1 means missing; the marks cover the data slots first, then the FEC slots, as
    // reedSolomonReconstruct expects.
    memset(block->marks, 1, sizeof(block->marks));
    block->blockSize = blockSize;
    block->createdUs = qpcMicros();
    return block;
}

// Unlinks a used-up block and keeps it as a spare (or frees it).
static void retireBlock(RTP_AUDIO_QUEUE* queue, AUDIO_FEC_BLOCK* block)
{
    if (block->prev != nullptr) {
        block->prev->next = block->next;
    } else {
        queue->blockHead = block->next;
    }
    if (block->next != nullptr) {
        block->next->prev = block->prev;
    } else {
        queue->blockTail = block->prev;
    }
    // The next block's base becomes the oldest one accepted, so late packets for this block are
    // dropped. The first retirement also ends synchronizing.
    queue->oldestRtpBaseSequenceNumber = (uint16_t)(block->baseSequenceNumber + RTPA_DATA_SHARDS);
    queue->synchronizing = false;
    if (queue->spareBlockCount < RTPA_SPARE_BLOCKS) {
        queue->spareBlocks[queue->spareBlockCount++] = block;
    } else {
        free(block);
    }
}

// What a datagram says about the block it belongs to.
typedef struct BLOCK_KEY {
    uint16_t base;
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint8_t payloadType;
    uint16_t blockSize;
} BLOCK_KEY;

// Step 2 for a data packet: false when the packet is to be ignored.
static bool keyOfDataPacket(RTP_AUDIO_QUEUE* queue, const RTP_PACKET* rtp, int length, BLOCK_KEY* key)
{
    if (length < RTP_HEADER_SIZE) {
        coreLog("RTP audio data packet too small: %u\n", (unsigned int)length);
        return false;
    }
    uint16_t sequence = rtp->sequenceNumber;
    // A packet older than the oldest open block is out of sequence. It is recorded, and while
    // receivedOosData is set a stuck head block gets a waiting time instead of being given up at
    // once.
    if (!queue->synchronizing && isBefore16(sequence, queue->oldestRtpBaseSequenceNumber)) {
        queue->lastOosSequenceNumber = sequence;
        if (!queue->receivedOosData) {
            coreLog("Leaving fast audio recovery mode after OOS audio data (%u < %u)\n", (unsigned int)sequence,
                    (unsigned int)queue->oldestRtpBaseSequenceNumber);
            queue->receivedOosData = true;
        }
    } else if (queue->receivedOosData &&
               (uint16_t)(queue->oldestRtpBaseSequenceNumber - queue->lastOosSequenceNumber) >= 0x8000) {
        coreLog("Entering fast audio recovery mode after sequenced audio data\n");
        queue->receivedOosData = false;
    }
    // Example with 4 data shards: sequence 1003 gives index 3 and base 1000, and the base
    // timestamp steps back 3 packet durations.
    int index = sequence % RTPA_DATA_SHARDS;
    key->base = (uint16_t)(sequence - index);
    key->baseTimestamp = rtp->timestamp - (uint32_t)(index * audioPacketDurationMs);
    key->ssrc = rtp->ssrc;
    key->payloadType = rtp->packetType;
    key->blockSize = (uint16_t)(length - RTP_HEADER_SIZE);
    return true;
}

// Step 2 for a FEC packet: false when the packet is to be ignored.
static bool keyOfFecPacket(RTP_AUDIO_QUEUE* queue, const uint8_t* packet, int length, BLOCK_KEY* key)
{
    if (length < RTP_HEADER_SIZE + AUDIO_FEC_HEADER_SIZE) {
        coreLog("RTP audio FEC packet too small: %u\n", (unsigned int)length);
        return false;
    }
    // FEC header: byte 0 is the shard index, byte 1 the payload type, bytes 2 and 3 the base, 4 to
    // 7 the base timestamp and 8 to 11 the SSRC, all big-endian.
    const uint8_t* fec = packet + RTP_HEADER_SIZE;
    if (fec[0] >= RTPA_FEC_SHARDS) {
        coreLog("Too many audio FEC shards: %u\n", (unsigned int)fec[0]);
        return false;
    }
    key->base = readBe16(fec + 2);
    if (key->base % RTPA_DATA_SHARDS != 0) {
        coreLog("Invalid FEC block base sequence number (got %u, expected %u)\n", (unsigned int)key->base,
                (unsigned int)(key->base & ~(RTPA_DATA_SHARDS - 1)));
        logFecIncompatible("!");
        // A misaligned base disables FEC for the rest of the stream, not just for this packet.
        queue->incompatibleServer = true;
        return false;
    }
    key->payloadType = fec[1];
    key->baseTimestamp = readBe32(fec + 4);
    key->ssrc = readBe32(fec + 8);
    key->blockSize = (uint16_t)(length - RTP_HEADER_SIZE - AUDIO_FEC_HEADER_SIZE);
    return true;
}

// The open block for `key`, created and linked in order when there is none.
// Null when the packet is to be ignored (or the host's FEC turned out not to
// match, or memory ran out).
static AUDIO_FEC_BLOCK* findOrCreateBlock(RTP_AUDIO_QUEUE* queue, const BLOCK_KEY* key)
{
    AUDIO_FEC_BLOCK* later = nullptr;
    for (AUDIO_FEC_BLOCK* block = queue->blockHead; block != nullptr; block = block->next) {
        if (block->baseSequenceNumber == key->base) {
            if (block->blockSize != key->blockSize) {
                coreLog("Audio block size mismatch (got %u, expected %u)\n", (unsigned int)key->blockSize,
                        (unsigned int)block->blockSize);
                logFecIncompatible("!");
                queue->incompatibleServer = true;
                return nullptr;
            }
            // A block already reassembled gains nothing from more shards, so its packets are
            // ignored.
            return block->fullyReassembled ? nullptr : block;
        }
        // The list is ascending, so the first later block found is where the new one goes; if
        // there is none, it is appended at the tail.
        if (isBefore16(key->base, block->baseSequenceNumber)) {
            later = block;
            break;
        }
    }

    AUDIO_FEC_BLOCK* block = takeFreshBlock(queue, key->blockSize);
    if (block == nullptr) {
        return nullptr;
    }
    block->payloadType = key->payloadType;
    block->baseSequenceNumber = key->base;
    block->baseTimestamp = key->baseTimestamp;
    block->ssrc = key->ssrc;

    if (later != nullptr) {
        block->next = later;
        block->prev = later->prev;
        if (later->prev != nullptr) {
            later->prev->next = block;
        } else {
            queue->blockHead = block;
        }
        later->prev = block;
    } else {
        block->prev = queue->blockTail;
        if (queue->blockTail != nullptr) {
            queue->blockTail->next = block;
        } else {
            queue->blockHead = block;
        }
        queue->blockTail = block;
    }
    return block;
}

static void writeRtpHeader(AUDIO_FEC_BLOCK* block, int index)
{
    RTP_PACKET header;
    // 0x80 is RTP version 2 with no padding, extension or CSRC entries.
    header.header = 0x80;
    header.packetType = block->payloadType;
    header.sequenceNumber = (uint16_t)(block->baseSequenceNumber + index);
    header.timestamp = block->baseTimestamp + (uint32_t)(index * audioPacketDurationMs);
    header.ssrc = block->ssrc;
    memcpy(block->dataPackets[index], &header, sizeof(header));
}

static void completeBlock(RTP_AUDIO_QUEUE* queue, AUDIO_FEC_BLOCK* block)
{
    // At least RTPA_DATA_SHARDS shards of any kind are needed. Example with 4 and 2: 3 data and 1
    // FEC are enough to rebuild the one missing data packet.
    if (block->fullyReassembled || block->dataPacketsReceived + block->fecPacketsReceived < RTPA_DATA_SHARDS) {
        return;
    }
    if (block->dataPacketsReceived == RTPA_DATA_SHARDS) {
        block->fullyReassembled = true;
        return;
    }
    uint8_t* shards[RTPA_TOTAL_SHARDS];
    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        shards[i] = block->dataPackets[i] + RTP_HEADER_SIZE;
    }
    for (int i = 0; i < RTPA_FEC_SHARDS; i++) {
        shards[RTPA_DATA_SHARDS + i] = block->fecPackets[i];
    }
    // On failure the block stays incomplete, and the next shard that arrives retries the rebuild.
    if (reedSolomonReconstruct(queue->code, shards, block->marks, RTPA_TOTAL_SHARDS, block->blockSize) != 0) {
        return;
    }
    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        if (block->marks[i]) {
            writeRtpHeader(block, i);
            block->marks[i] = 0;
        }
    }
    block->fullyReassembled = true;
}

static bool headIsInSequence(RTP_AUDIO_QUEUE* queue, AUDIO_FEC_BLOCK* head)
{
    int index = head->nextDataPacketIndex;
    return !head->marks[index] && (uint16_t)(head->baseSequenceNumber + index) == queue->nextRtpSequenceNumber;
}

// Steps 5 and 6: jump gaps between blocks, give up on a stuck head block when
// the rules allow, and tell whether a packet can be handed out.
static int checkHeadBlock(RTP_AUDIO_QUEUE* queue)
{
    AUDIO_FEC_BLOCK* head = queue->blockHead;
    if (head == nullptr) {
        return 0;
    }
    if (!headIsInSequence(queue, head) && !head->allowDiscontinuity) {
        // The queue expects a sequence number before the head block, for example from a block that
        // never arrived at all, so it jumps to the head's base.
        if (isBefore16(queue->nextRtpSequenceNumber, head->baseSequenceNumber)) {
            queue->nextRtpSequenceNumber = head->baseSequenceNumber;
            queue->oldestRtpBaseSequenceNumber = head->baseSequenceNumber;
        } else if (head->next != nullptr) {
            bool giveUp = !queue->receivedOosData ||
                          qpcMicros() - head->createdUs > (uint64_t)(OOS_WAIT_TIME_US + RTPA_DATA_SHARDS * audioPacketDurationMs);
            if (giveUp) {
                unsigned int received = head->dataPacketsReceived + head->fecPacketsReceived;
                coreLog("Unable to recover audio data block %u to %u (%u+%u=%u received < %u needed)\n",
                        (unsigned int)head->baseSequenceNumber,
                        (unsigned int)(uint16_t)(head->baseSequenceNumber + RTPA_DATA_SHARDS - 1),
                        (unsigned int)head->dataPacketsReceived, (unsigned int)head->fecPacketsReceived, received,
                        (unsigned int)RTPA_DATA_SHARDS);
                // From now on getQueuedAudioPacket releases the head's remaining slots in order,
                // whether present or not.
                head->allowDiscontinuity = true;
            }
        }
    }
    return headIsInSequence(queue, head) || head->allowDiscontinuity ? AUDIO_QUEUE_PACKET_READY : 0;
}

int addPacketToRtpAudioQueue(RTP_AUDIO_QUEUE* queue, const uint8_t* packet, int length)
{
    RTP_PACKET rtp;
    if (length < RTP_HEADER_SIZE) {
        // Too short to carry a payload type at all.
        coreLog("RTP audio data packet too small: %u\n", (unsigned int)(length < 0 ? 0 : length));
        return 0;
    }
    if (length > RTPA_MAX_PACKET_SIZE) {
        return 0;
    }
    memcpy(&rtp, packet, sizeof(rtp));

    // With FEC disabled, data packets are handled at once as they come and FEC packets are
    // dropped.
    if (queue->incompatibleServer) {
        return rtp.packetType == RTP_PAYLOAD_TYPE_AUDIO ? AUDIO_QUEUE_HANDLE_NOW : 0;
    }

    BLOCK_KEY key;
    bool isData = rtp.packetType == RTP_PAYLOAD_TYPE_AUDIO;
    if (isData) {
        if (!keyOfDataPacket(queue, &rtp, length, &key)) {
            return 0;
        }
    } else if (rtp.packetType == RTP_PAYLOAD_TYPE_AUDIO_FEC) {
        if (!keyOfFecPacket(queue, packet, length, &key)) {
            return 0;
        }
    } else {
        coreLog("Invalid RTP audio payload type: %u\n", (unsigned int)rtp.packetType);
        return 0;
    }

    // Example with 4 data shards: a first packet with sequence 1002 sets both the oldest base and
    // the next sequence to 1004, so the packets of block 1000 are all dropped.
    if (queue->synchronizing && queue->oldestRtpBaseSequenceNumber == 0) {
        // The first block may have started before we listened: skip it.
        queue->oldestRtpBaseSequenceNumber = (uint16_t)(key.base + RTPA_DATA_SHARDS);
        queue->nextRtpSequenceNumber = queue->oldestRtpBaseSequenceNumber;
        return 0;
    }
    if (isBefore16(key.base, queue->oldestRtpBaseSequenceNumber)) {
        return 0;
    }

    AUDIO_FEC_BLOCK* block = findOrCreateBlock(queue, &key);
    if (block == nullptr) {
        return 0;
    }

    if (isData) {
        int index = (uint16_t)(rtp.sequenceNumber - block->baseSequenceNumber);
        // A slot already filled means a duplicate packet, which is ignored.
        if (!block->marks[index]) {
            return 0;
        }
        memcpy(block->dataPackets[index], packet, (size_t)length);
        block->marks[index] = 0;
        block->dataPacketsReceived++;
        // The packet is due now, so the counters step past it. The queue will not hand it out
        // again, and the caller is to use the packet it passed in.
        if (rtp.sequenceNumber == queue->nextRtpSequenceNumber && block->nextDataPacketIndex == index) {
            queue->nextRtpSequenceNumber++;
            block->nextDataPacketIndex++;
            if (block->nextDataPacketIndex == RTPA_DATA_SHARDS) {
                retireBlock(queue, block);
            }
            return AUDIO_QUEUE_HANDLE_NOW;
        }
    } else {
        // keyOfFecPacket has already checked this index against RTPA_FEC_SHARDS.
        int index = packet[RTP_HEADER_SIZE];
        if (!block->marks[RTPA_DATA_SHARDS + index]) {
            return 0;
        }
        memcpy(block->fecPackets[index], packet + RTP_HEADER_SIZE + AUDIO_FEC_HEADER_SIZE, key.blockSize);
        block->marks[RTPA_DATA_SHARDS + index] = 0;
        block->fecPacketsReceived++;
    }

    completeBlock(queue, block);
    return checkHeadBlock(queue);
}

// The packet is copied headerRoom bytes into a new buffer that the caller frees. A slot released
// under allowDiscontinuity that is still missing comes back as a headerRoom-only buffer with
// *length 0. Null means nothing is ready or memory ran out; in either case the counters stay
// unchanged.
uint8_t* getQueuedAudioPacket(RTP_AUDIO_QUEUE* queue, int headerRoom, int* length)
{
    AUDIO_FEC_BLOCK* head = queue->blockHead;
    if (head == nullptr) {
        return nullptr;
    }
    int index = head->nextDataPacketIndex;
    uint8_t* buffer;
    if (head->allowDiscontinuity && head->marks[index]) {
        buffer = (uint8_t*)malloc((size_t)headerRoom);
        if (buffer == nullptr) {
            return nullptr;
        }
        *length = 0;
    } else if (headIsInSequence(queue, head) || head->allowDiscontinuity) {
        int packetLength = RTP_HEADER_SIZE + head->blockSize;
        buffer = (uint8_t*)malloc((size_t)headerRoom + (size_t)packetLength);
        if (buffer == nullptr) {
            return nullptr;
        }
        memcpy(buffer + headerRoom, head->dataPackets[index], (size_t)packetLength);
        *length = packetLength;
    } else {
        return nullptr;
    }

    // Advanced only after a buffer was made, so a failed allocation retries the same slot on the
    // next call.
    head->nextDataPacketIndex++;
    queue->nextRtpSequenceNumber++;
    if (head->nextDataPacketIndex == RTPA_DATA_SHARDS) {
        retireBlock(queue, head);
    }
    return buffer;
}
