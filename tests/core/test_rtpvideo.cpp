// The RTP video queue and the depacketizer together, fed with hand-built
// host datagrams (parity from Jerasure) the way the receive thread feeds
// them, and read back through the pull interface.
#include "core/connection.h"
#include "core/controlcalltap.h"
#include "core/depacketizer.h"
#include "core/rtpvideoqueue.h"
#include "core/streamstages.h"

#include "logcapture.h"
#include "videopackets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <random>
#include <string>

namespace {

// Packet size given to both the stream settings and the packetizer. Bodies below are sized in
// multiples of kPacketSize - 16, which is the room per datagram that withPadding counts: 240
// bytes.
constexpr int kPacketSize = 256;

// Copy of one unit from the pull interface. It is taken before finishFrameUnit hands the unit
// back, so checks can run on it afterwards. bytes joins the chunk data in list order, and
// chunkTypes keeps each chunk's type in the same order.
struct TakenUnit {
    uint32_t frameNumber;
    int frameType;
    Bytes bytes;
    std::vector<int> chunkTypes;
    uint8_t colorspace;
    uint8_t hdrEnabled;
    uint16_t hostProcessingDelay;
};

// Annex B pieces of H.264.
Bytes nal(std::initializer_list<uint8_t> header, size_t bodyLength, uint8_t seed, bool fourByteCode = true)
{
    // A four-byte or three-byte start code, then the header bytes, then bodyLength body bytes. For
    // example, idrSlice(40) comes to 3 + 2 + 40 = 45 bytes.
    Bytes out = fourByteCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    out.insert(out.end(), header);
    for (size_t i = 0; i < bodyLength; i++) {
        // No two zero bytes in a row, so no start code appears by chance.
        out.push_back((uint8_t)(seed + i * 7) | 0x80);
    }
    return out;
}

// Joins the parts in the order given. An empty list gives empty bytes.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Built once and shared by every case. kSei uses a three-byte start code, while kAud, kSps and
// kPps use four.
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes kSps = nal({0x67, 0x64}, 12, 1);
const Bytes kPps = nal({0x68}, 4, 2);
const Bytes kSei = nal({0x06, 0x05}, 10, 3, false);

// Slices use three-byte start codes. The IDR and P slices have different default seeds, so their
// bodies differ even at equal length.
Bytes idrSlice(size_t length, uint8_t seed = 9)
{
    return nal({0x65, 0x88}, length, seed, false);
}

Bytes pSlice(size_t length, uint8_t seed = 5)
{
    return nal({0x41, 0x9A}, length, seed, false);
}

// Each test gets a fresh queue and depacketizer through SetUp. configure may run again inside a
// case loop, and TearDown destroys whatever is live at the end.
class VideoPath : public ::testing::Test {
protected:
    // The default path is host 7.1.431, H.264, a pull renderer and no reference frame
    // invalidation.
    void SetUp() override { configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, false); }

    // Writes the globals the path reads: host version, format, packet size, colour space,
    // callbacks, RFI support and the FEC listener. Only after that does it initialise the queue
    // and the depacketizer.
    void configure(std::vector<int> version, int format, int capabilities, bool rfi)
    {
        // Lets a test reconfigure inside a loop. The previous depacketizer and queue are destroyed
        // before new ones are set up.
        if (m_started) {
            tearDownPath();
        }
        // The numbers go into hostVersionQuad in order. For example, {7, 1, 431, -1} fills all
        // four places.
        std::copy(version.begin(), version.end(), hostVersionQuad);
        negotiatedVideoFormat = format;
        streamSettings.packetSize = kPacketSize;
        streamSettings.colorSpace = 1;
        // All callbacks start zeroed. A test that needs submitDecodeUnit must set it after
        // configure, as the direct-submit test does.
        memset(&videoCallbacks, 0, sizeof(videoCallbacks));
        // With RFI on, both the H.264 and the HEVC invalidation capability bits are added to the
        // given capabilities.
        videoCallbacks.capabilities = capabilities | (rfi ? CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC : 0);
        hostSupportsRfi = rfi;
        // Cleared so that a statistics callback set by an earlier case does not fire in the next
        // one.
        listenerCallbacks.frameFecStatistics = nullptr;
        resetControlCallRecord();
        setRecordedHostHdr(false);
        initRtpVideoQueue(&m_queue);
        initDepacketizer();
        m_started = true;
        // The third argument is true only for hosts newer than 7.1.430. So 7.1.431 gives true,
        // 7.1.430 false, 7.2.0 true and 8.0.0 true. This is the same threshold that
        // MultiBlockFieldsDependOnHostVersion checks.
        m_packetizer = std::make_unique<VideoPacketizer>(kPacketSize, 0x1000, hostVersionQuad[0] > 7 ||
                                                                                   (version[0] == 7 && version[1] > 1) ||
                                                                                   (version[0] == 7 && version[1] == 1 &&
                                                                                    version[2] > 430));
    }

    void TearDown() override { tearDownPath(); }

    // Undoes configure in reverse order: the depacketizer goes first, then the queue.
    void tearDownPath()
    {
        destroyDepacketizer();
        cleanupRtpVideoQueue(&m_queue);
        m_started = false;
    }

