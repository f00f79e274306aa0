#pragma once

#include "backend/nvhttp.h"
#include "backend/opensslptr.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QString>

class NvComputer;

// One PIN pairing exchange with a host, run synchronously on the calling
// thread. Both sides prove they know the PIN without sending it; on success
// the host trusts this client's certificate and this client pins the host's.
class PairingHandshake {
public:
    enum class Outcome {
        Success = 0,
        BadPin = 1,   // the host's answer does not match the PIN
        Failure = 2,  // any other refusal or failed check
        HostBusy = 3, // another pairing is in progress on the host
    };

    // Throws std::runtime_error when the client identity cannot be read.
    explicit PairingHandshake(NvComputer* computer);
    virtual ~PairingHandshake();

    // `appVersion` is the host's version text, which chooses the hash. On
    // success `serverCert` holds the host's certificate, which is also kept
    // for the host's uuid in the settings store; otherwise both are
    // unchanged.
    // The HTTP client's exceptions pass through.
    Outcome pair(const QString& appVersion, const QString& pin, QSslCertificate& serverCert);

    static QByteArray randomNonce(int length);
    // AES-128-ECB without padding; the output has the input's length.
    static QByteArray encrypt(const QByteArray& plaintext, const QByteArray& key);
    static QByteArray decrypt(const QByteArray& ciphertext, const QByteArray& key);

protected:
    // Sends one request to the host and returns the reply's text; the HTTP
    // client's exceptions pass through.
    virtual QString exchange(const QUrl& baseUrl, const QString& command, const QString& arguments, int timeoutMs);

private:
    QString sendPairRequest(const QUrl& baseUrl, int timeoutMs, const QString& arguments);
    // Tells the host to drop the half-finished pairing; the pinned
    // certificate stays.
    void sendUnpair();
    // Logs `reason` as critical, unpairs and returns `outcome`.
    Outcome abandon(const QString& reason, Outcome outcome = Outcome::Failure);
    QByteArray signMessage(const QByteArray& message);

    NvHTTP m_http;
    QString m_hostUuid;
    OpenSslPtr<X509> m_cert;
    OpenSslPtr<EVP_PKEY> m_privateKey;
};
