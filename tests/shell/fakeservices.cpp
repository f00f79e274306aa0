/*
 * Runs the shell's fake web services as a Python process rooted in a temporary directory and reads
 * the port it announces. Tests then use that port to build the base URL, drop files into the
 * directory for the fake to serve, and read back the JSON request log the fake appends to. A port
 * of 0 means the fake never announced one.
 */
#include "shell/fakeservices.h"

#include "support/pythonfake.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

FakeServices::FakeServices(Transport transport) : m_transport(transport)
{
    QStringList args = {QStringLiteral("--root"), m_dir.path(), QStringLiteral("--log"),
                        m_dir.path() + QStringLiteral("/requests.log")};
    if (transport == Transport::Https) {
        args << QStringLiteral("--tls") << QStringLiteral("--ca-out") << caPath();
    }
    testfakes::startPythonFake(m_process, QStringLiteral("shell_services"), args);
    const QByteArray line = testfakes::readFakeLine(m_process, 20000);
    // The port is set only by a first line of the form "PORT <n>". Any other line, or no line
    // within 20 s, leaves it 0, so started() is false.
    if (line.startsWith("PORT ")) {
        m_port = line.mid(5).toInt();
    }
}

FakeServices::~FakeServices()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString FakeServices::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_transport == Transport::Https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port);
}

void FakeServices::writeFile(const QString& name, const QByteArray& content) const
{
    QFile file(m_dir.filePath(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(content);
    }
}

QList<QJsonObject> FakeServices::requests() const
{
    QList<QJsonObject> result;
    QFile file(m_dir.filePath(QStringLiteral("requests.log")));
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    // The log holds one JSON object per line. Blank lines are skipped, and a line that is not
    // valid JSON becomes an empty object.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            result.append(QJsonDocument::fromJson(line).object());
        }
    }
    return result;
}

QList<QJsonObject> FakeServices::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QList<QJsonObject> result = requests();
    while (result.size() < count && !deadline.hasExpired()) {
        QThread::msleep(20);
        result = requests();
    }
    return result;
}
