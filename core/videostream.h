#pragma once

// The video stream stage (prepare, launch, halt and release are declared in
// streamstages.h). This header adds what the stream counts about the
// datagrams it refused.

#include "core/cipher.h"
#include "core/rtpvideoqueue.h"
#include "core/sockets.h"

#include <stdbool.h>
#include <stdint.h>

typedef struct VIDEO_STREAM_COUNTERS {
    // From an address or port other than the host's video sender.
    uint32_t foreignDatagrams;
    // Too short or too long, or a header field out of range.
    uint32_t malformedDatagrams;
    // Encrypted datagrams of frames already behind the RTP queue.
    uint32_t staleEncryptedDatagrams;
    // Encrypted datagrams whose tag did not match.
    uint32_t undecryptableDatagrams;
} VIDEO_STREAM_COUNTERS;

// Counts of the current (or last) stream; read them once the stream was
// halted (the receive thread writes them without a lock).
void videoStreamCounters(VIDEO_STREAM_COUNTERS* counters);

// The receive thread's socket work, usable on its own (the receive benchmark
// runs it): waits for datagrams, takes up to VIDEO_RECEIVE_BATCH of them in
// one call, keeps those of the host, decrypts them when a cipher is given,
// turns the RTP fields to host order and hands each to the RTP queue.
//
// When the stream's socket is shared (openSharedUdpSocket), the first
// datagram of the host makes a peer socket connected to the host's address
// and port, so that the system sorts the host's datagrams out and no
// source address has to be fetched for each; the stream's socket then gets
// only the others, which are still read (between batches of the host and
// whenever the host is quiet) and dropped and counted.
#define VIDEO_RECEIVE_BATCH 64

typedef struct VIDEO_RECEIVER {
    SOCKET socket;
    SOCKET hostSocket;            // the peer socket, INVALID_SOCKET while there is none
    RTP_VIDEO_QUEUE* queue;
    CIPHER_CONTEXT* cipher;       // null for plain datagrams
    const uint8_t* key;           // AES-128 key of encrypted datagrams
    bool pollFirst;               // the socket has no receive time-out
    bool noHostSocket;            // the peer socket could not be made: never again
    bool readShared;              // the next call reads the stream's socket first
    int hostBatches;              // batches of the peer socket since the stream's socket was read
    uint16_t hostPort;            // the host's source port, 0 until it sent
    uint8_t* packets[VIDEO_RECEIVE_BATCH];
    uint8_t* scratch[VIDEO_RECEIVE_BATCH];
    VIDEO_STREAM_COUNTERS counters;
    // The receive call's records, set up once; a slot's buffer and address
    // length are set again after each use.
    int usedSlots;                // slots the last call filled
    bool usedSources;             // and whether it fetched their source addresses
    struct mmsghdr messages[VIDEO_RECEIVE_BATCH];
    struct iovec vectors[VIDEO_RECEIVE_BATCH];
    struct sockaddr_storage sources[VIDEO_RECEIVE_BATCH];
} VIDEO_RECEIVER;

// 0, or -1 when memory runs out (nothing is left allocated).
int initVideoReceiver(VIDEO_RECEIVER* receiver, SOCKET s, RTP_VIDEO_QUEUE* queue, CIPHER_CONTEXT* cipher,
                      const uint8_t* key, bool pollFirst);
// Frees the buffers and closes the peer socket (not the stream's socket).
void freeVideoReceiver(VIDEO_RECEIVER* receiver);

// Datagrams that came from the host (whatever became of them), 0 when none
// came within 100 ms, -1 on a socket failure (last socket error set), -2
// when no packet buffer could be allocated. Sources other than the host's
// address, and once it sent, its port, are dropped and counted.
int receiveVideoBatch(VIDEO_RECEIVER* receiver);
