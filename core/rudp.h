#pragma once

// The reliable-UDP transport of the control stream and of RTSP on older
// hosts: connections over one UDP socket with up to 255 channels each,
// reliable (acknowledged, retransmitted, in order per channel), unreliable
// (sequenced per channel, late ones dropped), unsequenced and fragmented
// delivery of messages up to 32 MiB, round-trip-time measurement, pings and
// throttling of unreliable traffic. The wire format is that of ENet 1.3,
// which the host end speaks; only behaviour that leaves the wire unchanged
// differs (default MTU 900, linear retransmission back-off, peer addresses
// learnt from accepted datagrams with replies sent from the local address
// they arrived at, QoS flows with ECN marking, a service loop that wakes for
// every retransmission and ping deadline).
//
// Nothing here is thread-safe: the user serialises every call on a host, its
// peers and packets. Results are 0 for success and negative for failure
// unless said otherwise. The transport never logs.

#include "core/sockets.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

// ---------------------------------------------------------------------------
// Intrusive lists: circular, doubly linked, with a sentinel node. Every listed
// record begins with its link.

typedef struct RudpListNode {
    struct RudpListNode* next;
    struct RudpListNode* previous;
} RudpListNode;

typedef struct RudpList {
    RudpListNode sentinel;
} RudpList;

void rudpListClear(RudpList* list);
// Inserts `node` before `position`; returns the node.
RudpListNode* rudpListInsert(RudpListNode* position, RudpListNode* node);
// Moves the run first..last (inclusive) before `position`; returns first.
RudpListNode* rudpListMove(RudpListNode* position, RudpListNode* first, RudpListNode* last);
// Unlinks the node; returns it.
RudpListNode* rudpListRemove(RudpListNode* node);

inline RudpListNode* rudpListBegin(RudpList* list)
{
    return list->sentinel.next;
}
inline RudpListNode* rudpListEnd(RudpList* list)
{
    return &list->sentinel;
}
inline bool rudpListEmpty(const RudpList* list)
{
    return list->sentinel.next == &list->sentinel;
}

// ---------------------------------------------------------------------------
// Allocator: the runtime's malloc and free; when an allocation fails the
// process ends (abort).

void* rudpMalloc(size_t size);
void rudpFree(void* memory);

// ---------------------------------------------------------------------------
// Time: milliseconds from a monotonic clock as an unsigned 32-bit value that
// wraps after about 49.7 days. Two times compare with a wrap rule: a is
// earlier than b when (a - b), taken as unsigned, is at least 86400000.

#define RUDP_TIME_OVERFLOW 86400000u

uint32_t rudpTimeGet(void);
// Moves the clock so that it reads `now` at this moment and runs on from
// there (used by the tests to cross the 32-bit wrap).
void rudpTimeSet(uint32_t now);
// A seed for the host's connect-id generator.
uint32_t rudpRandomSeed(void);

inline bool rudpTimeLess(uint32_t a, uint32_t b)
{
    return a - b >= RUDP_TIME_OVERFLOW;
}
inline bool rudpTimeGreater(uint32_t a, uint32_t b)
{
    return b - a >= RUDP_TIME_OVERFLOW;
}
inline bool rudpTimeLessEqual(uint32_t a, uint32_t b)
{
    return !rudpTimeGreater(a, b);
}
inline bool rudpTimeGreaterEqual(uint32_t a, uint32_t b)
{
    return !rudpTimeLess(a, b);
}
inline uint32_t rudpTimeDifference(uint32_t a, uint32_t b)
{
    return a - b >= RUDP_TIME_OVERFLOW ? b - a : a - b;
}

// ---------------------------------------------------------------------------
// Library start-up and shut-down (the core's platform start-up and shut-down
// call them): the optional QoS interface is loaded and unloaded here.

int rudpInitialize(void);
void rudpDeinitialize(void);

// ---------------------------------------------------------------------------
// Addresses: a full socket address of either family.

#define RUDP_ADDRESS_MAXIMUM_LENGTH 128

typedef struct RudpAddress {
    uint32_t length;                  // valid bytes of `address`; 0 when unset
    struct sockaddr_storage address;  // 128 bytes
} RudpAddress;

