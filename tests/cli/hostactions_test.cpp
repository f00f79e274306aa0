// The actions "pair", "list" and "quit": the host seeker's matching rule in
// process, then the real executable against the fake host, every run a
// fresh process under a private home, bounded in time.

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/nvhttp.h"
#include "streaming/computerseeker.h"
#include "cli/listapps.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/xvfb.h"

#ifndef KIVO_EXECUTABLE
#error "KIVO_EXECUTABLE must name the program under test"
#endif

namespace {

struct SeekCase {
    const char* text;
    bool matches;
};

}

TEST(ComputerSeekerTest, MatchesNameUuidOrAddress)
{
    ComputerManager manager(nullptr);
    auto computer = std::make_shared<NvComputer>();
    computer->name = QStringLiteral("desk-pc");
    computer->uuid = QStringLiteral("0123456789ABCDEF");
    computer->localAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 47989);
    computer->ipv6Address = NvEndpoint(QStringLiteral("fe80::1"), 47989);
    computer->manualAddress = NvEndpoint(QStringLiteral("Desk-PC.lan"), 48989);

    const SeekCase cases[] = {
        {"DESK-PC", true},
        {"desk", false},
        {"0123456789abcdef", true},
        {"192.168.1.20", true},
        {"192.168.1.20:47989", true},
        {"192.168.1.20:47990", false},
        {"fe80::1", true},
        {"[fe80::1]:47989", true},
        {"fe80::1:47989", false},
        {"desk-pc.lan:48989", true},
        {"", false},
    };
    for (const SeekCase& c : cases) {
        ComputerSeeker seeker(&manager, QString::fromLatin1(c.text), nullptr);
        EXPECT_EQ(seeker.isSoughtComputer(computer), c.matches) << c.text;
    }
    ComputerSeeker seeker(&manager, QStringLiteral("desk-pc"), nullptr);
    EXPECT_FALSE(seeker.isSoughtComputer(nullptr));
}

// Names go between quotes as they are: quotes and commas inside are not
// escaped.
TEST(ListAppsTest, CsvTable)
{
    NvApp plain;
    plain.id = 7;
    plain.name = QStringLiteral("Desktop");
    NvApp odd;
    odd.id = -3;
    odd.name = QStringLiteral("Say \"hi\", then go");
    odd.isHdrSupported = true;
    odd.hidden = true;
    odd.directLaunch = true;
    EXPECT_EQ(CliListApps::appTableCsv({plain, odd}).toStdString(),
              "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n"
              "\"Desktop\",7,false,false,false,false,\"qrc:/res/no_app_image.png\"\n"
              "\"Say \"hi\", then go\",-3,true,false,true,true,\"qrc:/res/no_app_image.png\"\n");
    EXPECT_EQ(CliListApps::appTableCsv({}).toStdString(),
              "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n");

    // Cached art shows as its file URL.
    const auto cachedArt = [](const NvApp& app) {
        return app.id == 7 ? QUrl::fromLocalFile(QStringLiteral("/cache/boxart/AB12/7.png"))
                           : QUrl(QStringLiteral("qrc:/res/no_app_image.png"));
    };
    EXPECT_EQ(CliListApps::appTableCsv({plain, odd}, cachedArt).toStdString(),
              "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n"
              "\"Desktop\",7,false,false,false,false,\"file:///cache/boxart/AB12/7.png\"\n"
              "\"Say \"hi\", then go\",-3,true,false,true,true,\"qrc:/res/no_app_image.png\"\n");
}

namespace {

// A record that matches the search text "127.0.0.1:1", with the given status.
NvComputerPtr deadEndHost(NvComputer::OnlineStatus status)
{
    auto computer = std::make_shared<NvComputer>();
    computer->name = QStringLiteral("desk-pc");
    computer->uuid = QStringLiteral("0123456789ABCDEF");
    computer->manualAddress = NvEndpoint(QStringLiteral("127.0.0.1"), 1);
    computer->onlineStatus = status;
    return computer;
}

}

