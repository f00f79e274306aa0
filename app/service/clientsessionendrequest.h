#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// Tells the rental service that a client session has ended, and keeps telling
// it until the service accepts or refuses for good: each attempt is a POST of
// the same compact body with the same token, limited to `timeoutMs`; after a
// transient failure the next attempt follows `retryDelayMs` later. Exactly one
// callback runs per attempt. Lives and runs on its parent's thread.
class ClientSessionEndRequest : public QObject {
public:
    using Callback = std::function<void(const QString&)>;

    ClientSessionEndRequest(QNetworkAccessManager* networkAccessManager, const QUrl& url, const QByteArray& jwt,
                            const QJsonObject& body, Callback onFinished, Callback onRetrying,
                            Callback onPermanentError, QObject* parent, int retryDelayMs, int timeoutMs);

    // Starts one attempt unless one is in flight.
    void send();

private:
    void onReplyFinished(QNetworkReply* reply);

    QNetworkAccessManager* m_networkAccessManager;
    QUrl m_url;
    QByteArray m_jwt;
    QJsonObject m_body;
    Callback m_onFinished;
    Callback m_onRetrying;
    Callback m_onPermanentError;
    int m_retryDelayMs;
    int m_timeoutMs;
    QTimer m_retryTimer;
    QPointer<QNetworkReply> m_reply;
};
