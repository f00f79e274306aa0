// PIN pairing against the fake host: every outcome, what travels, and the
// pinned certificate a successful pairing leaves for later processes.

#include "backend/clientidentity.h"
#include "backend/nvhttp.h"
#include "backend/pairinghandshake.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "logcapture.h"
#include "service/networkmanager.h"
#include "testcerts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Outcome = PairingHandshake::Outcome;

// The fake host is always started with this PIN through options(); rows that pass a different PIN
// to pair() test a mismatch against it.
const QString kPin = QStringLiteral("4831");

// The host as the add-host step would know it: built from its serverinfo.
std::unique_ptr<NvComputer> hostRecord(const FakeHost& fake)
{
    // No certificate is known before pairing, so the record is built from a plain serverinfo query
    // made with a null certificate.
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    const QString info = http.queryServerInfo(RequestLogging::Silent);
    // NvComputer parses the raw serverinfo reply, so each test starts from what the fake reports:
    // uuid, appVersion and pair state.
    return std::make_unique<NvComputer>(http, info);
}

// Whether `pin` shows in a request: as text in a plain argument, or as bytes
// inside a hexadecimal one.
bool pinTravelled(const QJsonObject& entry, const QString& pin)
{
    // Matches only whole strings made of hex digit pairs; it is static so it is compiled once for
    // all calls.
    static const QRegularExpression hexValue(QStringLiteral("^(?:[0-9a-fA-F]{2})+$"));
    const QJsonObject query = entry.value(QStringLiteral("query")).toObject();
    for (auto it = query.begin(); it != query.end(); ++it) {
        const QString value = it.value().toString();
        // The 16-character floor keeps short values as text. For example, "4831" matches the
        // pattern with two pairs, but its size 4 is under 16, so the text check runs and finds the
        // PIN; decoding it would have hidden it.
        const bool hex = hexValue.match(value).hasMatch() && value.size() >= 16;
        // Long hex values are decoded, and the raw bytes are searched for the PIN's Latin-1 bytes,
        // so a PIN hidden inside an encoded field is still caught.
        if (hex ? QByteArray::fromHex(value.toLatin1()).contains(pin.toLatin1()) : value.contains(pin)) {
            return true;
        }
    }
    // The authorization header is checked as well; an absent one reads as an empty string, which
    // never contains a non-empty PIN.
    return entry.value(QStringLiteral("authorization")).toString().contains(pin);
}

// One pairing scenario: the fake's options, the PIN typed, the expected outcome, the pair requests
// the host sees, whether one unpair follows, and a critical message expected exactly once (nullptr
// skips that check).
struct OutcomeCase {
    const char* name;
    QStringList fakeOptions;
    QString pin;
    Outcome outcome;
    // Counts the stages reached: a success makes 5, and a refusal at stage N stops at N.
    int pairRequests;
    bool unpaired;
    const char* logged;
};

QStringList options(const char* appVersion, std::initializer_list<const char*> more = {})
{
    QStringList out = {QStringLiteral("--appversion"), QString::fromLatin1(appVersion), QStringLiteral("--pin"), kPin};
    for (const char* m : more) {
        out.append(QString::fromLatin1(m));
    }
    return out;
}

// Generation 7 and later hash with SHA-256, older hosts with SHA-1.
constexpr char kSha256[] = "7.0.0.0";
// Sits just below generation 7, so it drives the other hash.
constexpr char kSha1[] = "6.99.0.0";

