/*
 * Models one streaming host. It is built from a server-info XML reply or from saved settings,
 * copied field by field, written back to settings, and updated from a freshly built copy. Methods
 * that touch its fields from outside take lock: serialize, candidateAddresses and
 * HostSnapshot::write read under it, while update and setWanAddress write under it. update keeps
 * the user's choices, meaning a custom name and each app's hidden and direct-launch flags, and
 * skips empty values in the fresh copy. HostSnapshot adds the active address and HTTPS port to the
 * stored form and rejects a snapshot that fails any check.
 */
#include "backend/nvcomputer.h"

#include "backend/nvhttp.h"
#include "backend/pem.h"
#include "shell/compatfetcher.h"

#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace {

constexpr char kHostName[] = "hostname";
constexpr char kUuid[] = "uuid";
constexpr char kCustomName[] = "customname";
constexpr char kMac[] = "mac";
constexpr char kLocalAddress[] = "localaddress";
constexpr char kLocalPort[] = "localport";
constexpr char kRemoteAddress[] = "remoteaddress";
constexpr char kRemotePort[] = "remoteport";
constexpr char kIpv6Address[] = "ipv6address";
constexpr char kIpv6Port[] = "ipv6port";
constexpr char kManualAddress[] = "manualaddress";
constexpr char kManualPort[] = "manualport";
constexpr char kServerCert[] = "srvcert";
constexpr char kNvidiaSoftware[] = "nvidiasw";
constexpr char kApps[] = "apps";
constexpr char kActiveAddress[] = "activeaddress";
constexpr char kActivePort[] = "activeport";
constexpr char kActiveHttpsPort[] = "activehttpsport";

// readEndpoint uses the HTTP port when a port key is absent; the server-info constructor uses the
// HTTPS port when HttpsPort is missing.
constexpr quint16 kDefaultHttpPort = 47989;
constexpr quint16 kDefaultHttpsPort = 47984;

// An unsigned 16-bit port element; `fallback` when absent, 0 or unreadable.
quint16 portOrDefault(const QString& text, quint16 fallback)
{
    bool ok = false;
    const quint16 port = text.toUShort(&ok);
    // toUShort fails for text such as "70000", "-1" or "", and "0" is rejected as well, so each of
    // these returns fallback.
    return ok && port != 0 ? port : fallback;
}

NvEndpoint readEndpoint(QSettings& settings, const char* addressKey, const char* portKey)
{
    const quint16 port = quint16(settings.value(QLatin1String(portKey), kDefaultHttpPort).toUInt());
    return NvEndpoint(settings.value(QLatin1String(addressKey)).toString(), port);
}

void writeEndpoint(QSettings& settings, const NvEndpoint& endpoint, const char* addressKey, const char* portKey)
{
    settings.setValue(QLatin1String(addressKey), endpoint.address());
    settings.setValue(QLatin1String(portKey), endpoint.port());
}

template <typename T>
bool assignIfDifferent(T& target, const T& value)
{
    // Returns whether target changed, so update can OR every result into one flag.
    if (target == value) {
        return false;
    }
    target = value;
    return true;
}

}

