// mDNS host resolution through a responder double: the retries of a pending
// resolution and the address the host manager adds.

#include "backend/computermanager.h"
#include "backend/mdnsresolution.h"
#include "fakehost.h"
#include "logcapture.h"
#include "managertestutil.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Answers every lookup of a known name with its addresses, one signal each,
// once the event loop runs; unknown names stay silent.
class FakeMdnsServer : public MdnsServer {
public:
    // Each call counts one resolver and, on the next event-loop turn, emits resolved once per
    // known address. An unknown name gets an empty list and emits nothing, so the pending
    // resolution can only retry or give up.
    std::unique_ptr<MdnsResolver> createResolver(const QByteArray& hostName) override
    {
        created++;
        auto resolver = std::make_unique<MdnsResolver>();
        const QList<QHostAddress> addresses = answers.value(hostName);
        MdnsResolver* raw = resolver.get();
        // The resolver is the timer's context object, so if it is destroyed before the loop runs,
        // the emission is dropped and raw is never used.
        QTimer::singleShot(0, raw, [raw, addresses] {
            for (const QHostAddress& address : addresses) {
                emit raw->resolved(address);
            }
        });
        return resolver;
    }

    // Keyed by host name; rows must be inserted before the resolution starts, because the list is
    // copied when the resolver is created.
    QMap<QByteArray, QList<QHostAddress>> answers;
    int created = 0;
};

QList<QHostAddress> addresses(std::initializer_list<const char*> texts)
{
    QList<QHostAddress> out;
    for (const char* text : texts) {
        out.append(QHostAddress(QLatin1String(text)));
    }
    return out;
}

// One row of the pick test: the candidates, the expected added and global IPv6 addresses as text
// (null meaning a null QHostAddress), and info lines that must each appear exactly once.
struct PickCase {
    const char* name;
    QList<QHostAddress> addresses;
    const char* added;      // null: no host is added
    const char* globalIpv6; // null: none
    QStringList logged;
};

// Prints only the case name in gtest output instead of the struct's raw bytes.
void PrintTo(const PickCase& c, std::ostream* out)
{
    *out << c.name;
}

// With no IPv4, the link-local address is added while the documentation-range one is still picked
// as global. Teredo and 6to4 give neither. fec0::1 is both the added address and named in an
// Ignoring line.
const PickCase kPicks[] = {
    {"Ipv4AndGlobalIpv6", addresses({"2001:db8::5", "192.168.1.20"}), "192.168.1.20", "2001:db8::5", {}},
    {"LinkLocalAndDocumentation", addresses({"fe80::1", "2001:db8::5"}), "fe80::1", "2001:db8::5", {}},
    {"TeredoAnd6to4Only",
     addresses({"2001:0:1::5", "2002:c000:204::1"}),
     nullptr,
     nullptr,
     {QStringLiteral("Ignoring Teredo address: 2001:0:1::5"), QStringLiteral("Ignoring 6to4 address: 2002:c000:204::1")}},
    {"SiteLocalAndUla",
     addresses({"fec0::1", "fd00::1"}),
     "fec0::1",
     nullptr,
     {QStringLiteral("Ignoring site-local address: fec0::1"), QStringLiteral("Ignoring ULA: fd00::1")}},
    {"FirstIpv4Wins", addresses({"10.0.0.1", "10.0.0.2"}), "10.0.0.1", nullptr, {}},
    {"Nothing", {}, nullptr, nullptr, {}},
};

class PickAddressTest : public ::testing::TestWithParam<PickCase> {};

}

TEST_P(PickAddressTest, ChoosesTheAddressesToAdd)
{
    const PickCase& c = GetParam();
    // Created before the picks so that their log lines are captured.
    LogCapture log;
    const QHostAddress global = ComputerManager::pickGlobalIpv6Address(c.addresses);
    const QHostAddress added = ComputerManager::pickMdnsHostAddress(c.addresses);
    EXPECT_EQ(global, c.globalIpv6 ? QHostAddress(QLatin1String(c.globalIpv6)) : QHostAddress());
    EXPECT_EQ(added, c.added ? QHostAddress(QLatin1String(c.added)) : QHostAddress());
    for (const QString& line : c.logged) {
        EXPECT_EQ(log.count(QtInfoMsg, line), 1) << line.toStdString();
    }
}

