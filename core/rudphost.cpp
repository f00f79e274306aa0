// Hosts of the reliable-UDP transport: creation and destruction, connecting,
// the send step that builds datagrams (acknowledgements first, then commands
// in queue order), retransmission and time-outs, the service loop and the
// bandwidth throttle.

#include "core/rudpinternal.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Creation and connecting.

RudpHost* rudpHostCreate(int family, const RudpAddress* bindAddress, size_t peerCount, size_t channelLimit,
                         uint32_t incomingBandwidth, uint32_t outgoingBandwidth)
{
    // The count is kept at or below 0xFFF, so every slot index given to incomingPeerID below stays
    // under 0xFFF, the value an outgoingPeerID holds while no id has been assigned.
    if (peerCount > RUDP_PROTOCOL_MAXIMUM_PEER_ID) {
        return nullptr;
    }
    RudpHost* host = (RudpHost*)rudpMalloc(sizeof(RudpHost));
    if (host == nullptr) {
        return nullptr;
    }
    // Zeroing the whole host starts every counter, epoch, hook and built-datagram field at zero,
    // so intercept is null and bandwidthThrottleEpoch is 0 until set.
    memset(host, 0, sizeof(*host));
    host->peers = (RudpPeer*)rudpMalloc(peerCount * sizeof(RudpPeer) + 1);
    if (host->peers == nullptr) {
        rudpFree(host);
        return nullptr;
    }
    memset(host->peers, 0, peerCount * sizeof(RudpPeer));

    // A failure in creating, binding or making the socket non-blocking undoes everything.
    // Non-blocking matters because receiving loops until rudpSocketReceive reports nothing
    // waiting, and waiting happens only in rudpSocketWait.
    host->socket = rudpSocketCreate(family, RUDP_SOCKET_TYPE_DATAGRAM);
    if (host->socket == INVALID_SOCKET || (bindAddress != nullptr && rudpSocketBind(host->socket, bindAddress) < 0) ||
        rudpSocketSetOption(host->socket, RUDP_SOCKOPT_NONBLOCK, 1) < 0) {
        rudpSocketDestroy(host->socket);
        rudpFree(host->peers);
        rudpFree(host);
        return nullptr;
    }
    // The buffer sizes are requested but their results are ignored, so a host is still created
    // when the system refuses them.
    rudpSocketSetOption(host->socket, RUDP_SOCKOPT_RCVBUF, RUDP_HOST_RECEIVE_BUFFER_SIZE);
    rudpSocketSetOption(host->socket, RUDP_SOCKOPT_SNDBUF, RUDP_HOST_SEND_BUFFER_SIZE);
    // The bound address is read back from the socket, which reports the port actually chosen when
    // the bind asked for port 0; when that read fails the requested address is kept. Without a
    // bind address the field stays zeroed, length 0 meaning unset.
    if (bindAddress != nullptr && rudpSocketGetAddress(host->socket, &host->address) < 0) {
        host->address = *bindAddress;
    }

    // The seed mixes the host's address with rudpRandomSeed and swaps its 16-bit halves, e.g.
    // 0x00012345 becomes 0x23450001.
    uint32_t seed = (uint32_t)(uintptr_t)host + rudpRandomSeed();
    host->randomSeed = (seed << 16) | (seed >> 16);
    // 0 and anything above 255 both mean 255; e.g. 300 gives 255, 8 stays 8.
    host->channelLimit = channelLimit == 0 || channelLimit > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT
                             ? RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT
                             : channelLimit;
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->mtu = RUDP_HOST_DEFAULT_MTU;
    host->peerCount = peerCount;
    host->maximumPacketSize = RUDP_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = RUDP_HOST_DEFAULT_MAXIMUM_WAITING_DATA;
    // The allowance starts at 4095, the largest peer count this function accepts.
    host->duplicatePeers = RUDP_PROTOCOL_MAXIMUM_PEER_ID;
    rudpListClear(&host->dispatchQueue);
    rudpListClear(&host->sentUnreliableCommands);

    // Each slot's lists are made empty sentinels before rudpPeerReset runs, so the reset sees
    // well-formed empty lists and not zeroed links; the session ids both start at 0xFF.
    for (size_t i = 0; i < peerCount; i++) {
        RudpPeer* peer = &host->peers[i];
        peer->host = host;
        peer->incomingPeerID = (uint16_t)i;
        peer->outgoingSessionID = 0xFF;
        peer->incomingSessionID = 0xFF;
        peer->data = nullptr;
        rudpListClear(&peer->acknowledgements);
        rudpListClear(&peer->sentReliableCommands);
        rudpListClear(&peer->outgoingSendReliableCommands);
        rudpListClear(&peer->outgoingCommands);
        rudpListClear(&peer->dispatchedCommands);
        rudpPeerReset(peer);
    }
    return host;
}

void rudpHostDestroy(RudpHost* host)
{
    if (host == nullptr) {
        return;
    }
    // The socket closes before the peers are reset; rudpPeerReset forgets a peer without telling
    // the other side, so nothing needs the socket afterwards.
    rudpSocketDestroy(host->socket);
    for (size_t i = 0; i < host->peerCount; i++) {
        rudpPeerReset(&host->peers[i]);
    }
    rudpFree(host->peers);
    rudpFree(host);
}

// Mulberry32 over the host's seed.
static uint32_t nextConnectID(RudpHost* host)
{
    // The seed is a counter advanced by a fixed odd step on every call, and the returned id is a
    // mix of the new counter value.
    uint32_t z = (host->randomSeed += 0x6D2B79F5u);
    z = (z ^ (z >> 15)) * (z | 1u);
    z ^= z + (z ^ (z >> 7)) * (z | 61u);
    return z ^ (z >> 14);
}

