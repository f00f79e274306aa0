/*
 * Turns the room viewer's standard output, fed one byte at a time, into Ready or Reboot events;
 * the reader carries the unfinished line and its overflow flag between calls.
 */
#include "service/roomviewermarkers.h"

#include <utility>

namespace roomviewer {

namespace {

constexpr char kReadyMarker[] = "KIVO_ROOM_V2_READY";
constexpr char kRebootMarker[] = "KIVO_ROOM_V2_REBOOT_REQUEST";
// The longer marker's length: a line that grows past it can never match.
constexpr qsizetype kLongestMarker = sizeof(kRebootMarker) - 1;

}

Marker MarkerReader::take(char byte)
{
    if (byte != '\n') {
        // The line may reach one byte past the longest marker, so that marker followed by a
        // carriage return still fits and matches after the chop.
        if (m_line.size() > kLongestMarker) {
            m_overlong = true;
        }
        else {
            m_line.append(byte);
        }
        return Marker::None;
    }
    QByteArray line = std::exchange(m_line, QByteArray());
    const bool overlong = std::exchange(m_overlong, false);
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (overlong) {
        return Marker::None;
    }
    if (line == kReadyMarker) {
        return Marker::Ready;
    }
    if (line == kRebootMarker) {
        return Marker::Reboot;
    }
    return Marker::None;
}

}
