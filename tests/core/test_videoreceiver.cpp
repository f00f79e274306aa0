// The video receive thread's socket work on loopback: datagrams of the host
// reach the RTP queue (on a socket of their own once the host's port is
// known, when the stream's socket is shared), and every other datagram is
// still dropped and counted, without a port-unreachable answer.
#include "core/connection.h"
#include "core/controlcalltap.h"
#include "core/depacketizer.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"
#include "core/videostream.h"

#include "nettestutil.h"
#include "videopackets.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

constexpr int kPacketSize = 256;

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An H.264 slice whose body has no start code in it.
Bytes slice(uint8_t type, size_t length, uint8_t seed)
{
    Bytes out = {0, 0, 1, type, 0x88};
    for (size_t i = 0; i < length; i++) {
        out.push_back((uint8_t)(seed + i * 7) | 0x80);
    }
    return out;
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An IDR frame: frame header, parameter sets, IDR slice.
Bytes idrFrame(size_t length, uint8_t seed)
{
    Bytes parameterSets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0xC3};
    return concat(concat(frameHeader(2), parameterSets), slice(0x65, length, seed));
}

struct Unit {
    uint32_t frameNumber;
    Bytes bytes;
};

class VideoReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        hostVersionQuad[0] = 7;
        hostVersionQuad[1] = 1;
        hostVersionQuad[2] = 431;
        hostVersionQuad[3] = -1;
        negotiatedVideoFormat = VFMT_H264;
        streamSettings.packetSize = kPacketSize;
        memset(&videoCallbacks, 0, sizeof(videoCallbacks));
        videoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
        listenerCallbacks.frameFecStatistics = nullptr;
        resetControlCallRecord();
        initRtpVideoQueue(&m_queue);
        initDepacketizer();
        m_host = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
        ASSERT_GE(m_host, 0);
        socklen_t length = sizeof(remoteAddress);
        getsockname(m_host, (sockaddr*)&remoteAddress, &length);
        remoteAddressLength = length;
    }

    void TearDown() override
    {
        if (m_receiverReady) {
            freeVideoReceiver(&m_receiver);
        }
        destroyDepacketizer();
        cleanupRtpVideoQueue(&m_queue);
        for (int fd : {m_host, m_socket}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // The stream's socket, shared or not, with a receive time-out unless
    // the receiver is to poll first.
    void openReceiver(bool shared, bool pollFirst)
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (shared) {
            setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        }
        sockaddr_storage local = addressOf("127.0.0.1", 0);
        ASSERT_EQ(bind(m_socket, (sockaddr*)&local, sizeof(sockaddr_in)), 0);
        if (!pollFirst) {
            timeval timeout = {0, 100000};
            setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        }
        m_target = addressOf("127.0.0.1", portOf(m_socket));
        ASSERT_EQ(initVideoReceiver(&m_receiver, m_socket, &m_queue, nullptr, nullptr, pollFirst), 0);
        m_receiverReady = true;
    }

    void send(int fd, const Bytes& datagram)
    {
        ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr*)&m_target, sizeof(sockaddr_in)),
                  (ssize_t)datagram.size());
    }

    // Receives until the host's datagrams and the foreign ones reached the
    // given counts, at most 5 s.
    void receiveUntil(int fromHost, uint32_t foreign)
    {
        int64_t deadline = nowMs() + 5000;
        while ((m_fromHost < fromHost || m_receiver.counters.foreignDatagrams < foreign) && nowMs() < deadline) {
            int n = receiveVideoBatch(&m_receiver);
            ASSERT_GE(n, 0);
            m_fromHost += n;
        }
        EXPECT_EQ(m_fromHost, fromHost);
        EXPECT_EQ(m_receiver.counters.foreignDatagrams, foreign);
    }

    std::vector<Unit> takeUnits()
    {
        std::vector<Unit> units;
        VIDEO_FRAME_UNIT* unit;
        void* handle;
        while (tryTakeFrameUnit(&unit, &handle)) {
            Unit taken{unit->frameNumber, {}};
            for (FRAME_CHUNK* c = unit->chunkList; c != nullptr; c = c->next) {
                taken.bytes.insert(taken.bytes.end(), c->data, c->data + c->length);
            }
            units.push_back(taken);
            finishFrameUnit(unit, DR_OK);
        }
        return units;
    }

    RTP_VIDEO_QUEUE m_queue;
    VIDEO_RECEIVER m_receiver;
    bool m_receiverReady = false;
    int m_host = -1;
    int m_socket = -1;
    int m_fromHost = 0;
    sockaddr_storage m_target;
};

// A foreign datagram that the queue would take if it got through: the
// first packet of the next frame.
Bytes bogusDatagram(uint32_t frame)
{
    VideoPacketizer packetizer(kPacketSize, 0x2000, true);
    return packetizer.frame(frame, concat(frameHeader(1), slice(0x41, 20, 3)), 0, 1, 0)[0].bytes;
}

