#pragma once

// Every socket of the streaming core is made and used through these helpers.
// Messages go to the listener's log line. Functions that fail return -1 (or
// INVALID_SOCKET) and leave the error of the failing call as the thread's
// last socket error (see socketerrors.h), so that callers can log or return
// it. Sockets are waited on with poll(), so descriptors of any number work,
// and sends never raise SIGPIPE.

#include "core/socketerrors.h"

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef int SOCKET;
#define INVALID_SOCKET (-1)

// Poll item events: requested readable, returned readable, writable (both
// ways) and an error condition (returned only).
#define SOCKET_POLL_READ 0x300
#define SOCKET_POLL_READ_READY 0x100
#define SOCKET_POLL_WRITE 0x10
#define SOCKET_POLL_ERROR 0x1

typedef struct SOCKET_POLL_ITEM {
    SOCKET socket;
    uint16_t events;
    uint16_t revents;
} SOCKET_POLL_ITEM;

// Start-up and clean-up of the socket library; every user that starts it
// cleans up once.
int initializeSockets(void);
void cleanupSockets(void);
// Start-ups not yet cleaned up.
int socketLibraryUsers(void);

SOCKET createSocket(int family, int type, int protocol, bool nonBlocking);
void closeSocket(SOCKET s);
// Shuts both directions.
void shutdownTcpSocket(SOCKET s);
int setRecvTimeout(SOCKET s, int timeoutMs);
// Switches TCP no-delay on: 0 or the socket error.
int enableNoDelay(SOCKET s);

// A UDP socket bound to localAddress with port 0 (or to the family's wildcard
// address when none is given). A non-zero receive buffer size is asked for;
// the size granted is read back and logged.
SOCKET openBoundUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                          int receiveBufferSize);
// The same, with the local port open to further sockets of this user
// (SO_REUSEPORT), so that a peer socket (below) can take one peer's
// datagrams off it.
SOCKET openSharedUdpSocket(int family, const struct sockaddr_storage* localAddress, socklen_t addressLength,
                           int receiveBufferSize);
// A UDP socket on the local address and port of the shared socket, with its
// receive buffer size and time-out, connected to `peer`: the system hands it
// every datagram from the peer's address and port, and the shared socket
// keeps getting all others. INVALID_SOCKET when `shared` is not shared or
// the socket cannot be made.
SOCKET openPeerUdpSocket(SOCKET shared, const struct sockaddr_storage* peer, socklen_t peerLength);

// A connected blocking TCP socket to `address` at `port`, or INVALID_SOCKET
// after `timeoutSec` seconds (last socket error SOCKERR_TIMEDOUT) or another
// failure.
SOCKET tcpConnectWithTimeout(const struct sockaddr_storage* address, socklen_t addressLength,
                             unsigned short port, int timeoutSec);
// The same, except that the wait also ends as soon as the stop event `stop`
// (see below; INVALID_SOCKET for none) is signalled: INVALID_SOCKET with the
// last socket error SOCKERR_INTR.
SOCKET tcpConnectStoppable(const struct sockaddr_storage* address, socklen_t addressLength, unsigned short port,
                           int timeoutSec, SOCKET stop);

// Stop events: a descriptor that a wait puts in its poll set (read events)
// and that becomes readable when another thread signals it, and stays so
// until it is reset. INVALID_SOCKET when none can be made; signalling or
// resetting INVALID_SOCKET does nothing.
SOCKET createStopEvent(void);
void signalStopEvent(SOCKET stop);
void resetStopEvent(SOCKET stop);
// Whether the event is signalled now.
bool stopEventSignalled(SOCKET stop);

// Number of ready sockets, 0 on timeout, negative on failure. A negative
// timeout waits without limit.
int pollSockets(SOCKET_POLL_ITEM* items, int count, int timeoutMs);

// Bytes received, 0 when nothing arrived, negative on failure. With waitFirst
// it waits up to 100 ms for a datagram; without it, it returns 0 when a
// receive would block or timed out. A datagram larger than the buffer fails
// with SOCKERR_MSGSIZE.
int recvUdpSocket(SOCKET s, char* buffer, int size, bool waitFirst);

// Sends in pieces of at most 536 bytes: `length`, or -1 when a send fails.
int sendInPieces(SOCKET s, const void* data, int length);

// The low-latency network mode for the time of a stream: a 1 ms system timer
// resolution and the WLAN media-streaming mode on every connected wireless
// interface. Called by the platform start-up and shut-down.
void beginWlanStreamingMode(void);
void endWlanStreamingMode(void);
