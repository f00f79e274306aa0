// The video stream stage: the UDP socket that receives the host's RTP video,
// its receive, ping and decode threads, decryption, and the two watchdogs
// that end a connection without video.

#include "core/videostream.h"

#include "core/connection.h"
#include "core/depacketizer.h"
#include "core/packetbuffers.h"
#include "core/platform.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define VIDEO_RECEIVE_TIMEOUT_MS 100
#define NO_VIDEO_TIMEOUT_MS 10000
#define NO_FRAME_TIMEOUT_MS 10000
#define VIDEO_PING_INTERVAL_MS 500
// The socket's receive buffer is sized for this many packets of packetSize + 16 bytes each (see
// launchVideoStream).
#define RECEIVE_BUFFER_PACKETS 2048
#define FIRST_FRAME_PORT 47996
#define FIRST_FRAME_CONNECT_TIMEOUT_SEC 10
// Batches from the host's peer socket between two reads of the stream's
// socket.
#define SHARED_READ_INTERVAL 16

// Encrypted datagram: GCM IV, frame number, GCM tag, then the RTP datagram.
#define ENCRYPTED_IV_SIZE 12
// The frame number occupies bytes 12 to 15 (little-endian) and the tag bytes 16 to 31. The RTP
// datagram starts at byte 32.
#define ENCRYPTED_FRAME_OFFSET 12
#define ENCRYPTED_TAG_OFFSET 16
#define ENCRYPTED_TAG_SIZE 16
#define ENCRYPTED_HEADER_SIZE 32
// The 32-byte encryption header plus the 12-byte fixed RTP header.
#define MIN_ENCRYPTED_DATAGRAM 44
#define MIN_PLAIN_DATAGRAM 12

static SOCKET rtpSocket = INVALID_SOCKET;
static SOCKET firstFrameSocket = INVALID_SOCKET;
static CORE_THREAD receiveThread;
static CORE_THREAD pingThread;
static CORE_THREAD decoderThread;
// These flags let a failed launch stop and join only the threads that were actually spawned.
static bool receiveThreadRunning;
static bool pingThreadRunning;
static bool decoderThreadRunning;
static CIPHER_CONTEXT* decryptionContext;
static RTP_VIDEO_QUEUE rtpQueue;

// The receive thread writes these flags while halt, markSuccessfulVideoFrame and
// receivedSuccessfulVideoFrame run on other threads, so they are atomic.
static std::atomic<bool> receivedFirstVideoPacket;
static std::atomic<bool> receivedSuccessfulFrame;
static uint64_t launchMs;
static uint64_t firstPacketMs;

// initVideoReceiver clears the whole struct, so receiveThreadMain saves the counters around that
// call to keep them.
static VIDEO_RECEIVER receiver;

void markSuccessfulVideoFrame(void)
{
    receivedSuccessfulFrame = true;
}

bool receivedSuccessfulVideoFrame(void)
{
    return receivedSuccessfulFrame;
}

void videoStreamCounters(VIDEO_STREAM_COUNTERS* counters)
{
    *counters = receiver.counters;
    // Adds the malformed packets that the RTP queue counted itself.
    counters->malformedDatagrams += rtpQueue.malformedPackets;
}

void prepareVideoStream(void)
{
    // Runs before launch, and resets both watchdog flags and the counters for the new stream.
    initRtpVideoQueue(&rtpQueue);
    initDepacketizer();
    // The context can be null here. The receive thread refuses to start an encrypted stream
    // without it.
    decryptionContext = createCipherContext();
    receivedFirstVideoPacket = false;
    receivedSuccessfulFrame = false;
    memset(&receiver.counters, 0, sizeof(receiver.counters));
}

void releaseVideoStream(void)
{
    destroyCipherContext(decryptionContext);
    decryptionContext = nullptr;
    destroyDepacketizer();
    cleanupRtpVideoQueue(&rtpQueue);
    releaseKeptPacketBuffers();
}

