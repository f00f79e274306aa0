// The controller's managed stream child, end to end over real pipes: the
// controller starts the stream program (here this test program, which turns into
// the scripted stream child of tests/fakes/stream_child when its first
// argument is "stream") for a host the host manager added from the fake
// GameStream host, and the child records what it was given (arguments,
// environment, snapshot, every standard-input line) and plays a script of
// marker lines and an exit.

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/nvcomputer.h"
#include "frontend/slintfrontend.h"
#include "platform/executable.h"
#include "slintfrontendprobe.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/datapaths.h"
#include "support/qt_printers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The uuid the fake host reports; SetUp waits until a host with it is listed, and every start uses
// it.
constexpr char kHostUuid[] = "0123456789ABCDEF";
// The default limit for each wait, long enough for a child process to start and run its script.
constexpr int kWaitMs = 15000;

// Runs Qt's events (as the launcher's pump does, deferred deletions included)
// until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    // Each round waits up to 50 ms for events. processEvents does not deliver deferred deletions,
    // so they are sent explicitly; otherwise objects removed with deleteLater would never go and
    // QPointer checks would never turn null.
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The child writes one JSON object per line. A missing file gives an empty list, blank lines are
// skipped, and a line that is not JSON becomes an empty object.
QList<QJsonObject> readRecord(const QString& path)
{
    QList<QJsonObject> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            entries.append(QJsonDocument::fromJson(line).object());
        }
    }
    return entries;
}

// Each test gets its own temporary directory and record file, plus a fresh host, network manager,
// controller and probe. Children inherit the launcher's environment, which is how the record and
// scenario paths reach them.
class StreamChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_recordPath = m_dir.filePath(QStringLiteral("record.jsonl"));
        // Exported before any child starts, because a child reads the variable when it launches.
        qputenv("KIVO_TEST_CHILD_RECORD", QFile::encodeName(m_recordPath));
        m_host = std::make_unique<FakeHost>();
        m_network = std::make_unique<NetworkManager>();
        // The controller takes the network manager by reference, so the manager is built first
        // and, in TearDown, released after it.
        m_frontend = std::make_unique<SlintFrontend>(*m_network);
        m_probe = std::make_unique<SlintFrontendProbe>(*m_frontend);
        // The host is added by its loopback address and HTTP port. The wait below polls the sorted
        // list until the known uuid shows up, because the host is added asynchronously.
        m_probe->computerManager->addNewHostManually(
            QStringLiteral("127.0.0.1:%1").arg(m_host->httpPort()));
        ASSERT_TRUE(waitUntil([this] {
            for (const NvComputerPtr& host : m_probe->computerManager->sortedComputerList()) {
                if (host->uuid == QLatin1String(kHostUuid)) {
                    return true;
                }
            }
            return false;
        })) << "the fake host was not added";
    }

    void TearDown() override
    {
        // Released in the reverse of creation order, the probe first since it wraps the
        // controller.
        m_probe.reset();
        m_frontend.reset();
        m_network.reset();
        m_host.reset();
        // Cleared so a scenario or record path cannot leak into the next test.
        qunsetenv("KIVO_TEST_CHILD_SCENARIO");
        qunsetenv("KIVO_TEST_CHILD_RECORD");
    }

    // Each call writes a new numbered file and points the variable at it. A child that is already
    // running keeps reading its own scenario while the next child's scenario is prepared.
    void script(const QJsonArray& steps)
    {
        const QString path = m_dir.filePath(QStringLiteral("scenario-%1.json").arg(m_scripts++));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(steps).toJson());
        file.close();
        qputenv("KIVO_TEST_CHILD_SCENARIO", QFile::encodeName(path));
    }

    // The whole file is read again on each call, so it always reflects everything the child has
    // written up to now.
    QList<QJsonObject> record() const { return readRecord(m_recordPath); }

    // Standard-input lines the child has received so far.
    QStringList stdinLines() const
    {
        QStringList lines;
        for (const QJsonObject& entry : record()) {
            if (entry.value("event").toString() == "stdin") {
                lines.append(entry.value("line").toString());
            }
        }
        return lines;
    }

    bool waitForStdin(const QString& line)
    {
        // Polls the record until the exact line arrives, for example "STOP".
        return waitUntil([&] { return stdinLines().contains(line); });
    }

    bool waitForType(const QString& type)
    {
        // Lines that are not JSON, such as "STOP", parse to an empty object and so never match a
        // type.
        return waitUntil([&] {
            for (const QString& line : stdinLines()) {
                if (QJsonDocument::fromJson(line.toUtf8()).object().value("type").toString() == type) {
                    return true;
                }
            }
            return false;
        });
    }

    // The controller's verb dispatch, as the window raises it.
    void action(const QString& verb, const QString& argument = {})
    {
        // The window's third argument is always empty here.
        m_probe->handleAction(verb, argument, QString());
    }

    // Sets the probe's fields directly, without a sign-in; the minutes are what the identity and
    // the remaining-time lines carry.
    void setSignedIn(bool signedIn, int minutes)
    {
        m_probe->loggedIn = signedIn;
        m_probe->remainingMinutes = minutes;
    }

    bool forwardNotification(const QString& payload)
    {
        // The fixed title, body and level are the values the notification line is later compared
        // against; the result says whether the controller forwarded it.
        return m_probe->forwardNotificationToStream(QStringLiteral("알림"), QStringLiteral("본문"),
                                                    QStringLiteral("info"), payload);
    }

    // The bus ids of the listed devices, "+" after a connected one.
    QStringList usbBusIds() const
    {
        // For example, device 1-1 connected and 2-2 not give {"1-1+", "2-2"}.
        QStringList ids;
        for (const UsbDeviceEntry& device : std::as_const(m_probe->usbDevices)) {
            ids.append(device.busid + (device.connected ? QStringLiteral("+") : QString()));
        }
        return ids;
    }

    struct Shown {
        QString kind;
        QString title;
        QString message;
    };
    std::vector<Shown> dialogs() const
    {
        std::vector<Shown> shown;
        // A copy of the queued dialogs at this moment, reduced to the fields the tests check.
        for (const DialogRequest& request : std::as_const(m_probe->dialogQueue)) {
            shown.push_back({request.kind, request.title, request.message});
        }
        return shown;
    }

    void clearDialogs()
    {
        // The queue and dialogPresented are reset together, so each case starts from an empty
        // dialog state and counts only its own dialogs.
        m_probe->dialogQueue.clear();
        m_probe->dialogPresented = false;
    }

    bool waitForEnd()
    {
        // streamProcess is a QPointer, which becomes null only when the process object is deleted;
        // that depends on waitUntil sending deferred deletions.
        return waitUntil([this] { return !!m_probe->streamProcess.isNull(); });
    }

    QTemporaryDir m_dir;
    QString m_recordPath;
    int m_scripts = 0;
    std::unique_ptr<FakeHost> m_host;
    std::unique_ptr<NetworkManager> m_network;
    std::unique_ptr<SlintFrontend> m_frontend;
    std::unique_ptr<SlintFrontendProbe> m_probe;
};

