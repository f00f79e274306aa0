// The control stream's stages, its framing and sending, and the worker
// threads that ask for key frames, invalidate reference frames and report
// loss statistics; plus the connection-quality window of the video path.

#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

ControlStreamState ctl;

#define CONTROL_TCP_PORT 47995
#define CONTROL_TCP_CONNECT_TIMEOUT_SEC 10
#define CONTROL_UDP_CONNECT_TIMEOUT_MS 10000
#define CONTROL_GRACEFUL_DISCONNECT_MS 2000
#define CONTROL_STACK_MESSAGE_BYTES 256
#define CONTROL_SEND_RETRIES 10

#define LOSS_STATS_INTERVAL_MS 50
#define PERIODIC_PING_INTERVAL_MS 100
#define IDR_FALLBACK_FRAMES 32

#define QUALITY_WINDOW_MS 3000
#define QUALITY_POOR_AT_ONCE 30
#define QUALITY_POOR_TWICE 15
#define QUALITY_GOOD_AGAIN 5

// Type tables by generation (roles 0-12).
static const int kTypesGen3[CTRL_ROLE_COUNT] = {0x1407, 0x1410, 0x1404, 0x140c, 0x1417, -1, -1, -1, -1, -1, -1, -1, -1};
static const int kTypesGen4[CTRL_ROLE_COUNT] = {0x0606, 0x0609, 0x0604, 0x060a, 0x0611, -1, -1, -1, -1, -1, -1, -1, -1};
static const int kTypesGen5[CTRL_ROLE_COUNT] = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, -1, -1, -1, -1, -1, -1, -1};
static const int kTypesGen7[CTRL_ROLE_COUNT] = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b,
                                                0x0100, 0x010e, -1,     -1,     -1,     -1};
static const int kTypesGen7Encrypted[CTRL_ROLE_COUNT] = {0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b,
                                                         0x0109, 0x010e, 0x5500, 0x5501, 0x5502, 0x5503};

static uint64_t defaultClock(void)
{
    return qpcMillis();
}
static ControlClockFn controlClock = defaultClock;

void setControlStreamClock(ControlClockFn clock)
{
    controlClock = clock != nullptr ? clock : defaultClock;
}

int controlFailureCode(void)
{
    int err = lastSocketError();
    return err != 0 ? err : -1;
}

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

static void put16le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

