// The reliable-UDP transport's commands in wire form: their sizes, their
// coding and decoding, and the connect commands' fields.

#include "core/rudpinternal.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Wire coding.

static const uint8_t commandSizes[RUDP_COMMAND_COUNT] = {
    0,    // none
    8,    // acknowledge
    48,   // connect
    44,   // verify connect
    8,    // disconnect
    4,    // ping
    6,    // send reliable
    8,    // send unreliable
    24,   // send fragment
    8,    // send unsequenced
    12,   // bandwidth limit
    16,   // throttle configure
    24,   // send unreliable fragment
};

// Returns a command's full wire size, the header included, from its first byte. Bits outside
// RUDP_COMMAND_MASK, such as flags, are dropped first, so a connect that carries the acknowledge
// flag still maps to 48. "None" and any number past the table give 0, which rudpDecodeCommand
// treats as undecodable.
size_t rudpCommandSize(uint8_t command)
{
    uint8_t number = command & RUDP_COMMAND_MASK;
    return number < RUDP_COMMAND_COUNT ? commandSizes[number] : 0;
}

// Writes the header first: the command byte with its flags, the channel, and the reliable sequence
// number at out+2. It then writes the payload at fixed offsets chosen by the masked number. The
// return value is the table size, not a count of bytes written, so out must hold at least that
// many bytes. Payload offsets plus the header account for each entry: acknowledge ends at p+4, so
// 4 header bytes plus 4 give 8.
size_t rudpEncodeCommand(const RudpCommand* command, uint8_t* out)
{
    out[0] = command->command;
    out[1] = command->channelID;
    rudpWrite16(out + 2, command->reliableSequenceNumber);
    uint8_t* p = out + RUDP_COMMAND_HEADER_SIZE;
    switch (command->command & RUDP_COMMAND_MASK) {
    case RUDP_COMMAND_ACKNOWLEDGE:
        rudpWrite16(p, command->acknowledge.receivedReliableSequenceNumber);
        rudpWrite16(p + 2, command->acknowledge.receivedSentTime);
        break;
    case RUDP_COMMAND_CONNECT:
    case RUDP_COMMAND_VERIFY_CONNECT:
        rudpWrite16(p, command->connect.outgoingPeerID);
        p[2] = command->connect.incomingSessionID;
        p[3] = command->connect.outgoingSessionID;
        rudpWrite32(p + 4, command->connect.mtu);
        rudpWrite32(p + 8, command->connect.windowSize);
        rudpWrite32(p + 12, command->connect.channelCount);
        rudpWrite32(p + 16, command->connect.incomingBandwidth);
        rudpWrite32(p + 20, command->connect.outgoingBandwidth);
        rudpWrite32(p + 24, command->connect.packetThrottleInterval);
        rudpWrite32(p + 28, command->connect.packetThrottleAcceleration);
        rudpWrite32(p + 32, command->connect.packetThrottleDeceleration);
        // connectID is copied as raw bytes rather than through rudpWrite32, so it goes out in host
        // memory order. rudpDecodeCommand copies it back the same way, so the value round-trips
        // unchanged.
        memcpy(p + 36, &command->connect.connectID, 4);
        // Only connect carries the data word at p+40. That is why verify connect's table size is
        // 44, four bytes less than connect's 48.
        if ((command->command & RUDP_COMMAND_MASK) == RUDP_COMMAND_CONNECT) {
            rudpWrite32(p + 40, command->connect.data);
        }
        break;
    case RUDP_COMMAND_DISCONNECT:
        rudpWrite32(p, command->disconnect.data);
        break;
    case RUDP_COMMAND_SEND_RELIABLE:
        rudpWrite16(p, command->sendReliable.dataLength);
        break;
    case RUDP_COMMAND_SEND_UNRELIABLE:
        rudpWrite16(p, command->sendUnreliable.unreliableSequenceNumber);
        rudpWrite16(p + 2, command->sendUnreliable.dataLength);
        break;
    case RUDP_COMMAND_SEND_UNSEQUENCED:
        rudpWrite16(p, command->sendUnsequenced.unsequencedGroup);
        rudpWrite16(p + 2, command->sendUnsequenced.dataLength);
        break;
    case RUDP_COMMAND_SEND_FRAGMENT:
    case RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        rudpWrite16(p, command->sendFragment.startSequenceNumber);
        rudpWrite16(p + 2, command->sendFragment.dataLength);
        rudpWrite32(p + 4, command->sendFragment.fragmentCount);
        rudpWrite32(p + 8, command->sendFragment.fragmentNumber);
        rudpWrite32(p + 12, command->sendFragment.totalLength);
        rudpWrite32(p + 16, command->sendFragment.fragmentOffset);
        break;
    case RUDP_COMMAND_BANDWIDTH_LIMIT:
        rudpWrite32(p, command->bandwidthLimit.incomingBandwidth);
        rudpWrite32(p + 4, command->bandwidthLimit.outgoingBandwidth);
        break;
    case RUDP_COMMAND_THROTTLE_CONFIGURE:
        rudpWrite32(p, command->throttleConfigure.packetThrottleInterval);
        rudpWrite32(p + 4, command->throttleConfigure.packetThrottleAcceleration);
        rudpWrite32(p + 8, command->throttleConfigure.packetThrottleDeceleration);
        break;
    // Ping, "none" and unknown numbers write only the header. Ping then returns 4, while an
    // unknown number returns 0.
    default:
        break;
    }
    return rudpCommandSize(command->command);
}

