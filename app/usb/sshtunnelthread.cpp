/*
 * Runs an SSH client in its own thread that logs in with a password, asks the server to listen on
 * its loopback address, and relays each connection the server forwards back to a local TCP port.
 * run drives the stages in order (connect, host key check, authentication, reverse forward); each
 * returns Done, Stopped or Failed, so a stop ends with tunnelClosed and a failure ends with
 * tunnelError. Once the forward is set up, pollLoop accepts forwarded channels, wraps each one in
 * a ForwardingConnection and pumps data both ways until the session drops or a stop is asked for.
 * The session is non-blocking, so the set-up loops and pollLoop wait in waitOnePass between
 * retries.
 */
#include "usb/sshtunnelthread.h"

#include "platform/socketoptions.h"
#include "shell/qthandover.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtDebug>

#include <poll.h>

namespace {

// Each set-up stage (connect, authentication, forward) gives up after this many seconds. The same
// value is also passed as the libssh connect timeout.
constexpr int kSetupTimeoutSeconds = 10;
constexpr int kLocalConnectTimeoutMs = 5000;
constexpr int kLocalDisconnectWaitMs = 200;
// Size of one read from either side of a connection.
constexpr int kChunkBytes = 8192;
constexpr int kKeepAliveSeconds = 10;
// Bounds how long ssh_disconnect may block while sending during cleanup.
constexpr int kDisconnectSendTimeoutMs = 1500;
// The destructor waits this long for run to end before terminating the thread.
constexpr int kOwnerWaitMs = 5000;
constexpr int kTerminateWaitMs = 1000;
// How long one pass may keep retrying a channel whose window is full before
// the data waits for the next pass.
constexpr int kWindowRetryBudgetUs = 2000;
// With a 2000 µs budget and 50 µs steps, a full window is retried up to about 40 times per pass.
constexpr int kWindowRetryStepUs = 50;
// The server's loopback address: the forward must not be reachable from the
// remote PC's network.
constexpr char kForwardBindAddress[] = "localhost";

// Falls back to a fixed text when there is no session or libssh reports an empty message.
QString sessionError(ssh_session session)
{
    const char* text = session ? ssh_get_error(session) : nullptr;
    return text && *text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

}

// Connects the local socket synchronously, blocking for up to 5 s. On failure the object is marked
// inactive and the channel is released at once, so the caller must check isActive and discard the
// object.
ForwardingConnection::ForwardingConnection(ssh_channel channel, const QString& host, int port)
    : m_channel(channel), m_localHost(host), m_localPort(port), m_socket(new QTcpSocket)
{
    m_socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (m_socket->waitForConnected(kLocalConnectTimeoutMs)) {
        qDebug() << "ForwardingConnection: Connected to local server" << host << ":" << port;
        return;
    }
    qWarning() << "ForwardingConnection: Failed to connect to local server at" << host << ":" << port
               << "error:" << m_socket->errorString();
    m_active = false;
    releaseChannel();
}

// releaseChannel is repeated after close, because close does nothing once m_active is false. With
// a null channel it returns at once.
ForwardingConnection::~ForwardingConnection()
{
    close();
    releaseChannel();
    delete m_socket;
}

// EOF is sent only while the channel is open and not already at EOF. The channel is freed in every
// case, and m_channel is nulled so later calls do nothing.
void ForwardingConnection::releaseChannel()
{
    if (!m_channel) {
        return;
    }
    if (ssh_channel_is_open(m_channel)) {
        if (!ssh_channel_is_eof(m_channel)) {
            ssh_channel_send_eof(m_channel);
        }
        ssh_channel_close(m_channel);
    }
    ssh_channel_free(m_channel);
    m_channel = nullptr;
}

// A connection is healthy only while its channel is still open and its local socket is still
// connected. serviceConnections closes any connection that fails this check.
bool ForwardingConnection::isHealthy() const
{
    return m_channel && ssh_channel_is_open(m_channel) && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ForwardingConnection::close()
{
    if (!m_active) {
        return;
    }
    m_active = false;
    // disconnectFromHost can complete at once. The wait, bounded by 200 ms, runs only if the
    // socket is still not unconnected afterwards.
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState) {
            m_socket->waitForDisconnected(kLocalDisconnectWaitMs);
        }
    }
    releaseChannel();
}

