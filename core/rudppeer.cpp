// Packets and the peer operations of the reliable-UDP transport: queuing
// messages (with fragmentation), receiving delivered ones, throttling, time-
// out settings, disconnecting and resetting.

#include "core/rudpinternal.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Packets.

RudpPacket* rudpPacketCreate(const void* data, size_t length, uint32_t flags)
{
    // Creates a packet with a reference count of 0. With RUDP_PACKET_FLAG_NO_ALLOCATE the packet
    // points straight at the caller's buffer without copying it, and that buffer is never freed by
    // rudpPacketDestroy. Otherwise a length of 0 leaves data null, and a null data with a nonzero
    // length gives a zero-filled buffer of that length.
    RudpPacket* packet = (RudpPacket*)rudpMalloc(sizeof(RudpPacket));
    if (packet == nullptr) {
        return nullptr;
    }
    if (flags & RUDP_PACKET_FLAG_NO_ALLOCATE) {
        packet->data = (uint8_t*)data;
    } else if (length == 0) {
        packet->data = nullptr;
    } else {
        packet->data = (uint8_t*)rudpMalloc(length);
        if (packet->data == nullptr) {
            rudpFree(packet);
            return nullptr;
        }
        if (data != nullptr) {
            memcpy(packet->data, data, length);
        } else {
            memset(packet->data, 0, length);
        }
    }
    // Queuing raises this count: rudpPeerQueueOutgoingCommand adds one and sendFragments adds one
    // per fragment. Each release lowers it, and the release that brings it back to 0 destroys the
    // packet.
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = length;
    packet->freeHook = nullptr;
    packet->userData = nullptr;
    return packet;
}

void rudpPacketDestroy(RudpPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    // The hook runs before the buffer is freed, so it can still read the packet's data and flags.
    if (packet->freeHook != nullptr) {
        packet->freeHook(packet);
    }
    // Only a buffer this code allocated is freed; a NO_ALLOCATE buffer stays with whoever supplied
    // it.
    if (!(packet->flags & RUDP_PACKET_FLAG_NO_ALLOCATE) && packet->data != nullptr) {
        rudpFree(packet->data);
    }
    rudpFree(packet);
}

void rudpReleaseOutgoingPacket(RudpPacket* packet, bool delivered)
{
    if (packet == nullptr) {
        return;
    }
    // Only the last release destroys the packet. RUDP_PACKET_FLAG_SENT is set before
    // rudpPacketDestroy so the free hook can tell a delivered packet from a dropped one.
    if (--packet->referenceCount == 0) {
        if (delivered) {
            packet->flags |= RUDP_PACKET_FLAG_SENT;
        }
        rudpPacketDestroy(packet);
    }
}

uint32_t rudpWindowSizeForBandwidth(uint32_t bandwidth)
{
    // Zero means no limit, so the largest window is used.
    if (bandwidth == 0) {
        return RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    }
    // Each full RUDP_PEER_WINDOW_SIZE_SCALE bytes per second earns one minimum window. Any
    // bandwidth below one scale unit gives 0 here and is raised to the minimum; the result is
    // clamped to the protocol's range either way.
    uint32_t windowSize = (bandwidth / RUDP_PEER_WINDOW_SIZE_SCALE) * RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (windowSize < RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE) {
        return RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
    }
    if (windowSize > RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE) {
        return RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    }
    return windowSize;
}

// ---------------------------------------------------------------------------
// Queues.

static void freeOutgoingCommands(RudpList* list)
{
    // Commands dropped from the queues release their packet reference as undelivered, so
    // RUDP_PACKET_FLAG_SENT is not set.
    while (!rudpListEmpty(list)) {
        RudpOutgoingCommand* outgoingCommand = (RudpOutgoingCommand*)rudpListRemove(rudpListBegin(list));
        rudpReleaseOutgoingPacket(outgoingCommand->packet, false);
        rudpFree(outgoingCommand);
    }
}