    // What the receive thread does with one datagram. The queue's result.
    int feed(const Bytes& datagram)
    {
        // The queue entry lives right after the shard, at buffer + shardSize. At most a shard is
        // copied, but the full datagram size is passed on, so an oversized datagram reaches the
        // queue with its true length.
        uint8_t* buffer = allocateRtpPacket(&m_queue);
        size_t length = std::min(datagram.size(), (size_t)m_queue.shardSize);
        memcpy(buffer, datagram.data(), length);
        RTP_PACKET* packet = (RTP_PACKET*)buffer;
        // Sequence number, timestamp and SSRC are turned to host order in place before the queue
        // sees the packet.
        packet->sequenceNumber = ntohs(packet->sequenceNumber);
        packet->timestamp = ntohl(packet->timestamp);
        packet->ssrc = ntohl(packet->ssrc);
        int result = addPacketToRtpVideoQueue(&m_queue, packet, (int)datagram.size(),
                                              (RTP_QUEUE_ENTRY*)(buffer + m_queue.shardSize));
        // A non-zero result means the queue did not keep the buffer, so it is freed here. On zero
        // the buffer stays with the queue.
        if (result != 0) {
            freeRtpPacket(buffer);
        }
        return result;
    }

    // skip holds positions in the vector as given, after any reordering by the caller. For
    // example, with a reversed 10-datagram frame, skipping position 3 drops original datagram 6.
    void feedAll(const std::vector<VideoDatagram>& datagrams, const std::vector<int>& skip = {})
    {
        for (size_t i = 0; i < datagrams.size(); i++) {
            if (std::find(skip.begin(), skip.end(), (int)i) == skip.end()) {
                feed(datagrams[i].bytes);
            }
        }
    }

    // Defaults are 50% parity, one FEC block and timestamp 0.
    std::vector<VideoDatagram> frame(uint32_t number, const Bytes& body, int fecPercent = 50, int blocks = 1,
                                     uint32_t timestamp = 0)
    {
        return m_packetizer->frame(number, body, fecPercent, blocks, timestamp);
    }

    // Drains the pull interface without blocking. Each unit is copied, its chunk lengths are
    // checked to sum to totalLength, and it is then finished with status.
    std::vector<TakenUnit> takeUnits(int status = DR_OK)
    {
        std::vector<TakenUnit> units;
        VIDEO_FRAME_UNIT* unit;
        void* handle;
        while (tryTakeFrameUnit(&unit, &handle)) {
            TakenUnit taken{unit->frameNumber, unit->frameType, {}, {}, unit->colorspace, unit->hdrEnabled,
                            unit->hostProcessingDelay};
            int total = 0;
            for (FRAME_CHUNK* c = unit->chunkList; c != nullptr; c = c->next) {
                taken.bytes.insert(taken.bytes.end(), c->data, c->data + c->length);
                taken.chunkTypes.push_back(c->chunkType);
                total += c->length;
            }
            EXPECT_EQ(total, unit->totalLength);
            units.push_back(taken);
            finishFrameUnit(unit, status);
        }
        return units;
    }

    // An IDR frame 1 then P frames, so that later frames are accepted.
    void startWithIdr(int idrFrames = 1)
    {
        // Frame numbers run from 1 to idrFrames. Each frame has header type 2 followed by SPS, PPS
        // and an IDR slice.
        for (int i = 1; i <= idrFrames; i++) {
            feedAll(frame((uint32_t)i, concat({frameHeader(2), kSps, kPps, idrSlice(40)})));
        }
        // Every IDR frame must come out before the test goes on. Under gtest, a failed ASSERT here
        // leaves only this helper, not the calling test.
        ASSERT_EQ(takeUnits().size(), (size_t)idrFrames);
    }

    // A snapshot of the control calls recorded since the last resetControlCallRecord.
    CONTROL_CALL_RECORD record()
    {
        CONTROL_CALL_RECORD r;
        controlCallRecord(&r);
        return r;
    }

    // Reads bytes 12 to 15 little-endian and drops the low byte. For example, bytes 00 05 00 00
    // give 0x0500 >> 8 = 5.
    static uint32_t readIndex(const Bytes& datagram)
    {
        return (uint32_t)(datagram[12] | datagram[13] << 8 | datagram[14] << 16 | datagram[15] << 24) >> 8;
    }

    // The expected unit is the data followed by zeros up to a whole number of packets of the sent
    // body. For example, a 300-byte body rounds up to 480, so 180 zero bytes are appended.
    static Bytes withPadding(Bytes frameBytes, size_t sentLength)
    {
        size_t per = kPacketSize - 16;
        size_t padded = (sentLength + per - 1) / per * per;
        frameBytes.resize(frameBytes.size() + (padded - sentLength), 0);
        return frameBytes;
    }

    // Held by value. Tests read and compare its fields directly, down to a byte-wise compare.
    RTP_VIDEO_QUEUE m_queue;
    // True between a configure and the matching tearDownPath, so neither runs twice on the same
    // queue.
    bool m_started = false;
    // Rebuilt by every configure, so its sequence counters restart with each case.
    std::unique_ptr<VideoPacketizer> m_packetizer;
};

// Parity is the data count times the percentage, rounded up. For example, 4 at 50% gives 2, 5 at
// 20% gives 1, 1 at 20% (0.2) gives 1, and 0% gives none.
TEST_F(VideoPath, ParityCountRoundsUp)
{
    struct Case {
        int dataPackets;
        int percent;
        int parity;
    } cases[] = {{4, 50, 2}, {5, 20, 1}, {1, 20, 1}, {10, 0, 0}, {3, 100, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataPackets << " at " << c.percent << "%");
        configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, false);
        Bytes body = frameHeader(2);
        // The body, frame header included, fills exactly dataPackets payloads of 240 bytes.
        body.resize((size_t)(kPacketSize - 16) * c.dataPackets, 0x55);
        auto datagrams = frame(1, body, c.percent);
        ASSERT_EQ(datagrams.size(), (size_t)(c.dataPackets + c.parity));
        // One datagram is enough for the queue to learn the block's counts. With a single
        // datagram, 1 % 1 picks index 0.
        feed(datagrams[1 % datagrams.size()].bytes);
        EXPECT_EQ(m_queue.dataPackets, c.dataPackets);
        EXPECT_EQ(m_queue.parityPackets, c.parity);
    }
}

