// Receive side of the reliable-UDP transport: the wire coding of commands,
// the processing of received datagrams, the command handlers, the ordering of
// incoming commands and the dispatch of events.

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

size_t rudpCommandSize(uint8_t command)
{
    uint8_t number = command & RUDP_COMMAND_MASK;
    return number < RUDP_COMMAND_COUNT ? commandSizes[number] : 0;
}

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
        memcpy(p + 36, &command->connect.connectID, 4);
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
    default:
        break;
    }
    return rudpCommandSize(command->command);
}

size_t rudpDecodeCommand(const uint8_t* in, size_t available, RudpCommand* command)
{
    if (available < RUDP_COMMAND_HEADER_SIZE) {
        return 0;
    }
    size_t size = rudpCommandSize(in[0]);
    if (size == 0 || size > available) {
        return 0;
    }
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

void rudpFillConnectCommand(RudpCommand* command, const RudpPeer* peer, uint8_t commandNumber,
                            uint8_t incomingSessionID, uint8_t outgoingSessionID, uint32_t windowSize,
                            uint32_t channelCount)
{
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

// ---------------------------------------------------------------------------
// States and events.

void rudpProtocolChangeState(RudpHost*, RudpPeer* peer, int state)
{
    if (state == RUDP_PEER_STATE_CONNECTED || state == RUDP_PEER_STATE_DISCONNECT_LATER) {
        rudpPeerOnConnect(peer);
    } else {
        rudpPeerOnDisconnect(peer);
    }
    peer->state = state;
}

static void queueForDispatch(RudpHost* host, RudpPeer* peer)
{
    if (!(peer->flags & RUDP_PEER_FLAG_NEEDS_DISPATCH)) {
        rudpListInsert(rudpListEnd(&host->dispatchQueue), &peer->dispatchList);
        peer->flags |= RUDP_PEER_FLAG_NEEDS_DISPATCH;
    }
}

void rudpProtocolDispatchState(RudpHost* host, RudpPeer* peer, int state)
{
    rudpProtocolChangeState(host, peer, state);
    queueForDispatch(host, peer);
}

static void notifyConnect(RudpHost* host, RudpPeer* peer, RudpEvent* event)
{
    host->recalculateBandwidthLimits = 1;
    if (event != nullptr) {
        rudpProtocolChangeState(host, peer, RUDP_PEER_STATE_CONNECTED);
        event->type = RUDP_EVENT_CONNECT;
        event->peer = peer;
        event->data = peer->eventData;
    } else {
        rudpProtocolDispatchState(host, peer,
                                  peer->state == RUDP_PEER_STATE_CONNECTING ? RUDP_PEER_STATE_CONNECTION_SUCCEEDED
                                                                            : RUDP_PEER_STATE_CONNECTION_PENDING);
    }
}

void rudpProtocolNotifyDisconnect(RudpHost* host, RudpPeer* peer, RudpEvent* event)
{
    if (peer->state >= RUDP_PEER_STATE_CONNECTION_PENDING) {
        host->recalculateBandwidthLimits = 1;
    }
    if (peer->state != RUDP_PEER_STATE_CONNECTING && peer->state < RUDP_PEER_STATE_CONNECTION_SUCCEEDED) {
        rudpPeerReset(peer);
    } else if (event != nullptr) {
        event->type = RUDP_EVENT_DISCONNECT;
        event->peer = peer;
        event->data = 0;
        rudpPeerReset(peer);
    } else {
        peer->eventData = 0;
        rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
    }
}

int rudpProtocolDispatchIncomingCommands(RudpHost* host, RudpEvent* event)
{
    while (!rudpListEmpty(&host->dispatchQueue)) {
        RudpPeer* peer = (RudpPeer*)rudpListRemove(rudpListBegin(&host->dispatchQueue));
        peer->flags &= ~RUDP_PEER_FLAG_NEEDS_DISPATCH;

        switch (peer->state) {
        case RUDP_PEER_STATE_CONNECTION_PENDING:
        case RUDP_PEER_STATE_CONNECTION_SUCCEEDED:
            rudpProtocolChangeState(host, peer, RUDP_PEER_STATE_CONNECTED);
            event->type = RUDP_EVENT_CONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            return 1;

        case RUDP_PEER_STATE_ZOMBIE:
            host->recalculateBandwidthLimits = 1;
            event->type = RUDP_EVENT_DISCONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            rudpPeerReset(peer);
            return 1;

        case RUDP_PEER_STATE_CONNECTED:
            if (rudpListEmpty(&peer->dispatchedCommands)) {
                continue;
            }
            event->packet = rudpPeerReceive(peer, &event->channelID);
            if (event->packet == nullptr) {
                continue;
            }
            event->type = RUDP_EVENT_RECEIVE;
            event->peer = peer;
            if (!rudpListEmpty(&peer->dispatchedCommands)) {
                queueForDispatch(host, peer);
            }
            return 1;

        default:
            break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reliable windows.

// The window of `sequenceNumber` counted from the channel's current incoming
// one (numbers below the current one belong to the next turn of the 16-bit
// space).
static uint32_t windowAhead(const RudpChannel* channel, uint16_t sequenceNumber, uint32_t* currentWindow)
{
    uint32_t window = sequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
    *currentWindow = channel->incomingReliableSequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
    if (sequenceNumber < channel->incomingReliableSequenceNumber) {
        window += RUDP_PEER_RELIABLE_WINDOWS;
    }
    return window;
}

// Whether the sequence number lies in the channel's current window or the
// next six.
static bool withinReceiveWindows(const RudpChannel* channel, uint16_t sequenceNumber)
{
    uint32_t currentWindow;
    uint32_t window = windowAhead(channel, sequenceNumber, &currentWindow);
    return window >= currentWindow && window < currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS - 1;
}

// ---------------------------------------------------------------------------
// Acknowledgements.

static void queueAcknowledgement(RudpPeer* peer, const RudpCommand* command, uint16_t sentTime)
{
    if (command->channelID < peer->channelCount) {
        uint32_t currentWindow;
        uint32_t window = windowAhead(&peer->channels[command->channelID], command->reliableSequenceNumber,
                                      &currentWindow);
        if (window >= currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS - 1 &&
            window <= currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS) {
            return;
        }
    }
    RudpAcknowledgement* acknowledgement = (RudpAcknowledgement*)rudpMalloc(sizeof(RudpAcknowledgement));
    if (acknowledgement == nullptr) {
        return;
    }
    peer->outgoingDataTotal += 8;
    acknowledgement->sentTime = sentTime;
    acknowledgement->command = *command;
    rudpListInsert(rudpListEnd(&peer->acknowledgements), &acknowledgement->acknowledgementList);
}

// Takes the acknowledged command out of the peer's queues: its command
// number, or RUDP_COMMAND_NONE when it was not found.
static uint8_t removeSentReliableCommand(RudpPeer* peer, uint16_t reliableSequenceNumber, uint8_t channelID)
{
    RudpOutgoingCommand* found = nullptr;
    bool wasSent = true;
    for (RudpListNode* node = rudpListBegin(&peer->sentReliableCommands);
         node != rudpListEnd(&peer->sentReliableCommands); node = node->next) {
        RudpOutgoingCommand* candidate = (RudpOutgoingCommand*)node;
        if (candidate->reliableSequenceNumber == reliableSequenceNumber &&
            candidate->command.channelID == channelID) {
            found = candidate;
            break;
        }
    }
    if (found == nullptr) {
        // A command sent before and put back for retransmission.
        RudpList* lists[2] = {&peer->outgoingCommands, &peer->outgoingSendReliableCommands};
        for (RudpList* list : lists) {
            for (RudpListNode* node = rudpListBegin(list); node != rudpListEnd(list) && found == nullptr;
                 node = node->next) {
                RudpOutgoingCommand* candidate = (RudpOutgoingCommand*)node;
                if ((candidate->command.command & RUDP_COMMAND_FLAG_ACKNOWLEDGE) &&
                    candidate->reliableSequenceNumber == reliableSequenceNumber &&
                    candidate->command.channelID == channelID) {
                    found = candidate;
                }
            }
        }
        if (found == nullptr || found->sendAttempts < 1) {
            return RUDP_COMMAND_NONE;
        }
        wasSent = false;
    }

    if (channelID < peer->channelCount) {
        RudpChannel* channel = &peer->channels[channelID];
        uint16_t window = reliableSequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
        if (channel->reliableWindows[window] > 0) {
            if (--channel->reliableWindows[window] == 0) {
                channel->usedReliableWindows &= (uint16_t)~(1u << window);
            }
        }
    }

    uint8_t commandNumber = found->command.command & RUDP_COMMAND_MASK;
    rudpListRemove(&found->outgoingCommandList);
    if (found->packet != nullptr) {
        if (wasSent) {
            peer->reliableDataInTransit -= found->fragmentLength;
        }
        rudpReleaseOutgoingPacket(found->packet, true);
    }
    rudpFree(found);

    if (!rudpListEmpty(&peer->sentReliableCommands)) {
        RudpOutgoingCommand* first = (RudpOutgoingCommand*)rudpListBegin(&peer->sentReliableCommands);
        peer->nextTimeout = first->sentTime + first->roundTripTimeout;
    }
    return commandNumber;
}

// ---------------------------------------------------------------------------
// Incoming commands.

enum QueueResult { QUEUE_RESULT_QUEUED, QUEUE_RESULT_DISCARDED, QUEUE_RESULT_ERROR };

static void dispatchIncomingUnreliableCommands(RudpPeer* peer, RudpChannel* channel,
                                               RudpIncomingCommand* queuedCommand);

static void moveToDispatched(RudpPeer* peer, RudpIncomingCommand* incomingCommand)
{
    rudpListRemove(&incomingCommand->incomingCommandList);
    rudpListInsert(rudpListEnd(&peer->dispatchedCommands), &incomingCommand->incomingCommandList);
    queueForDispatch(peer->host, peer);
}

static void dispatchIncomingReliableCommands(RudpPeer* peer, RudpChannel* channel,
                                             RudpIncomingCommand* queuedCommand)
{
    bool advanced = false;
    while (!rudpListEmpty(&channel->incomingReliableCommands)) {
        RudpIncomingCommand* incomingCommand =
            (RudpIncomingCommand*)rudpListBegin(&channel->incomingReliableCommands);
        if (incomingCommand->fragmentsRemaining > 0 ||
            incomingCommand->reliableSequenceNumber != (uint16_t)(channel->incomingReliableSequenceNumber + 1)) {
            break;
        }
        channel->incomingReliableSequenceNumber = incomingCommand->reliableSequenceNumber;
        if (incomingCommand->fragmentCount > 0) {
            channel->incomingReliableSequenceNumber += (uint16_t)(incomingCommand->fragmentCount - 1);
        }
        moveToDispatched(peer, incomingCommand);
        advanced = true;
    }
    if (!advanced) {
        return;
    }
    channel->incomingUnreliableSequenceNumber = 0;
    if (!rudpListEmpty(&channel->incomingUnreliableCommands)) {
        dispatchIncomingUnreliableCommands(peer, channel, queuedCommand);
    }
}

// Drops the commands before `stop`, except the one just queued (whose caller
// still fills it).
static void dropIncomingCommands(RudpPeer* peer, RudpList* list, RudpListNode* stop,
                                 RudpIncomingCommand* queuedCommand)
{
    RudpListNode* node = rudpListBegin(list);
    while (node != stop) {
        RudpListNode* next = node->next;
        if ((RudpIncomingCommand*)node != queuedCommand) {
            rudpListRemove(node);
            rudpPeerFreeIncomingCommand(peer, (RudpIncomingCommand*)node);
        }
        node = next;
    }
}

static void dispatchIncomingUnreliableCommands(RudpPeer* peer, RudpChannel* channel,
                                               RudpIncomingCommand* queuedCommand)
{
    RudpList* list = &channel->incomingUnreliableCommands;
    RudpListNode* node = rudpListBegin(list);
    while (node != rudpListEnd(list)) {
        RudpListNode* next = node->next;
        RudpIncomingCommand* incomingCommand = (RudpIncomingCommand*)node;
        if (incomingCommand->reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
            if (incomingCommand->fragmentsRemaining == 0) {
                // Incomplete commands left before this one are older and can
                // no longer be delivered.
                dropIncomingCommands(peer, list, node, queuedCommand);
                channel->incomingUnreliableSequenceNumber = incomingCommand->unreliableSequenceNumber;
                moveToDispatched(peer, incomingCommand);
            }
        } else if (withinReceiveWindows(channel, incomingCommand->reliableSequenceNumber)) {
            // It waits for its reliable predecessors.
            break;
        } else if (incomingCommand != queuedCommand) {
            rudpListRemove(node);
            rudpPeerFreeIncomingCommand(peer, incomingCommand);
        }
        node = next;
    }
}

// Incoming commands of a channel are kept sorted in the order their sequence
// numbers follow the channel's current one. Walks back from the newest: the
// node after which a command with this key belongs, and in *match the command
// that already holds the key (the unreliable number counts when asked).
static RudpListNode* findIncomingPosition(RudpList* list, const RudpChannel* channel, uint16_t reliableSequenceNumber,
                                          bool byUnreliable, uint16_t unreliableSequenceNumber,
                                          RudpIncomingCommand** match)
{
    *match = nullptr;
    bool ahead = reliableSequenceNumber >= channel->incomingReliableSequenceNumber;
    RudpListNode* node;
    for (node = rudpListEnd(list)->previous; node != rudpListEnd(list); node = node->previous) {
        RudpIncomingCommand* other = (RudpIncomingCommand*)node;
        bool otherAhead = other->reliableSequenceNumber >= channel->incomingReliableSequenceNumber;
        if (ahead) {
            if (!otherAhead) {
                continue;
            }
        } else if (otherAhead) {
            break;
        }
        if (other->reliableSequenceNumber < reliableSequenceNumber) {
            break;
        }
        if (other->reliableSequenceNumber > reliableSequenceNumber) {
            continue;
        }
        if (!byUnreliable || other->unreliableSequenceNumber == unreliableSequenceNumber) {
            *match = other;
            break;
        }
        if (other->unreliableSequenceNumber < unreliableSequenceNumber) {
            break;
        }
    }
    return node;
}

static QueueResult queueIncomingCommand(RudpPeer* peer, const RudpCommand* command, const uint8_t* data,
                                        size_t dataLength, uint32_t flags, uint32_t fragmentCount,
                                        RudpIncomingCommand** queued)
{
    RudpHost* host = peer->host;
    if (peer->state == RUDP_PEER_STATE_DISCONNECT_LATER) {
        return QUEUE_RESULT_DISCARDED;
    }

    uint8_t commandNumber = command->command & RUDP_COMMAND_MASK;
    uint16_t reliableSequenceNumber = 0;
    uint16_t unreliableSequenceNumber = 0;
    RudpListNode* position;

    if (commandNumber == RUDP_COMMAND_SEND_UNSEQUENCED) {
        // Delivered at once, in any order.
        position = rudpListEnd(&peer->dispatchedCommands);
    } else {
        RudpChannel* channel = &peer->channels[command->channelID];
        reliableSequenceNumber = command->reliableSequenceNumber;
        if (!withinReceiveWindows(channel, reliableSequenceNumber)) {
            return QUEUE_RESULT_DISCARDED;
        }

        RudpList* list;
        bool byUnreliable;
        if (commandNumber == RUDP_COMMAND_SEND_RELIABLE || commandNumber == RUDP_COMMAND_SEND_FRAGMENT) {
            if (reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
                return QUEUE_RESULT_DISCARDED;
            }
            list = &channel->incomingReliableCommands;
            byUnreliable = false;
        } else if (commandNumber == RUDP_COMMAND_SEND_UNRELIABLE ||
                   commandNumber == RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
            unreliableSequenceNumber = commandNumber == RUDP_COMMAND_SEND_UNRELIABLE
                                           ? command->sendUnreliable.unreliableSequenceNumber
                                           : command->sendFragment.startSequenceNumber;
            if (reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
                unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber) {
                return QUEUE_RESULT_DISCARDED;
            }
            list = &channel->incomingUnreliableCommands;
            byUnreliable = true;
        } else {
            return QUEUE_RESULT_DISCARDED;
        }
        RudpIncomingCommand* match;
        position = findIncomingPosition(list, channel, reliableSequenceNumber, byUnreliable, unreliableSequenceNumber,
                                        &match)
                       ->next;
        if (match != nullptr) {
            return QUEUE_RESULT_DISCARDED;
        }
    }

    if (peer->totalWaitingData >= host->maximumWaitingData) {
        return QUEUE_RESULT_ERROR;
    }
    RudpPacket* packet = rudpPacketCreate(data, dataLength, flags);
    if (packet == nullptr) {
        return QUEUE_RESULT_ERROR;
    }
    RudpIncomingCommand* incomingCommand = (RudpIncomingCommand*)rudpMalloc(sizeof(RudpIncomingCommand));
    if (incomingCommand == nullptr) {
        rudpPacketDestroy(packet);
        return QUEUE_RESULT_ERROR;
    }
    incomingCommand->reliableSequenceNumber = reliableSequenceNumber;
    incomingCommand->unreliableSequenceNumber = unreliableSequenceNumber;
    incomingCommand->command = *command;
    incomingCommand->fragmentCount = fragmentCount;
    incomingCommand->fragmentsRemaining = fragmentCount;
    incomingCommand->packet = packet;
    incomingCommand->fragments = nullptr;
    if (fragmentCount > 0) {
        size_t words = (fragmentCount + 31) / 32;
        incomingCommand->fragments = (uint32_t*)rudpMalloc(words * sizeof(uint32_t));
        if (incomingCommand->fragments == nullptr) {
            rudpFree(incomingCommand);
            rudpPacketDestroy(packet);
            return QUEUE_RESULT_ERROR;
        }
        memset(incomingCommand->fragments, 0, words * sizeof(uint32_t));
    }
    packet->referenceCount++;
    peer->totalWaitingData += packet->dataLength;

    rudpListInsert(position, &incomingCommand->incomingCommandList);
    *queued = incomingCommand;

    switch (commandNumber) {
    case RUDP_COMMAND_SEND_UNSEQUENCED:
        queueForDispatch(host, peer);
        break;
    case RUDP_COMMAND_SEND_RELIABLE:
    case RUDP_COMMAND_SEND_FRAGMENT:
        dispatchIncomingReliableCommands(peer, &peer->channels[command->channelID], incomingCommand);
        break;
    default:
        dispatchIncomingUnreliableCommands(peer, &peer->channels[command->channelID], incomingCommand);
        break;
    }
    return QUEUE_RESULT_QUEUED;
}

// ---------------------------------------------------------------------------
// Command handlers: 0 to go on with the datagram, -1 to stop processing it.

static bool acceptsData(const RudpPeer* peer, const RudpCommand* command)
{
    return command->channelID < peer->channelCount &&
           (peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECT_LATER);
}

// Takes `length` bytes of data following the command, when the datagram holds
// them and the host allows a message that long.
static bool takeData(RudpHost* host, const uint8_t** cursor, const uint8_t* end, size_t length,
                     const uint8_t** data)
{
    if (length > host->maximumPacketSize || length > (size_t)(end - *cursor)) {
        return false;
    }
    *data = *cursor;
    *cursor += length;
    return true;
}

static int handleSendReliable(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                              const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendReliable.dataLength, &data)) {
        return -1;
    }
    RudpIncomingCommand* queued;
    return queueIncomingCommand(peer, command, data, command->sendReliable.dataLength, RUDP_PACKET_FLAG_RELIABLE, 0,
                                &queued) == QUEUE_RESULT_ERROR
               ? -1
               : 0;
}

static int handleSendUnreliable(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                                const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendUnreliable.dataLength, &data)) {
        return -1;
    }
    RudpIncomingCommand* queued;
    return queueIncomingCommand(peer, command, data, command->sendUnreliable.dataLength, 0, 0, &queued) ==
                   QUEUE_RESULT_ERROR
               ? -1
               : 0;
}

static int handleSendUnsequenced(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                                 const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendUnsequenced.dataLength, &data)) {
        return -1;
    }

    uint32_t group = command->sendUnsequenced.unsequencedGroup;
    uint32_t index = group % RUDP_PEER_UNSEQUENCED_WINDOW_SIZE;
    if (group < peer->incomingUnsequencedGroup) {
        group += 0x10000;
    }
    if (group >= (uint32_t)peer->incomingUnsequencedGroup +
                     RUDP_PEER_FREE_UNSEQUENCED_WINDOWS * RUDP_PEER_UNSEQUENCED_WINDOW_SIZE) {
        return 0;
    }
    group &= 0xFFFF;
    if (group - index != peer->incomingUnsequencedGroup) {
        peer->incomingUnsequencedGroup = (uint16_t)(group - index);
        memset(peer->unsequencedWindow, 0, sizeof(peer->unsequencedWindow));
    } else if (peer->unsequencedWindow[index / 32] & (1u << (index % 32))) {
        return 0;
    }

    RudpIncomingCommand* queued;
    switch (queueIncomingCommand(peer, command, data, command->sendUnsequenced.dataLength,
                                 RUDP_PACKET_FLAG_UNSEQUENCED, 0, &queued)) {
    case QUEUE_RESULT_ERROR:
        return -1;
    case QUEUE_RESULT_QUEUED:
        peer->unsequencedWindow[index / 32] |= 1u << (index % 32);
        return 0;
    default:
        return 0;
    }
}

