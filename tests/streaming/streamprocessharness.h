#pragma once

// The launcher's side of the stream process in tests: the real executable
// started with pipes on both ends, the fake GameStream host, the host
// snapshot and a private settings store shared by the suite.

#include "backend/fakehost.h"
#include "support/xvfb.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <signal.h>
#include <unistd.h>


constexpr int kDesktopId = 881448767;
constexpr int kSteamId = 1093255277;
const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
const QByteArray kIdentity = R"({"type":"session-identity","token":"t0k","userName":"tester","minutes":42})"
                             "\n";
const QByteArray kEnded = "KIVO_SLINT_STREAM_ENDED";
const QByteArray kReady = "KIVO_SLINT_STREAM_READY";
const QByteArray kErrorPrefix = "KIVO_SLINT_STREAM_ERROR ";
// Waits of the program itself are 5 s at most; sanitizer builds start slowly.
constexpr int kExitLimitMs = 60000;
// From the identity to a live stream: host requests, the connection and
// the stream window, all in a sanitizer build.
constexpr int kStreamStartMs = 60000;
// The picture of the streaming host, and of the stream window.
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 360;

// One run of the stream process with pipes on both ends.
class StreamChild {
public:
    StreamChild() = default;
    StreamChild(const StreamChild&) = delete;
    StreamChild& operator=(const StreamChild&) = delete;

    ~StreamChild()
    {
        if (m_process.state() != QProcess::NotRunning) {
            killAll();
        }
    }

    void start(const QProcessEnvironment& env, const QString& workDir, const QStringList& args)
    {
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(workDir);
        m_logPath = QDir(workDir).filePath(QStringLiteral("stream-%1.log").arg(++s_runs));
        m_process.setStandardErrorFile(m_logPath);
        // A group of its own: a run that hangs is ended together with the
        // prompt processes it started, which would confuse later cases.
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start(QStringLiteral(KIVO_EXECUTABLE), args);
        ASSERT_TRUE(m_process.waitForStarted(10000)) << m_process.errorString().toStdString();
    }

    void send(const QByteArray& bytes)
    {
        ASSERT_EQ(m_process.write(bytes), bytes.size());
        ASSERT_TRUE(m_process.waitForBytesWritten(10000));
    }

    void closeInput() { m_process.closeWriteChannel(); }
    qint64 processId() const { return m_process.processId(); }

    // The exit code, or -1000 when the process did not end normally in time.
    int finish(int timeoutMs = kExitLimitMs)
    {
        const bool ended = m_process.waitForFinished(timeoutMs);
        m_out += m_process.readAllStandardOutput();
        if (!ended) {
            killAll();
            return -1000;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1000;
    }

    // True when the process is still running `ms` later (commands not acted on).
    bool stillRunningAfter(int ms)
    {
        const bool ended = m_process.waitForFinished(ms);
        return !ended;
    }

    // Waits until a marker line satisfies `match`.
    bool waitForLine(const std::function<bool(const QByteArray&)>& match, int timeoutMs = 30000)
    {
        return waitForLines(
            [&match](const QList<QByteArray>& all) { return std::any_of(all.begin(), all.end(), match); },
            timeoutMs);
    }

    // Waits until `line` was written `count` times.
    bool waitForCount(const QByteArray& line, int count, int timeoutMs)
    {
        return waitForLines([&](const QList<QByteArray>& all) { return all.count(line) >= count; }, timeoutMs);
    }

    // Waits until the lines written so far satisfy `done`.
    bool waitForLines(const std::function<bool(const QList<QByteArray>&)>& done, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            m_out += m_process.readAllStandardOutput();
            if (done(lines())) {
                return true;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                return false;
            }
            m_process.waitForReadyRead(int(qMin<qint64>(200, deadline.remainingTime())));
        }
    }

    QList<QByteArray> lines() const
    {
        QList<QByteArray> out = m_out.split('\n');
        if (!out.isEmpty() && out.last().isEmpty()) {
            out.removeLast();
        }
        return out;
    }

    // The message of the error line, null when there is none.
    QString errorMessage() const
    {
        for (const QByteArray& line : lines()) {
            if (line.startsWith(kErrorPrefix)) {
                return QJsonDocument::fromJson(line.mid(kErrorPrefix.size()))
                    .object()
                    .value(QStringLiteral("message"))
                    .toString();
            }
        }
        return {};
    }

    QByteArray rawOutput() const { return m_out; }

