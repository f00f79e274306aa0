/*
 * Runs the client side of PIN pairing as five pair requests to one host, each of which must answer
 * paired=1. A salted hash of the PIN gives an AES key. Each side encrypts a challenge with that
 * key and answers the other's with a hash over the challenge, a certificate signature and a
 * secret. Each side then reveals its secret with a signature the other checks. Failures after
 * stage 1 go through abandon, which logs and sends unpair. The host certificate is pinned on the
 * HTTP client after stage 1 and stored in the settings only after stage 5.
 */
#include "backend/pairinghandshake.h"

#include "backend/clientidentity.h"
#include "backend/pinnedcertificates.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QReadLocker>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {

// Stage 1 waits up to 60 s for its reply; every later stage and the unpair request wait 5 s.
constexpr int kStage1TimeoutMs = 60000;
constexpr int kStageTimeoutMs = 5000;
constexpr int kAesBlock = 16;
constexpr int kChallengeAnswerLength = 32;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Every stage request starts with the same fixed fields; `rest` follows the trailing ampersand.
QString stageArguments(const QString& rest)
{
    return QStringLiteral("devicename=vudi&updateState=1&") + rest;
}

bool isPaired(const QString& reply)
{
    // Only the exact text "1" counts as paired.
    return NvHTTP::xmlElementText(reply, QStringLiteral("paired")) == QLatin1String("1");
}

// The raw signature bits of the certificate, which both sides hash into their challenge answers;
// empty when OpenSSL reports none.
QByteArray certificateSignature(X509* cert)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature == nullptr) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)), ASN1_STRING_length(signature));
}

bool verifySignature(const QByteArray& data, const QByteArray& signature, X509* cert)
{
    // Checks a SHA-256 signature with the key inside `cert`. It returns false when there is no
    // usable key or the verifier cannot be set up; only an allocation failure throws.
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    if (publicKey == nullptr) {
        return false;
    }
    OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) {
        throw std::bad_alloc();
    }
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                            size_t(data.size()))
           == 1;
}

QByteArray aesEcb(const QByteArray& input, const QByteArray& key, bool encrypt)
{
    OpenSslPtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context) {
        throw std::bad_alloc();
    }
    const unsigned char* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    // The key must be exactly 16 bytes, as AES-128 needs; pair makes it by truncating the PIN
    // hash.
    if (key.size() != kAesBlock
        || EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, keyBytes, nullptr, encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("Unable to set up AES");
    }
    // With padding off, encrypt and decrypt are exact inverses on whole blocks; with padding on,
    // encryption would add a block.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // Whole blocks only; a trailing partial block stays zero.
    QByteArray output(input.size() + kAesBlock, '\0');
    int written = 0;
    if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                         reinterpret_cast<const unsigned char*>(input.constData()), int(input.size()))
        != 1) {
        throw std::runtime_error("AES failed");
    }
    // EVP_CipherUpdate may write up to one block beyond its input, which is why the buffer had a
    // spare block before this trim.
    output.resize(input.size());
    return output;
}

}

PairingHandshake::PairingHandshake(NvComputer* computer) : m_http(computer)
{
    {
        // The uuid is copied under the computer's read lock; it keys the stored certificate at the
        // end of pair.
        QReadLocker locker(&computer->lock);
        m_hostUuid = computer->uuid;
    }

    // The client certificate and key are parsed once here. The certificate's signature feeds the
    // stage 3 answer, and the key signs the stage 4 secret.
    const QByteArray certPem = ClientIdentity::get().pemCertificate();
    OpenSslPtr<BIO> certBio = readOnlyBio(certPem);
    m_cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!m_cert) {
        throw std::runtime_error("Unable to load certificate");
    }

    const QByteArray keyPem = ClientIdentity::get().pemPrivateKey();
    OpenSslPtr<BIO> keyBio = readOnlyBio(keyPem);
    m_privateKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!m_privateKey) {
        throw std::runtime_error("Unable to load private key");
    }
}

PairingHandshake::~PairingHandshake() = default;

QByteArray PairingHandshake::randomNonce(int length)
{
    QByteArray nonce(length, '\0');
    // Either all `length` bytes come from RAND_bytes or the call throws, so a partly filled nonce
    // is never returned.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), length) != 1) {
        throw std::runtime_error("Unable to generate random bytes");
    }
    return nonce;
}

QByteArray PairingHandshake::encrypt(const QByteArray& plaintext, const QByteArray& key)
{
    return aesEcb(plaintext, key, true);
}

QByteArray PairingHandshake::decrypt(const QByteArray& ciphertext, const QByteArray& key)
{
    return aesEcb(ciphertext, key, false);
}

