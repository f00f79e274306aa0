/*
 * Drives the RTP audio queue the way the receive thread does. Packets are added one at a time, and
 * the result says whether the packet can play at once, must wait, or has made queued packets
 * ready; ready packets are pulled with getQueuedAudioPacket until it returns null. Data packets
 * come in blocks of four sequence numbers, and the test builds two FEC parity packets per block
 * from the hosts' fixed coefficients, so rebuilt data can be compared byte for byte. Each test
 * sets the host version and packet duration before init, then feeds one packet to end
 * synchronizing. A LogCapture records the queue's log lines.
 */
#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/rtpaudioqueue.h"
#include "gftestutil.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Coefficients of the two parity rows for four data shards, the same ones the Reed-Solomon test
// installs.
const uint8_t parityRows[2][4] = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};
const uint32_t kSsrc = 0x11223344;
const uint32_t kTimestamp0 = 1000;   // timestamp of sequence number 0
const int kPayloadSize = 40;

// The payload of data packet `sequence`: distinct bytes per packet.
Bytes payloadOf(uint16_t sequence)
{
    // Byte i is sequence * 31 + i * 7 + 1, cut to 8 bits; for sequence 4, byte 0 is 125 and byte 1
    // is 132.
    Bytes payload(kPayloadSize);
    for (int i = 0; i < kPayloadSize; i++) {
        payload[i] = (uint8_t)(sequence * 31 + i * 7 + 1);
    }
    return payload;
}

// Timestamps step by the packet duration: at 5 ms, sequence 5 gets 1000 + 25 = 1025.
uint32_t timestampOf(uint16_t sequence, int durationMs)
{
    return kTimestamp0 + (uint32_t)sequence * (uint32_t)durationMs;
}

void putHostHeader(Bytes& packet, uint8_t type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc)
{
    // Header byte 0x80, then type, sequence, timestamp and SSRC, copied in host byte order.
    RTP_PACKET rtp = {0x80, type, sequence, timestamp, ssrc};
    memcpy(packet.data(), &rtp, sizeof(rtp));
}

