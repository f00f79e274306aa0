// The virtual-USB manager end to end: Debian's sshd on loopback as the
// remote PC's SSH server, the fake GameStream host's virtual-USB services
// (whose USB/IP client imports through the forwarded port), and the
// manager's own USB/IP server with the emulated keyboard and mouse.

#include "fakehost.h"
#include "logcapture.h"
#include "testsshd.h"
#include "tunnelpeers.h"

#include "backend/clientidentity.h"
#include "backend/nvcomputer.h"
#include "backend/pinnedcertificates.h"
#include "usb/usbipmanager.h"
#include "usb/virtualusbipserver.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

using backendtest::LogCapture;

namespace {

// This is an upper bound on each wait for the tunnel, the imports or a report. Every wait ends as
// soon as its condition holds.
constexpr int kWaitMs = 30000;
// Every test pins the SSH host key under this one uuid. TearDown forgets it, so each test starts
// with no kept key.
const QString kHostUuid = QStringLiteral("6A0B2C1D-USB-HOST");

// Owns sshd, the fake host and the manager, and records the manager's signals in statuses, errors,
// ready and released for the tests to compare.
class UsbIpManagerTest : public ::testing::Test {
protected:
    // The manager goes first, while the fake host and sshd it talks to still exist. Forgetting the
    // pinned data last keeps a later test from seeing this test's key.
    void TearDown() override
    {
        manager.reset();
        fake.reset();
        sshd.reset();
        PinnedCertificates::forget(kHostUuid);
    }

    // sshd (unless `withSshd` is false), the fake host pointing at it, and
    // the manager with its signals recorded. A skip here (no sshd, or the
    // fixed USB/IP port held by another program, which the fake host's
    // client would reach instead of the tunnel) only leaves this helper:
    // callers return when IsSkipped().
    void start(const QStringList& fakeOptions = {}, bool withSshd = true)
    {
        // The parameter is const, so a copy takes the SSH options.
        QStringList options = fakeOptions;
        if (withSshd) {
            // The availability check runs before construction, so a machine without sshd skips
            // instead of failing on isReady.
            const QString reason = TestSshd::unavailableReason();
            if (!reason.isEmpty()) {
                GTEST_SKIP() << reason.toStdString();
            }
            sshd = std::make_unique<TestSshd>();
            ASSERT_TRUE(sshd->isReady()) << sshd->log().toStdString();
            const QString portTaken = sshd->fixedPortTakenReason();
            if (!portTaken.isEmpty()) {
                GTEST_SKIP() << portTaken.toStdString();
            }
            // The fake host is told this sshd's port, user and password.
            options << QStringLiteral("--ssh-port") << QString::number(sshd->port()) << QStringLiteral("--ssh-user")
                    << QString::fromLatin1(TestSshd::kUser) << QStringLiteral("--ssh-password")
                    << QString::fromLatin1(TestSshd::kPassword);
        }
        fake = std::make_unique<FakeHost>(options, true);
        // The host record points at the fake host's ports and certificate. Its uuid is the key
        // under which the SSH host key is pinned.
        host.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), fake->httpPort());
        host.activeHttpsPort = fake->httpsPort();
        host.serverCertificate = fake->certificate();
        host.uuid = kHostUuid;
        host.name = QStringLiteral("fake-host");

