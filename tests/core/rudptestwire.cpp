// The reliable-UDP wire format as the tests write and read it, on its own:
// datagrams built command by command, and received ones taken apart.
#include "rudptestutil.h"

#include <string.h>

namespace wire {

// Wire sizes of the commands, header included, by number.
static const size_t commandSizes[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};

// Packs the datagram header big-endian: peerId in the low bits, the session id's two low bits at
// bit 12, and bit 15 set when a sent time follows. A negative sentTime leaves out both the flag
// and the time. For peerId 5, sessionId 1 and sentTime 100 the bytes are 0x90 0x05 0x00 0x64.
Builder::Builder(uint16_t peerId, uint8_t sessionId, int sentTime)
{
    uint16_t header = (uint16_t)(peerId | ((sessionId & 3) << 12) | (sentTime >= 0 ? 0x8000 : 0));
    u16(header);
    if (sentTime >= 0) {
        u16((uint16_t)sentTime);
    }
}

void Builder::u8(uint8_t value)
{
    data.push_back(value);
}

// Writes high byte first, so 0x1234 becomes 0x12 then 0x34; u32 does the same through two u16
// calls.
void Builder::u16(uint16_t value)
{
    u8((uint8_t)(value >> 8));
    u8((uint8_t)value);
}

void Builder::u32(uint32_t value)
{
    u16((uint16_t)(value >> 16));
    u16((uint16_t)value);
}

void Builder::text(const std::string& value)
{
    data.insert(data.end(), value.begin(), value.end());
}

// These four bytes start every command; parse reads them back as the number with flags, the
// channel and the sequence, and keeps the rest as fields.
void Builder::commandHeader(uint8_t command, uint8_t channel, uint16_t sequence)
{
    u8(command);
    u8(channel);
    u16(sequence);
}

// The acknowledged sequence appears twice: in the command header and again as the first field,
// followed by sentTime.
Builder& Builder::acknowledge(uint8_t channel, uint16_t sequence, uint16_t sentTime)
{
    commandHeader(Acknowledge, channel, sequence);
    u16(sequence);
    u16(sentTime);
    return *this;
}

// Writes 40 field bytes after the header, in the order ParsedCommand::connect reads them back at
// offsets 0 to 39.
Builder& Builder::verifyConnect(uint16_t sequence, const ConnectFields& fields)
{
    commandHeader(VerifyConnect | FlagAcknowledge, 0xFF, sequence);
    u16(fields.outgoingPeerId);
    u8(fields.incomingSessionId);
    u8(fields.outgoingSessionId);
    u32(fields.mtu);
    u32(fields.windowSize);
    u32(fields.channelCount);
    u32(fields.incomingBandwidth);
    u32(fields.outgoingBandwidth);
    u32(fields.throttleInterval);
    u32(fields.throttleAcceleration);
    u32(fields.throttleDeceleration);
    data.insert(data.end(), fields.connectId, fields.connectId + 4);
    return *this;
}

// flags is OR'd into the command byte unchanged, so the caller decides whether, for example,
// FlagAcknowledge is set.
Builder& Builder::disconnect(uint16_t sequence, uint32_t value, uint8_t flags)
{
    commandHeader(Disconnect | flags, 0xFF, sequence);
    u32(value);
    return *this;
}

Builder& Builder::ping(uint16_t sequence)
{
    commandHeader(Ping | FlagAcknowledge, 0xFF, sequence);
    return *this;
}

Builder& Builder::reliable(uint8_t channel, uint16_t sequence, const std::string& payload)
{
    commandHeader(SendReliable | FlagAcknowledge, channel, sequence);
    u16((uint16_t)payload.size());
    text(payload);
    return *this;
}

Builder& Builder::unreliable(uint8_t channel, uint16_t sequence, uint16_t unreliableSequence,
                             const std::string& payload)
{
    commandHeader(SendUnreliable, channel, sequence);
    u16(unreliableSequence);
    u16((uint16_t)payload.size());
    text(payload);
    return *this;
}

// The header's sequence is written as 0; the group follows as the first field.
Builder& Builder::unsequenced(uint8_t channel, uint16_t group, const std::string& payload)
{
    commandHeader(SendUnsequenced | FlagUnsequenced, channel, 0);
    u16(group);
    u16((uint16_t)payload.size());
    text(payload);
    return *this;
}

// command is written as given, with no flags added. A negative declaredLength writes the payload's
// real size, and any other value is written instead. Declaring 10 bytes while sending 4 makes
// parse report the datagram incomplete unless enough bytes follow.
Builder& Builder::fragment(uint8_t command, uint8_t channel, uint16_t sequence, uint16_t start, uint32_t count,
                           uint32_t number, uint32_t total, uint32_t offset, const std::string& payload,
                           int declaredLength)
{
    commandHeader(command, channel, sequence);
    u16(start);
    u16(declaredLength >= 0 ? (uint16_t)declaredLength : (uint16_t)payload.size());
    u32(count);
    u32(number);
    u32(total);
    u32(offset);
    text(payload);
    return *this;
}

Builder& Builder::bandwidthLimit(uint16_t sequence, uint32_t incoming, uint32_t outgoing)
{
    commandHeader(BandwidthLimit | FlagAcknowledge, 0xFF, sequence);
    u32(incoming);
    u32(outgoing);
    return *this;
}

// Appends the bytes with no command header or length, so arbitrary or truncated data can follow
// well-formed commands.
Builder& Builder::bytes(const std::vector<uint8_t>& raw)
{
    data.insert(data.end(), raw.begin(), raw.end());
    return *this;
}

// Offsets count from the start of fields, just past the four-byte command header; at() throws
// std::out_of_range past the end.
uint16_t ParsedCommand::u16(size_t offset) const
{
    return (uint16_t)((fields.at(offset) << 8) | fields.at(offset + 1));
}

uint32_t ParsedCommand::u32(size_t offset) const
{
    return ((uint32_t)u16(offset) << 16) | u16(offset + 2);
}

// The 32-bit data value at offset 40 is read only when fields holds at least 44 bytes; otherwise
// it keeps its default.
ConnectFields ParsedCommand::connect() const
{
    ConnectFields result;
    result.outgoingPeerId = u16(0);
    result.incomingSessionId = fields.at(2);
    result.outgoingSessionId = fields.at(3);
    result.mtu = u32(4);
    result.windowSize = u32(8);
    result.channelCount = u32(12);
    result.incomingBandwidth = u32(16);
    result.outgoingBandwidth = u32(20);
    result.throttleInterval = u32(24);
    result.throttleAcceleration = u32(28);
    result.throttleDeceleration = u32(32);
    memcpy(result.connectId, fields.data() + 36, 4);
    if (fields.size() >= 44) {
        result.data = u32(40);
    }
    return result;
}

size_t ParsedDatagram::count(uint8_t number) const
{
    size_t n = 0;
    for (const ParsedCommand& command : commands) {
        n += command.number == number;
    }
    return n;
}

// The returned pointer points into commands, so it is valid only while this datagram lives and
// commands is not changed.
const ParsedCommand* ParsedDatagram::first(uint8_t number) const
{
    for (const ParsedCommand& command : commands) {
        if (command.number == number) {
            return &command;
        }
    }
    return nullptr;
}

// Decodes the header, then one command after another. At the first short or unknown input it sets
// complete to false and stops, keeping every command already decoded.
ParsedDatagram parse(const std::vector<uint8_t>& bytes)
{
    ParsedDatagram datagram;
    if (bytes.size() < 2) {
        datagram.complete = false;
        return datagram;
    }
    // This is the inverse of the Builder constructor: 0x9005 gives peer 5, session 1 and a sent
    // time in the next two bytes.
    uint16_t header = (uint16_t)((bytes[0] << 8) | bytes[1]);
    datagram.peerId = header & 0x0FFF;
    datagram.sessionId = (header >> 12) & 3;
    datagram.hasSentTime = (header & 0x8000) != 0;
    size_t position = 2;
    if (datagram.hasSentTime) {
        if (bytes.size() < 4) {
            datagram.complete = false;
            return datagram;
        }
        datagram.sentTime = (uint16_t)((bytes[2] << 8) | bytes[3]);
        position = 4;
    }
    while (position < bytes.size()) {
        // The low nibble is the command number and the high nibble its flags; numbers 0 and 13 to
        // 15 have no size and end parsing.
        uint8_t number = bytes[position] & 0x0F;
        size_t size = number < 13 ? commandSizes[number] : 0;
        if (size == 0 || position + size > bytes.size()) {
            datagram.complete = false;
            break;
        }
        ParsedCommand command;
        command.number = number;
        command.flags = bytes[position] & 0xF0;
        command.channel = bytes[position + 1];
        command.sequence = (uint16_t)((bytes[position + 2] << 8) | bytes[position + 3]);
        // The table's size includes the four header bytes, so fields gets the size minus 4 bytes.
        command.fields.assign(bytes.begin() + (long)position + 4, bytes.begin() + (long)(position + size));
        position += size;
        size_t dataLength = 0;
        // The payload length is the first field for reliable sends and the second field for the
        // other sends. Other commands carry no payload.
        switch (number) {
        case SendReliable:
            dataLength = command.u16(0);
            break;
        case SendUnreliable:
        case SendUnsequenced:
        case SendFragment:
        case SendUnreliableFragment:
            dataLength = command.u16(2);
            break;
        default:
            break;
        }
        // If the declared length runs past the datagram, the datagram is marked incomplete and
        // this command is dropped, even though its fixed part was read.
        if (position + dataLength > bytes.size()) {
            datagram.complete = false;
            break;
        }
        command.data.assign(bytes.begin() + (long)position, bytes.begin() + (long)(position + dataLength));
        position += dataLength;
        datagram.commands.push_back(command);
    }
    return datagram;
}

}  // namespace wire