void rudpPeerFreeIncomingCommand(RudpPeer* peer, RudpIncomingCommand* incomingCommand)
{
    RudpPacket* packet = incomingCommand->packet;
    if (packet != nullptr) {
        // The subtraction is clamped so the counter stops at 0 instead of wrapping. For example,
        // 100 bytes waiting and a 150-byte packet leaves 0.
        peer->totalWaitingData -= packet->dataLength <= peer->totalWaitingData ? packet->dataLength
                                                                                : peer->totalWaitingData;
        // The packet survives as long as another holder still has a reference; rudpPeerReceive
        // relies on this.
        if (--packet->referenceCount == 0) {
            rudpPacketDestroy(packet);
        }
    }
    rudpFree(incomingCommand->fragments);
    rudpFree(incomingCommand);
}

static void freeIncomingCommands(RudpPeer* peer, RudpList* list)
{
    while (!rudpListEmpty(list)) {
        rudpPeerFreeIncomingCommand(peer, (RudpIncomingCommand*)rudpListRemove(rudpListBegin(list)));
    }
}

void rudpPeerResetQueues(RudpPeer* peer)
{
    // The peer is unlinked from the host's dispatch queue first, so the host never dispatches a
    // peer whose queues have just been freed.
    if (peer->flags & RUDP_PEER_FLAG_NEEDS_DISPATCH) {
        rudpListRemove(&peer->dispatchList);
        peer->flags &= ~RUDP_PEER_FLAG_NEEDS_DISPATCH;
    }

    // Acknowledgement records own no packet, so freeing the record is enough.
    while (!rudpListEmpty(&peer->acknowledgements)) {
        rudpFree(rudpListRemove(rudpListBegin(&peer->acknowledgements)));
    }
    freeOutgoingCommands(&peer->sentReliableCommands);
    freeOutgoingCommands(&peer->outgoingCommands);
    freeOutgoingCommands(&peer->outgoingSendReliableCommands);
    // Dispatched and per-channel incoming commands go through rudpPeerFreeIncomingCommand, so
    // totalWaitingData drops with each one.
    freeIncomingCommands(peer, &peer->dispatchedCommands);

    if (peer->channels != nullptr && peer->channelCount > 0) {
        for (size_t i = 0; i < peer->channelCount; i++) {
            freeIncomingCommands(peer, &peer->channels[i].incomingReliableCommands);
            freeIncomingCommands(peer, &peer->channels[i].incomingUnreliableCommands);
        }
    }
    // The channels go last, after their incoming lists are emptied. A later
    // rudpPeerAllocateChannels starts from a null array and a count of 0.
    rudpFree(peer->channels);
    peer->channels = nullptr;
    peer->channelCount = 0;
}

bool rudpPeerAllocateChannels(RudpPeer* peer, size_t count)
{
    // The memset zeroes every channel's sequence numbers. Each list still needs rudpListClear,
    // because an all-zero node is not an empty list.
    peer->channels = (RudpChannel*)rudpMalloc(count * sizeof(RudpChannel));
    if (peer->channels == nullptr) {
        return false;
    }
    peer->channelCount = count;
    memset(peer->channels, 0, count * sizeof(RudpChannel));
    for (size_t i = 0; i < count; i++) {
        rudpListClear(&peer->channels[i].incomingReliableCommands);
        rudpListClear(&peer->channels[i].incomingUnreliableCommands);
    }
    return true;
}

bool rudpPeerHasOutgoingCommands(RudpPeer* peer)
{
    // Reliable commands that were sent but not yet acknowledged count too. rudpPeerDisconnectLater
    // therefore waits for acknowledgements, not just for sends.
    return !rudpListEmpty(&peer->outgoingCommands) || !rudpListEmpty(&peer->outgoingSendReliableCommands) ||
           !rudpListEmpty(&peer->sentReliableCommands);
}

static bool countsAsConnected(int state)
{
    // DISCONNECT_LATER still counts as connected, because the peer keeps sending until its queues
    // drain.
    return state == RUDP_PEER_STATE_CONNECTED || state == RUDP_PEER_STATE_DISCONNECT_LATER;
}

void rudpPeerOnConnect(RudpPeer* peer)
{
    // The state check makes the call count once. It must run before the state becomes connected; a
    // repeated call while connected changes nothing.
    if (!countsAsConnected(peer->state)) {
        // bandwidthLimitedPeers tracks connected peers that have a nonzero incoming bandwidth.
        if (peer->incomingBandwidth != 0) {
            peer->host->bandwidthLimitedPeers++;
        }
        peer->host->connectedPeers++;
    }
}

