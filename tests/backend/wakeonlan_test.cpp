// Wake-on-LAN and the reachability check. Packets go to a capturing network;
// the one test of the machine's own UDP path sends to loopback only.

#include "backend/nvcomputer.h"
#include "backend/reachability.h"
#include "backend/wakeonlan.h"
#include "logcapture.h"
#include "core/nettestutil.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// The sleeping host's MAC, repeated in every expected magic packet and in the MAC text that tshark
// should print.
const QByteArray kMac = QByteArray::fromHex("3c7c3f1a2b4d");

// The target is kept as address text, e.g. "ff02::1%eth0" with its scope, so comparisons and the
// tshark lines use that form.
struct SentDatagram {
    QByteArray datagram;
    QString target;
    quint16 port;
};

// Records every datagram instead of sending it.
class CaptureNetwork : public WakeNetwork {
public:
    // Returns exactly the interfaces the test put in nics; with none, no subnet broadcast is
    // derived.
    QList<WakeInterface> interfaces() override { return nics; }

    // Names not in the map fail with "Host not found", which wake is expected to log (see
    // HostNamesAreResolved).
    QList<QHostAddress> resolve(const QString& hostName, QString& error) override
    {
        if (!names.contains(hostName)) {
            error = QStringLiteral("Host not found");
            return {};
        }
        return names.value(hostName);
    }

    // With refuseAll set, every send fails with the same error text. Otherwise the datagram is
    // recorded in send order and reported as sent, without touching any socket.
    bool sendDatagram(const QByteArray& datagram, const QHostAddress& target, quint16 port, QString& error) override
    {
        if (refuseAll) {
            error = QStringLiteral("Network is unreachable");
            return false;
        }
        sent.append({datagram, target.toString(), port});
        return true;
    }

    QList<WakeInterface> nics;
    QMap<QString, QList<QHostAddress>> names;
    bool refuseAll = false;
    QList<SentDatagram> sent;
};

WakeInterface ethernet()
{
    WakeInterface nic;
    nic.up = true;
    nic.addresses.append({QHostAddress(QStringLiteral("192.168.1.5")), QHostAddress(QStringLiteral("192.168.1.255"))});
    QHostAddress linkLocal(QStringLiteral("fe80::1"));
    linkLocal.setScopeId(QStringLiteral("eth0"));
    nic.addresses.append({linkLocal, QHostAddress()});
    return nic;
}

// Interfaces that take no part: a loop-back one and one that is down.
QList<WakeInterface> ignoredInterfaces()
{
    WakeInterface loopback;
    loopback.up = true;
    loopback.loopback = true;
    loopback.addresses.append({QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.255.255.255"))});
    WakeInterface down;
    down.addresses.append({QHostAddress(QStringLiteral("10.0.0.2")), QHostAddress(QStringLiteral("10.0.0.255"))});
    return {loopback, down};
}

// An offline host with a MAC and an active address of 192.168.1.20. httpPort is the value the wake
// ports are shifted by.
NvComputer sleepingHost(quint16 httpPort)
{
    NvComputer host;
    host.name = QStringLiteral("desk-pc");
    host.macAddress = kMac;
    host.onlineStatus = NvComputer::OnlineStatus::Offline;
    host.activeAddress = NvEndpoint(QStringLiteral("192.168.1.20"), httpPort);
    return host;
}

// Target-major, port-minor order, the order in which wake's datagrams are compared.
QList<SentDatagram> expectedFor(const QStringList& targets, const QList<quint16>& ports)
{
    QList<SentDatagram> out;
    for (const QString& target : targets) {
        for (quint16 port : ports) {
            out.append({WakeOnLan::magicPacket(kMac), target, port});
        }
    }
    return out;
}

// Sizes are checked first so that indexing both lists is in range. Targets are compared as
// std::string so that a failure prints readable text.
void expectSent(const QList<SentDatagram>& actual, const QList<SentDatagram>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].target.toStdString(), expected[i].target.toStdString());
        EXPECT_EQ(actual[i].port, expected[i].port);
        EXPECT_EQ(actual[i].datagram, expected[i].datagram);
    }
}

}

