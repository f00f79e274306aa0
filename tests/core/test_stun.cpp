/*
 * Tests stunQueryWanAddress against a running STUN server, a responder returning hand-built
 * replies, a responder that never answers, and a name that cannot resolve. Crafted replies are
 * assembled with header, attribute and finish in the STUN layout: a 20-byte header of type,
 * length, cookie and 12-byte transaction id, then type-length-value attributes padded to four
 * bytes. Each case names the return code, the log line and, on success, the address it expects.
 * Descriptor and socket-library-user counts taken before and after check that the query releases
 * what it acquires.
 */
#include "core/connectivity.h"
#include "core/sockets.h"

#include "logcapture.h"
#include "nettestutil.h"
#include "stunserver.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>

namespace {

// Counts entries under /proc/self/fd; the count includes ".", ".." and the descriptor opendir
// holds, but those extras appear in both readings a test compares, so a difference still means a
// socket was left open.
static int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        count++;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// The address the kernel picks as our source toward ip:port.
static std::string sourceAddressToward(const char* ip, uint16_t port)
{
    // connect on a UDP socket sends nothing; it only makes the kernel pick a route, and
    // getsockname then reports the local address of that route, which over loopback is the source
    // a server sees.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage server = addressOf(ip, port);
    connect(fd, (sockaddr*)&server, sizeof(sockaddr_in));
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    getsockname(fd, (sockaddr*)&local, &length);
    close(fd);
    return addressText(local);
}

static std::string ipv4Text(in_addr_t address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

TEST(CoreStun, CoturnReportsOurMappedAddress)
{
    CoturnServer server;
    ASSERT_TRUE(server.start("127.0.4.1")) << server.error();

    coretest::LogCapture log;
    int descriptors = openDescriptors();
    int users = socketLibraryUsers();
    in_addr_t wan = 0;
    // Over loopback nothing translates the address, so the mapped address the server reports must
    // equal the kernel's chosen source address.
    ASSERT_EQ(stunQueryWanAddress("127.0.4.1", server.port(), &wan), 0) << log.joined();
    EXPECT_EQ(ipv4Text(wan), sourceAddressToward("127.0.4.1", server.port()));
    EXPECT_EQ(openDescriptors(), descriptors) << "a socket was left behind";
    EXPECT_EQ(socketLibraryUsers(), users);
}

// Pieces of crafted STUN replies.
static void put16(Datagram& d, uint16_t v)
{
    // Big-endian, as STUN's network byte order requires.
    d.push_back((uint8_t)(v >> 8));
    d.push_back((uint8_t)v);
}

static Datagram header(uint16_t type, uint32_t cookie, const uint8_t* transactionId)
{
    Datagram d;
    put16(d, type);
    put16(d, 0);   // length, fixed up by finish()
    // The cookie goes out most significant byte first: 0x2112A442 becomes 21 12 A4 42.
    for (int shift = 24; shift >= 0; shift -= 8) {
        d.push_back((uint8_t)(cookie >> shift));
    }
    // Copies exactly 12 bytes, so the pointer must reach that far.
    d.insert(d.end(), transactionId, transactionId + 12);
    return d;
}

// Padding is measured on the whole datagram, which works because the header is 20 bytes and each
// earlier attribute was padded: a 13-byte SOFTWARE value gives 20 + 4 + 13 = 37 bytes, padded to
// 40. pad = false leaves the last attribute unaligned.
static void attribute(Datagram& d, uint16_t type, const Datagram& value, bool pad = true)
{
    put16(d, type);
    put16(d, (uint16_t)value.size());
    d.insert(d.end(), value.begin(), value.end());
    while (pad && d.size() % 4 != 0) {
        d.push_back(0);
    }
}

// XOR-MAPPED-ADDRESS value for IPv4 a.b.c.d, port 4242.
static Datagram xorMapped(uint8_t a, uint8_t b, uint8_t c, uint8_t e, uint8_t family = 1)
{
    // The port is XORed with the cookie's first two bytes and the address with all four, 21 12 A4
    // 42; 0x10 0x92 is 4242, so undoing the XOR yields a.b.c.d and port 4242. In STUN, family 1 is
    // IPv4 and 2 is IPv6.
    return {0, family, (uint8_t)(0x10 ^ 0x21), (uint8_t)(0x92 ^ 0x12), (uint8_t)(a ^ 0x21), (uint8_t)(b ^ 0x12),
            (uint8_t)(c ^ 0xA4), (uint8_t)(e ^ 0x42)};
}

static Datagram finish(Datagram d)
{
    // The length counts only what follows the 20-byte header, so the truncated case, shorter than
    // a header, does not call finish.
    uint16_t length = (uint16_t)(d.size() - 20);
    d[2] = (uint8_t)(length >> 8);
    d[3] = (uint8_t)length;
    return d;
}

// result is the expected return code; logLine and address are nullptr when the case checks no log
// line or no address.
struct CraftedCase {
    const char* name;
    // Builds the reply from the transaction id taken from the request.
    std::function<Datagram(const uint8_t* id)> reply;
    int result;
    const char* logLine;
    const char* address;
};

TEST(CoreStun, CraftedRepliesGiveTheDocumentedResults)
{
    const Datagram software13(13, 'x');
    const uint8_t otherId[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const CraftedCase cases[] = {
        {"mapped address after a 13-byte SOFTWARE attribute",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // The padded SOFTWARE value puts the mapped address at offset 40, so reading it
             // depends on skipping the padding correctly.
             attribute(d, 0x8022, software13);
             attribute(d, 0x0020, xorMapped(203, 0, 113, 5));
             return finish(d);
         },
         0, nullptr, "203.0.113.5"},
        {"comprehension-optional type 0x8020",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // The expected success shows type 0x8020 is accepted as a mapped address too.
             attribute(d, 0x8020, xorMapped(198, 51, 100, 77));
             return finish(d);
         },
         0, nullptr, "198.51.100.77"},
        {"truncated",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // One byte short of a full header.
             d.resize(19);
             return d;
         },
         -3, "STUN message truncated: 19\n", nullptr},
        {"bad cookie", [&](const uint8_t* id) { return finish(header(0x0101, 0x2112A443, id)); }, -3,
         "Bad STUN cookie value: 2112a443\n", nullptr},
        {"other transaction id",
         [&](const uint8_t*) {
             // A well-formed reply carrying a transaction id the query never sent.
             Datagram d = header(0x0101, 0x2112A442, otherId);
             attribute(d, 0x0020, xorMapped(203, 0, 113, 5));
             return finish(d);
         },
         -3, "STUN transaction ID mismatch\n", nullptr},
        {"error response", [&](const uint8_t* id) { return finish(header(0x0111, 0x2112A442, id)); }, -4,
         "STUN message type mismatch: 111\n", nullptr},
        {"attribute longer than the reply",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // Declares a 100-byte value but only 8 bytes follow.
             put16(d, 0x0020);
             put16(d, 100);
             d.insert(d.end(), 8, 0);
             return finish(d);
         },
         -5, "STUN attribute out of bounds: 100\n", nullptr},
        {"IPv6 mapped address",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // Family 2 plus 12 more bytes makes a 20-byte value, which is reported as a length
             // mismatch rather than a family one.
             Datagram v6 = xorMapped(1, 2, 3, 4, 2);
             v6.insert(v6.end(), 12, 0);
             attribute(d, 0x0020, v6);
             return finish(d);
         },
         -5, "STUN address length mismatch: 20\n", nullptr},
        {"wrong family",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // Family 2 in an 8-byte value passes the length check and fails on the family.
             attribute(d, 0x0020, xorMapped(1, 2, 3, 4, 2));
             return finish(d);
         },
         -5, "STUN address family mismatch: 2\n", nullptr},
        {"no mapped address",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             attribute(d, 0x8022, software13);
             return finish(d);
         },
         -6, "No XOR mapped address found in STUN response!\n", nullptr},
        {"last attribute without its padding",
         [&](const uint8_t* id) {
             Datagram d = header(0x0101, 0x2112A442, id);
             // The unpadded final attribute still ends in -6, not a bounds error.
             attribute(d, 0x8022, software13, false);
             return finish(d);
         },
         -6, "No XOR mapped address found in STUN response!\n", nullptr},
    };

    // The responder callback reads the case that the loop stores, so the pointer is atomic.
    std::atomic<const CraftedCase*> current{nullptr};
    UdpResponder server;
    ASSERT_TRUE(server.start("127.0.4.2", 0, [&](const Datagram& request) {
        // Only a 20-byte request, a bare header, gets a reply; bytes 8 to 19 are its transaction
        // id, which each case echoes or replaces.
        return request.size() == 20 ? current.load()->reply(request.data() + 8) : Datagram();
    }));

    for (const CraftedCase& c : cases) {
        current.store(&c);
        // Each case gets its own capture, so a line logged by an earlier case cannot satisfy a
        // later one.
        coretest::LogCapture log;
        in_addr_t wan = 0;
        EXPECT_EQ(stunQueryWanAddress("127.0.4.2", server.port(), &wan), c.result) << c.name;
        if (c.address != nullptr) {
            EXPECT_EQ(ipv4Text(wan), c.address) << c.name;
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.name << ": " << log.joined();
        }
    }
}

