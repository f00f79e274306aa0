#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <atomic>

class ClientSessionEndRequest;
class KivoClientSocket;
class NativeNotificationIcon;
class QNetworkReply;
class QProcess;
class QThread;
class StreamingPreferences;
struct KivoSocketTimings;
class QNetworkRequest;

// A value of the whole process that one thread writes and any thread reads.
// Readers always get a copy, taken under the lock.
template <typename T>
class SharedValue {
public:
    SharedValue() = default;
    explicit SharedValue(const T& initial)
        : m_value(initial)
    {
    }

    T get() const
    {
        QMutexLocker locker(&m_lock);
        return m_value;
    }

    void set(const T& value)
    {
        QMutexLocker locker(&m_lock);
        m_value = value;
    }

private:
    mutable QMutex m_lock;
    T m_value {};
};

// Time limits of the rental service requests, in milliseconds.
struct ServiceTimings {
    int remainTimeoutMs = 15000;     // the request for a free computer
    int requestTimeoutMs = 30000;    // every other request of the generic operations, sign-in and connect
    int assignmentTimeoutMs = 8000;  // the client-session assignment request
    int endAttemptTimeoutMs = 8000;  // one attempt of the client-session end request
    int endRetryDelayMs = 5000;      // pause between two end attempts
};

// Why a request to the service brought no answer the launcher could use, as
// far as the user is told about it.
enum class ServiceFailure {
    None,          // answered, or not asked
    Refused,       // the service answered with a client error (4xx) other than 401 and 403
    SignInRefused, // 401 or 403: the service does not take the sign-in (to the sign-in request: the
                   // account; to any other: the token it issued, which has expired or was revoked)
    ServerError,   // the service answered with a server error (5xx)
    Unreachable,   // no answer: connection refused, unknown host, TLS or network error
    TimedOut,      // no answer within the request's time limit
    Unreadable,    // answered with success, but the body is not a JSON object
};

// The rental service client: the one object through which the launcher talks
// to the service. Requests go out through its methods; every answer comes back
// as one of its signals. It also holds the session identity of the process
// (the service token, the signed-in user's name and the remaining play time),
// which the host HTTP client and the stream session read.
//
// The object, its requests, reply handlers and timers all live on the thread
// that created it (the main thread). The identity statics may be read from any
// thread.
class NetworkManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(QString jwt READ jwt)
    Q_PROPERTY(bool kivoClientConnected READ kivoClientConnected NOTIFY kivoClientConnectionChanged)