static void put64le(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// ---------------------------------------------------------------------------
// Sending.

static void markPacketSent(RudpPacket* packet)
{
    *(bool*)packet->userData = true;
}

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
    if (!ctl.sunshine) {
        flags = RUDP_PACKET_FLAG_RELIABLE;
    }

    RudpPacket* packet;
    if (ctl.encrypted) {
        uint8_t stackMessage[CONTROL_STACK_MESSAGE_BYTES];
        size_t innerLength = (size_t)length + 4;
        uint8_t* inner = innerLength <= sizeof(stackMessage) ? stackMessage : (uint8_t*)malloc(innerLength);
        if (inner == nullptr) {
            return false;
        }
        put16le(inner, type);
        put16le(inner + 2, length);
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
        lockMutex(&ctl.transportLock);
        uint8_t* out = packet->data;
        put16le(out, CTRL_ENCRYPTED_HEADER_TYPE);
        put16le(out + 2, (uint16_t)(length + CTRL_ENCRYPTED_LENGTH_OVERHEAD));
        put32le(out + 4, ctl.sendSequence);
        uint8_t iv[16];
        int ivLength = controlStreamIv(iv, ctl.sendSequence, 'C');
        ctl.sendSequence++;
        int written = 0;
        bool encrypted = encryptData(ctl.encryptContext, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16, iv,
                                     ivLength, out + 8, CTRL_GCM_TAG_LENGTH, inner, (int)innerLength, out + 24,
                                     &written);
        if (inner != stackMessage) {
            free(inner);
        }
        if (!encrypted) {
            coreLog("Failed to encrypt control stream message\n");
            rudpPacketDestroy(packet);
            unlockMutex(&ctl.transportLock);
            return false;
        }
    } else {
        packet = rudpPacketCreate(nullptr, (size_t)length + 2, flags);
        if (packet == nullptr) {
            return false;
        }
        put16le(packet->data, type);
        if (length > 0) {
            memcpy(packet->data + 2, payload, length);
        }
        lockMutex(&ctl.transportLock);
    }
    // A halt may have ended the connection since the check above.
    if (ctl.host == nullptr || ctl.peer == nullptr) {
        rudpPacketDestroy(packet);
        unlockMutex(&ctl.transportLock);
        return false;
    }

    bool sent = false;
    packet->freeHook = markPacketSent;
    packet->userData = &sent;

    if (ctl.sunshine) {
        if (channel >= ctl.peer->channelCount) {
            channel = CTRL_CHANNEL_GENERAL;
        }
    } else {
        channel = CTRL_CHANNEL_GENERAL;
    }

    bool ok = true;
    if (rudpPeerSend(ctl.peer, channel, packet) < 0) {
        packet->freeHook = nullptr;
        rudpPacketDestroy(packet);
        coreLog("Failed to send ENet control packet\n");
        unlockMutex(&ctl.transportLock);
        return false;
    }
    if (!moreData) {
        if (rudpHostService(ctl.host, nullptr, 0) < 0) {
            ok = false;
        } else if (flags & RUDP_PACKET_FLAG_RELIABLE) {
            for (int i = 0; i < CONTROL_SEND_RETRIES && ctl.peer->state == RUDP_PEER_STATE_CONNECTED && !sent &&
                            !rudpPeerPacketInFlight(ctl.peer, packet);
                 i++) {
                unlockMutex(&ctl.transportLock);
                sleepMs(1);
                lockMutex(&ctl.transportLock);
                if (rudpHostService(ctl.host, nullptr, 0) < 0) {
                    ok = false;
                    break;
                }
            }
            if (ok && ctl.peer->state == RUDP_PEER_STATE_CONNECTED && !sent &&
                !rudpPeerPacketInFlight(ctl.peer, packet)) {
                coreLog("Control message took over 10 ms to send (net latency: %u ms | packet loss: %f%%)\n",
                        ctl.peer->roundTripTime, ctl.peer->packetLoss / 65536.0);
            }
        }
    }
    if (!sent) {
        packet->freeHook = nullptr;
        packet->userData = nullptr;
    }
    unlockMutex(&ctl.transportLock);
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
    return sent >= 0 && (size_t)sent == length;
}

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
    put16le(buffer, type);
    put16le(buffer + 2, length);
    if (length > 0) {
        memcpy(buffer + 4, payload, length);
    }
    bool ok = sendAll(buffer, total);
    free(buffer);
    return ok;
}

static bool receiveExactly(uint8_t* buffer, size_t length)
{
    ssize_t received = recv(ctl.tcpSocket, buffer, length, 0);
    return received >= 0 && (size_t)received == length;
}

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
    size_t replyLength = (size_t)header[2] | ((size_t)header[3] << 8);
    if (replyLength == 0) {
        return true;
    }
    uint8_t* reply = (uint8_t*)malloc(replyLength);
    if (reply == nullptr) {
        return false;
    }
    bool ok = receiveExactly(reply, replyLength);
    free(reply);
    return ok;
}

// ---------------------------------------------------------------------------
// Reference-frame invalidation and key frames.

bool decoderSupportsRfi(void)
{
    int capabilities = videoCallbacks.capabilities;
    if (negotiatedVideoFormat & VFMT_MASK_H264) {
        return (capabilities & CAPABILITY_RFI_H264) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_HEVC) {
        return (capabilities & CAPABILITY_RFI_HEVC) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_AV1) {
        return (capabilities & CAPABILITY_RFI_AV1) != 0;
    }
    return false;
}

bool referenceFrameInvalidationEnabled(void)
{
    return hostSupportsRfi && decoderSupportsRfi();
}