// Checks the fragment fields against each other and the host's limits.
static bool fragmentFieldsValid(const RudpHost* host, const RudpCommand* command)
{
    uint32_t fragmentLength = command->sendFragment.dataLength;
    uint32_t fragmentCount = command->sendFragment.fragmentCount;
    uint32_t fragmentNumber = command->sendFragment.fragmentNumber;
    uint32_t totalLength = command->sendFragment.totalLength;
    uint32_t fragmentOffset = command->sendFragment.fragmentOffset;
    return fragmentCount <= RUDP_PROTOCOL_MAXIMUM_FRAGMENT_COUNT && fragmentNumber < fragmentCount &&
           totalLength <= host->maximumPacketSize && totalLength >= fragmentCount && fragmentOffset < totalLength &&
           fragmentLength <= totalLength - fragmentOffset;
}

// Adds one fragment to the message being reassembled; true when it completed
// the message.
static bool addFragment(RudpIncomingCommand* startCommand, const RudpCommand* command, const uint8_t* data)
{
    uint32_t fragmentNumber = command->sendFragment.fragmentNumber;
    if (startCommand->fragments[fragmentNumber / 32] & (1u << (fragmentNumber % 32))) {
        return false;
    }
    startCommand->fragmentsRemaining--;
    startCommand->fragments[fragmentNumber / 32] |= 1u << (fragmentNumber % 32);

    // Cut at the message's end (the fields were checked, this only guards
    // the copy).
    size_t offset = command->sendFragment.fragmentOffset;
    size_t length = command->sendFragment.dataLength;
    RudpPacket* packet = startCommand->packet;
    if (offset >= packet->dataLength) {
        length = 0;
    } else if (length > packet->dataLength - offset) {
        length = packet->dataLength - offset;
    }
    if (length > 0) {
        memcpy(packet->data + offset, data, length);
    }
    return startCommand->fragmentsRemaining == 0;
}

