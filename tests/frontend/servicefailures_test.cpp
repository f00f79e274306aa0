// What the launcher says when the rental service refuses, fails or does not
// answer a sign-in or a start: only a refusal blames the account or the lack
// of a computer; an unreachable service, a server error or a reply that is
// late say so, and a sign-in or assignment answer that is not a JSON object
// is one the launcher could not read.

#include "launcherflowstest.h"

#include "service/networkmanager.h"
#include "support/qt_printers.h"

#include <QJsonDocument>
#include <QSettings>

#include <ostream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kLoginFailed[] = "fail|로그인에 실패했습니다.|";
constexpr char kWrongAccount[] = "아이디 비밀번호를 확인해주세요.";
constexpr char kUnreachable[] = "서비스에 연결하지 못했습니다. 인터넷 연결을 확인한 후 다시 시도해주세요.";
constexpr char kTimedOut[] = "서비스가 응답하지 않습니다. 잠시 후 다시 시도해주세요.";
constexpr char kServerError[] = "서비스에 일시적인 오류가 발생했습니다. 잠시 후 다시 시도해주세요.";
constexpr char kUnreadable[] = "서비스의 응답을 확인하지 못했습니다. 잠시 후 다시 시도해주세요.";
constexpr char kStartFailed[] = "fail|컴퓨터 배정 요청에 실패했습니다.|";
constexpr int kShortTimeoutMs = 700;

// A loopback TCP port that is bound but never listens: every connection to
// it is refused, and no other test can take it while it is held.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~RefusingPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

struct SignInCase {
    const char* name;
    int status;          // 0: the service cannot be reached
    const char* body;
    int delayMs;         // beyond the short time limit: the reply comes too late
    const char* message; // the fail dialog's message
};

const SignInCase kSignInCases[] = {
    {"wrong_password", 401, R"({"result":false,"message":"wrong"})", 0, kWrongAccount},
    {"bad_request", 400, R"({"result":false})", 0, kWrongAccount},
    {"refused_without_result", 200, R"({"result":false,"message":"no such user"})", 0, kWrongAccount},
    {"server_error", 500, "Internal Server Error", 0, kServerError},
    {"bad_gateway", 502, "<html>bad gateway</html>", 0, kServerError},
    {"timeout", 200, R"({"result":{"token":"late","id":17}})", 3000, kTimedOut},
    {"unreachable", 0, "", 0, kUnreachable},
    // A 200 answer the launcher cannot read says nothing about the account.
    {"html", 200, "<html>busy</html>", 0, kUnreadable},
    {"array", 200, R"([{"result":{"token":"t","id":1}}])", 0, kUnreadable},
    {"empty", 200, "", 0, kUnreadable},
    {"truncated", 200, R"({"result":{"token":)", 0, kUnreadable},
};

void PrintTo(const SignInCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignInFailures : public LauncherFlows, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInFailures, TheMessageNamesTheCause)
{
    const SignInCase& c = GetParam();
    RefusingPort refusing;
    if (c.status == 0) {
        ASSERT_GT(refusing.port(), 0);
        QSettings().setValue(QLatin1String(NetworkManager::kBaseUrlKey),
                             QStringLiteral("http://127.0.0.1:%1").arg(refusing.port()));
        restartLauncher();
    } else {
        m_service.script(QStringLiteral("POST"), QStringLiteral("/api/auth/users/login"),
                         {FakeService::raw(c.status, QString::fromUtf8(c.body), c.delayMs)});
    }
    ServiceTimings timings;
    timings.requestTimeoutMs = kShortTimeoutMs;
    m_manager->setTimings(timings);

    act(QStringLiteral("login"), QStringLiteral("tester"), QStringLiteral("tester-password"));
    ASSERT_TRUE(waitFor([this] { return !m_probe->loginInProgress; }));
    EXPECT_FALSE(m_probe->loggedIn);
    EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(), std::string(kLoginFailed) + c.message);
}

INSTANTIATE_TEST_SUITE_P(LauncherFlows, SignInFailures, ::testing::ValuesIn(kSignInCases),
                         [](const ::testing::TestParamInfo<SignInCase>& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    int status;
    const char* body;
    int delayMs;
    const char* dialog; // "kind|title|message" of the one dialog shown
};

const StartCase kStartCases[] = {
    // The service's own refusal keeps its texts.
    {"no_computer", 404, "", 0, "fail|컴퓨터가 없습니다.|남은 컴퓨터가 없어 대기하셔야합니다 대기 인원 -명입니다."},
    {"refusal_with_message", 403, R"({"result":false,"message":"이용 시간이 없습니다."})", 0, "fail|이용 시간이 없습니다.|"},
    // A refused token without a word of the service: the sign-in has ended.
    {"token_refused", 401, "", 0, kSignInEndedDialog},
    {"server_error", 500, "Internal Server Error", 0, "server"},
    {"unavailable", 503, "", 0, "server"},
    {"timeout", 200, R"({"result":false,"data":{"count":1,"position":1}})", 3000, "timeout"},
    // A 200 answer the launcher cannot read.
    {"array", 200, "[1,2]", 0, "fail|컴퓨터 배정 응답을 확인하지 못했습니다.|로그아웃 후 다시 로그인하여 재시도해주세요."},
    {"html", 200, "<html>busy</html>", 0,
     "fail|컴퓨터 배정 응답을 확인하지 못했습니다.|로그아웃 후 다시 로그인하여 재시도해주세요."},
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartFailures : public LauncherFlows, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartFailures, TheMessageNamesTheCause)
{
    const StartCase& c = GetParam();
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
                     {FakeService::raw(c.status, QString::fromUtf8(c.body), c.delayMs)});
    signIn();
    ServiceTimings timings;
    timings.remainTimeoutMs = kShortTimeoutMs;
    m_manager->setTimings(timings);
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }, 10000));

    std::string expected = c.dialog;
    if (expected == "server") {
        expected = std::string(kStartFailed) + kServerError;
    } else if (expected == "timeout") {
        expected = std::string(kStartFailed) + kTimedOut;
    }
    EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(), expected);
    EXPECT_EQ(requests("GET", "/api/shops/computers/remain").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(LauncherFlows, StartFailures, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}