// Returns the bytes consumed, or 0 in three cases: fewer than a header's bytes remain, the number
// is "none" or unknown, or its table size exceeds available. For example, a send fragment needs 24
// bytes, so with 20 available it returns 0 even though the header itself was readable. The payload
// bytes that a dataLength field announces are not part of size and are not checked here.
size_t rudpDecodeCommand(const uint8_t* in, size_t available, RudpCommand* command)
{
    if (available < RUDP_COMMAND_HEADER_SIZE) {
        return 0;
    }
    size_t size = rudpCommandSize(in[0]);
    if (size == 0 || size > available) {
        return 0;
    }
    // Zeroing first leaves every field the command does not carry at 0. For example, connect.data
    // stays 0 for a verify connect.
    memset(command, 0, sizeof(*command));
    command->command = in[0];
    command->channelID = in[1];
    command->reliableSequenceNumber = rudpRead16(in + 2);
    const uint8_t* p = in + RUDP_COMMAND_HEADER_SIZE;
    switch (in[0] & RUDP_COMMAND_MASK) {
    case RUDP_COMMAND_ACKNOWLEDGE:
        command->acknowledge.receivedReliableSequenceNumber = rudpRead16(p);
        command->acknowledge.receivedSentTime = rudpRead16(p + 2);
        break;
    case RUDP_COMMAND_CONNECT:
    case RUDP_COMMAND_VERIFY_CONNECT:
        command->connect.outgoingPeerID = rudpRead16(p);
        command->connect.incomingSessionID = p[2];
        command->connect.outgoingSessionID = p[3];
        command->connect.mtu = rudpRead32(p + 4);
        command->connect.windowSize = rudpRead32(p + 8);
        command->connect.channelCount = rudpRead32(p + 12);
        command->connect.incomingBandwidth = rudpRead32(p + 16);
        command->connect.outgoingBandwidth = rudpRead32(p + 20);
        command->connect.packetThrottleInterval = rudpRead32(p + 24);
        command->connect.packetThrottleAcceleration = rudpRead32(p + 28);
        command->connect.packetThrottleDeceleration = rudpRead32(p + 32);
        memcpy(&command->connect.connectID, p + 36, 4);
        if ((in[0] & RUDP_COMMAND_MASK) == RUDP_COMMAND_CONNECT) {
            command->connect.data = rudpRead32(p + 40);
        }
        break;
    case RUDP_COMMAND_DISCONNECT:
        command->disconnect.data = rudpRead32(p);
        break;
    case RUDP_COMMAND_SEND_RELIABLE:
        command->sendReliable.dataLength = rudpRead16(p);
        break;
    case RUDP_COMMAND_SEND_UNRELIABLE:
        command->sendUnreliable.unreliableSequenceNumber = rudpRead16(p);
        command->sendUnreliable.dataLength = rudpRead16(p + 2);
        break;
    case RUDP_COMMAND_SEND_UNSEQUENCED:
        command->sendUnsequenced.unsequencedGroup = rudpRead16(p);
        command->sendUnsequenced.dataLength = rudpRead16(p + 2);
        break;
    case RUDP_COMMAND_SEND_FRAGMENT:
    case RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        command->sendFragment.startSequenceNumber = rudpRead16(p);
        command->sendFragment.dataLength = rudpRead16(p + 2);
        command->sendFragment.fragmentCount = rudpRead32(p + 4);
        command->sendFragment.fragmentNumber = rudpRead32(p + 8);
        command->sendFragment.totalLength = rudpRead32(p + 12);
        command->sendFragment.fragmentOffset = rudpRead32(p + 16);
        break;
    case RUDP_COMMAND_BANDWIDTH_LIMIT:
        command->bandwidthLimit.incomingBandwidth = rudpRead32(p);
        command->bandwidthLimit.outgoingBandwidth = rudpRead32(p + 4);
        break;
    case RUDP_COMMAND_THROTTLE_CONFIGURE:
        command->throttleConfigure.packetThrottleInterval = rudpRead32(p);
        command->throttleConfigure.packetThrottleAcceleration = rudpRead32(p + 4);
        command->throttleConfigure.packetThrottleDeceleration = rudpRead32(p + 8);
        break;
    default:
        break;
    }
    return size;
}

// Builds a connect or verify connect from the peer and its host. The acknowledge flag is ORed into
// commandNumber, the command goes on RUDP_CONNECTION_CHANNEL, and the peer's incomingPeerID is
// sent in the outgoingPeerID field.
void rudpFillConnectCommand(RudpCommand* command, const RudpPeer* peer, uint8_t commandNumber,
                            uint8_t incomingSessionID, uint8_t outgoingSessionID, uint32_t windowSize,
                            uint32_t channelCount)
{
    // The memset leaves reliableSequenceNumber and connect.data at 0; this function never sets
    // them.
    memset(command, 0, sizeof(*command));
    command->command = commandNumber | RUDP_COMMAND_FLAG_ACKNOWLEDGE;
    command->channelID = RUDP_CONNECTION_CHANNEL;
    command->connect.outgoingPeerID = peer->incomingPeerID;
    command->connect.incomingSessionID = incomingSessionID;
    command->connect.outgoingSessionID = outgoingSessionID;
    command->connect.mtu = peer->mtu;
    command->connect.windowSize = windowSize;
    command->connect.channelCount = channelCount;
    command->connect.incomingBandwidth = peer->host->incomingBandwidth;
    command->connect.outgoingBandwidth = peer->host->outgoingBandwidth;
    command->connect.packetThrottleInterval = peer->packetThrottleInterval;
    command->connect.packetThrottleAcceleration = peer->packetThrottleAcceleration;
    command->connect.packetThrottleDeceleration = peer->packetThrottleDeceleration;
    command->connect.connectID = peer->connectID;
}
