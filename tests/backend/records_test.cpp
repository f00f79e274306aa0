// Host address, app and host records: printing, settings keys, building from
// serverinfo replies, merging, sorting and the host snapshot.

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "logcapture.h"
#include "testcerts.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A settings file of its own in a fresh directory.
class IniFile {
public:
    // m_dir is declared before m_path, and members are built in declaration order, so filePath()
    // runs on an already created temporary directory.
    IniFile() : m_path(m_dir.filePath(QStringLiteral("host.ini"))) {}
    // Each call opens a new QSettings on the same file; tests write in one scope and read with
    // another, and the writer flushes when destroyed, so values really pass through the file.
    QSettings settings() const { return QSettings(m_path, QSettings::IniFormat); }
    QString path() const { return m_path; }

private:
    // The directory and the ini file inside it are deleted when the IniFile is destroyed.
    QTemporaryDir m_dir;
    QString m_path;
};

// Wraps the given elements in a root carrying status_code 200; an empty string gives a valid reply
// with no fields at all.
QString serverInfo(const QString& elements)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\">%1</root>")
        .arg(elements);
}

// Builds an app with only the fields the tests vary; every other flag keeps NvApp's default.
NvApp app(int id, const QString& name, bool hidden = false, bool directLaunch = false)
{
    NvApp a;
    a.id = id;
    a.name = name;
    a.hidden = hidden;
    a.directLaunch = directLaunch;
    return a;
}

// Returns the app names in list order, so tests can compare ordering in one line.
QStringList names(const QList<NvApp>& apps)
{
    QStringList out;
    for (const NvApp& a : apps) {
        out.append(a.name);
    }
    return out;
}

// A record with every stored field set.
NvComputer storedRecord()
{
    // Every stored field gets a non-default value, so a round trip that drops any of them is
    // caught by storedFieldsEqual.
    NvComputer host;
    host.name = QStringLiteral("Living room");
    host.nameIsCustom = true;
    host.uuid = QStringLiteral("A1B2C3D4-0000-1111-2222-333344445555");
    // Stored as six raw bytes, the form parseMacAddress returns.
    host.macAddress = QByteArray::fromHex("3c7c3f1a2b4d");
    host.localAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 47989);
    host.remoteAddress = NvEndpoint(QStringLiteral("203.0.113.7"), 48989);
    host.ipv6Address = NvEndpoint(QStringLiteral("2001:db8::7"), 47989);
    host.manualAddress = NvEndpoint(QStringLiteral("pc.example"), 50000);
    host.serverCertificate = hostCertA();
    host.nvidiaSoftware = true;
    host.apps = {app(7, QStringLiteral("Desktop"), false, true), app(9, QStringLiteral("Game"), true)};
    // These flags go on the second app only, so their per-app position is checked too.
    host.apps[1].isHdrSupported = true;
    host.apps[1].isAppCollectorGame = true;
    return host;
}

}

