/*
 * Reassembles video frames from RTP data packets and hands each finished frame to the video sink.
 * Each packet runs through depacketizePacket, which checks the frame number and the 24-bit stream
 * packet index, strips the frame header and unwanted NAL units, and appends the payload to the
 * frame's chunk list, either in place in the packet buffer or as a copy. At the frame's last
 * packet, finishFrame applies the recovery state (awaiting an IDR frame, awaiting an RFI frame, or
 * a decoder-requested IDR) and either drops the frame or builds a VIDEO_FRAME_UNIT. Units go
 * straight to submitDecodeUnit or into a bounded queue that another thread drains, and every unit
 * comes back through finishFrameUnit, whose status can trigger an IDR request. All state is
 * file-static: initDepacketizer must run before any packet and destroyDepacketizer after the last
 * one.
 */
#include "core/depacketizer.h"

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/packetbuffers.h"
#include "core/platformthreads.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"

#include <atomic>

#include <stdlib.h>
#include <string.h>

// Counts dropFrameState calls with no submitted frame in between; on the 120th the counter
// restarts at zero and an IDR frame is requested, whatever the recovery mode.
#define CONSECUTIVE_DROP_LIMIT 120

// The frame being assembled.
static FRAME_CHUNK* chunkHead;
static FRAME_CHUNK* chunkTail;
// Sum of the chunk lengths, kept by appendChunk.
static int frameLength;
static bool frameIsIdr;
// Read from frame header bytes 1-2, only on hosts using the Sunshine protocol.
static uint16_t frameHostProcessingDelay;
// AV1 only: frame header bytes 4-5, the count of meaningful bytes in the frame's last packet,
// counted from the start of its payload.
static uint16_t frameLastPayloadLength;
static uint64_t frameArrivedUs;
// Zero means submitFrame derives the time from arrival instead.
static uint64_t framePresentationUs;
static uint32_t frameRtpTimestamp;
// Base for that derived presentation time; set by the first frame's first packet.
static uint64_t firstFrameArrivedUs;
static bool firstFrameSeen;

// Lowest frame number still accepted; packets of earlier frames are ignored, so raising it
// discards the rest of a frame.
static uint32_t nextFrameNumber;
// First frame not handed on since the last submit; the start of every reported loss range.
static uint32_t startFrameNumber;
// Stream index of the last accepted packet, or -1 so that the first expected index is 0.
static int32_t lastPacketInStream;
// Set by dropFrameState when RFI can be used; cleared by a frame of type 2, 4 or 5, by an IDR
// slice, or on older hosts by the next first packet.
static bool waitingForRefInvalFrame;
// Set when whole frames were skipped on the network; while an IDR frame is awaited, finishFrame
// asks for a new one only if this is set.
static bool lostFrameSinceRecovery;
static bool rfiUnsupported;
static int consecutiveDroppedFrames;
// Also written by the thread that gives units back.
static std::atomic<bool> waitingForIdrFrame;
static std::atomic<bool> idrRequestedForDecoder;
// Set once a keyframe unit is decoded with DR_OK; until then every loss waits for an IDR frame
// rather than using RFI.
static std::atomic<bool> idrDecodedOnce;

static BLOCKING_QUEUE decodeUnitQueue;
// Lets destroyDepacketizer skip a queue that was never set up or is already torn down.
static bool decodeUnitQueueReady;
// Bytes from the start of a packet buffer to the RTP_QUEUE_ENTRY storage behind it, where
// appendPacketChunk places its chunk record.
static int packetShardSize;

enum CodecFamily { CODEC_H264, CODEC_HEVC, CODEC_AV1 };
// Set once per stream from the negotiated format; the H.264 bits are tested first, then HEVC, and
// anything else counts as AV1.
static CodecFamily codecFamily;

// Chunk allocations come from the packet buffer store, and go back to it a
// batch at a time.
static void freeChunkList(FRAME_CHUNK* chunk)
{
    // The final call passes what remains, which is zero when the list is empty or its length is a
    // multiple of 64.
    void* batch[64];
    int count = 0;
    while (chunk != nullptr) {
        FRAME_CHUNK* next = chunk->next;
        // allocation is the block to give back: the chunk itself for a copy, or the packet buffer
        // for an in-place chunk.
        batch[count++] = chunk->allocation;
        if (count == 64) {
            freePacketBuffers(batch, count);
            count = 0;
        }
        chunk = next;
    }
    freePacketBuffers(batch, count);
}

