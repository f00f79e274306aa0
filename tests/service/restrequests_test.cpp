// The generic REST operations and the reply dispatcher, against the fake
// rental service on loopback.

#include "backend/logcapture.h"
#include "servicetest.h"
#include "support/qt_printers.h"

#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

#include <vector>

namespace {

// Set into NetworkManager::s_jwt before each request; the checks on sent headers expect "Bearer "
// followed by exactly this text on every non-public request.
constexpr char kToken[] = "rest-test-token";
// Carries no query, so it serves both as the path handed to the manager and as the path the fake
// service records. The remain-only behaviour (joining a request in flight, dropping invalidated
// replies, the remain timeout warning) is keyed to this path.
constexpr char kRemain[] = "/api/shops/computers/remain";
// The call carries a query, but the fake service records the path and the query apart, so notice
// rows expect only "/api/public/posts" as the path.
constexpr char kNoticePath[] = "/api/public/posts?page=1&board=NOTICE&limit=3&sort=createdAt&dir=desc";

// Picks which NetworkManager entry point a table row drives. SendPin and ConnectComplete take no
// path, so their rows leave the call empty and the manager chooses the endpoint.
enum class Op { AuthGet, AuthPost, PlainGet, SendPin, ConnectComplete };

// One row per endpoint and outcome: the fake service is scripted to answer method and path with
// the status and raw body, and the row lists the signals, and optionally the log lines, that
// answer must produce.
struct RouteCase {
    const char* name;
    Op op;
    const char* call;   // the path handed to the operation
    const char* method; // as the service sees it
    const char* path;
    int status;
    const char* reply;                  // raw reply body; $B in the expectations
    std::vector<const char*> expected;  // signals in order
    const char* logged = nullptr;       // a log line that must appear
    const char* notLogged = nullptr;    // a text no log line may hold
};

// Lets gtest name a failing parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

// Both bodies reach the signals verbatim through the $B substitution, so the assertions never
// depend on how the manager reads "result" or "message".
const char kOk[] = R"({"result":true,"data":{"n":1}})";
const char kErr[] = R"({"result":false,"message":"nope"})";

// Signals appear in emission order. A failed reply on a named route gives that route's signal
// first, often with an empty argument, then the generic requestFinished(false, "Error: " + body).
// A 401 or 403 on the user, assignment and queue-position routes puts
// clientSessionPermanentError(authentication) before both.
const RouteCase kRouteCases[] = {
    {"notice_ok", Op::PlainGet, kNoticePath, "GET", "/api/public/posts", 200, kOk, {"getNoticeFinished($B)"}},
    {"notice_fail", Op::PlainGet, kNoticePath, "GET", "/api/public/posts", 500, kErr,
     {"requestFinished(false, Error: $B)"}, "Request error: "},
    {"assigned_ok", Op::AuthGet, "/api/users/computer/assigned", "GET", "/api/users/computer/assigned", 200, kOk,
     {"getAssignedFinished($B)"}, "[AutoConnect] assigned response:"},
    {"assigned_fail", Op::AuthGet, "/api/users/computer/assigned", "GET", "/api/users/computer/assigned", 502, kErr,
     {"getAssignedFinished()", "requestFinished(false, Error: $B)"}, "[AutoConnect] assigned ERROR:"},
    {"queue_position_ok", Op::AuthGet, "/api/shops/queue-position", "GET", "/api/shops/queue-position", 200, kOk,
     {"getQueuePositionFinished($B)"}, "[AutoConnect] queue-position response:"},
    {"queue_position_fail", Op::AuthGet, "/api/shops/queue-position", "GET", "/api/shops/queue-position", 500, kErr,
     {"getQueuePositionFinished()", "requestFinished(false, Error: $B)"}, "[AutoConnect] queue-position ERROR:"},
    // The queue polls tell a refused token as the user record does.
    {"assigned_401", Op::AuthGet, "/api/users/computer/assigned", "GET", "/api/users/computer/assigned", 401, kErr,
     {"clientSessionPermanentError(authentication)", "getAssignedFinished()", "requestFinished(false, Error: $B)"}},
    {"queue_position_403", Op::AuthGet, "/api/shops/queue-position", "GET", "/api/shops/queue-position", 403, kErr,
     {"clientSessionPermanentError(authentication)", "getQueuePositionFinished()", "requestFinished(false, Error: $B)"}},
    {"auto_connect_ok", Op::AuthPost, "/api/users/queue/auto-connect", "POST", "/api/users/queue/auto-connect", 200,
     kOk, {"requestFinished(true, $B)"}, "[AutoConnect] queue API response:"},
    {"auto_connect_fail", Op::AuthPost, "/api/users/queue/auto-connect", "POST", "/api/users/queue/auto-connect", 409,
     kErr, {"requestFinished(false, Error: $B)"}},
    {"disable_auto_connect_ok", Op::AuthPost, "/api/users/queue/disable-auto-connect", "POST",
     "/api/users/queue/disable-auto-connect", 200, kOk, {"requestFinished(true, $B)"}},
    {"disable_auto_connect_fail", Op::AuthPost, "/api/users/queue/disable-auto-connect", "POST",
     "/api/users/queue/disable-auto-connect", 500, kErr, {"requestFinished(false, Error: $B)"}},
    {"remain_ok", Op::AuthGet, kRemain, "GET", kRemain, 200, kOk, {"getComputerFinished($B)"},
     "[AutoConnect] remain response:"},
    {"remain_fail", Op::AuthGet, kRemain, "GET", kRemain, 503, kErr,
     {"getComputerFailed($B)", "requestFinished(false, Error: $B)"}},
    {"user_ok", Op::AuthGet, "/api/users/user", "GET", "/api/users/user", 200, kOk, {"getMeFinished($B)"}},
    {"user_fail", Op::AuthGet, "/api/users/user", "GET", "/api/users/user", 500, kErr,
     {"getMeFinished()", "requestFinished(false, Error: $B)"}},
    {"user_401", Op::AuthGet, "/api/users/user", "GET", "/api/users/user", 401, kErr,
     {"clientSessionPermanentError(authentication)", "getMeFinished()", "requestFinished(false, Error: $B)"}},
    {"user_403", Op::AuthGet, "/api/users/user", "GET", "/api/users/user", 403, kErr,
     {"clientSessionPermanentError(authentication)", "getMeFinished()", "requestFinished(false, Error: $B)"}},
    {"server_status_ok", Op::AuthGet, "/api/shops/computers/server-status", "GET",
     "/api/shops/computers/server-status", 200, kOk, {"getServerStatusFinished($B)"}},
    {"server_status_fail", Op::AuthGet, "/api/shops/computers/server-status", "GET",
     "/api/shops/computers/server-status", 500, kErr,
     {"getServerStatusFinished()", "requestFinished(false, Error: $B)"}, "[RebootWait] server-status ERROR:"},
    {"reboot_ok", Op::AuthPost, "/api/shops/computers/reboot", "POST", "/api/shops/computers/reboot", 200, kOk,
     {"rebootRequestFinished(true, $B)"}},
    {"reboot_fail", Op::AuthPost, "/api/shops/computers/reboot", "POST", "/api/shops/computers/reboot", 500, kErr,
     {"rebootRequestFinished(false, )", "requestFinished(false, Error: $B)"}, "[Reboot] reboot POST ERROR:"},
    {"connect_complete_ok", Op::ConnectComplete, "", "POST", "/api/shops/computers/connect-complete", 200, kOk,
     {"connectTryFinished($B, 0)"}},
    {"connect_complete_fail", Op::ConnectComplete, "", "POST", "/api/shops/computers/connect-complete", 500, kErr,
     {"requestFinished(false, Error: $B)"}},
    {"connect2_ok", Op::SendPin, "", "POST", "/api/shops/computers/connect2", 200, kOk,
     {"connectTryFinished($B, 7)"}, nullptr, "Request error: "},
    {"connect2_fail", Op::SendPin, "", "POST", "/api/shops/computers/connect2", 400, kErr,
     {"connectTryFinished($B, 7)"}, nullptr, "Request error: "},
    {"connect2_not_json", Op::SendPin, "", "POST", "/api/shops/computers/connect2", 200, "<html>busy</html>",
     {"connectTryFinished($B, 7)"}},
    {"unrouted_ok", Op::AuthGet, "/api/misc/thing", "GET", "/api/misc/thing", 200, kOk,
     {"requestFinished(true, $B)"}},
    {"unrouted_fail", Op::AuthGet, "/api/misc/thing", "GET", "/api/misc/thing", 404, kErr,
     {"requestFinished(false, Error: $B)"}},
    // A reply the launcher could not read fails through the caller's signal.
    {"assigned_not_json", Op::AuthGet, "/api/users/computer/assigned", "GET", "/api/users/computer/assigned", 200,
     "<html>busy</html>", {"getAssignedFinished()", "requestFinished(false, Error: $B)"},
     "[AutoConnect] assigned ERROR: The reply is not a JSON object"},
    // ... except the assignment, whose reader tells an unreadable answer
    // from a failed request.
    {"remain_array", Op::AuthGet, kRemain, "GET", kRemain, 200, "[1,2]", {"getComputerFinished($B)"}},
    {"user_empty_body", Op::AuthGet, "/api/users/user", "GET", "/api/users/user", 200, "",
     {"getMeFinished()", "requestFinished(false, Error: )"}},
    {"notice_string", Op::PlainGet, kNoticePath, "GET", "/api/public/posts", 200, "\"text\"",
     {"requestFinished(false, Error: $B)"}},
};

// Joins the ServiceTest fixture (fake service, m_manager, recorded m_signals) with gtest's value
// parameter, so one body runs every row.
class RouteTest : public ServiceTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, EachReplyGivesItsSignals)
{
    const RouteCase& c = GetParam();
    const QString reply = QString::fromUtf8(c.reply);
    // Exactly one scripted reply for this method and path; a second request would find no script,
    // which the single-request check below would also catch.
    m_service.script(QString::fromUtf8(c.method), QString::fromUtf8(c.path), {FakeService::raw(c.status, reply)});
    // The token is set even for PlainGet rows, so the missing authorization header on public GETs
    // shows the public call ignores a token that exists.
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    // The id goes into the connect-complete and connect2 bodies; it is set so those routes have
    // something to send.
    m_manager->setComputerId(QStringLiteral("42"));
    // Created after the setup calls and before the request, so it captures the logging of the send
    // and of the reply.
    backendtest::LogCapture log;