QByteArray PairingHandshake::signMessage(const QByteArray& message)
{
    OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) {
        throw std::bad_alloc();
    }
    // The first EVP_DigestSign call, with no output buffer, only reports the largest possible
    // signature length. The second writes the signature and sets `length` to the bytes written,
    // which the resize then applies.
    size_t length = 0;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(message.constData());
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_privateKey.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, data, size_t(message.size())) != 1) {
        throw std::runtime_error("Unable to sign");
    }
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       size_t(message.size()))
        != 1) {
        throw std::runtime_error("Unable to sign");
    }
    signature.resize(qsizetype(length));
    return signature;
}

QString PairingHandshake::exchange(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                   int timeoutMs)
{
    return m_http.sendHostRequestForText(baseUrl, command, arguments, timeoutMs, RequestLogging::Verbose);
}

QString PairingHandshake::sendPairRequest(const QUrl& baseUrl, int timeoutMs, const QString& arguments)
{
    const QString reply = exchange(baseUrl, QStringLiteral("pair"), arguments, timeoutMs);
    // An error status is handled here, before isPaired sees the reply; anything thrown leaves pair
    // without going through abandon.
    NvHTTP::throwOnErrorStatus(reply);
    return reply;
}

PairingHandshake::Outcome PairingHandshake::abandon(const QString& reason, Outcome outcome)
{
    qCritical().noquote() << reason;
    sendUnpair();
    return outcome;
}

void PairingHandshake::sendUnpair()
{
    // The certificate pinned for the host stays: whoever answers at the
    // address gets no say over it. Only a pairing that succeeds replaces it;
    // a pinned host that dropped this client shows so when it next refuses
    // the client's certificate, and the host manager drops the pin then.
    exchange(m_http.httpBaseUrl(), QStringLiteral("unpair"), QString(), kStageTimeoutMs);
}

