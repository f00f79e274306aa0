/*
 * Drives the Python USB/IP test client by writing each command as one compact JSON line to its
 * standard input and reading each answer as one line from its output. call buffers the output in
 * m_output and takes off only the first complete line, so bytes after it stay for the next call.
 * The shorthands only build requests for call.
 */
#include "usbipclient.h"

#include "support/pythonfake.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QThread>

UsbIpTestClient::UsbIpTestClient(quint16 port)
{
    testfakes::startPythonFake(m_process, QStringLiteral("usbip_client"),
                               {QStringLiteral("--port"), QString::number(port)});
    // The result is not checked; a client that never started makes every call report that it did
    // not answer.
    m_process.waitForStarted(10000);
}

UsbIpTestClient::~UsbIpTestClient()
{
    testfakes::stopPythonFake(m_process);
}

QJsonObject UsbIpTestClient::call(QJsonObject request, int timeoutMs)
{
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(timeoutMs);
    // processEvents keeps a server on this thread serving while the client works; the 0.5 ms sleep
    // comes only while no full line has arrived. On timeout or exit, a partial line stays in
    // m_output.
    while (!m_output.contains('\n')) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            return {{QStringLiteral("ok"), false},
                    {QStringLiteral("error"), QStringLiteral("the USB/IP client did not answer")}};
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_output.append(m_process.readAllStandardOutput());
        if (!m_output.contains('\n')) {
            QThread::usleep(500);
        }
    }
    // With "{a}\n{b}\n" buffered, this returns {a} and keeps "{b}\n", which the next call returns
    // without waiting.
    const qsizetype end = m_output.indexOf('\n');
    const QByteArray line = m_output.left(end);
    m_output.remove(0, end + 1);
    // A line that is not a JSON object gives an empty object, whose "ok" reads false.
    return QJsonDocument::fromJson(line).object();
}

QJsonObject UsbIpTestClient::connect(const QString& conn)
{
    return call({{"cmd", "connect"}, {"conn", conn}});
}

QJsonObject UsbIpTestClient::importDevice(const QString& conn, const QString& busid)
{
    return call({{"cmd", "import"}, {"conn", conn}, {"busid", busid}});
}

QJsonObject UsbIpTestClient::control(const QString& conn, int seqnum, int requestType, int request, int value,
                                     int index, int length, int transferBufferLength)
{
    QJsonObject message {{"cmd", "control"}, {"conn", conn},    {"seqnum", seqnum}, {"request_type", requestType},
                         {"request", request}, {"value", value}, {"index", index},   {"length", length}};
    // "tbl" is sent only when a length of 0 or more is given.
    if (transferBufferLength >= 0) {
        message.insert("tbl", transferBufferLength);
    }
    return call(message);
}

QJsonObject UsbIpTestClient::interruptIn(const QString& conn, int seqnum, int length)
{
    return call({{"cmd", "submit"}, {"conn", conn}, {"seqnum", seqnum}, {"ep", 1}, {"direction", 1},
                 {"length", length}});
}

QJsonObject UsbIpTestClient::recv(const QString& conn, int timeoutMs)
{
    // The outer wait is 5 s longer than the client's own timeout, so the client's timeout answer
    // arrives before call gives up.
    return call({{"cmd", "recv"}, {"conn", conn}, {"timeout_ms", timeoutMs}}, timeoutMs + 5000);
}

bool UsbIpTestClient::silent(const QString& conn, int ms)
{
    QJsonObject answer = call({{"cmd", "silent"}, {"conn", conn}, {"ms", ms}});
    // A failed call counts as not silent.
    return answer.value("ok").toBool() && answer.value("silent").toBool();
}

bool UsbIpTestClient::closedByServer(const QString& conn, int timeoutMs)
{
    QJsonObject answer = call({{"cmd", "closed"}, {"conn", conn}, {"timeout_ms", timeoutMs}}, timeoutMs + 5000);
    return answer.value("ok").toBool() && answer.value("closed").toBool();
}

QByteArray UsbIpTestClient::encode(QJsonObject message)
{
    // Any "cmd" in the message is overwritten; an answer without "hex" gives empty bytes.
    message.insert("cmd", "encode");
    return fromHex(call(message).value("hex"));
}

QJsonObject UsbIpTestClient::send(const QString& conn, const QByteArray& bytes, const QList<int>& chunks, int gapMs)
{
    QJsonArray sizes;
    for (int size : chunks) {
        sizes.append(size);
    }
    return call({{"cmd", "send"}, {"conn", conn}, {"hex", QString::fromLatin1(bytes.toHex())}, {"chunks", sizes},
                 {"gap_ms", gapMs}});
}

QByteArray fromHex(const QJsonValue& value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}
