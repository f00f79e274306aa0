// The client's own handling of received video, without the socket: the
// datagrams of 1080p60 H.264-like traffic at 20 and 80 Mbit/s with 20 % FEC
// (no loss) are copied from memory into packet buffers the way the receive
// thread gets them, one group of 64 after another, turned to host order and
// handed to the RTP video queue, which passes complete frames through the
// depacketizer to a sink. The figure is the time per datagram of that
// handling (taking buffers, the queue, the depacketizer, freeing), the copy
// left out, as the median of the rounds. It leaves out the kernel's share,
// most of what the receive benchmark measures, so a change to the handling
// shows plainly; on a shared machine runs still differ from one another, so
// compare several.
// The program fails when a frame is not handed to the sink.
//
//   scripts/build bench && taskset -c 3 build/bench/bench/core/bench_video_queue [rounds]
#include "core/connection.h"
#include "core/depacketizer.h"
#include "core/packetbuffers.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"

#include "videoframes.h"
#include "videopackets.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kPacketSize = 1392;
constexpr int kFps = 60;
constexpr int kFrames = 600;
constexpr int kGroup = 64;

// The monotonic clock, read without a system call: the thread's own time
// costs one, too much to read three times per group. Run the program on a
// core of its own (taskset) so that its time is its own.
double seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::vector<Bytes> makeDatagrams(int megabits)
{
    std::mt19937 random((uint32_t)megabits);
    VideoPacketizer packetizer(kPacketSize, 0x100, true);
    size_t frameBytes = (size_t)megabits * 1000000 / 8 / kFps;
    std::vector<Bytes> datagrams;
    for (int f = 1; f <= kFrames; f++) {
        Bytes body = benchFrameBody(random, f, frameBytes);
        for (const VideoDatagram& d : packetizer.frame((uint32_t)f, body, 20, 1, (uint32_t)f * 1500)) {
            datagrams.push_back(d.bytes);
        }
    }
    return datagrams;
}

int deliveredFrames;

int countUnit(VIDEO_FRAME_UNIT*)
{
    deliveredFrames++;
    return DR_OK;
}

void quietLog(const char*, ...) {}

// Seconds of handling for one pass over the datagrams; false in *complete
// when a frame did not reach the sink.
double runOnce(const std::vector<Bytes>& datagrams, bool* complete)
{
    RTP_VIDEO_QUEUE* queue = new RTP_VIDEO_QUEUE;
    initRtpVideoQueue(queue);
    initDepacketizer();
    deliveredFrames = 0;
    size_t allocation = (size_t)rtpPacketAllocationSize(queue);
    void* slots[kGroup] = {};
    double handling = 0;
    for (size_t from = 0; from < datagrams.size(); from += kGroup) {
        int count = (int)std::min<size_t>(kGroup, datagrams.size() - from);
        double start = seconds();
        // The slots the queue took get new buffers in one call, as the
        // receive thread's do.
        int empty[kGroup];
        int emptyCount = 0;
        for (int i = 0; i < kGroup; i++) {
            if (slots[i] == nullptr) {
                empty[emptyCount++] = i;
            }
        }
        void* fresh[kGroup];
        if (takePacketBuffers(allocation, fresh, emptyCount) != emptyCount) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        for (int i = 0; i < emptyCount; i++) {
            slots[empty[i]] = fresh[i];
        }
        double copyStart = seconds();
        for (int i = 0; i < count; i++) {
            memcpy(slots[i], datagrams[from + i].data(), datagrams[from + i].size());
        }
        double copyEnd = seconds();
        for (int i = 0; i < count; i++) {
            RTP_PACKET* packet = (RTP_PACKET*)slots[i];
            packet->sequenceNumber = ntohs(packet->sequenceNumber);
            packet->timestamp = ntohl(packet->timestamp);
            packet->ssrc = ntohl(packet->ssrc);
            RTP_QUEUE_ENTRY* entry = (RTP_QUEUE_ENTRY*)((uint8_t*)packet + queue->shardSize);
            if (addPacketToRtpVideoQueue(queue, packet, (int)datagrams[from + i].size(), entry) == 0) {
                slots[i] = nullptr;
            }
        }
        handling += (copyStart - start) + (seconds() - copyEnd);
    }
    freePacketBuffers(slots, kGroup);
    destroyDepacketizer();
    cleanupRtpVideoQueue(queue);
    delete queue;
    *complete = deliveredFrames == kFrames;
    return handling;
}

}   // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (argc > 2 || rounds < 1) {
        fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    setUpBenchStream(kPacketSize, countUnit);
    listenerCallbacks.logLine = quietLog;

    printf("1080p60, %d-byte packets, 20 %% FEC, no loss, %d frames per round, medians of %d rounds\n",
           kPacketSize, kFrames, rounds);
    bool allDelivered = true;
    for (int megabits : {20, 80}) {
        std::vector<Bytes> datagrams = makeDatagrams(megabits);
        std::vector<double> perDatagram;
        for (int round = 0; round < rounds; round++) {
            bool complete = false;
            perDatagram.push_back(runOnce(datagrams, &complete) / (double)datagrams.size() * 1e9);
            allDelivered = allDelivered && complete;
        }
        std::sort(perDatagram.begin(), perDatagram.end());
        printf("%3d Mbit/s  %zu datagrams | handling: median %.1f ns per datagram (fastest round %.1f)\n", megabits,
               datagrams.size(), perDatagram[perDatagram.size() / 2], perDatagram[0]);
    }
    releaseKeptPacketBuffers();
    if (!allDelivered) {
        printf("FAILED: a frame did not reach the sink\n");
        return 1;
    }
    return 0;
}
