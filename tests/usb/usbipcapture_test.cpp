// An independent reading of the wire: an exchange between the server and the
// test client is captured on loopback and Wireshark's USB/IP dissector must
// read every message as the client did, without a malformed packet.

#include "usbipfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <unistd.h>

namespace {

const char* const kDumpcap = "/usr/bin/dumpcap";
const char* const kTshark = "/usr/bin/tshark";

QString runTshark(const QStringList& arguments, int* exitCode)
{
    QProcess tshark;
    tshark.setProcessChannelMode(QProcess::SeparateChannels);
    tshark.start(QString::fromLatin1(kTshark), arguments);
    tshark.waitForFinished(60000);
    *exitCode = tshark.exitStatus() == QProcess::NormalExit ? tshark.exitCode() : -1;
    return QString::fromUtf8(tshark.readAllStandardOutput());
}

QStringList nonEmptyLines(const QString& text)
{
    QStringList lines = text.split('\n');
    lines.removeAll(QString());
    return lines;
}

using UsbIpCapture = UsbIpFixture;

TEST_F(UsbIpCapture, TheDissectorReadsTheExchangeAsTheClientDid)
{
    if (access(kDumpcap, X_OK) != 0 || access(kTshark, X_OK) != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString capture = dir.filePath("usbip.pcapng");
    const QString port = QString::number(server->serverPort());

    QProcess dumpcap;
    dumpcap.setProcessChannelMode(QProcess::MergedChannels);
    dumpcap.start(QString::fromLatin1(kDumpcap), {"-i", "lo", "-f", "port " + port, "-w", capture});
    QByteArray started;
    for (QDeadlineTimer deadline(20000); !started.contains("Capturing on") && !deadline.hasExpired();) {
        dumpcap.waitForReadyRead(100);
        started += dumpcap.readAll();
        if (dumpcap.state() == QProcess::NotRunning) {
            break;
        }
    }
    if (!started.contains("Capturing on")) {
        dumpcap.kill();
        dumpcap.waitForFinished(5000);
        GTEST_SKIP() << "dumpcap cannot capture here: " << started.toStdString();
    }
    // dumpcap says it captures a moment before its filter is in place: send
    // datagrams to the port until one shows in the file.
    QUdpSocket probe;
    bool capturing = false;
    for (QDeadlineTimer deadline(20000); !capturing && !deadline.hasExpired();) {
        probe.writeDatagram("probe", QHostAddress::LocalHost, server->serverPort());
        QThread::msleep(100);
        int exitCode = -1;
        capturing = !runTshark({"-r", capture, "-Y", "udp"}, &exitCode).isEmpty();
    }
    ASSERT_TRUE(capturing) << "the capture never started";

    // The exchange: device list, import, a descriptor, a key press delivered
    // to a parked interrupt submit, an unlink; then the mouse polled once.
    ASSERT_TRUE(client->connect("kbd").value("ok").toBool());
    ASSERT_EQ(client->call({{"cmd", "devlist"}, {"conn", "kbd"}}).value("size").toInt(), 644);
    ASSERT_EQ(client->importDevice("kbd", "1-1").value("status").toInt(), 0);
    ASSERT_EQ(client->control("kbd", 1, 0x80, 0x06, 0x0100, 0, 18).value("actual_length").toInt(), 18);
    client->interruptIn("kbd", 2);
    ASSERT_EQ(client->recv("kbd").value("seqnum").toInt(), 2);
    client->interruptIn("kbd", 3);
    ASSERT_TRUE(client->silent("kbd", 100));
    server->setKeyPressed(0x04);
    ASSERT_EQ(client->recv("kbd").value("data").toString(), "0000040000000000");
    client->interruptIn("kbd", 4);
    client->call({{"cmd", "unlink"}, {"conn", "kbd"}, {"seqnum", 5}, {"target", 4}});
    ASSERT_EQ(client->recv("kbd").value("status").toInt(), -108);
    attach("mouse", "1-2");
    server->sendMouseMotion(-2, 3, 1);
    ASSERT_EQ(hexList(pollMouse("mouse", 1)), QStringList({"00 fe ff 03 00 01"}));

    const QStringList fields = {"-r", capture, "-d", "tcp.port==" + port + ",usbip", "-Y", "usbip", "-T", "fields",
                                "-E", "separator=|", "-e", "usbip.operation", "-e", "usbip.urb", "-e",
                                "usbip.sequence_no", "-e", "usbip.status", "-e", "usbip.number_of_devices", "-e",
                                "usbip.busid", "-e", "usbip.idProduct", "-e", "usbip.actual_length"};
    // dumpcap hands packets to its file in batches: read it until the whole
    // exchange is there, then stop the capture.
    const int expectedMessages = 17;
    QStringList messages;
    int exitCode = -1;
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
        messages.clear();
        for (const QString& line : nonEmptyLines(runTshark(fields, &exitCode))) {
            messages.append(line);
        }
        if (messages.size() >= expectedMessages) {
            break;
        }
        QThread::msleep(100);
    }
    dumpcap.terminate();
    dumpcap.waitForFinished(10000);
    messages = nonEmptyLines(runTshark(fields, &exitCode));
    ASSERT_EQ(exitCode, 0);
    const QString faults = runTshark({"-r", capture, "-d", "tcp.port==" + port + ",usbip", "-Y",
                                      "_ws.malformed || _ws.expert.severity >= error", "-V"},
                                     &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(faults, QString()) << "frames the dissector found faulty";

    if (qEnvironmentVariableIsSet("KIVO_KEEP_CAPTURE")) {
        QFile::copy(capture, qEnvironmentVariable("KIVO_KEEP_CAPTURE"));
    }

    // operation | URB command | seqnum | status | devices | busids | products | actual_length
    EXPECT_EQ(messages, QStringList({
                            "0x8005|||0||||",
                            "0x0005|||0|2|1-1,1-2|0xc31c,0xc246|",
                            "0x8003|||0||1-1||",
                            "0x0003|||0||1-1|0xc31c|",
                            "|0x00000001|1|||||",
                            "|0x00000003|1|0||||18",
                            "|0x00000001|2|||||",
                            "|0x00000003|2|0||||8",
                            "|0x00000001|3|||||",
                            "|0x00000003|3|0||||8",
                            "|0x00000001|4|||||",
                            "|0x00000002|5,4|||||",
                            "|0x00000004|5|-108||||",
                            "0x8003|||0||1-2||",
                            "0x0003|||0||1-2|0xc246|",
                            "|0x00000001|1|||||",
                            "|0x00000003|1|0||||6",
                        }))
        << messages.join('\n').toStdString();

    // The interrupt replies' data as the dissector hands it to the USB layer.
    // (For a control reply it starts the data at the echoed setup bytes, so
    // descriptors are checked by the client's own reading, not here.)
    const QString reports = runTshark({"-r", capture, "-d", "tcp.port==" + port + ",usbip", "-Y",
                                       "usbip.urb == 3 && usbip.endpoint_number == 1", "-T", "fields", "-E",
                                       "separator=|", "-e", "usbip.sequence_no", "-e", "usb.capdata"},
                                      &exitCode);
    EXPECT_EQ(nonEmptyLines(reports), QStringList({"2|0000000000000000", "3|0000040000000000", "1|00feff030001"}));
    const QString echoedSetup = runTshark({"-r", capture, "-d", "tcp.port==" + port + ",usbip", "-Y",
                                           "usbip.urb == 3 && usbip.endpoint_number == 0", "-T", "fields", "-e",
                                           "usbip.setup"},
                                          &exitCode);
    EXPECT_EQ(nonEmptyLines(echoedSetup), QStringList({"8006000100001200"}));
}

}
