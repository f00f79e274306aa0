#pragma once

#include <string>

// The local crash dump: a handler for the fatal signals that writes one dump
// file of the crashing process into a directory of our own, then lets the
// signal go on to the handler that was there before (or the default action).
//
// The handler itself is async-signal-safe: the path prefix and every buffer are
// prepared by installCrashDumpHandler, and the handler only formats numbers
// into them and calls write-class system calls. Plain system calls throughout:
// the launcher's first stage installs it before it loads anything else.

namespace platform {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP. Dumps are named "KiVO-<seconds since 1970>.dmp" inside `directory`,
// created with mode 0600 without following links. Only the first crash of the
// process writes a dump. Returns false when the directory path is empty or
// too long. Main thread, once, during start-up.
bool installCrashDumpHandler(const std::string& directory);

// The file name a dump taken at `secondsSinceEpoch` gets inside the directory.
std::string crashDumpFileName(unsigned long long secondsSinceEpoch);

}