static bool matchesStartCommand(const RudpIncomingCommand* startCommand, const RudpCommand* command,
                                uint8_t commandNumber)
{
    return (startCommand->command.command & RUDP_COMMAND_MASK) == commandNumber &&
           command->sendFragment.totalLength == startCommand->packet->dataLength &&
           command->sendFragment.fragmentCount == startCommand->fragmentCount;
}

// Send fragment and send unreliable fragment. Reliable fragments are placed
// by their start sequence number; unreliable ones by the reliable sequence
// number they follow and then their start sequence number.
static int handleSendFragment(RudpHost* host, RudpPeer* peer, const RudpCommand* command, const uint8_t** cursor,
                              const uint8_t* end)
{
    uint8_t commandNumber = command->command & RUDP_COMMAND_MASK;
    bool reliable = commandNumber == RUDP_COMMAND_SEND_FRAGMENT;
    const uint8_t* data;
    uint32_t fragmentLength = command->sendFragment.dataLength;
    if (!acceptsData(peer, command) || fragmentLength == 0 ||
        !takeData(host, cursor, end, fragmentLength, &data)) {
        return -1;
    }

    RudpChannel* channel = &peer->channels[command->channelID];
    uint16_t startSequenceNumber = command->sendFragment.startSequenceNumber;
    uint16_t reliableSequenceNumber = reliable ? startSequenceNumber : command->reliableSequenceNumber;
    if (!withinReceiveWindows(channel, reliableSequenceNumber)) {
        return 0;
    }
    if (!reliable && reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
        startSequenceNumber <= channel->incomingUnreliableSequenceNumber) {
        return 0;
    }
    if (!fragmentFieldsValid(host, command)) {
        return -1;
    }

    RudpIncomingCommand* startCommand;
    findIncomingPosition(reliable ? &channel->incomingReliableCommands : &channel->incomingUnreliableCommands, channel,
                         reliableSequenceNumber, !reliable, startSequenceNumber, &startCommand);
    if (startCommand != nullptr && !matchesStartCommand(startCommand, command, commandNumber)) {
        return -1;
    }
    if (startCommand == nullptr) {
        RudpCommand startHeader = *command;
        startHeader.reliableSequenceNumber = reliableSequenceNumber;
        switch (queueIncomingCommand(peer, &startHeader, nullptr, command->sendFragment.totalLength,
                                     reliable ? RUDP_PACKET_FLAG_RELIABLE : RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT,
                                     command->sendFragment.fragmentCount, &startCommand)) {
        case QUEUE_RESULT_ERROR:
            return -1;
        case QUEUE_RESULT_DISCARDED:
            return 0;
        default:
            break;
        }
    }

    if (addFragment(startCommand, command, data)) {
        if (reliable) {
            dispatchIncomingReliableCommands(peer, channel, nullptr);
        } else {
            dispatchIncomingUnreliableCommands(peer, channel, nullptr);
        }
    }
    return 0;
}

