/*
 * Runs the core socket layer against real kernel sockets on loopback addresses, covering TCP
 * connect with its time-out, refusal and stop paths, and the UDP, poll and send helpers. Failures
 * are checked through lastSocketError() in Windows numbering and through log lines captured around
 * each call. Timing checks use a steady clock and leave slack on lower bounds. Tests that need a
 * raised descriptor limit or a droppable capability skip when the system refuses.
 */
#include "core/sockets.h"

#include "logcapture.h"
#include "nettestutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Counts whole milliseconds on the steady clock, so wall-clock changes cannot skew the bounds.
static int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(CoreSockets, TcpConnectReachesALiveListenerAndReportsARefusal)
{
    coretest::LogCapture log;
    int listener = listeningSocket("127.0.1.1", 0);
    ASSERT_GE(listener, 0);
    socklen_t length;
    sockaddr_storage host = addressOf("127.0.1.1", 0, &length);

    SOCKET s = tcpConnectWithTimeout(&host, length, portOf(listener), 3);
    ASSERT_NE(s, INVALID_SOCKET);
    // Handed back blocking, and no-delay can be switched on.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(enableNoDelay(s), 0);
    int noDelay = 0;
    socklen_t optionLength = sizeof(noDelay);
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, &optionLength);
    EXPECT_EQ(noDelay, 1);
    closeSocket(s);

    // The test relies on this port refusing, so the connect fails at once instead of waiting out
    // the three seconds.
    uint16_t dead = deadPort("127.0.1.1");
    s = tcpConnectWithTimeout(&host, length, dead, 3);
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(lastSocketError(), SOCKERR_CONNREFUSED);
    // The failure log prints the Windows number, 10061 for a refusal.
    EXPECT_TRUE(log.contains("connect() failed: 10061\n")) << log.joined();
    close(listener);
}

TEST(CoreSockets, TcpConnectToAPortThatDropsSynsTimesOut)
{
    coretest::LogCapture log;
    // A listener whose accept queue is full drops further SYNs.
    int listener = listeningSocket("127.0.1.2", 0, 0);
    ASSERT_GE(listener, 0);
    uint16_t port = portOf(listener);
    // The filler takes the one queue slot. Polling for POLLOUT waits until its handshake
    // completes, so the queue is full before the timed connect starts.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage target = addressOf("127.0.1.2", port);
    connect(filler, (sockaddr*)&target, sizeof(sockaddr_in));
    pollfd pending = {filler, POLLOUT, 0};
    ASSERT_EQ(poll(&pending, 1, 5000), 1);

    socklen_t length;
    sockaddr_storage host = addressOf("127.0.1.2", 0, &length);
    auto start = Clock::now();
    SOCKET s = tcpConnectWithTimeout(&host, length, port, 1);
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(lastSocketError(), SOCKERR_TIMEDOUT);
    // 950 rather than 1000 leaves room for timer rounding.
    EXPECT_GE(msSince(start), 950);
    EXPECT_TRUE(log.contains("Connection timed out after 1 seconds (TCP port " + std::to_string(port) + ")\n"))
        << log.joined();
    EXPECT_TRUE(log.contains("connect() failed: 10060\n")) << log.joined();
    close(filler);
    close(listener);
}

TEST(CoreSockets, StopEventStaysSignalledUntilReset)
{
    SOCKET stop = createStopEvent();
    ASSERT_NE(stop, INVALID_SOCKET);
    EXPECT_FALSE(stopEventSignalled(stop));
    signalStopEvent(stop);
    signalStopEvent(stop);
    EXPECT_TRUE(stopEventSignalled(stop));
    EXPECT_TRUE(stopEventSignalled(stop)) << "looking does not clear it";
    resetStopEvent(stop);
    EXPECT_FALSE(stopEventSignalled(stop)) << "one reset clears any number of signals";
    resetStopEvent(stop);
    EXPECT_FALSE(stopEventSignalled(stop));
    closeSocket(stop);

    // No event: nothing happens.
    signalStopEvent(INVALID_SOCKET);
    resetStopEvent(INVALID_SOCKET);
    EXPECT_FALSE(stopEventSignalled(INVALID_SOCKET));
}

