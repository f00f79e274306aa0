// What the launcher reads from the managed stream process's standard output:
// the bytes arrive in reads of any size; each line is classified and its
// payload parsed. The first input byte chooses the read size.

#include "frontend/managedstreamprotocol.h"

#include <QByteArray>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const qsizetype step = qsizetype(data[0]) * 97 + 1;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QByteArray buffer;
    bool skip = false;
    for (qsizetype offset = 0; offset < input.size(); offset += step) {
        buffer.append(input.mid(offset, step));
        for (const QByteArray& line : ManagedStreamProtocol::takeOutputLines(buffer, skip)) {
            const ManagedStreamProtocol::MarkerLine marker = ManagedStreamProtocol::classifyLine(line);
            if (marker.marker == ManagedStreamProtocol::Marker::UsbState) {
                if (const auto state = ManagedStreamProtocol::parseUsbState(marker.payload)) {
                    for (const ManagedStreamProtocol::UsbDevice& device : state->devices) {
                        (void)device.busid.toStdString();
                    }
                }
            } else if (marker.marker == ManagedStreamProtocol::Marker::StreamError) {
                if (const auto message = ManagedStreamProtocol::parseStreamError(marker.payload)) {
                    (void)message->toStdString();
                }
            }
        }
        if (buffer.size() > ManagedStreamProtocol::kMaxPartialOutputLine) {
            __builtin_trap();
        }
    }
    return 0;
}
