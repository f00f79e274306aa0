#pragma once

#include <QString>

// Private files of the current user. On a multi-user system the shared
// temporary directory is writable by everyone, so anything of ours lives in a
// directory only the user can enter, and files are created fresh, never
// through a link somebody else planted.

namespace platform {

// The login name of the user running the process (the numeric id when the
// account database has no name for it).
QString currentUserName();

// Makes sure `path` is a directory (not a link) owned by the current user that
// nobody else can enter, creating it with mode 0700 when absent and tightening
// its mode when it is ours but too open. Returns false when the path exists but
// is something else, or belongs to somebody else.
bool ensurePrivateDirectory(const QString& path);

// The per-user directory below the system temporary directory, created on
// first use ("kivo-<user>"). When that name is taken by something that is not
// ours, a fresh uniquely named directory is made instead. Empty on failure.
QString userTempDirectory();

// Creates a new regular file with mode 0600 for writing. Fails when the name
// exists already (file or link). Returns the open descriptor, or -1.
int createPrivateFile(const QString& path);

// Whether `path` names a regular file (not a link) of the current user inside
// a directory of the current user that nobody else can enter or write.
bool isPrivateFile(const QString& path);

}
