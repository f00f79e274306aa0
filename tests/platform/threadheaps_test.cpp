// The programs bound the allocator's heaps for their threads at start: a
// child in which sixteen threads allocate at once has two heaps when it
// bounded them as the programs do, one per thread (and the main one) when it
// did not, and keeps a bound the user set in the environment.

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(ThreadHeapsTest, TheBoundHoldsForThreadsStartedAfterIt)
{
    const struct {
        const char* name;
        QStringList arguments;
        const char* userBound; // MALLOC_ARENA_MAX, or null
        int least;
        int most;
    } cases[] = {
        {"bounded", {QStringLiteral("limit")}, nullptr, 2, 2},
        {"not bounded", {}, nullptr, 3, 17},
        {"the user's bound", {QStringLiteral("limit")}, "4", 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("MALLOC_ARENA_MAX"));
        env.remove(QStringLiteral("GLIBC_TUNABLES"));
        if (c.userBound != nullptr) {
            env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QString::fromLatin1(c.userBound));
        }
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(KIVO_HEAPS_CHILD), c.arguments);
        ASSERT_TRUE(child.waitForFinished(30000));
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        bool ok = false;
        const int heaps = child.readAllStandardOutput().trimmed().toInt(&ok);
        ASSERT_TRUE(ok);
        EXPECT_GE(heaps, c.least);
        EXPECT_LE(heaps, c.most);
    }
}

}
