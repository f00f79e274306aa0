// OpenSSL's objects and Qt's certificates, the hand-over between their owners
// told to ThreadSanitizer (linked into the thread-checked test programs only).
//
// An OpenSSL object (a certificate, a key, a memory buffer) counts its owners
// with atomics of OpenSSL's own, and so do the copies of a QSslCertificate,
// which share one private object that holds the certificate: each owner lets
// go by dropping its reference, and the one that drops the last frees the
// object. Debian's libraries are not built with ThreadSanitizer, so the
// checker sees neither count: what one owner's thread read of the object
// (X509_cmp comparing two certificates, say) would look unordered with the
// free on the last owner's thread. These definitions come first in the test
// programs, and tell the checker what the counts order:
// - every drop of a reference (X509_free, EVP_PKEY_free and BIO_free, from
//   the project's owning pointers or from OpenSSL itself; QSslCertificate's
//   destructor and assignment) is a release on the object;
// - the drop that frees the object acquires those releases before the
//   object's first block is freed: during the drop, before OpenSSL's first
//   CRYPTO_free (an owner that is not the last frees nothing), and for a
//   certificate's private object also when Qt's count of the copies is one
//   as the drop begins (its first member, as QSslCertificate's destructor
//   reads it).
// Nothing else is ordered: a thread that uses an object while another frees
// it, holding no reference of its own or after it dropped it, is still
// reported (tsancanaries.cpp).
//
// Compiled without the checker's instrumentation (tests/support/CMakeLists.txt):
// CRYPTO_free runs for every block OpenSSL frees, on any thread, Qt's network
// thread included, where an instrumented hook would leave a frame of the
// program's below OpenSSL's calls (tsanreportfilter.cpp). For the same
// reason the hooks are the support's (TSAN_SUPPORT_HOOK), not the program's:
// OpenSSL's and Qt's functions end in a jump to free or to operator delete,
// whose caller, as the checker sees it, is then the hook.

#include <sanitizer/tsan_interface.h>

#include "support/tsannext.h"

namespace {

// The objects whose references this thread is dropping now, outermost first
// (freeing one may drop references to others: a certificate's key), and how
// many of them have acquired their owners' releases.
struct Drops {
    static constexpr int maxObjects = 16;
    void* objects[maxObjects] = {};
    int count = 0;
    int acquired = 0;
};

thread_local Drops drops;

// Before a block is freed: the objects being dropped here are being freed.
TSAN_SUPPORT_HOOK void acquireDropped()
{
    Drops& own = drops;
    for (; own.acquired < own.count; ++own.acquired) {
        __tsan_acquire(own.objects[own.acquired]);
    }
}

// Before this thread drops its reference to `object`: a release, and the
// acquire too when the reference is known to be the last one. Returns what
// endDrop takes once the reference is dropped.
TSAN_SUPPORT_HOOK int beginDrop(void* object, bool last)
{
    Drops& own = drops;
    const int depth = own.count;
    if (object != nullptr && depth < Drops::maxObjects) {
        __tsan_release(object);
        own.objects[own.count++] = object;
        if (last) {
            acquireDropped();
        }
    }
    return depth;
}

TSAN_SUPPORT_HOOK void endDrop(int depth)
{
    Drops& own = drops;
    own.count = depth;
    if (own.acquired > depth) {
        own.acquired = depth;
    }
}

// A QSslCertificate holds one pointer, to the private object its copies
// share; the private object starts with the count of those copies.
void* sharedPrivate(const void* certificate)
{
    return *static_cast<void* const*>(certificate);
}

bool lastCopy(const void* shared)
{
    return shared != nullptr && __atomic_load_n(static_cast<const int*>(shared), __ATOMIC_RELAXED) == 1;
}

}

// The reference-counted objects of OpenSSL's that the project owns.
#define KIVO_OPENSSL_DROP_HOOK(symbol)                                                                      \
    extern "C" TSAN_SUPPORT_HOOK void symbol(void* object)                                                   \
    {                                                                                                        \
        static constinit tsansupport::Next<void (*)(void*)> own(#symbol);                                    \
        const int depth = beginDrop(object, false);                                                          \
        own.get()(object);                                                                                   \
        endDrop(depth);                                                                                      \
    }

KIVO_OPENSSL_DROP_HOOK(X509_free)
KIVO_OPENSSL_DROP_HOOK(EVP_PKEY_free)

// BIO_free answers whether it dropped a reference.
extern "C" TSAN_SUPPORT_HOOK int BIO_free(void* bio)
{
    static constinit tsansupport::Next<int (*)(void*)> own("BIO_free");
    const int depth = beginDrop(bio, false);
    const int dropped = own.get()(bio);
    endDrop(depth);
    return dropped;
}

extern "C" TSAN_SUPPORT_HOOK void CRYPTO_free(void* block, const char* file, int line)
{
    static constinit tsansupport::Next<void (*)(void*, const char*, int)> own("CRYPTO_free");
    acquireDropped();
    own.get()(block, file, line);
}

// QSslCertificate::~QSslCertificate()
extern "C" TSAN_SUPPORT_HOOK void _ZN15QSslCertificateD1Ev(void* self)
{
    static constinit tsansupport::Next<void (*)(void*)> own("_ZN15QSslCertificateD1Ev");
    void* shared = sharedPrivate(self);
    const int depth = beginDrop(shared, lastCopy(shared));
    own.get()(self);
    endDrop(depth);
}

// QSslCertificate::operator=(const QSslCertificate&): drops the reference it
// held unless both share one private object already.
extern "C" TSAN_SUPPORT_HOOK void* _ZN15QSslCertificateaSERKS_(void* self, const void* other)
{
    static constinit tsansupport::Next<void* (*)(void*, const void*)> own("_ZN15QSslCertificateaSERKS_");
    void* shared = sharedPrivate(self);
    if (shared == sharedPrivate(other)) {
        return own.get()(self, other);
    }
    const int depth = beginDrop(shared, lastCopy(shared));
    void* assigned = own.get()(self, other);
    endDrop(depth);
    return assigned;
}
