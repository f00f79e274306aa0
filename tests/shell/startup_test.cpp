// Starts the real executable and checks what start-up leaves behind.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildResult {
    int exitCode = -1;
    std::string output; // standard output, and standard error when it is open
};

enum class Stderr { Closed, Piped };

// Runs the executable with `args` in `cwd`, its temporary directory and home
// inside `root`, standard input empty. Waits at most 60 s.
ChildResult runKivo(const QTemporaryDir& root, const QString& cwd, const std::vector<std::string>& args, Stderr stderrMode)
{
    ChildResult result;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    const std::string base = QFile::encodeName(root.path()).toStdString();
    env.push_back("TMPDIR=" + base + "/tmp");
    env.push_back("HOME=" + base + "/home");
    env.push_back("XDG_CONFIG_HOME=" + base + "/home/.config");
    env.push_back("XDG_CACHE_HOME=" + base + "/home/.cache");
    env.push_back("XDG_RUNTIME_DIR=" + base + "/runtime");
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES=1");

    std::vector<std::string> argv = {KIVO_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPtrs, envPtrs;
    for (std::string& a : argv) {
        argvPtrs.push_back(a.data());
    }
    argvPtrs.push_back(nullptr);
    for (std::string& e : env) {
        envPtrs.push_back(e.data());
    }
    envPtrs.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (stderrMode == Stderr::Closed) {
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    }
    const std::string dir = QFile::encodeName(cwd).toStdString();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argvPtrs[0], &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }

    // Read until the child closes its output, then wait for its exit through
    // a process descriptor; both waits are bounded.
    char buffer[4096];
    struct pollfd pfd { out[0], POLLIN, 0 };
    while (poll(&pfd, 1, 60000) > 0) {
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, size_t(n));
    }
    close(out[0]);
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd exitPoll { pidfd, POLLIN, 0 };
    const bool exited = pidfd >= 0 && poll(&exitPoll, 1, 30000) > 0;
    if (pidfd >= 0) {
        close(pidfd);
    }
    int status = 0;
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

QString userName()
{
    struct passwd* entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(geteuid());
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        for (const char* dir : {"tmp", "home", "cwd", "runtime"}) {
            ASSERT_TRUE(QDir(m_root.path()).mkpath(QString::fromLatin1(dir)));
        }
        chmod(QFile::encodeName(m_root.filePath(QStringLiteral("runtime"))).constData(), 0700);
    }

    QString logDir() const { return m_root.filePath(QStringLiteral("tmp/kivo-")) + userName(); }
    QString cwd() const { return m_root.filePath(QStringLiteral("cwd")); }

    static QFileInfoList logsIn(const QString& dir)
    {
        return QDir(dir).entryInfoList({QStringLiteral("KiVo-*.log")}, QDir::Files | QDir::System);
    }

    QTemporaryDir m_root;
};

TEST_F(StartupTest, WithoutStandardErrorTheLogGoesToOnePrivateFile)
{
    const ChildResult result = runKivo(m_root, cwd(), {"--version"}, Stderr::Closed);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("6.5.27"), std::string::npos) << result.output;

    const QFileInfoList logs = logsIn(logDir());
    ASSERT_EQ(logs.size(), 1);
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(logs[0].absoluteFilePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(QFile::encodeName(logDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(logsIn(cwd()).isEmpty());
}

// Without a display the launcher cannot put its window up, first stage or
// second: it ends with exit code 1 and its log names the cause.
TEST_F(StartupTest, WithoutADisplayTheLauncherEndsAndSaysWhy)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_SOCKET");
    const ChildResult result = runKivo(m_root, cwd(), {}, Stderr::Piped);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("The launcher window could not be put up first"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("DISPLAY"), std::string::npos) << "the cause is not named: " << result.output;
}

TEST_F(StartupTest, WithStandardErrorNoLogFileIsCreated)
{
    const ChildResult result = runKivo(m_root, cwd(), {"--version"}, Stderr::Piped);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.find("Redirecting log output"), std::string::npos) << result.output;
    EXPECT_TRUE(logsIn(logDir()).isEmpty());
}

