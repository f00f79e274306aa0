#pragma once

#include <QNetworkReply>

class QNetworkAccessManager;
class QObject;

// Common set-up of the shell's one-shot downloads.
namespace NetFetch {

// A manager with strict transport security on that refuses redirects to less
// safe schemes. Owned by `parent`.
QNetworkAccessManager* newManager(QObject* parent);

// Aborts `reply` once it has received more than `limit` bytes and marks it, so
// that wasOversized tells the cause of the abort.
void limitBody(QNetworkReply* reply, qint64 limit);
bool wasOversized(const QNetworkReply* reply);
// True when the finished `reply` failed only because its body passed the
// limit, or succeeded with a body above `limit`.
bool isOversized(QNetworkReply* reply, qint64 limit);

// The enumerator name of a network error, e.g. "ConnectionRefusedError".
QString errorName(QNetworkReply::NetworkError error);

}