TEST(NvEndpointTest, PrintsAddressesAndNull)
{
    struct Case {
        NvEndpoint endpoint;
        QString printed;
        bool null;
    };
    // The cases show the printing rules: empty address text is null and prints <NULL> whatever the
    // port; IPv6 text, scope included, is put in brackets; port 0 is still printed; a QHostAddress
    // prints like the same text.
    const Case cases[] = {
        {NvEndpoint(), QStringLiteral("<NULL>"), true},
        {NvEndpoint(QString(), 47989), QStringLiteral("<NULL>"), true},
        {NvEndpoint(QStringLiteral("192.168.1.5"), 47989), QStringLiteral("192.168.1.5:47989"), false},
        {NvEndpoint(QStringLiteral("pc.example"), 47989), QStringLiteral("pc.example:47989"), false},
        {NvEndpoint(QStringLiteral("fe80::1"), 47989), QStringLiteral("[fe80::1]:47989"), false},
        {NvEndpoint(QStringLiteral("fe80::1%eth0"), 1), QStringLiteral("[fe80::1%eth0]:1"), false},
        {NvEndpoint(QStringLiteral("10.0.0.1"), 0), QStringLiteral("10.0.0.1:0"), false},
        {NvEndpoint(QHostAddress(QStringLiteral("::1")), 47984), QStringLiteral("[::1]:47984"), false},
        {NvEndpoint(QHostAddress(QStringLiteral("10.1.2.3")), 9), QStringLiteral("10.1.2.3:9"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.endpoint.toString(), c.printed);
        // The printed text is attached to a failure so it shows which case broke.
        EXPECT_EQ(c.endpoint.isNull(), c.null) << c.printed.toStdString();
    }
}

TEST(NvEndpointTest, ComparesTextAndPortExactly)
{
    // Comparison is on the address text and port as given: case differs, and so does "::1" against
    // "0::1", though both name one address.
    EXPECT_EQ(NvEndpoint(QStringLiteral("pc"), 1), NvEndpoint(QStringLiteral("pc"), 1));
    EXPECT_NE(NvEndpoint(QStringLiteral("pc"), 1), NvEndpoint(QStringLiteral("PC"), 1));
    EXPECT_NE(NvEndpoint(QStringLiteral("pc"), 1), NvEndpoint(QStringLiteral("pc"), 2));
    EXPECT_NE(NvEndpoint(QStringLiteral("::1"), 1), NvEndpoint(QStringLiteral("0::1"), 1));
}

TEST(NvAppTest, EqualityIgnoresOnlyTheVirtualUsbFlag)
{
    NvApp a = app(5, QStringLiteral("Game"));
    NvApp b = a;
    // useVirtualUsb is the one flag left out of equality, so this copy must still compare equal.
    b.useVirtualUsb = true;
    EXPECT_EQ(a, b);

    // Each lambda changes exactly one other field; all six must break equality, name case
    // included.
    const std::function<void(NvApp&)> changes[] = {
        [](NvApp& x) { x.id = 6; },
        [](NvApp& x) { x.name = QStringLiteral("game"); },
        [](NvApp& x) { x.isHdrSupported = true; },
        [](NvApp& x) { x.isAppCollectorGame = true; },
        [](NvApp& x) { x.hidden = true; },
        [](NvApp& x) { x.directLaunch = true; },
    };
    for (const auto& change : changes) {
        // A fresh copy for each change stops changes adding up.
        NvApp c = a;
        change(c);
        EXPECT_FALSE(a == c);
    }
}

TEST(NvAppTest, SettingsKeysRoundTripAndDefaults)
{
    IniFile file;
    {
        // The group "empty" has no keys, so reading it shows every default.
        QSettings settings = file.settings();
        settings.beginGroup(QStringLiteral("empty"));
        // NvApp reads its keys from the group currently open on the QSettings.
        const NvApp empty(settings);
        settings.endGroup();
        EXPECT_EQ(empty.id, 0);
        EXPECT_TRUE(empty.name.isEmpty());
        EXPECT_FALSE(empty.isHdrSupported || empty.isAppCollectorGame || empty.hidden || empty.directLaunch
                     || empty.useVirtualUsb);

        NvApp written = app(42, QStringLiteral("Racer"), true, true);
        written.isHdrSupported = true;
        written.isAppCollectorGame = true;
        written.useVirtualUsb = true;
        settings.beginGroup(QStringLiteral("app"));
        // The write happens inside the group "app", so its keys land under app/.
        written.serialize(settings);
        settings.endGroup();
    }
    QSettings settings = file.settings();
    settings.beginGroup(QStringLiteral("app"));
    // Exactly six keys are written and none for useVirtualUsb, so that flag is not stored.
    EXPECT_EQ(settings.childKeys(), (QStringList {QStringLiteral("appcollector"), QStringLiteral("directlaunch"),
                                                  QStringLiteral("hdr"), QStringLiteral("hidden"),
                                                  QStringLiteral("id"), QStringLiteral("name")}));
    const NvApp read(settings);
    EXPECT_EQ(read.id, 42);
    EXPECT_EQ(read.name, QStringLiteral("Racer"));
    EXPECT_TRUE(read.isHdrSupported && read.isAppCollectorGame && read.hidden && read.directLaunch);
    // Since no key is written for it, useVirtualUsb comes back false even though it was written
    // true.
    EXPECT_FALSE(read.useVirtualUsb);
}

TEST(NvComputerTest, BuildsFromAFullServerInfoReply)
{
    // The queried endpoint and certificate come from NvHTTP, not from the reply.
    NvHTTP http(NvEndpoint(QStringLiteral("10.1.2.3"), 47989), 0, hostCertA());
    const NvComputer host(http, serverInfo(QStringLiteral(
                                    "<hostname>studio</hostname><uniqueid>UUID-1</uniqueid>"
                                    "<mac>3C:7c:3f:1a:2b:4D</mac><ServerCodecModeSupport>259</ServerCodecModeSupport>"
                                    "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC><LocalIP>192.168.1.20</LocalIP>"
                                    "<HttpsPort>48984</HttpsPort><ExternalPort>48989</ExternalPort>"
                                    "<ExternalIP>203.0.113.7</ExternalIP><state>MJOLNIR_STATE_SERVER_BUSY</state>"
                                    "<PairStatus>1</PairStatus><currentgame>42</currentgame>"
                                    "<appversion>7.1.431.-1</appversion><GfeVersion>3.23.0.74</GfeVersion>"
                                    "<gputype>GPU X</gputype><SupportedDisplayMode>"
                                    "<DisplayMode><Width>3840</Width><Height>2160</Height><RefreshRate>30</RefreshRate>"
                                    "</DisplayMode><DisplayMode><Width>1920</Width><Height>1080</Height>"
                                    "<RefreshRate>60</RefreshRate></DisplayMode></SupportedDisplayMode>")));

    EXPECT_EQ(host.name, QStringLiteral("studio"));
    EXPECT_EQ(host.uuid, QStringLiteral("UUID-1"));
    EXPECT_EQ(host.macAddress, QByteArray::fromHex("3c7c3f1a2b4d"));
    EXPECT_EQ(host.serverCodecModeSupport, 259);
    EXPECT_EQ(host.maxLumaPixelsHEVC, 1869449984);
    // LocalIP takes the port of the endpoint that was queried, 47989.
    EXPECT_EQ(host.localAddress, NvEndpoint(QStringLiteral("192.168.1.20"), 47989));
    EXPECT_EQ(host.activeHttpsPort, 48984);
    EXPECT_EQ(host.externalPort, 48989);
    // ExternalIP is paired with ExternalPort 48989 to form the remote address.
    EXPECT_EQ(host.remoteAddress, NvEndpoint(QStringLiteral("203.0.113.7"), 48989));
    EXPECT_TRUE(host.nvidiaSoftware);
    EXPECT_EQ(host.pairState, NvComputer::PairingStatus::Paired);
    // A busy MJOLNIR state keeps currentgame 42; the odd-value cases show the game id is dropped
    // otherwise.
    EXPECT_EQ(host.runningGameId, 42);
    EXPECT_EQ(host.appVersion, QStringLiteral("7.1.431.-1"));
    EXPECT_EQ(host.gfeVersion, QStringLiteral("3.23.0.74"));
    EXPECT_EQ(host.gpuType, QStringLiteral("GPU X"));
    // The active address is the endpoint the reply came from.
    EXPECT_EQ(host.activeAddress, NvEndpoint(QStringLiteral("10.1.2.3"), 47989));
    EXPECT_EQ(host.onlineStatus, NvComputer::OnlineStatus::Online);
    EXPECT_TRUE(host.serverSupported);
    EXPECT_EQ(host.serverCertificate, hostCertA());
    ASSERT_EQ(host.displayModes.size(), 2);
    // The reply lists 3840x2160 first, but 1920x1080 has fewer pixels (2073600 against 8294400),
    // so it comes first.
    EXPECT_EQ(host.displayModes[0], (HostDisplayMode {1920, 1080, 60}));
    EXPECT_EQ(host.displayModes[1], (HostDisplayMode {3840, 2160, 30}));
    EXPECT_TRUE(host.ipv6Address.isNull());
    EXPECT_TRUE(host.manualAddress.isNull());
    EXPECT_FALSE(host.nameIsCustom);
    // Serverinfo carries no apps, so the list starts empty.
    EXPECT_TRUE(host.apps.isEmpty());
}

TEST(NvComputerTest, ServerInfoDefaultsAndOddValues)
{
    struct Case {
        const char* what;
        // The HTTP port of the queried endpoint is varied because it becomes the default external
        // port.
        quint16 httpPort;
        QString elements;
        std::function<void(const NvComputer&)> check;
    };
    const Case cases[] = {
        {"an empty reply", 47989, QString(),
         [](const NvComputer& h) {
             // An empty reply gives name UNKNOWN, codec mask 1, HTTPS port 47984, and an external
             // port equal to the queried HTTP port, 47989.
             EXPECT_EQ(h.name, QStringLiteral("UNKNOWN"));
             EXPECT_TRUE(h.macAddress.isEmpty());
             EXPECT_EQ(h.serverCodecModeSupport, 1);
             EXPECT_EQ(h.maxLumaPixelsHEVC, 0);
             // A missing LocalIP leaves the local address null rather than filled from the queried
             // endpoint.
             EXPECT_TRUE(h.localAddress.isNull());
             EXPECT_EQ(h.activeHttpsPort, 47984);
             EXPECT_EQ(h.externalPort, 47989);
             EXPECT_TRUE(h.remoteAddress.isNull());
             EXPECT_EQ(h.pairState, NvComputer::PairingStatus::Unpaired);
             EXPECT_EQ(h.runningGameId, 0);
             EXPECT_FALSE(h.nvidiaSoftware);
             EXPECT_TRUE(h.displayModes.isEmpty());
             EXPECT_TRUE(h.serverCertificate.isNull());
         }},
        {"a loopback LocalIP", 47989, QStringLiteral("<LocalIP>127.0.0.1</LocalIP>"),
         [](const NvComputer& h) { EXPECT_TRUE(h.localAddress.isNull()); }},
        {"HttpsPort 0 and no ExternalPort", 48989,
         QStringLiteral("<HttpsPort>0</HttpsPort><ExternalIP>198.51.100.2</ExternalIP>"),
         [](const NvComputer& h) {
             // HttpsPort 0 falls back to 47984; with no ExternalPort, the remote address takes the
             // queried HTTP port 48989.
             EXPECT_EQ(h.activeHttpsPort, 47984);
             EXPECT_EQ(h.externalPort, 48989);
             EXPECT_EQ(h.remoteAddress, NvEndpoint(QStringLiteral("198.51.100.2"), 48989));
         }},
        {"unreadable ports", 47989, QStringLiteral("<HttpsPort>http</HttpsPort><ExternalPort>70000</ExternalPort>"),
         [](const NvComputer& h) {
             // "http" is not a number, and 70000 does not fit in 16 bits, so both ports fall back
             // to their defaults.
             EXPECT_EQ(h.activeHttpsPort, 47984);
             EXPECT_EQ(h.externalPort, 47989);
         }},
        {"busy without MJOLNIR", 47989,
         QStringLiteral("<state>SUNSHINE_SERVER_BUSY</state><currentgame>0</currentgame>"),
         [](const NvComputer& h) {
             // A busy state without MJOLNIR leaves nvidiaSoftware false; the game id is 0 here
             // because currentgame is 0.
             EXPECT_EQ(h.runningGameId, 0);
             EXPECT_FALSE(h.nvidiaSoftware);
         }},
        {"MJOLNIR but not busy", 47989,
         QStringLiteral("<state>MJOLNIR_STATE_SERVER_AVAILABLE</state><currentgame>5</currentgame>"),
         [](const NvComputer& h) {
             // MJOLNIR alone sets nvidiaSoftware, but a non-busy state drops currentgame 5.
             EXPECT_EQ(h.runningGameId, 0);
             EXPECT_TRUE(h.nvidiaSoftware);
         }},
        {"an unreadable current game", 47989,
         QStringLiteral("<state>X_SERVER_BUSY</state><currentgame>abc</currentgame>"),
         [](const NvComputer& h) { EXPECT_EQ(h.runningGameId, 0); }},
        {"PairStatus other than 1", 47989, QStringLiteral("<PairStatus>true</PairStatus>"),
         [](const NvComputer& h) { EXPECT_EQ(h.pairState, NvComputer::PairingStatus::Unpaired); }},
        {"an unreadable codec mask", 47989, QStringLiteral("<ServerCodecModeSupport>x</ServerCodecModeSupport>"),
         [](const NvComputer& h) { EXPECT_EQ(h.serverCodecModeSupport, 0); }},
        {"a first match at any depth", 47989,
         QStringLiteral("<a><hostname>inner</hostname></a><hostname>outer</hostname>"),
         [](const NvComputer& h) { EXPECT_EQ(h.name, QStringLiteral("inner")); }},
        {"equal display mode products", 47989,
         QStringLiteral("<Width>1</Width><DisplayMode><Width>1920</Width><Height>1080</Height>"
                        "<RefreshRate>60</RefreshRate></DisplayMode><DisplayMode><Width>1080</Width>"
                        "<Height>1920</Height><RefreshRate>60</RefreshRate></DisplayMode>"),
         [](const NvComputer& h) {
             // 1920x1080 and 1080x1920 both have 2073600 pixels, so they keep their reply order;
             // the stray Width outside any DisplayMode adds no mode.
             ASSERT_EQ(h.displayModes.size(), 2);
             EXPECT_EQ(h.displayModes[0].width, 1920);
             EXPECT_EQ(h.displayModes[1].width, 1080);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvHTTP http(NvEndpoint(QStringLiteral("10.0.0.9"), c.httpPort), 0, QSslCertificate());
        // Each case builds the record from an endpoint with its own HTTP port.
        c.check(NvComputer(http, serverInfo(c.elements)));
    }
}

TEST(NvComputerTest, MacAddressIsSixOctetsOrNothing)
{
    const QByteArray six = QByteArray::fromHex("3c7c3f1a2b4d");
    const struct {
        const char* text;
        QByteArray mac;
    } cases[] = {
        {"3c:7c:3f:1a:2b:4d", six},
        {"3C:7C:3F:1A:2B:4D", six},
        {"1:2:3:4:5:6", QByteArray::fromHex("010203040506")},
        {"00:00:00:00:00:00", QByteArray()},
        {"0:0:0:0:0:0", QByteArray()},
        {"", QByteArray()},
        {"3c:7c:3f", QByteArray()},
        {"3c:7c:3f:1a:2b:4d:5e", QByteArray()},
        {"3c:7c:3f:1a:2b:", QByteArray()},
        {"3c-7c-3f-1a-2b-4d", QByteArray()},
        {"zz:7c:3f:1a:2b:4d", QByteArray()},
        {"13c:7c:3f:1a:2b:4d", QByteArray()},
        {" 3c:7c:3f:1a:2b:4d", QByteArray()},
    };
    // Accepted input is six colon-separated groups of one or two hex digits in any case ("1" is
    // read as 01). All-zero addresses, a wrong group count, dashes, an empty group, a three-digit
    // group or a leading space all give an empty array.
    for (const auto& c : cases) {
        EXPECT_EQ(NvComputer::parseMacAddress(QString::fromLatin1(c.text)), c.mac) << c.text;
    }
}

TEST(NvComputerTest, BrokenMacNeverOverwritesAKnownOne)
{
    NvHTTP http(NvEndpoint(QStringLiteral("10.0.0.9"), 47989), 0, QSslCertificate());
    // The known record starts with a valid MAC address under uuid U.
    NvComputer known(http, serverInfo(QStringLiteral("<uniqueid>U</uniqueid><mac>3c:7c:3f:1a:2b:4d</mac>")));
    for (const char* mac : {"", "00:00:00:00:00:00", "garbage"}) {
        const NvComputer fresh(
            http, serverInfo(QStringLiteral("<uniqueid>U</uniqueid><mac>%1</mac>").arg(QLatin1String(mac))));
        // A fresh record with an empty, all-zero or unreadable MAC address has no address;
        // update() keeps the known one and reports no change.
        EXPECT_FALSE(known.update(fresh)) << mac;
        EXPECT_EQ(known.macAddress, QByteArray::fromHex("3c7c3f1a2b4d")) << mac;
    }
    const NvComputer moved(http, serverInfo(QStringLiteral("<uniqueid>U</uniqueid><mac>3c:7c:3f:1a:2b:4e</mac>")));
    // A different valid MAC address replaces the known one and counts as a change.
    EXPECT_TRUE(known.update(moved));
    EXPECT_EQ(known.macAddress, QByteArray::fromHex("3c7c3f1a2b4e"));
}

TEST(NvComputerTest, HostVersionBeyondTheLatestSupportedIsRefused)
{
    // The limit sits in the default QSettings store and is removed at the end so it cannot affect
    // later tests.
    QSettings().setValue(QStringLiteral("latestsupportedversion-v1"), QStringLiteral("3.20"));
    NvHTTP http(NvEndpoint(QStringLiteral("10.0.0.9"), 47989), 0, QSslCertificate());
    // 3.20.1 is past the 3.20 limit, so it is refused; 3.20 itself is accepted.
    EXPECT_FALSE(NvComputer(http, serverInfo(QStringLiteral("<GfeVersion>3.20.1</GfeVersion>"))).serverSupported);
    EXPECT_TRUE(NvComputer(http, serverInfo(QStringLiteral("<GfeVersion>3.20</GfeVersion>"))).serverSupported);
    QSettings().remove(QStringLiteral("latestsupportedversion-v1"));
}

TEST(NvComputerTest, MergeRules)
{
    struct Case {
        const char* what;
        std::function<void(NvComputer& fresh)> change;
        bool changed;
        std::function<void(const NvComputer& merged)> check;
    };
    // Exceptions worth noting: a null active address does replace the known one, while null
    // endpoints, certificates and empty display modes do not; a new app list is merged and sorted
    // (b, a becomes a, b) but not reported as a change.
    const Case cases[] = {
        {"nothing new", [](NvComputer&) {}, false, [](const NvComputer&) {}},
        {"a new name", [](NvComputer& f) { f.name = QStringLiteral("renamed"); }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.name, QStringLiteral("renamed")); }},
        {"a null endpoint keeps the known one", [](NvComputer& f) { f.localAddress = NvEndpoint(); }, false,
         [](const NvComputer& m) { EXPECT_EQ(m.localAddress.address(), QStringLiteral("192.168.1.20")); }},
        {"a new port of an endpoint",
         [](NvComputer& f) { f.manualAddress = NvEndpoint(QStringLiteral("pc.example"), 50001); }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.manualAddress.port(), 50001); }},
        {"a null active address replaces the known one", [](NvComputer& f) { f.activeAddress = NvEndpoint(); }, true,
         [](const NvComputer& m) { EXPECT_TRUE(m.activeAddress.isNull()); }},
        {"a null certificate keeps the known one", [](NvComputer& f) { f.serverCertificate = QSslCertificate(); },
         false, [](const NvComputer& m) { EXPECT_EQ(m.serverCertificate, hostCertA()); }},
        {"a new certificate", [](NvComputer& f) { f.serverCertificate = hostCertB(); }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.serverCertificate, hostCertB()); }},
        {"no display modes keep the known ones", [](NvComputer& f) { f.displayModes.clear(); }, false,
         [](const NvComputer& m) { EXPECT_EQ(m.displayModes.size(), 1); }},
        {"a changed display mode", [](NvComputer& f) { f.displayModes[0].refreshRate = 120; }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.displayModes[0].refreshRate, 120); }},
        {"a new running game", [](NvComputer& f) { f.runningGameId = 9; }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.runningGameId, 9); }},
        {"offline", [](NvComputer& f) { f.onlineStatus = NvComputer::OnlineStatus::Offline; }, true,
         [](const NvComputer& m) { EXPECT_EQ(m.onlineStatus, NvComputer::OnlineStatus::Offline); }},
        {"only a new app list",
         [](NvComputer& f) { f.apps = {app(3, QStringLiteral("b")), app(2, QStringLiteral("a"))}; }, false,
         [](const NvComputer& m) { EXPECT_EQ(names(m.apps), (QStringList {"a", "b"})); }},
        {"fields a merge never touches",
         [](NvComputer& f) {
             f.uuid = QStringLiteral("other");
             f.quitPending = true;
             f.nameIsCustom = true;
         },
         false,
         [](const NvComputer& m) {
             EXPECT_EQ(m.uuid, QStringLiteral("U"));
             EXPECT_FALSE(m.quitPending);
             EXPECT_FALSE(m.nameIsCustom);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The known record is rebuilt for each case so merges do not carry over.
        NvComputer known;
        known.uuid = QStringLiteral("U");
        known.name = QStringLiteral("pc");
        known.localAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 47989);
        known.manualAddress = NvEndpoint(QStringLiteral("pc.example"), 50000);
        known.activeAddress = known.localAddress;
        known.serverCertificate = hostCertA();
        known.displayModes = {{1920, 1080, 60}};
        known.onlineStatus = NvComputer::OnlineStatus::Online;
        // fresh starts as a copy, so only the case's change differs from known.
        NvComputer fresh(known);
        c.change(fresh);
        // update() merges fresh into known and returns whether a reported field changed.
        EXPECT_EQ(known.update(fresh), c.changed);
        c.check(known);
    }
}

