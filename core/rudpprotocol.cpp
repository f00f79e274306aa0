// Receive side of the reliable-UDP transport: the processing of received
// datagrams, the command handlers and the dispatch of events. The commands'
// wire form is in rudpwire.cpp, the ordering of incoming commands in
// rudpincoming.cpp.

#include "core/rudpinternal.h"

#include <string.h>

// ---------------------------------------------------------------------------
// States and events.

void rudpProtocolChangeState(RudpHost*, RudpPeer* peer, int state)
{
    // The open or close hook runs before the new state is stored. That means the hooks still see
    // the peer's previous state in peer->state. Only CONNECTED and DISCONNECT_LATER count as
    // connected; every other target state takes the disconnect path.
    if (state == RUDP_PEER_STATE_CONNECTED || state == RUDP_PEER_STATE_DISCONNECT_LATER) {
        rudpPeerOnConnect(peer);
    } else {
        rudpPeerOnDisconnect(peer);
    }
    peer->state = state;
}

// The NEEDS_DISPATCH flag keeps a peer in the host's dispatch queue at most once, however many
// times it is queued. rudpProtocolDispatchIncomingCommands clears the flag when it takes the peer
// off the queue.
void rudpQueueForDispatch(RudpHost* host, RudpPeer* peer)
{
    if (!(peer->flags & RUDP_PEER_FLAG_NEEDS_DISPATCH)) {
        // Inserting before the list's end (its sentinel) appends, so peers are dispatched in the
        // order they were first queued.
        rudpListInsert(rudpListEnd(&host->dispatchQueue), &peer->dispatchList);
        peer->flags |= RUDP_PEER_FLAG_NEEDS_DISPATCH;
    }
}

// Changes the state now and leaves the user-visible event to a later call of
// rudpProtocolDispatchIncomingCommands. This is used wherever the caller has no event to fill.
void rudpProtocolDispatchState(RudpHost* host, RudpPeer* peer, int state)
{
    rudpProtocolChangeState(host, peer, state);
    rudpQueueForDispatch(host, peer);
}

// With an event to fill, the connect is reported at once and the peer becomes CONNECTED. Without
// one, the report is deferred: a peer that was CONNECTING (the local side started it) goes to
// CONNECTION_SUCCEEDED, any other goes to CONNECTION_PENDING, and dispatch later turns both into a
// CONNECT event. Either way a new connection changes the bandwidth split.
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

