// The control stream's framing and sending: reliable-UDP messages (plain or
// AES-GCM encrypted, sent at once and followed until they leave the queues)
// and TCP messages for generation 3 and 4 hosts, with the exchange that
// reads and drops the host's reply.

#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/socketerrors.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// A message whose framed plaintext (payload + 4 bytes) fits in this many bytes is built on the
// stack; larger ones use the heap.
#define CONTROL_STACK_MESSAGE_BYTES 256
// The number of one-millisecond polls spent waiting for a reliable message to leave the queues.
#define CONTROL_SEND_RETRIES 10

int controlFailureCode(void)
{
    int err = lastSocketError();
    return err != 0 ? err : -1;
}

// Returns the IV length to use. Without bit 0 of encryptionEnabled, the IV is 16 bytes with only
// the low sequence byte set. With it, the IV is 12 bytes: the little-endian sequence, then the
// sender at byte 10 and 'C' at byte 11. For example, sequence 0x01020304 from 'H' gives 04 03 02
// 01, zeros, 'H' 'C'.
int controlStreamIv(uint8_t iv[16], uint32_t sequence, char sender)
{
    memset(iv, 0, 16);
    iv[0] = (uint8_t)sequence;
    if ((encryptionEnabled & 0x1) == 0) {
        return 16;
    }
    iv[1] = (uint8_t)(sequence >> 8);
    iv[2] = (uint8_t)(sequence >> 16);
    iv[3] = (uint8_t)(sequence >> 24);
    iv[10] = (uint8_t)sender;
    iv[11] = 'C';
    return 12;
}

// ---------------------------------------------------------------------------
// Sending.

static void markPacketSent(RudpPacket* packet)
{
    *(bool*)packet->userData = true;
}

// The lock is taken only when the caller does not already hold it through the input carrier.
static void takeTransport(bool held)
{
    if (!held) {
        lockMutex(&ctl.transportLock);
    }
}

static void giveTransport(bool held)
{
    if (!held) {
        unlockMutex(&ctl.transportLock);
    }
}

// Returns false when no connection exists, when the message is too long, or when allocation,
// encryption or queueing fails. It returns true once the message is queued and, unless moreData is
// set, flushed.
bool writeControlEnet(uint16_t type, uint16_t length, const void* payload, uint8_t channel, uint32_t flags,
                      bool moreData)
{
    if (ctl.host == nullptr || ctl.peer == nullptr) {
        return false;
    }
    // The encrypted framing's outer length is 16 bits wide.
    if (ctl.encrypted && (size_t)length + CTRL_ENCRYPTED_LENGTH_OVERHEAD > 0xFFFF) {
        return false;
    }
    // When ctl.sunshine is clear, every message is sent reliable, whatever flags the caller
    // passed.
    if (!ctl.sunshine) {
        flags = RUDP_PACKET_FLAG_RELIABLE;
    }
    // An input send that must not wait holds the lock already
    // (claimInputCarrier), and leaves a packet that cannot go out at once to
    // the receive thread's next service instead of waiting for it.
    bool held = inputCarrierClaimedHere();

    RudpPacket* packet;
    if (ctl.encrypted) {
        uint8_t stackMessage[CONTROL_STACK_MESSAGE_BYTES];
        // The plaintext is type, length, payload; the receive side strips the inner length again
        // after decrypting.
        size_t innerLength = (size_t)length + 4;
        uint8_t* inner = innerLength <= sizeof(stackMessage) ? stackMessage : (uint8_t*)malloc(innerLength);
        if (inner == nullptr) {
            return false;
        }
        ctrlPut16le(inner, type);
        ctrlPut16le(inner + 2, length);
        if (length > 0) {
            memcpy(inner + 4, payload, length);
        }
        packet = rudpPacketCreate(nullptr, (size_t)length + CTRL_ENCRYPTED_PACKET_OVERHEAD, flags);
        if (packet == nullptr) {
            if (inner != stackMessage) {
                free(inner);
            }
            return false;
        }
        // The lock is taken before the sequence is read and bumped, so concurrent senders never
        // share a sequence number or IV.
        takeTransport(held);
        uint8_t* out = packet->data;
        // The outer header is type, length counted from byte 4, and little-endian sequence, which
        // is the layout openEncryptedControlPacket expects.
        ctrlPut16le(out, CTRL_ENCRYPTED_HEADER_TYPE);
        ctrlPut16le(out + 2, (uint16_t)(length + CTRL_ENCRYPTED_LENGTH_OVERHEAD));
        ctrlPut32le(out + 4, ctl.sendSequence);
        uint8_t iv[16];
        int ivLength = controlStreamIv(iv, ctl.sendSequence, 'C');
        // The sequence advances even when encryption then fails.
        ctl.sendSequence++;
        int written = 0;
        // The tag is written at offset 8 and the ciphertext at offset 24.
        bool encrypted = encryptData(ctl.encryptContext, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16, iv,
                                     ivLength, out + 8, CTRL_GCM_TAG_LENGTH, inner, (int)innerLength, out + 24,
                                     &written);
        if (inner != stackMessage) {
            free(inner);
        }
        if (!encrypted) {
            coreLog("Failed to encrypt control stream message\n");
            rudpPacketDestroy(packet);
            giveTransport(held);
            return false;
        }
    } else {
        packet = rudpPacketCreate(nullptr, (size_t)length + 2, flags);
        if (packet == nullptr) {
            return false;
        }
        ctrlPut16le(packet->data, type);
        if (length > 0) {
            memcpy(packet->data + 2, payload, length);
        }
        takeTransport(held);
    }
    // A halt may have ended the connection since the check above.
    if (ctl.host == nullptr || ctl.peer == nullptr) {
        rudpPacketDestroy(packet);
        giveTransport(held);
        return false;
    }

    bool sent = false;
    // When the transport frees the packet after sending it, the hook sets the local `sent` through
    // userData.
    packet->freeHook = markPacketSent;
    packet->userData = &sent;

    if (ctl.sunshine) {
        // On a ctl.sunshine stream, a channel the peer lacks falls back to the general channel.
        if (channel >= ctl.peer->channelCount) {
            channel = CTRL_CHANNEL_GENERAL;
        }
    } else {
        channel = CTRL_CHANNEL_GENERAL;
    }

    bool ok = true;
    if (rudpPeerSend(ctl.peer, channel, packet) < 0) {
        // The hook is cleared so that destroying the packet here does not mark it sent.
        packet->freeHook = nullptr;
        rudpPacketDestroy(packet);
        coreLog("Failed to send ENet control packet\n");
        giveTransport(held);
        return false;
    }
    // With moreData set, flushing is left to a later send or service.
    if (!moreData) {
        if (rudpHostService(ctl.host, nullptr, 0) < 0) {
            ok = false;
        } else if ((flags & RUDP_PACKET_FLAG_RELIABLE) && !held) {
            for (int i = 0; i < CONTROL_SEND_RETRIES && ctl.peer->state == RUDP_PEER_STATE_CONNECTED && !sent &&
                            !rudpPeerPacketInFlight(ctl.peer, packet);
                 i++) {
                giveTransport(held);
                sleepMs(1);
                takeTransport(held);
                if (rudpHostService(ctl.host, nullptr, 0) < 0) {
                    ok = false;
                    break;
                }
            }
            // A slow send is only logged; the result stays true.
            if (ok && ctl.peer->state == RUDP_PEER_STATE_CONNECTED && !sent &&
                !rudpPeerPacketInFlight(ctl.peer, packet)) {
                coreLog("Control message took over 10 ms to send (net latency: %u ms | packet loss: %f%%)\n",
                        ctl.peer->roundTripTime, ctl.peer->packetLoss / 65536.0);
            }
        }
    }
    // A packet still queued outlives this frame, so its hook must not write to the local `sent`
    // later.
    if (!sent) {
        packet->freeHook = nullptr;
        packet->userData = nullptr;
    }
    giveTransport(held);
    if (!ok) {
        coreLog("Failed to send ENet control packet\n");
    }
    return ok;
}

