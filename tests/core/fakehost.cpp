/*
 * Runs the fake GameStream host as a child process that logs the requests it receives to a
 * JSON-lines file in its own temporary directory. The constructor creates that directory, starts
 * the child with the log path ahead of the caller's options, and reads the child's first output
 * line as a JSON object carrying the RTSP port and URL. The RTSP queries re-read and filter the
 * whole file on each call. The wait functions poll those queries every 10 ms until a count is
 * reached or time runs out. stop ends the child and removes the directory.
 */
#include "fakehost.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Uses monotonic milliseconds so deadlines do not move with the wall clock: 5 s and 250000000
    // ns give 5250.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}

FakeGameStreamHost::FakeGameStreamHost(const std::vector<std::string>& options)
{
    // mkdtemp fills in the six X's in place, so the array must be writable; its filled-in name is
    // what m_dir keeps.
    char dirTemplate[] = "/tmp/kivo-fakehost-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        throw std::runtime_error("no temporary directory for the fake host");
    }
    m_dir = dirTemplate;

    std::vector<std::string> arguments = {"--log", m_dir + "/requests.jsonl"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    try {
        m_process = startFakeModule("gamestream_host", arguments, "the fake host");
        const std::string line = readFakeModuleLine(m_process.output, kStartLimitMs, "the fake host");
        const QJsonObject ready = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        m_rtspPort = ready.value("rtsp_port").toInt();
        m_rtspUrl = ready.value("rtsp_url").toString().toStdString();
        // A ready line that is not a JSON object parses to an empty object, which gives port 0 and
        // an empty URL, so it is rejected here.
        if (m_rtspPort == 0 || m_rtspUrl.empty()) {
            throw std::runtime_error("the fake host's ready line is incomplete");
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so stop is called here to end
        // the child and remove the directory before rethrowing.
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
    // Only a child with a positive pid is ended and has its output closed.
    if (m_process.pid > 0) {
        endFakeModule(m_process, kStopLimitMs);
        close(m_process.output);
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        // m_dir is cleared so a later stop does not try to remove the directory again.
        m_dir.clear();
    }
}

std::vector<QJsonObject> FakeGameStreamHost::rtspLog() const
{
    std::vector<QJsonObject> entries;
    QFile file(QString::fromStdString(m_dir + "/requests.jsonl"));
    // A log that does not exist yet reads as no entries, so the wait functions keep polling.
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    while (!file.atEnd()) {
        // Blank lines are skipped, and only entries whose scheme is rtsp are kept, in file order.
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
        // Entries with a command field count as requests, while rtspEvents matches on the event
        // field instead, so one entry can count as both.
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
        // Sleeps 10 ms between checks, and each check re-reads the whole log file.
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