RudpPeer* rudpHostConnect(RudpHost* host, const RudpAddress* address, size_t channelCount, uint32_t data)
{
    // The count is clamped to 1..255, e.g. 0 becomes 1 and 300 becomes 255.
    if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT) {
        channelCount = RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT;
    } else if (channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT) {
        channelCount = RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    }

    RudpPeer* peer = nullptr;
    // The lowest-indexed DISCONNECTED slot is taken; null follows when every slot is busy or its
    // channels cannot be allocated.
    for (size_t i = 0; i < host->peerCount; i++) {
        if (host->peers[i].state == RUDP_PEER_STATE_DISCONNECTED) {
            peer = &host->peers[i];
            break;
        }
    }
    if (peer == nullptr || !rudpPeerAllocateChannels(peer, channelCount)) {
        return nullptr;
    }

    // localAddress is cleared so datagrams to this peer leave without a chosen source address
    // until one has been learnt.
    peer->state = RUDP_PEER_STATE_CONNECTING;
    peer->address = *address;
    memset(&peer->localAddress, 0, sizeof(peer->localAddress));
    peer->connectID = nextConnectID(host);
    peer->windowSize = rudpWindowSizeForBandwidth(host->outgoingBandwidth);

    RudpCommand command;
    // The connect command carries both session ids, the window size and the channel count, with
    // the user's data beside them. If queueing fails the slot is reset so it counts as free again.
    rudpFillConnectCommand(&command, peer, RUDP_COMMAND_CONNECT, peer->incomingSessionID, peer->outgoingSessionID,
                           peer->windowSize, (uint32_t)channelCount);
    command.connect.data = data;
    if (rudpPeerQueueOutgoingCommand(peer, &command, nullptr, 0, 0) == nullptr) {
        rudpPeerReset(peer);
        return nullptr;
    }
    return peer;
}

// ---------------------------------------------------------------------------
// Building datagrams.

static void startDatagram(RudpHost* host)
{
    // Buffer 0 is reserved for the header, which transmitDatagram writes last because the
    // sent-time flag is known only after commands are chosen. Sizes start at the larger header
    // with time, so room is always measured as if the time field were present.
    host->headerFlags = 0;
    host->commandCount = 0;
    host->bufferCount = 1;
    host->packetSize = RUDP_HEADER_SIZE_WITH_TIME;
    host->commandBytesUsed = RUDP_HEADER_SIZE_WITH_TIME;
}

static void appendCommand(RudpHost* host, const RudpCommand* command)
{
    // Each command is encoded into packetData[1] right after the previous one and gets its own
    // iovec. commandBytesUsed counts only those encoded bytes, while packetSize also counts
    // payload added by appendData.
    uint8_t* out = host->packetData[1] + host->commandBytesUsed;
    size_t size = rudpEncodeCommand(command, out);
    host->buffers[host->bufferCount].iov_base = out;
    host->buffers[host->bufferCount].iov_len = size;
    host->bufferCount++;
    host->commandBytesUsed += size;
    host->packetSize += size;
    host->commandCount++;
}

static void appendData(RudpHost* host, uint8_t* data, size_t length)
{
    // Empty payloads add no iovec, so they use up no buffer slot.
    if (length == 0) {
        return;
    }
    // The iovec points into the packet's own data, so the packet must stay alive until the
    // datagram has been sent.
    host->buffers[host->bufferCount].iov_base = data;
    host->buffers[host->bufferCount].iov_len = length;
    host->bufferCount++;
    host->packetSize += length;
}

static size_t roomLeft(const RudpHost* host, const RudpPeer* peer)
{
    // This is clamped at 0 once the datagram has reached the MTU; e.g. an MTU of 900 with 890
    // bytes built leaves 10.
    return peer->mtu > host->packetSize ? peer->mtu - host->packetSize : 0;
}

static void sendAcknowledgements(RudpHost* host, RudpPeer* peer)
{
    while (!rudpListEmpty(&peer->acknowledgements)) {
        // Building stops at 32 commands, a full buffer array or fewer than 8 bytes of room. The
        // CONTINUE_SENDING flag makes the send loop build another datagram for the remaining
        // acknowledgements.
        if (host->commandCount >= RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS ||
            host->bufferCount >= RUDP_HOST_BUFFER_MAXIMUM || roomLeft(host, peer) < 8) {
            peer->flags |= RUDP_PEER_FLAG_CONTINUE_SENDING;
            break;
        }
        RudpAcknowledgement* acknowledgement =
            (RudpAcknowledgement*)rudpListRemove(rudpListBegin(&peer->acknowledgements));

        RudpCommand command;
        memset(&command, 0, sizeof(command));
        command.command = RUDP_COMMAND_ACKNOWLEDGE;
        command.channelID = acknowledgement->command.channelID;
        command.reliableSequenceNumber = acknowledgement->command.reliableSequenceNumber;
        command.acknowledge.receivedReliableSequenceNumber = acknowledgement->command.reliableSequenceNumber;
        // Only the low 16 bits of the time are echoed, matching the 16-bit time field that
        // transmitDatagram writes into headers.
        command.acknowledge.receivedSentTime = (uint16_t)acknowledgement->sentTime;
        appendCommand(host, &command);

        // Once the acknowledgement of a disconnect is in the datagram the peer becomes a zombie.
        // The current datagram still goes out, but later passes of the send loop skip zombie
        // peers.
        if ((acknowledgement->command.command & RUDP_COMMAND_MASK) == RUDP_COMMAND_DISCONNECT) {
            rudpProtocolDispatchState(host, peer, RUDP_PEER_STATE_ZOMBIE);
        }
        rudpFree(acknowledgement);
    }
}

