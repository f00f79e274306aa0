// The managed stream process's start against the fake GameStream host, as
// the launcher meets it: a "STOP" in each phase of the start (a launch
// warning's hold, the virtual-USB phase, the launch request, the RTSP
// handshake) ends the process at once and nothing more reaches the host but
// the release of devices it attached; a launch warning holds the
// start only on a desktop whose notification service showed it; and the
// command line's stream options win over the account profile.

#include "streamprocessharness.h"
#include "backend/nvhttp.h"
#include "support/pythonfake.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <cstdio>

#include <functional>

namespace {

// How soon a stopped start must have ended: the goal is half a second at low
// load; this is the sanitizer build, two tests per processor, with the
// sanitizer's own work at the exit.
constexpr qint64 kStoppedExitMs = 5000;
// A stop during a request that gives up on its own after 5 s (the tunnel's
// details, the device list) must end the process well before that.
constexpr qint64 kBeforeTheRequestLimitMs = 3000;
// A hold that no start outlasts in a test: a start that held never reaches
// the host.
constexpr int kEndlessHoldMs = 600000;
constexpr int kDesktopWaitMs = 15000;
// "Your selection to enable remote desktop mouse mode may cause problems in
// games.", as the program's catalogue has it.
const QString kMouseModeWarning = QStringLiteral("원격 데스크톱 마우스 모드를 켜면 게임에서 문제가 생길 수 있습니다.");

enum class Desktop { NoSessionBus, BusWithoutNotifications, NotificationService };

const char* desktopName(Desktop desktop)
{
    switch (desktop) {
    case Desktop::NoSessionBus:
        return "no session bus";
    case Desktop::BusWithoutNotifications:
        return "a session bus without a notification service";
    case Desktop::NotificationService:
        return "a notification service";
    }
    return "?";
}

// The desktop's session bus as the stream process finds it: none, a private
// dbus-daemon, or that bus with the fake notification service on it.
class PrivateDesktop {
public:
    explicit PrivateDesktop(const QString& dir) : m_dir(dir) {}

    ~PrivateDesktop()
    {
        if (m_server.state() != QProcess::NotRunning) {
            testfakes::stopPythonFake(m_server);
        }
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.kill();
            m_bus.waitForFinished(5000);
        }
    }

    void start(Desktop desktop)
    {
        if (desktop == Desktop::NoSessionBus) {
            m_address = "unix:path=" + QFile::encodeName(m_dir.filePath(QStringLiteral("no-bus")));
            return;
        }
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(m_bus.waitForStarted(5000));
        m_address = testfakes::readFakeLine(m_bus, kDesktopWaitMs);
        ASSERT_FALSE(m_address.isEmpty()) << "dbus-daemon gave no address";
        if (desktop == Desktop::NotificationService) {
            // The fake finds its bus in its environment, which it takes from ours.
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
            m_log = m_dir.filePath(QStringLiteral("notifications.jsonl"));
            testfakes::startPythonFake(m_server, QStringLiteral("notification_server"), {QStringLiteral("--log"), m_log});
            ASSERT_EQ(testfakes::readFakeLine(m_server, kDesktopWaitMs), QByteArray("ready"));
        }
    }

    QString address() const { return QString::fromUtf8(m_address); }

    // The notices shown ("Notify" calls), each with its message text.
    QStringList shownNotices() const
    {
        QStringList shown;
        QFile file(m_log);
        if (m_log.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            return shown;
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (call.value(QStringLiteral("method")).toString() == QLatin1String("Notify")) {
                shown << call.value(QStringLiteral("args")).toArray().at(4).toString();
            }
        }
        return shown;
    }

private:
    QDir m_dir;
    QProcess m_bus;
    QProcess m_server;
    QByteArray m_address;
    QString m_log;
};

// Polls `done` every 20 ms for at most `timeoutMs`; true once it held.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// The host's requests (HTTP(S) and RTSP) in the order they came.
QStringList requestsOf(const FakeHost& fake)
{
    QStringList out;
    for (const QJsonObject& entry : fake.requests()) {
        if (entry.contains(QStringLiteral("command"))) {
            out << entry.value(QStringLiteral("command")).toString();
        }
    }
    return out;
}

