// Tray balloons: what the notification area is asked to show (titles,
// messages cut on a character boundary, level icons), when the icon comes
// and goes, and how refusals are handled.

#include "support/qt_printers.h"
#include "servicetest.h"

#include "backend/logcapture.h"
#include "platform/notifyicon.h"
#include "service/nativenotificationicon.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using backendtest::LogCapture;

namespace {

using platform::NotifyIconOp;
using platform::NotifyIconRecord;

// One observed request: the operation and the record the icon passed along with it.
struct Call {
    NotifyIconOp op;
    NotifyIconRecord record;
};

// Stands in for the desktop shell and records every request.
class ShellRecorder {
public:
    ShellRecorder()
    {
        // Add is answered with acceptAdd and Modify with acceptBalloon, and every other operation
        // is accepted. A test flips those two flags to make the shell refuse.
        platform::setNotifyIconObserver([this](NotifyIconOp op, const NotifyIconRecord& record) {
            calls.append({op, record});
            if (op == NotifyIconOp::Add) {
                return acceptAdd;
            }
            if (op == NotifyIconOp::Modify) {
                return acceptBalloon;
            }
            return true;
        });
    }
    // An empty observer is installed so that no later request calls back into this destroyed
    // recorder.
    ~ShellRecorder() { platform::setNotifyIconObserver({}); }

    QList<NotifyIconOp> ops() const
    {
        QList<NotifyIconOp> result;
        for (const Call& call : calls) {
            result.append(call.op);
        }
        return result;
    }
    // Scans backwards for the newest Modify, which is the balloon most recently sent. If no
    // balloon was ever sent it returns a default record.
    NotifyIconRecord lastBalloon() const
    {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->op == NotifyIconOp::Modify) {
                return it->record;
            }
        }
        return {};
    }

    QList<Call> calls;
    bool acceptAdd = true;
    bool acceptBalloon = true;
};

const QString kPair = QString::fromUtf16(u"\U0001F600");  // one character, two UTF-16 units

TEST(Tray, BalloonTextsAndLevels)
{
    // shownTitle and shownMessage are what the shell must receive after trimming, and infoFlags is
    // the expected level icon.
    struct Case {
        const char* name;
        QString title, message, level;
        QString shownTitle, shownMessage;
        unsigned infoFlags;
    };
    const QString longMessage = QString(300, QLatin1Char('m'));
    const QString title64 = QString(64, QLatin1Char('t'));
    // Titles are cut to 63 UTF-16 units and messages to 255, so a 64-unit title loses one unit and
    // 300 units become 255. With 62 units plus a pair, the pair spans units 63 and 64, so both
    // halves go and 62 remain. With 61 plus a pair, 63 units fit exactly and only the trailing x
    // is cut. Level names match in any case, and unknown or empty levels show the information
    // icon.
    const Case cases[] = {
        {"empty title shows the product", QString(), QStringLiteral("hi"), QStringLiteral("info"),
         QStringLiteral("KiVO"), QStringLiteral("hi"), platform::kNotifyInfoInfo},
        {"warning in any case", QStringLiteral("T"), QStringLiteral("m"), QStringLiteral("Warning"),
         QStringLiteral("T"), QStringLiteral("m"), platform::kNotifyInfoWarning},
        {"error in any case", QStringLiteral("T"), QStringLiteral("m"), QStringLiteral("ERROR"), QStringLiteral("T"),
         QStringLiteral("m"), platform::kNotifyInfoError},
        {"critical is information", QStringLiteral("T"), QStringLiteral("m"), QStringLiteral("critical"),
         QStringLiteral("T"), QStringLiteral("m"), platform::kNotifyInfoInfo},
        {"empty level is information", QStringLiteral("T"), QStringLiteral("m"), QString(), QStringLiteral("T"),
         QStringLiteral("m"), platform::kNotifyInfoInfo},
        {"300 units cut to 255, 64 to 63", title64, longMessage, QStringLiteral("info"), title64.left(63),
         longMessage.left(255), platform::kNotifyInfoInfo},
        {"a pair across the cut is left out whole", QString(62, QLatin1Char('t')) + kPair,
         QString(254, QLatin1Char('m')) + kPair + QStringLiteral("tail"), QStringLiteral("info"),
         QString(62, QLatin1Char('t')), QString(254, QLatin1Char('m')), platform::kNotifyInfoInfo},
        {"a pair before the cut stays", QString(61, QLatin1Char('t')) + kPair + QStringLiteral("x"),
         QString(253, QLatin1Char('m')) + kPair + QStringLiteral("x"), QStringLiteral("info"),
         QString(61, QLatin1Char('t')) + kPair, QString(253, QLatin1Char('m')) + kPair, platform::kNotifyInfoInfo},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The recorder and icon are built fresh for each row, so the op list starts empty and the
        // icon is added anew every time.
        ShellRecorder shell;
        NativeNotificationIcon icon;
        ASSERT_TRUE(icon.showMessage(row.title, row.message, row.level));
        // A first balloon takes two requests: an Add of the plain icon, then a Modify that carries
        // the balloon.
        ASSERT_EQ(shell.ops(), (QList<NotifyIconOp> {NotifyIconOp::Add, NotifyIconOp::Modify}));
        const NotifyIconRecord added = shell.calls[0].record;
        // The Add carries only the icon, the tip and id 1, with no balloon text.
        EXPECT_EQ(added.flags, platform::kNotifyIconFlagIcon | platform::kNotifyIconFlagTip);
        EXPECT_EQ(added.tip, QStringLiteral("KiVO"));
        EXPECT_EQ(added.id, 1u);
        EXPECT_TRUE(added.infoTitle.isEmpty());
        const NotifyIconRecord balloon = shell.lastBalloon();
        // The balloon request sets only the info flag and asks for a 10000 ms display time.
        EXPECT_EQ(balloon.flags, platform::kNotifyIconFlagInfo);
        EXPECT_EQ(balloon.timeoutMs, 10000u);
        EXPECT_EQ(balloon.infoFlags, row.infoFlags);
        EXPECT_EQ(balloon.infoTitle, row.shownTitle);
        EXPECT_EQ(balloon.info, row.shownMessage);
    }
}