public:
    // Settings key of the service base URL, and its product default.
    static constexpr char kBaseUrlKey[] = "service/baseUrl";
    static constexpr char kDefaultBaseUrl[] = "https://api.kivo.gg";
    // When this environment variable is "1", a plain-HTTP base URL on a
    // loopback address is accepted (the tests' fake service).
    static constexpr char kAllowPlainLoopbackEnv[] = "KIVO_TEST_ALLOW_PLAIN_SERVICE";

    // Process-wide session identity.
    static SharedValue<QString> s_jwt;
    static SharedValue<QString> s_currentUserName;
    static SharedValue<int> s_remainingMinutes;

    explicit NetworkManager(QObject* parent = nullptr);
    ~NetworkManager() override;

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // Used by the stream process, which holds no client object.
    static void setSessionIdentity(const QString& token, const QString& userName, int remainingMinutes);
    static void setSessionRemainingTime(int minutes);
    // A balloon on the process's own notification icon (the stream process).
    // False when no notification area took it (it went to the log only).
    // Main thread.
    static bool showStandaloneTrayMessage(const QString& title, const QString& message,
                                          const QString& level = QStringLiteral("info"));

    // Where a running stream session of this process takes push notifications
    // of the multi-process type; it returns true when it took one. Called on
    // the socket thread, so the sink must be thread-safe. Null when no
    // session runs.
    using InStreamNotificationSink = bool (*)(const QString& title, const QString& message, const QString& level);
    static void setInStreamNotificationSink(InStreamNotificationSink sink);

    // Room viewer program and its display options (empty when a preference is
    // out of range).
    static QString halVernRoomViewerPath();
    static QString halVernRoomViewerOptions(const StreamingPreferences& preferences);

    // Set once the service ordered this client to terminate; polled by the
    // launcher. Any thread.
    bool isTerminating() const { return m_terminating.load(); }

    QString host() const { return m_baseUrl; }
    QString jwt() const { return s_jwt.get(); }
    bool kivoClientConnected() const { return m_kivoClientConnected; }
    // The client session id, which the launcher appends to the remain request.
    const QString& clientSessionId() const { return m_clientSessionId; }
    // The client session's computer id (empty when none is known) and its
    // record id (null by default), which the launcher takes from the
    // assignment reply and the user record; the end request sends it.
    const QString& sessionComputerId() const { return m_sessionComputerId; }
    const QJsonValue& clientSessionRecordId() const { return m_recordId; }
    void setClientSessionRecordId(const QJsonValue& recordId) { m_recordId = recordId; }

    // Why the last sign-in and the last remain request taken failed; None
    // when the service answered. Read by the receivers of loginSuccessful
    // and getComputerFailed while they run.
    ServiceFailure lastLoginFailure() const { return m_lastLoginFailure; }
    ServiceFailure lastRemainFailure() const { return m_lastRemainFailure; }
    // The failure a finished reply stands for (`error` a QNetworkReply error
    // code, `httpStatus` 0 when no HTTP answer came).
    static ServiceFailure failureOf(int error, int httpStatus);

    // Replaces the time limits; requests already out keep theirs.
    void setTimings(const ServiceTimings& timings) { m_timings = timings; }
    // Replaces the push channel's time limits (blocks until the socket thread
    // took them) and the delay after which a server-ordered termination
    // forces the process to exit.
    void setSocketTimings(const KivoSocketTimings& timings);
    void setTerminateExitDelayMs(int delayMs) { m_terminateExitDelayMs = delayMs; }
    NativeNotificationIcon* trayIcon() const { return m_trayIcon; }

    // Client sessions (ordinary methods).
    void endClientSession(bool offlineUse);
    void requestClientSessionAssignment();
    void beginNewClientSession();

    Q_INVOKABLE void setCurrentUserName(const QString& name);
    Q_INVOKABLE void setRemainingTime(int minutes);
    Q_INVOKABLE void showTrayMessage(const QString& title, const QString& message,
                                     const QString& level = QStringLiteral("info"));
    Q_INVOKABLE void login(const QString& username, const QString& password);
    Q_INVOKABLE void sendAuthenticatedRequestGet(const QString& url, const QMap<QString, QString>& params = {});
    Q_INVOKABLE void invalidateRemainingComputerRequests();
    Q_INVOKABLE void sendRequestGet(const QString& url, const QMap<QString, QString>& params = {});
    Q_INVOKABLE void sendAuthenticatedRequestPost(const QString& url, const QString& data);
    Q_INVOKABLE void sendPin(const QString& pin, int generation = 0);
    Q_INVOKABLE bool isHalVernRoomAssignmentValid(const QString& computerId, const QString& hostId) const;
    Q_INVOKABLE bool hasHalVernRoomViewer() const;
    Q_INVOKABLE bool startHalVernRoomSession(const QString& computerId, const QString& hostId, int generation);
    Q_INVOKABLE void stopHalVernRoomSession();
    Q_INVOKABLE void setComputerId(const QString& id);
    Q_INVOKABLE void connectKivoClient(qint64 userId);
    Q_INVOKABLE void disconnectKivoClient(const QString& reason = QString());
    Q_INVOKABLE void reportWindowState(bool mainWindowActive, bool sessionWindowActive);
    Q_INVOKABLE void reportKivoDiagnostic(const QString& code, const QString& reason, bool expected,
                                          const QVariantMap& details = {});
    Q_INVOKABLE void logout();
    Q_INVOKABLE void connectComplete();
    Q_INVOKABLE void closeHook();
    Q_INVOKABLE void setOfflineUse(bool reqOfflineUse);

