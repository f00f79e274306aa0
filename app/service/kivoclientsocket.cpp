// The push channel's connection: opening, the Engine.IO and Socket.IO
// handshakes, watchdogs and back-off. The diagnostics queue is in
// kivodiagnostics.cpp. Runs on the socket thread.

#include "service/kivoclientsocket.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketProtocol>

namespace {

constexpr char kTag[] = "[KivoSocket]";

}

KivoClientSocket::KivoClientSocket(QObject* parent)
    : QObject(parent)
    , m_webSocket(new QWebSocket(QString(), QWebSocketProtocol::Version13, this))
    , m_reconnectTimer(new QTimer(this))
    , m_handshakeTimer(new QTimer(this))
    , m_healthTimer(new QTimer(this))
{
    // Incoming messages above this size are refused by QWebSocket instead of being buffered.
    m_webSocket->setMaxAllowedIncomingMessageSize(quint64(kMaxIncomingMessageBytes));
    m_reconnectTimer->setSingleShot(true);
    m_handshakeTimer->setSingleShot(true);
    // The health timer repeats at this interval; the reconnect and handshake timers each fire once
    // per start.
    m_healthTimer->setInterval(m_timings.healthCheckMs);

    connect(m_reconnectTimer, &QTimer::timeout, this, &KivoClientSocket::openSocket);
    connect(m_handshakeTimer, &QTimer::timeout, this, &KivoClientSocket::onHandshakeTimeout);
    connect(m_healthTimer, &QTimer::timeout, this, &KivoClientSocket::checkConnectionHealth);
    connect(m_webSocket, &QWebSocket::connected, this, &KivoClientSocket::onWebSocketConnected);
    connect(m_webSocket, &QWebSocket::disconnected, this, &KivoClientSocket::onWebSocketDisconnected);
    connect(m_webSocket, &QWebSocket::textMessageReceived, this, &KivoClientSocket::onTextMessageReceived);
    // Qt 6.4 names the error signal "error" (an overload of the getter).
    connect(m_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &KivoClientSocket::onSocketError);
}

KivoClientSocket::~KivoClientSocket() = default;

void KivoClientSocket::setTimings(const KivoSocketTimings& timings)
{
    // Only the health interval is reapplied at once; the other timings are read the next time they
    // are used.
    m_timings = timings;
    m_healthTimer->setInterval(m_timings.healthCheckMs);
}

bool KivoClientSocket::transportConnected() const
{
    return m_webSocket->state() == QAbstractSocket::ConnectedState;
}

void KivoClientSocket::sendText(const QString& text)
{
    m_webSocket->sendTextMessage(text);
}

QUrl KivoClientSocket::socketUrl() const
{
    return socketio::channelUrl(m_baseUrl);
}

void KivoClientSocket::connectToServer(const QUrl& baseUrl, const QString& jwt, qint64 userId)
{
    if (!baseUrl.isValid() || jwt.isEmpty() || userId <= 0) {
        emit connectionError(QStringLiteral("A valid host, JWT, and userId are required."));
        return;
    }
    const bool transportBusy = m_webSocket->state() != QAbstractSocket::UnconnectedState;
    // The same target and credentials while the transport is busy or a reconnect is pending make
    // the call a no-op, so repeated calls do not restart the connection.
    if (m_active && baseUrl == m_baseUrl && jwt == m_jwt && userId == m_userId &&
        (transportBusy || m_reconnectTimer->isActive())) {
        return;
    }
    // Queued diagnostics are kept only for the same user; connecting as a different user drops
    // them.
    if (!m_pendingDiagnostics.isEmpty() && m_pendingDiagnosticsUserId != userId) {
        qWarning() << kTag << "Discarding pending diagnostics for a different user"
                   << "queuedUserId=" << m_pendingDiagnosticsUserId << "connectingUserId=" << userId
                   << "count=" << m_pendingDiagnostics.size();
        m_pendingDiagnostics.clear();
        m_pendingDiagnosticsUserId = 0;
    }

    // This clears the target, the credentials and m_active, so the new values must be assigned
    // after it.
    disconnectFromServer(QStringLiteral("connection_replaced"));

    m_baseUrl = baseUrl;
    m_jwt = jwt;
    m_userId = userId;
    // Resetting the counter makes the first back-off delay the base delay again.
    m_reconnectAttempt = 0;
    m_active = true;
    // A transport that was still open or opening reports its own end, which
    // is then no outage.
    m_expectDisconnect = transportBusy;
    m_healthTimer->start();
    // When the transport is still closing, openSocket returns at once; its disconnected signal
    // then schedules the reconnect, since m_active is set again.
    openSocket();
}