// Frees a queued (or direct) unit with its chunks.
static void freeFrameUnit(VIDEO_FRAME_UNIT* unit, bool freeUnit)
{
    // freeUnit is false for a direct-submit unit, which lives on submitFrame's stack.
    freeChunkList(unit->chunkList);
    unit->chunkList = nullptr;
    if (freeUnit) {
        free(unit);
    }
}

static bool directSubmit(void)
{
    return (videoCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0;
}

void initDepacketizer(void)
{
    blockingQueueInit(&decodeUnitQueue, DECODE_UNIT_QUEUE_BOUND);
    decodeUnitQueueReady = true;
    chunkHead = nullptr;
    chunkTail = nullptr;
    frameLength = 0;
    frameIsIdr = false;
    frameHostProcessingDelay = 0;
    frameLastPayloadLength = 0;
    frameArrivedUs = 0;
    framePresentationUs = 0;
    frameRtpTimestamp = 0;
    firstFrameArrivedUs = 0;
    firstFrameSeen = false;
    // Numbering starts at 1, so packets carrying frame index 0 fail the frame-number check in
    // depacketizePacket.
    nextFrameNumber = 1;
    startFrameNumber = 0;
    lastPacketInStream = -1;
    // Nothing is handed on until an IDR frame arrives.
    waitingForIdrFrame = true;
    waitingForRefInvalFrame = false;
    lostFrameSinceRecovery = false;
    idrRequestedForDecoder = false;
    idrDecodedOnce = false;
    consecutiveDroppedFrames = 0;
    rfiUnsupported = !referenceFrameInvalidationEnabled();
    // Matches the layout of the packet buffers, where the queue entry follows the packet's bytes.
    packetShardSize = streamSettings.packetSize + 16;
    if (negotiatedVideoFormat & VFMT_MASK_H264) {
        codecFamily = CODEC_H264;
    } else if (negotiatedVideoFormat & VFMT_MASK_HEVC) {
        codecFamily = CODEC_HEVC;
    } else {
        codecFamily = CODEC_AV1;
    }
}

static void freeQueuedUnits(BLOCKING_QUEUE_ENTRY* entry, int status)
{
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        finishFrameUnit((VIDEO_FRAME_UNIT*)entry->data, status);
        entry = next;
    }
}

void destroyDepacketizer(void)
{
    // Units still queued at teardown are freed directly, without the status handling of
    // finishFrameUnit.
    if (decodeUnitQueueReady) {
        BLOCKING_QUEUE_ENTRY* entry = blockingQueueDestroy(&decodeUnitQueue);
        while (entry != nullptr) {
            BLOCKING_QUEUE_ENTRY* next = entry->next;
            freeFrameUnit((VIDEO_FRAME_UNIT*)entry->data, true);
            entry = next;
        }
        decodeUnitQueueReady = false;
    }
    freeChunkList(chunkHead);
    chunkHead = nullptr;
    chunkTail = nullptr;
    frameLength = 0;
}

void shutdownFrameUnitQueue(void)
{
    blockingQueueSignalShutdown(&decodeUnitQueue);
}

static void requestIdrFrame(void)
{
    askHostForIdr();
}

static void dropFrameState(void)
{
    idrRequestedForDecoder = false;
    if (!rfiUnsupported && idrDecodedOnce && !waitingForIdrFrame) {
        waitingForRefInvalFrame = true;
    } else {
        waitingForIdrFrame = true;
    }
    consecutiveDroppedFrames++;
    if (consecutiveDroppedFrames == CONSECUTIVE_DROP_LIMIT) {
        coreLog("Reached consecutive drop limit\n");
        consecutiveDroppedFrames = 0;
        waitingForIdrFrame = true;
        requestIdrFrame();
    }
    freeChunkList(chunkHead);
    chunkHead = nullptr;
    chunkTail = nullptr;
    frameLength = 0;
}

