/*
 * Builds and reads the push channel's Engine.IO and Socket.IO text frames as stateless functions.
 * An incoming frame is split by splitEnginePacket; its data is then read as an open handshake by
 * openPacketHeartbeatWindow, or split by splitSocketPacket and read by connectErrorMessage or
 * parseEvent. Outgoing frames are built by namespaceConnectFrame, namespaceDisconnectFrame and
 * eventFrame, all addressed to kNamespace.
 */
#include "service/socketiowire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrlQuery>

#include <cmath>
#include <limits>

namespace socketio {

QUrl channelUrl(const QUrl& baseUrl)
{
    QUrl url = baseUrl;
    // The scheme comparison ignores case, so "HTTPS" gives wss; every other scheme, including
    // plain http, gives ws.
    url.setScheme(baseUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
                      ? QStringLiteral("wss")
                      : QStringLiteral("ws"));
    url.setPath(QStringLiteral("/socket.io/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("EIO"), QStringLiteral("4"));
    query.addQueryItem(QStringLiteral("transport"), QStringLiteral("websocket"));
    // setQuery replaces any query the base URL carried instead of merging with it.
    url.setQuery(query);
    return url;
}

std::optional<EnginePacket> splitEnginePacket(const QString& frame)
{
    if (frame.isEmpty()) {
        return std::nullopt;
    }
    // The first character is the packet type and the rest, possibly empty, is the data: "4hello"
    // gives type '4' and data "hello".
    return EnginePacket {frame.at(0), frame.mid(1)};
}

std::optional<int> wholeInt32(const QJsonValue& value)
{
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // This rejects NaN, infinities and fractions: 2.5 gives none and 3.0 gives 3, so the int cast
    // below never truncates or overflows.
    if (!std::isfinite(number) || number != std::floor(number) ||
        number < double(std::numeric_limits<int>::min()) || number > double(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return int(number);
}

std::optional<qint64> openPacketHeartbeatWindow(const QString& data, const HeartbeatLimits& limits)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject open = document.object();
    const QJsonValue sid = open.value(QLatin1String("sid"));
    if (!sid.isString() || sid.toString().isEmpty()) {
        return std::nullopt;
    }
    const qint64 interval = wholeInt32(open.value(QLatin1String("pingInterval"))).value_or(kDefaultPingIntervalMs);
    const qint64 timeout = wholeInt32(open.value(QLatin1String("pingTimeout"))).value_or(kDefaultPingTimeoutMs);
    // The sum is taken in qint64, so two 32-bit maxima cannot overflow. For example, the defaults
    // 25000 + 20000 give 45000, which stays inside 30000 to 90000.
    qint64 window = interval + timeout;
    if (window > limits.maxWindowMs) {
        window = limits.maxWindowMs;
    }
    // The minimum is applied last, so it wins if the limits ever cross.
    if (window < limits.minWindowMs) {
        window = limits.minWindowMs;
    }
    return window;
}

std::optional<SocketPacket> splitSocketPacket(const QString& packet)
{
    if (packet.isEmpty()) {
        return std::nullopt;
    }
    SocketPacket result;
    result.type = packet.at(0);
    const QString rest = packet.mid(1);
    // "2/kivo-client,[...]" gives namespace "/kivo-client" and data "[...]". "0/kivo-client" has
    // no comma, so it gives the whole rest as the namespace and empty data.
    if (rest.startsWith(QLatin1Char('/'))) {
        const qsizetype comma = rest.indexOf(QLatin1Char(','));
        if (comma < 0) {
            result.nsp = rest;
        }
        else {
            result.nsp = rest.left(comma);
            result.data = rest.mid(comma + 1);
        }
    }
    else {
        // A packet that names no namespace belongs to the default namespace "/", and all of its
        // rest is data.
        result.nsp = QStringLiteral("/");
        result.data = rest;
    }
    return result;
}

QString connectErrorMessage(const QString& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8());
    // A nested data.message is preferred over a top-level message, and empty strings fall through
    // to the next choice.
    if (document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue nested = object.value(QLatin1String("data"));
        if (nested.isObject()) {
            const QJsonValue message = nested.toObject().value(QLatin1String("message"));
            if (message.isString() && !message.toString().isEmpty()) {
                return message.toString();
            }
        }
        const QJsonValue message = object.value(QLatin1String("message"));
        if (message.isString() && !message.toString().isEmpty()) {
            return message.toString();
        }
    }
    return QStringLiteral("Socket.IO authentication failed.");
}

SocketEvent parseEvent(const QString& data)
{
    SocketEvent event;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        event.kind = SocketEvent::Kind::Invalid;
        event.errorText = error.errorString();
        return event;
    }
    const QJsonArray array = document.array();
    // A valid array such as [] or [5, {}] is Unnamed, which keeps it apart from text that failed
    // to parse.
    if (array.isEmpty() || !array.at(0).isString()) {
        event.kind = SocketEvent::Kind::Unnamed;
        return event;
    }
    event.kind = SocketEvent::Kind::Event;
    event.name = array.at(0).toString();
    // Any second element that is not an object leaves data empty, and elements past the second are
    // ignored.
    if (array.size() > 1 && array.at(1).isObject()) {
        event.data = array.at(1).toObject();
    }
    return event;
}

NotificationFields notificationFields(const QJsonObject& data)
{
    NotificationFields fields;
    const QJsonValue title = data.value(QLatin1String("title"));
    fields.title = title.isString() ? title.toString() : QStringLiteral("KiVO");
    const QJsonValue message = data.value(QLatin1String("message"));
    fields.message = message.isString() ? message.toString() : QString();
    const QJsonValue level = data.value(QLatin1String("level"));
    fields.level = level.isString() ? level.toString() : QStringLiteral("info");
    return fields;
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString namespaceConnectFrame(const QString& jwt, qint64 userId, const QString& version)
{
    QJsonObject auth;
    auth.insert(QLatin1String("token"), QStringLiteral("Bearer ") + jwt);
    // JSON numbers are doubles, so the user id is carried exactly only up to 2^53.
    auth.insert(QLatin1String("userId"), double(userId));
    auth.insert(QLatin1String("version"), version);
    // Type "4" is the Engine.IO message and "0" the Socket.IO connect; the auth object follows the
    // namespace's comma.
    return QStringLiteral("40") + QLatin1String(kNamespace) + QLatin1Char(',') + compactJson(auth);
}

QString namespaceDisconnectFrame()
{
    // "41" is a Socket.IO disconnect inside an Engine.IO message. It carries nothing after the
    // comma.
    return QStringLiteral("41") + QLatin1String(kNamespace) + QLatin1Char(',');
}

QString eventFrame(const QString& name, const QJsonObject& data)
{
    // The event travels as the array [name, data], prefixed by "42", the Socket.IO event type
    // inside an Engine.IO message.
    const QJsonArray array {name, data};
    return QStringLiteral("42") + QLatin1String(kNamespace) + QLatin1Char(',') +
           QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}
