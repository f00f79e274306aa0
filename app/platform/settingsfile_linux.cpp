/*
 * Creates the settings file, and its folder, if needed, and narrows its permission bits to the
 * owner's read and write.
 */
#include "platform/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool restrictSettingsFileToOwner(const QString& path)
{
    if (path.isEmpty()) {
        return true;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    // Without O_TRUNC an existing file keeps its contents. The mode argument applies only on
    // creation, so an older file is corrected below.
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // fstat checks the file actually opened, not whatever the name points to later.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 0777) != 0600) {
        // For example 0644 becomes 0600.
        ok = fchmod(fd, 0600) == 0;
    }
    close(fd);
    return ok;
}

}
