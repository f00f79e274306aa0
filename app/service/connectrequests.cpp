// Computer connection requests of the rental service client: the PIN of a
// pairing attempt and the confirmation of a connection. Runs on the thread of
// the NetworkManager.

#include "service/networkmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

void NetworkManager::sendPin(const QString& pin, int generation)
{
    if (s_jwt.get().isEmpty()) {
        emit connectTryFinished(QString(), generation);
        return;
    }
    const QNetworkRequest request = serviceRequest(serviceUrl(QStringLiteral("/api/shops/computers/connect2")), true);
    QJsonObject body;
    body.insert(QLatin1String("computerId"), m_computerId);
    body.insert(QLatin1String("pin"), pin);
    QNetworkReply* reply = m_networkAccessManager.post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    // The dispatcher answers with this generation, success or failure.
    reply->setProperty("pairingGeneration", generation);
    limitReply(reply, m_timings.requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::onRequestReplyFinished);
}

void NetworkManager::connectComplete()
{
    // Written by the JSON writer, so any computer id makes a valid body.
    QJsonObject body;
    body.insert(QLatin1String("id"), m_computerId);
    sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/connect-complete"),
                                 QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}
