#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <atomic>

#include <libssh/libssh.h>

class QTcpSocket;

// One connection that the SSH server forwarded back to us: the accepted
// channel paired with a TCP connection to the local USB/IP server. Used only
// by the tunnel thread, which pumps it in both directions every pass.
class ForwardingConnection {
public:
    // Takes ownership of `channel` and connects to host:port (bounded by 5 s).
    // A failed connect leaves the connection inactive with its channel freed.
    ForwardingConnection(ssh_channel channel, const QString& host, int port);
    ~ForwardingConnection();

    ForwardingConnection(const ForwardingConnection&) = delete;
    ForwardingConnection& operator=(const ForwardingConnection&) = delete;

    bool isActive() const { return m_active; }
    // Channel still there and open, socket still connected.
    bool isHealthy() const;
    void close();
    // Local server to host. Data the channel cannot take now (its window is
    // full) stays queued for the next pass instead of blocking the thread.
    bool pumpLocalToSsh();
    // Host to local server.
    bool pumpSshToLocal();
    bool writeToLocal(const char* data, qint64 length);

private:
    void releaseChannel();
    // Writes m_toSsh to the channel within a short budget; false on a
    // channel error. What is left stays in m_toSsh.
    bool flushToSsh();

    ssh_channel m_channel;
    QString m_localHost;
    int m_localPort;
    QTcpSocket* m_socket;
    bool m_active = true;
    QByteArray m_toSsh;
    bool m_windowFull = false; // logged once per stall
};

// The SSH session to the remote PC with its reverse port forward. run() logs
// in, checks the server's host key before the password is sent, asks for a
// remote forward of port 3240 on the server's loopback address (else of a
// port the server picks) and then bridges every forwarded connection to the
// local USB/IP server at 127.0.0.1:localPort, polling every 8 ms.
//
// run() emits tunnelError when the set-up fails, else tunnelEstablished and
// later tunnelClosed; a stop before the tunnel is up ends it with
// tunnelClosed alone.
//
// Threads: everything of the session, its channels and the local sockets
// lives on the tunnel thread. The owner only starts the thread, clears
// `running` through stop() and waits for it. The session is non-blocking, so
// every step of the set-up and every pass of the loop sees a stop request
// within one 8 ms slice. The signals reach the owner as queued calls.
class SshTunnelThread : public QThread {
    Q_OBJECT

public:
    static constexpr int kPreferredPort = 3240;
    static constexpr int kPassMs = 8;

    // `expectedHostKeySha256` is the SHA-256 of the server's public key blob
    // that the server must present; empty accepts any key (first use), which
    // serverHostKeySha256() then reports.
    SshTunnelThread(const QString& host, int port, const QString& user, const QString& password, int localPort,
                    const QByteArray& expectedHostKeySha256, QObject* parent = nullptr);
    ~SshTunnelThread() override;

    bool isTunnelRunning() const { return running.load(); }
    // Ends the loop (or the set-up) within one pass; any thread.
    void stop()
    {
        stopRequested.store(true);
        running.store(false);
    }
    int serverBoundPort() const { return boundPort.load(); }
    // The key the server presented; valid on the owner's thread once
    // tunnelEstablished has arrived.
    QByteArray serverHostKeySha256() const;

signals:
    void tunnelEstablished(int boundPort);
    void tunnelError(const QString& error);
    void tunnelClosed();

protected:
    void run() override;

private:
    enum class Step { Done, Failed, Stopped };

    Step connectSession();
    Step verifyHostKey();
    Step authenticate();
    Step setupReverseForward();
    // One `ssh_channel_listen_forward` request driven to its answer.
    int listenForward(int port, int* bound);
    void pollLoop();
    void serviceConnections();
    void cleanup();
    // Waits up to one pass for the session's socket to become readable.
    void waitOnePass();
    bool setupTimedOut(qint64 startedMs) const;
    bool keepGoing() const { return running.load() && !stopRequested.load(); }

    QString host;
    int port;
    QString user;
    QString password;
    int localPort;
    std::atomic<bool> running {false};
    std::atomic<int> boundPort {0};
    std::atomic<bool> stopRequested {false};
    ssh_session session = nullptr;
    QList<ForwardingConnection*> connections;
    QByteArray expectedHostKey;
    QByteArray presentedHostKey;
};
