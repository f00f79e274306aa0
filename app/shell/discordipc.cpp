/*
 * Encodes and decodes the IPC frames and keeps one non-blocking connection to the chat client.
 * tryConnect walks the socket candidates and writes the handshake. runCallbacks is the pump: it
 * retries the connection when due, drains the socket into the FrameDecoder and passes each whole
 * frame to handleMessage. handleMessage sets m_ready on READY and sends the stored activity. Every
 * failure goes through disconnect, which closes the descriptor, so the next pump after the
 * interval tries again.
 */
#include "shell/discordipc.h"

#include "platform/localsocket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QtEndian>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Time that must pass after the last attempt before runCallbacks tries to connect again.
constexpr qint64 kReconnectIntervalMs = 5000;
// How long each EAGAIN in send may wait for the socket to become writable before the write fails.
constexpr int kWriteWaitMs = 200;

}

namespace DiscordIpc {

// The header is written in place, then the payload is appended. For example, opcode 1 with a
// 10-byte payload gives 01 00 00 00 0A 00 00 00 followed by the payload, 18 bytes in all.
QByteArray encodeFrame(quint32 opcode, const QByteArray& payload)
{
    QByteArray frame(8, '\0');
    qToLittleEndian<quint32>(opcode, frame.data());
    qToLittleEndian<quint32>(static_cast<quint32>(payload.size()), frame.data() + 4);
    return frame + payload;
}

// Once the decoder has failed, new bytes are dropped, so it stays empty until tryConnect replaces
// it.
void FrameDecoder::feed(const QByteArray& bytes)
{
    if (!m_failed) {
        m_buffer.append(bytes);
    }
}

// Returns false both when more bytes are needed and after a failure; callers tell the two apart
// with failed(). Example: with 12 bytes buffered and a header length of 10, 18 bytes are needed,
// so it waits for 6 more.
bool FrameDecoder::next(Message* message)
{
    if (m_failed || m_buffer.size() < 8) {
        return false;
    }
    const quint32 opcode = qFromLittleEndian<quint32>(m_buffer.constData());
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + 4);
    // The header is checked as soon as 8 bytes exist, so an oversized length fails at once instead
    // of waiting for a payload that may never come.
    if (opcode > Pong || length > kMaxPayload) {
        m_failed = true;
        m_buffer.clear();
        return false;
    }
    // The sum is formed in 64 bits, so the signed buffer size is not mixed with the unsigned
    // length.
    if (static_cast<quint64>(m_buffer.size()) < 8u + length) {
        return false;
    }
    message->opcode = opcode;
    message->payload = m_buffer.mid(8, length);
    m_buffer.remove(0, 8 + length);
    return true;
}

}

// Connects at once; no handler can run from here, because tryConnect reports nothing and messages
// are read only in runCallbacks.
DiscordIpcClient::DiscordIpcClient(QString applicationId, QStringList socketCandidates, Handlers handlers)
    : m_applicationId(std::move(applicationId)), m_candidates(std::move(socketCandidates)),
      m_handlers(std::move(handlers))
{
    tryConnect();
}

// The write side is shut down before close, so data already sent is not cut off by a reset.
DiscordIpcClient::~DiscordIpcClient()
{
    if (m_fd >= 0) {
        // Our side is done; the peer reads what was sent before it sees the end.
        shutdown(m_fd, SHUT_WR);
        close(m_fd);
    }
}

void DiscordIpcClient::tryConnect()
{
    // The attempt is timed from its start, and it is recorded even when every candidate fails,
    // which spaces out the retries.
    m_attempted = true;
    m_lastAttemptMs = QDateTime::currentMSecsSinceEpoch();
    for (const QString& path : m_candidates) {
        const int fd = platform::connectLocalSocket(path);
        if (fd < 0) {
            continue;
        }
        m_fd = fd;
        // A fresh decoder drops bytes and any failure left over from a previous connection.
        m_decoder = DiscordIpc::FrameDecoder();
        QJsonObject handshake {{QStringLiteral("v"), 1}, {QStringLiteral("client_id"), m_applicationId}};
        // A failed handshake closes this socket without telling the handlers and moves on to the
        // next candidate.
        if (!send(DiscordIpc::Handshake, QJsonDocument(handshake).toJson(QJsonDocument::Compact))) {
            disconnect(1, QStringLiteral("Handshake not sent"), false);
            continue;
        }
        // Connected only means the handshake was written; m_ready stays false until a READY frame
        // arrives.
        return;
    }
}

// Which handler runs depends on whether READY had come: a lost ready connection is reported as a
// disconnect, and a failure before that as an error. With report false, nothing is called.
void DiscordIpcClient::disconnect(int code, const QString& message, bool report)
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    const bool wasReady = m_ready;
    m_ready = false;
    if (report && wasReady && m_handlers.disconnected) {
        m_handlers.disconnected(code, message);
    } else if (report && !wasReady && m_handlers.errored) {
        m_handlers.errored(code, message);
    }
}

