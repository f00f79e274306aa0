// The USB/IP server against the independent test client over loopback: the
// device list and imports byte for byte, descriptors and control requests,
// commands split over reads or packed into one, re-imports, unlinks, the
// server's own life cycle and the limits on what a peer may announce.

#include "logcapture.h"
#include "support/residentset.h"
#include "usbipfixture.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtEndian>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs VirtualUsbIpServer from UsbIpFixture against the test client over loopback, which returns
// each reply as a JSON object of decoded fields plus, for the device list, the raw bytes. The
// helpers build expected wire bytes: hex for literal bytes, padded for fixed-width NUL-filled
// fields, be for big-endian integers, and expectedRecord for one device entry. A connection starts
// in the operation phase, where device-list and import requests are served. A successful import
// moves it to the URB phase, where submits and unlinks are handled. Most tests attach a named
// connection to a busid and then exchange submits on it.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Truncation is on, so the result is always exactly size bytes: "1-1" in 32 gives 3 text bytes and
// 29 NULs, and longer text is cut.
QByteArray padded(const QByteArray& text, int size)
{
    return text.leftJustified(size, '\0', true);
}

// Writes the low size bytes of value, most significant first: be(0x046D, 2) gives 04 6D, and be(2,
// 4) gives 00 00 00 02.
QByteArray be(quint32 value, int size)
{
    QByteArray out;
    for (int i = size - 1; i >= 0; i--) {
        out.append(char(value >> (8 * i)));
    }
    return out;
}

// The 312-byte device record as the protocol lays it out, from a device's
// published values.
QByteArray expectedRecord(const QByteArray& path, const char* busid, int devnum, quint16 product, quint16 bcd)
{
    // 256 + 32 + 3 × 4 + 3 × 2 + 6 = 312 bytes. busnum is fixed at 1 and the field after devnum at
    // 2, and the last six bytes are the same for both devices.
    return padded(path, 256) + padded(busid, 32) + be(1, 4) + be(devnum, 4) + be(2, 4) + be(0x046D, 2) +
           be(product, 2) + be(bcd, 2) + hex("000000010101");
}

// The paths hold a varying eight-hex-digit part, so they are matched by pattern and then fed back
// into expectedRecord. The final digit is 1 for the keyboard and 2 for the mouse.
const QRegularExpression kKeyboardPath(QStringLiteral(R"(^\\\\\?\\USB#VID_046D&PID_C31C#5&[0-9a-f]{8}&0&1$)"));
const QRegularExpression kMousePath(QStringLiteral(R"(^\\\\\?\\USB#VID_046D&PID_C246#5&[0-9a-f]{8}&0&2$)"));

using UsbIpServer = UsbIpFixture;

// Two rounds on one connection show that serving the list leaves it in the operation phase. 644
// bytes = 8-byte header + 4-byte count + two devices × (312-byte record + 4 interface bytes).
TEST_F(UsbIpServer, DeviceListIsByteForByteAndKeepsTheOperationPhase)
{
    ASSERT_TRUE(client->connect("a").value("ok").toBool());
    for (int round = 0; round < 2; round++) {
        QJsonObject list = client->call({{"cmd", "devlist"}, {"conn", "a"}});
        ASSERT_TRUE(list.value("ok").toBool()) << list.value("error").toString().toStdString();
        ASSERT_EQ(list.value("size").toInt(), 644);
        QJsonArray devices = list.value("devices").toArray();
        ASSERT_EQ(devices.size(), 2);
        const QString keyboardPath = devices[0].toObject().value("path").toString();
        const QString mousePath = devices[1].toObject().value("path").toString();
        EXPECT_TRUE(kKeyboardPath.match(keyboardPath).hasMatch()) << keyboardPath.toStdString();
        EXPECT_TRUE(kMousePath.match(mousePath).hasMatch()) << mousePath.toStdString();

        const QByteArray expected = hex("0111000500000000") + be(2, 4) +
                                    expectedRecord(keyboardPath.toUtf8(), "1-1", 1, 0xC31C, 0x6400) + hex("03010100") +
                                    expectedRecord(mousePath.toUtf8(), "1-2", 2, 0xC246, 0x4901) + hex("03010200");
        // Compared as hex strings so a mismatch prints both byte sequences readably.
        EXPECT_EQ(fromHex(list.value("raw")).toHex().toStdString(), expected.toHex().toStdString());
    }
}

