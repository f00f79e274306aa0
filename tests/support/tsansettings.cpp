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
// programs): each runs Qt's own call under locks of this file's, which the
// checker sees: one lock per settings file, as Qt keeps one per file, so that
// calls on two different files stay unordered, as they are in Qt (an object
// made from an organization and an application name also reads the
// organization's file, and takes its lock first). Qt's own lock for all files,
// held only while an object's files are looked up in its cache, is left out:
// taken on every construction, it would order every settings user after
// every other. A QSettings object itself is not thread-safe in Qt: each call
// is also reported as a write to the object before the locks, so that two
// threads using one object without a lock of their own are still reported
// (tsancanaries.cpp).

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <sanitizer/tsan_interface.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/tsannext.h"

// The checker's runtime has it; GCC's header does not declare it.
extern "C" void __tsan_write1(void* address);

namespace {

// The locks of one settings object's files, the organization's file first.
// Recursive, as Qt's calls may come back here (a constructor inside another
// call).
struct FileLocks {
    std::recursive_mutex* first = nullptr;
    std::recursive_mutex* second = nullptr;
};

// The settings files' locks, made on first use and kept, and the files of
// each settings object this file saw made. Its own lock and maps are kept
// out of the checker's view (every settings user would otherwise look
// ordered with every other through them).
class SettingsFiles {
public:
    // The locks of the object `QSettings(file, ...)` makes.
    FileLocks ofFile(const QString& file)
    {
        return {lockOf("file " + QFileInfo(file).absoluteFilePath().toStdString()), nullptr};
    }
    // The locks of the object `QSettings(organization, application)` makes.
    FileLocks ofNames(const QString& organization, const QString& application)
    {
        const std::string names = organization.toStdString();
        return {lockOf("organization " + names), lockOf("application " + names + "/" + application.toStdString())};
    }
    // The locks of `settings`: those it was made with, or those of the file it
    // names when it was made by a constructor this file does not stand in
    // front of.
    FileLocks of(const QSettings* settings)
    {
        {
            const Unseen unseen;
            const std::lock_guard lock(m_mutex);
            const auto found = m_objects.find(settings);
            if (found != m_objects.end()) {
                return found->second;
            }
        }
        return ofFile(settings->fileName());
    }
    void made(const QSettings* settings, FileLocks locks)
    {
        const Unseen unseen;
        const std::lock_guard lock(m_mutex);
        m_objects[settings] = locks;
    }
    void destroyed(const QSettings* settings)
    {
        const Unseen unseen;
        const std::lock_guard lock(m_mutex);
        m_objects.erase(settings);
    }

private:
    using Unseen = tsansupport::Unseen;

    std::recursive_mutex* lockOf(const std::string& file)
    {
        const Unseen unseen;
        const std::lock_guard lock(m_mutex);
        std::unique_ptr<std::recursive_mutex>& fileLock = m_locks[file];
        if (fileLock == nullptr) {
            fileLock = std::make_unique<std::recursive_mutex>();
        }
        return fileLock.get();
    }

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>> m_locks;
    std::unordered_map<const QSettings*, FileLocks> m_objects;
};

// Made before any other static of the program's (a function's static would
// have its guard taken for a hand-over from the first user to every later
// one) and never destroyed: settings objects may outlive the statics.
SettingsFiles* files = nullptr;

__attribute__((constructor(101))) void makeSettingsFiles()
{
    files = new SettingsFiles;
}

SettingsFiles& settingsFiles()
{
    return *files;
}

// Runs `call` (Qt's own definition) as one settings operation on
// `settings`, under the locks of its files, taken for real: Qt's own locks
// are held inside its calls only, so that two threads' calls overlap;
// reported on the whole call, they would not be ordered.
template <typename Call>
TSAN_SUPPORT_HOOK auto locked(const QSettings* settings, FileLocks locks, Call call)
{
    __tsan_write1(const_cast<QSettings*>(settings));
    const std::lock_guard first(*locks.first);
    if (locks.second == nullptr) {
        return call();
    }
    const std::lock_guard second(*locks.second);
    return call();
}

}

// A call on a settings object that exists: `Parameters` start with `self`.
#define KIVO_SETTINGS_HOOK(Return, symbol, Parameters, ...)                                       \
    extern "C" TSAN_SUPPORT_HOOK Return symbol Parameters                                        \
    {                                                                                            \
        using Own = Return(*) Parameters;                                                        \
        static constinit tsansupport::Next<Own> own(#symbol);                                    \
        return locked(self, settingsFiles().of(self), [&] { return own.get()(__VA_ARGS__); });   \
    }

// A constructor: its object's files are learnt from `locks`, an expression
// of the parameters.
#define KIVO_SETTINGS_CONSTRUCTOR(symbol, Parameters, locks, ...)                                 \
    extern "C" TSAN_SUPPORT_HOOK void symbol Parameters                                          \
    {                                                                                            \
        using Own = void(*) Parameters;                                                          \
        static constinit tsansupport::Next<Own> own(#symbol);                                    \
        const FileLocks files = locks;                                                           \
        locked(self, files, [&] { own.get()(__VA_ARGS__); });                                    \
        settingsFiles().made(self, files);                                                       \
    }

// Construction, destruction.
KIVO_SETTINGS_CONSTRUCTOR(_ZN9QSettingsC1EP7QObject, (QSettings * self, QObject* parent),
                          settingsFiles().ofNames(QCoreApplication::organizationName(),
                                                  QCoreApplication::applicationName()),
                          self, parent)
KIVO_SETTINGS_CONSTRUCTOR(_ZN9QSettingsC1ERK7QStringNS_6FormatEP7QObject,
                          (QSettings * self, const QString& file, QSettings::Format format, QObject* parent),
                          settingsFiles().ofFile(file), self, file, format, parent)
KIVO_SETTINGS_CONSTRUCTOR(_ZN9QSettingsC1ERK7QStringS2_P7QObject,
                          (QSettings * self, const QString& organization, const QString& application,
                           QObject* parent),
                          settingsFiles().ofNames(organization, application), self, organization, application,
                          parent)
extern "C" TSAN_SUPPORT_HOOK void _ZN9QSettingsD1Ev(QSettings* self)
{
    using Own = void (*)(QSettings*);
    static constinit tsansupport::Next<Own> own("_ZN9QSettingsD1Ev");
    locked(self, settingsFiles().of(self), [&] { own.get()(self); });
    settingsFiles().destroyed(self);
}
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