// A scenario step is a one-key object, such as {"write": "..."} or {"exit": 0}.
QJsonObject step(const char* key, const QJsonValue& value)
{
    return QJsonObject{{QLatin1String(key), value}};
}

TEST_F(StreamChildTest, StartsWithArgumentsEnvironmentSnapshotAndIdentityThenStopsOnce)
{
    // The ready marker is split across two writes, and the second write starts the next marker
    // after "\r\n" and two blanks. Readiness and visibility below are only reached if the
    // controller joins partial lines and accepts both endings and the leading blanks.
    script({step("stderr", "child log line\n"), step("wait_type", "session-identity"),
            step("write", "KIVO_SLINT_STREAM_READ"), step("write", "Y\r\n  KIVO_SLINT_STREAM_VISIBLE\n"),
            step("wait_line", "STOP"), step("write", "KIVO_SLINT_STREAM_ENDED\n"), step("exit", 0)});
    // Set in the launcher only, so the check below can show that the child does not inherit it.
    qputenv("KIVO_SLINT_STREAM_USB", "virtual");
    StreamingPreferences::get()->forceUsbIpInput = true;
    // Both spies hook the network manager's report signals before the start, so no report is
    // missed.
    QSignalSpy diagnostics(m_network.get(), &NetworkManager::kivoDiagnosticReportRequested);
    QSignalSpy windowStates(m_network.get(), &NetworkManager::kivoWindowStateReportRequested);

    // The third argument false asks for a stream start without a USB session; with true the window
    // lands on the "usb" page.
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
    // The child has already started with its environment, so unsetting now does not change what it
    // received.
    qunsetenv("KIVO_SLINT_STREAM_USB");
    EXPECT_EQ(m_probe->currentPage, "stream");
    EXPECT_TRUE(m_probe->launchInProgress);
    // The preference the child loads was saved before it started.
    EXPECT_FALSE(QSettings().value("forceusbipinput", true).toBool());

    ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady && m_probe->sessionWindowActive; }));
    EXPECT_FALSE(m_probe->launchInProgress);

    const QList<QJsonObject> entries = record();
    ASSERT_FALSE(entries.isEmpty());
    const QJsonObject start = entries.first();
    // "stream" comes first, which is what makes main below turn this program into the scripted
    // child.
    EXPECT_EQ(start.value("argv").toArray(), (QJsonArray{"stream", kHostUuid, "Desktop"}));
    EXPECT_EQ(start.value("cwd").toString(), QDir::currentPath());
    const QJsonObject env = start.value("env").toObject();
    EXPECT_EQ(env.value("KIVO_SLINT_MANAGED_STREAM").toString(), "1");
    EXPECT_EQ(env.value("KIVO_ROOM_REBOOT_AVAILABLE").toString(), "0");
    EXPECT_FALSE(env.contains("KIVO_SLINT_STREAM_USB")) << "the launcher's own value must not reach the child";
    EXPECT_FALSE(env.contains("KIVO_RIZEDED_ARAZADE_ACCOUNT"));
    EXPECT_EQ(env.value("KIVO_TEST_CHILD_RECORD").toString(), m_recordPath) << "the launcher's environment is kept";
    // The snapshot host.ini sits in a directory prefixed kivo-stream-, under the TMPDIR set in
    // main.
    const QString snapshotPath = env.value("KIVO_SLINT_STREAM_HOST_SNAPSHOT").toString();
    const QFileInfo snapshot(snapshotPath);
    EXPECT_EQ(snapshot.fileName(), "host.ini");
    EXPECT_TRUE(snapshot.absoluteDir().dirName().startsWith("kivo-stream-"));
    const QString snapshotText = start.value("snapshot").toString();
    EXPECT_TRUE(snapshotText.contains(QStringLiteral("uuid=%1").arg(kHostUuid))) << snapshotText.toStdString();
    EXPECT_TRUE(snapshotText.contains(QStringLiteral("activeport=%1").arg(m_host->httpPort())));
    EXPECT_TRUE(snapshotText.contains(QStringLiteral("activehttpsport=%1").arg(m_host->httpsPort())));
    EXPECT_TRUE(snapshotText.contains(QStringLiteral("activeaddress=127.0.0.1")));

    // Signed out: the identity carries -1 minutes.
    const QStringList lines = stdinLines();
    ASSERT_FALSE(lines.isEmpty());
    // The token and user name come from the network manager's static values, whatever they hold at
    // this point.
    EXPECT_EQ(QJsonDocument::fromJson(lines.first().toUtf8()).object(),
              (QJsonObject{{"type", "session-identity"},
                           {"token", NetworkManager::s_jwt.get()},
                           {"userName", NetworkManager::s_currentUserName.get()},
                           {"minutes", -1}}));
    // The identity is written as compact JSON on one line, so the child reads it with a single
    // line read.
    EXPECT_FALSE(lines.first().contains(' '));

    // The second stop must not write a second STOP, as the count below checks.
    m_probe->stopManagedStream();
    m_probe->stopManagedStream();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(stdinLines().count("STOP"), 1);
    EXPECT_EQ(m_probe->currentPage, "home");
    EXPECT_TRUE(dialogs().empty());
    // The directory is removed only after the process object has gone, so this is polled.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(snapshot.absolutePath()); }))
        << "the snapshot directory outlived the child's process object";

    // Exactly one end report, giving the event, the reason, a boolean and a detail map that
    // records that the window was shown.
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_EQ(diagnostics[0][0].toString(), "stream_ended");
    EXPECT_EQ(diagnostics[0][1].toString(), "graceful_termination");
    EXPECT_TRUE(diagnostics[0][2].toBool());
    EXPECT_EQ(diagnostics[0][3].toMap().value("streamWindowShown").toBool(), true);
    // Ready: (false, not yet visible); visible: (false, true); ended: (false, false).
    ASSERT_GE(windowStates.size(), 3);
    EXPECT_EQ(windowStates[0][0].toBool(), false);
    EXPECT_EQ(windowStates[1][1].toBool(), true);
    EXPECT_EQ(windowStates[2][1].toBool(), false);

    // The child's standard error went to its own log file.
    const QStringList logs =
        QDir(DataPaths::logDirectory()).entryList({QStringLiteral("KiVo-stream-*.log")}, QDir::Files);
    ASSERT_FALSE(logs.isEmpty());
    bool logged = false;
    for (const QString& name : logs) {
        QFile log(QDir(DataPaths::logDirectory()).filePath(name));
        logged = logged || (log.open(QIODevice::ReadOnly) && log.readAll().contains("child log line"));
    }
    EXPECT_TRUE(logged);
}