// The search ends with the first matching online host, once; offline and
// other hosts do not end it, and it holds one polling reference meanwhile.
TEST(ComputerSeekerTest, ReportsTheFirstMatchingOnlineHostOnce)
{
    ComputerManager manager(nullptr);
    ComputerSeeker seeker(&manager, QStringLiteral("127.0.0.1:1"), nullptr);
    QSignalSpy found(&seeker, &ComputerSeeker::computerFound);
    QSignalSpy timedOut(&seeker, &ComputerSeeker::errorTimeout);

    // Before the search starts, changes are ignored.
    emit manager.computerStateChanged(deadEndHost(NvComputer::OnlineStatus::Online));
    EXPECT_TRUE(found.isEmpty());

    seeker.start(3000);
    EXPECT_EQ(manager.pollingReferenceCount(), 1);
    emit manager.computerStateChanged(deadEndHost(NvComputer::OnlineStatus::Offline));
    emit manager.computerStateChanged(deadEndHost(NvComputer::OnlineStatus::Unknown));
    auto other = deadEndHost(NvComputer::OnlineStatus::Online);
    other->manualAddress = NvEndpoint(QStringLiteral("127.0.0.2"), 1);
    other->name = QStringLiteral("other");
    other->uuid = QStringLiteral("other");
    emit manager.computerStateChanged(other);
    emit manager.computerStateChanged(nullptr);
    EXPECT_TRUE(found.isEmpty());

    const NvComputerPtr online = deadEndHost(NvComputer::OnlineStatus::Online);
    emit manager.computerStateChanged(online);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().at(0).value<NvComputerPtr>(), online);
    EXPECT_EQ(manager.pollingReferenceCount(), 0);

    emit manager.computerStateChanged(online);
    EXPECT_EQ(found.size(), 1);
    // No time limit is left running to report a time-out later.
    const QList<QTimer*> timers = seeker.findChildren<QTimer*>();
    EXPECT_TRUE(std::none_of(timers.begin(), timers.end(), [](QTimer* timer) { return timer->isActive(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(timedOut.isEmpty());
    EXPECT_EQ(manager.pollingReferenceCount(), 0);
}

TEST(ComputerSeekerTest, TimesOutOnceAndReleasesPolling)
{
    ComputerManager manager(nullptr);
    ComputerSeeker seeker(&manager, QStringLiteral("127.0.0.1:1"), nullptr);
    QSignalSpy found(&seeker, &ComputerSeeker::computerFound);
    QSignalSpy timedOut(&seeker, &ComputerSeeker::errorTimeout);
    QElapsedTimer clock;
    clock.start();
    seeker.start(500);
    ASSERT_TRUE(timedOut.wait(5000));
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_EQ(manager.pollingReferenceCount(), 0);
    emit manager.computerStateChanged(deadEndHost(NvComputer::OnlineStatus::Online));
    const QList<QTimer*> timers = seeker.findChildren<QTimer*>();
    EXPECT_TRUE(std::none_of(timers.begin(), timers.end(), [](QTimer* timer) { return timer->isActive(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(found.isEmpty());
    EXPECT_EQ(timedOut.size(), 1);
}

// The test limit of the environment only ever shortens a search; any other
// value leaves the action's own limit in force. A started search keeps it.
TEST(ComputerSeekerTest, TestLimitOnlyShortensTheSearch)
{
    struct LimitCase {
        const char* value;  // nullptr: unset
        int expectedMs;
    };
    const LimitCase cases[] = {
        {nullptr, 30000}, {"250", 250},  {"29999", 29999}, {"30000", 30000}, {"60000", 30000},      {"0", 30000},
        {"-5", 30000},    {"", 30000},   {"250ms", 30000}, {"2.5", 30000},   {"99999999999", 30000},
    };
    for (const LimitCase& c : cases) {
        if (c.value != nullptr) {
            qputenv(ComputerSeeker::kTestLimitEnv, c.value);
        }
        else {
            qunsetenv(ComputerSeeker::kTestLimitEnv);
        }
        EXPECT_EQ(ComputerSeeker::effectiveLimitMs(30000), c.expectedMs) << (c.value ? c.value : "unset");
    }

    qputenv(ComputerSeeker::kTestLimitEnv, "300");
    ComputerManager manager(nullptr);
    ComputerSeeker seeker(&manager, QStringLiteral("127.0.0.1:1"), nullptr);
    QSignalSpy timedOut(&seeker, &ComputerSeeker::errorTimeout);
    QElapsedTimer clock;
    clock.start();
    seeker.start(30000);
    qunsetenv(ComputerSeeker::kTestLimitEnv);
    ASSERT_TRUE(timedOut.wait(10000)) << "the action's own limit was kept";
    EXPECT_GE(clock.elapsed(), 300);
}

namespace {

// Lines of the log sink share standard error with the actions' own texts; a
// logged host reply may run over several lines, all of them XML.
QString withoutLogLines(const QString& text)
{
    static const QRegularExpression logLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d - (Qt|SDL|FFmpeg)\\b[^\\n]*\\n"),
                                            QRegularExpression::MultilineOption);
    static const QRegularExpression xmlLine(QStringLiteral("^<[^\\n]*>\\n"), QRegularExpression::MultilineOption);
    return QString(text).remove(logLine).remove(xmlLine);
}

struct ActionRun {
    int exitCode = -1000;
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

// A private home, configuration, cache, runtime and temporary directory
// shared by the runs of one test: what one user's machine keeps between runs.
class HostActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir dir(m_root.path());
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
            ASSERT_TRUE(dir.mkdir(QLatin1String(sub)));
        }
        ASSERT_TRUE(QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        m_env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES"), QStringLiteral("1"));
        // Without a display the prompt dialogs end at once.
        m_env.remove(QStringLiteral("DISPLAY"));
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_env.remove(QStringLiteral("KIVO_ENABLE_HOST_POLLING"));
        m_env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
        m_workDir = dir.filePath(QStringLiteral("work"));
    }

    void start(QProcess& process, const QStringList& args)
    {
        process.setProcessEnvironment(m_env);
        process.setWorkingDirectory(m_workDir);
        process.start(QStringLiteral(KIVO_EXECUTABLE), args);
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
        process.closeWriteChannel();
    }

    ActionRun finish(QProcess& process, const QElapsedTimer& clock)
    {
        ActionRun run;
        EXPECT_TRUE(process.waitForFinished(90000)) << "the program did not end";
        run.elapsedMs = clock.elapsed();
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1000;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = withoutLogLines(QString::fromUtf8(process.readAllStandardError()));
        return run;
    }

    ActionRun run(const QStringList& args)
    {
        QElapsedTimer clock;
        clock.start();
        QProcess process;
        start(process, args);
        return finish(process, clock);
    }

    static QString at(const FakeHost& fake) { return QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()); }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
};

const QString kEstablishing = QStringLiteral("Establishing connection to PC...\n");
const QString kApps = QStringLiteral("Desktop\nSteam Big Picture\n");
const QString kAppsCsv = QStringLiteral(
    "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n"
    "\"Desktop\",881448767,false,false,false,false,\"qrc:/res/no_app_image.png\"\n"
    "\"Steam Big Picture\",1093255277,true,true,false,false,\"qrc:/res/no_app_image.png\"\n");

QString pleaseEnter(const QString& pin)
{
    return QStringLiteral("Please enter %1 on fake-host. This dialog will close when pairing is completed.\n").arg(pin);
}

// The exit code -1 as the process reports it. The runs below end on the
// host's answer, as their texts show: an action that waited out its own
// limit (10 s for pair and quit, 30 s for list) would print the host-down
// text of the table further down instead.
constexpr int kListFailed = 255;

}

// Pair with the PIN typed on the host, then list and quit in later processes
// that find the host's certificate kept from the pairing.
TEST_F(HostActionsTest, PairThenListThenQuit)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--running-game"),
                   QStringLiteral("881448767")});

    ActionRun pair = run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")});
    EXPECT_EQ(pair.exitCode, 0) << pair.err.toStdString();
    EXPECT_EQ(pair.out.toStdString(),
              (kEstablishing + pleaseEnter(QStringLiteral("5678")) + QStringLiteral("Pairing completed successfully\n"))
                  .toStdString());

    ActionRun list = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
    EXPECT_EQ(list.out.toStdString(), kApps.toStdString());
    EXPECT_EQ(list.err.toStdString(), "");

    ActionRun csv = run({QStringLiteral("list"), at(fake), QStringLiteral("--csv")});
    EXPECT_EQ(csv.exitCode, 0);
    EXPECT_EQ(csv.out.toStdString(), kAppsCsv.toStdString());

    ActionRun verbose = run({QStringLiteral("list"), QStringLiteral("--verbose"), at(fake)});
    EXPECT_EQ(verbose.exitCode, 0);
    EXPECT_EQ(verbose.out.toStdString(),
              (kEstablishing + QStringLiteral("Loading app list...\n") + kApps).toStdString());

    ActionRun again = run({QStringLiteral("pair"), at(fake)});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err.toStdString(), "fake-host은(는) 이미 페어링되었습니다\n");

    ASSERT_TRUE(fake.requests(QStringLiteral("cancel")).isEmpty());
    ActionRun quit = run({QStringLiteral("quit"), at(fake)});
    EXPECT_EQ(quit.exitCode, 0) << quit.err.toStdString();
    EXPECT_EQ(quit.out.toStdString(), (kEstablishing + QStringLiteral("Quitting app...\n")).toStdString());
    EXPECT_EQ(fake.requests(QStringLiteral("cancel")).size(), 1);

    // Nothing left to quit: done at once, nothing sent.
    ActionRun idle = run({QStringLiteral("quit"), at(fake)});
    EXPECT_EQ(idle.exitCode, 0);
    EXPECT_EQ(fake.requests(QStringLiteral("cancel")).size(), 1);
}

