// The RTP video path of the receive thread: datagrams (RTP fields turned to
// host order, as the receive thread does) into the RTP video queue with its
// FEC, and from there through the depacketizer into decode units.
//
// Input: one configuration byte (bits 0-1 codec H.264 / HEVC / AV1, bit 2
// reference-frame invalidation, bit 3 direct submit, bits 4-5 host version),
// then datagrams, each a 16-bit little-endian length and its bytes.
#include "core/connection.h"
#include "core/depacketizer.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const int kVersions[4][4] = {{7, 1, 431, -1}, {7, 1, 415, 0}, {7, 1, 349, 0}, {5, 0, 0, 0}};
static const int kFormats[4] = {VFMT_H264, VFMT_HEVC, VFMT_AV1, VFMT_AV1};

static int decodeStatus;

// Reads every byte of the unit, so a chunk pointing anywhere wrong shows.
static int consumeUnit(VIDEO_FRAME_UNIT* unit)
{
    unsigned sum = 0;
    int total = 0;
    for (FRAME_CHUNK* chunk = unit->chunkList; chunk != nullptr; chunk = chunk->next) {
        for (int i = 0; i < chunk->length; i++) {
            sum += chunk->data[i];
        }
        total += chunk->length;
    }
    if (total != unit->totalLength) {
        abort();
    }
    // Now and then the decoder asks for an IDR frame.
    decodeStatus = (int)((sum + decodeStatus) % 7) == 0 ? DR_NEED_IDR : DR_OK;
    return decodeStatus;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t config = data[0];
    memcpy(hostVersionQuad, kVersions[(config >> 4) & 3], sizeof(hostVersionQuad));
    negotiatedVideoFormat = kFormats[config & 3];
    streamSettings.packetSize = 256;
    hostSupportsRfi = (config & 4) != 0;
    memset(&videoCallbacks, 0, sizeof(videoCallbacks));
    videoCallbacks.capabilities =
        ((config & 8) ? CAPABILITY_DIRECT_SUBMIT : CAPABILITY_PULL_RENDERER) |
        ((config & 4) ? CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 : 0);
    videoCallbacks.submitDecodeUnit = consumeUnit;
    decodeStatus = 0;

    RTP_VIDEO_QUEUE queue;
    initRtpVideoQueue(&queue);
    initDepacketizer();

    size_t offset = 1;
    while (offset + 2 <= size) {
        size_t length = data[offset] | (size_t)data[offset + 1] << 8;
        offset += 2;
        if (length > size - offset) {
            length = size - offset;
        }
        if (length > (size_t)queue.shardSize) {
            length = (size_t)queue.shardSize;
        }
        uint8_t* buffer = allocateRtpPacket(&queue);
        memcpy(buffer, data + offset, length);
        offset += length;
        RTP_PACKET* packet = (RTP_PACKET*)buffer;
        if (length >= 12) {
            packet->sequenceNumber = ntohs(packet->sequenceNumber);
            packet->timestamp = ntohl(packet->timestamp);
            packet->ssrc = ntohl(packet->ssrc);
        }
        if (length < 12 ||
            addPacketToRtpVideoQueue(&queue, packet, (int)length, (RTP_QUEUE_ENTRY*)(buffer + queue.shardSize)) != 0) {
            freeRtpPacket(buffer);
        }
        VIDEO_FRAME_UNIT* unit;
        void* handle;
        while (tryTakeFrameUnit(&unit, &handle)) {
            finishFrameUnit(unit, consumeUnit(unit));
        }
    }

    destroyDepacketizer();
    cleanupRtpVideoQueue(&queue);
    return 0;
}