TEST(NvComputerTest, CustomNameSurvivesMerges)
{
    NvComputer known;
    known.name = QStringLiteral("My PC");
    known.nameIsCustom = true;
    NvComputer fresh;
    fresh.name = QStringLiteral("DESKTOP-1234");
    // With nameIsCustom set, the host's name is ignored; the other fields of the default fresh
    // record are not reported as a change either.
    EXPECT_FALSE(known.update(fresh));
    EXPECT_EQ(known.name, QStringLiteral("My PC"));
}

TEST(NvComputerTest, MergingAppListsKeepsTheUsersFlags)
{
    NvComputer host;
    host.apps = {app(1, QStringLiteral("Desktop"), true, false), app(2, QStringLiteral("Game"), false, true)};
    // Merging a list identical to the current one reports no change.
    EXPECT_FALSE(host.mergeAppList(host.apps));

    // The host never sends the user's flags, so a reply differs from a list
    // with hidden apps and counts as a change.
    const QList<NvApp> reply = {app(2, QStringLiteral("Game")), app(3, QStringLiteral("Editor")),
                                app(1, QStringLiteral("Desktop"))};
    // The reply carries no hidden or directLaunch flags, so it differs from the stored list and is
    // reported as a change.
    EXPECT_TRUE(host.mergeAppList(reply));
    // The merged list is sorted by name and includes the new app Editor.
    EXPECT_EQ(names(host.apps), (QStringList {"Desktop", "Editor", "Game"}));
    // Desktop keeps hidden and Game keeps directLaunch from the old list, while the new Editor has
    // neither.
    EXPECT_TRUE(host.apps[0].hidden);
    EXPECT_FALSE(host.apps[1].hidden || host.apps[1].directLaunch);
    EXPECT_TRUE(host.apps[2].directLaunch);
}