static bool sameHostAddress(const struct sockaddr_storage* source)
{
    // Only the address is compared here; the port is checked by acceptSource. Families other than
    // IPv4 and IPv6 never match.
    if (source->ss_family != remoteAddress.ss_family) {
        return false;
    }
    if (source->ss_family == AF_INET) {
        return ((const sockaddr_in*)source)->sin_addr.s_addr == ((const sockaddr_in*)&remoteAddress)->sin_addr.s_addr;
    }
    if (source->ss_family == AF_INET6) {
        return memcmp(&((const sockaddr_in6*)source)->sin6_addr, &((const sockaddr_in6*)&remoteAddress)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    }
    return false;
}

static uint16_t sourcePortOf(const struct sockaddr_storage* source)
{
    // Any family that is not IPv6 is read as IPv4, which is valid because only sources that passed
    // sameHostAddress get here.
    if (source->ss_family == AF_INET6) {
        return ntohs(((const sockaddr_in6*)source)->sin6_port);
    }
    return ntohs(((const sockaddr_in*)source)->sin_port);
}

// Only the host's address, and once it sent, only its port.
static bool acceptSource(VIDEO_RECEIVER* r, const struct sockaddr_storage* source)
{
    if (!sameHostAddress(source)) {
        return false;
    }
    uint16_t port = sourcePortOf(source);
    // The first accepted datagram fixes the port. For example, after the host sent from 47998,
    // datagrams from its address on any other port are refused.
    if (r->hostPort == 0) {
        r->hostPort = port;
    }
    return port == r->hostPort;
}

static void endConnection(int error)
{
    listenerCallbacks.streamEnded(error);
}

static void convertRtpHeader(RTP_PACKET* packet)
{
    packet->sequenceNumber = ntohs(packet->sequenceNumber);
    packet->timestamp = ntohl(packet->timestamp);
    packet->ssrc = ntohl(packet->ssrc);
}

int initVideoReceiver(VIDEO_RECEIVER* r, SOCKET s, RTP_VIDEO_QUEUE* queue, CIPHER_CONTEXT* cipher,
                      const uint8_t* key, bool pollFirst)
{
    memset(r, 0, sizeof(*r));
    r->socket = s;
    r->hostSocket = INVALID_SOCKET;
    r->queue = queue;
    r->cipher = cipher;
    r->key = key;
    r->pollFirst = pollFirst;
    // Matches the msg_name addresses set in the loop below, so the first receiveInto call with
    // sources rewrites nothing.
    r->usedSources = true;
    // Encrypted datagrams go into separate scratch buffers that are 32 bytes larger and are
    // decrypted into the packet buffers. Plain datagrams land directly in the packet buffers,
    // whose addresses refillSlots places into the iovecs.
    int receiveSize = queue->shardSize + (cipher != nullptr ? ENCRYPTED_HEADER_SIZE : 0);
    for (int i = 0; i < VIDEO_RECEIVE_BATCH; i++) {
        if (cipher != nullptr) {
            r->scratch[i] = (uint8_t*)malloc((size_t)receiveSize);
            if (r->scratch[i] == nullptr) {
                freeVideoReceiver(r);
                return -1;
            }
        }
        r->vectors[i].iov_base = r->scratch[i];
        r->vectors[i].iov_len = (size_t)receiveSize;
        r->messages[i].msg_hdr.msg_name = &r->sources[i];
        r->messages[i].msg_hdr.msg_namelen = sizeof(r->sources[i]);
        r->messages[i].msg_hdr.msg_iov = &r->vectors[i];
        r->messages[i].msg_hdr.msg_iovlen = 1;
    }
    return 0;
}

void freeVideoReceiver(VIDEO_RECEIVER* r)
{
    if (r->hostSocket != INVALID_SOCKET) {
        closeSocket(r->hostSocket);
        r->hostSocket = INVALID_SOCKET;
    }
    freePacketBuffers((void* const*)r->packets, VIDEO_RECEIVE_BATCH);
    for (int i = 0; i < VIDEO_RECEIVE_BATCH; i++) {
        free(r->scratch[i]);
        r->packets[i] = nullptr;
        r->scratch[i] = nullptr;
    }
}

// Decrypts an encrypted datagram into the packet buffer: the RTP datagram's
// length, or 0 when it was dropped.
static int decryptDatagram(VIDEO_RECEIVER* r, uint8_t* datagram, int length, uint8_t* packet)
{
    uint32_t frame;
    memcpy(&frame, datagram + ENCRYPTED_FRAME_OFFSET, sizeof(frame));
    frame = le32toh(frame);
    // Uses a signed difference so that wraparound is handled: with current frame 7, frame 5 gives
    // -2 and is dropped, and so does 0xFFFFFFFF with current frame 1. Frame 0 is never dropped
    // here.
    if (frame != 0 && (int32_t)(frame - rtpVideoQueueCurrentFrame(r->queue)) < 0) {
        r->counters.staleEncryptedDatagrams++;
        return 0;
    }
    int plainLength = 0;
    // AES-128-GCM with the 12-byte IV at the start, the 16-byte tag at byte 16, and ciphertext
    // from byte 32 to the end of the datagram.
    if (!decryptData(r->cipher, CIPHER_AES_128_GCM, 0, r->key, 16, datagram, ENCRYPTED_IV_SIZE,
                     datagram + ENCRYPTED_TAG_OFFSET, ENCRYPTED_TAG_SIZE, datagram + ENCRYPTED_HEADER_SIZE,
                     length - ENCRYPTED_HEADER_SIZE, packet, &plainLength)) {
        coreLog("Failed to decrypt video packet!\n");
        r->counters.undecryptableDatagrams++;
        return 0;
    }
    return plainLength;
}

// One datagram of the host, `length` bytes received into slot i.
static void handleDatagram(VIDEO_RECEIVER* r, int i, int length)
{
    bool encrypted = r->cipher != nullptr;
    if (length < (encrypted ? MIN_ENCRYPTED_DATAGRAM : MIN_PLAIN_DATAGRAM)) {
        r->counters.malformedDatagrams++;
        return;
    }
    uint8_t* buffer = r->packets[i];
    if (encrypted) {
        length = decryptDatagram(r, r->scratch[i], length, buffer);
        // A dropped datagram (0) or a plaintext shorter than an RTP header leaves the buffer in
        // its slot, where the next receive reuses it.
        if (length < MIN_PLAIN_DATAGRAM) {
            return;
        }
    }
    RTP_PACKET* packet = (RTP_PACKET*)buffer;
    convertRtpHeader(packet);
    // Each packet buffer holds a shard followed by the queue's entry record, which is why
    // rtpPacketAllocationSize is used for the buffer size.
    RTP_QUEUE_ENTRY* entry = (RTP_QUEUE_ENTRY*)(buffer + r->queue->shardSize);
    // When the queue rejects the packet, the buffer stays in the slot for reuse.
    if (addPacketToRtpVideoQueue(r->queue, packet, length, entry) == 0) {
        r->packets[i] = nullptr;   // the queue owns it now
    }
}

// Gives every slot whose packet the queue took a new buffer, all in one call
// to the store; false when memory ran out.
static bool refillSlots(VIDEO_RECEIVER* r)
{
    int empty[VIDEO_RECEIVE_BATCH];
    int emptyCount = 0;
    for (int i = 0; i < VIDEO_RECEIVE_BATCH; i++) {
        if (r->packets[i] == nullptr) {
            empty[emptyCount++] = i;
        }
    }
    if (emptyCount == 0) {
        return true;
    }
    void* fresh[VIDEO_RECEIVE_BATCH];
    // The store may hand out fewer buffers than asked for. In that case the result is false and
    // receiveVideoBatch returns -2 before any receive could use an empty slot.
    int taken = takePacketBuffers((size_t)rtpPacketAllocationSize(r->queue), fresh, emptyCount);
    for (int j = 0; j < taken; j++) {
        r->packets[empty[j]] = (uint8_t*)fresh[j];
        if (r->cipher == nullptr) {
            // In encrypted mode the iovecs keep pointing at the scratch buffers.
            r->vectors[empty[j]].iov_base = fresh[j];
        }
    }
    return taken == emptyCount;
}

// One receive call into the slots, with the datagrams' source addresses when
// `sources`: the number received, 0 when none (time-out, or nothing waiting
// without MSG_WAITFORONE), -1 on a socket failure.
static int receiveInto(VIDEO_RECEIVER* r, SOCKET s, bool sources, int flags)
{
    // The kernel overwrites msg_namelen for each slot it fills, so after a call that fetched
    // sources only those usedSlots are reset. Switching between fetching and not fetching sources
    // rewrites every slot.
    if (sources != r->usedSources) {
        for (int i = 0; i < VIDEO_RECEIVE_BATCH; i++) {
            r->messages[i].msg_hdr.msg_name = sources ? &r->sources[i] : nullptr;
            r->messages[i].msg_hdr.msg_namelen = sources ? sizeof(r->sources[i]) : 0;
        }
    } else if (sources) {
        for (int i = 0; i < r->usedSlots; i++) {
            r->messages[i].msg_hdr.msg_namelen = sizeof(r->sources[i]);
        }
    }
    r->usedSources = sources;
    r->usedSlots = 0;
    // There is no timeout argument, so with MSG_WAITFORONE the socket's receive time-out limits
    // the wait for the first datagram, and whatever else is already waiting is taken with it.
    int count = recvmmsg(s, r->messages, VIDEO_RECEIVE_BATCH, flags, nullptr);
    if (count < 0) {
        int err = errno;
        // A time-out, or a port-unreachable report for an earlier ping.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED || err == ECONNRESET) {
            return 0;
        }
        return -1;
    }
    r->usedSlots = count;
    return count;
}