// Writes as much of m_toSsh as the channel accepts and removes what was written. Returns false
// only on a write error. A true result with bytes left means the window stayed full past
// kWindowRetryBudgetUs.
bool ForwardingConnection::flushToSsh()
{
    QElapsedTimer budget;
    budget.start();
    while (!m_toSsh.isEmpty()) {
        const int written = ssh_channel_write(m_channel, m_toSsh.constData(), uint32_t(m_toSsh.size()));
        if (written > 0) {
            m_toSsh.remove(0, written);
            // m_windowFull limits the window-full log to once per stall, and any progress re-arms
            // it.
            m_windowFull = false;
            continue;
        }
        if (written != 0 && written != SSH_AGAIN) {
            qWarning() << "ForwardingConnection: Failed to write to SSH channel, written:" << written;
            return false;
        }
        // The channel's window is full: retry briefly, then leave the rest
        // for the next pass so that the thread keeps serving the others.
        if (budget.nsecsElapsed() / 1000 >= kWindowRetryBudgetUs) {
            if (!m_windowFull) {
                m_windowFull = true;
                qDebug() << "ForwardingConnection: SSH channel window full," << m_toSsh.size()
                         << "bytes wait for the next pass";
            }
            break;
        }
        QThread::usleep(kWindowRetryStepUs);
    }
    return true;
}

// Bytes left from an earlier pass are flushed before any new read, so data keeps its order, and
// the local socket is read only once m_toSsh is empty.
bool ForwardingConnection::pumpLocalToSsh()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState || !m_channel) {
        return false;
    }
    if (!flushToSsh()) {
        return false;
    }
    if (!m_toSsh.isEmpty()) {
        return true; // the local side waits until the channel takes more
    }
    // No event loop runs in this thread, so waitForReadyRead(0) is what pulls newly arrived bytes
    // into the socket's buffer, without blocking.
    if (m_socket->bytesAvailable() == 0) {
        m_socket->waitForReadyRead(0);
    }
    for (;;) {
        const QByteArray chunk = m_socket->read(kChunkBytes);
        if (chunk.isEmpty()) {
            return true;
        }
        // m_toSsh is empty here, so each chunk replaces it. If the channel cannot take a chunk
        // whole, the rest stays in m_toSsh and ends the pass.
        m_toSsh = chunk;
        if (!flushToSsh()) {
            return false;
        }
        if (!m_toSsh.isEmpty()) {
            return true;
        }
    }
}

bool ForwardingConnection::pumpSshToLocal()
{
    if (!m_channel) {
        return false;
    }
    char buffer[kChunkBytes];
    int nbytes = 0;
    // Reads until the channel has nothing more to give, and each chunk is written to the socket in
    // full before the next read.
    while ((nbytes = ssh_channel_read_nonblocking(m_channel, buffer, sizeof buffer, 0)) > 0) {
        if (!writeToLocal(buffer, nbytes)) {
            qWarning() << "ForwardingConnection: Failed to write SSH data to local socket";
            return false;
        }
    }
    // Bytes queued on the socket by an earlier pass go out as far as they can.
    m_socket->flush();
    // A result of 0 or SSH_AGAIN means nothing more can be read for now. Any other negative value
    // closes the connection.
    if (nbytes == 0 || nbytes == SSH_AGAIN) {
        return true;
    }
    qWarning() << "ForwardingConnection: SSH channel error while reading - nbytes:" << nbytes
               << "isEof:" << ssh_channel_is_eof(m_channel) << "isClosed:" << ssh_channel_is_closed(m_channel)
               << "isOpen:" << ssh_channel_is_open(m_channel)
               << "ssh_error:" << sessionError(ssh_channel_get_session(m_channel));
    return false;
}

// Loops until write has taken every byte, treating a return of 0 or less as failure. flush then
// hands over what it can without waiting.
bool ForwardingConnection::writeToLocal(const char* data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const qint64 written = m_socket->write(data + done, length - done);
        if (written <= 0) {
            qWarning() << "ForwardingConnection: Local socket write failed:" << m_socket->errorString();
            return false;
        }
        done += written;
    }
    m_socket->flush();
    return true;
}

