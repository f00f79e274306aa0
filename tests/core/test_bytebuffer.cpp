/*
 * Checks the byte buffer's window and byte order. Each test sets up a BYTE_BUFFER over a local
 * array with an offset, a length and an order, then moves its position with put, get and advance
 * calls. Values must land in the declared byte order. Any access past the window's end must return
 * false and leave the position and the memory unchanged.
 */
#include "core/bytebuffer.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(CoreByteBuffer, ValuesKeepTheBuffersByteOrder)
{
    uint8_t memory[32];
    memset(memory, 0xEE, sizeof(memory));

    BYTE_BUFFER big;
    // The window starts at offset 2 and spans 14 bytes, so the 0xEE filler at memory[0], memory[1]
    // and memory[16] must survive. Writes of 2, 4 and 8 bytes fill the window exactly, leaving
    // position at 14.
    byteBufferInit(&big, memory, 2, 14, BYTE_ORDER_BIG);
    ASSERT_TRUE(byteBufferPut16(&big, 0x0102));
    ASSERT_TRUE(byteBufferPut32(&big, 0x03040506));
    ASSERT_TRUE(byteBufferPut64(&big, 0x0708090A0B0C0D0Eull));
    EXPECT_EQ(big.position, 14u);
    const uint8_t bigBytes[] = {0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xEE};
    EXPECT_EQ(memcmp(memory, bigBytes, sizeof(bigBytes)), 0);

    BYTE_BUFFER little;
    // The same bytes read little-endian give 0x01, then 02 03 as 0x0302, then 04 05 06 07 as
    // 0x07060504.
    byteBufferInit(&little, memory, 2, 14, BYTE_ORDER_LITTLE);
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t w = 0;
    ASSERT_TRUE(byteBufferGet8(&little, &b));
    ASSERT_TRUE(byteBufferGet16(&little, &h));
    ASSERT_TRUE(byteBufferGet32(&little, &w));
    EXPECT_EQ(b, 0x01);
    EXPECT_EQ(h, 0x0302);
    EXPECT_EQ(w, 0x07060504u);

    // Any other order value leaves values in memory order, like little.
    BYTE_BUFFER other;
    byteBufferInit(&other, memory, 2, 14, 0);
    ASSERT_TRUE(byteBufferGet16(&other, &h));
    EXPECT_EQ(h, 0x0201);
}

TEST(CoreByteBuffer, OutOfWindowAccessFailsWithoutTouchingAnything)
{
    uint8_t memory[16];
    for (int i = 0; i < 16; i++) {
        memory[i] = (uint8_t)i;
    }
    BYTE_BUFFER buffer;
    // The window is memory[4..11]; after advancing 5, only the three bytes 9, 10 and 11 remain.
    byteBufferInit(&buffer, memory, 4, 8, BYTE_ORDER_BIG);
    ASSERT_TRUE(byteBufferAdvance(&buffer, 5));

    // Three bytes before the end of the window.
    uint32_t w = 0xFFFFFFFF;
    EXPECT_FALSE(byteBufferGet32(&buffer, &w));
    // A failed get still stores 0 in the out-value rather than leaving 0xFFFFFFFF there.
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(buffer.position, 5u);
    EXPECT_FALSE(byteBufferPut32(&buffer, 0xAABBCCDD));
    EXPECT_FALSE(byteBufferPut64(&buffer, 1));
    EXPECT_FALSE(byteBufferAdvance(&buffer, 4));
    EXPECT_EQ(buffer.position, 5u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(memory[i], i) << "byte " << i;
    }

    uint16_t h = 0;
    ASSERT_TRUE(byteBufferGet16(&buffer, &h));
    // Position 5 in a window at offset 4 is memory[9], so the big-endian read gives 0x090A.
    EXPECT_EQ(h, 0x090A);
    ASSERT_TRUE(byteBufferGet8(&buffer, (uint8_t*)&h));
    // Position 8 equals the window length, so even a single further byte fails.
    EXPECT_FALSE(byteBufferGet8(&buffer, (uint8_t*)&h));
    EXPECT_EQ(buffer.position, 8u);

    // Sizes near the top of the 32-bit range do not wrap past the check.
    byteBufferInit(&buffer, memory, 0, 16, BYTE_ORDER_BIG);
    ASSERT_TRUE(byteBufferAdvance(&buffer, 8));
    // 8 + 0xFFFFFFFC wraps to 4 in 32-bit arithmetic, which would fit the window if the sum were
    // checked as is; the call must still fail.
    EXPECT_FALSE(byteBufferAdvance(&buffer, 0xFFFFFFFCu));
    EXPECT_EQ(buffer.position, 8u);
}

}
