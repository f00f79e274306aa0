#pragma once

#include <string>

// The local crash dump: a handler for the fatal signals that writes one dump
// file of the crashing process into a directory of our own, then lets the
// signal go on to the handler that was there before, and ends the process
// with the signal's default action.
//
// The handler itself is async-signal-safe: the path prefix and every buffer are
// prepared by installCrashDumpHandler, and the handler only formats numbers
// into them and calls write-class system calls. Plain system calls throughout:
// the launcher's first stage installs it before it loads anything else.

namespace platform {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP. Dumps are named "KiVO-<seconds since 1970>-<process id>.dmp"
// inside `directory` (with "-<n>" before ".dmp" when that name is taken),
// always a new file, created with mode 0600 without following links. Only
// the first crash of the process writes a dump; after it the signal goes to
// the handler that was there before and then ends the process with its
// default action, whatever the signal. The calling thread runs the handler
// on an alternate stack, and so does every thread started after this call
// (each gets its own at start, freed as it ends), so that a stack overflow
// on any of them is dumped too (on Windows, a thread-attach callback would
// reserve each thread's overflow guarantee). Returns false when the
// directory path is empty or too long. Main thread, during start-up.
bool installCrashDumpHandler(const std::string& directory);

// The file name a dump of process `processId` taken at `secondsSinceEpoch`
// gets inside the directory (when no other dump has it).
std::string crashDumpFileName(unsigned long long secondsSinceEpoch, unsigned long long processId);

}
