#include "fakecontrolhost.h"

#include <QByteArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace {

constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;

std::vector<uint8_t> fromHex(const QString& text)
{
    QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

ControlMessage toMessage(const QJsonObject& record)
{
    ControlMessage message;
    message.type = record.value("type").toInt();
    message.payload = fromHex(record.value("payload").toString());
    message.channel = record.value("channel").toInt();
    message.flags = record.value("flags").toInt();
    message.sequence = record.contains("sequence") ? (long long)record.value("sequence").toDouble() : -1;
    return message;
}

}

FakeControlHost::FakeControlHost(const std::vector<std::string>& options)
{
    std::vector<std::string> arguments = {"/usr/bin/python3", "-m", "gamestream_host.control"};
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
        throw std::runtime_error("no pipes for the fake control host");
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
        throw std::runtime_error("cannot start the fake control host");
    }
    m_pid = pid;
    m_reader = std::thread([this] { readLoop(); });

    bool ready = waitFor(
        [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const QJsonObject& record : m_records) {
                if (record.contains("port")) {
                    m_port = record.value("port").toInt();
                    return true;
                }
            }
            return m_ended;
        },
        kStartLimitMs);
    if (!ready || m_port == 0) {
        stop();
        throw std::runtime_error("the fake control host did not report its port");
    }
}

FakeControlHost::~FakeControlHost()
{
    stop();
}

void FakeControlHost::stop()
{
    if (m_pid > 0) {
        // Closing its standard input ends the host.
        close(m_stdin);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
        close(m_stdout);
    }
}

void FakeControlHost::readLoop()
{
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_stdout, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            m_records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
            line.clear();
        }
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

bool FakeControlHost::post(const QJsonObject& command)
{
    QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n";
    return write(m_stdin, line.constData(), line.size()) == line.size();
}

bool FakeControlHost::command(const QJsonObject& command, int timeoutMs)
{
    size_t before = events("done").size();
    return post(command) && waitForEvents("done", before + 1, timeoutMs);
}

bool FakeControlHost::sendMessage(int type, const std::vector<uint8_t>& payload, int channel)
{
    QByteArray bytes((const char*)payload.data(), (int)payload.size());
    return command({{"op", "send"},
                    {"type", type},
                    {"payload", QString::fromLatin1(bytes.toHex())},
                    {"channel", channel}});
}

std::vector<ControlMessage> FakeControlHost::messages() const
{
    std::vector<ControlMessage> result;
    for (const QJsonObject& record : events("message")) {
        result.push_back(toMessage(record));
    }
    return result;
}

std::vector<ControlMessage> FakeControlHost::messagesOfType(int type) const
{
    std::vector<ControlMessage> result;
    for (const ControlMessage& message : messages()) {
        if (message.type == type) {
            result.push_back(message);
        }
    }
    return result;
}

std::vector<QJsonObject> FakeControlHost::events(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QJsonObject> result;
    for (const QJsonObject& record : m_records) {
        if (record.value("event").toString().toStdString() == name) {
            result.push_back(record);
        }
    }
    return result;
}

bool FakeControlHost::waitFor(const std::function<bool()>& done, int timeoutMs) const
{
    // `done` reads through the locking accessors, so it runs unlocked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

bool FakeControlHost::waitForMessages(int type, size_t count, int timeoutMs) const
{
    return waitFor([&] { return messagesOfType(type).size() >= count; }, timeoutMs);
}

bool FakeControlHost::waitForEvents(const std::string& name, size_t count, int timeoutMs) const
{
    return waitFor([&] { return events(name).size() >= count; }, timeoutMs);
}
