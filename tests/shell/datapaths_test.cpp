/*
 * Checks where DataPaths puts logs and caches and in which order it looks up data files, in
 * portable and installed mode, plus the platform helpers that create a private per-user temporary
 * directory. DataPathsTest's SetUp points the current directory, TMPDIR and the XDG cache and data
 * variables into one QTemporaryDir and sets organisation and application names, so each
 * DataPaths::initialize call resolves inside it. Every test calls initialize first and only then
 * queries, stores or removes files. Portable mode prefers files below the current directory;
 * installed mode ignores the working directory and prefers its cache over the compiled-in
 * resources.
 */
#include "platform/privatefiles.h"
#include "shell/datapaths.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs each case in a fresh current directory, temporary directory and cache
// home, so nothing of the real user's is read or written.
class DataPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a valid temporary root every path below would point somewhere undefined, so the
        // test stops here.
        ASSERT_TRUE(m_root.isValid());
        m_previousDir = QDir::currentPath();
        QDir(m_root.path()).mkpath(QStringLiteral("cwd"));
        // Only cwd and tmp are created; the XDG directories are given as paths and left uncreated.
        QDir(m_root.path()).mkpath(QStringLiteral("tmp"));
        QDir::setCurrent(m_root.filePath(QStringLiteral("cwd")));
        qputenv("TMPDIR", QFile::encodeName(m_root.filePath(QStringLiteral("tmp"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_root.filePath(QStringLiteral("cache-home"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.filePath(QStringLiteral("data-home"))));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_root.filePath(QStringLiteral("data-dirs"))));
        // These names give the installed cache path its Org/App suffix.
        QCoreApplication::setOrganizationName(QStringLiteral("Org"));
        QCoreApplication::setApplicationName(QStringLiteral("App"));
    }

    // Only the current directory is restored; the environment variables and application names stay
    // set after the test.
    void TearDown() override { QDir::setCurrent(m_previousDir); }

    void writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        // ASSERT inside a void helper returns from the helper only; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QString cwd() const { return m_root.filePath(QStringLiteral("cwd")); }

    QTemporaryDir m_root;
    QString m_previousDir;
};

TEST_F(DataPathsTest, PortableModeKeepsEverythingInTheCurrentDirectory)
{
    // true selects portable mode.
    DataPaths::initialize(true);
    EXPECT_EQ(DataPaths::logDirectory(), cwd());
    EXPECT_EQ(DataPaths::cacheDirectory(), cwd() + QStringLiteral("/cache"));
    EXPECT_EQ(DataPaths::artworkCacheDirectory(), cwd() + QStringLiteral("/boxart"));

    // A downloaded database goes below the current directory and wins next time.
    DataPaths::storeCacheFile(QStringLiteral("gamecontrollerdb.txt"), "downloaded");
    EXPECT_TRUE(QFile::exists(cwd() + QStringLiteral("/cache/gamecontrollerdb.txt")));
    writeFile(cwd() + QStringLiteral("/gamecontrollerdb.txt"), "beside");
    // The downloaded copy under cache wins over the file beside the program.
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("gamecontrollerdb.txt")), QByteArray("downloaded"));
    // "downloaded" is 10 bytes.
    EXPECT_EQ(DataPaths::statCacheFile(QStringLiteral("gamecontrollerdb.txt")).size(), 10);

    DataPaths::removeCacheFile(QStringLiteral("gamecontrollerdb.txt"));
    // Removing an absent cache file is allowed and changes nothing.
    DataPaths::removeCacheFile(QStringLiteral("gamecontrollerdb.txt")); // absent: nothing happens
    EXPECT_FALSE(DataPaths::statCacheFile(QStringLiteral("gamecontrollerdb.txt")).exists());
    // With the cache copy gone, lookup falls back to the file in the current directory.
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("gamecontrollerdb.txt")), QByteArray("beside"));

    // A copy in the current directory overrides the compiled-in one in portable mode.
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("probe.txt")), QByteArray("resource copy\n"));
    writeFile(cwd() + QStringLiteral("/probe.txt"), "override");
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("probe.txt")), QByteArray("override"));
}

