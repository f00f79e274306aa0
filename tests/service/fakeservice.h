#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The fake rental service (tests/fakes/rental_service) in a child process on
// an ephemeral loopback port, with its request log and scripted replies.
class FakeService {
public:
    struct Reply {
        int status = 200;
        QJsonValue json;     // sent as JSON unless `raw` is set
        QString raw;
        bool isRaw = false;
        int delayMs = 0;
    };
    static Reply json(int status, const QJsonValue& value, int delayMs = 0);
    static Reply raw(int status, const QString& text, int delayMs = 0);

    // Starts the service and waits (bounded) until it listens. Throws
    // std::runtime_error when it does not start.
    FakeService();
    ~FakeService();

    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    QString baseUrl() const { return m_baseUrl; }

    // Stops the service (its port refuses connections), and starts it again
    // on the same port with the same log and the sign-ins it issued (not its
    // scripts). restart() throws like the constructor.
    void stop();
    void restart();

    // Replies for (method, path), used in order, the last one for every later
    // request. Throws std::runtime_error when the service does not confirm.
    void script(const QString& method, const QString& path, const QList<Reply>& replies);

    // Every PIN the service accepts for a PC goes to the file at `path`
    // (where the fake GameStream host's --pin-file waits); with `wrong` a
    // different PIN goes there. Throws like script().
    void relayPins(const QString& path, bool wrong = false);

    // Every recorded request in arrival order ({method, path, query, headers
    // with lower-case names, body}); with method and path, only those.
    QList<QJsonObject> requests() const;
    QList<QJsonObject> requests(const QString& method, const QString& path) const;
    // Waits (bounded) until at least `count` requests are recorded.
    bool waitForRequests(int count, int timeoutMs = 10000) const;

private:
    void start(const QStringList& extraArguments);
    void control(const QString& path, const QJsonObject& order);

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_baseUrl;
};
