// A host that forgot this client shows as not paired again, whatever TLS
// version its refusal comes with; nothing else ever falls back to plain HTTP.

#include "backend/computermanager.h"
#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "managertestutil.h"
#include "service/networkmanager.h"

#include <gtest/gtest.h>

namespace {

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");

// The host drops this client, as a user removing it on the host would.
void forgetClientOnHost(const FakeHost& fake)
{
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    http.sendHostRequestForText(http.httpBaseUrl(), QStringLiteral("unpair"), QString(), 5000,
                                RequestLogging::Silent);
}

NvComputer::PairingStatus pairStateOf(const NvComputerPtr& computer)
{
    QReadLocker locker(&computer->lock);
    return computer->pairState;
}

class ForgottenClientTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { NetworkManager::s_jwt.set(QStringLiteral("service-token")); }
    void TearDown() override { NetworkManager::s_jwt.set(QString()); }

    QStringList options() const { return {QStringLiteral("--tls-max"), QString::fromLatin1(GetParam())}; }
};

// The plain serverinfo requests carry no token, and only serverinfo went over
// plain HTTP after the host was first added.
void expectOnlyServerInfoInClear(const FakeHost& fake, int fromRequest)
{
    const QList<QJsonObject> requests = fake.requests();
    for (int i = fromRequest; i < requests.size(); i++) {
        const QJsonObject& entry = requests[i];
        if (entry.value(QStringLiteral("scheme")).toString() != QLatin1String("http")) {
            continue;
        }
        EXPECT_EQ(entry.value(QStringLiteral("command")).toString(), QStringLiteral("serverinfo"));
        EXPECT_TRUE(entry.value(QStringLiteral("authorization")).isNull());
    }
}

}

TEST_P(ForgottenClientTest, RefreshMarksTheHostUnpaired)
{
    FakeHost fake(options(), true);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    ASSERT_EQ(pairStateOf(computer), NvComputer::PairingStatus::Paired);
    ASSERT_TRUE(manager.refreshComputerState(computer, 1));

    forgetClientOnHost(fake);
    const int before = int(fake.requests().size());
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    EXPECT_FALSE(manager.refreshComputerState(computer, 3));
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Unpaired);
        EXPECT_TRUE(computer->serverCertificate.isNull());
    }
    EXPECT_TRUE(PinnedCertificates::load(kFakeUuid).isNull());
    ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }));
    EXPECT_EQ(changed.first().at(0).value<NvComputerPtr>(), computer);
    // One refusal is enough: the refresh stops at its first attempt.
    int plainServerInfo = 0;
    const QList<QJsonObject> requests = fake.requests();
    for (int i = before; i < requests.size(); i++) {
        plainServerInfo += requests[i].value(QStringLiteral("scheme")).toString() == QLatin1String("http");
    }
    EXPECT_EQ(plainServerInfo, 1);
    expectOnlyServerInfoInClear(fake, before);
}

// The same refusal met by a later process while it adds the host.
TEST_P(ForgottenClientTest, AddFindsTheHostUnpaired)
{
    FakeHost fake(options(), true);
    forgetClientOnHost(fake);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    EXPECT_EQ(pairStateOf(computer), NvComputer::PairingStatus::Unpaired);
    EXPECT_TRUE(PinnedCertificates::load(kFakeUuid).isNull());
    // The first request was the test's own unpair.
    expectOnlyServerInfoInClear(fake, 1);
}

// A refusal from a host that still counts this client as paired (another
// certificate answers at its address) drops nothing.
TEST_P(ForgottenClientTest, ACertificateMismatchKeepsThePairing)
{
    FakeHost fake(options() + QStringList {QStringLiteral("--fault"), QStringLiteral("tls-cert:other")}, true);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    ComputerManager manager(nullptr);
    QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
    manager.addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(fake.httpPort()));
    ASSERT_TRUE(done.wait(kSignalWaitMs));
    EXPECT_FALSE(done.first().at(0).toBool());
    EXPECT_EQ(manager.getComputerCount(), 0);
    EXPECT_EQ(PinnedCertificates::load(kFakeUuid), fake.certificate());
}