TEST_F(DataPathsTest, InstalledModeIgnoresFilesPlantedInTheWorkingDirectory)
{
    DataPaths::initialize(false);
    // A file planted in the current directory is not looked at in installed mode.
    writeFile(cwd() + QStringLiteral("/probe.txt"), "planted");
    EXPECT_EQ(DataPaths::locateDataFile(QStringLiteral("probe.txt")), QStringLiteral(":/data/probe.txt"));
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("probe.txt")), QByteArray("resource copy\n"));

    // Found nowhere on disk or in the resources: the resource path, empty content.
    EXPECT_EQ(DataPaths::locateDataFile(QStringLiteral("missing.bin")), QStringLiteral(":/data/missing.bin"));
    // A missing file gives the resource path from locateDataFile and empty content from
    // loadDataFile.
    EXPECT_TRUE(DataPaths::loadDataFile(QStringLiteral("missing.bin")).isEmpty());

    // The platform's cache location, specific to organisation and application.
    EXPECT_EQ(DataPaths::cacheDirectory(), m_root.filePath(QStringLiteral("cache-home/Org/App")));
    EXPECT_EQ(DataPaths::artworkCacheDirectory(), m_root.filePath(QStringLiteral("cache-home/Org/App/boxart")));
    // A cached copy overrides the compiled-in resource in installed mode too.
    DataPaths::storeCacheFile(QStringLiteral("probe.txt"), "cached");
    EXPECT_EQ(DataPaths::loadDataFile(QStringLiteral("probe.txt")), QByteArray("cached"));
}

TEST_F(DataPathsTest, InstalledModeLogsGoToAPrivatePerUserDirectory)
{
    DataPaths::initialize(false);
    // Installed-mode logs go to TMPDIR/kivo- followed by the user name.
    const QString expected = m_root.filePath(QStringLiteral("tmp/kivo-")) + platform::currentUserName();
    EXPECT_EQ(DataPaths::logDirectory(), expected);
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(expected).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask also takes in the setuid, setgid and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The directory must belong to the effective user running the test.
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(DataPathsTest, PrivateDirectoryRefusesLinksAndTightensItsOwnMode)
{
    const QString tmp = m_root.filePath(QStringLiteral("tmp"));
    const QString name = tmp + QStringLiteral("/kivo-") + platform::currentUserName();

    // Somebody planted a link under our name: it is not used.
    QDir(m_root.path()).mkpath(QStringLiteral("attacker"));
    // A symbolic link pointing to another directory takes the per-user name.
    ASSERT_EQ(symlink(QFile::encodeName(m_root.filePath(QStringLiteral("attacker"))).constData(),
                      QFile::encodeName(name).constData()),
              0);
    EXPECT_FALSE(platform::ensurePrivateDirectory(name));
    // userTempDirectory then falls back to a different directory whose name adds a '-' suffix,
    // which must itself be a real directory with mode 0700.
    const QString fallback = platform::userTempDirectory();
    ASSERT_FALSE(fallback.isEmpty());
    EXPECT_NE(fallback, name);
    EXPECT_TRUE(fallback.startsWith(name + u'-'));
    struct stat st {};
    ASSERT_EQ(lstat(QFile::encodeName(fallback).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Our own directory left too open is closed again.
    ASSERT_EQ(unlink(QFile::encodeName(name).constData()), 0);
    ASSERT_EQ(mkdir(QFile::encodeName(name).constData(), 0755), 0);
    // chmod repeats the mode because mkdir's is reduced by the umask, so the directory really is
    // 0755.
    ASSERT_EQ(chmod(QFile::encodeName(name).constData(), 0755), 0);
    // The user's own directory under the name is reused, and the call tightens its mode to 0700.
    EXPECT_EQ(platform::userTempDirectory(), name);
    ASSERT_EQ(lstat(QFile::encodeName(name).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A regular file under the name is not a directory.
    const QString file = tmp + QStringLiteral("/plain");
    writeFile(file, "x");
    // A regular file under the name is refused like the link.
    EXPECT_FALSE(platform::ensurePrivateDirectory(file));
}

}
