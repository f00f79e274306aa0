// The secret store against a real Secret Service: gnome-keyring's daemon on a
// private session bus, with a fresh login keyring in a temporary home. Also
// the in-memory stand-in the controller tests use.

#include "platform/secretstore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using platform::SecretStatus;

// Does nothing for a process that is not running; otherwise asks it to end and kills it when it
// has not ended within three seconds, then waits again so it is reaped before the next step.
void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// A private session bus with gnome-keyring's Secret Service on it.
class SecretServiceDesktop : public testing::Test {
protected:
    // Builds everything under the temporary home: a private dbus-daemon, a keyring daemon started
    // against that bus, and a wait until the daemon owns the Secret Service name; the store under
    // test only sees this bus afterwards.
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        // A session bus that starts no services by itself: a Secret Service
        // is there only while the test runs one.
        const QString config = m_home.filePath(QStringLiteral("bus.conf"));
        QFile configFile(config);
        ASSERT_TRUE(configFile.open(QIODevice::WriteOnly));
        // The bus listens on a socket in the temporary home, and its policy lets any client own
        // any name, which the keyring daemon needs to take the Secret Service name.
        configFile.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                             .arg(m_home.path())
                             .toUtf8());
        configFile.close();
        // With --nofork the daemon stays this QProcess's child so that stop can end it;
        // --print-address=1 writes the bus address to standard output, read below as the first
        // line.
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                    QStringLiteral("--print-address=1")});
        ASSERT_TRUE(m_bus.waitForStarted(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_bus.canReadLine(); }, 10000));
        m_address = QString::fromUtf8(m_bus.readLine().trimmed());
        ASSERT_FALSE(m_address.isEmpty());

        const QString runtime = m_home.filePath(QStringLiteral("run"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        // The runtime directory is made owner-only before the keyring daemon is pointed at it.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The keyring daemon gets the private bus and the temporary home and data directories, so
        // the user's own session and keyring files are not touched.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_keyring.setProcessEnvironment(env);
        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With --unlock the daemon reads the login keyring's password from its standard input, so
        // the password is written and the channel closed right after the start.
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                         QStringLiteral("--unlock")});
        ASSERT_TRUE(m_keyring.waitForStarted(5000));
        m_keyring.write("keyring-test-password");
        m_keyring.closeWriteChannel();

        // A separate named probe connection is used only to watch the bus for the service, and is
        // dropped again before the store connects.
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("secretstore-test-probe"));
        ASSERT_TRUE(bus.isConnected());
        const bool serving = QTest::qWaitFor(
            [&] { return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); },
            10000);
        QDBusConnection::disconnectFromBus(QStringLiteral("secretstore-test-probe"));
        ASSERT_TRUE(serving) << "gnome-keyring-daemon did not take org.freedesktop.secrets";
        // The store under test connects to the session bus named here.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    }

    // The keyring daemon is stopped before the bus it is registered on.
    void TearDown() override
    {
        stop(m_keyring);
        stop(m_bus);
    }

    // Holds the bus configuration and socket, the runtime directory and the keyring's files, all
    // removed with the fixture.
    QTemporaryDir m_home;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
};

// Runs one store through a missing read, two writes, a replacement, a removal and a read of the
// untouched key, then scans the keyring's files on disk.
TEST_F(SecretServiceDesktop, KeepsReplacesAndForgetsPasswords)
{
    std::unique_ptr<platform::SecretStore> store = platform::createSystemSecretStore();
    EXPECT_EQ(store->read(QStringLiteral("kivo-login/nobody")).status, SecretStatus::Missing);

    // A password with a non-ASCII character must come back unchanged.
    ASSERT_EQ(store->write(QStringLiteral("kivo-login/tester"), QStringLiteral("first pässword")), SecretStatus::Ok);
    ASSERT_EQ(store->write(QStringLiteral("kivo-login/other"), QStringLiteral("other")), SecretStatus::Ok);
    platform::SecretReadResult read = store->read(QStringLiteral("kivo-login/tester"));
    EXPECT_EQ(read.status, SecretStatus::Ok);
    EXPECT_EQ(read.secret, QStringLiteral("first pässword"));

    // Writing the same key again replaces its secret rather than adding a second one.
    ASSERT_EQ(store->write(QStringLiteral("kivo-login/tester"), QStringLiteral("second")), SecretStatus::Ok);
    EXPECT_EQ(store->read(QStringLiteral("kivo-login/tester")).secret, QStringLiteral("second"));

    EXPECT_EQ(store->remove(QStringLiteral("kivo-login/tester")), SecretStatus::Ok);
    read = store->read(QStringLiteral("kivo-login/tester"));
    EXPECT_EQ(read.status, SecretStatus::Missing);
    EXPECT_TRUE(read.secret.isEmpty());
    // The other key is untouched.
    EXPECT_EQ(store->read(QStringLiteral("kivo-login/other")).secret, QStringLiteral("other"));

    // The secret never reaches the keyring's files in clear.
    QDirIterator files(m_home.path(), QDir::Files, QDirIterator::Subdirectories);
    // Every file under the temporary home, the keyring's stored data included, is read in full and
    // must not hold the remaining secret's text.
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("other")) << file.fileName().toStdString();
    }
}

// Once the keyring daemon is gone, writes and reads through a store that worked before report
// Unavailable, and the failed read returns an empty secret.
TEST_F(SecretServiceDesktop, ServiceGoneIsUnavailable)
{
    std::unique_ptr<platform::SecretStore> store = platform::createSystemSecretStore();
    ASSERT_EQ(store->write(QStringLiteral("kivo-login/tester"), QStringLiteral("pw")), SecretStatus::Ok);
    stop(m_keyring);
    EXPECT_EQ(store->write(QStringLiteral("kivo-login/tester"), QStringLiteral("pw2")), SecretStatus::Unavailable);
    const platform::SecretReadResult read = store->read(QStringLiteral("kivo-login/tester"));
    EXPECT_EQ(read.status, SecretStatus::Unavailable);
    EXPECT_TRUE(read.secret.isEmpty());
}

TEST(MemorySecretStore, AnswersLikeTheSystemStoreAndCanBeSwitchedOff)
{
    platform::MemorySecretStore store;
    EXPECT_EQ(store.read(QStringLiteral("a")).status, SecretStatus::Missing);
    EXPECT_EQ(store.write(QStringLiteral("a"), QStringLiteral("1")), SecretStatus::Ok);
    EXPECT_EQ(store.read(QStringLiteral("a")).secret, QStringLiteral("1"));
    // Switching availability off makes reads and writes answer Unavailable; switching it back on
    // finds "a" still stored, so the first remove succeeds and the second reports Missing.
    store.setAvailable(false);
    EXPECT_EQ(store.read(QStringLiteral("a")).status, SecretStatus::Unavailable);
    EXPECT_EQ(store.write(QStringLiteral("b"), QStringLiteral("2")), SecretStatus::Unavailable);
    store.setAvailable(true);
    EXPECT_EQ(store.remove(QStringLiteral("a")), SecretStatus::Ok);
    EXPECT_EQ(store.remove(QStringLiteral("a")), SecretStatus::Missing);
    // A size of zero also shows that the write of "b" made while unavailable stored nothing.
    EXPECT_EQ(store.size(), 0);
}

}

int main(int argc, char** argv)
{
    // The fixtures use Qt's D-Bus connections and QTest::qWaitFor, so one application object is
    // created here before any test runs.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