// Each row loses some packets of every frame; parity covers the loss, so
// every frame comes out whole and in order.
TEST_F(VideoPath, RebuildsLostDataFromParity)
{
    struct Case {
        const char* name;
        int blocks;
        std::vector<int> lost;   // datagram indexes within each frame
        bool reverse;            // deliver the frame backwards
    } cases[] = {
        {"first data packet", 1, {0}, false},
        {"last data packet", 1, {7}, false},
        {"two data packets", 1, {2, 5}, false},
        {"parity only", 1, {8, 9}, false},
        {"out of order", 1, {3}, true},
        {"first of the second block", 2, {1, 5}, false},
        {"one in each of four blocks", 4, {1, 3, 7, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, false);
        resetControlCallRecord();
        std::vector<Bytes> expected;
        for (uint32_t f = 1; f <= 4; f++) {
            // Each body is 8 * 240 minus a margin, so that with its frame header it fills eight
            // data packets. At 25% that adds two parity packets, at indexes 8 and 9.
            Bytes data = f == 1 ? concat({kSps, kPps, idrSlice(8 * (kPacketSize - 16) - 60)})
                                : pSlice(8 * (kPacketSize - 16) - 20, (uint8_t)f);
            Bytes body = concat({frameHeader(f == 1 ? 2 : 1), data});
            // Each frame gets its own timestamp, 9000 apart.
            auto datagrams = frame(f, body, 25, c.blocks, 9000 * f);
            if (c.reverse) {
                std::reverse(datagrams.begin(), datagrams.end());
            }
            feedAll(datagrams, c.lost);
            // The expected bytes drop the frame header and carry the zero padding of the last
            // packet.
            expected.push_back(withPadding(data, body.size()));
        }
        auto units = takeUnits();
        ASSERT_EQ(units.size(), 4u) << coretest::LogCapture().joined();
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(units[i].frameNumber, i + 1);
            EXPECT_EQ(units[i].bytes, expected[i]) << "frame " << i + 1;
        }
        EXPECT_EQ(units[0].frameType, 1);
        // Parameter sets copied, then one chunk per packet in place.
        std::vector<int> types(units[0].chunkTypes.size(), FRAME_CHUNK_PICTURE_DATA);
        types[0] = FRAME_CHUNK_SPS;
        types[1] = FRAME_CHUNK_PPS;
        EXPECT_EQ(units[0].chunkTypes, types);
        EXPECT_EQ(types.size(), 10u);
        // The IDR frame comes out with frameType 1 and a P frame with 0.
        EXPECT_EQ(units[1].frameType, 0);
        // Parity covered every loss, so nothing was reported and all four frames counted as
        // complete.
        EXPECT_EQ(record().idrRequests, 0);
        EXPECT_EQ(record().frameLossReports, 0);
        EXPECT_EQ(record().completeFrames, 4);
    }
}

// Once a block's packets came out of order, every later one is checked
// against those already held: copies of held packets are refused wherever
// they come, and the data still goes out in sequence order, parity repairing
// what never came.
TEST_F(VideoPath, CopiesAfterReorderingAreRefused)
{
    Bytes data = concat({kSps, kPps, idrSlice(6 * (kPacketSize - 16) - 60)});
    Bytes body = concat({frameHeader(2), data});
    // Six data packets at 50% give three parity packets. Data is at indexes 0 to 5 and parity at 6
    // to 8.
    auto datagrams = frame(1, body, 50);
    ASSERT_EQ(datagrams.size(), 9u);   // 6 data, 3 parity
    struct Step {
        int datagram;
        int result;
    } steps[] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}, {5, 0}, {3, 0}, {5, 1}, {2, 1}, {7, 0}, {1, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.datagram);
        EXPECT_EQ(feed(datagrams[(size_t)step.datagram].bytes), step.result);
    }
    // Data packet 4 never came: parity rebuilt it.
    auto units = takeUnits();
    ASSERT_EQ(units.size(), 1u) << coretest::LogCapture().joined();
    EXPECT_EQ(units[0].bytes, withPadding(data, body.size()));
    // The rest of the block comes too late and changes nothing.
    EXPECT_EQ(feed(datagrams[4].bytes), 1);
    EXPECT_EQ(feed(datagrams[8].bytes), 1);
    EXPECT_TRUE(takeUnits().empty());
}

TEST_F(VideoPath, RebuiltPacketTakesTheHeaderOfItsPlace)
{
    coretest::LogCapture log;
    startWithIdr();
    // Three data packets at 50% give two parity packets (1.5 rounded up), five datagrams in all.
    Bytes data = pSlice(3 * (kPacketSize - 16) - 20);
    Bytes body = concat({frameHeader(1), data});
    auto datagrams = frame(2, body, 50, 1, 0x11223344);
    ASSERT_EQ(datagrams.size(), 5u);
    // Datagram 1, the middle data packet, is left out and has to be rebuilt.
    feedAll(datagrams, {1});
    auto units = takeUnits();
    ASSERT_EQ(units.size(), 1u) << log.joined();
    EXPECT_EQ(units[0].bytes, withPadding(data, body.size()));
    // The unit's timing comes from the RTP timestamp of the frame.
    EXPECT_EQ(record().fecStatusReports, 1);
    // The FEC status fields are in network order, hence ntohl and ntohs. Only data packets 0 and 2
    // arrived.
    EXPECT_EQ(ntohl(record().lastFecStatus.frameIndex), 2u);
    EXPECT_EQ(ntohs(record().lastFecStatus.receivedDataPackets), 2);
}

