// What a user reads when a host cannot be reached or refuses a request: the
// ways a host request fails (a closed loopback port, a listener that never
// answers, a TLS channel the host or the client refuses, an HTTP error of
// the host), each turned into the Korean sentence that the launcher's
// dialogs show, the stream start's and the pairing's alike. The toolkit's
// own error texts, kept for the log, come from its Korean catalogue as the
// program loads it.

#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "core/nettestutil.h"
#include "managertestutil.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

// The fake host's uuid (tests/fakes/gamestream_host).
const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
// A TLS failure, whole: the way back is the start button, which pairs again
// (a renting user cannot pair by hand).
const char kSecureChannel[] = "PC와 보안 연결을 맺지 못했습니다. 인증서가 맞지 않거나 페어링이 해제되었습니다. "
                              "시작하기를 누르면 PC와 다시 페어링합니다.";

bool hasHangul(const QString& text)
{
    static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}]"));
    return hangul.match(text).hasMatch();
}

// Two Latin words in a row ("Connection refused", "alert unknown"): a phrase
// of English. Names such as "PC" or "HTTP 503" stand alone.
bool hasEnglishPhrase(const QString& text)
{
    static const QRegularExpression phrase(QStringLiteral("[A-Za-z]{2,}[\\s,.:;'()/-]+[A-Za-z]{2,}"));
    return phrase.match(text).hasMatch();
}

void expectKoreanOnly(const QString& message, const char* what)
{
    EXPECT_TRUE(hasHangul(message)) << what << ": " << message.toStdString();
    EXPECT_FALSE(hasEnglishPhrase(message)) << what << ": " << message.toStdString();
}

// The failed request's sentence for users and the technical text; nullopt,
// with a test failure, when the request did not fail as one of the two
// host exceptions.
struct Failure {
    QString userMessage;
    QString technical;
};

std::optional<Failure> failureOf(const std::function<void()>& request)
{
    try {
        request();
        ADD_FAILURE() << "the request succeeded";
    }
    catch (const HostRequestException& e) {
        return Failure {e.userMessage(), e.messageWithCode()};
    }
    catch (...) {
        ADD_FAILURE() << "another exception";
    }
    return std::nullopt;
}

class HostFailuresTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_catalogue = new QTranslator();
        s_loaded = StreamingPreferences::loadToolkitCatalogue(*s_catalogue, QStringLiteral("ko"));
        QCoreApplication::installTranslator(s_catalogue);
    }
    static void TearDownTestSuite()
    {
        QCoreApplication::removeTranslator(s_catalogue);
        delete s_catalogue;
        s_catalogue = nullptr;
    }

    // A failure of each test, not a skip of the suite.
    void SetUp() override
    {
        ASSERT_TRUE(s_loaded) << "qtbase_ko.qm is not installed (package qt6-translations-l10n)";
    }

    static QTranslator* s_catalogue;
    static bool s_loaded;
};

QTranslator* HostFailuresTest::s_catalogue = nullptr;
bool HostFailuresTest::s_loaded = false;

// A port that accepts connections (the kernel completes them) and never
// says a word.
class SilentListener {
public:
    SilentListener() { EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost)); }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

}