// The datagrams in the slots; their sources are checked when `checked`.
// The number that came from the host.
static int handleBatch(VIDEO_RECEIVER* r, int count, bool checked)
{
    // Datagrams from the host count here even when they are truncated or dropped later; foreign
    // datagrams are counted separately instead.
    int fromHost = 0;
    for (int i = 0; i < count; i++) {
        if (checked && !acceptSource(r, &r->sources[i])) {
            r->counters.foreignDatagrams++;
            continue;
        }
        fromHost++;
        // MSG_TRUNC means the datagram was larger than the slot's buffer.
        if (r->messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
            r->counters.malformedDatagrams++;
            continue;
        }
        handleDatagram(r, i, (int)r->messages[i].msg_len);
    }
    return fromHost;
}

// Once the host's port is known: the peer socket for its datagrams. What
// the stream's socket holds by then came first and is read before it.
static void openHostSocket(VIDEO_RECEIVER* r)
{
    struct sockaddr_storage host = remoteAddress;
    socklen_t length;
    if (host.ss_family == AF_INET6) {
        ((sockaddr_in6*)&host)->sin6_port = htons(r->hostPort);
        length = sizeof(sockaddr_in6);
    } else {
        ((sockaddr_in*)&host)->sin_port = htons(r->hostPort);
        length = sizeof(sockaddr_in);
    }
    r->hostSocket = openPeerUdpSocket(r->socket, &host, length);
    // After a failure, noHostSocket keeps receiveVideoBatch from trying again. readShared makes
    // the next call drain the stream's socket first.
    r->noHostSocket = r->hostSocket == INVALID_SOCKET;
    r->readShared = true;
    r->hostBatches = 0;
}