        // The signals are connected before any call on the manager, so no status or error is
        // missed.
        manager = std::make_unique<UsbIpManager>();
        QObject::connect(manager.get(), &UsbIpManager::connectionStatusChanged,
                         [this](const QString& status) { statuses << status; });
        QObject::connect(manager.get(), &UsbIpManager::error, [this](const QString& text) { errors << text; });
        QObject::connect(manager.get(), &UsbIpManager::virtualUsbReady, [this] { ++ready; });
        QObject::connect(manager.get(), &UsbIpManager::virtualUsbDisconnected, [this] { ++released; });
    }

    bool waitForState(UsbIpManager::ConnectionState state)
    {
        // This polls connectionState until it equals `state` or kWaitMs passes.
        return waitUntil([&] { return manager->connectionState() == state; }, kWaitMs);
    }

    // The fake host's USB/IP client saw this report on `busid`.
    bool waitForReport(const QString& busid, const QString& hex)
    {
        return waitUntil(
            [&] {
                // The whole request log is scanned on every check, so a report logged before the
                // wait began still counts. Busid and hex text must both match exactly.
                for (const QJsonObject& entry : fake->requests()) {
                    if (entry.value(QStringLiteral("event")).toString() == QLatin1String("report")
                        && entry.value(QStringLiteral("busid")).toString() == busid
                        && entry.value(QStringLiteral("data")).toString() == hex) {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }

    // Returns the bus ids of every logged entry with this event, in log order, keeping duplicates.
    QStringList events(const QString& event) const
    {
        QStringList found;
        for (const QJsonObject& entry : fake->requests()) {
            if (entry.value(QStringLiteral("event")).toString() == event) {
                found << entry.value(QStringLiteral("busid")).toString();
            }
        }
        return found;
    }

    // The status after the tunnel is up, naming the port the server granted:
    // 3240, or one of its choice while something else on the machine (another
    // checkout's test run) holds 3240.
    QString tunnelUpStatus() const
    {
        // The port is read at call time, so this must be called after the tunnel is up.
        return QStringLiteral("암호화 터널이 생성되었습니다 (서버 포트: %1)").arg(manager->forwardedPort());
    }

    // Drops the first two '&'-separated fields of each request of `command` and keeps the rest.
    // For example, "u=1&v=2&busid=5-5" gives "busid=5-5".
    QStringList queries(const QString& command) const
    {
        QStringList found;
        for (const QJsonObject& entry : fake->requests(command)) {
            // Requests are listed in the order the fake host logged them, so comparisons also
            // check the order.
            found << entry.value(QStringLiteral("raw_query")).toString().section(QLatin1Char('&'), 2);
        }
        return found;
    }

    void connectVirtualUsb()
    {
        manager->autoConnectVirtualUsb(&host);
        // The wait ends on the first ready signal or the first error. The next ASSERT then
        // requires that it was the signal.
        ASSERT_TRUE(waitUntil([&] { return ready > 0 || !errors.isEmpty(); }, kWaitMs))
            << statuses.join('|').toStdString();
        ASSERT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
    }

    std::unique_ptr<TestSshd> sshd;
    std::unique_ptr<FakeHost> fake;
    NvComputer host;
    std::unique_ptr<UsbIpManager> manager;
    QStringList statuses;
    QStringList errors;
    // ready counts virtualUsbReady and released counts virtualUsbDisconnected, so a test can
    // detect a signal that fires twice.
    int ready = 0;
    int released = 0;
};

TEST_F(UsbIpManagerTest, VirtualKeyboardReportsReachTheRemoteClientThroughTheTunnel)
{
    // The capture starts before the fixture does, so it records logging from the whole connection.
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(start());
    // A GTEST_SKIP inside start() only returns from start(), so the test body must check for it
    // and return.
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(connectVirtualUsb());
    // The attach runs on the change to Connected, before the tunnel's own
    // status text is set: that text is the last.
    const int port = manager->forwardedPort();
    EXPECT_GT(port, 0);
    EXPECT_EQ(statuses, (QStringList {QStringLiteral("Sunshine 서버 연결 중..."), QStringLiteral("암호화 터널 생성 중..."),
                                      QStringLiteral("가상 USB 연결됨 (키보드+마우스)"), tunnelUpStatus()}));
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Connected);
    EXPECT_TRUE(manager->isVirtualUsbActive());
    EXPECT_EQ(manager->attachedBusIds(), (QSet<QString> {QStringLiteral("1-1"), QStringLiteral("1-2")}));
    // These flags are static members, so they are shared by every UsbIpManager in the process.
    EXPECT_TRUE(UsbIpManager::s_usbIpKeyboardAttached);
    EXPECT_TRUE(UsbIpManager::s_usbIpMouseAttached);

    const QString clientId = manager->usbIpClientId();
    // The client id is "tidewater-" followed by 8 and then 3 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tidewater-[0-9a-f]{8}-[0-9a-f]{3}$")).match(clientId).hasMatch())
        << clientId.toStdString();
    // There is one import per device, 1-1 before 1-2, each carrying this client id and the
    // forwarded port.
    EXPECT_EQ(queries(QStringLiteral("usbip/import")),
              (QStringList {QStringLiteral("client_id=%1&busid=1-1&port=%2").arg(clientId).arg(port),
                            QStringLiteral("client_id=%1&busid=1-2&port=%2").arg(clientId).arg(port)}));
    EXPECT_EQ(events(QStringLiteral("attached")), (QStringList {QStringLiteral("1-1"), QStringLiteral("1-2")}));

    // First use: the SSH server's key is kept for the host.
    EXPECT_EQ(PinnedCertificates::loadSshHostKey(kHostUuid), sshd->hostKeySha256());
    // The credentials were logged without the password.
    EXPECT_TRUE(log.contains(QStringLiteral("SSH Info Response:")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(TestSshd::kPassword)));

    VirtualUsbIpServer* server = manager->localServer();
    // The expected reports put the modifier byte first and the pressed keys from the third byte
    // on: 0x04 alone gives 00 00 04, and with modifier 0x02 and key 0x05 added it gives 02 00 04
    // 05.
    server->setKeyPressed(0x04);
    EXPECT_TRUE(waitForReport(QStringLiteral("1-1"), QStringLiteral("0000040000000000")));
    server->setModifiers(0x02);
    server->setKeyPressed(0x05);
    EXPECT_TRUE(waitForReport(QStringLiteral("1-1"), QStringLiteral("0200040500000000")));
    server->setModifiers(0);
    server->setKeyReleased(0x04);
    server->setKeyReleased(0x05);
    // Releasing every key and the modifier brings back the all-zero report.
    EXPECT_TRUE(waitForReport(QStringLiteral("1-1"), QStringLiteral("0000000000000000")));

    // Released but the tunnel kept: both exports name the host-local ports.
    statuses.clear();
    manager->detachVirtualUsb();
    // The status list was cleared just before, so exactly one status proves the tunnel was not
    // closed.
    EXPECT_EQ(statuses, QStringList {QStringLiteral("가상 USB 연결 해제됨 (터널 유지)")});
    EXPECT_EQ(released, 1);
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Connected);
    EXPECT_FALSE(UsbIpManager::s_usbIpKeyboardAttached || UsbIpManager::s_usbIpMouseAttached);
    EXPECT_EQ(queries(QStringLiteral("usbip/export")),
              (QStringList {QStringLiteral("port=3"), QStringLiteral("port=4")}));
    // The fake host logs the detach events on its own schedule, so they are waited for rather than
    // checked at once.
    EXPECT_TRUE(waitUntil([&] { return events(QStringLiteral("detached")).size() == 2; }, kWaitMs));

    // Again on the working tunnel: no new credentials, two imports.
    ready = 0;
    ASSERT_NO_FATAL_FAILURE(connectVirtualUsb());
    // Still one ssh/info request, so the tunnel was reused. The four imports are two per connect.
    EXPECT_EQ(fake->requests(QStringLiteral("ssh/info")).size(), 1);
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/import")).size(), 4);
    // Already active: only the signal again.
    manager->autoConnectVirtualUsb(&host);
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/import")).size(), 4);

    // Full release: exports, then the tunnel goes; its late end is the last word.
    statuses.clear();
    manager->autoDisconnectVirtualUsb();
    // The exports happen within the call: two from the earlier detach plus two now.
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/export")).size(), 4);
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Disconnected);
    // The tunnel's closed status arrives later than the call returns, hence the wait for the
    // second status.
    EXPECT_TRUE(waitUntil([&] { return statuses.size() == 2; }, kWaitMs));
    EXPECT_EQ(statuses, (QStringList {QStringLiteral("가상 USB 연결 해제됨"), QStringLiteral("암호화 터널이 닫혔습니다")}));
    EXPECT_FALSE(manager->isVirtualUsbActive());
}

