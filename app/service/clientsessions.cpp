// Client sessions of the rental service client: the session id, the
// assignment request and the end request that is repeated until the service
// answers for good. Runs on the thread of the NetworkManager.

#include "service/clientsessionendrequest.h"
#include "service/networkmanager.h"
#include "service/replybody.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QUuid>

#include <utility>

namespace {

const QStringList& permanentEndReasons()
{
    // Service reasons that make a refused end final, matched exactly; any other reason leads to
    // another attempt.
    static const QStringList reasons = {QStringLiteral("session_revoked"), QStringLiteral("assignment_changed"),
                                        QStringLiteral("session_conflict"), QStringLiteral("user_not_found")};
    return reasons;
}

bool refusesToken(int httpStatus)
{
    // A refused token is final whatever the body says; the reason reported then becomes
    // "authentication".
    return httpStatus == 401 || httpStatus == 403;
}

}

ClientSessionEndRequest::ClientSessionEndRequest(QNetworkAccessManager* networkAccessManager, const QUrl& url,
                                                 const QByteArray& jwt, const QJsonObject& body, Callback onFinished,
                                                 Callback onRetrying, Callback onPermanentError, QObject* parent,
                                                 int retryDelayMs, int timeoutMs)
    : QObject(parent)
    , m_networkAccessManager(networkAccessManager)
    , m_url(url)
    , m_jwt(jwt)
    , m_body(body)
    , m_onFinished(std::move(onFinished))
    , m_onRetrying(std::move(onRetrying))
    , m_onPermanentError(std::move(onPermanentError))
    , m_retryDelayMs(retryDelayMs)
    , m_timeoutMs(timeoutMs)
{
    // Single-shot, so each transient failure schedules exactly one more send.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &ClientSessionEndRequest::send);
}

void ClientSessionEndRequest::send()
{
    // m_reply is a QPointer and clears itself when the reply is destroyed; while it is set,
    // further calls do nothing.
    if (m_reply) {
        return;
    }
    QNetworkRequest request(m_url);
    request.setRawHeader("Authorization", "Bearer " + m_jwt);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The body is serialized again from the same object on each attempt, so every attempt sends
    // identical bytes.
    QNetworkReply* reply = m_networkAccessManager->post(request, QJsonDocument(m_body).toJson(QJsonDocument::Compact));
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
    // The timer's context is the reply, so it never fires once the reply is gone. After abort,
    // finished fires with an error and the attempt counts as transient unless the status is 401 or
    // 403.
    QTimer::singleShot(m_timeoutMs, reply, [reply] {
        if (!reply->isFinished()) {
            reply->abort();
        }
    });
}

void ClientSessionEndRequest::onReplyFinished(QNetworkReply* reply)
{
    // Cleared first, so a callback that calls send can start a new attempt.
    m_reply.clear();
    // An aborted reply is closed, and its body is then read as empty.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const EndReply answer = readEndReply(body);
    // Acceptance needs both a clean transfer and the parsed result. For example, a reply with
    // result false and reason "session_conflict" goes to onPermanentError("session_conflict"), a
    // 403 goes to onPermanentError("authentication"), and a 500 with an unknown reason retries
    // after m_retryDelayMs.
    const bool accepted = reply->error() == QNetworkReply::NoError && answer.result;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString reason = answer.reason;
    bool permanent = permanentEndReasons().contains(reason);
    if (refusesToken(status)) {
        permanent = true;
        reason = QStringLiteral("authentication");
    }
    reply->deleteLater();

    // The callbacks may delete this object: nothing of it is touched after them.
    if (accepted) {
        m_onFinished(answer.message);
    }
    else if (permanent) {
        m_onPermanentError(reason);
    }
    else {
        // The timer is started before onRetrying runs, which is what keeps the rule above when
        // that callback deletes this object.
        m_retryTimer.start(m_retryDelayMs);
        m_onRetrying(answer.message);
    }
}

