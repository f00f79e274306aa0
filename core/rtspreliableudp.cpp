// RTSP over the reliable-UDP transport, which hosts of generation 5 to 7 up
// to patch 403 speak: one connection to the RTSP port for the whole
// handshake. A request goes as one reliable packet on channel 0 with its
// header block, and its payload, when it has one, as a second packet; the
// reply is the next packet the host sends, plus one more where the host
// sends the reply's payload on its own (DESCRIBE).

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/rtsp.h"
#include "core/rudp.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>

#define RTSP_UDP_CONNECT_TIMEOUT_MS 10000
#define RTSP_UDP_REPLY_TIMEOUT_MS 15000

// The transport of the running handshake; null outside it.
static RudpHost* rtspHost;
static RudpPeer* rtspPeer;

// What a failed wait reports: the socket error of a failed service, else -1
// (the time ran out, or another event came).
static int waitFailure(int serviced)
{
    int err = serviced < 0 ? lastSocketError() : 0;
    return err != 0 ? err : -1;
}

// Waits for the next packet from the host (the caller destroys it), or
// returns null after logging `failure` with the reason: the wait failed or
// timed out, or the host disconnected.
static RudpPacket* receivePacket(const char* failure)
{
    RudpEvent event;
    int serviced = serviceControlHostInterruptible(rtspHost, &event, RTSP_UDP_REPLY_TIMEOUT_MS);
    if (serviced > 0 && event.type == RUDP_EVENT_RECEIVE) {
        return event.packet;
    }
    coreLog(failure, waitFailure(serviced));
    return nullptr;
}

// Queues a copy of the bytes as a reliable packet on channel 0 and sends it.
static bool sendPacket(const void* data, size_t length)
{
    RudpPacket* packet = rudpPacketCreate(data, length, RUDP_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        return false;
    }
    if (rudpPeerSend(rtspPeer, 0, packet) < 0) {
        rudpPacketDestroy(packet);
        return false;
    }
    rudpHostFlush(rtspHost);
    return true;
}

bool appendRtspReplyPacket(char** reply, size_t* length, struct RudpPacket* packet)
{
    size_t total = *length + packet->dataLength;
    char* grown = nullptr;
    if (total > RTSP_MAX_REPLY_BYTES) {
        coreLog("RTSP response exceeds %d bytes\n", RTSP_MAX_REPLY_BYTES);
        free(*reply);
    } else {
        bool first = *reply == nullptr;
        grown = (char*)reallocOrFree(*reply, total + 1);
        if (grown == nullptr) {
            coreLog(first ? "Failed to allocate RTSP response buffer\n" : "Failed to extend RTSP response buffer\n");
        } else {
            // An empty packet has no data to copy (its data may be null).
            if (packet->dataLength > 0) {
                memcpy(grown + *length, packet->data, packet->dataLength);
            }
            *length = total;
        }
    }
    rudpPacketDestroy(packet);
    *reply = grown;
    return grown != nullptr;
}

// Whether the status line of a reply's header block reads "RTSP/x.y 200".
static bool replyStatusIsOk(const char* text, size_t length)
{
    const char* end = text + length;
    const char* space = (const char*)memchr(text, ' ', length);
    return space != nullptr && end - space > 4 && memcmp(space + 1, "200", 3) == 0 &&
           (space[4] == ' ' || space[4] == '\r' || space[4] == '\n');
}

int connectRtspReliableUdp(void)
{
    RudpAddress address;
    if (rudpAddressSet(&address, (const struct sockaddr*)&remoteAddress, remoteAddressLength) < 0 ||
        rudpAddressSetPort(&address, rtspPort) < 0) {
        return -1;
    }
    rtspHost = rudpHostCreate(remoteAddress.ss_family, nullptr, 1, 1, 0, 0);
    if (rtspHost == nullptr) {
        return -1;
    }
    // No message from the host may outgrow a reply, nor may the messages it
    // has not completed yet hold more than that.
    rtspHost->maximumPacketSize = RTSP_MAX_REPLY_BYTES;
    rtspHost->maximumWaitingData = RTSP_MAX_REPLY_BYTES;
    rtspPeer = rudpHostConnect(rtspHost, &address, 1, 0);
    if (rtspPeer == nullptr) {
        rudpHostDestroy(rtspHost);
        rtspHost = nullptr;
        return -1;
    }

    RudpEvent event;
    int serviced = serviceControlHostInterruptible(rtspHost, &event, RTSP_UDP_CONNECT_TIMEOUT_MS);
    if (serviced <= 0 || event.type != RUDP_EVENT_CONNECT) {
        coreLog("RTSP: Failed to connect to UDP port %u: error %d\n", (unsigned int)rtspPort, waitFailure(serviced));
        rudpPeerReset(rtspPeer);
        rudpHostDestroy(rtspHost);
        rtspHost = nullptr;
        rtspPeer = nullptr;
        return -1;
    }
    rudpHostFlush(rtspHost);
    return 0;
}

bool transactRtspReliableUdp(RTSP_MESSAGE* request, RTSP_MESSAGE* reply, bool expectPayload, int* error)
{
    *error = -1;

    // The header block is written without the payload, which follows in a
    // packet of its own; the request keeps its payload.
    char* payload = request->payload;
    int payloadLength = request->payloadLength;
    request->payload = nullptr;
    request->payloadLength = 0;
    int length = 0;
    char* text = writeRtspText(request, &length);
    request->payload = payload;
    request->payloadLength = payloadLength;
    if (text == nullptr) {
        return false;
    }
    bool sent = sendPacket(text, (size_t)length);
    free(text);
    if (!sent || (payload != nullptr && payloadLength > 0 && !sendPacket(payload, (size_t)payloadLength))) {
        return false;
    }

    char* replyText = nullptr;
    size_t replyLength = 0;
    RudpPacket* packet = receivePacket("Failed to receive RTSP reply: %d\n");
    if (packet == nullptr || !appendRtspReplyPacket(&replyText, &replyLength, packet)) {
        return false;
    }
    // Only a successful reply carries its payload in a second packet; waiting
    // for one behind a refusal would stall and hide the host's status.
    if (expectPayload && replyStatusIsOk(replyText, replyLength)) {
        packet = receivePacket("Failed to receive RTSP reply payload: %d\n");
        if (packet == nullptr || !appendRtspReplyPacket(&replyText, &replyLength, packet)) {
            free(replyText);
            return false;
        }
    }

    bool parsed = readRtspText(reply, replyText, (int)replyLength) == 0;
    free(replyText);
    if (!parsed) {
        coreLog("Failed to parse RTSP response\n");
    }
    return parsed;
}

void disconnectRtspReliableUdp(void)
{
    if (rtspHost == nullptr) {
        return;
    }
    rudpPeerDisconnectNow(rtspPeer, 0);
    rudpHostDestroy(rtspHost);
    rtspHost = nullptr;
    rtspPeer = nullptr;
}