// Each row uses a fresh connection so every import starts in the operation phase. Per the rows,
// the busid is cut at the first NUL and leading spaces are dropped. A trailing space before the
// padding, an all-zero field or an unknown busid fails with status 1.
TEST_F(UsbIpServer, ImportMatchesTheBusidAsTrimmedAndCutAtNul)
{
    struct Row {
        const char* name;
        QByteArray busid;
        int status;
    };
    const std::vector<Row> rows = {
        {"padded", padded("1-1", 32), 0},
        {"leading spaces", padded("   1-2", 32), 0},
        {"text after the first NUL", padded(QByteArray("1-1\0xyz", 7), 32), 0},
        {"space before the padding", padded("1-1 ", 32), 1},
        {"all zero", QByteArray(32, '\0'), 1},
        {"unknown device", padded("1-3", 32), 1},
    };
    int connection = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString conn = QString::number(connection++);
        ASSERT_TRUE(client->connect(conn).value("ok").toBool());
        QJsonObject reply = client->call(
            {{"cmd", "import"}, {"conn", conn}, {"busid_hex", QString::fromLatin1(row.busid.toHex())}});
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        EXPECT_EQ(reply.value("status").toInt(), row.status);
        EXPECT_EQ(reply.value("code").toInt(), 3);
        EXPECT_EQ(reply.value("version").toInt(), 0x0111);
        if (row.status == 0) {
            // 320 = 8-byte reply header + the 312-byte record; a failed import sends the 8-byte
            // header only.
            EXPECT_EQ(reply.value("size").toInt(), 320);
            const QJsonObject device = reply.value("device").toObject();
            // The expected busid is the row's text trimmed and cut to three characters, which
            // drops the padding and anything after the NUL.
            EXPECT_EQ(device.value("busid").toString(), QString::fromLatin1(row.busid).trimmed().left(3));
            EXPECT_EQ(device.value("busnum").toInt(), 1);
            EXPECT_EQ(device.value("idVendor").toInt(), 0x046D);
            // The connection is in the URB phase: a descriptor request is answered.
            QJsonObject descriptor = client->control(conn, 1, 0x80, 0x06, 0x0100, 0, 18);
            EXPECT_EQ(descriptor.value("status").toInt(), 0);
            client->call({{"cmd", "close"}, {"conn", conn}});
        } else {
            EXPECT_EQ(reply.value("size").toInt(), 8);
            // Still in the operation phase: the device list is served.
            QJsonObject list = client->call({{"cmd", "devlist"}, {"conn", conn}});
            EXPECT_EQ(list.value("size").toInt(), 644);
        }
    }
}

// One GET_DESCRIPTOR request and the exact bytes it must return; data is hex, so half its length
// is the expected actual_length.
struct DescriptorCase {
    const char* name;
    const char* busid;
    int requestType;
    int value;
    int index;
    int length;
    int transferBufferLength; // -1: the same as length
    const char* data;
};

void PrintTo(const DescriptorCase& c, std::ostream* out)
{
    *out << c.name;
}

class Descriptors : public UsbIpFixture, public ::testing::WithParamInterface<DescriptorCase> {};

// Report descriptors as whole hex strings, 46 and 64 bytes; the cases ask for exactly those
// lengths so the full tables come back.
const char* const kKeyboardReportDescriptor = "05010906a101050719e029e715002501750195088102950175088101950675081500"
                                              "2691000507190029918100c0";
const char* const kMouseReportDescriptor = "05010902a1010901a100050919012903150025019503750181029501750581010501"
                                           "0930093116008026ff7f75109502810609381581257f750895018106c0c0";

// Every request uses seqnum 5 and request 0x06. The reply echoes the seqnum and succeeds. Its
// bytes are cut to the shortest of the table's own length, wLength and the transfer buffer length.
TEST_P(Descriptors, AnswerTheDevicesTables)
{
    const DescriptorCase& c = GetParam();
    attach("dev", c.busid);
    QJsonObject reply = client->control("dev", 5, c.requestType, 0x06, c.value, c.index, c.length,
                                        c.transferBufferLength);
    ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    EXPECT_EQ(reply.value("command").toInt(), 3);
    EXPECT_EQ(reply.value("seqnum").toInt(), 5);
    EXPECT_EQ(reply.value("status").toInt(), 0);
    EXPECT_EQ(reply.value("data").toString().toStdString(), std::string(c.data));
    EXPECT_EQ(reply.value("actual_length").toInt(), int(strlen(c.data) / 2));
}