// Without a PIN option the action makes one up; the user reads it from the
// console and types it on the host.
// "stream" in a fresh process after "pair": it finds the host and the app
// (any case), prepares the session on a private X server, launches the app
// and starts the connection. This fake host's RTSP side closes the
// connection at the first request, so the start fails at the RTSP handshake:
// a visible error and exit code 1.
TEST_F(HostActionsTest, PairThenStreamStartsTheConnection)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--session-url"),
                   QStringLiteral("own"), QStringLiteral("--fault"), QStringLiteral("rtsp-close:OPTIONS")});
    ActionRun pair = run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")});
    ASSERT_EQ(pair.exitCode, 0) << pair.err.toStdString();

    testx::XvfbServer xvfb;
    std::unique_ptr<testx::XClient> x;
    const std::string missing = testx::startDisplay(xvfb, x);
    ASSERT_TRUE(missing.empty()) << missing;
    m_env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
    m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    m_env.remove(QStringLiteral("SLINT_BACKEND"));

    QElapsedTimer clock;
    clock.start();
    QProcess process;
    start(process, {QStringLiteral("stream"), at(fake), QStringLiteral("desktop"), QStringLiteral("--fps"),
                    QStringLiteral("30")});
    // A run started by hand shows its final error in a dialog and waits
    // until somebody closes it.
    const std::optional<testx::WindowInfo> dialog = x->waitForWindow(
        [](const testx::WindowInfo& w) { return w.title == QStringLiteral("스트리밍 오류"); }, std::chrono::seconds(60));
    ASSERT_TRUE(dialog.has_value()) << x->describeWindows();
    EXPECT_TRUE(testx::pressKey(xvfb.display(), dialog->id, QStringLiteral("Return")));
    ActionRun stream = finish(process, clock);
    EXPECT_EQ(stream.exitCode, 1) << stream.err.toStdString();
    // The console echoes the busy notices and the stage names, in Korean.
    EXPECT_TRUE(stream.out.startsWith(QStringLiteral("PC에 연결하는 중...\n앱 목록을 불러오는 중...\n")))
        << stream.out.toStdString();
    EXPECT_TRUE(stream.out.contains(QStringLiteral("RTSP 연결 협상 시작 중...\n"))) << stream.out.toStdString();
    EXPECT_TRUE(stream.err.contains(QStringLiteral("RTSP 연결 협상 시작 실패: 오류 "))) << stream.err.toStdString();
    EXPECT_FALSE(stream.err.contains(QStringLiteral("not available"))) << stream.err.toStdString();

    const QList<QJsonObject> launches = fake.requests(QStringLiteral("launch"));
    ASSERT_EQ(launches.size(), 1);
    const QJsonObject query = launches.first().value(QStringLiteral("query")).toObject();
    EXPECT_EQ(query.value(QStringLiteral("appid")).toString(), QStringLiteral("881448767"));
    EXPECT_EQ(query.value(QStringLiteral("mode")).toString(), QStringLiteral("1920x1080x30"));
    EXPECT_TRUE(fake.requests(QStringLiteral("resume")).isEmpty());
}

