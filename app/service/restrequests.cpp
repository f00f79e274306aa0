// The generic REST operations of the rental service client and the common
// reply dispatcher, which turns every reply into the signal its path calls
// for. Everything here runs on the thread of the NetworkManager.

#include "service/networkmanager.h"

#include "service/replybody.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

namespace {

// sendAuthenticatedRequestGet matches this against the fully decoded request path, while
// dispatchReply and reportFailure look for the path as a substring of the whole URL text.
constexpr char kRemainPath[] = "/api/shops/computers/remain";
// Set on each remain reply so that dispatchReply can compare it with m_remainGeneration and
// m_acceptedRemainGeneration.
constexpr char kRemainGenerationProperty[] = "kivoRemainingComputerGeneration";
// When a reply carries this property, dispatchReply answers only through connectTryFinished and
// skips every other signal.
constexpr char kPairingGenerationProperty[] = "pairingGeneration";
constexpr char kNoTokenText[] = "Error: No JWT token available.";

// A non-empty map replaces any query the path brought, in ascending key order.
void replaceQuery(QUrl& url, const QMap<QString, QString>& params)
{
    // An empty map keeps whatever query text the path string carried.
    if (params.isEmpty()) {
        return;
    }
    QUrlQuery query;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        // QMap iterates in ascending key order, so {"b":"2","a":"1"} becomes "a=1&b=2".
        query.addQueryItem(it.key(), it.value());
    }
    url.setQuery(query);
}

}

QUrl NetworkManager::serviceUrl(const QString& path) const
{
    // A plain concatenation, so path must begin with the separator that m_baseUrl lacks.
    return QUrl(m_baseUrl + path);
}

QNetworkRequest NetworkManager::serviceRequest(const QUrl& url, bool authenticated, bool jsonContent) const
{
    QNetworkRequest request(url);
    if (jsonContent) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    }
    if (authenticated) {
        // The token is read when the request is built, so a request built before sign-in carries
        // an empty bearer value.
        request.setRawHeader("Authorization", "Bearer " + s_jwt.get().toUtf8());
    }
    return request;
}

void NetworkManager::limitReply(QNetworkReply* reply, int timeoutMs)
{
    // Bound to the reply: the timer dies with it.
    QTimer::singleShot(timeoutMs, reply, [reply] {
        if (!reply->isFinished()) {
            // An abort still emits finished, with OperationCanceledError, and failureOf reports
            // that as TimedOut.
            reply->abort();
        }
    });
}

void NetworkManager::sendAuthenticatedRequestGet(const QString& url, const QMap<QString, QString>& params)
{
    QUrl requestUrl = serviceUrl(url);
    const bool remain = requestUrl.path(QUrl::FullyDecoded) == QLatin1String(kRemainPath);
    quint64 generation = 0;
    if (remain) {
        // While one remain reply is in flight, further remain calls are dropped, and only that
        // reply's answer is delivered.
        if (m_activeRemainReply) {
            qInfo() << "Coalescing duplicate remain request with the active request";
            return;
        }
        // Each remain request gets the next generation; invalidateRemainingComputerRequests also
        // raises the counter, which makes an older reply stale.
        generation = ++m_remainGeneration;
    }

    if (s_jwt.get().isEmpty()) {
        if (remain) {
            // Marking this generation accepted counts the missing token as its answer.
            // getComputerFailed goes out with an empty body, and m_lastRemainFailure is reset to
            // None.
            m_acceptedRemainGeneration = generation;
            m_lastRemainFailure = ServiceFailure::None;
            emit getComputerFailed(QString());
        }
        emit requestFinished(false, QLatin1String(kNoTokenText));
        return;
    }

    replaceQuery(requestUrl, params);

    QNetworkReply* reply = m_networkAccessManager.get(serviceRequest(requestUrl, true));
    if (remain) {
        reply->setProperty(kRemainGenerationProperty, QVariant::fromValue<quint64>(generation));
        m_activeRemainReply = reply;
        // Remain replies use their own limit instead of limitReply. The timer is bound to the
        // reply, so it dies with it.
        QTimer::singleShot(m_timings.remainTimeoutMs, reply, [reply] {
            if (!reply->isFinished()) {
                qWarning() << "Remain request timed out; aborting active request";
                reply->abort();
            }
        });
    }
    else {
        limitReply(reply, m_timings.requestTimeoutMs);
    }
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::onRequestReplyFinished);
}

