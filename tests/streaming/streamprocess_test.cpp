// The real executable as the launcher's managed stream child, driven over its
// pipes by this test acting as the launcher: the session-identity wait, the
// standard-input commands (STOP variants, split and over-long lines, a closed
// pipe), the marker lines and exit codes, and the start from the host
// snapshot against the fake GameStream host.

#include "streamprocessharness.h"
#include "core/nettestutil.h"
#include "support/qt_printers.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QTcpServer>
#include <QThread>

#include <optional>

// Nothing from the launcher for 5 s: the translated error, then the end.
// "stop" in lower case is not a stop.
TEST_F(StreamProcessTest, IdentityWaitEndsWithAnErrorAfterFiveSeconds)
{
    StreamChild child;
    start(child);
    child.send("stop\n");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(child.finish(), 1) << child.rawOutput().constData();
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_EQ(child.errorMessage(), QStringLiteral("세션 정보를 받지 못했습니다."));
    ASSERT_EQ(child.lines().size(), 2) << child.rawOutput().constData();
    EXPECT_EQ(child.lines().last(), kEnded);
}

// Standard input that is a file, not a pipe, is never read: its "STOP" does
// not stop the run, which ends at the identity wait instead.
TEST_F(StreamProcessTest, StandardInputThatIsNotAPipeIsIgnored)
{
    const QString input = QDir(m_workDir).filePath(QStringLiteral("commands.txt"));
    QFile file(input);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("STOP\n" + kIdentity);
    file.close();
    StreamChild child;
    child.process().setStandardInputFile(input);
    start(child);
    EXPECT_EQ(child.finish(), 1) << child.rawOutput().constData();
    EXPECT_EQ(child.errorMessage(), QStringLiteral("세션 정보를 받지 못했습니다."));
    EXPECT_EQ(child.lines().last(), kEnded);
}

// "STOP" with blanks or a carriage return stops; so does a command split
// across two writes, but only once its line end came; a closed pipe counts
// as "STOP". None of them makes a host request or writes an error line.
TEST_F(StreamProcessTest, StopVariantsEndTheStartWaitWithExitCodeZero)
{
    const auto fakeHost = host({});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);
    struct Case {
        const char* what;
        std::function<void(StreamChild&)> act;
    };
    const Case cases[] = {
        {"STOP", [](StreamChild& c) { c.send("STOP\n"); }},
        {"STOP with CR LF", [](StreamChild& c) { c.send("STOP\r\n"); }},
        {"STOP with blanks", [](StreamChild& c) { c.send(" STOP \n"); }},
        {"split STOP", [](StreamChild& c) {
             c.send("ST");
             EXPECT_TRUE(c.stillRunningAfter(400)) << "acted on half a line";
             c.send("OP");
             EXPECT_TRUE(c.stillRunningAfter(400)) << "acted before the line end";
             c.send("\n");
         }},
        {"stop before the identity wins over it in the same read", [](StreamChild& c) { c.send(kIdentity + "STOP\n"); }},
        {"parent closes the pipe", [](StreamChild& c) { c.closeInput(); }},
    };
    for (const Case& c : cases) {
        StreamChild child;
        start(child);
        c.act(child);
        EXPECT_EQ(child.finish(), 0) << c.what << ": " << child.rawOutput().constData();
        EXPECT_EQ(child.lines(), QList<QByteArray>{kEnded}) << c.what;
    }
    EXPECT_EQ(commands(fake), QStringList()) << "no host request after a stop";
}

// A line longer than the cap is dropped whole, even when its last bytes
// would read as "STOP"; the stream process goes on and still hears a STOP.
TEST_F(StreamProcessTest, OverLongLineIsDroppedWhole)
{
    StreamChild child;
    start(child);
    child.send(QByteArray(70000, ' ') + "STOP\n");
    child.send(QByteArray(100, 'x') + "\n{\"type\":\"no-such\"}\nnot json\n");
    EXPECT_TRUE(child.stillRunningAfter(1000));
    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.lines(), QList<QByteArray>{kEnded});
}

