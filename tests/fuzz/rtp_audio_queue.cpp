// The RTP audio queue fed with datagrams as the audio receive thread hands
// them over (RTP header turned to host order). The input's first byte picks
// the host (FEC on or off) and the packet duration; the rest is a series of
// datagrams, each a 16-bit big-endian length and its bytes.

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/rtpaudioqueue.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    parseAppVersion((data[0] & 1) ? "7.1.414.0" : "7.1.431.0", hostVersionQuad);
    audioPacketDurationMs = (data[0] & 2) ? 10 : 5;
    data++;
    size--;

    RTP_AUDIO_QUEUE queue;
    initRtpAudioQueue(&queue);
    uint8_t datagram[RTPA_MAX_PACKET_SIZE + 64];
    while (size >= 2) {
        size_t length = (size_t)((data[0] << 8) | data[1]);
        data += 2;
        size -= 2;
        if (length > size) {
            length = size;
        }
        if (length > sizeof(datagram)) {
            length = sizeof(datagram);
        }
        memcpy(datagram, data, length);
        data += length;
        size -= length;

        if (length >= RTP_HEADER_SIZE) {
            RTP_PACKET* rtp = (RTP_PACKET*)datagram;
            rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
            rtp->timestamp = ntohl(rtp->timestamp);
            rtp->ssrc = ntohl(rtp->ssrc);
        }
        int result = addPacketToRtpAudioQueue(&queue, datagram, (int)length);
        if (result == AUDIO_QUEUE_PACKET_READY) {
            int packetLength = 0;
            uint8_t* packet;
            while ((packet = getQueuedAudioPacket(&queue, 24, &packetLength)) != nullptr) {
                if (packetLength < 0 || packetLength > RTPA_MAX_PACKET_SIZE) {
                    abort();
                }
                // Touch every byte handed out, so a short buffer shows.
                volatile uint8_t sink = 0;
                for (int i = 0; i < 24 + packetLength; i++) {
                    sink = sink ^ packet[i];
                }
                (void)sink;
                free(packet);
            }
        }
    }
    cleanupRtpAudioQueue(&queue);
    return 0;
}