NvComputer::NvComputer(NvHTTP& http, const QString& serverInfo)
{
    serverCertificate = http.pinnedCertificate();

    name = NvHTTP::xmlElementText(serverInfo, QStringLiteral("hostname"));
    if (name.isEmpty()) {
        name = QStringLiteral("UNKNOWN");
    }
    uuid = NvHTTP::xmlElementText(serverInfo, QStringLiteral("uniqueid"));
    macAddress = parseMacAddress(NvHTTP::xmlElementText(serverInfo, QStringLiteral("mac")));

    const QString codecModes = NvHTTP::xmlElementText(serverInfo, QStringLiteral("ServerCodecModeSupport"));
    // A missing element counts as 1; text that is present but not a number becomes 0 through
    // toInt.
    serverCodecModeSupport = codecModes.isEmpty() ? 1 : codecModes.toInt();
    maxLumaPixelsHEVC = NvHTTP::xmlElementText(serverInfo, QStringLiteral("MaxLumaPixelsHEVC")).toInt();

    displayModes = NvHTTP::displayModesFromXml(serverInfo);
    sortDisplayModes();

    const QString localIp = NvHTTP::xmlElementText(serverInfo, QStringLiteral("LocalIP"));
    // A loopback LocalIP is not stored. An absent one gives an endpoint with empty text, which is
    // a null endpoint; both cases use the port the request used.
    if (!localIp.startsWith(QLatin1String("127."))) {
        localAddress = NvEndpoint(localIp, http.httpPort());
    }

    activeHttpsPort = portOrDefault(NvHTTP::xmlElementText(serverInfo, QStringLiteral("HttpsPort")), kDefaultHttpsPort);
    // With no usable ExternalPort, the external port is the HTTP port of this connection, for
    // example 47989.
    externalPort = portOrDefault(NvHTTP::xmlElementText(serverInfo, QStringLiteral("ExternalPort")), http.httpPort());
    const QString externalIp = NvHTTP::xmlElementText(serverInfo, QStringLiteral("ExternalIP"));
    if (!externalIp.isEmpty()) {
        remoteAddress = NvEndpoint(externalIp, externalPort);
    }

    nvidiaSoftware = NvHTTP::xmlElementText(serverInfo, QStringLiteral("state")).contains(QLatin1String("MJOLNIR"));
    // Only the exact text "1" means paired; a missing element or any other value is Unpaired.
    pairState = NvHTTP::xmlElementText(serverInfo, QStringLiteral("PairStatus")) == QLatin1String("1")
                    ? PairingStatus::Paired
                    : PairingStatus::Unpaired;
    runningGameId = NvHTTP::runningGameIdFromXml(serverInfo);
    appVersion = NvHTTP::xmlElementText(serverInfo, QStringLiteral("appversion"));
    gfeVersion = NvHTTP::xmlElementText(serverInfo, QStringLiteral("GfeVersion"));
    gpuType = NvHTTP::xmlElementText(serverInfo, QStringLiteral("gputype"));
    activeAddress = http.address();
    onlineStatus = OnlineStatus::Online;
    quitPending = false;
    serverSupported = CompatFetcher::hostVersionAllowed(gfeVersion);
}

// Restores only the stored fields; serialize writes no runtime field, so those are reset below.
NvComputer::NvComputer(QSettings& settings)
{
    name = settings.value(QLatin1String(kHostName)).toString();
    uuid = settings.value(QLatin1String(kUuid)).toString();
    nameIsCustom = settings.value(QLatin1String(kCustomName)).toBool();
    macAddress = settings.value(QLatin1String(kMac)).toByteArray();
    // An endpoint gets port 47989 when its port key is absent, and is a null endpoint when its
    // address key is absent.
    localAddress = readEndpoint(settings, kLocalAddress, kLocalPort);
    remoteAddress = readEndpoint(settings, kRemoteAddress, kRemotePort);
    ipv6Address = readEndpoint(settings, kIpv6Address, kIpv6Port);
    manualAddress = readEndpoint(settings, kManualAddress, kManualPort);
    serverCertificate = certificateFromPem(settings.value(QLatin1String(kServerCert)).toByteArray());
    nvidiaSoftware = settings.value(QLatin1String(kNvidiaSoftware)).toBool();

    // A damaged or crafted file may claim far more elements than it holds.
    settings.beginGroup(QLatin1String(kApps));
    const int presentApps = int(settings.childGroups().size());
    settings.endGroup();
    // Example: an array size of 1000 with only three element groups present reads three apps, so
    // no app is built from a group that does not exist.
    const int appCount = qMin(settings.beginReadArray(QLatin1String(kApps)), presentApps);
    apps.reserve(qMax(0, appCount));
    for (int i = 0; i < appCount; i++) {
        settings.setArrayIndex(i);
        apps.append(NvApp(settings));
    }
    settings.endArray();
    sortAppsByName();

    // Runtime state is not stored, so it starts as 0, Unknown or false here.
    runningGameId = 0;
    onlineStatus = OnlineStatus::Unknown;
    pairState = PairingStatus::Unknown;
    maxLumaPixelsHEVC = 0;
    serverCodecModeSupport = 0;
    quitPending = false;
    serverSupported = true;
    // The external port is restored from the stored remote endpoint, so setWanAddress keeps using
    // that port.
    externalPort = remoteAddress.port();
    activeHttpsPort = 0;
}

