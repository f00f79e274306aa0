// Sign-in, logout, the session identity and the lifecycle markers of the
// client object, against the fake rental service on loopback.

#include "backend/logcapture.h"
#include "servicetest.h"
#include "support/qt_printers.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <functional>
#include <vector>

namespace {

// Path of the login endpoint that the tests script on the fake service.
constexpr char kLoginPath[] = "/api/auth/users/login";

// A scripted login reply, together with the signal entries and the token it must leave behind.
struct LoginCase {
    const char* name;
    int status;
    const char* reply;
    // "$U" is replaced with the fake service's base URL before the comparison.
    std::vector<const char*> expected; // $U: the base URL
    // "old-token" means the token preset in the test was kept; an empty string means the login
    // cleared it.
    const char* tokenAfter;            // "old-token" when unchanged
};

// Lets gtest print a case by its name instead of dumping its raw fields.
void PrintTo(const LoginCase& c, std::ostream* os)
{
    *os << c.name;
}

// A result object that holds a string token and an integral id, given as a number or as decimal
// text, yields a connect request and then success. A reply without a result object yields failure
// with the raw body and keeps the old token. A result without a string token clears the token and
// still reports success, with an empty token. A result without an integral id, such as 17.5, keeps
// the new token but logs an error instead of a connect request.
const LoginCase kLoginCases[] = {
    {"token_and_numeric_id", 200, R"({"result":{"token":"tok-1","id":17}})",
     {"kivoClientConnectRequested($U, tok-1, 17)", "loginSuccessful(true, tok-1)"}, "tok-1"},
    {"id_as_decimal_text", 200, R"({"result":{"token":"tok-2","id":"18","name":"x"}})",
     {"kivoClientConnectRequested($U, tok-2, 18)", "loginSuccessful(true, tok-2)"}, "tok-2"},
    {"result_is_a_string", 200, R"({"result":"tok-3"})", {R"(loginSuccessful(false, {"result":"tok-3"}))"},
     "old-token"},
    {"no_result", 200, R"({"token":"tok-4","id":17})", {R"(loginSuccessful(false, {"token":"tok-4","id":17}))"},
     "old-token"},
    {"not_json", 200, "Service Unavailable", {"loginSuccessful(false, Service Unavailable)"}, "old-token"},
    {"array", 200, "[]", {"loginSuccessful(false, [])"}, "old-token"},
    {"result_without_token", 200, R"({"result":{"id":17}})",
     {"kivoClientError(No JWT token available.)", "loginSuccessful(true, )"}, ""},
    {"result_without_id", 200, R"({"result":{"token":"tok-5"}})",
     {"kivoClientError(Invalid KiVO userId.)", "loginSuccessful(true, tok-5)"}, "tok-5"},
    {"fractional_id", 200, R"({"result":{"token":"tok-6","id":17.5}})",
     {"kivoClientError(Invalid KiVO userId.)", "loginSuccessful(true, tok-6)"}, "tok-6"},
    {"token_not_a_string", 200, R"({"result":{"token":12,"id":17}})",
     {"kivoClientError(No JWT token available.)", "loginSuccessful(true, )"}, ""},
};

class LoginReplyTest : public ServiceTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginReplyTest, EveryReplyShape)
{
    const LoginCase& c = GetParam();
    // A single raw reply is scripted, so the fake service answers this login with exactly these
    // bytes.
    m_service.script(QStringLiteral("POST"), QLatin1String(kLoginPath),
                     {FakeService::raw(c.status, QString::fromUtf8(c.reply))});
    // The preset token shows whether each reply keeps, replaces or clears the held token.
    NetworkManager::s_jwt.set(QStringLiteral("old-token"));
    m_manager->login(QStringLiteral("user\"1"), QStringLiteral("pass\\word"));

    QStringList expected;
    for (const char* entry : c.expected) {
        expected.append(QString::fromUtf8(entry).replace(QLatin1String("$U"), m_service.baseUrl()));
    }
    // The wait stops once as many entries as expected have arrived; the equality check then
    // rejects wrong or reordered ones.
    ASSERT_TRUE(m_signals->waitForCount(int(expected.size())));
    EXPECT_EQ(m_signals->entries(), expected);
    EXPECT_EQ(NetworkManager::s_jwt.get(), QString::fromUtf8(c.tokenAfter));
    // The jwt property reads the same static token.
    EXPECT_EQ(m_manager->property("jwt").toString(), QString::fromUtf8(c.tokenAfter));

