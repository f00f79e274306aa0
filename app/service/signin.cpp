// Sign-in and logout of the rental service client. Runs on the thread of the
// NetworkManager.

#include "service/networkmanager.h"

#include "service/nativenotificationicon.h"
#include "service/replybody.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

void NetworkManager::login(const QString& username, const QString& password)
{
    // No token is needed, and one held from before is not sent.
    const QNetworkRequest request = serviceRequest(serviceUrl(QStringLiteral("/api/auth/users/login")), false);
    QJsonObject body;
    body.insert(QLatin1String("username"), username);
    body.insert(QLatin1String("password"), password);
    QNetworkReply* reply = m_networkAccessManager.post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    limitReply(reply, m_timings.requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::onLoginReplyFinished);
}

void NetworkManager::onLoginReplyFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr) {
        return;
    }
    reply->deleteLater();

    m_lastLoginFailure = failureOf(reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    if (reply->error() != QNetworkReply::NoError) {
        // The stored token stays as it was.
        qDebug().noquote() << "Login error: " + reply->errorString();
        emit loginSuccessful(false, QStringLiteral("Error: ") + reply->errorString());
        return;
    }

    const QByteArray body = reply->readAll();
    const LoginReply login = readLoginReply(body);
    if (!login.hasResult) {
        // A refusal comes as a JSON object; anything else is no answer about
        // the account at all.
        if (!isJsonObjectText(QString::fromUtf8(body))) {
            qWarning() << "Login reply is not a JSON object";
            m_lastLoginFailure = ServiceFailure::Unreadable;
        }
        emit loginSuccessful(false, QString::fromUtf8(body));
        return;
    }
    s_jwt.set(login.token);
    connectKivoClient(login.userId);
    emit loginSuccessful(true, login.token);
}

void NetworkManager::logout()
{
    // An awaited computer assignment is dropped.
    invalidateRemainingComputerRequests();
    stopHalVernRoomSession();
    emit kivoClientDisconnectRequested(QStringLiteral("user_logout"));
    m_kivoUserId = 0;
    m_trayIcon->hide();
    s_jwt.set(QString());
    s_remainingMinutes.set(-1);
}
