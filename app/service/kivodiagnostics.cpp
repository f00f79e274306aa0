// The push channel's diagnostic events: built when raised, sent at once while
// the namespace is connected, else held for the channel's user (at most 32,
// the oldest dropped first) and sent after the next namespace connect. Runs
// on the socket thread.

#include "service/kivoclientsocket.h"

#include <QDebug>
#include <QJsonValue>
#include <QUuid>

namespace {

// Prefix that marks this file's log lines as coming from the push channel.
constexpr char kTag[] = "[KivoSocket]";

}

// The id is a fresh random UUID without braces, and the time is the UTC clock with milliseconds
// when the event is created, not when it is sent, so a held event keeps the moment it was raised.
QJsonObject KivoClientSocket::createDiagnosticEvent(const QString& code, const QString& reason, bool expected,
                                                    const QVariantMap& details) const
{
    QJsonObject event;
    event.insert(QLatin1String("eventId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    event.insert(QLatin1String("occurredAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    event.insert(QLatin1String("code"), code);
    event.insert(QLatin1String("reason"), reason);
    event.insert(QLatin1String("expected"), expected);
    event.insert(QLatin1String("details"), QJsonObject::fromVariantMap(details));
    return event;
}

void KivoClientSocket::sendDiagnostic(const QString& code, const QString& reason, bool expected,
                                      const QVariantMap& details)
{
    queueDiagnostic(createDiagnosticEvent(code, reason, expected, details));
}

void KivoClientSocket::queueDiagnostic(const QJsonObject& event)
{
    // An event goes out at once only when the namespace is joined and the transport is also up; in
    // every other case it is held or dropped.
    if (m_namespaceConnected && transportConnected()) {
        sendDiagnosticEvent(event);
        return;
    }
    // With no user (id 0 or negative) there is no owner to hold the event for, so it is lost with
    // a warning.
    if (m_userId <= 0) {
        qWarning() << kTag << "Dropping diagnostic without an owning user"
                   << "code=" << event.value(QLatin1String("code")).toString();
        return;
    }
    // The held events belong to a single user; once the user id changes, the earlier user's events
    // are dropped before the new one is added.
    if (!m_pendingDiagnostics.isEmpty() && m_pendingDiagnosticsUserId != m_userId) {
        qWarning() << kTag << "Discarding pending diagnostics after user context changed"
                   << "queuedUserId=" << m_pendingDiagnosticsUserId << "currentUserId=" << m_userId
                   << "count=" << m_pendingDiagnostics.size();
        m_pendingDiagnostics.clear();
    }
    m_pendingDiagnosticsUserId = m_userId;
    // With 32 held, the oldest one is removed to leave 31, and the append makes 32 again.
    while (m_pendingDiagnostics.size() > kMaxPendingDiagnostics - 1) {
        m_pendingDiagnostics.removeFirst();
    }
    m_pendingDiagnostics.append(event);
}

void KivoClientSocket::flushPendingDiagnostics()
{
    if (!m_namespaceConnected || !transportConnected()) {
        return;
    }
    // The user may have changed between queueing and this connect, so the owner is checked again
    // and a mismatch drops everything unsent.
    if (!m_pendingDiagnostics.isEmpty() && m_userId != m_pendingDiagnosticsUserId) {
        qWarning() << kTag << "Discarding pending diagnostics before flush for a different user"
                   << "queuedUserId=" << m_pendingDiagnosticsUserId << "connectedUserId=" << m_userId
                   << "count=" << m_pendingDiagnostics.size();
        m_pendingDiagnostics.clear();
        m_pendingDiagnosticsUserId = 0;
        return;
    }
    // The queue is taken and emptied before the first send, so the loop runs over its own list.
    const QList<QJsonObject> events = std::exchange(m_pendingDiagnostics, {});
    m_pendingDiagnosticsUserId = 0;
    for (const QJsonObject& event : events) {
        sendDiagnosticEvent(event);
    }
}

void KivoClientSocket::sendDiagnosticEvent(const QJsonObject& event)
{
    sendText(socketio::eventFrame(QStringLiteral("kivo:diagnostic"), event));
}