// A data packet as the receive thread hands it over: RTP header in host order.
Bytes dataPacket(uint16_t sequence, int durationMs = 5)
{
    // 12-byte header then 40 payload bytes, 52 in all.
    Bytes packet(12);
    putHostHeader(packet, 97, sequence, timestampOf(sequence, durationMs), kSsrc);
    Bytes payload = payloadOf(sequence);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Parity shard `index` of the block at `base`, computed bit by bit from the
// hosts' coefficients; its FEC header is big-endian as on the wire.
Bytes fecPacket(uint16_t base, int index, int durationMs = 5, uint16_t headerBase = 0xFFFF)
{
    // 0xFFFF means "use base", so a test can write a wrong base into the header while the parity
    // still covers block base.
    if (headerBase == 0xFFFF) {
        headerBase = base;
    }
    // Layout: the RTP header with type 127 and sequence 5000 + base + index, then shard index at
    // 12, data payload type 97 at 13, base sequence at 14-15, base timestamp at 16-19 and SSRC at
    // 20-23, all big-endian, then 40 parity bytes.
    Bytes packet(24, 0);
    putHostHeader(packet, 127, (uint16_t)(5000 + base + index), 0, kSsrc);
    uint32_t baseTimestamp = timestampOf(base, durationMs);
    packet[12] = (uint8_t)index;
    packet[13] = 97;
    packet[14] = (uint8_t)(headerBase >> 8);
    packet[15] = (uint8_t)headerBase;
    for (int i = 0; i < 4; i++) {
        packet[16 + i] = (uint8_t)(baseTimestamp >> (24 - 8 * i));
        packet[20 + i] = (uint8_t)(kSsrc >> (24 - 8 * i));
    }
    Bytes parity(kPayloadSize, 0);
    for (int d = 0; d < 4; d++) {
        Bytes payload = payloadOf((uint16_t)(base + d));
        for (int i = 0; i < kPayloadSize; i++) {
            parity[i] ^= slowMul(parityRows[index][d], payload[i]);
        }
    }
    packet.insert(packet.end(), parity.begin(), parity.end());
    return packet;
}

// What getQueuedAudioPacket handed out: a lost marker or a packet.
struct Taken {
    // True when the queue handed out a zero-length entry for a packet it could not recover; the
    // other fields are then left zero.
    bool lost;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    uint8_t header;
    uint8_t type;
    Bytes payload;
};

class RtpAudioQueueTest : public ::testing::Test {
protected:
    void SetUp() override { start("7.1.431.0", 5); }
    void TearDown() override { cleanupRtpAudioQueue(&queue); }

    void start(const char* version, int durationMs)
    {
        // Restarting cleans up the previous queue first. Version and duration are set before init,
        // which decides from the version whether FEC stays on, as the host-version test sees
        // through its log lines.
        cleanupRtpAudioQueue(&queue);
        parseAppVersion(version, hostVersionQuad);
        audioPacketDurationMs = durationMs;
        initRtpAudioQueue(&queue);
    }

    int add(const Bytes& packet) { return addPacketToRtpAudioQueue(&queue, packet.data(), (int)packet.size()); }

    std::vector<Taken> takeAll()
    {
        std::vector<Taken> taken;
        // The queue leaves room bytes in front of each packet, so the RTP header starts at buffer
        // + 24 and length counts only the packet.
        const int room = 24;
        int length = -1;
        while (uint8_t* buffer = getQueuedAudioPacket(&queue, room, &length)) {
            Taken t = {};
            t.lost = length == 0;
            if (!t.lost) {
                RTP_PACKET rtp;
                memcpy(&rtp, buffer + room, sizeof(rtp));
                t.sequence = rtp.sequenceNumber;
                t.timestamp = rtp.timestamp;
                t.ssrc = rtp.ssrc;
                t.header = rtp.header;
                t.type = rtp.packetType;
                t.payload.assign(buffer + room + 12, buffer + room + length);
            }
            // Each buffer handed out is the caller's to free.
            free(buffer);
            taken.push_back(t);
        }
        return taken;
    }

    // Feeds the first packet the queue skips: afterwards block 4 is the first
    // one accepted.
    void synchronize() { ASSERT_EQ(add(dataPacket(0)), 0); }

    coretest::LogCapture log;
    RTP_AUDIO_QUEUE queue = {};
};

TEST_F(RtpAudioQueueTest, SkipsTheFirstBlockThenHandsOutInOrderPacketsAtOnce)
{
    // Block 4 to 7 follows the skipped one; each in-order packet comes back as HANDLE_NOW and
    // nothing is queued for later.
    synchronize();
    for (uint16_t s = 1; s < 4; s++) {
        EXPECT_EQ(add(dataPacket(s)), 0) << "the skipped first block, packet " << s;
    }
    for (uint16_t s = 4; s < 16; s++) {
        EXPECT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW) << s;
        EXPECT_TRUE(takeAll().empty());
    }
    // A repeat of an accepted packet is old by now.
    EXPECT_EQ(add(dataPacket(9)), 0);
    // After packet 15 the oldest block base has moved to 16, so sequence 9 is behind it and is
    // dropped.
    EXPECT_EQ(queue.oldestRtpBaseSequenceNumber, 16);
    EXPECT_FALSE(queue.synchronizing);
}

TEST_F(RtpAudioQueueTest, ReordersPacketsThatArriveOutOfOrder)
{
    synchronize();
    EXPECT_EQ(add(dataPacket(5)), 0);
    EXPECT_EQ(add(dataPacket(6)), 0);
    // 4 is the next expected packet, so it plays at once while 5 and 6 stay queued.
    EXPECT_EQ(add(dataPacket(4)), AUDIO_QUEUE_HANDLE_NOW);
    // 5 and 6 wait until the next packet looks at the head block again.
    EXPECT_EQ(add(dataPacket(7)), AUDIO_QUEUE_PACKET_READY);
    // 7 is queued as well, so the ready packets are 5, 6 and 7 in order.
    std::vector<Taken> taken = takeAll();
    ASSERT_EQ(taken.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(taken[i].sequence, 5 + i);
        EXPECT_EQ(taken[i].payload, payloadOf((uint16_t)(5 + i)));
    }
}

