// The control stream's stages (channel choice by host generation, launch,
// halt), its queries and the input stream's carrier. Sending is in
// controlsend.cpp, the worker threads in controlworkers.cpp, receiving in
// controlreceive.cpp.

#include "core/connection.h"
#include "core/controlcalltap.h"
#include "core/controlinputtap.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// Holds the single control-stream state `ctl` and drives its stages. prepareControlStream picks
// the message types, payload lengths and transport from the host version: TCP for generations 3
// and 4, reliable UDP for the rest. It also creates the queues, the IDR event and the transport
// lock. launchControlStream opens the channel, starts the receive thread, sends the two start
// messages and then starts the other workers; haltControlStream and releaseControlStream undo
// these in turn. The queries and the input carrier read `ctl` under `ctl.transportLock`, and each
// defers first to an installed recorder or tap.
ControlStreamState ctl;

#define CONTROL_TCP_PORT 47995
// The TCP connect timeout is in seconds, while the reliable-UDP connect wait below is in
// milliseconds.
#define CONTROL_TCP_CONNECT_TIMEOUT_SEC 10
#define CONTROL_UDP_CONNECT_TIMEOUT_MS 10000
#define CONTROL_GRACEFUL_DISCONNECT_MS 2000

// Type tables by generation (roles 0-12).
static const int kTypesGen3[CTRL_ROLE_COUNT] = {0x1407, 0x1410, 0x1404, 0x140c, 0x1417, -1, -1, -1, -1, -1, -1, -1, -1};
static const int kTypesGen4[CTRL_ROLE_COUNT] = {0x0606, 0x0609, 0x0604, 0x060a, 0x0611, -1, -1, -1, -1, -1, -1, -1, -1};
static const int kTypesGen5[CTRL_ROLE_COUNT] = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, -1, -1, -1, -1, -1, -1, -1};
// Used for every host version other than 3, 4 and 5 that is below 7.1.431; -1 entries are roles
// this generation has no type for.
static const int kTypesGen7[CTRL_ROLE_COUNT] = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b,
                                                0x0100, 0x010e, -1,     -1,     -1,     -1};
// Chosen from 7.1.431 on, which also sets ctl.encrypted; it is the only table with a type for all
// thirteen roles.
static const int kTypesGen7Encrypted[CTRL_ROLE_COUNT] = {0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010b,
                                                         0x0109, 0x010e, 0x5500, 0x5501, 0x5502, 0x5503};

// ---------------------------------------------------------------------------
// Queries and the input carrier.

bool hostHdrEnabled(void)
{
    bool tapped = false;
    // A tap that answers overrides the flag the session negotiated.
    if (tapHostHdr(&tapped)) {
        return tapped;
    }
    return ctl.hdrEnabled;
}

bool copyHostHdrInfo(HOST_HDR_INFO* out)
{
    // For a non-Sunshine host, with HDR off, or with a null out, the function returns false and
    // leaves *out untouched.
    if (!ctl.sunshine || !ctl.hdrEnabled || out == nullptr) {
        return false;
    }
    *out = ctl.hdrInfo;
    return true;
}

