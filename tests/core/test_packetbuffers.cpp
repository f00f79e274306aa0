// The store of packet buffers: which freed buffers it keeps and hands out
// again, its bound, and buffers taken and freed on two threads at once.
#include "core/packetbuffers.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSize = 1464;

class PacketBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        releaseKeptPacketBuffers();
        keepPacketBuffersOfSize(kSize);
    }
    void TearDown() override { releaseKeptPacketBuffers(); }
};

TEST_F(PacketBuffers, KeepsFreedBuffersOfTheKeptSizeOnly)
{
    void* buffer = takePacketBuffer(kSize);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ((uintptr_t)buffer % 64, 0u);
    memset(buffer, 0xA5, kSize);
    freePacketBuffer(buffer);
    EXPECT_EQ(keptPacketBufferCount(), 1);
    // Handed out again, the last one kept first.
    EXPECT_EQ(takePacketBuffer(kSize), buffer);
    EXPECT_EQ(keptPacketBufferCount(), 0);

    // Another size goes back to malloc, and a kept buffer is not handed out
    // for another size.
    void* small = takePacketBuffer(100);
    ASSERT_NE(small, nullptr);
    freePacketBuffer(small);
    EXPECT_EQ(keptPacketBufferCount(), 0);
    freePacketBuffer(buffer);
    void* other = takePacketBuffer(kSize + 16);
    EXPECT_NE(other, buffer);
    EXPECT_EQ(keptPacketBufferCount(), 1);
    freePacketBuffer(other);
    EXPECT_EQ(keptPacketBufferCount(), 1);

    // Null frees nothing.
    freePacketBuffer(nullptr);
    EXPECT_EQ(keptPacketBufferCount(), 1);
}

// A batch frees what it can keep and lets the rest go; a batch take hands
// the kept buffers out last kept first, then fresh ones.
TEST_F(PacketBuffers, BatchesKeepTheirOrder)
{
    void* taken[5];
    ASSERT_EQ(takePacketBuffers(kSize, taken, 5), 5);
    void* small = takePacketBuffer(100);
    ASSERT_NE(small, nullptr);
    void* mixed[7] = {taken[0], nullptr, taken[1], small, taken[2], taken[3], taken[4]};
    freePacketBuffers(mixed, 7);
    EXPECT_EQ(keptPacketBufferCount(), 5);

    void* again[7];
    ASSERT_EQ(takePacketBuffers(kSize, again, 7), 7);
    EXPECT_EQ(keptPacketBufferCount(), 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(again[i], taken[4 - i]) << i;
    }
    for (int i = 5; i < 7; i++) {
        for (void* old : taken) {
            EXPECT_NE(again[i], old) << i;
        }
        memset(again[i], 0x5A, kSize);
    }
    freePacketBuffers(again, 7);
    EXPECT_EQ(keptPacketBufferCount(), 7);
}

TEST_F(PacketBuffers, StoreIsBoundedAndEmptiedOnRequest)
{
    std::vector<void*> buffers(PACKET_BUFFERS_KEPT + 70);
    ASSERT_EQ(takePacketBuffers(kSize, buffers.data(), (int)buffers.size()), (int)buffers.size());
    freePacketBuffers(buffers.data(), (int)buffers.size());
    EXPECT_EQ(keptPacketBufferCount(), PACKET_BUFFERS_KEPT);

    // A new size lets the old buffers go; so does the end of a stream.
    keepPacketBuffersOfSize(kSize * 2);
    EXPECT_EQ(keptPacketBufferCount(), 0);
    freePacketBuffer(takePacketBuffer(kSize * 2));
    EXPECT_EQ(keptPacketBufferCount(), 1);
    releaseKeptPacketBuffers();
    EXPECT_EQ(keptPacketBufferCount(), 0);
    freePacketBuffer(takePacketBuffer(kSize * 2));
    EXPECT_EQ(keptPacketBufferCount(), 0);
}

// A receiving thread takes buffers and hands them to a decoding thread,
// which frees them, as a stream does. Every buffer a thread holds is its
// own: the bytes it wrote are still there when it frees the buffer.
TEST_F(PacketBuffers, TwoThreadsTakeAndFree)
{
    constexpr int kRounds = 2000;
    std::atomic<void*> handOver[8] = {};
    std::atomic<bool> done{false};
    std::atomic<int> corrupt{0};
    std::thread decoder([&] {
        int freed = 0;
        while (!done || freed < kRounds * 8) {
            for (auto& slot : handOver) {
                void* buffer = slot.exchange(nullptr);
                if (buffer == nullptr) {
                    continue;
                }
                const uint8_t* bytes = (const uint8_t*)buffer;
                if (bytes[0] != bytes[kSize - 1]) {
                    corrupt++;
                }
                freePacketBuffer(buffer);
                freed++;
            }
            if (done && freed >= kRounds * 8) {
                break;
            }
        }
    });
    for (int round = 0; round < kRounds; round++) {
        void* batch[8];
        ASSERT_EQ(takePacketBuffers(kSize, batch, 8), 8);
        for (int i = 0; i < 8; i++) {
            memset(batch[i], (round * 8 + i) & 0xFF, kSize);
            void* expected = nullptr;
            while (!handOver[i].compare_exchange_weak(expected, batch[i])) {
                expected = nullptr;
                std::this_thread::yield();
            }
        }
    }
    done = true;
    decoder.join();
    EXPECT_EQ(corrupt, 0);
    EXPECT_LE(keptPacketBufferCount(), PACKET_BUFFERS_KEPT);
    EXPECT_GT(keptPacketBufferCount(), 0);
}

}   // namespace
