#include "core/connectivity.h"
#include "core/corerecords.h"
#include "core/sockets.h"

#include "logcapture.h"
#include "nettestutil.h"
#include "stunserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(CorePortTest, PortsOfEachStage)
{
    // Walks every stage from none through input open; only the RTSP and control-open stages ask
    // for ports, and every other stage expects an empty mask.
    for (int stage = CONNECT_STAGE_NONE; stage <= CONNECT_STAGE_INPUT_OPEN; stage++) {
        unsigned int expected = stage == CONNECT_STAGE_RTSP           ? 0xC04u
                                : stage == CONNECT_STAGE_CONTROL_OPEN ? 0x200u
                                                                      : 0u;
        EXPECT_EQ(portsToTestForStage(stage), expected) << "stage " << stage;
    }
}

TEST(CorePortTest, PortListText)
{
    // Each case gives the flag set, the separator put between entries (null means none), the
    // buffer size passed in and the exact text expected. For size 12, "TCP 48010, " takes 11
    // characters plus the terminator, so the next entry does not fit; size 9 leaves room for only
    // 8 characters, cutting the first entry to "TCP 4801".
    const struct {
        unsigned int flags;
        const char* separator;
        size_t size;
        const char* text;
    } cases[] = {
        {0xC04, ", ", 64, "TCP 48010, UDP 48000, UDP 48010"},
        {0xC04, nullptr, 64, "TCP 48010UDP 48000UDP 48010"},
        {0xF07, " ", 128, "TCP 47984 TCP 47989 TCP 48010 UDP 47998 UDP 47999 UDP 48000 UDP 48010"},
        {0x8, ", ", 64, "TCP 0"},
        {0x80001000u, "/", 64, "UDP 0/UDP 0"},
        {0, ", ", 64, ""},
        // An entry that would fill the buffer ends the list, cut short.
        {0xC04, ", ", 12, "TCP 48010, "},
        {0xC04, ", ", 10, "TCP 48010"},
        {0xC04, ", ", 9, "TCP 4801"},
        {0x1, ", ", 1, ""},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // Prefilling with 'Z' means a missing terminator shows up as stray letters in the compared
        // string.
        memset(buffer, 'Z', sizeof(buffer));
        formatPortList(c.flags, c.separator, buffer, c.size);
        EXPECT_STREQ(buffer, c.text) << "flags " << std::hex << c.flags << ", size " << std::dec << c.size;
    }
}

TEST(CorePortTest, FlagsOutsideTheTableNeedNoNetwork)
{
    // A flag set of 0x1000 and an empty mask must both return 0 before any lookup: the host cannot
    // resolve, yet no failure is reported, the socket library count is unchanged and nothing is
    // logged.
    coretest::LogCapture log;
    int users = socketLibraryUsers();
    EXPECT_EQ(probeBlockedPorts("no-such-test-server.invalid", 47984, 0x1000), 0);
    EXPECT_EQ(probeBlockedPorts("no-such-test-server.invalid", 47984, 0), 0);
    EXPECT_EQ(socketLibraryUsers(), users);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// A test server on 127.0.3.1 that accepts TCP on 47984 and 48010 and echoes
// datagrams on UDP 47998 and 48000; the other ports of the table are closed.
class PortTestServer {
public:
    // Opens the two TCP listeners, then the two UDP responders, which send every datagram back
    // unchanged. Returns false at the first port that cannot be taken, leaving what was already
    // opened to the destructor.
    bool start()
    {
        for (uint16_t port : {47984, 48010}) {
            int fd = listeningSocket("127.0.3.1", port);
            if (fd < 0) {
                return false;
            }
            listeners.push_back(fd);
        }
        for (uint16_t port : {47998, 48000}) {
            echoes.push_back(std::make_unique<UdpResponder>());
            if (!echoes.back()->start("127.0.3.1", port, [](const Datagram& d) { return d; })) {
                return false;
            }
        }
        return true;
    }
    ~PortTestServer()
    {
        for (int fd : listeners) {
            close(fd);
        }
    }
    // Listening descriptors, each closed by the destructor.
    std::vector<int> listeners;
    std::vector<std::unique_ptr<UdpResponder>> echoes;
};

TEST(CorePortTest, ClosedPortsAreReportedAndOpenOnesPass)
{
    PortTestServer server;
    ASSERT_TRUE(server.start()) << "the test server's ports on 127.0.3.1 are taken";

    coretest::LogCapture log;
    int users = socketLibraryUsers();
    // 47984 is passed as the reference port and the server keeps it open. With every flag asked,
    // the failures are exactly the three ports the server leaves closed: TCP 47989, UDP 47999 and
    // UDP 48010.
    int failed = probeBlockedPorts("127.0.3.1", 47984, PORT_FLAGS_ALL);
    EXPECT_EQ(failed, PORT_FLAG_TCP_47989 | PORT_FLAG_UDP_47999 | PORT_FLAG_UDP_48010) << log.joined();
    EXPECT_EQ(socketLibraryUsers(), users);
    for (const char* line : {"TCP port 47984 test successful\n", "TCP port 48010 test successful\n",
                             "UDP port 47998 test successful\n", "UDP port 48000 test successful\n"}) {
        EXPECT_TRUE(log.contains(line)) << line << log.joined();
    }
    EXPECT_TRUE(log.contains("TCP port 47989 test failed: 10061\n")) << log.joined();
    // Each open UDP port's responder must have counted exactly three test datagrams.
    for (const auto& echo : server.echoes) {
        EXPECT_EQ(echo->requestsSeen(), 3) << "three test datagrams per UDP port";
    }

    // Only the ports asked for are tested.
    EXPECT_EQ(probeBlockedPorts("127.0.3.1", 47984, PORT_FLAG_TCP_48010 | PORT_FLAG_UDP_48000), 0);
}

TEST(CorePortTest, UnreachableTestServerEndsTheTest)
{
    // -1, unlike a mask of failed ports, means the probe gave up before testing: first the
    // reference port is dead, then the host name cannot be resolved. Both paths must still release
    // the socket library.
    coretest::LogCapture log;
    int users = socketLibraryUsers();
    // Nothing answers on the reference port of 127.0.3.2.
    EXPECT_EQ(probeBlockedPorts("127.0.3.2", deadPort("127.0.3.2"), PORT_FLAGS_ALL), -1);
    EXPECT_EQ(probeBlockedPorts("no-such-test-server.invalid", 47984, PORT_FLAGS_ALL), -1);
    EXPECT_EQ(socketLibraryUsers(), users);
}

}
