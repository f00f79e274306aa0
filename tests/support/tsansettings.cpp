// QSettings, told to ThreadSanitizer (linked into the thread-checked test
// programs only).
//
// Every QSettings object of a process shares the settings files' contents
// through Qt's cache: Qt takes one lock of its own for all files when an
// object is made or destroyed, and the file's lock around each read, write
// and sync. Debian's uninstrumented Qt takes them where the checker cannot
// see it, so what one thread's settings calls hand to another's through the
// cache (a key's string, a value) looks unordered. The project's calls land
// here (these definitions, under Qt's mangled names, come first in the test
// programs): each runs Qt's own call under one lock of this file's, which the
// checker sees. It stands for Qt's global lock and its per-file ones: it
// orders calls on two different files too, which Qt's own would not. A QSettings object itself is not
// thread-safe in Qt: each call is also reported as a write to the object
// before the lock, so that two threads using one object without a lock of
// their own are still reported (tsancanaries.cpp).

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <sanitizer/tsan_interface.h>

#include <mutex>

#include "support/tsannext.h"

// The checker's runtime has it; GCC's header does not declare it.
extern "C" void __tsan_write1(void* address);

namespace {

// One lock for every settings operation of the project's, taken for real:
// Qt's own locks are held inside its calls only, so that two threads' calls
// overlap; reported on the whole call, they would not be ordered. Recursive,
// as Qt's calls may come back here (a constructor inside another call).
std::recursive_mutex settingsLock;

// Runs `call` (Qt's own definition) as one settings operation on `settings`.
template <typename Call>
TSAN_SUPPORT_HOOK auto locked(const QSettings* settings, Call call)
{
    __tsan_write1(const_cast<QSettings*>(settings));
    const std::lock_guard lock(settingsLock);
    return call();
}

}

#define KIVO_SETTINGS_HOOK(Return, symbol, Parameters, ...)                                       \
    extern "C" TSAN_SUPPORT_HOOK Return symbol Parameters                                        \
    {                                                                                            \
        using Own = Return(*) Parameters;                                                        \
        static constinit tsansupport::Next<Own> own(#symbol);                                    \
        return locked(self, [&] { return own.get()(__VA_ARGS__); });                              \
    }

// Construction, destruction.
KIVO_SETTINGS_HOOK(void, _ZN9QSettingsC1EP7QObject, (QSettings * self, QObject* parent), self, parent)
KIVO_SETTINGS_HOOK(void, _ZN9QSettingsC1ERK7QStringNS_6FormatEP7QObject,
                   (QSettings * self, const QString& file, QSettings::Format format, QObject* parent), self, file,
                   format, parent)
KIVO_SETTINGS_HOOK(void, _ZN9QSettingsC1ERK7QStringS2_P7QObject,
                   (QSettings * self, const QString& organization, const QString& application, QObject* parent),
                   self, organization, application, parent)
KIVO_SETTINGS_HOOK(void, _ZN9QSettingsD1Ev, (QSettings * self), self)
// Reads.
KIVO_SETTINGS_HOOK(QVariant, _ZNK9QSettings5valueE14QAnyStringView, (const QSettings* self, QAnyStringView key),
                   self, key)
KIVO_SETTINGS_HOOK(QVariant, _ZNK9QSettings5valueE14QAnyStringViewRK8QVariant,
                   (const QSettings* self, QAnyStringView key, const QVariant& fallback), self, key, fallback)
KIVO_SETTINGS_HOOK(bool, _ZNK9QSettings8containsE14QAnyStringView, (const QSettings* self, QAnyStringView key), self,
                   key)
KIVO_SETTINGS_HOOK(QStringList, _ZNK9QSettings11childGroupsEv, (const QSettings* self), self)
KIVO_SETTINGS_HOOK(QStringList, _ZNK9QSettings9childKeysEv, (const QSettings* self), self)
KIVO_SETTINGS_HOOK(QStringList, _ZNK9QSettings7allKeysEv, (const QSettings* self), self)
KIVO_SETTINGS_HOOK(int, _ZN9QSettings14beginReadArrayE14QAnyStringView, (QSettings * self, QAnyStringView prefix),
                   self, prefix)
KIVO_SETTINGS_HOOK(QSettings::Status, _ZNK9QSettings6statusEv, (const QSettings* self), self)
// Writes.
KIVO_SETTINGS_HOOK(void, _ZN9QSettings8setValueE14QAnyStringViewRK8QVariant,
                   (QSettings * self, QAnyStringView key, const QVariant& value), self, key, value)
KIVO_SETTINGS_HOOK(void, _ZN9QSettings6removeE14QAnyStringView, (QSettings * self, QAnyStringView key), self, key)
KIVO_SETTINGS_HOOK(void, _ZN9QSettings5clearEv, (QSettings * self), self)
KIVO_SETTINGS_HOOK(void, _ZN9QSettings4syncEv, (QSettings * self), self)
KIVO_SETTINGS_HOOK(void, _ZN9QSettings8endArrayEv, (QSettings * self), self)
KIVO_SETTINGS_HOOK(void, _ZN9QSettings15beginWriteArrayE14QAnyStringViewi,
                   (QSettings * self, QAnyStringView prefix, int size), self, prefix, size)
