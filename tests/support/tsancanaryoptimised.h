#pragma once

// The canaries' code that calls Qt directly from a function of which the
// thread checker records no frame (tsancanaries.cpp and the files beside
// it): a thread's first function, a pool's runnable, a slot and an SDL
// timer's callback. tsancanaryoptimised.cpp is compiled optimised, as the
// product's code is (tests/support/CMakeLists.txt), so that each of them is,
// or is inlined into, the function that Qt, SDL or the standard library
// calls, whose entry records only the return address into its caller.

#include <QByteArray>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <thread>

namespace optimisedcanary {

// Starts a thread whose first function appends `text` to `shared` and then
// sets `appended` (relaxed).
std::thread appendOnThreadOfItsOwn(QByteArray& shared, const QByteArray& text, std::atomic<bool>& appended);

// Starts a runnable on `pool` that appends `text` to `shared` and then sets
// `appended` (relaxed). The runnable itself is handed over to the pool for the
// checker, so only the append is left unordered.
void appendOnPool(QThreadPool& pool, QByteArray& shared, const QByteArray& text, std::atomic<bool>& appended);

// What an SDL timer's callback appends (appendOnSdlTimer): made before SDL's
// timer thread starts, so that the thread's start orders it before the
// callback's reads.
struct TimerAppend {
    QByteArray& shared;
    const QByteArray& text;
    std::atomic<bool>& appended;
};

// Adds an SDL timer (SDL's timer subsystem started) whose callback, run on
// SDL's timer thread, appends `append.text` to `append.shared` and then sets
// `append.appended` (relaxed). Whether it was added.
bool appendOnSdlTimer(TimerAppend& append);

// Connects to `timer`'s timeout, directly, a slot that waits (five seconds
// at most) for `appended`, copies `size` bytes of `shared` with Qt's
// out-of-line code, and then quits the application's event loop.
void copyInSlot(QTimer& timer, const QByteArray& shared, int size, const std::atomic<bool>& appended);

}
