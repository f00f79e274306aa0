#pragma once

#include <QString>
#include <QStringList>

// Local (Unix-domain) stream sockets for talking to other programs of the
// user's session.

namespace platform {

// The places where a desktop chat client publishes its IPC socket: for each of
// XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (the set ones, in that order) and finally
// /tmp, the names "discord-ipc-0" to "discord-ipc-9".
QStringList discordIpcSocketCandidates();

// Connects to the stream socket at `path`; returns a non-blocking descriptor
// (close-on-exec), or -1 when nothing listens there.
int connectLocalSocket(const QString& path);

}