// The table shows these rules: a wrong PIN ends after three requests and unpairs; only a stage-1
// refusal fails without an unpair; a MITM fault wins over a wrong PIN; a short signature is
// reported as MITM.
const OutcomeCase kOutcomes[] = {
    {"SuccessSha256", options(kSha256), kPin, Outcome::Success, 5, false, nullptr},
    {"SuccessSha1", options(kSha1), kPin, Outcome::Success, 5, false, nullptr},
    {"WrongPin", options(kSha256), QStringLiteral("4832"), Outcome::BadPin, 3, true, "Incorrect PIN"},
    {"WrongPinSha1", options(kSha1), QStringLiteral("0000"), Outcome::BadPin, 3, true, "Incorrect PIN"},
    {"HostBusy", options(kSha256, {"--fault", "pair-busy"}), kPin, Outcome::HostBusy, 1, true,
     "Server likely already pairing"},
    {"ManInTheMiddle", options(kSha256, {"--fault", "pair-mitm"}), kPin, Outcome::Failure, 3, true,
     "MITM detected"},
    {"ManInTheMiddleAndWrongPin", options(kSha1, {"--fault", "pair-mitm"}), QStringLiteral("1111"),
     Outcome::Failure, 3, true, "MITM detected"},
    {"Stage1Refused", options(kSha256, {"--fault", "pair-refuse:1"}), kPin, Outcome::Failure, 1, false,
     "Failed pairing at stage #1"},
    {"Stage2Refused", options(kSha256, {"--fault", "pair-refuse:2"}), kPin, Outcome::Failure, 2, true,
     "Failed pairing at stage #2"},
    {"Stage3Refused", options(kSha256, {"--fault", "pair-refuse:3"}), kPin, Outcome::Failure, 3, true,
     "Failed pairing at stage #3"},
    {"Stage4Refused", options(kSha256, {"--fault", "pair-refuse:4"}), kPin, Outcome::Failure, 4, true,
     "Failed pairing at stage #4"},
    {"Stage5Refused", options(kSha256, {"--fault", "pair-refuse:5"}), kPin, Outcome::Failure, 5, true,
     "Failed pairing at stage #5"},
    {"ShortCertificate", options(kSha256, {"--fault", "pair-short:plaincert"}), kPin, Outcome::Failure, 1, true,
     "Failed to parse plaincert"},
    {"ShortChallengeResponse", options(kSha256, {"--fault", "pair-short:challengeresponse"}), kPin,
     Outcome::Failure, 2, true, "Malformed challenge response"},
    {"ShortChallengeResponseSha1", options(kSha1, {"--fault", "pair-short:challengeresponse"}), kPin,
     Outcome::Failure, 2, true, "Malformed challenge response"},
    {"ShortPairingSecret", options(kSha256, {"--fault", "pair-short:pairingsecret"}), kPin, Outcome::Failure, 3,
     true, "Malformed pairing secret"},
    {"ShortSignature", options(kSha256, {"--fault", "pair-short:signature"}), kPin, Outcome::Failure, 3, true,
     "MITM detected"},
};

// gtest finds this through argument-dependent lookup, so failure output names the row instead of
// dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out)
{
    *out << c.name;
}

// This is an empty fixture; each run takes its row from GetParam().
class PairingOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

}

// One pairing attempt per case: its outcome, the requests the host saw (the
// unpair after every failure past stage 1), the certificate kept for the host
// (the new one after a success, else the one kept before) and that the PIN
// itself never travelled.
TEST_P(PairingOutcomeTest, Pair)
{
    const OutcomeCase& c = GetParam();
    // The fake always holds kPin, whatever PIN the row makes the client type.
    FakeHost fake(c.fakeOptions);
    std::unique_ptr<NvComputer> host = hostRecord(fake);
    // A certificate this client kept from an earlier pairing.
    PinnedCertificates::store(host->uuid, hostCertA());

    backendtest::LogCapture log;
    // The output argument is seeded with a different certificate, so a failure can be seen leaving
    // it untouched.
    QSslCertificate serverCert = hostCertB();
    PairingHandshake handshake(host.get());
    EXPECT_EQ(handshake.pair(host->appVersion, c.pin, serverCert), c.outcome);

    // requests() filtered by path counts only pair calls, not the serverinfo query made while
    // building the record.
    EXPECT_EQ(fake.requests(QStringLiteral("pair")).size(), c.pairRequests);
    EXPECT_EQ(fake.requests(QStringLiteral("unpair")).size(), c.unpaired ? 1 : 0);
    // Rows with a null logged field skip the log check.
    if (c.logged) {
        EXPECT_EQ(log.count(QtCriticalMsg, QString::fromLatin1(c.logged)), 1);
    }
    // On success the fake's certificate is both returned through serverCert and pinned under the
    // host's uuid, replacing hostCertA.
    if (c.outcome == Outcome::Success) {
        EXPECT_EQ(serverCert, fake.certificate());
        EXPECT_EQ(PinnedCertificates::load(host->uuid), fake.certificate());
    }
    else {
        EXPECT_EQ(serverCert, hostCertB());
        // Whoever answered cannot drop the certificate kept before, unpair
        // or not: only a pairing that succeeds replaces it.
        EXPECT_EQ(certificateName(PinnedCertificates::load(host->uuid)), certificateName(hostCertA()));
    }
    // Every request the fake saw is checked, unpair included; a failure prints that request as
    // JSON.
    for (const QJsonObject& entry : fake.requests()) {
        EXPECT_FALSE(pinTravelled(entry, c.pin)) << QJsonDocument(entry).toJson().toStdString();
    }
}