// A peer that was never reported as connecting is reset without an event: its state is ordered
// before CONNECTION_SUCCEEDED and is not CONNECTING. Otherwise the DISCONNECT is reported at once
// with data 0 when there is an event. Without an event, the peer is queued as ZOMBIE with its
// event data cleared, so dispatch reports 0 too.
void rudpProtocolNotifyDisconnect(RudpHost* host, RudpPeer* peer, RudpEvent* event)
{
    // Only peers from CONNECTION_PENDING onward took part in the bandwidth split, so only their
    // removal asks for a recalculation.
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

// Takes queued peers from the front until one of them yields an event, fills it and returns 1. It
// returns 0 once the queue is empty. The flag is cleared as soon as a peer is popped, so the peer
// can be queued again, both below and by later received datagrams.
int rudpProtocolDispatchIncomingCommands(RudpHost* host, RudpEvent* event)
{
    while (!rudpListEmpty(&host->dispatchQueue)) {
        RudpPeer* peer = (RudpPeer*)rudpListRemove(rudpListBegin(&host->dispatchQueue));
        peer->flags &= ~RUDP_PEER_FLAG_NEEDS_DISPATCH;

        switch (peer->state) {
        // Both deferred connect states end as CONNECTED here. The event carries the data the
        // connect command brought.
        case RUDP_PEER_STATE_CONNECTION_PENDING:
        case RUDP_PEER_STATE_CONNECTION_SUCCEEDED:
            rudpProtocolChangeState(host, peer, RUDP_PEER_STATE_CONNECTED);
            event->type = RUDP_EVENT_CONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            return 1;

        // The data is copied into the event before rudpPeerReset, which would otherwise clear it.
        // It holds the disconnect command's data or the 0 set by a local notify.
        case RUDP_PEER_STATE_ZOMBIE:
            host->recalculateBandwidthLimits = 1;
            event->type = RUDP_EVENT_DISCONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            rudpPeerReset(peer);
            return 1;

        // Delivers one packet per call. A peer with more ready packets goes back to the tail of
        // the queue, so several busy peers take turns instead of one draining first.
        case RUDP_PEER_STATE_CONNECTED:
            if (rudpListEmpty(&peer->dispatchedCommands)) {
                continue;
            }
            event->packet = rudpPeerReceive(peer, &event->channelID);
            // No packet came out, so the peer leaves the queue without an event and the loop moves
            // to the next peer.
            if (event->packet == nullptr) {
                continue;
            }
            event->type = RUDP_EVENT_RECEIVE;
            event->peer = peer;
            if (!rudpListEmpty(&peer->dispatchedCommands)) {
                rudpQueueForDispatch(host, peer);
            }
            return 1;

        // Peers in any other state are dropped from the queue without producing an event.
        default:
            break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Command handlers: 0 to go on with the datagram, -1 to stop processing it.

static bool acceptsData(const RudpPeer* peer, const RudpCommand* command)
{
    // Data is taken only on an existing channel and only while the connection is up or finishing
    // its sends before a disconnect.
    return command->channelID < peer->channelCount &&
           (peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECT_LATER);
}

// Takes `length` bytes of data following the command, when the datagram holds
// them and the host allows a message that long.
static bool takeData(RudpHost* host, const uint8_t** cursor, const uint8_t* end, size_t length,
                     const uint8_t** data)
{
    // The comparison against the bytes left uses a pointer difference that cannot be negative,
    // because the caller's cursor never passes end. For example, with 10 bytes left a 12-byte
    // payload fails. On success the cursor moves past the payload, so the datagram loop decodes
    // the next command after it.
    if (length > host->maximumPacketSize || length > (size_t)(end - *cursor)) {
        return false;
    }
    *data = *cursor;
    *cursor += length;
    return true;
}

// Returns -1 on a bad channel or state, a payload longer than the datagram or the host's limit, or
// a queueing error. A discarded command still returns 0 and the rest of the datagram goes on. The
// data pointer points into the host's receive buffer.
static int handleSendReliable(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                              const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendReliable.dataLength, &data)) {
        return -1;
    }
    RudpIncomingCommand* queued;
    // Reliable flag and fragment count 0: a whole message stored under its reliable sequence
    // number.
    return rudpQueueIncomingCommand(peer, command, data, command->sendReliable.dataLength, RUDP_PACKET_FLAG_RELIABLE, 0,
                                &queued) == RUDP_QUEUE_RESULT_ERROR
               ? -1
               : 0;
}

// Same checks as the reliable case; packet flags 0 mark an unreliable, sequenced message.
static int handleSendUnreliable(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                                const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendUnreliable.dataLength, &data)) {
        return -1;
    }
    RudpIncomingCommand* queued;
    return rudpQueueIncomingCommand(peer, command, data, command->sendUnreliable.dataLength, 0, 0, &queued) ==
                   RUDP_QUEUE_RESULT_ERROR
               ? -1
               : 0;
}

// Duplicates are filtered with a bitmap over a window of unsequenced groups, which starts at
// incomingUnsequencedGroup. Groups too far ahead and repeats are ignored with 0, so the rest of
// the datagram is still processed.
static int handleSendUnsequenced(RudpHost* host, RudpPeer* peer, const RudpCommand* command,
                                 const uint8_t** cursor, const uint8_t* end)
{
    const uint8_t* data;
    if (!acceptsData(peer, command) || !takeData(host, cursor, end, command->sendUnsequenced.dataLength, &data)) {
        return -1;
    }

    // Groups are 16-bit counters. One below the base has wrapped past 0xFFFF, so it is lifted by
    // 0x10000 to compare in order. For example, with base 0xFFC0 a group of 0x0010 becomes
    // 0x10010, which lies ahead of the base.
    uint32_t group = command->sendUnsequenced.unsequencedGroup;
    uint32_t index = group % RUDP_PEER_UNSEQUENCED_WINDOW_SIZE;
    if (group < peer->incomingUnsequencedGroup) {
        group += 0x10000;
    }
    // A group beyond the free windows ahead of the base is ignored rather than treated as an
    // error.
    if (group >= (uint32_t)peer->incomingUnsequencedGroup +
                     RUDP_PEER_FREE_UNSEQUENCED_WINDOWS * RUDP_PEER_UNSEQUENCED_WINDOW_SIZE) {
        return 0;
    }
    // group - index is the start of the window holding this group. A different start moves the
    // base there and clears the bitmap. From then on, only the new window's repeats are caught.
    group &= 0xFFFF;
    if (group - index != peer->incomingUnsequencedGroup) {
        peer->incomingUnsequencedGroup = (uint16_t)(group - index);
        memset(peer->unsequencedWindow, 0, sizeof(peer->unsequencedWindow));
    } else if (peer->unsequencedWindow[index / 32] & (1u << (index % 32))) {
        return 0;
    }

    RudpIncomingCommand* queued;
    switch (rudpQueueIncomingCommand(peer, command, data, command->sendUnsequenced.dataLength,
                                 RUDP_PACKET_FLAG_UNSEQUENCED, 0, &queued)) {
    case RUDP_QUEUE_RESULT_ERROR:
        return -1;
    // The bit is set only for a queued command. A discarded one can still be accepted if it
    // arrives again.
    case RUDP_QUEUE_RESULT_QUEUED:
        peer->unsequencedWindow[index / 32] |= 1u << (index % 32);
        return 0;
    default:
        return 0;
    }
}

