// The SSH reverse tunnel against Debian's sshd on loopback. The tunnel asks
// for the fixed port 3240 first, so these tests hold a CTest resource lock,
// and a test whose forward must get that port skips while another program
// on the machine holds it.

#include "testsshd.h"
#include "tunnelpeers.h"

#include "logcapture.h"
#include "core/nettestutil.h"
#include "usb/sshtunnelthread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using backendtest::LogCapture;

namespace {

constexpr int kStopPassLimitMs = 1000;

class SshTunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = TestSshd::unavailableReason();
        if (!reason.isEmpty()) {
            GTEST_SKIP() << reason.toStdString();
        }
    }

    std::unique_ptr<SshTunnelThread> tunnel(const TestSshd& sshd, int localPort,
                                            const QString& password = QString::fromLatin1(TestSshd::kPassword),
                                            const QByteArray& hostKey = QByteArray())
    {
        return std::make_unique<SshTunnelThread>(QStringLiteral("127.0.0.1"), sshd.port(),
                                                 QString::fromLatin1(TestSshd::kUser), password, localPort, hostKey);
    }
};

// Ends the tunnel and checks that it said so.
void stopAndExpectClosed(SshTunnelThread& thread, TunnelEvents& events)
{
    thread.stop();
    EXPECT_TRUE(thread.wait(kStopPassLimitMs));
    EXPECT_TRUE(events.waitFor(QStringLiteral("closed")));
}

TEST_F(SshTunnelTest, GrantsTheFixedPortAndEchoesOneMegabyteThroughIt)
{
    TestSshd sshd;
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    const QString portTaken = sshd.fixedPortTakenReason();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << portTaken.toStdString();
    }
    EchoServer echo;
    auto thread = tunnel(sshd, echo.port(), QString::fromLatin1(TestSshd::kPassword), sshd.hostKeySha256());
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established"))) << events.events.join(' ').toStdString();
    EXPECT_EQ(events.establishedPort(), SshTunnelThread::kPreferredPort);
    EXPECT_EQ(thread->serverHostKeySha256(), sshd.hostKeySha256());

    QByteArray data(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(21);
    for (char& byte : data) {
        byte = char(generator.bounded(256));
    }
    const QByteArray back = echoThrough(events.establishedPort(), data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);

    // A second connection after the first ended works as well.
    EXPECT_EQ(echoThrough(events.establishedPort(), QByteArray("again")), QByteArray("again"));
    stopAndExpectClosed(*thread, events);
    EXPECT_EQ(events.events.size(), 2) << events.events.join(' ').toStdString();
}

TEST_F(SshTunnelTest, FallsBackToAPortOfTheServersChoiceWhenBothLoopbackFamiliesHoldTheFixedOne)
{
    // sshd first: it holds the machine's lock on port 3240, so another test
    // process's tunnel is not denied the port while this one waits for it.
    TestSshd sshd;
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    const QString portTaken = sshd.fixedPortTakenReason();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << portTaken.toStdString();
    }
    QTcpServer heldV4;
    QTcpServer heldV6;
    ASSERT_TRUE(heldV4.listen(QHostAddress::LocalHost, SshTunnelThread::kPreferredPort));
    ASSERT_TRUE(heldV6.listen(QHostAddress::LocalHostIPv6, SshTunnelThread::kPreferredPort));
    EchoServer echo;
    LogCapture log;
    auto thread = tunnel(sshd, echo.port());
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established"))) << events.events.join(' ').toStdString();
    const int port = events.establishedPort();
    EXPECT_GT(port, 0);
    EXPECT_NE(port, SshTunnelThread::kPreferredPort);
    EXPECT_TRUE(log.contains(QStringLiteral("Port 3240 is busy, trying automatic port allocation (port 0)")));
    // sshd listens on each address "localhost" names. For a port of its
    // choice it takes the one the first address got for the others too, and
    // skips an address where that port is taken (here, by another test's
    // connection), so the forward may be on ::1 alone.
    const QByteArray text("through the automatic port");
    QByteArray back = echoThrough(port, text);
    if (back != text) {
        back = echoThrough(port, text, true);
    }
    EXPECT_EQ(back, text);
    stopAndExpectClosed(*thread, events);
}

// The addresses on which something listens on TCP `port`, from the kernel's
// tables ("0100007F" is 127.0.0.1, "00000000" any IPv4 address).
QStringList listeningAddresses(int port)
{
    QStringList found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        file.readLine(); // header
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            // fields: sl local_address rem_address st ...; 0A is LISTEN.
            if (fields.size() > 3 && fields[3] == QLatin1String("0A")
                && fields[1].section(QLatin1Char(':'), 1).toInt(nullptr, 16) == port) {
                found << fields[1].section(QLatin1Char(':'), 0, 0);
            }
        }
    }
    return found;
}