    const QString call = QString::fromUtf8(c.call);
    switch (c.op) {
    case Op::AuthGet:
        m_manager->sendAuthenticatedRequestGet(call);
        break;
    case Op::AuthPost:
        m_manager->sendAuthenticatedRequestPost(call, QStringLiteral("{}"));
        break;
    case Op::PlainGet:
        m_manager->sendRequestGet(call);
        break;
    case Op::SendPin:
        // The 7 is not sent to the service; the expectations show it comes back as the second
        // argument of connectTryFinished.
        m_manager->sendPin(QStringLiteral("1234"), 7);
        break;
    case Op::ConnectComplete:
        m_manager->connectComplete();
        break;
    }

    // Turns each expectation into the exact recorded text. With kErr, "requestFinished(false,
    // Error: $B)" becomes requestFinished(false, Error: {"result":false,"message":"nope"}). With
    // the empty body of user_empty_body it becomes "requestFinished(false, Error: )".
    QStringList expected;
    for (const char* entry : c.expected) {
        expected.append(QString::fromUtf8(entry).replace(QLatin1String("$B"), reply));
    }
    // Waits only for the expected count; the exact comparison that follows then catches wrong,
    // extra or reordered signals that had arrived by then.
    ASSERT_TRUE(m_signals->waitForCount(int(expected.size())));
    EXPECT_EQ(m_signals->entries(), expected);
    if (c.logged != nullptr) {
        // On a miss, prints every captured line so the real wording is visible.
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    if (c.notLogged != nullptr) {
        // Used by the connect2 rows: even a 400 reply on the pin route must not log the generic
        // request error.
        EXPECT_FALSE(log.contains(QString::fromUtf8(c.notLogged)));
    }

    // What went out: one request, JSON content type, the token unless public.
    const QList<QJsonObject> sent = m_service.requests();
    // Exactly one request reached the service, so no row may retry or send twice.
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject request = sent.first();
    EXPECT_EQ(request.value(QLatin1String("method")).toString(), QString::fromUtf8(c.method));
    EXPECT_EQ(request.value(QLatin1String("path")).toString(), QString::fromUtf8(c.path));
    const QJsonObject headers = request.value(QLatin1String("headers")).toObject();
    // The JSON content type is expected on GETs as well as POSTs.
    EXPECT_EQ(headers.value(QLatin1String("content-type")).toString(), QStringLiteral("application/json"));
    if (c.op == Op::PlainGet) {
        EXPECT_FALSE(headers.contains(QLatin1String("authorization")));
    }
    else {
        EXPECT_EQ(headers.value(QLatin1String("authorization")).toString(),
                  QStringLiteral("Bearer ") + QLatin1String(kToken));
    }
}

// The name generator turns row names into test names such as
// Routes/RouteTest.EachReplyGivesItsSignals/notice_ok, so row names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bodies the client composes, byte for byte: indented, keys ascending, a
// final line feed.
TEST_F(ServiceTest, IndentedBodiesByteForByte)
{
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    m_manager->setComputerId(QStringLiteral("42"));
    // The pin is passed as text, so its leading zero has to survive into the body as "0917".
    m_manager->sendPin(QStringLiteral("0917"), 3);
    m_manager->connectComplete();
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/reboot"), QStringLiteral("{}"));
    // Keys arrive as z, a and nested b, a; the expected body at the echo path shows the client
    // re-serialises them sorted at every depth.
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/misc/echo"),
                                            QStringLiteral("{\"z\": [1, {\"b\": null, \"a\": true}], \"a\": \"x\"}"));
    // A computer id that text joining would have broken.
    m_manager->setComputerId(QStringLiteral("4\"2\\"));
    m_manager->connectComplete();
    // An empty id still produces an "id" member, holding an empty string.
    m_manager->setComputerId(QString());
    m_manager->connectComplete();
    // Six POSTs were issued; waiting for six signals lets every request reach the service before
    // its record is read.
    ASSERT_TRUE(m_signals->waitForCount(6));