void rudpPeerOnDisconnect(RudpPeer* peer)
{
    // The mirror of rudpPeerOnConnect: it must run while the state still counts as connected, or
    // the host's counters are never lowered.
    if (countsAsConnected(peer->state)) {
        if (peer->incomingBandwidth != 0) {
            peer->host->bandwidthLimitedPeers--;
        }
        peer->host->connectedPeers--;
    }
}

void rudpPeerReset(RudpPeer* peer)
{
    // This runs first, while the old state is still set, so a connected peer's place in the host's
    // counters is given back.
    rudpPeerOnDisconnect(peer);

    // The largest peer id marks that no remote id has been assigned yet.
    peer->outgoingPeerID = RUDP_PROTOCOL_MAXIMUM_PEER_ID;
    peer->connectID = 0;
    peer->state = RUDP_PEER_STATE_DISCONNECTED;
    peer->incomingBandwidth = 0;
    peer->outgoingBandwidth = 0;
    peer->incomingBandwidthThrottleEpoch = 0;
    peer->outgoingBandwidthThrottleEpoch = 0;
    peer->incomingDataTotal = 0;
    peer->outgoingDataTotal = 0;
    peer->lastSendTime = 0;
    peer->lastReceiveTime = 0;
    peer->nextTimeout = 0;
    peer->earliestTimeout = 0;
    peer->packetLossEpoch = 0;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
    peer->packetLoss = 0;
    peer->packetLossVariance = 0;
    peer->packetThrottle = RUDP_PEER_DEFAULT_PACKET_THROTTLE;
    peer->packetThrottleLimit = RUDP_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleCounter = 0;
    peer->packetThrottleEpoch = 0;
    peer->packetThrottleAcceleration = RUDP_PEER_PACKET_THROTTLE_ACCELERATION;
    peer->packetThrottleDeceleration = RUDP_PEER_PACKET_THROTTLE_DECELERATION;
    peer->packetThrottleInterval = RUDP_PEER_PACKET_THROTTLE_INTERVAL;
    peer->pingInterval = RUDP_PEER_PING_INTERVAL;
    peer->timeoutLimit = RUDP_PEER_TIMEOUT_LIMIT;
    peer->timeoutMinimum = RUDP_PEER_TIMEOUT_MINIMUM;
    peer->timeoutMaximum = RUDP_PEER_TIMEOUT_MAXIMUM;
    peer->lastRoundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lowestRoundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lastRoundTripTimeVariance = 0;
    peer->highestRoundTripTimeVariance = 0;
    peer->roundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->roundTripTimeVariance = 0;
    // Each reset picks up the host's current mtu.
    peer->mtu = peer->host->mtu;
    peer->reliableDataInTransit = 0;
    peer->outgoingReliableSequenceNumber = 0;
    peer->windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    peer->incomingUnsequencedGroup = 0;
    peer->outgoingUnsequencedGroup = 0;
    peer->eventData = 0;
    peer->totalWaitingData = 0;
    peer->flags = 0;
    // Clearing the window forgets every unsequenced group seen, so a new session accepts groups
    // from the start.
    memset(peer->unsequencedWindow, 0, sizeof(peer->unsequencedWindow));

    rudpPeerResetQueues(peer);
}

// ---------------------------------------------------------------------------
// Sending.