TEST_F(VideoPath, RebuiltPacketWithWrongFlagsIsRefused)
{
    coretest::LogCapture log;
    startWithIdr();
    m_packetizer->middleFlags = 0x8;   // no picture data, an unknown bit
    auto datagrams = frame(2, concat({frameHeader(1), pSlice(3 * (kPacketSize - 16) - 20)}), 50);
    ASSERT_EQ(datagrams.size(), 5u);
    // The lost middle packet is rebuilt with the flags set above. The log names it by the sequence
    // number the packetizer gave it, and the frame yields no unit.
    feedAll(datagrams, {1});
    EXPECT_TRUE(log.contains("FEC recovery returned corrupt packet " + std::to_string(datagrams[1].sequence) +
                             " (frame 2)"))
        << log.joined();
    EXPECT_TRUE(takeUnits().empty());
}

TEST_F(VideoPath, SpeculationComesBackAfterQuietStreamTime)
{
    coretest::LogCapture log;
    // Swapping the first two datagrams delivers frame 1 out of sequence, which turns speculative
    // RFI off.
    auto first = frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(3 * (kPacketSize - 16))}), 50, 1, 90000);
    std::swap(first[0], first[1]);
    feedAll(first);
    EXPECT_TRUE(log.contains("Leaving speculative RFI mode after OOS video data at frame 1")) << log.joined();
    EXPECT_TRUE(m_queue.speculativeRfiOff);
    // 299 s of stream time later: still off; past 300 s: on again.
    feedAll(frame(2, concat({frameHeader(1), pSlice(20)}), 50, 1, 90000 + 299u * 90000));
    EXPECT_TRUE(m_queue.speculativeRfiOff);
    feedAll(frame(3, concat({frameHeader(1), pSlice(20)}), 50, 1, 90000 + 301u * 90000));
    EXPECT_FALSE(m_queue.speculativeRfiOff);
    EXPECT_TRUE(log.contains("Entering speculative RFI mode after sequenced video data at frame 3")) << log.joined();
    // The reordered frame 1 and both later frames all come out.
    EXPECT_EQ(takeUnits().size(), 3u);
}

TEST_F(VideoPath, FecStatisticsReachTheListener)
{
    // Static because the callback is a lambda without captures, which is what lets it convert to a
    // plain function pointer.
    static std::vector<std::array<uint32_t, 3>> seen;
    seen.clear();
    listenerCallbacks.frameFecStatistics = [](uint32_t needed, uint32_t missing, int completed) {
        seen.push_back({needed, missing, (uint32_t)completed});
    };
    // Dropping datagram 0 of a four-data-packet frame leaves one missing; parity repairs it. The
    // listener sees 4 needed, 1 missing and completed.
    feedAll(frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(3 * (kPacketSize - 16))})), {0});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::array<uint32_t, 3>{4, 1, 1}));
}

TEST_F(VideoPath, LossBeyondParityAsksForRfiOrIdr)
{
    struct Case {
        const char* name;
        bool rfi;
        int expectedIdr;
        int expectedRanges;
    } cases[] = {{"invalidation possible", true, 0, 1}, {"no invalidation", false, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, c.rfi);
        coretest::LogCapture log;
        startWithIdr();
        // Frame 2 is taken first so that P frames are flowing before the loss.
        feedAll(frame(2, concat({frameHeader(1), pSlice(40)})));
        ASSERT_EQ(takeUnits().size(), 1u);
        resetControlCallRecord();
        // Frame 3 loses two data packets with one parity packet.
        auto lost = frame(3, concat({frameHeader(1), pSlice(4 * (kPacketSize - 16) - 30)}), 20);
        ASSERT_EQ(lost.size(), 5u);
        feedAll(lost, {0, 1});
        // Frame 4 follows; frame 5 is the recovery frame (an IDR or a
        // post-invalidation frame).
        feedAll(frame(4, concat({frameHeader(1), pSlice(40, 4)})));
        // With invalidation, frame 5 is a P slice under header type 4. Without it, frame 5 is a
        // full IDR frame with SPS and PPS.
        feedAll(frame(5, concat({frameHeader(c.rfi ? 4 : 2), c.rfi ? pSlice(40, 6) : concat({kSps, kPps, idrSlice(40)})})));
        EXPECT_TRUE(log.contains("Unrecoverable frame 3: 2+1=3 received < 4 needed")) << log.joined();
        auto units = takeUnits();
        // Neither frame 3 nor frame 4 yields a unit; only the recovery frame 5 comes out.
        ASSERT_EQ(units.size(), 1u) << log.joined();
        EXPECT_EQ(units[0].frameNumber, 5u);
        CONTROL_CALL_RECORD r = record();
        EXPECT_EQ(r.idrRequests, c.expectedIdr) << log.joined();
        ASSERT_GE(r.frameLossReports, c.expectedRanges);
        if (c.rfi) {
            EXPECT_EQ(r.ranges[0].firstFrame, 3u);
            EXPECT_EQ(r.ranges[0].lastFrame, 3u);
            // Two gaps against one parity packet: reported before the block ends.
            EXPECT_TRUE(log.contains("Sending speculative RFI request for predicted loss of frame 3"));
            EXPECT_TRUE(log.contains("Next post-invalidation frame is: 5 (I-frame)"));
        } else {
            EXPECT_TRUE(log.contains("Network dropped 1 frame (frame 3)"));
            EXPECT_TRUE(log.contains("Waiting for IDR frame"));
        }
    }
}

