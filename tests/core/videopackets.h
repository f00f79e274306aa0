/*
 * VideoPacketizer::frame cuts a frame body into payload-sized pieces and spreads them over up to
 * `blocks` FEC blocks. Each block goes to appendBlock, which emits the data datagrams, encodes
 * parity over zero-extended copies of them, and stamps RTP and block fields onto each parity
 * shard. The RTP sequence number and the 24-bit stream index live in the packetizer and carry over
 * from one frame to the next, so frames must be built in sending order. Cauchy matrices are cached
 * per (k, m) and freed by the destructor, which is why copying is deleted.
 */
#pragma once

// Builds a host's RTP video datagrams for tests and benchmarks, written on
// plain byte operations (not the client's structures), with Reed-Solomon
// parity from Jerasure: the RTP header (big-endian), the 16-byte video
// packet header (little-endian), FEC blocks of data then parity shards, and
// the host's habit of writing the RTP header and block fields over parity.

#include <cauchy.h>
#include <jerasure.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

// `shardIndex` runs 0..k-1 for data and k..k+m-1 for parity within its block.
struct VideoDatagram {
    Bytes bytes;
    bool parity = false;
    int block = 0;
    int shardIndex = 0;
    uint16_t sequence = 0;
};

// Only the low 16 bits of v are written; higher bits are dropped.
inline void putLe16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

inline void putBe16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

inline void putBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (24 - 8 * i));
    }
}

// The 8-byte frame header of header type 1.
inline Bytes frameHeader(uint8_t frameType, uint16_t lastPayloadLength = 0, uint16_t processingDelay = 0)
{
    // Bytes 6 and 7 stay zero.
    Bytes header(8, 0);
    header[0] = 1;
    putLe16(&header[1], processingDelay);
    header[3] = frameType;
    putLe16(&header[4], lastPayloadLength);
    return header;
}

class VideoPacketizer {
public:
    VideoPacketizer(int packetSize, uint16_t firstSequence, bool multiFec, bool extension = false)
        : m_packetSize(packetSize), m_sequence(firstSequence), m_multiFec(multiFec), m_extension(extension)
    {
    }
    ~VideoPacketizer()
    {
        for (auto& entry : m_matrices) {
            free(entry.second);
        }
    }
    VideoPacketizer(const VideoPacketizer&) = delete;
    VideoPacketizer& operator=(const VideoPacketizer&) = delete;

    // When non-zero, the flags of the data packets between a frame's first
    // and last (a host bug the client must catch after a rebuild).
    uint8_t middleFlags = 0;

    // The RTP header is not counted here, only the 16-byte video header.
    int payloadPerPacket() const { return m_packetSize - 16; }
    int headerSize() const { return m_extension ? 16 : 12; }
    // With a 12-byte RTP header a full datagram is packetSize+12 bytes, so shards are zero-padded
    // by 4. With the 16-byte header they fit exactly.
    int shardSize() const { return m_packetSize + 16; }
    uint16_t nextSequence() const { return m_sequence; }