    // The request: no token although one is held, JSON written by the writer.
    const QList<QJsonObject> sent = m_service.requests();
    // Exactly one request reaches the service per login.
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject headers = sent[0].value(QLatin1String("headers")).toObject();
    // No authorization header is sent even though "old-token" is held.
    EXPECT_FALSE(headers.contains(QLatin1String("authorization")));
    EXPECT_EQ(headers.value(QLatin1String("content-type")).toString(), QStringLiteral("application/json"));
    // The body is indented JSON with keys in sorted order (password before username), and the
    // quote and backslash are escaped.
    EXPECT_EQ(sent[0].value(QLatin1String("body")).toString(),
              QStringLiteral("{\n    \"password\": \"pass\\\\word\",\n    \"username\": \"user\\\"1\"\n}\n"));
}

// Each case's name becomes the test name, so names in the table must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Shapes, LoginReplyTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, RefusedOrTimedOutSignInKeepsTheToken)
{
    NetworkManager::s_jwt.set(QStringLiteral("old-token"));
    // This uses the fake service's own login handler, with a wrong password, and must fail with
    // text starting "Error: ".
    m_manager->login(QStringLiteral("tester"), QStringLiteral("wrong"));
    ASSERT_TRUE(m_signals->waitForCount(1));
    EXPECT_TRUE(m_signals->entries()[0].startsWith(QLatin1String("loginSuccessful(false, Error: ")))
        << m_signals->entries()[0].toStdString();

    ServiceTimings timings;
    // The scripted reply below is delayed by 5000, well beyond this 1000 ms request timeout, so
    // the second login must fail.
    timings.requestTimeoutMs = 1000;
    m_manager->setTimings(timings);
    m_service.script(QStringLiteral("POST"), QLatin1String(kLoginPath),
                     {FakeService::raw(200, QStringLiteral("{\"result\":{\"token\":\"late\",\"id\":1}}"), 5000)});
    m_manager->login(QStringLiteral("tester"), QStringLiteral("tester-password"));
    // The wait is longer than the 5000 delay so that the late reply, if acted on, would have
    // arrived within it.
    ASSERT_TRUE(m_signals->waitForCount(2, 6000));
    EXPECT_TRUE(m_signals->entries()[1].startsWith(QLatin1String("loginSuccessful(false, Error: ")))
        << m_signals->entries()[1].toStdString();
    // Neither the refused login nor the timed-out one replaced the preset token.
    EXPECT_EQ(NetworkManager::s_jwt.get(), QStringLiteral("old-token"));
}

TEST_F(ServiceTest, SignInAgainstTheServiceThenAnAuthenticatedRequest)
{
    const QString token = signIn();
    ASSERT_TRUE(token.startsWith(QLatin1String("fake.")));
    // The first entry is the connect request carrying user id 17, the fake service's test user.
    EXPECT_EQ(m_signals->entries()[0],
              sig(QStringLiteral("kivoClientConnectRequested"), {m_service.baseUrl(), token, QStringLiteral("17")}));
    const int before = int(m_signals->entries().size());
    // A GET on the user path is reported through getMeFinished.
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    ASSERT_TRUE(m_signals->waitForCount(before + 1));
    EXPECT_TRUE(m_signals->entries().last().startsWith(QLatin1String("getMeFinished({\"result\": true")))
        << m_signals->entries().last().toStdString();
}