void KivoClientSocket::disconnectFromServer()
{
    disconnectFromServer(QString());
}

void KivoClientSocket::disconnectFromServer(const QString& reason)
{
    // An empty reason is reported as a request from the client.
    const QString trigger = reason.isEmpty() ? QStringLiteral("client_request") : reason;
    qInfo() << kTag << "Stopping connection"
            << "trigger=" << trigger << "userId=" << m_userId << "namespaceConnected=" << m_namespaceConnected;
    if (m_namespaceConnected) {
        queueDiagnostic(createDiagnosticEvent(QStringLiteral("websocket_disconnected"),
                                              QStringLiteral("transport_disconnected"), true,
                                              QVariantMap {{QStringLiteral("trigger"), trigger}}));
    }
    // Expected and inactive, so the coming disconnected signal queues no outage diagnostic and
    // schedules no reconnect.
    m_expectDisconnect = true;
    m_active = false;
    m_reconnectTimer->stop();
    m_handshakeTimer->stop();
    m_healthTimer->stop();

    // A connected transport first says goodbye on the namespace and then closes cleanly; one still
    // opening is aborted.
    if (transportConnected()) {
        if (m_namespaceConnected) {
            sendText(socketio::namespaceDisconnectFrame());
        }
        m_webSocket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("KiVO client shutdown"));
    }
    else if (m_webSocket->state() != QAbstractSocket::UnconnectedState) {
        m_webSocket->abort();
    }
    m_engineOpen = false;
    if (m_namespaceConnected) {
        m_namespaceConnected = false;
        emit connectionChanged(false);
    }
    m_baseUrl.clear();
    m_jwt.clear();
    m_userId = 0;
}

void KivoClientSocket::openSocket()
{
    // Opens only while active, with credentials, and from a fully unconnected transport.
    if (!m_active || m_jwt.isEmpty() || m_userId <= 0 || m_webSocket->state() != QAbstractSocket::UnconnectedState) {
        return;
    }
    m_expectDisconnect = false;
    m_engineOpen = false;
    if (m_namespaceConnected) {
        m_namespaceConnected = false;
        emit connectionChanged(false);
    }
    const QUrl url = socketUrl();
    qInfo() << kTag << "Connecting to" << url.toString(QUrl::RemoveUserInfo);
    // Bounds the transport opening; restarted on connect so the two handshakes get their own full
    // window.
    m_handshakeTimer->start(m_timings.handshakeMs);
    m_webSocket->open(url);
}

void KivoClientSocket::onWebSocketConnected()
{
    qInfo() << kTag << "WebSocket transport connected";
    m_handshakeTimer->start(m_timings.handshakeMs);
}

void KivoClientSocket::onTextMessageReceived(const QString& message)
{
    processEnginePacket(message);
}