TEST_F(RtpAudioQueueTest, RebuildsTwoLostDataPacketsWithTheirTimestamps)
{
    for (int durationMs : {5, 10}) {
        SCOPED_TRACE(durationMs);
        start("7.1.431.0", durationMs);
        synchronize();
        EXPECT_EQ(add(dataPacket(4, durationMs)), AUDIO_QUEUE_HANDLE_NOW);
        // Block 4 to 7 has only 4 and 7; the two parity packets bring it to the four shards
        // needed, so 5 and 6 are rebuilt and released along with 7.
        EXPECT_EQ(add(dataPacket(7, durationMs)), 0);
        EXPECT_EQ(add(fecPacket(4, 0, durationMs)), 0);
        EXPECT_EQ(add(fecPacket(4, 1, durationMs)), AUDIO_QUEUE_PACKET_READY);
        std::vector<Taken> taken = takeAll();
        ASSERT_EQ(taken.size(), 3u);
        for (int i = 0; i < 3; i++) {
            uint16_t sequence = (uint16_t)(5 + i);
            EXPECT_FALSE(taken[i].lost);
            EXPECT_EQ(taken[i].sequence, sequence);
            // A rebuilt packet's timestamp is the base timestamp plus its offset in the block
            // times the duration: at 5 ms, sequence 5 is 1020 + 5 = 1025.
            EXPECT_EQ(taken[i].timestamp, timestampOf(4, durationMs) + (uint32_t)((1 + i) * durationMs));
            EXPECT_EQ(taken[i].ssrc, kSsrc);
            EXPECT_EQ(taken[i].header, 0x80);
            EXPECT_EQ(taken[i].type, 97);
            EXPECT_EQ(taken[i].payload, payloadOf(sequence)) << "packet " << sequence;
        }
        // 8 opens the next block and plays at once.
        EXPECT_EQ(add(dataPacket(8, durationMs)), AUDIO_QUEUE_HANDLE_NOW);
    }
}

TEST_F(RtpAudioQueueTest, RebuildsEveryPairOfLostShards)
{
    // Any four of the six shards rebuild the block; whatever comes first in
    // order is handed out at once, the rest once the block is complete.
    for (int lostA = 0; lostA < 6; lostA++) {
        for (int lostB = lostA + 1; lostB < 6; lostB++) {
            SCOPED_TRACE(testing::Message() << "lost shards " << lostA << " and " << lostB);
            start("7.1.431.0", 5);
            synchronize();
            std::vector<Taken> delivered;
            // Shards 0-3 are sequences 4-7 and shards 4-5 the two parity packets. A packet played
            // at once is recorded from what was added, the rest from takeAll, and together they
            // must be the four data packets in order; 15 pairs in all.
            for (int shard = 0; shard < 6; shard++) {
                if (shard == lostA || shard == lostB) {
                    continue;
                }
                Bytes packet = shard < 4 ? dataPacket((uint16_t)(4 + shard)) : fecPacket(4, shard - 4);
                int result = add(packet);
                if (result == AUDIO_QUEUE_HANDLE_NOW) {
                    Taken t = {};
                    t.sequence = (uint16_t)(4 + shard);
                    t.payload.assign(packet.begin() + 12, packet.end());
                    delivered.push_back(t);
                } else if (result == AUDIO_QUEUE_PACKET_READY) {
                    std::vector<Taken> taken = takeAll();
                    delivered.insert(delivered.end(), taken.begin(), taken.end());
                }
            }
            ASSERT_EQ(delivered.size(), 4u);
            for (int i = 0; i < 4; i++) {
                EXPECT_FALSE(delivered[i].lost);
                EXPECT_EQ(delivered[i].sequence, 4 + i);
                EXPECT_EQ(delivered[i].payload, payloadOf((uint16_t)(4 + i)));
            }
        }
    }
}

