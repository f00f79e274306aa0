/*
 * Reads the child's standard output as marker lines and builds the JSON command lines written to
 * its standard input. takeOutputLines splits the read buffer into trimmed lines. classifyLine maps
 * each line to a Marker and, for the two prefixed markers, a payload. parseStreamError and
 * parseUsbState decode those payloads. Commands are built as QJsonObject values, and commandLine
 * turns each one into a single compact line. Compact JSON escapes line feeds inside strings, so
 * the only line feed is the terminator.
 */
#include "frontend/managedstreamprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace ManagedStreamProtocol {

namespace {

// Both prefixes end in a space. classifyLine cuts off sizeof minus one bytes (dropping the
// terminating NUL), so the payload starts right after that space.
constexpr char kUsbStatePrefix[] = "KIVO_SLINT_USB ";
constexpr char kStreamErrorPrefix[] = "KIVO_SLINT_STREAM_ERROR ";
constexpr char kStreamNotificationType[] = "rizeded-arazade-multi-process-started";

struct PlainMarker {
    const char* text;
    Marker marker;
};

// A plain marker matches only a whole trimmed line exactly; a marker followed by any other text
// classifies as Other.
constexpr PlainMarker kPlainMarkers[] = {
    {"KIVO_SLINT_USB_STARTED", Marker::UsbStarted},
    {"KIVO_SLINT_STREAM_READY", Marker::Ready},
    {"KIVO_SLINT_STREAM_VISIBLE", Marker::Visible},
    {"KIVO_SLINT_STREAM_HIDDEN", Marker::Hidden},
    {"KIVO_SLINT_STREAM_RECONNECTING", Marker::Reconnecting},
    {"KIVO_SLINT_STREAM_REBOOT_REQUEST", Marker::RebootRequest},
    {"KIVO_SLINT_STREAM_ENDED", Marker::Ended},
};

// Shared by every payload reader. It gives nullopt on malformed JSON and on a top-level value that
// is not an object, such as an array.
std::optional<QJsonObject> parseObject(const QByteArray& payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

}

QList<QByteArray> takeOutputLines(QByteArray& buffer, bool& skipPartialLine)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    // Scans forward from start for each line feed instead of removing each line, so the buffer is
    // shifted once at the end. Example: "A\nB\nCD" yields A and B, start ends at 4, and CD stays
    // for the next read.
    for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n', start)) {
        // Trimming also drops a carriage return before the line feed, so CRLF output classifies
        // the same as LF output.
        const QByteArray line = buffer.mid(start, end - start).trimmed();
        start = end + 1;
        if (skipPartialLine) {
            // The tail of a line whose beginning was thrown away.
            skipPartialLine = false;
            continue;
        }
        lines.append(line);
    }
    // One removal per read, so many short lines in one read cost linear time.
    buffer.remove(0, start);
    // Checked only after the complete lines are taken, so a complete line of any length is still
    // returned. Only an unfinished remainder longer than kMaxPartialOutputLine is dropped.
    if (buffer.size() > kMaxPartialOutputLine) {
        buffer.clear();
        skipPartialLine = true;
    }
    return lines;
}

MarkerLine classifyLine(const QByteArray& line)
{
    if (line.startsWith(kUsbStatePrefix)) {
        return {Marker::UsbState, line.mid(qsizetype(sizeof(kUsbStatePrefix) - 1))};
    }
    if (line.startsWith(kStreamErrorPrefix)) {
        const QByteArray payload = line.mid(qsizetype(sizeof(kStreamErrorPrefix) - 1));
        // An oversized error payload classifies as Other, so it is ignored whole rather than
        // partly parsed.
        if (payload.size() > kMaxErrorPayload) {
            return {};
        }
        return {Marker::StreamError, payload};
    }
    for (const PlainMarker& plain : kPlainMarkers) {
        if (line == plain.text) {
            return {plain.marker, {}};
        }
    }
    return {};
}

std::optional<QString> parseStreamError(const QByteArray& payload)
{
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) {
        return std::nullopt;
    }
    const QJsonValue message = object->value(QLatin1String("message"));
    // A message that is not a string, or is empty, gives nothing, so callers never receive an
    // empty error text.
    if (!message.isString() || message.toString().isEmpty()) {
        return std::nullopt;
    }
    return cutText(message.toString());
}

std::optional<UsbState> parseUsbState(const QByteArray& payload)
{
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) {
        return std::nullopt;
    }
    const QJsonValue devices = object->value(QLatin1String("devices"));
    const QJsonValue ready = object->value(QLatin1String("ready"));
    // Both keys are required with these exact types. A missing status or error only leaves an
    // empty string below.
    if (!devices.isArray() || !ready.isBool()) {
        return std::nullopt;
    }
    UsbState state;
    for (const QJsonValue& element : devices.toArray()) {
        // A non-object element reads as an empty object, and its empty bus id drops it. A missing
        // connected reads as false.
        const QJsonObject device = element.toObject();
        const QString busid = device.value(QLatin1String("busid")).toString();
        if (busid.isEmpty()) {
            continue;
        }
        state.devices.append({busid, device.value(QLatin1String("product")).toString(),
                              device.value(QLatin1String("connected")).toBool(false)});
    }
    state.ready = ready.toBool();
    state.status = object->value(QLatin1String("status")).toString();
    state.error = object->value(QLatin1String("error")).toString();
    return state;
}

QString cutText(const QString& text, qsizetype limit)
{
    // Example with limit 3: a three-unit text returns whole. A longer text whose unit at index 2
    // is a high surrogate keeps only 2 units, so the pair is not split.
    if (text.size() <= limit) {
        return text;
    }
    qsizetype size = limit;
    // Half of a surrogate pair would turn into a replacement character.
    if (size > 0 && text.at(size - 1).isHighSurrogate()) {
        size--;
    }
    return text.left(size);
}

QByteArray stopLine()
{
    return QByteArrayLiteral("STOP\n");
}

QByteArray compactJson(const QJsonObject& command)
{
    return QJsonDocument(command).toJson(QJsonDocument::Compact);
}

QByteArray commandLine(const QJsonObject& command)
{
    return compactJson(command) + '\n';
}

QJsonObject sessionIdentityCommand(const QString& token, const QString& userName, int minutes)
{
    return {{QLatin1String("type"), QLatin1String("session-identity")},
            {QLatin1String("token"), token},
            {QLatin1String("userName"), userName},
            {QLatin1String("minutes"), minutes}};
}

QJsonObject remainingTimeCommand(int minutes)
{
    return {{QLatin1String("type"), QLatin1String("remaining-time")}, {QLatin1String("minutes"), minutes}};
}

QJsonObject notificationCommand(const QString& title, const QString& message, const QString& level)
{
    return {{QLatin1String("type"), QLatin1String("notification")},
            {QLatin1String("title"), title},
            {QLatin1String("message"), message},
            {QLatin1String("level"), level}};
}

QJsonObject usbCommand(const QString& type, const QString& busid)
{
    QJsonObject command{{QLatin1String("type"), type}};
    // An empty bus id leaves the key out entirely rather than sending an empty string.
    if (!busid.isEmpty()) {
        command.insert(QLatin1String("busid"), busid);
    }
    return command;
}

bool isStreamNotification(const QString& payload)
{
    // A non-object or missing "data" reads as an empty object, which has no "type", so the result
    // is false.
    const std::optional<QJsonObject> object = parseObject(payload.toUtf8());
    if (!object) {
        return false;
    }
    const QJsonValue type = object->value(QLatin1String("data")).toObject().value(QLatin1String("type"));
    return type.isString() && type.toString() == QLatin1String(kStreamNotificationType);
}

}