// A launcher that stops reading our output and then closes our input: the
// write of the last line fails without killing the process.
TEST_F(StreamProcessTest, GoneReaderDoesNotKillTheProcess)
{
    StreamChild child;
    start(child);
    child.process().closeReadChannel(QProcess::StandardOutput);
    child.closeInput();
    EXPECT_EQ(child.finish(), 0);
}

// Without KIVO_SLINT_MANAGED_STREAM=1 nothing is read and no marker written:
// the launcher path runs, and its failure ends the run with 1 despite "STOP".
TEST_F(StreamProcessTest, UnmanagedRunIgnoresStandardInput)
{
    const auto fakeHost = host({}, false); // not paired: the command-line launcher fails fast
    const FakeHost& fake = *fakeHost;
    for (const char* value : {"", "0", "true"}) {
        if (*value == '\0') {
            m_env.remove(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"));
        }
        else {
            m_env.insert(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"), QLatin1String(value));
        }
        StreamChild child;
        start(child, QStringLiteral("Desktop"), QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()));
        child.send("STOP\n" + kIdentity);
        EXPECT_EQ(child.finish(), 1) << value;
        for (const QByteArray& line : child.lines()) {
            EXPECT_FALSE(line.startsWith("KIVO_")) << value << ": " << line.constData();
        }
    }
}

namespace {

struct SnapshotCase {
    const char* what;
    QStringList hostOptions;
    bool paired = true;
    SnapshotSpec snapshot;
    QString app = QStringLiteral("Desktop");
    QString expectedError; // null: any text (the TLS library's own)
    QStringList expectedCommands;
};

const QString kUnavailable = QStringLiteral("페어링된 PC를 사용할 수 없습니다.");
// What the launcher's dialog says when the host request itself failed: the
// cause in Korean, never the toolkit's or the host's English text.
const QString kUnreachable =
    QStringLiteral("PC에 연결할 수 없습니다. PC가 켜져 있고 네트워크에 연결되어 있는지 확인해주세요.");
const QString kSecureChannel = QStringLiteral("PC와 보안 연결을 맺지 못했습니다. 인증서가 맞지 않거나 페어링이 "
                                              "해제되었습니다. 시작하기를 누르면 PC와 다시 페어링합니다.");
QString hostError(const char* code)
{
    return QStringLiteral("PC가 요청을 처리하지 못했습니다(%1). 잠시 후 다시 시도해주세요.").arg(QString::fromUtf8(code));
}
const QString kPairingChanged = QStringLiteral("PC의 페어링 정보가 변경되었습니다.");

SnapshotSpec snapshotWith(const std::function<void(SnapshotSpec&)>& edit)
{
    SnapshotSpec spec;
    edit(spec);
    return spec;
}

}

// Every way the start from the snapshot fails before a session: the error
// line's text, exit code 1 and exactly the host requests made.
TEST_F(StreamProcessTest, SnapshotStartFailures)
{
    const QString longMessage = QString(1500, QLatin1Char('m'));
    const SnapshotCase cases[] = {
        {"uuid differs from the host argument", {}, true,
         snapshotWith([](SnapshotSpec& s) { s.uuid = QStringLiteral("FFFF"); }), QStringLiteral("Desktop"),
         kUnavailable, {}},
        {"no pinned certificate", {}, true, snapshotWith([](SnapshotSpec& s) { s.withCertificate = false; }),
         QStringLiteral("Desktop"), kUnavailable, {}},
        {"empty address", {}, true, snapshotWith([](SnapshotSpec& s) { s.address.clear(); }),
         QStringLiteral("Desktop"), kUnavailable, {}},
        {"port 0", {}, true, snapshotWith([](SnapshotSpec& s) { s.port = 0; }), QStringLiteral("Desktop"),
         kUnavailable, {}},
        {"HTTPS port beyond 65535", {}, true, snapshotWith([](SnapshotSpec& s) { s.httpsPort = 70000; }),
         QStringLiteral("Desktop"), kUnavailable, {}},
        {"serverinfo error status: the host's message stays in the log",
         {QStringLiteral("--fault"), QStringLiteral("status:serverinfo=503:") + longMessage}, true, {},
         QStringLiteral("Desktop"), hostError("오류 503"), {"serverinfo"}},
        {"serverinfo answered with HTTP 503", {QStringLiteral("--fault"), QStringLiteral("http-status:serverinfo=503")},
         true, {}, QStringLiteral("Desktop"), hostError("HTTP 503"), {"serverinfo"}},
        {"nothing listens at the snapshot's ports", {}, true,
         snapshotWith([](SnapshotSpec& s) { s.httpsPort = deadPort("127.0.0.1"); }), QStringLiteral("Desktop"),
         kUnreachable, {}},
        {"the host shows a certificate the client does not trust",
         {QStringLiteral("--fault"), QStringLiteral("tls-cert:other")}, true, {}, QStringLiteral("Desktop"),
         kSecureChannel, {}},
        {"another host answers", {QStringLiteral("--uniqueid"), QStringLiteral("AAAA")}, true, {},
         QStringLiteral("Desktop"), kPairingChanged, {"serverinfo"}},
        // This fake host refuses the TLS handshake of a client it does not
        // know (an unknown-CA alert).
        {"no longer paired", {}, false, {}, QStringLiteral("Desktop"), kSecureChannel, {}},
        {"empty app list", {QStringLiteral("--apps"), QStringLiteral("[]")}, true, {}, QStringLiteral("Desktop"),
         QStringLiteral("Desktop 앱을 찾을 수 없습니다"), {"serverinfo", "applist"}},
        {"app list request fails", {QStringLiteral("--fault"), QStringLiteral("status:applist=500:busy")}, true, {},
         QStringLiteral("Desktop"), hostError("오류 500"), {"serverinfo", "applist"}},
        {"no such app", {}, true, {}, QStringLiteral("Desk"), QStringLiteral("Desk 앱을 찾을 수 없습니다"),
         {"serverinfo", "applist"}},
    };
    for (const SnapshotCase& c : cases) {
        const auto fakeHost = host(c.hostOptions, c.paired);
        const FakeHost& fake = *fakeHost;
        writeSnapshot(fake, c.snapshot);
        StreamChild child;
        start(child, c.app);
        child.send(kIdentity);
        EXPECT_EQ(child.finish(), 1) << c.what << ": " << child.rawOutput().constData();
        if (c.expectedError.isNull()) {
            EXPECT_FALSE(child.errorMessage().isEmpty()) << c.what;
        }
        else {
            EXPECT_EQ(child.errorMessage(), c.expectedError) << c.what;
        }
        ASSERT_FALSE(child.lines().isEmpty()) << c.what;
        EXPECT_EQ(child.lines().last(), kEnded) << c.what;
        EXPECT_EQ(commands(fake), c.expectedCommands) << c.what;
    }
}

// A snapshot that somebody else could have written is not trusted.
TEST_F(StreamProcessTest, SnapshotOutsideAPrivateDirectoryIsRefused)
{
    const auto fakeHost = host({});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);
    ASSERT_TRUE(QFile::setPermissions(QFileInfo(m_snapshotPath).absolutePath(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::WriteOther));
    StreamChild child;
    start(child);
    child.send(kIdentity);
    EXPECT_EQ(child.finish(), 1);
    EXPECT_EQ(child.errorMessage(), kUnavailable);
    EXPECT_EQ(commands(fake), QStringList());
}

// "STOP" while the serverinfo request waits for a host that never answers:
// no session, no error line, exit code 0.
TEST_F(StreamProcessTest, StopDuringTheServerInfoRequest)
{
    const auto fakeHost = host({QStringLiteral("--fault"), QStringLiteral("stall:serverinfo")});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);
    StreamChild child;
    start(child);
    child.send(kIdentity);
    QDeadlineTimer seen(20000);
    while (commands(fake).isEmpty() && !seen.hasExpired()) {
        QThread::msleep(20);
    }
    ASSERT_EQ(commands(fake), QStringList{"serverinfo"});
    QElapsedTimer clock;
    clock.start();
    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.rawOutput().constData();
    EXPECT_EQ(child.lines(), QList<QByteArray>{kEnded});
    EXPECT_EQ(commands(fake), QStringList{"serverinfo"});
}

