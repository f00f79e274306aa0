/*
 * Gives each USB/IP test a fresh server and client, and the steps most tests repeat. SetUp starts
 * a VirtualUsbIpServer with port 0, adds the keyboard and the mouse, and only then creates the
 * test client on the port the server reports. TearDown releases them in the reverse order. attach,
 * drainKeyboard and pollMouse all speak through that client on a named connection and check each
 * answer with gtest. drainKeyboard and pollMouse share the fixture's seqnum counter, so every
 * submit or unlink they send carries a number no earlier request on the fixture used.
 */
#include "usbipfixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

void UsbIpFixture::SetUp()
{
    server = std::make_unique<VirtualUsbIpServer>();
    // A fatal failure here ends SetUp early, and gtest then skips the test body, so no test runs
    // against a server that did not start.
    ASSERT_TRUE(server->start(0));
    server->addKeyboardDevice();
    server->addMouseDevice();
    client = std::make_unique<UsbIpTestClient>(server->serverPort());
}

void UsbIpFixture::TearDown()
{
    // The client goes first, so it is torn down while the server it is connected to still exists.
    client.reset();
    server.reset();
}

void UsbIpFixture::attach(const QString& conn, const QString& busid)
{
    // These ASSERTs only return from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    QJsonObject connected = client->connect(conn);
    ASSERT_TRUE(connected.value("ok").toBool()) << connected.value("error").toString().toStdString();
    QJsonObject imported = client->importDevice(conn, busid);
    ASSERT_TRUE(imported.value("ok").toBool()) << imported.value("error").toString().toStdString();
    ASSERT_EQ(imported.value("status").toInt(), 0);
}

QList<QByteArray> UsbIpFixture::drainKeyboard(const QString& conn)
{
    QList<QByteArray> reports;
    // This allows kQueueLimit + 2 submits (ten with a limit of 8). A keyboard that answers every
    // one of them falls through to the failure below.
    for (int i = 0; i <= HidDevice::kQueueLimit + 1; i++) {
        // The submit's own number is kept so the unlink can target it and the answer can be
        // matched to it.
        const int submitted = seqnum++;
        client->interruptIn(conn, submitted);
        // A submit with no answer within 300 ms counts as the parked one. Every report queued
        // before it has already been collected.
        if (client->silent(conn, 300)) {
            // The unlink takes a fresh seqnum of its own, so no submit is left pending on the
            // connection when the helper returns.
            QJsonObject unlinked = client->call(
                {{"cmd", "unlink"}, {"conn", conn}, {"seqnum", seqnum++}, {"target", submitted}});
            QJsonObject answer = client->recv(conn);
            EXPECT_EQ(answer.value("command").toInt(), 4);
            EXPECT_EQ(answer.value("status").toInt(), -108);
            return reports;
        }
        QJsonObject answer = client->recv(conn);
        // Answers must arrive in order, each one naming the submit that was just sent.
        EXPECT_EQ(answer.value("seqnum").toInt(), submitted);
        reports.append(fromHex(answer.value("data")));
    }
    ADD_FAILURE() << "the keyboard never parked a submit";
    return reports;
}

QList<QByteArray> UsbIpFixture::pollMouse(const QString& conn, int polls)
{
    QList<QByteArray> answers;
    for (int i = 0; i < polls; i++) {
        const int submitted = seqnum++;
        // Endpoint 0x81 is IN endpoint 1 in USB's numbering. Unlike the keyboard, the mouse is
        // expected to answer every poll, so no silence check is made.
        client->call({{"cmd", "submit"}, {"conn", conn}, {"seqnum", submitted}, {"ep", 0x81}, {"direction", 1},
                      {"length", 6}});
        QJsonObject answer = client->recv(conn);
        EXPECT_EQ(answer.value("seqnum").toInt(), submitted);
        EXPECT_EQ(answer.value("status").toInt(), 0);
        answers.append(fromHex(answer.value("data")));
    }
    return answers;
}

bool UsbIpFixture::waitFor(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(5000);
    // The condition is tested before any event is processed, so a condition that already holds
    // returns at once.
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // This delivers queued signals and socket data for up to 10 ms. The short sleep between
        // checks keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

QStringList hexList(const QList<QByteArray>& reports)
{
    QStringList out;
    for (const QByteArray& report : reports) {
        // Each byte becomes two lowercase hex digits, separated by spaces: the bytes 02 00 1d give
        // "02 00 1d".
        out.append(QString::fromLatin1(report.toHex(' ')));
    }
    return out;
}
