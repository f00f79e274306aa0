/*
 * Linux side of the private-file helpers. The user name, private directory and temporary directory
 * are passed to the helpers of privatedirectory.h, with names converted through QFile's local
 * 8-bit encoding. File creation and the privacy check call open and lstat directly.
 */
#include "platform/privatefiles.h"
#include "platform/privatedirectory.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString currentUserName()
{
    return QString::fromLocal8Bit(userNameOfThisProcess().c_str());
}

bool ensurePrivateDirectory(const QString& path)
{
    return makePrivateDirectory(QFile::encodeName(path).toStdString());
}

QString userTempDirectory()
{
    return QFile::decodeName(userTempDirectoryPath().c_str());
}

int createPrivateFile(const QString& path)
{
    // O_CREAT with O_EXCL fails when the name exists, even as a dangling link, so an existing file
    // is never reused. The umask can only narrow 0600. O_CLOEXEC keeps the descriptor out of
    // programs this process starts.
    return open(QFile::encodeName(path).constData(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool isPrivateFile(const QString& path)
{
    const QByteArray file = QFile::encodeName(path);
    struct stat fileInfo {};
    // lstat looks at the name itself, so a link fails S_ISREG rather than being judged by its
    // target.
    if (lstat(file.constData(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode) || fileInfo.st_uid != geteuid()) {
        return false;
    }
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    struct stat dirInfo {};
    // The containing directory must have no group or other bits at all: 0700 passes, while 0710 or
    // 0755 fail.
    return lstat(directory.constData(), &dirInfo) == 0 && S_ISDIR(dirInfo.st_mode) && dirInfo.st_uid == geteuid()
        && (dirInfo.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}