static int handlePing(RudpPeer* peer)
{
    return peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECT_LATER ? 0 : -1;
}

static int handleBandwidthLimit(RudpHost* host, RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state != RUDP_PEER_STATE_CONNECTED && peer->state != RUDP_PEER_STATE_DISCONNECT_LATER) {
        return -1;
    }
    if (peer->incomingBandwidth != 0) {
        host->bandwidthLimitedPeers--;
    }
    peer->incomingBandwidth = command->bandwidthLimit.incomingBandwidth;
    peer->outgoingBandwidth = command->bandwidthLimit.outgoingBandwidth;
    if (peer->incomingBandwidth != 0) {
        host->bandwidthLimitedPeers++;
    }

    // The window follows the smaller non-zero limit of what the other side
    // takes in and what this host sends out.
    uint32_t limit;
    if (peer->incomingBandwidth == 0 || host->outgoingBandwidth == 0) {
        limit = peer->incomingBandwidth > host->outgoingBandwidth ? peer->incomingBandwidth : host->outgoingBandwidth;
    } else {
        limit = peer->incomingBandwidth < host->outgoingBandwidth ? peer->incomingBandwidth : host->outgoingBandwidth;
    }
    peer->windowSize = rudpWindowSizeForBandwidth(limit);
    return 0;
}

