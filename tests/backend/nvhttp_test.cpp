// The host HTTP client against the fake host on loopback: every request with
// its arguments as the host received them, certificate pinning, the service
// token, and the ways a request fails.

#include "backend/clientidentity.h"
#include "backend/nvhttp.h"
#include "backend/requestcancel.h"
#include "fakehost.h"
#include "logcapture.h"
#include "core/nettestutil.h"
#include "service/networkmanager.h"
#include "shell/logsink.h"
#include "testcerts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

// A distinctive text, so log.contains(kToken) can only match if the token itself was logged.
const QString kToken = QStringLiteral("service-token-7f3a9c");

// Reads one decoded argument from a recorded request; a missing argument gives an empty string.
QString queryValue(const QJsonObject& entry, const QString& name)
{
    return entry.value(QStringLiteral("query")).toObject().value(name).toString();
}

QString scheme(const QJsonObject& entry)
{
    return entry.value(QStringLiteral("scheme")).toString();
}

// The raw query keeps the arguments in the order sent, which the exact comparisons in the first
// test rely on.
QString rawQuery(const QJsonObject& entry)
{
    return entry.value(QStringLiteral("raw_query")).toString();
}

// The arguments after the fixed "uniqueid=...&uuid=...&" part.
QString arguments(const QJsonObject& entry)
{
    // Anchored at the start: a fixed client id, a 32-digit lowercase hex uuid and an optional &. A
    // request with no other arguments therefore leaves an empty string, and a query without the
    // prefix fails the check and comes back unchanged.
    static const QRegularExpression fixed(QStringLiteral("^uniqueid=745642566WKEXME&uuid=[0-9a-f]{32}&?"));
    QString query = rawQuery(entry);
    EXPECT_TRUE(fixed.match(query).hasMatch()) << query.toStdString();
    return query.remove(fixed);
}

// fake.requests() also holds entries without a command, such as the abandonment counted in the
// cancel test. Only entries with a command are requests the host handled.
QList<QJsonObject> handled(const FakeHost& fake)
{
    QList<QJsonObject> out;
    for (const QJsonObject& entry : fake.requests()) {
        if (entry.contains(QStringLiteral("command"))) {
            out.append(entry);
        }
    }
    return out;
}

class TokenScope {
public:
    // s_jwt is process-wide, so clearing it in the destructor keeps the token out of later tests,
    // even when an assertion returns early.
    explicit TokenScope(const QString& token) { NetworkManager::s_jwt.set(token); }
    ~TokenScope() { NetworkManager::s_jwt.set(QString()); }
};

// Returns a copy of the expected exception. Another exception type records a failure and gives
// nullopt, as does a request that throws nothing, and the callers' ASSERT_TRUE(has_value) then
// reports it.
template <typename Exception>
std::optional<Exception> thrown(const std::function<void()>& request)
{
    try {
        request();
    }
    catch (const Exception& e) {
        return e;
    }
    catch (...) {
        ADD_FAILURE() << "another exception";
    }
    return std::nullopt;
}

STREAM_SETTINGS launchConfig()
{
    // Value-initialised, so every field a test does not set is zero.
    STREAM_SETTINGS config{};
    // Above the 1920x1080 the launch request carries, so the first test can see the size lowered
    // and written back.
    config.width = 3840;
    config.height = 2160;
    config.fps = 120;
    // The key is sent verbatim as rikey, which lets the first test compare it and the redaction
    // test search for it.
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("fffffffe000000000000000000000000");
    memcpy(config.inputAesKey, key.constData(), sizeof(config.inputAesKey));
    memcpy(config.inputAesIv, iv.constData(), sizeof(config.inputAesIv));
    config.videoFormatMask = 0x0001;
    config.audioLayout = 0x3F06CA;
    return config;
}

}

