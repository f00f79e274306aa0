/*
 * Starts a Python fake module as "python3 -m module" with its stdin and stdout on pipes, and talks
 * to it in newline-ended lines with bounded waits. startFakeModule returns the pid and the
 * parent's ends of both pipes. endFakeModule closes the input so the module sees end of file, then
 * reaps it or kills it. PythonPeer owns one such process and buffers its output so readLine yields
 * one JSON object per line.
 */
#include "pythonpeer.h"

#include <QJsonDocument>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace {

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}   // namespace

FakeModuleProcess startFakeModule(const std::string& module, const std::vector<std::string>& arguments,
                                  const std::string& what)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", module};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers point into the strings of argv, which must stay alive until posix_spawn has
    // run.
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    // The fakes directory replaces any inherited PYTHONPATH; the loop keeps every other entry of
    // the environment.
    std::vector<std::string> environment = {std::string("PYTHONPATH=") + KIVO_FAKES_DIR, "PYTHONDONTWRITEBYTECODE=1"};
    for (char** entry = environ; *entry != nullptr; entry++) {
        if (strncmp(*entry, "PYTHONPATH=", 11) != 0) {
            environment.push_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipes for " + what);
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("no pipes for " + what);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child descriptors 0 and 1 without the close-on-exec flag, while the original
    // pipe ends still close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    FakeModuleProcess process;
    pid_t pid = -1;
    int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that the child's exit gives end of file on out[0] and
    // closing in[1] gives the child end of file.
    close(in[0]);
    close(out[1]);
    if (err != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start " + what);
    }
    process.pid = pid;
    process.input = in[1];
    process.output = out[0];
    return process;
}

void endFakeModule(FakeModuleProcess& process, int waitMs)
{
    if (process.pid <= 0) {
        return;
    }
    close(process.input);
    process.input = -1;
    int64_t deadline = nowMs() + waitMs;
    // Polls every 10 ms without blocking; after the deadline the process is killed and then reaped
    // with a blocking wait. The exit status is not kept.
    while (waitpid(process.pid, nullptr, WNOHANG) == 0) {
        if (nowMs() > deadline) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    process.pid = -1;
}

void writeFakeModuleLine(const FakeModuleProcess& process, const std::string& line)
{
    std::string text = line + "\n";
    ssize_t written = write(process.input, text.data(), text.size());
    (void)written;
}

// Reads one byte at a time so that nothing past the newline is taken from the descriptor. Throws
// on timeout or end of file; the returned line has no newline.
std::string readFakeModuleLine(int fd, int timeoutMs, const std::string& what)
{
    std::string line;
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int left = int(deadline - nowMs());
        if (left <= 0) {
            throw std::runtime_error(what + " did not answer in time");
        }
        pollfd item = {fd, POLLIN, 0};
        // A timeout or interrupted poll loops back, where the recomputed time left decides whether
        // to throw.
        if (poll(&item, 1, left) <= 0) {
            continue;
        }
        char c;
        if (read(fd, &c, 1) <= 0) {
            throw std::runtime_error(what + " ended");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

PythonPeer::PythonPeer(const std::string& module, const std::vector<std::string>& arguments)
    : m_process(startFakeModule(module, arguments, "python3 -m " + module))
{
}

PythonPeer::~PythonPeer()
{
    // Bounded: a peer that does not end on its own is killed.
    endFakeModule(m_process, 5000);
    close(m_process.output);
}

QJsonObject PythonPeer::readLine(int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // A line already buffered is returned without touching the pipe; bytes after it stay for
        // the next call.
        size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            // Text that is not a JSON object parses to an empty object, which readUntil takes as
            // the end.
            return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        }
        int left = int(deadline - nowMs());
        if (left <= 0) {
            // Unlike readFakeModuleLine, timeout and end of file give an empty object instead of
            // throwing.
            return {};
        }
        pollfd item = {m_process.output, POLLIN, 0};
        if (poll(&item, 1, left) <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t n = read(m_process.output, chunk, sizeof(chunk));
        if (n <= 0) {
            return {};
        }
        m_buffer.append(chunk, (size_t)n);
    }
}

std::vector<QJsonObject> PythonPeer::readUntil(const char* key, int timeoutMs)
{
    std::vector<QJsonObject> lines;
    for (;;) {
        // Each line gets the full timeout again, so the whole call can take longer than timeoutMs.
        QJsonObject line = readLine(timeoutMs);
        if (line.isEmpty()) {
            return lines;
        }
        lines.push_back(line);
        if (line.contains(key)) {
            return lines;
        }
    }
}

void PythonPeer::writeLine(const std::string& line)
{
    writeFakeModuleLine(m_process, line);
}
