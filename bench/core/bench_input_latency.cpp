// Latency of the input stream: from a post call to its encrypted packet
// arriving at the receiving socket on loopback (kernel receive timestamp),
// over 100 000 key events sent one at a time, for
//   - an older host: AES-CBC over the input stream's own TCP connection;
//   - a generation-7 host: AES-GCM handed to the control carrier, which here
//     sends it as one UDP datagram;
// beside a baseline measured in the same run: the same bytes written
// straight to a socket of the same kind. Prints p50 and p99 of each and
// their ratio to the baseline; the goal is a p99 of at most 100 us.
//
//   scripts/build bench && build/bench/bench/core/bench_input_latency [events]

#include "core/connection.h"
#include "core/controlinputtap.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"

#include "loopbacktiming.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using benchtiming::enableRxTimestamps;
using benchtiming::realtimeNs;
using benchtiming::receiveStamped;

const char* kHostIp = "127.0.14.40";

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, kHostIp, &address.sin_addr);
    return address;
}

struct Percentiles {
    double p50Us;
    double p99Us;
};

Percentiles percentiles(std::vector<int64_t>& ns)
{
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2] / 1000.0, ns[ns.size() * 99 / 100] / 1000.0};
}

// Runs `events` rounds of post() and a stamped receive of `length` bytes.
std::vector<int64_t> measure(int events, int receiver, size_t length, bool stream, const std::function<void(int)>& post)
{
    std::vector<int64_t> latencies;
    latencies.reserve((size_t)events);
    for (int i = 0; i < events; i++) {
        int64_t start = realtimeNs();
        post(i);
        int64_t arrived = receiveStamped(receiver, length, stream);
        if (arrived < 0) {
            fprintf(stderr, "receive failed at event %d\n", i);
            exit(1);
        }
        latencies.push_back(arrived - start);
    }
    return latencies;
}

void postKey(int i)
{
    int err = postKeyEvent(0x41, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0);
    if (err != 0) {
        fprintf(stderr, "postKeyEvent failed: %d\n", err);
        exit(1);
    }
}

void setUpConnection(const char* version)
{
    parseAppVersion(version, hostVersionQuad);
    zeroStreamSettings(&streamSettings);
    for (int i = 0; i < 16; i++) {
        streamSettings.inputAesKey[i] = (uint8_t)(i * 17);
        streamSettings.inputAesIv[i] = (uint8_t)(i * 5 + 1);
    }
    sockaddr_in host = loopback(0);
    memcpy(&remoteAddress, &host, sizeof(host));
    remoteAddressLength = sizeof(host);
}

void report(const char* name, std::vector<int64_t>& measured, std::vector<int64_t>& baseline)
{
    Percentiles m = percentiles(measured);
    Percentiles b = percentiles(baseline);
    printf("%-34s p50 %8.1f us  p99 %8.1f us\n", name, m.p50Us, m.p99Us);
    printf("%-34s p50 %8.1f us  p99 %8.1f us\n", "  baseline (raw socket write)", b.p50Us, b.p99Us);
    printf("%-34s p50 x%.2f  p99 x%.2f   p99 vs 100 us goal: %.2f %s\n", "  ratio to baseline", m.p50Us / b.p50Us,
           m.p99Us / b.p99Us, m.p99Us / 100.0, m.p99Us <= 100.0 ? "(met)" : "(missed)");
}

// Older host: the input stream connects to port 35043 itself.
void benchTcp(int events)
{
    setUpConnection("4.1.0.0");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(35043);
    if (bind(listener, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 4) != 0) {
        perror("bind 35043");
        exit(1);
    }
    prepareInputStream();
    if (launchInputStream() != 0) {
        fprintf(stderr, "launchInputStream failed\n");
        exit(1);
    }
    int receiver = accept(listener, nullptr, nullptr);
    enableRxTimestamps(receiver);
    // A key packet is 14 bytes: one 16-byte CBC block behind a 4-byte length.
    std::vector<int64_t> measured = measure(events, receiver, 20, true, postKey);
    haltInputStream();
    releaseInputStream();
    close(receiver);

    // Baseline: the same 20 bytes written by this thread on a TCP socket.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, (sockaddr*)&address, sizeof(address));
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    receiver = accept(listener, nullptr, nullptr);
    enableRxTimestamps(receiver);
    char bytes[20] = {0};
    std::vector<int64_t> baseline = measure(events, receiver, 20, true, [&](int) {
        if (send(client, bytes, sizeof(bytes), MSG_NOSIGNAL) != (ssize_t)sizeof(bytes)) {
            exit(1);
        }
    });
    close(client);
    close(receiver);
    close(listener);
    report("CBC over TCP (generation 4)", measured, baseline);
}

int carrierSocket = -1;
sockaddr_in carrierTarget;

int forwardToUdp(const void* packet, int length, uint8_t, uint32_t, bool)
{
    return sendto(carrierSocket, packet, (size_t)length, 0, (sockaddr*)&carrierTarget, sizeof(carrierTarget)) ==
                   length
               ? 0
               : -1;
}

// Generation 7 up to 7.1.430: GCM through the control carrier.
void benchControlGcm(int events)
{
    setUpConnection("7.1.415.0");
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    bind(receiver, (sockaddr*)&address, sizeof(address));
    socklen_t length = sizeof(carrierTarget);
    getsockname(receiver, (sockaddr*)&carrierTarget, &length);
    enableRxTimestamps(receiver);
    carrierSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    controlInputRecorder = forwardToUdp;

    prepareInputStream();
    if (launchInputStream() != 0) {
        fprintf(stderr, "launchInputStream failed\n");
        exit(1);
    }
    receiveStamped(receiver, 0, false);   // the enable-haptics packet
    std::vector<int64_t> measured = measure(events, receiver, 0, false, postKey);
    haltInputStream();
    releaseInputStream();

    char bytes[4 + 16 + 14] = {0};
    std::vector<int64_t> baseline = measure(events, receiver, 0, false, [&](int) {
        forwardToUdp(bytes, sizeof(bytes), 0, 0, false);
    });
    controlInputRecorder = nullptr;
    close(carrierSocket);
    close(receiver);
    report("GCM via control carrier (gen 7)", measured, baseline);
}

}   // namespace

int main(int argc, char** argv)
{
    int events = argc > 1 ? atoi(argv[1]) : 100000;
    initializeClocks();
    initializeSockets();
    printf("input call -> encrypted packet at the receiving socket, %d events each\n", events);
    benchTcp(events);
    benchControlGcm(events);
    cleanupSockets();
    return 0;
}