    const auto bodyOf = [this](const char* path, int index) {
        const QList<QJsonObject> sent = m_service.requests(QStringLiteral("POST"), QString::fromUtf8(path));
        return index < sent.size() ? sent[index].value(QLatin1String("body")).toString() : QStringLiteral("<none>");
    };
    // Four-space indent, one member per line, keys ascending (computerId before pin) and a
    // trailing line feed.
    EXPECT_EQ(bodyOf("/api/shops/computers/connect2", 0),
              QStringLiteral("{\n    \"computerId\": \"42\",\n    \"pin\": \"0917\"\n}\n"));
    EXPECT_EQ(bodyOf("/api/shops/computers/connect-complete", 0), QStringLiteral("{\n    \"id\": \"42\"\n}\n"));
    // An empty object is written as "{", a line feed, "}" and a line feed, not as "{}".
    EXPECT_EQ(bodyOf("/api/shops/computers/reboot", 0), QStringLiteral("{\n}\n"));
    EXPECT_EQ(bodyOf("/api/misc/echo", 0), QStringLiteral("{\n    \"a\": \"x\",\n    \"z\": [\n        1,\n        {\n"
                                                          "            \"a\": true,\n            \"b\": null\n"
                                                          "        }\n    ]\n}\n"));
    // The second connect-complete went out after the id changed, so index 1 holds the escaped id
    // and index 2 the empty one.
    EXPECT_EQ(bodyOf("/api/shops/computers/connect-complete", 1), QStringLiteral("{\n    \"id\": \"4\\\"2\\\\\"\n}\n"));
    EXPECT_EQ(bodyOf("/api/shops/computers/connect-complete", 2), QStringLiteral("{\n    \"id\": \"\"\n}\n"));
}