TEST(CoreStun, SilentServerEndsAfterThirtyRoundsWithNoResponse)
{
    int requests = 0;
    UdpResponder silent;
    ASSERT_TRUE(silent.start("127.0.4.3", 0, [&](const Datagram&) {
        requests++;
        return Datagram();
    }));
    coretest::LogCapture log;
    in_addr_t wan = 0;
    auto start = std::chrono::steady_clock::now();
    // With nobody answering, the query gives up with -2 after at least 2.9 s.
    EXPECT_EQ(stunQueryWanAddress("127.0.4.3", silent.port(), &wan), -2);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_TRUE(log.contains("No response from STUN server\n")) << log.joined();
    silent.stop();
    EXPECT_EQ(requests, 3) << "the request goes out in rounds 0, 10 and 20";
}

TEST(CoreStun, UnresolvableServerReportsTheResolverError)
{
    coretest::LogCapture log;
    in_addr_t wan = 0;
    int users = socketLibraryUsers();
    // Names under .invalid are reserved never to resolve; the resolver's error code, above 11000,
    // comes back as the result and appears in the log.
    int result = stunQueryWanAddress("no-such-stun.invalid", 3478, &wan);
    EXPECT_GT(result, 11000);
    EXPECT_TRUE(log.contains("Failed to resolve STUN server: " + std::to_string(result) + "\n")) << log.joined();
    // The failure path still releases the socket library.
    EXPECT_EQ(socketLibraryUsers(), users);
}

}
