#pragma once

#include "backend/nvaddress.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>

// Wake-on-LAN: the magic packet, where it goes, and the network side that
// sends it. NvComputer::wake builds the plan from the host record and hands
// every datagram to a WakeNetwork; tests pass their own to capture them.

// One address entry of a network interface, as far as waking cares.
struct WakeInterfaceAddress {
    QHostAddress ip;
    QHostAddress broadcast; // null when the entry has none
};

// One network interface of the machine.
struct WakeInterface {
    bool up = false;
    bool loopback = false;
    QList<WakeInterfaceAddress> addresses;
};

// What waking needs of the machine's network. Callable from any thread; each
// call uses its own socket.
class WakeNetwork {
public:
    virtual ~WakeNetwork() = default;
    // The machine's interfaces; empty when they cannot be read.
    virtual QList<WakeInterface> interfaces() = 0;
    // Resolves a host name (blocking). On failure returns nothing and sets
    // `error`.
    virtual QList<QHostAddress> resolve(const QString& hostName, QString& error) = 0;
    // Sends one datagram from a new UDP socket; false with `error` set when
    // the write reported an error.
    virtual bool sendDatagram(const QByteArray& datagram, const QHostAddress& target, quint16 port,
                              QString& error) = 0;

    // The real network of the machine.
    static WakeNetwork& system();
};

namespace WakeOnLan {

// Six 0xFF bytes and the MAC address sixteen times.
QByteArray magicPacket(const QByteArray& macAddress);

// The address texts to wake, each with its port (0: use every base port),
// ordered by text: the candidate addresses, the limited broadcast address,
// every broadcast address of an up, non-loop-back interface and the IPv6
// all-nodes address scoped to such an interface. `basePorts` receives the
// ports of the candidate addresses.
QMap<QString, quint16> targets(const QList<NvEndpoint>& candidates, const QList<WakeInterface>& interfaces,
                               QList<quint16>& basePorts);

// The ports one target address receives, in sending order: the static ports,
// then the dynamic ports shifted by each base port.
QList<quint16> portsFor(quint16 entryPort, const QList<quint16>& basePorts);

}