// Called for a frame that cannot be recovered; speculative marks a predicted loss. When
// dropFrameState leaves an IDR frame awaited, no RFI is sent from here.
void notifyFrameLost(uint32_t frame, bool speculative)
{
    dropFrameState();
    if (waitingForIdrFrame) {
        return;
    }
    if (speculative) {
        coreLog("Sending speculative RFI request for predicted loss of frame %d\n", frame);
    } else {
        coreLog("Sending RFI request for unrecoverable frame %d\n", frame);
    }
    // Ignores any later packets of the lost frame; the reported range runs from the first frame
    // not handed on through the lost one.
    nextFrameNumber = frame + 1;
    reportFrameLoss(startFrameNumber, frame);
}

// Ends the frame after a fault in its packets: RFI from the first frame not
// handed on, or an IDR frame while one is awaited anyway.
static void abandonFrame(uint32_t frame)
{
    // Raised first, so the rest of this frame's packets fail the frame-number check.
    nextFrameNumber = frame + 1;
    dropFrameState();
    if (waitingForIdrFrame) {
        requestIdrFrame();
    } else {
        reportFrameLoss(startFrameNumber, frame);
    }
}

// Frame header size for this host and header type.
static int frameHeaderSize(uint8_t headerType)
{
    // payload[0] is the header type. Example: on host 7.1.431 a type-1 header is 8 bytes and any
    // other is 24; hosts below major version 5 have none.
    if (hostVersionAtLeast(7, 1, 450)) {
        return headerType == 1 ? 8 : 44;
    }
    if (hostVersionAtLeast(7, 1, 446)) {
        return headerType == 1 ? 8 : 41;
    }
    if (hostVersionAtLeast(7, 1, 415)) {
        return headerType == 1 ? 8 : 24;
    }
    if (hostVersionAtLeast(7, 1, 350)) {
        return 8;
    }
    if (hostVersionAtLeast(7, 1, 320)) {
        return 12;
    }
    if (hostVersionQuad[0] >= 5) {
        return 8;
    }
    return 0;
}

static uint16_t readLe16(const uint8_t* bytes)
{
    // Little-endian.
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

// Length of the start code at `data` (3 or 4), or 0 when there is none.
static int startCodeLength(const uint8_t* data, int length)
{
    // The four-byte form fails this test because its third byte is 0, not 1.
    if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return 3;
    }
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    return 0;
}

// NAL type of the unit whose start code begins at `data`; -1 without one.
static inline __attribute__((always_inline)) int nalTypeAt(const uint8_t* data, int length)
{
    int code = startCodeLength(data, length);
    // A start code with no byte after it has no type.
    if (code == 0 || code >= length) {
        return -1;
    }
    uint8_t byte = data[code];
    // H.264 keeps the low five bits of the unit header; HEVC uses bits 1-6. Example: HEVC byte
    // 0x40 gives (0x40 & 0x7E) >> 1 = 32, a VPS.
    return codecFamily == CODEC_H264 ? (byte & 0x1F) : ((byte & 0x7E) >> 1);
}

// Offset of the next start code at or after `from`, or `length`. A zero byte
// right before a three-byte start code belongs to it.
static int nextStartCode(const uint8_t* data, int length, int from)
{
    for (int i = from; i + 3 <= length; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The i > from test keeps the result at or after `from`. Example: 00 00 00 01 scanned
            // from 0 matches at i = 1 and returns 0.
            return (i > from && data[i - 1] == 0) ? i - 1 : i;
        }
    }
    return length;
}

// Offset of the NAL unit after the one starting at `offset`.
static int nextNalUnit(const uint8_t* data, int length, int offset)
{
    int code = startCodeLength(data + offset, length - offset);
    // Starts past the current start code, or one byte on, so the same code is not found again.
    return nextStartCode(data, length, offset + (code != 0 ? code : 1));
}

static bool isAud(int type)
{
    return codecFamily == CODEC_H264 ? type == 9 : type == 35;
}

static bool isSei(int type)
{
    return codecFamily == CODEC_H264 ? type == 6 : type == 39;
}

static bool isIdrSlice(int type)
{
    // HEVC types 16 to 21 are the random access picture types.
    return codecFamily == CODEC_H264 ? type == 5 : (type >= 16 && type <= 21);
}

