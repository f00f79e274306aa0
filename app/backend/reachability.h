#pragma once

#include <QHostAddress>
#include <QString>

// The facts about the local interface a connection leaves through that decide
// whether the host is reached over a VPN-like link. Kept apart from the socket
// work so the decision can be checked on its own.
struct ReachabilityInterface {
    bool virtualOrPpp = false;
    int mtu = 0; // 0: unknown
    bool pointToPoint = false;
    QString systemName;   // the system's interface name
    QString readableName; // the user-visible name
    QString hardwareAddress;
    int prefixLength = -1; // of the matching address entry; -1: unknown
};

namespace Reachability {

enum class Verdict { Unknown = 0, Lan = 1, Vpn = 2 };

// Vpn when the interface looks like a tunnel; otherwise Lan when `local` and
// `peer` share the entry's subnet, else Unknown.
Verdict classify(const ReachabilityInterface& facts, const QHostAddress& local, const QHostAddress& peer);

}