TEST_F(UsbIpManagerTest, HostDevicesListAttachAndDetachWithTheRoutingFlags)
{
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    // This connects the tunnel alone, without attaching the virtual devices.
    manager->connectToComputer(&host);
    ASSERT_TRUE(waitForState(UsbIpManager::Connected)) << statuses.join('|').toStdString();

    QStringList attached;
    QStringList detached;
    // The lambdas capture the local lists by reference and only append bus ids.
    QObject::connect(manager.get(), &UsbIpManager::deviceConnected, [&](const QString& busid) { attached << busid; });
    QObject::connect(manager.get(), &UsbIpManager::deviceDisconnected,
                     [&](const QString& busid) { detached << busid; });

    // The model is read right after the call, so the list is filled inside it. Row 0 is bus 3-1,
    // as the checks below rely on.
    manager->refreshDeviceList();
    UsbDeviceListModel* model = manager->deviceListModel();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("USB 디바이스 2개 발견"));
    EXPECT_EQ(model->data(model->index(0), UsbDeviceListModel::ProductRole), QVariant(QStringLiteral("USB Receiver")));
    EXPECT_EQ(model->data(model->index(1), UsbDeviceListModel::IdVendorRole), QVariant(2385));

    ASSERT_NO_FATAL_FAILURE(connectVirtualUsb());
    // Still one ssh/info request: the virtual devices use the tunnel opened by connectToComputer.
    EXPECT_EQ(fake->requests(QStringLiteral("ssh/info")).size(), 1);

    // A receiver counts as mouse and keyboard.
    manager->connectDevice(QStringLiteral("3-1"));
    EXPECT_EQ(attached, QStringList {QStringLiteral("3-1")});
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("디바이스 3-1 연결됨"));
    EXPECT_EQ(model->data(model->index(0), UsbDeviceListModel::IsConnectedRole), QVariant(true));
    EXPECT_TRUE(UsbIpManager::s_usbIpMouseAttached && UsbIpManager::s_usbIpKeyboardAttached);

    // Detaching it leaves input with the still-attached virtual devices.
    manager->disconnectDevice(QStringLiteral("3-1"));
    EXPECT_EQ(detached, QStringList {QStringLiteral("3-1")});
    // "port=" names the host-local port of the device being exported, not its bus id.
    EXPECT_EQ(queries(QStringLiteral("usbip/export")).last(), QStringLiteral("port=5"));
    EXPECT_EQ(model->data(model->index(0), UsbDeviceListModel::IsConnectedRole), QVariant(false));
    // The flags stay set because the virtual keyboard and mouse are still attached.
    EXPECT_TRUE(UsbIpManager::s_usbIpMouseAttached);
    EXPECT_TRUE(UsbIpManager::s_usbIpKeyboardAttached);

    // Without the virtual devices, a storage stick routes nothing.
    manager->detachVirtualUsb();
    manager->connectDevice(QStringLiteral("3-2"));
    EXPECT_FALSE(UsbIpManager::s_usbIpMouseAttached || UsbIpManager::s_usbIpKeyboardAttached);
    manager->connectDevice(QStringLiteral("3-1"));
    EXPECT_TRUE(UsbIpManager::s_usbIpMouseAttached);
    manager->disconnectDevice(QStringLiteral("3-1"));
    EXPECT_FALSE(UsbIpManager::s_usbIpMouseAttached || UsbIpManager::s_usbIpKeyboardAttached);

    // A bus id is one argument, whatever it holds.
    errors.clear();
    // '&' and '=' are percent-encoded, so the host receives one busid value, "3-1%26busid%3D3-2",
    // and no second parameter. That unknown id fails to import and is reported.
    manager->connectDevice(QStringLiteral("3-1&busid=3-2"));
    EXPECT_TRUE(fake->requests(QStringLiteral("usbip/import")).last().value(QStringLiteral("raw_query")).toString()
                    .endsWith(QStringLiteral("&busid=3-1%26busid%3D3-2&port=%1").arg(manager->forwardedPort())));
    EXPECT_EQ(errors, QStringList {QStringLiteral("디바이스 3-1&busid=3-2 연결 실패")});
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("디바이스 연결 실패"));

    // Never attached: exported by bus id all the same, and reported.
    manager->disconnectDevice(QStringLiteral("5-5"));
    EXPECT_EQ(queries(QStringLiteral("usbip/export")).last(), QStringLiteral("busid=5-5"));
    EXPECT_EQ(detached.last(), QStringLiteral("5-5"));

    // Connect-all skips what is attached, and nothing after a stop.
    const qsizetype importsBefore = fake->requests(QStringLiteral("usbip/import")).size();
    manager->connectAllDevices();
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/import")).size(), importsBefore + 1); // 3-1 only
    manager->disconnectAll();
    EXPECT_FALSE(manager->anyDeviceConnected());
    // stopRequested is set directly on the manager. After it, connectAllDevices sends no import at
    // all.
    manager->stopRequested = true;
    manager->connectAllDevices();
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/import")).size(), importsBefore + 1);
}