TEST_F(RtpAudioQueueTest, GivesUpABlockAtOnceInFastRecoveryMode)
{
    synchronize();
    // Block 4 to 7 holds only 4 and 7 with no parity when 8 opens the next block, and in fast
    // recovery mode the block is given up at once.
    EXPECT_EQ(add(dataPacket(4)), AUDIO_QUEUE_HANDLE_NOW);
    EXPECT_EQ(add(dataPacket(7)), 0);
    EXPECT_EQ(add(dataPacket(8)), AUDIO_QUEUE_PACKET_READY);
    EXPECT_TRUE(log.contains("Unable to recover audio data block 4 to 7 (2+0=2 received < 4 needed)\n"))
        << log.joined();
    // 5 and 6 come out as lost markers, followed by 7 and the held 8.
    std::vector<Taken> taken = takeAll();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_TRUE(taken[0].lost);
    EXPECT_TRUE(taken[1].lost);
    EXPECT_EQ(taken[2].sequence, 7);
    EXPECT_EQ(taken[3].sequence, 8);
    EXPECT_EQ(add(dataPacket(9)), AUDIO_QUEUE_HANDLE_NOW);
}

TEST_F(RtpAudioQueueTest, WaitsForAStuckBlockAfterOutOfSequenceData)
{
    synchronize();
    for (uint16_t s = 4; s < 8; s++) {
        ASSERT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW);
    }
    // 6 arrives after the queue has moved on to 8; that out-of-sequence data ends fast recovery
    // mode.
    EXPECT_EQ(add(dataPacket(6)), 0);
    EXPECT_TRUE(log.contains("Leaving fast audio recovery mode after OOS audio data (6 < 8)\n")) << log.joined();
    EXPECT_TRUE(queue.receivedOosData);

    // 8 is missing, so block 8 to 11 is waited for instead of given up when 12 starts block 12.
    EXPECT_EQ(add(dataPacket(9)), 0);
    EXPECT_EQ(add(dataPacket(12)), 0) << "the stuck block is not given up before its wait";
    EXPECT_TRUE(takeAll().empty());
    // 10 ms + 4 packet durations: well past it after 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Once the wait has passed, the next packet gives up block 8: lost 8, then 9, lost 10 and 11,
    // then 12 and 13.
    EXPECT_EQ(add(dataPacket(13)), AUDIO_QUEUE_PACKET_READY);
    std::vector<Taken> taken = takeAll();
    ASSERT_EQ(taken.size(), 6u);
    EXPECT_TRUE(taken[0].lost);
    EXPECT_EQ(taken[1].sequence, 9);
    EXPECT_TRUE(taken[2].lost);
    EXPECT_TRUE(taken[3].lost);
    EXPECT_EQ(taken[4].sequence, 12);
    EXPECT_EQ(taken[5].sequence, 13);
}

TEST_F(RtpAudioQueueTest, ReentersFastRecoveryWhenOosDataIsHalfTheSequenceSpaceBehind)
{
    synchronize();
    for (uint16_t s = 4; s < 8; s++) {
        ASSERT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW);
    }
    add(dataPacket(5));
    ASSERT_TRUE(queue.receivedOosData);
    uint16_t s = 8;
    // Feeds in-order packets until the oldest base is at least 0x8000 past the out-of-sequence
    // packet 5, measured in 16-bit arithmetic; receivedOosData stays set the whole time.
    while ((uint16_t)(queue.oldestRtpBaseSequenceNumber - 5) < 0x8000) {
        ASSERT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW) << s;
        s++;
    }
    EXPECT_TRUE(queue.receivedOosData);
    // The next packet finds the out-of-sequence data half the sequence space behind and re-enters
    // fast recovery.
    EXPECT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW);
    EXPECT_FALSE(queue.receivedOosData);
    EXPECT_TRUE(log.contains("Entering fast audio recovery mode after sequenced audio data\n"));
}