TEST_F(VideoReceiver, HostDatagramsFlowAndOthersAreCountedWithoutAnAnswer)
{
    struct Case {
        const char* name;
        bool shared;
        bool pollFirst;
    };
    const Case cases[] = {
        {"shared socket, receive time-out", true, false},
        {"shared socket, polled", true, true},
        {"socket of its own", false, false},
        {"socket of its own, polled", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_receiverReady = false;
        m_socket = -1;
        m_fromHost = 0;
        SetUp();
        openReceiver(c.shared, c.pollFirst);
        // The host's address with another port, and another address; both
        // connected, so that a port-unreachable answer would show as an
        // error on their next receive.
        int otherPort = boundSocket("127.0.0.1", 0, SOCK_DGRAM);
        int otherAddress = boundSocket("127.0.0.2", 0, SOCK_DGRAM);
        ASSERT_GE(otherPort, 0);
        ASSERT_GE(otherAddress, 0);
        for (int fd : {otherPort, otherAddress}) {
            ASSERT_EQ(connect(fd, (sockaddr*)&m_target, sizeof(sockaddr_in)), 0);
        }

        VideoPacketizer packetizer(kPacketSize, 0x7F00, true);
        Bytes idr = idrFrame(3000, 9);
        Bytes p = concat(frameHeader(1), slice(0x41, 3000, 11));
        auto first = packetizer.frame(1, idr, 20, 1, 0);
        auto second = packetizer.frame(2, p, 20, 1, 1500);
        uint32_t foreign = 0;
        // The host first, then foreign datagrams between its own.
        for (size_t i = 0; i < first.size(); i++) {
            send(m_host, first[i].bytes);
            if (i > 0 && i % 4 == 0) {
                send(otherPort, bogusDatagram(2));
                send(otherAddress, bogusDatagram(2));
                foreign += 2;
            }
        }
        receiveUntil((int)first.size(), foreign);
        EXPECT_EQ(m_receiver.hostSocket != INVALID_SOCKET, c.shared);
        for (size_t i = 0; i < second.size(); i++) {
            send(m_host, second[i].bytes);
            if (i % 3 == 0) {
                send(otherPort, bogusDatagram(3));
                send(otherAddress, bogusDatagram(3));
                foreign += 2;
            }
        }
        receiveUntil((int)(first.size() + second.size()), foreign);

        auto units = takeUnits();
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].frameNumber, 1u);
        EXPECT_EQ(units[1].frameNumber, 2u);
        Bytes pSlice(p.begin() + 8, p.end());
        ASSERT_GE(units[1].bytes.size(), pSlice.size());
        EXPECT_TRUE(std::equal(pSlice.begin(), pSlice.end(), units[1].bytes.begin()));
        EXPECT_EQ(m_receiver.counters.malformedDatagrams, 0u);
        CONTROL_CALL_RECORD record;
        controlCallRecord(&record);
        EXPECT_EQ(record.frameLossReports, 0);
        for (int fd : {otherPort, otherAddress}) {
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
        }
    }
}

// What waited on the stream's socket before the host got a socket of its
// own came first and is handed on first: frames sent before and after are
// all whole and in order.
TEST_F(VideoReceiver, DatagramsQueuedBeforeThePeerSocketComeFirst)
{
    openReceiver(true, false);
    VideoPacketizer packetizer(kPacketSize, 0x100, true);
    std::vector<std::vector<VideoDatagram>> frames;
    frames.push_back(packetizer.frame(1, idrFrame(10000, 1), 20, 1, 0));
    for (uint32_t f = 2; f <= 4; f++) {
        frames.push_back(packetizer.frame(f, concat(frameHeader(1), slice(0x41, 10000, (uint8_t)f)), 20, 1, f * 1500));
    }
    int sent = 0;
    // Two frames (more than a batch) wait before the first receive.
    for (int f = 0; f < 2; f++) {
        for (const VideoDatagram& d : frames[f]) {
            send(m_host, d.bytes);
            sent++;
        }
    }
    ASSERT_GT(sent, VIDEO_RECEIVE_BATCH);
    int n = receiveVideoBatch(&m_receiver);
    ASSERT_EQ(n, VIDEO_RECEIVE_BATCH);
    m_fromHost = n;
    ASSERT_NE(m_receiver.hostSocket, INVALID_SOCKET);
    for (int f = 2; f < 4; f++) {
        for (const VideoDatagram& d : frames[f]) {
            send(m_host, d.bytes);
            sent++;
        }
    }
    receiveUntil(sent, 0);
    auto units = takeUnits();
    ASSERT_EQ(units.size(), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(units[i].frameNumber, i + 1);
    }
    CONTROL_CALL_RECORD record;
    controlCallRecord(&record);
    EXPECT_EQ(record.frameLossReports, 0);
}

}   // namespace