namespace {

// The host below answers PairStatus 0 over plain HTTP to everyone, so the
// plain answer alone cannot tell a forgetting host from a lying one: only
// the kind of refusal over HTTPS may.
struct RefusalCase {
    const char* name;
    QStringList faults;
    bool forgetOnHost; // the host really dropped this client
    bool forgotten;    // the client must then drop the pairing
};

const QList<RefusalCase>& refusalCases()
{
    static const QList<RefusalCase> cases = {
        {"the host dropped the client (TLS 1.3)", {}, true, true},
        {"the host dropped the client (TLS 1.2)", {QStringLiteral("tls-max:1.2")}, true, true},
        {"every HTTPS serverinfo gets a 401", {QStringLiteral("https-status:serverinfo=401")}, false, true},
        {"the host closes HTTPS connections", {QStringLiteral("https-close:serverinfo")}, false, false},
        {"the host sends one 401 of its own", {QStringLiteral("https-status:serverinfo#1=401:Token expired")},
         false, false},
        {"the host answers a server error", {QStringLiteral("https-status:serverinfo=500")}, false, false},
        {"the host never answers over HTTPS", {QStringLiteral("https-stall:serverinfo")}, false, false},
        {"another certificate answers", {QStringLiteral("tls-cert:other")}, false, false},
    };
    return cases;
}

QStringList hostOptions(const RefusalCase& row)
{
    QStringList options = {QStringLiteral("--fault"), QStringLiteral("plain-unpaired")};
    for (const QString& fault : row.faults) {
        if (fault.startsWith(QLatin1String("tls-max:"))) {
            options << QStringLiteral("--tls-max") << fault.mid(8);
        }
        else {
            options << QStringLiteral("--fault") << fault;
        }
    }
    return options;
}

// A record of the host as a paired client holds it after an earlier add.
NvComputerPtr pairedRecord(const FakeHost& fake)
{
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    const QString info = http.queryServerInfo(RequestLogging::Silent);
    http.setPinnedCertificate(fake.certificate());
    auto computer = std::make_shared<NvComputer>(http, info);
    computer->pairState = NvComputer::PairingStatus::Paired;
    return computer;
}

}

TEST(ForgottenClientRefusals, OnlyTheHostsOwnRefusalDropsThePairing)
{
    NetworkManager::s_jwt.set(QStringLiteral("service-token"));
    for (const RefusalCase& row : refusalCases()) {
        SCOPED_TRACE(row.name);
        FakeHost fake(hostOptions(row), true);
        if (row.forgetOnHost) {
            forgetClientOnHost(fake);
        }

        // A poll or refresh of a host the client holds as paired.
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        {
            ComputerManager manager(nullptr);
            const NvComputerPtr computer = pairedRecord(fake);
            EXPECT_FALSE(manager.refreshComputerState(computer, 1));
            QReadLocker locker(&computer->lock);
            EXPECT_EQ(computer->pairState, row.forgotten ? NvComputer::PairingStatus::Unpaired
                                                         : NvComputer::PairingStatus::Paired);
            EXPECT_EQ(computer->serverCertificate.isNull(), row.forgotten);
            EXPECT_EQ(PinnedCertificates::load(kFakeUuid).isNull(), row.forgotten);
        }

        // A later process adding the host with the kept certificate.
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        {
            ComputerManager manager(nullptr);
            const NvComputerPtr computer = addHost(manager, fake);
            if (row.forgotten) {
                ASSERT_TRUE(computer);
                EXPECT_EQ(pairStateOf(computer), NvComputer::PairingStatus::Unpaired);
                EXPECT_TRUE(PinnedCertificates::load(kFakeUuid).isNull());
            }
            else {
                EXPECT_TRUE(!computer || pairStateOf(computer) == NvComputer::PairingStatus::Paired);
                EXPECT_EQ(PinnedCertificates::load(kFakeUuid), fake.certificate());
            }
        }
        PinnedCertificates::forget(kFakeUuid);
    }
    NetworkManager::s_jwt.set(QString());
}

// A second host at another address that claims the paired host's id neither
// takes over the record nor drops the pairing.
TEST(ForgottenClientRefusals, AnImpostorKeepsNeitherTheRecordNorThePin)
{
    FakeHost host({}, true);
    FakeHost impostor({QStringLiteral("--bind"), QStringLiteral("127.0.0.37"), QStringLiteral("--fault"),
                       QStringLiteral("plain-unpaired")});
    PinnedCertificates::store(kFakeUuid, host.certificate());
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, host);
    ASSERT_TRUE(computer);
    ASSERT_EQ(pairStateOf(computer), NvComputer::PairingStatus::Paired);

    EXPECT_FALSE(addHost(manager, QStringLiteral("127.0.0.37:%1"), impostor.httpPort()));
    EXPECT_FALSE(impostor.requests(QStringLiteral("serverinfo")).isEmpty());
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
        EXPECT_EQ(computer->serverCertificate, host.certificate());
        EXPECT_EQ(computer->activeAddress, host.endpoint());
    }
    EXPECT_EQ(PinnedCertificates::load(kFakeUuid), host.certificate());
    EXPECT_EQ(manager.getComputerCount(), 1);
    PinnedCertificates::forget(kFakeUuid);
}

INSTANTIATE_TEST_SUITE_P(TlsVersions, ForgottenClientTest, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Tls") + (info.param[2] == '2' ? "12" : "13");
                         });
