#pragma once

// A bounds-checked window over caller memory with its own byte order. Every
// get and put checks that the value fits between the position and the end of
// the window; a failing get stores 0, a failing put writes nothing, and the
// position stays.

#include <stdbool.h>
#include <stdint.h>

#define BYTE_ORDER_LITTLE 1
#define BYTE_ORDER_BIG 2

typedef struct BYTE_BUFFER {
    uint8_t* data;       // first byte of the window
    uint32_t length;     // size of the window
    uint32_t position;   // read or write offset from data
    int byteOrder;       // values are swapped exactly when BYTE_ORDER_BIG
} BYTE_BUFFER;

void byteBufferInit(BYTE_BUFFER* buffer, uint8_t* base, uint32_t offset, uint32_t length, int byteOrder);
bool byteBufferAdvance(BYTE_BUFFER* buffer, uint32_t n);
bool byteBufferGet8(BYTE_BUFFER* buffer, uint8_t* value);
bool byteBufferGet16(BYTE_BUFFER* buffer, uint16_t* value);
bool byteBufferGet32(BYTE_BUFFER* buffer, uint32_t* value);
bool byteBufferPut16(BYTE_BUFFER* buffer, uint16_t value);
bool byteBufferPut32(BYTE_BUFFER* buffer, uint32_t value);
bool byteBufferPut64(BYTE_BUFFER* buffer, uint64_t value);