void rudpPeerSetupOutgoingCommand(RudpPeer* peer, RudpOutgoingCommand* outgoingCommand)
{
    RudpCommand* command = &outgoingCommand->command;
    // Counts the command's wire size plus its share of packet data toward the peer's outgoing
    // total.
    peer->outgoingDataTotal += (uint32_t)(rudpCommandSize(command->command) + outgoingCommand->fragmentLength);

    // Connection-channel commands, such as ping and disconnect, use the peer-wide reliable
    // sequence. There is no channel array entry for RUDP_CONNECTION_CHANNEL.
    if (command->channelID == RUDP_CONNECTION_CHANNEL) {
        peer->outgoingReliableSequenceNumber++;
        outgoingCommand->reliableSequenceNumber = peer->outgoingReliableSequenceNumber;
        outgoingCommand->unreliableSequenceNumber = 0;
    } else if (command->command & RUDP_COMMAND_FLAG_ACKNOWLEDGE) {
        RudpChannel* channel = &peer->channels[command->channelID];
        // A reliable command restarts the channel's unreliable numbering, so unreliable numbers
        // count within the latest reliable one.
        channel->outgoingReliableSequenceNumber++;
        channel->outgoingUnreliableSequenceNumber = 0;
        outgoingCommand->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
        outgoingCommand->unreliableSequenceNumber = 0;
    } else if (command->command & RUDP_COMMAND_FLAG_UNSEQUENCED) {
        // Only the peer's group counter advances; it is written into the command's body below.
        peer->outgoingUnsequencedGroup++;
        outgoingCommand->reliableSequenceNumber = 0;
        outgoingCommand->unreliableSequenceNumber = 0;
    } else {
        RudpChannel* channel = &peer->channels[command->channelID];
        // Only the first piece of a message (offset 0) advances the number, so all unreliable
        // fragments of one message share it. For example, with the counter at 4, every fragment
        // gets 5, which matches the start number sendFragments computed.
        if (outgoingCommand->fragmentOffset == 0) {
            channel->outgoingUnreliableSequenceNumber++;
        }
        outgoingCommand->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
        outgoingCommand->unreliableSequenceNumber = channel->outgoingUnreliableSequenceNumber;
    }

    outgoingCommand->sendAttempts = 0;
    outgoingCommand->sentTime = 0;
    outgoingCommand->roundTripTimeout = 0;
    // The wire header carries the reliable number even for unreliable commands, which lets the
    // receiver order them after that reliable command.
    command->reliableSequenceNumber = outgoingCommand->reliableSequenceNumber;
    // The host-wide counter is pre-incremented, so every queued command gets a distinct,
    // increasing queue time.
    outgoingCommand->queueTime = ++peer->host->queueTime;

    switch (command->command & RUDP_COMMAND_MASK) {
    case RUDP_COMMAND_SEND_UNRELIABLE:
        command->sendUnreliable.unreliableSequenceNumber = outgoingCommand->unreliableSequenceNumber;
        break;
    case RUDP_COMMAND_SEND_UNSEQUENCED:
        command->sendUnsequenced.unsequencedGroup = peer->outgoingUnsequencedGroup;
        break;
    default:
        break;
    }

    // Reliable commands carrying data get their own queue. Reliable commands without a packet,
    // such as ping and disconnect, share the general queue with unreliable ones.
    if ((command->command & RUDP_COMMAND_FLAG_ACKNOWLEDGE) && outgoingCommand->packet != nullptr) {
        rudpListInsert(rudpListEnd(&peer->outgoingSendReliableCommands), &outgoingCommand->outgoingCommandList);
    } else {
        rudpListInsert(rudpListEnd(&peer->outgoingCommands), &outgoingCommand->outgoingCommandList);
    }
}

RudpOutgoingCommand* rudpPeerQueueOutgoingCommand(RudpPeer* peer, const RudpCommand* command, RudpPacket* packet,
                                                  uint32_t offset, uint16_t length)
{
    RudpOutgoingCommand* outgoingCommand = (RudpOutgoingCommand*)rudpMalloc(sizeof(RudpOutgoingCommand));
    if (outgoingCommand == nullptr) {
        return nullptr;
    }
    // The command is copied, so the caller may pass a stack value. On allocation failure, null is
    // returned and the packet's reference count is left untouched.
    outgoingCommand->command = *command;
    outgoingCommand->fragmentOffset = offset;
    outgoingCommand->fragmentLength = length;
    outgoingCommand->packet = packet;
    if (packet != nullptr) {
        packet->referenceCount++;
    }
    rudpPeerSetupOutgoingCommand(peer, outgoingCommand);
    return outgoingCommand;
}