// With a server that binds wherever the client asks, the forward still
// listens on the loopback addresses only.
TEST_F(SshTunnelTest, TheForwardListensOnTheServersLoopbackOnly)
{
    TestSshd sshd(QStringLiteral("remote"), QStringLiteral("clientspecified"));
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    const QString portTaken = sshd.fixedPortTakenReason();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << portTaken.toStdString();
    }
    EchoServer echo;
    auto thread = tunnel(sshd, echo.port());
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established")));
    const QStringList addresses = listeningAddresses(events.establishedPort());
    EXPECT_FALSE(addresses.isEmpty());
    for (const QString& address : addresses) {
        EXPECT_TRUE(address == QLatin1String("0100007F") || address == QLatin1String("00000000000000000000000001000000"))
            << address.toStdString();
    }
    stopAndExpectClosed(*thread, events);
}

struct SetupFailureCase {
    const char* name;
    const char* forwarding;     // sshd's AllowTcpForwarding
    const char* password;       // what the client sends
    bool wrongHostKey;          // the client expects another key
    bool noServer;              // nothing listens on the SSH port
    const char* error;          // tunnelError text
    bool passwordReachesServer; // sshd logs a password attempt
};

// Test names, not bytes, in the CTest listing.
void PrintTo(const SetupFailureCase& c, std::ostream* os)
{
    *os << c.name;
}


class SshTunnelSetupFailureTest : public SshTunnelTest, public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SshTunnelSetupFailureTest, EndsWithOneErrorAndNoTunnel)
{
    const SetupFailureCase& c = GetParam();
    TestSshd sshd(QString::fromLatin1(c.forwarding));
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    if (c.noServer) {
        sshd.kill();
    }
    QByteArray hostKey = sshd.hostKeySha256();
    if (c.wrongHostKey) {
        hostKey[0] = char(hostKey[0] ^ 0x5A);
    }
    auto thread = tunnel(sshd, 1, QString::fromLatin1(c.password), hostKey);
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("error:"))) << events.events.join(' ').toStdString();
    ASSERT_TRUE(thread->wait(kStopPassLimitMs));
    // The thread has ended: whatever it reported after the error is queued.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(events.events, QStringList {QStringLiteral("error:") + QString::fromUtf8(c.error)});
    EXPECT_FALSE(thread->isTunnelRunning());
    if (!c.noServer) {
        const QString serverLog = sshd.log();
        EXPECT_EQ(serverLog.contains(QStringLiteral("password for")), c.passwordReachesServer)
            << serverLog.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SshTunnelSetupFailureTest,
    ::testing::Values(
        SetupFailureCase {"WrongPassword", "remote", "not-the-password", false, false, "SSH 인증 실패", true},
        SetupFailureCase {"ForwardingDisabled", "no", TestSshd::kPassword, false, false, "포트 포워딩 설정 실패",
                          true},
        SetupFailureCase {"ChangedHostKey", "remote", TestSshd::kPassword, true, false,
                          "SSH 호스트 키가 일치하지 않습니다", false},
        SetupFailureCase {"NoServer", "remote", TestSshd::kPassword, false, true, "SSH 연결 실패", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshTunnelTest, ServerKilledClosesTheTunnel)
{
    TestSshd sshd;
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    EchoServer echo;
    auto thread = tunnel(sshd, echo.port());
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established")));
    sshd.kill();
    EXPECT_TRUE(events.waitFor(QStringLiteral("closed")));
    EXPECT_TRUE(thread->wait(kStopPassLimitMs));
    EXPECT_FALSE(thread->isTunnelRunning());
}

TEST_F(SshTunnelTest, ForwardedConnectionWithoutLocalServerIsClosedAndTheTunnelStays)
{
    TestSshd sshd;
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    // A forward on ::1 alone (3240 held on 127.0.0.1) would send the
    // connection below to that program instead.
    const QString portTaken = sshd.fixedPortTakenReason();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << portTaken.toStdString();
    }
    const uint16_t noLocalServer = deadPort("127.0.0.1");
    ASSERT_NE(noLocalServer, 0);
    auto thread = tunnel(sshd, noLocalServer);
    TunnelEvents events(*thread);
    thread->start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established")));
    EXPECT_TRUE(echoThrough(events.establishedPort(), QByteArray("nobody")).isEmpty());
    EXPECT_TRUE(thread->isTunnelRunning());
    EXPECT_EQ(events.events.size(), 1);
    stopAndExpectClosed(*thread, events);
}

// A server that accepts the TCP connection and never speaks: the set-up
// must still see a stop request within one pass instead of waiting out the
// 10-second connect time-out.
TEST_F(SshTunnelTest, StopDuringASilentSetUpEndsWithinOnePass)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    SshTunnelThread thread(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), QStringLiteral("u"),
                           QStringLiteral("p"), 1, QByteArray());
    TunnelEvents events(thread);
    thread.start();
    // Connected, waiting for the banner.
    pollfd pending {fd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 10000), 1);
    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    EXPECT_GE(connection, 0);
    EXPECT_TRUE(thread.isTunnelRunning());
    thread.stop();
    EXPECT_TRUE(thread.wait(kStopPassLimitMs));
    EXPECT_TRUE(events.waitFor(QStringLiteral("closed")));
    EXPECT_EQ(events.events, QStringList {QStringLiteral("closed")});
    if (connection >= 0) {
        close(connection);
    }
    close(fd);
}

