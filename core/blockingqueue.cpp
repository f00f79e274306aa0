/*
 * Links caller-owned entries into a doubly linked list under one mutex, with one condition
 * variable on which the single consumer sleeps while the list is empty. Puts never block: they
 * either append or return QUEUE_INTERRUPTED or QUEUE_BOUND_EXCEEDED and leave the item with the
 * caller. Takes and waits block in waitLocked until an entry, a drain, a shutdown or a user wake
 * ends the wait. Reserved slots (reservedCount) count against plain puts, while reserving callers
 * may go extraBound past the bound. currentSize is changed only under the lock, but stored
 * atomically so blockingQueueSize can read it without the lock.
 */
#include "core/blockingqueue.h"

#include <string.h>

int blockingQueueInit(BLOCKING_QUEUE* queue, int sizeBound)
{
    // Zeroing leaves head, tail, the counts and all three flags cleared, so a new queue is empty,
    // unreserved and open.
    memset(queue, 0, sizeof(*queue));
    queue->sizeBound = sizeBound;

    int err = createMutex(&queue->mutex);
    if (err != 0) {
        return err;
    }
    err = createConditionVariable(&queue->cond, &queue->mutex);
    if (err != 0) {
        // The mutex made just before is deleted, so a failed init holds nothing.
        deleteMutex(&queue->mutex);
        return err;
    }
    return 0;
}

// Appends under the lock; wakes the consumer only when the queue was empty
// (and `wake` is set).
static void appendLocked(BLOCKING_QUEUE* queue, BLOCKING_QUEUE_ENTRY* entry, bool wake = true)
{
    bool wasEmpty = queue->head == nullptr;
    entry->prev = queue->tail;
    if (wasEmpty) {
        queue->head = entry;
    } else {
        queue->tail->next = entry;
    }
    queue->tail = entry;
    __atomic_store_n(&queue->currentSize, queue->currentSize + 1, __ATOMIC_RELAXED);
    // A consumer only sleeps while head is null, so a put onto a non-empty queue has no sleeper to
    // wake.
    if (wasEmpty && wake) {
        signalConditionVariable(&queue->cond);
    }
}

static void unlinkHeadLocked(BLOCKING_QUEUE* queue, void** data)
{
    BLOCKING_QUEUE_ENTRY* entry = queue->head;
    queue->head = entry->next;
    if (queue->head != nullptr) {
        queue->head->prev = nullptr;
    } else {
        // Clearing tail when the list empties makes the next append see wasEmpty and link a new
        // head.
        queue->tail = nullptr;
    }
    __atomic_store_n(&queue->currentSize, queue->currentSize - 1, __ATOMIC_RELAXED);
    *data = entry->data;
}

// Prepares the entry and takes the lock; false (with the lock released)
// when the queue takes no more entries.
static bool lockForPut(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry)
{
    entry->next = nullptr;
    entry->data = data;
    lockMutex(&queue->mutex);
    // Draining refuses puts too, so the consumer empties what is already queued and then gets
    // QUEUE_INTERRUPTED.
    if (queue->shutdown || queue->draining) {
        unlockMutex(&queue->mutex);
        return false;
    }
    return true;
}

int blockingQueuePut(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry)
{
    if (!lockForPut(queue, data, entry)) {
        return QUEUE_INTERRUPTED;
    }
    // Reserved slots shrink plain room: with bound 30, 25 queued and 5 reserved, 25 + 5 >= 30
    // refuses the put.
    if (queue->currentSize + queue->reservedCount >= queue->sizeBound) {
        unlockMutex(&queue->mutex);
        return QUEUE_BOUND_EXCEEDED;
    }
    appendLocked(queue, entry);
    unlockMutex(&queue->mutex);
    return QUEUE_OK;
}

static int putReserved(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry, int extraBound,
                       uint8_t* heldCounter, uint8_t newHeld, bool wake)
{
    if (!lockForPut(queue, data, entry)) {
        return QUEUE_INTERRUPTED;
    }
    int newReserved = queue->reservedCount;
    if (heldCounter != nullptr) {
        // The caller's change in held slots is applied: reservedCount 4, *heldCounter 2, newHeld 3
        // gives 4 + 3 - 2 = 5, checked against sizeBound + extraBound.
        newReserved += (int)newHeld - (int)*heldCounter;
    }
    if (queue->currentSize + newReserved >= queue->sizeBound + extraBound) {
        unlockMutex(&queue->mutex);
        return QUEUE_BOUND_EXCEEDED;
    }
    appendLocked(queue, entry, wake);
    // The counter and reservedCount change only once the append succeeded, so a refused put leaves
    // the reservations as they were.
    if (heldCounter != nullptr) {
        *heldCounter = newHeld;
    }
    queue->reservedCount = newReserved;
    unlockMutex(&queue->mutex);
    return QUEUE_OK;
}