// Runs for every packet, so inlined, as is nalTypeAt.
static inline __attribute__((always_inline)) int chunkTypeOf(const uint8_t* data, int length)
{
    // AV1 has no NAL parsing, so each AV1 chunk is picture data.
    if (codecFamily == CODEC_AV1) {
        return FRAME_CHUNK_PICTURE_DATA;
    }
    int type = nalTypeAt(data, length);
    if (codecFamily == CODEC_H264) {
        return type == 7 ? FRAME_CHUNK_SPS : type == 8 ? FRAME_CHUNK_PPS : FRAME_CHUNK_PICTURE_DATA;
    }
    switch (type) {
    case 32:
        return FRAME_CHUNK_VPS;
    case 33:
        return FRAME_CHUNK_SPS;
    case 34:
        return FRAME_CHUNK_PPS;
    default:
        return FRAME_CHUNK_PICTURE_DATA;
    }
}

static void appendChunk(FRAME_CHUNK* chunk)
{
    chunk->next = nullptr;
    if (chunkTail != nullptr) {
        chunkTail->next = chunk;
    } else {
        chunkHead = chunk;
    }
    chunkTail = chunk;
    frameLength += chunk->length;
}

// Appends a copy of the bytes; false when memory runs out.
static bool appendCopiedChunk(const uint8_t* data, int length, int chunkType)
{
    // One block holds the record followed by the bytes, so chunk + 1 is where the bytes go and the
    // block is freed whole.
    FRAME_CHUNK* chunk = (FRAME_CHUNK*)takePacketBuffer(sizeof(FRAME_CHUNK) + (size_t)length);
    if (chunk == nullptr) {
        return false;
    }
    chunk->data = (uint8_t*)(chunk + 1);
    memcpy(chunk->data, data, (size_t)length);
    chunk->length = length;
    chunk->chunkType = chunkType;
    chunk->allocation = chunk;
    appendChunk(chunk);
    return true;
}

// Appends the bytes in place; the chunk record takes the queue entry's
// storage behind the packet buffer, and the chunk owns the buffer.
static void appendPacketChunk(uint8_t* data, int length, int chunkType, void** packetHolder)
{
    static_assert(sizeof(FRAME_CHUNK) <= sizeof(RTP_QUEUE_ENTRY), "a chunk reuses the queue entry");
    uint8_t* buffer = (uint8_t*)*packetHolder;
    FRAME_CHUNK* chunk = (FRAME_CHUNK*)(buffer + packetShardSize);
    chunk->data = data;
    chunk->length = length;
    chunk->chunkType = chunkType;
    chunk->allocation = buffer;
    *packetHolder = nullptr;
    appendChunk(chunk);
}

// appendBytes' copy, the rare case, out of line; false when the frame had to
// be given up.
__attribute__((noinline)) static bool appendCopiedBytes(const uint8_t* data, int length, int chunkType,
                                                        uint32_t frame)
{
    if (!appendCopiedChunk(data, length, chunkType)) {
        coreLog("Video chunk allocation failed on frame %u\n", frame);
        abandonFrame(frame);
        return false;
    }
    return true;
}

// False when the frame had to be given up (no memory for a copy).
static bool appendBytes(uint8_t* data, int length, int chunkType, void** packetHolder, uint32_t frame)
{
    // Empty slices append nothing and count as success.
    if (length <= 0) {
        return true;
    }
    // The holder is empty once this packet's buffer went to a chunk, or when the caller had no
    // buffer to give.
    if (*packetHolder == nullptr) {
        return appendCopiedBytes(data, length, chunkType, frame);
    }
    appendPacketChunk(data, length, chunkType, packetHolder);
    return true;
}

// Splits the parameter sets off an IDR frame's first packet. Every NAL unit
// before the IDR slice becomes a copied chunk; from the IDR slice on, the
// bytes stay in the packet buffer. False when the frame had to be given up.
static bool splitParameterSets(uint8_t* data, int length, void** packetHolder, uint32_t frame)
{
    // AUD and SEI units are left out. If no IDR slice is found, every unit is copied and true is
    // returned with frameIsIdr unchanged.
    int offset = 0;
    while (offset < length) {
        int type = nalTypeAt(data + offset, length - offset);
        int next = nextNalUnit(data, length, offset);
        if (isIdrSlice(type)) {
            waitingForIdrFrame = false;
            waitingForRefInvalFrame = false;
            lostFrameSinceRecovery = false;
            frameIsIdr = true;
            return appendBytes(data + offset, length - offset, FRAME_CHUNK_PICTURE_DATA, packetHolder, frame);
        }
        if (!isAud(type) && !isSei(type)) {
            if (!appendCopiedChunk(data + offset, next - offset, chunkTypeOf(data + offset, next - offset))) {
                coreLog("Video chunk allocation failed on frame %u\n", frame);
                abandonFrame(frame);
                return false;
            }
        }
        offset = next;
    }
    return true;
}

