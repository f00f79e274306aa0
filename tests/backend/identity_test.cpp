// The client identity: what gets generated (checked with the openssl
// command), when it is reused or regenerated, and how it is stored.

#include "backend/clientidentity.h"
#include "logcapture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

// Runs the openssl command; its standard output, or a failure.
::testing::AssertionResult runOpenSsl(const QStringList& arguments, QString* output = nullptr,
                                      const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000)) {
        return ::testing::AssertionFailure() << "openssl did not start";
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        return ::testing::AssertionFailure() << "openssl did not finish";
    }
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    if (output) {
        *output = out;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return ::testing::AssertionFailure() << "openssl " << arguments.join(u' ').toStdString() << " failed: "
                                             << process.readAllStandardError().toStdString();
    }
    return ::testing::AssertionSuccess();
}

class IdentityTest : public ::testing::Test {
protected:
    QSettings store() const { return QSettings(path(), QSettings::IniFormat); }
    QString path() const { return m_dir.filePath(QStringLiteral("settings.ini")); }
    QString write(const QString& name, const QByteArray& data) const
    {
        const QString file = m_dir.filePath(name);
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return file;
    }
    int mode() const
    {
        struct stat st {};
        return stat(QFile::encodeName(path()).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }

    QTemporaryDir m_dir;
};

}

TEST_F(IdentityTest, GeneratedCertificateAndKeyPassOpenSslChecks)
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QSettings settings = store();
    const ClientIdentity identity(settings);
    const QString cert = write(QStringLiteral("cert.pem"), identity.pemCertificate());
    const QString key = write(QStringLiteral("key.pem"), identity.pemPrivateKey());

    QString text;
    ASSERT_TRUE(runOpenSsl({"x509", "-in", cert, "-noout", "-text"}, &text));
    EXPECT_TRUE(text.contains(QStringLiteral("Version: 3 (0x2)")));
    EXPECT_TRUE(text.contains(QStringLiteral("Serial Number: 0 (0x0)")));
    EXPECT_TRUE(text.contains(QStringLiteral("Signature Algorithm: sha256WithRSAEncryption")));
    EXPECT_TRUE(text.contains(QStringLiteral("Public-Key: (2048 bit)")));
    EXPECT_TRUE(text.contains(QStringLiteral("Exponent: 65537")));
    EXPECT_FALSE(text.contains(QStringLiteral("X509v3 extensions")));

    QString names;
    ASSERT_TRUE(runOpenSsl({"x509", "-in", cert, "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"}, &names));
    EXPECT_EQ(names, QStringLiteral("subject=CN=NVIDIA GameStream Client\nissuer=CN=NVIDIA GameStream Client\n"));

    // The signature is the key's own: the certificate verifies against itself.
    QString verified;
    ASSERT_TRUE(runOpenSsl({"verify", "-CAfile", cert, "-partial_chain", cert}, &verified));
    EXPECT_EQ(verified.trimmed(), cert + QStringLiteral(": OK"));

    // 7300 days of validity from the moment of generation.
    const QSslCertificate parsed = identity.qtCertificate();
    EXPECT_GE(parsed.effectiveDate(), before);
    EXPECT_LE(parsed.effectiveDate(), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(parsed.effectiveDate().secsTo(parsed.expiryDate()), 630720000);

    // An unencrypted PKCS#8 key that belongs to the certificate.
    EXPECT_TRUE(identity.pemPrivateKey().startsWith("-----BEGIN PRIVATE KEY-----"));
    ASSERT_TRUE(runOpenSsl({"pkey", "-in", key, "-check", "-noout", "-passin", "pass:"}));
    QString keyPublic;
    QString certPublic;
    ASSERT_TRUE(runOpenSsl({"pkey", "-in", key, "-pubout"}, &keyPublic));
    ASSERT_TRUE(runOpenSsl({"x509", "-in", cert, "-noout", "-pubkey"}, &certPublic));
    EXPECT_EQ(keyPublic, certPublic);

    const QSslConfiguration tls = identity.tlsConfiguration();
    EXPECT_EQ(tls.localCertificate(), parsed);
    EXPECT_EQ(tls.privateKey(), identity.qtPrivateKey());
    EXPECT_FALSE(identity.qtPrivateKey().isNull());
}

