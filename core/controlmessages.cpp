// The product's own control messages (types 0x5505 to 0x550D): the senders
// the session calls and the handling of the host's messages. Their payload
// fields are big-endian, unlike the framing around them. Each message needs
// its feature bit in the negotiated mask.

#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"

#include <stdlib.h>
#include <string.h>

#define FEATURE_BITRATE 0x04
#define FEATURE_AUDIO_STATE 0x08
#define FEATURE_REMOTE_CURSOR 0x10
#define FEATURE_CLIPBOARD 0x40

#define TYPE_BITRATE_REQUEST 0x5505
#define TYPE_BITRATE_ACK 0x5506
#define TYPE_AUDIO_STATE 0x5507
#define TYPE_CURSOR_STATE 0x5508
#define TYPE_CURSOR_SHAPE 0x5509
#define TYPE_MOUSE_MODE 0x550A
#define TYPE_CLIPBOARD_TO_HOST 0x550B
#define TYPE_CLIPBOARD_TO_CLIENT 0x550C
#define TYPE_AUDIO_RESET 0x550D

// Clipboard texts from this length on are refused (the length prefix and the
// text must stay below the 16-bit framing).
#define LARGE_MESSAGE_LIMIT 0xFFFC
#define TCP_PAYLOAD_LIMIT 0x7FFF

// Senders and handlers check their feature bit here. A missing bit makes a send return -1 and
// leaves a received message of that type unconsumed.
static bool negotiated(unsigned int feature)
{
    return (negotiatedFeatures & feature) != 0;
}

