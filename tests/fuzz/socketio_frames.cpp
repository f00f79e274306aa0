// Feeds arbitrary text frames to the push channel's frame readers, the way
// the client reads them: Engine.IO frame, open packet, Socket.IO packet,
// connect error and event, and checks what each reader promises.

#include "service/socketiowire.h"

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

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString frame = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<socketio::EnginePacket> engine = socketio::splitEnginePacket(frame);
    check(engine.has_value() == !frame.isEmpty());
    if (!engine) {
        return 0;
    }
    if (engine->type == QLatin1Char('0')) {
        const std::optional<qint64> window = socketio::openPacketHeartbeatWindow(engine->data);
        check(!window || (*window >= 30000 && *window <= 90000));
    }
    const std::optional<socketio::SocketPacket> packet = socketio::splitSocketPacket(engine->data);
    check(packet.has_value() == !engine->data.isEmpty());
    if (!packet) {
        return 0;
    }
    check(packet->nsp.startsWith(QLatin1Char('/')));
    check(!packet->nsp.contains(QLatin1Char(',')));
    check(!socketio::connectErrorMessage(packet->data).isEmpty());
    const socketio::SocketEvent event = socketio::parseEvent(packet->data);
    if (event.kind == socketio::SocketEvent::Kind::Event) {
        const socketio::NotificationFields fields = socketio::notificationFields(event.data);
        (void)fields;
        // The relayed payload is itself valid compact JSON of an object.
        const QString payload = socketio::compactJson(event.data);
        check(payload.startsWith(QLatin1Char('{')) && payload.endsWith(QLatin1Char('}')));
    }
    return 0;
}
