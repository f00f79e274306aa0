#pragma once

// A copy of the program folder (the two programs and the libraries beside
// them) elsewhere, and the command line that runs a program with the build
// folder out of reach: an empty folder mounted over it in a mount namespace
// of that process alone (unshare), so that tests running beside it still see
// the build folder.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace programcopy {

inline constexpr const char* kProgramFiles[] = {"kivo", "kivo-stream", "libkivo-launcher.so",
                                                "libkivo-ui-runtime.so"};
inline constexpr char kUnshare[] = "/usr/bin/unshare";

// Copies the program folder's files from `from` into `to` (made when
// missing), keeping their permissions; false on any failure.
inline bool copyProgramFolder(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to)) {
        return false;
    }
    for (const char* name : kProgramFiles) {
        const QString source = QDir(from).filePath(QLatin1String(name));
        const QString target = QDir(to).filePath(QLatin1String(name));
        if (!QFile::copy(source, target) || !QFile::setPermissions(target, QFile::permissions(source))) {
            return false;
        }
    }
    return true;
}

// The arguments for kUnshare that run `program` with `arguments` while an
// empty folder covers `hidden`.
inline QStringList withFolderHidden(const QString& hidden, const QString& program, const QStringList& arguments)
{
    return QStringList {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                        QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("mount -t tmpfs none \"$0\" && exec \"$@\""), hidden, program}
        + arguments;
}

// Whether this machine lets a process hide a folder that way.
inline bool canHideFolders()
{
    QProcess probe;
    probe.start(QLatin1String(kUnshare), withFolderHidden(QDir::tempPath(), QStringLiteral("/bin/true"), {}));
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

}
