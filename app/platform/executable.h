#pragma once

#include <QString>

namespace platform {

// Directory holding the running executable, without a trailing separator.
// Usable before the application object exists. Empty when unknown.
QString executableDirectory();

// The program that carries every mode (the stream process, the command-line
// actions, the prompt dialog, the launcher): "kivo-stream" beside the
// running executable, or what `setStreamProgram` set. The launcher ("kivo")
// links none of the stream's media libraries and runs this one for them.
QString streamProgram();
// Points `streamProgram` elsewhere (tests run from their own folders); an
// empty path restores the default. Before any thread asks for it.
void setStreamProgram(const QString& path);

// Replaces this process by the stream program with the same argument vector
// (argv[0] stays, so that usage texts name the program the user started).
// Returns only when that failed, with a message on standard error, the exit
// code to end with. Before the application object exists.
int execStreamProgram(char** argv);

}
