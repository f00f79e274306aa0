// QReadWriteLock, told to ThreadSanitizer (linked into the thread-checked
// test programs only).
//
// QReadWriteLock's members all live in libQt6Core, which Debian does not
// build with ThreadSanitizer: the checker never sees the lock taken, so
// everything project code does under a host's lock looks unsynchronized.
// These definitions come first in the test programs, so the project's calls
// land here; each one calls Qt's own (found behind this program with
// RTLD_NEXT) and reports the lock and unlock around it, as the checker's own
// pthread_rwlock interceptors would. Qt's calls from inside its library are
// bound to its own definitions and never come here.

#include <QReadWriteLock>

#include <sanitizer/tsan_interface.h>

#include <utility>
#include <vector>

#include "support/tsannext.h"

namespace {

using Construct = void (*)(QReadWriteLock*, QReadWriteLock::RecursionMode);
using Destroy = void (*)(QReadWriteLock*);
using Lock = void (*)(QReadWriteLock*);
using TryLock = bool (*)(QReadWriteLock*);
using TryLockFor = bool (*)(QReadWriteLock*, int);

// The locks this thread holds, innermost last, and whether for reading: an
// unlock is a read or a write unlock as the matching lock was.
thread_local std::vector<std::pair<const void*, bool>> held;

void locked(QReadWriteLock* lock, bool reading, unsigned flags)
{
    const unsigned mode = reading ? __tsan_mutex_read_lock : 0u;
    __tsan_mutex_post_lock(lock, mode | flags, 0);
    held.emplace_back(lock, reading);
}

template <typename Take>
bool takeLock(QReadWriteLock* lock, bool reading, bool trying, Take take)
{
    const unsigned mode = (reading ? __tsan_mutex_read_lock : 0u) | (trying ? __tsan_mutex_try_lock : 0u);
    __tsan_mutex_pre_lock(lock, mode);
    const bool taken = take();
    if (taken) {
        locked(lock, reading, mode & __tsan_mutex_try_lock);
    } else {
        __tsan_mutex_post_lock(lock, mode | __tsan_mutex_try_lock_failed, 0);
    }
    return taken;
}

}

QReadWriteLock::QReadWriteLock(RecursionMode recursionMode)
{
    static constinit tsansupport::Next<Construct> construct("_ZN14QReadWriteLockC2ENS_13RecursionModeE");
    construct.get()(this, recursionMode);
    __tsan_mutex_create(this, 0);
}

QReadWriteLock::~QReadWriteLock()
{
    static constinit tsansupport::Next<Destroy> destroy("_ZN14QReadWriteLockD2Ev");
    __tsan_mutex_destroy(this, 0);
    destroy.get()(this);
}

void QReadWriteLock::lockForRead()
{
    static constinit tsansupport::Next<Lock> own("_ZN14QReadWriteLock11lockForReadEv");
    takeLock(this, true, false, [this] {
        own.get()(this);
        return true;
    });
}

bool QReadWriteLock::tryLockForRead()
{
    static constinit tsansupport::Next<TryLock> own("_ZN14QReadWriteLock14tryLockForReadEv");
    return takeLock(this, true, true, [this] { return own.get()(this); });
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static constinit tsansupport::Next<TryLockFor> own("_ZN14QReadWriteLock14tryLockForReadEi");
    return takeLock(this, true, true, [this, timeout] { return own.get()(this, timeout); });
}

void QReadWriteLock::lockForWrite()
{
    static constinit tsansupport::Next<Lock> own("_ZN14QReadWriteLock12lockForWriteEv");
    takeLock(this, false, false, [this] {
        own.get()(this);
        return true;
    });
}

bool QReadWriteLock::tryLockForWrite()
{
    static constinit tsansupport::Next<TryLock> own("_ZN14QReadWriteLock15tryLockForWriteEv");
    return takeLock(this, false, true, [this] { return own.get()(this); });
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static constinit tsansupport::Next<TryLockFor> own("_ZN14QReadWriteLock15tryLockForWriteEi");
    return takeLock(this, false, true, [this, timeout] { return own.get()(this, timeout); });
}

void QReadWriteLock::unlock()
{
    static constinit tsansupport::Next<Lock> own("_ZN14QReadWriteLock6unlockEv");
    bool reading = false;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->first == this) {
            reading = it->second;
            held.erase(std::next(it).base());
            break;
        }
    }
    const unsigned mode = reading ? __tsan_mutex_read_lock : 0u;
    __tsan_mutex_pre_unlock(this, mode);
    own.get()(this);
    __tsan_mutex_post_unlock(this, mode);
}