// expectedHostKeySha256 is the raw SHA-256 digest that verifyHostKey compares byte for byte. When
// it is empty, any key is accepted on first use.
SshTunnelThread::SshTunnelThread(const QString& host, int port, const QString& user, const QString& password,
                                 int localPort, const QByteArray& expectedHostKeySha256, QObject* parent)
    : QThread(parent), host(host), port(port), user(user), password(password), localPort(localPort),
      expectedHostKey(expectedHostKeySha256)
{
}

// Asks the loop to stop and waits up to 5 s. As a last resort it terminates the thread and waits 1
// s more, then calls qthandover::joinedThread.
SshTunnelThread::~SshTunnelThread()
{
    stop();
    requestInterruption();
    if (!wait(kOwnerWaitMs)) {
        qWarning() << "SSH tunnel thread did not finish in time, terminating";
        terminate();
        wait(kTerminateWaitMs);
    }
    qthandover::joinedThread(this);
}

// Empty until verifyHostKey has hashed the server's key. After that it holds the raw digest the
// server presented, even when that digest did not match.
QByteArray SshTunnelThread::serverHostKeySha256() const
{
    return presentedHostKey;
}

// Uses wall-clock milliseconds; e.g. it turns true once more than 10000 ms have passed since
// startedMs.
bool SshTunnelThread::setupTimedOut(qint64 startedMs) const
{
    return QDateTime::currentMSecsSinceEpoch() - startedMs > qint64(kSetupTimeoutSeconds) * 1000;
}

// Waits for input on the session socket for at most kPassMs, ignoring poll's result because
// callers retry either way. Without a socket it just sleeps, so no loop spins.
void SshTunnelThread::waitOnePass()
{
    const socket_t fd = session ? ssh_get_fd(session) : SSH_INVALID_SOCKET;
    if (fd == SSH_INVALID_SOCKET) {
        QThread::msleep(kPassMs);
        return;
    }
    pollfd entry {int(fd), POLLIN, 0};
    poll(&entry, 1, kPassMs);
}

SshTunnelThread::Step SshTunnelThread::connectSession()
{
    // The session is stored in the member at once, so cleanup frees it on every later failure
    // path.
    session = ssh_new();
    if (!session) {
        qWarning() << "Failed to create SSH session";
        return Step::Failed;
    }
    const QByteArray hostUtf8 = host.toUtf8();
    const QByteArray userUtf8 = user.toUtf8();
    const int portValue = port;
    const long timeout = kSetupTimeoutSeconds;
    const int verbosity = SSH_LOG_NOLOG;
    const int noDelay = 1;
    ssh_options_set(session, SSH_OPTIONS_HOST, hostUtf8.constData());
    ssh_options_set(session, SSH_OPTIONS_PORT, &portValue);
    ssh_options_set(session, SSH_OPTIONS_USER, userUtf8.constData());
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &noDelay);
    ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, "none");
    ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, "none");
    // No system or user configuration files: this session is ours alone.
    const bool processConfig = false;
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    // In non-blocking mode the libssh calls return SSH_AGAIN, so each stage loops through
    // waitOnePass and can notice a stop or its timeout.
    ssh_set_blocking(session, 0);

    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    int rc = SSH_AGAIN;
    while ((rc = ssh_connect(session)) == SSH_AGAIN) {
        if (!keepGoing()) {
            return Step::Stopped;
        }
        if (setupTimedOut(started)) {
            break;
        }
        waitOnePass();
    }
    // rc is still SSH_AGAIN here only after a timeout, which the message tells apart from a real
    // error.
    if (rc != SSH_OK) {
        qWarning() << "SSH connect error:"
                   << (rc == SSH_AGAIN ? QStringLiteral("Timeout connecting") : sessionError(session));
        return Step::Failed;
    }
    const socket_t fd = ssh_get_fd(session);
    // Keepalive is best effort: failing to enable it is not an error.
    if (fd != SSH_INVALID_SOCKET && SocketOptions::enableKeepAlive(std::intptr_t(fd), kKeepAliveSeconds)) {
        qDebug() << "TCP keepalive enabled on SSH socket (interval: 10s)";
    }
    qDebug() << "SSH connected to" << host << ":" << port;
    return Step::Done;
}