// One visit against the service's own answers: sign in, ask for a computer,
// learn the session's computer and record, send the PIN, confirm, end.
TEST_F(ServiceTest, WholeVisitAgainstTheServicesOwnAnswers)
{
    signIn();
    // Records the entry count, runs the call, waits for one more entry and returns the newest one.
    const auto next = [this](const std::function<void()>& call) {
        const int before = int(m_signals->entries().size());
        call();
        EXPECT_TRUE(m_signals->waitForCount(before + 1));
        return m_signals->entries().last();
    };

    // The query carries the manager's own client session id.
    const QString computer = next([this] {
        m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/remain?assignmentRetry=true&clientSessionId=") +
                                               m_manager->clientSessionId());
    });
    ASSERT_TRUE(computer.startsWith(QLatin1String("getComputerFinished("))) << computer.toStdString();
    // mid(20) drops the 20 characters of "getComputerFinished(" and chopped(1) drops the closing
    // ")", which leaves the JSON body whose data object holds the computer id.
    const QJsonObject data = QJsonDocument::fromJson(computer.mid(20).chopped(1).toUtf8())
                                 .object()
                                 .value(QLatin1String("data"))
                                 .toObject();
    // The numeric id is turned into text for setComputerId and for the end body checked below.
    const QString computerId = QString::number(data.value(QLatin1String("id")).toInteger());
    m_manager->setComputerId(computerId);

    // The assignment request depends on the computer id set just above.
    EXPECT_EQ(next([this] { m_manager->requestClientSessionAssignment(); }),
              sig(QStringLiteral("clientSessionAssignmentFinished"), {QStringLiteral("true")}));
    // sendPin echoes its generation, 4, while connectComplete reports generation 0.
    EXPECT_EQ(next([this] { m_manager->sendPin(QStringLiteral("5678"), 4); }),
              sig(QStringLiteral("connectTryFinished"), {QStringLiteral("{\"result\": true}"), QStringLiteral("4")}));
    EXPECT_EQ(next([this] { m_manager->connectComplete(); }),
              sig(QStringLiteral("connectTryFinished"), {QStringLiteral("{\"result\": true}"), QStringLiteral("0")}));
    EXPECT_EQ(next([this] { m_manager->endClientSession(false); }),
              sig(QStringLiteral("clientSessionEndFinished"), {QStringLiteral("true"), QStringLiteral("ended")}));

    // Filters the recorded requests by method and path.
    const QList<QJsonObject> ends =
        m_service.requests(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/client-session/end"));
    ASSERT_EQ(ends.size(), 1);
    // The end body is compact JSON with sorted keys; recordId 7001 is the record the fake service
    // reported during the visit.
    EXPECT_EQ(ends[0].value(QLatin1String("body")).toString(),
              QStringLiteral("{\"id\":\"%1\",\"offlineUse\":false,\"recordId\":7001,\"sessionId\":\"%2\"}")
                  .arg(computerId, m_manager->clientSessionId()));
}

TEST_F(ServiceTest, LastSignInReplyDecidesTheToken)
{
    // The replies are used in order: the first is delayed by 1500, the second is immediate.
    m_service.script(QStringLiteral("POST"), QLatin1String(kLoginPath),
                     {FakeService::raw(200, QStringLiteral(R"({"result":{"token":"slow","id":5}})"), 1500),
                      FakeService::raw(200, QStringLiteral(R"({"result":{"token":"fast","id":5}})"))});
    m_manager->login(QStringLiteral("a"), QStringLiteral("b"));
    // The second login waits until the first request has reached the service, so the slow reply
    // goes to the first request.
    ASSERT_TRUE(m_service.waitForRequests(1));
    m_manager->login(QStringLiteral("a"), QStringLiteral("b"));
    // Four entries: a connect request and a login result for each reply.
    ASSERT_TRUE(m_signals->waitForCount(4));
    // The fast reply is logged first (index 1) and the slow one last (index 3); the token ends up
    // as "slow", so the last reply to arrive decides, not the last request sent.
    EXPECT_EQ(m_signals->entries()[1], sig(QStringLiteral("loginSuccessful"), {QStringLiteral("true"), QStringLiteral("fast")}));
    EXPECT_EQ(m_signals->entries()[3], sig(QStringLiteral("loginSuccessful"), {QStringLiteral("true"), QStringLiteral("slow")}));
    EXPECT_EQ(NetworkManager::s_jwt.get(), QStringLiteral("slow"));
}

TEST_F(ServiceTest, LogoutDropsTheAwaitedComputerAndTheIdentity)
{
    // The remain reply is delayed by 5000, so the request is still in flight when logout runs.
    NetworkManager::setSessionIdentity(QStringLiteral("tok"), QStringLiteral("Tester"), 55);
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
                     {FakeService::raw(200, QStringLiteral("{}"), 5000)});
    LogCapture log;
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/remain"));
    ASSERT_TRUE(m_service.waitForRequests(1));

    m_manager->logout();
    // A second logout emits the same disconnect request again, with reason user_logout.
    m_manager->logout();
    const QString disconnect = sig(QStringLiteral("kivoClientDisconnectRequested"), {QStringLiteral("user_logout")});
    EXPECT_EQ(m_signals->entries(), QStringList({disconnect, disconnect}));
    // Logout clears the token and resets the remaining minutes to -1, but keeps the user name.
    EXPECT_EQ(NetworkManager::s_jwt.get(), QString());
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), -1);
    EXPECT_EQ(NetworkManager::s_currentUserName.get(), QStringLiteral("Tester"));
    // The pending remain reply is dropped and logged as stale; no getComputer entry is recorded.
    EXPECT_TRUE(log.contains(QStringLiteral("Ignoring stale or duplicate remain response.")));
    // Logout itself sends no request to the service.
    EXPECT_EQ(m_service.requests().size(), 1);
}

