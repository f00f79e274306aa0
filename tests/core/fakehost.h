#pragma once

// The fake GameStream host (tests/fakes/gamestream_host) in a child process,
// listening on ephemeral ports of a loopback address, with its request log.

#include "pythonpeer.h"

#include <QJsonObject>

#include <string>
#include <vector>

class FakeGameStreamHost {
public:
    // Starts the host with these extra options and waits (bounded) until it
    // listens. Throws std::runtime_error when it does not start.
    explicit FakeGameStreamHost(const std::vector<std::string>& options);
    ~FakeGameStreamHost();

    FakeGameStreamHost(const FakeGameStreamHost&) = delete;
    FakeGameStreamHost& operator=(const FakeGameStreamHost&) = delete;

    int rtspPort() const { return m_rtspPort; }
    // The session URL a launch would return: "rtsp://" or "rtspenc://".
    const std::string& rtspUrl() const { return m_rtspUrl; }

    // Logged RTSP requests, in arrival order.
    std::vector<QJsonObject> rtspRequests() const;
    // Waits (bounded) until at least `count` RTSP requests are logged.
    bool waitForRtspRequests(size_t count, int timeoutMs) const;
    // Logged events of the RTSP side named `event` ("connect", "disconnect",
    // "datagram-ignored" of the reliable-UDP port), in order.
    std::vector<QJsonObject> rtspEvents(const std::string& event) const;
    // Waits (bounded) until at least `count` such events are logged.
    bool waitForRtspEvents(const std::string& event, size_t count, int timeoutMs) const;

private:
    void stop();
    std::vector<QJsonObject> rtspLog() const;

    std::string m_dir;
    FakeModuleProcess m_process;
    int m_rtspPort = 0;
    std::string m_rtspUrl;
};
