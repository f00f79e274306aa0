// The audio stream: pings the host's audio port, receives its RTP audio,
// reorders and repairs it (rtpaudioqueue.h), decrypts it when audio
// encryption is on and hands each Opus packet, or a lost-packet marker, to
// the audio sink. Threads: "AudioPing" (from the RTSP handshake until
// release), "AudioRecv" and, unless the sink decodes on the receive thread,
// "AudioDec".

#include "core/audiostream.h"

#include "core/connection.h"
#include "core/platform.h"
#include "core/rtpaudioqueue.h"
#include "core/streamstages.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define AUDIO_DECODE_QUEUE_BOUND 30
#define AUDIO_PING_INTERVAL_MS 500
#define AUDIO_RECEIVE_TIMEOUT_MS 100
#define AUDIO_RESYNC_PERIOD_MS 500

// One received datagram (or one packet taken from the RTP audio queue, in the
// same form): the header below, then the packet bytes.
typedef struct AUDIO_PACKET_HEADER {
    BLOCKING_QUEUE_ENTRY entry;
    int length;   // 0 marks a lost packet
} AUDIO_PACKET_HEADER;

#define AUDIO_HOLDER_SIZE (sizeof(AUDIO_PACKET_HEADER) + RTPA_MAX_PACKET_SIZE)

static uint8_t* packetBytes(AUDIO_PACKET_HEADER* holder)
{
    return (uint8_t*)(holder + 1);
}

static SOCKET rtpSocket = INVALID_SOCKET;
static BLOCKING_QUEUE decodeQueue;
static bool decodeQueueCreated;
static RTP_AUDIO_QUEUE rtpAudioQueue;
static CORE_THREAD receiveThread;
static CORE_THREAD decoderThread;
static CORE_THREAD pingThread;
static bool pingThreadStarted;
// Where the pings go: the host's audio port, set before the ping thread starts.
static struct sockaddr_storage pingTarget;
static socklen_t pingTargetLength;
static bool decoderThreadStarted;
static std::atomic<bool> receivedDataFromPeer;
static uint16_t lastSequenceNumber;
static CIPHER_CONTEXT* audioDecryptionContext;
static uint32_t avRiKeyId;

