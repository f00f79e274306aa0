#pragma once

// The canaries' code that calls Qt directly from a function of which the
// thread checker records no frame (tsancanaries.cpp): a thread's first
// function, a pool's runnable and a slot. tsancanaryoptimised.cpp is compiled
// optimised, as the product's code is (tests/support/CMakeLists.txt), so
// that each of them is, or is inlined into, the function that Qt or the
// standard library calls, whose entry records only the return address into
// its caller.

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

// Connects to `timer`'s timeout, directly, a slot that waits (five seconds
// at most) for `appended`, copies `size` bytes of `shared` with Qt's
// out-of-line code, and then quits the application's event loop.
void copyInSlot(QTimer& timer, const QByteArray& shared, int size, const std::atomic<bool>& appended);

}