    // The datagrams of one frame (`body` already holds the frame header),
    // data then parity per block. Every data packet is padded to full size
    // unless `padLast` is false for the frame's last packet.
    std::vector<VideoDatagram> frame(uint32_t frameNumber, const Bytes& body, int fecPercent, int blocks = 1,
                                     uint32_t timestamp = 0, bool padLast = true)
    {
        int per = payloadPerPacket();
        // An empty body still yields one packet. Example: packetSize 1040 gives per 1024, and a
        // 3000-byte body gives count 3.
        int count = body.empty() ? 1 : (int)((body.size() + per - 1) / per);
        // The clamp keeps every block non-empty.
        if (blocks > count) {
            blocks = count;
        }
        // Ceiling division: count 5 with blocks 3 gives perBlock 2, so the blocks hold 2, 2 and 1.
        int perBlock = (count + blocks - 1) / blocks;
        std::vector<VideoDatagram> out;
        int index = 0;
        // Recomputed from perBlock because rounding can give fewer blocks than asked. Count 4 with
        // blocks 3 gives perBlock 2, so lastBlock is 1.
        int lastBlock = (count + perBlock - 1) / perBlock - 1;
        for (int block = 0; index < count; block++) {
            int shards = count - index < perBlock ? count - index : perBlock;
            appendBlock(out, frameNumber, body, index, shards, count, block, lastBlock, fecPercent, timestamp,
                        padLast);
            index += shards;
        }
        return out;
    }

private:
    void appendBlock(std::vector<VideoDatagram>& out, uint32_t frameNumber, const Bytes& body, int first, int k,
                     int count, int block, int lastBlock, int percent, uint32_t timestamp, bool padLast)
    {
        int per = payloadPerPacket();
        // Parity count is the ceiling of k*percent/100. k 3 at 20% gives (60+99)/100 = 1; percent
        // 0 gives no parity.
        int m = (k * percent + 99) / 100;
        // Bits 6-7 hold the last block's index and bits 4-5 this block's.
        uint8_t blockBits = m_multiFec ? (uint8_t)((lastBlock << 6) | (block << 4)) : 0;
        std::vector<Bytes> shards;
        std::vector<VideoDatagram> data;
        for (int i = 0; i < k; i++) {
            int index = first + i;
            // 0x1 marks every data packet, 0x4 the frame's first and 0x2 its last, so a one-packet
            // frame carries 0x7.
            uint8_t flags = 0x1;
            if (index == 0) {
                flags |= 0x4;
            }
            if (index == count - 1) {
                flags |= 0x2;
            }
            // This replaces the whole flag byte, including 0x1.
            if (middleFlags != 0 && index != 0 && index != count - 1) {
                flags = middleFlags;
            }
            size_t from = (size_t)index * per;
            size_t to = from + per < body.size() ? from + per : body.size();
            // The min keeps `from` inside the body when the body is empty, giving an empty
            // payload.
            Bytes payload(body.begin() + (long)std::min(from, body.size()), body.begin() + (long)to);
            if (padLast || index != count - 1) {
                payload.resize((size_t)per, 0);
            }
            Bytes packet = header(frameNumber, (uint16_t)(m_sequence + i), timestamp);
            uint8_t video[16] = {};
            // The stream index sits above the low byte of the first field; it wraps at 24 bits.
            putLe32(video, m_streamIndex << 8);
            putLe32(video + 4, frameNumber);
            video[8] = flags;
            video[10] = 0x10;
            video[11] = blockBits;
            // k goes in bits 22 and up, the shard index in bits 12-21 and the FEC percent in bits
            // 4-11.
            putLe32(video + 12, ((uint32_t)k << 22) | ((uint32_t)i << 12) | ((uint32_t)percent << 4));
            packet.insert(packet.end(), video, video + 16);
            packet.insert(packet.end(), payload.begin(), payload.end());
            m_streamIndex = (m_streamIndex + 1) & 0xFFFFFF;
            VideoDatagram d;
            d.bytes = packet;
            d.block = block;
            d.shardIndex = i;
            d.sequence = (uint16_t)(m_sequence + i);
            data.push_back(d);
            // Parity covers the whole datagram, RTP header included, so the parity heads are
            // overwritten afterwards.
            Bytes shard = packet;
            shard.resize((size_t)shardSize(), 0);
            shards.push_back(shard);
        }
        out.insert(out.end(), data.begin(), data.end());
        if (m > 0) {
            std::vector<Bytes> parity(m, Bytes((size_t)shardSize(), 0));
            std::vector<char*> dataPointers, parityPointers;
            for (Bytes& s : shards) {
                dataPointers.push_back((char*)s.data());
            }
            for (Bytes& p : parity) {
                parityPointers.push_back((char*)p.data());
            }
            // Word size 8 must match the matrix built in matrix().
            jerasure_matrix_encode(k, m, 8, matrix(k, m), dataPointers.data(), parityPointers.data(), shardSize());
            for (int j = 0; j < m; j++) {
                Bytes& p = parity[j];
                Bytes rtp = header(frameNumber, (uint16_t)(m_sequence + k + j), timestamp);
                // Only the RTP header and video header bytes 4-7 and 10-15 are replaced. Bytes
                // h..h+3 and h+8..h+9 keep their parity values.
                memcpy(p.data(), rtp.data(), rtp.size());
                int h = headerSize();
                putLe32(&p[h + 4], frameNumber);
                p[h + 10] = 0x10;
                p[h + 11] = blockBits;
                putLe32(&p[h + 12], ((uint32_t)k << 22) | ((uint32_t)(k + j) << 12) | ((uint32_t)percent << 4));
                VideoDatagram d;
                d.bytes = p;
                d.parity = true;
                d.block = block;
                d.shardIndex = k + j;
                d.sequence = (uint16_t)(m_sequence + k + j);
                out.push_back(d);
            }
        }
        // Parity takes the sequence numbers right after the block's data, so the next block starts
        // after both.
        m_sequence = (uint16_t)(m_sequence + k + m);
    }

    Bytes header(uint32_t, uint16_t sequence, uint32_t timestamp)
    {
        Bytes rtp(12, 0);
        // 0x80 is RTP version 2; 0x90 also sets the extension bit, and the header then grows to 16
        // zero-filled bytes.
        rtp[0] = m_extension ? 0x90 : 0x80;
        putBe16(&rtp[2], sequence);
        putBe32(&rtp[4], timestamp);
        putBe32(&rtp[8], 0x1234ABCD);
        if (m_extension) {
            rtp.resize(16, 0);
        }
        return rtp;
    }

    // Matrices stay owned by m_matrices until the destructor frees them. A repeated (k, m) reuses
    // the cached one.
    int* matrix(int k, int m)
    {
        auto key = std::make_pair(k, m);
        auto found = m_matrices.find(key);
        if (found != m_matrices.end()) {
            return found->second;
        }
        int* created = cauchy_original_coding_matrix(k, m, 8);
        m_matrices[key] = created;
        return created;
    }

    int m_packetSize;
    uint16_t m_sequence;
    bool m_multiFec;
    bool m_extension;
    // Advanced once per data packet across every frame; parity packets leave it unchanged.
    uint32_t m_streamIndex = 0;
    std::map<std::pair<int, int>, int*> m_matrices;
};