// 6 bytes of 0xFF followed by 16 copies of the MAC: 6 + 16 × 6 = 102 bytes.
TEST(WakeOnLanTest, MagicPacketIsSixFfAndSixteenMacs)
{
    const QByteArray packet = WakeOnLan::magicPacket(kMac);
    ASSERT_EQ(packet.size(), 102);
    EXPECT_EQ(packet.left(6), QByteArray(6, char(0xFF)));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(packet.mid(6 + 6 * i, 6), kMac) << i;
    }
    // A MAC of another length is repeated as it is.
    EXPECT_EQ(WakeOnLan::magicPacket(QByteArray("\x01\x02", 2)).size(), 6 + 16 * 2);
}

// Ports 9 and 47009 are fixed. The other five move with the host's HTTP port, so 48989, which is
// 1000 above 47989, gives 48998 to 49010. Four targets × 7 ports = 28 datagrams. The info line
// names the active address on the third port, 47998 or 48998.
TEST(WakeOnLanTest, EveryAddressOnEveryPort)
{
    struct Case {
        quint16 httpPort;
        QList<quint16> ports;
    } cases[] = {
        {47989, {9, 47009, 47998, 47999, 48000, 48002, 48010}},
        {48989, {9, 47009, 48998, 48999, 49000, 49002, 49010}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpPort);
        CaptureNetwork net;
        net.nics = ignoredInterfaces();
        net.nics.append(ethernet());
        const NvComputer host = sleepingHost(c.httpPort);
        backendtest::LogCapture log;
        EXPECT_TRUE(host.wake(&net));
        // In the order of the address texts.
        expectSent(net.sent, expectedFor({QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.255"),
                                          QStringLiteral("255.255.255.255"), QStringLiteral("ff02::1%eth0")},
                                         c.ports));
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Sent WoL packet to desk-pc via 192.168.1.20:%1").arg(c.ports[2])),
                  1);
    }
}

// An online host counts as success with nothing sent. A missing MAC fails before any send.
TEST(WakeOnLanTest, RefusedOrFailedWakes)
{
    {
        SCOPED_TRACE("online");
        CaptureNetwork net;
        NvComputer host = sleepingHost(47989);
        host.onlineStatus = NvComputer::OnlineStatus::Online;
        backendtest::LogCapture log;
        EXPECT_TRUE(host.wake(&net));
        EXPECT_TRUE(net.sent.isEmpty());
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("desk-pc is already online")), 1);
    }
    {
        SCOPED_TRACE("no MAC");
        CaptureNetwork net;
        NvComputer host = sleepingHost(47989);
        host.macAddress.clear();
        backendtest::LogCapture log;
        EXPECT_FALSE(host.wake(&net));
        EXPECT_TRUE(net.sent.isEmpty());
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("desk-pc has no MAC address stored")), 1);
    }
    {
        SCOPED_TRACE("every send fails");
        CaptureNetwork net;
        net.refuseAll = true;
        backendtest::LogCapture log;
        EXPECT_FALSE(sleepingHost(47989).wake(&net));
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Send failed: Network is unreachable")), 14);
    }
}

