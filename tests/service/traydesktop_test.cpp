// Tray balloons on the Linux desktop: a private session bus (dbus-daemon)
// with a notification server of our own; balloons become notifications, a
// later balloon of the same icon replaces the earlier one, and removing the
// icon closes it.

#include "support/pythonfake.h"
#include "support/qt_printers.h"

#include "service/nativenotificationicon.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Parses the server's JSON-lines log, one object per non-empty line. A missing file gives an empty
// list, so the log can be polled before the server has written anything.
QList<QJsonObject> calls(const QString& path)
{
    QList<QJsonObject> result;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty()) {
                result.append(QJsonDocument::fromJson(line).object());
            }
        }
    }
    return result;
}

// Closing stdin asks the fake to exit. It is killed if it is still running after 3 s.
void stop(QProcess& process)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

TEST(TrayDesktop, BalloonsBecomeDesktopNotifications)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess bus;
    // --print-address=1 makes the daemon write its bus address as the first line of its stdout.
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.canReadLine(); }, 10000));
    const QByteArray address = bus.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    // The address is set before any icon exists, so the icon talks to this private bus and not to
    // the desktop's.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    const QString log = dir.filePath(QStringLiteral("calls.jsonl"));
    QProcess server;
    testfakes::startPythonFake(server, QStringLiteral("notification_server"), {QStringLiteral("--log"), log});
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.canReadLine(); }, 15000));
    // The test waits for "ready" so the server is serving before the first Notify arrives.
    ASSERT_EQ(server.readLine().trimmed(), QByteArray("ready"));

    {
        NativeNotificationIcon icon;
        ASSERT_TRUE(icon.showMessage(QString(), QStringLiteral("first"), QStringLiteral("warning")));
        ASSERT_TRUE(icon.showMessage(QStringLiteral("Second"), QStringLiteral("again"), QStringLiteral("error")));
        // Removing the icon after two balloons must produce a CloseNotification call.
        icon.hide();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls(log).size() >= 3; }, 5000));
    const QList<QJsonObject> made = calls(log);
    ASSERT_EQ(made.size(), 3);
    EXPECT_EQ(made[0].value(QStringLiteral("method")).toString(), QStringLiteral("Notify"));
    // An empty title reaches the server as KiVO, and the warning level becomes the dialog-warning
    // icon name. The first call passes 0 in the second position.
    EXPECT_EQ(made[0].value(QStringLiteral("args")).toArray(),
              (QJsonArray {QStringLiteral("KiVO"), 0, QStringLiteral("dialog-warning"), QStringLiteral("KiVO"),
                           QStringLiteral("first"), 1, 10000}));
    // The second balloon passes 1 in the second position, the replaces position, pointing back to
    // the first notification instead of adding another.
    EXPECT_EQ(made[1].value(QStringLiteral("args")).toArray(),
              (QJsonArray {QStringLiteral("KiVO"), 1, QStringLiteral("dialog-error"), QStringLiteral("Second"),
                           QStringLiteral("again"), 2, 10000}));
    EXPECT_EQ(made[2].value(QStringLiteral("method")).toString(), QStringLiteral("CloseNotification"));
    // The close names 1, the same value the second Notify passed in its replaces position.
    EXPECT_EQ(made[2].value(QStringLiteral("args")).toArray(), QJsonArray {1});

    stop(server);
    // The daemon has no stdin protocol, so it is killed outright.
    bus.kill();
    bus.waitForFinished(3000);
}

}
