// The host's RTSP reply as the client gathers it over the reliable-UDP
// transport: a loopback peer accepts the client's connection, waits for its
// request and answers with what the input holds, then disconnects; the
// client connects, sends a request, gathers the reply from the packets that
// arrive and parses it.
//
// Input: one mode byte (bit 0: the request expects the reply's payload in a
// packet of its own, as DESCRIBE does), then pieces, each a kind byte, a
// 16-bit big-endian length and its bytes. Kind (low two bits): 0 a reliable
// packet, 1 an unsequenced packet, 2 an unreliable packet, 3 a raw datagram
// sent from the peer's socket to the client's as it stands.

#include "core/connection.h"
#include "core/rtsp.h"
#include "core/rudp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>
#include <thread>

namespace {

// The longest the peer serves one input; the client's waits end with it.
constexpr auto kServeBudget = std::chrono::seconds(3);

std::atomic<bool> clientDone;

// Sends the pieces to the connected client, in order.
void sendPieces(RudpHost* host, RudpPeer* peer, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at] & 3;
        size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        length = length < size - at ? length : size - at;
        const uint8_t* bytes = data + at;
        at += length;
        if (kind == 3) {
            rudpHostFlush(host);
            struct iovec buffer = {const_cast<uint8_t*>(bytes), length};
            (void)rudpSocketSend(host->socket, &peer->address, nullptr, &buffer, 1);
            continue;
        }
        const uint32_t flags = kind == 0 ? RUDP_PACKET_FLAG_RELIABLE : kind == 1 ? RUDP_PACKET_FLAG_UNSEQUENCED : 0;
        RudpPacket* packet = rudpPacketCreate(bytes, length, flags);
        if (packet != nullptr && rudpPeerSend(peer, 0, packet) < 0) {
            rudpPacketDestroy(packet);
        }
    }
    rudpHostFlush(host);
}

// The host's side: accepts the connection, answers the first request with
// the pieces and disconnects once they are delivered. Ends when the client
// is done, or after the budget, when it interrupts the client's wait.
void serve(RudpHost* host, const uint8_t* data, size_t size)
{
    const auto deadline = std::chrono::steady_clock::now() + kServeBudget;
    RudpPeer* client = nullptr;
    bool answered = false;
    while (!clientDone) {
        if (std::chrono::steady_clock::now() >= deadline) {
            connectionInterrupted = true;
            while (!clientDone) {
                (void)rudpHostService(host, nullptr, 5);
            }
            break;
        }
        RudpEvent event;
        if (rudpHostService(host, &event, 5) <= 0) {
            continue;
        }
        if (event.type == RUDP_EVENT_CONNECT && client == nullptr) {
            client = event.peer;
        } else if (event.type == RUDP_EVENT_RECEIVE) {
            rudpPacketDestroy(event.packet);
            if (!answered && event.peer == client) {
                answered = true;
                sendPieces(host, client, data, size);
                rudpPeerDisconnectLater(client, 0);
            }
        }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > RTSP_MAX_REPLY_BYTES + 64) {
        return 0;
    }
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RudpAddress bind;
    rudpAddressSet(&bind, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    RudpHost* host = rudpHostCreate(AF_INET, &bind, 2, 1, 0, 0);
    RudpAddress bound;
    if (host == nullptr || rudpSocketGetAddress(host->socket, &bound) != 0) {
        __builtin_trap();
    }
    memset(&remoteAddress, 0, sizeof(remoteAddress));
    memcpy(&remoteAddress, &bound.address, bound.length);
    remoteAddressLength = bound.length;
    rtspPort = ntohs(reinterpret_cast<const sockaddr_in*>(&bound.address)->sin_port);
    rtspEncrypted = false;
    connectionInterrupted = false;
    clientDone = false;
    const bool expectPayload = (data[0] & 1) != 0;
    std::thread peer(serve, host, data + 1, size - 1);

    if (connectRtspReliableUdp() == 0) {
        RTSP_MESSAGE request;
        RTSP_MESSAGE reply;
        int error = -1;
        if (prepareRtspRequest(&request, expectPayload ? "DESCRIBE" : "OPTIONS", "rtsp://127.0.0.1:48010")) {
            if (transactRtspReliableUdp(&request, &reply, expectPayload, &error)) {
                (void)getRtspOption(reply.options, "CSeq");
                (void)getRtspOption(reply.options, "Session");
                freeRtspMessage(&reply);
            }
            freeRtspMessage(&request);
        }
        disconnectRtspReliableUdp();
    }
    clientDone = true;
    peer.join();
    rudpHostDestroy(host);
    connectionInterrupted = false;
    return 0;
}
