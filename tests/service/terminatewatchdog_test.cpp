// A termination ordered by the service ends a process whose main thread is
// stuck: the watchdog on the socket thread exits it with code 0 about 5000 ms
// after the terminate event.

#include "pushpeers.h"
#include "fakeservice.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

TEST(TerminateWatchdog, StalledProcessExitsWithZeroAfterTheDelay)
{
    FakeService service;
    QProcess child;
    child.start(QStringLiteral(KIVO_TERMINATE_CHILD), {service.baseUrl()});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray out;
    QElapsedTimer waiting;
    waiting.start();
    // Standard output can arrive in pieces, so chunks are collected in 500 ms slices until JOINED
    // appears. The loop gives up after 20 s, or at once if the child has already exited.
    while (!out.contains("JOINED\n") && waiting.elapsed() < 20000 && child.state() == QProcess::Running) {
        child.waitForReadyRead(500);
        out += child.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("JOINED\n")) << child.readAllStandardError().toStdString();

    // The clock starts before the emit request is sent, while the child's delay can only start
    // once the event reaches it. The measured time therefore overstates the real delay and never
    // understates it.
    QElapsedTimer sinceTerminate;
    sinceTerminate.start();
    const QJsonObject reply = controlRequest(
        QStringLiteral("POST"), service.baseUrl() + QStringLiteral("/_control/push/emit"),
        {{QStringLiteral("event"), QStringLiteral("kivo:terminate")}, {QStringLiteral("data"), QJsonObject()}});
    // Exactly one push client must get the event, and that client is the child; 0 would mean the
    // child never heard the terminate.
    ASSERT_EQ(reply.value(QStringLiteral("clients")).toInt(), 1);

    const bool finished = child.waitForFinished(20000);
    const qint64 elapsed = sinceTerminate.elapsed();
    // A hung child is killed before the assertion below returns, so it does not outlive the test.
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    // The nominal delay is 5000 ms, and this bound leaves 100 ms of slack under it.
    EXPECT_GE(elapsed, 4900);
    const QByteArray errors = child.readAllStandardError();
    EXPECT_TRUE(errors.contains("Remote client termination requested")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("Graceful termination timed out; forcing process exit")) << errors.toStdString();
}
