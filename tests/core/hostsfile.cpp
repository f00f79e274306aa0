/*
 * Writes the given lines to a temporary file, forks a child that enters a private mount namespace
 * and binds that file over /etc/hosts, runs the check there and sends its text back through a
 * pipe. The parent reads until the pipe closes or 60 s pass, then reaps the child and removes the
 * file.
 */
#include "hostsfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// Gives up quietly on a failed or zero-length write, so the text can arrive cut short.
static void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}

std::string runWithHostsFile(const std::string& hostsLines, const std::function<std::string()>& check)
{
    char path[] = "/tmp/kivo-hosts-XXXXXX";
    int file = mkstemp(path);
    if (file < 0) {
        return "skip: no temporary file";
    }
    writeAll(file, hostsLines);
    close(file);

    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        unlink(path);
        return "skip: no pipe";
    }
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::string result;
        // Making "/" recursively private before the bind keeps the bind mount inside the child's
        // namespace instead of spreading to the parent's.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            result = "skip: no private mount namespace here";
        } else {
            result = check();
        }
        writeAll(channel[1], result);
        // _exit skips the atexit handlers and destructors the child inherited from the parent
        // through fork.
        _exit(0);
    }
    // The parent must drop its write end, or read would never see end of file when the child
    // exits.
    close(channel[1]);

    // Bounded wait for the child's answer: it ends with the child's end of
    // the pipe.
    std::string result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable = {channel[0], POLLIN, 0};
        // On timeout any partial answer is replaced by the timeout text.
        if (left.count() <= 0 || poll(&readable, 1, (int)left.count()) == 0) {
            kill(child, SIGKILL);
            result = "child did not finish in time";
            break;
        }
        ssize_t n = read(channel[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        result.append(buffer, (size_t)n);
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(path);
    // An empty text means success, so it is only overridden when the child did not exit with
    // status 0.
    if (result.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        result = "child ended abnormally";
    }
    return result;
}