// Skips to the first start code, then past an access unit delimiter and
// every SEI unit after it.
static int skipLeadingNalUnits(const uint8_t* data, int length)
{
    // With no start code at all, the whole length is skipped and the packet adds nothing.
    int offset = nextStartCode(data, length, 0);
    if (offset >= length) {
        return length;
    }
    if (isAud(nalTypeAt(data + offset, length - offset))) {
        offset = nextNalUnit(data, length, offset);
    }
    while (offset < length && isSei(nalTypeAt(data + offset, length - offset))) {
        offset = nextNalUnit(data, length, offset);
    }
    return offset;
}

// Reads the frame header fields and handles the frame type. Returns the
// header size to strip (0 when the payload is shorter than the header).
static int readFrameHeader(const uint8_t* payload, int payloadLength, uint32_t frame)
{
    int headerSize = frameHeaderSize(payload[0]);
    // Hosts using the Sunshine protocol put the host processing delay in bytes 1-2.
    if (hostIsSunshineProtocol() && payloadLength >= 3) {
        frameHostProcessingDelay = readLe16(payload + 1);
    }
    if (codecFamily == CODEC_AV1 && payloadLength >= 6) {
        frameLastPayloadLength = readLe16(payload + 4);
    }
    if (hostVersionAtLeast(7, 1, 350) && payloadLength >= 4) {
        // Byte 3 is the frame type, read only on hosts from 7.1.350. Types 1 and 104 change
        // nothing; 2, 4 and 5 end an RFI wait. For AV1, type 2 also marks the IDR frame, since AV1
        // payloads are not parsed for slices.
        uint8_t frameType = payload[3];
        switch (frameType) {
        case 1:
        case 104:
            break;
        case 2:
        case 4:
        case 5:
            if (frameType == 2 && codecFamily == CODEC_AV1) {
                waitingForIdrFrame = false;
                lostFrameSinceRecovery = false;
                frameIsIdr = true;
            }
            if (waitingForRefInvalFrame) {
                coreLog("Next post-invalidation frame is: %d (%s-frame)\n", frame, frameType == 5 ? "P" : "I");
                waitingForRefInvalFrame = false;
                lostFrameSinceRecovery = false;
            }
            break;
        default:
            coreLog("Unrecognized frame type: %d", frameType);
            break;
        }
    } else if (waitingForRefInvalFrame) {
        // Older hosts send no frame type, so the loss is reported through the previous frame and
        // this frame is taken as the recovery point.
        reportFrameLoss(startFrameNumber, frame - 1);
        waitingForRefInvalFrame = false;
        lostFrameSinceRecovery = false;
    }
    // A payload shorter than the header has nothing stripped.
    return payloadLength >= headerSize ? headerSize : 0;
}