struct EndCase {
    const char* name;
    QJsonArray steps;
    bool signedIn;
    // message: an empty value means the message is not checked.
    const char* kind;  // nullptr: no dialog
    const char* title;
    QString message;
};

TEST_F(StreamChildTest, EndOfTheChildShowsAtMostOneDialog)
{
    // The error marker carries a 2000-character message as compact JSON, cut at byte 700 across
    // two writes. The dialog must show the rejoined message cut to its first 1024 characters.
    const QString longMessage = QString(2000, QLatin1Char('m'));
    const QByteArray errorLine = "KIVO_SLINT_STREAM_ERROR "
                                 + QJsonDocument(QJsonObject{{"message", longMessage}}).toJson(QJsonDocument::Compact)
                                 + "\n";
    const QJsonObject identity = step("wait_type", "session-identity");
    const QJsonObject ready = step("write", "KIVO_SLINT_STREAM_READY\n");
    const QJsonObject ended = step("write", "KIVO_SLINT_STREAM_ENDED\n");
    // Outcomes by case: exit 0 shows nothing. Exit 2 after ready while signed in asks to reboot.
    // Exit 2 after an error marker shows that error. Exit 1 before ready says the start failed. A
    // crash after ready shows the abnormal-end error with the log hint.
    const std::vector<EndCase> cases = {
        {"exit 0", {identity, ready, ended, step("exit", 0)}, true, nullptr, nullptr, {}},
        {"exit 2 after ready, signed in", {identity, ready, ended, step("exit", 2)}, true, "reboot-confirm",
         "원격 PC 연결 끊김", {}},
        {"exit 2 after ready with a long error line split over writes",
         {identity, ready, step("write", QString::fromUtf8(errorLine.left(700))),
          step("write", QString::fromUtf8(errorLine.mid(700))), ended, step("exit", 2)},
         true, "error", "원격 연결이 비정상적으로 종료되었습니다.", longMessage.left(1024)},
        {"exit 1 before ready", {identity, ended, step("exit", 1)}, false, "error", "원격 연결을 시작하지 못했습니다.",
         QStringLiteral("자세한 내용은 로그 파일을 확인하세요.")},
        {"crash after ready", {identity, ready, step("abort", true)}, false, "error",
         "원격 연결이 비정상적으로 종료되었습니다.", QStringLiteral("자세한 내용은 로그 파일을 확인하세요.")},
        // The error marker is the tail of the over-long line: dropped with it.
        {"over-long output line is dropped whole",
         {identity, step("write_repeat", QJsonArray{"x", 300000}),
          step("write", "KIVO_SLINT_STREAM_ERROR {\"message\":\"tail\"}\n"),
          step("write", "KIVO_SLINT_STREAM_READY\n"), step("exit", 3)},
         false, "error", "원격 연결이 비정상적으로 종료되었습니다.",
         QStringLiteral("자세한 내용은 로그 파일을 확인하세요.")},
    };
    // The fixture is shared across cases, so dialogs and sign-in are reset and a new scenario is
    // written before each start.
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearDialogs();
        setSignedIn(c.signedIn, 30);
        script(c.steps);
        m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
        ASSERT_TRUE(waitForEnd());
        const auto shown = dialogs();
        if (c.kind == nullptr) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, QString::fromUtf8(c.kind));
        EXPECT_EQ(shown[0].title, QString::fromUtf8(c.title));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(shown[0].message, c.message);
        }
    }
    // Goes back to the signed-out state the other tests start from.
    setSignedIn(false, 0);
}

