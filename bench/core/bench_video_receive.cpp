// Video receive throughput on one core: datagrams per second through the
// socket, the RTP video queue with its FEC and the depacketizer, beside a
// plain loop that only receives the same datagrams with recvmmsg, measured
// in the same run. The stream is 1080p60 H.264-like traffic at 20 and
// 80 Mbit/s with the hosts' usual 20 % FEC, at 0 % and 10 % random loss.
//
// Batch after batch, the receiving socket's buffer is first filled with the
// batch's datagrams (not timed), then drained (timed): by the plain loop,
// by a second plain loop that also fetches every datagram's source address
// (its ratio is printed in brackets), by a third that receives into as many
// buffers as the client's path holds (a frame's data packets, which wait for
// the frame's last packet, and its receive slots), one group after another
// (its ratio is in brackets too: it leaves out what holding that many
// buffers costs, so that what remains is the client's handling), and by the
// client's path, so that all four see the same load. The plain loops get the
// datagrams from another port than the client's path, whose host sends from
// a port of its own: the stream's socket is shared as the client's is, and
// the client's path takes the host's datagrams on a socket connected to the
// host. With --unshared the stream's socket is not shared and the client's
// path checks the source of every datagram instead.
//
// The ratio of the thread's own processor time is the figure to go by on a
// shared machine: its median and range over the rounds (at least 5), with
// each loop's time per datagram and the load average beside it; the
// wall-clock ratio is printed too. At 0 % loss the goal is a ratio of at
// least 0.9. The 10 % loss rows check frame repair: their ratio sets the
// client's FEC work against a loop that does none and is not a goal. The
// program fails when a frame that parity could repair was not repaired, or
// when the sink did not get exactly the frames it should have: every whole
// or repaired frame, except those after a lost one until the next IDR frame
// (the host is not asked for reference-frame invalidation).
//
//   scripts/build bench && build/bench/bench/core/bench_video_receive [--unshared] [rounds]
#include "core/connection.h"
#include "core/depacketizer.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"
#include "core/videostream.h"

#include "videoframes.h"
#include "videopackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kPacketSize = 1392;
constexpr int kFps = 60;
constexpr int kSeconds = 10;
constexpr int kFecPercent = 20;
constexpr int kBatch = 2048;
constexpr int kMinRounds = 5;

bool sharedSocket = true;
int rounds = kMinRounds;

// Both the wall clock and the receiving thread's own processor time (user
// and kernel): on a shared machine the thread is preempted now and then,
// which the wall clock counts and the thread's time does not.
struct Times {
    double wall = 0;
    double cpu = 0;
    Times& operator+=(const Times& other)
    {
        wall += other.wall;
        cpu += other.cpu;
        return *this;
    }
};

double clockSeconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

Times now()
{
    return {clockSeconds(CLOCK_MONOTONIC), clockSeconds(CLOCK_THREAD_CPUTIME_ID)};
}

Times since(const Times& start)
{
    Times end = now();
    return {end.wall - start.wall, end.cpu - start.cpu};
}

struct Stream {
    std::vector<Bytes> datagrams;   // after loss, in send order
    int frames = 0;
    int dataDatagrams = 0;          // as sent
    int recoverableFrames = 0;      // frames whose every block lost no more than its parity
    int expectedFrames = 0;         // frames the sink should get
    int sentDatagrams = 0;
};

Stream makeStream(int megabits, double loss, uint32_t seed)
{
    Stream stream;
    std::mt19937 random(seed);
    std::bernoulli_distribution lost(loss);
    VideoPacketizer packetizer(kPacketSize, 0x100, true);
    size_t frameBytes = (size_t)megabits * 1000000 / 8 / kFps;
    stream.frames = kFps * kSeconds;
    // Since the last IDR frame, every frame whole or repaired.
    bool intact = false;
    for (int f = 1; f <= stream.frames; f++) {
        Bytes body = benchFrameBody(random, f, frameBytes);
        auto datagrams = packetizer.frame((uint32_t)f, body, kFecPercent, 1, (uint32_t)f * 1500);
        int data = 0, parity = 0, lostCount = 0;
        for (const VideoDatagram& d : datagrams) {
            (d.parity ? parity : data)++;
            stream.sentDatagrams++;
            if (lost(random)) {
                lostCount++;
                continue;
            }
            stream.datagrams.push_back(d.bytes);
        }
        stream.dataDatagrams += data;
        bool recoverable = lostCount <= parity;
        if (recoverable) {
            stream.recoverableFrames++;
        }
        intact = recoverable && (benchFrameIsIdr(f) || intact);
        if (intact) {
            stream.expectedFrames++;
        }
    }
    return stream;
}

