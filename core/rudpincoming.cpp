// Receive side of the reliable-UDP transport, incoming commands: the receive
// windows, the acknowledgements owed and taken, and the ordering and dispatch
// of the incoming commands of each channel.

#include "core/rudpinternal.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Reliable windows.

// The window of `sequenceNumber` counted from the channel's current incoming
// one (numbers below the current one belong to the next turn of the 16-bit
// space).
static uint32_t windowAhead(const RudpChannel* channel, uint16_t sequenceNumber, uint32_t* currentWindow)
{
    // Divides the 16-bit sequence space into windows; a number that compares below the channel's
    // current one has wrapped, so its window is pushed one full turn ahead. For example, with the
    // current number at 65530, a command numbered 3 gets the window of 3 plus the full window
    // count, which places it after the current window rather than before it.
    uint32_t window = sequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
    *currentWindow = channel->incomingReliableSequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
    if (sequenceNumber < channel->incomingReliableSequenceNumber) {
        window += RUDP_PEER_RELIABLE_WINDOWS;
    }
    return window;
}

// Whether the sequence number lies in the channel's current window or the
// next six.
bool rudpWithinReceiveWindows(const RudpChannel* channel, uint16_t sequenceNumber)
{
    uint32_t currentWindow;
    uint32_t window = windowAhead(channel, sequenceNumber, &currentWindow);
    // The upper bound excludes the last free windows, so numbers up to currentWindow +
    // RUDP_PEER_FREE_RELIABLE_WINDOWS - 2 are accepted and anything further ahead is refused.
    return window >= currentWindow && window < currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS - 1;
}

// ---------------------------------------------------------------------------
// Acknowledgements.

void rudpQueueAcknowledgement(RudpPeer* peer, const RudpCommand* command, uint16_t sentTime)
{
    // For a known channel, numbers falling in the two windows just past the accepted range get no
    // acknowledgement and stay outstanding on the sender's side. Commands whose channel is out of
    // range skip this check and are always acknowledged.
    if (command->channelID < peer->channelCount) {
        uint32_t currentWindow;
        uint32_t window = windowAhead(&peer->channels[command->channelID], command->reliableSequenceNumber,
                                      &currentWindow);
        if (window >= currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS - 1 &&
            window <= currentWindow + RUDP_PEER_FREE_RELIABLE_WINDOWS) {
            return;
        }
    }
    // A failed allocation drops the acknowledgement without any report.
    RudpAcknowledgement* acknowledgement = (RudpAcknowledgement*)rudpMalloc(sizeof(RudpAcknowledgement));
    if (acknowledgement == nullptr) {
        return;
    }
    // Counts 8 bytes toward the peer's outgoing total for each queued acknowledgement.
    peer->outgoingDataTotal += 8;
    acknowledgement->sentTime = sentTime;
    // The whole command is copied, so the acknowledgement can still name its channel and sequence
    // number after the caller's buffer is gone.
    acknowledgement->command = *command;
    // Appending keeps acknowledgements in the order their commands arrived.
    rudpListInsert(rudpListEnd(&peer->acknowledgements), &acknowledgement->acknowledgementList);
}