TEST_F(StreamChildTest, ReconnectStartsTheSameStreamAgainWithoutADialog)
{
    script({step("wait_type", "session-identity"), step("write", "KIVO_SLINT_STREAM_READY\n"),
            step("wait_line", "STOP"), step("write", "KIVO_SLINT_STREAM_ENDED\n"), step("exit", 0)});
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Steam Big Picture"), false);
    ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady; }));
    // The raw pointer is kept only to compare against; it is never dereferenced after the
    // reconnect.
    QProcess* first = m_probe->streamProcess.data();

    action(QStringLiteral("stream-reconnect"));
    // The reconnect counts as done only when a different process object exists and that second
    // child reports ready.
    ASSERT_TRUE(waitUntil([&] { return !m_probe->streamProcess.isNull() && m_probe->streamProcess.data() != first && m_probe->streamReady; }));
    int starts = 0;
    // Both children write to the same record, so there must be two start entries, each with the
    // same host and app.
    for (const QJsonObject& entry : record()) {
        if (entry.value("event").toString() == "start") {
            starts++;
            EXPECT_EQ(entry.value("argv").toArray(), (QJsonArray{"stream", kHostUuid, "Steam Big Picture"}));
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(m_probe->currentPage, "stream");
    m_probe->stopManagedStream();
    ASSERT_TRUE(waitForEnd());
}

// The busy overlay's cancel stops a child whose stream has not shown yet (its
// start or a reconnection) and ends it without a dialog; a running stream is
// not the overlay's to stop.
TEST_F(StreamChildTest, CancelStopsAChildWhoseStreamHasNotShown)
{
    const QJsonObject identity = step("wait_type", "session-identity");
    const QJsonObject ready = step("write", "KIVO_SLINT_STREAM_READY\n");
    // reached tells the loop when the case's state has arrived, and stops whether the cancel must
    // request a stop.
    struct CancelCase {
        const char* name;
        QJsonArray steps;
        std::function<bool(SlintFrontendProbe&)> reached;
        bool stops;
    };
    const std::vector<CancelCase> cases = {
        {"starting", {identity}, [](SlintFrontendProbe& p) { return !p.streamProcess.isNull(); }, true},
        {"reconnecting", {identity, ready, step("write", "KIVO_SLINT_STREAM_RECONNECTING\n")},
         [](SlintFrontendProbe& p) { return p.streamReconnecting; }, true},
        {"streaming", {identity, ready}, [](SlintFrontendProbe& p) { return p.streamReady; }, false},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearDialogs();
        // Every case shares the same ending: the child waits for STOP, reports the end and exits
        // 0.
        QJsonArray steps = c.steps;
        steps.append(step("wait_line", "STOP"));
        steps.append(step("write", "KIVO_SLINT_STREAM_ENDED\n"));
        steps.append(step("exit", 0));
        script(steps);
        // The old record is deleted so that the waits below see this child's lines and not those
        // of the previous case.
        QFile::remove(m_recordPath);
        m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
        ASSERT_TRUE(waitForType(QStringLiteral("session-identity")));
        ASSERT_TRUE(waitUntil([&] { return c.reached(*m_probe); }));

        action(QStringLiteral("cancel"));
        EXPECT_EQ(m_probe->streamStopRequested, c.stops);
        // The overlay's cancel leaves a running stream alone, so the test stops it itself so the
        // child can end.
        if (!c.stops) {
            m_probe->stopManagedStream();
        }
        ASSERT_TRUE(waitForStdin(QStringLiteral("STOP")));
        ASSERT_TRUE(waitForEnd());
        EXPECT_TRUE(dialogs().empty());
        EXPECT_FALSE(m_probe->streamReconnecting);
    }
}

// A close request while the stream is on its way to the screen stops the
// child before the question opens, so that no stream window covers it; the
// stopped child, even one that still reports its stream shown, hides nothing.
// Cancelling the question starts the same stream again once the child has
// ended; accepting it starts nothing.
TEST_F(StreamChildTest, CloseRequestDuringTheStartHoldsTheStreamForTheQuestion)
{
    // The first child waits for this file before it exits, which keeps it alive after STOP while
    // the question is asked and answered.
    const QString released = m_dir.filePath(QStringLiteral("released"));
    struct Answer {
        const char* name;
        bool accept;
        // With cancel the same stream restarts after the first child ends, so 2 starts; with
        // accept it does not, so 1.
        int starts; // children started in all, the first one included
    };
    // Cancel first: accepting ends the use, and with it the launcher.
    for (const Answer& answer : {Answer {"cancel", false, 2}, Answer {"accept", true, 1}}) {
        SCOPED_TRACE(answer.name);
        clearDialogs();
        QFile::remove(released);
        QFile::remove(m_recordPath);
        // Reset on each round together with the dialogs, the files and the window flag, so both
        // rounds begin alike.
        m_probe->lastCloseRequestMs = 0;
        m_probe->mainWindowVisible = true;
        // After STOP this child still reports ready and visible, and then waits for the file.
        script({step("wait_type", "session-identity"), step("wait_line", "STOP"),
                step("write", "KIVO_SLINT_STREAM_READY\nKIVO_SLINT_STREAM_VISIBLE\n"), step("wait_file", released),
                step("exit", 0)});
        m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
        // QPointer, so that the first child can still be checked after the controller drops or
        // deletes it.
        QPointer<QProcess> first = m_probe->streamProcess;
        ASSERT_TRUE(waitForType(QStringLiteral("session-identity")));
        // The next child streams until it is stopped.
        script({step("wait_type", "session-identity"), step("write", "KIVO_SLINT_STREAM_READY\n"),
                step("wait_line", "STOP"), step("exit", 0)});

        m_probe->handleCloseRequest();
        ASSERT_EQ(dialogs().size(), 1u);
        EXPECT_EQ(dialogs()[0].kind, "exit");
        EXPECT_TRUE(m_probe->streamStopRequested) << "the start went on under the question";
        ASSERT_TRUE(waitForStdin(QStringLiteral("STOP")));
        // The stopped child's visible marker makes the session window active, yet the main window
        // stays shown.
        ASSERT_TRUE(waitUntil([&] { return m_probe->sessionWindowActive; }));
        EXPECT_FALSE(m_probe->windowHiddenForStream);
        EXPECT_FALSE(m_probe->hideWindowWhenStreamShows);

        // The question is answered first; only then is the file created so the first child may
        // exit, because the restart waits for that exit.
        m_probe->finishDialog(answer.accept, QString(), false);
        QFile flag(released);
        ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
        flag.close();
        // Either the object has gone or the process has ended; both mean the first child is over.
        ASSERT_TRUE(waitUntil([&] { return first.isNull() || first->state() == QProcess::NotRunning; }));
        if (!answer.accept) {
            ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady; }));
            EXPECT_EQ(m_probe->currentPage, "stream");
            EXPECT_FALSE(m_probe->closing);
        }
        int starts = 0;
        for (const QJsonObject& entry : record()) {
            if (entry.value("event").toString() == "start") {
                starts++;
                EXPECT_EQ(entry.value("argv").toArray(), (QJsonArray {"stream", kHostUuid, "Desktop"}));
            }
        }
        EXPECT_EQ(starts, answer.starts);
        EXPECT_TRUE(dialogs().empty());
        m_probe->stopManagedStream();
        ASSERT_TRUE(waitForEnd());
        // Only the accepted question asks for the end of use.
        EXPECT_EQ(answer.accept, m_probe->endOfUseRequested);
    }
}

