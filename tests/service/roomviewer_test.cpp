// Room viewer supervision against a scripted stand-in placed where the
// viewer lives: what it is given, how its markers are read, and how its runs
// end.

#include "support/qt_printers.h"
#include "backend/logcapture.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Puts the stand-in in place once per process; parallel test processes write
// the same bytes and swap the file in atomically.
void installFakeViewer()
{
    const QString path = NetworkManager::halVernRoomViewerPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The staging name carries the process id, so parallel test processes never write to the same
    // staging file.
    const QString staging = path + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
    // QFile::copy will not overwrite an existing file, so a leftover staging file from an earlier
    // run is removed first.
    QFile::remove(staging);
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIVO_FAKE_ROOM_VIEWER), staging));
    QFile::setPermissions(staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // POSIX rename replaces the target in one step, so a process launching the viewer sees either
    // the old file or the complete new one.
    ASSERT_EQ(::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()), 0);
}

// Each test gets a fresh temporary directory, a manager for computer 42 and a session token. The
// viewer's ready, reboot and ended signals are recorded as text in order.
class RoomViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        installFakeViewer();
        // Points the data directory into the temporary directory; the state directory test expects
        // KIVO_STATE_DIR to land under data/KiVo/RoomV2 there.
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
        qputenv("KIVO_FAKE_VIEWER_RECORD", recordPath().toUtf8());
        qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
        // "tok-123" is the token the stdin check expects as roomToken.
        NetworkManager::setSessionIdentity(QStringLiteral("tok-123"), QStringLiteral("tester"), 60);
        m_manager = std::make_unique<NetworkManager>();
        m_manager->setComputerId(QStringLiteral("42"));
        // Signals become text such as ready(7), reboot(7) and ended(7,true), so whole sequences
        // compare as string lists.
        QObject::connect(m_manager.get(), &NetworkManager::halVernRoomSessionReady,
                         [this](int generation) { m_signals.append(QStringLiteral("ready(%1)").arg(generation)); });
        QObject::connect(m_manager.get(), &NetworkManager::halVernRoomRebootRequested,
                         [this](int generation) { m_signals.append(QStringLiteral("reboot(%1)").arg(generation)); });
        QObject::connect(m_manager.get(), &NetworkManager::halVernRoomSessionEnded, [this](int generation, bool ok) {
            m_signals.append(QStringLiteral("ended(%1,%2)").arg(generation).arg(ok ? "true" : "false"));
        });
    }
    void TearDown() override
    {
        // The manager is destroyed first, then the static session identity is cleared so it cannot
        // leak into the next test.
        m_manager.reset();
        NetworkManager::setSessionIdentity(QString(), QString(), -1);
    }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.json")); }
    QJsonObject record() const
    {
        QFile file(recordPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    bool waitEnded(int timeoutMs = 10000)
    {
        // A run counts as over only when its last recorded signal is an ended one.
        return QTest::qWaitFor([&] { return !m_signals.isEmpty() && m_signals.last().startsWith("ended("); },
                               timeoutMs);
    }
    bool start(const char* mode, int generation = 7)
    {
        qputenv("KIVO_FAKE_VIEWER_MODE", mode);
        return m_manager->startHalVernRoomSession(QStringLiteral("42"), QStringLiteral("host-1"), generation);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<NetworkManager> m_manager;
    QStringList m_signals;
};

TEST_F(RoomViewerTest, MarkersAndEndsPerScript)
{
    struct Case {
        const char* mode;
        QStringList expected;
    };
    // The same manager runs five viewers in turn. A reboot marker seen before ready still yields
    // both reboot signals after ready(7). A run that ends without ready, or crashes after it, ends
    // with ok false.
    const Case cases[] = {
        {"ready-split", {"ready(7)", "reboot(7)", "ended(7,true)"}},
        {"reboot-before-ready", {"ready(7)", "reboot(7)", "reboot(7)", "ended(7,true)"}},
        {"noise", {"ended(7,false)"}},
        {"exit-before-ready", {"ended(7,false)"}},
        {"ready-then-crash", {"ready(7)", "ended(7,false)"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.mode);
        m_signals.clear();
        ASSERT_TRUE(start(row.mode));
        ASSERT_TRUE(waitEnded());
        EXPECT_EQ(m_signals, row.expected);
    }
}

TEST_F(RoomViewerTest, ViewerGetsArgumentsEnvironmentAndExactInput)
{
    // Set to "0" in the launcher's own environment, yet the viewer must see "1", so the manager
    // sets this variable rather than passing the inherited value on.
    qputenv("KIVO_ROOM_REBOOT_AVAILABLE", "0");
    // A run that exits before ready still leaves a full record of what the viewer was given.
    ASSERT_TRUE(start("exit-before-ready"));
    ASSERT_TRUE(waitEnded());
    const QJsonObject given = record();
    EXPECT_EQ(given.value(QStringLiteral("args")).toArray(),
              (QJsonArray {QStringLiteral("--room-v2-stream-session"), QStringLiteral("--host-id"),
                           QStringLiteral("host-1")}));
    // Compact, keys in order, no line feed after it.
    EXPECT_EQ(given.value(QStringLiteral("stdin")).toString(),
              QStringLiteral("{\"computerId\":42,\"roomToken\":\"tok-123\"}"));
    // Canonical paths are compared so a symlinked directory does not fail the check.
    EXPECT_EQ(QFileInfo(given.value(QStringLiteral("cwd")).toString()).canonicalFilePath(),
              QFileInfo(NetworkManager::halVernRoomViewerPath()).canonicalPath());

    const StreamingPreferences& prefs = *StreamingPreferences::get();
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    const QJsonObject env = given.value(QStringLiteral("env")).toObject();
    const QString stateDir = m_dir.filePath(QStringLiteral("data/KiVo/RoomV2"));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_STATE_DIR")).toString(), stateDir);
    EXPECT_TRUE(QFileInfo(stateDir).isDir());
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_REBOOT_AVAILABLE")).toString(), QStringLiteral("1"));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_OPTIONS_V1")).toString(),
              NetworkManager::halVernRoomViewerOptions(prefs));
    // Guards the comparison above: with the current preferences the options string must be
    // present, not two empty values agreeing.
    EXPECT_FALSE(NetworkManager::halVernRoomViewerOptions(prefs).isEmpty());
    // The four input preferences are passed as 1 or 0 joined by commas, in this order.
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_INPUT_V1")).toString(),
              QStringList({flag(prefs.enableVsync), flag(prefs.absoluteMouseMode), flag(prefs.swapMouseButtons),
                           flag(prefs.reverseScrollDirection)})
                  .join(QLatin1Char(',')));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_MUTE_ON_FOCUS_LOSS")).toString(),
              flag(prefs.muteOnFocusLoss));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_SWAP_FACE_BUTTONS")).toString(),
              flag(prefs.swapFaceButtons));
    EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_GAMEPAD_MOUSE_ON_LONG_START")).toString(),
              flag(prefs.gamepadMouse));
}

