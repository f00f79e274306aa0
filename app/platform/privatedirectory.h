#pragma once

// The user's private folder below the shared temporary folder, in plain
// system calls: the launcher's first stage puts its crash dumps there before
// anything else is loaded (privatefiles.h gives the same to the rest of the
// program).

#include <string>

namespace platform {

// The login name of the user running the process (the numeric id when the
// account database has no name for it).
std::string userNameOfThisProcess();

// Makes sure `path` is a directory (not a link) owned by the current user that
// nobody else can enter, creating it with mode 0700 when absent and tightening
// its mode when it is ours but too open. Returns false when the path exists
// but is something else, or belongs to somebody else.
bool makePrivateDirectory(const std::string& path);

// The per-user directory below the system temporary directory ($TMPDIR, else
// /tmp), created on first use ("kivo-<user>"). When that name is taken by
// something that is not ours, a fresh uniquely named directory is made
// instead. Empty on failure.
std::string userTempDirectoryPath();

}
