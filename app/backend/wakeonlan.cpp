/*
 * Sends Wake-on-LAN magic packets for a stored host and judges whether the route to its active
 * address runs over a VPN. NvComputer::wake copies the MAC address and name under the host's read
 * lock and asks WakeOnLan::targets for the address texts to try. For each target it resolves the
 * text if it is not a literal address, then sends the packet to every port portsFor gives, through
 * the system WakeNetwork unless the caller passes its own. activeAddressUsesVpn connects to the
 * active address to learn which local address the system picks, reads that interface's facts and
 * lets Reachability::classify decide.
 */
#include "backend/wakeonlan.h"

#include "backend/nvcomputer.h"
#include "backend/reachability.h"

#include <QDebug>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QReadLocker>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

// Sent to every target, whatever its base port.
constexpr quint16 kStaticPorts[] = {9, 47009};
// Given relative to kStandardHttpPort and moved by the same offset as the base port: for base
// 47989 they are sent unchanged, and for base 48989 they become 48998, 48999, 49000, 49002 and
// 49010.
constexpr quint16 kDynamicPorts[] = {47998, 47999, 48000, 48002, 48010};
constexpr quint16 kStandardHttpPort = 47989;
constexpr int kReachabilityTimeoutMs = 3000;

class SystemWakeNetwork final : public WakeNetwork {
public:
    // Copies every interface, up or not, with each address entry's IP and broadcast address;
    // targets() does the filtering.
    QList<WakeInterface> interfaces() override
    {
        QList<WakeInterface> result;
        for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
            WakeInterface entry;
            entry.up = nic.flags().testFlag(QNetworkInterface::IsUp);
            entry.loopback = nic.flags().testFlag(QNetworkInterface::IsLoopBack);
            for (const QNetworkAddressEntry& address : nic.addressEntries()) {
                entry.addresses.append({address.ip(), address.broadcast()});
            }
            result.append(entry);
        }
        return result;
    }

    // Blocks until the lookup ends. The error is set only on failure, and wake() tests the error
    // rather than an empty result.
    QList<QHostAddress> resolve(const QString& hostName, QString& error) override
    {
        const QHostInfo info = QHostInfo::fromName(hostName);
        if (info.error() != QHostInfo::NoError) {
            error = info.errorString();
            return {};
        }
        return info.addresses();
    }

    // Uses a fresh socket for each datagram, with no proxy so the packet goes straight onto the
    // network; a negative writeDatagram result is the only failure.
    bool sendDatagram(const QByteArray& datagram, const QHostAddress& target, quint16 port, QString& error) override
    {
        QUdpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        if (socket.writeDatagram(datagram, target, port) < 0) {
            error = socket.errorString();
            return false;
        }
        return true;
    }
};

}

WakeNetwork& WakeNetwork::system()
{
    // Built on the first call, and every caller shares that one object; C++ makes the first
    // construction of a function-local static thread-safe.
    static SystemWakeNetwork network;
    return network;
}

namespace WakeOnLan {

// The MAC length is not checked: a 6-byte MAC gives 6 + 16 × 6 = 102 bytes.
QByteArray magicPacket(const QByteArray& macAddress)
{
    QByteArray packet(6, char(0xFF));
    for (int i = 0; i < 16; i++) {
        packet.append(macAddress);
    }
    return packet;
}

QMap<QString, quint16> targets(const QList<NvEndpoint>& candidates, const QList<WakeInterface>& interfaces,
                               QList<quint16>& basePorts)
{
    // Keyed by address text, so a repeated address is sent to once and a later insert replaces its
    // port. A candidate whose text equals a broadcast address therefore ends with port 0, which
    // means every base port.
    QMap<QString, quint16> result;
    for (const NvEndpoint& endpoint : candidates) {
        result.insert(endpoint.address(), endpoint.port());
        // basePorts is only appended to, never cleared, and holds each port once in order of first
        // appearance.
        if (!basePorts.contains(endpoint.port())) {
            basePorts.append(endpoint.port());
        }
    }
    result.insert(QStringLiteral("255.255.255.255"), 0);

    for (const WakeInterface& nic : interfaces) {
        if (!nic.up || nic.loopback) {
            continue;
        }
        // Takes the scope of the last address entry that has one; with no scoped entry, the
        // all-nodes address is not added for that interface.
        QHostAddress allNodes(QStringLiteral("FF02::1"));
        bool scoped = false;
        for (const WakeInterfaceAddress& address : nic.addresses) {
            if (!address.ip.scopeId().isEmpty()) {
                allNodes.setScopeId(address.ip.scopeId());
                scoped = true;
            }
            if (!address.broadcast.isNull()) {
                result.insert(address.broadcast.toString(), 0);
            }
        }
        if (scoped) {
            result.insert(allNodes.toString(), 0);
        }
    }
    return result;
}

QList<quint16> portsFor(quint16 entryPort, const QList<quint16>& basePorts)
{
    QList<quint16> ports(std::begin(kStaticPorts), std::end(kStaticPorts));
    // A nonzero entry port is that candidate's own base. Port 0, used for the broadcast and
    // multicast targets, takes every candidate's base; with no candidates, only the two static
    // ports are sent.
    const QList<quint16> bases = entryPort != 0 ? QList<quint16> {entryPort} : basePorts;
    for (quint16 base : bases) {
        // For base 65535 the first dynamic port is 47998 − 47989 + 65535 = 65544, which wraps to
        // 8.
        for (quint16 port : kDynamicPorts) {
            // Modulo 65536 by the unsigned 16-bit wrap.
            ports.append(quint16(port - kStandardHttpPort + base));
        }
    }
    return ports;
}

}

