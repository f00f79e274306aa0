#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

// Where the program keeps files of its own, and where it finds read-only data
// files that may be overridden on disk but always exist in the resources.
// Initialised once by the entry point, right after the portable/installed
// choice; read from any thread afterwards.
class DataPaths {
public:
    // Installed mode: logs in a private per-user directory below the system
    // temporary directory, caches in the platform's cache location. Portable
    // mode: both below the current directory. A non-empty `logDirectory` is
    // the log directory the launcher's first stage chose (and put its crash
    // dumps in) before the rest of the program was loaded.
    static void initialize(bool portable, const QString& logDirectory = QString());

    static QString logDirectory();
    static QString cacheDirectory();
    static QString artworkCacheDirectory();

    // Path of the first copy of `name`: the cache directory, then (portable
    // mode only) the current directory, the application-data locations, the
    // executable's directory, else the compiled-in ":/data/" resource.
    static QString locateDataFile(const QString& name);
    // Content of the file locateDataFile names; empty when unreadable.
    static QByteArray loadDataFile(const QString& name);

    static void storeCacheFile(const QString& name, const QByteArray& data);
    static void removeCacheFile(const QString& name);
    static QFileInfo statCacheFile(const QString& name);

    static bool isPortable();

private:
    DataPaths() = delete;
};
