/*
 * Runs the fake control host as a child process and turns its output into records. A reader thread
 * splits the child's output into lines, parses each line as a JSON object, appends it to m_records
 * under m_mutex and signals m_changed. Commands go the other way as compact JSON lines written to
 * the child's input, and command then waits for one more "done" event. The constructor waits for a
 * record carrying the port before it returns, and every query filters copies of the records by
 * their "event" field. stop ends the child and joins the reader, which leaves its loop once a read
 * returns zero or an error.
 */
#include "fakecontrolhost.h"

#include <QByteArray>
#include <QJsonDocument>

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;

std::vector<uint8_t> fromHex(const QString& text)
{
    // QByteArray::fromHex skips characters that are not hex digits, and an absent payload gives an
    // empty vector.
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
    // JSON numbers arrive as doubles and are converted here; a record without a sequence gives -1.
    message.sequence = record.contains("sequence") ? (long long)record.value("sequence").toDouble() : -1;
    return message;
}

}

FakeControlHost::FakeControlHost(const std::vector<std::string>& options)
{
    m_process = startFakeModule("gamestream_host.control", options, "the fake control host");
    m_reader = std::thread([this] { readLoop(); });

    // m_port is written inside the predicate while the lock is held. The predicate also holds once
    // the reader has ended, so a child that exits early fails at once instead of after
    // kStartLimitMs.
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
    // m_port is still 0 when the child ended without reporting a port, and that case fails here
    // along with the timeout.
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
    endFakeModule(m_process, kStopLimitMs);
    // The reader is joined before the descriptor it reads from is closed. After the first join
    // joinable is false, so the destructor's stop does not close it a second time.
    if (m_reader.joinable()) {
        m_reader.join();
        close(m_process.output);
    }
}

void FakeControlHost::readLoop()
{
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_process.output, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Bytes after the last newline stay in line for the next read. A line that is not a JSON
        // object yields an empty object, which matches no event.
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
    // A short write counts as a failure; nothing is retried.
    return write(m_process.input, line.constData(), line.size()) == line.size();
}

bool FakeControlHost::command(const QJsonObject& command, int timeoutMs)
{
    // The "done" events are counted before posting, so a "done" already recorded for an earlier
    // command is not taken for this one.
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
        // Each round waits at most 20 ms, so a predicate that becomes true without a notify is
        // still seen soon after. The deadline is checked only between rounds, so a call can run
        // past timeoutMs by up to one round plus the predicate's time.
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
