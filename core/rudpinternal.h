#pragma once

// Inside of the reliable-UDP transport: the protocol commands as the engine
// holds them, their wire coding, the command records of the peers' lists and
// the operations the transport's files share.

#include "core/rudp.h"

#include <stddef.h>
#include <stdint.h>

// Command numbers (low four bits of the command byte) and flag bits.
#define RUDP_COMMAND_NONE 0
#define RUDP_COMMAND_ACKNOWLEDGE 1
#define RUDP_COMMAND_CONNECT 2
#define RUDP_COMMAND_VERIFY_CONNECT 3
#define RUDP_COMMAND_DISCONNECT 4
#define RUDP_COMMAND_PING 5
#define RUDP_COMMAND_SEND_RELIABLE 6
#define RUDP_COMMAND_SEND_UNRELIABLE 7
#define RUDP_COMMAND_SEND_FRAGMENT 8
#define RUDP_COMMAND_SEND_UNSEQUENCED 9
#define RUDP_COMMAND_BANDWIDTH_LIMIT 10
#define RUDP_COMMAND_THROTTLE_CONFIGURE 11
#define RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT 12
#define RUDP_COMMAND_COUNT 13
#define RUDP_COMMAND_MASK 0x0F
#define RUDP_COMMAND_FLAG_ACKNOWLEDGE 0x80
#define RUDP_COMMAND_FLAG_UNSEQUENCED 0x40

// Datagram header: peer id in bits 0-11, session id in bits 12-13.
#define RUDP_HEADER_FLAG_COMPRESSED 0x4000
#define RUDP_HEADER_FLAG_SENT_TIME 0x8000
#define RUDP_HEADER_FLAG_MASK 0xC000
#define RUDP_HEADER_SESSION_MASK 0x3000
#define RUDP_HEADER_SESSION_SHIFT 12
#define RUDP_HEADER_SIZE_WITH_TIME 4
#define RUDP_HEADER_SIZE_WITHOUT_TIME 2

#define RUDP_COMMAND_HEADER_SIZE 4
#define RUDP_MAXIMUM_COMMAND_SIZE 48
#define RUDP_CONNECTION_CHANNEL 0xFF

// One protocol command, decoded. Multi-byte fields are in host order.
typedef struct RudpCommand {
    uint8_t command;                 // number and flag bits
    uint8_t channelID;
    uint16_t reliableSequenceNumber;
    union {
        struct {
            uint16_t receivedReliableSequenceNumber;
            uint16_t receivedSentTime;
        } acknowledge;
        // connect and verify connect (verify connect has no data)
        struct {
            uint16_t outgoingPeerID;
            uint8_t incomingSessionID;
            uint8_t outgoingSessionID;
            uint32_t mtu;
            uint32_t windowSize;
            uint32_t channelCount;
            uint32_t incomingBandwidth;
            uint32_t outgoingBandwidth;
            uint32_t packetThrottleInterval;
            uint32_t packetThrottleAcceleration;
            uint32_t packetThrottleDeceleration;
            uint32_t connectID;      // the 4 bytes as they stand on the wire
            uint32_t data;
        } connect;
        struct {
            uint32_t data;
        } disconnect;
        struct {
            uint16_t dataLength;
        } sendReliable;
        struct {
            uint16_t unreliableSequenceNumber;
            uint16_t dataLength;
        } sendUnreliable;
        struct {
            uint16_t unsequencedGroup;
            uint16_t dataLength;
        } sendUnsequenced;
        // send fragment and send unreliable fragment
        struct {
            uint16_t startSequenceNumber;
            uint16_t dataLength;
            uint32_t fragmentCount;
            uint32_t fragmentNumber;
            uint32_t totalLength;
            uint32_t fragmentOffset;
        } sendFragment;
        struct {
            uint32_t incomingBandwidth;
            uint32_t outgoingBandwidth;
        } bandwidthLimit;
        struct {
            uint32_t packetThrottleInterval;
            uint32_t packetThrottleAcceleration;
            uint32_t packetThrottleDeceleration;
        } throttleConfigure;
    };
} RudpCommand;

// Wire size of a command (its header included) by number; 0 for an invalid
// number.
size_t rudpCommandSize(uint8_t command);
// Writes the command in wire form; returns its size.
size_t rudpEncodeCommand(const RudpCommand* command, uint8_t* out);
// Reads one command from `available` bytes; its size, or 0 when the number is
// invalid or the command runs past the end.
size_t rudpDecodeCommand(const uint8_t* in, size_t available, RudpCommand* command);

// A connect or verify connect (by number) with the peer's values, the host's
// bandwidths and the given session ids, window size and channel count.
void rudpFillConnectCommand(RudpCommand* command, const RudpPeer* peer, uint8_t commandNumber,
                            uint8_t incomingSessionID, uint8_t outgoingSessionID, uint32_t windowSize,
                            uint32_t channelCount);

typedef struct RudpAcknowledgement {
    RudpListNode acknowledgementList;
    uint32_t sentTime;
    RudpCommand command;     // the command being acknowledged
} RudpAcknowledgement;

typedef struct RudpOutgoingCommand {
    RudpListNode outgoingCommandList;
    uint16_t reliableSequenceNumber;
    uint16_t unreliableSequenceNumber;
    uint32_t sentTime;
    uint32_t roundTripTimeout;
    uint32_t queueTime;
    uint32_t fragmentOffset;
    uint16_t fragmentLength;
    uint16_t sendAttempts;
    RudpCommand command;
    RudpPacket* packet;
} RudpOutgoingCommand;

