#pragma once

// The managed stream process's line protocol with the launcher that started
// it. Commands arrive on standard input, one per line: "STOP", or a compact
// JSON object with a string member "type". Marker lines leave on standard
// output, some followed by a compact JSON payload.
//
// The splitting and parsing here are pure functions of the bytes, apart from
// the I/O, so that the fuzz targets and tests run them on crafted input.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace StreamProtocol {

inline constexpr char kReadyMarker[] = "KIVO_SLINT_STREAM_READY";
inline constexpr char kVisibleMarker[] = "KIVO_SLINT_STREAM_VISIBLE";
inline constexpr char kHiddenMarker[] = "KIVO_SLINT_STREAM_HIDDEN";
inline constexpr char kReconnectingMarker[] = "KIVO_SLINT_STREAM_RECONNECTING";
inline constexpr char kRebootRequestMarker[] = "KIVO_SLINT_STREAM_REBOOT_REQUEST";
inline constexpr char kErrorPrefix[] = "KIVO_SLINT_STREAM_ERROR ";
inline constexpr char kEndedMarker[] = "KIVO_SLINT_STREAM_ENDED";
inline constexpr char kUsbStatusPrefix[] = "KIVO_SLINT_USB ";
inline constexpr char kUsbStartedMarker[] = "KIVO_SLINT_USB_STARTED";

// Most bytes taken from the pipe by one read.
inline constexpr int kReadChunkBytes = 8192;
// Longest command line kept; a longer one is dropped whole.
inline constexpr int kMaxLineBytes = 65536;
// Characters of an error message that go into the error line.
inline constexpr int kMaxErrorMessageChars = 1024;

// Splits the bytes read so far into complete, trimmed lines. A line longer
// than kMaxLineBytes is dropped whole (with a log line): also its remainder
// when that arrives with later reads.
class LineSplitter {
public:
    // Appends `bytes` and moves every complete line to `lines`.
    void feed(const QByteArray& bytes, QList<QByteArray>& lines);
    // Bytes of the unfinished line kept for the next call.
    qsizetype pendingBytes() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_discarding = false;
};

// The outcome of one call of readStdinLines.
struct StdinLines {
    QList<QByteArray> lines;
    bool brokenPipe = false;
};

// Reads what standard input holds now (without waiting, at most
// kReadChunkBytes) through `splitter`. Standard input that is not a pipe is
// never read. Main thread.
StdinLines readStdinLines(LineSplitter& splitter);

// A parent command line: "STOP" (after trimming, exactly, case-sensitive), or
// a JSON object; anything else counts as an object without members.
bool isStopLine(const QByteArray& line);
QJsonObject commandObject(const QByteArray& line);
QString commandType(const QJsonObject& command);

// The "KIVO_SLINT_STREAM_ERROR " line for `message`, cut to its first
// kMaxErrorMessageChars characters (never inside a surrogate pair).
QByteArray errorLine(const QString& message);

struct UsbDeviceRow {
    QString busid;
    QString product;
    bool connected = false;
};

// The "KIVO_SLINT_USB " line.
QByteArray usbStatusLine(const QString& status, bool ready, const QString& error, const QList<UsbDeviceRow>& devices);

// Whether this process is the launcher's managed child, read now.
bool isManagedNow();

// Writes `line` and a line feed as one write on standard output, only when the
// process is managed at this moment. Never checks the result. Any thread.
void writeManagedStreamLine(const QByteArray& line);

}