TEST_F(RtpAudioQueueTest, JumpsOverAWholeLostBlock)
{
    synchronize();
    for (uint16_t s = 4; s < 8; s++) {
        ASSERT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW);
    }
    // Nothing of block 8 arrived; 12 moves the queue past it with no lost markers, so only 12 is
    // handed out.
    EXPECT_EQ(add(dataPacket(12)), AUDIO_QUEUE_PACKET_READY);
    std::vector<Taken> taken = takeAll();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].sequence, 12);
    EXPECT_EQ(add(dataPacket(13)), AUDIO_QUEUE_HANDLE_NOW);
    EXPECT_EQ(add(dataPacket(9)), 0) << "the skipped block is behind the oldest base now";
}

TEST_F(RtpAudioQueueTest, FollowsTheSequenceNumberAcrossItsWrap)
{
    // The first packet, 0xFFF0, is skipped, so accepted blocks start at 0xFFF4. The loop counts in
    // 32 bits and casts, so sequences wrap from 0xFFFF to 0 and keep playing at once up to 0xF.
    add(dataPacket(0xFFF0));
    for (uint32_t s = 0xFFF4; s < 0x10010; s++) {
        EXPECT_EQ(add(dataPacket((uint16_t)s)), AUDIO_QUEUE_HANDLE_NOW) << s;
    }
    // Lost 1 and 2 after the wrap are rebuilt too.
    EXPECT_EQ(add(dataPacket(0x10)), AUDIO_QUEUE_HANDLE_NOW);
    // Block 0x10 to 0x13 is missing 0x11 and 0x12; the parity rebuilds both, giving three packets
    // together with 0x13.
    EXPECT_EQ(add(dataPacket(0x13)), 0);
    EXPECT_EQ(add(fecPacket(0x10, 0)), 0);
    EXPECT_EQ(add(fecPacket(0x10, 1)), AUDIO_QUEUE_PACKET_READY);
    EXPECT_EQ(takeAll().size(), 3u);
}

TEST_F(RtpAudioQueueTest, HostsBeforeTheFecFixPlayEveryDataPacketAtOnce)
{
    struct Case {
        const char* version;
        bool fecOff;
    };
    // Hosts below 7.1.415 get FEC turned off at init with two log lines; 7.1.415 and later keep
    // it, including a version whose fourth part is negative.
    const Case cases[] = {
        {"7.1.414.0", true}, {"7.0.999.0", true}, {"6.9.500.0", true},
        {"7.1.415.0", false}, {"7.2.0.0", false}, {"8.0.0.-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        coretest::LogCapture caseLog;
        start(c.version, 5);
        const char* first = "Audio FEC has been disabled due to an incompatibility with your host's old software.\n";
        const char* second = "Audio quality may suffer on unreliable network connections due to lack of FEC!\n";
        EXPECT_EQ(caseLog.contains(first), c.fecOff);
        EXPECT_EQ(caseLog.contains(second), c.fecOff);
        if (c.fecOff) {
            EXPECT_EQ(caseLog.lines().size(), 2u) << caseLog.joined();
            // Unordered, repeated, even the first block: all at once.
            for (uint16_t s : {9, 3, 4, 4, 20}) {
                EXPECT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW) << s;
            }
            // Parity packets are accepted but do nothing while FEC is off.
            EXPECT_EQ(add(fecPacket(4, 0)), 0);
            EXPECT_TRUE(takeAll().empty());
        } else {
            // With FEC on and no synchronize, this first packet is the one that is skipped.
            EXPECT_EQ(add(dataPacket(9)), 0);
        }
    }
}