// The retransmission timeout before any loss: the round-trip time plus up to
// four variances (at most one more round-trip time), capped at a fifth of the
// time-out maximum.
static uint32_t baseRoundTripTimeout(const RudpPeer* peer)
{
    // Example: with an RTT of 500 and a variance of 50, the spread is min(200, 500) = 200, giving
    // 700. With a variance of 300 the spread is capped at 500, giving 1000. The default maximum of
    // 30000 caps the result at 6000, and a variance of 0 counts as 1.
    uint64_t variance = peer->roundTripTimeVariance > 1 ? peer->roundTripTimeVariance : 1;
    uint64_t spread = 4 * variance < peer->roundTripTime ? 4 * variance : peer->roundTripTime;
    uint64_t timeout = peer->roundTripTime + spread;
    uint64_t cap = peer->timeoutMaximum / 5;
    return (uint32_t)(timeout < cap ? timeout : cap);
}

// Whether 2^(attempts - 1) reached the time-out limit.
static bool attemptsReachLimit(uint16_t sendAttempts, uint32_t limit)
{
    // With no attempts, the limit is reached only when the limit itself is 0.
    if (sendAttempts == 0) {
        return limit == 0;
    }
    // For a limit of 32, 6 attempts give 2^5 = 32 and reach it, while 5 attempts give 16 and do
    // not. Attempts of 33 or more count as reached, which also keeps the shift below 64.
    return sendAttempts - 1 >= 32 || (1ull << (sendAttempts - 1)) >= limit;
}

// Examines the sent reliable commands whose retransmission time has come: 1
// when the connection timed out (the peer is notified as disconnected), else
// 0 with the lost commands put back at the front of their outgoing lists.
static int checkTimeouts(RudpHost* host, RudpPeer* peer, RudpEvent* event)
{
    // Both insertion points are the heads taken before any command moves. Each lost command
    // therefore goes before the old first entry, which keeps retransmissions in their sent order
    // and ahead of fresh commands.
    RudpListNode* insertPosition = rudpListBegin(&peer->outgoingCommands);
    RudpListNode* insertSendReliablePosition = rudpListBegin(&peer->outgoingSendReliableCommands);

    RudpListNode* node = rudpListBegin(&peer->sentReliableCommands);
    while (node != rudpListEnd(&peer->sentReliableCommands)) {
        RudpOutgoingCommand* outgoingCommand = (RudpOutgoingCommand*)node;
        // The next node is taken first because this node may be moved to another list below.
        node = node->next;
        // The walk continues past commands whose time has not yet come, since each command has its
        // own timeout.
        if (rudpTimeDifference(host->serviceTime, outgoingCommand->sentTime) < outgoingCommand->roundTripTimeout) {
            continue;
        }

        if (peer->earliestTimeout == 0 || rudpTimeLess(outgoingCommand->sentTime, peer->earliestTimeout)) {
            peer->earliestTimeout = outgoingCommand->sentTime;
        }
        if (peer->earliestTimeout != 0) {
            uint32_t waited = rudpTimeDifference(host->serviceTime, peer->earliestTimeout);
            // Example with the defaults: a command first sent at 0, now at 5200 with 6 attempts,
            // has waited at least 5000 and reached the limit, so the peer is disconnected. With 5
            // attempts it is retried until 30000.
            if (waited >= peer->timeoutMaximum ||
                (attemptsReachLimit(outgoingCommand->sendAttempts, peer->timeoutLimit) &&
                 waited >= peer->timeoutMinimum)) {
                rudpProtocolNotifyDisconnect(host, peer, event);
                return 1;
            }
        }

        // Each expiry counts as a loss for updatePacketLoss, and packetsSent counts the resend
        // again. Example: a base of 700 with 3 attempts gives 2100; 40 attempts under a limit of
        // 32 give 32 × 700 = 22400.
        peer->packetsLost++;
        // The timeout grows linearly with the attempts, up to the limit.
        uint64_t attempts = outgoingCommand->sendAttempts > 0 ? outgoingCommand->sendAttempts : 1;
        if (attempts > peer->timeoutLimit) {
            attempts = peer->timeoutLimit > 0 ? peer->timeoutLimit : 1;
        }
        uint64_t timeout = (uint64_t)baseRoundTripTimeout(peer) * attempts;
        outgoingCommand->roundTripTimeout = timeout > UINT32_MAX ? UINT32_MAX : (uint32_t)timeout;

        // Commands with data go back to outgoingSendReliableCommands and stop counting as bytes in
        // transit. Their sendAttempts stay above 0, so the window accounting in
        // checkOutgoingCommands is not repeated when they are resent.
        rudpListRemove(&outgoingCommand->outgoingCommandList);
        if (outgoingCommand->packet != nullptr) {
            peer->reliableDataInTransit -= outgoingCommand->fragmentLength;
            rudpListInsert(insertSendReliablePosition, &outgoingCommand->outgoingCommandList);
        } else {
            rudpListInsert(insertPosition, &outgoingCommand->outgoingCommandList);
        }
    }

    // The next deadline is taken from the head of the list, the command that was placed there
    // earliest.
    if (!rudpListEmpty(&peer->sentReliableCommands)) {
        RudpOutgoingCommand* first = (RudpOutgoingCommand*)rudpListBegin(&peer->sentReliableCommands);
        peer->nextTimeout = first->sentTime + first->roundTripTimeout;
    }
    return 0;
}

// The ten windows starting at `window`, counted round the sixteen.
static uint16_t windowsFrom(uint16_t window)
{
    // The span has ten low bits set (8 + 2), rotated left by `window` within 16 bits. Window 0
    // covers bits 0-9; window 10 covers bits 10-15 and 0-3.
    uint32_t span = (1u << (RUDP_PEER_FREE_RELIABLE_WINDOWS + 2)) - 1;
    return (uint16_t)((span << window) | (span >> (RUDP_PEER_RELIABLE_WINDOWS - window)));
}