bool hasRequest(const FakeHost& fake, const QString& command)
{
    return requestsOf(fake).contains(command);
}

// The remote PC's SSH server for the virtual-USB phase (tests/fakes/ssh_peer):
// it grants the tunnel's forward and stays idle behind it. The fake host's
// options that hand it out with its host key.
class IdleSshServer {
public:
    IdleSshServer()
    {
        testfakes::startPythonFake(m_process, QStringLiteral("ssh_peer"),
                                   {QStringLiteral("--mode"), QStringLiteral("grant")});
        m_ready = QJsonDocument::fromJson(testfakes::readFakeLine(m_process, kDesktopWaitMs)).object();
    }
    ~IdleSshServer() { testfakes::stopPythonFake(m_process); }

    bool isReady() const { return m_ready.value(QStringLiteral("port")).toInt() > 0; }
    QStringList hostOptions() const
    {
        return {QStringLiteral("--ssh-port"), QString::number(m_ready.value(QStringLiteral("port")).toInt()),
                QStringLiteral("--ssh-password"), QStringLiteral("pw"), QStringLiteral("--ssh-host-key-sha256"),
                m_ready.value(QStringLiteral("host_key_sha256")).toString()};
    }

private:
    QProcess m_process;
    QJsonObject m_ready;
};

// The fake host's own devices, as it lists them, with the bus ids of the
// emulated keyboard and mouse: it answers their attach at once, without the
// USB/IP connection through the tunnel that nothing serves here.
QStringList emulatedDevicesAttachAtOnce()
{
    QJsonArray devices;
    for (const char* busid : {"1-1", "1-2"}) {
        devices.append(QJsonObject{{QStringLiteral("busid"), QLatin1String(busid)},
                                   {QStringLiteral("product"), QStringLiteral("Virtual HID")}});
    }
    return {QStringLiteral("--usb-devices"), QString::fromUtf8(QJsonDocument(devices).toJson(QJsonDocument::Compact))};
}

// The app the host runs, asked after the stream process ended.
int runningApp(const FakeHost& fake)
{
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    return NvHTTP::runningGameIdFromXml(http.queryServerInfo(RequestLogging::Silent));
}

class StreamStartTest : public StreamProcessTest {
protected:
    void useDesktop(const PrivateDesktop& desktop, int holdMs)
    {
        m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), desktop.address());
        m_env.insert(QStringLiteral("KIVO_TEST_LAUNCH_WARNING_MS"), QString::number(holdMs));
    }

    // Remote desktop mouse mode: every start of the app "Desktop" has a
    // launch warning.
    static void warnAtEveryStart()
    {
        QSettings settings(s_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("mouseacceleration"), true);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }
};

}

