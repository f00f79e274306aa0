/*
 * Splits standard-input bytes into command lines, classifies each line as STOP or a JSON command,
 * and builds the marker lines sent back on standard output. readStdinLines takes one non-blocking
 * chunk from the platform pipe reader and hands it to a LineSplitter that the caller keeps across
 * calls, because an unfinished line stays buffered until a later chunk ends it. The line builders
 * return bytes without a line feed; writeManagedStreamLine adds it and writes only while the
 * managed-stream variable is 1.
 */
#include "streaming/streamprotocol.h"

#include "platform/parentpipe.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace StreamProtocol {

// Scans from the front for each line feed, so several lines in one chunk come out in order. For
// example, pending "ab" fed "c\nde\n" yields "abc" and "de" and leaves nothing pending. Trimming
// removes "\r" endings, and a blank line is still appended as an empty entry.
void LineSplitter::feed(const QByteArray& bytes, QList<QByteArray>& lines)
{
    m_buffer.append(bytes);
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', start);
        if (end < 0) {
            break;
        }
        const qsizetype length = end - start;
        // The first terminated piece after an overflow is the tail of the line already dropped, so
        // it is skipped without a second warning.
        if (m_discarding) {
            m_discarding = false;
        }
        else if (length > kMaxLineBytes) {
            qWarning() << "Dropped a standard-input line of" << length << "bytes";
        }
        else {
            lines.append(m_buffer.mid(start, length).trimmed());
        }
        start = end + 1;
    }
    // Only the consumed lines are removed; the bytes after the last line feed stay as the start of
    // the next line.
    m_buffer.remove(0, start);
    // An unterminated line past the limit is thrown away now instead of growing without bound, and
    // m_discarding makes the next line feed end it. Several overflowing chunks of one line still
    // give one warning.
    if (m_buffer.size() > kMaxLineBytes) {
        if (!m_discarding) {
            qWarning() << "Dropped a standard-input line longer than" << kMaxLineBytes << "bytes";
        }
        m_buffer.clear();
        m_discarding = true;
    }
}

StdinLines readStdinLines(LineSplitter& splitter)
{
    StdinLines result;
    QByteArray bytes;
    // Only Data feeds the splitter. No input, a non-pipe or a failed read give an empty result
    // with brokenPipe false, so the caller just polls again.
    switch (platform::readWaitingStdin(bytes, kReadChunkBytes)) {
    case platform::PipeReadResult::Broken:
        result.brokenPipe = true;
        return result;
    case platform::PipeReadResult::Data:
        splitter.feed(bytes, result.lines);
        return result;
    case platform::PipeReadResult::NotAPipe:
    case platform::PipeReadResult::Nothing:
    case platform::PipeReadResult::Failed:
        return result;
    }
    return result;
}

bool isStopLine(const QByteArray& line)
{
    return line == "STOP";
}

QJsonObject commandObject(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // An array, a scalar or malformed JSON all give an empty object, whose "type" then reads as an
    // empty string.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    return document.object();
}

QString commandType(const QJsonObject& command)
{
    return command.value(QLatin1String("type")).toString();
}

QByteArray errorLine(const QString& message)
{
    // Cuts by UTF-16 units. When the last kept unit is a high surrogate, the cut would split a
    // pair, so it moves back one (1024 becomes 1023). Messages within the limit are never cut.
    qsizetype length = qMin<qsizetype>(message.size(), kMaxErrorMessageChars);
    if (length > 0 && length < message.size() && message.at(length - 1).isHighSurrogate()) {
        length--;
    }
    const QJsonObject payload{{QLatin1String("message"), message.left(length)}};
    return QByteArray(kErrorPrefix) + QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

QByteArray usbStatusLine(const QString& status, bool ready, const QString& error, const QList<UsbDeviceRow>& devices)
{
    QJsonArray rows;
    for (const UsbDeviceRow& device : devices) {
        rows.append(QJsonObject{{QLatin1String("busid"), device.busid},
                                {QLatin1String("product"), device.product},
                                {QLatin1String("connected"), device.connected}});
    }
    const QJsonObject payload{{QLatin1String("status"), status},
                              {QLatin1String("ready"), ready},
                              {QLatin1String("error"), error},
                              {QLatin1String("devices"), rows}};
    return QByteArray(kUsbStatusPrefix) + QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

bool isManagedNow()
{
    // Read from the environment on every call, so a change of the variable applies to the next
    // write.
    return qgetenv("KIVO_SLINT_MANAGED_STREAM") == "1";
}

void writeManagedStreamLine(const QByteArray& line)
{
    if (!isManagedNow()) {
        return;
    }
    // The line and its feed go out in one buffer, so they reach the launcher in a single write.
    platform::writeStdoutLine(line + '\n');
}

}
