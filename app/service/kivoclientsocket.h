#pragma once

#include "service/socketiowire.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class QTimer;
class QWebSocket;

// Time limits of the push channel, in milliseconds. Tests shorten them.
struct KivoSocketTimings {
    int handshakeMs = 20000;          // open packet and namespace connect after opening
    int healthCheckMs = 5000;         // period of the health check
    int keepaliveMs = 120000;         // the service's keepalive must come within this
    int reconnectBaseMs = 1000;       // first back-off delay, doubled per attempt
    int reconnectCapMs = 30000;       // longest back-off delay
    socketio::HeartbeatLimits heartbeat;
};

// The push channel to the rental service: one WebSocket carrying Engine.IO v4
// and Socket.IO v5, joined to the namespace "/kivo-client". It watches the
// channel itself (handshake watchdog, Engine.IO heartbeat, the service's
// keepalive, a periodic health check), reconnects with exponential back-off
// while the channel is wanted, and holds diagnostic events for the signed-in
// user while the channel is down.
//
// The object lives on a thread of its own (NetworkManager creates it without
// a parent and moves it there); every slot runs on that thread and no member
// needs a lock. Its destructor sends nothing.
class KivoClientSocket : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxPendingDiagnostics = 32;
    // Largest message accepted from the service; a bigger one ends the
    // transport (close code 1009) and the channel reconnects.
    static constexpr qint64 kMaxIncomingMessageBytes = 1024 * 1024;

    explicit KivoClientSocket(QObject* parent = nullptr);
    ~KivoClientSocket() override;

    // Replaces the time limits; call on the socket's thread before connecting.
    void setTimings(const KivoSocketTimings& timings);

signals:
    void connectionChanged(bool connected);
    void readyReceived(QString payload);
    void keepaliveReceived(QString payload);
    void notificationReceived(QString title, QString message, QString level, QString payload);
    void terminateReceived(QString payload);
    void connectionError(QString message);

public slots:
    void connectToServer(const QUrl& baseUrl, const QString& jwt, qint64 userId);
    void disconnectFromServer(const QString& reason);
    void disconnectFromServer();
    void sendWindowState(bool mainWindowActive, bool sessionWindowActive);
    void sendDiagnostic(const QString& code, const QString& reason, bool expected, const QVariantMap& details);

    void openSocket();
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onTextMessageReceived(const QString& message);
    void onSocketError(QAbstractSocket::SocketError error);
    void onHandshakeTimeout();
    void checkConnectionHealth();

private:
    QUrl socketUrl() const;
    void processEnginePacket(const QString& frame);
    void processSocketPacket(const QString& packet);
    void sendNamespaceConnect();
    void scheduleReconnect();
    bool transportConnected() const;
    void sendText(const QString& text);

    // Diagnostics queue.
    QJsonObject createDiagnosticEvent(const QString& code, const QString& reason, bool expected,
                                      const QVariantMap& details) const;
    void queueDiagnostic(const QJsonObject& event);
    void flushPendingDiagnostics();
    void sendDiagnosticEvent(const QJsonObject& event);

    QWebSocket* m_webSocket = nullptr;
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_handshakeTimer = nullptr;
    QTimer* m_healthTimer = nullptr;
    QDeadlineTimer m_engineHeartbeatDeadline;
    QDeadlineTimer m_keepaliveDeadline;
    qint64 m_healthWindowMs = 45000;
    QUrl m_baseUrl;
    QString m_jwt;
    qint64 m_userId = 0;
    int m_reconnectAttempt = 0;
    bool m_active = false;
    bool m_engineOpen = false;
    bool m_namespaceConnected = false;
    bool m_windowStateKnown = false;
    bool m_mainWindowActive = false;
    bool m_sessionWindowActive = false;
    QList<QJsonObject> m_pendingDiagnostics;
    qint64 m_pendingDiagnosticsUserId = 0;
    QDateTime m_outageStartedAt;
    QString m_lastSocketError;
    QString m_disconnectTrigger;
    int m_lastSocketErrorCode = 0;
    bool m_expectDisconnect = true;
    KivoSocketTimings m_timings;
};