TEST_F(VideoPath, SpeculativeLossReportAndWrongPrediction)
{
    configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, true);
    coretest::LogCapture log;
    // Two IDR frames, then frame 3 as a P frame, before the lossy frame 4.
    startWithIdr(2);
    feedAll(frame(3, concat({frameHeader(1), pSlice(40)})));
    ASSERT_EQ(takeUnits().size(), 1u);
    resetControlCallRecord();
    // 8 data packets with 2 parity: three gaps while the block is open.
    auto datagrams = frame(4, concat({frameHeader(1), pSlice(8 * (kPacketSize - 16) - 30)}), 25);
    ASSERT_EQ(datagrams.size(), 10u);
    // Even data packets go first. Once 6 is in, gaps at 1, 3 and 5 outnumber the two parity
    // packets, so a loss report is already out. The odd ones then arrive and the frame completes,
    // which proves the prediction wrong.
    std::vector<int> order = {0, 2, 4, 6, 1, 3, 5, 7, 8, 9};
    for (int i : order) {
        feed(datagrams[(size_t)i].bytes);
        if (i == 6) {
            EXPECT_EQ(record().frameLossReports, 1) << log.joined();
        }
    }
    EXPECT_TRUE(log.contains("Sending speculative RFI request for predicted loss of frame 4")) << log.joined();
    // The late packets send no second report.
    EXPECT_EQ(record().frameLossReports, 1);
    EXPECT_TRUE(log.contains("Leaving speculative RFI mode")) << log.joined();
    EXPECT_TRUE(m_queue.speculativeRfiOff);
}

TEST_F(VideoPath, LostFecBlocksGiveUpTheFrame)
{
    coretest::LogCapture log;
    static std::vector<std::array<uint32_t, 3>> seen;
    seen.clear();
    listenerCallbacks.frameFecStatistics = [](uint32_t needed, uint32_t missing, int completed) {
        seen.push_back({needed, missing, (uint32_t)completed});
    };
    for (uint32_t f = 1; f <= 9; f++) {
        feedAll(frame(f, concat({frameHeader(f == 1 ? 2 : 1), f == 1 ? concat({kSps, kPps, idrSlice(40)}) : pSlice(40)})));
    }
    // Cleared so that only the given-up frame 10 is seen.
    seen.clear();
    // The frame is split over three FEC blocks. Only the first datagram of block 2 is fed, and the
    // queue refuses it.
    auto tenth = frame(10, concat({frameHeader(1), pSlice(3 * (kPacketSize - 16) - 30)}), 50, 3);
    auto blockTwo = std::find_if(tenth.begin(), tenth.end(), [](const VideoDatagram& d) { return d.block == 2; });
    ASSERT_NE(blockTwo, tenth.end());
    EXPECT_EQ(feed(blockTwo->bytes), 1);
    EXPECT_TRUE(log.contains("Unrecoverable frame 10: lost FEC blocks 1 to 2")) << log.joined();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::array<uint32_t, 3>{0, 0, 0}));
    // The given-up frame is left behind, and the queue moves on to frame 11.
    EXPECT_EQ(rtpVideoQueueCurrentFrame(&m_queue), 11u);
}

TEST_F(VideoPath, RefusedPacketsChangeNothing)
{
    auto datagrams = frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(3 * (kPacketSize - 16))}));
    ASSERT_EQ(feed(datagrams[0].bytes), 0);
    ASSERT_EQ(feed(datagrams[1].bytes), 0);
    // Snapshot after two packets are held. Every refused packet below must leave it unchanged
    // apart from the malformed count.
    RTP_VIDEO_QUEUE before = m_queue;

    // A duplicate.
    EXPECT_EQ(feed(datagrams[1].bytes), 1);
    // Behind the next contiguous sequence number, with no length at all.
    Bytes behind(4, 0);
    // Sequence number in bytes 2 and 3, big-endian, one before the first datagram fed.
    putBe16(&behind[2], (uint16_t)(datagrams[0].sequence - 1));
    EXPECT_EQ(feed(behind), 1);
    // Header fields out of range: no data shards; a shard index past the
    // block; longer than a shard.
    Bytes noData = datagrams[2].bytes;
    // Each copy overwrites the 32-bit word at offset 24 little-endian. The values are packed at
    // bit offsets 22, 12 and 4.
    putLe32(&noData[12 + 12], (0u << 22) | (2u << 12) | (50u << 4));
    Bytes farIndex = datagrams[2].bytes;
    putLe32(&farIndex[12 + 12], (4u << 22) | (6u << 12) | (50u << 4));
    Bytes tooLong = datagrams[2].bytes;
    // One byte more than a shard. feed copies a shard but passes this full length.
    tooLong.resize((size_t)m_queue.shardSize + 1, 0);
    EXPECT_EQ(feed(noData), 1);
    EXPECT_EQ(feed(farIndex), 1);
    EXPECT_EQ(feed(tooLong), 1);
    EXPECT_EQ(m_queue.malformedPackets, before.malformedPackets + 3);
    // With the one expected change put back, a byte compare of the whole queue shows nothing else
    // moved.
    m_queue.malformedPackets = before.malformedPackets;
    EXPECT_EQ(memcmp(&before, &m_queue, sizeof(before)), 0);

    // The block still completes with what is left.
    feedAll(datagrams, {0, 1});
    EXPECT_EQ(takeUnits().size(), 1u);
}