static bool sendAll(const uint8_t* data, size_t length)
{
    // One send for the whole message: the socket is shared by several
    // threads without a lock.
    ssize_t sent = send(ctl.tcpSocket, data, length, MSG_NOSIGNAL);
    // A partial send counts as failure.
    return sent >= 0 && (size_t)sent == length;
}

// The frame is little-endian type, little-endian length, then payload; false is returned when the
// socket is unset or the send fails.
bool writeControlTcp(uint16_t type, uint16_t length, const void* payload)
{
    if (ctl.tcpSocket == INVALID_SOCKET) {
        return false;
    }
    size_t total = (size_t)length + 4;
    uint8_t* buffer = (uint8_t*)malloc(total);
    if (buffer == nullptr) {
        return false;
    }
    ctrlPut16le(buffer, type);
    ctrlPut16le(buffer + 2, length);
    if (length > 0) {
        memcpy(buffer + 4, payload, length);
    }
    bool ok = sendAll(buffer, total);
    free(buffer);
    return ok;
}

static bool receiveExactly(uint8_t* buffer, size_t length)
{
    // A single recv; a short read counts as failure.
    ssize_t received = recv(ctl.tcpSocket, buffer, length, 0);
    return received >= 0 && (size_t)received == length;
}

// Over reliable UDP, the message is only sent and no reply is awaited.
bool exchangeAndDropReply(uint16_t type, uint16_t length, const void* payload, uint8_t channel, uint32_t flags,
                          bool moreData)
{
    if (!ctl.useTcp) {
        return writeControlEnet(type, length, payload, channel, flags, moreData);
    }
    if (!writeControlTcp(type, length, payload)) {
        return false;
    }
    uint8_t header[4];
    if (!receiveExactly(header, sizeof(header))) {
        return false;
    }
    // The reply header repeats the request framing, with the payload length little-endian at bytes
    // 2 to 3.
    size_t replyLength = (size_t)header[2] | ((size_t)header[3] << 8);
    if (replyLength == 0) {
        return true;
    }
    uint8_t* reply = (uint8_t*)malloc(replyLength);
    if (reply == nullptr) {
        return false;
    }
    // The reply body is read only to drain it from the socket, then discarded.
    bool ok = receiveExactly(reply, replyLength);
    free(reply);
    return ok;
}