// Checks the fragment fields against each other and the host's limits.
static bool fragmentFieldsValid(const RudpHost* host, const RudpCommand* command)
{
    // The && chain checks in order. fragmentOffset < totalLength is tested before totalLength -
    // fragmentOffset, so the subtraction cannot wrap. For example, total 100 and offset 90 accept
    // a length of up to 10 but not 11. totalLength >= fragmentCount requires at least one byte per
    // fragment.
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
    // The start command's bitmap has one bit per fragment number. A fragment already marked
    // returns false before fragmentsRemaining is touched, so a repeat cannot complete the message
    // early.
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
    // For example, with a 100-byte message, offset 95 and length 10, only 5 bytes are copied. An
    // offset at or past 100 copies nothing.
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
    // A fragment joins an existing reassembly only if the kind of command, the total length and
    // the fragment count all agree. The caller treats a mismatch as an error for the whole
    // datagram.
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
    // A fragment must carry data. An empty one stops the datagram like a truncated payload.
    if (!acceptsData(peer, command) || fragmentLength == 0 ||
        !takeData(host, cursor, end, fragmentLength, &data)) {
        return -1;
    }

    RudpChannel* channel = &peer->channels[command->channelID];
    uint16_t startSequenceNumber = command->sendFragment.startSequenceNumber;
    // A reliable fragment's start sequence number is its reliable sequence number. An unreliable
    // fragment is placed after the reliable sequence number in its header.
    uint16_t reliableSequenceNumber = reliable ? startSequenceNumber : command->reliableSequenceNumber;
    // Outside the receive windows the fragment is ignored with 0, so the datagram goes on.
    if (!rudpWithinReceiveWindows(channel, reliableSequenceNumber)) {
        return 0;
    }
    // An unreliable fragment whose message the channel has already passed under the current
    // reliable sequence number is stale.
    if (!reliable && reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
        startSequenceNumber <= channel->incomingUnreliableSequenceNumber) {
        return 0;
    }
    // The field checks come after the window checks, so a stale fragment with odd fields is only
    // ignored and does not stop the datagram.
    if (!fragmentFieldsValid(host, command)) {
        return -1;
    }

    RudpIncomingCommand* startCommand;
    // Finds the reassembly already queued for this message; startCommand stays null when none
    // exists.
    rudpFindIncomingPosition(reliable ? &channel->incomingReliableCommands : &channel->incomingUnreliableCommands, channel,
                         reliableSequenceNumber, !reliable, startSequenceNumber, &startCommand);
    if (startCommand != nullptr && !matchesStartCommand(startCommand, command, commandNumber)) {
        return -1;
    }
    // Whichever fragment of a message arrives first creates its start command, not only fragment
    // 0. The start command holds an empty packet of totalLength bytes that later fragments fill
    // in.
    if (startCommand == nullptr) {
        RudpCommand startHeader = *command;
        startHeader.reliableSequenceNumber = reliableSequenceNumber;
        switch (rudpQueueIncomingCommand(peer, &startHeader, nullptr, command->sendFragment.totalLength,
                                     reliable ? RUDP_PACKET_FLAG_RELIABLE : RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT,
                                     command->sendFragment.fragmentCount, &startCommand)) {
        case RUDP_QUEUE_RESULT_ERROR:
            return -1;
        case RUDP_QUEUE_RESULT_DISCARDED:
            return 0;
        default:
            break;
        }
    }

    // The last missing fragment makes the message ready, so the channel's ready commands are
    // passed on for dispatch right away.
    if (addFragment(startCommand, command, data)) {
        if (reliable) {
            rudpDispatchIncomingReliableCommands(peer, channel, nullptr);
        } else {
            rudpDispatchIncomingUnreliableCommands(peer, channel, nullptr);
        }
    }
    return 0;
}

