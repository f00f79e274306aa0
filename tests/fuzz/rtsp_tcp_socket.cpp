// The host's RTSP reply as the client reads it over TCP: a loopback peer
// accepts the client's connection, sends the input as its reply (in pieces
// of a size the first input byte chooses, plain or in the encrypted framing
// by its top bit) and closes; the client sends a request, reads until the
// close and parses what came.

#include "core/connection.h"
#include "core/rtsp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int listener = -1;

// One connection: the reply in pieces, the close of the sending side, then
// whatever the client still sends, until it closes.
void serveOne(const uint8_t* data, size_t size, size_t piece)
{
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) {
        return;
    }
    for (size_t at = 0; at < size; at += piece) {
        const size_t length = size - at < piece ? size - at : piece;
        if (send(peer, data + at, length, MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    shutdown(peer, SHUT_WR);
    char sink[4096];
    while (recv(peer, sink, sizeof(sink), 0) > 0) {
    }
    close(peer);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        __builtin_trap();
    }
    memset(&remoteAddress, 0, sizeof(remoteAddress));
    memcpy(&remoteAddress, &address, sizeof(address));
    remoteAddressLength = sizeof(address);
    rtspPort = ntohs(address.sin_port);
    memset(streamSettings.inputAesKey, 0x5a, sizeof(streamSettings.inputAesKey));
    if (!openRtspCiphers()) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > RTSP_MAX_REPLY_BYTES + 2) {
        return 0;
    }
    rtspEncrypted = (data[0] & 0x80) != 0;
    const size_t piece = (data[0] & 0x7f) == 0 ? size : size_t(data[0] & 0x7f) * 97;
    std::thread peer(serveOne, data + 1, size - 1, piece);

    RTSP_MESSAGE request;
    RTSP_MESSAGE reply;
    int error = -1;
    if (prepareRtspRequest(&request, "OPTIONS", "rtsp://127.0.0.1:48010")) {
        if (transactRtspTcp(&request, &reply, &error)) {
            (void)getRtspOption(reply.options, "CSeq");
            (void)getRtspOption(reply.options, "Session");
            freeRtspMessage(&reply);
        }
        freeRtspMessage(&request);
    }
    else {
        // No connection was made: the peer still waits for one.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        (void)connect(s, reinterpret_cast<const sockaddr*>(&remoteAddress), remoteAddressLength);
        close(s);
    }
    peer.join();
    return 0;
}
