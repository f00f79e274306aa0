#include "backend/clientidentity.h"

#include "backend/opensslptr.h"
#include "backend/pem.h"
#include "platform/settingsfile.h"

#include <QDebug>
#include <QSettings>

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

constexpr char kCertificate[] = "certificate";
constexpr char kKey[] = "key";
constexpr long kValiditySeconds = 630720000; // 7300 days
constexpr char kCommonName[] = "NVIDIA GameStream Client";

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
    m_pemCertificate = settings.value(QLatin1String(kCertificate)).toByteArray();
    m_pemPrivateKey = settings.value(QLatin1String(kKey)).toByteArray();

    if (m_pemCertificate.isEmpty() || m_pemPrivateKey.isEmpty()) {
        qInfo() << "No existing credentials found";
        generateKeyAndCertificate(settings);
    }
    else {
        // The store holds the private key: keep it to its owner.
        restrictStore(settings);
        m_certificate = certificateFromPem(m_pemCertificate);
        if (m_certificate.isNull()) {
            qWarning() << "Certificate is unreadable";
            generateKeyAndCertificate(settings);
        }
        else {
            m_privateKey = parsePrivateKey(m_pemPrivateKey);
            if (m_privateKey.isNull()) {
                qWarning() << "Private key is unreadable";
                generateKeyAndCertificate(settings);
            }
        }
    }

    if (m_certificate.isNull()) {
        qFatal("Certificate is unreadable");
    }
    if (m_privateKey.isNull()) {
        qFatal("Private key is unreadable");
    }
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
