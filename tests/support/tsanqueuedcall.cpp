// Functions queued to another thread with QMetaObject::invokeMethod, told to
// ThreadSanitizer (linked into the thread-checked test programs only).
//
// A queued call travels through the receiving thread's event queue, which
// Debian's uninstrumented Qt locks where the checker cannot see it: what the
// calling thread wrote (the function and what it captured, first of all)
// would look unordered with the call on the receiving thread. This definition
// comes first in the test programs, so the project's invokeMethod calls land
// here: it wraps the function and reports a hand-over on the wrapper before
// handing it to Qt's own; the wrapper's call takes that hand-over over, and
// its destruction also what the call did. Each call is ordered by its own
// wrapper only, not by any other thread's queued calls.

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <sanitizer/tsan_interface.h>

#include "support/tsannext.h"

namespace {

class HandedOver : public QtPrivate::QSlotObjectBase {
public:
    explicit HandedOver(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), m_inner(inner) {}

    // On the calling thread, once the wrapper is made.
    void made() { __tsan_release(&m_made); }

private:
    TSAN_SUPPORT_HOOK static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args,
                                       bool* result)
    {
        auto* wrapper = static_cast<HandedOver*>(self);
        __tsan_acquire(&wrapper->m_made);
        switch (which) {
        case Destroy:
            // Qt counts its references to the function with atomics of its
            // own: the last one may be dropped on the calling thread after
            // the call.
            __tsan_acquire(&wrapper->m_called);
            wrapper->m_inner->destroyIfLastRef();
            delete wrapper;
            break;
        case Call:
            wrapper->m_inner->call(receiver, args);
            __tsan_release(&wrapper->m_called);
            break;
        case Compare:
            *result = wrapper->m_inner->compare(args);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
    // The addresses the hand-overs are reported on: the making (with what
    // the caller wrote before it) and the call.
    char m_made = 0;
    char m_called = 0;
};

using InvokeMethodImpl = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);

}

TSAN_SUPPORT_HOOK bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    static constinit tsansupport::Next<InvokeMethodImpl> own(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    auto* wrapper = new HandedOver(slot);
    wrapper->made();
    // A call that goes to another thread's queue runs no project code here:
    // Qt only builds its event (after the hand-over above) and posts it, or
    // waits for it. What it writes of the event, the receiving thread reads
    // through Qt's own (locked) queue, so the checker is told to look away
    // from this thread meanwhile. A call that runs here, at once, is watched.
    const bool queued = type == Qt::QueuedConnection || type == Qt::BlockingQueuedConnection
                        || (type == Qt::AutoConnection && object != nullptr
                            && object->thread() != QThread::currentThread());
    if (!queued) {
        return own.get()(object, wrapper, type, ret);
    }
    __tsan_ignore_thread_begin();
    const bool invoked = own.get()(object, wrapper, type, ret);
    __tsan_ignore_thread_end();
    return invoked;
}