SshTunnelThread::Step SshTunnelThread::verifyHostKey()
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) {
        qWarning() << "SSH server presented no host key";
        return Step::Failed;
    }
    // The key is freed right after hashing. The digest is copied into presentedHostKey and then
    // freed with libssh's own call.
    unsigned char* hash = nullptr;
    size_t hashLength = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength);
    ssh_key_free(key);
    if (rc != SSH_OK || !hash) {
        qWarning() << "SSH host key could not be hashed";
        return Step::Failed;
    }
    presentedHostKey = QByteArray(reinterpret_cast<const char*>(hash), qsizetype(hashLength));
    ssh_clean_pubkey_hash(&hash);
    // Logged as SHA256: followed by unpadded base64, while the comparison uses the raw bytes.
    const QString fingerprint =
        QStringLiteral("SHA256:") + QString::fromLatin1(presentedHostKey.toBase64(QByteArray::OmitTrailingEquals));
    if (expectedHostKey.isEmpty()) {
        qDebug() << "SSH host key accepted on first use:" << fingerprint;
        return Step::Done;
    }
    if (presentedHostKey != expectedHostKey) {
        qWarning() << "SSH host key mismatch, refusing to log in; the server presented" << fingerprint;
        return Step::Failed;
    }
    qDebug() << "SSH host key verified:" << fingerprint;
    return Step::Done;
}

SshTunnelThread::Step SshTunnelThread::authenticate()
{
    const QByteArray passwordUtf8 = password.toUtf8();
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    int rc = SSH_AUTH_AGAIN;
    // A null user name makes libssh use the user set in connectSession.
    while ((rc = ssh_userauth_password(session, nullptr, passwordUtf8.constData())) == SSH_AUTH_AGAIN) {
        if (!keepGoing()) {
            return Step::Stopped;
        }
        if (setupTimedOut(started)) {
            break;
        }
        waitOnePass();
    }
    if (rc != SSH_AUTH_SUCCESS) {
        qWarning() << "SSH authentication failed:"
                   << (rc == SSH_AUTH_AGAIN ? QStringLiteral("Timeout") : sessionError(session));
        return Step::Failed;
    }
    qDebug() << "SSH authentication successful";
    return Step::Done;
}

// Returns SSH_AGAIN both when stopped and when timed out; callers tell the two apart with
// keepGoing.
int SshTunnelThread::listenForward(int requestedPort, int* bound)
{
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    int rc = SSH_AGAIN;
    while ((rc = ssh_channel_listen_forward(session, kForwardBindAddress, requestedPort, bound)) == SSH_AGAIN) {
        if (!keepGoing() || setupTimedOut(started)) {
            return SSH_AGAIN;
        }
        waitOnePass();
    }
    return rc;
}

// Tries kPreferredPort first, then port 0 so that the server picks one. A timeout on the first
// attempt also leads to the retry, while a stop during either attempt ends as Stopped.
SshTunnelThread::Step SshTunnelThread::setupReverseForward()
{
    qDebug() << "Setting up reverse port forwarding, trying default port 3240 first";
    int requested = kPreferredPort;
    int bound = 0;
    int rc = listenForward(requested, &bound);
    if (rc == SSH_AGAIN && !keepGoing()) {
        return Step::Stopped;
    }
    if (rc != SSH_OK) {
        qWarning() << "Port 3240 is busy, trying automatic port allocation (port 0)";
        requested = 0;
        bound = 0;
        rc = listenForward(requested, &bound);
        if (rc == SSH_AGAIN && !keepGoing()) {
            return Step::Stopped;
        }
    }
    if (rc != SSH_OK) {
        qWarning() << "Failed to set up reverse port forwarding:" << sessionError(session);
        qWarning() << "Server may not allow tcpip-forward. Check AllowTcpForwarding in sshd_config.";
        return Step::Failed;
    }
    // With port 0 the server reports its choice through bound. With a fixed port, bound may stay 0
    // and the requested port is kept; e.g. requested 3240 with bound 0 gives 3240.
    boundPort.store(bound >= 1 ? bound : requested);
    qDebug() << "SSH reverse port forwarding established. Server listening on port:" << boundPort.load();
    return Step::Done;
}