namespace {

// One Ethernet frame of a pcap capture: the UDP datagram `payload` from
// 192.168.1.5 to `target` on `port`. Checksums are left 0 (not computed).
QByteArray udpFrame(const QHostAddress& target, quint16 port, const QByteArray& payload)
{
    // UDP header: source port 40000, then the destination port, then a length that counts the 8
    // header bytes.
    QByteArray udp(8, '\0');
    qToBigEndian<quint16>(40000, udp.data());
    qToBigEndian<quint16>(port, udp.data() + 2);
    qToBigEndian<quint16>(quint16(8 + payload.size()), udp.data() + 4);
    udp += payload;
    // IPv4 header: 0x45 means version 4 with a 20-byte header, TTL 64, protocol 17 (UDP), source
    // 192.168.1.5. The total length covers the header plus the UDP part.
    QByteArray ip(20, '\0');
    ip[0] = char(0x45);
    qToBigEndian<quint16>(quint16(20 + udp.size()), ip.data() + 2);
    ip[8] = 64;
    ip[9] = 17;
    qToBigEndian<quint32>(QHostAddress(QStringLiteral("192.168.1.5")).toIPv4Address(), ip.data() + 12);
    qToBigEndian<quint32>(target.toIPv4Address(), ip.data() + 16);
    // Ethernet header: broadcast destination, source 02:00:00:00:00:01, EtherType 0x0800 for IPv4.
    return QByteArray(6, char(0xFF)) + QByteArray::fromHex("020000000001") + QByteArray::fromHex("0800") + ip + udp;
}

// pcap headers are written little-endian, matching the byte order the magic number is written in.
QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

}

// The packets as a dissector that knows nothing of this code reads them.
TEST(WakeOnLanTest, TsharkReadsTheMagicPackets)
{
    // Skipped rather than failed on machines without tshark at this path.
    const QString tshark = QStringLiteral("/usr/bin/tshark");
    if (!QFile::exists(tshark)) {
        GTEST_SKIP() << "tshark is not installed";
    }
    CaptureNetwork net;
    net.nics.append(ethernet());
    ASSERT_TRUE(sleepingHost(47989).wake(&net));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile capture(dir.filePath(QStringLiteral("wake.pcap")));
    ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
    // pcap global header: magic, version 2.4, zone 0, accuracy 0, snap length 65535, link type 1
    // (Ethernet).
    capture.write(littleEndian32(0xA1B2C3D4) + QByteArray::fromHex("02000400") + littleEndian32(0) + littleEndian32(0)
                  + littleEndian32(65535) + littleEndian32(1));
    QStringList expected;
    for (const SentDatagram& sent : std::as_const(net.sent)) {
        const QHostAddress target(sent.target);
        // udpFrame builds IPv4 frames only, so the IPv6 target is left out of both the capture and
        // the expectations.
        if (target.protocol() != QAbstractSocket::IPv4Protocol) {
            continue;
        }
        const QByteArray frame = udpFrame(target, sent.port, sent.datagram);
        // Per-record header: zero timestamp seconds and microseconds, then captured and original
        // lengths, which are equal.
        capture.write(littleEndian32(0) + littleEndian32(0) + littleEndian32(quint32(frame.size()))
                      + littleEndian32(quint32(frame.size())) + frame);
        QStringList macs;
        for (int i = 0; i < 16; i++) {
            macs.append(QStringLiteral("3c:7c:3f:1a:2b:4d"));
        }
        // One expected tshark line per frame: destination, port and the 16 MAC copies,
        // tab-separated as "-T fields" prints them.
        expected.append(QStringLiteral("%1\t%2\t%3").arg(sent.target).arg(sent.port).arg(macs.join(u',')));
    }
    capture.close();
    // 3 IPv4 targets × 7 ports = 21 frames.
    ASSERT_EQ(expected.size(), 21);

    QProcess process;
    process.start(tshark, {QStringLiteral("-r"), capture.fileName(), QStringLiteral("-T"), QStringLiteral("fields"),
                           QStringLiteral("-e"), QStringLiteral("ip.dst"), QStringLiteral("-e"),
                           QStringLiteral("udp.dstport"), QStringLiteral("-e"), QStringLiteral("wol.mac")});
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // SkipEmptyParts drops the empty piece after tshark's final newline.
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, expected);
}