// "pair" then "stream" in fresh processes against a host that streams:
// the stream window opens and plays the host's video and audio until the
// host ends the stream, and the program then exits normally.
TEST_F(HostActionsTest, PairThenStreamPlaysTheHostsStreamToItsEnd)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--stream")});
    ActionRun pair = run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")});
    ASSERT_EQ(pair.exitCode, 0) << pair.err.toStdString();

    testx::XvfbServer xvfb;
    std::unique_ptr<testx::XClient> x;
    const std::string missing = testx::startDisplay(xvfb, x);
    ASSERT_TRUE(missing.empty()) << missing;
    m_env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
    m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    m_env.insert(QStringLiteral("SDL_RENDER_DRIVER"), QStringLiteral("software"));

    QElapsedTimer clock;
    clock.start();
    QProcess process;
    start(process, {QStringLiteral("stream"), at(fake), QStringLiteral("Desktop"), QStringLiteral("--resolution"),
                    QStringLiteral("640x360"), QStringLiteral("--fps"), QStringLiteral("30")});
    // Playing: the host sends video and audio, the window is up.
    ASSERT_TRUE(fake.waitForEvent(QStringLiteral("video-start"), 60000)) << process.readAllStandardError().toStdString();
    ASSERT_TRUE(fake.waitForEvent(QStringLiteral("audio-start"), 10000));
    const auto window = x->waitForWindow([](const testx::WindowInfo& w) { return w.width >= 320; },
                                         std::chrono::seconds(10));
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    EXPECT_EQ(process.state(), QProcess::Running);
    ASSERT_TRUE(fake.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("end")},
                                         {QStringLiteral("how"), QStringLiteral("graceful")}}));
    ActionRun stream = finish(process, clock);
    EXPECT_EQ(stream.exitCode, 0) << stream.err.toStdString();
    EXPECT_TRUE(stream.out.contains(QStringLiteral("입력 스트림 연결 시작 중...\n"))) << stream.out.toStdString();
    const QList<QJsonObject> launches = fake.requests(QStringLiteral("launch"));
    ASSERT_EQ(launches.size(), 1);
    EXPECT_TRUE(launches.first()
                    .value(QStringLiteral("query"))
                    .toObject()
                    .value(QStringLiteral("mode"))
                    .toString()
                    .endsWith(QStringLiteral("x30")));
    EXPECT_EQ(fake.events(QStringLiteral("control-connect")).size(), 1);
    EXPECT_TRUE(fake.waitForEvent(QStringLiteral("control-disconnect"), 10000));
}

