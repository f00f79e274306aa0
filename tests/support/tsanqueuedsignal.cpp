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
// - a connection that may be queued gets its slot wrapped, and the wrapper is
//   filed under its signal (the sender, and the signal's class and index);
// - every emission reports a hand-over to each wrapper filed under its signal
//   before Qt's own activate runs;
// - a wrapped call whose argument array is not on this thread's stack (a
//   direct call's is, in the emitting frame; a queued call's lives in Qt's
//   event) takes that hand-over over: only the emissions of its own signal
//   order it, not those of any other sender on any thread.
// The wrapper's making hands over to its calls and its destruction, and each
// call to the destruction, as Qt may call or drop it on any thread.
//
// Qt builds the event inside its activate, after the hand-over: it allocates
// the argument array and the arguments' copies, and copies them with its own
// (uninstrumented) code or with the argument type's copy constructor. Around
// a queued call, those blocks are filed as this thread's delivery
// (tsandelivery.h): the report filter drops the slot's accesses to them and
// Qt's freeing of the event afterwards, which are Qt's own event's. What a
// copy constructor reads is checked as usual (tsancanaries.cpp); what a deep
// copy allocates beyond the argument itself (a std::string's buffer) is not
// covered.
//
// A blocking queued call passes the emitter's own arguments by address to the
// receiving thread, as Qt's network thread does with the TLS errors that a
// slot on the requesting thread reads, and frees them once the call
// returned. So every emission, once Qt's activate returns, reports a release
// on its arguments' addresses (what its slots did with them, the slots of
// another signal emitted with the same objects inside a blocking call
// included), and an emission of a signal that has a blocking queued
// connection then takes them over. The registry knows those signals: the
// wrapped connections say whether they block, and the connections Qt's
// libraries make by the signals' names (QNetworkReply's with its network
// thread) are filed when they block. An emission without one takes nothing
// over: two threads that emit signals with one long-lived object (a member
// string, a constant, a job) stay unordered.

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>

#include <sanitizer/tsan_interface.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "support/tsandelivery.h"
#include "support/tsannext.h"


namespace {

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

// A signal: its sender, the class that declares it and its index among that
// class's signals, as moc's code passes them to QMetaObject::activate.
struct Signal {
    const QObject* sender = nullptr;
    const QMetaObject* meta = nullptr;
    int index = -1;

    bool operator==(const Signal& other) const
    {
        return sender == other.sender && meta == other.meta && index == other.index;
    }
    std::size_t bucket(std::size_t buckets) const
    {
        const std::size_t mixed = std::hash<const void*>()(sender) * 31 + std::hash<const void*>()(meta) * 7
                                + std::size_t(index);
        return (mixed ^ (mixed >> 17)) % buckets;
    }
};

// The signal that `signal` (a pointer to a member signal function, as
// connect takes it) names, looked up as Qt's connectImpl does: from the
// sender's class up to the class that declares it. Index -1 if none does.
Signal signalOf(const QObject* sender, void** signal, const QMetaObject* senderMetaObject)
{
    Signal found{sender, nullptr, -1};
    for (const QMetaObject* meta = senderMetaObject; meta != nullptr; meta = meta->superClass()) {
        int index = -1;
        void* arguments[] = {&index, signal};
        meta->static_metacall(QMetaObject::IndexOfMethod, 0, arguments);
        if (index >= 0) {
            found.meta = meta;
            found.index = index;
            break;
        }
    }
    return found;
}

class QueuedSlot;

// The wrapped slots, filed under their signals: each emission hands over to
// the slots of its own signal. Its lock and its lists are kept out of the
// checker's view (the threads that connect and emit would otherwise look
// ordered with each other through it).
class Registry {
public:
    void file(QueuedSlot* slot);
    void remove(QueuedSlot* slot);
    // Reports the hand-over to the slots of `signal`; whether it has a
    // blocking queued connection.
    bool handOver(const Signal& signal);
    // A blocking queued connection made by the signal's name, unwrapped; kept
    // until the sender is destroyed. Whether it was new.
    bool fileBlocking(const Signal& signal);
    void senderDestroyed(const QObject* sender);

private:
    static constexpr std::size_t buckets = 4096;

    using Unseen = tsansupport::Unseen;

    std::mutex m_mutex;
    QueuedSlot* m_heads[buckets] = {};
    // Few: Qt's libraries make them, for their own threads.
    constexpr static std::size_t maxBlocking = 256;
    Signal m_blocking[maxBlocking];
    std::size_t m_blockingCount = 0;
};

constinit Registry registry;

class QueuedSlot : public QtPrivate::QSlotObjectBase {
public:
    QueuedSlot(QtPrivate::QSlotObjectBase* inner, const Signal& signal, bool blocking)
        : QSlotObjectBase(&impl), m_inner(inner), m_signal(signal), m_blocking(blocking)
    {
    }

    // On the connecting thread, once the wrapper is made and filed.
    void made() { __tsan_release(&m_made); }
    // On the emitting thread, before Qt queues the event.
    void emitted() { __tsan_release(&m_delivery); }

private:
    friend class Registry;