TEST(NvHttpTest, EveryRequestWithItsArgumentsAsTheHostSawThem)
{
    // Every HTTPS-served test passes true here; without it, as in
    // UnpairedClientCertificateIsRefusedByTheHost, the fake refuses the client certificate.
    FakeHost fake({QStringLiteral("--running-game"), QStringLiteral("0")}, true);
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());

    // With a pinned certificate and a known HTTPS port this goes over HTTPS only (see
    // ServerInfoRoutes), so every entry below is checked for https.
    const QString serverInfo = http.queryServerInfo(RequestLogging::Verbose);
    EXPECT_EQ(NvHTTP::xmlElementText(serverInfo, QStringLiteral("PairStatus")), QStringLiteral("1"));

    const QList<NvApp> apps = http.queryAppList();
    ASSERT_EQ(apps.size(), 2);
    EXPECT_EQ(apps[0].name, QStringLiteral("Desktop"));
    EXPECT_EQ(apps[1].id, 1093255277);
    EXPECT_TRUE(apps[1].isHdrSupported && apps[1].isAppCollectorGame);

    const QImage art = http.downloadAppAsset(881448767);
    ASSERT_EQ(art.size(), QSize(2, 3));
    EXPECT_EQ(art.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(art.pixelColor(1, 2), QColor(128, 128, 128));

    STREAM_SETTINGS config = launchConfig();
    // This mask makes the launch carry hdrMode and the clientHdrCap arguments; the resume below
    // sets 0x0001 again and carries none.
    config.videoFormatMask = 0x0200; // a 10-bit format
    QString sessionUrl;
    // As the two calls show, the fifth argument becomes sops, the sixth localAudioPlayMode, the
    // seventh both remoteControllersBitmap and gcmap, and the eighth gcpersist.
    http.launchOrResumeApp(QStringLiteral("launch"), false, 881448767, config, true, false, 3, true, sessionUrl);
    EXPECT_EQ(sessionUrl, QStringLiteral("rtsp://127.0.0.1:48010"));
    // The launch request already carries 1920x1080, so the lowered size is chosen before sending
    // and then written back into config.
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);

    config.audioLayout = 0x302CA;
    config.videoFormatMask = 0x0001;
    // With the second argument true, the mode's rate is sent as 0 (1920x1080x0) although
    // config.fps is still 120.
    http.launchOrResumeApp(QStringLiteral("resume"), true, 881448767, config, false, true, 0, false, sessionUrl);

    // cancelRunningApp sends cancel and then serverinfo, which is why serverinfo appears twice in
    // the list below.
    http.cancelRunningApp();
    const QJsonObject sshInfo = QJsonDocument::fromJson(http.getSshInfo().toUtf8()).object();
    EXPECT_EQ(sshInfo.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    EXPECT_EQ(sshInfo.value(QStringLiteral("username")).toString(), QStringLiteral("kivo"));
    const QJsonObject devices = QJsonDocument::fromJson(http.getUsbIpDeviceList().toUtf8()).object();
    EXPECT_TRUE(devices.value(QStringLiteral("devices")).isArray());

    const QList<QJsonObject> log = handled(fake);
    QStringList commands;
    for (const QJsonObject& entry : log) {
        commands.append(entry.value(QStringLiteral("command")).toString());
        EXPECT_EQ(scheme(entry), QStringLiteral("https"));
        EXPECT_FALSE(entry.value(QStringLiteral("client_cert_sha256")).toString().isEmpty());
    }
    // QStringList equality is element by element, so the order of requests is checked too.
    EXPECT_EQ(commands, (QStringList {"serverinfo", "applist", "appasset", "launch", "resume", "cancel", "serverinfo",
                                      "ssh/info", "usbip/devlist"}));
    ASSERT_EQ(log.size(), 9);

    // Each request carries the same client id and a fresh uuid.
    QSet<QString> uuids;
    for (const QJsonObject& entry : log) {
        EXPECT_EQ(queryValue(entry, QStringLiteral("uniqueid")), QStringLiteral("745642566WKEXME"));
        uuids.insert(queryValue(entry, QStringLiteral("uuid")));
    }
    // A set drops repeats, so a reused uuid makes it smaller than the request count.
    EXPECT_EQ(uuids.size(), log.size());

    // Indices follow the command list above; log[0] is the first serverinfo, with nothing after
    // the fixed prefix.
    EXPECT_EQ(arguments(log[0]), QString());
    EXPECT_EQ(arguments(log[2]), QStringLiteral("appid=881448767&AssetType=2&AssetIdx=0"));
    // The mode already has the lowered size and config's rate of 120; the HDR arguments are
    // present only because the mask was 0x0200.
    EXPECT_EQ(arguments(log[3]),
              QStringLiteral("appid=881448767&mode=1920x1080x120&additionalStates=1&sops=1"
                             "&rikey=00112233445566778899aabbccddeeff&rikeyid=-2"
                             "&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                             "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                             "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0"
                             "&localAudioPlayMode=0&surroundAudioInfo=4128774&remoteControllersBitmap=3&gcmap=3"
                             "&gcpersist=1&corever=1"));
    EXPECT_EQ(arguments(log[4]),
              QStringLiteral("appid=881448767&mode=1920x1080x0&additionalStates=1&sops=0"
                             "&rikey=00112233445566778899aabbccddeeff&rikeyid=-2"
                             "&localAudioPlayMode=1&surroundAudioInfo=196610&remoteControllersBitmap=0&gcmap=0"
                             "&gcpersist=0&corever=1"));
    // applist, cancel, the second serverinfo, ssh/info and usbip/devlist carry no arguments of
    // their own.
    for (int i : {1, 5, 6, 7, 8}) {
        EXPECT_EQ(arguments(log[i]), QString()) << i;
    }
}