signals:
    void loginSuccessful(bool success, QString jwt);
    void requestFinished(bool success, QString response);
    void getComputerFinished(QString data);
    void getAssignedFinished(QString data);
    void getQueuePositionFinished(QString data);
    void getServerStatusFinished(QString data);
    void rebootRequestFinished(bool success, QString data);
    void getNoticeFinished(QString data);
    void connectTryFinished(QString response, int generation);
    void halVernRoomSessionReady(int generation);
    void halVernRoomRebootRequested(int generation);
    void halVernRoomSessionEnded(int generation, bool expected);
    void getComputerFailed(QString data);
    // The end of a POST under "/api/users/queue/" (the automatic connection
    // switched on or off): its path, why it failed (None when the service
    // took it) and the reply's body.
    void queueSwitchFinished(QString path, ServiceFailure failure, QString body);
    void getMeFinished(QString data);
    void kivoClientConnectionChanged(bool connected);
    void kivoClientReady(QString data);
    void kivoKeepaliveReceived(QString data);
    void kivoNotificationReceived(QString title, QString message, QString level, QString data);
    void kivoClientError(QString message);
    void clientSessionEndFinished(bool success, QString message);
    void clientSessionEndRetrying(QString message);
    void clientSessionPermanentError(QString reason);
    void clientSessionAssignmentFinished(bool success);
    void kivoClientConnectRequested(QUrl baseUrl, QString jwt, qint64 userId);
    void kivoClientDisconnectRequested(QString reason);
    void kivoWindowStateReportRequested(bool mainWindowActive, bool sessionWindowActive);
    void kivoDiagnosticReportRequested(QString code, QString reason, bool expected, QVariantMap details);

public slots:
    void onLoginReplyFinished();
    void onRequestReplyFinished();
    void onKivoKeepaliveReceived(const QString& data);
    void onKivoNotificationReceived(const QString& title, const QString& message, const QString& level,
                                    const QString& data);
    void onKivoTerminateReceived(const QString& data);

private:
    // Request layer (restrequests.cpp).
    QNetworkRequest serviceRequest(const QUrl& url, bool authenticated, bool jsonContent = true) const;
    QUrl serviceUrl(const QString& path) const;
    void limitReply(QNetworkReply* reply, int timeoutMs);
    void dispatchReply(QNetworkReply* reply);
    void reportFailure(const QString& urlText, const QString& body, const QString& errorText, int httpStatus,
                       const QString& genericReport);
    void failLocally(const QString& url, const QString& reason);

    // Push channel (pushchannel.cpp); runs on the socket thread.
    void handleKivoNotification(const QString& title, const QString& message, const QString& level,
                                const QString& payload);
    // Room viewer (roomviewer.cpp).
    void endHalVernRoomRun(QProcess* process, bool clean);

    // Client sessions (clientsessions.cpp).
    void onClientSessionAssignmentReply(QNetworkReply* reply, const QString& sessionId, const QString& jwt);
    QJsonObject clientSessionEndBody(bool offlineUse) const;
    void releaseEndRequest();

    QNetworkAccessManager m_networkAccessManager;
    QProcess* m_roomViewerProcess = nullptr;
    int m_roomViewerGeneration = -1;
    bool m_roomViewerReady = false;
    bool m_roomViewerStopRequested = false;
    QString m_baseUrl;
    ServiceTimings m_timings;
    bool m_kivoClientConnected = false;
    std::atomic<bool> m_terminating {false};
    QString m_computerId;
    QString m_sessionComputerId;
    QString m_clientSessionId;
    QJsonValue m_recordId {QJsonValue::Null};
    QPointer<ClientSessionEndRequest> m_endRequest;
    QPointer<QNetworkReply> m_assignmentReply;
    quint64 m_remainGeneration = 0;
    quint64 m_acceptedRemainGeneration = 0;
    QPointer<QNetworkReply> m_activeRemainReply;
    ServiceFailure m_lastLoginFailure = ServiceFailure::None;
    ServiceFailure m_lastRemainFailure = ServiceFailure::None;
    bool m_offlineUse = false;
    bool m_closeHookDone = false;
    qint64 m_kivoUserId = 0;
    bool m_previousRunUnclean = false;
    qint64 m_lastUserId = 0;
    KivoClientSocket* m_socket = nullptr;
    QThread* m_socketThread = nullptr;
    NativeNotificationIcon* m_trayIcon = nullptr;
    int m_terminateExitDelayMs = 5000;
};