// Drops an unreliable command that the throttle holds back, and the
// following commands of the same message.
static RudpListNode* dropThrottledMessage(RudpPeer* peer, RudpOutgoingCommand* outgoingCommand, RudpListNode* next)
{
    // A message's commands share both sequence numbers, so the run ends at the first command with
    // a different pair. The packets are released as not delivered. `next` must be the node after
    // the given command in outgoingCommands; the node returned is where the walk resumes.
    uint16_t reliableSequenceNumber = outgoingCommand->reliableSequenceNumber;
    uint16_t unreliableSequenceNumber = outgoingCommand->unreliableSequenceNumber;
    for (;;) {
        rudpListRemove(&outgoingCommand->outgoingCommandList);
        rudpReleaseOutgoingPacket(outgoingCommand->packet, false);
        rudpFree(outgoingCommand);
        if (next == rudpListEnd(&peer->outgoingCommands)) {
            return next;
        }
        outgoingCommand = (RudpOutgoingCommand*)next;
        if (outgoingCommand->reliableSequenceNumber != reliableSequenceNumber ||
            outgoingCommand->unreliableSequenceNumber != unreliableSequenceNumber) {
            return next;
        }
        next = next->next;
    }
}

// Adds the peer's outgoing commands to the datagram in queue order; true when
// no command asking for acknowledgement was added (a ping may go out).
static bool checkOutgoingCommands(RudpHost* host, RudpPeer* peer)
{
    bool canPing = true;
    RudpListNode* current = rudpListBegin(&peer->outgoingCommands);
    RudpListNode* currentSendReliable = rudpListBegin(&peer->outgoingSendReliableCommands);

    for (;;) {
        RudpOutgoingCommand* outgoingCommand;
        bool haveCommand = current != rudpListEnd(&peer->outgoingCommands);
        bool haveSendReliable = currentSendReliable != rudpListEnd(&peer->outgoingSendReliableCommands);
        // The two queues are merged by queueTime with the wrap rule, since it is a wrapping
        // counter. On a tie the command from outgoingCommands goes first.
        if (haveCommand &&
            !(haveSendReliable && rudpTimeLess(((RudpOutgoingCommand*)currentSendReliable)->queueTime,
                                               ((RudpOutgoingCommand*)current)->queueTime))) {
            outgoingCommand = (RudpOutgoingCommand*)current;
            current = current->next;
        } else if (haveSendReliable) {
            outgoingCommand = (RudpOutgoingCommand*)currentSendReliable;
            currentSendReliable = currentSendReliable->next;
        } else {
            break;
        }

        RudpChannel* channel = nullptr;
        uint16_t reliableWindow = outgoingCommand->reliableSequenceNumber / RUDP_PEER_RELIABLE_WINDOW_SIZE;
        bool acknowledged = outgoingCommand->command.command & RUDP_COMMAND_FLAG_ACKNOWLEDGE;
        if (acknowledged) {
            // Commands on channels beyond channelCount, such as those on the connection channel
            // 0xFF, get no channel and skip window accounting.
            if (outgoingCommand->command.channelID < peer->channelCount) {
                channel = &peer->channels[outgoingCommand->command.channelID];
            }
            // This applies only to the first send of a command opening a window (sequence a
            // multiple of 0x1000). Example: sequence 0x3000 opens window 3, which is held while
            // window 2 still has 0x1000 commands in flight or any of windows 3-12 is in use.
            // Setting the cursor to the end stops further data-carrying commands this round,
            // keeping them in order, while other commands still flow.
            if (channel != nullptr && outgoingCommand->sendAttempts < 1 &&
                outgoingCommand->reliableSequenceNumber % RUDP_PEER_RELIABLE_WINDOW_SIZE == 0 &&
                (channel->reliableWindows[(reliableWindow + RUDP_PEER_RELIABLE_WINDOWS - 1) %
                                          RUDP_PEER_RELIABLE_WINDOWS] >= RUDP_PEER_RELIABLE_WINDOW_SIZE ||
                 (channel->usedReliableWindows & windowsFrom(reliableWindow)))) {
                // The other side's windows are still busy.
                currentSendReliable = rudpListEnd(&peer->outgoingSendReliableCommands);
                continue;
            }
            if (outgoingCommand->packet != nullptr) {
                // The allowance is the throttle's share of the window but never under one MTU.
                // Example: a throttle of 16 and a window of 65536 allow 32768 bytes, so 32000
                // bytes in transit plus a 1000-byte fragment is held back.
                uint64_t windowSize = (uint64_t)peer->packetThrottle * peer->windowSize / RUDP_PEER_PACKET_THROTTLE_SCALE;
                uint64_t allowed = windowSize > peer->mtu ? windowSize : peer->mtu;
                if ((uint64_t)peer->reliableDataInTransit + outgoingCommand->fragmentLength > allowed) {
                    currentSendReliable = rudpListEnd(&peer->outgoingSendReliableCommands);
                    continue;
                }
            }
            canPing = false;
        }

        size_t commandSize = rudpCommandSize(outgoingCommand->command.command);
        size_t dataLength = outgoingCommand->packet != nullptr ? outgoingCommand->fragmentLength : 0;
        // A command that does not fit stays queued and the flag asks for another datagram. The +1
        // keeps a buffer slot free for the command's payload.
        if (host->commandCount >= RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS ||
            host->bufferCount + 1 >= RUDP_HOST_BUFFER_MAXIMUM || roomLeft(host, peer) < commandSize + dataLength) {
            peer->flags |= RUDP_PEER_FLAG_CONTINUE_SENDING;
            break;
        }

        if (acknowledged) {
            // The first send marks the window as used and counts the command in it.
            // Retransmissions keep the timeout that checkTimeouts set, and nextTimeout is set here
            // only when nothing else is in flight, so any earlier deadline is kept.
            if (channel != nullptr && outgoingCommand->sendAttempts < 1) {
                channel->usedReliableWindows |= (uint16_t)(1u << reliableWindow);
                channel->reliableWindows[reliableWindow]++;
            }
            outgoingCommand->sendAttempts++;
            if (outgoingCommand->roundTripTimeout == 0) {
                outgoingCommand->roundTripTimeout = baseRoundTripTimeout(peer);
            }
            if (rudpListEmpty(&peer->sentReliableCommands)) {
                peer->nextTimeout = host->serviceTime + outgoingCommand->roundTripTimeout;
            }
            rudpListRemove(&outgoingCommand->outgoingCommandList);
            // Appending at the tail keeps sentReliableCommands in send order, which checkTimeouts
            // and the nextTimeout update rely on.
            rudpListInsert(rudpListEnd(&peer->sentReliableCommands), &outgoingCommand->outgoingCommandList);
            outgoingCommand->sentTime = host->serviceTime;
            // The sent-time flag makes the header carry the 16-bit send time.
            host->headerFlags |= RUDP_HEADER_FLAG_SENT_TIME;
            peer->reliableDataInTransit += outgoingCommand->fragmentLength;
        } else {
            if (outgoingCommand->packet != nullptr && outgoingCommand->fragmentOffset == 0) {
                // The counter advances by 7 mod 32 at each message's first fragment, and the
                // message is dropped when the counter exceeds the throttle. Since 7 and 32 are
                // coprime the counter visits every value, so a throttle of 16 drops 15 of every 32
                // messages and a throttle of 32 drops none.
                peer->packetThrottleCounter += RUDP_PEER_PACKET_THROTTLE_COUNTER;
                peer->packetThrottleCounter %= RUDP_PEER_PACKET_THROTTLE_SCALE;
                if (peer->packetThrottleCounter > peer->packetThrottle) {
                    current = dropThrottledMessage(peer, outgoingCommand, current);
                    continue;
                }
            }
            // Unreliable commands with data are kept on the host list until the send, because
            // their iovec points into the packet. Those without data are freed at the end of this
            // step, after appendCommand has already copied them into packetData[1].
            rudpListRemove(&outgoingCommand->outgoingCommandList);
            if (outgoingCommand->packet != nullptr) {
                // Freed once the datagram is out.
                rudpListInsert(rudpListEnd(&host->sentUnreliableCommands), &outgoingCommand->outgoingCommandList);
            }
        }

        appendCommand(host, &outgoingCommand->command);
        peer->packetsSent++;
        if (outgoingCommand->packet != nullptr) {
            appendData(host, outgoingCommand->packet->data + outgoingCommand->fragmentOffset,
                       outgoingCommand->fragmentLength);
        } else if (!acknowledged) {
            rudpFree(outgoingCommand);
        }
    }
    return canPing;
}