// Splits the packet into fragment commands of fragmentLength bytes (the last
// one shorter).
static int sendFragments(RudpPeer* peer, uint8_t channelID, RudpPacket* packet, size_t fragmentLength)
{
    RudpChannel* channel = &peer->channels[channelID];
    // The division rounds up. For example, 1000 bytes in 400-byte pieces gives 3 fragments of 400,
    // 400 and 200 bytes.
    size_t fragmentCount = (packet->dataLength + fragmentLength - 1) / fragmentLength;
    if (fragmentCount > RUDP_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) {
        return -1;
    }

    uint8_t commandNumber;
    uint16_t startSequenceNumber;
    // Unreliable fragments are used only when the unreliable-fragment flag is set without the
    // reliable flag, and the channel's unreliable number can still grow without wrapping. Every
    // other case falls back to acknowledged fragments.
    if ((packet->flags & (RUDP_PACKET_FLAG_RELIABLE | RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT)) ==
            RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT &&
        channel->outgoingUnreliableSequenceNumber < 0xFFFF) {
        commandNumber = RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT;
        startSequenceNumber = (uint16_t)(channel->outgoingUnreliableSequenceNumber + 1);
    } else {
        commandNumber = RUDP_COMMAND_SEND_FRAGMENT | RUDP_COMMAND_FLAG_ACKNOWLEDGE;
        // Each reliable fragment advances the channel's reliable number in
        // rudpPeerSetupOutgoingCommand. The first fragment therefore gets exactly this number:
        // with the counter at 9, fragments become 10, 11 and 12, and the start is 10.
        startSequenceNumber = (uint16_t)(channel->outgoingReliableSequenceNumber + 1);
    }

    // Every fragment is built on a local list before any is queued. An allocation failure then
    // leaves the peer's queues and the packet's count as they were.
    RudpList fragments;
    rudpListClear(&fragments);
    size_t fragmentNumber = 0;
    for (size_t offset = 0; offset < packet->dataLength; offset += fragmentLength, fragmentNumber++) {
        size_t length = packet->dataLength - offset < fragmentLength ? packet->dataLength - offset : fragmentLength;
        RudpOutgoingCommand* fragment = (RudpOutgoingCommand*)rudpMalloc(sizeof(RudpOutgoingCommand));
        if (fragment == nullptr) {
            while (!rudpListEmpty(&fragments)) {
                rudpFree(rudpListRemove(rudpListBegin(&fragments)));
            }
            return -1;
        }
        memset(&fragment->command, 0, sizeof(fragment->command));
        fragment->fragmentOffset = (uint32_t)offset;
        fragment->fragmentLength = (uint16_t)length;
        fragment->packet = packet;
        fragment->command.command = commandNumber;
        fragment->command.channelID = channelID;
        fragment->command.sendFragment.startSequenceNumber = startSequenceNumber;
        fragment->command.sendFragment.dataLength = (uint16_t)length;
        fragment->command.sendFragment.fragmentCount = (uint32_t)fragmentCount;
        fragment->command.sendFragment.fragmentNumber = (uint32_t)fragmentNumber;
        fragment->command.sendFragment.totalLength = (uint32_t)packet->dataLength;
        fragment->command.sendFragment.fragmentOffset = (uint32_t)offset;
        rudpListInsert(rudpListEnd(&fragments), &fragment->outgoingCommandList);
    }

    // Each fragment holds one reference. Setup then runs in list order, so the fragments take
    // consecutive sequence numbers.
    packet->referenceCount += fragmentCount;
    while (!rudpListEmpty(&fragments)) {
        RudpOutgoingCommand* fragment = (RudpOutgoingCommand*)rudpListRemove(rudpListBegin(&fragments));
        rudpPeerSetupOutgoingCommand(peer, fragment);
    }
    return 0;
}