static void dropQueuedRanges(void)
{
    BLOCKING_QUEUE_ENTRY* entry = blockingQueueFlush(&ctl.rfiQueue);
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

void askHostForIdr(void)
{
    if (!ctl.prepared) {
        return;
    }
    dropQueuedRanges();
    setEvent(&ctl.idrEvent);
}

void reportFrameLoss(uint32_t firstFrame, uint32_t lastFrame)
{
    if (!ctl.prepared) {
        return;
    }
    if (referenceFrameInvalidationEnabled()) {
        CONTROL_RFI_RANGE* range = (CONTROL_RFI_RANGE*)malloc(sizeof(CONTROL_RFI_RANGE));
        if (range != nullptr) {
            range->firstFrame = firstFrame;
            range->lastFrame = lastFrame;
            if (blockingQueuePut(&ctl.rfiQueue, range, &range->entry) == QUEUE_OK) {
                return;
            }
            coreLog("RFI range list reached maximum size limit\n");
            free(range);
        }
    }
    askHostForIdr();
}

// Role 2 for frames first..last: TCP waits for the host's reply, reliable UDP
// goes on the urgent channel.
static bool sendInvalidation(uint64_t first, uint64_t last)
{
    uint8_t payload[24];
    put64le(payload, first);
    put64le(payload + 8, last);
    put64le(payload + 16, 0);
    return exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_INVALIDATE_REFS], sizeof(payload), payload,
                                CTRL_CHANNEL_URGENT, RUDP_PACKET_FLAG_RELIABLE, false);
}

static void invRefFramesThread(void*)
{
    for (;;) {
        void* data;
        if (blockingQueueTake(&ctl.rfiQueue, &data) != QUEUE_OK) {
            return;
        }
        CONTROL_RFI_RANGE* range = (CONTROL_RFI_RANGE*)data;
        uint32_t first = range->firstFrame;
        uint32_t last = range->lastFrame;
        free(range);
        while (blockingQueueTryTake(&ctl.rfiQueue, &data) == QUEUE_OK) {
            last = ((CONTROL_RFI_RANGE*)data)->lastFrame;
            free(data);
        }
        if (sendInvalidation(first, last)) {
            coreLog("Invalidate reference frame request sent (%d to %d)\n", (int)first, (int)last);
        } else {
            int code = controlFailureCode();
            coreLog("Request Invaldiate Reference Frames: Transaction failed: %d\n", lastSocketError());
            scheduleConnectionTermination(code);
        }
    }
}

void requestIdrFrame(void)
{
    bool ok;
    if (ctl.dedicatedIdr) {
        ok = exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_IDR_REQUEST], 2, ctl.startAPayload,
                                  CTRL_CHANNEL_URGENT, RUDP_PACKET_FLAG_RELIABLE, false);
    } else {
        uint32_t last = ctl.lastSeenFrame;
        uint32_t first = last < IDR_FALLBACK_FRAMES ? 0 : last - IDR_FALLBACK_FRAMES;
        ok = sendInvalidation(first, last);
    }
    if (ok) {
        coreLog("IDR frame request sent\n");
    } else {
        int code = controlFailureCode();
        coreLog("Request IDR Frame: Transaction failed: %d\n", lastSocketError());
        scheduleConnectionTermination(code);
    }
}

static void reqIdrFrameThread(void*)
{
    for (;;) {
        waitForEvent(&ctl.idrEvent);
        clearEvent(&ctl.idrEvent);
        if (ctl.stopping || isThreadInterrupted(&ctl.reqIdrThread)) {
            return;
        }
        dropQueuedRanges();
        requestIdrFrame();
    }
}

// ---------------------------------------------------------------------------
// Loss statistics, periodic ping and frame FEC status.

