/*
 * Wraps POSIX threads, mutexes, condition variables and the monotonic clock behind the core's
 * record-based calls. A spawned thread receives a heap THREAD_START holding its entry, context and
 * name; threadTrampoline unpacks it, names the thread, runs the entry and frees it. Events combine
 * a mutex, a condition variable and a flag. The clocks subtract one shared base reading, and
 * sleepMsInterruptible checks a thread's interruption flag between short slices.
 */
#include "core/platformthreads.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Allocated for every spawn; the new thread frees it after its entry returns.
typedef struct THREAD_START {
    ThreadEntry entry;
    void* context;
    const char* name;
} THREAD_START;

// Runs on the new thread and owns start from here on, so the spawner must not touch it once
// pthread_create has succeeded.
static void* threadTrampoline(void* arg)
{
    THREAD_START* start = (THREAD_START*)arg;
    setCurrentThreadName(start->name);
    start->entry(start->context);
    free(start);
    return nullptr;
}

int spawnNamedThread(const char* name, ThreadEntry entry, void* context, CORE_THREAD* thread)
{
    THREAD_START* start = (THREAD_START*)malloc(sizeof(*start));
    if (start == nullptr) {
        return -1;
    }
    start->entry = entry;
    start->context = context;
    start->name = name;

    // Cleared before the thread exists, so its first isThreadInterrupted check cannot see a flag
    // left over from an earlier run on the same record.
    thread->interrupted.store(false);
    // On failure no thread ever sees start, so it is freed here; started stays false, so a later
    // join or close does nothing.
    if (pthread_create(&thread->handle, nullptr, threadTrampoline, start) != 0) {
        free(start);
        thread->started = false;
        return -1;
    }
    thread->started = true;
    return 0;
}

void interruptThread(CORE_THREAD* thread)
{
    thread->interrupted.store(true, std::memory_order_relaxed);
}

bool isThreadInterrupted(CORE_THREAD* thread)
{
    return thread->interrupted.load(std::memory_order_relaxed);
}

void joinThread(CORE_THREAD* thread)
{
    if (!thread->started) {
        return;
    }
    thread->started = false;
    pthread_join(thread->handle, nullptr);
}

void closeThread(CORE_THREAD* thread)
{
    if (!thread->started) {
        return;
    }
    thread->started = false;
    pthread_detach(thread->handle);
}

void setCurrentThreadName(const char* name)
{
    char shortName[16];
    // Copies at most 15 bytes and adds the terminator, so a 20-character name keeps only its first
    // 15.
    size_t length = strnlen(name, sizeof(shortName) - 1);
    memcpy(shortName, name, length);
    shortName[length] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

int createEvent(CORE_EVENT* event)
{
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        return -1;
    }
    if (pthread_cond_init(&event->cond, nullptr) != 0) {
        pthread_mutex_destroy(&event->mutex);
        return -1;
    }
    event->signalled = false;
    return 0;
}

void setEvent(CORE_EVENT* event)
{
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    // Broadcast rather than signal: a manual-reset event releases every waiter, and it stays set
    // for later waits until clearEvent.
    pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
}

void clearEvent(CORE_EVENT* event)
{
    pthread_mutex_lock(&event->mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

void waitForEvent(CORE_EVENT* event)
{
    pthread_mutex_lock(&event->mutex);
    // The flag is checked again after each wake-up, which covers spurious wake-ups and a
    // clearEvent that lands before the woken waiter takes the mutex back.
    while (!event->signalled) {
        pthread_cond_wait(&event->cond, &event->mutex);
    }
    pthread_mutex_unlock(&event->mutex);
}

void closeEvent(CORE_EVENT* event)
{
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
}

int createMutex(CORE_MUTEX* mutex)
{
    return pthread_mutex_init(&mutex->mutex, nullptr) == 0 ? 0 : -1;
}

void lockMutex(CORE_MUTEX* mutex)
{
    pthread_mutex_lock(&mutex->mutex);
}

bool tryLockMutex(CORE_MUTEX* mutex)
{
    return pthread_mutex_trylock(&mutex->mutex) == 0;
}

void unlockMutex(CORE_MUTEX* mutex)
{
    pthread_mutex_unlock(&mutex->mutex);
}

void deleteMutex(CORE_MUTEX* mutex)
{
    pthread_mutex_destroy(&mutex->mutex);
}

int createConditionVariable(CORE_CONDVAR* cond, CORE_MUTEX*)
{
    return pthread_cond_init(&cond->cond, nullptr) == 0 ? 0 : -1;
}

void signalConditionVariable(CORE_CONDVAR* cond)
{
    pthread_cond_signal(&cond->cond);
}

void waitForConditionVariable(CORE_CONDVAR* cond, CORE_MUTEX* mutex)
{
    pthread_cond_wait(&cond->cond, &mutex->mutex);
}

void deleteConditionVariable(CORE_CONDVAR* cond)
{
    pthread_cond_destroy(&cond->cond);
}

static uint64_t monotonicNanos(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: a reading of 2 s and 5 ns gives 2000000005 ns.
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

// The base reading, taken once by whichever comes first: the platform
// start-up or the first clock call.
static uint64_t clockBase(void)
{
    static const uint64_t base = monotonicNanos();
    return base;
}

void initializeClocks(void)
{
    clockBase();
}

// The base is read before the clock, so that the very first reading (which
// also takes the base) cannot come out below it.
uint64_t qpcMillis(void)
{
    uint64_t base = clockBase();
    return (monotonicNanos() - base) / 1000000u;
}

uint64_t qpcMicros(void)
{
    uint64_t base = clockBase();
    return (monotonicNanos() - base) / 1000u;
}

void sleepMs(int ms)
{
    if (ms <= 0) {
        return;
    }
    struct timespec remaining;
    remaining.tv_sec = ms / 1000;
    remaining.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep writes the unslept time back into remaining, so a sleep cut short by a signal
    // resumes with only what is left; any other error ends the sleep.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void sleepMsInterruptible(CORE_THREAD* thread, int ms)
{
    // Example: 120 ms sleeps 50, 50 and then 20 ms. The flag is checked before each slice, so an
    // interruption takes effect within about 50 ms.
    while (ms > 0 && !isThreadInterrupted(thread)) {
        int slice = ms < 50 ? ms : 50;
        sleepMs(slice);
        ms -= slice;
    }
}
