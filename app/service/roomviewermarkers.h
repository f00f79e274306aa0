#pragma once

// The markers the room viewer prints on its standard output, one a line.

#include <QByteArray>

namespace roomviewer {

enum class Marker {
    None,   // not a marker line, or the line has not ended yet
    Ready,  // "KIVO_ROOM_V2_READY": the session runs
    Reboot, // "KIVO_ROOM_V2_REBOOT_REQUEST": the user asked to reboot the PC
};

// Splits the output into lines at line feeds, however it is cut into reads;
// a line is a marker only when it equals one exactly, after one carriage
// return at its end is dropped. A line is kept only as far as the longest
// marker, so endless output costs no memory.
class MarkerReader {
public:
    // Takes the next byte of the output; the marker the line it ends is.
    Marker take(char byte);

private:
    QByteArray m_line;
    bool m_overlong = false;
};

}