TEST_F(UsbIpManagerTest, ServerLossWhileActiveReleasesTheVirtualDevices)
{
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(connectVirtualUsb());
    ASSERT_TRUE(UsbIpManager::s_usbIpMouseAttached);
    // Killing sshd drops the tunnel from outside the manager, which must then release the virtual
    // devices by itself.
    sshd->kill();
    ASSERT_TRUE(waitForState(UsbIpManager::Disconnected));
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("암호화 터널이 닫혔습니다"));
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(manager->isVirtualUsbActive());
    EXPECT_FALSE(UsbIpManager::s_usbIpMouseAttached || UsbIpManager::s_usbIpKeyboardAttached);
    EXPECT_FALSE(manager->anyDeviceConnected());
}

// Each row gives which imports the fake host refuses and what should follow: the number of import
// requests, the sorted attached bus ids, both static flags, and whether the virtual USB counts as
// active.
struct PartialAttachCase {
    const char* name;
    QStringList refused;  // bus ids whose import the host refuses
    bool stopRequested;   // the stream process stops before the tunnel is up
    int importRequests;
    QStringList attached; // sorted
    bool keyboardFlag;
    bool mouseFlag;
    bool active;
};

// gtest prints the case name here instead of the struct's bytes.
void PrintTo(const PartialAttachCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsbIpManagerPartialAttachTest : public UsbIpManagerTest,
                                      public ::testing::WithParamInterface<PartialAttachCase> {};

TEST_P(UsbIpManagerPartialAttachTest, OneDeviceIsEnoughAndNoneIsAnError)
{
    const PartialAttachCase& c = GetParam();
    QStringList options;
    // Each refused bus id becomes its own --usbip-refuse option pair.
    for (const QString& busid : c.refused) {
        options << QStringLiteral("--usbip-refuse") << busid;
    }
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    // This is set before the connect, so the stop is already in place when the tunnel comes up.
    manager->stopRequested = c.stopRequested;
    manager->autoConnectVirtualUsb(&host);
    ASSERT_TRUE(waitUntil([&] { return ready > 0 || !errors.isEmpty(); }, kWaitMs));
    EXPECT_EQ(fake->requests(QStringLiteral("usbip/import")).size(), c.importRequests);
    // A QSet's values come in no fixed order, so they are sorted before the comparison.
    QStringList attached = manager->attachedBusIds().values();
    attached.sort();
    EXPECT_EQ(attached, c.attached);
    EXPECT_EQ(UsbIpManager::s_usbIpKeyboardAttached, c.keyboardFlag);
    EXPECT_EQ(UsbIpManager::s_usbIpMouseAttached, c.mouseFlag);
    EXPECT_EQ(manager->isVirtualUsbActive(), c.active);
    // The tunnel stays up whatever the imports did, including when none were sent.
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Connected);
    if (c.active) {
        EXPECT_TRUE(errors.isEmpty());
        EXPECT_GT(manager->forwardedPort(), 0);
        EXPECT_EQ(manager->connectionStatus(), tunnelUpStatus());
        EXPECT_TRUE(statuses.contains(QStringLiteral("가상 USB 연결됨 (키보드+마우스)")));
    } else {
        EXPECT_EQ(errors, QStringList {QStringLiteral("가상 USB 연결 실패: 키보드/마우스 import 오류")});
        EXPECT_FALSE(statuses.contains(QStringLiteral("가상 USB 연결됨 (키보드+마우스)")));
    }
}

