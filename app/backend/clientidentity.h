#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

class QSettings;

// This client's identity towards GameStream hosts: an RSA-2048 key and a
// self-signed certificate, kept in the settings store under "certificate"
// and "key". Loaded, or generated and stored when missing or unreadable, when
// the identity is built; never changed afterwards, so the accessors are safe
// for concurrent readers. Processes that start together on a store without
// one end with the same identity: it is made under a lock file beside the
// settings file, after the store was read again under that lock.
class ClientIdentity {
public:
    // The process's identity, built from the default settings store on the
    // first call. Start-up calls it on the main thread before any host
    // request.
    static ClientIdentity& get();

    // Loads the identity from `settings`, or generates and stores a new one.
    // Waits up to 20 s for another process that holds the lock; then goes on
    // without it (logged).
    explicit ClientIdentity(QSettings& settings);

    QByteArray pemCertificate() const { return m_pemCertificate; }
    QByteArray pemPrivateKey() const { return m_pemPrivateKey; }
    QSslCertificate qtCertificate() const { return m_certificate; }
    QSslKey qtPrivateKey() const { return m_privateKey; }
    // The default TLS configuration with this certificate and key.
    QSslConfiguration tlsConfiguration() const;

private:
    enum class Stored { Usable, Missing, UnreadableCertificate, UnreadableKey };
    // Reads the stored identity into the members.
    Stored loadStored(QSettings& settings);
    void generateKeyAndCertificate(QSettings& settings);
    void parseCachedForms();

    QByteArray m_pemPrivateKey;
    QByteArray m_pemCertificate;
    QSslCertificate m_certificate;
    QSslKey m_privateKey;
};
