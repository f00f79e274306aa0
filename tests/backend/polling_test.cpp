// Host polling switched on: reference counting, the app list fetched by the
// polling thread, and a host that stops answering.

#include "backend/computermanager.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "logcapture.h"
#include "managertestutil.h"

#include <QWriteLocker>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Switched on before anything reads the switch, which is read once.
const bool kPollingSwitchedOn = [] {
    qputenv("KIVO_ENABLE_HOST_POLLING", "1");
    return true;
}();

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");

// The fake hosts announce a loopback local address, which the client ignores,
// so polling probes loopback addresses only.
QStringList loopbackOnly(QStringList options = {})
{
    return options << QStringLiteral("--local-ip") << QStringLiteral("127.0.0.1");
}

}

TEST(HostPollingTest, TwoStartsAndOneStopKeepPolling)
{
    ASSERT_TRUE(kPollingSwitchedOn);
    ASSERT_TRUE(ComputerManager::isHostPollingEnabled());
    FakeHost fake(loopbackOnly());
    ComputerManager manager(nullptr);
    // No reference yet: an added host gets no poller.
    NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    EXPECT_FALSE(manager.hasActivePoller(kFakeUuid));

    manager.startPolling();
    manager.startPolling();
    EXPECT_TRUE(manager.hasActivePoller(kFakeUuid));
    manager.stopPollingAsync();
    EXPECT_TRUE(manager.hasActivePoller(kFakeUuid));
    EXPECT_EQ(manager.pollingReferenceCount(), 1);
    manager.stopPollingAsync();
    EXPECT_FALSE(manager.hasActivePoller(kFakeUuid));
    EXPECT_EQ(manager.pollingReferenceCount(), 0);

    // Polling again starts a fresh thread for the known host.
    manager.startPolling();
    EXPECT_TRUE(manager.hasActivePoller(kFakeUuid));
    manager.stopPollingAsync();
}

TEST(HostPollingTest, FetchesThePairedHostsAppList)
{
    FakeHost fake(loopbackOnly(), true);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    ComputerManager manager(nullptr);
    manager.startPolling();
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    ASSERT_TRUE(waitUntil([&] {
        QReadLocker locker(&computer->lock);
        return computer->apps.size() == 2;
    }));
    EXPECT_FALSE(fake.requests(QStringLiteral("applist")).isEmpty());
    manager.stopPollingAsync();
    // The next fakes bear the same id with certificates of their own.
    PinnedCertificates::forget(kFakeUuid);
}

// A host that stops answering is reported offline, and the manager then
// empties its host list.
TEST(HostPollingTest, AHostGoingOfflineEmptiesTheList)
{
    auto fake = std::make_unique<FakeHost>(loopbackOnly());
    ComputerManager manager(nullptr);
    manager.startPolling();
    ASSERT_TRUE(addHost(manager, *fake));
    ASSERT_TRUE(manager.hasActivePoller(kFakeUuid));

    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);
    backendtest::LogCapture log;
    fake.reset();
    ASSERT_TRUE(waitUntil([&] { return manager.getComputerCount() == 0; }, 30000));
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_FALSE(changed.last().at(0).value<NvComputerPtr>());
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("fake-host is now offline")), 1);
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Host offline: fake-host UUID: 0123456789ABCDEF")), 1);
    manager.stopPollingAsync();
}

// The probe walks the candidate addresses in order: another host answering at
// the active address does not count, and the address that answered becomes
// the active one.
TEST(HostPollingTest, ProbesTheCandidatesInOrder)
{
    FakeHost fake(loopbackOnly());
    FakeHost other(loopbackOnly({QStringLiteral("--uniqueid"), QStringLiteral("FEDCBA9876543210"),
                                 QStringLiteral("--hostname"), QStringLiteral("Another")}));
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    {
        QWriteLocker locker(&computer->lock);
        EXPECT_TRUE(computer->localAddress.isNull());
        computer->activeAddress = other.endpoint();
    }
    backendtest::LogCapture log;
    manager.startPolling();
    ASSERT_TRUE(waitUntil([&] {
        QReadLocker locker(&computer->lock);
        return computer->activeAddress == fake.endpoint();
    }));
    EXPECT_GE(log.count(QtInfoMsg, QStringLiteral("Found unexpected PC Another looking for fake-host")), 1);
    EXPECT_EQ(manager.getComputerCount(), 1);
    manager.stopPollingAsync();
}