TEST_F(StartupTest, StartUpKeepsTheTenNewestLogs)
{
    ASSERT_TRUE(QDir().mkpath(logDir()));
    for (int i = 0; i < 12; i++) {
        QFile old(QDir(logDir()).filePath(QStringLiteral("KiVo-%1.log").arg(1000 + i)));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.close();
        const QByteArray path = QFile::encodeName(old.fileName());
        struct timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }
    EXPECT_EQ(runKivo(m_root, cwd(), {"--version"}, Stderr::Closed).exitCode, 0);

    QStringList names;
    for (const QFileInfo& info : logsIn(logDir())) {
        names << info.fileName();
    }
    ASSERT_EQ(names.size(), 10) << names.join(u' ').toStdString();
    // This run's log is among the ten; the three oldest of the others are gone.
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(names.contains(QStringLiteral("KiVo-%1.log").arg(1000 + i)));
    }
}

TEST_F(StartupTest, PortableModeLogsStayInTheCurrentDirectory)
{
    QFile marker(QDir(cwd()).filePath(QStringLiteral("portable.dat")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly)); // empty is enough
    marker.close();

    EXPECT_EQ(runKivo(m_root, cwd(), {"--version"}, Stderr::Closed).exitCode, 0);
    EXPECT_EQ(logsIn(cwd()).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(logDir()));
}

TEST_F(StartupTest, PromptModeSetsUpNoLogging)
{
    // With an empty request the prompt ends at once; it never opens a log file.
    for (const std::vector<std::string>& args : {std::vector<std::string> {"--stream-recovery"},
                                                 std::vector<std::string> {"stream", "--stream-recovery"}}) {
        const ChildResult result = runKivo(m_root, cwd(), args, Stderr::Closed);
        EXPECT_EQ(result.exitCode, 1);
    }
    EXPECT_FALSE(QFileInfo::exists(logDir()) && !logsIn(logDir()).isEmpty());
}

// The launcher's start does not wait for the loader to map the stream's
// media libraries: the program the user starts needs none of them, the
// stream program beside it (which every command line with an action runs)
// needs them all. Nor does its window wait for the launcher's own: the
// executable brings the UI toolkit only, and the launcher library it loads
// once the window is up brings Qt's GUI and network modules, SDL and the
// crash reporter's transfer library.
TEST(ProgramLibraries, TheLauncherLeavesTheStreamsMediaLibrariesToTheStreamProgram)
{
    const auto libraries = [](const QString& program) {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {program});
        EXPECT_TRUE(ldd.waitForFinished(30000)) << program.toStdString();
        EXPECT_EQ(ldd.exitCode(), 0) << program.toStdString();
        return QString::fromLocal8Bit(ldd.readAllStandardOutput());
    };
    const QString folder = QFileInfo(QStringLiteral(KIVO_EXECUTABLE)).absolutePath();
    const QString launcher = libraries(QStringLiteral(KIVO_EXECUTABLE));
    const QString launcherLibrary = libraries(folder + QStringLiteral("/libkivo-launcher.so"));
    const QString streamProgram = libraries(folder + QStringLiteral("/kivo-stream"));
    ASSERT_TRUE(launcher.contains(QLatin1String("libkivo-ui-runtime"))) << launcher.toStdString();
    ASSERT_TRUE(launcherLibrary.contains(QLatin1String("libkivo-ui-runtime"))) << launcherLibrary.toStdString();
    // (The Opus decoder comes with SDL's sound libraries to the launcher
    // library and the stream program.)
    for (const char* name :
         {"libavcodec", "libavutil", "libswscale", "libplacebo", "libvulkan", "libsoundio", "libSDL2_ttf"}) {
        EXPECT_FALSE(launcher.contains(QLatin1String(name))) << name;
        EXPECT_FALSE(launcherLibrary.contains(QLatin1String(name))) << name;
    }
    for (const char* name : {"libavcodec", "libplacebo", "libsoundio", "libSDL2_ttf"}) {
        EXPECT_TRUE(streamProgram.contains(QLatin1String(name))) << name;
    }
    for (const char* name : {"libQt6Gui", "libQt6Network", "libSDL2-2.0", "libcurl"}) {
        EXPECT_FALSE(launcher.contains(QLatin1String(name))) << name;
        EXPECT_TRUE(launcherLibrary.contains(QLatin1String(name))) << name;
    }
}

}