// One request per way of failing, as the stream start (serverinfo, app list)
// and the reconnect make them: the sentence names the cause in Korean, with
// no English phrase of the toolkit or the host in it; the technical text,
// for the log, keeps the code.
TEST_F(HostFailuresTest, EachRequestFailureReadsAsAKoreanSentence)
{
    struct Case {
        const char* name;
        std::function<std::optional<Failure>()> run;
        const char* sentence; // how the user's message starts
    };
    const Case cases[] = {
        {"refused: a closed loopback port",
         [] {
             const uint16_t closed = deadPort("127.0.0.1");
             EXPECT_NE(closed, 0);
             NvHTTP http(NvEndpoint(QStringLiteral("127.0.0.1"), closed), 0, QSslCertificate());
             return failureOf([&] { http.queryServerInfo(RequestLogging::Silent); });
         },
         "PC에 연결할 수 없습니다."},
        {"time-out: a listener that never answers",
         [] {
             SilentListener silent;
             NvHTTP http(NvEndpoint(QStringLiteral("127.0.0.1"), silent.port()), 0, QSslCertificate());
             return failureOf([&] {
                 delete http.sendHostRequest(http.httpBaseUrl(), QStringLiteral("serverinfo"), QString(), 300,
                                             RequestLogging::Silent);
             });
         },
         "PC가 응답하지 않습니다."},
        {"TLS: the host does not know this client (unknown CA alert)",
         [] {
             FakeHost fake;
             NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
             return failureOf([&] { http.queryAppList(); });
         },
         kSecureChannel},
        {"TLS: the host shows a certificate the client does not trust",
         [] {
             FakeHost fake({QStringLiteral("--fault"), QStringLiteral("tls-cert:other")}, true);
             NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
             return failureOf([&] { http.queryAppList(); });
         },
         kSecureChannel},
        {"HTTP: the host answers 503",
         [] {
             FakeHost fake({QStringLiteral("--fault"), QStringLiteral("http-status:serverinfo=503")});
             NvHTTP http(fake.endpoint(), 0, QSslCertificate());
             return failureOf([&] { http.queryServerInfo(RequestLogging::Silent); });
         },
         "PC가 요청을 처리하지 못했습니다(HTTP 503)."},
        {"HTTP: the host answers 404",
         [] {
             FakeHost fake({QStringLiteral("--fault"), QStringLiteral("http-status:applist=404")}, true);
             NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
             return failureOf([&] { http.queryAppList(); });
         },
         "PC가 요청을 처리하지 못했습니다(HTTP 404)."},
        {"the host's own error status in its reply",
         [] {
             FakeHost fake({QStringLiteral("--fault"), QStringLiteral("status:applist=503:Host is busy")}, true);
             NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
             return failureOf([&] { http.queryAppList(); });
         },
         "PC가 요청을 처리하지 못했습니다(오류 503)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Failure> failure = c.run();
        ASSERT_TRUE(failure.has_value());
        EXPECT_TRUE(failure->userMessage.startsWith(QString::fromUtf8(c.sentence)))
            << failure->userMessage.toStdString();
        expectKoreanOnly(failure->userMessage, c.name);
        EXPECT_TRUE(failure->technical.contains(QStringLiteral("(Error "))) << failure->technical.toStdString();
    }
}

// A name the resolver does not know (a lookup of our own would leave the
// loopback) reads as a name or address that names no PC.
TEST_F(HostFailuresTest, AnUnknownNameReadsAsSuch)
{
    const QtNetworkReplyException unknown(QNetworkReply::HostNotFoundError, QStringLiteral("Host not found"));
    EXPECT_EQ(unknown.userMessage(),
              QStringLiteral("PC의 이름이나 주소를 찾지 못했습니다. 입력한 이름이나 주소를 확인해주세요."));
}

// The toolkit's own text of a refused connection, which the log keeps, comes
// from its Korean catalogue.
TEST_F(HostFailuresTest, TheToolkitsOwnTextIsTranslated)
{
    const uint16_t closed = deadPort("127.0.0.1");
    ASSERT_NE(closed, 0);
    NvHTTP http(NvEndpoint(QStringLiteral("127.0.0.1"), closed), 0, QSslCertificate());
    try {
        http.queryServerInfo(RequestLogging::Silent);
        ADD_FAILURE() << "the request succeeded";
    }
    catch (const QtNetworkReplyException& e) {
        EXPECT_EQ(e.getError(), int(QNetworkReply::ConnectionRefusedError));
        EXPECT_TRUE(hasHangul(e.getErrorText())) << e.getErrorText().toStdString();
    }
}

// A pairing that fails on the way is reported (the launcher's "페어링에
// 실패했습니다." dialog shows the text) as a Korean sentence.
TEST_F(HostFailuresTest, PairingFailuresReadAsKoreanSentences)
{
    struct Case {
        const char* name;
        QStringList fakeOptions;
        bool hostGoesAway;
        const char* sentence;
    };
    const QString pin = QStringLiteral("4831");
    const Case cases[] = {
        {"refused: the host went away", {QStringLiteral("--pin"), pin}, true, "PC에 연결할 수 없습니다."},
        {"TLS: the last stage shows another certificate",
         {QStringLiteral("--pin"), pin, QStringLiteral("--fault"), QStringLiteral("tls-cert:other")}, false,
         kSecureChannel},
        {"HTTP: the host answers 500",
         {QStringLiteral("--pin"), pin, QStringLiteral("--fault"), QStringLiteral("http-status:pair=500")}, false,
         "PC가 요청을 처리하지 못했습니다(HTTP 500)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_unique<FakeHost>(c.fakeOptions);
        ComputerManager manager(nullptr);
        const NvComputerPtr computer = addHost(manager, *fake);
        ASSERT_TRUE(computer);
        if (c.hostGoesAway) {
            fake.reset();
        }
        QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
        manager.startPairingTask(computer, pin, 0);
        ASSERT_TRUE(completed.wait(kSignalWaitMs));
        const QString message = completed.first().at(1).toString();
        EXPECT_TRUE(message.startsWith(QString::fromUtf8(c.sentence))) << message.toStdString();
        expectKoreanOnly(message, c.name);
        PinnedCertificates::forget(kFakeUuid);
    }
}