// String index 3 answers with just the 2-byte header, and index 4, past the strings, is answered
// the same way instead of stalling. Some hex literals are split into adjacent pieces that C++
// joins into one string.
INSTANTIATE_TEST_SUITE_P(
    Devices, Descriptors,
    ::testing::Values(
        DescriptorCase {"KeyboardDeviceFirst8", "1-1", 0x80, 0x0100, 0, 8, -1, "1201000200000008"},
        DescriptorCase {"KeyboardDevice", "1-1", 0x80, 0x0100, 0, 18, -1, "12010002000000086d041cc3006401020001"},
        DescriptorCase {"MouseDevice", "1-2", 0x80, 0x0100, 0, 18, -1, "12010002000000086d0446c2014901020001"},
        DescriptorCase {"KeyboardConfigurationHead", "1-1", 0x80, 0x0200, 0, 9, -1, "0902220001010" "0a032"},
        DescriptorCase {"KeyboardConfiguration", "1-1", 0x80, 0x0200, 0, 255, -1,
                        "09022200010100a03209040000010301010009211101000122" "2e00070581030800" "20"},
        DescriptorCase {"MouseConfiguration", "1-2", 0x80, 0x0200, 0, 255, -1,
                        "0902220001010080640904000001030102000921110100012240000705810307001" "0"},
        DescriptorCase {"ConfigurationCutByTheBufferLength", "1-2", 0x80, 0x0200, 0, 255, 12, "090222000101008064090400"},
        DescriptorCase {"LanguageTable", "1-1", 0x80, 0x0300, 0x0409, 255, -1, "04030904"},
        DescriptorCase {"Manufacturer", "1-1", 0x80, 0x0301, 0x0409, 255, -1, "12034c006f006700690074006500630068" "00"},
        DescriptorCase {"KeyboardProduct", "1-1", 0x80, 0x0302, 0x0409, 255, -1,
                        "1a0355005300420020004b006500790062006f00610072006400"},
        DescriptorCase {"MouseProduct", "1-2", 0x80, 0x0302, 0x0409, 255, -1,
                        "260347006100" "6d0069006e00670020004d006f007500730065002000470033003000300073" "00"},
        DescriptorCase {"EmptySerial", "1-1", 0x80, 0x0303, 0x0409, 255, -1, "0203"},
        DescriptorCase {"IndexPastTheTexts", "1-2", 0x80, 0x0304, 0x0409, 255, -1, "0203"},
        DescriptorCase {"KeyboardReportDescriptor", "1-1", 0x81, 0x2200, 0, 46, -1, kKeyboardReportDescriptor},
        DescriptorCase {"MouseReportDescriptor", "1-2", 0x81, 0x2200, 0, 64, -1, kMouseReportDescriptor},
        DescriptorCase {"ReportDescriptorAskedShort", "1-2", 0x81, 0x2200, 0, 4, -1, "05010902"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

// Requests the tables do not cover stall with status -32 and no data. SET_IDLE, SET_INTERFACE and
// SET_CONFIGURATION are accepted with status 0. Seqnums count up from 100 so each reply is matched
// to its row.
TEST_F(UsbIpServer, RequestsOutsideTheTablesStall)
{
    struct Row {
        const char* name;
        int requestType;
        int request;
        int value;
        int status;
    };
    const std::vector<Row> rows = {
        {"GET_STATUS", 0x80, 0x00, 0, -32},
        {"GET_CONFIGURATION", 0x80, 0x08, 0, -32},
        {"GET_INTERFACE", 0x81, 0x0A, 0, -32},
        {"SET_PROTOCOL", 0x21, 0x0B, 0, -32},
        {"SET_REPORT", 0x21, 0x09, 0x0200, -32},
        {"GET_IDLE", 0xA1, 0x02, 0, -32},
        {"GET_PROTOCOL", 0xA1, 0x03, 0, -32},
        {"device qualifier descriptor", 0x80, 0x06, 0x0600, -32},
        {"GET_REPORT of a feature report", 0xA1, 0x01, 0x0300, -32},
        {"SET_IDLE", 0x21, 0x0A, 0, 0},
        {"SET_INTERFACE", 0x01, 0x0B, 0, 0},
        {"SET_CONFIGURATION", 0x00, 0x09, 1, 0},
    };
    attach("kbd", "1-1");
    int seq = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // OUT requests carry no data stage here: wLength 0.
        const int length = (row.requestType & 0x80) != 0 ? 8 : 0;
        QJsonObject reply = client->control("kbd", seq, row.requestType, row.request, row.value, 0, length);
        EXPECT_EQ(reply.value("seqnum").toInt(), seq);
        EXPECT_EQ(reply.value("status").toInt(), row.status);
        EXPECT_EQ(reply.value("actual_length").toInt(), 0);
        seq++;
    }

    // Endpoints other than 0 and interrupt IN 1 or 2 stall too.
    for (auto [ep, direction] : std::vector<std::pair<int, int>> {{3, 1}, {1, 0}, {0x0F, 1}}) {
        client->call({{"cmd", "submit"}, {"conn", "kbd"}, {"seqnum", seq}, {"ep", ep}, {"direction", direction},
                      {"length", 0}});
        QJsonObject reply = client->recv("kbd");
        EXPECT_EQ(reply.value("seqnum").toInt(), seq) << ep;
        EXPECT_EQ(reply.value("status").toInt(), -32) << ep;
        seq++;
    }
}

// The reply header repeats the submit's seqnum, devid, direction, endpoint and setup bytes, and
// leaves start_frame, number_of_packets and error_count at 0.
TEST_F(UsbIpServer, ControlRepliesEchoTheSubmit)
{
    attach("kbd", "1-1");
    QJsonObject reply = client->call({{"cmd", "submit"},
                                      {"conn", "kbd"},
                                      {"seqnum", 0x1234567},
                                      {"devid", 0x00010007},
                                      {"ep", 0},
                                      {"direction", 1},
                                      {"length", 18},
                                      {"setup_hex", "8006000100001200"}});
    ASSERT_TRUE(reply.value("ok").toBool());
    reply = client->recv("kbd");
    EXPECT_EQ(reply.value("command").toInt(), 3);
    EXPECT_EQ(reply.value("seqnum").toInt(), 0x1234567);
    EXPECT_EQ(reply.value("devid").toInt(), 0x00010007);
    EXPECT_EQ(reply.value("direction").toInt(), 1);
    EXPECT_EQ(reply.value("ep").toInt(), 0);
    EXPECT_EQ(reply.value("setup").toString(), "8006000100001200");
    EXPECT_EQ(reply.value("start_frame").toInt(), 0);
    EXPECT_EQ(reply.value("number_of_packets").toInt(), 0);
    EXPECT_EQ(reply.value("error_count").toInt(), 0);
}

// Each request arrives in pieces with pauses, and silent checks that nothing is answered before
// the last byte. Sizes: a device-list request is 8 bytes, an import 8 + a 32-byte busid = 40, and
// a submit header 48.
TEST_F(UsbIpServer, CommandsSplitOverReadsWaitUntilWhole)
{
    ASSERT_TRUE(client->connect("a").value("ok").toBool());
    const QByteArray devlist = client->encode({{"what", "devlist"}});
    ASSERT_EQ(devlist.size(), 8);
    client->send("a", devlist.left(3));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", devlist.mid(3, 4));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", devlist.mid(7));
    QJsonObject list = client->call({{"cmd", "recv_op"}, {"conn", "a"}, {"kind", "devlist"}});
    ASSERT_TRUE(list.value("ok").toBool()) << list.value("error").toString().toStdString();
    EXPECT_EQ(list.value("size").toInt(), 644);

    const QByteArray import = client->encode({{"what", "import"}, {"busid", "1-1"}});
    ASSERT_EQ(import.size(), 40);
    client->send("a", import.left(39));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", import.mid(39));
    QJsonObject imported = client->call({{"cmd", "recv_op"}, {"conn", "a"}, {"kind", "import"}});
    EXPECT_EQ(imported.value("status").toInt(), 0);

    const QByteArray header = client->encode(
        {{"what", "control"}, {"seqnum", 30}, {"request_type", 0x80}, {"request", 6}, {"value", 0x100}, {"length", 18}});
    ASSERT_EQ(header.size(), 48);
    client->send("a", header.left(47));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", header.mid(47));
    EXPECT_EQ(client->recv("a").value("actual_length").toInt(), 18);

    // An OUT control transfer with 8 bytes of payload waits for all 56 bytes.
    const QByteArray setIdle = client->encode({{"what", "submit"},
                                               {"seqnum", 40},
                                               {"ep", 0},
                                               {"direction", 0},
                                               {"length", 8},
                                               {"setup_hex", "210a000000000800"},
                                               {"payload_hex", "0102030405060708"}});
    ASSERT_EQ(setIdle.size(), 56);
    // The 48-byte header is not enough: the server also waits for the 8 payload bytes that length
    // announces, and one byte short still gets no reply.
    client->send("a", setIdle.left(48));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", setIdle.mid(48, 7));
    EXPECT_TRUE(client->silent("a", 150));
    client->send("a", setIdle.mid(55));
    QJsonObject reply = client->recv("a");
    EXPECT_EQ(reply.value("seqnum").toInt(), 40);
    EXPECT_EQ(reply.value("status").toInt(), 0);
}

TEST_F(UsbIpServer, CommandsPackedIntoOneWriteAreAllHandledInOrder)
{
    ASSERT_TRUE(client->connect("a").value("ok").toBool());
    auto descriptorRequest = [&](int seq, int value, int length) {
        return client->encode({{"what", "control"},
                               {"seqnum", seq},
                               {"request_type", 0x80},
                               {"request", 6},
                               {"value", value},
                               {"length", length}});
    };
    // The import and the first submits in one write: the bytes behind the
    // import are read in the URB phase.
    client->send("a", client->encode({{"what", "import"}, {"busid", "1-2"}}) + descriptorRequest(1, 0x100, 18) +
                          descriptorRequest(2, 0x200, 9) + descriptorRequest(3, 0x300, 255));
    EXPECT_EQ(client->call({{"cmd", "recv_op"}, {"conn", "a"}, {"kind", "import"}}).value("status").toInt(), 0);
    // The third request asks for string index 0 with 255 bytes and gets the 4-byte language table,
    // as in the descriptor cases.
    const std::vector<std::pair<int, int>> expected = {{1, 18}, {2, 9}, {3, 4}};
    for (auto [seq, length] : expected) {
        QJsonObject reply = client->recv("a");
        EXPECT_EQ(reply.value("seqnum").toInt(), seq);
        EXPECT_EQ(reply.value("actual_length").toInt(), length);
    }
}

// An unknown command code makes the server drop everything in that read, the valid request behind
// it included, so nothing is answered. The next read is parsed from its start, in either phase.
TEST_F(UsbIpServer, UnknownCommandsDiscardTheirWholeReadButNotTheConnection)
{
    ASSERT_TRUE(client->connect("a").value("ok").toBool());
    const QByteArray devlist = client->encode({{"what", "devlist"}});
    QByteArray unknownOp = devlist;
    unknownOp[3] = char(0x06); // 0x8006
    client->send("a", unknownOp + devlist);
    EXPECT_TRUE(client->silent("a", 200));
    // Still in the operation phase, parsed afresh from the next read.
    client->send("a", devlist);
    EXPECT_EQ(client->call({{"cmd", "recv_op"}, {"conn", "a"}, {"kind", "devlist"}}).value("size").toInt(), 644);

    ASSERT_EQ(client->importDevice("a", "1-1").value("status").toInt(), 0);
    const QByteArray request = client->encode(
        {{"what", "control"}, {"seqnum", 7}, {"request_type", 0x80}, {"request", 6}, {"value", 0x100}, {"length", 18}});
    QByteArray unknownUrb = request;
    // Byte 3 is the low byte of the big-endian command code; 0x09 makes it unknown.
    unknownUrb[3] = char(0x09);
    client->send("a", unknownUrb + request);
    EXPECT_TRUE(client->silent("a", 200));
    client->send("a", request);
    QJsonObject reply = client->recv("a");
    EXPECT_EQ(reply.value("seqnum").toInt(), 7);
    EXPECT_EQ(reply.value("status").toInt(), 0);
}

// Importing 1-1 again on a new connection closes the old one first. Its parked submit is dropped
// and deviceDetached fires once, all before the new import gets its reply.
TEST_F(UsbIpServer, ReimportTakesTheDeviceOverFromTheOldConnection)
{
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    attach("old", "1-1");
    // The first interrupt IN is answered at once; the second finds no change to report and stays
    // parked.
    client->interruptIn("old", 1);
    EXPECT_EQ(client->recv("old").value("seqnum").toInt(), 1);
    client->interruptIn("old", 2); // parked

    backendtest::LogCapture log;
    attach("new", "1-1");
    // The old connection was cleaned up, and the device detached, before the
    // new one got its reply.
    EXPECT_EQ(detached.count(), 1);
    EXPECT_EQ(detached.value(0).value(0).toString(), "1-1");
    EXPECT_TRUE(log.contains("kicking old connection"));
    EXPECT_TRUE(client->closedByServer("old"));

    // The parked submit of the old connection is gone with it: a key press
    // goes to the new connection's submit.
    client->interruptIn("new", 10);
    // Submit 11 then parks until the key state changes.
    EXPECT_EQ(client->recv("new").value("data").toString(), "0000000000000000"); // the import's report
    client->interruptIn("new", 11);
    EXPECT_TRUE(client->silent("new", 100));
    // Usage 0x04 lands in the third byte of the 8-byte keyboard report: 00 00 04 00 00 00 00 00.
    server->setKeyPressed(0x04);
    QJsonObject reply = client->recv("new");
    EXPECT_EQ(reply.value("seqnum").toInt(), 11);
    EXPECT_EQ(reply.value("data").toString(), "0000040000000000");
}

// An unlink of a parked submit removes it. It is answered with command 4, the unlink's own seqnum,
// status -108 and a 24-byte tail of zeros, shown as 48 hex digits.
TEST_F(UsbIpServer, UnlinkCancelsAParkedSubmit)
{
    attach("kbd", "1-1");
    client->interruptIn("kbd", 1);
    EXPECT_EQ(client->recv("kbd").value("seqnum").toInt(), 1); // the import's report
    client->interruptIn("kbd", 2);
    EXPECT_TRUE(client->silent("kbd", 100));

    client->call({{"cmd", "unlink"}, {"conn", "kbd"}, {"seqnum", 3}, {"target", 2}});
    QJsonObject unlinked = client->recv("kbd");
    EXPECT_EQ(unlinked.value("command").toInt(), 4);
    EXPECT_EQ(unlinked.value("seqnum").toInt(), 3);
    EXPECT_EQ(unlinked.value("status").toInt(), -108);
    EXPECT_EQ(unlinked.value("tail").toString(), QString(48, '0'));

    // Unlinking what is not parked is answered the same way.
    client->call({{"cmd", "unlink"}, {"conn", "kbd"}, {"seqnum", 4}, {"target", 99}});
    unlinked = client->recv("kbd");
    EXPECT_EQ(unlinked.value("seqnum").toInt(), 4);
    EXPECT_EQ(unlinked.value("status").toInt(), -108);

    // The next report goes to the next submit, never to the unlinked one.
    server->setKeyPressed(0x05);
    EXPECT_TRUE(client->silent("kbd", 100));
    client->interruptIn("kbd", 5);
    QJsonObject reply = client->recv("kbd");
    EXPECT_EQ(reply.value("seqnum").toInt(), 5);
    EXPECT_EQ(reply.value("data").toString(), "0000050000000000");
    EXPECT_TRUE(client->silent("kbd", 100));
}

// A peer that keeps submitting keyboard polls while no key changes gets only
// a few of them parked: the oldest are answered with the present state, in
// order, as newer ones arrive. The keyboard and the mouse go on working.
TEST_F(UsbIpServer, AFloodOfKeyboardPollsParksOnlyAFew)
{
    attach("kbd", "1-1");
    attach("mouse", "1-2");
    client->interruptIn("kbd", 1);
    ASSERT_EQ(client->recv("kbd").value("seqnum").toInt(), 1); // the import's report

    // Seqnums start at 2 and at most kParked stay parked. Polls 2 to 1 + kFlood − kParked are
    // answered with status 0 in rising order, and the last kParked remain.
    constexpr int kFlood = 200000;
    constexpr int kParked = int(VirtualUsbIpServer::kMaxParkedSubmits);
    // Resident memory before and after is printed and recorded as test properties; nothing asserts
    // on it.
    const long rssBefore = testsupport::residentSetKb();
    const QJsonObject flood = client->call({{"cmd", "flood"},
                                            {"conn", "kbd"},
                                            {"first_seqnum", 2},
                                            {"count", kFlood},
                                            {"replies", kFlood - kParked},
                                            {"timeout_ms", 120000}},
                                           150000);
    const long rssAfter = testsupport::residentSetKb();
    ASSERT_TRUE(flood.value("ok").toBool()) << flood.value("error").toString().toStdString();
    std::printf("resident set: %ld kB before %d keyboard polls, %ld kB after\n", rssBefore, kFlood, rssAfter);
    RecordProperty("rss_kb_before_flood", std::to_string(rssBefore));
    RecordProperty("rss_kb_after_flood", std::to_string(rssAfter));
    // statuses counts replies by status: every one of the kFlood − kParked replies had status 0.
    EXPECT_EQ(flood.value("statuses").toObject(), QJsonObject({{"0", kFlood - kParked}}));
    EXPECT_TRUE(flood.value("rising").toBool());
    EXPECT_EQ(flood.value("last_seqnum").toInt(), 1 + kFlood - kParked);
    EXPECT_TRUE(client->silent("kbd", 100));
    EXPECT_EQ(server->parkedSubmitCount(), kParked);

    // A key press completes the oldest parked poll.
    server->setKeyPressed(0x05);
    const QJsonObject press = client->recv("kbd");
    // The oldest parked poll is 2 + kFlood − kParked, the first one the flood left unanswered.
    EXPECT_EQ(press.value("seqnum").toInt(), 2 + kFlood - kParked);
    EXPECT_EQ(press.value("status").toInt(), 0);
    EXPECT_EQ(press.value("data").toString(), "0000050000000000");
    server->sendMouseMotion(3, -2, 0);
    // The mouse still works: x 3 and y −2 appear as the little-endian 16-bit pairs 03 00 and fe
    // ff.
    EXPECT_EQ(hexList(pollMouse("mouse", 1)), QStringList {"00 03 00 fe ff 00"});
}

// A second start fails without touching the running listener, keeps its port and logs one warning.
TEST_F(UsbIpServer, StartTwiceKeepsThePort)
{
    backendtest::LogCapture log;
    const quint16 port = server->serverPort();
    EXPECT_NE(port, 0);
    EXPECT_FALSE(server->start(0));
    EXPECT_EQ(server->serverPort(), port);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(log.count(QtWarningMsg, "Virtual USB/IP server already running"), 1);
}

// The fixture's server already holds the port, so this start fails. The second server stays
// stopped with port 0 and emits error once, with text that begins with the fixed start-failure
// prefix.
TEST_F(UsbIpServer, StartOnATakenPortReportsTheError)
{
    VirtualUsbIpServer second;
    QSignalSpy errors(&second, &VirtualUsbIpServer::error);
    EXPECT_FALSE(second.start(server->serverPort()));
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.serverPort(), 0);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.value(0).value(0).toString().startsWith(QStringLiteral("서버 시작 실패: ")));
}

