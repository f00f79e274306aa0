// Starts the real executable and checks what start-up leaves behind.

#include "support/programcopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildResult {
    int exitCode = -1;
    int signal = 0;     // the signal that ended the child, when one did
    std::string output; // standard output, and standard error when it is open
};

enum class Stderr { Closed, Piped };

// A started child: its process id and the reading end of its output.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Starts `argv` in `cwd`, its temporary directory and home inside `root`,
// standard input empty, with `extraEnv` ("NAME=value", each replacing the
// inherited one; "NAME" alone removes it) on top of this process's
// environment.
Child spawnProgram(const QTemporaryDir& root, const QString& cwd, std::vector<std::string> argv, Stderr stderrMode,
                   const std::vector<std::string>& extraEnv = {})
{
    Child child;
    const std::string base = QFile::encodeName(root.path()).toStdString();
    std::vector<std::string> overrides = {"TMPDIR=" + base + "/tmp",
                                          "HOME=" + base + "/home",
                                          "XDG_CONFIG_HOME=" + base + "/home/.config",
                                          "XDG_CACHE_HOME=" + base + "/home/.cache",
                                          "XDG_RUNTIME_DIR=" + base + "/runtime",
                                          "QT_QPA_PLATFORM=offscreen",
                                          "QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES=1"};
    overrides.insert(overrides.end(), extraEnv.begin(), extraEnv.end());
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        bool replaced = entry.rfind("XDG_", 0) == 0;
        for (const std::string& o : overrides) {
            replaced = replaced || nameOf(o) == nameOf(entry);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const std::string& o : overrides) {
        if (o.find('=') != std::string::npos) {
            env.push_back(o);
        }
    }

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
        return child;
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

    const int rc = posix_spawn(&child.pid, argvPtrs[0], &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        child.pid = -1;
        return child;
    }
    child.output = out[0];
    return child;
}