typedef struct RudpIncomingCommand {
    RudpListNode incomingCommandList;
    uint16_t reliableSequenceNumber;
    uint16_t unreliableSequenceNumber;
    RudpCommand command;
    uint32_t fragmentCount;
    uint32_t fragmentsRemaining;
    uint32_t* fragments;     // bit map of the fragments received
    RudpPacket* packet;
} RudpIncomingCommand;

// Peer operations shared by the transport's files.
void rudpPeerResetQueues(RudpPeer* peer);
// Gives the peer `count` cleared channels; false when allocation fails.
bool rudpPeerAllocateChannels(RudpPeer* peer, size_t count);
bool rudpPeerHasOutgoingCommands(RudpPeer* peer);
void rudpPeerOnConnect(RudpPeer* peer);
void rudpPeerOnDisconnect(RudpPeer* peer);
RudpOutgoingCommand* rudpPeerQueueOutgoingCommand(RudpPeer* peer, const RudpCommand* command, RudpPacket* packet,
                                                  uint32_t offset, uint16_t length);
void rudpPeerSetupOutgoingCommand(RudpPeer* peer, RudpOutgoingCommand* outgoingCommand);
// Drops one reference of an outgoing command's packet; the last one destroys
// it, with the sent flag when `delivered`.
void rudpReleaseOutgoingPacket(RudpPacket* packet, bool delivered);
// The window size for a limit in bytes per second (0: the largest).
uint32_t rudpWindowSizeForBandwidth(uint32_t bandwidth);

// Receive side (rudpprotocol.cpp, wire coding in rudpwire.cpp).
void rudpProtocolChangeState(RudpHost* host, RudpPeer* peer, int state);
void rudpProtocolDispatchState(RudpHost* host, RudpPeer* peer, int state);
// 1 when an event was stored, else 0.
int rudpProtocolDispatchIncomingCommands(RudpHost* host, RudpEvent* event);
void rudpProtocolNotifyDisconnect(RudpHost* host, RudpPeer* peer, RudpEvent* event);
// Processes the host's received datagram: 1 when an event was stored, else 0.
int rudpProtocolHandleIncomingCommands(RudpHost* host, RudpEvent* event);
void rudpPeerFreeIncomingCommand(RudpPeer* peer, RudpIncomingCommand* incomingCommand);
// The 16-bit send time an acknowledgement echoes, widened to 32 bits with the
// service time's high half (one turn back when the low half wrapped since).
uint32_t rudpWidenSentTime(uint32_t serviceTime, uint16_t sentTime);
// Folds one round-trip sample (ms) into the peer's smoothed round-trip time,
// its variance and the throttle's statistics.
void rudpPeerUpdateRoundTripTime(RudpPeer* peer, uint32_t serviceTime, uint32_t sample);

// Puts the peer on the host's dispatch queue once (rudpprotocol.cpp).
void rudpQueueForDispatch(RudpHost* host, RudpPeer* peer);

// Incoming commands (rudpincoming.cpp).
// Whether the sequence number lies in the channel's current receive window
// or the ones just ahead of it.
bool rudpWithinReceiveWindows(const RudpChannel* channel, uint16_t sequenceNumber);
// Queues the acknowledgement of a received command that asks for one.
void rudpQueueAcknowledgement(RudpPeer* peer, const RudpCommand* command, uint16_t sentTime);
// Takes the acknowledged command out of the peer's queues; the number of the
// command acknowledged, or RUDP_COMMAND_NONE when none matched.
uint8_t rudpRemoveSentReliableCommand(RudpPeer* peer, uint16_t reliableSequenceNumber, uint8_t channelID);
// Moves the channel's commands that are now in order to the dispatched list
// (`queuedCommand`: the one just queued, or null).
void rudpDispatchIncomingReliableCommands(RudpPeer* peer, RudpChannel* channel, RudpIncomingCommand* queuedCommand);
void rudpDispatchIncomingUnreliableCommands(RudpPeer* peer, RudpChannel* channel,
                                            RudpIncomingCommand* queuedCommand);
// The node after which a command with these sequence numbers belongs in the
// sorted list; *match is the command already queued with them, or null.
RudpListNode* rudpFindIncomingPosition(RudpList* list, const RudpChannel* channel, uint16_t reliableSequenceNumber,
                                       bool byUnreliable, uint16_t unreliableSequenceNumber,
                                       RudpIncomingCommand** match);
enum RudpQueueResult { RUDP_QUEUE_RESULT_QUEUED, RUDP_QUEUE_RESULT_DISCARDED, RUDP_QUEUE_RESULT_ERROR };
// Queues a received command with a copy of its data (or room for a
// fragmented message of `dataLength` bytes); *queued gets the command.
RudpQueueResult rudpQueueIncomingCommand(RudpPeer* peer, const RudpCommand* command, const uint8_t* data,
                                         size_t dataLength, uint32_t flags, uint32_t fragmentCount,
                                         RudpIncomingCommand** queued);

// Send side (rudphost.cpp): 1 event, 0 done, -1 socket error.
int rudpProtocolSendOutgoingCommands(RudpHost* host, RudpEvent* event, bool checkForTimeouts);

// Addresses (rudpsocket.cpp): the IP address of either address, an IPv4
// address mapped into IPv6 counting as IPv4.
bool rudpAddressSameIp(const RudpAddress* a, const RudpAddress* b);
bool rudpAddressSameEndpoint(const RudpAddress* a, const RudpAddress* b);

// Big-endian field access.
inline uint16_t rudpRead16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
inline uint32_t rudpRead32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void rudpWrite16(uint8_t* p, uint16_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}
inline void rudpWrite32(uint8_t* p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}