// stop detaches every device, closes every connection and resets the port to 0; the detach order
// is not fixed, so the busids are sorted before comparing.
TEST_F(UsbIpServer, StopClosesEveryConnectionAndForgetsTheDevices)
{
    attach("kbd", "1-1");
    attach("mouse", "1-2");
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    server->stop();
    QStringList busids;
    for (const QList<QVariant>& arguments : detached) {
        busids.append(arguments.value(0).toString());
    }
    busids.sort();
    EXPECT_EQ(busids, QStringList({"1-1", "1-2"}));
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->serverPort(), 0);
    EXPECT_TRUE(client->closedByServer("kbd"));
    EXPECT_TRUE(client->closedByServer("mouse"));

    // Started again it has no devices until they are added; numbers go on.
    ASSERT_TRUE(server->start(0));
    UsbIpTestClient another(server->serverPort());
    ASSERT_TRUE(another.connect("a").value("ok").toBool());
    QJsonObject list = another.call({{"cmd", "devlist"}, {"conn", "a"}});
    EXPECT_EQ(list.value("count").toInt(), 0);
    EXPECT_EQ(list.value("size").toInt(), 12);
    server->addKeyboardDevice();
    list = another.call({{"cmd", "devlist"}, {"conn", "a"}});
    ASSERT_EQ(list.value("count").toInt(), 1);
    EXPECT_EQ(list.value("devices").toArray()[0].toObject().value("busid").toString(), "1-3");
}