// Takes the acknowledged command out of the peer's queues: its command
// number, or RUDP_COMMAND_NONE when it was not found.
uint8_t rudpRemoveSentReliableCommand(RudpPeer* peer, uint16_t reliableSequenceNumber, uint8_t channelID)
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
    // The sent list holds no match, so commands sitting in the outgoing queues that ask for an
    // acknowledgement are searched next.
    if (found == nullptr) {
        // A command sent before and put back for retransmission.
        RudpList* lists[2] = {&peer->outgoingCommands, &peer->outgoingSendReliableCommands};
        for (RudpList* list : lists) {
            // The `found == nullptr` test also stops the second list's loop at once when the first
            // list already produced a match.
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
        // A queued command that was never sent cannot have been acknowledged, so it stays queued
        // and nothing is reported.
        if (found == nullptr || found->sendAttempts < 1) {
            return RUDP_COMMAND_NONE;
        }
        // The in-transit byte count below is only reduced for commands taken from the sent list.
        wasSent = false;
    }

    if (channelID < peer->channelCount) {
        RudpChannel* channel = &peer->channels[channelID];
        uint16_t window = reliableSequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
        // Each window keeps a count of its outstanding reliable commands. The `> 0` guard stops an
        // unsigned wrap, and the window's bit in `usedReliableWindows` is cleared only when its
        // count reaches zero.
        if (channel->reliableWindows[window] > 0) {
            if (--channel->reliableWindows[window] == 0) {
                channel->usedReliableWindows &= (uint16_t)~(1u << window);
            }
        }
    }

    // The command number is read before the command is freed, because it is the return value.
    uint8_t commandNumber = found->command.command & RUDP_COMMAND_MASK;
    rudpListRemove(&found->outgoingCommandList);
    if (found->packet != nullptr) {
        if (wasSent) {
            peer->reliableDataInTransit -= found->fragmentLength;
        }
        rudpReleaseOutgoingPacket(found->packet, true);
    }
    rudpFree(found);

    // The retransmission deadline follows the head of the sent list. When that list becomes empty,
    // `nextTimeout` keeps its old value.
    if (!rudpListEmpty(&peer->sentReliableCommands)) {
        RudpOutgoingCommand* first = (RudpOutgoingCommand*)rudpListBegin(&peer->sentReliableCommands);
        peer->nextTimeout = first->sentTime + first->roundTripTimeout;
    }
    return commandNumber;
}

// ---------------------------------------------------------------------------
// Incoming commands.

static void moveToDispatched(RudpPeer* peer, RudpIncomingCommand* incomingCommand)
{
    // Moves the command from its channel list to the peer's dispatched list, then puts the peer on
    // the host's dispatch queue.
    rudpListRemove(&incomingCommand->incomingCommandList);
    rudpListInsert(rudpListEnd(&peer->dispatchedCommands), &incomingCommand->incomingCommandList);
    rudpQueueForDispatch(peer->host, peer);
}

void rudpDispatchIncomingReliableCommands(RudpPeer* peer, RudpChannel* channel,
                                          RudpIncomingCommand* queuedCommand)
{
    bool advanced = false;
    // Delivers reliable commands strictly in order. The loop stops at the first gap or at a
    // fragmented command still missing pieces. The cast to uint16_t lets 65535 be followed by 0.
    while (!rudpListEmpty(&channel->incomingReliableCommands)) {
        RudpIncomingCommand* incomingCommand =
            (RudpIncomingCommand*)rudpListBegin(&channel->incomingReliableCommands);
        if (incomingCommand->fragmentsRemaining > 0 ||
            incomingCommand->reliableSequenceNumber != (uint16_t)(channel->incomingReliableSequenceNumber + 1)) {
            break;
        }
        channel->incomingReliableSequenceNumber = incomingCommand->reliableSequenceNumber;
        if (incomingCommand->fragmentCount > 0) {
            // A fragmented command uses one reliable number per fragment. For example, a command
            // at 10 with fragmentCount 3 moves the current number to 12, so the next command
            // delivered must be 13.
            channel->incomingReliableSequenceNumber += (uint16_t)(incomingCommand->fragmentCount - 1);
        }
        moveToDispatched(peer, incomingCommand);
        advanced = true;
    }
    if (!advanced) {
        return;
    }
    // Unreliable numbers count from zero again after each new reliable number. Unreliable commands
    // that were waiting for this reliable number may now be delivered.
    channel->incomingUnreliableSequenceNumber = 0;
    if (!rudpListEmpty(&channel->incomingUnreliableCommands)) {
        rudpDispatchIncomingUnreliableCommands(peer, channel, queuedCommand);
    }
}

// Drops the commands before `stop`, except the one just queued (whose caller
// still fills it).
static void dropIncomingCommands(RudpPeer* peer, RudpList* list, RudpListNode* stop,
                                 RudpIncomingCommand* queuedCommand)
{
    RudpListNode* node = rudpListBegin(list);
    // The loop walks from the list head up to, but not including, `stop`. `next` is saved before
    // the node is freed.
    while (node != stop) {
        RudpListNode* next = node->next;
        if ((RudpIncomingCommand*)node != queuedCommand) {
            rudpListRemove(node);
            rudpPeerFreeIncomingCommand(peer, (RudpIncomingCommand*)node);
        }
        node = next;
    }
}

