#include "platform/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString currentUserName()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr
        && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QString::number(geteuid());
}

bool ensurePrivateDirectory(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false; // a link, or not a directory
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 077) != 0) {
        ok = fchmod(fd, 0700) == 0;
    }
    close(fd);
    return ok;
}

static QString sanitizedName(const QString& name)
{
    QString out;
    for (QChar c : name) {
        out += (c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.') ? c : QChar(u'_');
    }
    return out.isEmpty() || out.startsWith(u'.') ? QStringLiteral("user") + out : out;
}

QString userTempDirectory()
{
    const QString base = QDir::tempPath();
    const QString preferred = base + QStringLiteral("/kivo-") + sanitizedName(currentUserName());
    if (ensurePrivateDirectory(preferred)) {
        return preferred;
    }
    // Somebody else holds the name: use a directory nobody could have guessed.
    QByteArray pattern = QFile::encodeName(preferred + QStringLiteral("-XXXXXX"));
    if (mkdtemp(pattern.data()) != nullptr) {
        return QFile::decodeName(pattern);
    }
    return QString();
}

int createPrivateFile(const QString& path)
{
    return open(QFile::encodeName(path).constData(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool isPrivateFile(const QString& path)
{
    const QByteArray file = QFile::encodeName(path);
    struct stat fileInfo {};
    if (lstat(file.constData(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode) || fileInfo.st_uid != geteuid()) {
        return false;
    }
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    struct stat dirInfo {};
    return lstat(directory.constData(), &dirInfo) == 0 && S_ISDIR(dirInfo.st_mode) && dirInfo.st_uid == geteuid()
        && (dirInfo.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}
