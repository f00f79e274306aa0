// The receive side of the USB/IP wire: which command sits at the front of a
// connection's buffer, when it is whole, and lengths a peer must not get away
// with. Hand-built byte strings, each row naming what it shows.

#include "usb/usbipwire.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace {

// Writes the value most significant byte first, so be32(0x10002) gives the bytes 00 01 00 02;
// every header word the tests build goes through here.
QByteArray be32(quint32 value)
{
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

// Builds an 8-byte operation header: two fixed leading bytes, then the operation code big-endian
// (0x8005 gives 80 05), then four zero bytes.
QByteArray opHeader(quint16 code)
{
    const char bytes[] = {char(0x01), char(0x11), char(code >> 8), char(code & 0xFF), 0, 0, 0, 0};
    return QByteArray(bytes, 8);
}

// Builds a 48-byte command header: ten big-endian words (command, seqnum 7, devid 0x10002,
// direction, ep 1, transfer_flags 0, the given transfer length, then three zero words), followed
// by 8 setup bytes, in the word order the field test below reads back.
QByteArray urbHeader(quint32 command, quint32 direction, quint32 transferBufferLength)
{
    QByteArray out = be32(command) + be32(7) + be32(0x10002) + be32(direction) + be32(1) + be32(0) +
                     be32(transferBufferLength) + be32(0) + be32(0) + be32(0);
    out.append("\x80\x06\x00\x01\x00\x00\x12\x00", 8);
    return out;
}

using UsbIpWire::CommandKind;

// One table row: urbPhase tells parseNext which command family the connection is in, and consumed
// is how many bytes the parse must take, 0 for every outcome that is not a whole command.
struct ParseCase {
    const char* name;
    bool urbPhase;
    QByteArray bytes;
    CommandKind kind;
    qsizetype consumed;
};

// gtest calls this to print a parameter, so a failing row shows its name instead of a dump of its
// bytes.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParseNext : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNext, TakesOnlyWholeCommands)
{
    const ParseCase& c = GetParam();
    const UsbIpWire::Command command = UsbIpWire::parseNext(c.bytes, c.urbPhase);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.consumed, c.consumed);
    // Whatever the outcome, a parse never claims more bytes than the buffer holds.
    EXPECT_LE(command.consumed, c.bytes.size());
}

// An import request of 40 bytes: the 8-byte header plus a 32-byte busid field holding "1-1" padded
// with NULs.
const QByteArray kImport = opHeader(0x8003) + QByteArray("1-1").leftJustified(32, '\0');