TEST_F(RoomViewerTest, OptionsTableAndTheirAbsenceFromTheEnvironment)
{
    struct Case {
        int width, height, fps, windowMode;
        bool onTop;
        const char* expected;  // empty: the variable is left out
    };
    // The rows probe the edges: width and height from 256 to 8192, fps from 1 to 9999, and the
    // three known window modes. One step past any edge, or mode 3, gives an empty options string.
    // The last field is the always-on-top flag as 1 or 0.
    const Case cases[] = {
        {1920, 1080, 60, StreamingPreferences::WM_WINDOWED, false, "1920,1080,60,windowed,0"},
        {256, 8192, 1, StreamingPreferences::WM_FULLSCREEN, true, "256,8192,1,fullscreen,1"},
        {8192, 256, 9999, StreamingPreferences::WM_FULLSCREEN_DESKTOP, false, "8192,256,9999,borderless,0"},
        {255, 1080, 60, StreamingPreferences::WM_WINDOWED, false, ""},
        {8193, 1080, 60, StreamingPreferences::WM_WINDOWED, false, ""},
        {1920, 255, 60, StreamingPreferences::WM_WINDOWED, false, ""},
        {1920, 1080, 0, StreamingPreferences::WM_WINDOWED, false, ""},
        {1920, 1080, 10000, StreamingPreferences::WM_WINDOWED, false, ""},
        {1920, 1080, 60, 3, false, ""},
    };
    // The preferences object is shared, so the fields changed here are saved and restored after
    // the loop.
    StreamingPreferences& prefs = *StreamingPreferences::get();
    const StreamingPreferences::WindowMode savedMode = prefs.windowMode;
    const int savedWidth = prefs.width, savedHeight = prefs.height, savedFps = prefs.fps;
    const bool savedTop = prefs.alwaysOnTop;
    // A stale value inherited from the launcher's own environment must go too.
    qputenv("KIVO_ROOM_VIEWER_OPTIONS_V1", "stale");
    int generation = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2@%3 mode %4").arg(row.width).arg(row.height).arg(row.fps).arg(row.windowMode)
                         .toStdString());
        prefs.width = row.width;
        prefs.height = row.height;
        prefs.fps = row.fps;
        prefs.windowMode = StreamingPreferences::WindowMode(row.windowMode);
        prefs.alwaysOnTop = row.onTop;
        EXPECT_EQ(NetworkManager::halVernRoomViewerOptions(prefs), QString::fromLatin1(row.expected));

        m_signals.clear();
        // Each run gets a new generation number.
        ASSERT_TRUE(start("exit-before-ready", ++generation));
        ASSERT_TRUE(waitEnded());
        const QJsonObject env = record().value(QStringLiteral("env")).toObject();
        // The input variable is expected on every run, whether or not the options variable is
        // present.
        EXPECT_TRUE(env.contains(QStringLiteral("KIVO_ROOM_VIEWER_INPUT_V1")));
        // An empty expectation means the variable must be absent, not present and empty.
        if (row.expected[0] == '\0') {
            EXPECT_FALSE(env.contains(QStringLiteral("KIVO_ROOM_VIEWER_OPTIONS_V1")));
        }
        else {
            EXPECT_EQ(env.value(QStringLiteral("KIVO_ROOM_VIEWER_OPTIONS_V1")).toString(),
                      QString::fromLatin1(row.expected));
        }
    }
    prefs.windowMode = savedMode;
    prefs.width = savedWidth;
    prefs.height = savedHeight;
    prefs.fps = savedFps;
    prefs.alwaysOnTop = savedTop;
}