// The app is found in any letter case, the later of two same-named apps
// wins, and the session launches it; this fake host runs no RTSP, so the
// start ends at a connection stage: the stage's error and exit code 1.
TEST_F(StreamProcessTest, SnapshotStartLaunchesTheLastMatchingApp)
{
    useDisplay();
    // The host's RTSP side closes the connection at the first request.
    const auto fakeHost = host({QStringLiteral("--session-url"), QStringLiteral("own"), QStringLiteral("--fault"),
                                QStringLiteral("rtsp-close:OPTIONS"), QStringLiteral("--apps"),
                                QStringLiteral(R"([{"id": 11, "title": "Desktop"}, {"id": 22, "title": "DESKTOP"}])")});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);
    StreamChild child;
    start(child, QStringLiteral("desktop"));
    child.send(kIdentity);
    EXPECT_EQ(child.finish(), 1) << child.rawOutput().constData();
    EXPECT_TRUE(child.errorMessage().contains(QStringLiteral("RTSP"))) << child.errorMessage().toStdString();
    const QList<QJsonObject> launches = fake.requests(QStringLiteral("launch"));
    ASSERT_EQ(launches.size(), 1);
    EXPECT_EQ(launches.first().value(QStringLiteral("query")).toObject().value(QStringLiteral("appid")).toString(),
              QStringLiteral("22"));
    EXPECT_EQ(child.lines().last(), kEnded);
    // The identity came first: every host request carries the user's token
    // (RTSP requests carry none).
    for (const QJsonObject& request : fake.requests()) {
        if (request.value(QStringLiteral("scheme")).toString() == QLatin1String("rtsp")) {
            continue;
        }
        EXPECT_EQ(request.value(QStringLiteral("authorization")).toString(), QStringLiteral("Bearer t0k"))
            << request.value(QStringLiteral("command")).toString().toStdString();
    }
}