static void put16be(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put32be(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint16_t get16be(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t get32be(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Channel 0, reliable, at once; TCP framing for generation 3 and 4.
static int sendProductMessage(uint16_t type, const uint8_t* payload, uint16_t length)
{
    // The TCP path takes no channel or reliability flag. Either way the result is reduced to 0 or
    // -1.
    bool ok = ctl.useTcp ? writeControlTcp(type, length, payload)
                         : writeControlEnet(type, length, payload, CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_RELIABLE,
                                            false);
    return ok ? 0 : -1;
}

int sendBitrateRequest(uint32_t targetKbps, uint8_t reason, uint8_t lossPercent, uint16_t rttMs)
{
    if (!negotiated(FEATURE_BITRATE)) {
        return -1;
    }
    // The layout is target kbps (4 bytes), reason, loss percent, then round-trip milliseconds (2
    // bytes).
    uint8_t payload[8];
    put32be(payload, targetKbps);
    payload[4] = reason;
    payload[5] = lossPercent;
    put16be(payload + 6, rttMs);
    return sendProductMessage(TYPE_BITRATE_REQUEST, payload, sizeof(payload));
}

int sendAbsoluteMouseMode(int absolute)
{
    if (!negotiated(FEATURE_REMOTE_CURSOR)) {
        return -1;
    }
    // Only the first byte carries the mode, cut to 8 bits; the other three are zero.
    uint8_t payload[4] = {(uint8_t)absolute, 0, 0, 0};
    return sendProductMessage(TYPE_MOUSE_MODE, payload, sizeof(payload));
}

int sendClipboardData(const char* data, int length)
{
    if (!negotiated(FEATURE_CLIPBOARD)) {
        return -1;
    }
    // The feature check sits here, because sendLargeMessageAndForget does not test it.
    return sendLargeMessageAndForget(data, length);
}

int largeMessageLimit(void)
{
    // This is the largest text each framing accepts: 0xFFFB (65531) on plain ENet, 0x7FFF - 4 =
    // 32763 on TCP, and 0xFFFF - 24 - 4 = 65507 when encrypted. These match the checks in
    // sendLargeMessageAndForget.
    int limit = LARGE_MESSAGE_LIMIT - 1;
    if (ctl.useTcp) {
        limit = TCP_PAYLOAD_LIMIT - 4;
    }
    else if (ctl.encrypted) {
        limit = 0xFFFF - CTRL_ENCRYPTED_LENGTH_OVERHEAD - 4;
    }
    return limit;
}

int sendLargeMessageAndForget(const void* data, int length)
{
    if (data == nullptr || length < 0 || length >= LARGE_MESSAGE_LIMIT) {
        return -1;
    }
    // The payload is a 4-byte big-endian text length followed by the text, without a terminator.
    int payloadLength = length + 4;
    // The encrypted framing's outer length counts 24 bytes more than the
    // payload in 16 bits; a longer text would go out with a wrapped length.
    if (!ctl.useTcp && ctl.encrypted && payloadLength + CTRL_ENCRYPTED_LENGTH_OVERHEAD > 0xFFFF) {
        return -1;
    }
    // On TCP a 32764-byte text gives 32768 bytes of payload and is refused.
    if (ctl.useTcp && payloadLength > TCP_PAYLOAD_LIMIT) {
        coreLog("sendLargeMessageAndForget: payload too large for TCP control stream (%d bytes)\n", payloadLength);
        return -1;
    }
    // The copy is freed once the send returns. The cast to 16 bits is exact because length <
    // 0xFFFC keeps payloadLength at or below 0xFFFF.
    uint8_t* payload = (uint8_t*)malloc(payloadLength);
    if (payload == nullptr) {
        return -1;
    }
    put32be(payload, (uint32_t)length);
    memcpy(payload + 4, data, length);
    int result = sendProductMessage(TYPE_CLIPBOARD_TO_HOST, payload, (uint16_t)payloadLength);
    free(payload);
    return result;
}

bool handleProductMessage(uint16_t type, const uint8_t* message, int length)
{
    // Lengths count the 2-byte type; every check tests the fixed part first,
    // so that the variable part's test (n <= length - fixed) cannot wrap.
    size_t len = length < 0 ? 0 : (size_t)length;
    switch (type) {
    case TYPE_BITRATE_ACK:
        if (!negotiated(FEATURE_BITRATE)) {
            return false;
        }
        // Ten bytes are needed: the type, then two 32-bit values at offsets 2 and 6. A short
        // message still returns true, so it is counted as dropped and is not passed on.
        if (len < 10) {
            ctl.droppedMessages++;
        } else if (listenerCallbacks.bitrateAcknowledged != nullptr) {
            listenerCallbacks.bitrateAcknowledged(get32be(message + 2), get32be(message + 6));
        }
        return true;
    case TYPE_AUDIO_STATE:
        if (!negotiated(FEATURE_AUDIO_STATE)) {
            return false;
        }
        if (len < 6) {
            ctl.droppedMessages++;
        } else if (listenerCallbacks.audioStateChanged != nullptr) {
            listenerCallbacks.audioStateChanged(message[2]);
        }
        return true;
    case TYPE_AUDIO_RESET:
        if (!negotiated(FEATURE_AUDIO_STATE)) {
            return false;
        }
        // No payload is read, so the reset is reported whatever the length, even a negative one.
        if (listenerCallbacks.audioResetRequested != nullptr) {
            listenerCallbacks.audioResetRequested();
        }
        return true;
    case TYPE_CURSOR_STATE:
        if (!negotiated(FEATURE_REMOTE_CURSOR)) {
            return false;
        }
        // The handler reads four 16-bit fields at offsets 2 to 9 and a byte at offset 10.
        if (len < 14) {
            ctl.droppedMessages++;
        } else if (listenerCallbacks.remoteCursorState != nullptr) {
            listenerCallbacks.remoteCursorState(get16be(message + 2), get16be(message + 4), get16be(message + 6),
                                                get16be(message + 8), message[10]);
        }
        return true;
    case TYPE_CURSOR_SHAPE: {
        if (!negotiated(FEATURE_REMOTE_CURSOR)) {
            return false;
        }
        // The shape data starts at offset 16, and its length field sits at offset 12. With len 20
        // the data may be at most 4 bytes, so a length field of 5 is dropped.
        if (len < 16 || get32be(message + 12) > len - 16) {
            ctl.droppedMessages++;
        } else if (listenerCallbacks.remoteCursorShape != nullptr) {
            listenerCallbacks.remoteCursorShape(message[2], message[3], get16be(message + 4), get16be(message + 6),
                                                get16be(message + 8), get16be(message + 10), message + 16,
                                                get32be(message + 12));
        }
        return true;
    }
    case TYPE_CLIPBOARD_TO_CLIENT:
        if (!negotiated(FEATURE_CLIPBOARD)) {
            return false;
        }
        // The text length sits at offset 2 and the text starts at offset 6. The text is passed
        // with its length and is not terminated.
        if (len < 6 || get32be(message + 2) > len - 6) {
            ctl.droppedMessages++;
        } else if (listenerCallbacks.clipboardReceived != nullptr) {
            listenerCallbacks.clipboardReceived((const char*)message + 6, (int)get32be(message + 2));
        }
        return true;
    default:
        return false;
    }
}