// A host name is resolved and every address it has is woken; a name that
// does not resolve is skipped.
TEST(WakeOnLanTest, HostNamesAreResolved)
{
    // desk-pc.lan resolves to two addresses. gone.lan is unknown, so it gets one warning and no
    // datagrams. With no interfaces there is no subnet broadcast: 3 targets × 7 ports.
    CaptureNetwork net;
    net.names.insert(QStringLiteral("desk-pc.lan"),
                     {QHostAddress(QStringLiteral("192.168.1.21")), QHostAddress(QStringLiteral("192.168.1.22"))});
    NvComputer host = sleepingHost(47989);
    host.activeAddress = NvEndpoint(QStringLiteral("desk-pc.lan"), 47989);
    host.manualAddress = NvEndpoint(QStringLiteral("gone.lan"), 47989);
    backendtest::LogCapture log;
    EXPECT_TRUE(host.wake(&net));
    // Texts in code-unit order: the limited broadcast address comes first.
    expectSent(net.sent, expectedFor({QStringLiteral("255.255.255.255"), QStringLiteral("192.168.1.21"),
                                      QStringLiteral("192.168.1.22")},
                                     {9, 47009, 47998, 47999, 48000, 48002, 48010}));
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Error resolving gone.lan : Host not found")), 1);
}

// The machine's own UDP path, on loopback only: the broadcast targets are
// dropped before they reach the socket.
TEST(WakeOnLanTest, TheSystemNetworkDeliversThePacket)
{
    // Resolves and sends through the real system network, but only to loopback targets. Other
    // sends return false without setting error.
    class LoopbackOnly : public WakeNetwork {
    public:
        QList<WakeInterface> interfaces() override { return {}; }
        QList<QHostAddress> resolve(const QString& name, QString& error) override
        {
            return WakeNetwork::system().resolve(name, error);
        }
        bool sendDatagram(const QByteArray& datagram, const QHostAddress& target, quint16 port,
                          QString& error) override
        {
            if (!target.isLoopback()) {
                return false;
            }
            return WakeNetwork::system().sendDatagram(datagram, target, port, error);
        }
    } net;

    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    // Keeps localPort - 9 well above zero so the subtraction cannot wrap.
    ASSERT_GT(receiver.localPort(), 100);
    // 47998 shifted by the host's port lands on the receiver's port.
    NvComputer host = sleepingHost(quint16(receiver.localPort() - 9));
    host.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), quint16(receiver.localPort() - 9));
    EXPECT_TRUE(host.wake(&net));
    // Runs the event loop for up to 5 s until the datagram arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.hasPendingDatagrams(); }, 5000));
    // Sized to the pending datagram, so exactly one whole packet is read.
    QByteArray datagram(int(receiver.pendingDatagramSize()), '\0');
    receiver.readDatagram(datagram.data(), datagram.size());
    EXPECT_EQ(datagram, WakeOnLan::magicPacket(kMac));
}

namespace {

struct ClassifyCase {
    const char* name;
    ReachabilityInterface facts;
    const char* local;
    const char* peer;
    Reachability::Verdict verdict;
};

// Facts that give Lan when both ends are in the same subnet. A prefixLength of -1 stands for an
// unknown prefix, as the UnknownPrefix row shows.
ReachabilityInterface plainEthernet(int prefixLength = 24)
{
    ReachabilityInterface facts;
    facts.mtu = 1500;
    facts.systemName = QStringLiteral("eth0");
    facts.readableName = QStringLiteral("Ethernet");
    facts.hardwareAddress = QStringLiteral("3C:7C:3F:1A:2B:4D");
    facts.prefixLength = prefixLength;
    return facts;
}

// Plain ethernet with one fact changed by the given callable, so each row differs from the
// baseline in one way only.
template <typename F>
ReachabilityInterface ethernetWith(F change)
{
    ReachabilityInterface facts = plainEthernet();
    change(facts);
    return facts;
}

}