static void submitFrame(uint32_t frame)
{
    bool direct = directSubmit();
    VIDEO_FRAME_UNIT stackUnit;
    // Direct submission needs no heap unit, because the sink finishes with it before this function
    // returns.
    VIDEO_FRAME_UNIT* unit = direct ? &stackUnit : (VIDEO_FRAME_UNIT*)malloc(sizeof(VIDEO_FRAME_UNIT));
    if (unit == nullptr) {
        coreLog("Video decode unit allocation failed on frame %u\n", frame);
        dropFrameState();
        requestIdrFrame();
        return;
    }
    memset(unit, 0, sizeof(*unit));
    unit->frameNumber = frame;
    unit->hostProcessingDelay = frameHostProcessingDelay;
    unit->arrivedUs = frameArrivedUs;
    unit->rtpTimestamp = frameRtpTimestamp;
    unit->presentationTime = framePresentationUs;
    // Example: arrival at 1,050,000 us with the first frame at 1,000,000 us gives 50,000.
    if (framePresentationUs == 0 && frame != 0) {
        unit->presentationTime = frameArrivedUs - firstFrameArrivedUs;
    }
    unit->totalLength = frameLength;
    unit->chunkList = chunkHead;
    unit->hdrEnabled = hostHdrEnabled() ? 1 : 0;
    // HDR forces colorspace 2.
    unit->colorspace = unit->hdrEnabled ? 2 : (uint8_t)streamSettings.colorSpace;
    // chunkHead is non-null here: finishFrame returns earlier on an empty list.
    int firstType = chunkHead->chunkType;
    // A frame led by a parameter set or holding an IDR slice is marked as a keyframe (frameType
    // 1).
    if (firstType != FRAME_CHUNK_PICTURE_DATA || frameIsIdr) {
        unit->frameType = 1;
        markSuccessfulVideoFrame();
    }
    // The chunk list now belongs to the unit.
    chunkHead = nullptr;
    chunkTail = nullptr;
    frameLength = 0;
    unit->queuedUs = qpcMicros();

    if (direct) {
        int status = videoCallbacks.submitDecodeUnit(unit);
        finishFrameUnit(unit, status);
    } else {
        int result = blockingQueuePut(&decodeUnitQueue, unit, &unit->entry);
        if (result == QUEUE_BOUND_EXCEEDED) {
            coreLog("Video decode unit queue overflow\n");
            // Set before dropFrameState so it chooses the IDR path; chunkHead is already null, so
            // only the recovery state and counters change.
            waitingForIdrFrame = true;
            dropFrameState();
            freeFrameUnit(unit, true);
            // Every queued unit is discarded along with the new one; the decoder restarts from the
            // requested IDR frame.
            freeQueuedUnits(blockingQueueFlush(&decodeUnitQueue), DR_FLUSHED);
            requestIdrFrame();
        } else if (result != QUEUE_OK) {
            freeFrameUnit(unit, true);
        }
    }

    noteCompleteFrame(frame);
    consecutiveDroppedFrames = 0;
    // nextFrameNumber is frame + 1 here, because finishFrame set it.
    startFrameNumber = nextFrameNumber;
}

// The end of the frame: hand it on or drop it as the recovery state says.
static void finishFrame(uint32_t frame)
{
    // Advanced first, so every path below ends this frame.
    nextFrameNumber = frame + 1;
    if (waitingForIdrFrame) {
        coreLog("Waiting for IDR frame\n");
        if (lostFrameSinceRecovery) {
            requestIdrFrame();
        }
        lostFrameSinceRecovery = false;
        dropFrameState();
        return;
    }
    if (waitingForRefInvalFrame) {
        coreLog("Waiting for RFI frame\n");
        // Each frame finished during an RFI wait re-reports the range from the first frame not
        // handed on.
        reportFrameLoss(startFrameNumber, frame);
        lostFrameSinceRecovery = false;
        dropFrameState();
        return;
    }
    if (idrRequestedForDecoder) {
        // After a decoder's IDR request, frames are dropped until one is led by a parameter set or
        // holds an IDR slice.
        if (chunkHead == nullptr || !(frameIsIdr || chunkHead->chunkType != FRAME_CHUNK_PICTURE_DATA)) {
            dropFrameState();
            return;
        }
        idrRequestedForDecoder = false;
    }
    // A frame whose packets added no bytes is neither submitted nor counted as dropped.
    if (chunkHead == nullptr) {
        return;
    }
    submitFrame(frame);
}

static bool streamIndexBefore(uint32_t a, uint32_t b)
{
    // Compares 24-bit indices across wrap: a is before b when (a - b) mod 2^24 is at least 2^23.
    // Example: a = 0xFFFFFE, b = 1 gives 0xFFFFFD, so a is before b.
    return ((a - b) & 0xFFFFFF) >= 0x800000;
}

