#pragma once

// Buffers of received video packets and the frame chunks made from them. A
// stream takes and frees thousands of them a second, each larger than the
// sizes malloc keeps per thread, so freed buffers are kept for reuse: a
// freed buffer of the size that is kept goes to the store, up to
// PACKET_BUFFERS_KEPT buffers; any other goes back to malloc. Every buffer
// records its own size. Any thread may take and free buffers; one lock
// guards the store.

#include <stddef.h>

#define PACKET_BUFFERS_KEPT 1024

// A buffer of `size` bytes starting on a 64-byte boundary; null when memory
// runs out.
void* takePacketBuffer(size_t size);
// Fills buffers[0..count) with buffers of `size` bytes under one lock. The
// number filled: count, or fewer when memory runs out.
int takePacketBuffers(size_t size, void** buffers, int count);

// Frees a buffer from takePacketBuffer(s); null does nothing.
void freePacketBuffer(void* buffer);
// Frees `count` of them (nulls allowed) under one lock.
void freePacketBuffers(void* const* buffers, int count);

// The size of the buffers to keep (the RTP video queue sets its packet
// allocation size); kept buffers of another size go back to malloc.
void keepPacketBuffersOfSize(size_t size);

// Gives every kept buffer back to malloc and keeps none from then on until
// a size is set again (at the end of a stream). Buffers still out may be
// freed later as usual.
void releaseKeptPacketBuffers(void);
// Buffers in the store now (for tests).
int keptPacketBufferCount(void);