    TSAN_SUPPORT_HOOK static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args,
                                       bool* result)
    {
        auto* wrapper = static_cast<QueuedSlot*>(self);
        // Qt hands the slot to the thread that calls or drops it through its
        // own (locked) connection lists.
        __tsan_acquire(&wrapper->m_made);
        switch (which) {
        case Destroy:
            __tsan_acquire(&wrapper->m_called);
            registry.remove(wrapper);
            wrapper->m_inner->destroyIfLastRef();
            delete wrapper;
            return;
        case Call:
            if (!onThisThreadsStack(args)) {
                __tsan_acquire(&wrapper->m_delivery);
                tsansupport::DeliveredEvents& events = tsansupport::deliveredEvents;
                const int delivering = events.count;
                events.recentArguments[events.nextRecent] = reinterpret_cast<std::uintptr_t>(args);
                events.nextRecent = (events.nextRecent + 1) % tsansupport::DeliveredEvents::maxRecent;
                if (!wrapper->m_blocking) {
                    wrapper->fileEvent(args);
                }
                wrapper->m_inner->call(receiver, args);
                events.count = delivering;
                if (wrapper->m_blocking) {
                    // The emitter's own arguments, handed back to it.
                    wrapper->forEachArgument(args, [](void* argument) { __tsan_release(argument); });
                }
            } else {
                wrapper->m_inner->call(receiver, args);
            }
            __tsan_release(&wrapper->m_called);
            break;
        case Compare:
            *result = wrapper->m_inner->compare(args);
            break;
        default:
            break;
        }
    }

    // Calls `use` with each argument's address in `args`.
    template <typename Use>
    void forEachArgument(void** args, Use use) const
    {
        if (m_signal.meta == nullptr) {
            return;
        }
        const int count = m_signal.meta->method(m_signal.meta->methodOffset() + m_signal.index).parameterCount();
        for (int i = 1; i <= count; ++i) {
            if (args[i] != nullptr) {
                use(args[i]);
            }
        }
    }

    // Files the queued event's argument array and the argument copies it
    // points to as this thread's delivery (tsandelivery.h). A blocking call's
    // array points to the emitter's own arguments instead, which the emitter
    // made before its hand-over.
    void fileEvent(void** args) const
    {
        if (m_signal.meta == nullptr) {
            return;
        }
        const QMetaMethod method = m_signal.meta->method(m_signal.meta->methodOffset() + m_signal.index);
        const int count = method.parameterCount();
        fileBlock(args, sizeof(void*) * std::size_t(count + 1));
        for (int i = 0; i < count; ++i) {
            const qsizetype size = method.parameterMetaType(i).sizeOf();
            if (args[i + 1] != nullptr && size > 0) {
                fileBlock(args[i + 1], std::size_t(size));
            }
        }
    }

    static void fileBlock(const void* low, std::size_t size)
    {
        tsansupport::DeliveredEvents& events = tsansupport::deliveredEvents;
        if (events.count < tsansupport::DeliveredEvents::maxBlocks) {
            const auto at = reinterpret_cast<std::uintptr_t>(low);
            events.blocks[events.count++] = {at, at + size};
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
    const Signal m_signal;
    const bool m_blocking;
    // The addresses the hand-overs are reported on: the making, each
    // emission of the signal and each call.
    char m_made = 0;
    char m_delivery = 0;
    char m_called = 0;
    // The registry's list of the wrappers in the same bucket.
    QueuedSlot* m_next = nullptr;
    QueuedSlot* m_previous = nullptr;
};

void Registry::file(QueuedSlot* slot)
{
    const Unseen unseen;
    const std::lock_guard lock(m_mutex);
    QueuedSlot*& head = m_heads[slot->m_signal.bucket(buckets)];
    slot->m_next = head;
    if (head != nullptr) {
        head->m_previous = slot;
    }
    head = slot;
}

void Registry::remove(QueuedSlot* slot)
{
    const Unseen unseen;
    const std::lock_guard lock(m_mutex);
    if (slot->m_previous != nullptr) {
        slot->m_previous->m_next = slot->m_next;
    } else {
        m_heads[slot->m_signal.bucket(buckets)] = slot->m_next;
    }
    if (slot->m_next != nullptr) {
        slot->m_next->m_previous = slot->m_previous;
    }
}

bool Registry::handOver(const Signal& signal)
{
    const Unseen unseen;
    const std::lock_guard lock(m_mutex);
    bool blocking = false;
    for (QueuedSlot* slot = m_heads[signal.bucket(buckets)]; slot != nullptr; slot = slot->m_next) {
        if (slot->m_signal == signal) {
            blocking = blocking || slot->m_blocking;
            // The checker drops a release made while it ignores this
            // thread's synchronisation.
            AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
            slot->emitted();
            AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        }
    }
    for (std::size_t i = 0; i < m_blockingCount && !blocking; ++i) {
        blocking = m_blocking[i] == signal;
    }
    return blocking;
}

bool Registry::fileBlocking(const Signal& signal)
{
    const Unseen unseen;
    const std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_blockingCount; ++i) {
        if (m_blocking[i] == signal) {
            return false;
        }
    }
    if (m_blockingCount < maxBlocking) {
        m_blocking[m_blockingCount++] = signal;
        return true;
    } else {
        std::fprintf(stderr, "thread-checker support: more than %zu blocking connections by name\n", maxBlocking);
        std::abort();
    }
}

void Registry::senderDestroyed(const QObject* sender)
{
    const Unseen unseen;
    const std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_blockingCount;) {
        if (m_blocking[i].sender == sender) {
            m_blocking[i] = m_blocking[--m_blockingCount];
        } else {
            ++i;
        }
    }
}