TEST(NvComputerTest, SortsAppsStablyByLowerCaseName)
{
    NvComputer host;
    host.apps = {app(1, QStringLiteral("beta")), app(2, QStringLiteral("Alpha")), app(3, QStringLiteral("alpha")),
                 app(4, QStringLiteral("_x"))};
    host.sortAppsByName();
    // Names are compared in lower case: '_' (0x5F) sorts before 'a' (0x61), so _x comes first;
    // Alpha and alpha compare equal and keep their input order.
    EXPECT_EQ(names(host.apps), (QStringList {"_x", "Alpha", "alpha", "beta"}));
}

TEST(NvComputerTest, CandidateAddressesAreDistinctAndOrdered)
{
    NvComputer host;
    host.activeAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 47989);
    host.localAddress = host.activeAddress;
    host.remoteAddress = NvEndpoint(QStringLiteral("203.0.113.7"), 47989);
    host.manualAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 48000);
    // The local address equals the active one, so it is listed once; the manual address shares the
    // host but not the port, so it counts as distinct.
    EXPECT_EQ(host.candidateAddresses(),
              (QList<NvEndpoint> {host.activeAddress, host.remoteAddress, host.manualAddress}));

    host.setWanAddress(QHostAddress(QStringLiteral("198.51.100.9")));
    // setWanAddress takes no port, and the remote endpoint ends up with port 0.
    EXPECT_EQ(host.remoteAddress, NvEndpoint(QStringLiteral("198.51.100.9"), 0));
}

