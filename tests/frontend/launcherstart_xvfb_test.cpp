// The real launcher started as users start it, on a private Xvfb server
// against the fake rental service: with a standard handle closed
// (`kivo 2>&-`, `kivo <&-`), and from a copy of its program folder with the
// build folder out of reach. Each time its window takes clicks (the sign-in
// button opens the sign-in sheet) and a close request, confirmed, ends it.

#include "frontend/launcherxvfbfixture.h"
#include "support/programcopy.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace launcherxvfb;

class LauncherStartXvfb : public LauncherXvfbTest {
protected:
    // Clicks the sign-in button and sees the sign-in sheet; then a close
    // request of the window manager asks whether to quit, and Return ends
    // the launcher with exit code 0.
    void signInSheetThenClose()
    {
        ASSERT_TRUE(clickControl(kSignInButton));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 20000))
            << "the sign-in sheet did not open";
        shot("start-sign-in-sheet");
        ASSERT_TRUE(key(QStringLiteral("Escape")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 10000))
            << "the sign-in sheet did not close";
        ASSERT_TRUE(m_x->sendCloseRequest(m_window.id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000))
            << "no quit confirmation";
        ASSERT_TRUE(key(QStringLiteral("Return")));
        ASSERT_TRUE(m_launcher.waitForFinished(30000));
        EXPECT_EQ(m_launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_launcher.exitCode(), 0) << whatTheLauncherSaid();
    }

    // The end of the launcher's output and of its log files.
    std::string whatTheLauncherSaid() const
    {
        QByteArray said = contentOf(QDir(m_workDir).filePath(QStringLiteral("launcher-output.log"))).right(4000);
        for (const QString& log : logFiles()) {
            said += "\n" + QFile::encodeName(log) + ":\n" + contentOf(log).right(4000);
        }
        return said.toStdString();
    }

    // What the launcher's descriptor `fd` refers to ("/dev/null", "socket:[N]").
    QString descriptor(int fd) const
    {
        return QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(m_launcher.processId()).arg(fd));
    }

    // The log files below the launcher's temporary folder.
    QStringList logFiles() const
    {
        QStringList files;
        QDirIterator it(m_tmpDir, {QStringLiteral("KiVo-*.log")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    }

    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// A line every launcher run logs once its set-up is done.
constexpr char kLaunchersLine[] = "Running with SDL";

// A standard handle closed as the launcher starts: the closed descriptor
// holds the null device, not the display connection that would otherwise
// have taken its number, and the log goes where it should: to a private file
// without standard error, else to standard error.
struct ClosedHandle {
    const char* name;
    const char* redirection;
    int descriptor;
    bool logsToFile;
};

void PrintTo(const ClosedHandle& closed, std::ostream* os)
{
    *os << closed.name;
}

class LauncherClosedHandleXvfb : public LauncherStartXvfb, public ::testing::WithParamInterface<ClosedHandle> {};

TEST_P(LauncherClosedHandleXvfb, RunsAndLogsWhereItShould)
{
    const ClosedHandle& closed = GetParam();
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("/bin/sh"),
                                         {QStringLiteral("-c"),
                                          QStringLiteral("exec \"$0\" ") + QLatin1String(closed.redirection),
                                          QStringLiteral(KIVO_EXECUTABLE)}));
    EXPECT_EQ(descriptor(closed.descriptor), QStringLiteral("/dev/null"));
    ASSERT_NO_FATAL_FAILURE(signInSheetThenClose());
    const QStringList logs = logFiles();
    const QByteArray output = contentOf(QDir(m_workDir).filePath(QStringLiteral("launcher-output.log")));
    if (!closed.logsToFile) {
        EXPECT_TRUE(logs.isEmpty()) << logs.join(u' ').toStdString();
        EXPECT_TRUE(output.contains(kLaunchersLine)) << output.right(2000).toStdString();
        return;
    }
    ASSERT_EQ(logs.size(), 1) << logs.join(u' ').toStdString();
    EXPECT_EQ(QFileInfo(logs[0]).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    EXPECT_TRUE(contentOf(logs[0]).contains(kLaunchersLine)) << contentOf(logs[0]).left(2000).toStdString();
    EXPECT_FALSE(output.contains(kLaunchersLine));
}

INSTANTIATE_TEST_SUITE_P(ClosedHandles, LauncherClosedHandleXvfb,
                         ::testing::Values(ClosedHandle {"StandardError", "2>&-", 2, true},
                                           ClosedHandle {"StandardInput", "<&-", 0, false}),
                         [](const ::testing::TestParamInfo<ClosedHandle>& info) { return info.param.name; });

// A copy of the program folder runs the launcher with the build folder out
// of reach: the programs find the libraries beside them.
TEST_F(LauncherStartXvfb, ACopyOfTheProgramFolderRunsWithoutTheBuildFolder)
{
    if (!programcopy::canHideFolders()) {
        GTEST_SKIP() << "this machine gives a process no mount namespace of its own (unshare)";
    }
    const QString copy = QDir(m_root.path()).filePath(QStringLiteral("programs"));
    ASSERT_FALSE(copy.startsWith(QStringLiteral(KIVO_BUILD_DIR "/"))) << "the copy would be hidden too";
    ASSERT_TRUE(programcopy::copyProgramFolder(QFileInfo(QStringLiteral(KIVO_EXECUTABLE)).absolutePath(), copy));
    ASSERT_NO_FATAL_FAILURE(startProgram(
        QLatin1String(programcopy::kUnshare),
        programcopy::withFolderHidden(QStringLiteral(KIVO_BUILD_DIR), copy + QStringLiteral("/kivo"), {})));
    ASSERT_NO_FATAL_FAILURE(signInSheetThenClose());
}

}