// Reads what waits on the stream's socket beside the peer socket, without
// waiting; *received tells how many datagrams came.
static int receiveShared(VIDEO_RECEIVER* r, int* received)
{
    r->hostBatches = 0;
    int count = receiveInto(r, r->socket, true, MSG_DONTWAIT);
    *received = count;
    if (count < 0) {
        return -1;
    }
    // A full batch: more may wait.
    r->readShared = count == VIDEO_RECEIVE_BATCH;
    return handleBatch(r, count, true);
}

int receiveVideoBatch(VIDEO_RECEIVER* r)
{
    // Refilling first guarantees that every slot has a packet buffer before any datagram is
    // received.
    if (!refillSlots(r)) {
        return -2;
    }
    if (r->hostSocket == INVALID_SOCKET) {
        int flags = MSG_WAITFORONE;
        // Without a receive time-out, poll provides the 100 ms wait, and the receive after it does
        // not block.
        if (r->pollFirst) {
            SOCKET_POLL_ITEM item = {r->socket, SOCKET_POLL_READ, 0};
            int ready = pollSockets(&item, 1, VIDEO_RECEIVE_TIMEOUT_MS);
            if (ready <= 0) {
                return ready < 0 ? -1 : 0;
            }
            flags = MSG_DONTWAIT;
        }
        int count = receiveInto(r, r->socket, true, flags);
        if (count <= 0) {
            return count;
        }
        int fromHost = handleBatch(r, count, true);
        // hostPort is set once a datagram from the host was accepted, so the peer socket is made
        // right after the host first sends.
        if (r->hostPort != 0 && !r->noHostSocket) {
            openHostSocket(r);
        }
        return fromHost;
    }

    // The stream's socket is also read after 16 batches from the host, so datagrams there never
    // wait indefinitely while the host keeps the peer socket busy.
    bool sharedDue = r->readShared || r->hostBatches >= SHARED_READ_INTERVAL;
    int received = 0;
    int flags = MSG_WAITFORONE;
    if (r->pollFirst) {
        SOCKET_POLL_ITEM items[2] = {{r->hostSocket, SOCKET_POLL_READ, 0}, {r->socket, SOCKET_POLL_READ, 0}};
        int ready = pollSockets(items, 2, VIDEO_RECEIVE_TIMEOUT_MS);
        if (ready <= 0) {
            return ready < 0 ? -1 : 0;
        }
        // The stream's socket is read when it is ready and either due or the only socket that is
        // ready.
        if (items[1].revents != 0 && (sharedDue || items[0].revents == 0)) {
            return receiveShared(r, &received);
        }
        flags = MSG_DONTWAIT;
    } else if (sharedDue) {
        int fromHost = receiveShared(r, &received);
        // A nonzero count, which includes -1 for a failure, ends the call; only an empty read
        // falls through to the blocking read of the host.
        if (received != 0) {
            return fromHost;
        }
    }
    int count = receiveInto(r, r->hostSocket, false, flags);
    if (count <= 0) {
        // The host is quiet: a look at the others next time.
        r->readShared = count == 0;
        return count;
    }
    r->hostBatches++;
    return handleBatch(r, count, false);
}