// Copying goes through copyFields, which leaves lock out: a copy gets its own new lock, and
// other's lock is not taken while its fields are read.
NvComputer::NvComputer(const NvComputer& other)
{
    copyFields(other);
}

NvComputer& NvComputer::operator=(const NvComputer& other)
{
    if (this != &other) {
        copyFields(other);
    }
    return *this;
}

void NvComputer::copyFields(const NvComputer& other)
{
    quitPending = other.quitPending;
    onlineStatus = other.onlineStatus;
    pairState = other.pairState;
    activeAddress = other.activeAddress;
    activeHttpsPort = other.activeHttpsPort;
    runningGameId = other.runningGameId;
    gfeVersion = other.gfeVersion;
    appVersion = other.appVersion;
    displayModes = other.displayModes;
    maxLumaPixelsHEVC = other.maxLumaPixelsHEVC;
    serverCodecModeSupport = other.serverCodecModeSupport;
    gpuType = other.gpuType;
    serverSupported = other.serverSupported;
    localAddress = other.localAddress;
    remoteAddress = other.remoteAddress;
    ipv6Address = other.ipv6Address;
    manualAddress = other.manualAddress;
    macAddress = other.macAddress;
    name = other.name;
    nameIsCustom = other.nameIsCustom;
    uuid = other.uuid;
    serverCertificate = other.serverCertificate;
    apps = other.apps;
    nvidiaSoftware = other.nvidiaSoftware;
    externalPort = other.externalPort;
}

QByteArray NvComputer::parseMacAddress(const QString& text)
{
    // Each part must be one or two hex digits, so part.toUInt always fits in one byte.
    static const QRegularExpression octet(QStringLiteral("^[0-9A-Fa-f]{1,2}$"));
    const QStringList parts = text.split(u':');
    // Example: "00:1A:2B:3C:4D:5E" gives six bytes, while a dash-separated text splits into a
    // single part and gives an empty array.
    if (parts.size() != 6) {
        return QByteArray();
    }
    QByteArray mac;
    for (const QString& part : parts) {
        if (!octet.match(part).hasMatch()) {
            return QByteArray();
        }
        mac.append(char(part.toUInt(nullptr, 16)));
    }
    // An all-zero address counts as no address and comes back empty.
    if (mac.count('\0') == mac.size()) {
        return QByteArray();
    }
    return mac;
}

void NvComputer::serialize(QSettings& settings, bool includeApps) const
{
    // The lock is held for the whole write, so every stored field comes from one consistent state.
    QReadLocker locker(&lock);
    settings.setValue(QLatin1String(kHostName), name);
    settings.setValue(QLatin1String(kCustomName), nameIsCustom);
    settings.setValue(QLatin1String(kUuid), uuid);
    settings.setValue(QLatin1String(kMac), macAddress);
    writeEndpoint(settings, localAddress, kLocalAddress, kLocalPort);
    writeEndpoint(settings, remoteAddress, kRemoteAddress, kRemotePort);
    writeEndpoint(settings, ipv6Address, kIpv6Address, kIpv6Port);
    writeEndpoint(settings, manualAddress, kManualAddress, kManualPort);
    settings.setValue(QLatin1String(kServerCert), serverCertificate.toPem());
    settings.setValue(QLatin1String(kNvidiaSoftware), nvidiaSoftware);

    // An empty app list, or includeApps false, leaves any stored apps untouched.
    if (includeApps && !apps.isEmpty()) {
        // Removing the old array first drops leftovers: five stored apps rewritten as three would
        // otherwise keep the last two old elements.
        settings.remove(QLatin1String(kApps));
        settings.beginWriteArray(QLatin1String(kApps), int(apps.size()));
        for (int i = 0; i < apps.size(); i++) {
            settings.setArrayIndex(i);
            apps[i].serialize(settings);
        }
        settings.endArray();
    }
}

