/*
 * Keeps the log, cache and box-art directories in one static record behind a read-write lock:
 * initialize writes every field under the write lock, and each accessor returns a copy under a
 * read lock. locateDataFile searches a fixed order of places that ends in the compiled-in
 * resources. The cache helpers rebuild their paths from cacheDirectory on every call, so they see
 * whatever initialize set last.
 */
#include "shell/datapaths.h"

#include "platform/executable.h"
#include "platform/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QReadWriteLock>
#include <QStandardPaths>

namespace {

// The single shared state; the lock guards all four fields, and every field stays empty or false
// until initialize runs.
struct Paths {
    QReadWriteLock lock;
    bool portable = false;
    QString logDir;
    QString cacheDir;
    QString boxArtDir;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// no caller needs to run first.
Paths& paths()
{
    static Paths p;
    return p;
}

// A pointer to a member lets one helper read any QString field; the QString is returned by value,
// taken while the read lock is held.
QString read(QString Paths::*member)
{
    Paths& p = paths();
    QReadLocker locker(&p.lock);
    return p.*member;
}

}

void DataPaths::initialize(bool portable, const QString& logDirectory)
{
    Paths& p = paths();
    QWriteLocker locker(&p.lock);
    p.portable = portable;
    if (portable) {
        const QString current = QDir::currentPath();
        p.logDir = current;
        p.cacheDir = current + QStringLiteral("/cache");
        p.boxArtDir = current + QStringLiteral("/boxart");
    } else {
        // An empty logDirectory falls back to the private temporary directory, so a launcher that
        // chose no directory still gets one.
        p.logDir = logDirectory.isEmpty() ? platform::userTempDirectory() : logDirectory;
        // Box art always sits below the cache directory in installed mode, just as it does below
        // the current directory in portable mode.
        p.cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        p.boxArtDir = p.cacheDir + QStringLiteral("/boxart");
    }
}

QString DataPaths::logDirectory()
{
    return read(&Paths::logDir);
}

QString DataPaths::cacheDirectory()
{
    return read(&Paths::cacheDir);
}

QString DataPaths::artworkCacheDirectory()
{
    return read(&Paths::boxArtDir);
}

bool DataPaths::isPortable()
{
    Paths& p = paths();
    QReadLocker locker(&p.lock);
    return p.portable;
}

// Each probe calls the locking accessors afresh, so no lock is held across the file-system checks;
// the chosen path is logged whichever branch wins.
QString DataPaths::locateDataFile(const QString& name)
{
    QString found;
    const QString cached = QDir(cacheDirectory()).absoluteFilePath(name);
    if (QFile::exists(cached)) {
        found = cached;
    } else if (isPortable() && QFile::exists(QDir::current().absoluteFilePath(name))) {
        // Installed copies never look at the working directory, so a file
        // planted there cannot stand in for a shader, font or database.
        found = QDir::current().absoluteFilePath(name);
    } else if (QString located = QStandardPaths::locate(QStandardPaths::AppDataLocation, name); !located.isEmpty()) {
        found = located;
    } else if (QString exeDir = platform::executableDirectory();
               !exeDir.isEmpty() && QFile::exists(QDir(exeDir).filePath(name))) {
        found = QDir(exeDir).filePath(name);
    } else {
        // This branch checks nothing, so a name missing from the resources still yields a path;
        // loadDataFile then fails to open it and returns an empty array.
        found = QStringLiteral(":/data/") + name;
    }
    qInfo().noquote() << "Found" << name << "at" << found;
    return found;
}

QByteArray DataPaths::loadDataFile(const QString& name)
{
    QFile file(locateDataFile(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

void DataPaths::storeCacheFile(const QString& name, const QByteArray& data)
{
    const QString dir = cacheDirectory();
    // mkpath creates any missing parents of the cache directory first; if opening still fails, the
    // data is not written and nothing is reported.
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

void DataPaths::removeCacheFile(const QString& name)
{
    QFile::remove(QDir(cacheDirectory()).filePath(name));
}

// The result describes the path even when no file exists there, so callers can test exists() or
// the timestamps without reading the file.
QFileInfo DataPaths::statCacheFile(const QString& name)
{
    return QFileInfo(QDir(cacheDirectory()).filePath(name));
}