TEST_F(StreamChildTest, UsbRelayCommandsStatesAndStart)
{
    // These are three USB states: not ready; not ready with an error; and ready, with 1-1
    // connected and 2-2 not. The script answers each command in turn, so the commands must arrive
    // in the order it waits for them.
    const QString keyboardOnly =
        R"(KIVO_SLINT_USB {"status":"연결 중","ready":false,"error":"","devices":[{"busid":"1-1","product":"Keyboard"}]})"
        "\n";
    const QString withError =
        R"(KIVO_SLINT_USB {"status":"s","ready":false,"error":"장치 오류","devices":[{"busid":"1-1","product":"Keyboard"}]})"
        "\n";
    const QString attached =
        R"(KIVO_SLINT_USB {"status":"s","ready":true,"error":"","devices":[{"busid":"1-1","product":"Keyboard","connected":true},{"busid":"2-2","product":"Mouse"}]})"
        "\n";
    script({step("wait_type", "session-identity"), step("write", keyboardOnly),
            step("wait_type", "usb-refresh"), step("write", withError),
            step("wait_type", "usb-connect-all"), step("write", withError),
            step("wait_type", "usb-toggle"), step("write", "KIVO_SLINT_USB {\"ready\":\"true\",\"devices\":[]}\n"),
            step("write", attached), step("wait_type", "usb-start"), step("write", "KIVO_SLINT_USB_STARTED\n"),
            step("write", "KIVO_SLINT_STREAM_READY\n"), step("wait_line", "STOP"), step("exit", 0)});
    // A USB start opens the "usb" page and a USB session before any stream exists.
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), true);
    EXPECT_EQ(m_probe->currentPage, "usb");
    EXPECT_TRUE(m_probe->usbSessionActive);

    // Nothing is sent before the first state.
    action(QStringLiteral("refresh-usb"));
    ASSERT_TRUE(waitUntil([this] { return m_probe->usbStateReceived; }));
    // A USB start gives the child the "interactive" value.
    EXPECT_EQ(record().first().value("env").toObject().value("KIVO_SLINT_STREAM_USB").toString(), "interactive");
    EXPECT_EQ(usbBusIds(), QStringList({"1-1"}));
    EXPECT_FALSE(m_probe->usbReady);

    // Not ready: start is refused with a dialog and nothing written.
    action(QStringLiteral("start-stream"));
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].message, "가상 USB 키보드+마우스가 연결되지 않았습니다.\n연결 완료 후 시작하세요.");
    clearDialogs();

    // This refresh is written and marks an operation pending until the child's next state arrives.
    action(QStringLiteral("refresh-usb"));
    EXPECT_TRUE(m_probe->usbOperationPending);
    // One command at a time.
    action(QStringLiteral("connect-usb-all"));
    ASSERT_TRUE(waitUntil([this] { return !m_probe->usbOperationPending; }));
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].kind, "usb-error");
    EXPECT_EQ(dialogs()[0].message, "장치 오류");

    // The same error again raises no second dialog.
    action(QStringLiteral("connect-usb-all"));
    ASSERT_TRUE(waitForType("usb-connect-all"));
    ASSERT_TRUE(waitUntil([this] { return !m_probe->usbOperationPending; }));
    EXPECT_EQ(dialogs().size(), 1u);

    // A bus id that is not listed sends nothing; a listed one does.
    action(QStringLiteral("usb-toggle"), QStringLiteral("9-9"));
    EXPECT_FALSE(m_probe->usbOperationPending);
    action(QStringLiteral("usb-toggle"), QStringLiteral("1-1"));
    ASSERT_TRUE(waitUntil([this] { return m_probe->usbReady; }));
    EXPECT_EQ(usbBusIds(), QStringList({"1-1+", "2-2"})) << "the malformed state in between changed nothing";

    action(QStringLiteral("start-stream"));
    // The start stays pending until the child reports that USB started; the ready marker then ends
    // the USB session.
    EXPECT_TRUE(m_probe->usbStartPending);
    ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady; }));
    EXPECT_FALSE(m_probe->usbSessionActive);
    EXPECT_EQ(m_probe->currentPage, "stream");

    const QStringList commands = stdinLines();
    const QStringList expected = {
        R"({"type":"usb-refresh"})", R"({"type":"usb-connect-all"})", R"({"type":"usb-toggle","busid":"1-1"})",
        R"({"type":"usb-start"})"};
    // The identity and the other lines are left out; only the lines that name a USB command are
    // kept.
    QStringList usbCommands;
    for (const QString& line : commands) {
        if (line.contains("\"usb-")) {
            usbCommands.append(line);
        }
    }
    // Member order is the JSON writer's; compare as objects.
    ASSERT_EQ(usbCommands.size(), expected.size()) << commands.join('|').toStdString();
    for (int i = 0; i < expected.size(); i++) {
        EXPECT_EQ(QJsonDocument::fromJson(usbCommands[i].toUtf8()).object(),
                  QJsonDocument::fromJson(expected[i].toUtf8()).object());
    }
    // Only the USB error dialog from earlier is still queued.
    EXPECT_EQ(dialogs().size(), 1u);

    m_probe->stopManagedStream();
    // Stopping during a USB session shows the USB release message while the child ends.
    EXPECT_EQ(m_probe->busyMessage, "USB 연결을 해제하는 중입니다...");
    ASSERT_TRUE(waitForEnd());
}