void queueFrameFecStatus(const FRAME_FEC_STATUS* status)
{
    if (!ctl.prepared || !ctl.sunshine || status == nullptr) {
        return;
    }
    CONTROL_FEC_RECORD* record = (CONTROL_FEC_RECORD*)malloc(sizeof(CONTROL_FEC_RECORD));
    if (record == nullptr) {
        return;
    }
    memcpy(&record->status, status, sizeof(FRAME_FEC_STATUS));
    if (blockingQueuePut(&ctl.fecQueue, record, &record->entry) != QUEUE_OK) {
        free(record);
    }
}

static void lossStatsFailed(void)
{
    int code = controlFailureCode();
    coreLog("Loss Stats: Transaction failed: %d\n", lastSocketError());
    scheduleConnectionTermination(code);
}

static void periodicPingLoop(void)
{
    uint8_t payload[8] = {0};
    put16le(payload, 4);
    while (!isThreadInterrupted(&ctl.lossStatsThread)) {
        if (ctl.sunshine && !ctl.useTcp) {
            void* data;
            while (blockingQueueTryTake(&ctl.fecQueue, &data) == QUEUE_OK) {
                CONTROL_FEC_RECORD* record = (CONTROL_FEC_RECORD*)data;
                bool more = blockingQueueSize(&ctl.fecQueue) > 0;
                bool ok = writeControlEnet(CTRL_TYPE_FRAME_FEC_STATUS, sizeof(FRAME_FEC_STATUS), &record->status,
                                           CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_UNSEQUENCED, more);
                free(record);
                if (!ok) {
                    int code = controlFailureCode();
                    coreLog("Loss Stats: Sending frame FEC status message failed: %d\n", lastSocketError());
                    scheduleConnectionTermination(code);
                    return;
                }
            }
        }
        bool ok = ctl.useTcp ? writeControlTcp(CTRL_TYPE_PERIODIC_PING, sizeof(payload), payload)
                             : writeControlEnet(CTRL_TYPE_PERIODIC_PING, sizeof(payload), payload,
                                                CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_RELIABLE, false);
        if (!ok) {
            lossStatsFailed();
            return;
        }
        sleepMsInterruptible(&ctl.lossStatsThread, PERIODIC_PING_INTERVAL_MS);
    }
}

static void lossStatsLoop(void)
{
    int length = ctl.payloadLengths[CTRL_ROLE_LOSS_STATS];
    uint8_t* payload = (uint8_t*)malloc(length);
    if (payload == nullptr) {
        coreLog("Loss Stats: malloc() failed\n");
        scheduleConnectionTermination(-1);
        return;
    }
    while (!isThreadInterrupted(&ctl.lossStatsThread)) {
        memset(payload, 0, length);
        put32le(payload, 0);
        put32le(payload + 4, 50);
        put32le(payload + 8, 1000);
        put64le(payload + 12, ctl.lastGoodFrame);
        put32le(payload + 20, 0);
        put32le(payload + 24, 0);
        put32le(payload + 28, 0x14);
        uint16_t type = (uint16_t)ctl.types[CTRL_ROLE_LOSS_STATS];
        bool ok = ctl.useTcp ? writeControlTcp(type, (uint16_t)length, payload)
                             : writeControlEnet(type, (uint16_t)length, payload, CTRL_CHANNEL_GENERAL, 0, false);
        if (!ok) {
            lossStatsFailed();
            break;
        }
        sleepMsInterruptible(&ctl.lossStatsThread, LOSS_STATS_INTERVAL_MS);
    }
    free(payload);
}

static void lossStatsThread(void*)
{
    if (ctl.periodicPing) {
        periodicPingLoop();
    } else {
        lossStatsLoop();
    }
}

// ---------------------------------------------------------------------------
// Connection quality.

