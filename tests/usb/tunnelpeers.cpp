/*
 * Test peers for the SSH tunnel tests. Two loopback TCP servers each run a poll loop on a thread
 * of their own: one echoes what arrives, the other keeps writing. Each stops when its destructor
 * sets an atomic flag and joins the thread. A scripted SSH server runs as a Python child and
 * reports its port on its first output line. TunnelEvents records the tunnel's signals as strings
 * queued to the test thread, which only arrive while waitUntil runs the event loop; echoThrough
 * drives one connection through the tunnel and collects the echo.
 */
#include "tunnelpeers.h"

#include "support/pythonfake.h"
#include "usb/sshtunnelthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Bound on one whole echoThrough exchange, so a stalled tunnel gives a short result instead of a
// hung test.
constexpr int kEchoLimitMs = 30000;

// With port 0, bind picks an ephemeral port, which the servers read back with getsockname.
sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}

EchoServer::EchoServer()
{
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // On any failure port() stays 0 and no thread starts, so the destructor has nothing to join
    // and only closes the socket.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 8) != 0
        || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    m_port = ntohs(address.sin_port);
    // The thread uses this object's members, so the destructor must join it before they go.
    m_thread = std::thread([this] { serve(); });
}

EchoServer::~EchoServer()
{
    // serve checks the flag between polls of at most 50 ms, so the join waits about that long.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    close(m_listen);
}

void EchoServer::serve()
{
    // Slot 0 is always the listening socket; accepted connections follow it.
    std::vector<pollfd> fds {{m_listen, POLLIN, 0}};
    char buffer[16384];
    while (!m_stop) {
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        // Walks backwards so that erasing slot i shifts no entry still to visit, and stops at 1 to
        // keep the listener. A connection pushed this round has revents 0 and is first read on the
        // next poll.
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            // A hang-up or error shows as read returning 0 or -1, which drops that connection. The
            // write loop sends back the whole chunk before the next one is read.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            bool ok = got > 0;
            for (ssize_t sent = 0; ok && sent < got;) {
                const ssize_t put = write(fds[i].fd, buffer + sent, size_t(got - sent));
                ok = put > 0;
                sent += put;
            }
            if (!ok) {
                close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
            }
        }
    }
    // Closes the connections left open at stop; the destructor closes the listener.
    for (size_t i = 1; i < fds.size(); ++i) {
        close(fds[i].fd);
    }
}

FloodServer::FloodServer()
{
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 8) != 0
        || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    m_port = ntohs(address.sin_port);
    // Serves one connection at a time: further clients wait in the listen backlog until the
    // current one fails.
    m_thread = std::thread([this] {
        int connection = -1;
        const QByteArray chunk(65536, 'f');
        while (!m_stop) {
            if (connection < 0) {
                pollfd entry {m_listen, POLLIN, 0};
                if (poll(&entry, 1, 50) > 0) {
                    connection = accept(m_listen, nullptr, nullptr);
                }
                continue;
            }
            pollfd entry {connection, POLLOUT, 0};
            // MSG_DONTWAIT keeps a full buffer from blocking past a stop, and EAGAIN just retries.
            // Any other error, such as a gone peer (an error rather than SIGPIPE thanks to
            // MSG_NOSIGNAL), closes the connection and goes back to accepting.
            if (poll(&entry, 1, 50) > 0
                && send(connection, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT) < 0
                && errno != EAGAIN) {
                close(connection);
                connection = -1;
            }
        }
        if (connection >= 0) {
            close(connection);
        }
    });
}

FloodServer::~FloodServer()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    close(m_listen);
}

ScriptedSshServer::ScriptedSshServer(const QString& mode)
{
    testfakes::startPythonFake(m_process, QStringLiteral("ssh_peer"), {QStringLiteral("--mode"), mode});
    // The fake prints a JSON object with its port. Without a line within 15 s, or without a "port"
    // field, port() is 0.
    const QByteArray line = testfakes::readFakeLine(m_process, 15000);
    m_port = QJsonDocument::fromJson(line).object().value(QStringLiteral("port")).toInt();
}

ScriptedSshServer::~ScriptedSshServer()
{
    testfakes::stopPythonFake(m_process);
}

TunnelEvents::TunnelEvents(SshTunnelThread& tunnel)
{
    // Queued connections with `context` run the lambdas on the context's thread only when its
    // event loop runs, so `events` grows only during waitUntil or processEvents, never from the
    // tunnel's thread.
    QObject::connect(
        &tunnel, &SshTunnelThread::tunnelEstablished, &context,
        [this](int port) { events << QStringLiteral("established:%1").arg(port); }, Qt::QueuedConnection);
    QObject::connect(
        &tunnel, &SshTunnelThread::tunnelError, &context,
        [this](const QString& error) { events << QStringLiteral("error:") + error; }, Qt::QueuedConnection);
    QObject::connect(
        &tunnel, &SshTunnelThread::tunnelClosed, &context, [this] { events << QStringLiteral("closed"); },
        Qt::QueuedConnection);
}

bool TunnelEvents::waitFor(const QString& prefix, int timeoutMs)
{
    // Rescans the whole list each round, so an event recorded before the call also counts.
    return waitUntil(
        [&] {
            for (const QString& event : std::as_const(events)) {
                if (event.startsWith(prefix)) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

int TunnelEvents::establishedPort() const
{
    for (const QString& event : events) {
        if (event.startsWith(QLatin1String("established:"))) {
            // 12 is the length of "established:", so "established:2222" gives 2222.
            return event.mid(12).toInt();
        }
    }
    return -1;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so a condition already true returns true even
    // with a timeout of 0.
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QByteArray echoThrough(int port, const QByteArray& data, bool overIpv6)
{
    QByteArray received;
    const int fd = socket(overIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    sockaddr_in6 address6 {};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(quint16(port));
    address6.sin6_addr = in6addr_loopback;
    const int connected = overIpv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                                   : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected != 0) {
        close(fd);
        return received;
    }
    qsizetype sent = 0;
    char buffer[16384];
    const QDeadlineTimer deadline(kEchoLimitMs);
    while (received.size() < data.size() && !deadline.hasExpired()) {
        // Asks for POLLOUT only while data is left to send, and each send is capped at 16 KiB, so
        // reads interleave with writes and the echo is never left unable to write back. For
        // example, 40000 bytes go out as 16384, 16384 and 7232 when each send takes all.
        pollfd entry {fd, short(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
        if (poll(&entry, 1, 100) <= 0) {
            continue;
        }
        if (entry.revents & POLLOUT) {
            const ssize_t put =
                send(fd, data.constData() + sent, size_t(qMin<qsizetype>(data.size() - sent, 16384)), MSG_NOSIGNAL);
            if (put > 0) {
                sent += put;
            }
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // The peer closing (0) or an error ends the exchange early with what arrived so far.
            if (got <= 0) {
                break;
            }
            received.append(buffer, got);
        }
    }
    close(fd);
    return received;
}