TEST_F(StreamChildTest, UsbStartOnTheSettingsPageKeepsThePageAndATimeoutClearsThePendingStart)
{
    const QString attached =
        R"(KIVO_SLINT_USB {"status":"s","ready":true,"error":"","devices":[{"busid":"1-1","product":"Keyboard","connected":true}]})"
        "\n";
    // The child waits for two usb-start commands, so the first one gets no answer and runs into
    // the timeout.
    script({step("wait_type", "session-identity"), step("write", attached), step("wait_type", "usb-start"),
            step("wait_type", "usb-start"), step("write", "KIVO_SLINT_USB_STARTED\n"), step("wait_line", "STOP"),
            step("exit", 0)});
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), true);
    ASSERT_TRUE(waitUntil([this] { return m_probe->usbReady; }));
    action(QStringLiteral("start-stream"));
    ASSERT_TRUE(waitForType("usb-start"));
    // No answer: the timer's expiry clears the pending start with a dialog.
    m_probe->onUsbOperationTimeout();
    EXPECT_FALSE(m_probe->usbStartPending);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].message, "USB 작업 응답 시간이 초과되었습니다. 다시 시도해 주세요.");

    m_probe->currentPage = QStringLiteral("settings");
    // A second start from the settings page keeps that page and sets the page the way back leads
    // to.
    action(QStringLiteral("start-stream"));
    ASSERT_TRUE(waitUntil([this] { return !m_probe->usbSessionActive; }));
    EXPECT_EQ(m_probe->currentPage, "settings");
    EXPECT_EQ(m_probe->settingsReturnPage, "stream");
    m_probe->stopManagedStream();
    ASSERT_TRUE(waitForEnd());
}