TEST_F(RoomViewerTest, StopEndsTheRunAsExpected)
{
    ASSERT_TRUE(start("ready-wait"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_signals == QStringList {"ready(7)"}; }, 10000));
    // One minute left keeps the viewer running; only zero stops it, and that stop is reported as a
    // successful end.
    m_manager->setRemainingTime(1);
    QTest::qWait(200);
    EXPECT_EQ(m_signals, QStringList {"ready(7)"});
    m_manager->setRemainingTime(0);
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(m_signals, (QStringList {"ready(7)", "ended(7,true)"}));
}

TEST_F(RoomViewerTest, KeepaliveWithNoTimeLeftStopsTheViewer)
{
    ASSERT_TRUE(start("ready-wait", 9));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_signals == QStringList {"ready(9)"}; }, 10000));
    // A string "0" is not taken as zero time left; only the numeric 0 on the next call stops the
    // viewer. The static remaining-minutes value is 0 afterwards.
    m_manager->onKivoKeepaliveReceived(QStringLiteral("{\"remainingTime\":\"0\"}"));
    QTest::qWait(200);
    EXPECT_EQ(m_signals, QStringList {"ready(9)"});
    m_manager->onKivoKeepaliveReceived(QStringLiteral("{\"remainingTime\":0}"));
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(m_signals, (QStringList {"ready(9)", "ended(9,true)"}));
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), 0);
}

TEST_F(RoomViewerTest, ViewerIgnoringTerminationIsKilledAfterTheLimit)
{
    ASSERT_TRUE(start("ignore-term", 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_signals == QStringList {"ready(3)"}; }, 10000));
    QElapsedTimer stopping;
    stopping.start();
    m_manager->stopHalVernRoomSession();
    // A second stop, 1 s into the 1.5 s limit, does not restart it: the kill
    // comes well before a whole limit has passed since the second stop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopping.elapsed() >= 1000; }, 10000));
    QElapsedTimer sinceSecondStop;
    sinceSecondStop.start();
    m_manager->stopHalVernRoomSession();
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(m_signals, (QStringList {"ready(3)", "ended(3,true)"}));
    // A coarse Qt timer may fire up to 5 % early.
    EXPECT_GE(stopping.elapsed(), 1400);
    // Under 1400 ms since the second stop shows the second stop did not restart the limit.
    EXPECT_LT(sinceSecondStop.elapsed(), 1400);
}

