#pragma once

// Standard output and error of the process, and the parent's console.
// All functions but refillStandardInput run on the main thread during
// start-up.

namespace platform {

struct StdHandleState {
    bool stdoutUsable = false;
    bool stderrUsable = false;
};

// Records whether standard output and standard error are usable as the process
// starts. Closed descriptors 0 to 2 are then reopened on the null device, so no
// file opened later can take their number and receive stray library output.
StdHandleState captureStandardHandles();

// Puts the null device back on descriptor 0 when something closed it (a
// library's faulty clean-up), so that the next descriptor opened does not
// take that number. Any thread.
void refillStandardInput();

// Attaches to the console of the process that started us, when there is one:
// each stream that had no usable handle at start (per `remembered`) is
// reopened on that console for writing, unbuffered. Streams that already had
// a handle (a pipe, a redirection) are left alone. Returns whether a console
// was found.
bool attachParentConsole(const StdHandleState& remembered);

// True when the descriptor is open.
bool isDescriptorOpen(int fd);

// Whether the process has a console window to write to (here: a controlling
// terminal).
bool hasConsoleWindow();

// Whether the parent handed the process standard handles of its own choosing
// at start (a pipe, a file, a terminal): standard output or standard error was
// usable before captureStandardHandles() replaced closed ones. Before that
// call, the current descriptors are looked at.
bool startedWithStandardHandles();

}