void noteFrameSeen(uint32_t frameNumber)
{
    uint64_t now = controlClock();
    if (ctl.lastSeenFrame == 0) {
        ctl.firstFrameTime = now;
    } else if (now - ctl.firstFrameTime >= QUALITY_WINDOW_MS) {
        if (now - ctl.windowStart >= QUALITY_WINDOW_MS) {
            if (ctl.windowTotalFrames != 0) {
                int loss = 100 - (int)((uint64_t)ctl.windowGoodFrames * 100 / ctl.windowTotalFrames);
                if (ctl.linkQuality == LINK_QUALITY_POOR && loss <= QUALITY_GOOD_AGAIN) {
                    listenerCallbacks.linkQualityChanged(LINK_QUALITY_GOOD);
                    ctl.linkQuality = LINK_QUALITY_GOOD;
                } else if (ctl.linkQuality == LINK_QUALITY_GOOD &&
                           (loss >= QUALITY_POOR_AT_ONCE ||
                            (loss >= QUALITY_POOR_TWICE && ctl.previousWindowLoss >= QUALITY_POOR_TWICE))) {
                    listenerCallbacks.linkQualityChanged(LINK_QUALITY_POOR);
                    ctl.linkQuality = LINK_QUALITY_POOR;
                }
                ctl.previousWindowLoss = loss;
            }
            ctl.windowStart = now;
            ctl.windowGoodFrames = 0;
            ctl.windowTotalFrames = 0;
        }
        ctl.windowTotalFrames += frameNumber - ctl.lastSeenFrame;
    }
    ctl.lastSeenFrame = frameNumber;
}

void noteCompleteFrame(uint32_t frameNumber)
{
    ctl.lastGoodFrame = frameNumber;
    ctl.windowGoodFrames++;
}

// ---------------------------------------------------------------------------
// Queries and the input carrier.

bool hostHdrEnabled(void)
{
    return ctl.hdrEnabled;
}

bool copyHostHdrInfo(HOST_HDR_INFO* out)
{
    if (!ctl.sunshine || !ctl.hdrEnabled || out == nullptr) {
        return false;
    }
    *out = ctl.hdrInfo;
    return true;
}

bool controlChannelRtt(uint32_t* rtt, uint32_t* rttVariance)
{
    if (!ctl.prepared) {
        return false;
    }
    bool connected = false;
    lockMutex(&ctl.transportLock);
    if (ctl.peer != nullptr && ctl.peer->state == RUDP_PEER_STATE_CONNECTED) {
        connected = true;
        if (rtt != nullptr) {
            *rtt = ctl.peer->roundTripTime;
        }
        if (rttVariance != nullptr) {
            *rttVariance = ctl.peer->roundTripTimeVariance;
        }
    }
    unlockMutex(&ctl.transportLock);
    return connected;
}

int sendInputPacketOnControlStream(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData)
{
    // Generations 3 and 4 have no input-data type: their input goes over
    // its own connection, never here.
    if (length < 0 || length > 0xFFFF || (packet == nullptr && length > 0) ||
        ctl.types[CTRL_ROLE_INPUT_DATA] == CTRL_TYPE_NONE) {
        return -1;
    }
    uint16_t type = (uint16_t)ctl.types[CTRL_ROLE_INPUT_DATA];
    bool ok = ctl.useTcp ? writeControlTcp(type, (uint16_t)length, packet)
                         : writeControlEnet(type, (uint16_t)length, packet, channel, flags, moreData);
    return ok ? 0 : -1;
}

void flushControlChannel(void)
{
    if (ctl.useTcp || !ctl.prepared) {
        return;
    }
    lockMutex(&ctl.transportLock);
    if (ctl.host != nullptr) {
        rudpHostFlush(ctl.host);
    }
    unlockMutex(&ctl.transportLock);
}

bool controlPeerHasReliableInTransit(void)
{
    if (!ctl.prepared) {
        return false;
    }
    lockMutex(&ctl.transportLock);
    bool inTransit = ctl.peer != nullptr && ctl.peer->state == RUDP_PEER_STATE_CONNECTED &&
                     ctl.peer->reliableDataInTransit > 0;
    unlockMutex(&ctl.transportLock);
    return inTransit;
}

// ---------------------------------------------------------------------------
// Stages.