static void receiveThreadMain(void*)
{
    // If the receive time-out cannot be set, poll provides the 100 ms wait instead.
    bool pollFirst = setRecvTimeout(rtpSocket, VIDEO_RECEIVE_TIMEOUT_MS) != 0;
    bool encrypted = (encryptionEnabled & HOST_ENCRYPTION_VIDEO) != 0;
    VIDEO_STREAM_COUNTERS counters = receiver.counters;
    // An encrypted stream with no cipher context fails the same way as an allocation failure and
    // ends the connection with -1.
    if ((encrypted && decryptionContext == nullptr) ||
        initVideoReceiver(&receiver, rtpSocket, &rtpQueue, encrypted ? decryptionContext : nullptr,
                          streamSettings.inputAesKey, pollFirst) != 0) {
        coreLog("Video Receive: malloc() failed\n");
        endConnection(-1);
        return;
    }
    receiver.counters = counters;

    while (!isThreadInterrupted(&receiveThread)) {
        int received = receiveVideoBatch(&receiver);
        if (received == -2) {
            coreLog("Video Receive: malloc() failed\n");
            endConnection(-1);
            break;
        }
        if (received < 0) {
            int err = lastSocketError();
            coreLog("Video Receive: recvUdpSocket() failed: %d\n", err);
            endConnection(err != 0 ? err : -1);
            break;
        }
        if (received == 0) {
            // This watchdog runs only on calls that got nothing from the host. Without a datagram
            // from the host within 10000 ms of launch, it ends with -100.
            if (!receivedFirstVideoPacket && qpcMillis() - launchMs >= NO_VIDEO_TIMEOUT_MS) {
                coreLog("Terminating connection due to lack of video traffic\n");
                endConnection(-100);
                break;
            }
            continue;
        }
        if (!receivedFirstVideoPacket) {
            firstPacketMs = qpcMillis();
            coreLog("Received first video packet after %d ms\n", (int)(firstPacketMs - launchMs));
            receivedFirstVideoPacket = true;
        } else if (!receivedSuccessfulFrame && qpcMillis() - firstPacketMs >= NO_FRAME_TIMEOUT_MS) {
            coreLog("Terminating connection due to lack of a successful video frame\n");
            endConnection(-101);
            break;
        }
    }
    freeVideoReceiver(&receiver);
}