TEST(Tray, IconStaysUntilTheDelayAfterTheLastBalloon)
{
    // The times are read off the clock, not assumed from waits: a slow
    // machine only widens the gap between the balloons.
    constexpr int kDelayMs = 3000;
    constexpr int kGapMs = 600;
    ShellRecorder shell;
    NativeNotificationIcon icon;
    // The hide delay is shortened to 3000 ms, with the second balloon coming 600 ms after the
    // first.
    icon.setHideDelayMs(kDelayMs);
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    ASSERT_TRUE(icon.showMessage(QStringLiteral("a"), QStringLiteral("first"), QStringLiteral("info")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sinceFirst.elapsed() >= kGapMs; }, 10000));
    // The icon has to still be shown at 600 ms, well inside the 3000 ms period started by the
    // first balloon.
    ASSERT_TRUE(icon.isShown()) << "the first period ended after " << sinceFirst.elapsed() << " ms";
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    ASSERT_TRUE(icon.showMessage(QStringLiteral("b"), QStringLiteral("second"), QStringLiteral("info")));
    // The icon was added once.
    EXPECT_EQ(shell.ops(), (QList<NotifyIconOp> {NotifyIconOp::Add, NotifyIconOp::Modify, NotifyIconOp::Modify}));
    // The wait allows the full delay plus 10 s, so a slow machine does not fail it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !icon.isShown(); }, kDelayMs + 10000));
    // The second balloon restarted the period: a period kept from the first
    // would have ended kDelayMs - kGapMs after the second. A coarse Qt timer
    // may fire up to 5 % early, and both clocks count whole milliseconds, so
    // the bound sits between the two.
    static_assert(kDelayMs - kGapMs < kDelayMs * 90 / 100);
    // 3000 * 90 / 100 = 2700 ms. A period left over from the first balloon would have ended after
    // 2400 ms, so passing this bound proves the second balloon restarted the period.
    EXPECT_GE(sinceSecond.elapsed(), kDelayMs * 90 / 100);
    EXPECT_EQ(shell.ops().last(), NotifyIconOp::Delete);
    // A later balloon adds the plain icon again.
    ASSERT_TRUE(icon.showMessage(QStringLiteral("c"), QStringLiteral("third"), QStringLiteral("info")));
    // The Add sits second from the end because its balloon follows as a Modify. Its empty info
    // shows the icon is re-added plain, without balloon text.
    EXPECT_EQ(shell.calls[shell.calls.size() - 2].op, NotifyIconOp::Add);
    EXPECT_TRUE(shell.calls[shell.calls.size() - 2].record.info.isEmpty());
}

