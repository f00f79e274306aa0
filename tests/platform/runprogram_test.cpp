// A helper program run to its end: its exit code and output, and the bound on
// the whole run, also for a program that closes its output and runs on.

#include "platform/childprocess.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the shell script on a thread of its own; nullopt when runProgram has
// not returned within `limit` (the test then fails; the thread is left).
std::optional<platform::ProgramRun> runScript(const QString& script, int timeoutMs, std::chrono::seconds limit)
{
    auto run = std::make_shared<std::promise<platform::ProgramRun>>();
    std::future<platform::ProgramRun> done = run->get_future();
    std::thread([run, script, timeoutMs] {
        run->set_value(platform::runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, timeoutMs));
    }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return done.get();
}

TEST(RunProgramTest, CollectsTheOutputAndTheExitCode)
{
    const std::optional<platform::ProgramRun> run =
        runScript(QStringLiteral("echo out; echo err >&2; exit 7"), 20000, 60s);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->finished);
    EXPECT_EQ(run->exitCode, 7);
    EXPECT_EQ(run->standardOutput, "out\n");
    EXPECT_EQ(run->standardError, "err\n");
}

// The bound holds for a program that keeps its output open past it, and for
// one that closes both its output and its error output and runs on: either
// is killed and reaped when the time is up, with what it wrote.
TEST(RunProgramTest, AProgramRunningPastItsTimeIsKilledAndReaped)
{
    const struct {
        const char* name;
        const char* tail;
    } cases[] = {
        {"output open", "exec sleep 120"},
        {"output closed", "exec sleep 120 >&- 2>&-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString pidFile = dir.filePath(QStringLiteral("pid"));
        const QString script = QStringLiteral("echo $$ > '%1'; echo started; %2").arg(pidFile, QLatin1String(c.tail));
        const std::optional<platform::ProgramRun> run = runScript(script, 1000, 60s);
        ASSERT_TRUE(run.has_value()) << "runProgram did not return";
        EXPECT_FALSE(run->finished);
        EXPECT_EQ(run->exitCode, -1);
        EXPECT_EQ(run->standardOutput, "started\n");
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
        ASSERT_GT(pid, 0);
        // Reaped: the process is gone, not a zombie left behind.
        EXPECT_EQ(kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}