int rudpPeerSend(RudpPeer* peer, uint8_t channelID, RudpPacket* packet)
{
    // A refused packet returns -1 and stays with the caller.
    if (peer->state != RUDP_PEER_STATE_CONNECTED || channelID >= peer->channelCount ||
        packet->dataLength > peer->host->maximumPacketSize) {
        return -1;
    }

    // Room for the data in a datagram of one fragment command after a header
    // with the sent time.
    size_t fragmentLength = peer->mtu - RUDP_HEADER_SIZE_WITH_TIME - 24;
    // 24 is the send-fragment command's wire size: a 4-byte header, two 16-bit fields and four
    // 32-bit fields. With an mtu of 1400, packets over 1372 bytes are fragmented.
    if (packet->dataLength > fragmentLength) {
        return sendFragments(peer, channelID, packet, fragmentLength);
    }

    RudpChannel* channel = &peer->channels[channelID];
    RudpCommand command;
    memset(&command, 0, sizeof(command));
    command.channelID = channelID;
    // Unsequenced only when that flag is set and the reliable flag is not.
    if ((packet->flags & (RUDP_PACKET_FLAG_RELIABLE | RUDP_PACKET_FLAG_UNSEQUENCED)) ==
        RUDP_PACKET_FLAG_UNSEQUENCED) {
        command.command = RUDP_COMMAND_SEND_UNSEQUENCED | RUDP_COMMAND_FLAG_UNSEQUENCED;
        command.sendUnsequenced.dataLength = (uint16_t)packet->dataLength;
    } else if ((packet->flags & RUDP_PACKET_FLAG_RELIABLE) || channel->outgoingUnreliableSequenceNumber >= 0xFFFF) {
        command.command = RUDP_COMMAND_SEND_RELIABLE | RUDP_COMMAND_FLAG_ACKNOWLEDGE;
        command.sendReliable.dataLength = (uint16_t)packet->dataLength;
    } else {
        command.command = RUDP_COMMAND_SEND_UNRELIABLE;
        command.sendUnreliable.dataLength = (uint16_t)packet->dataLength;
    }
    if (rudpPeerQueueOutgoingCommand(peer, &command, packet, 0, (uint16_t)packet->dataLength) == nullptr) {
        return -1;
    }
    return 0;
}

RudpPacket* rudpPeerReceive(RudpPeer* peer, uint8_t* channelID)
{
    // Returns null when nothing is waiting. Otherwise the oldest dispatched command is taken and
    // its packet handed out.
    if (rudpListEmpty(&peer->dispatchedCommands)) {
        return nullptr;
    }
    RudpIncomingCommand* incomingCommand =
        (RudpIncomingCommand*)rudpListRemove(rudpListBegin(&peer->dispatchedCommands));
    if (channelID != nullptr) {
        *channelID = incomingCommand->command.channelID;
    }
    RudpPacket* packet = incomingCommand->packet;
    // The user now holds the packet: keep it alive past the command.
    packet->referenceCount++;
    rudpPeerFreeIncomingCommand(peer, incomingCommand);
    packet->referenceCount--;
    return packet;
}

bool rudpPeerPacketInFlight(RudpPeer* peer, const RudpPacket* packet)
{
    // Only commands already sent and awaiting acknowledgement are searched. A packet still queued
    // but not yet sent gives false.
    for (RudpListNode* node = rudpListBegin(&peer->sentReliableCommands); node != rudpListEnd(&peer->sentReliableCommands);
         node = node->next) {
        if (((RudpOutgoingCommand*)node)->packet == packet) {
            return true;
        }
    }
    return false;
}