// The generator takes each row's name, giving test names such as
// Outcomes/PairingOutcomeTest.Pair/WrongPin.
INSTANTIATE_TEST_SUITE_P(Outcomes, PairingOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(PairingTest, WhatEachStageSends)
{
    // s_jwt is static, so the token set here would leak into later tests unless it is cleared at
    // the end.
    NetworkManager::s_jwt.set(QStringLiteral("service-token"));
    // These two versions cover both hash generations, 7 and 5.
    for (const char* version : {"7.1.431.-1", "5.0.0.0"}) {
        SCOPED_TRACE(version);
        FakeHost fake({"--appversion", version, "--pin", kPin});
        std::unique_ptr<NvComputer> host = hostRecord(fake);
        backendtest::LogCapture log;
        QSslCertificate serverCert;
        PairingHandshake handshake(host.get());
        ASSERT_EQ(handshake.pair(host->appVersion, kPin, serverCert), Outcome::Success);
        // section(u'.', 0, 0) keeps the text before the first dot, so "7.1.431.-1" is expected in
        // the log as generation 7.
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Pairing with server generation: %1")
                                           .arg(QString::fromLatin1(version).section(u'.', 0, 0))),
                  1);

        const QList<QJsonObject> stages = fake.requests(QStringLiteral("pair"));
        ASSERT_EQ(stages.size(), 5);
        // Stages are numbered from 1, so query(1) reads stages[0].
        const auto query = [&](int stage) { return stages[stage - 1].value(QStringLiteral("query")).toObject(); };
        for (int stage = 1; stage <= 5; stage++) {
            EXPECT_EQ(query(stage).value(QStringLiteral("devicename")).toString(), QStringLiteral("vudi"));
            EXPECT_EQ(query(stage).value(QStringLiteral("updateState")).toString(), QStringLiteral("1"));
            // Only the last stage runs over TLS, and only it may carry the token.
            const bool tls = stage == 5;
            EXPECT_EQ(stages[stage - 1].value(QStringLiteral("scheme")).toString(),
                      tls ? QStringLiteral("https") : QStringLiteral("http"));
            EXPECT_EQ(stages[stage - 1].value(QStringLiteral("authorization")).isNull(), !tls);
        }
        EXPECT_EQ(query(1).value(QStringLiteral("phrase")).toString(), QStringLiteral("getservercert"));
        EXPECT_EQ(query(1).value(QStringLiteral("salt")).toString().size(), 32);
        EXPECT_EQ(QByteArray::fromHex(query(1).value(QStringLiteral("clientcert")).toString().toLatin1()),
                  ClientIdentity::get().pemCertificate());
        // Hex encoding takes two characters per byte, so 32 characters carry 16 bytes.
        EXPECT_EQ(query(2).value(QStringLiteral("clientchallenge")).toString().size(), 32);
        // The challenge answer is two AES blocks whatever the hash.
        EXPECT_EQ(query(3).value(QStringLiteral("serverchallengeresp")).toString().size(), 64);
        // The client secret and its RSA-2048 signature.
        EXPECT_EQ(query(4).value(QStringLiteral("clientpairingsecret")).toString().size(), 2 * (16 + 256));
        EXPECT_EQ(query(5).value(QStringLiteral("phrase")).toString(), QStringLiteral("pairchallenge"));
        // stages[4] is stage 5; client_cert_sha256 is read from the entry itself, not from its
        // query.
        EXPECT_FALSE(stages[4].value(QStringLiteral("client_cert_sha256")).toString().isEmpty());
    }
    // Clears the token so later tests start without it.
    NetworkManager::s_jwt.set(QString());
}