TEST_F(HostActionsTest, PairsWithARandomPinTypedOnTheHost)
{
    const QString pinFile = QDir(m_root.path()).filePath(QStringLiteral("typed-pin"));
    FakeHost fake({QStringLiteral("--pin-file"), pinFile});

    QElapsedTimer clock;
    clock.start();
    QProcess process;
    start(process, {QStringLiteral("pair"), at(fake)});
    QString printed;
    static const QRegularExpression prompt(QStringLiteral("Please enter (\\d{4}) on fake-host\\."));
    QRegularExpressionMatch match;
    while (!(match = prompt.match(printed)).hasMatch() && clock.elapsed() < 20000) {
        process.waitForReadyRead(500);
        printed += QString::fromUtf8(process.readAllStandardOutput());
    }
    ASSERT_TRUE(match.hasMatch()) << printed.toStdString();
    QFile typed(pinFile);
    ASSERT_TRUE(typed.open(QIODevice::WriteOnly));
    typed.write(match.captured(1).toLatin1());
    typed.close();

    ActionRun pair = finish(process, clock);
    EXPECT_EQ(pair.exitCode, 0) << pair.err.toStdString();
    EXPECT_EQ((printed + pair.out).toStdString(),
              (kEstablishing + pleaseEnter(match.captured(1)) + QStringLiteral("Pairing completed successfully\n"))
                  .toStdString());
}