static int handlePing(RudpPeer* peer)
{
    // A ping only needs its acknowledgement, which the datagram loop queues. Outside an open
    // connection it stops the datagram.
    return peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECT_LATER ? 0 : -1;
}

static int handleBandwidthLimit(RudpHost* host, RudpPeer* peer, const RudpCommand* command)
{
    if (peer->state != RUDP_PEER_STATE_CONNECTED && peer->state != RUDP_PEER_STATE_DISCONNECT_LATER) {
        return -1;
    }
    // bandwidthLimitedPeers counts peers with a non-zero incoming bandwidth. Removing the old
    // value before and adding the new one after keeps the count right for every change: zero to
    // non-zero, non-zero to zero, or between non-zero values.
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
    // Zero means unlimited. If one side is zero, the larger value picks the other side's limit, or
    // 0 when both are zero. For example, 0 and 56000 give 56000, while 20000 and 56000 give 20000.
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
    // The peer's values replace these settings as they stand, with no range check here.
    peer->packetThrottleInterval = command->throttleConfigure.packetThrottleInterval;
    peer->packetThrottleAcceleration = command->throttleConfigure.packetThrottleAcceleration;
    peer->packetThrottleDeceleration = command->throttleConfigure.packetThrottleDeceleration;
    return 0;
}

static int handleDisconnect(RudpHost* host, RudpPeer* peer, const RudpCommand* command)
{
    // Disconnects already being handled, or arriving for an unused slot, are ignored. Returning 0
    // lets the datagram go on.
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
        peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT) {
        return 0;
    }

    // The queues are cleared before any state change, so nothing more is sent or delivered on this
    // connection.
    rudpPeerResetQueues(peer);
    // Here the user is still owed a disconnect event, so the peer is queued as ZOMBIE for
    // dispatch.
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

    // The disconnect's data becomes the event's data, unless rudpPeerReset has already returned
    // the slot to DISCONNECTED.
    if (peer->state != RUDP_PEER_STATE_DISCONNECTED) {
        peer->eventData = command->disconnect.data;
    }
    return 0;
}

uint32_t rudpWidenSentTime(uint32_t serviceTime, uint16_t sentTime)
{
    // Takes the high 16 bits from the service time. If the echoed time has bit 15 set but the
    // service time does not, it came from the previous 65536 ms span. For example, service
    // 0x00020010 and sent 0xFFF0 give 0x0002FFF0, which becomes 0x0001FFF0, 32 ms earlier.
    uint32_t widened = sentTime | (serviceTime & 0xFFFF0000u);
    if ((widened & 0x8000u) > (serviceTime & 0x8000u)) {
        widened -= 0x10000u;
    }
    return widened;
}