void KivoClientSocket::processEnginePacket(const QString& frame)
{
    const std::optional<socketio::EnginePacket> packet = socketio::splitEnginePacket(frame);
    if (!packet) {
        return;
    }
    // Any valid Engine.IO packet moves the heartbeat deadline out by the current window.
    m_engineHeartbeatDeadline.setRemainingTime(m_healthWindowMs);

    // Engine.IO packet types: 0 open, 1 close, 2 ping, 4 message; every other type is ignored.
    switch (packet->type.unicode()) {
    case '0': {
        // An open packet without a usable heartbeat window aborts the transport; the disconnected
        // signal that follows schedules a reconnect.
        const std::optional<qint64> window = socketio::openPacketHeartbeatWindow(packet->data, m_timings.heartbeat);
        if (!window) {
            emit connectionError(QStringLiteral("Invalid Engine.IO handshake response."));
            m_webSocket->abort();
            return;
        }
        m_healthWindowMs = *window;
        m_engineHeartbeatDeadline.setRemainingTime(m_healthWindowMs);
        m_engineOpen = true;
        sendNamespaceConnect();
        break;
    }
    case '1':
        // The trigger is recorded before closing so the disconnected handler reports it.
        m_disconnectTrigger = QStringLiteral("engine_close_packet");
        m_webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        break;
    case '2':
        // The pong echoes the ping's data.
        sendText(QLatin1Char('3') + packet->data);
        break;
    case '4':
        processSocketPacket(packet->data);
        break;
    default:
        break;
    }
}

void KivoClientSocket::sendNamespaceConnect()
{
    // The namespace connect waits for the Engine.IO open packet and a connected transport.
    if (!m_engineOpen || !transportConnected()) {
        return;
    }
    sendText(socketio::namespaceConnectFrame(m_jwt, m_userId, QCoreApplication::applicationVersion()));
}

void KivoClientSocket::processSocketPacket(const QString& text)
{
    const std::optional<socketio::SocketPacket> packet = socketio::splitSocketPacket(text);
    // Packets for any other namespace are ignored.
    if (!packet || packet->nsp != QLatin1String(socketio::kNamespace)) {
        return;
    }

    // Socket.IO packet types: 0 connect, 1 disconnect, 2 event, 4 connect error.
    switch (packet->type.unicode()) {
    case '0': {
        // Captured before the counters are reset below. After two scheduled reconnects, for
        // example, attempts is 2 and outageMs runs from the first unexpected disconnect.
        const int attempts = m_reconnectAttempt;
        const qint64 outageMs =
            m_outageStartedAt.isValid() ? m_outageStartedAt.msecsTo(QDateTime::currentDateTimeUtc()) : 0;
        m_handshakeTimer->stop();
        // A repeated connect packet neither re-emits connectionChanged nor resets the keepalive
        // deadline.
        if (!m_namespaceConnected) {
            m_namespaceConnected = true;
            m_keepaliveDeadline.setRemainingTime(m_timings.keepaliveMs);
            if (m_windowStateKnown) {
                sendWindowState(m_mainWindowActive, m_sessionWindowActive);
            }
            emit connectionChanged(true);
        }
        qInfo() << kTag << "Socket.IO namespace connected";
        // Earlier diagnostics are flushed before the reconnect event is queued.
        flushPendingDiagnostics();
        if (attempts > 0) {
            queueDiagnostic(createDiagnosticEvent(
                QStringLiteral("websocket_reconnected"), QStringLiteral("automatic_reconnect_succeeded"), true,
                QVariantMap {{QStringLiteral("reconnectAttempts"), attempts}, {QStringLiteral("outageMs"), outageMs}}));
        }
        m_reconnectAttempt = 0;
        m_outageStartedAt = QDateTime();
        m_lastSocketError.clear();
        m_lastSocketErrorCode = 0;
        m_disconnectTrigger.clear();
        m_expectDisconnect = false;
        break;
    }
    case '1':
        qWarning() << kTag << "Socket.IO namespace disconnected by server";
        m_disconnectTrigger = QStringLiteral("namespace_disconnected_by_server");
        m_webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        break;
    case '4': {
        const QString message = socketio::connectErrorMessage(packet->data);
        qWarning() << kTag << message;
        queueDiagnostic(createDiagnosticEvent(QStringLiteral("websocket_auth_failed"),
                                              QStringLiteral("authentication_failed"), false,
                                              QVariantMap {{QStringLiteral("message"), message}}));
        m_disconnectTrigger = QStringLiteral("authentication_failed");
        // Inactive before closing, so the disconnect schedules no reconnect and the health check
        // stops acting; only a new connectToServer starts again.
        m_active = false;
        emit connectionError(message);
        m_webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        break;
    }
    case '2': {
        const socketio::SocketEvent event = socketio::parseEvent(packet->data);
        if (event.kind == socketio::SocketEvent::Kind::Invalid) {
            qWarning() << kTag << "Invalid Socket.IO event payload" << event.errorText;
            return;
        }
        // Payloads of any kind other than a plain event are dropped.
        if (event.kind != socketio::SocketEvent::Kind::Event) {
            return;
        }
        const QString payload = socketio::compactJson(event.data);
        if (event.name == QLatin1String("kivo:ready")) {
            emit readyReceived(payload);
        }
        else if (event.name == QLatin1String("kivo:keepalive")) {
            // Each keepalive extends the deadline and sends the last known window state again.
            m_keepaliveDeadline.setRemainingTime(m_timings.keepaliveMs);
            if (m_windowStateKnown) {
                sendWindowState(m_mainWindowActive, m_sessionWindowActive);
            }
            emit keepaliveReceived(payload);
        }
        else if (event.name == QLatin1String("kivo:notification")) {
            const socketio::NotificationFields fields = socketio::notificationFields(event.data);
            // A notification without a message is dropped.
            if (!fields.message.isEmpty()) {
                emit notificationReceived(fields.title, fields.message, fields.level, payload);
            }
        }
        else if (event.name == QLatin1String("kivo:terminate")) {
            // The connection stays open, but once it ends no reconnect follows, and the health
            // check does nothing from now on.
            m_active = false;
            emit terminateReceived(payload);
        }
        break;
    }
    default:
        break;
    }
}

