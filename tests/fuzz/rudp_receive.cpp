// The receive side of the reliable-UDP transport: datagrams from the other
// end, decoded and handled as the service loop does, with everything they
// deliver taken out. Input: one mode byte, then datagrams, each as a 16-bit
// big-endian length and its bytes. Mode bit 0 set: the host has started a
// connection to the sender (the client's side of the RTSP connection);
// clear: the host waits for connections (the sender may connect first). Bit
// 1 set: the host's limits are those of the RTSP connection, and what it
// delivers is read as RTSP replies are.

#include "core/rtsp.h"
#include "core/rtspmessage.h"
#include "core/rudp.h"
#include "core/rudpinternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

RudpAddress loopbackAddress(uint16_t port)
{
    struct sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    RudpAddress address;
    memset(&address, 0, sizeof(address));
    rudpAddressSet(&address, (const struct sockaddr*)&in, sizeof(in));
    return address;
}

// The reply being read in RTSP mode.
struct Reply {
    char* text = nullptr;
    size_t length = 0;
};

void takeEvent(RudpEvent* event, Reply* reply)
{
    if (event->type == RUDP_EVENT_RECEIVE && event->packet != nullptr) {
        if (reply == nullptr) {
            rudpPacketDestroy(event->packet);
        } else if (!appendRtspReplyPacket(&reply->text, &reply->length, event->packet)) {
            reply->length = 0;
        }
    }
    event->type = RUDP_EVENT_NONE;
    event->packet = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t mode = data[0];
    RudpAddress bind = loopbackAddress(0);
    RudpHost* host = rudpHostCreate(AF_INET, &bind, 2, 2, 0, 0);
    if (host == nullptr) {
        return 0;
    }
    Reply reply;
    Reply* rtsp = nullptr;
    if (mode & 2) {
        host->maximumPacketSize = RTSP_MAX_REPLY_BYTES;
        host->maximumWaitingData = RTSP_MAX_REPLY_BYTES;
        rtsp = &reply;
    }
    // A port nothing listens on: what the host sends goes nowhere.
    RudpAddress remote = loopbackAddress(9);
    // A fixed seed gives a known connect id, so that inputs replay alike.
    host->randomSeed = 0;
    if ((mode & 1) && rudpHostConnect(host, &remote, 1, 0) == nullptr) {
        rudpHostDestroy(host);
        return 0;
    }
    rudpTimeSet(1000);
    host->serviceTime = rudpTimeGet();

    size_t offset = 1;
    while (offset + 2 <= size) {
        size_t length = ((size_t)data[offset] << 8) | data[offset + 1];
        offset += 2;
        if (length > size - offset) {
            length = size - offset;
        }
        if (length > sizeof(host->packetData[0])) {
            length = sizeof(host->packetData[0]);
        }
        memcpy(host->packetData[0], data + offset, length);
        offset += length;

        host->receivedAddress = remote;
        host->receivedLocalAddress = bind;
        host->receivedData = host->packetData[0];
        host->receivedDataLength = length;
        RudpEvent event;
        memset(&event, 0, sizeof(event));
        event.type = RUDP_EVENT_NONE;
        (void)rudpProtocolHandleIncomingCommands(host, &event);
        takeEvent(&event, rtsp);
        while (rudpProtocolDispatchIncomingCommands(host, &event) == 1) {
            takeEvent(&event, rtsp);
        }
        host->serviceTime += 10;
    }
    if (rtsp != nullptr && reply.text != nullptr) {
        RTSP_MESSAGE message;
        if (readRtspText(&message, reply.text, (int)reply.length) == 0) {
            freeRtspMessage(&message);
        }
        free(reply.text);
    }
    rudpHostDestroy(host);
    return 0;
}