void rudpPeerUpdateRoundTripTime(RudpPeer* peer, uint32_t serviceTime, uint32_t sample)
{
    // A zero-millisecond sample is raised to 1.
    if (sample < 1) {
        sample = 1;
    }
    // lastReceiveTime is 0 only before anything was received, so the first sample sets the
    // estimate outright, with the variance at half the sample.
    if (peer->lastReceiveTime > 0) {
        // The throttle sees the sample against the round-trip time before this update.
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

    // Lowest rtt and highest variance are tracked per throttle interval.
    if (peer->roundTripTime < peer->lowestRoundTripTime) {
        peer->lowestRoundTripTime = peer->roundTripTime;
    }
    if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance) {
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
    }
    // An epoch of 0 starts the first interval. At each interval's end, the tracked extremes become
    // the last values, tracking restarts from the current figures, and the reported variance is
    // kept at least 1.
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
    // Acknowledgements for a free or dying slot are ignored.
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE) {
        return 0;
    }

    uint32_t sentTime = rudpWidenSentTime(host->serviceTime, command->acknowledge.receivedSentTime);
    // An echoed time that widens to later than now is ignored, so the round-trip sample is never
    // negative.
    if (rudpTimeLess(host->serviceTime, sentTime)) {
        return 0;
    }
    rudpPeerUpdateRoundTripTime(peer, host->serviceTime, rudpTimeDifference(host->serviceTime, sentTime));

    // Kept at least 1, because 0 means nothing was ever received, and rudpPeerUpdateRoundTripTime
    // relies on that.
    peer->lastReceiveTime = host->serviceTime > 1 ? host->serviceTime : 1;
    peer->earliestTimeout = 0;

    // Removes the acknowledged command from the sent queue and returns its command number, which
    // drives the state changes below.
    uint8_t commandNumber =
        rudpRemoveSentReliableCommand(peer, command->acknowledge.receivedReliableSequenceNumber, command->channelID);

    switch (peer->state) {
    case RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT:
        // Only the acknowledgement of the verify-connect this side queued completes an incoming
        // connection. Any other command at this stage stops the datagram.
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
        // Once nothing is left to send, the deferred disconnect starts with the data saved for it.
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
    // Peer-supplied values are brought into the protocol's range before they are compared with
    // local settings.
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
    // A verify-connect outside CONNECTING, such as a repeat, is ignored with 0.
    if (peer->state != RUDP_PEER_STATE_CONNECTING) {
        return 0;
    }
    uint32_t channelCount = command->connect.channelCount;
    // The reply must fall within the channel range and echo the throttle settings and connect id
    // this side sent. A mismatch queues a ZOMBIE with data 0 and stops the datagram.
    if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT ||
        command->connect.packetThrottleInterval != peer->packetThrottleInterval ||
        command->connect.packetThrottleAcceleration != peer->packetThrottleAcceleration ||
        command->connect.packetThrottleDeceleration != peer->packetThrottleDeceleration ||
        command->connect.connectID != peer->connectID) {
        peer->eventData = 0;
        rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
        return -1;
    }

    // The connect command went out on the connection channel with reliable sequence number 1.
    // Removing it stops its resending, since the verify-connect answers it.
    rudpRemoveSentReliableCommand(peer, 1, RUDP_CONNECTION_CHANNEL);
    // Channel count, MTU and window size are only ever lowered to the peer's values.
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
    // 0xFF means the peer proposed no session id, so the local fallback is used. For example,
    // received 1 with avoid 2 gives 1+1 = 2, which equals avoid, so it moves on to 3; each step is
    // masked to the session field's width.
    uint8_t mask = RUDP_HEADER_SESSION_MASK >> RUDP_HEADER_SESSION_SHIFT;
    uint8_t sessionID = (uint8_t)(((received == 0xFF ? fallback : received) + 1) & mask);
    if (sessionID == avoid) {
        sessionID = (uint8_t)((sessionID + 1) & mask);
    }
    return sessionID;
}

static RudpPeer* handleConnect(RudpHost* host, const RudpCommand* command)
{
    // A connect with an out-of-range channel count is refused; the null return stops the datagram.
    uint32_t channelCount = command->connect.channelCount;
    if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT) {
        return nullptr;
    }

    RudpPeer* peer = nullptr;
    size_t duplicatePeers = 0;
    // One pass picks the first free slot and counts live peers at the same address and port. A
    // matching connect id there means a repeat of a connect already accepted, so it is refused.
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
    // Refused when no slot is free or the address already has the host's maximum of duplicate
    // peers.
    if (peer == nullptr || duplicatePeers >= host->duplicatePeers) {
        return nullptr;
    }

    if (channelCount > host->channelLimit) {
        channelCount = (uint32_t)host->channelLimit;
    }
    if (!rudpPeerAllocateChannels(peer, channelCount)) {
        return nullptr;
    }
    // Setting the state marks the slot as taken. The connection is reported only after the
    // verify-connect is acknowledged.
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

    // Session ids cross over: this side's outgoing id follows the peer's proposed incoming id, and
    // vice versa. Each avoids the id the slot used before.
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
    // The peer's window is taken as proposed and clamped. Only the MTU is kept to the lower of the
    // two sides.
    peer->windowSize = clampWindowSize(command->connect.windowSize);

    // The window offered back grows with the host's incoming bandwidth, or is the maximum when
    // that is unlimited (0). It is capped by what the peer proposed and clamped into range.
    uint32_t windowSize = host->incomingBandwidth == 0 ? RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE
                                                       : (host->incomingBandwidth / RUDP_PEER_WINDOW_SIZE_SCALE) *
                                                             RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (windowSize > command->connect.windowSize) {
        windowSize = command->connect.windowSize;
    }

    RudpCommand verify;
    rudpFillConnectCommand(&verify, peer, RUDP_COMMAND_VERIFY_CONNECT, incomingSessionID, outgoingSessionID,
                           clampWindowSize(windowSize), channelCount);
    // The verify-connect is queued reliably. Its acknowledgement arrives in handleAcknowledge,
    // which calls notifyConnect.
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
    // The peer id reserved for "no peer" is valid only for a connect. The caller refuses every
    // other command without a peer.
    if (peerID == RUDP_PROTOCOL_MAXIMUM_PEER_ID) {
        return nullptr;
    }
    if (peerID >= host->peerCount) {
        *valid = false;
        return nullptr;
    }
    RudpPeer* peer = &host->peers[peerID];
    // The session check applies only once the slot knows its outgoing peer id, that is, once the
    // id is below the reserved value.
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
        (peer->outgoingPeerID < RUDP_PROTOCOL_MAXIMUM_PEER_ID && sessionID != peer->incomingSessionID)) {
        *valid = false;
        return nullptr;
    }
    return peer;
}