// Every way off the USB page, after the child reported a USB error: each
// ends the USB session and its child, but for the settings page, from which
// the way back leads to the same running session.
TEST_F(StreamChildTest, LeavingTheUsbPageEndsTheSessionButForTheSettings)
{
    // A state with an error and no devices is not ready, so each round begins with exactly one
    // usb-error dialog.
    const QString failed =
        R"(KIVO_SLINT_USB {"status":"SSH 정보 없음","ready":false,"error":"SSH 접속 정보가 없습니다.","devices":[]})"
        "\n";
    struct Exit {
        const char* name;
        // Each exit is a sequence of verbs; all but the last must keep the session alive.
        std::vector<std::pair<const char*, const char*>> actions; // verb, argument
        const char* page;                                         // where the window ends up
    };
    const std::vector<Exit> exits = {
        {"Escape", {{"navigate", "apps"}}, "apps"},
        {"header back", {{"navigate", "home"}}, "home"},
        {"computers", {{"navigate", "computers"}}, "computers"},
        {"cancel", {{"cancel", ""}}, "apps"},
        {"stream page", {{"navigate", "stream"}}, "apps"},
        {"settings, then back, then Escape",
         {{"navigate", "settings"}, {"settings-back", ""}, {"navigate", "apps"}},
         "apps"},
    };
    for (const Exit& exit : exits) {
        SCOPED_TRACE(exit.name);
        // A record of its own per child.
        m_recordPath = m_dir.filePath(QStringLiteral("record-%1.jsonl").arg(m_scripts));
        qputenv("KIVO_TEST_CHILD_RECORD", QFile::encodeName(m_recordPath));
        script({step("wait_type", "session-identity"), step("write", failed), step("wait_line", "STOP"),
                step("exit", 0)});
        // The app list is opened first, so cancel and the "stream" page lead back to it.
        m_probe->showAppList(kHostUuid, false);
        m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), true);
        ASSERT_EQ(m_probe->currentPage, "usb");
        ASSERT_TRUE(waitUntil([this] { return m_probe->usbStateReceived; }));
        ASSERT_EQ(dialogs().size(), 1u);
        EXPECT_EQ(dialogs()[0].kind, "usb-error");
        clearDialogs();

        for (size_t i = 0; i < exit.actions.size(); i++) {
            const auto& [verb, argument] = exit.actions[i];
            // Only the settings page and its way back come before the last action.
            const bool last = i + 1 == exit.actions.size();
            action(QLatin1String(verb), QLatin1String(argument));
            if (!last) {
                // Only the settings page and the way back keep the session.
                EXPECT_TRUE(m_probe->usbSessionActive) << verb << " " << argument;
                EXPECT_TRUE(m_probe->isStreamProcessRunning()) << verb << " " << argument;
                EXPECT_FALSE(stdinLines().contains("STOP"));
            }
            if (QLatin1String(verb) == QLatin1String("navigate") && QLatin1String(argument) == QLatin1String("settings")) {
                EXPECT_EQ(m_probe->currentPage, "settings");
            }
            if (QLatin1String(verb) == QLatin1String("settings-back")) {
                EXPECT_EQ(m_probe->currentPage, "usb");
            }
        }
        EXPECT_FALSE(m_probe->usbSessionActive);
        EXPECT_EQ(m_probe->currentPage, exit.page);
        ASSERT_TRUE(waitForStdin("STOP"));
        ASSERT_TRUE(waitForEnd());
        // Nothing of the session is left: apps can start again.
        EXPECT_FALSE(m_probe->isStreamProcessRunning());
        // The status text is empty again, so nothing of the session is left on the page.
        EXPECT_TRUE(m_probe->usbStatusText.isEmpty());
        EXPECT_TRUE(dialogs().empty());
        clearDialogs();
    }
}

TEST_F(StreamChildTest, RemainingTimeAndNotificationsReachTheRunningStream)
{
    // The child waits for a remaining-time line before it reports ready and visible, so the stream
    // does not show until one is sent.
    script({step("wait_type", "session-identity"), step("wait_type", "remaining-time"),
            step("write", "KIVO_SLINT_STREAM_READY\n"), step("write", "KIVO_SLINT_STREAM_VISIBLE\n"),
            step("wait_line", "STOP"), step("exit", 0)});
    setSignedIn(true, 42);
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
    ASSERT_TRUE(waitForType("session-identity"));
    // Signed in, the identity carries the minutes, here 42.
    EXPECT_EQ(QJsonDocument::fromJson(stdinLines().first().toUtf8()).object().value("minutes").toInt(), 42);

    // Before the stream shows, notifications are declined (the tray shows them).
    const QString multiProcess = R"({"data":{"type":"rizeded-arazade-multi-process-started"}})";
    // The stream is not shown yet, so the notification is declined.
    EXPECT_FALSE(forwardNotification(multiProcess));

    // The first value after a start is sent even though the identity had it.
    m_probe->sendRemainingTimeToStream(false);
    ASSERT_TRUE(waitUntil([this] { return m_probe->sessionWindowActive; }));
    // The value is unchanged and the call is not forced, so nothing is written; the five lines
    // checked below prove it.
    m_probe->sendRemainingTimeToStream(false);
    // The forwarding depends on the notification's type: "maintenance" is declined and the
    // multi-process type is sent.
    EXPECT_FALSE(forwardNotification(R"({"data":{"type":"maintenance"}})"));
    EXPECT_TRUE(forwardNotification(multiProcess));
    setSignedIn(true, 41);
    m_probe->sendRemainingTimeToStream(false);
    m_probe->sendRemainingTimeToStream(true);
    ASSERT_TRUE(waitUntil([this] { return stdinLines().size() >= 5; }));
    const QStringList lines = stdinLines();
    ASSERT_EQ(lines.size(), 5) << lines.join('|').toStdString();
    const auto object = [](const QString& line) { return QJsonDocument::fromJson(line.toUtf8()).object(); };
    EXPECT_EQ(object(lines[1]), (QJsonObject{{"type", "remaining-time"}, {"minutes", 42}}));
    EXPECT_EQ(object(lines[2]),
              (QJsonObject{{"type", "notification"}, {"title", "알림"}, {"message", "본문"}, {"level", "info"}}));
    EXPECT_EQ(object(lines[3]), (QJsonObject{{"type", "remaining-time"}, {"minutes", 41}}));
    EXPECT_EQ(object(lines[4]), (QJsonObject{{"type", "remaining-time"}, {"minutes", 41}}));
    m_probe->stopManagedStream();
    ASSERT_TRUE(waitForEnd());
    setSignedIn(false, 0);
}