// Reads until the child closes its output, then waits for its exit through
// a process descriptor; both waits are bounded (60 s, 30 s).
ChildResult finishChild(Child child)
{
    ChildResult result;
    if (child.pid < 0) {
        return result;
    }
    char buffer[4096];
    struct pollfd pfd { child.output, POLLIN, 0 };
    while (poll(&pfd, 1, 60000) > 0) {
        const ssize_t n = read(child.output, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, size_t(n));
    }
    close(child.output);
    const int pidfd = int(syscall(SYS_pidfd_open, child.pid, 0));
    struct pollfd exitPoll { pidfd, POLLIN, 0 };
    const bool exited = pidfd >= 0 && poll(&exitPoll, 1, 30000) > 0;
    if (pidfd >= 0) {
        close(pidfd);
    }
    int status = 0;
    if (!exited) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        return result;
    }
    waitpid(child.pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Runs the executable with `args` (see spawnProgram). Waits at most 60 s.
ChildResult runKivo(const QTemporaryDir& root, const QString& cwd, const std::vector<std::string>& args,
                    Stderr stderrMode, const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> argv = {KIVO_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return finishChild(spawnProgram(root, cwd, argv, stderrMode, extraEnv));
}

std::string folderOfKivo()
{
    return QFile::encodeName(QFileInfo(QStringLiteral(KIVO_EXECUTABLE)).absolutePath()).toStdString();
}

// The folder of the built programs that the ProgramLibraries tests read:
// this build's, or the one KIVO_PROGRAM_FOLDER names (CI points it at the
// release build, whose linker takes pthread_create from the first archive
// that defines it, where a sanitizer build takes it from the sanitizer's
// runtime, and drops the shared libraries a program does not need).
QString programFolder()
{
    const QString named = qEnvironmentVariable("KIVO_PROGRAM_FOLDER");
    return named.isEmpty() ? QFileInfo(QStringLiteral(KIVO_EXECUTABLE)).absolutePath() : QDir(named).absolutePath();
}

// Standard output of a tool run on a built program (ldd, readelf, nm).
QString toolOutput(const QString& tool, const QStringList& arguments)
{
    QProcess process;
    process.start(tool, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << tool.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << tool.toStdString() << " " << arguments.join(u' ').toStdString();
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// What `file` itself defines, one "address type name" line per symbol, names
// as the linker sees them (nm).
QStringList definedSymbols(const QString& file)
{
    return toolOutput(QStringLiteral("nm"), {QStringLiteral("--defined-only"), file}).split(u'\n', Qt::SkipEmptyParts);
}

// The shared libraries `program` needs, with theirs (ldd).
QString librariesOf(const QString& program)
{
    return toolOutput(QStringLiteral("ldd"), {program});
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

// With arguments the first stage becomes the stream program before it loads
// the launcher library: the loader's record (LD_DEBUG) shows two programs and
// no launcher library.
TEST_F(StartupTest, ACommandLineGoesToTheStreamProgramBeforeTheLauncherLibraryLoads)
{
    const ChildResult result = runKivo(m_root, cwd(), {"--version"}, Stderr::Piped, {"LD_DEBUG=files"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("6.5.27"), std::string::npos) << result.output;
    // The loader hands control to a program twice: kivo, then the program it
    // became (which keeps kivo's argument vector, and so its name).
    size_t programs = 0;
    for (size_t at = result.output.find("transferring control:"); at != std::string::npos;
         at = result.output.find("transferring control:", at + 1)) {
        programs++;
    }
    EXPECT_EQ(programs, 2u) << "no hand-over to the stream program";
    EXPECT_EQ(result.output.find("libkivo-launcher"), std::string::npos) << result.output;
}

// Stands in for an X server that never answers: a client that connects waits
// for the server's greeting for as long as it is left alone.
class SilentDisplay {
public:
    SilentDisplay()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Display N listens on port 6000 + N; one of a range that no X server
        // of the tests uses.
        for (int attempt = 0; m_socket >= 0 && attempt < 200; attempt++) {
            const int display = 3000 + (getpid() + attempt * 7919) % 2000;
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(uint16_t(6000 + display));
            if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_socket, 4) == 0) {
                m_display = display;
                break;
            }
        }
    }
    ~SilentDisplay()
    {
        if (m_client >= 0) {
            close(m_client);
        }
        if (m_socket >= 0) {
            close(m_socket);
        }
    }

    std::string name() const { return "127.0.0.1:" + std::to_string(m_display); }
    bool listening() const { return m_display >= 0; }
    // Waits (bounded) for a client to connect.
    bool waitForClient(int timeoutMs)
    {
        struct pollfd pfd { m_socket, POLLIN, 0 };
        if (poll(&pfd, 1, timeoutMs) != 1) {
            return false;
        }
        m_client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }

private:
    int m_socket = -1;
    int m_client = -1;
    int m_display = -1;
};

// A crash while the first stage opens the display (long before the launcher
// library and its crash reporting are loaded) leaves its dump, mode 0600, in
// the private log directory.
TEST_F(StartupTest, ACrashWhileTheFirstStageOpensTheDisplayLeavesAPrivateDump)
{
    SilentDisplay display;
    ASSERT_TRUE(display.listening());
    const char* asan = getenv("ASAN_OPTIONS");
    // The sanitizer's own fault handler would end the process before ours runs.
    const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":handle_segv=0";
    Child child = spawnProgram(m_root, cwd(), {KIVO_EXECUTABLE}, Stderr::Piped,
                               {"DISPLAY=" + display.name(), "WAYLAND_DISPLAY", "WAYLAND_SOCKET", asanOptions});
    ASSERT_GT(child.pid, 0);
    const bool connected = display.waitForClient(60000);
    std::string maps;
    QFile mapsFile(QStringLiteral("/proc/%1/maps").arg(child.pid));
    if (mapsFile.open(QIODevice::ReadOnly)) {
        maps = mapsFile.readAll().toStdString();
    }
    kill(child.pid, SIGSEGV);
    const ChildResult result = finishChild(child);
    ASSERT_TRUE(connected) << "the first stage never opened the display: " << result.output;
    EXPECT_NE(maps.find("/kivo\n"), std::string::npos) << "not the first stage's process";
    EXPECT_EQ(maps.find("libkivo-launcher"), std::string::npos) << "the launcher library was loaded already";
    EXPECT_EQ(result.signal, SIGSEGV) << result.output;
    EXPECT_NE(result.output.find("Unhandled exception! Minidump written to:"), std::string::npos) << result.output;

    const QFileInfoList dumps =
        QDir(logDir()).entryInfoList({QStringLiteral("KiVO-*.dmp")}, QDir::Files | QDir::System);
    ASSERT_EQ(dumps.size(), 1) << result.output;
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(dumps[0].absoluteFilePath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(QFile::encodeName(logDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    QFile dump(dumps[0].absoluteFilePath());
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray content = dump.readAll();
    EXPECT_TRUE(content.startsWith("KIVO-CRASHDUMP 1\nsignal 11\n")) << content.left(80).toStdString();
    EXPECT_TRUE(content.contains("/kivo\n"));
}

// A copy of the program folder runs by itself: with the build folder out of
// reach, the copy's kivo hands over to the kivo-stream beside it, and both
// find their libraries beside them.
TEST_F(StartupTest, ACopyOfTheProgramFolderRunsWithoutTheBuildFolder)
{
    if (!programcopy::canHideFolders()) {
        GTEST_SKIP() << "this machine gives a process no mount namespace of its own (unshare)";
    }
    const QString copy = m_root.filePath(QStringLiteral("programs"));
    ASSERT_FALSE(copy.startsWith(QStringLiteral(KIVO_BUILD_DIR "/"))) << "the copy would be hidden too";
    ASSERT_TRUE(programcopy::copyProgramFolder(QString::fromStdString(folderOfKivo()), copy));
    std::vector<std::string> argv = {programcopy::kUnshare};
    for (const QString& argument : programcopy::withFolderHidden(QStringLiteral(KIVO_BUILD_DIR),
                                                                 copy + QStringLiteral("/kivo"),
                                                                 {QStringLiteral("--version")})) {
        argv.push_back(QFile::encodeName(argument).toStdString());
    }
    const ChildResult result = finishChild(spawnProgram(m_root, cwd(), argv, Stderr::Piped));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("6.5.27"), std::string::npos) << result.output;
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
    const auto libraries = &librariesOf;
    const QString folder = programFolder();
    const QString launcher = libraries(folder + QStringLiteral("/kivo"));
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

// The first stage and the UI toolkit it links need no Qt: the window comes
// up before Qt Core, with ICU, GLib and PCRE behind it, is even loaded.
TEST(ProgramLibraries, TheFirstStageAndTheUiRuntimeNeedNoQt)
{
    const QString folder = programFolder();
    for (const QString& program : {folder + QStringLiteral("/kivo"), folder + QStringLiteral("/libkivo-ui-runtime.so")}) {
        const QString needed = librariesOf(program);
        ASSERT_TRUE(needed.contains(QLatin1String("libc.so"))) << needed.toStdString();
        for (const char* name : {"libQt6", "libicu", "libpcre2-16"}) {
            EXPECT_FALSE(needed.contains(QLatin1String(name))) << program.toStdString() << " needs " << name << ":\n"
                                                               << needed.toStdString();
        }
    }
}

// kivo-stream takes the UI toolkit from libkivo-ui-runtime.so beside it, as
// the launcher does, instead of a copy of its own (the toolkit is the larger
// part of either file), and holds nothing of the launcher, which is kivo's.
TEST(ProgramLibraries, TheStreamProgramSharesTheToolkitAndHoldsNoLauncher)
{
    const QString program = programFolder() + QStringLiteral("/kivo-stream");
    const QString dynamic = toolOutput(QStringLiteral("readelf"), {QStringLiteral("--dynamic"), program});
    const QRegularExpression needsRuntime(
        QStringLiteral("\\(NEEDED\\) +Shared library: \\[libkivo-ui-runtime\\.so\\]"));
    EXPECT_TRUE(needsRuntime.match(dynamic).hasMatch()) << dynamic.toStdString();
    // Found beside the program, wherever the folder is copied.
    const QRegularExpression runpath(QStringLiteral("\\(RUNPATH\\) +Library runpath: \\[\\$ORIGIN[]:]"));
    EXPECT_TRUE(runpath.match(dynamic).hasMatch()) << dynamic.toStdString();
    const QString imported =
        toolOutput(QStringLiteral("nm"), {QStringLiteral("--dynamic"), QStringLiteral("--undefined-only"), program});
    EXPECT_TRUE(imported.contains(QLatin1String(" U kivo_ui_"))) << "no function of the bridge is imported";

    // What the program itself defines ("address type name", names as the
    // linker sees them), the compiler's copies of inline functions (weak: W,
    // V) aside: names in the launcher's or the toolkit's namespaces (C++:
    // functions, vtables and type information; Rust: any item of the crate).
    struct Held {
        const char* pattern;
        const char* what;
    };
    const Held forbidden[] = {
        {"^_Z(T[VIS]|NK?)13SlintFrontend", "the launcher's controller (SlintFrontend)"},
        {"^_Z(T[VIS]N|NK?)13kivo_launcher10KiVoWindow", "the launcher window's interface (kivo_launcher::KiVoWindow)"},
        {"^_(ZN|R).*i_slint_core", "the UI toolkit (i_slint_core)"},
        {"^_(ZN|R).*kivo_ui_bridge", "the UI bridge crate (kivo_ui_bridge)"},
        {"^kivo_ui_", "the UI bridge's C interface (kivo_ui_*)"},
        {"^_Z(T[VIS]N|NK?)7kivo_ui", "the UI bridge's C++ layer (kivo_ui::)"},
    };
    const QStringList defined = definedSymbols(program);
    ASSERT_GT(defined.size(), 1000) << "nm listed too little of " << program.toStdString();
    for (const Held& held : forbidden) {
        const QRegularExpression pattern(QLatin1String(held.pattern));
        QStringList found;
        for (const QString& line : defined) {
            const QString type = line.section(u' ', 1, 1);
            if (type != QLatin1String("W") && type != QLatin1String("V")
                && pattern.match(line.section(u' ', 2)).hasMatch()) {
                found.append(line);
            }
        }
        EXPECT_TRUE(found.isEmpty()) << program.toStdString() << " holds " << held.what << ": " << found.size()
                                     << " symbols, e.g. " << found.mid(0, 3).join(QStringLiteral("; ")).toStdString();
    }
}


// The crash dump handler of a launcher run is the first stage's, installed
// before the launcher library loads: the library holds no second copy (nor
// its thread start, which gives each thread its alternate stack), while both
// programs hold one.
TEST(ProgramLibraries, TheLauncherLibraryLeavesTheCrashHandlerToTheFirstStage)
{
    const QString folder = programFolder();
    const QRegularExpression handler(
        QStringLiteral("^[0-9a-f]+ [TtBbDd] (_ZN8platform23installCrashDumpHandler|pthread_create$)"));
    const auto held = [&handler](const QString& file) {
        // (The release build's first stage defines about 90 symbols.)
        const QStringList defined = definedSymbols(file);
        EXPECT_GT(defined.size(), 50) << "nm listed too little of " << file.toStdString();
        QStringList found;
        for (const QString& line : defined) {
            if (handler.match(line).hasMatch()) {
                found.append(line);
            }
        }
        return found;
    };
    const QStringList inLibrary = held(folder + QStringLiteral("/libkivo-launcher.so"));
    EXPECT_TRUE(inLibrary.isEmpty()) << "libkivo-launcher.so holds a crash handler of its own: "
                                     << inLibrary.join(QStringLiteral("; ")).toStdString();
    for (const QString& program : {folder + QStringLiteral("/kivo"), folder + QStringLiteral("/kivo-stream")}) {
        const QString found = held(program).join(u'\n');
        EXPECT_TRUE(found.contains(QLatin1String(" _ZN8platform23installCrashDumpHandler"))) << program.toStdString();
        EXPECT_TRUE(found.contains(QLatin1String(" pthread_create"))) << program.toStdString();
    }
}

}
