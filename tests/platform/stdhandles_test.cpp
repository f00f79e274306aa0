#include "platform/stdhandles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Forks a child that runs `body` with descriptors set up by `prepare`, and
// returns what it wrote on a pseudo-terminal that is its controlling terminal
// (when `withTerminal`) plus its exit code.
struct ForkResult {
    std::string terminalOutput;
    int exitCode = -1;
};

template <typename Body>
ForkResult runInChild(bool withTerminal, Body body)
{
    ForkResult result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return result;
    }
    const std::string slaveName = ptsname(master);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal from here on
        if (withTerminal) {
            int slave = open(slaveName.c_str(), O_RDWR); // becomes the controlling terminal
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
                _exit(90);
            }
            struct termios mode {};
            tcgetattr(slave, &mode);
            mode.c_oflag &= ~tcflag_t(OPOST); // keep line feeds as they are
            tcsetattr(slave, TCSANOW, &mode);
            close(slave);
        }
        close(master);
        _exit(body());
    }

    // Collect the terminal output until the child is gone.
    char buffer[256];
    for (;;) {
        struct pollfd pfd { master, POLLIN, 0 };
        if (poll(&pfd, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) {
            break; // EIO once the last slave descriptor is closed
        }
        result.terminalOutput.append(buffer, size_t(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(StandardHandles, ClosedStreamsAreReportedAndReopenedOnTheNullDevice)
{
    const ForkResult result = runInChild(false, []() {
        close(STDERR_FILENO);
        const platform::StdHandleState state = platform::captureStandardHandles();
        if (!state.stdoutUsable || state.stderrUsable) {
            return 1;
        }
        // Descriptor 2 is taken again, so a new file cannot land on it.
        int fd = open("/dev/null", O_RDONLY);
        const bool taken = platform::isDescriptorOpen(STDERR_FILENO) && fd > STDERR_FILENO;
        return taken ? 0 : 2;
    });
    EXPECT_EQ(result.exitCode, 0);
}

TEST(StandardHandles, ConsoleAttachReopensOnlyTheMissingStreams)
{
    const ForkResult result = runInChild(true, []() {
        int keep[2];
        if (pipe2(keep, O_NONBLOCK) != 0) {
            return 3;
        }
        dup2(keep[1], STDOUT_FILENO); // standard output is redirected: keep it
        close(STDERR_FILENO);         // standard error is missing: attach it
        const platform::StdHandleState state = platform::captureStandardHandles();
        if (!platform::attachParentConsole(state)) {
            return 4;
        }
        fputs("to stderr\n", stderr);
        fputs("to stdout\n", stdout);
        fflush(stdout);
        char buffer[64] = {};
        const ssize_t n = read(keep[0], buffer, sizeof(buffer) - 1);
        return n > 0 && std::string(buffer) == "to stdout\n" ? 0 : 5;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.terminalOutput, "to stderr\n");
}

TEST(StandardHandles, NoConsoleToAttachTo)
{
    const ForkResult result = runInChild(false, []() {
        close(STDERR_FILENO);
        const platform::StdHandleState state = platform::captureStandardHandles();
        return platform::attachParentConsole(state) ? 1 : 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

}
