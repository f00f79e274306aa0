#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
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

// A TCP server on 127.0.0.1 that writes without end to whoever connects,
// until it is destroyed: a local side that always has more to send.
class FloodServer {
public:
    FloodServer();
    ~FloodServer();
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The scripted SSH server of tests/fakes/ssh_peer (Debian's asyncssh) in a
// child process; password "pw".
class ScriptedSshServer {
public:
    explicit ScriptedSshServer(const QString& mode);
    ~ScriptedSshServer();
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

// Records the tunnel's signals, in order, on the test's thread:
// "established:<port>", "error:<text>", "closed".
class TunnelEvents {
public:
    explicit TunnelEvents(SshTunnelThread& tunnel);
    // Receives the queued signals; signals still queued when this goes are
    // dropped with it.
    QObject context;
    QStringList events;
    // Runs the event loop until an event starts with `prefix` (bounded).
    bool waitFor(const QString& prefix, int timeoutMs = 20000);
    int establishedPort() const;
};

// Runs the event loop until `condition` holds or `timeoutMs` pass.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

// Connects to 127.0.0.1:port (::1 with `overIpv6`), writes `data` while
// reading as much back, and returns what came back (short when the
// connection ended or 30 s passed).
QByteArray echoThrough(int port, const QByteArray& data, bool overIpv6 = false);