TEST(CoreSockets, StopEventEndsATcpConnectWait)
{
    coretest::LogCapture log;
    // A listener whose accept queue is full drops further SYNs, so the
    // connect waits.
    int listener = listeningSocket("127.0.1.5", 0, 0);
    ASSERT_GE(listener, 0);
    uint16_t port = portOf(listener);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage target = addressOf("127.0.1.5", port);
    connect(filler, (sockaddr*)&target, sizeof(sockaddr_in));
    pollfd pending = {filler, POLLOUT, 0};
    ASSERT_EQ(poll(&pending, 1, 5000), 1);

    SOCKET stop = createStopEvent();
    ASSERT_NE(stop, INVALID_SOCKET);
    socklen_t length;
    sockaddr_storage host = addressOf("127.0.1.5", 0, &length);

    // Already signalled: the wait ends at once.
    signalStopEvent(stop);
    auto start = Clock::now();
    EXPECT_EQ(tcpConnectStoppable(&host, length, port, 30, stop), INVALID_SOCKET);
    EXPECT_EQ(lastSocketError(), SOCKERR_INTR);
    EXPECT_LT(msSince(start), 5000);
    // The event is reset before the second attempt; otherwise that attempt would also end at once
    // and the thread's watch for SYN-SENT would prove nothing.
    resetStopEvent(stop);

    // Signalled by another thread once the connect waits: its socket is in
    // SYN-SENT towards the port (bounded wait on the kernel's table).
    bool sawWait = false;
    std::thread stopper([&] {
        char wanted[8];
        // The port appears in /proc/net/tcp as four uppercase hex digits after a colon, ending the
        // remote-address column. 8 bytes hold the colon, four digits and the terminator.
        snprintf(wanted, sizeof(wanted), ":%04X", port);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!sawWait && Clock::now() < deadline) {
            std::ifstream table("/proc/net/tcp");
            std::string local, remote, state, line;
            // The first line is the column header.
            std::getline(table, line);
            while (table >> line >> local >> remote >> state) {
                // State 02 is SYN-SENT in the kernel's table.
                if (remote.size() >= 5 && remote.compare(remote.size() - 5, 5, wanted) == 0 && state == "02") {
                    sawWait = true;
                }
                // Discards the rest of the row so the next read starts at the next entry.
                std::getline(table, line);
            }
        }
        // Signals even when the deadline passes without a sighting, so join cannot hang; sawWait
        // then fails the test.
        signalStopEvent(stop);
    });
    start = Clock::now();
    SOCKET s = tcpConnectStoppable(&host, length, port, 30, stop);
    // The error is read at once, before join or any other call can overwrite it.
    int error = lastSocketError();
    stopper.join();
    EXPECT_TRUE(sawWait) << "the connect was never seen waiting";
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(error, SOCKERR_INTR);
    EXPECT_LT(msSince(start), 5000) << "not the 30 s connect limit";
    EXPECT_TRUE(log.contains("Connection attempt stopped (TCP port " + std::to_string(port) + ")\n")) << log.joined();
    EXPECT_TRUE(log.contains("connect() failed: 10004\n")) << log.joined();

    closeSocket(stop);
    close(filler);
    close(listener);
}

TEST(CoreSockets, CreateSocketFailureIsLoggedWithItsCode)
{
    coretest::LogCapture log;
    // 12345 is no address family the kernel accepts, so socket() fails and logs 10047.
    EXPECT_EQ(createSocket(12345, SOCK_DGRAM, 0, false), INVALID_SOCKET);
    EXPECT_EQ(lastSocketError(), SOCKERR_AFNOSUPPORT);
    EXPECT_TRUE(log.contains("socket() failed: 10047\n")) << log.joined();
}