bool NvComputer::storedFieldsEqual(const NvComputer& other) const
{
    // Covers exactly the fields serialize writes and none of the runtime ones.
    return name == other.name && nameIsCustom == other.nameIsCustom && uuid == other.uuid
           && macAddress == other.macAddress && localAddress == other.localAddress
           && remoteAddress == other.remoteAddress && ipv6Address == other.ipv6Address
           && manualAddress == other.manualAddress && serverCertificate == other.serverCertificate
           && nvidiaSoftware == other.nvidiaSoftware && apps == other.apps;
}

bool NvComputer::update(const NvComputer& fresh)
{
    QWriteLocker ownLock(&lock);
    QReadLocker freshLock(&fresh.lock);

    bool changed = false;
    // A name the user set is never replaced by the host's name.
    if (!nameIsCustom) {
        changed |= assignIfDifferent(name, fresh.name);
    }
    // An empty MAC, a null endpoint, a null certificate or an empty mode list in fresh keeps the
    // known value instead of erasing it.
    if (!fresh.macAddress.isEmpty()) {
        changed |= assignIfDifferent(macAddress, fresh.macAddress);
    }
    for (auto member : {&NvComputer::localAddress, &NvComputer::remoteAddress, &NvComputer::ipv6Address,
                        &NvComputer::manualAddress}) {
        if (!(fresh.*member).isNull()) {
            changed |= assignIfDifferent(this->*member, fresh.*member);
        }
    }
    // These runtime fields are copied even when fresh holds only their defaults.
    changed |= assignIfDifferent(activeHttpsPort, fresh.activeHttpsPort);
    changed |= assignIfDifferent(externalPort, fresh.externalPort);
    changed |= assignIfDifferent(pairState, fresh.pairState);
    changed |= assignIfDifferent(serverCodecModeSupport, fresh.serverCodecModeSupport);
    changed |= assignIfDifferent(runningGameId, fresh.runningGameId);
    changed |= assignIfDifferent(activeAddress, fresh.activeAddress);
    changed |= assignIfDifferent(onlineStatus, fresh.onlineStatus);
    changed |= assignIfDifferent(gfeVersion, fresh.gfeVersion);
    changed |= assignIfDifferent(appVersion, fresh.appVersion);
    changed |= assignIfDifferent(serverSupported, fresh.serverSupported);
    changed |= assignIfDifferent(nvidiaSoftware, fresh.nvidiaSoftware);
    changed |= assignIfDifferent(maxLumaPixelsHEVC, fresh.maxLumaPixelsHEVC);
    changed |= assignIfDifferent(gpuType, fresh.gpuType);
    if (!fresh.serverCertificate.isNull()) {
        changed |= assignIfDifferent(serverCertificate, fresh.serverCertificate);
    }
    if (!fresh.displayModes.isEmpty()) {
        changed |= assignIfDifferent(displayModes, fresh.displayModes);
    }
    // mergeAppList's result is not added to changed, so an update that changes only the apps
    // returns false.
    if (!fresh.apps.isEmpty()) {
        mergeAppList(fresh.apps);
    }
    return changed;
}