void NetworkManager::setComputerId(const QString& id)
{
    m_computerId = id;
    // An empty id or "0" is stored but leaves the session id and record id as they were.
    if (id.isEmpty() || id == QLatin1String("0")) {
        return;
    }
    if (m_sessionComputerId != id) {
        // An existing session id is kept; a new one is made only when none exists yet. The record
        // id belongs to the previous computer and is dropped.
        if (m_clientSessionId.isEmpty()) {
            m_clientSessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        m_recordId = QJsonValue(QJsonValue::Null);
    }
    m_sessionComputerId = id;
}

void NetworkManager::beginNewClientSession()
{
    // Replaces the id unconditionally; an assignment reply still out for the old id is then
    // treated as stale.
    m_clientSessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void NetworkManager::requestClientSessionAssignment()
{
    // One assignment request at a time; a call while one is out returns without any signal.
    if (m_assignmentReply) {
        return;
    }
    const QString jwt = s_jwt.get();
    if (jwt.isEmpty()) {
        emit clientSessionPermanentError(QStringLiteral("authentication"));
        emit clientSessionAssignmentFinished(false);
        return;
    }
    // The session id and token are captured so the reply handler can tell whether either changed
    // meanwhile.
    const QString sessionId = m_clientSessionId;

    QUrl url = serviceUrl(QStringLiteral("/api/shops/computers/client-session/assignment"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sessionId"), sessionId);
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + jwt.toUtf8());

    QNetworkReply* reply = m_networkAccessManager.get(request);
    m_assignmentReply = reply;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, sessionId, jwt] { onClientSessionAssignmentReply(reply, sessionId, jwt); });
    limitReply(reply, m_timings.assignmentTimeoutMs);
}

void NetworkManager::onClientSessionAssignmentReply(QNetworkReply* reply, const QString& sessionId,
                                                    const QString& jwt)
{
    // Cleared only when it is still the tracked reply.
    if (m_assignmentReply == reply) {
        m_assignmentReply.clear();
    }
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const AssignmentReply answer = readAssignmentReply(body);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool success = reply->error() == QNetworkReply::NoError && answer.valid;
    reply->deleteLater();

    // A stale reply changes no state but still ends with clientSessionAssignmentFinished(false).
    if (sessionId == m_clientSessionId && jwt == s_jwt.get()) {
        if (refusesToken(status)) {
            emit clientSessionPermanentError(QStringLiteral("authentication"));
        }
        if (success && answer.hasComputer) {
            // setComputerId nulls the record id when the computer changes, so the reply's record
            // id must be assigned after it.
            setComputerId(QString::number(answer.computerId));
            m_recordId = answer.recordId;
        }
        else if (success) {
            // A successful reply without a computer clears the whole assignment.
            m_computerId.clear();
            m_sessionComputerId.clear();
            m_recordId = QJsonValue(QJsonValue::Null);
        }
    }
    else {
        // The session or the user changed while the request was out.
        success = false;
    }
    emit clientSessionAssignmentFinished(success);
}

QJsonObject NetworkManager::clientSessionEndBody(bool offlineUse) const
{
    QJsonObject body;
    // The id is left out when no computer is assigned and recordId when it is null or undefined;
    // sessionId is always sent, even when empty.
    if (!m_computerId.isEmpty()) {
        body.insert(QLatin1String("id"), m_computerId);
    }
    body.insert(QLatin1String("offlineUse"), offlineUse);
    if (!m_recordId.isNull() && !m_recordId.isUndefined()) {
        body.insert(QLatin1String("recordId"), m_recordId);
    }
    body.insert(QLatin1String("sessionId"), m_clientSessionId);
    return body;
}

void NetworkManager::releaseEndRequest()
{
    // deleteLater, because this runs inside the request's own callback while the request is still
    // on the call stack.
    if (m_endRequest) {
        m_endRequest->deleteLater();
        m_endRequest.clear();
    }
}

void NetworkManager::endClientSession(bool offlineUse)
{
    // One end request at a time; while one is waiting to retry, further calls return.
    if (m_endRequest) {
        return;
    }
    const QString jwt = s_jwt.get();
    if (jwt.isEmpty()) {
        emit clientSessionPermanentError(QStringLiteral("authentication"));
        return;
    }
    // The body is built once here, so later changes to the computer or record id do not reach the
    // retries. Only success or a permanent error releases the request; retrying keeps it alive.
    auto* request = new ClientSessionEndRequest(
        &m_networkAccessManager, serviceUrl(QStringLiteral("/api/shops/computers/client-session/end")), jwt.toUtf8(),
        clientSessionEndBody(offlineUse),
        [this](const QString& message) {
            releaseEndRequest();
            emit clientSessionEndFinished(true, message);
        },
        [this](const QString& message) { emit clientSessionEndRetrying(message); },
        [this](const QString& reason) {
            releaseEndRequest();
            emit clientSessionPermanentError(reason);
        },
        this, m_timings.endRetryDelayMs, m_timings.endAttemptTimeoutMs);
    m_endRequest = request;
    request->send();
}