static int handleThrottleConfigure(RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state != RUDP_PEER_STATE_CONNECTED && peer->state != RUDP_PEER_STATE_DISCONNECT_LATER) {
        return -1;
    }
    peer->packetThrottleInterval = command->throttleConfigure.packetThrottleInterval;
    peer->packetThrottleAcceleration = command->throttleConfigure.packetThrottleAcceleration;
    peer->packetThrottleDeceleration = command->throttleConfigure.packetThrottleDeceleration;
    return 0;
}

static int handleDisconnect(RudpHost* host, RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
        peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT) {
        return 0;
    }

    rudpPeerResetQueues(peer);
    if (peer->state == RUDP_PEER_STATE_CONNECTION_SUCCEEDED || peer->state == RUDP_PEER_STATE_DISCONNECTING ||
        peer->state == RUDP_PEER_STATE_CONNECTING) {
        rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
    } else if (peer->state != RUDP_PEER_STATE_CONNECTED && peer->state != RUDP_PEER_STATE_DISCONNECT_LATER) {
        if (peer->state == RUDP_PEER_STATE_CONNECTION_PENDING) {
            host->recalculateBandwidthLimits = 1;
        }
        rudpPeerReset(peer);
    } else if (command->command & RUDP_COMMAND_FLAG_ACKNOWLEDGE) {
        rudpProtocolChangeState(host, peer, RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT);
    } else {
        rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
    }

    if (peer->state != RUDP_PEER_STATE_DISCONNECTED) {
        peer->eventData = command->disconnect.data;
    }
    return 0;
}

