#include "platform/childprocess.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

void closeIfOpen(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Whether the child `pid` has ended (it is not reaped) by `deadline`.
bool endsWithin(pid_t pid, const QDeadlineTimer& deadline)
{
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        for (;;) {
            pollfd ended{fd, POLLIN, 0};
            const int ready = poll(&ended, 1, int(deadline.remainingTime()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            closeIfOpen(fd);
            return ready > 0;
        }
    }
    // Without process descriptors (kernels before 5.3): look every 10 ms.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        usleep(10000);
    }
}

}

ProgramRun runProgram(const QString& program, const QStringList& arguments, int timeoutMs)
{
    ProgramRun run;
    const std::string path = program.toStdString();
    std::vector<std::string> words {path};
    for (const QString& argument : arguments) {
        words.push_back(argument.toStdString());
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) {
            closeIfOpen(*fd);
        }
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    closeIfOpen(out[1]);
    closeIfOpen(err[1]);
    if (spawned != 0) {
        closeIfOpen(out[0]);
        closeIfOpen(err[0]);
        return run;
    }

    const QDeadlineTimer deadline(timeoutMs);
    bool timedOut = false;
    while (out[0] >= 0 || err[0] >= 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        const int ready = poll(fds, 2, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? run.standardOutput : run.standardError).append(buffer, n);
            } else if (n == 0 || errno != EINTR) {
                closeIfOpen(i == 0 ? out[0] : err[0]);
            }
        }
    }
    closeIfOpen(out[0]);
    closeIfOpen(err[0]);
    // A child may close both pipes and run on: it gets what is left of the
    // time to end, then it is killed like one that did not finish writing.
    if (!timedOut && !endsWithin(child, deadline)) {
        timedOut = true;
    }
    if (timedOut) {
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status)) {
        run.finished = true;
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

void endWithThisProcess(QProcess& child)
{
    const pid_t parent = getpid();
    // Runs in the child between fork and exec, so only async-signal-safe
    // calls. The signal is sent when the thread that forked ends; the check
    // catches a parent gone before the request took effect.
    child.setChildProcessModifier([parent] {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
            _exit(127);
        }
    });
}

}