TEST_F(VideoPath, MultiBlockFieldsDependOnHostVersion)
{
    struct Case {
        std::vector<int> version;
        bool kept;
    } cases[] = {{{7, 1, 430, 0}, false}, {{7, 1, 431, 0}, true}, {{7, 2, 0, 0}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version[2]);
        configure(c.version, VFMT_H264, CAPABILITY_PULL_RENDERER, false);
        // First datagram of a single-block frame.
        Bytes packet = frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(3 * (kPacketSize - 16))}))[0].bytes;
        packet[12 + 10] = 0x33;
        packet[12 + 11] = 0x40;   // block 0 of 2
        // Inserted by hand with only the sequence number converted. Since the result is 0, the
        // queue keeps the buffer and its header bytes can be read back here.
        uint8_t* buffer = allocateRtpPacket(&m_queue);
        memcpy(buffer, packet.data(), packet.size());
        RTP_PACKET* rtp = (RTP_PACKET*)buffer;
        rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
        ASSERT_EQ(addPacketToRtpVideoQueue(&m_queue, rtp, (int)packet.size(),
                                           (RTP_QUEUE_ENTRY*)(buffer + m_queue.shardSize)),
                  0);
        // For 7.1.430 the queue rewrites the two bytes to 0x10 and 0x00 and sees one block. For
        // 7.1.431 and 7.2.0 the bytes stay and the last block is 1.
        EXPECT_EQ(buffer[12 + 10], c.kept ? 0x33 : 0x10);
        EXPECT_EQ(buffer[12 + 11], c.kept ? 0x40 : 0x00);
        EXPECT_EQ(m_queue.multiFecLastBlock, c.kept ? 1 : 0);
    }
}

TEST_F(VideoPath, OldHostsGetNoRepair)
{
    configure({4, 0, 0, 0}, VFMT_H264, CAPABILITY_PULL_RENDERER, false);
    coretest::LogCapture log;
    // No frame header: for 4.x hosts the header size is 0, as the next test shows.
    Bytes body = concat({kSps, kPps, idrSlice(3 * (kPacketSize - 16))});
    // Losing datagram 1 leaves the frame without repair, so no unit comes out.
    feedAll(frame(1, body), {1});
    EXPECT_TRUE(log.contains("FEC recovery not supported on Gen 4 servers")) << log.joined();
    EXPECT_TRUE(takeUnits().empty());
}