uint32_t rudpWidenSentTime(uint32_t serviceTime, uint16_t sentTime)
{
    uint32_t widened = sentTime | (serviceTime & 0xFFFF0000u);
    if ((widened & 0x8000u) > (serviceTime & 0x8000u)) {
        widened -= 0x10000u;
    }
    return widened;
}

void rudpPeerUpdateRoundTripTime(RudpPeer* peer, uint32_t serviceTime, uint32_t sample)
{
    if (sample < 1) {
        sample = 1;
    }
    if (peer->lastReceiveTime > 0) {
        rudpPeerThrottle(peer, sample);
        // Smoothing with every step rounded up.
        peer->roundTripTimeVariance -= (peer->roundTripTimeVariance + 3) / 4;
        if (sample >= peer->roundTripTime) {
            uint32_t difference = sample - peer->roundTripTime;
            peer->roundTripTime += (difference + 7) / 8;
            peer->roundTripTimeVariance += (difference + 3) / 4;
        } else {
            uint32_t difference = peer->roundTripTime - sample;
            peer->roundTripTime -= (difference + 7) / 8;
            peer->roundTripTimeVariance += (difference + 3) / 4;
        }
    } else {
        peer->roundTripTime = sample;
        peer->roundTripTimeVariance = (sample + 1) / 2;
    }

    if (peer->roundTripTime < peer->lowestRoundTripTime) {
        peer->lowestRoundTripTime = peer->roundTripTime;
    }
    if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance) {
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
    }
    if (peer->packetThrottleEpoch == 0 ||
        rudpTimeDifference(serviceTime, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
        peer->lastRoundTripTime = peer->lowestRoundTripTime;
        peer->lowestRoundTripTime = peer->roundTripTime;
        peer->lastRoundTripTimeVariance =
            peer->highestRoundTripTimeVariance > 1 ? peer->highestRoundTripTimeVariance : 1;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
        peer->packetThrottleEpoch = serviceTime;
    }
}

static int handleAcknowledge(RudpHost* host, RudpEvent* event, RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE) {
        return 0;
    }

    uint32_t sentTime = rudpWidenSentTime(host->serviceTime, command->acknowledge.receivedSentTime);
    if (rudpTimeLess(host->serviceTime, sentTime)) {
        return 0;
    }
    rudpPeerUpdateRoundTripTime(peer, host->serviceTime, rudpTimeDifference(host->serviceTime, sentTime));

    peer->lastReceiveTime = host->serviceTime > 1 ? host->serviceTime : 1;
    peer->earliestTimeout = 0;

    uint8_t commandNumber =
        removeSentReliableCommand(peer, command->acknowledge.receivedReliableSequenceNumber, command->channelID);

    switch (peer->state) {
    case RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT:
        if (commandNumber != RUDP_COMMAND_VERIFY_CONNECT) {
            return -1;
        }
        notifyConnect(host, peer, event);
        break;
    case RUDP_PEER_STATE_DISCONNECTING:
        if (commandNumber != RUDP_COMMAND_DISCONNECT) {
            return -1;
        }
        rudpProtocolNotifyDisconnect(host, peer, event);
        break;
    case RUDP_PEER_STATE_DISCONNECT_LATER:
        if (!rudpPeerHasOutgoingCommands(peer)) {
            rudpPeerDisconnect(peer, peer->eventData);
        }
        break;
    default:
        break;
    }
    return 0;
}

static uint32_t clampMtu(uint32_t mtu)
{
    if (mtu < RUDP_PROTOCOL_MINIMUM_MTU) {
        return RUDP_PROTOCOL_MINIMUM_MTU;
    }
    return mtu > RUDP_PROTOCOL_MAXIMUM_MTU ? RUDP_PROTOCOL_MAXIMUM_MTU : mtu;
}

static uint32_t clampWindowSize(uint32_t windowSize)
{
    if (windowSize < RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE) {
        return RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
    }
    return windowSize > RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE ? RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE : windowSize;
}

