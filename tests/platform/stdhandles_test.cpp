#include "platform/stdhandles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Forks a child that runs `body` in a new session, with a pseudo-terminal as
// its controlling terminal when `withTerminal`, and returns what reached that
// terminal plus the child's exit code.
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
    // Holding the slave open keeps what the child wrote readable after it exits.
    int held = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (held < 0) {
        close(master);
        return result;
    }
    struct termios mode {};
    tcgetattr(held, &mode);
    mode.c_oflag &= ~tcflag_t(OPOST); // keep line feeds as they are
    tcsetattr(held, TCSANOW, &mode);

    const pid_t pid = fork();
    if (pid == 0) {
        close(held);
        close(master);
        setsid(); // no controlling terminal from here on
        if (withTerminal) {
            int slave = open(slaveName.c_str(), O_RDWR); // becomes the controlling terminal
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
                _exit(90);
            }
            close(slave);
        }
        _exit(body());
    }

    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[256];
    ssize_t n;
    while ((n = read(master, buffer, sizeof(buffer))) > 0) {
        result.terminalOutput.append(buffer, size_t(n));
    }
    close(held);
    close(master);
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