TEST(Tray, RefusalsAreNotRetriedAndLeaveNoIcon)
{
    ShellRecorder shell;
    NativeNotificationIcon icon;
    // A refused Add makes showMessage fail with no Modify or Delete after it, since no icon
    // exists.
    shell.acceptAdd = false;
    EXPECT_FALSE(icon.showMessage(QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("info")));
    EXPECT_FALSE(icon.isShown());
    shell.acceptAdd = true;
    shell.acceptBalloon = false;
    // The add is tried again; the refused balloon removes the icon at once.
    EXPECT_FALSE(icon.showMessage(QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("info")));
    // The first call made one refused Add. The second made one accepted Add, one refused Modify
    // and then a Delete. Neither request was repeated.
    EXPECT_EQ(shell.ops(), (QList<NotifyIconOp> {NotifyIconOp::Add, NotifyIconOp::Add, NotifyIconOp::Modify,
                                                 NotifyIconOp::Delete}));
    EXPECT_FALSE(icon.isShown());
}

TEST(Tray, ManagerHidesOnDisconnectAndLogsRefusals)
{
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    ShellRecorder shell;
    // The capture starts before any manager exists, so the warning at the end is caught.
    LogCapture logs;
    // A new manager on each pass means each pass shows a fresh balloon and must end with the icon
    // deleted.
    for (const char* how : {"disconnect", "logout", "closeHook"}) {
        SCOPED_TRACE(how);
        NetworkManager manager;
        manager.showTrayMessage(QStringLiteral("t"), QStringLiteral("shown"));
        // Without a level argument, showTrayMessage shows the information icon.
        EXPECT_EQ(shell.lastBalloon().infoFlags, platform::kNotifyInfoInfo);
        ASSERT_TRUE(manager.trayIcon()->isShown());
        if (QByteArray(how) == "disconnect") {
            manager.disconnectKivoClient();
        }
        else if (QByteArray(how) == "logout") {
            manager.logout();
        }
        else {
            manager.closeHook();
        }
        EXPECT_FALSE(manager.trayIcon()->isShown());
        EXPECT_EQ(shell.ops().last(), NotifyIconOp::Delete);
    }
    // With balloons refused, the manager has to log the lost message text exactly once.
    shell.acceptBalloon = false;
    NetworkManager manager;
    manager.showTrayMessage(QStringLiteral("t"), QStringLiteral("lost notice"), QStringLiteral("error"));
    EXPECT_EQ(logs.count(QtWarningMsg, QStringLiteral("Windows notifications are unavailable: \"lost notice\"")), 1);
}

TEST(Tray, StandaloneIconIsCreatedOnceAndReused)
{
    ShellRecorder shell;
    NetworkManager::showStandaloneTrayMessage(QStringLiteral("a"), QStringLiteral("one"), QStringLiteral("info"));
    NetworkManager::showStandaloneTrayMessage(QStringLiteral("b"), QStringLiteral("two"), QStringLiteral("warning"));
    ASSERT_EQ(shell.ops(), (QList<NotifyIconOp> {NotifyIconOp::Add, NotifyIconOp::Modify, NotifyIconOp::Modify}));
    // Both balloons go to the same window, and only one Add was made, so the static helper keeps a
    // single icon.
    EXPECT_EQ(shell.calls[1].record.window, shell.calls[2].record.window);
    EXPECT_EQ(shell.lastBalloon().info, QStringLiteral("two"));
    EXPECT_EQ(shell.lastBalloon().infoFlags, platform::kNotifyInfoWarning);
}

TEST(Tray, DesktopLayerWithoutABusLogsTheBalloonAndSaysNothingShowedIt)
{
    // No session bus: the notice goes to the log, and the caller hears that
    // nothing showed it (a launch warning then does not hold the start).
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The bus address points at a socket path inside an empty temporary directory, so no session
    // bus can be reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("no-bus"))));
    LogCapture logs;
    NativeNotificationIcon icon;
    EXPECT_FALSE(icon.showMessage(QStringLiteral("Title"), QStringLiteral("Body"), QStringLiteral("info")));
    // The notice is logged as "Notification: <title> - <body>".
    EXPECT_TRUE(logs.contains(QStringLiteral("Notification: Title - Body")));
    EXPECT_FALSE(icon.isShown());
}

}