// One data packet (see depacketizeRtpPayload), inlined into both callers:
// the frame loop runs it for every packet of every frame.
static inline __attribute__((always_inline)) void depacketizePacket(uint8_t* payload, int length,
                                                                   uint64_t arrivedUs, uint64_t presentationUs,
                                                                   uint32_t rtpTimestamp, void** packetHolder)
{
    if (length < VIDEO_PACKET_HEADER_SIZE) {
        return;
    }
    const VIDEO_PACKET_HEADER* header = (const VIDEO_PACKET_HEADER*)payload;
    // The stream packet index is the top 24 bits of the field.
    uint32_t streamIndex = header->streamPacketIndex >> 8;
    uint32_t frame = header->frameIndex;
    uint8_t flags = header->flags;
    // A frame spans up to four FEC blocks; bits 4-5 give this packet's block and bits 6-7 the last
    // block.
    int blockIndex = (header->multiFecBlocks >> 4) & 0x3;
    int lastBlockIndex = (header->multiFecBlocks >> 6) & 0x3;
    bool firstPacket = flags >= 4 && flags <= 7 && blockIndex == 0;
    bool lastPacket = (flags & PACKET_FLAG_END_OF_FRAME) && blockIndex == lastBlockIndex;

    // Signed difference, so frame numbers compare correctly across wrap.
    if ((int32_t)(frame - nextFrameNumber) < 0) {
        return;
    }

    // Example: a last index of 0xFFFFFF expects 0 next.
    uint32_t expectedIndex = (uint32_t)(lastPacketInStream + 1) & 0xFFFFFF;
    // A packet behind the expected index, or a non-first packet that is not exactly the next one,
    // means packets were lost or reordered inside the frame. A first packet may jump ahead, since
    // whole frames can be missing before it.
    if (streamIndexBefore(streamIndex, expectedIndex) || (!firstPacket && streamIndex != expectedIndex)) {
        coreLog("Depacketizer detected corrupt frame: %d", frame);
        abandonFrame(frame);
        return;
    }

    uint8_t* data = payload + VIDEO_PACKET_HEADER_SIZE;
    int left = length - VIDEO_PACKET_HEADER_SIZE;
    int strippedHeader = 0;

    if (firstPacket) {
        // Example: nextFrameNumber 10 and frame 13 log frames 10 to 12 as dropped; any partial
        // frame is freed by dropFrameState.
        if ((int32_t)(frame - nextFrameNumber) > 0) {
            uint32_t dropped = frame - nextFrameNumber;
            if (dropped == 1) {
                coreLog("Network dropped 1 frame (frame %d)\n", frame - 1);
            } else {
                coreLog("Network dropped %d frames (frames %d to %d)\n", dropped, nextFrameNumber, frame - 1);
            }
            nextFrameNumber = frame;
            lostFrameSinceRecovery = true;
            dropFrameState();
        }
        frameIsIdr = false;
        frameHostProcessingDelay = 0;
        frameLastPayloadLength = 0;
        frameArrivedUs = arrivedUs;
        if (!firstFrameSeen) {
            firstFrameSeen = true;
            firstFrameArrivedUs = arrivedUs;
        }
        framePresentationUs = presentationUs;
        frameRtpTimestamp = rtpTimestamp;
        // A frame's first packet restarts stream-index tracking.
        lastPacketInStream = (int32_t)streamIndex;

        if (left > 0) {
            strippedHeader = readFrameHeader(data, left, frame);
            data += strippedHeader;
            left -= strippedHeader;
            if (codecFamily != CODEC_AV1) {
                int skip = skipLeadingNalUnits(data, left);
                data += skip;
                left -= skip;
            }
        }
    } else {
        lastPacketInStream = (int32_t)streamIndex;
    }

    // left >= 4 leaves room for a start code and a unit header byte.
    if (firstPacket && codecFamily != CODEC_AV1 && left >= 4) {
        int type = nalTypeAt(data, left);
        bool startsWithParameterSet = codecFamily == CODEC_H264 ? type == 7 : type == 32;
        if (startsWithParameterSet) {
            // The split path handles the whole packet; on failure the frame is already abandoned.
            if (splitParameterSets(data, left, packetHolder, frame) && lastPacket) {
                finishFrame(frame);
            }
            return;
        }
        bool startsWithPps = codecFamily == CODEC_H264 ? type == 8 : type == 34;
        if (startsWithPps) {
            // A first packet led by a PPS without an SPS or VPS has that one unit skipped.
            int next = nextNalUnit(data, left, 0);
            data += next;
            left -= next;
        }
    }

    if (codecFamily == CODEC_AV1 && lastPacket) {
        // For a single-packet frame the length counts the stripped header too, so it is
        // subtracted. Example: length 300, header 8, 1000 bytes left gives 292.
        uint32_t lastLength = frameLastPayloadLength;
        uint32_t headerBytes = firstPacket ? (uint32_t)strippedHeader : 0;
        if (lastLength <= headerBytes) {
            coreLog("Invalid last payload length for header on frame %u: %u <= %u", frame, lastLength,
                    headerBytes);
            abandonFrame(frame);
            return;
        }
        if (lastLength - headerBytes > (uint32_t)left) {
            coreLog("Invalid last payload length for packet size on frame %u: %u > %u", frame,
                    lastLength - headerBytes, (uint32_t)left);
            abandonFrame(frame);
            return;
        }
        left = (int)(lastLength - headerBytes);
    }

    // On failure the frame was abandoned, so nothing more is done with it.
    if (!appendBytes(data, left, chunkTypeOf(data, left), packetHolder, frame)) {
        return;
    }
    if (lastPacket) {
        finishFrame(frame);
    }
}