bool NvComputer::mergeAppList(const QList<NvApp>& newApps)
{
    // Equal lists return false and skip the re-sort.
    if (apps == newApps) {
        return false;
    }
    // The new list decides which apps exist, so apps missing from it are dropped, and an app with
    // a matching id keeps the user's hidden and directLaunch flags. Example: old {7 hidden} and
    // new {7, 9} give 7 still hidden and 9 with the flags newApps gave it.
    QList<NvApp> merged = newApps;
    for (const NvApp& current : std::as_const(apps)) {
        for (NvApp& app : merged) {
            if (app.id == current.id) {
                app.hidden = current.hidden;
                app.directLaunch = current.directLaunch;
            }
        }
    }
    apps = merged;
    sortAppsByName();
    return true;
}

void NvComputer::sortAppsByName()
{
    // toLower makes the order case-insensitive; stable_sort keeps names that differ only in case
    // in their previous order.
    std::stable_sort(apps.begin(), apps.end(),
                     [](const NvApp& a, const NvApp& b) { return a.name.toLower() < b.name.toLower(); });
}

void NvComputer::sortDisplayModes()
{
    const auto pixels = [](const HostDisplayMode& mode) {
        // The product is formed in 64 bits: 7680x4320 at 240 is 7,962,624,000, which is past the
        // 32-bit int range. For example, 1920x1080 at 60 (124,416,000) sorts before 2560x1440 at
        // 60 (221,184,000).
        return qint64(mode.width) * qint64(mode.height) * qint64(mode.refreshRate);
    };
    std::stable_sort(displayModes.begin(), displayModes.end(),
                     [&](const HostDisplayMode& a, const HostDisplayMode& b) { return pixels(a) < pixels(b); });
}

QList<NvEndpoint> NvComputer::candidateAddresses() const
{
    QReadLocker locker(&lock);
    QList<NvEndpoint> result;
    // The order sets preference: active, local, remote, IPv6, then manual. Null endpoints are
    // skipped, and an endpoint equal in text and port to an earlier one is listed only once.
    for (const NvEndpoint& endpoint : {activeAddress, localAddress, remoteAddress, ipv6Address, manualAddress}) {
        if (!endpoint.isNull() && !result.contains(endpoint)) {
            result.append(endpoint);
        }
    }
    return result;
}

void NvComputer::setWanAddress(const QHostAddress& address)
{
    QWriteLocker locker(&lock);
    // The port comes from externalPort, which the constructors set from ExternalPort or from the
    // stored remote port.
    remoteAddress = NvEndpoint(address, externalPort);
}

namespace HostSnapshot {

void write(QSettings& settings, const NvComputer& host)
{
    // serialize takes and releases its own read lock, so the active fields are read under a
    // second, separate lock.
    host.serialize(settings, true);
    QReadLocker locker(&host.lock);
    settings.setValue(QLatin1String(kActiveAddress), host.activeAddress.address());
    settings.setValue(QLatin1String(kActivePort), host.activeAddress.port());
    settings.setValue(QLatin1String(kActiveHttpsPort), host.activeHttpsPort);
}

std::unique_ptr<NvComputer> read(QSettings& settings, const QString& expectedUuid)
{
    // The host is built first so its uuid and certificate can be checked; if any check fails it is
    // discarded and null is returned.
    auto host = std::make_unique<NvComputer>(settings);
    const QString address = settings.value(QLatin1String(kActiveAddress)).toString();
    const uint port = settings.value(QLatin1String(kActivePort)).toUInt();
    const uint httpsPort = settings.value(QLatin1String(kActiveHttpsPort)).toUInt();
    // An absent key reads as 0 and fails this check, and so does 70000.
    const auto validPort = [](uint value) { return value >= 1 && value <= 65535; };
    // An empty expectedUuid rejects every snapshot.
    if (expectedUuid.isEmpty() || host->uuid != expectedUuid || host->serverCertificate.isNull()
        || address.isEmpty() || !validPort(port) || !validPort(httpsPort)) {
        return nullptr;
    }
    // These are set only after every check passes, replacing the null active address and zero
    // HTTPS port that the settings constructor leaves.
    host->activeAddress = NvEndpoint(address, quint16(port));
    host->activeHttpsPort = quint16(httpsPort);
    return host;
}

}