TEST_F(RtpAudioQueueTest, AMismatchedHostFecSwitchesFecOff)
{
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<std::string> logged;
    };
    // Eight bytes short, the payload is 32 bytes where 40 are expected.
    Bytes shortBlock = dataPacket(4);
    shortBlock.resize(shortBlock.size() - 8);
    // The FEC header claims base 0x0102, 258, which is not a multiple of 4, while the parity
    // covers block 0x0100.
    const Case cases[] = {
        {"base not a multiple of 4", fecPacket(0x0100, 0, 5, 0x0102),
         {"Invalid FEC block base sequence number (got 258, expected 256)\n",
          "Audio FEC has been disabled due to an incompatibility with your host's old software!\n"}},
        {"block size mismatch", shortBlock,
         {"Audio block size mismatch (got 32, expected 40)\n",
          "Audio FEC has been disabled due to an incompatibility with your host's old software!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("7.1.431.0", 5);
        synchronize();
        // 5 is queued waiting for 4, so the queue already holds a block when the bad packet comes.
        ASSERT_EQ(add(dataPacket(5)), 0);
        coretest::LogCapture caseLog;
        EXPECT_EQ(add(c.packet), 0);
        EXPECT_EQ(caseLog.lines(), c.logged);
        // Either mismatch turns FEC off for good: later data plays at once, even far ahead.
        EXPECT_TRUE(queue.incompatibleServer);
        EXPECT_EQ(add(dataPacket(30)), AUDIO_QUEUE_HANDLE_NOW);
    }
}

TEST_F(RtpAudioQueueTest, IgnoresMalformedPackets)
{
    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    // Each packet is altered just past a limit: a FEC packet one byte short of its 24-byte header,
    // shard index 2 where only 0 and 1 exist, data type 96 instead of 97, data one byte short of
    // the 12-byte RTP header, and 1401 bytes, which is dropped without a log line.
    Bytes shortFec = fecPacket(4, 0);
    shortFec.resize(23);
    Bytes badIndex = fecPacket(4, 0);
    badIndex[12] = 2;
    Bytes badType = dataPacket(5);
    badType[1] = 96;
    Bytes tiny = dataPacket(5);
    tiny.resize(11);
    Bytes huge = dataPacket(5);
    huge.resize(1401);
    const Case cases[] = {
        {"short FEC packet", shortFec, "RTP audio FEC packet too small: 23\n"},
        {"FEC shard index 2", badIndex, "Too many audio FEC shards: 2\n"},
        {"unknown payload type", badType, "Invalid RTP audio payload type: 96\n"},
        {"shorter than a header", tiny, "RTP audio data packet too small: 11\n"},
        {"longer than a datagram", huge, nullptr},
    };
    synchronize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::LogCapture caseLog;
        EXPECT_EQ(add(c.packet), 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(caseLog.lines(), std::vector<std::string>{c.logged});
        } else {
            EXPECT_TRUE(caseLog.lines().empty());
        }
        // Malformed packets are dropped one by one without marking the host incompatible.
        EXPECT_FALSE(queue.incompatibleServer);
    }
    // None of them left a trace: the stream goes on in order.
    for (uint16_t s = 4; s < 9; s++) {
        EXPECT_EQ(add(dataPacket(s)), AUDIO_QUEUE_HANDLE_NOW) << s;
    }
}

TEST_F(RtpAudioQueueTest, AFullyReassembledBlockIgnoresLatePackets)
{
    synchronize();
    EXPECT_EQ(add(dataPacket(5)), 0);
    EXPECT_EQ(add(dataPacket(6)), 0);
    EXPECT_EQ(add(fecPacket(4, 0)), 0);
    // 5, 6 and both parity packets make four shards, so the block is rebuilt and marked fully
    // reassembled.
    EXPECT_EQ(add(fecPacket(4, 1)), AUDIO_QUEUE_PACKET_READY);
    EXPECT_TRUE(queue.blockHead->fullyReassembled);
    // Late data or a repeated parity packet for that block is ignored.
    EXPECT_EQ(add(dataPacket(7)), 0);
    EXPECT_EQ(add(fecPacket(4, 1)), 0);
    std::vector<Taken> taken = takeAll();
    // Four packets come out, led by 4 with its rebuilt payload.
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].sequence, 4);
    EXPECT_EQ(taken[0].payload, payloadOf(4));
}

}   // namespace