// The send timeout bounds how long ssh_disconnect can block on a dead link. session is nulled, so
// a second call only logs.
void SshTunnelThread::cleanup()
{
    if (session) {
        const socket_t fd = ssh_get_fd(session);
        if (fd != SSH_INVALID_SOCKET) {
            SocketOptions::setSendTimeout(std::intptr_t(fd), kDisconnectSendTimeoutMs);
        }
        ssh_disconnect(session);
        ssh_free(session);
        session = nullptr;
    }
    qDebug() << "SSH cleanup completed";
}

void SshTunnelThread::serviceConnections()
{
    // Walks backwards, so removing entry i leaves the unvisited indexes unchanged. Each active
    // connection reads from SSH first and then sends local data. A failure in either step, or an
    // unhealthy state, closes it, and a closed connection is deleted in the same pass.
    for (qsizetype i = connections.size() - 1; i >= 0; --i) {
        ForwardingConnection* connection = connections[i];
        if (connection->isActive()) {
            if (!connection->pumpSshToLocal()) {
                connection->close();
            } else if (!connection->pumpLocalToSsh() || !connection->isHealthy()) {
                connection->close();
            }
        }
        if (!connection->isActive()) {
            qDebug() << "Cleaning up finished forwarding connection";
            delete connection;
            connections.removeAt(i);
        }
    }
}

void SshTunnelThread::pollLoop()
{
    while (keepGoing()) {
        if (!ssh_is_connected(session)) {
            qWarning() << "SSH session disconnected";
            break;
        }
        int destinationPort = 0;
        char* originator = nullptr;
        int originatorPort = 0;
        // The current name of the library's accept-forward call.
        ssh_channel channel = ssh_channel_open_forward_port(session, 0, &destinationPort, &originator, &originatorPort);
        // A timeout of 0 makes the accept return at once, with a null channel when no connection
        // waits. The originator string is freed right away and is never used.
        ssh_string_free_char(originator);
        if (channel) {
            qDebug() << "Accepted forwarding connection on server port:" << destinationPort;
            auto* connection = new ForwardingConnection(channel, QStringLiteral("127.0.0.1"), localPort);
            if (connection->isActive()) {
                connections.append(connection);
                qDebug() << "Forwarding connection added. Active connections:" << connections.size();
            } else {
                delete connection;
            }
        }
        serviceConnections();
        waitOnePass();
    }
}

void SshTunnelThread::run()
{
    const qthandover::ThreadEnding ending(this);
    // A stop that came before the thread ran holds.
    running.store(!stopRequested.load());
    // Both endings clear running and free the session before emitting, so a connected slot sees
    // the tunnel already down.
    const auto fail = [this](const QString& error) {
        running.store(false);
        cleanup();
        emit tunnelError(error);
    };
    // A stop during the set-up is no failure: the tunnel just closes.
    const auto stopped = [this] {
        running.store(false);
        cleanup();
        emit tunnelClosed();
    };

    if (!keepGoing()) {
        stopped();
        return;
    }
    Step step = connectSession();
    if (step == Step::Done) {
        // Any host-key failure, including a key that could not be read or hashed, reports the
        // mismatch message. A failure to connect at all falls through to the generic one below.
        step = verifyHostKey();
        if (step == Step::Failed) {
            fail(QStringLiteral("SSH 호스트 키가 일치하지 않습니다"));
            return;
        }
    }
    if (step != Step::Done) {
        step == Step::Stopped ? stopped() : fail(QStringLiteral("SSH 연결 실패"));
        return;
    }
    step = authenticate();
    if (step != Step::Done) {
        step == Step::Stopped ? stopped() : fail(QStringLiteral("SSH 인증 실패"));
        return;
    }
    step = setupReverseForward();
    if (step != Step::Done) {
        step == Step::Stopped ? stopped() : fail(QStringLiteral("포트 포워딩 설정 실패"));
        return;
    }

    // The signal carries the port the server actually listens on, which may differ from
    // kPreferredPort.
    emit tunnelEstablished(boundPort.load());
    qDebug() << "SSH tunnel is active, server port:" << boundPort.load()
             << "local VirtualUsbIpServer port:" << localPort;
    pollLoop();

    qDebug() << "SSH tunnel loop exiting";
    running.store(false);
    // Connections still open are deleted before cleanup frees the session, since their destructors
    // release channels of this session.
    qDeleteAll(connections);
    connections.clear();
    cleanup();
    emit tunnelClosed();
}