// Copies a socket address of `length` bytes; -1 (nothing copied) above 128.
int rudpAddressSet(RudpAddress* address, const struct sockaddr* socketAddress, uint32_t length);
// Sets the port of an IPv4 or IPv6 address; -1 for any other family.
int rudpAddressSetPort(RudpAddress* address, uint16_t port);
// 1 when both have the same family, port and address (IPv6 flow information
// and scope id are ignored); 0 otherwise and for other families.
int rudpAddressEqual(const RudpAddress* a, const RudpAddress* b);

// ---------------------------------------------------------------------------
// Sockets.

#define RUDP_SOCKET_TYPE_STREAM 1
#define RUDP_SOCKET_TYPE_DATAGRAM 2

#define RUDP_SOCKOPT_NONBLOCK 1
#define RUDP_SOCKOPT_RCVBUF 3
#define RUDP_SOCKOPT_SNDBUF 4
#define RUDP_SOCKOPT_REUSEADDR 5
#define RUDP_SOCKOPT_RCVTIMEO 6
#define RUDP_SOCKOPT_SNDTIMEO 7
#define RUDP_SOCKOPT_NODELAY 9
#define RUDP_SOCKOPT_TTL 10
#define RUDP_SOCKOPT_QOS 11

#define RUDP_SOCKET_WAIT_SEND 0x1
#define RUDP_SOCKET_WAIT_RECEIVE 0x2
#define RUDP_SOCKET_WAIT_INTERRUPT 0x4

// Type 2 makes a datagram socket, any other a stream socket. IPv6 sockets
// serve IPv4 too (dual stack); every socket reports the local address each
// datagram arrived at. INVALID_SOCKET when any step fails.
SOCKET rudpSocketCreate(int family, int type);
int rudpSocketBind(SOCKET socket, const RudpAddress* address);
int rudpSocketGetAddress(SOCKET socket, RudpAddress* address);
// 0, or -1 for a failure or an option that is not supported.
int rudpSocketSetOption(SOCKET socket, int option, int value);
// Sends the buffers as one datagram to `to`, from the local address `from`
// when given. Bytes sent; 0 when the datagram could not go out for a
// transient reason (it counts as lost); -1 on error.
int rudpSocketSend(SOCKET socket, const RudpAddress* to, const RudpAddress* from, const struct iovec* buffers,
                   size_t bufferCount);
// Receives one datagram, its source in `from` and the local address it was
// sent to in `to` (port 0; IPv4 for IPv4 traffic on a dual-stack socket).
// Bytes received; 0 when nothing is waiting (or for an empty datagram); -2
// for a datagram that did not fit; -1 on error.
int rudpSocketReceive(SOCKET socket, RudpAddress* from, RudpAddress* to, struct iovec* buffers,
                      size_t bufferCount);
// Waits up to timeoutMs for the conditions asked for in *condition (send,
// receive) and replaces it by those that became ready (0 after the time).
int rudpSocketWait(SOCKET socket, uint32_t* condition, uint32_t timeoutMs);
void rudpSocketDestroy(SOCKET socket);

// ---------------------------------------------------------------------------
// Packets: one message as the user sees it.

#define RUDP_PACKET_FLAG_RELIABLE 0x1
#define RUDP_PACKET_FLAG_UNSEQUENCED 0x2
#define RUDP_PACKET_FLAG_NO_ALLOCATE 0x4           // points at the caller's data, never frees it
#define RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT 0x8   // fragment unreliably instead of going reliable
#define RUDP_PACKET_FLAG_SENT 0x100                // set just before the engine frees a packet it delivered

struct RudpPacket;
typedef void (*RudpPacketFreeHook)(struct RudpPacket* packet);

typedef struct RudpPacket {
    size_t referenceCount;     // commands of the engine that carry it
    uint32_t flags;
    uint8_t* data;
    size_t dataLength;
    RudpPacketFreeHook freeHook;
    void* userData;
} RudpPacket;

// A packet with a copy of the data (none for length 0, zeroes when data is
// null), or pointing at it with RUDP_PACKET_FLAG_NO_ALLOCATE.
RudpPacket* rudpPacketCreate(const void* data, size_t length, uint32_t flags);
void rudpPacketDestroy(RudpPacket* packet);

