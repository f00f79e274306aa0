/*
 * Fills a StreamRecoveryRequest from the JSON bytes the prompt child reads, and rejects input that
 * does not hold a non-empty object.
 */
#include "streaming/streamrecoveryrequest.h"

#include <QJsonDocument>
#include <QJsonObject>

bool parseStreamRecoveryRequest(const QByteArray& bytes, StreamRecoveryRequest* request)
{
    // Malformed JSON and non-object JSON both give an empty object here, so both count as no
    // request.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    if (object.isEmpty()) {
        return false;
    }
    request->title = object.value(QStringLiteral("title")).toString();
    request->message = object.value(QStringLiteral("message")).toString();
    request->acceptText = object.value(QStringLiteral("accept")).toString();
    request->dismissText = object.value(QStringLiteral("dismiss")).toString();
    request->busy = object.value(QStringLiteral("busy")).toBool(false);
    request->scrollable = object.value(QStringLiteral("scrollable")).toBool(false);
    // A position needs both keys. With only one, hasPosition stays false and x and y are 0.
    request->hasPosition = object.contains(QStringLiteral("x")) && object.contains(QStringLiteral("y"));
    request->x = request->hasPosition ? object.value(QStringLiteral("x")).toInt(0) : 0;
    request->y = request->hasPosition ? object.value(QStringLiteral("y")).toInt(0) : 0;
    return true;
}