void KivoClientSocket::onWebSocketDisconnected()
{
    const int closeCode = int(m_webSocket->closeCode());
    const QString closeReason = m_webSocket->closeReason();
    const bool expected = m_expectDisconnect;
    qInfo() << kTag << "WebSocket disconnected"
            << "closeCode=" << closeCode << "closeReason=" << closeReason
            << "socketErrorCode=" << m_lastSocketErrorCode << "socketError=" << m_lastSocketError
            << "expected=" << expected << "reconnectAttempt=" << m_reconnectAttempt;
    // Only an unexpected end counts as an outage; its start time is kept from the first such end
    // until the namespace connects again.
    if (!expected) {
        if (!m_outageStartedAt.isValid()) {
            m_outageStartedAt = QDateTime::currentDateTimeUtc();
        }
        const QString trigger =
            m_disconnectTrigger.isEmpty() ? QStringLiteral("transport_disconnected") : m_disconnectTrigger;
        queueDiagnostic(createDiagnosticEvent(QStringLiteral("websocket_disconnected"),
                                              QStringLiteral("transport_disconnected"), false,
                                              QVariantMap {
                                                  {QStringLiteral("closeCode"), closeCode},
                                                  {QStringLiteral("closeReason"), closeReason},
                                                  {QStringLiteral("socketErrorCode"), m_lastSocketErrorCode},
                                                  {QStringLiteral("socketError"), m_lastSocketError},
                                                  {QStringLiteral("trigger"), trigger},
                                                  {QStringLiteral("reconnectAttempt"), m_reconnectAttempt},
                                              }));
    }
    m_disconnectTrigger.clear();
    m_handshakeTimer->stop();
    m_engineOpen = false;
    if (m_namespaceConnected) {
        m_namespaceConnected = false;
        emit connectionChanged(false);
    }
    // Does nothing when inactive or when a reconnect is already pending.
    scheduleReconnect();
}