static void removeSentUnreliableCommands(RudpHost* host, RudpPeer* peer)
{
    // Packets are released as delivered, right after the send attempt, whatever its result.
    while (!rudpListEmpty(&host->sentUnreliableCommands)) {
        RudpOutgoingCommand* outgoingCommand =
            (RudpOutgoingCommand*)rudpListRemove(rudpListBegin(&host->sentUnreliableCommands));
        rudpReleaseOutgoingPacket(outgoingCommand->packet, true);
        rudpFree(outgoingCommand);
    }
    // A DISCONNECT_LATER peer turns into a real disconnect once nothing remains queued.
    if (peer->state == RUDP_PEER_STATE_DISCONNECT_LATER && !rudpPeerHasOutgoingCommands(peer)) {
        rudpPeerDisconnect(peer, peer->eventData);
    }
}

static void updatePacketLoss(RudpHost* host, RudpPeer* peer)
{
    // The first call only starts the epoch; afterwards the loss is updated every 10 s when
    // something was sent.
    if (peer->packetLossEpoch == 0) {
        peer->packetLossEpoch = host->serviceTime;
        return;
    }
    if (rudpTimeDifference(host->serviceTime, peer->packetLossEpoch) < RUDP_PEER_PACKET_LOSS_INTERVAL ||
        peer->packetsSent == 0) {
        return;
    }
    // Example: 5 lost of 100 sent gives 3276 (scaled by 65536). From a previous loss of 0 and a
    // variance of 0, the variance becomes 3276/4 = 819 and the loss becomes 3276/8 = 409, a 1/8
    // step toward the new sample.
    uint64_t loss = (uint64_t)peer->packetsLost * RUDP_PEER_PACKET_LOSS_SCALE / peer->packetsSent;
    uint64_t difference = loss > peer->packetLoss ? loss - peer->packetLoss : peer->packetLoss - loss;
    peer->packetLossVariance = (uint32_t)(((uint64_t)peer->packetLossVariance * 3 + difference) / 4);
    peer->packetLoss = (uint32_t)((loss + 7 * (uint64_t)peer->packetLoss) / 8);
    peer->packetLossEpoch = host->serviceTime;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
}

// Sends the built datagram to the peer: the byte count, or -1.
static int transmitDatagram(RudpHost* host, RudpPeer* peer)
{
    // Session bits are added only once the other side has assigned an id below 0xFFF.
    uint16_t peerHeader = (uint16_t)(peer->outgoingPeerID | host->headerFlags);
    if (peer->outgoingPeerID < RUDP_PROTOCOL_MAXIMUM_PEER_ID) {
        peerHeader |= (uint16_t)((peer->outgoingSessionID << RUDP_HEADER_SESSION_SHIFT) & RUDP_HEADER_SESSION_MASK);
    }
    uint8_t* header = host->packetData[1];
    // With the sent-time flag the peer header and the low 16 bits of the service time fill the
    // header. Without it only the peer header is written, at offset 2, and buffer 0 starts there,
    // leaving out the time field.
    if (host->headerFlags & RUDP_HEADER_FLAG_SENT_TIME) {
        rudpWrite16(header, peerHeader);
        rudpWrite16(header + 2, (uint16_t)host->serviceTime);
        host->buffers[0].iov_base = header;
        host->buffers[0].iov_len = RUDP_HEADER_SIZE_WITH_TIME;
    } else {
        rudpWrite16(header + 2, peerHeader);
        host->buffers[0].iov_base = header + 2;
        host->buffers[0].iov_len = RUDP_HEADER_SIZE_WITHOUT_TIME;
    }

    peer->lastSendTime = host->serviceTime;
    // This switches QoS off for the whole socket, so every peer is affected. The equality makes it
    // happen when a connecting peer's loss count reaches exactly 3.
    if ((peer->state == RUDP_PEER_STATE_CONNECTING || peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) &&
        peer->packetsLost == 3) {
        // The network may be dropping marked datagrams: go on without QoS.
        rudpSocketSetOption(host->socket, RUDP_SOCKOPT_QOS, 0);
    }
    // A source address is passed only after one has been learnt for the peer.
    int sent = rudpSocketSend(host->socket, &peer->address, peer->localAddress.length > 0 ? &peer->localAddress : nullptr,
                              host->buffers, host->bufferCount);
    // The unreliable packets are released before the result is checked, so they are freed even
    // when the send failed.
    removeSentUnreliableCommands(host, peer);
    if (sent < 0) {
        return -1;
    }
    host->totalSentData += (uint32_t)sent;
    host->totalSentPackets++;
    return sent;
}

