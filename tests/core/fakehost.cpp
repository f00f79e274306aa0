#include "fakehost.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One line from the descriptor within the time limit, without its line end.
std::string readLine(int fd, int timeoutMs)
{
    std::string line;
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int left = int(deadline - nowMs());
        if (left <= 0) {
            throw std::runtime_error("the fake host did not report ready in time");
        }
        pollfd item = {fd, POLLIN, 0};
        if (poll(&item, 1, left) <= 0) {
            continue;
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            throw std::runtime_error("the fake host ended before it was ready");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

}

FakeGameStreamHost::FakeGameStreamHost(const std::vector<std::string>& options)
{
    char dirTemplate[] = "/tmp/kivo-fakehost-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        throw std::runtime_error("no temporary directory for the fake host");
    }
    m_dir = dirTemplate;

    std::vector<std::string> arguments = {"/usr/bin/python3", "-m", "gamestream_host", "--log",
                                          m_dir + "/requests.jsonl"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment = {std::string("PYTHONPATH=") + KIVO_FAKES_DIR,
                                            "PYTHONDONTWRITEBYTECODE=1"};
    for (char** entry = environ; *entry != nullptr; entry++) {
        if (strncmp(*entry, "PYTHONPATH=", 11) != 0) {
            environment.push_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipes for the fake host");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    m_stdin = toChild[1];
    m_stdout = fromChild[0];
    if (spawned != 0) {
        close(m_stdin);
        close(m_stdout);
        throw std::runtime_error("cannot start the fake host");
    }
    m_pid = pid;

    try {
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(readLine(m_stdout, kStartLimitMs))).object();
        m_rtspPort = ready.value("rtsp_port").toInt();
        m_rtspUrl = ready.value("rtsp_url").toString().toStdString();
        if (m_rtspPort == 0 || m_rtspUrl.empty()) {
            throw std::runtime_error("the fake host's ready line is incomplete");
        }
    } catch (...) {
        stop();
        throw;
    }
}

FakeGameStreamHost::~FakeGameStreamHost()
{
    stop();
}

void FakeGameStreamHost::stop()
{
    if (m_pid > 0) {
        // Closing its standard input ends the host.
        close(m_stdin);
        int64_t deadline = nowMs() + kStopLimitMs;
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (nowMs() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(m_stdout);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        m_dir.clear();
    }
}

std::vector<QJsonObject> FakeGameStreamHost::rtspLog() const
{
    std::vector<QJsonObject> entries;
    QFile file(QString::fromStdString(m_dir + "/requests.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty()) {
            continue;
        }
        QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value("scheme").toString() == "rtsp") {
            entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<QJsonObject> FakeGameStreamHost::rtspRequests() const
{
    std::vector<QJsonObject> requests;
    for (const QJsonObject& entry : rtspLog()) {
        if (entry.contains("command")) {
            requests.push_back(entry);
        }
    }
    return requests;
}

std::vector<QJsonObject> FakeGameStreamHost::rtspEvents(const std::string& event) const
{
    std::vector<QJsonObject> events;
    for (const QJsonObject& entry : rtspLog()) {
        if (entry.value("event").toString().toStdString() == event) {
            events.push_back(entry);
        }
    }
    return events;
}

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}

bool FakeGameStreamHost::waitForRtspRequests(size_t count, int timeoutMs) const
{
    return waitUntil([&] { return rtspRequests().size() >= count; }, timeoutMs);
}

bool FakeGameStreamHost::waitForRtspEvents(const std::string& event, size_t count, int timeoutMs) const
{
    return waitUntil([&] { return rtspEvents(event).size() >= count; }, timeoutMs);
}