TEST_F(ServiceTest, ParamsReplaceTheQueryInAscendingKeyOrder)
{
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    // QMap iterates keys in ascending order, so "a" goes out before "b" whatever the order they
    // are written here. The value holds a space, '&' and '=', which must be encoded to stay one
    // item.
    const QMap<QString, QString> params {{QStringLiteral("b"), QStringLiteral("2")},
                                         {QStringLiteral("a"), QStringLiteral("x y&z=1")}};
    // The existing "old=1" query is dropped when params are given; the same holds for the public
    // GET below.
    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/misc/list?old=1"), params);
    m_manager->sendRequestGet(QStringLiteral("/api/public/list?old=1"), params);
    // With no params, the query already in the path goes out byte for byte, "%20" included.
    m_manager->sendRequestGet(QStringLiteral("/api/public/kept?old=1&x=%20"));
    // Waits on the service rather than on signals, because the checks read only what was received.
    ASSERT_TRUE(m_service.waitForRequests(3));

    for (const char* path : {"/api/misc/list", "/api/public/list"}) {
        SCOPED_TRACE(path);
        const QList<QJsonObject> sent = m_service.requests(QStringLiteral("GET"), QString::fromUtf8(path));
        ASSERT_EQ(sent.size(), 1);
        const QUrlQuery query(sent[0].value(QLatin1String("query")).toString());
        const QList<QPair<QString, QString>> expected {{QStringLiteral("a"), QStringLiteral("x y&z=1")},
                                                       {QStringLiteral("b"), QStringLiteral("2")}};
        // Comparing fully decoded items tolerates any valid encoding of the space, but an
        // unescaped '&' or '=' in the value would split it into extra items.
        EXPECT_EQ(query.queryItems(QUrl::FullyDecoded), expected);
    }
    const QList<QJsonObject> kept = m_service.requests(QStringLiteral("GET"), QStringLiteral("/api/public/kept"));
    ASSERT_EQ(kept.size(), 1);
    // Compared as raw text, so any re-encoding or decoding of "%20" would show.
    EXPECT_EQ(kept[0].value(QLatin1String("query")).toString(), QStringLiteral("old=1&x=%20"));
}

