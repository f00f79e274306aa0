#include "core/packetbuffers.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
// Kept buffers are poisoned under AddressSanitizer, so that a use after free
// is still caught; elsewhere these do nothing.
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace {

// In front of every buffer, one cache line: buffers start on a cache line,
// which the kernel's copy of a received datagram into them is quickest at,
// and the queue entry behind a packet of full shard size (a multiple of 16
// bytes) does not straddle two lines as often.
struct alignas(64) BufferHeader {
    size_t size;
};

static_assert(sizeof(BufferHeader) == 64, "buffer header size");

// The kept buffers, the last one kept on top: taking them does not touch
// them.
std::mutex storeLock;
BufferHeader* kept[PACKET_BUFFERS_KEPT];
int keptCount;
size_t keptSize;

void* bufferOf(BufferHeader* header)
{
    return header + 1;
}

BufferHeader* headerOf(void* buffer)
{
    return (BufferHeader*)buffer - 1;
}

BufferHeader* allocateHeader(size_t size)
{
    if (size > (size_t)-1 - sizeof(BufferHeader)) {
        return nullptr;
    }
    void* memory = nullptr;
    if (posix_memalign(&memory, alignof(BufferHeader), sizeof(BufferHeader) + size) != 0) {
        return nullptr;
    }
    BufferHeader* header = (BufferHeader*)memory;
    header->size = size;
    return header;
}

}   // namespace

int takePacketBuffers(size_t size, void** buffers, int count)
{
    int filled = 0;
    {
        std::lock_guard<std::mutex> guard(storeLock);
        if (size == keptSize) {
            // The last kept first.
            filled = count < keptCount ? count : keptCount;
            for (int i = 0; i < filled; i++) {
                BufferHeader* header = kept[keptCount - 1 - i];
                ASAN_UNPOISON_MEMORY_REGION(bufferOf(header), size);
                buffers[i] = bufferOf(header);
            }
            keptCount -= filled;
        }
    }
    while (filled < count) {
        BufferHeader* header = allocateHeader(size);
        if (header == nullptr) {
            break;
        }
        buffers[filled++] = bufferOf(header);
    }
    return filled;
}

void* takePacketBuffer(size_t size)
{
    void* buffer = nullptr;
    takePacketBuffers(size, &buffer, 1);
    return buffer;
}

void freePacketBuffers(void* const* buffers, int count)
{
    BufferHeader* rest[64];
    int restCount = 0;
    int done = 0;
    while (done < count) {
        // At most 64 at a time, so that `rest` cannot overflow.
        const int end = count - done < 64 ? count : done + 64;
        {
            std::lock_guard<std::mutex> guard(storeLock);
            // Kept: buffers of the kept size while there is room.
            const size_t size = keptSize;
            int top = keptCount;
            for (; done < end; done++) {
                if (buffers[done] == nullptr) {
                    continue;
                }
                BufferHeader* header = headerOf(buffers[done]);
                if (header->size == size && top < PACKET_BUFFERS_KEPT) {
                    ASAN_POISON_MEMORY_REGION(buffers[done], size);
                    kept[top++] = header;
                } else {
                    rest[restCount++] = header;
                }
            }
            keptCount = top;
        }
        for (int i = 0; i < restCount; i++) {
            free(rest[i]);
        }
        restCount = 0;
    }
}

void freePacketBuffer(void* buffer)
{
    freePacketBuffers(&buffer, 1);
}

// Empties the store into `list` (PACKET_BUFFERS_KEPT entries), with
// storeLock held; the number of buffers. The caller frees them.
static int takeStoreLocked(BufferHeader** list)
{
    int count = keptCount;
    memcpy(list, kept, (size_t)count * sizeof(kept[0]));
    keptCount = 0;
    return count;
}

static void freeList(BufferHeader** list, int count)
{
    for (int i = 0; i < count; i++) {
        ASAN_UNPOISON_MEMORY_REGION(bufferOf(list[i]), list[i]->size);
        free(list[i]);
    }
}

void keepPacketBuffersOfSize(size_t size)
{
    static BufferHeader* list[PACKET_BUFFERS_KEPT];
    static std::mutex releasing;
    std::lock_guard<std::mutex> releaseGuard(releasing);
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(storeLock);
        if (size != keptSize) {
            count = takeStoreLocked(list);
            keptSize = size;
        }
    }
    freeList(list, count);
}

void releaseKeptPacketBuffers(void)
{
    keepPacketBuffersOfSize(0);
}

int keptPacketBufferCount(void)
{
    std::lock_guard<std::mutex> guard(storeLock);
    return keptCount;
}
