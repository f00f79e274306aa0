#pragma once

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>

class SshTunnelThread;

// A TCP echo server on 127.0.0.1 (an ephemeral port) with a thread of its
// own: stands in for the local USB/IP server behind the tunnel.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    int port() const { return m_port; }

private:
    void serve();

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Records the tunnel's signals, in order, on the test's thread:
// "established:<port>", "error:<text>", "closed".
class TunnelEvents {
public:
    explicit TunnelEvents(SshTunnelThread& tunnel);
    QStringList events;
    // Runs the event loop until an event starts with `prefix` (bounded).
    bool waitFor(const QString& prefix, int timeoutMs = 20000);
    int establishedPort() const;
};

// Runs the event loop until `condition` holds or `timeoutMs` pass.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

// Connects to 127.0.0.1:port, writes `data` while reading as much back,
// and returns what came back (short when the connection ended or 30 s passed).
QByteArray echoThrough(int port, const QByteArray& data);