int rudpProtocolSendOutgoingCommands(RudpHost* host, RudpEvent* event, bool checkForTimeouts)
{
    // Pass 0 visits every live peer; later passes visit only peers whose datagram filled up. A
    // peer with a large backlog thus sends several datagrams per call, and the loop ends after a
    // pass that sets no flag.
    for (int pass = 0;; pass++) {
        bool continueSending = false;
        for (size_t i = 0; i < host->peerCount; i++) {
            RudpPeer* peer = &host->peers[i];
            if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
                (pass > 0 && !(peer->flags & RUDP_PEER_FLAG_CONTINUE_SENDING))) {
                continue;
            }
            // The flag is cleared before building so it reflects only this datagram.
            peer->flags &= ~RUDP_PEER_FLAG_CONTINUE_SENDING;
            startDatagram(host);

            if (!rudpListEmpty(&peer->acknowledgements)) {
                sendAcknowledgements(host, peer);
            }
            // Time-outs are checked only when asked for (flush does not ask), when something is in
            // flight and its deadline has come. A disconnect returns 1 only when an event was
            // stored; otherwise this peer is skipped for the rest of the pass.
            if (checkForTimeouts && !rudpListEmpty(&peer->sentReliableCommands) &&
                rudpTimeGreaterEqual(host->serviceTime, peer->nextTimeout) && checkTimeouts(host, peer, event) == 1) {
                if (event != nullptr && event->type != RUDP_EVENT_NONE) {
                    return 1;
                }
                continue;
            }

            bool nothingQueued =
                rudpListEmpty(&peer->outgoingCommands) && rudpListEmpty(&peer->outgoingSendReliableCommands);
            // A ping goes out only when no acknowledged command was added, nothing is in flight,
            // nothing has been received for pingInterval and the ping fits. Short-circuiting skips
            // checkOutgoingCommands when both queues are empty. The second call puts the queued
            // ping into this same datagram.
            if ((nothingQueued || checkOutgoingCommands(host, peer)) && rudpListEmpty(&peer->sentReliableCommands) &&
                rudpTimeDifference(host->serviceTime, peer->lastReceiveTime) >= peer->pingInterval &&
                roomLeft(host, peer) >= rudpCommandSize(RUDP_COMMAND_PING)) {
                rudpPeerPing(peer);
                checkOutgoingCommands(host, peer);
            }

            // With no commands added no datagram is sent, and the packet-loss update happens only
            // for peers that transmit.
            if (host->commandCount == 0) {
                continue;
            }
            updatePacketLoss(host, peer);
            // A socket error ends the whole call, and the remaining peers are not served.
            if (transmitDatagram(host, peer) < 0) {
                return -1;
            }
            if (peer->flags & RUDP_PEER_FLAG_CONTINUE_SENDING) {
                continueSending = true;
            }
        }
        if (!continueSending) {
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Service loop.

static int receiveIncomingCommands(RudpHost* host, RudpEvent* event)
{
    // At most 256 datagrams are taken per call, so the send step and time-outs get a turn even
    // under steady traffic. Datagrams too large for the buffer (-2) are skipped but still count
    // toward the 256.
    for (int i = 0; i < 256; i++) {
        struct iovec buffer;
        buffer.iov_base = host->packetData[0];
        buffer.iov_len = sizeof(host->packetData[0]);
        int received =
            rudpSocketReceive(host->socket, &host->receivedAddress, &host->receivedLocalAddress, &buffer, 1);
        if (received == -2) {
            continue;
        }
        if (received < 0) {
            return -1;
        }
        if (received == 0) {
            return 0;
        }

        // receivedData points into packetData[0], which the next receive overwrites, so each
        // datagram is fully handled before the loop continues.
        host->receivedData = host->packetData[0];
        host->receivedDataLength = (size_t)received;
        host->totalReceivedData += (uint32_t)received;
        host->totalReceivedPackets++;

        // The hook sees each datagram before protocol handling. When it handles a datagram without
        // producing an event, the loop goes on to the next one.
        if (host->intercept != nullptr) {
            int intercepted = host->intercept(host, event);
            if (intercepted == 1) {
                if (event != nullptr && event->type != RUDP_EVENT_NONE) {
                    return 1;
                }
                continue;
            }
            if (intercepted == -1) {
                return -1;
            }
        }
        if (rudpProtocolHandleIncomingCommands(host, event) == 1) {
            return 1;
        }
    }
    return 0;
}

// How long the service may sleep: until the deadline, but never past a
// peer's retransmission deadline or, for a connected peer with nothing in
// flight, the moment its ping is due. (While a reliable command is in flight
// no ping goes out, so only its retransmission deadline counts then.)
static uint32_t serviceWait(RudpHost* host, uint32_t deadline)
{
    uint32_t now = host->serviceTime;
    uint32_t wait = rudpTimeDifference(deadline, now);
    for (size_t i = 0; i < host->peerCount && wait > 0; i++) {
        RudpPeer* peer = &host->peers[i];
        if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE) {
            continue;
        }
        if (!rudpListEmpty(&peer->sentReliableCommands)) {
            if (rudpTimeGreater(peer->nextTimeout, now)) {
                // The +1 means that, with nextTimeout 30 ms away and the deadline 100 ms away, the
                // wait becomes 31. Deadlines already past do not shorten the wait, since the send
                // step has already dealt with them.
                uint32_t untilTimeout = peer->nextTimeout - now + 1;
                wait = untilTimeout < wait ? untilTimeout : wait;
            }
            continue;
        }
        if (peer->state != RUDP_PEER_STATE_CONNECTED) {
            continue;
        }
        // idle is the shorter of the two gaps, i.e. the time since the latest activity. Example: a
        // ping interval of 500, a send 200 ms ago and a receive 450 ms ago give an idle time of
        // 200 and a wait of at most 300.
        if (peer->lastSendTime != 0 && peer->lastReceiveTime != 0) {
            uint32_t sinceSend = rudpTimeDifference(now, peer->lastSendTime);
            uint32_t sinceReceive = rudpTimeDifference(now, peer->lastReceiveTime);
            uint32_t idle = sinceSend < sinceReceive ? sinceSend : sinceReceive;
            if (idle >= peer->pingInterval) {
                wait = 0;
            } else if (peer->pingInterval - idle < wait) {
                wait = peer->pingInterval - idle;
            }
        } else if (peer->pingInterval < wait) {
            wait = peer->pingInterval;
        }
    }
    return wait;
}

int rudpHostService(RudpHost* host, RudpEvent* event, uint32_t timeoutMs)
{
    // Events already queued are handed out first, without touching the socket.
    if (event != nullptr) {
        memset(event, 0, sizeof(*event));
        event->type = RUDP_EVENT_NONE;
        if (rudpProtocolDispatchIncomingCommands(host, event) == 1) {
            return 1;
        }
    }

    host->serviceTime = rudpTimeGet();
    // A timeoutMs of 0 makes the deadline equal to now, so one round of send, receive, send and
    // dispatch runs before 0 is returned.
    uint32_t deadline = host->serviceTime + timeoutMs;
    for (;;) {
        if (rudpTimeDifference(host->serviceTime, host->bandwidthThrottleEpoch) >=
            RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL) {
            rudpHostBandwidthThrottle(host);
        }

        // Sending before receiving gets queued commands out at once. Sending again after receiving
        // acknowledges what just arrived without waiting for the next call.
        int result = rudpProtocolSendOutgoingCommands(host, event, true);
        if (result != 0) {
            return result;
        }
        result = receiveIncomingCommands(host, event);
        if (result != 0) {
            return result;
        }
        result = rudpProtocolSendOutgoingCommands(host, event, true);
        if (result != 0) {
            return result;
        }
        if (event != nullptr && rudpProtocolDispatchIncomingCommands(host, event) == 1) {
            return 1;
        }

        if (rudpTimeGreaterEqual(host->serviceTime, deadline)) {
            return 0;
        }
        uint32_t wait = serviceWait(host, deadline);
        if (wait > 0) {
            uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
            if (rudpSocketWait(host->socket, &condition, wait) != 0) {
                return -1;
            }
        }
        // The time is refreshed even when no wait happened, so time-out checks in the next round
        // see the current time.
        host->serviceTime = rudpTimeGet();
    }
}

void rudpHostFlush(RudpHost* host)
{
    host->serviceTime = rudpTimeGet();
    // No time-outs are checked and no event can be stored. The send result is ignored.
    rudpProtocolSendOutgoingCommands(host, nullptr, false);
}

// ---------------------------------------------------------------------------
// Bandwidth throttle.

static bool isConnected(const RudpPeer* peer)
{
    // DISCONNECT_LATER peers still send queued data, so they share bandwidth like connected ones.
    return peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECT_LATER;
}

static uint32_t throttleFor(uint64_t dataTotal, uint64_t bandwidth)
{
    // This also covers a data total of 0, so the division below never divides by zero. Example:
    // 2000 bytes sent against a bandwidth of 1000 gives 32 × 1000 / 2000 = 16.
    if (dataTotal <= bandwidth) {
        return RUDP_PEER_PACKET_THROTTLE_SCALE;
    }
    return (uint32_t)(bandwidth * RUDP_PEER_PACKET_THROTTLE_SCALE / dataTotal);
}

void rudpHostBandwidthThrottle(RudpHost* host)
{
    uint32_t timeCurrent = rudpTimeGet();
    // This uses its own clock reading and a plain unsigned difference. The interval check here
    // repeats the one done by the service loop.
    uint32_t elapsedTime = timeCurrent - host->bandwidthThrottleEpoch;
    if (elapsedTime < RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL) {
        return;
    }
    // The epoch moves even when no peer is connected, so the next share again happens at least
    // 1000 ms later.
    host->bandwidthThrottleEpoch = timeCurrent;

    size_t peersRemaining = host->connectedPeers;
    if (peersRemaining == 0) {
        return;
    }

    // Share the outgoing bandwidth: peers that take in less than their share
    // get a throttle limit of their own, the rest share what remains.
    uint64_t dataTotal = UINT64_MAX;
    uint64_t bandwidth = UINT64_MAX;
    // An unlimited outgoing bandwidth leaves both totals at UINT64_MAX, which throttleFor turns
    // into 32. Otherwise the rate is scaled to the elapsed time, e.g. 1,000,000 B/s over 1500 ms
    // gives 1,500,000 bytes.
    if (host->outgoingBandwidth != 0) {
        dataTotal = 0;
        bandwidth = (uint64_t)host->outgoingBandwidth * elapsedTime / 1000;
        for (size_t i = 0; i < host->peerCount; i++) {
            if (isConnected(&host->peers[i])) {
                dataTotal += host->peers[i].outgoingDataTotal;
            }
        }
    }

    // Each round computes the shared throttle. Peers whose own incoming bandwidth cannot take that
    // share get their own limit, and their bandwidth leaves the pool before the next round.
    bool needsAdjustment = host->bandwidthLimitedPeers > 0;
    while (peersRemaining > 0 && needsAdjustment) {
        needsAdjustment = false;
        uint32_t throttle = throttleFor(dataTotal, bandwidth);
        for (size_t i = 0; i < host->peerCount; i++) {
            RudpPeer* peer = &host->peers[i];
            if (!isConnected(peer) || peer->incomingBandwidth == 0 ||
                peer->outgoingBandwidthThrottleEpoch == timeCurrent) {
                continue;
            }
            uint64_t peerBandwidth = (uint64_t)peer->incomingBandwidth * elapsedTime / 1000;
            if ((uint64_t)throttle * peer->outgoingDataTotal / RUDP_PEER_PACKET_THROTTLE_SCALE <= peerBandwidth) {
                continue;
            }
            // Example: a peer with an incoming bandwidth of 10,000 B/s over 1000 ms, sent 40,000
            // bytes, gets a limit of 10,000 × 32 / 40,000 = 8. A limit of 0 becomes 1, so some
            // traffic still passes.
            uint64_t limit = peerBandwidth * RUDP_PEER_PACKET_THROTTLE_SCALE / peer->outgoingDataTotal;
            peer->packetThrottleLimit = limit == 0 ? 1 : (uint32_t)limit;
            if (peer->packetThrottle > peer->packetThrottleLimit) {
                peer->packetThrottle = peer->packetThrottleLimit;
            }
            // This epoch marks the peer as settled in this call, so later rounds and the shared
            // pass below skip it.
            peer->outgoingBandwidthThrottleEpoch = timeCurrent;
            peer->incomingDataTotal = 0;
            peer->outgoingDataTotal = 0;
            needsAdjustment = true;
            peersRemaining--;
            bandwidth -= peerBandwidth < bandwidth ? peerBandwidth : bandwidth;
            dataTotal -= peerBandwidth < dataTotal ? peerBandwidth : dataTotal;
        }
    }

    if (peersRemaining > 0) {
        uint32_t throttle = throttleFor(dataTotal, bandwidth);
        for (size_t i = 0; i < host->peerCount; i++) {
            RudpPeer* peer = &host->peers[i];
            if (!isConnected(peer) || peer->outgoingBandwidthThrottleEpoch == timeCurrent) {
                continue;
            }
            // Peers not given their own limit get the shared throttle. Clearing the totals starts
            // the next interval's count.
            peer->packetThrottleLimit = throttle;
            if (peer->packetThrottle > peer->packetThrottleLimit) {
                peer->packetThrottle = peer->packetThrottleLimit;
            }
            peer->incomingDataTotal = 0;
            peer->outgoingDataTotal = 0;
        }
    }

    // The incoming share is recomputed only when recalculateBandwidthLimits was set.
    if (!host->recalculateBandwidthLimits) {
        return;
    }
    host->recalculateBandwidthLimits = 0;

    // Share the incoming bandwidth: peers that send less than an equal share
    // keep their own rate, the rest split what remains.
    peersRemaining = host->connectedPeers;
    uint64_t incoming = host->incomingBandwidth;
    uint32_t bandwidthLimit = 0;
    if (incoming != 0) {
        needsAdjustment = true;
        while (peersRemaining > 0 && needsAdjustment) {
            needsAdjustment = false;
            // Example: 3,000,000 B/s over peers with outgoing rates of 500,000, 2,000,000 and
            // 2,000,000 gives a share of 1,000,000. The first peer keeps its own rate and leaves
            // 2,500,000 for two peers, i.e. 1,250,000 each, which both can use, so the loop ends.
            // Peers with a rate of 0 always keep their own rate.
            bandwidthLimit = (uint32_t)(incoming / peersRemaining);
            for (size_t i = 0; i < host->peerCount; i++) {
                RudpPeer* peer = &host->peers[i];
                if (!isConnected(peer) || peer->incomingBandwidthThrottleEpoch == timeCurrent) {
                    continue;
                }
                if (peer->outgoingBandwidth > 0 && peer->outgoingBandwidth >= bandwidthLimit) {
                    continue;
                }
                peer->incomingBandwidthThrottleEpoch = timeCurrent;
                needsAdjustment = true;
                peersRemaining--;
                incoming -= peer->outgoingBandwidth < incoming ? peer->outgoingBandwidth : incoming;
            }
        }
    }

    for (size_t i = 0; i < host->peerCount; i++) {
        RudpPeer* peer = &host->peers[i];
        if (!isConnected(peer)) {
            continue;
        }
        RudpCommand command;
        memset(&command, 0, sizeof(command));
        // Each connected peer gets a reliable bandwidth-limit command on the connection channel.
        // Its incoming value is the peer's own rate when that rate was settled above, otherwise
        // the last equal share, which stays 0 when incoming bandwidth is unlimited.
        command.command = RUDP_COMMAND_BANDWIDTH_LIMIT | RUDP_COMMAND_FLAG_ACKNOWLEDGE;
        command.channelID = RUDP_CONNECTION_CHANNEL;
        command.bandwidthLimit.outgoingBandwidth = host->outgoingBandwidth;
        command.bandwidthLimit.incomingBandwidth =
            peer->incomingBandwidthThrottleEpoch == timeCurrent ? peer->outgoingBandwidth : bandwidthLimit;
        rudpPeerQueueOutgoingCommand(peer, &command, nullptr, 0, 0);
    }
}
