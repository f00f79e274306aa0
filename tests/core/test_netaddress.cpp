/*
 * Checks the core's address helpers: private-range classification, URL-safe address text, NAT64
 * prefix matching and detection, and the choice of a reachable address among those a name resolves
 * to. Tests that need name answers run a lambda under a given hosts file through runWithHostsFile.
 * The lambda returns an empty string on success and otherwise the failure text, and a result
 * starting with "skip:" means the environment could not run it. Ports come from listeningSocket,
 * which has a listener, or deadPort, which has none, so that connect tests succeed or fail as the
 * case needs.
 */
#include "core/netaddress.h"
#include "core/sockets.h"

#include "hostsfile.h"
#include "logcapture.h"
#include "nettestutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CoreNetAddress, PrivateRanges)
{
    const struct {
        const char* address;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.1", true},          {"10.255.255.255", true},   {"11.0.0.1", false},
        {"172.16.0.0", true},        {"172.31.255.255", true},   {"172.32.0.0", false},
        {"172.15.255.255", false},   {"192.168.1.20", true},     {"192.169.0.1", false},
        {"169.254.3.4", true},       {"100.64.0.1", false},      {"8.8.8.8", false},
        {"127.0.0.1", false},        {"fd12:3456::1", true},     {"fc00::1", true},
        {"fe80::1", true},           {"febf:ffff::1", true},     {"fec0::1", true},
        {"feff::1", true},           {"ff02::1", false},         {"2001:db8::1", false},
        {"::ffff:192.168.1.1", false}, {"::1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage address = addressOf(c.address, 0);
        EXPECT_EQ(addressIsPrivateRange(&address), c.isPrivate) << c.address;
    }
    // An address family that is neither IPv4 nor IPv6 is not private.
    sockaddr_storage unix_ = {};
    unix_.ss_family = AF_UNIX;
    EXPECT_FALSE(addressIsPrivateRange(&unix_));
}

TEST(CoreNetAddress, UrlSafeText)
{
    // IPv6 text is wrapped in brackets so that it can stand before a port in a URL. The port given
    // to addressOf never shows in the text.
    char text[80];
    sockaddr_storage v4 = addressOf("192.168.1.20", 48010);
    addrToUrlSafeString(&v4, text, sizeof(text));
    EXPECT_STREQ(text, "192.168.1.20");
    sockaddr_storage v6 = addressOf("2001:db8::1", 48010);
    addrToUrlSafeString(&v6, text, sizeof(text));
    EXPECT_STREQ(text, "[2001:db8::1]");
    // With 6 bytes there is room for 5 characters and the terminator, so the text is cut to
    // "[2001" and still ends in a terminator.
    char small[6];
    addrToUrlSafeString(&v6, small, sizeof(small));
    EXPECT_STREQ(small, "[2001");
}

// Builds an IPv6 address with `ipv4` embedded after a prefix of
// `prefixLength` bits as RFC 6052 lays it out (bits 64-71 stay zero).
static in6_addr synthesize(const char* prefix, int prefixLength, const char* ipv4)
{
    in6_addr result;
    inet_pton(AF_INET6, prefix, &result);
    in_addr v4;
    inet_pton(AF_INET, ipv4, &v4);
    const uint8_t* bytes = (const uint8_t*)&v4.s_addr;
    // The IPv4 bytes start right after the prefix. For example, length 32 fills bytes 4 to 7, 40
    // fills 5, 6, 7 and then 9, 64 fills 9 to 12, and 96 fills 12 to 15.
    int position = prefixLength / 8;
    for (int i = 0; i < 4; i++) {
        // Byte 8 is only reached for lengths 40 to 64, and it is passed over so that it stays as
        // inet_pton left it.
        if (position == 8) {
            position++;   // skip the reserved octet
        }
        result.s6_addr[position++] = bytes[i];
    }
    return result;
}

TEST(CoreNetAddress, Nat64PrefixIsRecognisedForEveryRfc6052Length)
{
    const struct {
        const char* prefix;
        int length;
    } prefixes[] = {
        {"2001:db8::", 32},  {"2001:db8:100::", 40}, {"2001:db8:122::", 48},
        {"2001:db8:122:300::", 56}, {"2001:db8:122:344::", 64}, {"64:ff9b::", 96},
    };
    for (const auto& p : prefixes) {
        SCOPED_TRACE(p.length);
        // These are the two well-known addresses embedded under the prefix, standing in for the
        // discovery lookup's answers. The host should match with either answer alone as well as
        // with both.
        in6_addr answers[2] = {synthesize(p.prefix, p.length, "192.0.0.170"),
                               synthesize(p.prefix, p.length, "192.0.0.171")};
        in6_addr host = synthesize(p.prefix, p.length, "198.51.100.10");
        EXPECT_TRUE(nat64PrefixMatches(&host, answers, 2));
        EXPECT_TRUE(nat64PrefixMatches(&host, &answers[1], 1));

        // This prefix differs from every tested prefix within the first 32 bits, so no length can
        // make it match. With zero answers there is nothing to compare against, and the result is
        // false.
        in6_addr elsewhere = synthesize("2001:db9:ffff:ff00::", p.length, "198.51.100.10");
        EXPECT_FALSE(nat64PrefixMatches(&elsewhere, answers, 2));
        EXPECT_FALSE(nat64PrefixMatches(&host, answers, 0));
    }

    // An answer that carries no well-known address reveals nothing.
    in6_addr unrelated;
    inet_pton(AF_INET6, "2001:db8::1", &unrelated);
    in6_addr host = synthesize("2001:db8::", 96, "198.51.100.10");
    EXPECT_FALSE(nat64PrefixMatches(&host, &unrelated, 1));
}

TEST(CoreNetAddress, Nat64DetectionSkipsIpv4AndNeedsTheDiscoveryName)
{
    // An IPv4 address returns false before any lookup, and the empty log shows that nothing was
    // tried.
    coretest::LogCapture log;
    sockaddr_storage v4 = addressOf("192.168.1.10", 0);
    EXPECT_FALSE(detectNat64(&v4));
    EXPECT_TRUE(log.lines().empty()) << "an IPv4 address needs no lookup: " << log.joined();

    // The discovery name's IPv6 answers come only where IPv6 is configured.
    const std::string noIpv6 = familyNotConfiguredReason(AF_INET6);
    if (!noIpv6.empty()) {
        GTEST_SKIP() << noIpv6;
    }
    std::string result = runWithHostsFile("64:ff9b::c000:aa ipv4only.arpa\n64:ff9b::c000:ab ipv4only.arpa\n", [] {
        sockaddr_storage synthesized = addressOf("64:ff9b::c633:640a", 0);
        sockaddr_storage native = addressOf("2001:db8::1", 0);
        if (!detectNat64(&synthesized)) {
            return std::string("64:ff9b::198.51.100.10 not taken for NAT64");
        }
        if (detectNat64(&native)) {
            return std::string("2001:db8::1 taken for NAT64");
        }
        return std::string();
    });
    if (result.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << result;
    }
    EXPECT_EQ(result, "");

    // Without a discovery answer, detection fails and logs the reason.
    result = runWithHostsFile("127.0.0.1 localhost\n", [] {
        coretest::LogCapture inChild;
        sockaddr_storage v6 = addressOf("64:ff9b::c633:640a", 0);
        if (detectNat64(&v6)) {
            return std::string("NAT64 found without a discovery answer");
        }
        if (!inChild.contains("Client is not running in NAT64 environment (")) {
            return "missing log line: " + inChild.joined();
        }
        return std::string();
    });
    EXPECT_EQ(result, "");
}

TEST(CoreNetAddress, SingleAddressIsTakenWithoutATestUnlessForced)
{
    coretest::LogCapture log;
    // The port comes from deadPort, so any connect attempt to it would fail. Success with a plain
    // port therefore proves that a single address is returned untested, with the IPv4 length.
    uint16_t dead = deadPort("127.0.2.1");
    sockaddr_storage address;
    socklen_t length = 0;
    ASSERT_EQ(resolveReachableAddress("127.0.2.1", AF_UNSPEC, dead, &address, &length), 0);
    EXPECT_EQ(addressText(address), "127.0.2.1");
    EXPECT_EQ(length, sizeof(sockaddr_in));
    EXPECT_FALSE(log.contains("connect() failed")) << "no connection was to be tried: " << log.joined();

    // Putting RESOLVE_FORCE_TEST into the port argument makes even a lone address be tried. It
    // fails on the dead port, so -1 is returned.
    EXPECT_EQ(resolveReachableAddress("127.0.2.1", AF_UNSPEC, dead | RESOLVE_FORCE_TEST, &address, &length), -1);
    EXPECT_TRUE(log.contains("No working addresses found for host: 127.0.2.1\n")) << log.joined();

    // A name that cannot be resolved gives a nonzero result and a getaddrinfo line in the log.
    EXPECT_NE(resolveReachableAddress("no-such-host.invalid", AF_UNSPEC, 0, &address, &length), 0);
    EXPECT_TRUE(log.contains("getaddrinfo(no-such-host.invalid) failed: ")) << log.joined();

    // A lookup of IPv4 alone answers only where IPv4 is configured.
    const std::string noIpv4 = familyNotConfiguredReason(AF_INET);
    if (!noIpv4.empty()) {
        GTEST_SKIP() << noIpv4;
    }
    int listener = listeningSocket("127.0.2.1", 0);
    ASSERT_GE(listener, 0);
    // With a listener on the port, the forced test succeeds, and the lookup is limited to IPv4.
    EXPECT_EQ(resolveReachableAddress("127.0.2.1", AF_INET, portOf(listener) | RESOLVE_FORCE_TEST, &address,
                                      &length), 0);
    close(listener);
}

TEST(CoreNetAddress, OfSeveralAddressesTheFirstThatAnswersIsTaken)
{
    int second = listeningSocket("127.0.2.12", 0);
    ASSERT_GE(second, 0);
    uint16_t port = portOf(second);
    int first = listeningSocket("127.0.2.11", port);
    ASSERT_GE(first, 0);
    close(first);   // only the second address answers on the port for now

    const std::string hosts = "127.0.2.11 pair.kivo.test\n127.0.2.12 pair.kivo.test\n";
    std::string result = runWithHostsFile(hosts, [&] {
        sockaddr_storage address;
        socklen_t length;
        if (resolveReachableAddress("pair.kivo.test", AF_UNSPEC, port, &address, &length) != 0) {
            return std::string("resolution failed");
        }
        if (addressText(address) != "127.0.2.12") {
            return "took " + addressText(address) + " instead of the answering 127.0.2.12";
        }
        return std::string();
    });
    if (result.rfind("skip:", 0) == 0) {
        GTEST_SKIP() << result;
    }
    EXPECT_EQ(result, "");

    close(second);
    // Once both are closed, no address answers, so even with two candidates the result is -1 and
    // the host is named in the log.
    result = runWithHostsFile(hosts, [&] {
        coretest::LogCapture inChild;
        sockaddr_storage address;
        socklen_t length;
        if (resolveReachableAddress("pair.kivo.test", AF_UNSPEC, port, &address, &length) != -1) {
            return std::string("an address was taken although none answers");
        }
        if (!inChild.contains("No working addresses found for host: pair.kivo.test\n")) {
            return "missing log line: " + inChild.joined();
        }
        return std::string();
    });
    EXPECT_EQ(result, "");
}

}
