// The push channel's events after the keepalive, from the text frame as it
// arrives to what the launcher makes of it: a notification's fields, its
// payload, whether the running stream shows it and the one command line
// that carries it to the stream; a termination order's payload, which is
// logged. Whatever the service sends, the command is one line that reads
// back as the same fields, and every payload is one line of JSON.

#include "frontend/managedstreamprotocol.h"
#include "service/socketiowire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <stddef.h>
#include <stdint.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The same text, or the text as UTF-8 carries it (a lone surrogate of the
// service's JSON may come back escaped as it was, or replaced).
bool readsBackAs(const QJsonValue& value, const QString& text)
{
    return value.toString() == text || value.toString() == QString::fromUtf8(text.toUtf8());
}

void checkOneJsonLine(const QByteArray& text)
{
    check(!text.contains('\n') && !text.contains('\r'));
    check(QJsonDocument::fromJson(text).isObject());
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString frame = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<socketio::EnginePacket> engine = socketio::splitEnginePacket(frame);
    if (!engine || engine->type != QLatin1Char('4')) {
        return 0;
    }
    const std::optional<socketio::SocketPacket> packet = socketio::splitSocketPacket(engine->data);
    if (!packet || packet->type != QLatin1Char('2')) {
        return 0;
    }
    const socketio::SocketEvent event = socketio::parseEvent(packet->data);
    if (event.kind != socketio::SocketEvent::Kind::Event) {
        return 0;
    }
    const QString payload = socketio::compactJson(event.data);
    checkOneJsonLine(payload.toUtf8());
    if (event.name == QLatin1String("kivo:notification")) {
        const socketio::NotificationFields fields = socketio::notificationFields(event.data);
        if (fields.message.isEmpty()) {
            return 0;
        }
        (void)ManagedStreamProtocol::isStreamNotification(payload);
        const QByteArray line = ManagedStreamProtocol::commandLine(
            ManagedStreamProtocol::notificationCommand(fields.title, fields.message, fields.level));
        check(line.endsWith('\n'));
        checkOneJsonLine(line.chopped(1));
        const QJsonObject back = QJsonDocument::fromJson(line).object();
        check(readsBackAs(back.value(QLatin1String("title")), fields.title));
        check(readsBackAs(back.value(QLatin1String("message")), fields.message));
        check(readsBackAs(back.value(QLatin1String("level")), fields.level));
    }
    return 0;
}
