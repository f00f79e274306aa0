#pragma once

// The running program's own folder and what lies beside it (the stream
// program, the launcher library), in plain system calls: usable first thing
// in `main`, before the toolkit or anything else is loaded.

#include <string>

namespace platform {

// The program that carries every mode but the launcher's first stage.
inline constexpr char kStreamProgramName[] = "kivo-stream";

// `name` in the folder of the running executable; empty when that folder is
// unknown.
std::string fileBesideThisProgram(const char* name);

// Replaces this process by the program `name` beside this one, with the same
// argument vector (argv[0] stays, so that usage texts name the program the
// user started). Returns only when that failed, after a message on standard
// error, with the exit code to end with.
int execProgramBesideThisOne(const char* name, char** argv);

// Loads the shared library `library` from this program's folder, never
// through the library search path, and returns the address of its symbol
// `entry`; null, with the reason in `error`, when either is missing. The
// library stays loaded until the process ends.
void* loadEntryBesideThisProgram(const char* library, const char* entry, std::string& error);

}