TEST(NvHttpTest, LaunchModeAndHdrText)
{
    // With nvidia set, a rate of 90 or 120 is sent as 0 but 60 is kept; without it the rate is
    // sent as set. hdrMode appears for masks 0x8000 and 0x0A00, not for 0x0001 or 0x0100.
    const struct {
        bool nvidia;
        int fps;
        int formats;
        const char* mode;
        bool hdr;
    } cases[] = {
        {true, 120, 0x0001, "1920x1080x0", false},
        {true, 60, 0x0100, "1920x1080x60", false},
        {false, 120, 0x0001, "1920x1080x120", false},
        {false, 60, 0x8000, "1920x1080x60", true},
        {true, 90, 0x0A00, "1920x1080x0", true},
    };
    FakeHost fake({}, true);
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
    for (const auto& c : cases) {
        STREAM_SETTINGS config = launchConfig();
        config.fps = c.fps;
        config.videoFormatMask = c.formats;
        QString url;
        http.launchOrResumeApp(QStringLiteral("launch"), c.nvidia, 1, config, false, false, 0, false, url);
        // requests("launch") keeps every launch this fake received, so last() is the one just
        // sent.
        const QJsonObject entry = fake.requests(QStringLiteral("launch")).last();
        EXPECT_EQ(queryValue(entry, QStringLiteral("mode")), QLatin1String(c.mode));
        EXPECT_EQ(entry.value(QStringLiteral("query")).toObject().contains(QStringLiteral("hdrMode")), c.hdr);
    }
}

TEST(NvHttpTest, LaunchKeysAreRedactedInTheLog)
{
    FakeHost fake({}, true);
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
    backendtest::LogCapture log;
    STREAM_SETTINGS config = launchConfig();
    QString url;
    http.launchOrResumeApp(QStringLiteral("launch"), false, 1, config, false, false, 0, false, url);
    // At least one line must mention /launch, so the check cannot pass by finding nothing to
    // redact.
    int launchLines = 0;
    for (const QString& line : log.lines()) {
        if (line.contains(QStringLiteral("/launch"))) {
            launchLines++;
            // The check is on the line after redactLogLine, so it covers the redaction applied on
            // output, not the text as logged.
            const QString redacted = redactLogLine(line);
            EXPECT_FALSE(redacted.contains(QStringLiteral("00112233445566778899aabbccddeeff")));
            EXPECT_FALSE(redacted.contains(QStringLiteral("rikeyid=-2")));
        }
    }
    EXPECT_GE(launchLines, 1);
}

