// The control stream's receive side: the "ControlRecv" thread that services
// the reliable-UDP host, the decryption and handling of the host's messages
// (termination, HDR mode, controller feedback, product messages), the
// disconnect intercept, and the "CtrlAsyncCb" thread that hands controller
// feedback to the listener.

#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>

// A datagram counts as a disconnect only when it is exactly this long and the low four bits of its
// byte 4 equal DISCONNECT_COMMAND.
#define DISCONNECT_DATAGRAM_LENGTH 12
#define DISCONNECT_COMMAND 4
// While a disconnect is pending, the receive thread services the host for
// DISCONNECT_INTERCEPT_WAIT_MS with the intercept hook still installed. It then removes the hook
// and waits up to DISCONNECT_FINAL_WAIT_MS for the transport's own disconnect before ending the
// stream with -1.
#define DISCONNECT_INTERCEPT_WAIT_MS 100
#define DISCONNECT_FINAL_WAIT_MS 1000
// Socket waits end at least this often so that a halt is noticed promptly.
#define RECEIVE_WAIT_CAP_MS 100
// This wait is used when the retransmit deadline has already passed, because the unsigned time
// difference then wraps to RUDP_TIME_OVERFLOW or more.
#define RECEIVE_WAIT_UNKNOWN_MS 10

// A reason shorter than four bytes (a message under 6 bytes) is compared only with the 16-bit
// graceful value. A 4-byte big-endian reason is compared with the three 32-bit values.
#define TERMINATION_GRACEFUL_16 0x0100
#define TERMINATION_GRACEFUL_32 0x80030023u
#define TERMINATION_E9302 0x800E9302u
#define TERMINATION_E9403 0x800E9403u

namespace {

// Reads fields of a received message in order; a field that does not lie
// wholly inside the message reads as 0, and so does every field after it.
struct FieldReader {
    // The reader does not own the bytes, so the message must outlive it.
    const uint8_t* data;
    size_t length;
    // The next unread offset. It is set to length + 1 after the first failed read, which makes
    // every later read fail too.
    size_t position;

    bool take(size_t n, const uint8_t** field)
    {
        // The first test keeps length - position from wrapping once position has been parked past
        // the end.
        if (position > length || length - position < n) {
            position = length + 1;
            return false;
        }
        *field = data + position;
        position += n;
        return true;
    }
    void skip(size_t n)
    {
        const uint8_t* ignored;
        // A skip that runs past the end still parks position, so every field after it reads as 0.
        take(n, &ignored);
    }
    uint8_t u8()
    {
        const uint8_t* p;
        return take(1, &p) ? p[0] : 0;
    }
    uint16_t u16le()
    {
        const uint8_t* p;
        // Little-endian: bytes 0x34 0x12 read as 0x1234.
        return take(2, &p) ? (uint16_t)(p[0] | (p[1] << 8)) : 0;
    }
    uint32_t u32be()
    {
        const uint8_t* p;
        // Big-endian: bytes 0x01 0x02 0x03 0x04 read as 0x01020304.
        return take(4, &p) ? ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3] : 0;
    }
    // Copies what lies inside the message and zeroes the rest.
    void bytes(uint8_t* out, size_t n)
    {
        // The buffer is zeroed first, so a cut-short tail leaves zeros after the bytes that were
        // present.
        memset(out, 0, n);
        // Position may be length + 1 after an earlier failure, and then nothing is copied.
        if (position < length) {
            size_t available = length - position < n ? length - position : n;
            memcpy(out, data + position, available);
        }
        // If fewer than n bytes remained, this skip fails and parks position, so the fields after
        // this one read as 0.
        skip(n);
    }
};

// ctl.types maps each role to the message type the host uses for it. A role set to CTRL_TYPE_NONE
// matches no type, even one numerically equal to that marker.
bool isRole(uint16_t type, int role)
{
    return ctl.types[role] != CTRL_TYPE_NONE && ctl.types[role] == (int)type;
}

