// The rental service client object: construction, the session identity, the
// lifecycle markers in the settings store, the push-channel requests and
// orderly shutdown. The requests themselves live in restrequests.cpp,
// signin.cpp, clientsessions.cpp and connectrequests.cpp.

#include "service/networkmanager.h"

#include "service/clientsessionendrequest.h"
#include "service/kivoclientsocket.h"
#include "service/nativenotificationicon.h"
#include "service/servicebaseurl.h"

#include <QDebug>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QUuid>

SharedValue<QString> NetworkManager::s_jwt;
SharedValue<QString> NetworkManager::s_currentUserName;
SharedValue<int> NetworkManager::s_remainingMinutes(-1);

namespace {

constexpr char kRunActiveKey[] = "kivoLifecycle/runActive";
constexpr char kLastUserIdKey[] = "kivoLifecycle/lastUserId";

QString configuredBaseUrl(const QSettings& settings)
{
    const QString configured =
        settings.value(QLatin1String(NetworkManager::kBaseUrlKey), QLatin1String(NetworkManager::kDefaultBaseUrl))
            .toString();
    const bool allowPlainLoopback = qEnvironmentVariable(NetworkManager::kAllowPlainLoopbackEnv) == QLatin1String("1");
    const QString accepted = acceptedServiceBaseUrl(configured, allowPlainLoopback);
    if (accepted.isEmpty()) {
        // Credentials in the refused URL stay out of the log.
        qWarning().noquote() << "Refusing the configured service base URL"
                             << QUrl(configured).toString(QUrl::RemoveUserInfo) << "- using"
                             << NetworkManager::kDefaultBaseUrl;
        return QLatin1String(NetworkManager::kDefaultBaseUrl);
    }
    return accepted;
}

}

NetworkManager::NetworkManager(QObject* parent)
    : QObject(parent)
    , m_clientSessionId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    m_socket = new KivoClientSocket();
    m_socketThread = new QThread(this);
    m_trayIcon = new NativeNotificationIcon(this);
    m_socketThread->setObjectName(QStringLiteral("KiVO Socket.IO"));
    m_socket->moveToThread(m_socketThread);
    connect(m_socketThread, &QThread::finished, m_socket, &QObject::deleteLater);

    connect(this, &NetworkManager::kivoClientConnectRequested, m_socket, &KivoClientSocket::connectToServer,
            Qt::QueuedConnection);
    connect(this, &NetworkManager::kivoClientDisconnectRequested, m_socket,
            qOverload<const QString&>(&KivoClientSocket::disconnectFromServer), Qt::QueuedConnection);
    connect(this, &NetworkManager::kivoWindowStateReportRequested, m_socket, &KivoClientSocket::sendWindowState,
            Qt::QueuedConnection);
    connect(this, &NetworkManager::kivoDiagnosticReportRequested, m_socket, &KivoClientSocket::sendDiagnostic,
            Qt::QueuedConnection);

    connect(
        m_socket, &KivoClientSocket::connectionChanged, this,
        [this](bool connected) {
            m_kivoClientConnected = connected;
            emit kivoClientConnectionChanged(connected);
        },
        Qt::QueuedConnection);
    connect(m_socket, &KivoClientSocket::readyReceived, this, &NetworkManager::kivoClientReady);
    connect(m_socket, &KivoClientSocket::keepaliveReceived, this, &NetworkManager::onKivoKeepaliveReceived);
    connect(m_socket, &KivoClientSocket::notificationReceived, this, &NetworkManager::handleKivoNotification,
            Qt::DirectConnection);
    connect(m_socket, &KivoClientSocket::terminateReceived, this, &NetworkManager::onKivoTerminateReceived,
            Qt::DirectConnection);
    connect(m_socket, &KivoClientSocket::connectionError, this, &NetworkManager::kivoClientError);
    m_socketThread->start(QThread::InheritPriority);

    QSettings settings;
    m_baseUrl = configuredBaseUrl(settings);
    m_previousRunUnclean = settings.value(QLatin1String(kRunActiveKey), false).toBool();
    m_lastUserId = settings.value(QLatin1String(kLastUserIdKey), 0).toLongLong();
    settings.setValue(QLatin1String(kRunActiveKey), true);
    settings.sync();
}