TEST_F(HostActionsTest, WrongPinFails)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("1234")});
    ActionRun pair = run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("4321")});
    EXPECT_EQ(pair.exitCode, 1);
    EXPECT_EQ(pair.out.toStdString(), (kEstablishing + pleaseEnter(QStringLiteral("4321"))).toStdString());
    // The pairing's own error is the PIN that did not match.
    EXPECT_EQ(pair.err.toStdString(), "4321\n");

    ActionRun list = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(list.exitCode, kListFailed);
}

TEST_F(HostActionsTest, NotPairedFails)
{
    FakeHost fake;
    ActionRun list = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(list.exitCode, kListFailed);
    EXPECT_EQ(list.out.toStdString(), "");
    EXPECT_EQ(list.err.toStdString(),
              "fake-host PC가 페어링되지 않았습니다. 게임 목록을 불러오기 전에 KiVo를 열어 페어링해 주세요.\n");

    ActionRun quit = run({QStringLiteral("quit"), at(fake)});
    EXPECT_EQ(quit.exitCode, 1);
    EXPECT_EQ(quit.out.toStdString(), kEstablishing.toStdString());
    EXPECT_EQ(quit.err.toStdString(),
              "fake-host PC가 페어링되지 않았습니다. 스트리밍하기 전에 KiVo를 열어 페어링해 주세요.\n");
    EXPECT_TRUE(fake.requests(QStringLiteral("cancel")).isEmpty());
}

// "list" and "pair" started together on a profile without a client identity,
// each of which would make one: they end with one, so the pairing holds and
// a later "list" shows the apps. Each round on a new profile and a new host.
TEST_F(HostActionsTest, ListAndPairStartedTogetherOnANewProfileKeepThePairing)
{
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir config;
        ASSERT_TRUE(config.isValid());
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678")});

        QElapsedTimer clock;
        clock.start();
        QProcess list;
        QProcess pair;
        start(list, {QStringLiteral("list"), at(fake)});
        start(pair, {QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")});
        // The first list's outcome depends on whether the pairing was done
        // by then.
        finish(list, clock);
        const ActionRun paired = finish(pair, clock);
        ASSERT_EQ(paired.exitCode, 0) << paired.err.toStdString();

        const ActionRun listed = run({QStringLiteral("list"), at(fake)});
        EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
        EXPECT_EQ(listed.out.toStdString(), kApps.toStdString());
    }
}

// The host forgets this client (its user removed it there): the actions see
// the host as not paired, and pairing again works.
TEST_F(HostActionsTest, AHostThatForgotUsCanBePairedAgain)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--tls-max"), QStringLiteral("1.2")});
    const QStringList pairArgs = {QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")};
    ASSERT_EQ(run(pairArgs).exitCode, 0);

    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    http.sendHostRequestForText(http.httpBaseUrl(), QStringLiteral("unpair"), QString(), 5000, RequestLogging::Silent);

    ActionRun list = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(list.exitCode, kListFailed);
    EXPECT_EQ(list.err.toStdString(),
              "fake-host PC가 페어링되지 않았습니다. 게임 목록을 불러오기 전에 KiVo를 열어 페어링해 주세요.\n");

    ActionRun again = run(pairArgs);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    ActionRun listed = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out.toStdString(), kApps.toStdString());
}

// The host program starts anew with the same uniqueid and a new
// certificate: "pair" pairs again with the PIN typed on the host, and a later
// "list" talks HTTPS with the new certificate.
TEST_F(HostActionsTest, APcWithANewCertificateIsPairedAgain)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678")});
    const QStringList pairArgs = {QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")};
    ASSERT_EQ(run(pairArgs).exitCode, 0);
    ASSERT_TRUE(fake.restart());

    ActionRun again = run(pairArgs);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(again.out.toStdString(),
              (kEstablishing + pleaseEnter(QStringLiteral("5678")) + QStringLiteral("Pairing completed successfully\n"))
                  .toStdString());
    ActionRun listed = run({QStringLiteral("list"), at(fake)});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_EQ(listed.out.toStdString(), kApps.toStdString());
    ASSERT_FALSE(fake.requests(QStringLiteral("applist")).isEmpty());
    EXPECT_EQ(fake.requests(QStringLiteral("applist")).last().value(QStringLiteral("scheme")).toString(),
              QStringLiteral("https"));
}