TEST(CoreSockets, PollWorksForDescriptorsAbove1024)
{
    // select() cannot take such descriptors; poll() can.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit to 1600, or as far as the hard limit allows. If the limit stays below
    // 1600, the test cannot place a descriptor at 1500.
    if (limit.rlim_cur < 1600) {
        limit.rlim_cur = limit.rlim_max < 1600 ? limit.rlim_max : 1600;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1600) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    int receiver = boundSocket("127.0.1.3", 0, SOCK_DGRAM);
    ASSERT_GE(receiver, 0);
    // Moves the socket to descriptor 1500, above the 1024 that select() handles.
    ASSERT_EQ(dup2(receiver, 1500), 1500);
    close(receiver);

    // revents starts at 0xFFFF, so the zero-timeout poll must overwrite it. The second item
    // watches the same descriptor for writing.
    SOCKET_POLL_ITEM items[2] = {{1500, SOCKET_POLL_READ, 0xFFFF}, {1500, SOCKET_POLL_WRITE, 0}};
    EXPECT_EQ(pollSockets(items, 1, 0), 0);
    EXPECT_EQ(items[0].revents, 0);

    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage target = addressOf("127.0.1.3", portOf(1500));
    ASSERT_EQ(sendto(sender, "x", 1, 0, (sockaddr*)&target, sizeof(sockaddr_in)), 1);
    // Both items are ready: the datagram makes the first readable, and a UDP socket is writable at
    // once; the write item reports its own flag.
    EXPECT_EQ(pollSockets(items, 2, 5000), 2);
    EXPECT_EQ(items[0].revents, SOCKET_POLL_READ_READY);
    EXPECT_EQ(items[1].revents, SOCKET_POLL_WRITE);

    // A descriptor that is no socket fails the whole wait.
    close(1500);
    EXPECT_LT(pollSockets(items, 1, 0), 0);
    close(sender);
}

TEST(CoreSockets, UdpReceiveWaitsBrieflyAndRefusesOversizedDatagrams)
{
    SOCKET s = openBoundUdpSocket(AF_INET, nullptr, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    char buffer[64];

    auto start = Clock::now();
    // With the wait flag and nothing queued, the call waits about 100 ms and returns 0 instead of
    // an error.
    EXPECT_EQ(recvUdpSocket(s, buffer, sizeof(buffer), true), 0);
    EXPECT_GE(msSince(start), 95);

    // Without the flag, it relies on the socket's own 30 ms receive time-out and also returns 0
    // when that expires.
    ASSERT_EQ(setRecvTimeout(s, 30), 0);
    EXPECT_EQ(recvUdpSocket(s, buffer, sizeof(buffer), false), 0);

    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage target = addressOf("127.0.0.1", portOf(s));
    ASSERT_EQ(sendto(sender, "hello", 5, 0, (sockaddr*)&target, sizeof(sockaddr_in)), 5);
    EXPECT_EQ(recvUdpSocket(s, buffer, sizeof(buffer), true), 5);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);

    char big[200];
    memset(big, 'b', sizeof(big));
    ASSERT_EQ(sendto(sender, big, sizeof(big), 0, (sockaddr*)&target, sizeof(sockaddr_in)), 200);
    // A 200-byte datagram cannot fit the 64-byte buffer, so the call fails with SOCKERR_MSGSIZE
    // instead of returning a cut piece.
    EXPECT_EQ(recvUdpSocket(s, buffer, sizeof(buffer), true), -1);
    EXPECT_EQ(lastSocketError(), SOCKERR_MSGSIZE);
    close(sender);
    closeSocket(s);
}

