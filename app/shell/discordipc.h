#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The chat client's local IPC: frames of a little-endian 32-bit opcode, a
// little-endian 32-bit length and that many bytes of JSON, over the user's IPC
// socket. Only what rich presence needs is spoken: the handshake, READY and
// ERROR events, activity updates, close, ping and pong.

namespace DiscordIpc {

enum Opcode : quint32 { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// Largest payload accepted from the peer.
inline constexpr quint32 kMaxPayload = 64 * 1024;

QByteArray encodeFrame(quint32 opcode, const QByteArray& payload);

struct Message {
    quint32 opcode = 0;
    QByteArray payload;
};

// Cuts a byte stream into frames. Once a frame header is bad (an unknown
// opcode or a payload above kMaxPayload) the stream is unusable.
class FrameDecoder {
public:
    void feed(const QByteArray& bytes);
    // The next whole frame, if any.
    bool next(Message* message);
    bool failed() const { return m_failed; }

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

}

// One connection to the chat client for rich presence. Every call is made on
// one thread; the handlers run inside runCallbacks on that thread. A missing
// or closed client is never an error for the caller: it is tried again every
// few seconds while runCallbacks is called.
class DiscordIpcClient {
public:
    struct Handlers {
        std::function<void(const QString& userName)> ready;
        std::function<void(int code, const QString& message)> disconnected;
        std::function<void(int code, const QString& message)> errored;
    };

    // `socketCandidates`: paths tried in order (platform::discordIpcSocketCandidates).
    DiscordIpcClient(QString applicationId, QStringList socketCandidates, Handlers handlers);
    ~DiscordIpcClient();

    // Sets the activity (sent now when connected, else once the client is
    // ready); an empty object clears it.
    void updatePresence(const QJsonObject& activity);
    void clearPresence();
    // Reads what arrived, answers pings, reconnects when due and delivers the
    // queued events to the handlers.
    void runCallbacks();

    bool isReady() const { return m_ready; }

private:
    void tryConnect();
    void disconnect(int code, const QString& message, bool report);
    void handleMessage(const DiscordIpc::Message& message);
    void sendActivity();
    bool send(quint32 opcode, const QByteArray& payload);

    const QString m_applicationId;
    const QStringList m_candidates;
    Handlers m_handlers;
    int m_fd = -1;
    bool m_ready = false;
    qint64 m_lastAttemptMs = 0;
    bool m_attempted = false;
    quint64 m_nonce = 0;
    QJsonObject m_activity;
    DiscordIpc::FrameDecoder m_decoder;
};