// Without a token nothing goes out and the answer comes at once.
TEST_F(ServiceTest, NoTokenIsRefusedAtOnce)
{
    // An empty token makes every authenticated call fail before anything is sent.
    NetworkManager::s_jwt.set(QString());
    // sig builds the same text the signal recorder stores, here requestFinished(false, Error: No
    // JWT token available.).
    const QString refused = sig(QStringLiteral("requestFinished"),
                                {QStringLiteral("false"), QStringLiteral("Error: No JWT token available.")});

    m_manager->sendAuthenticatedRequestGet(QLatin1String(kRemain));
    // Checked without waiting, which shows the refusal is emitted synchronously inside the call.
    // The remain route adds getComputerFailed with an empty body first.
    EXPECT_EQ(m_signals->entries(), QStringList({sig(QStringLiteral("getComputerFailed"), {QString()}), refused}));

    m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/reboot"), QStringLiteral("{}"));
    m_manager->connectComplete();
    m_manager->sendPin(QStringLiteral("1234"));
    // Four calls add four refusals, and the pin call also ends with connectTryFinished carrying an
    // empty reply and 0, the value it reports when its second argument is left out. Unlike failed
    // replies, no getMeFinished or rebootRequestFinished appears here.
    EXPECT_EQ(m_signals->entries(),
              QStringList({sig(QStringLiteral("getComputerFailed"), {QString()}), refused, refused, refused, refused,
                           sig(QStringLiteral("connectTryFinished"), {QString(), QStringLiteral("0")})}));

    // The public request still goes out; it is the only one the service saw.
    m_manager->sendRequestGet(QLatin1String(kNoticePath));
    // The seventh signal is the notice answer; the single recorded request shows that none of the
    // refused calls reached the service.
    ASSERT_TRUE(m_signals->waitForCount(7));
    EXPECT_EQ(m_service.requests().size(), 1);
}

