/*
 * Prepares what the launcher hands a managed stream child process: its environment, its
 * command-line arguments, its log file path and a private temporary directory holding an INI
 * snapshot of the host. writeHostSnapshot returns the owner of that directory. The directory and
 * its file last only as long as the returned QTemporaryDir, which by default removes them when
 * destroyed. snapshotFilePath names the file inside it, and that path is what
 * ChildEnvironment::snapshotPath carries into environment().
 */
#include "frontend/managedstreamlaunch.h"

#include "backend/nvcomputer.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

namespace ManagedStreamLaunch {

namespace {

// The one file name both the writer and snapshotFilePath use, so the path handed to the child is
// the file that was written.
constexpr char kSnapshotFile[] = "host.ini";

}

QProcessEnvironment environment(const QProcessEnvironment& base, const ChildEnvironment& child)
{
    // Starts from a copy of the base, so every inherited variable passes through; only the
    // managed-stream variables below are set or removed.
    QProcessEnvironment result = base;
    result.insert(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"), QStringLiteral("1"));
    // Removing the variable rather than setting it empty keeps a profile inherited from the
    // launcher's own environment from reaching the child.
    if (child.accountProfile.isEmpty()) {
        result.remove(QStringLiteral("KIVO_RIZEDED_ARAZADE_ACCOUNT"));
    } else {
        result.insert(QStringLiteral("KIVO_RIZEDED_ARAZADE_ACCOUNT"), child.accountProfile);
    }
    result.insert(QStringLiteral("KIVO_SLINT_STREAM_HOST_SNAPSHOT"), child.snapshotPath);
    // Always present, as 1 or 0, unlike the USB variable, which exists only when virtual USB was
    // asked for.
    result.insert(QStringLiteral("KIVO_ROOM_REBOOT_AVAILABLE"),
                  child.roomRebootAvailable ? QStringLiteral("1") : QStringLiteral("0"));
    if (child.virtualUsb) {
        result.insert(QStringLiteral("KIVO_SLINT_STREAM_USB"), QStringLiteral("interactive"));
    } else {
        result.remove(QStringLiteral("KIVO_SLINT_STREAM_USB"));
    }
    return result;
}

QStringList arguments(const QString& hostId, const QString& appName)
{
    return {QStringLiteral("stream"), hostId, appName};
}

QString logFilePath(const QString& logDirectory, qint64 secondsSinceEpoch)
{
    // Example: directory /tmp/logs and 1234 give /tmp/logs/KiVo-stream-1234.log.
    return QDir(logDirectory).filePath(QStringLiteral("KiVo-stream-%1.log").arg(secondsSinceEpoch));
}

std::unique_ptr<QTemporaryDir> writeHostSnapshot(const NvComputer& host, QString* warning)
{
    // Empty when the configured temporary directory does not exist; the
    // template would then name a directory at the root.
    const QString base = QDir::tempPath();
    if (base.isEmpty()) {
        *warning = QStringLiteral("Could not create stream snapshot directory: no temporary directory");
        return nullptr;
    }
    // mkdtemp: a new directory of mode 0700 that did not exist before.
    auto directory = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kivo-stream-XXXXXX"));
    if (!directory->isValid()) {
        *warning = QStringLiteral("Could not create stream snapshot directory: %1").arg(directory->errorString());
        return nullptr;
    }
    // The INI file is written inside the new directory, so it shares the directory's lifetime and
    // permissions.
    QSettings settings(snapshotFilePath(*directory), QSettings::IniFormat);
    HostSnapshot::write(settings, host);
    settings.sync();
    // sync flushes the file and sets the status, so a write failure shows up here. On failure the
    // local unique_ptr still removes the directory as it goes out of scope.
    if (settings.status() != QSettings::NoError) {
        *warning = QStringLiteral("Could not write stream host snapshot: %1").arg(int(settings.status()));
        return nullptr;
    }
    return directory;
}

QString snapshotFilePath(const QTemporaryDir& directory)
{
    return directory.filePath(QLatin1String(kSnapshotFile));
}

}