TEST(NvHttpTest, ServerInfoRoutes)
{
    struct Case {
        const char* what;
        bool pinned;
        bool portKnown;
        QStringList schemes;
    };
    // Pinned with port 0, the client first asks serverinfo over HTTP to learn the HTTPS port, then
    // repeats it over HTTPS. In every case httpsPort() ends as the fake's port.
    const Case cases[] = {
        {"no pinned certificate: HTTP only", false, true, {"http"}},
        {"no pinned certificate, no port: HTTP only", false, false, {"http"}},
        {"pinned, port unknown: HTTP learns the port, then HTTPS", true, false, {"http", "https"}},
        {"pinned with a port: HTTPS only", true, true, {"https"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake per case, so handled() sees only this case's requests.
        FakeHost fake({}, true);
        NvHTTP http(fake.endpoint(), c.portKnown ? fake.httpsPort() : 0,
                    c.pinned ? fake.certificate() : QSslCertificate());
        const QString info = http.queryServerInfo(RequestLogging::Verbose);
        EXPECT_EQ(NvHTTP::xmlElementText(info, QStringLiteral("uniqueid")), QStringLiteral("0123456789ABCDEF"));
        QStringList schemes;
        for (const QJsonObject& entry : handled(fake)) {
            schemes.append(scheme(entry));
        }
        EXPECT_EQ(schemes, c.schemes);
        EXPECT_EQ(http.httpsPort(), fake.httpsPort());
    }
}

TEST(NvHttpTest, OnlyThePinnedCertificateIsAcceptedAndNothingFallsBackToHttp)
{
    struct Case {
        const char* what;
        QStringList fakeOptions;
        std::function<QSslCertificate(const FakeHost&)> pin;
    };
    // Each case makes the presented certificate differ from the pinned one; being issued by the
    // pinned certificate is still not enough.
    const Case cases[] = {
        {"the host presents an unrelated certificate", {"--fault", "tls-cert:other"},
         [](const FakeHost& f) { return f.certificate(); }},
        {"the host presents a certificate issued by the pinned one", {"--fault", "tls-cert:leaf"},
         [](const FakeHost& f) { return f.certificate(); }},
        {"another certificate is pinned", {}, [](const FakeHost&) { return hostCertA(); }},
    };
    // A token is set so that any request reaching the host would carry it; the empty handled()
    // list below shows that none did.
    const TokenScope token(kToken);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fake(c.fakeOptions, true);
        NvHTTP http(fake.endpoint(), fake.httpsPort(), c.pin(fake));
        backendtest::LogCapture log;
        const std::vector<std::function<void()>> requests = {
            [&] { http.queryServerInfo(RequestLogging::Verbose); },
            [&] { http.queryAppList(); },
            [&] { http.cancelRunningApp(); },
        };
        for (const auto& request : requests) {
            // Each of the three request kinds is refused with 401 and the mismatch text, produced
            // by the client since nothing reached the host.
            const auto error = thrown<GfeHttpResponseException>(request);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->getStatusCode(), 401);
            EXPECT_EQ(error->getStatusMessage(), QStringLiteral("Server certificate mismatch"));
        }
        // No request reached the host, over TLS or plain HTTP.
        EXPECT_TRUE(handled(fake).isEmpty());
        // A mismatch is not logged as a Request failed warning.
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Request failed:")), 0);
    }
}