// Whether `from` is the host: the same address as remoteAddress (any port).
static bool isFromHost(const struct sockaddr_storage* from)
{
    if (from->ss_family != remoteAddress.ss_family) {
        return false;
    }
    if (from->ss_family == AF_INET) {
        return ((const sockaddr_in*)from)->sin_addr.s_addr == ((const sockaddr_in*)&remoteAddress)->sin_addr.s_addr;
    }
    if (from->ss_family == AF_INET6) {
        return memcmp(&((const sockaddr_in6*)from)->sin6_addr, &((const sockaddr_in6*)&remoteAddress)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    }
    return false;
}

// A receive with the socket's time-out (or a 100 ms poll when polling):
// bytes received, 0 when nothing came, -1 on failure (the last socket error
// set). Datagrams from anyone but the host are dropped (*foreign set); one
// from the host that does not fit the buffer is a failure.
static int receiveFromHost(char* buffer, int size, bool polling, bool* foreign)
{
    *foreign = false;
    if (polling) {
        SOCKET_POLL_ITEM item = {rtpSocket, SOCKET_POLL_READ, 0};
        int ready = pollSockets(&item, 1, AUDIO_RECEIVE_TIMEOUT_MS);
        if (ready <= 0) {
            return ready;
        }
    }
    for (;;) {
        struct sockaddr_storage from;
        socklen_t fromLength = sizeof(from);
        ssize_t received = recvfrom(rtpSocket, buffer, (size_t)size, MSG_TRUNC, (struct sockaddr*)&from, &fromLength);
        if (received >= 0 && !isFromHost(&from)) {
            *foreign = true;
            return 0;
        }
        if (received > size) {
            errno = EMSGSIZE;
            return -1;
        }
        if (received >= 0) {
            return (int)received;
        }
        int err = errno;
        if (err == ECONNRESET || err == ECONNREFUSED) {
            continue;
        }
        if (err == EAGAIN || err == EINTR || err == ETIMEDOUT) {
            return 0;
        }
        return -1;
    }
}

static void pingThreadProc(void*)
{
    // The connection thread filled the target in before it started this
    // thread; the connection state itself may change while pings go out.
    const struct sockaddr_storage target = pingTarget;
    const socklen_t targetLength = pingTargetLength;

    uint8_t ping[20];
    int pingLength = 4;
    bool withPayload = audioPingPayload[0] != '\0';
    if (withPayload) {
        memcpy(ping, audioPingPayload, 16);
        pingLength = 20;
    } else {
        memcpy(ping, "PING", 4);
    }

    uint32_t counter = 0;
    while (!isThreadInterrupted(&pingThread)) {
        if (withPayload) {
            uint32_t sequence = htonl(++counter);
            memcpy(ping + 16, &sequence, sizeof(sequence));
        }
        // A lost ping is made up for by the next one.
        sendto(rtpSocket, ping, (size_t)pingLength, MSG_NOSIGNAL, (const struct sockaddr*)&target, targetLength);
        sleepMsInterruptible(&pingThread, AUDIO_PING_INTERVAL_MS);
    }
}

// Frees every holder of a chain handed back by a flush or destroy.
static void freeHolderChain(BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

void prepareAudioStream(void)
{
    decodeQueueCreated = blockingQueueInit(&decodeQueue, AUDIO_DECODE_QUEUE_BOUND) == 0;
    initRtpAudioQueue(&rtpAudioQueue);
    receivedDataFromPeer = false;
    lastSequenceNumber = 0;
    pingThreadStarted = false;
    decoderThreadStarted = false;
    audioDecryptionContext = createCipherContext();
    uint32_t keyId;
    memcpy(&keyId, streamSettings.inputAesIv, sizeof(keyId));
    avRiKeyId = ntohl(keyId);
}

int openAudioSocketAndPing(void)
{
    rtpSocket = openBoundUdpSocket(remoteAddress.ss_family, &localAddress, remoteAddressLength, 0);
    if (rtpSocket == INVALID_SOCKET) {
        int err = lastSocketError();
        return err != 0 ? err : -1;
    }
    pingTarget = remoteAddress;
    pingTargetLength = remoteAddressLength;
    if (pingTarget.ss_family == AF_INET6) {
        ((sockaddr_in6*)&pingTarget)->sin6_port = htons(audioPort);
    } else {
        ((sockaddr_in*)&pingTarget)->sin_port = htons(audioPort);
    }
    int err = spawnNamedThread("AudioPing", pingThreadProc, nullptr, &pingThread);
    if (err != 0) {
        closeSocket(rtpSocket);
        rtpSocket = INVALID_SOCKET;
        return err;
    }
    pingThreadStarted = true;
    return 0;
}

// Plays one packet: a lost-packet marker, or the (decrypted) Opus payload.
static void decodeInputData(AUDIO_PACKET_HEADER* holder)
{
    if (holder->length == 0) {
        audioCallbacks.playOpusPacket(nullptr, 0);
        return;
    }
    uint8_t* packet = packetBytes(holder);
    RTP_PACKET rtp;
    memcpy(&rtp, packet, sizeof(rtp));
    if (lastSequenceNumber != 0 && (uint16_t)(lastSequenceNumber + 1) != rtp.sequenceNumber) {
        coreLog("Network dropped audio data (expected %d, but received %d)\n", lastSequenceNumber + 1,
                rtp.sequenceNumber);
    }
    lastSequenceNumber = rtp.sequenceNumber;

    uint8_t* payload = packet + RTP_HEADER_SIZE;
    int payloadLength = holder->length - RTP_HEADER_SIZE;
    if (audioEncryptionEnabled) {
        uint8_t iv[16] = {0};
        uint32_t ivSequence = htonl(avRiKeyId + rtp.sequenceNumber);
        memcpy(iv, &ivSequence, sizeof(ivSequence));
        uint8_t plain[RTPA_MAX_PACKET_SIZE + 16];
        int plainLength = 0;
        if (audioDecryptionContext == nullptr ||
            !decryptData(audioDecryptionContext, CIPHER_AES_128_CBC, CIPHER_FLAG_RESET_IV | CIPHER_FLAG_FINISH,
                         streamSettings.inputAesKey, 16, iv, sizeof(iv), nullptr, 0, payload, payloadLength, plain,
                         &plainLength)) {
            coreLog("Failed to decrypt audio packet (sequence number: %u)\n", (unsigned int)rtp.sequenceNumber);
            return;
        }
        audioCallbacks.playOpusPacket((const char*)plain, plainLength);
        return;
    }
    audioCallbacks.playOpusPacket((const char*)payload, payloadLength);
}

// Hands a packet to the decoder: decoded here with direct submit (the holder
// stays the caller's), else queued for "AudioDec" (the queue owns it). False
// when the decode queue has been shut down (the holder is then freed).
static bool handOn(AUDIO_PACKET_HEADER* holder, bool* queued)
{
    *queued = false;
    if (audioCallbacks.capabilities & AUDIO_CAPABILITY_DIRECT_SUBMIT) {
        decodeInputData(holder);
        return true;
    }
    for (;;) {
        int result = blockingQueuePut(&decodeQueue, holder, &holder->entry);
        if (result == QUEUE_OK) {
            *queued = true;
            return true;
        }
        if (result == QUEUE_BOUND_EXCEEDED) {
            coreLog("Audio packet queue overflow\n");
            freeHolderChain(blockingQueueFlush(&decodeQueue));
            continue;
        }
        free(holder);
        *queued = true;   // freed: not the caller's any more
        return false;
    }
}

// Stops the pinger, which sends through the socket, then closes the socket.
static void closeAudioSocket(void)
{
    if (pingThreadStarted) {
        interruptThread(&pingThread);
        joinThread(&pingThread);
        pingThreadStarted = false;
    }
    if (rtpSocket != INVALID_SOCKET) {
        closeSocket(rtpSocket);
        rtpSocket = INVALID_SOCKET;
    }
}

static void endConnectionWithSocketError(void)
{
    int err = lastSocketError();
    listenerCallbacks.streamEnded(err != 0 ? err : -1);
}

static void receiveThreadProc(void*)
{
    bool polling = setRecvTimeout(rtpSocket, AUDIO_RECEIVE_TIMEOUT_MS) < 0;
    int resyncCount = AUDIO_RESYNC_PERIOD_MS / (audioPacketDurationMs > 0 ? audioPacketDurationMs : 5);
    uint64_t waitingForFirstMs = 0;
    AUDIO_PACKET_HEADER* holder = nullptr;

    while (!isThreadInterrupted(&receiveThread)) {
        if (holder == nullptr) {
            holder = (AUDIO_PACKET_HEADER*)malloc(AUDIO_HOLDER_SIZE);
            if (holder == nullptr) {
                coreLog("Audio Receive: malloc() failed\n");
                listenerCallbacks.streamEnded(-1);
                break;
            }
        }

        bool foreign = false;
        int length = receiveFromHost((char*)packetBytes(holder), RTPA_MAX_PACKET_SIZE, polling, &foreign);
        if (length < 0) {
            coreLog("Audio Receive: recvUdpSocket() failed: %d\n", lastSocketError());
            endConnectionWithSocketError();
            break;
        }
        if (length == 0) {
            if (foreign) {
                continue;
            }
            if (!receivedDataFromPeer) {
                waitingForFirstMs += AUDIO_RECEIVE_TIMEOUT_MS;
            } else {
                // A pause in the host's audio ends the resync period early.
                resyncCount = 0;
            }
            continue;
        }
        if (length < RTP_HEADER_SIZE) {
            continue;
        }
        holder->length = length;

        if (!receivedDataFromPeer) {
            receivedDataFromPeer = true;
            coreLog("Received first audio packet after %d ms\n", (int)waitingForFirstMs);
            coreLog("Initial audio resync period: %d milliseconds\n", resyncCount * audioPacketDurationMs);
        }

        RTP_PACKET* rtp = (RTP_PACKET*)packetBytes(holder);
        if (resyncCount > 0) {
            if (rtp->packetType == RTP_PAYLOAD_TYPE_AUDIO) {
                resyncCount--;
            }
            continue;
        }

        rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
        rtp->timestamp = ntohl(rtp->timestamp);
        rtp->ssrc = ntohl(rtp->ssrc);

        int result = addPacketToRtpAudioQueue(&rtpAudioQueue, packetBytes(holder), length);
        bool stopped = false;
        if (result == AUDIO_QUEUE_HANDLE_NOW) {
            bool queued;
            stopped = !handOn(holder, &queued);
            if (queued) {
                holder = nullptr;
            }
        } else if (result == AUDIO_QUEUE_PACKET_READY) {
            int packetLength;
            uint8_t* buffer;
            while (!stopped && (buffer = getQueuedAudioPacket(&rtpAudioQueue, sizeof(AUDIO_PACKET_HEADER),
                                                              &packetLength)) != nullptr) {
                AUDIO_PACKET_HEADER* taken = (AUDIO_PACKET_HEADER*)buffer;
                taken->length = packetLength;
                bool queued;
                stopped = !handOn(taken, &queued);
                if (!queued) {
                    free(taken);
                }
            }
        }
        if (stopped) {
            break;
        }
    }
    free(holder);
}

static void decoderThreadProc(void*)
{
    while (!isThreadInterrupted(&decoderThread)) {
        void* data = nullptr;
        if (blockingQueueTake(&decodeQueue, &data) != QUEUE_OK) {
            break;
        }
        decodeInputData((AUDIO_PACKET_HEADER*)data);
        free(data);
    }
}

int launchAudioStream(void* context, int flags)
{
    if (!decodeQueueCreated) {
        return -1;
    }
    OPUS_STREAM_LAYOUT* layout = highQualitySurroundEnabled ? &highQualityOpusLayout : &normalOpusLayout;
    layout->samplesPerFrame = 48 * audioPacketDurationMs;
    int err = audioCallbacks.init(streamSettings.audioLayout, layout, context, flags);
    if (err != 0) {
        return err;
    }
    audioCallbacks.start();

    err = spawnNamedThread("AudioRecv", receiveThreadProc, nullptr, &receiveThread);
    if (err != 0) {
        audioCallbacks.stop();
        closeAudioSocket();
        audioCallbacks.cleanup();
        return err;
    }

    if ((audioCallbacks.capabilities & AUDIO_CAPABILITY_DIRECT_SUBMIT) == 0) {
        err = spawnNamedThread("AudioDec", decoderThreadProc, nullptr, &decoderThread);
        if (err != 0) {
            audioCallbacks.stop();
            interruptThread(&receiveThread);
            joinThread(&receiveThread);
            closeAudioSocket();
            audioCallbacks.cleanup();
            return err;
        }
        decoderThreadStarted = true;
    }
    return 0;
}

void haltAudioStream(void)
{
    if (!receivedDataFromPeer) {
        coreLog("No audio traffic was ever received from the host!\n");
    }
    audioCallbacks.stop();
    interruptThread(&receiveThread);
    if (decoderThreadStarted) {
        blockingQueueSignalShutdown(&decodeQueue);
        interruptThread(&decoderThread);
    }
    joinThread(&receiveThread);
    if (decoderThreadStarted) {
        joinThread(&decoderThread);
        decoderThreadStarted = false;
    }
    audioCallbacks.cleanup();
}

void releaseAudioStream(void)
{
    closeAudioSocket();
    if (audioDecryptionContext != nullptr) {
        destroyCipherContext(audioDecryptionContext);
        audioDecryptionContext = nullptr;
    }
    if (decodeQueueCreated) {
        freeHolderChain(blockingQueueDestroy(&decodeQueue));
        decodeQueueCreated = false;
    }
    cleanupRtpAudioQueue(&rtpAudioQueue);
}

int queuedAudioMs(void)
{
    if (!decodeQueueCreated) {
        return 0;
    }
    return blockingQueueSize(&decodeQueue) * audioPacketDurationMs;
}