// Scripted servers: no sshd needed. An automatic forward granted with port
// 0 named in the reply is reported as 0. A grant that names no port at all
// breaks the protocol's rule for automatic forwards; the SSH library reads
// it as a refusal, and so the tunnel reports a forwarding failure.
TEST(ScriptedSshTunnelTest, AutomaticForwardGrantedWithoutAUsablePort)
{
    const std::pair<const char*, QString> cases[] = {
        {"zero-port", QStringLiteral("established:0")},
        {"no-port", QStringLiteral("error:포트 포워딩 설정 실패")},
    };
    for (const auto& [mode, expected] : cases) {
        ScriptedSshServer server(QString::fromLatin1(mode));
        ASSERT_GT(server.port(), 0) << mode;
        SshTunnelThread thread(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("u"), QStringLiteral("pw"),
                               1, QByteArray());
        TunnelEvents events(thread);
        thread.start();
        ASSERT_TRUE(events.waitFor(expected.section(QLatin1Char(':'), 0, 0))) << mode;
        EXPECT_EQ(events.events.first(), expected) << mode;
        thread.stop();
        EXPECT_TRUE(thread.wait(kStopPassLimitMs)) << mode;
    }
}

// The server opens a forwarded channel and never reads it: once its window
// is full the local side's data waits, and a stop still ends the tunnel
// within one pass instead of blocking in a write.
TEST(ScriptedSshTunnelTest, AChannelWithAFullWindowDoesNotHoldUpTheStop)
{
    LogCapture log;
    ScriptedSshServer server(QStringLiteral("stall"));
    ASSERT_GT(server.port(), 0);
    FloodServer flood;
    SshTunnelThread thread(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("u"), QStringLiteral("pw"),
                           flood.port(), QByteArray());
    TunnelEvents events(thread);
    thread.start();
    ASSERT_TRUE(events.waitFor(QStringLiteral("established")));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("SSH channel window full")); }, 20000));
    EXPECT_TRUE(thread.isTunnelRunning());
    stopAndExpectClosed(thread, events);
}

// Another process holds the machine's sshd lock (a test of another run that
// hangs): the wait for it ends at its limit, naming the lock and the
// holder's process, instead of failing later with an empty server log.
TEST_F(SshTunnelTest, AHeldMachineLockEndsTheWaitNamingItsHolder)
{
    QProcess holder;
    holder.start(QStringLiteral("/usr/bin/flock"),
                 {QStringLiteral("--wait"), QString::number(TestSshd::kMachineLockLimitMs / 1000),
                  QString::fromLatin1(TestSshd::kMachineLockPath), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                  QStringLiteral("echo held; exec cat")});
    // The holder lets go when its input closes (cat ends), or when this
    // process ends.
    const struct Release {
        QProcess& process;
        ~Release()
        {
            process.closeWriteChannel();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    } release {holder};
    ASSERT_TRUE(waitUntil(
        [&] {
            holder.waitForReadyRead(50);
            return holder.peek(4) == "held" || holder.state() == QProcess::NotRunning;
        },
        TestSshd::kMachineLockLimitMs + 5000));
    ASSERT_EQ(holder.peek(4), "held") << holder.readAllStandardError().toStdString();

    QString why;
    QElapsedTimer waited;
    waited.start();
    const int lock = TestSshd::takeMachineLock(1000, &why);
    const qint64 waitedMs = waited.elapsed();
    if (lock >= 0) {
        close(lock);
    }
    EXPECT_EQ(lock, -1);
    EXPECT_GE(waitedMs, 1000);
    EXPECT_LT(waitedMs, 5000);
    EXPECT_TRUE(why.contains(QLatin1String(TestSshd::kMachineLockPath))) << why.toStdString();
    const QString named = QStringLiteral("pid %1 (/usr/bin/flock --wait ").arg(holder.processId());
    EXPECT_TRUE(why.contains(named)) << why.toStdString();
}

TEST_F(SshTunnelTest, StopBeforeTheThreadRunsHolds)
{
    SshTunnelThread thread(QStringLiteral("127.0.0.1"), 1, QStringLiteral("u"), QStringLiteral("p"), 1,
                           QByteArray());
    TunnelEvents events(thread);
    thread.stop();
    thread.start();
    EXPECT_TRUE(thread.wait(kStopPassLimitMs));
    EXPECT_FALSE(thread.isTunnelRunning());
    EXPECT_TRUE(events.waitFor(QStringLiteral("closed")));
    EXPECT_EQ(events.events, QStringList {QStringLiteral("closed")});
}

}