TEST(NvComputerTest, SettingsRoundTripKeepsTheStoredFields)
{
    IniFile file;
    NvComputer written = storedRecord();
    // These runtime fields are set only to show that serialization does not keep them.
    written.displayModes = {{1920, 1080, 60}};
    written.onlineStatus = NvComputer::OnlineStatus::Online;
    written.pairState = NvComputer::PairingStatus::Paired;
    written.runningGameId = 5;
    {
        QSettings settings = file.settings();
        // With true and a non-empty app list, the apps are written as an array.
        written.serialize(settings, true);
    }
    QSettings settings = file.settings();
    // The app array is indexed from 1, as apps/1/name shows.
    for (const char* key : {"hostname", "customname", "uuid", "mac", "localaddress", "localport", "remoteaddress",
                            "remoteport", "ipv6address", "ipv6port", "manualaddress", "manualport", "srvcert",
                            "nvidiasw", "apps/size", "apps/1/name", "apps/2/directlaunch"}) {
        EXPECT_TRUE(settings.contains(QLatin1String(key))) << key;
    }

    const NvComputer read(settings);
    EXPECT_TRUE(read.storedFieldsEqual(written));
    // Runtime state is not stored, so it comes back as Unknown, 0 or empty.
    EXPECT_EQ(read.onlineStatus, NvComputer::OnlineStatus::Unknown);
    EXPECT_EQ(read.pairState, NvComputer::PairingStatus::Unknown);
    EXPECT_EQ(read.runningGameId, 0);
    EXPECT_TRUE(read.displayModes.isEmpty());
    EXPECT_TRUE(read.serverSupported);
    EXPECT_EQ(read.externalPort, 48989);
    // A record read from settings has HTTPS port 0 and codec mask 0, unlike the serverinfo
    // defaults of 47984 and 1.
    EXPECT_EQ(read.activeHttpsPort, 0);
    EXPECT_EQ(read.serverCodecModeSupport, 0);

    // Any stored field that differs is noticed.
    NvComputer other(read);
    // A per-app flag counts as a stored field.
    other.apps[1].hidden = false;
    EXPECT_FALSE(other.storedFieldsEqual(written));
    // other is reset to the read record before the next single change.
    other = read;
    other.ipv6Address = NvEndpoint(QStringLiteral("2001:db8::8"), 47989);
    EXPECT_FALSE(other.storedFieldsEqual(written));
}