void rudpPeerPing(RudpPeer* peer)
{
    // Pings go out only on a connected peer. The acknowledge flag makes the ping a reliable
    // connection-channel command that the other side must acknowledge.
    if (peer->state != RUDP_PEER_STATE_CONNECTED) {
        return;
    }
    RudpCommand command;
    memset(&command, 0, sizeof(command));
    command.command = RUDP_COMMAND_PING | RUDP_COMMAND_FLAG_ACKNOWLEDGE;
    command.channelID = RUDP_CONNECTION_CHANNEL;
    rudpPeerQueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

void rudpPeerTimeout(RudpPeer* peer, uint32_t limit, uint32_t minimumMs, uint32_t maximumMs)
{
    // A zero argument selects the matching default, so a setting can be kept by passing 0 instead
    // of a value.
    peer->timeoutLimit = limit != 0 ? limit : RUDP_PEER_TIMEOUT_LIMIT;
    peer->timeoutMinimum = minimumMs != 0 ? minimumMs : RUDP_PEER_TIMEOUT_MINIMUM;
    peer->timeoutMaximum = maximumMs != 0 ? maximumMs : RUDP_PEER_TIMEOUT_MAXIMUM;
}

int rudpPeerThrottle(RudpPeer* peer, uint32_t rtt)
{
    // While the last round-trip time is no larger than its variance, the samples are too noisy to
    // judge. The throttle is opened fully to its limit and 0 is returned.
    if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottleLimit;
        return 0;
    }
    // A sample no slower than the last round-trip time raises the throttle, capped at the limit,
    // and returns 1. With last 100 and variance 10, a sample of 90 gives 1, 125 gives -1 (it is
    // over 120) and 110 gives 0.
    if (rtt <= peer->lastRoundTripTime) {
        peer->packetThrottle += peer->packetThrottleAcceleration;
        if (peer->packetThrottle > peer->packetThrottleLimit) {
            peer->packetThrottle = peer->packetThrottleLimit;
        }
        return 1;
    }
    // 64-bit math keeps the sum of the time and twice its variance from wrapping. Deceleration
    // stops at 0 instead of going below it.
    if ((uint64_t)rtt > (uint64_t)peer->lastRoundTripTime + 2 * (uint64_t)peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottle > peer->packetThrottleDeceleration
                                   ? peer->packetThrottle - peer->packetThrottleDeceleration
                                   : 0;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Disconnecting.

static void queueDisconnect(RudpPeer* peer, uint32_t data, uint8_t flag)
{
    RudpCommand command;
    memset(&command, 0, sizeof(command));
    // The flag chooses an acknowledged disconnect or one sent once without acknowledgement, as
    // unsequenced.
    command.command = RUDP_COMMAND_DISCONNECT | flag;
    command.channelID = RUDP_CONNECTION_CHANNEL;
    command.disconnect.data = data;
    rudpPeerQueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

void rudpPeerDisconnect(RudpPeer* peer, uint32_t data)
{
    // Peers already disconnected or on their way out are left alone, so repeated calls queue
    // nothing more.
    if (peer->state == RUDP_PEER_STATE_DISCONNECTING || peer->state == RUDP_PEER_STATE_DISCONNECTED ||
        peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT || peer->state == RUDP_PEER_STATE_ZOMBIE) {
        return;
    }

    // Pending data and acknowledgements are dropped first, so the disconnect is the only command
    // queued.
    rudpPeerResetQueues(peer);
    bool connected = countsAsConnected(peer->state);
    queueDisconnect(peer, data, connected ? RUDP_COMMAND_FLAG_ACKNOWLEDGE : RUDP_COMMAND_FLAG_UNSEQUENCED);
    // A connected peer sends an acknowledged disconnect. Its counters are lowered before the state
    // leaves connected, which is the order rudpPeerOnDisconnect needs.
    if (connected) {
        rudpPeerOnDisconnect(peer);
        peer->state = RUDP_PEER_STATE_DISCONNECTING;
    } else {
        // A peer not yet connected gets its unsequenced disconnect flushed at once and is then
        // reset. The reset does not touch the counters, because this state never counted as
        // connected.
        rudpHostFlush(peer->host);
        rudpPeerReset(peer);
    }
}

void rudpPeerDisconnectLater(RudpPeer* peer, uint32_t data)
{
    // The disconnect waits while the peer is connected and commands are still queued or
    // unacknowledged. The data is kept in eventData until then.
    if (countsAsConnected(peer->state) && rudpPeerHasOutgoingCommands(peer)) {
        peer->state = RUDP_PEER_STATE_DISCONNECT_LATER;
        peer->eventData = data;
    } else {
        rudpPeerDisconnect(peer, data);
    }
}

void rudpPeerDisconnectNow(RudpPeer* peer, uint32_t data)
{
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED) {
        return;
    }
    // Zombie and disconnecting peers are reset without sending anything. Other states send one
    // unsequenced disconnect at once and do not wait for an answer.
    if (peer->state != RUDP_PEER_STATE_ZOMBIE && peer->state != RUDP_PEER_STATE_DISCONNECTING) {
        rudpPeerResetQueues(peer);
        queueDisconnect(peer, data, RUDP_COMMAND_FLAG_UNSEQUENCED);
        rudpHostFlush(peer->host);
    }
    // rudpPeerReset lowers the host's counters when the peer was still connected, then clears the
    // peer's state and queues.
    rudpPeerReset(peer);
}
