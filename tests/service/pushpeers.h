#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One HTTP control request to a fake on loopback (bounded); the reply's JSON
// object, empty on failure.
QJsonObject controlRequest(const QString& method, const QString& url, const QJsonObject& body = {});

// What a fake push peer recorded of one client transport: its text frames in
// order, and the close code and reason when the client closed it.
struct RecordedTransport {
    QStringList texts;
    int closeCode = -1;
    QString closeReason;
};
// Groups a push log's "frames" by connection index.
QList<RecordedTransport> transportsOf(const QJsonArray& frames);

// The "kivo:diagnostic" events among frames, as objects.
QList<QJsonObject> diagnosticsIn(const QStringList& frames);
// The event name of a "42/kivo-client," frame, else empty.
QString eventNameOf(const QString& frame);

// The raw WebSocket push peer (tests/fakes/push_raw) with its scripts.
class RawPushPeer {
public:
    // Throws std::runtime_error when it does not start.
    explicit RawPushPeer(const QJsonArray& scripts);
    ~RawPushPeer();

    RawPushPeer(const RawPushPeer&) = delete;
    RawPushPeer& operator=(const RawPushPeer&) = delete;

    QString baseUrl() const { return m_baseUrl; }
    int connections() const;
    QList<RecordedTransport> transports() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_baseUrl;
};