void rudpDispatchIncomingUnreliableCommands(RudpPeer* peer, RudpChannel* channel,
                                            RudpIncomingCommand* queuedCommand)
{
    RudpList* list = &channel->incomingUnreliableCommands;
    RudpListNode* node = rudpListBegin(list);
    while (node != rudpListEnd(list)) {
        RudpListNode* next = node->next;
        RudpIncomingCommand* incomingCommand = (RudpIncomingCommand*)node;
        // Commands attached to the current reliable number are delivered once they are complete.
        // Incomplete ones are stepped over and stay in the list.
        if (incomingCommand->reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
            if (incomingCommand->fragmentsRemaining == 0) {
                // Incomplete commands left before this one are older and can
                // no longer be delivered.
                dropIncomingCommands(peer, list, node, queuedCommand);
                // Later copies with an unreliable number at or below this one are now refused by
                // `rudpQueueIncomingCommand`.
                channel->incomingUnreliableSequenceNumber = incomingCommand->unreliableSequenceNumber;
                moveToDispatched(peer, incomingCommand);
            }
        } else if (rudpWithinReceiveWindows(channel, incomingCommand->reliableSequenceNumber)) {
            // It waits for its reliable predecessors.
            break;
        } else if (incomingCommand != queuedCommand) {
            // The command's reliable number is outside the receive windows, so it is stale and is
            // freed. The command just queued is spared, because its caller still holds it.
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
RudpListNode* rudpFindIncomingPosition(RudpList* list, const RudpChannel* channel, uint16_t reliableSequenceNumber,
                                       bool byUnreliable, uint16_t unreliableSequenceNumber,
                                       RudpIncomingCommand** match)
{
    *match = nullptr;
    // The ordering puts entries that have not wrapped (at or above the current number) first, then
    // the wrapped ones. A key that has not wrapped therefore skips the wrapped entries at the
    // tail, and a wrapped key stops at the first entry that has not wrapped.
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
        // For example, with the current number at 65000 and the list [65010, 65020, 5], a new
        // 65015 skips 5, then passes 65020, then stops at 65010. It is inserted after 65010.
        if (other->reliableSequenceNumber < reliableSequenceNumber) {
            break;
        }
        if (other->reliableSequenceNumber > reliableSequenceNumber) {
            continue;
        }
        // When `byUnreliable` is false, a reliable number alone is the key, so an equal number
        // counts as a duplicate.
        if (!byUnreliable || other->unreliableSequenceNumber == unreliableSequenceNumber) {
            *match = other;
            break;
        }
        if (other->unreliableSequenceNumber < unreliableSequenceNumber) {
            break;
        }
    }
    // If the walk passes the head, it returns the sentinel, whose `next` is the head, so the new
    // command goes first.
    return node;
}

RudpQueueResult rudpQueueIncomingCommand(RudpPeer* peer, const RudpCommand* command, const uint8_t* data,
                                         size_t dataLength, uint32_t flags, uint32_t fragmentCount,
                                         RudpIncomingCommand** queued)
{
    RudpHost* host = peer->host;
    // Commands are refused while a disconnect is pending.
    if (peer->state == RUDP_PEER_STATE_DISCONNECT_LATER) {
        return RUDP_QUEUE_RESULT_DISCARDED;
    }

    uint8_t commandNumber = command->command & RUDP_COMMAND_MASK;
    uint16_t reliableSequenceNumber = 0;
    uint16_t unreliableSequenceNumber = 0;
    RudpListNode* position;

    // Unsequenced commands skip the channel lists and keep zero for both sequence numbers.
    if (commandNumber == RUDP_COMMAND_SEND_UNSEQUENCED) {
        // Delivered at once, in any order.
        position = rudpListEnd(&peer->dispatchedCommands);
    } else {
        RudpChannel* channel = &peer->channels[command->channelID];
        reliableSequenceNumber = command->reliableSequenceNumber;
        if (!rudpWithinReceiveWindows(channel, reliableSequenceNumber)) {
            return RUDP_QUEUE_RESULT_DISCARDED;
        }

        RudpList* list;
        bool byUnreliable;
        if (commandNumber == RUDP_COMMAND_SEND_RELIABLE || commandNumber == RUDP_COMMAND_SEND_FRAGMENT) {
            // A reliable number equal to the current one has already been delivered.
            if (reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
                return RUDP_QUEUE_RESULT_DISCARDED;
            }
            list = &channel->incomingReliableCommands;
            byUnreliable = false;
        } else if (commandNumber == RUDP_COMMAND_SEND_UNRELIABLE ||
                   commandNumber == RUDP_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
            unreliableSequenceNumber = commandNumber == RUDP_COMMAND_SEND_UNRELIABLE
                                           ? command->sendUnreliable.unreliableSequenceNumber
                                           : command->sendFragment.startSequenceNumber;
            // An unreliable fragment is keyed by its start sequence number. Commands at or below
            // the last delivered number for the current reliable number are refused as already
            // passed.
            if (reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
                unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber) {
                return RUDP_QUEUE_RESULT_DISCARDED;
            }
            list = &channel->incomingUnreliableCommands;
            byUnreliable = true;
        } else {
            return RUDP_QUEUE_RESULT_DISCARDED;
        }
        RudpIncomingCommand* match;
        position = rudpFindIncomingPosition(list, channel, reliableSequenceNumber, byUnreliable, unreliableSequenceNumber,
                                        &match)
                       ->next;
        // An exact duplicate is discarded.
        if (match != nullptr) {
            return RUDP_QUEUE_RESULT_DISCARDED;
        }
    }

    // The waiting-data limit is checked only after the duplicate checks, so a duplicate is
    // reported as discarded and not as an error.
    if (peer->totalWaitingData >= host->maximumWaitingData) {
        return RUDP_QUEUE_RESULT_ERROR;
    }
    RudpPacket* packet = rudpPacketCreate(data, dataLength, flags);
    if (packet == nullptr) {
        return RUDP_QUEUE_RESULT_ERROR;
    }
    RudpIncomingCommand* incomingCommand = (RudpIncomingCommand*)rudpMalloc(sizeof(RudpIncomingCommand));
    if (incomingCommand == nullptr) {
        rudpPacketDestroy(packet);
        return RUDP_QUEUE_RESULT_ERROR;
    }
    incomingCommand->reliableSequenceNumber = reliableSequenceNumber;
    incomingCommand->unreliableSequenceNumber = unreliableSequenceNumber;
    incomingCommand->command = *command;
    incomingCommand->fragmentCount = fragmentCount;
    // `fragmentsRemaining` starts at the full count, so a fragmented command blocks delivery until
    // every piece is recorded.
    incomingCommand->fragmentsRemaining = fragmentCount;
    incomingCommand->packet = packet;
    incomingCommand->fragments = nullptr;
    if (fragmentCount > 0) {
        // The bitmap holds one bit per fragment, rounded up to whole words. For example, 33
        // fragments need 2 words.
        size_t words = (fragmentCount + 31) / 32;
        incomingCommand->fragments = (uint32_t*)rudpMalloc(words * sizeof(uint32_t));
        if (incomingCommand->fragments == nullptr) {
            rudpFree(incomingCommand);
            rudpPacketDestroy(packet);
            return RUDP_QUEUE_RESULT_ERROR;
        }
        // All bits start at zero, meaning no fragment has been received yet.
        memset(incomingCommand->fragments, 0, words * sizeof(uint32_t));
    }
    // The incoming command holds its own reference to the packet.
    packet->referenceCount++;
    // The packet's length counts toward `totalWaitingData`, the total checked against
    // `maximumWaitingData` above.
    peer->totalWaitingData += packet->dataLength;

    // `*queued` is set before dispatching, so the caller still gets the pointer even when dispatch
    // moves the command to the dispatched list.
    rudpListInsert(position, &incomingCommand->incomingCommandList);
    *queued = incomingCommand;

    switch (commandNumber) {
    case RUDP_COMMAND_SEND_UNSEQUENCED:
        rudpQueueForDispatch(host, peer);
        break;
    case RUDP_COMMAND_SEND_RELIABLE:
    case RUDP_COMMAND_SEND_FRAGMENT:
        // The new command is passed as `queuedCommand`, which stops the drop paths from freeing it
        // while its caller may still be filling in fragments.
        rudpDispatchIncomingReliableCommands(peer, &peer->channels[command->channelID], incomingCommand);
        break;
    default:
        rudpDispatchIncomingUnreliableCommands(peer, &peer->channels[command->channelID], incomingCommand);
        break;
    }
    return RUDP_QUEUE_RESULT_QUEUED;
}