static void freeChain(BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

int prepareControlStream(void)
{
    createEvent(&ctl.idrEvent);
    blockingQueueInit(&ctl.rfiQueue, CTRL_RFI_QUEUE_BOUND);
    blockingQueueInit(&ctl.fecQueue, CTRL_FEC_QUEUE_BOUND);
    blockingQueueInit(&ctl.asyncQueue, CTRL_ASYNC_QUEUE_BOUND);
    createMutex(&ctl.transportLock);

    const int* types;
    int major = hostVersionQuad[0];
    ctl.useTcp = major == 3 || major == 4;
    ctl.encrypted = false;
    if (major == 3) {
        types = kTypesGen3;
        ctl.dedicatedIdr = true;
    } else if (major == 4) {
        types = kTypesGen4;
        ctl.dedicatedIdr = true;
    } else if (major == 5) {
        types = kTypesGen5;
        ctl.dedicatedIdr = false;
    } else if (hostVersionAtLeast(7, 1, 431)) {
        types = kTypesGen7Encrypted;
        ctl.encrypted = true;
        ctl.dedicatedIdr = true;
    } else {
        types = kTypesGen7;
        ctl.dedicatedIdr = false;
    }
    memcpy(ctl.types, types, sizeof(ctl.types));
    ctl.periodicPing = hostVersionAtLeast(7, 1, 415);
    ctl.sunshine = hostIsSunshineProtocol();

    static const int kLengths[CTRL_ROLE_COUNT] = {2, 1, 24, 32, 80, -1, -1, -1, -1, -1, -1, -1, -1};
    memcpy(ctl.payloadLengths, kLengths, sizeof(ctl.payloadLengths));
    memset(ctl.startAPayload, 0, sizeof(ctl.startAPayload));
    memset(ctl.startBPayload, 0, sizeof(ctl.startBPayload));
    if (major == 3) {
        ctl.payloadLengths[CTRL_ROLE_START_B] = 16;
        put32le(ctl.startBPayload + 12, 10);
    }
    if (major == 3 || major == 4) {
        ctl.payloadLengths[CTRL_ROLE_FRAME_STATS] = 64;
    }

    ctl.host = nullptr;
    ctl.peer = nullptr;
    ctl.tcpSocket = INVALID_SOCKET;
    ctl.stopping = false;
    ctl.disconnectPending = false;
    ctl.sendSequence = 0;
    ctl.hdrEnabled = false;
    memset(&ctl.hdrInfo, 0, sizeof(ctl.hdrInfo));
    ctl.lastGoodFrame = 0;
    ctl.lastSeenFrame = 0;
    ctl.firstFrameTime = 0;
    ctl.windowStart = 0;
    ctl.windowGoodFrames = 0;
    ctl.windowTotalFrames = 0;
    ctl.previousWindowLoss = 0;
    ctl.linkQuality = LINK_QUALITY_GOOD;
    ctl.droppedMessages = 0;
    ctl.encryptContext = createCipherContext();
    ctl.decryptContext = createCipherContext();
    ctl.prepared = true;
    return 0;
}

void releaseControlStream(void)
{
    if (!ctl.prepared) {
        return;
    }
    ctl.prepared = false;
    destroyCipherContext(ctl.encryptContext);
    destroyCipherContext(ctl.decryptContext);
    ctl.encryptContext = nullptr;
    ctl.decryptContext = nullptr;
    closeEvent(&ctl.idrEvent);
    freeChain(blockingQueueDestroy(&ctl.rfiQueue));
    freeChain(blockingQueueDestroy(&ctl.fecQueue));
    freeChain(blockingQueueDestroy(&ctl.asyncQueue));
    deleteMutex(&ctl.transportLock);
}

// The threads "launchControlStream" started, so that a failure unwinds just
// those.
static bool recvStarted, lossStatsStarted, reqIdrStarted, asyncStarted, rfiStarted;

static void stopThread(CORE_THREAD* thread, bool* started)
{
    if (*started) {
        interruptThread(thread);
        joinThread(thread);
        *started = false;
    }
}

static int launchTcp(void)
{
    ctl.tcpSocket = tcpConnectWithTimeout(&remoteAddress, remoteAddressLength, CONTROL_TCP_PORT,
                                          CONTROL_TCP_CONNECT_TIMEOUT_SEC);
    if (ctl.tcpSocket == INVALID_SOCKET) {
        ctl.stopping = true;
        return controlFailureCode();
    }
    enableNoDelay(ctl.tcpSocket);
    return 0;
}

static int launchReliableUdp(void)
{
    RudpAddress local;
    RudpAddress remote;
    memset(&local, 0, sizeof(local));
    bool haveLocal = localAddress.ss_family != 0;
    if (haveLocal) {
        socklen_t length = localAddress.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        rudpAddressSet(&local, (const sockaddr*)&localAddress, length);
        rudpAddressSetPort(&local, 0);
    }
    rudpAddressSet(&remote, (const sockaddr*)&remoteAddress, remoteAddressLength);
    rudpAddressSetPort(&remote, controlPort);

    ctl.host = rudpHostCreate(remoteAddress.ss_family, haveLocal ? &local : nullptr, 1, CTRL_CHANNEL_COUNT, 0, 0);
    if (ctl.host == nullptr) {
        ctl.stopping = true;
        return -1;
    }
    ctl.host->intercept = interceptHostDisconnect;
    rudpSocketSetOption(ctl.host->socket, RUDP_SOCKOPT_QOS, 1);

    ctl.peer = rudpHostConnect(ctl.host, &remote, CTRL_CHANNEL_COUNT, controlConnectData);
    if (ctl.peer == nullptr) {
        ctl.stopping = true;
        rudpHostDestroy(ctl.host);
        ctl.host = nullptr;
        return -1;
    }

    RudpEvent event;
    setLastSocketError(0);
    int serviced = serviceControlHostInterruptible(ctl.host, &event, CONTROL_UDP_CONNECT_TIMEOUT_MS);
    if (serviced <= 0 || event.type != RUDP_EVENT_CONNECT) {
        int err = lastSocketError();
        int result;
        if (serviced < 0) {
            coreLog("Failed to establish ENet connection on UDP port %u: error %d\n", controlPort, controlFailureCode());
            result = controlFailureCode();
        } else if (serviced == 0) {
            coreLog("Failed to establish ENet connection on UDP port %u: timed out\n", controlPort);
            result = SOCKERR_TIMEDOUT;
        } else {
            coreLog("Failed to establish ENet connection on UDP port %u: unexpected event %d (error: %d)\n",
                    controlPort, event.type, err);
            if (event.type == RUDP_EVENT_RECEIVE) {
                rudpPacketDestroy(event.packet);
            }
            result = err != 0 ? err : event.type;
        }
        ctl.stopping = true;
        rudpPeerReset(ctl.peer);
        ctl.peer = nullptr;
        rudpHostDestroy(ctl.host);
        ctl.host = nullptr;
        return result;
    }
    rudpHostFlush(ctl.host);
    rudpPeerTimeout(ctl.peer, 2, 10000, 10000);
    return 0;
}

// Undoes a launch that failed after the channel was open.
static void unwindLaunch(void)
{
    ctl.stopping = true;
    if (ctl.useTcp) {
        shutdownTcpSocket(ctl.tcpSocket);
    } else {
        connectionInterrupted = true;
    }
    if (reqIdrStarted) {
        setEvent(&ctl.idrEvent);
    }
    if (asyncStarted) {
        blockingQueueSignalShutdown(&ctl.asyncQueue);
    }
    blockingQueueSignalShutdown(&ctl.rfiQueue);
    stopThread(&ctl.lossStatsThread, &lossStatsStarted);
    stopThread(&ctl.reqIdrThread, &reqIdrStarted);
    stopThread(&ctl.recvThread, &recvStarted);
    stopThread(&ctl.asyncThread, &asyncStarted);
    stopThread(&ctl.rfiThread, &rfiStarted);
    if (ctl.useTcp) {
        closeSocket(ctl.tcpSocket);
        ctl.tcpSocket = INVALID_SOCKET;
    } else {
        lockMutex(&ctl.transportLock);
        rudpPeerDisconnectNow(ctl.peer, 0);
        rudpHostDestroy(ctl.host);
        ctl.peer = nullptr;
        ctl.host = nullptr;
        unlockMutex(&ctl.transportLock);
    }
}

static int startThread(const char* name, ThreadEntry entry, CORE_THREAD* thread, bool* started)
{
    int err = spawnNamedThread(name, entry, nullptr, thread);
    *started = err == 0;
    return err;
}

int launchControlStream(void)
{
    recvStarted = lossStatsStarted = reqIdrStarted = asyncStarted = rfiStarted = false;
    int err = ctl.useTcp ? launchTcp() : launchReliableUdp();
    if (err != 0) {
        return err;
    }

    err = startThread("ControlRecv", controlRecvThread, &ctl.recvThread, &recvStarted);
    if (err != 0) {
        unwindLaunch();
        return err;
    }
    if (!exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_IDR_REQUEST],
                              (uint16_t)ctl.payloadLengths[CTRL_ROLE_IDR_REQUEST], ctl.startAPayload,
                              CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_RELIABLE, false)) {
        err = controlFailureCode();
        coreLog("Start A failed: %d\n", lastSocketError());
        unwindLaunch();
        return err;
    }
    if (!exchangeAndDropReply((uint16_t)ctl.types[CTRL_ROLE_START_B], (uint16_t)ctl.payloadLengths[CTRL_ROLE_START_B],
                              ctl.startBPayload, CTRL_CHANNEL_GENERAL, RUDP_PACKET_FLAG_RELIABLE, false)) {
        err = controlFailureCode();
        coreLog("Start B failed: %d\n", lastSocketError());
        unwindLaunch();
        return err;
    }
    if ((err = startThread("LossStats", lossStatsThread, &ctl.lossStatsThread, &lossStatsStarted)) != 0 ||
        (err = startThread("ReqIdrFrame", reqIdrFrameThread, &ctl.reqIdrThread, &reqIdrStarted)) != 0 ||
        (err = startThread("CtrlAsyncCb", ctrlAsyncCbThread, &ctl.asyncThread, &asyncStarted)) != 0 ||
        (referenceFrameInvalidationEnabled() &&
         (err = startThread("InvRefFrames", invRefFramesThread, &ctl.rfiThread, &rfiStarted)) != 0)) {
        unwindLaunch();
        return err;
    }
    return 0;
}