TEST(NvComputerTest, SerializingWithoutAppsKeepsTheStoredArray)
{
    IniFile file;
    NvComputer host = storedRecord();
    {
        QSettings settings = file.settings();
        host.serialize(settings, true);
        host.apps.clear();
        // Writing again with an empty app list leaves the stored array of two apps in place.
        host.serialize(settings, true);
        host.apps = {app(1, QStringLiteral("Only"))};
        // With false, the single-app list is not written, so the stored array still holds two
        // apps.
        host.serialize(settings, false);
    }
    QSettings settings = file.settings();
    EXPECT_EQ(NvComputer(settings).apps.size(), 2);

    IniFile noApps;
    NvComputer bare = storedRecord();
    bare.apps.clear();
    {
        QSettings s = noApps.settings();
        // A record with no apps, written with false, still reads back with all stored fields
        // equal.
        bare.serialize(s, false);
    }
    QSettings s = noApps.settings();
    EXPECT_TRUE(NvComputer(s).storedFieldsEqual(bare));
}

TEST(NvComputerTest, ReadingAnEmptyStoreGivesDefaults)
{
    IniFile file;
    QSettings settings = file.settings();
    const NvComputer host(settings);
    // Each missing endpoint reads as null, but with port 47989.
    for (const NvEndpoint& endpoint : {host.localAddress, host.remoteAddress, host.ipv6Address, host.manualAddress}) {
        EXPECT_TRUE(endpoint.isNull());
        EXPECT_EQ(endpoint.port(), 47989);
    }
    EXPECT_TRUE(host.serverCertificate.isNull());
    EXPECT_TRUE(host.apps.isEmpty());
    EXPECT_EQ(host.onlineStatus, NvComputer::OnlineStatus::Unknown);
    EXPECT_EQ(host.pairState, NvComputer::PairingStatus::Unknown);
    // A record read from an empty store still counts as supported.
    EXPECT_TRUE(host.serverSupported);
}

