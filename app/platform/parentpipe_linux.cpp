/*
 * Implements the launcher channel with POSIX calls. commandFd says where commands are read:
 * standard input at first, or the private copy made by moveCommandPipeOffStandardInput.
 * readWaitingStdin polls with zero timeout and reads no more than FIONREAD reports.
 * writeStdoutLine serialises whole lines under one mutex. ignoreBrokenPipeSignal turns writes to a
 * departed parent into failed calls.
 */
#include "platform/parentpipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A function-local static, so it is built on first use whatever the order of static
// initialisation.
std::mutex& stdoutMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Where the launcher's commands are read: standard input, or the descriptor
// it was moved to.
std::atomic<int> commandFd{STDIN_FILENO};

bool isPipe(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

}

void moveCommandPipeOffStandardInput()
{
    // Runs at most once: after a move, commandFd is no longer 0 and a second call returns here.
    if (commandFd.load() != STDIN_FILENO || !isPipe(STDIN_FILENO)) {
        return;
    }
    // Takes the lowest free descriptor above 2, so the copy never lands on a standard stream.
    const int moved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return;
    }
    // Opened before anything changes, so on failure standard input is left as it was and the copy
    // is closed.
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) {
        close(moved);
        return;
    }
    commandFd.store(moved);
    // Atomic: descriptor 0 is never free on the way.
    dup2(nullFd, STDIN_FILENO);
    close(nullFd);
}

PipeReadResult readWaitingStdin(QByteArray& out, int maxBytes)
{
    const int input = commandFd.load();
    // A descriptor that is closed or no pipe reports NotAPipe.
    if (!isPipe(input)) {
        return PipeReadResult::NotAPipe;
    }
    pollfd fd{input, POLLIN, 0};
    const int ready = poll(&fd, 1, 0);
    if (ready < 0) {
        return errno == EINTR ? PipeReadResult::Nothing : PipeReadResult::Failed;
    }
    if (ready == 0) {
        return PipeReadResult::Nothing;
    }
    int waiting = 0;
    if (ioctl(input, FIONREAD, &waiting) != 0) {
        return PipeReadResult::Failed;
    }
    // POLLHUP or POLLIN with zero bytes waiting means every writer has gone.
    if (waiting <= 0) {
        // Readable with nothing in it: the last writer closed its end.
        return (fd.revents & (POLLHUP | POLLIN)) != 0 ? PipeReadResult::Broken : PipeReadResult::Nothing;
    }
    // With 100 bytes waiting and maxBytes 64, 64 are read and the rest waits for the next call.
    const int wanted = waiting < maxBytes ? waiting : maxBytes;
    const qsizetype start = out.size();
    out.resize(start + wanted);
    const ssize_t got = read(input, out.data() + start, size_t(wanted));
    if (got <= 0) {
        // On failure `out` shrinks back, so it holds only bytes that were really read.
        out.resize(start);
        if (got == 0) {
            return PipeReadResult::Broken;
        }
        return (errno == EINTR || errno == EAGAIN) ? PipeReadResult::Nothing : PipeReadResult::Failed;
    }
    out.resize(start + got);
    return PipeReadResult::Data;
}

void writeStdoutLine(const QByteArray& line)
{
    std::lock_guard<std::mutex> guard(stdoutMutex());
    const ssize_t written = write(STDOUT_FILENO, line.constData(), size_t(line.size()));
    (void)written;
}

void ignoreBrokenPipeSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    // With SIGPIPE ignored, a write to a closed pipe returns EPIPE instead.
    sigaction(SIGPIPE, &action, nullptr);
}

}
