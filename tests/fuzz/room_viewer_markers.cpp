// The room viewer's standard output as the launcher reads it for markers.
// The first input byte cuts the rest into reads of that many bytes (at least
// one); the markers found must be the same as for the output in one piece,
// and the same as a plain split of the whole output into lines finds.

#include "service/roomviewermarkers.h"

#include <QByteArray>
#include <QList>

#include <stddef.h>
#include <stdint.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

QList<roomviewer::Marker> markersOf(const QByteArray& output, qsizetype readSize)
{
    roomviewer::MarkerReader reader;
    QList<roomviewer::Marker> markers;
    for (qsizetype at = 0; at < output.size(); at += readSize) {
        for (const char byte : output.mid(at, readSize)) {
            const roomviewer::Marker marker = reader.take(byte);
            if (marker != roomviewer::Marker::None) {
                markers.append(marker);
            }
        }
    }
    return markers;
}

// Every ended line, with one carriage return dropped, that is a marker.
QList<roomviewer::Marker> markersBySplit(const QByteArray& output)
{
    QList<QByteArray> lines = output.split('\n');
    lines.removeLast(); // not ended by a line feed
    QList<roomviewer::Marker> markers;
    for (QByteArray line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line == "KIVO_ROOM_V2_READY") {
            markers.append(roomviewer::Marker::Ready);
        }
        else if (line == "KIVO_ROOM_V2_REBOOT_REQUEST") {
            markers.append(roomviewer::Marker::Reboot);
        }
    }
    return markers;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const qsizetype readSize = qsizetype(data[0] % 32) + 1;
    const QByteArray output(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QList<roomviewer::Marker> whole = markersOf(output, output.size() + 1);
    check(markersOf(output, readSize) == whole);
    check(markersBySplit(output) == whole);
    return 0;
}
