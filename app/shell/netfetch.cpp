/*
 * Shared helpers for the shell's downloads. They provide a network manager with strict transport
 * security and a redirect policy, a body-size guard that marks a reply through a dynamic property
 * and aborts it, and readers of that mark and of a network error's name.
 */
#include "shell/netfetch.h"

#include <QDebug>
#include <QMetaEnum>
#include <QSslError>
#include <QNetworkAccessManager>

namespace {

constexpr char kOversized[] = "kivoOversized";

}

namespace NetFetch {

QNetworkAccessManager* newManager(QObject* parent)
{
    auto* manager = new QNetworkAccessManager(parent);
    manager->setStrictTransportSecurityEnabled(true);
    manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return manager;
}

void limitBody(QNetworkReply* reply, qint64 limit)
{
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        for (const QSslError& error : errors) {
            qWarning().noquote() << "TLS error from" << reply->url().host() << ":" << error.errorString();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
        // total is the announced size, so a reply that announces more than the limit is aborted
        // before its body arrives.
        if (received > limit || total > limit) {
            // The mark is set before the abort, so it is already in place for any handler the
            // abort triggers.
            reply->setProperty(kOversized, true);
            reply->abort();
        }
    });
}

bool wasOversized(const QNetworkReply* reply)
{
    return reply->property(kOversized).toBool();
}

bool isOversized(QNetworkReply* reply, qint64 limit)
{
    // A reply that never went through limitBody is judged by the size of its unread body alone.
    return wasOversized(reply) || reply->bytesAvailable() > limit;
}

QString errorName(QNetworkReply::NetworkError error)
{
    // An error value outside the enum yields an empty string, since valueToKey returns null for
    // it.
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

}
