// Client sessions: the assignment request, the record id it brings and the
// end request repeated until the service answers for good, against the fake
// rental service on loopback.

#include "backend/logcapture.h"
#include "servicetest.h"
#include "support/qt_printers.h"

#include <QTest>

#include <vector>

namespace {

constexpr char kAssignmentPath[] = "/api/shops/computers/client-session/assignment";
constexpr char kEndPath[] = "/api/shops/computers/client-session/end";
constexpr char kToken[] = "session-token";

class ClientSessionTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        NetworkManager::s_jwt.set(QLatin1String(kToken));
    }

    // Ends the session against an accepting service; returns the body sent.
    QString endBody(bool offlineUse = false)
    {
        m_service.script(QStringLiteral("POST"), QLatin1String(kEndPath),
                         {FakeService::raw(200, QStringLiteral(R"({"result":true,"message":"ended"})"))});
        const int before = int(m_service.requests(QStringLiteral("POST"), QLatin1String(kEndPath)).size());
        const QString done = sig(QStringLiteral("clientSessionEndFinished"), {QStringLiteral("true"), QStringLiteral("ended")});
        const int seen = int(m_signals->entries().count(done));
        m_manager->endClientSession(offlineUse);
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_signals->entries().count(done) > seen; }, 10000));
        const QList<QJsonObject> sent = m_service.requests(QStringLiteral("POST"), QLatin1String(kEndPath));
        return sent.size() > before ? sent[before].value(QLatin1String("body")).toString() : QStringLiteral("<none>");
    }

    QString withSession(const char* pattern) const
    {
        return QString::fromUtf8(pattern).replace(QLatin1String("$S"), m_manager->clientSessionId());
    }
};

struct AssignmentCase {
    const char* name;
    int status;
    const char* reply;
    int delayMs;
    std::vector<const char*> expected;
    const char* endBody; // compact, $S the session id
};

void PrintTo(const AssignmentCase& c, std::ostream* os)
{
    *os << c.name;
}

