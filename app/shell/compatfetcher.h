#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Host software compatibility. The newest supported host version is fetched
// once from the data server ("/compatibility/v1") and kept in the settings
// store under "latestsupportedversion-v1".
class CompatFetcher : public QObject {
    Q_OBJECT

public:
    explicit CompatFetcher(QObject* parent = nullptr);

    // One GET of the compatibility text; does nothing once a reply was handled.
    void start();

    // False only when `hostVersion` is newer than the stored latest supported
    // version. Unreadable versions, and a store without a version, allow the
    // host. Reads the settings store; callable from any thread.
    static bool hostVersionAllowed(const QString& hostVersion);

    // Largest compatibility text accepted.
    static constexpr qint64 kMaxBodyBytes = 4096;

    // Keeps what the data server's compatibility text names as the latest
    // supported version; returns it.
    static QString storeCompatText(const QByteArray& body);

signals:
    // After the reply was handled (for whoever waits for the download).
    void finished();

private slots:
    void handleCompatInfoFetched(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_nam = nullptr;
};

// Keeps the cached gamepad mapping database "gamecontrollerdb.txt" current:
// one conditional GET ("/SDL_GameControllerDB/gamecontrollerdb.txt" on the data
// server) that sends the cached copy's time.
class MappingFetcher : public QObject {
    Q_OBJECT

public:
    explicit MappingFetcher(QObject* parent = nullptr);

    void start();

signals:
    // After a reply was handled (for whoever waits for the download).
    void finished();

private slots:
    void handleMappingListFetched(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_nam = nullptr;
};
