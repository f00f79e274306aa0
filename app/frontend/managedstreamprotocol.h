#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The launcher's side of the line protocol with the managed stream process:
// the command lines it writes to the child's standard input and the reader of
// the marker lines the child writes to its standard output. Pure functions and
// plain values; the controller owns the buffers and acts on the results. Every
// function may be called from any thread.
namespace ManagedStreamProtocol {

// Bytes of an unfinished output line kept at most; past this the partial line
// is thrown away and its tail, up to its line feed, dropped too.
inline constexpr qsizetype kMaxPartialOutputLine = 0x40000;
// Longest payload of an error marker that is read at all.
inline constexpr qsizetype kMaxErrorPayload = 8192;
// Longest error text the launcher keeps from the child (UTF-16 units).
inline constexpr qsizetype kMaxErrorMessage = 1024;

enum class Marker {
    Other,          // not a marker the launcher knows: ignored
    UsbState,       // "KIVO_SLINT_USB " + JSON
    StreamError,    // "KIVO_SLINT_STREAM_ERROR " + JSON of at most kMaxErrorPayload bytes
    UsbStarted,     // "KIVO_SLINT_USB_STARTED"
    Ready,          // "KIVO_SLINT_STREAM_READY"
    Visible,        // "KIVO_SLINT_STREAM_VISIBLE"
    Hidden,         // "KIVO_SLINT_STREAM_HIDDEN"
    Reconnecting,   // "KIVO_SLINT_STREAM_RECONNECTING"
    RebootRequest,  // "KIVO_SLINT_STREAM_REBOOT_REQUEST"
    Ended,          // "KIVO_SLINT_STREAM_ENDED"
};

struct MarkerLine {
    Marker marker = Marker::Other;
    // The bytes after the prefix for UsbState and StreamError; empty otherwise.
    QByteArray payload;
};

// Takes every complete line out of `buffer` (the bytes read so far and not
// yet consumed), each with white space trimmed at both ends, in order. When
// `skipPartialLine` is set the first complete line is dropped and the flag
// cleared. Afterwards, when the unfinished rest exceeds kMaxPartialOutputLine,
// it is emptied and `skipPartialLine` set.
QList<QByteArray> takeOutputLines(QByteArray& buffer, bool& skipPartialLine);

// What one trimmed output line is.
MarkerLine classifyLine(const QByteArray& line);

// The "message" of an error marker's payload, cut to kMaxErrorMessage; nothing
// when the payload is not a JSON object or its "message" is not a non-empty
// string.
std::optional<QString> parseStreamError(const QByteArray& payload);

struct UsbDevice {
    QString busid;
    QString product;
    bool connected = false;

    bool operator==(const UsbDevice& other) const = default;
};

struct UsbState {
    QList<UsbDevice> devices;
    bool ready = false;
    QString status;
    QString error;
};

// A USB state payload. Well-formed only when it is a JSON object whose
// "devices" is an array and whose "ready" is a bool; devices without a bus id
// are left out.
std::optional<UsbState> parseUsbState(const QByteArray& payload);

// `text` cut to at most `limit` UTF-16 units without splitting a surrogate pair.
QString cutText(const QString& text, qsizetype limit = kMaxErrorMessage);

// Standard-input lines, each ending in one line feed.
QByteArray stopLine();
// `command` in compact JSON (no blanks, no line breaks).
QByteArray compactJson(const QJsonObject& command);
// compactJson(`command`) plus a line feed.
QByteArray commandLine(const QJsonObject& command);
QJsonObject sessionIdentityCommand(const QString& token, const QString& userName, int minutes);
QJsonObject remainingTimeCommand(int minutes);
QJsonObject notificationCommand(const QString& title, const QString& message, const QString& level);
// "usb-start", "usb-refresh", "usb-connect-all" or "usb-toggle", with "busid"
// only when `busid` is not empty.
QJsonObject usbCommand(const QString& type, const QString& busid = QString());

// Whether a service notification (its JSON text) is of the one kind the
// running stream shows itself: "data"."type" equal to
// "rizeded-arazade-multi-process-started".
bool isStreamNotification(const QString& payload);

}
