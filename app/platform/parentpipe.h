#pragma once

// The stream process's channel to the launcher that started it: the commands
// arrive on standard input (a pipe), the marker lines leave on standard
// output. Reads never block; each line is written with one call. On the
// launcher's side, the child is bound to the launcher's life.

#include <QByteArray>

namespace platform {

enum class PipeReadResult {
    NotAPipe, // standard input is missing, a terminal or a file: never read
    Nothing,  // no byte waits
    Data,     // bytes were appended
    Broken,   // the writing end is closed: the parent went away
    Failed,   // another error; nothing was read
};

// Moves the command pipe from descriptor 0 to a descriptor of its own
// (close-on-exec) and leaves the null device on 0, so that a library that
// closes descriptor 0 by mistake cannot cut the launcher off. Nothing when
// standard input is no pipe. Main thread, before the stream starts.
void moveCommandPipeOffStandardInput();

// Appends to `out` what the command pipe holds right now, at most `maxBytes`,
// without waiting. Main thread.
PipeReadResult readWaitingStdin(QByteArray& out, int maxBytes);

// Writes `line` (which ends in its own line feed) to standard output with one
// write call under a process-wide mutex, so lines written from different
// threads never interleave. The result is not looked at. Any thread.
void writeStdoutLine(const QByteArray& line);

// A write to a parent that went away fails instead of ending the process.
void ignoreBrokenPipeSignal();

}