// A body that is not a JSON object never goes out, and its caller still hears.
TEST_F(ServiceTest, PostOfNoJsonObjectFailsThroughTheCallersSignal)
{
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    backendtest::LogCapture log;
    // "[1, 2]" is valid JSON but not an object, so it gets its own message. The reboot route also
    // emits rebootRequestFinished(false, ) first.
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/shops/computers/reboot"), QStringLiteral("[1, 2]"));
    // Malformed text and, on the next line, an empty string both fail parsing, and the message
    // carries the parser's error after the fixed prefix.
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/users/queue/auto-connect"), QStringLiteral("{oops"));
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/users/queue/auto-connect"), QString());

    // Read without waiting: all four failures are emitted synchronously inside the calls.
    const QStringList entries = m_signals->entries();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0], sig(QStringLiteral("rebootRequestFinished"), {QStringLiteral("false"), QString()}));
    EXPECT_EQ(entries[1], sig(QStringLiteral("requestFinished"),
                              {QStringLiteral("false"),
                               QStringLiteral("Error: The provided string does not contain a valid JSON object.")}));
    EXPECT_TRUE(entries[2].startsWith(QLatin1String("requestFinished(false, Error: JSON parse error: ")));
    EXPECT_TRUE(entries[3].startsWith(QLatin1String("requestFinished(false, Error: JSON parse error: ")));
    // One warning per rejected body: one for the non-object and two parse errors.
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("The provided string does not contain a valid JSON object.")), 1);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("JSON parse error:")), 2);

    // A valid body afterwards still goes out, and it is the only request the service ever
    // recorded.
    m_manager->sendAuthenticatedRequestPost(QStringLiteral("/api/misc/after"), QStringLiteral("{}"));
    ASSERT_TRUE(m_signals->waitForCount(5));
    ASSERT_EQ(m_service.requests().size(), 1);
    EXPECT_EQ(m_service.requests()[0].value(QLatin1String("path")).toString(), QStringLiteral("/api/misc/after"));
}

TEST_F(ServiceTest, SecondRemainRequestJoinsTheOneInFlight)
{
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    // The third argument delays the reply, so the second identical call below finds the first
    // still in flight.
    m_service.script(QStringLiteral("GET"), QLatin1String(kRemain), {FakeService::raw(200, QLatin1String(kOk), 300)});
    backendtest::LogCapture log;
    // The query includes the manager's own session id; the same full path is used for all three
    // calls so the duplicate matches exactly.
    const QString path = QLatin1String(kRemain) + QStringLiteral("?assignmentRetry=true&clientSessionId=") +
                         m_manager->clientSessionId();
    m_manager->sendAuthenticatedRequestGet(path);
    m_manager->sendAuthenticatedRequestGet(path);
    // The identical second call is joined, not sent, and logged once.
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Coalescing duplicate remain request with the active request")), 1);

    ASSERT_TRUE(m_signals->waitForCount(1));
    // Only one getComputerFinished is recorded for the two calls.
    EXPECT_EQ(m_signals->entries(), QStringList({sig(QStringLiteral("getComputerFinished"), {QLatin1String(kOk)})}));
    const QList<QJsonObject> sent = m_service.requests();
    ASSERT_EQ(sent.size(), 1);
    // The query reaches the service unchanged.
    EXPECT_EQ(sent[0].value(QLatin1String("query")).toString(),
              QStringLiteral("assignmentRetry=true&clientSessionId=") + m_manager->clientSessionId());

    // With the first answered, the next one goes out again.
    m_manager->sendAuthenticatedRequestGet(path);
    ASSERT_TRUE(m_signals->waitForCount(2));
    EXPECT_EQ(m_service.requests().size(), 2);
}