// s_instance points at the newest server constructed and is cleared when that server is destroyed,
// even while older servers still live.
TEST(UsbIpServerInstance, TheLatestServerIsPublishedUntilItIsDestroyed)
{
    auto first = std::make_unique<VirtualUsbIpServer>();
    EXPECT_EQ(VirtualUsbIpServer::s_instance, first.get());
    {
        VirtualUsbIpServer second;
        EXPECT_EQ(VirtualUsbIpServer::s_instance, &second);
        // Devices are numbered per server, from 1, keyboard first.
        QSignalSpy attached(&second, &VirtualUsbIpServer::deviceAttached);
        second.addKeyboardDevice();
        second.addMouseDevice();
        ASSERT_EQ(attached.count(), 2);
        EXPECT_EQ(attached.value(0).value(0).toString(), "1-1");
        EXPECT_EQ(attached.value(1).value(0).toString(), "1-2");
    }
    // Destroying a server that is not the published one leaves it alone.
    EXPECT_EQ(VirtualUsbIpServer::s_instance, nullptr);
    auto third = std::make_unique<VirtualUsbIpServer>();
    first.reset();
    EXPECT_EQ(VirtualUsbIpServer::s_instance, third.get());
    third.reset();
    EXPECT_EQ(VirtualUsbIpServer::s_instance, nullptr);
}

