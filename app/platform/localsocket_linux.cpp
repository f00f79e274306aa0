/*
 * Lists where a chat client may publish its IPC socket and opens one of those paths as a Unix
 * stream socket. discordIpcSocketCandidates gives ten names per directory, directories from the
 * environment first and /tmp last. connectLocalSocket turns one path into a non-blocking
 * descriptor, or -1.
 */
#include "platform/localsocket.h"

#include <QByteArray>
#include <QFile>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

QStringList discordIpcSocketCandidates()
{
    QStringList directories;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) {
            directories.append(value);
        }
    }
    // /tmp is always added, even when a variable above already names it.
    directories.append(QStringLiteral("/tmp"));
    QStringList candidates;
    for (const QString& directory : directories) {
        for (int i = 0; i < 10; i++) {
            candidates.append(QStringLiteral("%1/discord-ipc-%2").arg(directory).arg(i));
        }
    }
    return candidates;
}

int connectLocalSocket(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The limit is >= because sun_path needs room for a terminating zero, which the brace
    // initialisation already supplies. A path that would be cut short is refused.
    if (static_cast<size_t>(encoded.size()) >= sizeof(address.sun_path)) {
        return -1;
    }
    memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    // Non-blocking mode is set only after connect, so connect itself waits for the answer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}