TEST_F(ServiceTest, CloseHookRunsOnce)
{
    NetworkManager::setSessionIdentity(QStringLiteral("tok"), QStringLiteral("Tester"), 55);
    EXPECT_TRUE(QSettings().value(QStringLiteral("kivoLifecycle/runActive")).toBool());
    LogCapture log;
    // closeHook requests a disconnect with reason app_shutdown, clears the run-active marker and
    // clears the token.
    m_manager->closeHook();
    EXPECT_EQ(m_signals->entries(),
              QStringList({sig(QStringLiteral("kivoClientDisconnectRequested"), {QStringLiteral("app_shutdown")})}));
    EXPECT_FALSE(QSettings().value(QStringLiteral("kivoLifecycle/runActive")).toBool());
    EXPECT_EQ(NetworkManager::s_jwt.get(), QString());
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), -1);
    EXPECT_EQ(NetworkManager::s_currentUserName.get(), QStringLiteral("Tester"));

    // The marker is set again to show that a second closeHook does nothing: no new signal, one
    // closeHook info line, and the marker stays set.
    QSettings().setValue(QStringLiteral("kivoLifecycle/runActive"), true);
    m_manager->closeHook();
    EXPECT_EQ(m_signals->entries().size(), 1);
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("closeHook")), 1);
    EXPECT_TRUE(QSettings().value(QStringLiteral("kivoLifecycle/runActive")).toBool());
}

TEST_F(ServiceTest, SessionIdentitySetters)
{
    // A fresh manager starts with an empty token because TearDown cleared the static identity.
    EXPECT_EQ(m_manager->property("jwt").toString(), QString());
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), -1);
    NetworkManager::setSessionIdentity(QStringLiteral("t"), QStringLiteral("Kim"), 30);
    EXPECT_EQ(m_manager->property("jwt").toString(), QStringLiteral("t"));
    EXPECT_EQ(NetworkManager::s_currentUserName.get(), QStringLiteral("Kim"));
    // The static setter and the instance setters below write the same static values.
    NetworkManager::setSessionRemainingTime(0);
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), 0);
    m_manager->setRemainingTime(12);
    m_manager->setCurrentUserName(QStringLiteral("Lee"));
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), 12);
    EXPECT_EQ(NetworkManager::s_currentUserName.get(), QStringLiteral("Lee"));
    // The host property reports the base URL written in SetUp.
    EXPECT_EQ(m_manager->property("host").toString(), m_service.baseUrl());

    // Each client object names its own session.
    NetworkManager other;
    // Each manager gets a different session id: a lowercase, hyphenated UUID without braces.
    EXPECT_NE(other.clientSessionId(), m_manager->clientSessionId());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(other.clientSessionId())
                    .hasMatch());
}

// The unclean end of a previous run is reported once, for the same user or
// when no user was recorded.
struct MarkerCase {
    const char* name;
    // An invalid QVariant leaves the key absent instead of writing a value.
    QVariant runActive; // invalid: key missing
    QVariant lastUserId;
    // The user id passed to the accepted connects.
    qint64 userId;
    // Whether the unclean-exit diagnostic report is expected.
    bool reported;
};