TEST(CoreSockets, SendInPiecesDeliversEverythingAndSurvivesAResetPeer)
{
    int listener = listeningSocket("127.0.1.4", 0);
    ASSERT_GE(listener, 0);
    socklen_t length;
    sockaddr_storage host = addressOf("127.0.1.4", 0, &length);
    SOCKET s = tcpConnectWithTimeout(&host, length, portOf(listener), 3);
    ASSERT_NE(s, INVALID_SOCKET);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // A pattern rather than zeros, so a reordered or lost piece shows in the comparison.
    std::string message(5000, '\0');
    for (size_t i = 0; i < message.size(); i++) {
        message[i] = (char)(i * 13);
    }
    EXPECT_EQ(sendInPieces(s, message.data(), (int)message.size()), 5000);
    std::string received;
    char chunk[2048];
    // TCP may deliver the bytes in any split, so the loop reads until all 5000 have arrived.
    while (received.size() < message.size()) {
        ssize_t n = recv(peer, chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0);
        received.append(chunk, (size_t)n);
    }
    EXPECT_EQ(received, message);

    // The peer resets the connection; sending must fail, not kill the
    // process with SIGPIPE.
    linger reset = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(peer);
    int result = 0;
    // The first sends can still succeed before the reset reaches this side, so the loop retries up
    // to 50 times, 10 ms apart.
    for (int i = 0; i < 50 && result >= 0; i++) {
        result = sendInPieces(s, message.data(), (int)message.size());
        if (result >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(lastSocketError(), SOCKERR_CONNRESET);
    shutdownTcpSocket(s);
    closeSocket(s);
    close(listener);
}

// A peer socket takes the datagrams of its peer off a shared socket, with
// the shared socket's receive time-out; everyone else still reaches the
// shared socket. An unshared socket gets no peer socket.
TEST(CoreSockets, PeerSocketTakesItsPeersDatagramsOffASharedSocket)
{
    coretest::LogCapture log;
    socklen_t length;
    sockaddr_storage local = addressOf("127.0.1.6", 0, &length);
    SOCKET shared = openSharedUdpSocket(AF_INET, &local, length, 0);
    ASSERT_NE(shared, INVALID_SOCKET);
    // The peer socket takes over this 150 ms receive time-out.
    ASSERT_EQ(setRecvTimeout(shared, 150), 0);
    int peer = boundSocket("127.0.1.6", 0, SOCK_DGRAM);
    int other = boundSocket("127.0.1.6", 0, SOCK_DGRAM);
    ASSERT_GE(peer, 0);
    ASSERT_GE(other, 0);
    sockaddr_storage peerAddress = addressOf("127.0.1.6", portOf(peer));
    // The peer's address and length fix which sender's datagrams the new socket takes.
    SOCKET mine = openPeerUdpSocket(shared, &peerAddress, sizeof(sockaddr_in));
    ASSERT_NE(mine, INVALID_SOCKET);
    // It shares the shared socket's port, so senders keep one destination.
    EXPECT_EQ(portOf(mine), portOf(shared));

    sockaddr_storage target = addressOf("127.0.1.6", portOf(shared));
    // Interleaved sends show that routing goes by sender, not by arrival order.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sendto(peer, "p", 1, 0, (sockaddr*)&target, sizeof(sockaddr_in)), 1);
        ASSERT_EQ(sendto(other, "o", 1, 0, (sockaddr*)&target, sizeof(sockaddr_in)), 1);
    }
    std::string onPeerSocket, onShared;
    char byte;
    while (recv(mine, &byte, 1, MSG_DONTWAIT) == 1) {
        onPeerSocket += byte;
    }
    while (recv(shared, &byte, 1, MSG_DONTWAIT) == 1) {
        onShared += byte;
    }
    EXPECT_EQ(onPeerSocket, "ppp");
    EXPECT_EQ(onShared, "ooo");
    // Nothing waits: the receive ends after the time-out instead of blocking.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(recv(mine, &byte, 1, 0), -1);
    // 100 ms rather than 150 leaves slack for timer rounding.
    EXPECT_GE(msSince(start), 100);

    SOCKET unshared = openBoundUdpSocket(AF_INET, &local, length, 0);
    ASSERT_NE(unshared, INVALID_SOCKET);
    EXPECT_EQ(openPeerUdpSocket(unshared, &peerAddress, sizeof(sockaddr_in)), INVALID_SOCKET);
    for (int fd : {shared, mine, unshared, peer, other}) {
        close(fd);
    }
}

TEST(CoreSockets, BoundUdpSocketTakesTheLocalAddressWithAnEphemeralPort)
{
    coretest::LogCapture log;
    socklen_t length;
    // Port 47998 is asked for, but only the address part is kept.
    sockaddr_storage local = addressOf("127.0.1.5", 47998, &length);
    SOCKET s = openBoundUdpSocket(AF_INET, &local, length, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_storage bound;
    socklen_t boundLength = sizeof(bound);
    getsockname(s, (sockaddr*)&bound, &boundLength);
    EXPECT_EQ(addressText(bound), "127.0.1.5");
    EXPECT_NE(portOf(s), 47998);
    EXPECT_NE(portOf(s), 0);
    closeSocket(s);

    // An address of no local interface cannot be bound.
    local = addressOf("198.51.100.7", 0, &length);
    EXPECT_EQ(openBoundUdpSocket(AF_INET, &local, length, 0), INVALID_SOCKET);
    EXPECT_EQ(lastSocketError(), SOCKERR_ADDRNOTAVAIL);
    EXPECT_TRUE(log.contains("bind() failed: 10049\n")) << log.joined();
}

static bool hasNetAdmin()
{
    // Version 3 headers use two 32-bit data words; pid 0 means the calling thread.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Capability numbers index bits across the two words: word CAP_NET_ADMIN / 32, bit
    // CAP_NET_ADMIN % 32.
    return (data[CAP_NET_ADMIN / 32].effective >> (CAP_NET_ADMIN % 32)) & 1;
}

// Capabilities belong to a thread on Linux: dropping one in a thread of our
// own leaves the rest of the process as it was.
static bool dropNetAdminInThisThread()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Clears only the effective bit; permitted stays as it was.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Returns the granted size from the core's log line, or -1 when no such line was logged.
static int grantedFromLog(const coretest::LogCapture& log)
{
    for (const std::string& line : log.lines()) {
        int requested = 0, granted = 0;
        if (sscanf(line.c_str(), "Receive buffer size: requested %d bytes, granted %d bytes", &requested,
                   &granted) == 2) {
            return granted;
        }
    }
    return -1;
}

// Returns the kernel's limit for receive buffers set without privilege, or -1 if the file cannot
// be read.
static int systemReceiveBufferMaximum()
{
    std::ifstream file("/proc/sys/net/core/rmem_max");
    int value = -1;
    file >> value;
    return value;
}

TEST(CoreSockets, ReceiveBufferIsForcedWhereAllowedElseCappedAndLogged)
{
    const int asked = 16 * 1024 * 1024;
    // With CAP_NET_ADMIN the full 16 MiB must be granted, past the system limit.
    if (hasNetAdmin()) {
        coretest::LogCapture log;
        SOCKET s = openBoundUdpSocket(AF_INET, nullptr, 0, asked);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(grantedFromLog(log), asked) << log.joined();
        closeSocket(s);
    }

    int maximum = systemReceiveBufferMaximum();
    // -2 and -3 mark values the thread never set. A granted value still at -2 means the thread
    // gave up, and the test skips.
    int granted = -2;
    int readBack = -3;
    std::thread unprivileged([&] {
        if (!dropNetAdminInThisThread() || hasNetAdmin()) {
            return;
        }
        coretest::LogCapture log;
        SOCKET s = openBoundUdpSocket(AF_INET, nullptr, 0, asked);
        if (s == INVALID_SOCKET) {
            return;
        }
        granted = grantedFromLog(log);
        socklen_t length = sizeof(readBack);
        getsockopt(s, SOL_SOCKET, SO_RCVBUF, &readBack, &length);
        closeSocket(s);
    });
    unprivileged.join();
    if (granted == -2) {
        GTEST_SKIP() << "cannot drop CAP_NET_ADMIN in a thread";
    }
    // Linux reports SO_RCVBUF doubled for its own bookkeeping, so the logged grant is half the
    // read-back.
    EXPECT_EQ(granted, readBack / 2);
    // The grant must equal the system limit only when that limit is below the request.
    if (maximum > 0 && maximum < asked) {
        EXPECT_EQ(granted, maximum);
    }
}

}