// ---------------------------------------------------------------------------
// Protocol constants.

#define RUDP_PROTOCOL_MINIMUM_MTU 576
#define RUDP_PROTOCOL_MAXIMUM_MTU 4096
#define RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS 32
#define RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE 4096
#define RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE 65536
#define RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT 1
#define RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT 255
#define RUDP_PROTOCOL_MAXIMUM_PEER_ID 0xFFF
#define RUDP_PROTOCOL_MAXIMUM_FRAGMENT_COUNT (1024 * 1024)

#define RUDP_HOST_DEFAULT_MTU 900
#define RUDP_HOST_RECEIVE_BUFFER_SIZE (256 * 1024)
#define RUDP_HOST_SEND_BUFFER_SIZE (256 * 1024)
#define RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL 1000
#define RUDP_HOST_DEFAULT_MAXIMUM_PACKET_SIZE (32 * 1024 * 1024)
#define RUDP_HOST_DEFAULT_MAXIMUM_WAITING_DATA (32 * 1024 * 1024)

#define RUDP_PEER_DEFAULT_ROUND_TRIP_TIME 500
#define RUDP_PEER_DEFAULT_PACKET_THROTTLE 32
#define RUDP_PEER_PACKET_THROTTLE_SCALE 32
#define RUDP_PEER_PACKET_THROTTLE_COUNTER 7
#define RUDP_PEER_PACKET_THROTTLE_ACCELERATION 2
#define RUDP_PEER_PACKET_THROTTLE_DECELERATION 2
#define RUDP_PEER_PACKET_THROTTLE_INTERVAL 5000
#define RUDP_PEER_PACKET_LOSS_SCALE 65536
#define RUDP_PEER_PACKET_LOSS_INTERVAL 10000
#define RUDP_PEER_WINDOW_SIZE_SCALE 65536
#define RUDP_PEER_TIMEOUT_LIMIT 32
#define RUDP_PEER_TIMEOUT_MINIMUM 5000
#define RUDP_PEER_TIMEOUT_MAXIMUM 30000
#define RUDP_PEER_PING_INTERVAL 500
#define RUDP_PEER_UNSEQUENCED_WINDOW_SIZE 1024
#define RUDP_PEER_FREE_UNSEQUENCED_WINDOWS 32
#define RUDP_PEER_RELIABLE_WINDOWS 16
#define RUDP_PEER_RELIABLE_WINDOW_SIZE 0x1000
#define RUDP_PEER_FREE_RELIABLE_WINDOWS 8

// ---------------------------------------------------------------------------
// Events.

#define RUDP_EVENT_NONE 0
#define RUDP_EVENT_CONNECT 1
#define RUDP_EVENT_DISCONNECT 2
#define RUDP_EVENT_RECEIVE 3

struct RudpPeer;
struct RudpHost;

typedef struct RudpEvent {
    int type;
    struct RudpPeer* peer;
    uint8_t channelID;
    uint32_t data;          // connect or disconnect data
    RudpPacket* packet;     // receive only; the user destroys it
} RudpEvent;

// ---------------------------------------------------------------------------
// Channels and peers.

typedef struct RudpChannel {
    uint16_t outgoingReliableSequenceNumber;
    uint16_t outgoingUnreliableSequenceNumber;
    uint16_t usedReliableWindows;
    uint16_t reliableWindows[RUDP_PEER_RELIABLE_WINDOWS];
    uint16_t incomingReliableSequenceNumber;
    uint16_t incomingUnreliableSequenceNumber;
    RudpList incomingReliableCommands;
    RudpList incomingUnreliableCommands;
} RudpChannel;

#define RUDP_PEER_STATE_DISCONNECTED 0
#define RUDP_PEER_STATE_CONNECTING 1
#define RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT 2
#define RUDP_PEER_STATE_CONNECTION_PENDING 3
#define RUDP_PEER_STATE_CONNECTION_SUCCEEDED 4
#define RUDP_PEER_STATE_CONNECTED 5
#define RUDP_PEER_STATE_DISCONNECT_LATER 6
#define RUDP_PEER_STATE_DISCONNECTING 7
#define RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT 8
#define RUDP_PEER_STATE_ZOMBIE 9

