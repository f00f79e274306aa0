// A child bound to its parent ends when the parent is killed, even though it
// never reads what the parent sends; an unbound one, the control, lives on.

#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether `pid` (a child of this process) ends within `timeoutMs`; reaps it.
bool endsWithin(pid_t pid, int timeoutMs)
{
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return false;
    }
    pollfd ready{fd, POLLIN, 0};
    const bool ended = poll(&ready, 1, timeoutMs) == 1;
    close(fd);
    if (ended) {
        waitpid(pid, nullptr, 0);
    }
    return ended;
}

}

TEST(BoundChildTest, TheBoundChildEndsWithItsKilledParent)
{
    // Orphans of the parent become this process's children, so the test
    // can wait for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QProcess parent;
    parent.start(QStringLiteral(KIVO_BOUND_PARENT), {});
    ASSERT_TRUE(parent.waitForStarted(10000));
    ASSERT_TRUE(parent.waitForReadyRead(10000));
    const QList<QByteArray> pids = parent.readLine().trimmed().split(' ');
    ASSERT_EQ(pids.size(), 2);
    const pid_t bound = pid_t(pids[0].toLongLong());
    const pid_t unbound = pid_t(pids[1].toLongLong());
    ASSERT_GT(bound, 0);
    ASSERT_GT(unbound, 0);

    parent.kill();
    ASSERT_TRUE(parent.waitForFinished(10000));
    EXPECT_TRUE(endsWithin(bound, 10000));
    // The unbound one is still there; the test ends it itself.
    EXPECT_FALSE(endsWithin(unbound, 200));
    kill(unbound, SIGKILL);
    EXPECT_TRUE(endsWithin(unbound, 10000));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}