int blockingQueuePutReserved(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry,
                             int extraBound, uint8_t* heldCounter, uint8_t newHeld)
{
    return putReserved(queue, data, entry, extraBound, heldCounter, newHeld, true);
}

int blockingQueuePutQuiet(BLOCKING_QUEUE* queue, void* data, BLOCKING_QUEUE_ENTRY* entry, int extraBound,
                          uint8_t* heldCounter, uint8_t newHeld)
{
    return putReserved(queue, data, entry, extraBound, heldCounter, newHeld, false);
}

void blockingQueueNotify(BLOCKING_QUEUE* queue)
{
    lockMutex(&queue->mutex);
    if (queue->head != nullptr) {
        signalConditionVariable(&queue->cond);
    }
    unlockMutex(&queue->mutex);
}

static int peekOrTake(BLOCKING_QUEUE* queue, void** data, bool take)
{
    lockMutex(&queue->mutex);
    int result;
    // Shutdown is checked before head, so queued entries are not handed out after a shutdown;
    // draining only interrupts once the queue is empty.
    if (queue->shutdown) {
        result = QUEUE_INTERRUPTED;
    } else if (queue->head != nullptr) {
        if (take) {
            unlinkHeadLocked(queue, data);
        } else {
            *data = queue->head->data;
        }
        result = QUEUE_OK;
    } else if (queue->draining) {
        result = QUEUE_INTERRUPTED;
    } else {
        result = QUEUE_EMPTY;
    }
    unlockMutex(&queue->mutex);
    return result;
}

int blockingQueuePeek(BLOCKING_QUEUE* queue, void** data)
{
    return peekOrTake(queue, data, false);
}

int blockingQueueTryTake(BLOCKING_QUEUE* queue, void** data)
{
    return peekOrTake(queue, data, true);
}

// Waits under the lock until an entry is there or the queue is told to stop
// waiting; the result as blockingQueueWaitNonEmpty gives it.
static int waitLocked(BLOCKING_QUEUE* queue)
{
    // The loop rechecks after every wake-up, so a spurious wake-up or a signal with nothing to do
    // sends the consumer back to waiting.
    while (queue->head == nullptr && !queue->draining && !queue->shutdown && !queue->userWake) {
        waitForConditionVariable(&queue->cond, &queue->mutex);
    }
    if (queue->shutdown) {
        return QUEUE_INTERRUPTED;
    }
    if (queue->userWake) {
        // The wake flag is cleared here, so one blockingQueueWake ends one wait.
        queue->userWake = 0;
        return QUEUE_USER_WAKE;
    }
    return queue->head == nullptr ? QUEUE_INTERRUPTED : QUEUE_OK;   // draining and empty, or an entry
}

int blockingQueueTake(BLOCKING_QUEUE* queue, void** data)
{
    lockMutex(&queue->mutex);
    int result = waitLocked(queue);
    if (result == QUEUE_OK) {
        unlinkHeadLocked(queue, data);
    }
    unlockMutex(&queue->mutex);
    return result;
}

int blockingQueueWaitNonEmpty(BLOCKING_QUEUE* queue)
{
    lockMutex(&queue->mutex);
    int result = waitLocked(queue);
    unlockMutex(&queue->mutex);
    return result;
}

BLOCKING_QUEUE_ENTRY* blockingQueueFlush(BLOCKING_QUEUE* queue)
{
    lockMutex(&queue->mutex);
    BLOCKING_QUEUE_ENTRY* chain = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    // Only the entries are unlinked; reservedCount and the flags stay as they were.
    __atomic_store_n(&queue->currentSize, 0, __ATOMIC_RELAXED);
    unlockMutex(&queue->mutex);
    return chain;
}

static void signalFlag(BLOCKING_QUEUE* queue, uint8_t* flag)
{
    lockMutex(&queue->mutex);
    *flag = 1;
    signalConditionVariable(&queue->cond);
    unlockMutex(&queue->mutex);
}

void blockingQueueSignalDrain(BLOCKING_QUEUE* queue)
{
    signalFlag(queue, &queue->draining);
}

void blockingQueueSignalShutdown(BLOCKING_QUEUE* queue)
{
    signalFlag(queue, &queue->shutdown);
}

void blockingQueueWake(BLOCKING_QUEUE* queue)
{
    signalFlag(queue, &queue->userWake);
}

// currentSize is only changed under the lock; its stores and this load are
// atomic so that the unlocked read is well defined.
int blockingQueueSize(BLOCKING_QUEUE* queue)
{
    return __atomic_load_n(&queue->currentSize, __ATOMIC_RELAXED);
}

BLOCKING_QUEUE_ENTRY* blockingQueueDestroy(BLOCKING_QUEUE* queue)
{
    // No lock is taken and the mutex is deleted, so no other thread may still use the queue;
    // entries still linked go back to the caller to free.
    BLOCKING_QUEUE_ENTRY* chain = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    deleteConditionVariable(&queue->cond);
    deleteMutex(&queue->mutex);
    return chain;
}