void KivoClientSocket::onSocketError(QAbstractSocket::SocketError error)
{
    m_lastSocketErrorCode = int(error);
    m_lastSocketError = m_webSocket->errorString();
    qWarning() << kTag << "WebSocket error:"
               << "code=" << m_lastSocketErrorCode << "message=" << m_lastSocketError;
    emit connectionError(m_lastSocketError);
    // When the error leaves the transport unconnected, a reconnect is scheduled here; a
    // disconnected signal that follows adds no second one while the timer runs.
    if (m_webSocket->state() == QAbstractSocket::UnconnectedState) {
        scheduleReconnect();
    }
}

void KivoClientSocket::onHandshakeTimeout()
{
    // A late timeout after the namespace has connected is ignored.
    if (m_namespaceConnected) {
        return;
    }
    qWarning() << kTag << "Socket.IO handshake timed out";
    m_disconnectTrigger = QStringLiteral("handshake_timeout");
    emit connectionError(QStringLiteral("Socket.IO handshake timed out."));
    m_webSocket->abort();
}

void KivoClientSocket::checkConnectionHealth()
{
    if (!m_active) {
        return;
    }
    if (m_namespaceConnected) {
        QString reason;
        // The engine heartbeat is checked before the keepalive, so when both have expired the
        // engine heartbeat is the reason reported.
        if (m_engineHeartbeatDeadline.hasExpired()) {
            reason = QStringLiteral("engine_heartbeat_timeout");
        }
        else if (m_keepaliveDeadline.hasExpired()) {
            reason = QStringLiteral("keepalive_timeout");
        }
        else {
            return;
        }
        qWarning() << kTag << "Connection health expired; reconnecting" << reason;
        m_disconnectTrigger = reason;
        m_webSocket->abort();
        // If the abort's disconnected signal has already scheduled a reconnect, this call does
        // nothing.
        scheduleReconnect();
        return;
    }
    // Not connected and with neither timer running, nothing else would move the connection on, so
    // it is aborted and retried.
    if (m_handshakeTimer->isActive() || m_reconnectTimer->isActive()) {
        return;
    }
    if (m_webSocket->state() != QAbstractSocket::UnconnectedState) {
        m_webSocket->abort();
    }
    scheduleReconnect();
}

void KivoClientSocket::scheduleReconnect()
{
    if (!m_active || m_reconnectTimer->isActive()) {
        return;
    }
    // The shift stops at 5 and is done in 64 bits. With a 1000 ms base and a 30000 ms cap,
    // attempts 0 to 5 wait 1000, 2000, 4000, 8000, 16000 and 30000 ms (32000 capped), and every
    // later attempt waits 30000 ms.
    const qint64 delay =
        qMin<qint64>(qint64(m_timings.reconnectBaseMs) << qMin(m_reconnectAttempt, 5), m_timings.reconnectCapMs);
    m_reconnectAttempt += 1;
    qInfo() << kTag << "Reconnecting in" << delay << "ms";
    m_reconnectTimer->start(int(delay));
}

void KivoClientSocket::sendWindowState(bool mainWindowActive, bool sessionWindowActive)
{
    // The state is stored even while disconnected, so it can be sent on the next namespace connect
    // and on every keepalive.
    m_windowStateKnown = true;
    m_mainWindowActive = mainWindowActive;
    m_sessionWindowActive = sessionWindowActive;
    if (!m_namespaceConnected || !transportConnected()) {
        return;
    }
    // Ranges from 0 to 2; allWindowsClosed holds only when both windows are inactive.
    const int activeCount = int(mainWindowActive) + int(sessionWindowActive);
    QJsonObject state;
    state.insert(QLatin1String("mainWindowActive"), mainWindowActive);
    state.insert(QLatin1String("sessionWindowActive"), sessionWindowActive);
    state.insert(QLatin1String("activeWindowCount"), activeCount);
    state.insert(QLatin1String("allWindowsClosed"), activeCount == 0);
    sendText(socketio::eventFrame(QStringLiteral("kivo:window-state"), state));
}