// The row name becomes the test name, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Addresses, PickAddressTest, ::testing::ValuesIn(kPicks),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

// A resolved name becomes a host of the manager, as an mDNS add: no add
// result, the resolved address as the host's local address.
TEST(MdnsTest, AResolvedNameIsAddedAsALocalHost)
{
    FakeHost fake;
    auto server = std::make_shared<FakeMdnsServer>();
    server->answers.insert("fake-host.local", addresses({"127.0.0.1"}));
    ComputerManager manager(nullptr);
    QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
    QSignalSpy changed(&manager, &ComputerManager::computerStateChanged);

    LogCapture log;
    // The manager takes the raw new object. The last argument is 2, but the fake answers on the
    // first resolver, so created ends at 1.
    manager.trackMdnsResolution(new MdnsPendingComputer(server, "fake-host.local", fake.httpPort(), 2));
    EXPECT_EQ(manager.pendingMdnsResolutionCount(), 1);
    // The first computerStateChanged marks the add; by then the pending count is back to 0.
    ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }));
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Resolved fake-host.local to 127.0.0.1")), 1);
    EXPECT_EQ(manager.pendingMdnsResolutionCount(), 0);
    const NvComputerPtr computer = changed.first().at(0).value<NvComputerPtr>();
    ASSERT_TRUE(computer);
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->localAddress, fake.endpoint());
        EXPECT_TRUE(computer->manualAddress.isNull());
        EXPECT_TRUE(computer->ipv6Address.isNull());
    }
    // An mDNS add emits no computerAddCompleted, unlike addHost's manual add.
    EXPECT_TRUE(done.isEmpty());
    EXPECT_EQ(server->created, 1);
}

TEST(MdnsTest, RetriesThenGivesUp)
{
    auto server = std::make_shared<FakeMdnsServer>();
    LogCapture log;
    // With 1 as the last argument and a silent name, the test expects two resolvers, one retry
    // line and one giving-up warning.
    MdnsPendingComputer pending(server, "silent.local", 47989, 1);
    QSignalSpy resolved(&pending, &MdnsPendingComputer::resolvedHost);
    EXPECT_TRUE(pending.isResolving());
    // The bound allows three attempt periods plus 2 s of slack for the two attempts.
    ASSERT_TRUE(waitUntil([&] { return !pending.isResolving(); }, 3 * MdnsPendingComputer::kAttemptMs + 2000));
    EXPECT_EQ(server->created, 2);
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Resolving silent.local timed out. Retrying...")), 1);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Giving up on resolving silent.local after repeated failures")),
              1);
    EXPECT_TRUE(resolved.isEmpty());
    // The responder is not held between attempts or after giving up.
    EXPECT_EQ(server.use_count(), 1);
}

TEST(MdnsTest, NoResponderNoAttempt)
{
    // Expires when the inner scope ends, so the pending resolution is built with no server.
    std::weak_ptr<MdnsServer> gone;
    {
        auto server = std::make_shared<FakeMdnsServer>();
        gone = server;
    }
    MdnsPendingComputer pending(gone, "any.local", 47989, 3);
    // With no server, no attempt starts, so isResolving is false right after construction.
    EXPECT_FALSE(pending.isResolving());
}

// Releasing the last polling reference deletes the pending resolutions.
TEST(MdnsTest, StoppingPollingDropsPendingResolutions)
{
    auto server = std::make_shared<FakeMdnsServer>();
    ComputerManager manager(nullptr);
    // The QPointer turns null when the object is deleted, which the wait below observes.
    QPointer<MdnsPendingComputer> pending = new MdnsPendingComputer(server, "silent.local", 47989, 3);
    manager.trackMdnsResolution(pending);
    manager.startPolling();
    manager.stopPollingAsync();
    // The count drops at once, but the object is only deleted once the event loop runs, hence the
    // wait.
    EXPECT_EQ(manager.pendingMdnsResolutionCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return pending.isNull(); }));
}
