// Bytes from the chat client's IPC socket: cut into frames in chunks of the
// sizes the first bytes choose, each payload read as the client reads it.

#include "shell/discordipc.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 64;
    data++;
    size--;
    DiscordIpc::FrameDecoder decoder;
    for (size_t offset = 0; offset < size; offset += chunk) {
        const size_t n = size - offset < chunk ? size - offset : chunk;
        decoder.feed(QByteArray(reinterpret_cast<const char*>(data + offset), static_cast<qsizetype>(n)));
        DiscordIpc::Message message;
        while (decoder.next(&message)) {
            const QJsonObject body = QJsonDocument::fromJson(message.payload).object();
            body.value(QStringLiteral("evt")).toString();
            body.value(QStringLiteral("data")).toObject().value(QStringLiteral("user")).toObject();
        }
        if (decoder.failed()) {
            break;
        }
    }
    return 0;
}