// Refusing one device leaves the other attached and active after two requests. Refusing both also
// makes two requests but ends in the import error. A stop sends no request and ends in the same
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbIpManagerPartialAttachTest,
    ::testing::Values(
        PartialAttachCase {"OnlyTheMouse", {QStringLiteral("1-1")}, false, 2, {QStringLiteral("1-2")}, false, true,
                           true},
        PartialAttachCase {"OnlyTheKeyboard", {QStringLiteral("1-2")}, false, 2, {QStringLiteral("1-1")}, true, false,
                           true},
        PartialAttachCase {"Neither", {QStringLiteral("1-1"), QStringLiteral("1-2")}, false, 2, {}, false, false,
                           false},
        PartialAttachCase {"StopRequested", {}, true, 0, {}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// stored picks what is pinned before the connect and reply picks what ssh/info announces. accepted
// says whether the tunnel, and so the password, goes through.
struct HostKeyCase {
    const char* name;
    const char* stored; // key kept from an earlier connection: "", "right" or "wrong"
    const char* reply;  // "host_key_sha256" of ssh/info: "", "right" or "wrong"
    bool accepted;
};

// Test names, not bytes, in the CTest listing.
void PrintTo(const HostKeyCase& c, std::ostream* os)
{
    *os << c.name;
}


class UsbIpManagerHostKeyTest : public UsbIpManagerTest, public ::testing::WithParamInterface<HostKeyCase> {};

TEST_P(UsbIpManagerHostKeyTest, TheKeyIsCheckedBeforeThePasswordIsSent)
{
    const HostKeyCase& c = GetParam();
    // The skip check is made here rather than through start(), because sshd must run before the
    // fake host's options can be built.
    const QString reason = TestSshd::unavailableReason();
    if (!reason.isEmpty()) {
        GTEST_SKIP() << reason.toStdString();
    }
    // The key sshd will present is known only once it runs: start it, then
    // the fake host with a reply naming that key or another.
    QByteArray wrong(32, '\x42');
    sshd = std::make_unique<TestSshd>();
    ASSERT_TRUE(sshd->isReady()) << sshd->log().toStdString();
    // An accepted key leads to the imports through the forward.
    const QString portTaken = c.accepted ? sshd->fixedPortTakenReason() : QString();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << portTaken.toStdString();
    }
    QStringList options = {QStringLiteral("--ssh-port"), QString::number(sshd->port()), QStringLiteral("--ssh-user"),
                           QString::fromLatin1(TestSshd::kUser), QStringLiteral("--ssh-password"),
                           QString::fromLatin1(TestSshd::kPassword)};
    // Maps "right" to sshd's own key, "wrong" to the value above and anything else to an empty
    // array.
    const auto keyOf = [&](const char* kind) {
        return QByteArray(kind) == "right" ? sshd->hostKeySha256() : QByteArray(kind) == "wrong" ? wrong : QByteArray();
    };
    const QByteArray replyKey = keyOf(c.reply);
    if (!replyKey.isEmpty()) {
        // The value is "SHA256:" followed by unpadded base64. A 32-byte key gives 43 characters
        // where padded base64 would give 44.
        options << QStringLiteral("--ssh-host-key-sha256")
                << QStringLiteral("SHA256:") + QString::fromLatin1(replyKey.toBase64(QByteArray::OmitTrailingEquals));
    }
    const QByteArray storedKey = keyOf(c.stored);
    // The key is stored before start(), so the manager finds it on its first connection.
    PinnedCertificates::storeSshHostKey(kHostUuid, storedKey);
    std::unique_ptr<TestSshd> keep = std::move(sshd);
    // With withSshd false, start() adds no SSH options of its own and never looks at sshd. The
    // options built above already name it.
    start(options, false);
    sshd = std::move(keep);

    manager->autoConnectVirtualUsb(&host);
    ASSERT_TRUE(waitUntil([&] { return ready > 0 || !errors.isEmpty(); }, kWaitMs));
    if (c.accepted) {
        EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();
        EXPECT_TRUE(manager->isVirtualUsbActive());
        // sshd's log shows the password login, so the key check let the password through.
        EXPECT_TRUE(sshd->log().contains(QStringLiteral("Accepted password for kivousb")));
        return;
    }
    EXPECT_EQ(errors, QStringList {QStringLiteral("SSH 호스트 키가 일치하지 않습니다")});
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Error);
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("암호화 터널 오류: SSH 호스트 키가 일치하지 않습니다"));
    EXPECT_FALSE(manager->isVirtualUsbActive());
    EXPECT_TRUE(fake->requests(QStringLiteral("usbip/import")).isEmpty());
    // No "password for" line at all, neither accepted nor failed, means the password was never
    // offered to sshd.
    EXPECT_FALSE(sshd->log().contains(QStringLiteral("password for"))) << sshd->log().toStdString();
    // A refused key never replaces the kept one.
    EXPECT_EQ(PinnedCertificates::loadSshHostKey(kHostUuid), storedKey);
}

