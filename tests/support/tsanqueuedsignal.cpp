// Signals delivered to another thread through a queued connection, told to
// ThreadSanitizer (linked into the thread-checked test programs only).
//
// A queued signal travels as an event through the receiving thread's queue,
// which Debian's uninstrumented Qt locks where the checker cannot see it:
// what the emitting thread wrote before it emitted (a key the thread learnt,
// say, that the slot then reads back) would look unordered with the slot.
// These definitions come first in the test programs, so the moc-generated
// signals and the connect calls land here (from project code, and from Qt's
// libraries other than libQt6Core, whose own calls stay inside it):
// - every emission reports a hand-over before Qt's own activate runs;
// - a connection that may be queued gets its slot wrapped: a call whose
//   argument array is not on this thread's stack (a direct call's is, in the
//   emitting frame; a queued call's lives in Qt's event) takes the hand-over
//   over. The wrapper's construction, calls and destruction hand over to each
//   other, as Qt may call or drop it on any thread.
// As with tsanqueuedcall.cpp, one point orders every queued signal (more than
// Qt's per-thread queues would, never less). The copies of the arguments that
// Qt makes inside its activate, after the hand-over, are not covered here;
// the thread-checked tests see no report of them, and a copy constructor
// that reads what another thread writes is reported (tsancanaries.cpp).

#include <QMetaObject>
#include <QObject>

#include <sanitizer/tsan_interface.h>

#include <pthread.h>

#include <cstdint>

#include "support/tsannext.h"

namespace {

char signalHandOver;

bool onThisThreadsStack(const void* address)
{
    struct Range {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
    };
    thread_local const Range range = [] {
        Range found;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
                found.low = reinterpret_cast<std::uintptr_t>(low);
                found.high = found.low + size;
            }
            pthread_attr_destroy(&attributes);
        }
        return found;
    }();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= range.low && at < range.high;
}

class QueuedSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit QueuedSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), m_inner(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* result)
    {
        auto* wrapper = static_cast<QueuedSlot*>(self);
        // Qt hands the slot to the thread that calls or drops it through its
        // own (locked) connection lists.
        __tsan_acquire(wrapper);
        switch (which) {
        case Destroy:
            wrapper->m_inner->destroyIfLastRef();
            delete wrapper;
            return;
        case Call:
            if (!onThisThreadsStack(args)) {
                __tsan_acquire(&signalHandOver);
            }
            wrapper->m_inner->call(receiver, args);
            break;
        case Compare:
            *result = wrapper->m_inner->compare(args);
            break;
        default:
            break;
        }
        __tsan_release(wrapper);
    }

    QtPrivate::QSlotObjectBase* m_inner;
};

using Activate = void (*)(QObject*, const QMetaObject*, int, void**);
using ConnectImpl = QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**,
                                                QtPrivate::QSlotObjectBase*, Qt::ConnectionType, const int*,
                                                const QMetaObject*);

}

void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int localSignalIndex, void** argv)
{
    static const Activate own = tsansupport::nextDefinition<Activate>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(&signalHandOver);
    own(sender, meta, localSignalIndex, argv);
}

QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal, const QObject* receiver,
                                             void** slotPointer, QtPrivate::QSlotObjectBase* slot,
                                             Qt::ConnectionType type, const int* types,
                                             const QMetaObject* senderMetaObject)
{
    static const ConnectImpl own = tsansupport::nextDefinition<ConnectImpl>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    // Only the connection kind, without the unique and single-shot flags.
    const int kind = int(type) & 0x7f;
    if (slot != nullptr && kind != Qt::DirectConnection) {
        auto* wrapper = new QueuedSlot(slot);
        __tsan_release(wrapper);
        slot = wrapper;
    }
    return own(sender, signal, receiver, slotPointer, slot, type, types, senderMetaObject);
}