// releaseDevice closes only the connection holding that busid and emits deviceDetached once;
// releasing the same busid again does nothing.
TEST_F(UsbIpServer, ReleaseDeviceClosesOnlyItsConnection)
{
    attach("kbd", "1-1");
    attach("mouse", "1-2");
    EXPECT_TRUE(server->hasAttachedDevice());
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    server->releaseDevice("1-2");
    ASSERT_EQ(detached.count(), 1);
    EXPECT_EQ(detached.value(0).value(0).toString(), "1-2");
    EXPECT_FALSE(server->hasAttachedDevice());
    EXPECT_TRUE(client->closedByServer("mouse"));
    server->releaseDevice("1-2");
    EXPECT_EQ(detached.count(), 1);
    // The keyboard's connection still works.
    EXPECT_EQ(client->control("kbd", 9, 0x80, 0x06, 0x0100, 0, 8).value("status").toInt(), 0);
}

// hasAttachedDevice becomes true only once the mouse, 1-2, is attached; the keyboard alone does
// not count.
TEST_F(UsbIpServer, HasAttachedDeviceFollowsTheMouse)
{
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    EXPECT_FALSE(server->hasAttachedDevice());
    attach("kbd", "1-1");
    EXPECT_FALSE(server->hasAttachedDevice());
    attach("mouse", "1-2");
    EXPECT_TRUE(server->hasAttachedDevice());
    client->call({{"cmd", "close"}, {"conn", "mouse"}});
    // The client's close reaches the server asynchronously, so the test waits for the signal
    // rather than checking at once.
    ASSERT_TRUE(waitFor([&] { return detached.count() == 1; }));
    EXPECT_EQ(detached.value(0).value(0).toString(), "1-2");
    EXPECT_FALSE(server->hasAttachedDevice());
}