using Activate = void (*)(QObject*, const QMetaObject*, int, void**);
using ConnectImpl = QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**,
                                                QtPrivate::QSlotObjectBase*, Qt::ConnectionType, const int*,
                                                const QMetaObject*);
using ConnectByName = QMetaObject::Connection (*)(const QObject*, const char*, const QObject*, const char*,
                                                  Qt::ConnectionType);

constinit tsansupport::Next<ConnectImpl> qtConnectImpl(
    "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");

// Connected to a sender's destroyed signal: drops the sender's blocking
// connections from the registry. Made on the connecting thread, called and
// dropped on the destroying one: Qt hands it over through its own locked
// connection lists, reported here on the object itself.
class SenderWatch : public QtPrivate::QSlotObjectBase {
public:
    SenderWatch() : QSlotObjectBase(&impl) { __tsan_release(this); }

    static void watch(const QObject* sender)
    {
        void (QObject::*destroyed)(QObject*) = &QObject::destroyed;
        qtConnectImpl.get()(sender, reinterpret_cast<void**>(&destroyed), sender, nullptr, new SenderWatch,
                            Qt::DirectConnection, nullptr, &QObject::staticMetaObject);
    }

private:
    TSAN_SUPPORT_HOOK static void impl(int which, QSlotObjectBase* self, QObject* receiver, void**, bool*)
    {
        __tsan_acquire(self);
        if (which == Destroy) {
            delete static_cast<SenderWatch*>(self);
        } else if (which == Call) {
            registry.senderDestroyed(receiver);
        }
    }
};

}

TSAN_SUPPORT_HOOK void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int localSignalIndex,
                                             void** argv)
{
    static constinit tsansupport::Next<Activate> own("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    const bool blocking = registry.handOver(Signal{sender, meta, localSignalIndex});
    own.get()(sender, meta, localSignalIndex, argv);
    // What the slots did with the arguments is handed back (see above).
    const int count = meta->method(meta->methodOffset() + localSignalIndex).parameterCount();
    for (int i = 1; i <= count; ++i) {
        if (argv[i] != nullptr) {
            if (blocking) {
                __tsan_acquire(argv[i]);
            }
            __tsan_release(argv[i]);
        }
    }
}

TSAN_SUPPORT_HOOK QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal, const QObject* receiver,
                                             void** slotPointer, QtPrivate::QSlotObjectBase* slot,
                                             Qt::ConnectionType type, const int* types,
                                             const QMetaObject* senderMetaObject)
{
    // Only the connection kind, without the unique and single-shot flags.
    const int kind = int(type) & 0x7f;
    if (slot != nullptr && kind != Qt::DirectConnection && sender != nullptr && signal != nullptr) {
        auto* wrapper = new QueuedSlot(slot, signalOf(sender, signal, senderMetaObject),
                                       kind == Qt::BlockingQueuedConnection);
        registry.file(wrapper);
        wrapper->made();
        slot = wrapper;
    }
    return qtConnectImpl.get()(sender, signal, receiver, slotPointer, slot, type, types, senderMetaObject);
}

TSAN_SUPPORT_HOOK QMetaObject::Connection QObject::connect(const QObject* sender, const char* signal,
                                                           const QObject* receiver, const char* method,
                                                           Qt::ConnectionType type)
{
    static constinit tsansupport::Next<ConnectByName> own("_ZN7QObject7connectEPKS_PKcS1_S3_N2Qt14ConnectionTypeE");
    QMetaObject::Connection connection = own.get()(sender, signal, receiver, method, type);
    // SIGNAL() puts a code before the signature.
    if (connection && (int(type) & 0x7f) == Qt::BlockingQueuedConnection && signal != nullptr && *signal != '\0') {
        const QMetaObject* meta = sender->metaObject();
        const int index = meta->indexOfSignal(QMetaObject::normalizedSignature(signal + 1).constData());
        while (meta != nullptr && index >= 0 && index < meta->methodOffset()) {
            meta = meta->superClass();
        }
        if (meta != nullptr && index >= 0) {
            if (registry.fileBlocking(Signal{sender, meta, index - meta->methodOffset()})) {
                SenderWatch::watch(sender);
            }
        }
    }
    return connection;
}