// Another app runs: the quit question (the prompt process) is answered
// "Yes", the host's app is cancelled, then the session launches ours.
// Answered "No" (dismissed), the run ends as a refusal: exit code 0.
TEST_F(StreamProcessTest, QuitQuestionThroughThePrompt)
{
    std::unique_ptr<testx::XClient> x;
    const std::string missing = testx::startDisplay(m_xvfb, x);
    ASSERT_TRUE(missing.empty()) << missing;
    m_env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
    m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    m_env.remove(QStringLiteral("SLINT_BACKEND"));
    m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    for (const char* key : {"Escape", "Return"}) {
        const auto fakeHost = host({QStringLiteral("--running-game"), QString::number(kSteamId),
                                    QStringLiteral("--session-url"), QStringLiteral("own"), QStringLiteral("--fault"),
                                    QStringLiteral("rtsp-close:OPTIONS")});
        const FakeHost& fake = *fakeHost;
        writeSnapshot(fake);
        StreamChild child;
        start(child);
        child.send(kIdentity);
        const std::optional<testx::WindowInfo> question = x->waitForWindow(
            [](const testx::WindowInfo& w) { return w.title == QStringLiteral("실행 중인 앱 종료"); },
            std::chrono::seconds(60));
        ASSERT_TRUE(question.has_value()) << x->describeWindows();
        ASSERT_TRUE(testx::pressKey(m_xvfb.display(), question->id, QLatin1String(key)));
        const bool accept = QLatin1String(key) == QLatin1String("Return");
        EXPECT_EQ(child.finish(), accept ? 1 : 0) << key << ": " << child.rawOutput().constData();
        EXPECT_EQ(fake.requests(QStringLiteral("cancel")).size(), accept ? 1 : 0) << key;
        EXPECT_EQ(fake.requests(QStringLiteral("launch")).size(), accept ? 1 : 0) << key;
        EXPECT_EQ(child.errorMessage().isEmpty(), !accept) << key;
        EXPECT_EQ(child.lines().last(), kEnded) << key;
    }
}