TEST_F(UsbIpServer, ListensOnLoopbackOnly)
{
    const QTcpServer* listener = server->findChild<QTcpServer*>();
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

// Lengths a peer announces are checked before anything is allocated or
// waited for; a violation ends that connection and nothing else.
TEST_F(UsbIpServer, AnOversizedPayloadClosesOnlyItsConnection)
{
    struct Row {
        const char* name;
        qint64 length;
        bool closes;
    };
    // 4096 is the largest payload accepted and 4097 the first refused. 0xFFFFFFD8 is 2^32 − 40, so
    // adding 40 or more to it in 32 bits wraps to a small number; that length must still close the
    // connection.
    const std::vector<Row> rows = {
        {"at the limit", 4096, false},
        {"one past the limit", 4097, true},
        {"the largest length", 0xFFFFFFFF, true},
        {"a length that wraps a 32-bit sum", 0xFFFFFFD8, true},
    };
    int connection = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString conn = QString::number(connection++);
        // Each row needs its own connection because a refused length closes it.
        attach(conn, "1-1");
        const QByteArray header = client->encode({{"what", "submit"},
                                                  {"seqnum", 1},
                                                  {"ep", 0},
                                                  {"direction", 0},
                                                  {"length", row.length},
                                                  {"setup_hex", "2109000200000000"}});
        client->send(conn, header);
        if (row.closes) {
            EXPECT_TRUE(client->closedByServer(conn));
        } else {
            EXPECT_TRUE(client->silent(conn, 150)); // waits for the payload
            // At the limit the server waits for all 4096 payload bytes and only then answers the
            // SET_REPORT with a stall.
            client->send(conn, QByteArray(int(row.length), 'Z'));
            EXPECT_EQ(client->recv(conn).value("status").toInt(), -32); // SET_REPORT stalls
        }
    }
    // The server goes on serving.
    EXPECT_TRUE(server->isRunning());
    ASSERT_TRUE(client->connect("after").value("ok").toBool());
    EXPECT_EQ(client->call({{"cmd", "devlist"}, {"conn", "after"}}).value("size").toInt(), 644);
}

