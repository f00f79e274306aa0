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

INSTANTIATE_TEST_SUITE_P(TlsVersions, ForgottenClientTest, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Tls") + (info.param[2] == '2' ? "12" : "13");
                         });