static void pingThreadMain(void*)
{
    uint8_t ping[20];
    int length;
    uint32_t counter = 0;
    // Depending on videoPingPayload, each ping is either the 4-byte text or the 16 payload bytes
    // followed by a big-endian counter that starts at 1.
    bool plainPing = videoPingPayload[0] == 0;
    struct sockaddr_storage target = remoteAddress;
    if (target.ss_family == AF_INET6) {
        ((sockaddr_in6*)&target)->sin6_port = htons(videoPort);
    } else {
        ((sockaddr_in*)&target)->sin_port = htons(videoPort);
    }

    while (!isThreadInterrupted(&pingThread)) {
        if (plainPing) {
            memcpy(ping, "PING", 4);
            length = 4;
        } else {
            counter++;
            memcpy(ping, videoPingPayload, 16);
            uint32_t wire = htonl(counter);
            memcpy(ping + 16, &wire, sizeof(wire));
            length = 20;
        }
        // The send result is ignored. The interruptible sleep lets halt end the 500 ms wait early.
        sendto(rtpSocket, ping, (size_t)length, MSG_NOSIGNAL, (struct sockaddr*)&target, remoteAddressLength);
        sleepMsInterruptible(&pingThread, VIDEO_PING_INTERVAL_MS);
    }
}

static void decoderThreadMain(void*)
{
    while (!isThreadInterrupted(&decoderThread)) {
        VIDEO_FRAME_UNIT* unit = nullptr;
        void* handle = nullptr;
        // False, which includes the case after shutdownFrameUnitQueue, ends the thread. The sink's
        // status goes to finishFrameUnit, which frees the unit.
        if (!takeFrameUnitBlocking(&unit, &handle)) {
            break;
        }
        int status = videoCallbacks.submitDecodeUnit(unit);
        finishFrameUnit(unit, status);
    }
}