// The frame header's size by host version and header type.
TEST_F(VideoPath, FrameHeaderSizeFollowsHostVersion)
{
    struct Case {
        std::vector<int> version;
        uint8_t headerType;
        size_t headerSize;
    } cases[] = {
        {{7, 1, 450, 0}, 1, 8}, {{7, 1, 450, 0}, 0, 44}, {{8, 0, 0, 0}, 2, 44}, {{7, 1, 446, 0}, 0, 41},
        {{7, 1, 415, 0}, 0, 24}, {{7, 1, 415, 0}, 1, 8}, {{7, 1, 414, 0}, 0, 8}, {{7, 1, 349, 0}, 0, 12},
        {{7, 1, 319, 0}, 0, 8},  {{5, 0, 0, 0}, 0, 8},   {{4, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version[0] << "." << c.version[1] << "." << c.version[2] << " type "
                                        << (int)c.headerType);
        configure(c.version, VFMT_H264, CAPABILITY_PULL_RENDERER, false);
        // The header bytes are 0xEE filler. Byte 0 carries the header type and, when there is
        // room, byte 3 is set to 2.
        Bytes header(c.headerSize, 0xEE);
        if (!header.empty()) {
            header[0] = c.headerType;
            if (c.headerSize > 3) {
                header[3] = 2;
            }
        }
        Bytes data = concat({kSps, kPps, idrSlice(20)});
        Bytes body = concat({header, data});
        feedAll(frame(1, body));
        auto units = takeUnits();
        ASSERT_EQ(units.size(), 1u);
        // Whatever the header size, the unit holds only the data plus padding, so the size rule
        // was applied.
        EXPECT_EQ(units[0].bytes, withPadding(data, body.size()));
    }
}

TEST_F(VideoPath, LeadingDelimiterAndSeiAreSkipped)
{
    struct Case {
        const char* name;
        int format;
        Bytes prefix;
        Bytes data;
        std::vector<int> chunkTypes;
    } cases[] = {
        {"H.264 AUD, SEI, SPS, PPS, IDR", VFMT_H264, concat({kAud, kSei, kSei}), concat({kSps, kPps, idrSlice(30)}),
         {FRAME_CHUNK_SPS, FRAME_CHUNK_PPS, FRAME_CHUNK_PICTURE_DATA}},
        {"HEVC AUD, VPS, SPS, PPS, IDR", VFMT_HEVC, Bytes{0, 0, 0, 1, 0x46, 0x01, 0x10},
         concat({nal({0x40, 0x01}, 10, 1), nal({0x42, 0x01}, 10, 2), nal({0x44, 0x01}, 4, 3),
                 nal({0x26, 0x01}, 30, 4, false)}),
         {FRAME_CHUNK_VPS, FRAME_CHUNK_SPS, FRAME_CHUNK_PPS, FRAME_CHUNK_PICTURE_DATA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({7, 1, 431, -1}, c.format, CAPABILITY_PULL_RENDERER, false);
        // The unit must start at the first parameter set. The AUD and the SEI prefix are gone, and
        // the chunk types list only what follows.
        Bytes body = concat({frameHeader(2), c.prefix, c.data});
        feedAll(frame(1, body));
        auto units = takeUnits();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].bytes, withPadding(c.data, body.size()));
        EXPECT_EQ(units[0].chunkTypes, c.chunkTypes);
        EXPECT_EQ(units[0].frameType, 1);
    }
}

TEST_F(VideoPath, DroppedFramesAreCountedAndCorruptStreamsReported)
{
    struct Case {
        const char* name;
        bool rfi;
    } cases[] = {{"invalidation possible", true}, {"no invalidation", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_PULL_RENDERER, c.rfi);
        coretest::LogCapture log;
        startWithIdr();
        feedAll(frame(2, concat({frameHeader(1), pSlice(30)})));
        feedAll(frame(3, concat({frameHeader(1), pSlice(30)})));
        ASSERT_EQ(takeUnits().size(), 2u);
        resetControlCallRecord();
        if (!c.rfi) {
            // Frames 4 to 6 never arrive.
            for (uint32_t f = 4; f <= 6; f++) {
                // Frames 4 to 6 are built by the packetizer but never fed, so frame 7 arrives
                // after a three-frame gap.
                m_packetizer->frame(f, Bytes(10, 1), 0);
            }
            feedAll(frame(7, concat({frameHeader(1), pSlice(30)}), 0));
            EXPECT_TRUE(log.contains("Network dropped 3 frames (frames 4 to 6)")) << log.joined();
            EXPECT_TRUE(takeUnits().empty());
            EXPECT_EQ(record().idrRequests, 1);
            continue;
        }
        // Frame 4's stream index jumps by two inside the frame.
        auto fourth = frame(4, concat({frameHeader(1), pSlice(3 * (kPacketSize - 16) - 30)}), 0);
        ASSERT_EQ(fourth.size(), 3u);
        // The third datagram's index is raised by one, and the low byte of the word is written as
        // zero.
        putLe32(&fourth[2].bytes[12], (readIndex(fourth[2].bytes) + 1) << 8);
        feedAll(fourth);
        EXPECT_TRUE(log.contains("Depacketizer detected corrupt frame: 4")) << log.joined();
        // A single invalidation range covers only frame 4, and no IDR frame is asked for.
        ASSERT_EQ(record().frameLossReports, 1);
        EXPECT_EQ(record().ranges[0].firstFrame, 4u);
        EXPECT_EQ(record().ranges[0].lastFrame, 4u);
        EXPECT_EQ(record().idrRequests, 0);
        EXPECT_TRUE(takeUnits().empty());
    }
}

TEST_F(VideoPath, ConsecutiveDropLimitForcesAnIdrRequest)
{
    coretest::LogCapture log;
    // Never an IDR frame: every frame is dropped while one is awaited.
    for (uint32_t f = 1; f <= 119; f++) {
        feedAll(frame(f, concat({frameHeader(1), pSlice(20)}), 0));
    }
    EXPECT_FALSE(log.contains("Reached consecutive drop limit"));
    EXPECT_EQ(record().idrRequests, 0);
    // The 120th dropped frame reaches the limit and sends one IDR request.
    feedAll(frame(120, concat({frameHeader(1), pSlice(20)}), 0));
    EXPECT_TRUE(log.contains("Reached consecutive drop limit")) << log.joined();
    EXPECT_EQ(record().idrRequests, 1);
    EXPECT_TRUE(takeUnits().empty());
}

TEST_F(VideoPath, BlockingTakeEndsOnWakeAndWaitsAgain)
{
    VIDEO_FRAME_UNIT* unit = nullptr;
    void* handle = nullptr;
    // A wake given before any take makes the next blocking take return false at once.
    wakeFrameUnitTaker();
    EXPECT_FALSE(takeFrameUnitBlocking(&unit, &handle));
    // The next call waits until a unit arrives from another thread.
    std::thread producer([this] {
        // The 50 ms delay gives the main thread time to block before frame 1 is fed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feedAll(frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(20)})));
    });
    ASSERT_TRUE(takeFrameUnitBlocking(&unit, &handle));
    // Joined before the unit is read, so the producer's feeding has finished.
    producer.join();
    EXPECT_EQ(unit->frameNumber, 1u);
    finishFrameUnit(unit, DR_OK);
}

TEST_F(VideoPath, DecoderIdrRequestFlushesAndDropsUntilAnIdr)
{
    coretest::LogCapture log;
    startWithIdr();
    for (uint32_t f = 2; f <= 4; f++) {
        feedAll(frame(f, concat({frameHeader(1), pSlice(20)})));
    }
    // One IDR frame and three P frames are complete. Only the IDR frame was taken.
    ASSERT_EQ(record().completeFrames, 4);   // three of them still queued
    // The decoder asks for an IDR frame while three units wait.
    VIDEO_FRAME_UNIT fake = {};
    fake.frameNumber = 99;
    // A unit built by hand on the heap with frame number 99. It is handed back with DR_NEED_IDR as
    // if the decoder had failed on it.
    VIDEO_FRAME_UNIT* given = (VIDEO_FRAME_UNIT*)malloc(sizeof(VIDEO_FRAME_UNIT));
    *given = fake;
    finishFrameUnit(given, DR_NEED_IDR);
    EXPECT_TRUE(log.contains("Requesting IDR frame on behalf of DR"));
    EXPECT_EQ(record().idrRequests, 1);
    // The three waiting units were flushed along with the request.
    EXPECT_TRUE(takeUnits().empty());
    for (uint32_t f = 5; f <= 7; f++) {
        feedAll(frame(f, concat({frameHeader(1), pSlice(20)})));
    }
    // P frames 5 to 7 are dropped until an IDR frame arrives.
    EXPECT_TRUE(takeUnits().empty());
    feedAll(frame(8, concat({frameHeader(2), kSps, kPps, idrSlice(20)})));
    auto units = takeUnits();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameNumber, 8u);
    EXPECT_EQ(units[0].frameType, 1);
}