TEST_F(StreamChildTest, ShutdownStopsTheChildAndOnlyReportsItsEnd)
{
    // The child exits 2 after ready, which would otherwise ask for a reboot (see the end cases);
    // here no dialog may follow.
    script({step("wait_type", "session-identity"), step("write", "KIVO_SLINT_STREAM_READY\n"),
            step("wait_line", "STOP"), step("write", "KIVO_SLINT_STREAM_ENDED\n"), step("exit", 2)});
    QSignalSpy diagnostics(m_network.get(), &NetworkManager::kivoDiagnosticReportRequested);
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
    ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady; }));
    // shutdown writes a single STOP and reports the end once, without a dialog, a page change or a
    // restart.
    m_probe->shutdown();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(stdinLines().count("STOP"), 1);
    EXPECT_EQ(diagnostics.size(), 1);
    // Closing: no dialog, the page stays and nothing restarts.
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(m_probe->currentPage, "stream");
    EXPECT_FALSE(!m_probe->streamProcess.isNull());
}

TEST_F(StreamChildTest, UnknownHostStartsNothing)
{
    // The uuid matches no listed host, so no child starts, an error dialog is queued and the
    // window shows "home".
    m_probe->startManagedStream(QStringLiteral("NO-SUCH-HOST"), QStringLiteral("Desktop"), false);
    EXPECT_FALSE(!m_probe->streamProcess.isNull());
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].title, "선택한 원격 PC를 찾을 수 없습니다.");
    EXPECT_EQ(m_probe->currentPage, "home");
}

// A child that ignores "STOP" is killed after the 8 s limit.
TEST_F(StreamChildTest, ChildIgnoringStopIsKilled)
{
    script({step("wait_type", "session-identity"), step("write", "KIVO_SLINT_STREAM_READY\n"), step("hang", true)});
    m_probe->startManagedStream(kHostUuid, QStringLiteral("Desktop"), false);
    ASSERT_TRUE(waitUntil([this] { return m_probe->streamReady; }));
    m_probe->stopManagedStream();
    // The wait runs to 20 s, past the kill limit, so the kill has time to happen.
    ASSERT_TRUE(waitUntil([this] { return !!m_probe->streamProcess.isNull(); }, 20000));
    EXPECT_TRUE(dialogs().empty()) << "a requested stop shows no dialog, even when killed";
    EXPECT_TRUE(stdinLines().contains("STOP"));
}

}

int main(int argc, char** argv)
{
    // The launcher starts the stream program as the stream child: here this
    // executable, which turns into the scripted child.
    if (argc >= 2 && std::strcmp(argv[1], "stream") == 0) {
        // The launcher runs this executable with "stream" first. It replaces itself with python3
        // running the scripted child directory, and passes all arguments from "stream" on.
        std::vector<char*> arguments = {const_cast<char*>("/usr/bin/python3"),
                                        const_cast<char*>(KIVO_STREAM_CHILD_DIR)};
        for (int i = 1; i < argc; i++) {
            arguments.push_back(argv[i]);
        }
        arguments.push_back(nullptr);
        // execv only returns on failure; the child then exits with 127, which the controller sees
        // as a failed start.
        execv("/usr/bin/python3", arguments.data());
        std::perror("execv");
        return 127;
    }

    // Private settings, temporary files and logs.
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    // Settings and caches go to private directories, and so do temporary files, which hold the
    // host snapshot directories.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("cache")));
    QDir().mkpath(home.filePath("tmp"));
    qputenv("TMPDIR", QFile::encodeName(home.filePath("tmp")));
    qputenv("KIVO_TEST_ALLOW_PLAIN_SERVICE", "1");
    // The offscreen platform lets QGuiApplication run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The organization and application names fix where QSettings stores its file, under the
    // private configuration directory.
    QCoreApplication::setOrganizationName(QStringLiteral("KivoStreamChildTest"));
    QCoreApplication::setApplicationName(QStringLiteral("launcher"));
    {
        // Any request to the rental service meets a closed loopback port.
        QSettings settings;
        settings.setValue(QStringLiteral("service/baseUrl"), QStringLiteral("http://127.0.0.1:9"));
    }
    DataPaths::initialize(false);
    QGuiApplication app(argc, argv);
    // The controller starts this very file as the stream program, with "stream" as its first
    // argument.
    platform::setStreamProgram(QCoreApplication::applicationFilePath());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