// Unlike the main receive path, this requires the exact endpoint, port included. It also returns
// false when the datagram is too short for a header.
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

// Returns 1 when one of the handlers filled the event. With a null event every report is deferred
// to the dispatch queue.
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
    // The sent-time flag adds a 16-bit send time after the header word. Acknowledgements echo it,
    // and it is read below at offset 2.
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
        // The whole datagram, header included, counts toward the peer's incoming total.
        peer->incomingDataTotal += (uint32_t)length;
    }

    const uint8_t* cursor = data + headerSize;
    const uint8_t* end = data + length;
    while (cursor < end) {
        RudpCommand command;
        // A size of 0 means the rest does not decode as a command, so the remainder of the
        // datagram is dropped.
        size_t commandSize = rudpDecodeCommand(cursor, (size_t)(end - cursor), &command);
        if (commandSize == 0) {
            break;
        }
        cursor += commandSize;

        uint8_t commandNumber = command.command & RUDP_COMMAND_MASK;
        // Before a peer is known, only a connect may follow. After a connect, peer is set, so
        // later commands in the same datagram go to the new peer.
        if (peer == nullptr && commandNumber != RUDP_COMMAND_CONNECT) {
            break;
        }
        // A disconnect that asks for an acknowledgement in a datagram without
        // a sent time can never be acknowledged, and only the acknowledgement
        // completes it: acting on it would leave the connection dead without
        // telling the user, who would wait out their own time-out.
        if (commandNumber == RUDP_COMMAND_DISCONNECT && (command.command & RUDP_COMMAND_FLAG_ACKNOWLEDGE) &&
            !(flags & RUDP_HEADER_FLAG_SENT_TIME)) {
            break;
        }

        int result = 0;
        switch (commandNumber) {
        case RUDP_COMMAND_ACKNOWLEDGE:
            result = handleAcknowledge(host, event, peer, &command);
            break;
        case RUDP_COMMAND_CONNECT:
            // A connect addressed to an existing peer stops the datagram.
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
        // Any non-zero result ends the datagram. Commands already handled keep their effect.
        if (result != 0) {
            break;
        }

        // Commands that ask for an acknowledgement need the datagram's sent time to echo. Without
        // it, processing stops.
        if (peer != nullptr && (command.command & RUDP_COMMAND_FLAG_ACKNOWLEDGE)) {
            if (!(flags & RUDP_HEADER_FLAG_SENT_TIME)) {
                break;
            }
            uint16_t sentTime = rudpRead16(data + 2);
            // No acknowledgements are sent while disconnecting, while waiting for a connect
            // acknowledgement, or for a free or dying slot. While acknowledging a disconnect, only
            // the disconnect itself is acknowledged.
            switch (peer->state) {
            case RUDP_PEER_STATE_DISCONNECTING:
            case RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT:
            case RUDP_PEER_STATE_DISCONNECTED:
            case RUDP_PEER_STATE_ZOMBIE:
                break;
            case RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                if (commandNumber == RUDP_COMMAND_DISCONNECT) {
                    rudpQueueAcknowledgement(peer, &command, sentTime);
                }
                break;
            default:
                rudpQueueAcknowledgement(peer, &command, sentTime);
                break;
            }
        }
    }

    return event != nullptr && event->type != RUDP_EVENT_NONE ? 1 : 0;
}
