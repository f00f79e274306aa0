// The PIN pairing exchange as a whole: the input is split into the host's
// successive replies (server certificate, challenge response, pairing
// secret, client pairing secret, pair challenge), which the real handshake
// reads in turn in place of the host's HTTP answers.
//
// Input: one byte choosing the host's version (bit 0: generation 7, which
// hashes with SHA-256; else generation 5 with SHA-1), then the replies,
// separated by zero bytes. A reply past the last one is empty. So that a
// valid sequence reaches the end, the host's side knows the PIN and a key of
// its own, and replaces these markers of a reply by what a real host would
// send there, worked out from the client's requests:
//   {cert}               the hex of the host's certificate (PEM)
//   {challengeresponse}  the hex of the encrypted answer to the client's
//                        challenge and the host's own challenge
//   {pairingsecret}      the hex of the host's secret and its signature

#include "backend/clientidentity.h"
#include "backend/nvhttp.h"
#include "backend/nvcomputer.h"
#include "backend/pairinghandshake.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace {

const QString kPin = QStringLiteral("4831");

// The host's key and certificate, made once.
EVP_PKEY* hostKey = nullptr;
X509* hostCert = nullptr;
QByteArray hostCertPem;

const QByteArray kServerSecret(16, '\x5c');
const QByteArray kServerChallenge(16, '\x3a');

QByteArray digest(const QByteArray& data, bool sha256)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), out, &length, sha256 ? EVP_sha256() : EVP_sha1(),
                   nullptr)
        != 1) {
        abort();
    }
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// AES-128-ECB over whole blocks, no padding.
QByteArray aes(const QByteArray& input, const QByteArray& key, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray output(input.size() + 16, '\0');
    int written = 0;
    const int whole = int(input.size() / 16 * 16);
    if (context == nullptr
        || EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr,
                             reinterpret_cast<const unsigned char*>(key.constData()), nullptr, encrypt ? 1 : 0)
               != 1
        || EVP_CIPHER_CTX_set_padding(context, 0) != 1
        || EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(output.data()), &written,
                            reinterpret_cast<const unsigned char*>(input.constData()), whole)
               != 1) {
        abort();
    }
    EVP_CIPHER_CTX_free(context);
    output.resize(written);
    return output;
}

QByteArray signatureOf(X509* cert)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)), ASN1_STRING_length(signature));
}

QByteArray sign(const QByteArray& message)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(message.constData());
    if (context == nullptr || EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, hostKey) != 1
        || EVP_DigestSign(context, nullptr, &length, data, size_t(message.size())) != 1) {
        abort();
    }
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       size_t(message.size()))
        != 1) {
        abort();
    }
    EVP_MD_CTX_free(context);
    signature.resize(qsizetype(length));
    return signature;
}

void makeHostIdentity()
{
    hostKey = EVP_EC_gen("P-256");
    hostCert = X509_new();
    if (hostKey == nullptr || hostCert == nullptr) {
        abort();
    }
    X509_set_version(hostCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(hostCert), 7);
    X509_gmtime_adj(X509_getm_notBefore(hostCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(hostCert), 60L * 60 * 24 * 365);
    X509_NAME* name = X509_get_subject_name(hostCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz host"), -1,
                               -1, 0);
    X509_set_issuer_name(hostCert, name);
    X509_set_pubkey(hostCert, hostKey);
    if (X509_sign(hostCert, hostKey, EVP_sha256()) == 0) {
        abort();
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, hostCert);
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio, &pem);
    hostCertPem = QByteArray(pem, int(length));
    BIO_free(bio);
}

// The handshake with the host's replies taken from the input.
class ScriptedHandshake : public PairingHandshake {
public:
    ScriptedHandshake(NvComputer* computer, std::vector<QByteArray> replies, bool sha256)
        : PairingHandshake(computer), m_replies(std::move(replies)), m_sha256(sha256)
    {
    }

protected:
    QString exchange(const QUrl&, const QString& command, const QString& arguments, int) override
    {
        if (command != QLatin1String("pair")) {
            return QString();
        }
        const QUrlQuery query(arguments);
        const QByteArray salt = QByteArray::fromHex(query.queryItemValue(QStringLiteral("salt")).toLatin1());
        if (!salt.isEmpty()) {
            m_aesKey = digest(salt + kPin.toLatin1(), m_sha256).left(16);
        }
        const QByteArray challenge =
            QByteArray::fromHex(query.queryItemValue(QStringLiteral("clientchallenge")).toLatin1());
        QByteArray reply = m_next < m_replies.size() ? m_replies[m_next] : QByteArray();
        ++m_next;
        if (reply.contains("{cert}")) {
            reply.replace("{cert}", hostCertPem.toHex());
        }
        if (reply.contains("{challengeresponse}") && m_aesKey.size() == 16) {
            const QByteArray clientChallenge = aes(challenge, m_aesKey, false);
            QByteArray plain = digest(clientChallenge + signatureOf(hostCert) + kServerSecret, m_sha256)
                               + kServerChallenge;
            plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
            reply.replace("{challengeresponse}", aes(plain, m_aesKey, true).toHex());
        }
        if (reply.contains("{pairingsecret}")) {
            reply.replace("{pairingsecret}", (kServerSecret + sign(kServerSecret)).toHex());
        }
        return QString::fromUtf8(reply);
    }

private:
    std::vector<QByteArray> m_replies;
    bool m_sha256;
    size_t m_next = 0;
    QByteArray m_aesKey;
};

}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // A settings store of its own, so the identity and pinned certificates
    // never touch the user's.
    static QTemporaryDir folder;
    if (!folder.isValid()) {
        abort();
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoFuzz"));
    QCoreApplication::setApplicationName(QStringLiteral("pairing"));
    static QCoreApplication app(*argc, *argv);
    (void)ClientIdentity::get();
    makeHostIdentity();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 256 * 1024) {
        return 0;
    }
    const bool sha256 = (data[0] & 1) != 0;
    std::vector<QByteArray> replies;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (const QByteArray& reply : rest.split('\0')) {
        replies.push_back(reply);
    }

    NvComputer computer;
    computer.uuid = QStringLiteral("fuzz-host");
    computer.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), 47989);
    computer.activeHttpsPort = 47984;
    ScriptedHandshake handshake(&computer, std::move(replies), sha256);
    QSslCertificate serverCert;
    try {
        const PairingHandshake::Outcome outcome =
            handshake.pair(sha256 ? QStringLiteral("7.1.431.0") : QStringLiteral("5.0.0.0"), kPin, serverCert);
        // Only the last stage's consent completes a pairing, with the
        // certificate the host sent first.
        if (outcome == PairingHandshake::Outcome::Success
            && serverCert.toPem() != QSslCertificate(hostCertPem, QSsl::Pem).toPem()) {
            abort();
        }
    } catch (const GfeHttpResponseException&) {
        // The host's error statuses surface as this exception; any other
        // escaping the handshake is a fault.
    }
    return 0;
}