TEST(HostSnapshotTest, AcceptsOnlyTheExpectedPairedHostWithAnAddress)
{
    struct Case {
        const char* what;
        std::function<void(QSettings&)> change;
        QString expectedUuid;
        bool accepted;
    };
    const QString uuid = storedRecord().uuid;
    // A snapshot is rejected for the wrong uuid or an empty expected one, an empty certificate, a
    // missing active address, an active port outside 1 to 65535, or a missing or out-of-range
    // HTTPS port.
    const Case cases[] = {
        {"a complete snapshot", [](QSettings&) {}, uuid, true},
        {"another host", [](QSettings&) {}, QStringLiteral("other"), false},
        {"no expected host", [](QSettings&) {}, QString(), false},
        {"no certificate", [](QSettings& s) { s.setValue(QStringLiteral("srvcert"), QByteArray()); }, uuid, false},
        {"no address", [](QSettings& s) { s.remove(QStringLiteral("activeaddress")); }, uuid, false},
        {"port 0", [](QSettings& s) { s.setValue(QStringLiteral("activeport"), 0); }, uuid, false},
        {"port 65536", [](QSettings& s) { s.setValue(QStringLiteral("activeport"), 65536); }, uuid, false},
        {"HTTPS port 0", [](QSettings& s) { s.setValue(QStringLiteral("activehttpsport"), 0); }, uuid, false},
        {"HTTPS port beyond 16 bits", [](QSettings& s) { s.setValue(QStringLiteral("activehttpsport"), 113520); },
         uuid, false},
        {"no HTTPS port", [](QSettings& s) { s.remove(QStringLiteral("activehttpsport")); }, uuid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile file;
        NvComputer host = storedRecord();
        // The snapshot also carries the active address and HTTPS port, which serialize does not
        // check.
        host.activeAddress = NvEndpoint(QStringLiteral("10.8.0.2"), 47989);
        host.activeHttpsPort = 47984;
        {
            QSettings settings = file.settings();
            HostSnapshot::write(settings, host);
            // Changes are made on the writer before it is destroyed, so they reach the file
            // together with the snapshot.
            c.change(settings);
        }
        QSettings settings = file.settings();
        const std::unique_ptr<NvComputer> read = HostSnapshot::read(settings, c.expectedUuid);
        // read() signals rejection with a null pointer.
        ASSERT_EQ(read != nullptr, c.accepted);
        if (read) {
            // An accepted snapshot returns the stored fields along with the active address and
            // HTTPS port.
            EXPECT_TRUE(read->storedFieldsEqual(host));
            EXPECT_EQ(read->activeAddress, host.activeAddress);
            EXPECT_EQ(read->activeHttpsPort, 47984);
        }
    }
}
