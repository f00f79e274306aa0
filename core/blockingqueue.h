#pragma once

// Bounded linked queue between a receive thread and its consumer. The entry
// lives inside the queued item, so queuing never allocates; the queue only
// links it. Producers may be any thread; each queue has one consumer.

#include "core/platformthreads.h"

#include <stdint.h>

#define QUEUE_OK 0
#define QUEUE_INTERRUPTED 1
#define QUEUE_BOUND_EXCEEDED 2
#define QUEUE_EMPTY 3
#define QUEUE_USER_WAKE 4

typedef struct BLOCKING_QUEUE_ENTRY {
    struct BLOCKING_QUEUE_ENTRY* next;
    struct BLOCKING_QUEUE_ENTRY* prev;
    void* data;
} BLOCKING_QUEUE_ENTRY;

typedef struct BLOCKING_QUEUE {
    CORE_MUTEX mutex;
    CORE_CONDVAR cond;
    BLOCKING_QUEUE_ENTRY* head;
    BLOCKING_QUEUE_ENTRY* tail;
    int sizeBound;
    int currentSize;
    int reservedCount;     // slots held back for reserving callers
    uint8_t shutdown;
    uint8_t draining;
    uint8_t userWake;
} BLOCKING_QUEUE;

int blockingQueueInit(BLOCKING_QUEUE* queue, int sizeBound);

// QUEUE_OK, QUEUE_INTERRUPTED (shut down or draining; the caller keeps the
// item) or QUEUE_BOUND_EXCEEDED. Never blocks.
int blockingQueuePut(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry);

// A put for callers that keep slots reserved: *heldCounter counts the slots
// this caller holds and takes the value newHeld on success (a null counter
// leaves the reservations unchanged). The caller may go up to extraBound
// entries beyond the bound, while its reserved slots shrink the room of
// plain puts.
int blockingQueuePutReserved(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry,
                             int extraBound, uint8_t* heldCounter, uint8_t newHeld);

// As blockingQueuePutReserved, but wakes no consumer: for a producer that
// takes the entry back out itself (blockingQueueTryTake) instead of handing
// it on. Since a put into a queue that is not empty wakes nobody, that
// producer calls blockingQueueNotify afterwards for what others queued
// meanwhile.
int blockingQueuePutQuiet(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry, int extraBound,
                          uint8_t* heldCounter, uint8_t newHeld);

// Wakes the consumer when entries are queued.
void blockingQueueNotify(BLOCKING_QUEUE* queue);

// QUEUE_OK with the head's data, QUEUE_INTERRUPTED (shut down, or draining
// and empty) or QUEUE_EMPTY. Peek leaves the head queued; try-take removes it.
int blockingQueuePeek(BLOCKING_QUEUE* queue, void** data);
int blockingQueueTryTake(BLOCKING_QUEUE* queue, void** data);

// Blocks until an entry is there: QUEUE_OK with the data, QUEUE_INTERRUPTED
// (shut down, or draining and empty) or QUEUE_USER_WAKE.
int blockingQueueTake(BLOCKING_QUEUE* queue, void** data);

// Blocks until an entry is there and leaves it queued: QUEUE_OK,
// QUEUE_INTERRUPTED (shut down, or draining and empty) or QUEUE_USER_WAKE.
int blockingQueueWaitNonEmpty(BLOCKING_QUEUE* queue);

// Hands back the chain of all queued entries (linked by next) and leaves the
// queue empty and usable; the caller frees the items.
BLOCKING_QUEUE_ENTRY* blockingQueueFlush(BLOCKING_QUEUE* queue);

void blockingQueueSignalDrain(BLOCKING_QUEUE* queue);
void blockingQueueSignalShutdown(BLOCKING_QUEUE* queue);
void blockingQueueWake(BLOCKING_QUEUE* queue);

// Entries queued now, read without the lock (a hint).
int blockingQueueSize(BLOCKING_QUEUE* queue);

// Returns the chain of entries still queued and releases the lock and
// condition variable.
BLOCKING_QUEUE_ENTRY* blockingQueueDestroy(BLOCKING_QUEUE* queue);