void NetworkManager::sendAuthenticatedRequestPost(const QString& url, const QString& data)
{
    // The token is checked before the body is parsed, so an invalid body without a token reports
    // only the missing token.
    if (s_jwt.get().isEmpty()) {
        emit requestFinished(false, QLatin1String(kNoTokenText));
        return;
    }
    const QNetworkRequest request = serviceRequest(serviceUrl(url), true);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning().noquote() << "JSON parse error:" << parseError.errorString();
        // Local failures go through reportFailure with HTTP status 0, so the path-specific failure
        // signal still fires.
        failLocally(url, QStringLiteral("JSON parse error: ") + parseError.errorString());
        return;
    }
    if (!document.isObject()) {
        const QString text = QStringLiteral("The provided string does not contain a valid JSON object.");
        qWarning().noquote() << text;
        failLocally(url, text);
        return;
    }

    // The body is sent again as indented JSON, not as the caller's original text.
    QNetworkReply* reply = m_networkAccessManager.post(request, document.toJson(QJsonDocument::Indented));
    limitReply(reply, m_timings.requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::onRequestReplyFinished);
}

void NetworkManager::sendRequestGet(const QString& url, const QMap<QString, QString>& params)
{
    QUrl requestUrl = serviceUrl(url);
    replaceQuery(requestUrl, params);
    QNetworkReply* reply = m_networkAccessManager.get(serviceRequest(requestUrl, false));
    limitReply(reply, m_timings.requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::onRequestReplyFinished);
}

void NetworkManager::invalidateRemainingComputerRequests()
{
    // Any reply already carrying an older generation will now differ from m_remainGeneration.
    ++m_remainGeneration;
    QNetworkReply* active = m_activeRemainReply;
    // Cleared before the abort, so the next remain call can start right away instead of being
    // coalesced.
    m_activeRemainReply.clear();
    // Its finished signal reaches the dispatcher, which drops it as stale.
    if (active != nullptr && !active->isFinished()) {
        active->abort();
    }
}

ServiceFailure NetworkManager::failureOf(int error, int httpStatus)
{
    // The HTTP status is checked before the network error. For example, 503 gives ServerError, 401
    // SignInRefused, 404 Refused, and status 0 with a host lookup error Unreachable.
    if (httpStatus >= 500) {
        return ServiceFailure::ServerError;
    }
    if (httpStatus == 401 || httpStatus == 403) {
        return ServiceFailure::SignInRefused;
    }
    if (httpStatus >= 400) {
        return ServiceFailure::Refused;
    }
    switch (error) {
    case QNetworkReply::NoError:
        return ServiceFailure::None;
    // Requests are only aborted by their time limit or when they are
    // dropped, and a dropped one is not reported.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return ServiceFailure::TimedOut;
    default:
        // A reply that has a status below 400 but still carries an error counts as Refused; with
        // no status at all it counts as Unreachable.
        return httpStatus > 0 ? ServiceFailure::Refused : ServiceFailure::Unreachable;
    }
}

void NetworkManager::onRequestReplyFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply != nullptr) {
        dispatchReply(reply);
    }
}

