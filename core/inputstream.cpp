// The input stream's stages and its "InputSend" thread: takes the queued
// packets in order, coalesces and paces the high-rate ones, encrypts each as
// the host generation requires and sends it over the control stream (hosts of
// generation 5 and later) or over its own TCP connection (older hosts). A
// packet posted while the queue is idle is sent the same way on the posting
// thread (claimInputSend) when that send cannot wait: only over the reliable
// UDP carrier, and only while its transport is free.

#include "core/connection.h"
#include "core/inputinternal.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#define INPUT_TCP_PORT 35043
#define INPUT_TCP_CONNECT_TIMEOUT_SEC 10
#define TEXT_IN_TRANSIT_POLL_MS 10
#define TEXT_SETTLE_MS 50
// How long the halt lets "InputSend" send what is queued over the TCP
// connection before it shuts the socket down (a host that stopped reading
// would hold the thread in send() for good).
#define INPUT_HALT_DRAIN_MS 500

INPUT_STATE inputState;
std::atomic<bool> inputInitialized;
std::atomic<int> inputMouseMovePacingMs;

static CORE_THREAD inputSendThread;

// The halt's view of the posts in progress and of the send thread's end.
// These outlive every connection: a post may come at any time.
static std::atomic<int> postsInProgress{0};
static std::mutex haltMutex;
static std::condition_variable haltWake;
static bool sendThreadEnded;        // guarded by haltMutex
// Set by the halt once it shut the TCP socket down: a send it cut short is
// not a failure of the connection.
static std::atomic<bool> inputSocketShut{false};

bool enterInputPost(void)
{
    if (!inputInitialized.load()) {
        return false;
    }
    postsInProgress.fetch_add(1);
    // The halt clears the flag before it counts the posts in progress: a
    // post that counted itself before that is waited for, a later one sees
    // the flag cleared here.
    if (inputInitialized.load()) {
        return true;
    }
    leaveInputPost();
    return false;
}

void leaveInputPost(void)
{
    if (postsInProgress.fetch_sub(1) == 1 && !inputInitialized.load()) {
        std::lock_guard<std::mutex> lock(haltMutex);
        haltWake.notify_all();
    }
}

static void waitForPostsToLeave(void)
{
    std::unique_lock<std::mutex> lock(haltMutex);
    haltWake.wait(lock, [] { return postsInProgress.load() == 0; });
}

uint32_t inputPacketSizeField(INPUT_PACKET_HOLDER* holder)
{
    const uint8_t* p = inputPacketBytes(holder);
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

INPUT_PACKET_HOLDER* takeInputHolder(uint32_t packetRoom, uint8_t kind, uint8_t channel, int sendFlags)
{
    INPUT_PACKET_HOLDER* holder = nullptr;
    if (packetRoom <= INPUT_PACKET_ROOM) {
        void* data = nullptr;
        int err = blockingQueueTryTake(&inputState.freeList, &data);
        if (err == QUEUE_OK) {
            holder = (INPUT_PACKET_HOLDER*)data;
        } else if (err == QUEUE_EMPTY) {
            packetRoom = INPUT_PACKET_ROOM;
        } else {
            return nullptr;
        }
    }
    if (holder == nullptr) {
        holder = (INPUT_PACKET_HOLDER*)malloc(sizeof(INPUT_PACKET_HOLDER) + (size_t)packetRoom + INPUT_PAD_ROOM);
        if (holder == nullptr) {
            return nullptr;
        }
        holder->packetRoom = packetRoom;
    }
    holder->kind = kind;
    holder->channel = channel;
    holder->sendFlags = sendFlags;
    return holder;
}

void returnInputHolder(INPUT_PACKET_HOLDER* holder)
{
    if (inputPacketSizeField(holder) <= INPUT_MAX_RECYCLED_SIZE_FIELD && holder->packetRoom >= INPUT_PACKET_ROOM &&
        blockingQueuePut(&inputState.freeList, holder, &holder->entry) == QUEUE_OK) {
        return;
    }
    free(holder);
}

static void freeHolderChain(BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

static void writeBe32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(value >> (24 - 8 * i));
    }
}