    // The process's whole log.
    QByteArray log() const
    {
        QFile log(m_logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // The end of the process's log, for failure messages.
    QByteArray logTail() const
    {
        QFile log(m_logPath);
        if (!log.open(QIODevice::ReadOnly)) {
            return {};
        }
        return log.readAll().right(6000);
    }

    QProcess& process() { return m_process; }

private:
    void killAll()
    {
        const qint64 pid = m_process.processId();
        if (pid > 0) {
            ::kill(-pid_t(pid), SIGKILL);
        }
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    QProcess m_process;
    QByteArray m_out;
    QString m_logPath;
    static inline int s_runs = 0;
};

// A "KIVO_SLINT_USB " status line, decoded.
struct UsbStatus {
    QString status;
    bool ready = false;
    QString error;
    int devices = 0;
};

// The status of `line`, none when it is not a USB status line.
inline std::optional<UsbStatus> usbStatus(const QByteArray& line)
{
    static const QByteArray prefix = "KIVO_SLINT_USB ";
    if (!line.startsWith(prefix)) {
        return std::nullopt;
    }
    const QJsonObject o = QJsonDocument::fromJson(line.mid(prefix.size())).object();
    return UsbStatus{o.value(QStringLiteral("status")).toString(), o.value(QStringLiteral("ready")).toBool(),
                     o.value(QStringLiteral("error")).toString(),
                     int(o.value(QStringLiteral("devices")).toArray().size())};
}

struct SnapshotSpec {
    QString uuid = kFakeUuid;
    bool withCertificate = true;
    QString address = QStringLiteral("127.0.0.1");
    int port = -1;      // -1: the fake's HTTP port
    int httpsPort = -1; // -1: the fake's HTTPS port
};

class StreamProcessTest : public ::testing::Test {
protected:
    // One settings store for the suite: the stream process makes its client
    // identity there on its first run, and the fake hosts take that
    // identity's certificate as the paired client's.
    static void SetUpTestSuite()
    {
        s_shared = new QTemporaryDir();
        ASSERT_TRUE(s_shared->isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), s_shared->filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("HOME"), s_shared->filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"), QStringLiteral("1"));
        env.remove(QStringLiteral("DISPLAY"));
        QProcess first;
        first.setProcessEnvironment(env);
        first.setStandardErrorFile(QProcess::nullDevice());
        first.start(QStringLiteral(KIVO_EXECUTABLE), {QStringLiteral("stream"), kFakeUuid, QStringLiteral("Desktop")});
        ASSERT_TRUE(first.waitForStarted(10000));
        first.write("STOP\n");
        ASSERT_TRUE(first.waitForFinished(kExitLimitMs));
        QDirIterator files(s_shared->filePath(QStringLiteral("config")), {QStringLiteral("*.conf")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QSettings store(files.next(), QSettings::IniFormat);
            const QByteArray pem = store.value(QStringLiteral("certificate")).toByteArray();
            if (!pem.isEmpty()) {
                s_settingsFile = store.fileName();
                QFile out(s_shared->filePath(QStringLiteral("client.pem")));
                ASSERT_TRUE(out.open(QIODevice::WriteOnly));
                out.write(pem);
                s_clientCert = out.fileName();
            }
        }
        ASSERT_FALSE(s_clientCert.isEmpty()) << "the stream process kept no client identity";
    }

    static void TearDownTestSuite()
    {
        delete s_shared;
        s_shared = nullptr;
    }

    // The fake host; `paired`: it knows the stream process's identity.
    static std::unique_ptr<FakeHost> host(QStringList options, bool paired = true)
    {
        if (paired) {
            options << QStringLiteral("--paired-client-cert") << s_clientCert;
        }
        return std::make_unique<FakeHost>(options, false);
    }

    static inline QTemporaryDir* s_shared = nullptr;
    static inline QString s_clientCert;
    // The settings store of the suite's runs.
    static inline QString s_settingsFile;

    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir dir(m_root.path());
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work", "snapshot"}) {
            ASSERT_TRUE(dir.mkdir(QLatin1String(sub)));
        }
        const auto privateMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        ASSERT_TRUE(QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), privateMode));
        ASSERT_TRUE(QFile::setPermissions(dir.filePath(QStringLiteral("snapshot")), privateMode));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), s_shared->filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        m_env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES"), QStringLiteral("1"));
        m_env.remove(QStringLiteral("DISPLAY"));
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_env.remove(QStringLiteral("KIVO_ENABLE_HOST_POLLING"));
        m_env.remove(QStringLiteral("KIVO_SLINT_STREAM_USB"));
        m_env.remove(QStringLiteral("KIVO_ROOM_REBOOT_AVAILABLE"));
        m_env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"), QStringLiteral("1"));
        m_snapshotPath = dir.filePath(QStringLiteral("snapshot/host.ini"));
        m_env.insert(QStringLiteral("KIVO_SLINT_STREAM_HOST_SNAPSHOT"), m_snapshotPath);
        m_workDir = dir.filePath(QStringLiteral("work"));
    }

    void start(StreamChild& child, const QString& app = QStringLiteral("Desktop"), const QString& host = kFakeUuid)
    {
        child.start(m_env, m_workDir, {QStringLiteral("stream"), host, app});
    }

    // The host record as the launcher hands it over: written key by key.
    void writeSnapshot(const FakeHost& fake, const SnapshotSpec& spec = {})
    {
        QFile::remove(m_snapshotPath);
        QSettings settings(m_snapshotPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("hostname"), QStringLiteral("fake-host"));
        settings.setValue(QStringLiteral("uuid"), spec.uuid);
        settings.setValue(QStringLiteral("customname"), false);
        settings.setValue(QStringLiteral("localaddress"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("localport"), fake.httpPort());
        if (spec.withCertificate) {
            settings.setValue(QStringLiteral("srvcert"), fake.certificate().toPem());
        }
        settings.setValue(QStringLiteral("nvidiasw"), false);
        settings.beginWriteArray(QStringLiteral("apps"));
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("name"), QStringLiteral("Desktop"));
        settings.setValue(QStringLiteral("id"), kDesktopId);
        settings.endArray();
        settings.setValue(QStringLiteral("activeaddress"), spec.address);
        settings.setValue(QStringLiteral("activeport"), spec.port < 0 ? int(fake.httpPort()) : spec.port);
        settings.setValue(QStringLiteral("activehttpsport"), spec.httpsPort < 0 ? int(fake.httpsPort()) : spec.httpsPort);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // A private X server for the session's set-up (decoder probes, window).
    void useDisplay()
    {
        std::string error;
        ASSERT_TRUE(m_xvfb.start(error)) << error;
        m_env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
        m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    }

    // A private X server with a client that sees its windows, and a small
    // windowed H.264 stream (the size of the streaming host's picture) in
    // the settings store.
    void useStreamWindow()
    {
        const std::string missing = testx::startDisplay(m_xvfb, m_x);
        ASSERT_TRUE(missing.empty()) << missing;
        m_env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
        m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        m_env.insert(QStringLiteral("SDL_RENDER_DRIVER"), QStringLiteral("software"));
        m_env.remove(QStringLiteral("SLINT_BACKEND"));
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Every streamed session leaves two blocks of a shared library that
        // is unloaded before the leak report (see the stream session tests);
        // a leak report would change the exit code under test.
        m_env.insert(QStringLiteral("ASAN_OPTIONS"),
                     m_env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        QSettings settings(s_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("width"), kVideoWidth);
        settings.setValue(QStringLiteral("height"), kVideoHeight);
        settings.setValue(QStringLiteral("fps"), 60);
        settings.setValue(QStringLiteral("bitrate"), 4000);
        settings.setValue(QStringLiteral("videocfg"), 1);   // H.264
        settings.setValue(QStringLiteral("windowmode"), 2); // windowed
        settings.setValue(QStringLiteral("mouseacceleration"), false);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // The fake host serving whole sessions (RTSP, control, video, audio).
    static std::unique_ptr<FakeHost> streamingHost(QStringList options = {})
    {
        options << QStringLiteral("--stream") << QStringLiteral("--stream-size")
                << QStringLiteral("%1x%2").arg(kVideoWidth).arg(kVideoHeight);
        return host(options);
    }

    // Starts the stream process from a snapshot of `fake` and waits until its
    // stream is live: the READY line and the host's video under way.
    void startStream(StreamChild& child, const FakeHost& fake)
    {
        ASSERT_NO_FATAL_FAILURE(writeSnapshot(fake));
        ASSERT_NO_FATAL_FAILURE(start(child));
        ASSERT_NO_FATAL_FAILURE(child.send(kIdentity));
        ASSERT_TRUE(child.waitForCount(kReady, 1, kStreamStartMs)) << child.rawOutput().constData();
        ASSERT_TRUE(fake.waitForEvent(QStringLiteral("video-start"), kStreamStartMs));
    }

    static QStringList commands(const FakeHost& fake)
    {
        QStringList out;
        for (const QJsonObject& request : fake.requests()) {
            const QString command = request.value(QStringLiteral("command")).toString();
            if (!command.isEmpty()) {
                out << command;
            }
        }
        return out;
    }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
    QString m_snapshotPath;
    testx::XvfbServer m_xvfb;
    std::unique_ptr<testx::XClient> m_x; // set by useStreamWindow
};