TEST_F(IdentityTest, CreatedOnceAndReused)
{
    QByteArray firstCert;
    QByteArray firstKey;
    {
        backendtest::LogCapture log;
        QSettings settings = store();
        const ClientIdentity identity(settings);
        firstCert = identity.pemCertificate();
        firstKey = identity.pemPrivateKey();
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("No existing credentials found")), 1);
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Wrote new identity credentials to settings")), 1);
    }
    for (int run = 0; run < 2; run++) {
        backendtest::LogCapture log;
        QSettings settings = store();
        const ClientIdentity identity(settings);
        EXPECT_EQ(identity.pemCertificate(), firstCert);
        EXPECT_EQ(identity.pemPrivateKey(), firstKey);
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    }
}

TEST_F(IdentityTest, IncompleteOrUnreadableStoresAreRegenerated)
{
    QByteArray goodCert;
    QByteArray goodKey;
    {
        QTemporaryDir other;
        QSettings settings(other.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        const ClientIdentity identity(settings);
        goodCert = identity.pemCertificate();
        goodKey = identity.pemPrivateKey();
    }
    const struct {
        const char* what;
        QByteArray cert; // empty: not stored
        QByteArray key;
        const char* warning;
    } cases[] = {
        {"only a key", QByteArray(), goodKey, "No existing credentials found"},
        {"only a certificate", goodCert, QByteArray(), "No existing credentials found"},
        {"an unreadable certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", goodKey,
         "Certificate is unreadable"},
        {"an unreadable key", goodCert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "Private key is unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QSettings settings = store();
            settings.clear();
            if (!c.cert.isEmpty()) {
                settings.setValue(QStringLiteral("certificate"), c.cert);
            }
            if (!c.key.isEmpty()) {
                settings.setValue(QStringLiteral("key"), c.key);
            }
        }
        backendtest::LogCapture log;
        QSettings settings = store();
        const ClientIdentity identity(settings);
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.warning)));
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Wrote new identity credentials to settings")), 1);
        // A new pair, stored whole, and every accessor describes it.
        EXPECT_NE(identity.pemCertificate(), goodCert);
        EXPECT_NE(identity.pemPrivateKey(), goodKey);
        EXPECT_EQ(settings.value(QStringLiteral("certificate")).toByteArray(), identity.pemCertificate());
        EXPECT_EQ(settings.value(QStringLiteral("key")).toByteArray(), identity.pemPrivateKey());
        EXPECT_EQ(identity.qtCertificate(), QSslCertificate(identity.pemCertificate(), QSsl::Pem));
        EXPECT_EQ(identity.tlsConfiguration().localCertificate(), identity.qtCertificate());
    }
}

TEST_F(IdentityTest, TraditionalRsaKeyIsAccepted)
{
    QString rsaKey;
    ASSERT_TRUE(runOpenSsl({"genrsa", "-traditional", "2048"}, &rsaKey));
    ASSERT_TRUE(rsaKey.startsWith(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----")));
    const QString keyFile = write(QStringLiteral("rsa.pem"), rsaKey.toLatin1());
    QString cert;
    ASSERT_TRUE(runOpenSsl({"req", "-x509", "-key", keyFile, "-subj", "/CN=NVIDIA GameStream Client", "-days", "1"},
                           &cert));
    {
        QSettings settings = store();
        settings.setValue(QStringLiteral("certificate"), cert.toLatin1());
        settings.setValue(QStringLiteral("key"), rsaKey.toLatin1());
    }
    backendtest::LogCapture log;
    QSettings settings = store();
    const ClientIdentity identity(settings);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(identity.pemPrivateKey(), rsaKey.toLatin1());
    EXPECT_FALSE(identity.qtPrivateKey().isNull());
    EXPECT_EQ(identity.qtPrivateKey().algorithm(), QSsl::Rsa);
    EXPECT_EQ(identity.qtPrivateKey().length(), 2048);
}

TEST_F(IdentityTest, SettingsFileWithTheKeyIsOwnerOnly)
{
    // A store that exists already, readable by everyone, with other settings.
    {
        QSettings settings = store();
        settings.setValue(QStringLiteral("width"), 1920);
    }
    ASSERT_TRUE(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                  | QFile::ReadOther));
    ASSERT_EQ(mode(), 0644);

    backendtest::LogCapture log;
    QByteArray key;
    {
        QSettings settings = store();
        const ClientIdentity identity(settings);
        key = identity.pemPrivateKey();
    }
    EXPECT_EQ(mode(), 0600);
    EXPECT_EQ(store().value(QStringLiteral("width")).toInt(), 1920);

    // A store that already holds a key is tightened when it is loaded.
    ASSERT_TRUE(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    {
        QSettings settings = store();
        const ClientIdentity identity(settings);
        EXPECT_EQ(identity.pemPrivateKey(), key);
    }
    EXPECT_EQ(mode(), 0600);

    // Nothing of the key reaches the log.
    const QByteArray keyBody = key.split('\n').value(1);
    ASSERT_FALSE(keyBody.isEmpty());
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("PRIVATE KEY"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromLatin1(keyBody))) << line.toStdString();
    }
}

