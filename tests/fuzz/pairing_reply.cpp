// The fields of the host's pairing replies, read as the pairing handshake
// reads them: the status, "paired", the hex fields, and the host certificate
// of the first stage (PEM, read by OpenSSL and by Qt).

#include "backend/nvhttp.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        NvHTTP::throwOnErrorStatus(xml);
    } catch (const GfeHttpResponseException&) {
        return 0;
    }
    (void)NvHTTP::xmlElementText(xml, QStringLiteral("paired"));
    (void)NvHTTP::xmlElementHexBytes(xml, QStringLiteral("challengeresponse"));
    (void)NvHTTP::xmlElementHexBytes(xml, QStringLiteral("pairingsecret"));
    const QByteArray pem = NvHTTP::xmlElementHexBytes(xml, QStringLiteral("plaincert"));
    if (!pem.isEmpty()) {
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        if (bio != nullptr) {
            X509_free(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
            BIO_free(bio);
        }
        (void)QSslCertificate::fromData(pem, QSsl::Pem);
    }
    return 0;
}