static int handleVerifyConnect(RudpHost* host, RudpEvent* event, RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state != RUDP_PEER_STATE_CONNECTING) {
        return 0;
    }
    uint32_t channelCount = command->connect.channelCount;
    if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT ||
        command->connect.packetThrottleInterval != peer->packetThrottleInterval ||
        command->connect.packetThrottleAcceleration != peer->packetThrottleAcceleration ||
        command->connect.packetThrottleDeceleration != peer->packetThrottleDeceleration ||
        command->connect.connectID != peer->connectID) {
        peer->eventData = 0;
        rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
        return -1;
    }

    removeSentReliableCommand(peer, 1, RUDP_CONNECTION_CHANNEL);
    if (channelCount < peer->channelCount) {
        peer->channelCount = channelCount;
    }
    peer->outgoingPeerID = command->connect.outgoingPeerID;
    peer->incomingSessionID = command->connect.incomingSessionID;
    peer->outgoingSessionID = command->connect.outgoingSessionID;

    uint32_t mtu = clampMtu(command->connect.mtu);
    if (mtu < peer->mtu) {
        peer->mtu = mtu;
    }
    uint32_t windowSize = clampWindowSize(command->connect.windowSize);
    if (windowSize < peer->windowSize) {
        peer->windowSize = windowSize;
    }
    peer->incomingBandwidth = command->connect.incomingBandwidth;
    peer->outgoingBandwidth = command->connect.outgoingBandwidth;

    notifyConnect(host, peer, event);
    return 0;
}

// The session id that follows the one the other side proposes (or `fallback`
// when it proposes none), never equal to `avoid`.
static uint8_t nextSessionID(uint8_t received, uint8_t fallback, uint8_t avoid)
{
    uint8_t mask = RUDP_HEADER_SESSION_MASK >> RUDP_HEADER_SESSION_SHIFT;
    uint8_t sessionID = (uint8_t)(((received == 0xFF ? fallback : received) + 1) & mask);
    if (sessionID == avoid) {
        sessionID = (uint8_t)((sessionID + 1) & mask);
    }
    return sessionID;
}

static RudpPeer* handleConnect(RudpHost* host, const RudpCommand* command)
{
    uint32_t channelCount = command->connect.channelCount;
    if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT) {
        return nullptr;
    }

    RudpPeer* peer = nullptr;
    size_t duplicatePeers = 0;
    for (size_t i = 0; i < host->peerCount; i++) {
        RudpPeer* current = &host->peers[i];
        if (current->state == RUDP_PEER_STATE_DISCONNECTED) {
            if (peer == nullptr) {
                peer = current;
            }
        } else if (current->state != RUDP_PEER_STATE_CONNECTING &&
                   rudpAddressEqual(&current->address, &host->receivedAddress)) {
            if (current->connectID == command->connect.connectID) {
                return nullptr;
            }
            duplicatePeers++;
        }
    }
    if (peer == nullptr || duplicatePeers >= host->duplicatePeers) {
        return nullptr;
    }

    if (channelCount > host->channelLimit) {
        channelCount = (uint32_t)host->channelLimit;
    }
    if (!rudpPeerAllocateChannels(peer, channelCount)) {
        return nullptr;
    }
    peer->state = RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT;
    peer->connectID = command->connect.connectID;
    peer->address = host->receivedAddress;
    peer->localAddress = host->receivedLocalAddress;
    peer->outgoingPeerID = command->connect.outgoingPeerID;
    peer->incomingBandwidth = command->connect.incomingBandwidth;
    peer->outgoingBandwidth = command->connect.outgoingBandwidth;
    peer->packetThrottleInterval = command->connect.packetThrottleInterval;
    peer->packetThrottleAcceleration = command->connect.packetThrottleAcceleration;
    peer->packetThrottleDeceleration = command->connect.packetThrottleDeceleration;
    peer->eventData = command->connect.data;

    uint8_t incomingSessionID =
        nextSessionID(command->connect.incomingSessionID, peer->outgoingSessionID, peer->outgoingSessionID);
    peer->outgoingSessionID = incomingSessionID;
    uint8_t outgoingSessionID =
        nextSessionID(command->connect.outgoingSessionID, peer->incomingSessionID, peer->incomingSessionID);
    peer->incomingSessionID = outgoingSessionID;

    uint32_t mtu = clampMtu(command->connect.mtu);
    if (mtu < peer->mtu) {
        peer->mtu = mtu;
    }
    peer->windowSize = clampWindowSize(command->connect.windowSize);

    uint32_t windowSize = host->incomingBandwidth == 0 ? RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE
                                                       : (host->incomingBandwidth / RUDP_PEER_WINDOW_SIZE_SCALE) *
                                                             RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (windowSize > command->connect.windowSize) {
        windowSize = command->connect.windowSize;
    }

    RudpCommand verify;
    rudpFillConnectCommand(&verify, peer, RUDP_COMMAND_VERIFY_CONNECT, incomingSessionID, outgoingSessionID,
                           clampWindowSize(windowSize), channelCount);
    rudpPeerQueueOutgoingCommand(peer, &verify, nullptr, 0, 0);
    return peer;
}

// ---------------------------------------------------------------------------
// Received datagrams.

// The peer a datagram's header names, when it passes the peer id and session
// checks; null for "no peer" (0xFFF). *valid is false for a datagram to drop.
static RudpPeer* headerPeer(const RudpHost* host, uint16_t peerID, uint8_t sessionID, bool* valid)
{
    *valid = true;
    if (peerID == RUDP_PROTOCOL_MAXIMUM_PEER_ID) {
        return nullptr;
    }
    if (peerID >= host->peerCount) {
        *valid = false;
        return nullptr;
    }
    RudpPeer* peer = &host->peers[peerID];
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
        (peer->outgoingPeerID < RUDP_PROTOCOL_MAXIMUM_PEER_ID && sessionID != peer->incomingSessionID)) {
        *valid = false;
        return nullptr;
    }
    return peer;
}