// A process that ended while it made the identity left its lock beside the
// store: the next one takes the lock over, makes the identity and releases
// the lock, and does not go on without it.
TEST_F(IdentityTest, ALockLeftByAProcessThatEndedIsTakenOver)
{
    const QString lockPath = path() + QStringLiteral(".identity-lock");
    // A lock file as QLockFile writes it, naming a process that has ended.
    QByteArray contents;
    {
        QLockFile held(lockPath);
        ASSERT_TRUE(held.tryLock(0));
        QFile file(lockPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        contents = file.readAll();
    }
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted(10000));
    const qint64 endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(10000));
    ASSERT_GT(contents.indexOf('\n'), 0);
    write(QFileInfo(lockPath).fileName(), QByteArray::number(endedPid) + contents.mid(contents.indexOf('\n')));
    ASSERT_TRUE(QFile::exists(lockPath));

    backendtest::LogCapture log;
    QSettings settings = store();
    const ClientIdentity identity(settings);
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Wrote new identity credentials to settings")), 1);
    EXPECT_EQ(store().value(QStringLiteral("certificate")).toByteArray(), identity.pemCertificate());
    EXPECT_FALSE(log.contains(QStringLiteral("Unable to lock"))) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(lockPath)) << "the lock was not taken over and released";
}

// Processes that start together on a store without an identity (the
// launcher and a command-line action, say) end with one: each reports the
// certificate the first of them made, and the store holds it. Several
// rounds, each on a new store.
TEST(ProcessIdentityTest, ProcessesStartedTogetherOnANewStoreShareOneIdentity)
{
    constexpr int kProcesses = 6;
    constexpr int kRounds = 3;
    constexpr int kWaitMs = 60000;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        std::vector<std::unique_ptr<QProcess>> children;
        for (int i = 0; i < kProcesses; ++i) {
            auto child = std::make_unique<QProcess>();
            child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child->start(QStringLiteral(KIVO_IDENTITY_CHILD), {folder.path()});
            ASSERT_TRUE(child->waitForStarted(kWaitMs)) << child->errorString().toStdString();
            children.push_back(std::move(child));
        }
        // All of them up and waiting, then all at once.
        for (const auto& child : children) {
            while (!child->canReadLine() && child->waitForReadyRead(kWaitMs)) {
            }
            ASSERT_EQ(child->readLine().trimmed(), QByteArray("ready"));
        }
        for (const auto& child : children) {
            child->write("go\n");
            ASSERT_TRUE(child->waitForBytesWritten(kWaitMs));
        }
        QStringList certificates;
        QString storeFile;
        for (const auto& child : children) {
            ASSERT_TRUE(child->waitForFinished(kWaitMs));
            ASSERT_EQ(child->exitCode(), 0);
            const QStringList lines = QString::fromUtf8(child->readAllStandardOutput()).split(u'\n');
            ASSERT_GE(lines.size(), 2);
            certificates << lines[0];
            storeFile = lines[1];
        }
        certificates.removeDuplicates();
        EXPECT_EQ(certificates.size(), 1) << "the processes made " << certificates.size()
                                          << " identities: " << certificates.join(u' ').toStdString();
        const QSettings stored(storeFile, QSettings::IniFormat);
        const QSslCertificate storedCertificate(stored.value(QStringLiteral("certificate")).toByteArray(), QSsl::Pem);
        EXPECT_EQ(storedCertificate.digest(QCryptographicHash::Sha256).toHex().toStdString(),
                  certificates.first().toStdString())
            << "the store holds another certificate than the processes use";
    }
}

TEST(ProcessIdentityTest, TheDefaultStoreHoldsOneIdentityOwnerOnly)
{
    ClientIdentity& identity = ClientIdentity::get();
    EXPECT_EQ(&identity, &ClientIdentity::get());
    const QSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("key")).toByteArray(), identity.pemPrivateKey());
    EXPECT_TRUE(settings.fileName().startsWith(qEnvironmentVariable("KIVO_TEST_SETTINGS_DIR")));
    EXPECT_EQ(QFileInfo(settings.fileName()).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                                                  | QFile::WriteUser);
}
