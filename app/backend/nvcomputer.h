#pragma once

#include "backend/nvaddress.h"
#include "backend/nvapp.h"

#include <QByteArray>
#include <QList>
#include <QReadWriteLock>
#include <QSslCertificate>
#include <QString>

#include <memory>

class NvHTTP;
class QSettings;
class WakeNetwork;

struct HostDisplayMode {
    int width = 0;
    int height = 0;
    int refreshRate = 0;

    bool operator==(const HostDisplayMode& other) const = default;
};

// Everything the client knows about one GameStream host. Shared by pointer
// between threads: readers hold `lock` for reading, writers for writing. The
// methods that say so take the lock themselves; the others leave it to the
// caller.
class NvComputer {
public:
    enum class OnlineStatus { Unknown = 0, Online = 1, Offline = 2 };
    enum class PairingStatus { Unknown = 0, Paired = 1, Unpaired = 2 };
    enum class Reachability { Unknown = 0, Lan = 1, Vpn = 2 };

    // The empty record: nothing known, both statuses unknown.
    NvComputer() = default;
    // Built from the serverinfo reply `serverInfo` that `http` fetched.
    NvComputer(NvHTTP& http, const QString& serverInfo);
    // Built from the keys at the current position of `settings`.
    explicit NvComputer(QSettings& settings);
    // Copies every field but the lock; the caller holds the source's read lock.
    NvComputer(const NvComputer& other);
    NvComputer& operator=(const NvComputer& other);

    // Writes the stored fields; takes the read lock.
    void serialize(QSettings& settings, bool includeApps) const;
    // Whether the fields serialize() writes are equal. Takes no lock.
    bool storedFieldsEqual(const NvComputer& other) const;
    // Merges a freshly built record into this one. Takes this record's write
    // lock, then the fresh record's read lock. True when a field other than
    // the app list changed.
    bool update(const NvComputer& fresh);
    // Replaces the app list, keeping the user's flags of apps with the same
    // id. The caller holds the write lock. True when the list changed.
    bool mergeAppList(const QList<NvApp>& newApps);
    // The caller holds the write lock or owns the record alone.
    void sortAppsByName();
    // The distinct non-null addresses: active, local, remote, IPv6, manual.
    // Takes the read lock.
    QList<NvEndpoint> candidateAddresses() const;
    // Sets the remote address to `address` with the external port; takes the
    // write lock.
    void setWanAddress(const QHostAddress& address);

    // Sends wake-on-LAN packets to every address where the host or its
    // network may hear them, through `network` (the machine's own when null).
    // True when the host is online already or a packet went out. Blocks for
    // name resolution and the sends; takes the read lock only to copy.
    bool wake(WakeNetwork* network = nullptr) const;
    // Whether the host's active address is reached over the local network or
    // a VPN-like link, from the interface a TCP connection to it leaves
    // through. Blocks up to 3 seconds; never throws.
    Reachability activeAddressUsesVpn() const;

    // MAC address bytes of a serverinfo "mac" text: six colon-separated
    // hexadecimal octets, else nothing. An all-zero address is nothing too.
    static QByteArray parseMacAddress(const QString& text);

    bool quitPending = false;
    OnlineStatus onlineStatus = OnlineStatus::Unknown;
    PairingStatus pairState = PairingStatus::Unknown;
    NvEndpoint activeAddress;
    quint16 activeHttpsPort = 0;
    int runningGameId = 0;
    QString gfeVersion;
    QString appVersion;
    QList<HostDisplayMode> displayModes;
    int maxLumaPixelsHEVC = 0;
    int serverCodecModeSupport = 0;
    QString gpuType;
    bool serverSupported = false;
    NvEndpoint localAddress;
    NvEndpoint remoteAddress;
    NvEndpoint ipv6Address;
    NvEndpoint manualAddress;
    QByteArray macAddress;
    QString name;
    bool nameIsCustom = false;
    QString uuid;
    QSslCertificate serverCertificate;
    QList<NvApp> apps;
    bool nvidiaSoftware = false;
    mutable QReadWriteLock lock;
    quint16 externalPort = 0;

private:
    void copyFields(const NvComputer& other);
    void sortDisplayModes();
};

// The host snapshot: the file through which the launcher hands the chosen
// host to the stream process. Besides the stored fields it carries the
// address, HTTP port and HTTPS port at which the host last answered.
namespace HostSnapshot {

// Writes the record with its apps and the three active-address keys, under
// the record's read lock.
void write(QSettings& settings, const NvComputer& host);

// Reads a snapshot. Refused (null) unless the record is the host with
// `expectedUuid`, carries a pinned certificate, an active address and ports
// between 1 and 65535. The returned record's active address and HTTPS port
// are those of the snapshot.
std::unique_ptr<NvComputer> read(QSettings& settings, const QString& expectedUuid);

}
