/*
 * Provides the shared fixture for the service tests. SignalLog subscribes to the NetworkManager
 * signals and records each emission as one text line, and ServiceTest connects a fresh manager to
 * a FakeService for every test. SetUp allows plain HTTP on loopback and stores the fake service's
 * base URL in settings before it creates the manager, so the manager reads both when it is
 * constructed. TearDown and createManager destroy the log and the manager back to back. TearDown
 * also clears the static session identity, which would otherwise carry over into the next test.
 */
#include "servicetest.h"

#include <QSettings>
#include <QTest>

// The connections have no context object and each lambda captures this, so the log must be gone
// before the manager can emit again; the fixture always resets the two together.
SignalLog::SignalLog(NetworkManager* manager)
{
    using NM = NetworkManager;
    // Booleans pass through sigBool, so a successful login is logged as "loginSuccessful(true,
    // tok-1)".
    QObject::connect(manager, &NM::loginSuccessful, [this](bool ok, const QString& jwt) {
        add(QStringLiteral("loginSuccessful"), {sigBool(ok), jwt});
    });
    QObject::connect(manager, &NM::requestFinished, [this](bool ok, const QString& response) {
        add(QStringLiteral("requestFinished"), {sigBool(ok), response});
    });
    QObject::connect(manager, &NM::getComputerFinished,
                     [this](const QString& data) { add(QStringLiteral("getComputerFinished"), {data}); });
    QObject::connect(manager, &NM::getComputerFailed,
                     [this](const QString& data) { add(QStringLiteral("getComputerFailed"), {data}); });
    QObject::connect(manager, &NM::getAssignedFinished,
                     [this](const QString& data) { add(QStringLiteral("getAssignedFinished"), {data}); });
    QObject::connect(manager, &NM::getQueuePositionFinished,
                     [this](const QString& data) { add(QStringLiteral("getQueuePositionFinished"), {data}); });
    QObject::connect(manager, &NM::getServerStatusFinished,
                     [this](const QString& data) { add(QStringLiteral("getServerStatusFinished"), {data}); });
    QObject::connect(manager, &NM::rebootRequestFinished, [this](bool ok, const QString& data) {
        add(QStringLiteral("rebootRequestFinished"), {sigBool(ok), data});
    });
    QObject::connect(manager, &NM::getNoticeFinished,
                     [this](const QString& data) { add(QStringLiteral("getNoticeFinished"), {data}); });
    QObject::connect(manager, &NM::getMeFinished,
                     [this](const QString& data) { add(QStringLiteral("getMeFinished"), {data}); });
    // The generation is logged as decimal text, so sendPin(..., 4) yields an entry ending in ",
    // 4)".
    QObject::connect(manager, &NM::connectTryFinished, [this](const QString& response, int generation) {
        add(QStringLiteral("connectTryFinished"), {response, QString::number(generation)});
    });
    QObject::connect(manager, &NM::kivoClientError,
                     [this](const QString& message) { add(QStringLiteral("kivoClientError"), {message}); });
    QObject::connect(manager, &NM::clientSessionEndFinished, [this](bool ok, const QString& message) {
        add(QStringLiteral("clientSessionEndFinished"), {sigBool(ok), message});
    });
    QObject::connect(manager, &NM::clientSessionEndRetrying,
                     [this](const QString& message) { add(QStringLiteral("clientSessionEndRetrying"), {message}); });
    QObject::connect(manager, &NM::clientSessionPermanentError,
                     [this](const QString& reason) { add(QStringLiteral("clientSessionPermanentError"), {reason}); });
    QObject::connect(manager, &NM::clientSessionAssignmentFinished,
                     [this](bool ok) { add(QStringLiteral("clientSessionAssignmentFinished"), {sigBool(ok)}); });
    // The URL is logged through QUrl::toString, so tests compare it with the base URL string from
    // SetUp.
    QObject::connect(manager, &NM::kivoClientConnectRequested,
                     [this](const QUrl& baseUrl, const QString& jwt, qint64 userId) {
                         add(QStringLiteral("kivoClientConnectRequested"),
                             {baseUrl.toString(), jwt, QString::number(userId)});
                     });
    QObject::connect(manager, &NM::kivoClientDisconnectRequested, [this](const QString& reason) {
        add(QStringLiteral("kivoClientDisconnectRequested"), {reason});
    });
    // Only the number of detail entries is logged, so an empty map ends the entry with "0".
    QObject::connect(manager, &NM::kivoDiagnosticReportRequested,
                     [this](const QString& code, const QString& reason, bool expected, const QVariantMap& details) {
                         add(QStringLiteral("kivoDiagnosticReportRequested"),
                             {code, reason, sigBool(expected), QString::number(details.size())});
                     });
}

// qWaitFor keeps processing events while it polls, so queued replies and signals are delivered
// during the wait; it returns false if count is not reached within timeoutMs.
bool SignalLog::waitForCount(int count, int timeoutMs) const
{
    return QTest::qWaitFor([this, count] { return m_entries.size() >= count; }, timeoutMs);
}

void SignalLog::add(const QString& name, const QStringList& arguments)
{
    m_entries.append(sig(name, arguments));
}

// The arguments are joined with ", ", so sig("a", {"x", "y"}) gives "a(x, y)", no arguments give
// "a()", and an empty argument leaves a gap such as "a(true, )".
QString sig(const QString& name, const QStringList& arguments)
{
    return name + QLatin1Char('(') + arguments.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString sigBool(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void ServiceTest::SetUp()
{
    // This is set before createManager so that the manager built below already sees it.
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    // The base URL goes into the default settings store before the manager exists; settings
    // written later only take effect through a new createManager.
    QSettings().setValue(QLatin1String(NetworkManager::kBaseUrlKey), m_service.baseUrl());
    createManager();
}

void ServiceTest::TearDown()
{
    m_signals.reset();
    m_manager.reset();
    // Clears the static token and identity that tests set directly, so the next test starts
    // without a token.
    NetworkManager::setSessionIdentity(QString(), QString(), -1);
}

void ServiceTest::createManager()
{
    // The old log goes first, so none of its lambdas is still connected to the manager that is
    // destroyed next.
    m_signals.reset();
    m_manager.reset();
    m_manager = std::make_unique<NetworkManager>();
    m_signals = std::make_unique<SignalLog>(m_manager.get());
}

QString ServiceTest::signIn()
{
    // Counting beforehand keeps an earlier loginSuccessful entry from satisfying the wait.
    const int before = int(m_signals->entries().size());
    m_manager->login(QStringLiteral("tester"), QStringLiteral("tester-password"));
    // The connect request to the push channel comes first, then the result.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList entries = m_signals->entries();
            // The connect request is logged first, so the wait is for the newest entry to be the
            // login result, not for any new entry.
            return entries.size() > before && entries.last().startsWith(QLatin1String("loginSuccessful("));
        },
        10000));
    // Tokens issued by the fake service start with "fake.", so this confirms the sign-in succeeded
    // with a real token.
    EXPECT_TRUE(m_signals->entries().last().startsWith(QLatin1String("loginSuccessful(true, fake.")));
    // Returns the static token, which the login just stored.
    return NetworkManager::s_jwt.get();
}