TEST(NvHttpTest, HostRefusalOverHttpsIsNotRetriedOverHttp)
{
    // serverinfo answers with XML status 401; the client reports it and stops, so one HTTPS entry
    // is all the fake records.
    FakeHost fake({QStringLiteral("--fault"), QStringLiteral("status:serverinfo=401:Not yours")}, true);
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
    const auto error = thrown<GfeHttpResponseException>([&] { http.queryServerInfo(RequestLogging::Verbose); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getStatusCode(), 401);
    EXPECT_EQ(error->getStatusMessage(), QStringLiteral("Not yours"));
    const QList<QJsonObject> log = handled(fake);
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(scheme(log[0]), QStringLiteral("https"));
}

TEST(NvHttpTest, HttpsRequiresNoPinOnlyToFail)
{
    FakeHost fake({}, true);
    // No pin but a known HTTPS port: applist needs HTTPS, and without a pin it is refused with 401
    // before the host handles anything.
    NvHTTP http(fake.endpoint(), fake.httpsPort(), QSslCertificate());
    const auto error = thrown<GfeHttpResponseException>([&] { http.queryAppList(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getStatusCode(), 401);
    EXPECT_TRUE(handled(fake).isEmpty());
}

TEST(NvHttpTest, UnpairedClientCertificateIsRefusedByTheHost)
{
    // Built without true, this fake refuses the client certificate in the TLS handshake and
    // records a tls-refused event.
    FakeHost fake;
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
    // The host's TLS alert ends the request; it is not a certificate mismatch
    // of ours.
    const auto error = thrown<QtNetworkReplyException>([&] { http.queryAppList(); });
    ASSERT_TRUE(error.has_value());
    // The text comes from the TLS layer and names an alert; this is a QtNetworkReplyException, not
    // the 401 mismatch of the pinning tests.
    EXPECT_TRUE(error->getErrorText().contains(QStringLiteral("alert"))) << error->getErrorText().toStdString();
    EXPECT_TRUE(fake.waitForEvent(QStringLiteral("tls-refused")));
    EXPECT_TRUE(handled(fake).isEmpty());
}

TEST(NvHttpTest, ServiceTokenGoesOnlyToPinnedHostsOverHttps)
{
    const TokenScope token(kToken);
    FakeHost fake({}, true);
    backendtest::LogCapture log;
    {
        // Unpinned: serverinfo over HTTP only, one entry. Learning: serverinfo over HTTP, then
        // over HTTPS, then applist over HTTPS, three entries. That makes four in all, with the
        // token only on the HTTPS ones.
        NvHTTP unpinned(fake.endpoint(), fake.httpsPort(), QSslCertificate());
        unpinned.queryServerInfo(RequestLogging::Verbose);
        NvHTTP learning(fake.endpoint(), 0, fake.certificate());
        learning.queryServerInfo(RequestLogging::Verbose);
        learning.queryAppList();
    }
    const QList<QJsonObject> entries = handled(fake);
    ASSERT_EQ(entries.size(), 4);
    for (const QJsonObject& entry : entries) {
        const QJsonValue authorization = entry.value(QStringLiteral("authorization"));
        if (scheme(entry) == QStringLiteral("https")) {
            EXPECT_EQ(authorization.toString(), QStringLiteral("Bearer ") + kToken);
        }
        else {
            EXPECT_TRUE(authorization.isNull()) << authorization.toString().toStdString();
        }
    }
    // Neither the token nor the no-token notice may appear while a token is set.
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_FALSE(log.contains(QStringLiteral("JWT Doesnot Exist:")));
}

TEST(NvHttpTest, WithoutATokenNoHeaderIsSentAndEachRequestSaysSo)
{
    FakeHost fake({}, true);
    backendtest::LogCapture log;
    NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
    // Even at Silent the no-token notice is logged: two requests give two info lines.
    http.queryServerInfo(RequestLogging::Silent);
    http.queryAppList();
    for (const QJsonObject& entry : handled(fake)) {
        EXPECT_TRUE(entry.value(QStringLiteral("authorization")).isNull());
    }
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("JWT Doesnot Exist:")), 2);
}

TEST(NvHttpTest, FailuresBecomeTheirExceptions)
{
    // The XML status of a reply.
    {
        // An XML status of 503 becomes a GfeHttpResponseException whose messageWithCode is the
        // status message followed by (Error 503).
        FakeHost fake({"--fault", "status:applist=503:Host is busy"}, true);
        NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
        const auto error = thrown<GfeHttpResponseException>([&] { http.queryAppList(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->getStatusCode(), 503);
        EXPECT_EQ(error->messageWithCode(), QStringLiteral("Host is busy (Error 503)"));
    }
    // An HTTP error status fails the request itself.
    {
        // Port 0 and no pin keep this on plain HTTP, where an HTTP 503 fails at the network layer
        // with ServiceUnavailableError instead.
        FakeHost fake({"--fault", "http-status:serverinfo=503"});
        NvHTTP http(fake.endpoint(), 0, QSslCertificate());
        const auto error =
            thrown<QtNetworkReplyException>([&] { http.queryServerInfo(RequestLogging::Errors); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->getError(), int(QNetworkReply::ServiceUnavailableError));
    }
    // A host that accepts the quit but keeps the app running.
    {
        // The host accepts the cancel but keeps app 42 running. The client reports status 599 with
        // an empty message, so messageWithCode begins with a space.
        FakeHost fake({"--running-game", "42", "--fault", "cancel-keeps-running"}, true);
        NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
        const auto error = thrown<GfeHttpResponseException>([&] { http.cancelRunningApp(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->getStatusCode(), 599);
        EXPECT_EQ(error->messageWithCode(), QStringLiteral(" (Error 599)"));
    }
    // Nobody listening.
    {
        const uint16_t refusing = deadPort("127.0.0.1");
        // A port of 0 would not exercise a refused connection, so the test stops there.
        ASSERT_NE(refusing, 0);
        NvHTTP http(NvEndpoint(QStringLiteral("127.0.0.1"), refusing), 0, QSslCertificate());
        const auto error =
            thrown<QtNetworkReplyException>([&] { http.queryServerInfo(RequestLogging::Silent); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->getError(), int(QNetworkReply::ConnectionRefusedError));
    }
}

TEST(NvHttpTest, RepliesOverTheirCapFailTheRequest)
{
    // The host sends no Content-Length: the client counts what comes in.
    struct Case {
        const char* name;
        const char* command;
        qint64 length;
        bool accepted;
    };
    // The caps are read from NvHTTP, so the cases follow them if they change.
    const qint64 xmlCap = NvHTTP::kMaxXmlReplyBytes;
    const qint64 assetCap = NvHTTP::kMaxAssetReplyBytes;
    const std::vector<Case> cases = {
        {"serverinfo of exactly the cap", "serverinfo", xmlCap, true},
        {"serverinfo one byte over", "serverinfo", xmlCap + 1, false},
        {"applist one byte over", "applist", xmlCap + 1, false},
        {"box art of exactly its cap", "appasset", assetCap, true},
        {"box art one byte over", "appasset", assetCap + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake sends a body of c.length bytes for that command with no Content-Length, so only
        // the client's running count can reject it.
        FakeHost fake({QStringLiteral("--fault"), QStringLiteral("long:%1=%2").arg(c.command).arg(c.length)}, true);
        NvHTTP http(fake.endpoint(), fake.httpsPort(), fake.certificate());
        const QString command = QString::fromLatin1(c.command);
        // -1 marks that the request never returned; a rejected reply must leave it there.
        qint64 received = -1;
        const auto error = thrown<QtNetworkReplyException>([&] {
            if (command == QLatin1String("serverinfo")) {
                received = http.queryServerInfo(RequestLogging::Errors).toUtf8().size();
            } else if (command == QLatin1String("applist")) {
                received = http.queryAppList().size();
            } else {
                const QImage image = http.downloadAppAsset(1);
                // Box art is only checked for decoding: 1 for an image, 0 for none.
                received = image.isNull() ? 0 : 1;
            }
        });
        if (c.accepted) {
            EXPECT_FALSE(error.has_value()) << error->getErrorText().toStdString();
            // For serverinfo the returned text must be the whole body, c.length bytes, so nothing
            // was cut at the cap.
            EXPECT_EQ(received, command == QLatin1String("serverinfo") ? c.length : 1);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->getError(), int(QNetworkReply::UnknownContentError));
            const qint64 cap = command == QLatin1String("appasset") ? assetCap : xmlCap;
            // The text names the cap of the request's kind: the asset cap for appasset, the XML
            // cap otherwise.
            EXPECT_EQ(error->getErrorText(), QStringLiteral("Reply exceeds %1 bytes").arg(cap));
            EXPECT_EQ(received, -1);
        }
    }
}

TEST(NvHttpTest, UnansweredRequestTimesOut)
{
    // The fake never answers serverinfo; port 0 and no pin keep the request on plain HTTP.
    FakeHost fake({QStringLiteral("--fault"), QStringLiteral("stall:serverinfo")});
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    backendtest::LogCapture log;
    const auto error = thrown<QtNetworkReplyException>([&] { http.queryServerInfo(RequestLogging::Errors, true); });
    ASSERT_TRUE(error.has_value());
    // A timeout is reported with code 4, and messageWithCode appends it to Request timed out.
    EXPECT_EQ(error->getError(), 4);
    EXPECT_EQ(error->messageWithCode(), QStringLiteral("Request timed out (Error 4)"));
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Aborting timed out request for")), 1);

    // The same at level Silent logs nothing.
    backendtest::LogCapture quiet;
    const auto silent = thrown<QtNetworkReplyException>([&] {
        // A timeout of 300 here keeps the second wait short.
        http.sendHostRequest(http.httpBaseUrl(), QStringLiteral("serverinfo"), QString(), 300,
                             RequestLogging::Silent);
    });
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->getError(), 4);
    // An empty text matches every warning, so this checks that no warning at all was logged.
    EXPECT_EQ(quiet.count(QtWarningMsg, QString()), 0);
}

// A cancel raised on another thread aborts the request that waits (the host
// sees its client leave and serves nothing) and refuses every later request
// before it is sent; neither is logged as a failure.
TEST(NvHttpTest, CancelAbortsTheWaitingRequestAndRefusesTheNext)
{
    // The fake holds serverinfo for 20000 ms, longer than the 10000 ms bound below, so only the
    // cancel can end the request in time.
    FakeHost fake({QStringLiteral("--fault"), QStringLiteral("hold:serverinfo=20000")});
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    const auto cancel = std::make_shared<RequestCancel>();
    http.setCancel(cancel);
    // Polls every 20 ms until the fake has recorded serverinfo, so the cancel lands while the
    // request waits. After 10 s it cancels anyway, and the elapsed check then fails.
    std::thread canceller([cancel, &fake] {
        const QDeadlineTimer deadline(10000);
        while (fake.requests(QStringLiteral("serverinfo")).isEmpty() && !deadline.hasExpired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cancel->cancel();
    });
    backendtest::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    const auto waiting = thrown<QtNetworkReplyException>([&] {
        // A timeout of 30000, above the hold, so a timeout cannot be what ends this request.
        http.sendHostRequest(http.httpBaseUrl(), QStringLiteral("serverinfo"), QString(), 30000,
                             RequestLogging::Verbose);
    });
    // Joined before the asserts so that the thread never outlives the test.
    canceller.join();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->getError(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(waiting->getErrorText(), QStringLiteral("Request cancelled"));
    // Far below the host's 20 s hold.
    EXPECT_LT(clock.elapsed(), 10000);
    // The fake records abandoned when the client closes the waiting connection.
    EXPECT_TRUE(fake.waitForEvent(QStringLiteral("abandoned"), 10000));

    // The cancel stays set: the next request fails with the same text without reaching the host,
    // so the fake holds only serverinfo and its abandonment.
    const auto next = thrown<QtNetworkReplyException>([&] { http.queryAppList(); });
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->getErrorText(), QStringLiteral("Request cancelled"));
    EXPECT_EQ(fake.requests().size(), 2) << "serverinfo and its abandonment only";
    // A zero wait returns at once and is true because the cancel already happened.
    EXPECT_TRUE(cancel->waitUntilCancelled(0));
    EXPECT_EQ(log.count(QtWarningMsg, QString()), 0);
}

TEST(NvHttpTest, ShutdownEndsARequestAtOnce)
{
    FakeHost fake({QStringLiteral("--fault"), QStringLiteral("stall:serverinfo")});
    NvHTTP http(fake.endpoint(), 0, QSslCertificate());
    // After 200 ms, aboutToQuit is raised on the application by name; the timer can only fire
    // while sendHostRequest waits with the event loop running.
    QTimer::singleShot(200, QCoreApplication::instance(),
                       [] { QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"); });
    backendtest::LogCapture log;
    const auto error = thrown<QtNetworkReplyException>([&] {
        http.sendHostRequest(http.httpBaseUrl(), QStringLiteral("serverinfo"), QString(), 30000,
                             RequestLogging::Verbose);
    });
    ASSERT_TRUE(error.has_value());
    // Shutdown gives code 5 with its own text, distinct from the timeout's 4 and from a cancel,
    // and it is not warned about.
    EXPECT_EQ(error->getError(), 5);
    EXPECT_EQ(error->getErrorText(), QStringLiteral("Application is shutting down"));
    EXPECT_EQ(log.count(QtWarningMsg, QString()), 0);
}
