// The prompt processes of the real stream executable end with it: each kind
// of prompt (the recovery prompt of a running stream, the quit question, the
// busy notice and the final error of a run started by hand) is brought up on
// a private X server, the stream process is killed, and the prompt's process
// and window must be gone soon after, whichever signal ended the stream.

#include "streamprocessharness.h"

#include <QTcpServer>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kWindowLimit = 60s;
// A prompt bound to the stream process ends at once; this allows for a
// loaded machine and the sanitizer build.
constexpr int kPromptEndLimitMs = 10000;

// The parent of process `pid` and its command line, from /proc; parent 0
// when the process is gone.
pid_t parentOf(pid_t pid, QByteArray* commandLine)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (command.open(QIODevice::ReadOnly)) {
        *commandLine = command.readAll();
    }
    return fields.size() > 1 ? pid_t(fields[1].toLongLong()) : 0;
}

// The prompt processes (the executable in its prompt mode) that `parent`
// started.
QList<pid_t> promptsOf(pid_t parent)
{
    QList<pid_t> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toLongLong(&number));
        QByteArray commandLine;
        if (number && parentOf(pid, &commandLine) == parent && commandLine.contains("--stream-recovery")) {
            out << pid;
        }
    }
    return out;
}

// Whether process `pid` ends within `timeoutMs` (its end, not its reaping:
// an orphan is reaped by whoever adopted it).
bool endsWithin(int pidFd, int timeoutMs)
{
    pollfd ready{pidFd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

}

TEST_F(StreamProcessTest, PromptsEndWithTheStreamProcessThatShowedThem)
{
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    // A host that accepts and never answers: the search for it goes on.
    QTcpServer silentHost;
    ASSERT_TRUE(silentHost.listen(QHostAddress::LocalHost, 0));
    const QProcessEnvironment managedEnv = m_env;
    QProcessEnvironment byHandEnv = m_env;
    byHandEnv.remove(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"));

    std::unique_ptr<FakeHost> fake;
    struct Kind {
        const char* what;
        QString title; // the prompt window's
        std::function<void(StreamChild&)> bringUp;
    };
    const Kind kinds[] = {
        {"the recovery prompt after the host's error end", QStringLiteral("연결이 끊어졌습니다"),
         [&](StreamChild& child) {
             m_env = managedEnv;
             fake = streamingHost();
             ASSERT_NO_FATAL_FAILURE(startStream(child, *fake));
             ASSERT_TRUE(fake->command(QJsonObject{{QStringLiteral("op"), QStringLiteral("end")},
                                                   {QStringLiteral("how"), QStringLiteral("error")},
                                                   {QStringLiteral("code"), 0x800E9302LL}}));
         }},
        {"the question whether the running app may be quit", QStringLiteral("실행 중인 앱 종료"),
         [&](StreamChild& child) {
             m_env = managedEnv;
             fake = host({QStringLiteral("--running-game"), QString::number(kSteamId)});
             ASSERT_NO_FATAL_FAILURE(writeSnapshot(*fake));
             ASSERT_NO_FATAL_FAILURE(start(child));
             ASSERT_NO_FATAL_FAILURE(child.send(kIdentity));
         }},
        {"the busy notice of a run by hand", QStringLiteral("KiVO"),
         [&](StreamChild& child) {
             m_env = byHandEnv;
             ASSERT_NO_FATAL_FAILURE(start(child, QStringLiteral("Desktop"),
                                           QStringLiteral("127.0.0.1:%1").arg(silentHost.serverPort())));
         }},
        {"the final error of a run by hand", QStringLiteral("스트리밍 오류"),
         [&](StreamChild& child) {
             m_env = byHandEnv;
             fake = host({}, false); // not paired: the run fails at once
             ASSERT_NO_FATAL_FAILURE(
                 start(child, QStringLiteral("Desktop"), QStringLiteral("127.0.0.1:%1").arg(fake->httpPort())));
         }},
    };
    for (const Kind& kind : kinds) {
        for (const int signal : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string(kind.what) + (signal == SIGTERM ? ", SIGTERM" : ", SIGKILL"));
            const auto isPrompt = [&kind](const testx::WindowInfo& w) { return w.mapped && w.title == kind.title; };
            StreamChild child;
            ASSERT_NO_FATAL_FAILURE(kind.bringUp(child));
            ASSERT_TRUE(m_x->waitForWindow(isPrompt, kWindowLimit).has_value())
                << m_x->describeWindows() << child.rawOutput().constData() << child.logTail().constData();
            const pid_t stream = pid_t(child.processId());
            const QList<pid_t> prompts = promptsOf(stream);
            ASSERT_EQ(prompts.size(), 1) << "prompt processes of " << stream;
            const pid_t prompt = prompts.first();
            const int promptFd = int(syscall(SYS_pidfd_open, prompt, 0));
            ASSERT_GE(promptFd, 0);

            ASSERT_EQ(::kill(stream, signal), 0);
            EXPECT_TRUE(child.process().waitForFinished(kExitLimitMs));
            const bool ended = endsWithin(promptFd, kPromptEndLimitMs);
            EXPECT_TRUE(ended) << "the prompt process " << prompt << " outlived the stream process";
            if (!ended) {
                // Cleared away for the next case.
                ::kill(prompt, SIGKILL);
                endsWithin(promptFd, kPromptEndLimitMs);
            }
            close(promptFd);
            EXPECT_TRUE(m_x->waitForNoWindow(isPrompt, 10s)) << m_x->describeWindows();
            fake.reset();
        }
    }
}