NetworkManager::~NetworkManager()
{
    if (m_roomViewerProcess != nullptr) {
        QProcess* process = m_roomViewerProcess;
        stopHalVernRoomSession();
        if (!process->waitForFinished(1000) && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
    if (m_socketThread->isRunning()) {
        QMetaObject::invokeMethod(
            m_socket, [socket = m_socket] { socket->disconnectFromServer(QStringLiteral("manager_destroyed")); },
            Qt::BlockingQueuedConnection);
        m_socketThread->quit();
        m_socketThread->wait();
    }
    // Replies still out die with the network access manager; none of them may
    // reach a handler of this half-destroyed object.
    for (QNetworkReply* reply : m_networkAccessManager.findChildren<QNetworkReply*>()) {
        reply->disconnect(this);
    }
}

void NetworkManager::setSessionIdentity(const QString& token, const QString& userName, int remainingMinutes)
{
    s_jwt.set(token);
    s_currentUserName.set(userName);
    s_remainingMinutes.set(remainingMinutes);
}

void NetworkManager::setSessionRemainingTime(int minutes)
{
    s_remainingMinutes.set(minutes);
}

void NetworkManager::setCurrentUserName(const QString& name)
{
    s_currentUserName.set(name);
}

void NetworkManager::setRemainingTime(int minutes)
{
    s_remainingMinutes.set(minutes);
    if (minutes <= 0) {
        stopHalVernRoomSession();
    }
}

void NetworkManager::setSocketTimings(const KivoSocketTimings& timings)
{
    QMetaObject::invokeMethod(
        m_socket, [socket = m_socket, timings] { socket->setTimings(timings); }, Qt::BlockingQueuedConnection);
}

void NetworkManager::setOfflineUse(bool reqOfflineUse)
{
    m_offlineUse = reqOfflineUse;
}

void NetworkManager::connectKivoClient(qint64 userId)
{
    const QString token = s_jwt.get();
    if (token.isEmpty()) {
        emit kivoClientError(QStringLiteral("No JWT token available."));
        return;
    }
    if (userId <= 0) {
        emit kivoClientError(QStringLiteral("Invalid KiVO userId."));
        return;
    }
    m_kivoUserId = userId;
    emit kivoClientConnectRequested(QUrl(m_baseUrl), token, userId);

    QSettings settings;
    settings.setValue(QLatin1String(kLastUserIdKey), userId);
    settings.sync();

    // The user id of the unclean run is the one read at construction.
    if (m_previousRunUnclean && (m_lastUserId <= 0 || m_lastUserId == userId)) {
        emit kivoDiagnosticReportRequested(QStringLiteral("previous_run_unclean"),
                                           QStringLiteral("unclean_process_exit"), false, QVariantMap());
    }
    m_previousRunUnclean = false;
}

void NetworkManager::disconnectKivoClient(const QString& reason)
{
    emit kivoClientDisconnectRequested(reason);
    m_kivoUserId = 0;
    m_trayIcon->hide();
}

void NetworkManager::reportWindowState(bool mainWindowActive, bool sessionWindowActive)
{
    emit kivoWindowStateReportRequested(mainWindowActive, sessionWindowActive);
}

void NetworkManager::reportKivoDiagnostic(const QString& code, const QString& reason, bool expected,
                                          const QVariantMap& details)
{
    emit kivoDiagnosticReportRequested(code, reason, expected, details);
}

void NetworkManager::closeHook()
{
    if (m_closeHookDone) {
        return;
    }
    m_closeHookDone = true;
    qInfo() << "closeHook";

    QSettings settings;
    settings.setValue(QLatin1String(kRunActiveKey), false);
    settings.sync();

    invalidateRemainingComputerRequests();
    stopHalVernRoomSession();
    emit kivoClientDisconnectRequested(QStringLiteral("app_shutdown"));
    m_kivoUserId = 0;
    m_trayIcon->hide();
    s_jwt.set(QString());
    s_remainingMinutes.set(-1);
}