bool rudpHostReceivedFromPeer(const RudpHost* host, const RudpPeer* peer)
{
    if (host->receivedDataLength < RUDP_HEADER_SIZE_WITHOUT_TIME) {
        return false;
    }
    uint16_t header = rudpRead16(host->receivedData);
    uint16_t peerID = header & ~(RUDP_HEADER_FLAG_MASK | RUDP_HEADER_SESSION_MASK);
    uint8_t sessionID = (uint8_t)((header & RUDP_HEADER_SESSION_MASK) >> RUDP_HEADER_SESSION_SHIFT);
    bool valid;
    return headerPeer(host, peerID, sessionID, &valid) == peer && peer != nullptr &&
           rudpAddressSameEndpoint(&host->receivedAddress, &peer->address);
}

int rudpProtocolHandleIncomingCommands(RudpHost* host, RudpEvent* event)
{
    const uint8_t* data = host->receivedData;
    size_t length = host->receivedDataLength;
    if (length < RUDP_HEADER_SIZE_WITHOUT_TIME) {
        return 0;
    }

    uint16_t header = rudpRead16(data);
    uint16_t flags = header & RUDP_HEADER_FLAG_MASK;
    uint8_t sessionID = (uint8_t)((header & RUDP_HEADER_SESSION_MASK) >> RUDP_HEADER_SESSION_SHIFT);
    uint16_t peerID = header & ~(RUDP_HEADER_FLAG_MASK | RUDP_HEADER_SESSION_MASK);
    size_t headerSize = (flags & RUDP_HEADER_FLAG_SENT_TIME) ? RUDP_HEADER_SIZE_WITH_TIME
                                                              : RUDP_HEADER_SIZE_WITHOUT_TIME;
    if (length < headerSize) {
        return 0;
    }

    bool valid;
    RudpPeer* peer = headerPeer(host, peerID, sessionID, &valid);
    if (!valid) {
        return 0;
    }
    if (flags & RUDP_HEADER_FLAG_COMPRESSED) {
        // No compressor is ever set.
        return 0;
    }

    if (peer != nullptr) {
        // The connection follows the other side to a new port of the same
        // address (NAT rebinding); datagrams from any other address are
        // dropped.
        if (!rudpAddressSameIp(&host->receivedAddress, &peer->address)) {
            host->foreignDatagramsDropped++;
            return 0;
        }
        peer->address = host->receivedAddress;
        peer->localAddress = host->receivedLocalAddress;
        peer->incomingDataTotal += (uint32_t)length;
    }

    const uint8_t* cursor = data + headerSize;
    const uint8_t* end = data + length;
    while (cursor < end) {
        RudpCommand command;
        size_t commandSize = rudpDecodeCommand(cursor, (size_t)(end - cursor), &command);
        if (commandSize == 0) {
            break;
        }
        cursor += commandSize;

        uint8_t commandNumber = command.command & RUDP_COMMAND_MASK;
        if (peer == nullptr && commandNumber != RUDP_COMMAND_CONNECT) {
            break;
        }

        int result = 0;
        switch (commandNumber) {
        case RUDP_COMMAND_ACKNOWLEDGE:
            result = handleAcknowledge(host, event, peer, &command);
            break;
        case RUDP_COMMAND_CONNECT:
            if (peer != nullptr) {
                result = -1;
                break;
            }
            peer = handleConnect(host, &command);
            result = peer == nullptr ? -1 : 0;
            break;
        case RUDP_COMMAND_VERIFY_CONNECT:
            result = handleVerifyConnect(host, event, peer, &command);
            break;
        case RUDP_COMMAND_DISCONNECT:
            result = handleDisconnect(host, peer, &command);
            break;
        case RUDP_COMMAND_PING:
            result = handlePing(peer);
            break;
        case RUDP_COMMAND_SEND_RELIABLE:
            result = handleSendReliable(host, peer, &command, &cursor, end);
            break;
        case RUDP_COMMAND_SEND_UNRELIABLE:
            result = handleSendUnreliable(host, peer, &command, &cursor, end);
            break;
        case RUDP_COMMAND_SEND_UNSEQUENCED:
            result = handleSendUnsequenced(host, peer, &command, &cursor, end);
            break;
        case RUDP_COMMAND_SEND_FRAGMENT:
        case RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            result = handleSendFragment(host, peer, &command, &cursor, end);
            break;
        case RUDP_COMMAND_BANDWIDTH_LIMIT:
            result = handleBandwidthLimit(host, peer, &command);
            break;
        case RUDP_COMMAND_THROTTLE_CONFIGURE:
            result = handleThrottleConfigure(peer, &command);
            break;
        default:
            result = -1;
            break;
        }
        if (result != 0) {
            break;
        }

        if (peer != nullptr && (command.command & RUDP_COMMAND_FLAG_ACKNOWLEDGE)) {
            if (!(flags & RUDP_HEADER_FLAG_SENT_TIME)) {
                break;
            }
            uint16_t sentTime = rudpRead16(data + 2);
            switch (peer->state) {
            case RUDP_PEER_STATE_DISCONNECTING:
            case RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT:
            case RUDP_PEER_STATE_DISCONNECTED:
            case RUDP_PEER_STATE_ZOMBIE:
                break;
            case RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                if (commandNumber == RUDP_COMMAND_DISCONNECT) {
                    queueAcknowledgement(peer, &command, sentTime);
                }
                break;
            default:
                queueAcknowledgement(peer, &command, sentTime);
                break;
            }
        }
    }

    return event != nullptr && event->type != RUDP_EVENT_NONE ? 1 : 0;
}