int haltControlStream(void)
{
    ctl.stopping = true;
    blockingQueueSignalShutdown(&ctl.rfiQueue);
    blockingQueueSignalShutdown(&ctl.fecQueue);
    blockingQueueSignalDrain(&ctl.asyncQueue);
    setEvent(&ctl.idrEvent);
    if (ctl.tcpSocket != INVALID_SOCKET) {
        shutdownTcpSocket(ctl.tcpSocket);
    }
    stopThread(&ctl.lossStatsThread, &lossStatsStarted);
    stopThread(&ctl.reqIdrThread, &reqIdrStarted);
    stopThread(&ctl.recvThread, &recvStarted);
    stopThread(&ctl.asyncThread, &asyncStarted);
    stopThread(&ctl.rfiThread, &rfiStarted);
    if (ctl.host != nullptr) {
        lockMutex(&ctl.transportLock);
        disconnectControlPeerGracefully(ctl.host, ctl.peer, CONTROL_GRACEFUL_DISCONNECT_MS);
        rudpHostDestroy(ctl.host);
        ctl.host = nullptr;
        ctl.peer = nullptr;
        unlockMutex(&ctl.transportLock);
    }
    if (ctl.tcpSocket != INVALID_SOCKET) {
        closeSocket(ctl.tcpSocket);
        ctl.tcpSocket = INVALID_SOCKET;
    }
    return 0;
}
