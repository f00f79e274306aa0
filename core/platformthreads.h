#pragma once

// Threads, events, locks, clocks and sleeps of the streaming core. Every
// operation works on a record the caller owns; results are 0 for success and
// -1 for failure unless said otherwise. None of them logs.

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

typedef void (*ThreadEntry)(void* context);

// A core thread: the OS handle and the cooperative interruption flag, which is
// cleared when the thread is spawned and set only by interruptThread.
typedef struct CORE_THREAD {
    pthread_t handle;
    std::atomic<bool> interrupted;
    // A thread was started on this record and not yet joined or released;
    // joining or releasing a record without one does nothing.
    bool started;
} CORE_THREAD;

// Starts a thread that names itself, runs entry(context) and ends. The name
// must stay valid while the thread starts (the core passes constant texts).
int spawnNamedThread(const char* name, ThreadEntry entry, void* context, CORE_THREAD* thread);
void interruptThread(CORE_THREAD* thread);
bool isThreadInterrupted(CORE_THREAD* thread);
// Waits without limit for the thread to end and releases its handle.
void joinThread(CORE_THREAD* thread);
// Releases the handle without waiting; the thread ends on its own.
void closeThread(CORE_THREAD* thread);

// Names the calling thread for the OS (debuggers, process lists). Linux keeps
// at most 15 characters, so longer names are cut to their first 15.
void setCurrentThreadName(const char* name);

// Manual-reset event, created clear.
typedef struct CORE_EVENT {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
} CORE_EVENT;

int createEvent(CORE_EVENT* event);
void setEvent(CORE_EVENT* event);
void clearEvent(CORE_EVENT* event);
void waitForEvent(CORE_EVENT* event);
void closeEvent(CORE_EVENT* event);

// Exclusive lock; a condition variable is always waited on with one.
typedef struct CORE_MUTEX {
    pthread_mutex_t mutex;
} CORE_MUTEX;

typedef struct CORE_CONDVAR {
    pthread_cond_t cond;
} CORE_CONDVAR;

int createMutex(CORE_MUTEX* mutex);
void lockMutex(CORE_MUTEX* mutex);
// Takes the lock only when it is free: true when taken.
bool tryLockMutex(CORE_MUTEX* mutex);
void unlockMutex(CORE_MUTEX* mutex);
void deleteMutex(CORE_MUTEX* mutex);

int createConditionVariable(CORE_CONDVAR* cond, CORE_MUTEX* mutex);
// Wakes one waiter.
void signalConditionVariable(CORE_CONDVAR* cond);
// Waits without limit; the mutex is held on entry and on return.
void waitForConditionVariable(CORE_CONDVAR* cond, CORE_MUTEX* mutex);
void deleteConditionVariable(CORE_CONDVAR* cond);

// Monotonic clocks counted from the first reading taken in the process.
void initializeClocks(void);
uint64_t qpcMillis(void);
uint64_t qpcMicros(void);

// Plain sleep; signals do not cut it short.
void sleepMs(int ms);
// Sleeps in slices of at most 50 ms and returns before the next slice once
// the thread is interrupted. Zero or negative times return at once.
void sleepMsInterruptible(CORE_THREAD* thread, int ms);