void depacketizeRtpPayload(uint8_t* payload, int length, uint64_t arrivedUs, uint64_t presentationUs,
                           uint32_t rtpTimestamp, void** packetHolder)
{
    depacketizePacket(payload, length, arrivedUs, presentationUs, rtpTimestamp, packetHolder);
}

// One queued data packet through depacketizePacket; its buffer is freed
// unless a chunk took it over.
static inline __attribute__((always_inline)) void depacketizeEntry(const RTP_QUEUE_ENTRY* entry, uint64_t arrivedUs)
{
    // The holder starts as the packet buffer; if a chunk adopts it, depacketizePacket empties the
    // holder.
    void* holder = entry->packet;
    int headerSize = rtpHeaderSize(entry->packet);
    depacketizePacket((uint8_t*)entry->packet + headerSize, entry->length - headerSize, arrivedUs,
                      entry->presentationUs, entry->rtpTimestamp, &holder);
    if (holder != nullptr) {
        freeRtpPacket(holder);
    }
}

// Packets ahead of the one being depacketized whose lines are fetched.
static const int kPrefetchAhead = 4;

// Staged entries go first, each with its own receive time; block entries share one arrival time
// and null entries are skipped.
void depacketizeRtpFrame(RTP_QUEUE_ENTRY* const* staged, int stagedCount, RTP_QUEUE_ENTRY** block, int blockCount,
                         uint64_t blockArrivedUs)
{
    for (int i = 0; i < stagedCount; i++) {
        depacketizeEntry(staged[i], staged[i]->frameReceiveUs);
    }
    for (int i = 0; i < blockCount; i++) {
        RTP_QUEUE_ENTRY* entry = block[i];
        if (entry == nullptr) {
            continue;
        }
        // A few packets ahead, the lines read next: the entry and the
        // headers at the start of its buffer, which sits right in front.
        if (i + kPrefetchAhead < blockCount && block[i + kPrefetchAhead] != nullptr) {
            const uint8_t* ahead = (const uint8_t*)block[i + kPrefetchAhead];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead - packetShardSize);
        }
        // The entry is consumed here: its buffer is either freed or owned by a chunk, so the
        // caller's array no longer refers to it.
        block[i] = nullptr;
        depacketizeEntry(entry, blockArrivedUs);
    }
}

bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit, void** handle)
{
    void* data = nullptr;
    if (blockingQueueTryTake(&decodeUnitQueue, &data) != QUEUE_OK) {
        return false;
    }
    *unit = (VIDEO_FRAME_UNIT*)data;
    *handle = data;
    return true;
}

bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit, void** handle)
{
    void* data = nullptr;
    // False whenever the queue reports anything but QUEUE_OK.
    if (blockingQueueTake(&decodeUnitQueue, &data) != QUEUE_OK) {
        return false;
    }
    *unit = (VIDEO_FRAME_UNIT*)data;
    *handle = data;
    return true;
}

void wakeFrameUnitTaker(void)
{
    blockingQueueWake(&decodeUnitQueue);
}

void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status)
{
    // The decoder needs an IDR frame: queued units are flushed, incoming frames wait for the IDR
    // frame, and the host is asked for one.
    if (status == DR_NEED_IDR) {
        coreLog("Requesting IDR frame on behalf of DR\n");
        waitingForIdrFrame = true;
        freeQueuedUnits(blockingQueueFlush(&decodeUnitQueue), DR_FLUSHED);
        idrRequestedForDecoder = true;
        requestIdrFrame();
    } else if (status == DR_OK && unit->frameType == 1) {
        // A decoded keyframe makes RFI usable for later losses.
        idrDecodedOnce = true;
    }
    // Queued units were allocated with malloc; direct units live on submitFrame's stack and only
    // their chunks are freed.
    freeFrameUnit(unit, !directSubmit());
}