TEST_F(ServiceTest, InvalidatedRemainReplyIsDroppedAndANewOneGoesOut)
{
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    // The first reply is held for 5 s so it is still pending when invalidated; the second answers
    // at once.
    m_service.script(QStringLiteral("GET"), QLatin1String(kRemain),
                     {FakeService::raw(200, QStringLiteral("{\"first\":1}"), 5000),
                      FakeService::raw(200, QStringLiteral("{\"second\":2}"))});
    backendtest::LogCapture log;
    m_manager->sendAuthenticatedRequestGet(QLatin1String(kRemain));
    // Waits until the first request has reached the service, so the invalidation hits a request in
    // flight.
    ASSERT_TRUE(m_service.waitForRequests(1));

    // The log shows the generation moving from 1 to 2 and the pending reply dropped straight away,
    // with no signal emitted for it.
    m_manager->invalidateRemainingComputerRequests();
    EXPECT_TRUE(log.contains(QStringLiteral("Ignoring stale or duplicate remain response. generation= 1 current= 2")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_signals->entries().isEmpty());

    // The new request takes the second scripted reply; the first body never shows up in any
    // signal.
    m_manager->sendAuthenticatedRequestGet(QLatin1String(kRemain));
    ASSERT_TRUE(m_signals->waitForCount(1));
    EXPECT_EQ(m_signals->entries(),
              QStringList({sig(QStringLiteral("getComputerFinished"), {QStringLiteral("{\"second\":2}")})}));
    EXPECT_EQ(m_service.requests().size(), 2);
}

// Every request has a limit; the one that runs out fails like any other.
struct TimeoutCase {
    const char* name;
    Op op;
    const char* call;
    const char* method;
    const char* path;
    std::vector<const char*> expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

// An aborted request reports an empty body. For example the remain row expects getComputerFailed()
// followed by requestFinished(false, Error: ), and connect2 expects only connectTryFinished(, 7).
const TimeoutCase kTimeoutCases[] = {
    {"remain", Op::AuthGet, kRemain, "GET", kRemain, {"getComputerFailed()", "requestFinished(false, Error: )"}},
    {"user", Op::AuthGet, "/api/users/user", "GET", "/api/users/user",
     {"getMeFinished()", "requestFinished(false, Error: )"}},
    {"reboot", Op::AuthPost, "/api/shops/computers/reboot", "POST", "/api/shops/computers/reboot",
     {"rebootRequestFinished(false, )", "requestFinished(false, Error: )"}},
    {"notice", Op::PlainGet, kNoticePath, "GET", "/api/public/posts", {"requestFinished(false, Error: )"}},
    {"connect2", Op::SendPin, "", "POST", "/api/shops/computers/connect2", {"connectTryFinished(, 7)"}},
};

class TimeoutTest : public ServiceTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, RequestIsAbortedAtItsLimit)
{
    const TimeoutCase& c = GetParam();
    // Both limits are 1000 ms while every scripted reply is delayed 5000 ms, so each row must fail
    // at its limit; the 6000 ms wait below leaves room past the limit.
    ServiceTimings timings;
    timings.remainTimeoutMs = 1000;
    timings.requestTimeoutMs = 1000;
    m_manager->setTimings(timings);
    m_service.script(QString::fromUtf8(c.method), QString::fromUtf8(c.path),
                     {FakeService::raw(200, QLatin1String(kOk), 5000)});
    NetworkManager::s_jwt.set(QLatin1String(kToken));
    backendtest::LogCapture log;

    switch (c.op) {
    case Op::AuthGet:
        m_manager->sendAuthenticatedRequestGet(QString::fromUtf8(c.call));
        break;
    case Op::AuthPost:
        m_manager->sendAuthenticatedRequestPost(QString::fromUtf8(c.call), QStringLiteral("{}"));
        break;
    case Op::PlainGet:
        m_manager->sendRequestGet(QString::fromUtf8(c.call));
        break;
    case Op::SendPin:
        m_manager->sendPin(QStringLiteral("1234"), 7);
        break;
    case Op::ConnectComplete:
        m_manager->connectComplete();
        break;
    }
    QStringList expected;
    for (const char* entry : c.expected) {
        expected.append(QString::fromUtf8(entry));
    }
    ASSERT_TRUE(m_signals->waitForCount(int(expected.size()), 6000));
    EXPECT_EQ(m_signals->entries(), expected);
    // The remain-specific warning must appear once for the remain row and never for the others.
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Remain request timed out; aborting active request")),
              c.path == QLatin1String(kRemain) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, TimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}