bool controlChannelRtt(uint32_t* rtt, uint32_t* rttVariance)
{
    // Checked before locking, because the transport lock exists only between prepareControlStream
    // and releaseControlStream.
    if (!ctl.prepared) {
        return false;
    }
    bool connected = false;
    lockMutex(&ctl.transportLock);
    // Values come only from a peer in the connected state; otherwise both outputs stay as they
    // were and the result is false.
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

std::atomic<ControlInputRecorder> controlInputRecorder{nullptr};
std::atomic<ControlFlushRecorder> controlFlushRecorder{nullptr};
// While an input recorder is installed, this flag is the answer controlPeerHasReliableInTransit
// gives instead of asking the peer.
std::atomic<bool> controlInputInTransit{false};

// Set while this thread holds the transport lock through claimInputCarrier;
// `inputCarrierLocked` tells whether the lock was taken (a tap takes none).
static thread_local bool inputCarrierClaimed;
// Both flags are per thread, so a release only undoes a claim made on the same thread.
static thread_local bool inputCarrierLocked;

bool claimInputCarrier(void)
{
    // With an input recorder installed, the claim succeeds without taking any lock.
    if (controlInputRecorder.load() != nullptr) {
        inputCarrierClaimed = true;
        inputCarrierLocked = false;
        return true;
    }
    // The claim never waits. It fails on TCP, before prepare, or while another thread holds the
    // transport lock. A true result must be paired with releaseInputCarrier on the same thread.
    if (ctl.useTcp || !ctl.prepared || !tryLockMutex(&ctl.transportLock)) {
        return false;
    }
    inputCarrierClaimed = true;
    inputCarrierLocked = true;
    return true;
}

void releaseInputCarrier(void)
{
    // Without a claim on this thread, the call does nothing, so an extra release is harmless.
    if (!inputCarrierClaimed) {
        return;
    }
    inputCarrierClaimed = false;
    if (inputCarrierLocked) {
        inputCarrierLocked = false;
        unlockMutex(&ctl.transportLock);
    }
}

bool inputCarrierClaimedHere(void)
{
    return inputCarrierClaimed;
}

int sendInputPacketOnControlStream(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData)
{
    if (ControlInputRecorder tap = controlInputRecorder.load()) {
        return tap(packet, length, channel, flags, moreData);
    }
    // Generations 3 and 4 have no input-data type: their input goes over
    // its own connection, never here.
    if (length < 0 || length > 0xFFFF || (packet == nullptr && length > 0) ||
        ctl.types[CTRL_ROLE_INPUT_DATA] == CTRL_TYPE_NONE) {
        // The length must fit the 16-bit length field, so for example 70000 bytes returns -1. A
        // null packet is taken only with length 0, and a generation without an input-data type
        // always gets -1.
        return -1;
    }
    uint16_t type = (uint16_t)ctl.types[CTRL_ROLE_INPUT_DATA];
    // The TCP write takes only the type, length and data; channel, flags and moreData matter only
    // on reliable UDP.
    bool ok = ctl.useTcp ? writeControlTcp(type, (uint16_t)length, packet)
                         : writeControlEnet(type, (uint16_t)length, packet, channel, flags, moreData);
    return ok ? 0 : -1;
}

void flushControlChannel(void)
{
    if (ControlFlushRecorder tap = controlFlushRecorder.load()) {
        tap();
        return;
    }
    if (ctl.useTcp || !ctl.prepared) {
        return;
    }
    // A thread that claimed the carrier through the lock already holds it, so the lock is taken
    // here only when this thread has no claim.
    bool held = inputCarrierClaimed;
    if (!held) {
        lockMutex(&ctl.transportLock);
    }
    if (ctl.host != nullptr) {
        rudpHostFlush(ctl.host);
    }
    if (!held) {
        unlockMutex(&ctl.transportLock);
    }
}

bool controlPeerHasReliableInTransit(void)
{
    // While an input recorder is installed, the answer comes from controlInputInTransit and not
    // from the peer.
    if (controlInputRecorder.load() != nullptr) {
        return controlInputInTransit;
    }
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
        // Each entry lives inside its own data, as reportFrameLoss and queueFrameFecStatus show,
        // so next must be read before the data is freed.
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
    // major is the first part of the host version. For example, 7.1.431 and later pick the
    // encrypted table, while 7.1.430 and 6.x pick the plain generation-7 table.
    int major = hostVersionQuad[0];
    ctl.useTcp = major == 3 || major == 4;
    ctl.encrypted = false;
    if (major == 3) {
        types = kTypesGen3;
        // dedicatedIdr makes requestIdrFrame send the IDR-request type; without it,
        // requestIdrFrame invalidates the last frames seen instead.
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
    // Fixed here for the whole stream: from 7.1.415 on, lossStatsThread runs the periodic-ping
    // loop instead of the loss-statistics loop.
    ctl.periodicPing = hostVersionAtLeast(7, 1, 415);
    ctl.sunshine = hostIsSunshineProtocol();

    // Payload length per role; -1 marks a role with no fixed length. The 24 matches the payload
    // sendInvalidation builds.
    static const int kLengths[CTRL_ROLE_COUNT] = {2, 1, 24, 32, 80, -1, -1, -1, -1, -1, -1, -1, -1};
    memcpy(ctl.payloadLengths, kLengths, sizeof(ctl.payloadLengths));
    // Both start payloads are zero except for generation 3, which writes a 32-bit little-endian 10
    // at offset 12 of its 16-byte start B payload.
    memset(ctl.startAPayload, 0, sizeof(ctl.startAPayload));
    memset(ctl.startBPayload, 0, sizeof(ctl.startBPayload));
    if (major == 3) {
        ctl.payloadLengths[CTRL_ROLE_START_B] = 16;
        ctrlPut32le(ctl.startBPayload + 12, 10);
    }
    if (major == 3 || major == 4) {
        // Generations 3 and 4 use a 64-byte frame-stats payload instead of 80.
        ctl.payloadLengths[CTRL_ROLE_FRAME_STATS] = 64;
    }

    // Per-stream state is reset here, so a prepare after a release starts from a known state; the
    // frame, window and quality fields feed noteFrameSeen.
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
    // Set last, because the queries and reports check prepared before they touch the lock or the
    // queues.
    ctl.prepared = true;
    return 0;
}

void releaseControlStream(void)
{
    // A second release, or a release without a prepare, returns here.
    if (!ctl.prepared) {
        return;
    }
    // Cleared before the teardown, so callers that check prepared stop reaching for the lock and
    // queues that are about to be destroyed.
    ctl.prepared = false;
    destroyCipherContext(ctl.encryptContext);
    destroyCipherContext(ctl.decryptContext);
    ctl.encryptContext = nullptr;
    ctl.decryptContext = nullptr;
    closeEvent(&ctl.idrEvent);
    // blockingQueueDestroy hands back the entries still queued, and freeChain frees their data.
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
    // Only a started thread is interrupted and joined. Its flag is cleared so that a later stop,
    // such as a halt after an unwind, does nothing.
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
        // Each failure path sets stopping before returning, which reqIdrFrameThread and other
        // readers of the flag check.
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
    // A local address is bound only when the session has one, that is, when its family is nonzero.
    // Port 0 leaves the choice of local port to the system.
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
    // Cleared so that err below reflects only this connect wait.
    setLastSocketError(0);
    int serviced = serviceControlHostInterruptible(ctl.host, &event, CONTROL_UDP_CONNECT_TIMEOUT_MS);
    // Anything other than a connect event within 10000 ms fails. A negative result is an error, 0
    // is a timeout, and any other event is logged.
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
            // A receive event carries a packet that must be destroyed here.
            if (event.type == RUDP_EVENT_RECEIVE) {
                rudpPacketDestroy(event.packet);
            }
            // For example, with no socket error recorded, the unexpected event type itself becomes
            // the result.
            result = err != 0 ? err : event.type;
        }
        ctl.stopping = true;
        // The peer is reset before its host is destroyed, and both pointers are cleared so that
        // halt skips the reliable-UDP teardown.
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
    // Every event and queue a started thread may wait on is signalled before any join. The
    // invalidation queue is signalled even when its thread never started.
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
        // Under the transport lock, so a carrier or query holding the lock never sees the host
        // half destroyed.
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
    // Reset on every launch, so an unwind touches only the threads of this launch.
    recvStarted = lossStatsStarted = reqIdrStarted = asyncStarted = rfiStarted = false;
    int err = ctl.useTcp ? launchTcp() : launchReliableUdp();
    if (err != 0) {
        return err;
    }

    // From here on the channel is open, so every failure goes through unwindLaunch, which closes
    // the channel and the started threads.
    err = startThread("ControlRecv", controlRecvThread, &ctl.recvThread, &recvStarted);
    if (err != 0) {
        unwindLaunch();
        return err;
    }
    // Start A reuses the IDR-request type with the start A payload and that role's length.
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
    // The chained || stops at the first failing start and keeps its err; for example, if
    // CtrlAsyncCb fails, LossStats and ReqIdrFrame are unwound. InvRefFrames starts only when
    // referenceFrameInvalidationEnabled.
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
    // The async queue is signalled to drain rather than shut down like the other two queues.
    blockingQueueSignalDrain(&ctl.asyncQueue);
    setEvent(&ctl.idrEvent);
    // The TCP socket is only shut down before the joins and is closed after them, so the handle
    // stays valid while the receive thread ends.
    if (ctl.tcpSocket != INVALID_SOCKET) {
        shutdownTcpSocket(ctl.tcpSocket);
    }
    stopThread(&ctl.lossStatsThread, &lossStatsStarted);
    stopThread(&ctl.reqIdrThread, &reqIdrStarted);
    stopThread(&ctl.recvThread, &recvStarted);
    stopThread(&ctl.asyncThread, &asyncStarted);
    stopThread(&ctl.rfiThread, &rfiStarted);
    // Only a reliable-UDP stream has a host. Its peer gets up to 2000 ms to disconnect gracefully
    // under the lock before the host is destroyed.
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
    // Halt always reports success.
    return 0;
}
