// The launcher's command lines as the stream process reads them from its
// standard input: split into lines (in reads of any size), then each line
// taken as "STOP" or a JSON command with a "type".

#include "streaming/streamprotocol.h"

#include <QByteArray>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the size of the reads the bytes arrive in.
    const qsizetype chunk = qsizetype(data[0]) * 97 + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    StreamProtocol::LineSplitter splitter;
    QList<QByteArray> lines;
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        splitter.feed(bytes.mid(at, chunk), lines);
        if (splitter.pendingBytes() > StreamProtocol::kMaxLineBytes) {
            __builtin_trap();
        }
    }
    for (const QByteArray& line : lines) {
        if (line.size() > StreamProtocol::kMaxLineBytes) {
            __builtin_trap();
        }
        if (!StreamProtocol::isStopLine(line)) {
            const QJsonObject command = StreamProtocol::commandObject(line);
            (void)StreamProtocol::commandType(command).size();
            (void)command.value(QLatin1String("minutes")).toInt(-1);
            (void)command.value(QLatin1String("busid")).toString().size();
        }
    }
    return 0;
}