bool NvComputer::wake(WakeNetwork* network) const
{
    WakeNetwork& net = network != nullptr ? *network : WakeNetwork::system();
    QByteArray packet;
    QString hostName;
    {
        // Only what the packet and the log need is copied under the read lock, so resolving and
        // sending run without holding it.
        QReadLocker locker(&lock);
        if (onlineStatus == OnlineStatus::Online) {
            qWarning().noquote() << name << "is already online";
            // Already online counts as success, and nothing is sent.
            return true;
        }
        if (macAddress.isEmpty()) {
            qWarning().noquote() << name << "has no MAC address stored";
            return false;
        }
        packet = WakeOnLan::magicPacket(macAddress);
        hostName = name;
    }

    QList<quint16> basePorts;
    const QMap<QString, quint16> targets = WakeOnLan::targets(candidateAddresses(), net.interfaces(), basePorts);

    bool sent = false;
    for (auto it = targets.cbegin(); it != targets.cend(); ++it) {
        QList<QHostAddress> addresses;
        QHostAddress literal;
        // A text that parses as an address is sent to directly; only the remaining texts reach
        // resolve().
        if (literal.setAddress(it.key())) {
            addresses.append(literal);
        }
        else {
            QString error;
            addresses = net.resolve(it.key(), error);
            if (!error.isEmpty()) {
                qWarning().noquote() << "Error resolving" << it.key() << ":" << error;
                // A failed lookup skips only this target; the others are still tried.
                continue;
            }
        }
        for (const QHostAddress& address : std::as_const(addresses)) {
            for (quint16 port : WakeOnLan::portsFor(it.value(), basePorts)) {
                QString error;
                if (net.sendDatagram(packet, address, port, error)) {
                    qInfo().noquote() << QStringLiteral("Sent WoL packet to %1 via %2:%3")
                                             .arg(hostName, address.toString())
                                             .arg(port);
                    // One delivered datagram is enough for wake() to return true; failures are
                    // only logged.
                    sent = true;
                }
                else {
                    qWarning().noquote() << "Send failed:" << error;
                }
            }
        }
    }
    return sent;
}

namespace Reachability {

Verdict classify(const ReachabilityInterface& facts, const QHostAddress& local, const QHostAddress& peer)
{
    // Any sign of a tunnel wins before the subnet test. An MTU of 0 counts as unknown rather than
    // small, while any MTU under 1500 counts as a VPN.
    if (facts.virtualOrPpp || (facts.mtu != 0 && facts.mtu < 1500) || facts.pointToPoint
        || facts.systemName.startsWith(QLatin1String("iftype53_"))
        || facts.systemName.startsWith(QLatin1String("iftype131_"))
        || facts.hardwareAddress.startsWith(QLatin1String("00:FF"), Qt::CaseInsensitive)
        || facts.readableName.startsWith(QLatin1String("ZeroTier"))
        || facts.readableName.contains(QLatin1String("VPN"))) {
        return Verdict::Vpn;
    }
    if (facts.prefixLength >= 0 && local.isInSubnet(peer, facts.prefixLength)) {
        return Verdict::Lan;
    }
    return Verdict::Unknown;
}

}

NvComputer::Reachability NvComputer::activeAddressUsesVpn() const
{
    NvEndpoint address;
    {
        QReadLocker locker(&lock);
        if (activeAddress.isNull()) {
            return Reachability::Unknown;
        }
        address = activeAddress;
    }

    // Connecting is how the local address the system routes through is learned; the socket closes
    // when it leaves scope.
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(address.address(), address.port());
    if (!socket.waitForConnected(kReachabilityTimeoutMs)) {
        qWarning() << "Unable to check for reachability within 3 seconds";
        return Reachability::Unknown;
    }
    const QHostAddress local = socket.localAddress();
    const QHostAddress peer = socket.peerAddress();

    // The first up interface that holds the local address decides; if no interface holds it, the
    // result is Unknown.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!nic.flags().testFlag(QNetworkInterface::IsUp)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (entry.ip() != local) {
                continue;
            }
            qInfo().noquote() << "Found matching interface:" << nic.humanReadableName() << nic.hardwareAddress()
                              << nic.flags();
            qInfo() << "Interface Type:" << nic.type();
            qInfo() << "Interface MTU:" << nic.maximumTransmissionUnit();
            ReachabilityInterface facts;
            facts.virtualOrPpp =
                nic.type() == QNetworkInterface::Virtual || nic.type() == QNetworkInterface::Ppp;
            facts.mtu = nic.maximumTransmissionUnit();
            facts.pointToPoint = nic.flags().testFlag(QNetworkInterface::IsPointToPoint);
            facts.systemName = nic.name();
            facts.readableName = nic.humanReadableName();
            facts.hardwareAddress = nic.hardwareAddress();
            facts.prefixLength = entry.prefixLength();
            // The integer cast needs Reachability::Verdict and NvComputer::Reachability to keep
            // the same numeric values for matching members.
            return Reachability(int(::Reachability::classify(facts, local, peer)));
        }
    }
    qWarning() << "No match found for address:" << local;
    return Reachability::Unknown;
}
