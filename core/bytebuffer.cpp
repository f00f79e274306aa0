/*
 * Reads and writes fixed-size integers at a moving position inside a caller-owned window, swapping
 * bytes for big-endian buffers. byteBufferInit points the window at base plus offset and zeroes
 * the position. Every get, put and advance then goes through fits. The position moves only when
 * the whole value fits.
 */
#include "core/bytebuffer.h"

#include <string.h>

void byteBufferInit(BYTE_BUFFER* buffer, uint8_t* base, uint32_t offset, uint32_t length, int byteOrder)
{
    // The window is not checked against the memory behind base, so offset plus length must lie
    // inside it.
    buffer->data = base + offset;
    buffer->length = length;
    buffer->position = 0;
    buffer->byteOrder = byteOrder;
}

// The sum is formed in 64 bits so that no position can wrap past the end.
static bool fits(const BYTE_BUFFER* buffer, uint32_t size)
{
    return (uint64_t)buffer->position + size <= buffer->length;
}

bool byteBufferAdvance(BYTE_BUFFER* buffer, uint32_t n)
{
    if (!fits(buffer, n)) {
        return false;
    }
    buffer->position += n;
    return true;
}

// The client processor is little-endian: values are swapped for big-endian
// buffers only.
static uint8_t swapped(uint8_t value) { return value; }
static uint16_t swapped(uint16_t value) { return __builtin_bswap16(value); }
static uint32_t swapped(uint32_t value) { return __builtin_bswap32(value); }
static uint64_t swapped(uint64_t value) { return __builtin_bswap64(value); }

template <typename T>
static bool getValue(BYTE_BUFFER* buffer, T* value)
{
    // With length 6 and position 4, a 32-bit get fails because 4 + 4 > 6. A 16-bit get reads bytes
    // 4 and 5 and leaves the position at 6.
    if (!fits(buffer, sizeof(T))) {
        *value = 0;
        return false;
    }
    T raw;
    // memcpy is used because the position can fall on any byte, so a direct typed load could be
    // unaligned.
    memcpy(&raw, buffer->data + buffer->position, sizeof(raw));
    *value = buffer->byteOrder == BYTE_ORDER_BIG ? swapped(raw) : raw;
    buffer->position += sizeof(T);
    return true;
}

template <typename T>
static bool putValue(BYTE_BUFFER* buffer, T value)
{
    if (!fits(buffer, sizeof(T))) {
        return false;
    }
    // The value is swapped before copying so the bytes land in the buffer's order, not the
    // processor's.
    T raw = buffer->byteOrder == BYTE_ORDER_BIG ? swapped(value) : value;
    memcpy(buffer->data + buffer->position, &raw, sizeof(raw));
    buffer->position += sizeof(T);
    return true;
}

bool byteBufferGet8(BYTE_BUFFER* buffer, uint8_t* value) { return getValue(buffer, value); }
bool byteBufferGet16(BYTE_BUFFER* buffer, uint16_t* value) { return getValue(buffer, value); }
bool byteBufferGet32(BYTE_BUFFER* buffer, uint32_t* value) { return getValue(buffer, value); }
bool byteBufferPut16(BYTE_BUFFER* buffer, uint16_t value) { return putValue(buffer, value); }
bool byteBufferPut32(BYTE_BUFFER* buffer, uint32_t value) { return putValue(buffer, value); }
bool byteBufferPut64(BYTE_BUFFER* buffer, uint64_t value) { return putValue(buffer, value); }