int openReceiver(uint16_t* port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Shared as the client's stream socket is, so that its receive path
    // takes the host's datagrams on a socket of their own.
    int on = 1;
    if (sharedSocket) {
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    int size = 256 << 20;
    // Root may raise the buffer past the system limit; others get the limit.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&address, sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, (sockaddr*)&address, &length);
    *port = ntohs(address.sin_port);
    timeval timeout = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return s;
}

void sendBatch(int sender, const sockaddr_in& target, const Stream& stream, size_t from, size_t count)
{
    for (size_t i = from; i < from + count; i++) {
        const Bytes& d = stream.datagrams[i];
        while (sendto(sender, d.data(), d.size(), 0, (const sockaddr*)&target, sizeof(target)) < 0) {
        }
    }
}

// Receive buffers taken in turn: a group of datagrams goes into the next
// ones, so that a buffer comes round again only after all the others.
struct ReceiveBuffers {
    static constexpr size_t kStride = kPacketSize + 16;

    explicit ReceiveBuffers(size_t count)
        : area(count * kStride), slots(count)
    {
    }

    uint8_t* at(size_t i) { return &area[((next + i) % slots) * kStride]; }

    std::vector<uint8_t> area;
    size_t slots;
    size_t next = 0;
};

// Plain receive: recvmmsg in groups of 64 into `buffers`; with `sources`,
// each datagram's source address is fetched too, as the client must to
// check it.
Times drainPlain(int receiver, size_t count, bool sources, ReceiveBuffers& buffers)
{
    constexpr int kGroup = 64;
    static sockaddr_storage addresses[kGroup];
    mmsghdr messages[kGroup];
    iovec vectors[kGroup];
    Times start = now();
    size_t received = 0;
    while (received < count) {
        int want = (int)std::min<size_t>(kGroup, count - received);
        for (int i = 0; i < want; i++) {
            vectors[i] = {buffers.at((size_t)i), ReceiveBuffers::kStride};
            memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (sources) {
                messages[i].msg_hdr.msg_name = &addresses[i];
                messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
            }
        }
        int n = recvmmsg(receiver, messages, (unsigned)want, 0, nullptr);
        if (n > 0) {
            received += (size_t)n;
            buffers.next = (buffers.next + (size_t)n) % buffers.slots;
        }
    }
    return since(start);
}

int completedBlocks;
int deliveredFrames;

int countUnit(VIDEO_FRAME_UNIT*)
{
    deliveredFrames++;
    return DR_OK;
}

// The client's receive path as its receive thread runs it: batches of
// datagrams with their source checked, the RTP fields to host order, the
// queue (FEC, staging) and the depacketizer, units straight to a sink.
Times drainFull(VIDEO_RECEIVER* receiver, size_t count)
{
    Times start = now();
    size_t received = 0;
    while (received < count) {
        int n = receiveVideoBatch(receiver);
        if (n < 0) {
            fprintf(stderr, "receive failed: %d\n", n);
            exit(1);
        }
        received += (size_t)n;
    }
    return since(start);
}

void quietLog(const char*, ...) {}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double lowest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double highest(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

double loadAverage()
{
    double load[1] = {-1};
    getloadavg(load, 1);
    return load[0];
}

// The medians of the 0 % loss rows, for the summary.
struct GoalRow {
    int megabits;
    double ratio;
};
std::vector<GoalRow> goalRows;

// False when a frame that parity could repair was not repaired, or the sink
// did not get the frames it should have.
bool run(int megabits, double loss)
{
    Stream stream = makeStream(megabits, loss, (uint32_t)(megabits * 100 + loss * 1000));
    uint16_t port;
    int receiver = openReceiver(&port);
    // The client's path gets the host's datagrams; the plain loops get the
    // same datagrams from another port, so that they land on the stream's
    // socket whatever the client's path did with the host's.
    int host = socket(AF_INET, SOCK_DGRAM, 0);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    connect(host, (const sockaddr*)&target, sizeof(target));
    sockaddr_in hostAddress = {};
    socklen_t hostLength = sizeof(hostAddress);
    getsockname(host, (sockaddr*)&hostAddress, &hostLength);

    double loadBefore = loadAverage();
    std::vector<double> plainRatios, sourcesRatios, heldRatios, wallRatios, wallSourcesRatios, plainNs, fullNs;
    // The client's path holds a frame's data packets and its receive slots.
    ReceiveBuffers plainBuffers(64);
    ReceiveBuffers heldBuffers((size_t)(stream.dataDatagrams / stream.frames) + VIDEO_RECEIVE_BATCH);
    int frames = 0, blocks = 0;
    for (int round = 0; round < rounds; round++) {
        setUpBenchStream(kPacketSize, countUnit);
        listenerCallbacks.logLine = quietLog;
        listenerCallbacks.frameFecStatistics = [](uint32_t, uint32_t, int completed) { completedBlocks += completed; };
        completedBlocks = 0;
        deliveredFrames = 0;
        RTP_VIDEO_QUEUE queue;
        initRtpVideoQueue(&queue);
        initDepacketizer();
        remoteAddress = {};
        memcpy(&remoteAddress, &hostAddress, sizeof(hostAddress));
        remoteAddressLength = sizeof(hostAddress);
        VIDEO_RECEIVER videoReceiver;
        initVideoReceiver(&videoReceiver, receiver, &queue, nullptr, nullptr, false);

        // Batch by batch, the plain loops (without and with source addresses,
        // and into the held buffers) and the client's path, so that all four
        // see the same load.
        Times plain, withSources, held, full;
        for (size_t from = 0; from < stream.datagrams.size(); from += kBatch) {
            size_t count = std::min<size_t>(kBatch, stream.datagrams.size() - from);
            sendBatch(other, target, stream, from, count);
            plain += drainPlain(receiver, count, false, plainBuffers);
            sendBatch(other, target, stream, from, count);
            withSources += drainPlain(receiver, count, true, plainBuffers);
            sendBatch(other, target, stream, from, count);
            held += drainPlain(receiver, count, false, heldBuffers);
            sendBatch(host, target, stream, from, count);
            full += drainFull(&videoReceiver, count);
        }
        freeVideoReceiver(&videoReceiver);
        destroyDepacketizer();
        cleanupRtpVideoQueue(&queue);
        frames = deliveredFrames;
        blocks = completedBlocks;
        double packets = (double)stream.datagrams.size();
        plainNs.push_back(plain.cpu / packets * 1e9);
        fullNs.push_back(full.cpu / packets * 1e9);
        plainRatios.push_back(plain.cpu / full.cpu);
        sourcesRatios.push_back(withSources.cpu / full.cpu);
        heldRatios.push_back(held.cpu / full.cpu);
        wallRatios.push_back(plain.wall / full.wall);
        wallSourcesRatios.push_back(withSources.wall / full.wall);
    }
    double streamRate = (double)stream.sentDatagrams / kSeconds;
    bool goal = loss == 0;
    double ratio = median(plainRatios);
    if (goal) {
        goalRows.push_back({megabits, ratio});
    }
    printf("%3d Mbit/s, loss %4.1f %%, %s (%zu datagrams, %.0f pkt/s of stream)\n", megabits, loss * 100,
           goal ? "goal: ratio >= 0.900" : "frame-repair check (the ratio sets FEC work against none: no goal)",
           stream.datagrams.size(), streamRate);
    printf("    thread-time ratio plain/client: median %.3f, range %.3f-%.3f over %d interleaved rounds\n", ratio,
           lowest(plainRatios), highest(plainRatios), rounds);
    printf("    thread time per datagram: plain recvmmsg %.1f ns (range %.1f-%.1f), client path %.1f ns "
           "(range %.1f-%.1f), difference %.1f ns\n",
           median(plainNs), lowest(plainNs), highest(plainNs), median(fullNs), lowest(fullNs), highest(fullNs),
           median(fullNs) - median(plainNs));
    printf("    beside it: %.3f to recvmmsg with sources, %.3f to recvmmsg into %zu buffers in turn; "
           "wall-clock ratio %.3f (%.3f with sources)\n",
           median(sourcesRatios), median(heldRatios), heldBuffers.slots, median(wallRatios),
           median(wallSourcesRatios));
    bool repaired = blocks == stream.recoverableFrames;
    bool delivered = frames == stream.expectedFrames;
    printf("    frames %d, recoverable %d, repaired or whole %d%s, handed to the sink %d of %d expected%s\n",
           stream.frames, stream.recoverableFrames, blocks, repaired ? "" : " (WRONG)", frames, stream.expectedFrames,
           delivered ? "" : " (WRONG)");
    printf("    load average %.2f before, %.2f after\n", loadBefore, loadAverage());
    close(host);
    close(other);
    close(receiver);
    return repaired && delivered;
}

}   // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--unshared") == 0) {
            sharedSocket = false;
        } else if (atoi(argv[i]) >= kMinRounds) {
            rounds = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: %s [--unshared] [rounds, at least %d]\n", argv[0], kMinRounds);
            return 2;
        }
    }
    printf("1080p60, %d-byte packets, %d %% FEC, %d s of video per round, %d rounds, %s stream socket\n",
           kPacketSize, kFecPercent, kSeconds, rounds, sharedSocket ? "shared" : "unshared");
    bool allRight = true;
    for (int megabits : {20, 80}) {
        for (double loss : {0.0, 0.10}) {
            allRight = run(megabits, loss) && allRight;
        }
    }
    for (const GoalRow& row : goalRows) {
        printf("goal at %d Mbit/s, 0 %% loss: median ratio %.3f, %s\n", row.megabits, row.ratio,
               row.ratio >= 0.9 ? "met" : "not met");
    }
    if (!allRight) {
        printf("FAILED: a repairable frame was lost or the sink did not get the frames it should have\n");
        return 1;
    }
    return 0;
}