void PrintTo(const MarkerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LifecycleMarkerTest : public ServiceTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(LifecycleMarkerTest, UncleanRunIsReportedOnce)
{
    const MarkerCase& c = GetParam();
    QSettings settings;
    // The whole group is cleared, only the valid values are written, and sync runs before
    // createManager so the new manager reads them.
    settings.remove(QStringLiteral("kivoLifecycle"));
    if (c.runActive.isValid()) {
        settings.setValue(QStringLiteral("kivoLifecycle/runActive"), c.runActive);
    }
    if (c.lastUserId.isValid()) {
        settings.setValue(QStringLiteral("kivoLifecycle/lastUserId"), c.lastUserId);
    }
    settings.sync();
    createManager();
    // After construction the marker is set, whatever it held before.
    EXPECT_TRUE(QSettings().value(QStringLiteral("kivoLifecycle/runActive")).toBool());

    // Refused connects leave the flag for a later one.
    NetworkManager::s_jwt.set(QString());
    m_manager->connectKivoClient(c.userId);
    NetworkManager::s_jwt.set(QStringLiteral("tok"));
    m_manager->connectKivoClient(0);
    m_manager->connectKivoClient(c.userId);
    m_manager->connectKivoClient(c.userId);

    const QString connect = sig(QStringLiteral("kivoClientConnectRequested"),
                                {m_service.baseUrl(), QStringLiteral("tok"), QString::number(c.userId)});
    QStringList expected {sig(QStringLiteral("kivoClientError"), {QStringLiteral("No JWT token available.")}),
                          sig(QStringLiteral("kivoClientError"), {QStringLiteral("Invalid KiVO userId.")}), connect};
    // The report follows only the first accepted connect, with code previous_run_unclean, expected
    // false and no details; the second connect does not repeat it.
    if (c.reported) {
        expected.append(sig(QStringLiteral("kivoDiagnosticReportRequested"),
                            {QStringLiteral("previous_run_unclean"), QStringLiteral("unclean_process_exit"),
                             QStringLiteral("false"), QStringLiteral("0")}));
    }
    expected.append(connect);
    EXPECT_EQ(m_signals->entries(), expected);
    // The accepted connect stores its user id as the last user.
    EXPECT_EQ(QSettings().value(QStringLiteral("kivoLifecycle/lastUserId")).toLongLong(), c.userId);
}

// A run left active is reported for the same user or for none recorded; unclean_other_user (7 then
// 9) is not reported.
const MarkerCase kMarkerCases[] = {
    {"first_run", QVariant(), QVariant(), 17, false},
    {"clean_previous_run", false, 17, 17, false},
    {"unclean_same_user", true, 17, 17, true},
    {"unclean_no_user_recorded", true, QVariant(), 9, true},
    {"unclean_other_user", true, 7, 9, false},
};

INSTANTIATE_TEST_SUITE_P(Markers, LifecycleMarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither the token nor a password reaches a log line, whatever the outcome.
TEST_F(ServiceTest, NoSecretInAnyLogLine)
{
    // Both values contain "SECRET", which the loop at the end searches for in every log line.
    const QString password = QStringLiteral("pw-SECRET-1");
    const QString token = QStringLiteral("tok-SECRET-2");
    LogCapture log;
    ServiceTimings timings;
    // A short end retry delay lets the 500 end reply be retried quickly.
    timings.endRetryDelayMs = 50;
    m_manager->setTimings(timings);

    // The first login gets 401 and the second gets the token, so three entries follow: a failure,
    // a connect request and a success.
    m_service.script(QStringLiteral("POST"), QLatin1String(kLoginPath),
                     {FakeService::raw(401, QStringLiteral("{\"message\":\"no\"}")),
                      FakeService::raw(200, QStringLiteral("{\"result\":{\"token\":\"%1\",\"id\":3}}").arg(token))});
    m_manager->login(QStringLiteral("tester"), password);
    ASSERT_TRUE(m_signals->waitForCount(1));
    m_manager->login(QStringLiteral("tester"), password);
    ASSERT_TRUE(m_signals->waitForCount(3));
    ASSERT_EQ(NetworkManager::s_jwt.get(), token);

    // Scripted failures make the error and retry paths write log lines as well.
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/user"),
                     {FakeService::raw(401, QStringLiteral("{}"))});
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/client-session/end"),
                     {FakeService::raw(500, QStringLiteral("{}")), FakeService::raw(200, QStringLiteral("{\"result\":true}"))});
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/remain?clientSessionId=x"));
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/users/queue/auto-connect"), QStringLiteral("{}"));
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/reboot"), QStringLiteral("[]"));
    m_manager->setComputerId(QStringLiteral("42"));
    m_manager->sendPin(QStringLiteral("1234"), 1);
    m_manager->connectComplete();
    m_manager->requestClientSessionAssignment();
    m_manager->endClientSession(false);
    // Waits until the end has succeeded after its retry; the result carries an empty message.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return m_signals->entries().contains(sig(QStringLiteral("clientSessionEndFinished"), {QStringLiteral("true"), QString()})); },
        10000));
    m_manager->logout();
    m_manager->closeHook();

    // A non-empty log makes sure the loop below actually checks something.
    ASSERT_FALSE(log.lines().isEmpty());
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QLatin1String("SECRET"))) << line.toStdString();
    }
}

}
