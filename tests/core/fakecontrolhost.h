#pragma once

// The fake host's control stream (tests/fakes/gamestream_host/control.py) in
// a child process: what the client sent, and commands that make the host send.

#include "pythonpeer.h"

#include <QJsonObject>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ControlMessage {
    int type = 0;
    std::vector<uint8_t> payload;
    int channel = 0;
    int flags = 0;
    long long sequence = -1;   // encrypted streams only
};

class FakeControlHost {
public:
    // Starts the host with these options (see control.py) and waits
    // (bounded) for its port. Throws std::runtime_error when it does not start.
    explicit FakeControlHost(const std::vector<std::string>& options);
    ~FakeControlHost();

    FakeControlHost(const FakeControlHost&) = delete;
    FakeControlHost& operator=(const FakeControlHost&) = delete;

    int port() const { return m_port; }

    // Sends one command line and waits (bounded) until the host carried it
    // out. False when it did not in time.
    bool command(const QJsonObject& command, int timeoutMs = 5000);
    // Sends one command line without waiting for it.
    bool post(const QJsonObject& command);
    // A host message of `type` with `payload` on `channel`.
    bool sendMessage(int type, const std::vector<uint8_t>& payload, int channel = 0);

    std::vector<ControlMessage> messages() const;
    std::vector<ControlMessage> messagesOfType(int type) const;
    // Events named `name` ("connect", "disconnect", "undecryptable", ...).
    std::vector<QJsonObject> events(const std::string& name) const;
    // Waits (bounded) until `done` holds for what was recorded.
    bool waitFor(const std::function<bool()>& done, int timeoutMs) const;
    bool waitForMessages(int type, size_t count, int timeoutMs) const;
    bool waitForEvents(const std::string& name, size_t count, int timeoutMs) const;

private:
    void readLoop();
    void stop();

    FakeModuleProcess m_process;
    int m_port = 0;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<QJsonObject> m_records;
    bool m_ended = false;
};