// Loops over partial writes. MSG_NOSIGNAL turns a closed peer into an error result instead of a
// SIGPIPE. A zero return, a poll timeout or any other error fails the whole frame, which may
// already be partly sent.
bool DiscordIpcClient::send(quint32 opcode, const QByteArray& payload)
{
    if (m_fd < 0) {
        return false;
    }
    const QByteArray frame = DiscordIpc::encodeFrame(opcode, payload);
    qsizetype offset = 0;
    while (offset < frame.size()) {
        const ssize_t n = ::send(m_fd, frame.constData() + offset, static_cast<size_t>(frame.size() - offset),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            offset += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p {m_fd, POLLOUT, 0};
            if (poll(&p, 1, kWriteWaitMs) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

// The pid is always sent; with an empty m_activity the "activity" key is left out, which clears
// the presence.
void DiscordIpcClient::sendActivity()
{
    // The nonce is increased before each command, so the first one carries "1".
    QJsonObject args {{QStringLiteral("pid"), static_cast<qint64>(QCoreApplication::applicationPid())}};
    if (!m_activity.isEmpty()) {
        args.insert(QStringLiteral("activity"), m_activity);
    }
    QJsonObject command {{QStringLiteral("cmd"), QStringLiteral("SET_ACTIVITY")},
                         {QStringLiteral("args"), args},
                         {QStringLiteral("nonce"), QString::number(++m_nonce)}};
    // A write failure counts as a closed pipe and is reported to the handlers.
    if (!send(DiscordIpc::Frame, QJsonDocument(command).toJson(QJsonDocument::Compact))) {
        disconnect(1, QStringLiteral("Pipe closed"), true);
    }
}

// The activity is stored even when the client is not ready, so a later READY, including one after
// a reconnect, sends it.
void DiscordIpcClient::updatePresence(const QJsonObject& activity)
{
    m_activity = activity;
    if (m_ready) {
        sendActivity();
    }
}

void DiscordIpcClient::clearPresence()
{
    updatePresence(QJsonObject());
}

void DiscordIpcClient::handleMessage(const DiscordIpc::Message& message)
{
    // A payload that is not a JSON object gives an empty object, so every field below reads as
    // empty or 0.
    const QJsonObject body = QJsonDocument::fromJson(message.payload).object();
    switch (message.opcode) {
    case DiscordIpc::Frame: {
        const QString event = body.value(QStringLiteral("evt")).toString();
        const QJsonObject data = body.value(QStringLiteral("data")).toObject();
        // The !m_ready check ignores a repeated READY, so the handler and the activity send run
        // once per connection.
        if (event == QLatin1String("READY") && !m_ready) {
            m_ready = true;
            if (m_handlers.ready) {
                m_handlers.ready(data.value(QStringLiteral("user")).toObject().value(QStringLiteral("username")).toString());
            }
            if (!m_activity.isEmpty()) {
                sendActivity();
            }
        } else if (event == QLatin1String("ERROR") && m_handlers.errored) {
            // ERROR events are passed on but do not close the connection.
            m_handlers.errored(data.value(QStringLiteral("code")).toInt(), data.value(QStringLiteral("message")).toString());
        }
        break;
    }
    // The peer's own code and message are passed on, and the connection is dropped.
    case DiscordIpc::Close:
        disconnect(body.value(QStringLiteral("code")).toInt(), body.value(QStringLiteral("message")).toString(), true);
        break;
    // Ping is answered with its payload unchanged, and a failed write here is not acted on.
    case DiscordIpc::Ping:
        send(DiscordIpc::Pong, message.payload);
        break;
    default:
        break;
    }
}

// Does nothing more while no connection exists and no retry is due.
void DiscordIpcClient::runCallbacks()
{
    if (m_fd < 0) {
        // Retries only after at least kReconnectIntervalMs since the last attempt began.
        if (!m_attempted || QDateTime::currentMSecsSinceEpoch() - m_lastAttemptMs >= kReconnectIntervalMs) {
            tryConnect();
        }
        if (m_fd < 0) {
            return;
        }
    }
    // Reads until the socket has no more data, so one pump handles every frame that has arrived so
    // far.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_fd, buffer, sizeof(buffer));
        if (n > 0) {
            m_decoder.feed(QByteArray(buffer, static_cast<qsizetype>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // At end of stream or on a real error, frames already buffered are handled first; m_fd is
        // checked on each turn because a Close frame may already have disconnected.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Deliver what came before the end, then report the end.
            DiscordIpc::Message message;
            while (m_fd >= 0 && m_decoder.next(&message)) {
                handleMessage(message);
            }
            if (m_fd >= 0) {
                disconnect(1, QStringLiteral("Pipe closed"), true);
            }
            return;
        }
        // EAGAIN or EWOULDBLOCK: nothing more to read for now.
        break;
    }
    DiscordIpc::Message message;
    // m_fd is tested again because handling a Close frame closes the socket partway through the
    // loop.
    while (m_fd >= 0 && m_decoder.next(&message)) {
        handleMessage(message);
    }
    // A bad header is reported as code 2, after the good frames that came before it have been
    // handled.
    if (m_fd >= 0 && m_decoder.failed()) {
        disconnect(2, QStringLiteral("Bad frame"), true);
    }
}
