// The rental service client object: construction, the session identity, the
// lifecycle markers in the settings store, the push-channel requests and
// orderly shutdown. The requests themselves live in restrequests.cpp,
// signin.cpp, clientsessions.cpp and connectrequests.cpp.

#include "service/networkmanager.h"

#include "service/clientsessionendrequest.h"
#include "service/servicebaseurl.h"

#include <QDebug>
#include <QNetworkReply>
#include <QSettings>
#include <QUuid>

// The remaining minutes are -1 until a value is set; closeHook also restores -1.
SharedValue<QString> NetworkManager::s_jwt;
SharedValue<QString> NetworkManager::s_currentUserName;
SharedValue<int> NetworkManager::s_remainingMinutes(-1);

namespace {

// runActive is true for the whole life of a run and set false only by closeHook. If it is found
// true at startup, the previous run never reached closeHook.
constexpr char kRunActiveKey[] = "kivoLifecycle/runActive";
constexpr char kLastUserIdKey[] = "kivoLifecycle/lastUserId";

QString configuredBaseUrl(const QSettings& settings)
{
    const QString configured =
        settings.value(QLatin1String(NetworkManager::kBaseUrlKey), QLatin1String(NetworkManager::kDefaultBaseUrl))
            .toString();
    // Plain loopback HTTP is allowed only when the variable is exactly "1".
    const bool allowPlainLoopback = qEnvironmentVariable(NetworkManager::kAllowPlainLoopbackEnv) == QLatin1String("1");
    const QString accepted = acceptedServiceBaseUrl(configured, allowPlainLoopback);
    // An empty result means the URL was refused, so the product default is used.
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
    QSettings settings;
    m_baseUrl = configuredBaseUrl(settings);
    // The old marker must be read before it is overwritten with true below; in the other order
    // every run would look unclean.
    m_previousRunUnclean = settings.value(QLatin1String(kRunActiveKey), false).toBool();
    m_lastUserId = settings.value(QLatin1String(kLastUserIdKey), 0).toLongLong();
    settings.setValue(QLatin1String(kRunActiveKey), true);
    // The marker is flushed now, so a run that dies later still leaves true behind.
    settings.sync();
}

NetworkManager::~NetworkManager()
{
    // Replies still out die with the network access manager; none of them may
    // reach a handler of this half-destroyed object.
    for (QNetworkReply* reply : m_networkAccessManager.findChildren<QNetworkReply*>()) {
        // Only the connections to this object are cut; the replies stay alive.
        reply->disconnect(this);
    }
}

// Each value is set under its own lock, so a reader on another thread may see a new token with an
// old name or remaining time.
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
}

void NetworkManager::setOfflineUse(bool reqOfflineUse)
{
    m_offlineUse = reqOfflineUse;
}

void NetworkManager::connectKivoClient(qint64 userId)
{
    const QString token = s_jwt.get();
    // On either failure only kivoClientError is emitted: no connect request goes out and
    // m_kivoUserId is unchanged.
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
    // The user id is stored so the next run can tell whose session an unclean exit interrupted.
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
    // Repeated calls do nothing after the first.
    if (m_closeHookDone) {
        return;
    }
    m_closeHookDone = true;
    qInfo() << "closeHook";

    QSettings settings;
    settings.setValue(QLatin1String(kRunActiveKey), false);
    // The clean marker is written and flushed before the channel and requests are torn down.
    settings.sync();

    invalidateRemainingComputerRequests();
    emit kivoClientDisconnectRequested(QStringLiteral("app_shutdown"));
    m_kivoUserId = 0;
    // The token and remaining time go back to their initial state; the user name is left as it is.
    s_jwt.set(QString());
    s_remainingMinutes.set(-1);
}