void dropMalformed(void)
{
    // Counts discarded control messages; nothing else about the message is kept.
    ctl.droppedMessages++;
}

}

// ---------------------------------------------------------------------------
// Disconnect intercept.

int interceptHostDisconnect(RudpHost* host, RudpEvent* event)
{
    // Only the connection's own peer may announce its end: a look-alike
    // datagram from another address is left to the transport, which drops it.
    if (host->receivedDataLength != DISCONNECT_DATAGRAM_LENGTH ||
        (host->receivedData[4] & 0x0F) != DISCONNECT_COMMAND || ctl.peer == nullptr ||
        !rudpHostReceivedFromPeer(host, ctl.peer)) {
        // Any other datagram is returned to the transport untouched, and it processes the datagram
        // normally.
        return 0;
    }
    coreLog("ENet disconnect event pending\n");
    // The receive thread's idle path sees this flag and starts the timed disconnect wait.
    ctl.disconnectPending = true;
    if (event != nullptr) {
        // The event is blanked, so a caller that passed one sees nothing to handle.
        event->type = RUDP_EVENT_NONE;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Messages.

bool openEncryptedControlPacket(const uint8_t* packet, int length, uint8_t** plaintext, int* plaintextLength)
{
    // Bytes 0 to 7 hold the outer type, the length field and the sequence, so a shorter packet
    // cannot be read.
    if (length < 8) {
        return false;
    }
    // The little-endian length field counts the bytes that follow the first four, so it must
    // satisfy lengthField + 4 <= length.
    int lengthField = packet[2] | (packet[3] << 8);
    if (lengthField + 4 > length) {
        coreLog("Length exceeds packet boundary (needed %d, got %d)\n", lengthField + 4, length);
        return false;
    }
    if (lengthField < CTRL_ENCRYPTED_LENGTH_OVERHEAD) {
        coreLog("Received runt packet (%d). Unable to decrypt.\n", lengthField);
        return false;
    }
    // The little-endian sequence sent by the host feeds the IV, so each packet decrypts with its
    // own IV.
    uint32_t sequence = (uint32_t)packet[4] | ((uint32_t)packet[5] << 8) | ((uint32_t)packet[6] << 16) |
                        ((uint32_t)packet[7] << 24);
    // The ciphertext starts at byte 24, and lengthField counts from byte 4. The 20 bytes taken off
    // are the 4 sequence bytes and the bytes up to offset 24. For example, lengthField 30 gives 10
    // ciphertext bytes at offsets 24 to 33.
    int cipherLength = lengthField - 20;
    uint8_t* decrypted = (uint8_t*)malloc(cipherLength);
    if (decrypted == nullptr) {
        return false;
    }
    uint8_t tag[CTRL_GCM_TAG_LENGTH];
    memcpy(tag, packet + 8, sizeof(tag));
    uint8_t iv[16];
    // 'H' marks the host-to-client direction; the send side builds its IV with 'C'.
    int ivLength = controlStreamIv(iv, sequence, 'H');
    int written = 0;
    // The tag is copied from offset 8. A short plaintext is rejected like a failed tag check.
    if (!decryptData(ctl.decryptContext, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16, iv, ivLength, tag,
                     sizeof(tag), (uint8_t*)packet + 24, cipherLength, decrypted, &written) ||
        written != cipherLength) {
        coreLog("Failed to decrypt control packet of size %d\n", length);
        free(decrypted);
        return false;
    }
    // Keep the type, drop the inner payload-length field.
    memmove(decrypted + 2, decrypted + 4, cipherLength - 4);
    *plaintext = decrypted;
    *plaintextLength = cipherLength - 2;
    return true;
}

// Returns true only when the message ends the stream, with *endCode set. Every rejected packet is
// counted as dropped and returns false.
bool handleControlDatagram(const uint8_t* data, int length, int* endCode)
{
    if (length < 2) {
        coreLog("Discarding runt control packet: %d < %d\n", length, 2);
        dropMalformed();
        return false;
    }
    if (!ctl.encrypted) {
        // On a plain stream the datagram is already a type-prefixed message.
        return handleControlMessage(data, length, endCode);
    }
    uint16_t headerType = (uint16_t)(data[0] | (data[1] << 8));
    // Once encryption is on, only encrypted framing is accepted.
    if (headerType != CTRL_ENCRYPTED_HEADER_TYPE) {
        coreLog("Discarding unencrypted packet on encrypted control stream: %04x\n", headerType);
        dropMalformed();
        return false;
    }
    if (length < 8) {
        coreLog("Discarding runt encrypted control packet: %d < %d\n", length, 8);
        dropMalformed();
        return false;
    }
    uint8_t* message;
    int messageLength;
    if (!openEncryptedControlPacket(data, length, &message, &messageLength)) {
        dropMalformed();
        return false;
    }
    // The plaintext is freed right after handling, since queueAsyncControlEvent copies the fields
    // it needs into its own event.
    bool ends = handleControlMessage(message, messageLength, endCode);
    free(message);
    return ends;
}

// The reason starts at byte 2, just after the type. The result is 0 for a graceful end after video
// was seen; otherwise it is a TERM_ code or the reason itself.
static int terminationCode(const uint8_t* message, int length)
{
    FieldReader reader = {message, (size_t)length, 2};
    // A graceful end before any frame has arrived is reported as TERM_HOST_ENDED_EARLY instead of
    // 0.
    bool frameSeen = ctl.lastSeenFrame != 0;
    if (length < 6) {
        // Byte by byte: a reason cut short keeps the bytes it has.
        uint8_t low = reader.u8();
        uint16_t reason = (uint16_t)(low | (reader.u8() << 8));
        coreLog("Server notified termination reason: 0x%04x\n", reason);
        if (reason == TERMINATION_GRACEFUL_16) {
            return frameSeen ? 0 : TERM_HOST_ENDED_EARLY;
        }
        return reason;
    }
    uint32_t reason = reader.u32be();
    coreLog("Server notified termination reason: 0x%08x\n", reason);
    switch (reason) {
    case TERMINATION_GRACEFUL_32:
        return frameSeen ? 0 : TERM_HOST_ENDED_EARLY;
    case TERMINATION_E9302:
        return TERM_HOST_REASON_E9302;
    case TERMINATION_E9403:
        return TERM_HOST_REASON_E9403;
    default:
        // Other reasons are passed through as they are. A reason with the top bit set becomes a
        // negative int.
        return (int)reason;
    }
}

// Returns true only for a termination message. Feedback messages are queued, and product messages
// go to handleProductMessage; both return false.
bool handleControlMessage(const uint8_t* message, int length, int* endCode)
{
    if (length < 2) {
        coreLog("Discarding runt control packet: %d < %d\n", length, 2);
        dropMalformed();
        return false;
    }
    uint16_t type = (uint16_t)(message[0] | (message[1] << 8));

    if (isRole(type, CTRL_ROLE_HDR_MODE)) {
        // Only byte 2 is needed for the on/off flag. Any metadata the message lacks reads as 0.
        FieldReader reader = {message, (size_t)length, 2};
        uint8_t enabled = reader.u8();
        if (ctl.sunshine) {
            HOST_HDR_INFO info;
            memset(&info, 0, sizeof(info));
            for (int i = 0; i < 3; i++) {
                info.displayPrimaries[i][0] = reader.u16le();
                info.displayPrimaries[i][1] = reader.u16le();
            }
            info.whitePoint[0] = reader.u16le();
            info.whitePoint[1] = reader.u16le();
            info.maxDisplayLuminance = reader.u16le();
            info.minDisplayLuminance = reader.u16le();
            info.maxContentLightLevel = reader.u16le();
            info.maxFrameAverageLightLevel = reader.u16le();
            info.maxFullFrameLuminance = reader.u16le();
            // The metadata is assembled in a local copy and stored in one assignment.
            ctl.hdrInfo = info;
        }
        // The flag is stored here, before the event is queued. deliver reads ctl.hdrEnabled when
        // it runs, so it reports the latest state, not the state at queue time.
        ctl.hdrEnabled = enabled != 0;
    }

    // HDR mode both updates state above and is queued here, so the listener hears of every change
    // on the callback thread.
    if (isRole(type, CTRL_ROLE_RUMBLE) || isRole(type, CTRL_ROLE_TRIGGER_RUMBLE) ||
        isRole(type, CTRL_ROLE_MOTION_RATE) || isRole(type, CTRL_ROLE_LED_COLOR) ||
        isRole(type, CTRL_ROLE_HDR_MODE) || isRole(type, CTRL_ROLE_ADAPTIVE_TRIGGERS)) {
        queueAsyncControlEvent(message, length);
        return false;
    }
    // A message that handleProductMessage accepts goes no further.
    if (handleProductMessage(type, message, length)) {
        return false;
    }
    if (isRole(type, CTRL_ROLE_TERMINATION)) {
        *endCode = terminationCode(message, length);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Controller feedback.

void queueAsyncControlEvent(const uint8_t* message, int length)
{
    // Callers pass messages of at least two bytes; handleControlMessage checks this before
    // calling.
    uint16_t type = (uint16_t)(message[0] | (message[1] << 8));
    // calloc zeroes the event, so fields a role does not use stay 0.
    CONTROL_ASYNC_EVENT* event = (CONTROL_ASYNC_EVENT*)calloc(1, sizeof(CONTROL_ASYNC_EVENT));
    if (event == nullptr) {
        return;
    }
    FieldReader reader = {message, (size_t)length, 2};
    if (isRole(type, CTRL_ROLE_RUMBLE)) {
        event->kind = CTRL_ROLE_RUMBLE;
        // Four bytes come before the controller number in the rumble layout.
        reader.skip(4);
        event->controller = reader.u16le();
        event->motor[0] = reader.u16le();
        event->motor[1] = reader.u16le();
    } else if (isRole(type, CTRL_ROLE_TRIGGER_RUMBLE)) {
        event->kind = CTRL_ROLE_TRIGGER_RUMBLE;
        event->controller = reader.u16le();
        event->motor[0] = reader.u16le();
        event->motor[1] = reader.u16le();
    } else if (isRole(type, CTRL_ROLE_MOTION_RATE)) {
        event->kind = CTRL_ROLE_MOTION_RATE;
        event->controller = reader.u16le();
        event->reportRate = reader.u16le();
        event->motionType = reader.u8();
    } else if (isRole(type, CTRL_ROLE_LED_COLOR)) {
        event->kind = CTRL_ROLE_LED_COLOR;
        event->controller = reader.u16le();
        event->color[0] = reader.u8();
        event->color[1] = reader.u8();
        event->color[2] = reader.u8();
    } else if (isRole(type, CTRL_ROLE_HDR_MODE)) {
        // The HDR event carries no fields; deliver reads ctl.hdrEnabled instead.
        event->kind = CTRL_ROLE_HDR_MODE;
    } else if (isRole(type, CTRL_ROLE_ADAPTIVE_TRIGGERS)) {
        event->kind = CTRL_ROLE_ADAPTIVE_TRIGGERS;
        event->controller = reader.u16le();
        event->eventFlags = reader.u8();
        event->effectType[0] = reader.u8();
        event->effectType[1] = reader.u8();
        reader.bytes(event->effectData[0], 10);
        reader.bytes(event->effectData[1], 10);
    } else {
        // A type with no feedback role is not queued.
        free(event);
        return;
    }
    // The event is linked through its embedded entry. Once queued, it belongs to the queue and
    // then to the callback thread, which frees it.
    int result = blockingQueuePut(&ctl.asyncQueue, event, &event->entry);
    if (result != QUEUE_OK) {
        coreLog("Failed to queue async callback: %d\n", result);
        free(event);
    }
}

// Whether `next` replaces `current` before delivery: rumble, trigger rumble
// and LED colour keep only the newest of a run for the same controller; HDR
// changes keep the newest of a run whatever they say.
static bool coalesces(const CONTROL_ASYNC_EVENT* current, const CONTROL_ASYNC_EVENT* next)
{
    // Only events of the same kind can replace one another.
    if (current->kind != next->kind) {
        return false;
    }
    switch (current->kind) {
    case CTRL_ROLE_RUMBLE:
    case CTRL_ROLE_TRIGGER_RUMBLE:
    case CTRL_ROLE_LED_COLOR:
        return current->controller == next->controller;
    case CTRL_ROLE_HDR_MODE:
        return true;
    default:
        // Motion-rate and adaptive-trigger events are never merged, so each one is delivered.
        return false;
    }
}

// Runs on the CtrlAsyncCb thread, so listener callbacks never block the receive thread.
static void deliver(const CONTROL_ASYNC_EVENT* event)
{
    switch (event->kind) {
    case CTRL_ROLE_RUMBLE:
        listenerCallbacks.rumble(event->controller, event->motor[0], event->motor[1]);
        break;
    case CTRL_ROLE_TRIGGER_RUMBLE:
        listenerCallbacks.triggerRumble(event->controller, event->motor[0], event->motor[1]);
        break;
    case CTRL_ROLE_LED_COLOR:
        listenerCallbacks.controllerLedColor(event->controller, event->color[0], event->color[1], event->color[2]);
        break;
    case CTRL_ROLE_HDR_MODE:
        listenerCallbacks.hdrToggled(ctl.hdrEnabled);
        break;
    case CTRL_ROLE_MOTION_RATE:
        listenerCallbacks.motionReportRate(event->controller, event->motionType, event->reportRate);
        break;
    case CTRL_ROLE_ADAPTIVE_TRIGGERS:
        listenerCallbacks.adaptiveTriggerEffect(event->controller, event->eventFlags, event->effectType[0],
                                                event->effectType[1], event->effectData[0], event->effectData[1]);
        break;
    }
}

// Runs until a take from the queue fails, and frees every event it takes.
void ctrlAsyncCbThread(void*)
{
    void* data;
    while (blockingQueueTake(&ctl.asyncQueue, &data) == QUEUE_OK) {
        CONTROL_ASYNC_EVENT* event = (CONTROL_ASYNC_EVENT*)data;
        void* head;
        // While the queue's head supersedes the current event, the head replaces it. For example,
        // with rumble(c0), rumble(c0), LED(c0) queued, the first rumble is freed and the second is
        // delivered; the LED event waits for the next round. If the try-take fails, the current
        // event is delivered as it is.
        while (blockingQueuePeek(&ctl.asyncQueue, &head) == QUEUE_OK &&
               coalesces(event, (CONTROL_ASYNC_EVENT*)head) &&
               blockingQueueTryTake(&ctl.asyncQueue, &head) == QUEUE_OK) {
            free(event);
            event = (CONTROL_ASYNC_EVENT*)head;
        }
        deliver(event);
        free(event);
    }
}

// ---------------------------------------------------------------------------
// The receive thread.

uint32_t controlReceiveWait(void)
{
    // Returns how long the idle receive thread may block before the transport needs servicing
    // again, capped at RECEIVE_WAIT_CAP_MS.
    RudpPeer* peer = ctl.peer;
    uint32_t now = ctl.host->serviceTime;
    uint32_t wait;
    if (!rudpListEmpty(&peer->sentReliableCommands)) {
        // While reliable commands await acknowledgement, the thread waits until the retransmit
        // deadline plus one. For example, nextTimeout 1050 and now 1000 give 51.
        uint32_t untilTimeout = peer->nextTimeout - now;
        wait = untilTimeout < RUDP_TIME_OVERFLOW ? untilTimeout + 1 : RECEIVE_WAIT_UNKNOWN_MS;
    } else if (peer->lastReceiveTime != 0 && peer->lastSendTime != 0) {
        uint32_t sinceReceive = rudpTimeDifference(now, peer->lastReceiveTime);
        uint32_t sinceSend = rudpTimeDifference(now, peer->lastSendTime);
        uint32_t idle = sinceReceive < sinceSend ? sinceReceive : sinceSend;
        wait = idle < peer->pingInterval ? peer->pingInterval - idle : 0;
    } else {
        // No traffic has been timed yet, so a full ping interval is used.
        wait = peer->pingInterval;
    }
    return wait < RECEIVE_WAIT_CAP_MS ? wait : RECEIVE_WAIT_CAP_MS;
}

static void endStream(int code)
{
    scheduleConnectionTermination(code);
}

// A TCP control stream has no reliable-UDP host to service, so the thread exits at once.
void controlRecvThread(void*)
{
    if (ctl.useTcp) {
        return;
    }
    while (!isThreadInterrupted(&ctl.recvThread)) {
        RudpEvent event;
        lockMutex(&ctl.transportLock);
        // The host is polled with a zero timeout under the lock, so senders never service it at
        // the same time.
        int serviced = serviceControlHostInterruptible(ctl.host, &event, 0);
        if (serviced == 0) {
            uint32_t wait = controlReceiveWait();
            // The lock is released before blocking, so senders can use the transport while this
            // thread waits for data.
            unlockMutex(&ctl.transportLock);
            if (!ctl.disconnectPending) {
                if (wait > 0) {
                    uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
                    // Returns when data arrives or the wait ends, and the loop then services the
                    // host again.
                    rudpSocketWait(ctl.host->socket, &condition, wait);
                }
                continue;
            }
            lockMutex(&ctl.transportLock);
            // The first timed wait keeps the hook in place; the second runs after the hook has
            // been cleared.
            bool hookInstalled = ctl.host->intercept != nullptr;
            serviced = serviceControlHostInterruptible(
                ctl.host, &event, hookInstalled ? DISCONNECT_INTERCEPT_WAIT_MS : DISCONNECT_FINAL_WAIT_MS);
            if (serviced == 0) {
                if (hookInstalled) {
                    // The host's next retransmitted disconnect now reaches
                    // the transport.
                    ctl.host->intercept = nullptr;
                    unlockMutex(&ctl.transportLock);
                    continue;
                }
                unlockMutex(&ctl.transportLock);
                coreLog("Disconnect event timeout expired\n");
                // Neither the intercept nor the transport produced an event, so the stream ends
                // with -1.
                endStream(-1);
                return;
            }
        }
        unlockMutex(&ctl.transportLock);

        if (serviced < 0) {
            // The code comes from the last socket error, or -1 when none is recorded.
            int code = controlFailureCode();
            coreLog("Control stream connection failed: %d\n", code);
            endStream(code);
            return;
        }
        // A disconnect event reaching this point means the transport itself processed the host's
        // disconnect.
        if (event.type == RUDP_EVENT_DISCONNECT) {
            coreLog("Control stream received unexpected disconnect event\n");
            endStream(-1);
            return;
        }
        if (event.type != RUDP_EVENT_RECEIVE) {
            continue;
        }
        int code = 0;
        bool ends = handleControlDatagram(event.packet->data, (int)event.packet->dataLength, &code);
        // The packet is destroyed after handling; handlers keep no pointer into it.
        rudpPacketDestroy(event.packet);
        if (ends) {
            lockMutex(&ctl.transportLock);
            // The peer is dropped at once under the lock before the termination is scheduled with
            // the host's code.
            rudpPeerDisconnectNow(ctl.peer, 0);
            unlockMutex(&ctl.transportLock);
            endStream(code);
            return;
        }
    }
}