// A "STOP" during the start: the process ends at once with exit code 0 and
// no error, nothing reaches the host after it (the request in flight is
// abandoned) but the release of the virtual devices it attached, and an app
// that was not launched before the stop does not run. Launched before it
// (the stop came in the RTSP handshake), the app runs on as after any stream
// that ended.
TEST_F(StreamStartTest, StopEndsTheStartAtOnceInEveryPhase)
{
    ASSERT_NO_FATAL_FAILURE(useDisplay());
    ASSERT_NO_FATAL_FAILURE(warnAtEveryStart());
    const IdleSshServer ssh;
    ASSERT_TRUE(ssh.isReady()) << "the SSH server did not start";
    const auto held = [](const char* command) {
        return QStringList{QStringLiteral("--fault"), QStringLiteral("hold:%1=20000").arg(QLatin1String(command))};
    };
    const auto sent = [](const char* command) {
        return [command](const FakeHost& fake, const PrivateDesktop&) {
            return hasRequest(fake, QLatin1String(command));
        };
    };
    struct Case {
        const char* phase;
        QStringList hostOptions;
        Desktop desktop;
        int holdMs;
        // The phase has been reached.
        std::function<bool(const FakeHost&, const PrivateDesktop&)> reached;
        bool launchedBeforeTheStop;
        // KIVO_SLINT_STREAM_USB, none when null.
        const char* usb = nullptr;
        // The request the stop finds held, whose client must leave.
        const char* heldRequest = nullptr;
        // The interactive USB status that comes right before the held
        // request: the lines up to it are the start's, not the stop's.
        QString statusBeforeTheStop = {};
        // What reaches the host after the stop: the release of attached devices.
        QStringList releasedAfterTheStop = {};
        qint64 stoppedWithinMs = kStoppedExitMs;
    };
    const Case cases[] = {
        {"a launch warning's hold",
         {},
         Desktop::NotificationService,
         kEndlessHoldMs,
         [](const FakeHost&, const PrivateDesktop& desktop) { return !desktop.shownNotices().isEmpty(); },
         false},
        {"the virtual-USB phase's tunnel details", held("ssh/info"), Desktop::NoSessionBus, 0, sent("ssh/info"),
         false, "virtual", "ssh/info", {}, {}, kBeforeTheRequestLimitMs},
        {"the virtual-USB phase's attach of the emulated keyboard", ssh.hostOptions() + held("usbip/import"),
         Desktop::NoSessionBus, 0, sent("usbip/import"), false, "virtual", "usbip/import"},
        {"the virtual-USB phase's device list, the emulated devices attached",
         ssh.hostOptions() + emulatedDevicesAttachAtOnce() + held("usbip/devlist"), Desktop::NoSessionBus, 0,
         sent("usbip/devlist"), false, "interactive", "usbip/devlist", QStringLiteral("USB 디바이스 목록 조회 중..."),
         {QStringLiteral("usbip/export"), QStringLiteral("usbip/export")}, kBeforeTheRequestLimitMs},
        {"the launch request", held("launch"), Desktop::NoSessionBus, 0, sent("launch"), false, nullptr, "launch"},
        // Hosts whose RTSP is not encrypted: this fake host's RTSP side
        // learns the key of an encrypting one only when it streams.
        {"the RTSP handshake over TCP",
         {QStringLiteral("--profile"), QStringLiteral("gfe-7.1.431"), QStringLiteral("--session-url"),
          QStringLiteral("own"), QStringLiteral("--fault"), QStringLiteral("rtsp-stall:DESCRIBE")},
         Desktop::NoSessionBus,
         0,
         [](const FakeHost& fake, const PrivateDesktop&) { return hasRequest(fake, QStringLiteral("DESCRIBE")); },
         true},
        {"the RTSP handshake over reliable UDP",
         {QStringLiteral("--profile"), QStringLiteral("gfe-7.1.400"), QStringLiteral("--session-url"),
          QStringLiteral("own"), QStringLiteral("--fault"), QStringLiteral("rtsp-stall:DESCRIBE")},
         Desktop::NoSessionBus,
         0,
         [](const FakeHost& fake, const PrivateDesktop&) { return hasRequest(fake, QStringLiteral("DESCRIBE")); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        QTemporaryDir desktopDir;
        ASSERT_TRUE(desktopDir.isValid());
        PrivateDesktop desktop(desktopDir.path());
        ASSERT_NO_FATAL_FAILURE(desktop.start(c.desktop));
        useDesktop(desktop, c.holdMs);
        if (c.usb != nullptr) {
            m_env.insert(QStringLiteral("KIVO_SLINT_STREAM_USB"), QLatin1String(c.usb));
        }
        else {
            m_env.remove(QStringLiteral("KIVO_SLINT_STREAM_USB"));
        }
        const auto fakeHost = host(c.hostOptions);
        const FakeHost& fake = *fakeHost;
        ASSERT_NO_FATAL_FAILURE(writeSnapshot(fake));
        StreamChild child;
        ASSERT_NO_FATAL_FAILURE(start(child));
        ASSERT_NO_FATAL_FAILURE(child.send(kIdentity));
        ASSERT_TRUE(waitUntil([&] { return c.reached(fake, desktop); }, kStreamStartMs))
            << requestsOf(fake).join(QLatin1Char(' ')).toStdString() << child.logTail().constData();
        if (!c.statusBeforeTheStop.isEmpty()) {
            ASSERT_TRUE(child.waitForLine([&](const QByteArray& line) {
                const std::optional<UsbStatus> s = usbStatus(line);
                return s && s->status == c.statusBeforeTheStop;
            })) << child.rawOutput().constData();
        }
        const QStringList before = requestsOf(fake);
        const qsizetype linesBefore = child.lines().size();

        QElapsedTimer clock;
        clock.start();
        ASSERT_NO_FATAL_FAILURE(child.send("STOP\n"));
        const int exitCode = child.finish(kExitLimitMs);
        const qint64 stoppedMs = clock.elapsed();
        std::printf("[ measure  ] %s: STOP to the end of the process %lld ms\n", c.phase, (long long)stoppedMs);
        EXPECT_EQ(exitCode, 0) << child.logTail().constData();
        EXPECT_LT(stoppedMs, c.stoppedWithinMs);
        EXPECT_EQ(child.lines().mid(linesBefore), QList<QByteArray>{kEnded});

        if (c.heldRequest != nullptr) {
            EXPECT_TRUE(fake.waitForEvent(QStringLiteral("abandoned"), 10000)
                        && fake.events(QStringLiteral("abandoned")).last().value(QStringLiteral("request")).toString()
                               == QLatin1String(c.heldRequest))
                << "the held request " << c.heldRequest << " was not aborted";
        }
        EXPECT_EQ(requestsOf(fake), before + c.releasedAfterTheStop)
            << "another request than the release reached the host after the stop";
        EXPECT_EQ(runningApp(fake), c.launchedBeforeTheStop ? kDesktopId : 0);
    }
}

// Managed without a host snapshot the command line's host is looked for by
// the host manager: a "STOP" while its first request waits ends the process
// at once, that request is abandoned and no other follows.
TEST_F(StreamStartTest, StopEndsTheHostSearchOfAStartWithoutASnapshot)
{
    m_env.remove(QStringLiteral("KIVO_SLINT_STREAM_HOST_SNAPSHOT"));
    const auto fakeHost = host({QStringLiteral("--fault"), QStringLiteral("hold:serverinfo=20000")});
    const FakeHost& fake = *fakeHost;
    StreamChild child;
    ASSERT_NO_FATAL_FAILURE(start(child, QStringLiteral("Desktop"),
                                  QStringLiteral("127.0.0.1:%1").arg(fake.httpPort())));
    ASSERT_TRUE(waitUntil([&] { return hasRequest(fake, QStringLiteral("serverinfo")); }, kStreamStartMs))
        << child.logTail().constData();
    const QStringList before = requestsOf(fake);

    QElapsedTimer clock;
    clock.start();
    ASSERT_NO_FATAL_FAILURE(child.send("STOP\n"));
    const int exitCode = child.finish(kExitLimitMs);
    const qint64 stoppedMs = clock.elapsed();
    std::printf("[ measure  ] the host search: STOP to the end of the process %lld ms\n", (long long)stoppedMs);
    EXPECT_EQ(exitCode, 0) << child.logTail().constData();
    // Well below the request's own limit (5 s), which would end it too.
    EXPECT_LT(stoppedMs, 3000);
    EXPECT_EQ(child.lines(), QList<QByteArray>{kEnded});
    EXPECT_TRUE(fake.waitForEvent(QStringLiteral("abandoned"), 10000)) << "the request was not aborted";
    EXPECT_EQ(requestsOf(fake), before) << "a request reached the host after the stop";
}

// A launch warning holds the start only where the desktop's notification
// service showed it; where it only reached the log (no session bus, or a bus
// without the service) the start goes on at once.
TEST_F(StreamStartTest, LaunchWarningHoldsTheStartOnlyWhenADesktopServiceShowedIt)
{
    ASSERT_NO_FATAL_FAILURE(useDisplay());
    ASSERT_NO_FATAL_FAILURE(warnAtEveryStart());
    // Shown, the warning holds this long; not shown, a hold would outlast
    // the test.
    constexpr int kShownHoldMs = 5000;
    struct Case {
        Desktop desktop;
        bool shown;
    };
    const Case cases[] = {
        {Desktop::NoSessionBus, false},
        {Desktop::BusWithoutNotifications, false},
        {Desktop::NotificationService, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(desktopName(c.desktop));
        QTemporaryDir desktopDir;
        ASSERT_TRUE(desktopDir.isValid());
        PrivateDesktop desktop(desktopDir.path());
        ASSERT_NO_FATAL_FAILURE(desktop.start(c.desktop));
        useDesktop(desktop, c.shown ? kShownHoldMs : kEndlessHoldMs);
        const auto fakeHost = host({QStringLiteral("--fault"), QStringLiteral("stall:launch")});
        const FakeHost& fake = *fakeHost;
        ASSERT_NO_FATAL_FAILURE(writeSnapshot(fake));
        StreamChild child;
        ASSERT_NO_FATAL_FAILURE(start(child));
        ASSERT_NO_FATAL_FAILURE(child.send(kIdentity));

        QElapsedTimer sinceShown;
        if (c.shown) {
            ASSERT_TRUE(waitUntil([&] { return !desktop.shownNotices().isEmpty(); }, kStreamStartMs))
                << child.logTail().constData();
            sinceShown.start();
            EXPECT_EQ(desktop.shownNotices().first(), kMouseModeWarning)
                << desktop.shownNotices().first().toStdString();
        }
        ASSERT_TRUE(waitUntil([&] { return hasRequest(fake, QStringLiteral("launch")); }, kStreamStartMs))
            << "the start held: " << child.logTail().constData();
        if (c.shown) {
            // The hold, then the pause before the connection.
            EXPECT_GE(sinceShown.elapsed(), kShownHoldMs);
        }
        else {
            EXPECT_TRUE(child.log().contains(("Notification: KiVO - " + kMouseModeWarning).toUtf8()))
                << "the warning did not reach the log: " << child.logTail().constData();
        }
        ASSERT_NO_FATAL_FAILURE(child.send("STOP\n"));
        EXPECT_EQ(child.finish(), 0);
    }
}

// The launcher names an account whose profile says 30 fps at 5000 Kbps; the
// command line's 60 fps and 15000 Kbps (a preset of 60 fps; 20000 is no
// value the option takes at 1080p) win: the launch asks the host for 60 fps,
// and the stream's offer (ANNOUNCE) asks for 80 % of 15000 Kbps, 12000.
TEST_F(StreamStartTest, CommandLineOptionsWinOverTheAccountProfile)
{
    ASSERT_NO_FATAL_FAILURE(useDisplay());
    {
        QSettings settings(s_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("lineageClassic/profile-user/fps"), 30);
        settings.setValue(QStringLiteral("lineageClassic/profile-user/bitrate"), 5000);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }
    m_env.insert(QStringLiteral("KIVO_RIZEDED_ARAZADE_ACCOUNT"), QStringLiteral("profile-user"));
    m_env.insert(QStringLiteral("KIVO_TEST_LAUNCH_WARNING_MS"), QStringLiteral("0"));
    // The handshake ends at PLAY: the offer has been made. A host whose RTSP
    // is not encrypted (see above).
    const auto fakeHost = host({QStringLiteral("--profile"), QStringLiteral("gfe-7.1.431"),
                                QStringLiteral("--session-url"), QStringLiteral("own"), QStringLiteral("--fault"),
                                QStringLiteral("rtsp-close:PLAY")});
    const FakeHost& fake = *fakeHost;
    ASSERT_NO_FATAL_FAILURE(writeSnapshot(fake));
    StreamChild child;
    child.start(m_env, m_workDir,
                {QStringLiteral("stream"), kFakeUuid, QStringLiteral("Desktop"), QStringLiteral("--fps"),
                 QStringLiteral("60"), QStringLiteral("--bitrate"), QStringLiteral("15000")});
    ASSERT_NO_FATAL_FAILURE(child.send(kIdentity));
    EXPECT_EQ(child.finish(), 1) << child.logTail().constData();

    const QList<QJsonObject> launches = fake.requests(QStringLiteral("launch"));
    ASSERT_EQ(launches.size(), 1) << child.logTail().constData();
    EXPECT_EQ(launches.first().value(QStringLiteral("query")).toObject().value(QStringLiteral("mode")).toString(),
              QStringLiteral("1920x1080x60"));
    const QList<QJsonObject> offers = fake.requests(QStringLiteral("ANNOUNCE"));
    ASSERT_EQ(offers.size(), 1) << requestsOf(fake).join(QLatin1Char(' ')).toStdString() << child.logTail().constData();
    const QString offer = offers.first().value(QStringLiteral("payload")).toString();
    EXPECT_TRUE(offer.contains(QStringLiteral("x-nv-vqos[0].bw.maximumBitrateKbps:12000"))) << offer.toStdString();
}
