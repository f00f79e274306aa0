#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class NvComputer;
class QTemporaryDir;

// How the launcher starts the managed stream process: the host snapshot it
// hands over, the command line and the environment. Main thread.
namespace ManagedStreamLaunch {

// What the child is told through its environment.
struct ChildEnvironment {
    QString snapshotPath;
    // The active account profile; the variable is removed when empty.
    QString accountProfile;
    // The host is the assigned PC of the active assignment.
    bool roomRebootAvailable = false;
    // Interactive virtual USB was asked for.
    bool virtualUsb = false;
};

// `base` (the launcher's own environment) with the managed-stream variables
// set or removed.
QProcessEnvironment environment(const QProcessEnvironment& base, const ChildEnvironment& child);

// "stream", the host's unique id and the app's name.
QStringList arguments(const QString& hostId, const QString& appName);

// "KiVo-stream-<seconds since 1970 UTC>.log" in `logDirectory`.
QString logFilePath(const QString& logDirectory, qint64 secondsSinceEpoch);

// A fresh private temporary directory "kivo-stream-XXXXXX" holding "host.ini":
// the host record with its apps and its active address and ports, written
// under the record's read lock. Null on failure, with the warning to log in
// `warning`.
std::unique_ptr<QTemporaryDir> writeHostSnapshot(const NvComputer& host, QString* warning);

// Path of the snapshot file inside a directory writeHostSnapshot made.
QString snapshotFilePath(const QTemporaryDir& directory);

}
