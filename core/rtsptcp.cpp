// RTSP over TCP: one connection per request, the reply read until the host
// closes it; in the encrypted framing when the session URL asks for it.

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/rtsp.h"
#include "core/sockets.h"

#include <atomic>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define RTSP_READ_STEP 16384
#define RTSP_REPLY_TIMEOUT_MS 15000
#define RTSP_CONNECT_TIMEOUT_SEC 10
#define RTSP_CONNECT_RETRIES 20
#define RTSP_CONNECT_RETRY_PAUSE_MS 500

// Encrypted framing: length word with this bit set, sequence number, tag.
#define ENCRYPTED_RTSP_BIT 0x80000000u
#define ENCRYPTED_HEADER_BYTES 24
#define GCM_TAG_BYTES 16

// The cipher contexts of the running handshake.
static CIPHER_CONTEXT* requestCipher;
static CIPHER_CONTEXT* replyCipher;

// Counts encrypted requests for the whole process; never reset.
static std::atomic<uint32_t> encryptedRequestSequence;

bool openRtspCiphers(void)
{
    requestCipher = createCipherContext();
    replyCipher = createCipherContext();
    return requestCipher != nullptr && replyCipher != nullptr;
}

void closeRtspCiphers(void)
{
    destroyCipherContext(requestCipher);
    destroyCipherContext(replyCipher);
    requestCipher = nullptr;
    replyCipher = nullptr;
}

static void putBigEndian32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
}

