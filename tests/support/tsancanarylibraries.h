#pragma once

// The thread checker's canaries on libraries' objects and threads
// (tsancanaries.cpp runs them): OpenSSL's objects and Qt's certificates,
// whose owners' hand-over tsanopenssl.cpp tells the checker, and a callback
// that SDL runs on a thread of its own.

namespace librarycanary {

// Reported: a memory buffer (as the project makes them) read on a thread
// and freed on this one, with nothing ordering the two.
void bioFreedWhileRead();

// Reported: one certificate object used by two threads without a lock, its
// DER encoding taken on one and the object deleted on the other.
void certificateDeletedWhileRead();

// Quiet: a certificate compared on one pool thread, whose copy there is then
// dropped, and freed by its last copy on another pool thread: ordered by
// the copies' shared count.
void certificateLastCopyDroppedAfterCompare();

// Reported: a callback of SDL's timer thread appends to a container (the
// Qt-calling side optimised, so that it leaves no frame of its own), and this
// thread copies the container with no lock.
void sdlTimerThroughQt();

}
