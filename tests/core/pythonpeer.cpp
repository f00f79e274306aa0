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

PythonPeer::PythonPeer(const std::string& module, const std::vector<std::string>& arguments)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", module};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int err = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    if (err != 0) {
        close(m_stdin);
        close(m_stdout);
        throw std::runtime_error("cannot start python3");
    }
}

PythonPeer::~PythonPeer()
{
    close(m_stdin);
    // Bounded: a peer that does not end on its own is killed.
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            close(m_stdout);
            return;
        }
        usleep(10000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    close(m_stdout);
}

QJsonObject PythonPeer::readLine(int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        }
        int left = int(deadline - nowMs());
        if (left <= 0) {
            return {};
        }
        pollfd item = {m_stdout, POLLIN, 0};
        if (poll(&item, 1, left) <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t n = read(m_stdout, chunk, sizeof(chunk));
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
    std::string text = line + "\n";
    ssize_t written = write(m_stdin, text.data(), text.size());
    (void)written;
}