// Stops the threads that run and closes the sockets; the sink's stop and
// cleanup are the caller's.
static void stopThreadsAndSockets(void)
{
    // Shutting down the queue first releases a decoder thread blocked in takeFrameUnitBlocking.
    // All threads are interrupted before any is joined, so they wind down together, and the
    // sockets are closed only after the joins because the threads use them.
    shutdownFrameUnitQueue();
    if (pingThreadRunning) {
        interruptThread(&pingThread);
    }
    if (receiveThreadRunning) {
        interruptThread(&receiveThread);
    }
    if (decoderThreadRunning) {
        interruptThread(&decoderThread);
    }
    if (firstFrameSocket != INVALID_SOCKET) {
        shutdownTcpSocket(firstFrameSocket);
    }
    if (pingThreadRunning) {
        joinThread(&pingThread);
        pingThreadRunning = false;
    }
    if (receiveThreadRunning) {
        joinThread(&receiveThread);
        receiveThreadRunning = false;
    }
    if (decoderThreadRunning) {
        joinThread(&decoderThread);
        decoderThreadRunning = false;
    }
    if (firstFrameSocket != INVALID_SOCKET) {
        closeSocket(firstFrameSocket);
        firstFrameSocket = INVALID_SOCKET;
    }
    if (rtpSocket != INVALID_SOCKET) {
        closeSocket(rtpSocket);
        rtpSocket = INVALID_SOCKET;
    }
}

static int failLaunch(int err)
{
    // Follows the same order as haltVideoStream: stop the sink, end the threads and sockets, then
    // clean up the sink.
    videoCallbacks.stop();
    stopThreadsAndSockets();
    videoCallbacks.cleanup();
    return err;
}

int launchVideoStream(void* context, int flags)
{
    int err = videoCallbacks.setup(negotiatedVideoFormat, streamSettings.width, streamSettings.height,
                                   streamSettings.fps, context, flags);
    if (err != 0) {
        return err;
    }

    rtpSocket = openSharedUdpSocket(remoteAddress.ss_family, &localAddress, remoteAddressLength,
                                    (streamSettings.packetSize + 16) * RECEIVE_BUFFER_PACKETS);
    if (rtpSocket == INVALID_SOCKET) {
        err = lastSocketError();
        // The sink was set up but not yet started, so only cleanup is called.
        videoCallbacks.cleanup();
        return err;
    }

    videoCallbacks.start();
    // Set before the receive thread starts, so the no-video watchdog measures from here.
    launchMs = qpcMillis();

    err = spawnNamedThread("VideoRecv", receiveThreadMain, nullptr, &receiveThread);
    if (err != 0) {
        return failLaunch(err);
    }
    receiveThreadRunning = true;

    // A decoder thread is needed only when the sink neither takes units directly nor pulls them
    // itself.
    if (!(videoCallbacks.capabilities & (CAPABILITY_DIRECT_SUBMIT | CAPABILITY_PULL_RENDERER))) {
        err = spawnNamedThread("VideoDec", decoderThreadMain, nullptr, &decoderThread);
        if (err != 0) {
            return failLaunch(err);
        }
        decoderThreadRunning = true;
    }

    // Generation-3 hosts start sending video only once this port was reached.
    if (hostVersionQuad[0] == 3) {
        firstFrameSocket = tcpConnectWithTimeout(&remoteAddress, remoteAddressLength, FIRST_FRAME_PORT,
                                                 FIRST_FRAME_CONNECT_TIMEOUT_SEC);
        if (firstFrameSocket == INVALID_SOCKET) {
            err = lastSocketError();
            return failLaunch(err != 0 ? err : -1);
        }
    }

    err = spawnNamedThread("VideoPing", pingThreadMain, nullptr, &pingThread);
    if (err != 0) {
        return failLaunch(err);
    }
    pingThreadRunning = true;

    // The TCP connection only had to be reached, so it is closed once pinging has started.
    if (firstFrameSocket != INVALID_SOCKET) {
        closeSocket(firstFrameSocket);
        firstFrameSocket = INVALID_SOCKET;
    }
    return 0;
}

void haltVideoStream(void)
{
    // Halt follows the same sequence as failLaunch.
    if (!receivedFirstVideoPacket) {
        coreLog("No video traffic was ever received from the host!\n");
    }
    videoCallbacks.stop();
    stopThreadsAndSockets();
    videoCallbacks.cleanup();
}