TEST_F(VideoPath, FullDecodeQueueFlushesAndAsksForIdr)
{
    coretest::LogCapture log;
    feedAll(frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(20)})));
    // Frames 1 to DECODE_UNIT_QUEUE_BOUND are never taken and fill the queue exactly without
    // overflow.
    for (uint32_t f = 2; f <= DECODE_UNIT_QUEUE_BOUND; f++) {
        feedAll(frame(f, concat({frameHeader(1), pSlice(20)})));
    }
    EXPECT_FALSE(log.contains("overflow"));
    EXPECT_EQ(record().idrRequests, 0);
    // One frame more overflows. The queue is flushed and one IDR frame is asked for.
    feedAll(frame(DECODE_UNIT_QUEUE_BOUND + 1, concat({frameHeader(1), pSlice(20)})));
    EXPECT_TRUE(log.contains("Video decode unit queue overflow")) << log.joined();
    EXPECT_EQ(record().idrRequests, 1);
    EXPECT_TRUE(takeUnits().empty());
    // P frames stay dropped until the IDR frame.
    feedAll(frame(DECODE_UNIT_QUEUE_BOUND + 2, concat({frameHeader(1), pSlice(20)})));
    feedAll(frame(DECODE_UNIT_QUEUE_BOUND + 3, concat({frameHeader(2), kSps, kPps, idrSlice(20)})));
    auto units = takeUnits();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameNumber, (uint32_t)DECODE_UNIT_QUEUE_BOUND + 3);
}

TEST_F(VideoPath, Av1LastPayloadLengthCutsThePadding)
{
    struct Case {
        const char* name;
        int dataLength;
        int lengthDelta;       // added to the true last payload length
        const char* failure;   // null: the unit is the data
    } cases[] = {
        {"single packet", 100, 0, nullptr},
        {"several packets", 3 * (kPacketSize - 16) - 50, 0, nullptr},
        {"exact packets", 3 * (kPacketSize - 16) - 8, 0, nullptr},
        {"longer than the packet", 100, 200, "Invalid last payload length for packet size on frame 1"},
        {"within the header", 100, -101, "Invalid last payload length for header on frame 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({7, 1, 431, -1}, VFMT_AV1, CAPABILITY_PULL_RENDERER, false);
        coretest::LogCapture log;
        Bytes data((size_t)c.dataLength);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 13);
        }
        // last is the byte count of the final packet, with 8 header bytes counted. For a 100-byte
        // frame, 108 - 0 = 108. For 670, 678 - 480 = 198. For 712, 720 - 480 = 240, a full packet.
        int per = kPacketSize - 16;
        int total = 8 + c.dataLength;
        int last = total - (total - 1) / per * per;
        // The length is shifted by the case's delta. 108 + 200 = 308 exceeds the 240-byte packet,
        // and 108 - 101 = 7 falls inside the 8-byte header.
        Bytes body = concat({frameHeader(2, (uint16_t)(last + c.lengthDelta)), data});
        feedAll(frame(1, body));
        auto units = takeUnits();
        if (c.failure == nullptr) {
            ASSERT_EQ(units.size(), 1u) << log.joined();
            // Unlike the H.264 cases, the unit is exactly the data, with the padding cut off.
            EXPECT_EQ(units[0].bytes, data);
            EXPECT_EQ(units[0].frameType, 1);
        } else {
            EXPECT_TRUE(units.empty());
            EXPECT_TRUE(log.contains(c.failure)) << log.joined();
        }
    }
}

TEST_F(VideoPath, DirectSubmitHandsUnitsOverOnTheReceivingThread)
{
    // Static so that the capture-free lambda below can record into it.
    static std::vector<std::pair<uint32_t, int>> submitted;
    submitted.clear();
    configure({7, 1, 431, -1}, VFMT_H264, CAPABILITY_DIRECT_SUBMIT, false);
    // Set after configure, which zeroes all callbacks.
    videoCallbacks.submitDecodeUnit = [](VIDEO_FRAME_UNIT* unit) {
        submitted.push_back({unit->frameNumber, unit->colorspace});
        return DR_OK;
    };
    feedAll(frame(1, concat({frameHeader(2), kSps, kPps, idrSlice(20)})));
    // Turned on between the two frames. Frame 1 keeps the colour space 1 that configure set, and
    // frame 2 gets 2.
    setRecordedHostHdr(true);
    feedAll(frame(2, concat({frameHeader(1), pSlice(20)})));
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0], std::make_pair(1u, 1));
    EXPECT_EQ(submitted[1], std::make_pair(2u, 2));   // HDR on: colour space 2
}

}   // namespace