// An OUT submit (direction 0) needs 48 + transfer length bytes, so length 8 with 9 extra bytes
// consumes 56 and leaves one. Lengths up to 4096 are taken and 4097 is Oversized. 0xFFFFFFD0 + 48
// would wrap a 32-bit sum to 0, and it must still be Oversized. Directions 1 and 7 ignore the
// length, even 0xFFFFFFFF. A second command behind the first stays unconsumed.
INSTANTIATE_TEST_SUITE_P(
    Wire, ParseNext,
    ::testing::Values(
        ParseCase {"EmptyBuffer", false, QByteArray(), CommandKind::NeedMore, 0},
        ParseCase {"SevenBytesOfAHeader", false, opHeader(0x8005).left(7), CommandKind::NeedMore, 0},
        ParseCase {"DevlistRequest", false, opHeader(0x8005), CommandKind::DevlistRequest, 8},
        ParseCase {"DevlistFollowedByMore", false, opHeader(0x8005) + opHeader(0x8005), CommandKind::DevlistRequest,
                   8},
        ParseCase {"ImportShortOfItsBusid", false, kImport.left(39), CommandKind::NeedMore, 0},
        ParseCase {"ImportWhole", false, kImport, CommandKind::ImportRequest, 40},
        ParseCase {"UnknownOperation", false, opHeader(0x8006) + kImport, CommandKind::UnknownOp, 0},
        ParseCase {"UrbHeaderShortByOne", true, urbHeader(1, 1, 18).left(47), CommandKind::NeedMore, 0},
        ParseCase {"InSubmitCarriesNoPayload", true, urbHeader(1, 1, 0xFFFFFFFF), CommandKind::Submit, 48},
        ParseCase {"OutSubmitWaitsForItsPayload", true, urbHeader(1, 0, 8) + QByteArray(7, 'x'),
                   CommandKind::NeedMore, 0},
        ParseCase {"OutSubmitWithPayload", true, urbHeader(1, 0, 8) + QByteArray(9, 'x'), CommandKind::Submit, 56},
        ParseCase {"OutSubmitAtTheLimit", true, urbHeader(1, 0, 4096) + QByteArray(4096, 'x'), CommandKind::Submit,
                   48 + 4096},
        ParseCase {"OutSubmitPastTheLimit", true, urbHeader(1, 0, 4097), CommandKind::Oversized, 0},
        ParseCase {"OutSubmitWithALengthThatWouldWrap", true, urbHeader(1, 0, 0xFFFFFFD0), CommandKind::Oversized, 0},
        ParseCase {"OtherDirectionValuesCarryNoPayload", true, urbHeader(1, 7, 0xFFFFFFFF), CommandKind::Submit, 48},
        ParseCase {"Unlink", true, urbHeader(2, 0, 0), CommandKind::Unlink, 48},
        ParseCase {"ReplyCommandFromAPeer", true, urbHeader(3, 1, 0), CommandKind::UnknownUrb, 0},
        ParseCase {"OperationBytesInTheUrbPhase", true, kImport + QByteArray(8, '\0'), CommandKind::UnknownUrb, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Every header word differs, so a swapped or misread field shows up. Direction 0 with length 3
// makes the three trailing bytes the payload.
TEST(ParseNextFields, SubmitKeepsEveryFieldInHostOrder)
{
    QByteArray bytes = be32(1) + be32(0x01020304) + be32(0x00010002) + be32(0) + be32(2) + be32(0x200) + be32(3) +
                       be32(0xFFFFFFFF) + be32(5) + be32(6);
    bytes.append("\x21\x09\x00\x02\x00\x00\x03\x00", 8);
    bytes.append("abc");
    const UsbIpWire::Command command = UsbIpWire::parseNext(bytes, true);
    ASSERT_EQ(command.kind, CommandKind::Submit);
    EXPECT_EQ(command.submit.seqnum, 0x01020304u);
    EXPECT_EQ(command.submit.devid, 0x00010002u);
    EXPECT_EQ(command.submit.direction, 0u);
    EXPECT_EQ(command.submit.ep, 2u);
    EXPECT_EQ(command.submit.transfer_flags, 0x200u);
    EXPECT_EQ(command.submit.transfer_buffer_length, 3u);
    EXPECT_EQ(command.submit.start_frame, 0xFFFFFFFFu);
    EXPECT_EQ(command.submit.number_of_packets, 5u);
    EXPECT_EQ(command.submit.interval, 6u);
    EXPECT_EQ(command.submit.setup, QByteArray("\x21\x09\x00\x02\x00\x00\x03\x00", 8));
    EXPECT_EQ(command.submit.payload, QByteArray("abc"));

    // The setup words are little-endian, unlike the header: bytes 00 02 give wValue 0x0200, and 03
    // 00 give wLength 3.
    const UsbSetupPacket setup = UsbIpWire::decodeSetup(command.submit.setup);
    EXPECT_EQ(setup.bmRequestType, 0x21);
    EXPECT_EQ(setup.bRequest, 0x09);
    EXPECT_EQ(setup.wValue, 0x0200);
    EXPECT_EQ(setup.wIndex, 0);
    EXPECT_EQ(setup.wLength, 3);

    // Unlink header: command 2 and seqnum 9, then three words, then the seqnum to cancel as the
    // sixth word. The 24 filler bytes complete the 48-byte header and feed neither field checked.
    QByteArray unlink = be32(2) + be32(9) + be32(1) + be32(1) + be32(1) + be32(0xDEADBEEF) + QByteArray(24, '\x55');
    const UsbIpWire::Command cancel = UsbIpWire::parseNext(unlink, true);
    ASSERT_EQ(cancel.kind, CommandKind::Unlink);
    EXPECT_EQ(cancel.unlink.seqnum, 9u);
    EXPECT_EQ(cancel.unlink.unlink_seqnum, 0xDEADBEEFu);
}

// Leading spaces go, a space before the NUL padding stays, and an all-space field becomes empty. A
// field of 32 non-NUL bytes is kept whole because there is no NUL to cut at.
TEST(DecodeBusid, TrimsThenCutsAtTheFirstNul)
{
    struct Row {
        QByteArray raw;
        QString busid;
    };
    const std::vector<Row> rows = {
        {QByteArray("1-1").leftJustified(32, '\0'), "1-1"},
        {QByteArray("   1-1").leftJustified(32, '\0'), "1-1"},
        // The space sits before the padding, not at the end of the field.
        {QByteArray("1-1 ").leftJustified(32, '\0'), "1-1 "},
        {QByteArray(32, '\0'), ""},
        {QByteArray("1-2\0junk", 8).leftJustified(32, '\0'), "1-2"},
        {QByteArray(32, ' '), ""},
        {QByteArray(32, 'x'), QString(32, 'x')},
    };
    for (const Row& row : rows) {
        // On failure the raw field is printed in hex, since NULs and spaces would not show as
        // text.
        EXPECT_EQ(UsbIpWire::decodeBusid(row.raw), row.busid) << row.raw.toHex().toStdString();
    }
}

}