const AssignmentCase kAssignmentCases[] = {
    {"no_computer", 200, R"({"result":true,"data":null})", 0, {"clientSessionAssignmentFinished(true)"},
     R"({"offlineUse":false,"sessionId":"$S"})"},
    {"same_computer_without_record", 200, R"({"result":true,"data":{"id":42}})", 0,
     {"clientSessionAssignmentFinished(true)"}, R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"same_computer_with_record", 200, R"({"result":true,"data":{"id":42,"recordId":7001}})", 0,
     {"clientSessionAssignmentFinished(true)"}, R"({"id":"42","offlineUse":false,"recordId":7001,"sessionId":"$S"})"},
    {"other_computer_with_record", 200, R"({"result":true,"data":{"id":43,"recordId":9}})", 0,
     {"clientSessionAssignmentFinished(true)"}, R"({"id":"43","offlineUse":false,"recordId":9,"sessionId":"$S"})"},
    {"text_id_and_text_record", 200, R"({"result":true,"data":{"id":"44","recordId":"r-1"}})", 0,
     {"clientSessionAssignmentFinished(true)"}, R"({"id":"44","offlineUse":false,"recordId":"r-1","sessionId":"$S"})"},
    {"record_kept_as_received", 200, R"({"result":true,"data":{"id":42,"recordId":{"k":[1,null]}}})", 0,
     {"clientSessionAssignmentFinished(true)"},
     R"({"id":"42","offlineUse":false,"recordId":{"k":[1,null]},"sessionId":"$S"})"},
    {"computer_id_zero", 200, R"({"result":true,"data":{"id":0,"recordId":5}})", 0,
     {"clientSessionAssignmentFinished(false)"}, R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"result_false", 200, R"({"result":false,"data":null})", 0, {"clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"data_missing", 200, R"({"result":true})", 0, {"clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"not_json", 200, "<html></html>", 0, {"clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"http_500_with_valid_body", 500, R"({"result":true,"data":null})", 0, {"clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"http_401", 401, R"({"result":true,"data":null})", 0,
     {"clientSessionPermanentError(authentication)", "clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"http_403", 403, "{}", 0,
     {"clientSessionPermanentError(authentication)", "clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
    {"timed_out", 200, R"({"result":true,"data":null})", 5000, {"clientSessionAssignmentFinished(false)"},
     R"({"id":"42","offlineUse":false,"sessionId":"$S"})"},
};

class AssignmentTest : public ClientSessionTest, public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(AssignmentTest, ReplyDecidesComputerAndRecord)
{
    const AssignmentCase& c = GetParam();
    ServiceTimings timings;
    timings.assignmentTimeoutMs = 1000;
    m_manager->setTimings(timings);
    m_manager->setComputerId(QStringLiteral("42"));
    m_service.script(QStringLiteral("GET"), QLatin1String(kAssignmentPath),
                     {FakeService::raw(c.status, QString::fromUtf8(c.reply), c.delayMs)});

    m_manager->requestClientSessionAssignment();
    QStringList expected;
    for (const char* entry : c.expected) {
        expected.append(QString::fromUtf8(entry));
    }
    ASSERT_TRUE(m_signals->waitForCount(int(expected.size())));
    EXPECT_EQ(m_signals->entries(), expected);

    const QList<QJsonObject> sent = m_service.requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value(QLatin1String("path")).toString(), QLatin1String(kAssignmentPath));
    EXPECT_EQ(sent[0].value(QLatin1String("query")).toString(), QStringLiteral("sessionId=") + m_manager->clientSessionId());
    const QJsonObject headers = sent[0].value(QLatin1String("headers")).toObject();
    EXPECT_EQ(headers.value(QLatin1String("authorization")).toString(), QStringLiteral("Bearer ") + QLatin1String(kToken));
    EXPECT_FALSE(headers.contains(QLatin1String("content-type")));

    EXPECT_EQ(endBody(), withSession(c.endBody));
}

INSTANTIATE_TEST_SUITE_P(Variants, AssignmentTest, ::testing::ValuesIn(kAssignmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientSessionTest, ChangedSessionOrTokenVoidsTheAnswerInFlight)
{
    m_manager->setComputerId(QStringLiteral("42"));
    m_service.script(QStringLiteral("GET"), QLatin1String(kAssignmentPath),
                     {FakeService::raw(200, QStringLiteral(R"({"result":true,"data":{"id":43,"recordId":9}})"), 1500)});

    // A second request while one is out is not sent.
    m_manager->requestClientSessionAssignment();
    m_manager->requestClientSessionAssignment();
    ASSERT_TRUE(m_service.waitForRequests(1));
    m_manager->beginNewClientSession();
    ASSERT_TRUE(m_signals->waitForCount(1));
    EXPECT_EQ(m_signals->entries(), QStringList({sig(QStringLiteral("clientSessionAssignmentFinished"), {QStringLiteral("false")})}));
    EXPECT_EQ(m_service.requests().size(), 1);

    m_manager->requestClientSessionAssignment();
    ASSERT_TRUE(m_service.waitForRequests(2));
    NetworkManager::s_jwt.set(QStringLiteral("another-token"));
    ASSERT_TRUE(m_signals->waitForCount(2));
    EXPECT_EQ(m_signals->entries()[1], sig(QStringLiteral("clientSessionAssignmentFinished"), {QStringLiteral("false")}));

    // Neither answer changed the computer or the record.
    EXPECT_EQ(endBody(), withSession(R"({"id":"42","offlineUse":false,"sessionId":"$S"})"));
}

TEST_F(ClientSessionTest, RecordIdFollowsTheComputer)
{
    m_service.script(QStringLiteral("GET"), QLatin1String(kAssignmentPath),
                     {FakeService::raw(200, QStringLiteral(R"({"result":true,"data":{"id":42,"recordId":7}})"))});
    m_manager->requestClientSessionAssignment();
    ASSERT_TRUE(m_signals->waitForCount(1));

    m_manager->setComputerId(QStringLiteral("42"));
    EXPECT_EQ(endBody(true), withSession(R"({"id":"42","offlineUse":true,"recordId":7,"sessionId":"$S"})"));
    // "0" and empty change only the computer id.
    m_manager->setComputerId(QStringLiteral("0"));
    EXPECT_EQ(endBody(), withSession(R"({"id":"0","offlineUse":false,"recordId":7,"sessionId":"$S"})"));
    m_manager->setComputerId(QString());
    EXPECT_EQ(endBody(), withSession(R"({"offlineUse":false,"recordId":7,"sessionId":"$S"})"));
    // A new session id keeps the record until the computer changes.
    m_manager->beginNewClientSession();
    m_manager->setComputerId(QStringLiteral("42"));
    EXPECT_EQ(endBody(), withSession(R"({"id":"42","offlineUse":false,"recordId":7,"sessionId":"$S"})"));
    m_manager->setComputerId(QStringLiteral("43"));
    EXPECT_EQ(endBody(), withSession(R"({"id":"43","offlineUse":false,"sessionId":"$S"})"));
}

TEST_F(ClientSessionTest, NoTokenIsAnAuthenticationError)
{
    NetworkManager::s_jwt.set(QString());
    m_manager->requestClientSessionAssignment();
    m_manager->endClientSession(false);
    const QString authentication = sig(QStringLiteral("clientSessionPermanentError"), {QStringLiteral("authentication")});
    EXPECT_EQ(m_signals->entries(),
              QStringList({authentication, sig(QStringLiteral("clientSessionAssignmentFinished"), {QStringLiteral("false")}),
                           authentication}));
    EXPECT_TRUE(m_service.requests().isEmpty());
}

// Transient failures are retried with the same body and the same token until
// the service accepts.
TEST_F(ClientSessionTest, EndIsRetriedWithTheSameTokenUntilAccepted)
{
    ServiceTimings timings;
    timings.endRetryDelayMs = 100;
    timings.endAttemptTimeoutMs = 1000;
    m_manager->setTimings(timings);
    m_manager->setComputerId(QStringLiteral("42"));
    m_service.script(QStringLiteral("POST"), QLatin1String(kEndPath),
                     {FakeService::raw(500, QStringLiteral(R"({"message":"busy"})")),
                      FakeService::raw(200, QStringLiteral(R"({"result":false,"reason":"later"})")),
                      FakeService::raw(200, QStringLiteral(R"({"result":true})"), 5000),
                      FakeService::raw(200, QStringLiteral("not json")),
                      FakeService::raw(200, QStringLiteral(R"({"result":true,"message":"done"})"))});

    m_manager->endClientSession(true);
    ASSERT_TRUE(m_signals->waitForCount(1));
    // The token changes and the user logs out: the end keeps its own token.
    NetworkManager::s_jwt.set(QStringLiteral("replaced-token"));
    m_manager->endClientSession(false);
    m_manager->logout();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return m_signals->entries().last().startsWith(QLatin1String("clientSessionEndFinished")); }, 10000));

    const QString retrying = QStringLiteral("clientSessionEndRetrying");
    EXPECT_EQ(m_signals->entries(),
              QStringList({sig(retrying, {QStringLiteral("busy")}),
                           sig(QStringLiteral("kivoClientDisconnectRequested"), {QStringLiteral("user_logout")}),
                           sig(retrying, {QString()}), sig(retrying, {QString()}), sig(retrying, {QString()}),
                           sig(QStringLiteral("clientSessionEndFinished"), {QStringLiteral("true"), QStringLiteral("done")})}));
    const QList<QJsonObject> sent = m_service.requests(QStringLiteral("POST"), QLatin1String(kEndPath));
    ASSERT_EQ(sent.size(), 5);
    for (const QJsonObject& attempt : sent) {
        EXPECT_EQ(attempt.value(QLatin1String("body")).toString(),
                  withSession(R"({"id":"42","offlineUse":true,"sessionId":"$S"})"));
        const QJsonObject headers = attempt.value(QLatin1String("headers")).toObject();
        EXPECT_EQ(headers.value(QLatin1String("authorization")).toString(), QStringLiteral("Bearer ") + QLatin1String(kToken));
        EXPECT_EQ(headers.value(QLatin1String("content-type")).toString(), QStringLiteral("application/json"));
    }
}

struct RefusalCase {
    const char* name;
    int status;
    const char* reply;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

const RefusalCase kRefusalCases[] = {
    {"session_conflict", 200, R"({"result":false,"reason":"session_conflict"})", "session_conflict"},
    {"session_revoked", 409, R"({"result":false,"reason":"session_revoked","message":"x"})", "session_revoked"},
    {"assignment_changed", 200, R"({"reason":"assignment_changed"})", "assignment_changed"},
    {"user_not_found", 404, R"({"reason":"user_not_found"})", "user_not_found"},
    {"http_401", 401, "{}", "authentication"},
    {"http_403_beats_reason", 403, R"({"reason":"session_conflict"})", "authentication"},
};

class EndRefusalTest : public ClientSessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EndRefusalTest, RefusalForGoodIsNotRetried)
{
    const RefusalCase& c = GetParam();
    ServiceTimings timings;
    timings.endRetryDelayMs = 100;
    m_manager->setTimings(timings);
    m_service.script(QStringLiteral("POST"), QLatin1String(kEndPath),
                     {FakeService::raw(c.status, QString::fromUtf8(c.reply)),
                      FakeService::raw(200, QStringLiteral(R"({"result":true,"message":"ended"})"))});
    m_manager->endClientSession(false);
    ASSERT_TRUE(m_signals->waitForCount(1));
    EXPECT_EQ(m_signals->entries(), QStringList({sig(QStringLiteral("clientSessionPermanentError"), {QString::fromUtf8(c.reason)})}));

    // The refused request is gone: a new end goes out at once, and no retry of
    // the refused one follows within several retry delays.
    m_manager->endClientSession(false);
    ASSERT_TRUE(m_signals->waitForCount(2));
    QTest::qWait(400);
    EXPECT_EQ(m_signals->entries().size(), 2);
    EXPECT_EQ(m_service.requests().size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Reasons, EndRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests still out when the client object goes away reach no handler, and
// the end request stops with it.
TEST_F(ClientSessionTest, DestroyedWithRequestsInFlight)
{
    ServiceTimings timings;
    timings.endRetryDelayMs = 50;
    m_manager->setTimings(timings);
    const FakeService::Reply late = FakeService::raw(500, QStringLiteral("{}"), 1500);
    m_service.script(QStringLiteral("POST"), QLatin1String(kEndPath), {late});
    m_service.script(QStringLiteral("GET"), QLatin1String(kAssignmentPath), {late});
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"), {late});
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/user"), {late});
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/auth/users/login"), {late});
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/connect2"), {late});

    LogCapture log;
    m_manager->endClientSession(false);
    m_manager->requestClientSessionAssignment();
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/shops/computers/remain"));
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    m_manager->login(QStringLiteral("a"), QStringLiteral("b"));
    m_manager->sendPin(QStringLiteral("1234"), 2);
    ASSERT_TRUE(m_service.waitForRequests(6));
    m_signals.reset();
    m_manager.reset();

    // Long enough for every reply to have arrived and a retry to have gone out.
    QTest::qWait(2000);
    EXPECT_EQ(m_service.requests().size(), 6);
    EXPECT_FALSE(log.contains(QStringLiteral("Request error")));
    EXPECT_FALSE(log.contains(QStringLiteral("Login error")));
    EXPECT_FALSE(log.contains(QStringLiteral("remain response")));
}

}