static uint32_t getBigEndian32(const uint8_t* bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// The framing's IV: the sequence number (little-endian), zeros, and two bytes
// naming the side that sent the message.
static void framingIv(uint8_t iv[12], uint32_t sequence, bool fromClient)
{
    memset(iv, 0, 12);
    iv[0] = (uint8_t)sequence;
    iv[1] = (uint8_t)(sequence >> 8);
    iv[2] = (uint8_t)(sequence >> 16);
    iv[3] = (uint8_t)(sequence >> 24);
    iv[10] = fromClient ? 0x43 : 0x48;
    iv[11] = 0x52;
}

// Wraps the request text in the encrypted framing; the text is freed either
// way.
static char* encryptRequest(char* text, int* length)
{
    int plainLength = *length;
    uint8_t* framed = (uint8_t*)malloc((size_t)plainLength + ENCRYPTED_HEADER_BYTES);
    if (framed == nullptr) {
        free(text);
        return nullptr;
    }
    uint32_t sequence = ++encryptedRequestSequence;
    uint8_t iv[12];
    framingIv(iv, sequence, true);
    int cipherLength = 0;
    bool ok = encryptData(requestCipher, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16, iv, sizeof(iv),
                          framed + 8, GCM_TAG_BYTES, (uint8_t*)text, plainLength, framed + ENCRYPTED_HEADER_BYTES,
                          &cipherLength);
    free(text);
    if (!ok || cipherLength != plainLength) {
        free(framed);
        return nullptr;
    }
    putBigEndian32(framed, (uint32_t)plainLength | ENCRYPTED_RTSP_BIT);
    putBigEndian32(framed + 4, sequence);
    *length = plainLength + ENCRYPTED_HEADER_BYTES;
    return (char*)framed;
}

bool openRtspReply(const char* data, int length, RTSP_MESSAGE* reply)
{
    if (length <= 0) {
        return false;
    }
    if (!rtspEncrypted) {
        if (readRtspText(reply, data, length) != 0) {
            coreLog("Failed to parse RTSP response\n");
            return false;
        }
        return true;
    }

    if (length <= ENCRYPTED_HEADER_BYTES) {
        coreLog("RTSP encrypted header too small\n");
        return false;
    }
    const uint8_t* bytes = (const uint8_t*)data;
    uint32_t lengthWord = getBigEndian32(bytes);
    if (!(lengthWord & ENCRYPTED_RTSP_BIT)) {
        coreLog("Rejecting unencrypted RTSP message\n");
        return false;
    }
    int64_t declared = lengthWord & ~ENCRYPTED_RTSP_BIT;
    if (length < declared + ENCRYPTED_HEADER_BYTES) {
        coreLog("Rejecting partial encrypted RTSP message\n");
        return false;
    }
    if (length > declared + ENCRYPTED_HEADER_BYTES) {
        coreLog("Rejecting encrypted RTSP message with excess data\n");
        return false;
    }

    uint8_t* plain = (uint8_t*)malloc((size_t)declared + 1);
    if (plain == nullptr) {
        coreLog("Failed to parse RTSP response\n");
        return false;
    }
    uint8_t iv[12];
    framingIv(iv, getBigEndian32(bytes + 4), false);
    uint8_t tag[GCM_TAG_BYTES];
    memcpy(tag, bytes + 8, sizeof(tag));
    int plainLength = 0;
    if (!decryptData(replyCipher, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16, iv, sizeof(iv), tag,
                     sizeof(tag), (uint8_t*)bytes + ENCRYPTED_HEADER_BYTES, (int)declared, plain, &plainLength)) {
        coreLog("Failed to decrypt RTSP response\n");
        free(plain);
        return false;
    }
    bool parsed = readRtspText(reply, (const char*)plain, plainLength) == 0;
    free(plain);
    if (!parsed) {
        coreLog("Failed to parse RTSP response\n");
    }
    return parsed;
}

// Connects to the RTSP port, trying again while the host refuses (it may
// still be starting its RTSP server). An abort ends the connect wait at once
// and fails the exchange with -1.
static SOCKET connectRtspTcp(int* error)
{
    for (int retries = 0;; retries++) {
        SOCKET s = tcpConnectStoppable(&remoteAddress, remoteAddressLength, rtspPort, RTSP_CONNECT_TIMEOUT_SEC,
                                       connectionStopEvent());
        if (s != INVALID_SOCKET) {
            return s;
        }
        int err = lastSocketError();
        if (err == SOCKERR_INTR && connectionInterrupted) {
            *error = -1;
            return INVALID_SOCKET;
        }
        if (err == SOCKERR_INTR && retries < RTSP_CONNECT_RETRIES) {
            // A signal left over from an abort that came before this attempt
            // cleared the flag (an abort sets the flag before it signals).
            resetStopEvent(connectionStopEvent());
            continue;
        }
        if (err != SOCKERR_CONNREFUSED || retries >= RTSP_CONNECT_RETRIES || connectionInterrupted) {
            *error = err;
            return INVALID_SOCKET;
        }
        // The pause before the next try ends early at an abort, which ends
        // the tries with the refusal.
        SOCKET_POLL_ITEM stop = {connectionStopEvent(), SOCKET_POLL_READ, 0};
        if (stop.socket != INVALID_SOCKET) {
            pollSockets(&stop, 1, RTSP_CONNECT_RETRY_PAUSE_MS);
        } else {
            sleepMs(RTSP_CONNECT_RETRY_PAUSE_MS);
        }
        if (connectionInterrupted) {
            *error = err;
            return INVALID_SOCKET;
        }
    }
}

static int64_t monotonicMs(void)
{
    return (int64_t)(monotonicMicros() / 1000);
}

// Reads until the host closes the connection, within RTSP_REPLY_TIMEOUT_MS
// for the whole reply (a host that trickles bytes cannot stretch it). The
// reply (allocated) and its length, or null with *error set where there is a
// socket error; an abort ends the wait at once and leaves *error alone.
static char* readRtspReplyTcp(SOCKET s, int* replyLength, int* error)
{
    size_t capacity = 0;
    size_t received = 0;
    char* buffer = nullptr;
    SOCKET stop = connectionStopEvent();
    int64_t deadline = monotonicMs() + RTSP_REPLY_TIMEOUT_MS;
    for (;;) {
        if (received == capacity) {
            if (capacity > RTSP_MAX_REPLY_BYTES) {
                coreLog("RTSP response exceeds %d bytes\n", RTSP_MAX_REPLY_BYTES);
                free(buffer);
                return nullptr;
            }
            // One byte beyond the limit tells a reply of exactly the limit
            // from a longer one.
            capacity += RTSP_READ_STEP;
            if (capacity > RTSP_MAX_REPLY_BYTES + 1) {
                capacity = RTSP_MAX_REPLY_BYTES + 1;
            }
            buffer = (char*)reallocOrFree(buffer, capacity);
            if (buffer == nullptr) {
                coreLog("Failed to allocate RTSP response buffer\n");
                return nullptr;
            }
        }

        int64_t left = deadline - monotonicMs();
        int ready = 0;
        SOCKET_POLL_ITEM items[2] = {{s, SOCKET_POLL_READ, 0}, {stop, SOCKET_POLL_READ, 0}};
        if (!connectionInterrupted && left > 0) {
            // Without a stop event an abort is noticed within 100 ms.
            int wait = stop != INVALID_SOCKET ? (int)left : (int)(left < 100 ? left : 100);
            ready = pollSockets(items, stop != INVALID_SOCKET ? 2 : 1, wait);
        }
        if (connectionInterrupted) {
            coreLog("RTSP wait interrupted\n");
            free(buffer);
            return nullptr;
        }
        if (ready == 0) {
            if (monotonicMs() < deadline) {
                continue;
            }
            *error = SOCKERR_TIMEDOUT;
            coreLog("RTSP request timed out\n");
            free(buffer);
            return nullptr;
        }
        if (ready < 0) {
            *error = lastSocketError();
            coreLog("Failed to wait for RTSP response: %d\n", *error);
            free(buffer);
            return nullptr;
        }
        if (!(items[0].revents & SOCKET_POLL_READ_READY)) {
            // Only the stop event, left over from an abort that came before
            // this attempt cleared the flag (an abort sets the flag before
            // it signals).
            resetStopEvent(stop);
            continue;
        }

        ssize_t count = recv(s, buffer + received, capacity - received, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = lastSocketError();
            coreLog("Failed to read RTSP response: %d\n", *error);
            free(buffer);
            return nullptr;
        }
        if (count == 0) {
            *replyLength = (int)received;
            return buffer;
        }
        received += (size_t)count;
    }
}

static void takeLocalAddress(SOCKET s)
{
    if (localAddress.ss_family != 0) {
        return;
    }
    socklen_t length = sizeof(localAddress);
    if (getsockname(s, (struct sockaddr*)&localAddress, &length) < 0) {
        coreLog("Failed to get local address: %d\n", lastSocketError());
        memset(&localAddress, 0, sizeof(localAddress));
    }
}

bool transactRtspTcp(RTSP_MESSAGE* request, RTSP_MESSAGE* reply, int* error)
{
    SOCKET s = connectRtspTcp(error);
    if (s == INVALID_SOCKET) {
        return false;
    }

    bool ok = false;
    int length = 0;
    char* text = writeRtspText(request, &length);
    if (text != nullptr && rtspEncrypted) {
        text = encryptRequest(text, &length);
    }
    if (text != nullptr) {
        enableNoDelay(s);
        if (sendInPieces(s, text, length) < 0) {
            *error = lastSocketError();
            coreLog("Failed to send RTSP message: %d\n", *error);
        } else {
            int replyLength = 0;
            char* replyText = readRtspReplyTcp(s, &replyLength, error);
            if (replyText != nullptr) {
                takeLocalAddress(s);
                ok = openRtspReply(replyText, replyLength, reply);
                free(replyText);
            }
        }
        free(text);
    }
    closeSocket(s);
    return ok;
}