// A reply key, when given, decides the outcome whatever is kept. Without one, the kept key
// decides: "wrong" refuses and "right" accepts.
INSTANTIATE_TEST_SUITE_P(Cases, UsbIpManagerHostKeyTest,
                         ::testing::Values(HostKeyCase {"KeptKeyDiffers", "wrong", "", false},
                                           HostKeyCase {"KeptKeyMatches", "right", "", true},
                                           HostKeyCase {"ReplyKeyDiffers", "", "wrong", false},
                                           HostKeyCase {"ReplyKeyDiffersFromAKeptRightOne", "right", "wrong", false},
                                           HostKeyCase {"ReplyKeyOverridesAKeptOne", "wrong", "right", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// status and error are prefixes, since the texts may end with details of the failure.
struct SshInfoFailureCase {
    const char* name;
    QStringList options;
    const char* status; // prefix
    const char* error;  // prefix
    // The host's certificate is not the pinned one: the request fails on the
    // host's answer, not on the network.
    bool pinAnotherCertificate = false;
};

// Test names, not bytes, in the CTest listing.
void PrintTo(const SshInfoFailureCase& c, std::ostream* os)
{
    *os << c.name;
}


class UsbIpManagerSshInfoTest : public UsbIpManagerTest, public ::testing::WithParamInterface<SshInfoFailureCase> {};

TEST_P(UsbIpManagerSshInfoTest, FailsBeforeAnyTunnel)
{
    const SshInfoFailureCase& c = GetParam();
    // There is no sshd, since every case fails before a tunnel would be started.
    start(c.options, false);
    if (c.pinAnotherCertificate) {
        // The client's own certificate is pinned as the host's, so the HTTPS request to the real
        // fake host fails its check.
        host.serverCertificate = ClientIdentity::get().qtCertificate();
    }
    // The state and errors are checked right after the call, so the ssh/info failure is handled
    // before the call returns.
    manager->autoConnectVirtualUsb(&host);
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Error);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QString::fromUtf8(c.error))) << errors[0].toStdString();
    EXPECT_TRUE(manager->connectionStatus().startsWith(QString::fromUtf8(c.status)))
        << manager->connectionStatus().toStdString();
    // This runs the event loop for 200 ms with a condition that never holds, so any late signal
    // would land before the state is checked again.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Error); // no tunnel reports anything
    EXPECT_TRUE(fake->requests(QStringLiteral("usbip/import")).isEmpty());
}