TEST_F(UsbIpServer, AFloodOfBytesIsReadInBoundedSlices)
{
    attach("kbd", "1-1");
    // A megabyte of garbage in the URB phase: every read holding an unknown
    // command is dropped, nothing is answered, and the connection stays. A
    // request that arrives in the same read as the last garbage is dropped
    // with it, so it is repeated until the server has caught up.
    client->send("kbd", QByteArray(1 << 20, '\x7f'));
    EXPECT_TRUE(client->silent("kbd", 300));
    QJsonObject reply;
    // Up to 20 tries of 500 ms each: a request met with silence was swallowed with the garbage,
    // and the first one answered ends the loop.
    for (int seq = 8; seq < 28 && reply.isEmpty(); seq++) {
        client->send("kbd", client->encode({{"what", "control"},
                                            {"seqnum", seq},
                                            {"request_type", 0x80},
                                            {"request", 6},
                                            {"value", 0x100},
                                            {"length", 8}}));
        if (!client->silent("kbd", 500)) {
            reply = client->recv("kbd");
        }
    }
    ASSERT_FALSE(reply.isEmpty()) << "the connection no longer answers";
    EXPECT_EQ(reply.value("status").toInt(), 0);
    // An 8-byte request returns the first 8 bytes of the keyboard's device descriptor, as in
    // KeyboardDeviceFirst8.
    EXPECT_EQ(reply.value("data").toString(), "1201000200000008");
}

}