// "STOP" while the connection start waits for an RTSP peer that accepts and
// never answers (its reply wait is 15 s): the attempt is given up at once,
// no stream window appears and the run ends with 0.
TEST_F(StreamProcessTest, StopDuringConnectionStartAbortsTheAttempt)
{
    useDisplay();
    QTcpServer silentRtsp;
    ASSERT_TRUE(silentRtsp.listen(QHostAddress::LocalHost, 0));
    const auto fakeHost = host({QStringLiteral("--session-url"),
                                QStringLiteral("rtsp://127.0.0.1:%1").arg(silentRtsp.serverPort())});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);
    StreamChild child;
    start(child);
    child.send(kIdentity);
    QDeadlineTimer launched(30000);
    while (fake.requests(QStringLiteral("launch")).isEmpty() && !launched.hasExpired()) {
        QThread::msleep(20);
    }
    ASSERT_EQ(fake.requests(QStringLiteral("launch")).size(), 1);
    // The RTSP connection is open (the kernel accepted it for the listener).
    ASSERT_TRUE(silentRtsp.waitForNewConnection(10000));
    child.send("STOP\n");
    // Well inside the 15 s the RTSP reply wait would take on its own.
    EXPECT_EQ(child.finish(8000), 0) << child.rawOutput().constData();
    EXPECT_EQ(child.lines(), QList<QByteArray>{kEnded});
}

// The virtual-USB phase with the product's manager, whose SSH connection to
// the host is refused (nothing listens on the host's SSH port): the
// non-interactive form ends the run with the manager's error and writes no
// USB line; the interactive form reports the state, refuses "usb-start" and
// goes on until "STOP".
TEST_F(StreamProcessTest, VirtualUsbPhaseWithARefusedSshConnection)
{
    const uint16_t refusing = deadPort("127.0.0.1");
    ASSERT_NE(refusing, 0);
    const QString sshPort = QString::number(refusing);
    const auto fakeHost = host({QStringLiteral("--ssh-port"), sshPort});
    const FakeHost& fake = *fakeHost;
    writeSnapshot(fake);

    m_env.insert(QStringLiteral("KIVO_SLINT_STREAM_USB"), QStringLiteral("virtual"));
    {
        StreamChild child;
        start(child);
        child.send(kIdentity);
        EXPECT_EQ(child.finish(), 1) << child.rawOutput().constData();
        EXPECT_FALSE(child.errorMessage().isEmpty());
        for (const QByteArray& line : child.lines()) {
            EXPECT_FALSE(line.startsWith("KIVO_SLINT_USB")) << line.constData();
        }
        EXPECT_EQ(child.lines().last(), kEnded);
        EXPECT_TRUE(fake.requests(QStringLiteral("launch")).isEmpty());
    }

    m_env.insert(QStringLiteral("KIVO_SLINT_STREAM_USB"), QStringLiteral("interactive"));
    StreamChild child;
    start(child);
    child.send(kIdentity);
    ASSERT_TRUE(child.waitForLine([](const QByteArray& line) {
        const std::optional<UsbStatus> s = usbStatus(line);
        return s && !s->error.isEmpty();
    })) << child.rawOutput().constData();
    const std::optional<UsbStatus> first = usbStatus(child.lines().first());
    ASSERT_TRUE(first.has_value()) << child.rawOutput().constData();
    EXPECT_EQ(first->status, QStringLiteral("연결 대기 중..."));
    EXPECT_FALSE(first->ready);
    EXPECT_EQ(first->devices, 0);

    child.send("{\"type\":\"usb-start\"}\n");
    ASSERT_TRUE(child.waitForLine([](const QByteArray& line) {
        const std::optional<UsbStatus> s = usbStatus(line);
        return s && s->error == QStringLiteral("스트리밍을 시작하기 전에 USB 장치를 연결해 주세요.");
    })) << child.rawOutput().constData();
    EXPECT_TRUE(child.stillRunningAfter(300));
    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.rawOutput().constData();
    EXPECT_TRUE(child.errorMessage().isEmpty());
    EXPECT_FALSE(child.lines().contains(QByteArray("KIVO_SLINT_USB_STARTED")));
    EXPECT_EQ(child.lines().last(), kEnded);
    EXPECT_TRUE(fake.requests(QStringLiteral("launch")).isEmpty());
}
