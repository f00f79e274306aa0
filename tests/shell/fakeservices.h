#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The fake web services of the shell (tests/fakes/shell_services), run as a
// Python process on 127.0.0.1 at an ephemeral port. Bodies are served from
// files in root(); every request it received is in requests().
class FakeServices {
public:
    enum class Transport { Http, Https };

    explicit FakeServices(Transport transport);
    ~FakeServices();

    bool started() const { return m_port != 0; }
    int port() const { return m_port; }
    QString baseUrl() const;
    QString root() const { return m_dir.path(); }
    // PEM of the self-signed server certificate (HTTPS only).
    QString caPath() const { return m_dir.path() + QStringLiteral("/ca.pem"); }

    void writeFile(const QString& name, const QByteArray& content) const;
    QList<QJsonObject> requests() const;
    // Waits up to `timeoutMs` until at least `count` requests were logged.
    QList<QJsonObject> waitForRequests(int count, int timeoutMs = 10000) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    Transport m_transport;
    int m_port = 0;
};