void NetworkManager::dispatchReply(QNetworkReply* reply)
{
    const QVariant generationProperty = reply->property(kRemainGenerationProperty);
    if (generationProperty.isValid()) {
        const quint64 generation = generationProperty.toULongLong();
        if (m_activeRemainReply == reply) {
            m_activeRemainReply.clear();
        }
        // A generation that is no longer current is stale. Equality with the accepted one means
        // that generation was already answered, including by the missing-token path.
        if (generation != m_remainGeneration || generation == m_acceptedRemainGeneration) {
            qInfo() << "Ignoring stale or duplicate remain response. generation=" << generation
                    << "current=" << m_remainGeneration;
            reply->deleteLater();
            return;
        }
        // Recorded before the body is read, so a second delivery of the same generation is
        // dropped.
        m_acceptedRemainGeneration = generation;
    }

    const QString urlText = reply->url().toString();
    const QString body = QString::fromUtf8(reply->readAll());
    const QVariant pairingGeneration = reply->property(kPairingGenerationProperty);
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool failed = reply->error() != QNetworkReply::NoError;
    QString errorText = reply->errorString();
    // deleteLater defers the deletion until control returns to the event loop, so the reply is
    // still read below.
    reply->deleteLater();

    // The connect request answers its caller alone, success or failure, with
    // the caller's pairing generation.
    if (pairingGeneration.isValid()) {
        // The caller's generation is returned even on failure; the body may then be empty or an
        // error page.
        emit connectTryFinished(body, pairingGeneration.toInt());
        return;
    }

    const bool remainReply = urlText.contains(QLatin1String("api/shops/computers/remain"));
    if (remainReply) {
        // Recorded for success and failure alike, so NoError with a status below 400 resets it to
        // None.
        m_lastRemainFailure = failureOf(reply->error(), httpStatus);
    }
    if (reply->operation() == QNetworkAccessManager::PostOperation
        && urlText.contains(QLatin1String("api/users/queue/"))) {
        // Emitted in addition to the signals below, which still fire for the same reply.
        emit queueSwitchFinished(reply->url().path(), failureOf(reply->error(), httpStatus), body);
    }
    // A body the launcher could not read is a failure like any other, except
    // for the computer assignment: there the launcher itself says that it
    // could not read the answer, which is not the same as no computer.
    if (!failed && !remainReply && !isJsonObjectText(body)) {
        // Remain replies skip this check, so getComputerFinished may carry a body that is not
        // JSON.
        failed = true;
        errorText = QStringLiteral("The reply is not a JSON object");
    }
    if (failed) {
        reportFailure(urlText, body, errorText, httpStatus, QStringLiteral("Error: ") + body);
        return;
    }

    // Fragments are matched in this order and the first match wins. A new path must come before
    // any earlier fragment its URL contains.
    const auto has = [&urlText](const char* fragment) { return urlText.contains(QLatin1String(fragment)); };
    if (has("api/public/posts")) {
        emit getNoticeFinished(body);
    }
    else if (has("api/users/computer/assigned")) {
        qDebug().noquote() << "[AutoConnect] assigned response:" << body;
        emit getAssignedFinished(body);
    }
    else if (has("api/shops/queue-position")) {
        qDebug().noquote() << "[AutoConnect] queue-position response:" << body;
        emit getQueuePositionFinished(body);
    }
    else if (has("api/users/queue")) {
        qDebug().noquote() << "[AutoConnect] queue API response:" << urlText << body;
        emit requestFinished(true, body);
    }
    else if (has("api/shops/computers/remain")) {
        qDebug().noquote() << "[AutoConnect] remain response:" << body;
        emit getComputerFinished(body);
    }
    else if (has("api/users/user")) {
        emit getMeFinished(body);
    }
    else if (has("api/shops/computers/server-status")) {
        emit getServerStatusFinished(body);
    }
    else if (has("api/shops/computers/reboot")) {
        emit rebootRequestFinished(true, body);
    }
    else if (has("api/shops/computers/connect")) {
        // A connect reply without a pairing property reports generation 0.
        emit connectTryFinished(body, 0);
    }
    else {
        emit requestFinished(true, body);
    }
}

void NetworkManager::reportFailure(const QString& urlText, const QString& body, const QString& errorText,
                                   int httpStatus, const QString& genericReport)
{
    const auto has = [&urlText](const char* fragment) { return urlText.contains(QLatin1String(fragment)); };
    // The queue polls' signals tell a failure by an empty body alone: a
    // token the service refuses goes first as the end of the sign-in, as
    // for the user record.
    const bool tokenRefused = failureOf(QNetworkReply::NoError, httpStatus) == ServiceFailure::SignInRefused;
    if (has("api/shops/computers/remain")) {
        // Remain failures pass the body on as is; the other paths below pass an empty string.
        emit getComputerFailed(body);
    }
    else if (has("api/users/computer/assigned")) {
        qDebug().noquote() << "[AutoConnect] assigned ERROR:" << errorText;
        if (tokenRefused) {
            emit clientSessionPermanentError(QStringLiteral("authentication"));
        }
        emit getAssignedFinished(QString());
    }
    else if (has("api/shops/queue-position")) {
        qDebug().noquote() << "[AutoConnect] queue-position ERROR:" << errorText;
        if (tokenRefused) {
            emit clientSessionPermanentError(QStringLiteral("authentication"));
        }
        emit getQueuePositionFinished(QString());
    }
    else if (has("api/shops/computers/server-status")) {
        qDebug().noquote() << "[RebootWait] server-status ERROR:" << errorText;
        emit getServerStatusFinished(QString());
    }
    else if (has("api/users/user")) {
        if (tokenRefused) {
            emit clientSessionPermanentError(QStringLiteral("authentication"));
        }
        emit getMeFinished(QString());
    }
    else if (has("api/shops/computers/reboot")) {
        qDebug().noquote() << "[Reboot] reboot POST ERROR:" << errorText;
        emit rebootRequestFinished(false, QString());
    }

    qDebug().noquote() << "Request error: " + errorText;
    qDebug().noquote() << "Request error: " + body;
    // Every failure ends with the generic signal, whether or not a path above matched.
    emit requestFinished(false, genericReport);
}

void NetworkManager::failLocally(const QString& url, const QString& reason)
{
    // The service URL is rebuilt so that the same fragment matching applies to the local failure.
    reportFailure(serviceUrl(url).toString(), QString(), reason, 0, QStringLiteral("Error: ") + reason);
}
