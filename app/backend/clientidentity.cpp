#include "backend/clientidentity.h"

#include "backend/opensslptr.h"
#include "backend/pem.h"
#include "platform/settingsfile.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

constexpr char kCertificate[] = "certificate";
constexpr char kKey[] = "key";
constexpr long kValiditySeconds = 630720000; // 7300 days
constexpr char kCommonName[] = "NVIDIA GameStream Client";
// Beside the settings file; not QSettings' own "<file>.lock", which it takes
// for each save.
constexpr char kLockSuffix[] = ".identity-lock";
// Making an identity takes about a second at most; a lock older than this
// belongs to a process that hangs.
constexpr int kStaleLockMs = 15000;
// How long a process waits for another to make the identity, looking again
// this often (QLockFile's own waits grow to seconds).
constexpr int kLockWaitMs = 20000;
constexpr int kLockPollMs = 100;

// Parses any private key layout OpenSSL reads and hands it to the TLS layer
// in the one layout OpenSSL writes (unencrypted PKCS#8 PEM).
QSslKey parsePrivateKey(const QByteArray& pem)
{
    OpenSslPtr<BIO> in = readOnlyBio(pem);
    OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return QSslKey();
    }
    OpenSslPtr<BIO> out = writableBio();
    if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        return QSslKey();
    }
    return QSslKey(bioContents(out.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
}

void restrictStore(const QSettings& settings)
{
    if (!platform::restrictSettingsFileToOwner(settings.fileName())) {
        qWarning().noquote() << "Unable to restrict access to the settings file" << settings.fileName();
    }
}

// Held while a process looks for the identity in `settings` and makes it
// when there is none, so that processes started together end with the one
// identity the first of them made. A lock left by a process that ended, or
// older than kStaleLockMs (its holder hangs), is taken over. Not taken
// within kLockWaitMs, or not at all (a folder where the lock file cannot be
// made), the process goes on without it, as a process alone would, and says
// so in the log.
class IdentityLock {
public:
    explicit IdentityLock(const QSettings& settings)
        : m_lock(settings.fileName() + QLatin1String(kLockSuffix))
    {
        m_lock.setStaleLockTime(kStaleLockMs);
        QDir().mkpath(QFileInfo(settings.fileName()).absolutePath());
        const QDeadlineTimer deadline(kLockWaitMs);
        bool locked = m_lock.tryLock(0);
        while (!locked && m_lock.error() == QLockFile::LockFailedError && !deadline.hasExpired()) {
            locked = m_lock.tryLock(kLockPollMs);
        }
        if (!locked) {
            qWarning().noquote() << QStringLiteral("Unable to lock %1 (QLockFile error %2); making the client "
                                                   "identity without the lock")
                                        .arg(m_lock.fileName())
                                        .arg(int(m_lock.error()));
        }
    }

private:
    QLockFile m_lock;
};

}

ClientIdentity& ClientIdentity::get()
{
    static ClientIdentity* instance = [] {
        QSettings settings;
        return new ClientIdentity(settings);
    }();
    return *instance;
}

ClientIdentity::ClientIdentity(QSettings& settings)
{
    if (loadStored(settings) != Stored::Usable) {
        // Another process may be making one right now: under the lock the
        // store is read again, and one is made only when it still holds none.
        const IdentityLock lock(settings);
        settings.sync();
        switch (loadStored(settings)) {
        case Stored::Usable:
            break;
        case Stored::Missing:
            qInfo() << "No existing credentials found";
            generateKeyAndCertificate(settings);
            break;
        case Stored::UnreadableCertificate:
            qWarning() << "Certificate is unreadable";
            generateKeyAndCertificate(settings);
            break;
        case Stored::UnreadableKey:
            qWarning() << "Private key is unreadable";
            generateKeyAndCertificate(settings);
            break;
        }
    }

    if (m_certificate.isNull()) {
        qFatal("Certificate is unreadable");
    }
    if (m_privateKey.isNull()) {
        qFatal("Private key is unreadable");
    }
}

ClientIdentity::Stored ClientIdentity::loadStored(QSettings& settings)
{
    m_pemCertificate = settings.value(QLatin1String(kCertificate)).toByteArray();
    m_pemPrivateKey = settings.value(QLatin1String(kKey)).toByteArray();
    if (m_pemCertificate.isEmpty() || m_pemPrivateKey.isEmpty()) {
        return Stored::Missing;
    }
    // The store holds the private key: keep it to its owner.
    restrictStore(settings);
    m_certificate = certificateFromPem(m_pemCertificate);
    if (m_certificate.isNull()) {
        return Stored::UnreadableCertificate;
    }
    m_privateKey = parsePrivateKey(m_pemPrivateKey);
    return m_privateKey.isNull() ? Stored::UnreadableKey : Stored::Usable;
}

QSslConfiguration ClientIdentity::tlsConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(m_certificate);
    config.setPrivateKey(m_privateKey);
    return config;
}

void ClientIdentity::generateKeyAndCertificate(QSettings& settings)
{
    OpenSslPtr<X509> cert(X509_new());
    OpenSslPtr<EVP_PKEY_CTX> keyContext(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!cert || !keyContext) {
        throw std::bad_alloc();
    }
    EVP_PKEY* rawKey = nullptr;
    if (EVP_PKEY_keygen_init(keyContext.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext.get(), 2048) <= 0
        || EVP_PKEY_keygen(keyContext.get(), &rawKey) <= 0) {
        throw std::bad_alloc();
    }
    OpenSslPtr<EVP_PKEY> key(rawKey);

    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
        || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
        throw std::bad_alloc();
    }
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) {
        throw std::bad_alloc();
    }

    OpenSslPtr<BIO> keyBio = writableBio();
    OpenSslPtr<BIO> certBio = writableBio();
    if (!PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
        || !PEM_write_bio_X509(certBio.get(), cert.get())) {
        throw std::bad_alloc();
    }
    m_pemPrivateKey = bioContents(keyBio.get());
    m_pemCertificate = bioContents(certBio.get());

    m_certificate = certificateFromPem(m_pemCertificate);
    m_privateKey = parsePrivateKey(m_pemPrivateKey);
    if (m_certificate.isNull()) {
        qFatal("Newly generated certificate is unreadable");
    }
    if (m_privateKey.isNull()) {
        qFatal("Newly generated private key is unreadable");
    }

    // The file exists with owner-only access before the key goes into it.
    restrictStore(settings);
    settings.setValue(QLatin1String(kCertificate), m_pemCertificate);
    settings.setValue(QLatin1String(kKey), m_pemPrivateKey);
    settings.sync();
    restrictStore(settings);
    qInfo() << "Wrote new identity credentials to settings";
}
