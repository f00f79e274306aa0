#pragma once

// The push channel's wire format: Engine.IO v4 frames carrying Socket.IO v5
// packets of the namespace "/kivo-client". Pure functions without state or
// I/O, so every frame a peer may send can be checked on its own.

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace socketio {

inline constexpr char kNamespace[] = "/kivo-client";

// Heartbeat window limits and the defaults of a missing ping interval and
// ping timeout, in milliseconds.
struct HeartbeatLimits {
    qint64 minWindowMs = 30000;
    qint64 maxWindowMs = 90000;
};
inline constexpr int kDefaultPingIntervalMs = 25000;
inline constexpr int kDefaultPingTimeoutMs = 20000;

// The channel URL derived from the service base URL: ws or wss, the path
// "/socket.io/" and the query EIO=4&transport=websocket. Port and user
// information are kept.
QUrl channelUrl(const QUrl& baseUrl);

// One frame split into its Engine.IO type and data. Empty frames give none.
struct EnginePacket {
    QChar type;
    QString data;
};
std::optional<EnginePacket> splitEnginePacket(const QString& frame);

// Reads the data of an open packet ("0"): an object with a non-empty string
// "sid". Gives the heartbeat window (ping interval plus ping timeout, each
// defaulted when missing or not a whole 32-bit number, then clamped to the
// limits), or none when the packet is not a valid handshake.
std::optional<qint64> openPacketHeartbeatWindow(const QString& data, const HeartbeatLimits& limits = {});

// One Socket.IO packet: its type, its namespace ("/" when it names none) and
// its data (everything after the first comma that ends the namespace).
struct SocketPacket {
    QChar type;
    QString nsp;
    QString data;
};
std::optional<SocketPacket> splitSocketPacket(const QString& packet);

// The message of a connect error packet ("4"): data.message, else message,
// else the generic authentication failure text.
QString connectErrorMessage(const QString& data);

// An event packet's data: a JSON array [name, data object].
struct SocketEvent {
    enum class Kind {
        Event,       // name and data are set
        Unnamed,     // a JSON array whose first element is missing or not a string
        Invalid,     // not JSON, or JSON of another kind than an array
    };
    Kind kind = Kind::Invalid;
    QString name;
    QJsonObject data;      // empty when element 1 is missing or not an object
    QString errorText;     // the JSON parser's text, for Invalid
};
SocketEvent parseEvent(const QString& data);

// The three fields of a "kivo:notification" event's data object, defaulted
// as the service promises ("KiVO", empty, "info").
struct NotificationFields {
    QString title;
    QString message;
    QString level;
};
NotificationFields notificationFields(const QJsonObject& data);

// Compact JSON of an object, as every payload relayed from the channel.
QString compactJson(const QJsonObject& object);

// Frames the client sends, each a whole Engine.IO text frame.
QString namespaceConnectFrame(const QString& jwt, qint64 userId, const QString& version);
QString namespaceDisconnectFrame();
QString eventFrame(const QString& name, const QJsonObject& data);

// A JSON number that is a whole number within the 32-bit range, else none.
std::optional<int> wholeInt32(const QJsonValue& value);

}