#define RUDP_PEER_FLAG_NEEDS_DISPATCH 0x1
#define RUDP_PEER_FLAG_CONTINUE_SENDING 0x2

typedef struct RudpPeer {
    RudpListNode dispatchList;            // link in the host's dispatch queue
    struct RudpHost* host;
    uint16_t outgoingPeerID;              // 0xFFF until the other side assigned one
    uint16_t incomingPeerID;              // index in the host's array
    uint32_t connectID;
    uint8_t outgoingSessionID;
    uint8_t incomingSessionID;
    RudpAddress address;                  // the other side
    RudpAddress localAddress;             // where the other side sends to; replies leave from it
    void* data;                           // the user's
    int state;
    RudpChannel* channels;
    size_t channelCount;
    uint32_t incomingBandwidth;           // of the other side, bytes per second, 0 unlimited
    uint32_t outgoingBandwidth;
    uint32_t incomingBandwidthThrottleEpoch;
    uint32_t outgoingBandwidthThrottleEpoch;
    uint32_t incomingDataTotal;
    uint32_t outgoingDataTotal;
    uint32_t lastSendTime;
    uint32_t lastReceiveTime;
    uint32_t nextTimeout;                 // earliest retransmission deadline
    uint32_t earliestTimeout;             // first send time of the oldest unacknowledged command
    uint32_t packetLossEpoch;
    uint32_t packetsSent;
    uint32_t packetsLost;
    uint32_t packetLoss;                  // scaled by RUDP_PEER_PACKET_LOSS_SCALE
    uint32_t packetLossVariance;
    uint32_t packetThrottle;
    uint32_t packetThrottleLimit;
    uint32_t packetThrottleCounter;
    uint32_t packetThrottleEpoch;
    uint32_t packetThrottleAcceleration;
    uint32_t packetThrottleDeceleration;
    uint32_t packetThrottleInterval;
    uint32_t pingInterval;
    uint32_t timeoutLimit;
    uint32_t timeoutMinimum;
    uint32_t timeoutMaximum;
    uint32_t lastRoundTripTime;
    uint32_t lowestRoundTripTime;
    uint32_t lastRoundTripTimeVariance;
    uint32_t highestRoundTripTimeVariance;
    uint32_t roundTripTime;               // smoothed, ms
    uint32_t roundTripTimeVariance;
    uint32_t mtu;
    uint32_t windowSize;
    uint32_t reliableDataInTransit;       // bytes
    uint16_t outgoingReliableSequenceNumber;  // commands on channel 0xFF
    RudpList acknowledgements;            // to send
    RudpList sentReliableCommands;        // waiting for acknowledgement
    RudpList outgoingSendReliableCommands;  // reliable commands that carry data
    RudpList outgoingCommands;            // every other outgoing command
    RudpList dispatchedCommands;          // incoming, ready for the user
    uint16_t flags;
    uint16_t incomingUnsequencedGroup;
    uint16_t outgoingUnsequencedGroup;
    uint32_t unsequencedWindow[RUDP_PEER_UNSEQUENCED_WINDOW_SIZE / 32];
    uint32_t eventData;
    size_t totalWaitingData;              // bytes of incoming packets not yet received by the user
} RudpPeer;

// ---------------------------------------------------------------------------
// Hosts.

// Called for every received datagram (in the host's received fields) before
// it is processed: 1 handled (the service returns 1 when *event now holds an
// event, else goes on with the next datagram), -1 error, 0 process it.
typedef int (*RudpInterceptHook)(struct RudpHost* host, RudpEvent* event);

#define RUDP_HOST_BUFFER_MAXIMUM (1 + 2 * RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS)

