/*
 * Keeps descriptors 0 to 2 occupied and stands in the controlling terminal for the parent's
 * console. captureStandardHandles records which output streams were open into module state, which
 * startedWithStandardHandles reads afterwards. attachParentConsole takes that record to decide
 * which streams to point at /dev/tty.
 */
#include "platform/stdhandles.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Until capture has run, startedWithStandardHandles falls back to the live descriptors.
bool handlesCaptured = false;
StdHandleState capturedHandles;

int openControllingTerminal()
{
    // Opening /dev/tty fails when the process has no controlling terminal.
    return open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

}

bool isDescriptorOpen(int fd)
{
    // F_GETFD fails with EBADF only for a closed descriptor.
    return fcntl(fd, F_GETFD) != -1;
}

bool hasConsoleWindow()
{
    const int tty = openControllingTerminal();
    if (tty < 0) {
        return false;
    }
    close(tty);
    return true;
}

bool startedWithStandardHandles()
{
    if (handlesCaptured) {
        return capturedHandles.stdoutUsable || capturedHandles.stderrUsable;
    }
    return isDescriptorOpen(STDOUT_FILENO) || isDescriptorOpen(STDERR_FILENO);
}

static void reopenOnNullDevice(int fd, int flags)
{
    // open takes the lowest free number, so when fd is the lowest closed one the null device lands
    // on it directly.
    int nullFd = open("/dev/null", flags | O_CLOEXEC);
    if (nullFd < 0) {
        return;
    }
    if (nullFd != fd) {
        dup2(nullFd, fd); // dup2 clears close-on-exec on the new descriptor
        close(nullFd);
    } else {
        // That copy came with O_CLOEXEC from open; clearing it lets programs started later inherit
        // the standard descriptor.
        fcntl(fd, F_SETFD, 0);
    }
}

StdHandleState captureStandardHandles()
{
    StdHandleState state;
    // Recorded before any reopening, so a stream replaced by the null device still counts as
    // unusable.
    state.stdoutUsable = isDescriptorOpen(STDOUT_FILENO);
    state.stderrUsable = isDescriptorOpen(STDERR_FILENO);
    if (!isDescriptorOpen(STDIN_FILENO)) {
        reopenOnNullDevice(STDIN_FILENO, O_RDONLY);
    }
    if (!state.stdoutUsable) {
        reopenOnNullDevice(STDOUT_FILENO, O_WRONLY);
    }
    if (!state.stderrUsable) {
        reopenOnNullDevice(STDERR_FILENO, O_WRONLY);
    }
    capturedHandles = state;
    handlesCaptured = true;
    return state;
}

void refillStandardInput()
{
    if (isDescriptorOpen(STDIN_FILENO)) {
        return;
    }
    // The lowest free number: 0, unless another thread took it meanwhile,
    // in which case that descriptor stays as it is.
    const int nullFd = open("/dev/null", O_RDONLY);
    // Descriptor 0 is kept open without close-on-exec, like an inherited standard input.
    if (nullFd > STDIN_FILENO) {
        close(nullFd);
    }
}

bool attachParentConsole(const StdHandleState& remembered)
{
    // The parent's console is our controlling terminal, when we have one.
    int tty = openControllingTerminal();
    if (tty < 0) {
        return false;
    }
    if (!remembered.stdoutUsable) {
        // Flushing first sends pending output to the old descriptor before the terminal replaces
        // it.
        fflush(stdout);
        dup2(tty, STDOUT_FILENO);
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (!remembered.stderrUsable) {
        fflush(stderr);
        dup2(tty, STDERR_FILENO);
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
    // The dup2 copies stay open, so the original terminal descriptor is no longer needed.
    close(tty);
    return true;
}

}