// Any one VPN sign gives Vpn, even across subnets (Tunnel131). The signs are: the virtual/PPP
// flag, an MTU below 1500, point-to-point, system names like "iftype131_0" or "iftype53_2", a
// hardware address starting 00:ff, or a readable name with ZeroTier or "VPN". Name checks are
// case-sensitive. An MTU of 0 is not a sign, and with no sign the subnet test decides between Lan
// and Unknown.
TEST(ReachabilityTest, InterfaceDecidesVpnOrLan)
{
    using V = Reachability::Verdict;
    const ClassifyCase cases[] = {
        {"SameSubnet", plainEthernet(), "192.168.1.5", "192.168.1.20", V::Lan},
        {"OtherSubnet", plainEthernet(), "192.168.1.5", "192.168.2.20", V::Unknown},
        {"UnknownPrefix", plainEthernet(-1), "192.168.1.5", "192.168.1.20", V::Unknown},
        {"Virtual", ethernetWith([](auto& f) { f.virtualOrPpp = true; }), "192.168.1.5", "192.168.1.20", V::Vpn},
        {"SmallMtu", ethernetWith([](auto& f) { f.mtu = 1420; }), "192.168.1.5", "192.168.1.20", V::Vpn},
        {"UnknownMtu", ethernetWith([](auto& f) { f.mtu = 0; }), "192.168.1.5", "192.168.1.20", V::Lan},
        {"PointToPoint", ethernetWith([](auto& f) { f.pointToPoint = true; }), "10.1.1.1", "10.1.1.2", V::Vpn},
        {"Tunnel131", ethernetWith([](auto& f) { f.systemName = QStringLiteral("iftype131_0"); }), "192.168.1.5",
         "192.168.9.9", V::Vpn},
        {"Proprietary53", ethernetWith([](auto& f) { f.systemName = QStringLiteral("iftype53_2"); }), "192.168.1.5",
         "192.168.1.20", V::Vpn},
        {"SystemNameCaseMatters", ethernetWith([](auto& f) { f.systemName = QStringLiteral("IFTYPE131_0"); }),
         "192.168.1.5", "192.168.1.20", V::Lan},
        {"HardwareAddress00ff", ethernetWith([](auto& f) { f.hardwareAddress = QStringLiteral("00:ff:12:34:56:78"); }),
         "192.168.1.5", "192.168.1.20", V::Vpn},
        {"ZeroTier", ethernetWith([](auto& f) { f.readableName = QStringLiteral("ZeroTier One"); }), "192.168.1.5",
         "192.168.1.20", V::Vpn},
        {"VpnInName", ethernetWith([](auto& f) { f.readableName = QStringLiteral("Office VPN adapter"); }),
         "192.168.1.5", "192.168.1.20", V::Vpn},
        {"VpnNameCaseMatters", ethernetWith([](auto& f) { f.readableName = QStringLiteral("my vpn"); }),
         "192.168.1.5", "192.168.1.20", V::Lan},
    };
    for (const ClassifyCase& c : cases) {
        EXPECT_EQ(Reachability::classify(c.facts, QHostAddress(QLatin1String(c.local)), QHostAddress(QLatin1String(c.peer))),
                  c.verdict)
            << c.name;
    }
}

// No active address gives Unknown. Loopback to a listening server gives Lan. A port expected to
// refuse connections gives Unknown plus one warning about the 3-second reachability limit.
TEST(ReachabilityTest, ActiveAddressOverLoopback)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    NvComputer host;
    EXPECT_EQ(host.activeAddressUsesVpn(), NvComputer::Reachability::Unknown);

    // The loop-back interface holds both ends in its subnet.
    host.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), server.serverPort());
    EXPECT_EQ(host.activeAddressUsesVpn(), NvComputer::Reachability::Lan);

    const uint16_t refusing = deadPort("127.0.0.1");
    ASSERT_NE(refusing, 0);
    host.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), refusing);
    backendtest::LogCapture log;
    EXPECT_EQ(host.activeAddressUsesVpn(), NvComputer::Reachability::Unknown);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Unable to check for reachability within 3 seconds")), 1);
}