TEST_F(RoomViewerTest, StopWhileStartingWritesNoToken)
{
    ASSERT_TRUE(start("ready-wait", 4));
    // Stopping before the viewer reports ready gives ended without ready, and the check below
    // shows its stdin never held the token.
    m_manager->stopHalVernRoomSession();
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(m_signals, QStringList {"ended(4,true)"});
    EXPECT_FALSE(record().value(QStringLiteral("stdin")).toString().contains(QLatin1String("tok-123")));
}

TEST_F(RoomViewerTest, StartRefusals)
{
    ASSERT_TRUE(start("ready-wait", 1));
    // A second start while a viewer runs is refused, and the refused start emits no signal.
    EXPECT_FALSE(start("ready-wait", 2)) << "a viewer already runs";
    m_manager->stopHalVernRoomSession();
    ASSERT_TRUE(waitEnded());

    // The start is refused when its computer id differs from the manager's own, 42.
    EXPECT_FALSE(m_manager->startHalVernRoomSession(QStringLiteral("43"), QStringLiteral("host-1"), 5))
        << "another computer";
    // Even when both ids match, "042" fails the id validity rule, which forbids a leading zero.
    m_manager->setComputerId(QStringLiteral("042"));
    EXPECT_FALSE(m_manager->startHalVernRoomSession(QStringLiteral("042"), QStringLiteral("host-1"), 5))
        << "invalid id";
    m_manager->setComputerId(QStringLiteral("42"));
    NetworkManager::setSessionIdentity(QString(), QString(), -1);
    // With the session identity cleared there is no token, and the start is refused.
    EXPECT_FALSE(start("ready-wait", 5)) << "no token";
    // Only the first run's end was recorded: none of the refusals emitted anything.
    EXPECT_EQ(m_signals, QStringList {"ended(1,true)"});
}

TEST(RoomViewerIds, Validity)
{
    struct Case {
        QString computerId, hostId;
        bool valid;
    };
    // 128 characters, the longest host id accepted; one more character is refused.
    const QString longHost = QStringLiteral("a") + QString(127, QLatin1Char('-'));
    // Computer ids must be plain decimal with no leading zero, sign, space or line feed.
    // 9007199254740991 is accepted and anything from 9007199254740992 up is refused. Host ids may
    // not start with '-' or '_', be empty, or hold '.' or a line feed.
    const Case cases[] = {
        {QStringLiteral("1"), QStringLiteral("a"), true},
        {QStringLiteral("9007199254740991"), QStringLiteral("A_b-9"), true},
        {QStringLiteral("42"), longHost, true},
        {QStringLiteral("0"), QStringLiteral("a"), false},
        {QStringLiteral("012"), QStringLiteral("a"), false},
        {QStringLiteral("12345678901234567"), QStringLiteral("a"), false},
        {QStringLiteral("9007199254740992"), QStringLiteral("a"), false},
        {QStringLiteral("9999999999999999"), QStringLiteral("a"), false},
        {QStringLiteral(" 42"), QStringLiteral("a"), false},
        {QStringLiteral("42\n"), QStringLiteral("a"), false},
        {QStringLiteral("42"), QStringLiteral("-a"), false},
        {QStringLiteral("42"), QStringLiteral("_a"), false},
        {QStringLiteral("42"), QString(), false},
        {QStringLiteral("42"), longHost + QStringLiteral("x"), false},
        {QStringLiteral("42"), QStringLiteral("a.b"), false},
        {QStringLiteral("42"), QStringLiteral("a\n"), false},
    };
    // Set here because this test has no fixture to set it before the manager is built.
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    // The validity check is a const member, so a const manager is enough.
    const NetworkManager manager;
    for (const Case& row : cases) {
        EXPECT_EQ(manager.isHalVernRoomAssignmentValid(row.computerId, row.hostId), row.valid)
            << row.computerId.toStdString() << " / " << row.hostId.toStdString();
    }
}

}