// The cases cover a non-JSON reply, a disabled service, an HTTP 500 and a certificate that does
// not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbIpManagerSshInfoTest,
    ::testing::Values(
        SshInfoFailureCase {"NotJson", {QStringLiteral("--usbip-reply"), QStringLiteral("ssh/info=<xml/>")},
                            "JSON 파싱 실패", "응답을 파싱할 수 없습니다"},
        SshInfoFailureCase {"NotEnabled",
                            {QStringLiteral("--usbip-reply"), QStringLiteral(R"(ssh/info={"status":"disabled"})")},
                            "암호화 터널 서버가 활성화되지 않았습니다",
                            "Sunshine에서 암호화 터널 서버가 활성화되지 않았습니다"},
        SshInfoFailureCase {"HttpError", {QStringLiteral("--fault"), QStringLiteral("http-status:ssh/info=500")},
                            "네트워크 오류: ", "네트워크 오류: "},
        SshInfoFailureCase {"AnotherHost", {}, "암호화 터널 정보 조회 실패: ", "암호화 터널 정보를 조회할 수 없습니다: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbIpManagerTest, RequestsNeedAConnectedHost)
{
    // No sshd and no connectToComputer, so the manager has no connected host.
    start({}, false);
    // Both requests report the same not-connected error and leave the initial status unchanged.
    manager->refreshDeviceList();
    manager->connectDevice(QStringLiteral("3-1"));
    EXPECT_EQ(errors, (QStringList {QStringLiteral("Sunshine 서버에 연결되지 않았습니다"),
                                    QStringLiteral("Sunshine 서버에 연결되지 않았습니다")}));
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("연결 대기 중..."));

    // A null computer is refused before any state change, so the state stays Disconnected.
    manager->autoConnectVirtualUsb(nullptr);
    EXPECT_EQ(errors.last(), QStringLiteral("컴퓨터 정보가 없습니다"));
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Disconnected);

    // Unlike autoConnectVirtualUsb, connectToComputer moves to Error on a null computer and also
    // sets a status.
    manager->connectToComputer(nullptr);
    EXPECT_EQ(manager->connectionState(), UsbIpManager::Error);
    EXPECT_EQ(manager->connectionStatus(), QStringLiteral("잘못된 컴퓨터 정보"));
    EXPECT_EQ(errors.last(), QStringLiteral("컴퓨터 정보가 없습니다"));
    // None of the calls above reached the fake host.
    EXPECT_TRUE(fake->requests().isEmpty());

    // Nothing attached: a release changes nothing and says nothing.
    statuses.clear();
    // With nothing attached, both releases emit neither a status nor the disconnected signal.
    manager->detachVirtualUsb();
    manager->autoDisconnectVirtualUsb();
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(released, 0);
}

TEST(SshHostKeyStoreTest, UnpairingForgetsTheKeyWithTheCertificate)
{
    // This test needs no fixture, so it uses its own uuid and cannot touch the key kept under
    // kHostUuid.
    const QString uuid = QStringLiteral("HOST-KEY-STORE");
    const QByteArray key(32, '\x11');
    PinnedCertificates::storeSshHostKey(uuid, key);
    EXPECT_EQ(PinnedCertificates::loadSshHostKey(uuid), key);
    // Keys are kept per uuid: another uuid finds nothing.
    EXPECT_TRUE(PinnedCertificates::loadSshHostKey(QStringLiteral("OTHER")).isEmpty());
    // forget, as used by the fixture's TearDown, drops the SSH host key along with the
    // certificate.
    PinnedCertificates::forget(uuid);
    EXPECT_TRUE(PinnedCertificates::loadSshHostKey(uuid).isEmpty());
    PinnedCertificates::storeSshHostKey(uuid, key);
    // forgetSshHostKey drops a stored key too.
    PinnedCertificates::forgetSshHostKey(uuid);
    EXPECT_TRUE(PinnedCertificates::loadSshHostKey(uuid).isEmpty());
}

}