TEST(PairingTest, ALaterProcessTalksHttpsWithTheKeptCertificate)
{
    FakeHost fake({"--pin", kPin});
    // Declared outside the block so the uuid outlives the first record and its handshake.
    QString uuid;
    {
        std::unique_ptr<NvComputer> host = hostRecord(fake);
        uuid = host->uuid;
        QSslCertificate serverCert;
        PairingHandshake handshake(host.get());
        ASSERT_EQ(handshake.pair(host->appVersion, kPin, serverCert), Outcome::Success);
    }

    // A new process knows only the address; the host's uuid finds the pin.
    std::unique_ptr<NvComputer> fresh = hostRecord(fake);
    // PinnedCertificates is keyed by uuid, so the fresh record must report the same one.
    ASSERT_EQ(fresh->uuid, uuid);
    EXPECT_EQ(fresh->pairState, NvComputer::PairingStatus::Paired);
    // Only the pinned certificate from the earlier pairing is given to the HTTPS connection.
    NvHTTP http(fresh->activeAddress, fresh->activeHttpsPort, PinnedCertificates::load(uuid));
    EXPECT_EQ(http.queryAppList().size(), 2);
    // The scheme of the last applist request proves the list came over TLS.
    EXPECT_EQ(fake.requests(QStringLiteral("applist")).last().value(QStringLiteral("scheme")).toString(),
              QStringLiteral("https"));
}

TEST(PairingTest, HostErrorsEndPairingWithoutUnpair)
{
    // The fault makes every pair request answer HTTP 503 with the text Busy.
    FakeHost fake({"--fault", "status:pair=503:Busy"});
    std::unique_ptr<NvComputer> host = hostRecord(fake);
    QSslCertificate serverCert;
    PairingHandshake handshake(host.get());
    // A host error escapes pair() as an exception instead of an Outcome; ADD_FAILURE runs only if
    // pair() returns.
    try {
        handshake.pair(host->appVersion, kPin, serverCert);
        ADD_FAILURE() << "no exception";
    }
    catch (const GfeHttpResponseException& e) {
        EXPECT_EQ(e.getStatusCode(), 503);
    }
    // Unlike the failure outcomes above, an HTTP error sends no unpair.
    EXPECT_TRUE(fake.requests(QStringLiteral("unpair")).isEmpty());
    // A default certificate stays null when pairing ends by exception.
    EXPECT_TRUE(serverCert.isNull());
}

TEST(PairingTest, AesIsBlockwiseWithoutPadding)
{
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    // FIPS-197 example vector.
    const QByteArray plain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray cipher = QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    // Two equal plaintext blocks give two equal cipher blocks, so each 16-byte block is encrypted
    // on its own, and 32 bytes in gives 32 bytes out.
    EXPECT_EQ(PairingHandshake::encrypt(plain + plain, key), cipher + cipher);
    EXPECT_EQ(PairingHandshake::decrypt(cipher, key), plain);
    // A trailing partial block comes out as zeros.
    EXPECT_EQ(PairingHandshake::decrypt(cipher + "abc", key), plain + QByteArray(3, '\0'));
    EXPECT_EQ(PairingHandshake::randomNonce(16).size(), 16);
    // Two 16-byte random nonces are compared; a clash is vanishingly unlikely.
    EXPECT_NE(PairingHandshake::randomNonce(16), PairingHandshake::randomNonce(16));
}