typedef struct RudpHost {
    SOCKET socket;
    RudpAddress address;                  // own address (when bound)
    uint32_t incomingBandwidth;           // 0 unlimited
    uint32_t outgoingBandwidth;
    uint32_t bandwidthThrottleEpoch;
    uint32_t mtu;
    uint32_t randomSeed;
    int recalculateBandwidthLimits;
    RudpPeer* peers;
    size_t peerCount;
    size_t channelLimit;
    uint32_t serviceTime;
    RudpList dispatchQueue;
    uint32_t queueTime;                   // counter that orders outgoing commands
    // The datagram being built.
    size_t packetSize;
    uint16_t headerFlags;
    size_t commandCount;
    size_t commandBytesUsed;              // of packetData[1], header included
    struct iovec buffers[RUDP_HOST_BUFFER_MAXIMUM];
    size_t bufferCount;
    RudpList sentUnreliableCommands;      // carried by the datagram being built
    uint8_t packetData[2][RUDP_PROTOCOL_MAXIMUM_MTU];  // received datagram; datagram being built
    // The datagram being processed.
    RudpAddress receivedAddress;          // its source
    RudpAddress receivedLocalAddress;     // its destination
    uint8_t* receivedData;
    size_t receivedDataLength;
    uint32_t totalSentData;
    uint32_t totalSentPackets;
    uint32_t totalReceivedData;
    uint32_t totalReceivedPackets;
    // Datagrams with a valid peer id and session that came from an address
    // other than the peer's, and were dropped.
    uint32_t foreignDatagramsDropped;
    RudpInterceptHook intercept;
    size_t connectedPeers;
    size_t bandwidthLimitedPeers;
    size_t duplicatePeers;                // same-address peers allowed
    size_t maximumPacketSize;
    size_t maximumWaitingData;
} RudpHost;

// A host with its own datagram socket of `family`, bound to bindAddress when
// given, for at most peerCount (up to 4095) connections; channelLimit 0 means
// 255. Null on failure.
RudpHost* rudpHostCreate(int family, const RudpAddress* bindAddress, size_t peerCount, size_t channelLimit,
                         uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
// Null is allowed.
void rudpHostDestroy(RudpHost* host);

// Starts a connection; the connect event follows from rudpHostService. Null
// when no peer slot is free.
RudpPeer* rudpHostConnect(RudpHost* host, const RudpAddress* address, size_t channelCount, uint32_t data);

// Sends what is queued, receives, handles time-outs and waits up to timeoutMs
// for an event. 1 when an event was stored in *event, 0 when the time ran
// out, -1 on a socket error. With a null event only sending, receiving and
// time-outs happen.
int rudpHostService(RudpHost* host, RudpEvent* event, uint32_t timeoutMs);
// Transmits everything queued, without receiving or time-outs.
void rudpHostFlush(RudpHost* host);
// Shares the bandwidth among the connected peers (the service calls it).
void rudpHostBandwidthThrottle(RudpHost* host);

// Whether the datagram the host is processing (for an intercept hook) belongs
// to `peer`: its header names the peer's id and session, and it comes from
// the peer's address.
bool rudpHostReceivedFromPeer(const RudpHost* host, const RudpPeer* peer);

// Queues the packet on a channel: 0, or -1 when the peer is not connected,
// the channel does not exist, the packet is longer than the host's maximum
// packet size or needs too many fragments. On success the engine holds a
// reference; on failure the caller keeps the packet.
int rudpPeerSend(RudpPeer* peer, uint8_t channelID, RudpPacket* packet);
// The next delivered packet and its channel, or null.
RudpPacket* rudpPeerReceive(RudpPeer* peer, uint8_t* channelID);
// Whether a command carrying `packet` went out and waits for its
// acknowledgement.
bool rudpPeerPacketInFlight(RudpPeer* peer, const RudpPacket* packet);
void rudpPeerPing(RudpPeer* peer);
// A zero argument keeps that default (32, 5000, 30000).
void rudpPeerTimeout(RudpPeer* peer, uint32_t limit, uint32_t minimumMs, uint32_t maximumMs);
// -1, 0 or 1: the packet throttle moved down, stayed, moved up.
int rudpPeerThrottle(RudpPeer* peer, uint32_t rtt);
void rudpPeerDisconnect(RudpPeer* peer, uint32_t data);
void rudpPeerDisconnectLater(RudpPeer* peer, uint32_t data);
// Sends an unsequenced disconnect and forgets the peer; no event follows.
void rudpPeerDisconnectNow(RudpPeer* peer, uint32_t data);
// Forgets the peer without telling the other side.
void rudpPeerReset(RudpPeer* peer);