static void writeBe16(uint8_t* p, uint16_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

static uint16_t readLe16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Ends the connection after a failed send or encryption.
static void endConnection(int error)
{
    listenerCallbacks.streamEnded(error);
}

// Encrypts one packet as the host generation requires and sends it.
// `packet` has INPUT_PAD_ROOM bytes of room behind its `length` bytes for
// padding in place. 0, or the error the connection was ended with.
static int encryptAndSendInput(uint8_t* packet, int length, uint8_t channel, int sendFlags, bool moreData)
{
    if (inputState.sendPlainOverControl) {
        int err = sendInputPacketOnControlStream(packet, length, channel, (uint32_t)sendFlags, moreData);
        if (err != 0) {
            coreLog("Input: sendInputPacketOnControlStream() failed: %d\n", err);
            endConnection(err);
        }
        return err;
    }

    // Length, optional tag, then the cipher text (with up to one block of
    // padding).
    uint8_t message[4 + 16 + INPUT_PACKET_ROOM + INPUT_PAD_ROOM + 16];
    int cipherLength = 0;
    int messageLength = 0;
    bool encrypted;
    if (length > INPUT_PACKET_ROOM || inputState.cipher == nullptr) {
        encrypted = false;
    } else if (hostVersionQuad[0] < 7) {
        encrypted = encryptData(inputState.cipher, CIPHER_AES_128_CBC, CIPHER_FLAG_PAD_TO_BLOCK,
                                streamSettings.inputAesKey, 16, streamSettings.inputAesIv, 16, nullptr, 0, packet,
                                length, message + 4, &cipherLength);
        writeBe32(message, (uint32_t)cipherLength);
        messageLength = 4 + cipherLength;
    } else {
        encrypted = encryptData(inputState.cipher, CIPHER_AES_128_GCM, 0, streamSettings.inputAesKey, 16,
                                inputState.runningIv, 16, message + 4, 16, packet, length, message + 4 + 16,
                                &cipherLength);
        uint32_t n = (uint32_t)cipherLength + 16;
        writeBe32(message, n);
        messageLength = 4 + (int)n;
        if (encrypted && n > 31) {
            memcpy(inputState.runningIv, message + 4 + 16 + cipherLength - 16, 16);
        }
    }
    if (!encrypted) {
        coreLog("Input: Encryption failed: %d\n", -1);
        endConnection(-1);
        return -1;
    }

    if (hostVersionQuad[0] >= 5) {
        int err = sendInputPacketOnControlStream(message, messageLength, channel, (uint32_t)sendFlags, moreData);
        if (err != 0) {
            coreLog("Input: sendInputPacketOnControlStream() failed: %d\n", err);
            endConnection(err);
        }
        return err;
    }
    if (sendInPieces(inputState.tcpSocket, message, messageLength) != messageLength) {
        if (inputSocketShut.load()) {
            return -1;   // the halt ended the send; the connection is going
        }
        int err = lastSocketError();
        err = err != 0 ? err : -1;
        coreLog("Input: send() failed: %d\n", err);
        endConnection(err);
        return err;
    }
    return 0;
}

static int sendHolder(INPUT_PACKET_HOLDER* holder, bool moreData)
{
    return encryptAndSendInput(inputPacketBytes(holder), (int)inputPacketSizeField(holder) + 4, holder->channel,
                               holder->sendFlags, moreData);
}

// True when a packet of a kind last sent at lastMs must wait before it may go.
static bool mustWait(uint64_t lastMs, int intervalMs, uint64_t now)
{
    return intervalMs > 0 && lastMs != 0 && now - lastMs < (uint64_t)intervalMs;
}

// Keeps at least intervalMs between two packets of one kind: flushes what
// waits on the control channel and sleeps the rest.
static void pace(uint64_t* lastMs, int intervalMs)
{
    uint64_t now = qpcMillis();
    if (mustWait(*lastMs, intervalMs, now)) {
        flushControlChannel();
        sleepMs(intervalMs - (int)(now - *lastMs));
    }
    *lastMs = qpcMillis();
}

// The next queued packet when it is of `kind`, else null.
static INPUT_PACKET_HOLDER* peekNext(uint8_t kind)
{
    void* data = nullptr;
    if (blockingQueuePeek(&inputState.inputQueue, &data) != QUEUE_OK) {
        return nullptr;
    }
    INPUT_PACKET_HOLDER* next = (INPUT_PACKET_HOLDER*)data;
    return next->kind == kind ? next : nullptr;
}

static void takeNext(void)
{
    void* data = nullptr;
    blockingQueueTryTake(&inputState.inputQueue, &data);
}

static bool sameGamepadState(INPUT_PACKET_HOLDER* a, INPUT_PACKET_HOLDER* b)
{
    const uint8_t* p = inputPacketBytes(a);
    const uint8_t* q = inputPacketBytes(b);
    return memcmp(p + 10, q + 10, 4) == 0 &&       // controller number, active mask
           memcmp(p + 16, q + 16, 2) == 0 &&       // button flags, low half
           memcmp(p + 30, q + 30, 2) == 0;         // button flags, high half
}

static uint8_t gamepadOf(INPUT_PACKET_HOLDER* holder)
{
    return (uint8_t)(readLe16(inputPacketBytes(holder) + 10) % INPUT_GAMEPADS);
}

static int sendGamepadState(INPUT_PACKET_HOLDER* holder)
{
    uint8_t* packet = inputPacketBytes(holder);
    pace(&inputState.lastGamepadMs[gamepadOf(holder)], 1);
    // Newer states of the same buttons replace the axes of this one.
    INPUT_PACKET_HOLDER* next;
    while ((next = peekNext(INPUT_KIND_GAMEPAD_STATE)) != nullptr && sameGamepadState(holder, next)) {
        takeNext();
        memcpy(packet + 18, inputPacketBytes(next) + 18, 10);   // triggers and sticks
        returnInputHolder(next);
    }
    return sendHolder(holder, false);
}

// Sends the accumulated relative motion, in as many packets as the 16-bit
// fields need.
static int sendRelativeMotion(INPUT_PACKET_HOLDER* holder)
{
    pace(&inputState.lastMouseMs, inputMouseMovePacingMs);
    uint8_t* packet = inputPacketBytes(holder);
    for (;;) {
        lockMutex(&inputState.mutex);
        int dx = inputState.relativeDeltaX;
        int dy = inputState.relativeDeltaY;
        if (dx == 0 && dy == 0) {
            inputState.relativePending = false;
            unlockMutex(&inputState.mutex);
            return 0;
        }
        int sendX = dx > 32767 ? 32767 : dx < -32768 ? -32768 : dx;
        int sendY = dy > 32767 ? 32767 : dy < -32768 ? -32768 : dy;
        inputState.relativeDeltaX -= sendX;
        inputState.relativeDeltaY -= sendY;
        bool remainder = inputState.relativeDeltaX != 0 || inputState.relativeDeltaY != 0;
        unlockMutex(&inputState.mutex);

        writeBe16(packet + 8, (uint16_t)sendX);
        writeBe16(packet + 10, (uint16_t)sendY);
        int err = sendHolder(holder, remainder);
        if (err != 0) {
            return err;
        }
    }
}

static int sendAbsolutePosition(INPUT_PACKET_HOLDER* holder)
{
    pace(&inputState.lastMouseMs, inputMouseMovePacingMs);
    uint8_t* packet = inputPacketBytes(holder);
    lockMutex(&inputState.mutex);
    writeBe16(packet + 8, (uint16_t)inputState.absoluteX);
    writeBe16(packet + 10, (uint16_t)inputState.absoluteY);
    writeBe16(packet + 14, (uint16_t)(inputState.absoluteWidth - 1));
    writeBe16(packet + 16, (uint16_t)(inputState.absoluteHeight - 1));
    inputState.absolutePending = false;
    unlockMutex(&inputState.mutex);
    return sendHolder(holder, false);
}

// Hover and move events: paced, and only the newest of a run with the same
// event type and buttons is sent. Takes over the holder; *current is the one
// to give back afterwards.
static bool isPenHoverOrMove(INPUT_PACKET_HOLDER* holder)
{
    uint8_t eventType = inputPacketBytes(holder)[8];
    return eventType == TOUCH_EVENT_HOVER || eventType == TOUCH_EVENT_MOVE;
}

static int sendPen(INPUT_PACKET_HOLDER** current)
{
    INPUT_PACKET_HOLDER* holder = *current;
    uint8_t eventType = inputPacketBytes(holder)[8];
    if (isPenHoverOrMove(holder)) {
        pace(&inputState.lastPenMs, 1);
        INPUT_PACKET_HOLDER* next;
        while ((next = peekNext(INPUT_KIND_PEN)) != nullptr && inputPacketBytes(next)[8] == eventType &&
               inputPacketBytes(next)[10] == inputPacketBytes(holder)[10]) {
            takeNext();
            returnInputHolder(holder);
            holder = next;
        }
        *current = holder;
    }
    return sendHolder(holder, false);
}

static int sendGamepadMotion(INPUT_PACKET_HOLDER* holder)
{
    uint8_t* packet = inputPacketBytes(holder);
    uint8_t controller = packet[8] % INPUT_GAMEPADS;
    uint8_t type = packet[9];
    lockMutex(&inputState.mutex);
    INPUT_MOTION_SLOT* slot = &inputState.motion[controller][(type - 1) % INPUT_MOTION_TYPES];
    float values[3] = {slot->x, slot->y, slot->z};
    memcpy(packet + 12, values, sizeof(values));
    // An all-zero gyroscope sample stops the motion on the host: it must
    // arrive.
    bool resting = type == MOTION_TYPE_GYRO && slot->x == 0 && slot->y == 0 && slot->z == 0;
    holder->sendFlags = resting ? INPUT_SEND_RELIABLE : INPUT_SEND_UNRELIABLE;
    slot->pending = false;
    unlockMutex(&inputState.mutex);
    return sendHolder(holder, false);
}

// The length of the UTF-8 sequence a lead byte starts, or 0 for a byte that
// starts none.
static int codePointLength(uint8_t lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

static int sendText(INPUT_PACKET_HOLDER* holder)
{
    flushControlChannel();
    while (controlPeerHasReliableInTransit()) {
        sleepMs(TEXT_IN_TRANSIT_POLL_MS);
    }
    sleepMs(TEXT_SETTLE_MS);

    const uint8_t* text = inputPacketBytes(holder) + INPUT_HEADER_SIZE;
    uint32_t length = inputPacketSizeField(holder) - 4;
    uint32_t i = 0;
    while (i < length) {
        int n = codePointLength(text[i]);
        if (n == 0) {
            coreLog("Invalid unicode code point starting byte: %02x\n", text[i]);
            break;
        }
        if ((uint32_t)n > length - i) {
            // A sequence cut off by the end of the text: nothing to read.
            break;
        }
        uint8_t packet[INPUT_HEADER_SIZE + 4 + INPUT_PAD_ROOM] = {0};
        writeBe32(packet, (uint32_t)(4 + n));
        packet[4] = 0x17;
        memcpy(packet + INPUT_HEADER_SIZE, text + i, (size_t)n);
        // The last character goes out at once.
        int err = encryptAndSendInput(packet, INPUT_HEADER_SIZE + n, holder->channel, holder->sendFlags,
                                      i + (uint32_t)n < length);
        if (err != 0) {
            return err;
        }
        i += (uint32_t)n;
    }
    return 0;
}

// Sends one packet taken from the input queue (merging the ones behind it
// where its kind asks for that) and gives its holder back. The caller holds
// the send lock. A failed send stops all further sending.
static void sendTaken(INPUT_PACKET_HOLDER* holder)
{
    int err;
    switch (holder->kind) {
    case INPUT_KIND_GAMEPAD_STATE:
        err = sendGamepadState(holder);
        break;
    case INPUT_KIND_REL_MOUSE:
        err = sendRelativeMotion(holder);
        break;
    case INPUT_KIND_ABS_MOUSE:
        err = sendAbsolutePosition(holder);
        break;
    case INPUT_KIND_PEN:
        err = sendPen(&holder);
        break;
    case INPUT_KIND_GAMEPAD_MOTION:
        err = sendGamepadMotion(holder);
        break;
    case INPUT_KIND_TEXT:
        err = sendText(holder);
        break;
    default:
        err = sendHolder(holder, blockingQueueSize(&inputState.inputQueue) > 0);
        break;
    }
    returnInputHolder(holder);
    if (err != 0) {
        inputState.sendStopped = true;
    }
}

// Whether the packet can be sent at once: text waits for the channel to
// settle, and paced kinds wait out their interval.
static bool sendsWithoutWaiting(INPUT_PACKET_HOLDER* holder)
{
    uint64_t now = qpcMillis();
    switch (holder->kind) {
    case INPUT_KIND_TEXT:
        return false;
    case INPUT_KIND_REL_MOUSE:
    case INPUT_KIND_ABS_MOUSE:
        return !mustWait(inputState.lastMouseMs, inputMouseMovePacingMs, now);
    case INPUT_KIND_GAMEPAD_STATE:
        return !mustWait(inputState.lastGamepadMs[gamepadOf(holder)], 1, now);
    case INPUT_KIND_PEN:
        return !isPenHoverOrMove(holder) || !mustWait(inputState.lastPenMs, 1, now);
    default:
        return true;
    }
}

bool claimInputSend(INPUT_PACKET_HOLDER* holder)
{
    // The TCP connection of older hosts blocks in send() once the host stops
    // reading: its packets always go through "InputSend".
    if (inputState.tcpSocket != INVALID_SOCKET) {
        return false;
    }
    if (!tryLockMutex(&inputState.sendLock)) {
        return false;   // a packet is being sent: this one queues behind it
    }
    // The carrier is claimed last: its transport lock is held only while
    // the packet is surely sent here.
    if (!inputState.sendStopped && blockingQueueSize(&inputState.inputQueue) == 0 && sendsWithoutWaiting(holder) &&
        claimInputCarrier()) {
        return true;
    }
    unlockMutex(&inputState.sendLock);
    return false;
}

void sendClaimedInput(bool queued)
{
    // The head is the claimed packet: nothing else was queued at the claim,
    // and only the holder of the send lock takes from the queue.
    void* data = nullptr;
    if (queued && blockingQueueTryTake(&inputState.inputQueue, &data) == QUEUE_OK) {
        sendTaken((INPUT_PACKET_HOLDER*)data);
    }
    releaseInputCarrier();
    unlockMutex(&inputState.sendLock);
    // Packets other threads queued meanwhile woke nobody, since the queue
    // was not empty: "InputSend" takes them.
    if (blockingQueueSize(&inputState.inputQueue) > 0) {
        blockingQueueNotify(&inputState.inputQueue);
    }
}

static void inputSendThreadProc(void*)
{
    for (;;) {
        if (blockingQueueWaitNonEmpty(&inputState.inputQueue) != QUEUE_OK) {
            break;
        }
        lockMutex(&inputState.sendLock);
        void* data = nullptr;
        int taken = inputState.sendStopped ? QUEUE_INTERRUPTED : blockingQueueTryTake(&inputState.inputQueue, &data);
        if (taken == QUEUE_OK) {
            sendTaken((INPUT_PACKET_HOLDER*)data);
        }
        // QUEUE_EMPTY: a post sent the packet on its own thread.
        bool stop = taken == QUEUE_INTERRUPTED || inputState.sendStopped;
        unlockMutex(&inputState.sendLock);
        if (stop) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(haltMutex);
    sendThreadEnded = true;
    haltWake.notify_all();
}

void prepareInputStream(void)
{
    memset(&inputState, 0, sizeof(inputState));
    inputInitialized = false;
    inputMouseMovePacingMs = 0;
    inputState.tcpSocket = INVALID_SOCKET;
    memcpy(inputState.runningIv, streamSettings.inputAesIv, sizeof(inputState.runningIv));
    if (blockingQueueInit(&inputState.inputQueue, INPUT_QUEUE_BOUND) == 0) {
        if (blockingQueueInit(&inputState.freeList, INPUT_QUEUE_BOUND) == 0) {
            inputState.queuesCreated = true;
        } else {
            blockingQueueDestroy(&inputState.inputQueue);
        }
    }
    inputState.cipher = createCipherContext();
    inputState.sendPlainOverControl = hostVersionAtLeast(7, 1, 431);
    inputState.accumulateScroll = hostVersionAtLeast(7, 1, 409) && !hostIsSunshineProtocol();
    inputState.mutexCreated = createMutex(&inputState.mutex) == 0;
    inputState.sendLockCreated = createMutex(&inputState.sendLock) == 0;
}

// The packet that lets the host send haptic feedback.
static void queueEnableHaptics(void)
{
    INPUT_PACKET_HOLDER* holder = takeInputHolder(10, INPUT_KIND_PLAIN, 0, INPUT_SEND_RELIABLE);
    if (holder == nullptr) {
        coreLog("Failed to queue the enable-haptics packet: %d\n", -1);
        return;
    }
    uint8_t* packet = inputPacketBytes(holder);
    memset(packet, 0, 10);
    writeBe32(packet, 6);
    packet[4] = 0x0D;
    packet[8] = 1;
    int err = blockingQueuePut(&inputState.inputQueue, holder, &holder->entry);
    if (err != QUEUE_OK) {
        coreLog("Failed to queue the enable-haptics packet: %d\n", err);
        returnInputHolder(holder);
    }
}

int launchInputStream(void)
{
    if (!inputState.queuesCreated || !inputState.mutexCreated || !inputState.sendLockCreated) {
        return -1;
    }
    if (hostVersionQuad[0] < 5) {
        inputState.tcpSocket = tcpConnectWithTimeout(&remoteAddress, remoteAddressLength, INPUT_TCP_PORT,
                                                     INPUT_TCP_CONNECT_TIMEOUT_SEC);
        if (inputState.tcpSocket == INVALID_SOCKET) {
            int err = lastSocketError();
            return err != 0 ? err : -1;
        }
        enableNoDelay(inputState.tcpSocket);
    }

    {
        std::lock_guard<std::mutex> lock(haltMutex);
        sendThreadEnded = false;
    }
    inputSocketShut = false;
    int err = spawnNamedThread("InputSend", inputSendThreadProc, nullptr, &inputSendThread);
    if (err != 0) {
        if (inputState.tcpSocket != INVALID_SOCKET) {
            closeSocket(inputState.tcpSocket);
            inputState.tcpSocket = INVALID_SOCKET;
        }
        return err;
    }
    inputInitialized = true;

    if (hostVersionAtLeast(7, 1, 0)) {
        queueEnableHaptics();
    }
    return 0;
}

void haltInputStream(void)
{
    // No post gets in from here on; those in progress are waited for (none
    // of them waits on the network), so that nothing posts into the state
    // the release destroys or reads what the next connection sets up.
    inputInitialized = false;
    waitForPostsToLeave();
    blockingQueueSignalShutdown(&inputState.freeList);
    // What was posted before the halt is still sent.
    blockingQueueSignalDrain(&inputState.inputQueue);
    if (inputState.tcpSocket != INVALID_SOCKET) {
        // A host that stopped reading holds "InputSend" in send(): it gets a
        // moment to drain the queue, then the shut-down ends its send.
        {
            std::unique_lock<std::mutex> lock(haltMutex);
            haltWake.wait_for(lock, std::chrono::milliseconds(INPUT_HALT_DRAIN_MS), [] { return sendThreadEnded; });
        }
        inputSocketShut = true;
        shutdownTcpSocket(inputState.tcpSocket);
    }
    joinThread(&inputSendThread);
    inputState.sendStopped = true;
    if (inputState.tcpSocket != INVALID_SOCKET) {
        closeSocket(inputState.tcpSocket);
        inputState.tcpSocket = INVALID_SOCKET;
    }
}

void releaseInputStream(void)
{
    if (inputInitialized.load()) {
        haltInputStream();
    }
    if (inputState.cipher != nullptr) {
        destroyCipherContext(inputState.cipher);
        inputState.cipher = nullptr;
    }
    if (inputState.queuesCreated) {
        freeHolderChain(blockingQueueDestroy(&inputState.inputQueue));
        freeHolderChain(blockingQueueDestroy(&inputState.freeList));
        inputState.queuesCreated = false;
    }
    if (inputState.mutexCreated) {
        deleteMutex(&inputState.mutex);
        inputState.mutexCreated = false;
    }
    if (inputState.sendLockCreated) {
        deleteMutex(&inputState.sendLock);
        inputState.sendLockCreated = false;
    }
}