PairingHandshake::Outcome PairingHandshake::pair(const QString& appVersion, const QString& pin,
                                                 QSslCertificate& serverCert)
{
    // Only the first part of the host version picks the hash. "7.1.431" gives generation 7 and
    // SHA-256 (32 bytes); an empty list gives 0 and SHA-1 (20 bytes).
    const QList<int> version = NvHTTP::splitDottedVersion(appVersion);
    const int generation = version.isEmpty() ? 0 : version.first();
    qInfo() << "Pairing with server generation:" << generation;
    const QCryptographicHash::Algorithm hashAlgorithm =
        generation >= 7 ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1;
    const qsizetype hashLength = QCryptographicHash::hashLength(hashAlgorithm);
    const auto hash = [hashAlgorithm](const QByteArray& data) { return QCryptographicHash::hash(data, hashAlgorithm); };

    const QByteArray salt = randomNonce(16);
    // The AES key is the first 16 bytes of hash(salt + PIN). The salt is sent in clear in stage 1
    // so that the host can derive the same key.
    const QByteArray aesKey = hash(salt + pin.toLatin1()).left(kAesBlock);
    const QUrl httpUrl = m_http.httpBaseUrl();

    // Stage 1: send our certificate, get the host's.
    QString reply = sendPairRequest(httpUrl, kStage1TimeoutMs,
                                    stageArguments(QStringLiteral("phrase=getservercert&salt=") + hex(salt)
                                                   + QStringLiteral("&clientcert=")
                                                   + hex(ClientIdentity::get().pemCertificate())));
    // A refusal at stage 1 returns without sending unpair, unlike every later stage.
    if (!isPaired(reply)) {
        qCritical() << "Failed pairing at stage #1";
        return Outcome::Failure;
    }
    const QByteArray serverCertPem = NvHTTP::xmlElementHexBytes(reply, QStringLiteral("plaincert"));
    // An empty plaincert together with paired=1 is read as the host being busy with another
    // pairing.
    if (serverCertPem.isEmpty()) {
        return abandon(QStringLiteral("Server likely already pairing"), Outcome::HostBusy);
    }
    OpenSslPtr<BIO> serverCertBio = readOnlyBio(serverCertPem);
    OpenSslPtr<X509> serverX509(PEM_read_bio_X509(serverCertBio.get(), nullptr, nullptr, nullptr));
    // The certificate is parsed twice: the OpenSSL copy checks signatures below, and the Qt copy
    // is pinned and returned. Both parses must succeed.
    const QList<QSslCertificate> parsedServerCerts = QSslCertificate::fromData(serverCertPem, QSsl::Pem);
    if (!serverX509 || parsedServerCerts.isEmpty()) {
        return abandon(QStringLiteral("Failed to parse plaincert"));
    }
    const QSslCertificate qtServerCert = parsedServerCerts.first();
    // The certificate is pinned on the HTTP client now so that the stage 5 HTTPS request accepts
    // this host; the persistent pin waits for success.
    m_http.setPinnedCertificate(qtServerCert);

    // Stage 2: our encrypted challenge; the host answers it and sends its own.
    const QByteArray clientChallenge = randomNonce(16);
    reply = sendPairRequest(httpUrl, kStageTimeoutMs,
                            stageArguments(QStringLiteral("clientchallenge=") + hex(encrypt(clientChallenge, aesKey))));
    if (!isPaired(reply)) {
        return abandon(QStringLiteral("Failed pairing at stage #2"));
    }
    const QByteArray challengeResponse = NvHTTP::xmlElementHexBytes(reply, QStringLiteral("challengeresponse"));
    // The reply must hold the host's hash answer plus its 16-byte challenge, in whole AES blocks.
    // With SHA-256 that is at least 32 + 16 = 48 bytes; with SHA-1 at least 36, which also means
    // 48 once rounded to whole blocks.
    if (challengeResponse.size() % kAesBlock != 0 || challengeResponse.size() < hashLength + kAesBlock) {
        return abandon(QStringLiteral("Malformed challenge response of %1 bytes").arg(challengeResponse.size()));
    }
    const QByteArray decryptedResponse = decrypt(challengeResponse, aesKey);
    const QByteArray serverResponse = decryptedResponse.left(hashLength);
    // serverResponse is checked only after stage 3, once the host has shown it holds its
    // certificate's key.
    const QByteArray serverChallenge = decryptedResponse.mid(hashLength, kAesBlock);

    // Stage 3: answer the host's challenge.
    const QByteArray clientSecret = randomNonce(16);
    // With SHA-1, the 20-byte hash is padded with zeros to 32 bytes, two AES blocks. A SHA-256
    // hash is already 32 bytes, and the truncate flag would cut anything longer to 32.
    const QByteArray challengeAnswer = hash(serverChallenge + certificateSignature(m_cert.get()) + clientSecret)
                                           .leftJustified(kChallengeAnswerLength, '\0', true);
    reply = sendPairRequest(
        httpUrl, kStageTimeoutMs,
        stageArguments(QStringLiteral("serverchallengeresp=") + hex(encrypt(challengeAnswer, aesKey))));
    if (!isPaired(reply)) {
        return abandon(QStringLiteral("Failed pairing at stage #3"));
    }
    const QByteArray pairingSecret = NvHTTP::xmlElementHexBytes(reply, QStringLiteral("pairingsecret"));
    // More than 16 bytes are required so that a non-empty signature follows the 16-byte secret.
    if (pairingSecret.size() <= kAesBlock) {
        return abandon(QStringLiteral("Malformed pairing secret of %1 bytes").arg(pairingSecret.size()));
    }
    const QByteArray serverSecret = pairingSecret.left(kAesBlock);
    const QByteArray serverSignature = pairingSecret.mid(kAesBlock);

    // The host's secret must be signed by the certificate it sent; only then
    // does a mismatch of its answer mean a wrong PIN.
    if (!verifySignature(serverSecret, serverSignature, serverX509.get())) {
        return abandon(QStringLiteral("MITM detected"));
    }
    // Recomputes what the host should have sent in stage 2, built the same way as the client's own
    // answer: our challenge, the host certificate's signature and the host's secret.
    const QByteArray expectedResponse = hash(clientChallenge + certificateSignature(serverX509.get()) + serverSecret);
    if (expectedResponse != serverResponse) {
        return abandon(QStringLiteral("Incorrect PIN"), Outcome::BadPin);
    }

    // Stage 4: reveal our secret, signed.
    reply = sendPairRequest(
        httpUrl, kStageTimeoutMs,
        stageArguments(QStringLiteral("clientpairingsecret=") + hex(clientSecret + signMessage(clientSecret))));
    // From stage 4 on, only the host's paired flag is checked.
    if (!isPaired(reply)) {
        return abandon(QStringLiteral("Failed pairing at stage #4"));
    }

    // Stage 5: the first request over TLS with both certificates.
    reply = sendPairRequest(m_http.httpsBaseUrl(), kStageTimeoutMs,
                            stageArguments(QStringLiteral("phrase=pairchallenge")));
    if (!isPaired(reply)) {
        return abandon(QStringLiteral("Failed pairing at stage #5"));
    }

    // The out-parameter and the settings store change only here, after all five stages; every
    // earlier return leaves both untouched.
    serverCert = qtServerCert;
    PinnedCertificates::store(m_hostUuid, qtServerCert);
    return Outcome::Success;
}