// A secure channel that fails tells the command line's user to pair again
// with "kivo pair", not with the launcher's start button.
TEST_F(HostActionsTest, ASecureChannelRefusalNamesThePairCommand)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--fault"),
                   QStringLiteral("tls-cert:other")});
    ActionRun pair = run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")});
    EXPECT_EQ(pair.exitCode, 1);
    EXPECT_EQ(pair.err.toStdString(), "PC와 보안 연결을 맺지 못했습니다. 인증서가 맞지 않거나 페어링이 해제되었습니다. "
                                      "kivo pair 명령으로 PC와 다시 페어링해주세요.\n");
}

TEST_F(HostActionsTest, QuitRefusedByTheHost)
{
    FakeHost fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--running-game"),
                   QStringLiteral("881448767"), QStringLiteral("--fault"),
                   QStringLiteral("status:cancel=503:Host is busy")});
    ASSERT_EQ(run({QStringLiteral("pair"), at(fake), QStringLiteral("--pin"), QStringLiteral("5678")}).exitCode, 0);
    ActionRun quit = run({QStringLiteral("quit"), at(fake)});
    EXPECT_EQ(quit.exitCode, 1);
    EXPECT_EQ(quit.err.toStdString(), "앱 종료 실패, 원인: PC가 요청을 처리하지 못했습니다(오류 503). 잠시 후 다시 시도해주세요.\n");
}

namespace {

struct DownCase {
    const char* name;
    const char* action;
    const char* host;
    int exitCode;
    const char* out;
    const char* err;
    qint64 limitMs; // the action's own wait
    // Above zero: the search's test-only shorter limit, where the case is
    // about the host's name, not the wait (whose length the same action's
    // "HostDown" case checks).
    qint64 testLimitMs = 0;
};

void PrintTo(const DownCase& c, std::ostream* out)
{
    *out << c.name;
}

const DownCase kDown[] = {
    {"QuitHostDown", "quit", "127.0.0.1:1", 1, "Establishing connection to PC...\n",
     "127.0.0.1:1에 연결하지 못했습니다\n", 10000},
    {"PairHostDown", "pair", "127.0.0.1:1", 1, "Establishing connection to PC...\n",
     "127.0.0.1:1에 연결하지 못했습니다\n", 10000},
    {"ListHostDown", "list", "127.0.0.1:1", kListFailed, "", "Failed to connect to 127.0.0.1:1\n", 30000},
    {"QuitUnknownHost", "quit", "no-such-pc.invalid", 1, "Establishing connection to PC...\n",
     "no-such-pc.invalid에 연결하지 못했습니다\n", 10000, 1500},
    {"ListUnknownHost", "list", "no-such-pc.invalid", kListFailed, "", "Failed to connect to no-such-pc.invalid\n",
     30000, 1500},
};

class HostDownTest : public HostActionsTest, public ::testing::WithParamInterface<DownCase> {};

}

// A host that never answers ends the action after its wait, with its text.
TEST_P(HostDownTest, EndsAfterTheActionsWait)
{
    const DownCase& c = GetParam();
    if (c.testLimitMs > 0) {
        m_env.insert(QStringLiteral("KIVO_TEST_HOST_SEARCH_MS"), QString::number(c.testLimitMs));
    }
    const ActionRun result = run({QString::fromLatin1(c.action), QString::fromLatin1(c.host)});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out.toStdString(), c.out);
    EXPECT_EQ(result.err.toStdString(), c.err);
    const qint64 limitMs = c.testLimitMs > 0 ? c.testLimitMs : c.limitMs;
    EXPECT_GE(result.elapsedMs, limitMs);
    EXPECT_LT(result.elapsedMs, limitMs + 20000);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostDownTest, ::testing::ValuesIn(kDown),
                         [](const ::testing::TestParamInfo<DownCase>& info) { return std::string(info.param.name); });

int main(int argc, char** argv)
{
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        return 2;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.filePath(QStringLiteral("user")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.filePath(QStringLiteral("user")));
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("cli"));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
