// The update check and the two data fetchers against the HTTPS fake of
// tests/fakes/shell_services, and the update manifest's matching rules.

#include "backend/logcapture.h"
#include "shell/autoupdatechecker.h"
#include "shell/compatfetcher.h"
#include "shell/datapaths.h"
#include "shell/serviceendpoints.h"
#include "shell/fakeservices.h"
#include "shell/gamepadmappingstore.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <utime.h>

using backendtest::LogCapture;

namespace {

// The system the manifest cases are matched against. Its kernel version is what the
// kernel_version_at_least cases compare with.
const AutoUpdateChecker::SystemInfo kSystem {QStringLiteral("debian"), QStringLiteral("x86_64"),
                                             QStringLiteral("6.1.0-18-amd64")};

// Builds one manifest entry as JSON text with the fields platform, arch, version and browser_url
// in that order. The values are pasted in unescaped, so they must not contain quotes. `extra` goes
// in before the closing brace, so it has to start with a comma.
QByteArray entry(const char* platform, const char* arch, const char* version, const char* url,
                 const char* extra = "")
{
    return QByteArray(R"({"platform":")") + platform + R"(","arch":")" + arch + R"(","version":")" + version
           + R"(","browser_url":")" + url + "\"" + extra + "}";
}

// One findManifestMatch input: the body, whether a match is expected, the version that match must
// carry, and a log line that must appear. An empty `logged` skips the log check.
struct ManifestCase {
    const char* name;
    QByteArray body;
    bool matches;
    const char* version; // of the match
    const char* logged;  // a line that must have been logged, or ""
};

TEST(UpdateManifest, FirstFittingEntryWins)
{
    // The cases expect the first entry whose platform and arch equal kSystem's exactly, case
    // included, and whose string kernel requirement is met. Entries for other platforms or arches
    // are passed over without a log line. An empty array is reported the same way as a document
    // that is not an array.
    const ManifestCase cases[] = {
        {"first of two matching entries", "[" + entry("debian", "x86_64", "6.5.28", "https://a/1") + ","
                                              + entry("debian", "x86_64", "9.0", "https://a/2") + "]",
         true, "6.5.28", "Found update manifest match for current platform"},
        {"other platform and arch skipped silently",
         "[" + entry("windows", "x86_64", "7", "https://w") + "," + entry("debian", "arm64", "7", "https://arm") + ","
             + entry("debian", "x86_64", "6.6", "https://d") + "]",
         true, "6.6", ""},
        {"platform compared case-sensitively", "[" + entry("Debian", "x86_64", "7", "https://d") + "]", false, "",
         "No entry in update manifest found for current platform:"},
        {"kernel too old skips to the next entry",
         "[" + entry("debian", "x86_64", "8", "https://k", R"(,"kernel_version_at_least":"999.0")") + ","
             + entry("debian", "x86_64", "7", "https://n") + "]",
         true, "7", "Skipping manifest entry due to kernel version ( 6.1.0-18-amd64 < 999.0 )"},
        {"kernel requirement met",
         "[" + entry("debian", "x86_64", "8", "https://k", R"(,"kernel_version_at_least":"6.1")") + "]", true, "8",
         ""},
        {"non-string kernel requirement does not restrict",
         "[" + entry("debian", "x86_64", "8", "https://k", R"(,"kernel_version_at_least":999)") + "]", true, "8", ""},
        {"number as version",
         R"([{"platform":"debian","arch":"x86_64","version":7,"browser_url":"https://x"}])", false, "",
         "Update manifest entry has unexpected vital field type"},
        {"missing url", R"([{"platform":"debian","arch":"x86_64","version":"7"}])", false, "",
         "Update manifest entry missing vital field"},
        {"non-object entry", R"(["just text", 5])", false, "", "Update manifest contained unrecognized entry: just text"},
        {"empty array", "[]", false, "", "Update manifest doesn't contain an array"},
        {"object document", R"({"platform":"debian"})", false, "", "Update manifest doesn't contain an array"},
        {"malformed", "[{", false, "", "Update manifest malformed:"},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        AutoUpdateChecker::ManifestEntry match;
        // `match` is read only when a match is expected.
        EXPECT_EQ(AutoUpdateChecker::findManifestMatch(c.body, kSystem, &match), c.matches);
        if (c.matches) {
            EXPECT_EQ(match.version.toStdString(), c.version);
        }
        if (*c.logged != '\0') {
            // On failure the captured lines are printed, to show what was logged instead.
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.lines().join(u'\n').toStdString();
        }
    }
}

TEST(UpdateManifest, VersionsCompareNumberByNumber)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The cases expect number-by-number comparison in which a missing part counts as 0, so "6.5"
    // equals "6.5.0" and "" equals "0". Parts compare as numbers, so 6.10 is above 6.9, and a
    // "-beta" suffix ranks below the plain version.
    const Case cases[] = {
        {"6.5.27", "6.5.28", -1}, {"6.5.27", "6.5.27", 0}, {"6.5.27", "6.5", 1},      {"6.5.27", "7", -1},
        {"6.5", "6.5.0", 0},      {"6.5.27", "6.5.27-beta", 1}, {"6.10", "6.9", 1}, {"", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int order = AutoUpdateChecker::compareVersions(AutoUpdateChecker::parseVersion(QString::fromLatin1(c.a)),
                                                             AutoUpdateChecker::parseVersion(QString::fromLatin1(c.b)));
        // Only the sign of compareVersions' result matters; it is folded to -1, 0 or 1.
        EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order);
    }
}

// The HTTPS fake, trusted by every request of this process.
class Fetch : public testing::Test {
protected:
    void SetUp() override
    {
        // Fails the test at once if the fake never announced a port.
        ASSERT_TRUE(m_fake.started());
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Adding the fake's self-signed CA to the default configuration makes requests created
        // afterwards in this process accept its certificate.
        config.addCaCertificates(m_fake.caPath());
        QSslConfiguration::setDefaultConfiguration(config);
        QSettings settings;
        // Clearing the settings first drops versions stored by earlier tests, so only the two
        // endpoint values set here remain.
        settings.clear();
        settings.setValue(QStringLiteral("endpoints/rentalServiceBase"), m_fake.baseUrl());
        settings.setValue(QStringLiteral("endpoints/dataServerBase"), m_fake.baseUrl() + QStringLiteral("/"));
        // Every test starts without a cached mapping database.
        DataPaths::removeCacheFile(QStringLiteral("gamecontrollerdb.txt"));
    }

    // Waits until `owner` has handled its one reply (its manager is gone).
    static bool waitForReply(QObject* owner)
    {
        // The owner counts as done once its QNetworkAccessManager child is destroyed. With no such
        // child there is nothing to wait for, and the wait succeeds at once.
        auto* manager = owner->findChild<QNetworkAccessManager*>();
        if (manager == nullptr) {
            return true;
        }
        QSignalSpy gone(manager, &QObject::destroyed);
        // Runs the event loop for up to 15 s. It returns false if the manager is still alive then.
        return gone.wait(15000);
    }

    FakeServices m_fake {FakeServices::Transport::Https};
};

QByteArray manifestFor(const char* version, const char* url)
{
    // The first entry is for another OS and must be passed over. The second uses the OS and build
    // CPU architecture that QSysInfo reports for this machine, so it carries `version` and `url`
    // to the checker.
    return "[" + entry("other-os", "x86_64", "99", "https://elsewhere") + ","
           + entry(QSysInfo::productType().toUtf8().constData(), QSysInfo::buildCpuArchitecture().toUtf8().constData(),
                   version, url)
           + "]";
}

TEST_F(Fetch, UpdateCheckAnnouncesANewerVersionOnce)
{
    // 6.5.28 is newer than the checker's own version, which UpdateCheckStaysQuiet shows counts as
    // equal to 6.5.27.
    m_fake.writeFile(QStringLiteral("client-version.json"), manifestFor("6.5.28", "https://kivo.example/get?x=1"));
    AutoUpdateChecker checker;
    QSignalSpy available(&checker, &AutoUpdateChecker::onUpdateAvailable);
    checker.start();
    ASSERT_TRUE(waitForReply(&checker));
    ASSERT_EQ(available.size(), 1);
    // The signal's arguments are the version first and the download address second, passed through
    // unchanged, query string included.
    EXPECT_EQ(available[0][0].toString(), QStringLiteral("6.5.28"));
    EXPECT_EQ(available[0][1].toString(), QStringLiteral("https://kivo.example/get?x=1"));

    const QList<QJsonObject> requests = m_fake.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value(QStringLiteral("path")).toString(), QStringLiteral("/api/public/client-version"));
    // The update check sends no authorization value.
    EXPECT_TRUE(requests[0].value(QStringLiteral("authorization")).isNull());

    // One check per checker.
    checker.start();
    // One event-loop pass gives a second request the chance to go out. The log still holding one
    // entry shows that the second start() sent nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(m_fake.requests().size(), 1);
}

TEST_F(Fetch, UpdateCheckStaysQuiet)
{
    struct Case {
        const char* name;
        const char* version;
        const char* url;
        const char* logged;
    };
    // Each case replaces the served manifest and uses a fresh checker and log capture, so signals
    // and log lines stay apart. "6.5" is lower than 6.5.27 because its missing third part counts
    // as 0. Addresses that are not https are dropped even when the version is newer.
    const Case cases[] = {
        {"same version", "6.5.27", "https://kivo.example/", "Update manifest version equal to current version"},
        {"two parts count as lower", "6.5", "https://kivo.example/", "Update manifest version lower than current version"},
        {"plain http address dropped", "6.5.28", "http://kivo.example/get",
         "Update manifest download address is not an https URL: http://kivo.example/get"},
        {"other scheme dropped", "7", "file:///etc/passwd", "Update manifest download address is not an https URL:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.writeFile(QStringLiteral("client-version.json"), manifestFor(c.version, c.url));
        LogCapture log;
        AutoUpdateChecker checker;
        QSignalSpy available(&checker, &AutoUpdateChecker::onUpdateAvailable);
        checker.start();
        ASSERT_TRUE(waitForReply(&checker));
        EXPECT_EQ(available.size(), 0);
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join(u'\n').toStdString();
    }
}

TEST_F(Fetch, UpdateCheckNewMajorVersionAndNetworkError)
{
    // 7 is newer than 6.5.27 on its first number alone.
    m_fake.writeFile(QStringLiteral("client-version.json"), manifestFor("7", "https://kivo.example/7"));
    {
        AutoUpdateChecker checker;
        QSignalSpy available(&checker, &AutoUpdateChecker::onUpdateAvailable);
        checker.start();
        ASSERT_TRUE(waitForReply(&checker));
        EXPECT_EQ(available.size(), 1);
    }
    // A status-<name> file makes the fake answer that path with the status it holds. Here 503
    // replaces the manifest's content, and the checker logs it as ServiceUnavailableError. Each
    // test has its own fake and root, so the file ends with this test.
    m_fake.writeFile(QStringLiteral("status-client-version.json"), "503");
    LogCapture log;
    AutoUpdateChecker checker;
    QSignalSpy available(&checker, &AutoUpdateChecker::onUpdateAvailable);
    checker.start();
    ASSERT_TRUE(waitForReply(&checker));
    EXPECT_EQ(available.size(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Update checking failed with error: ServiceUnavailableError")))
        << log.lines().join(u'\n').toStdString();
}

QString storedLatest()
{
    // The compatibility version stored in settings, or an empty string when none is stored.
    return QSettings().value(QStringLiteral("latestsupportedversion-v1")).toString();
}

TEST_F(Fetch, CompatibilityTextIsStoredTrimmedAndKeptOnFailure)
{
    // The surrounding spaces and the CRLF must be trimmed off before the version is stored.
    m_fake.writeFile(QStringLiteral("compatibility.txt"), "  3.28.1\r\n");
    {
        CompatFetcher fetcher;
        fetcher.start();
        ASSERT_TRUE(waitForReply(&fetcher));
        // A second start() on a fetcher that already handled its reply sends nothing; the single
        // logged request below shows this.
        fetcher.start(); // nothing more once handled
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(storedLatest(), QStringLiteral("3.28.1"));
    EXPECT_EQ(m_fake.requests().size(), 1);
    EXPECT_EQ(m_fake.requests()[0].value(QStringLiteral("path")).toString(), QStringLiteral("/compatibility/v1"));
    EXPECT_FALSE(CompatFetcher::hostVersionAllowed(QStringLiteral("3.28.1.5")));
    EXPECT_TRUE(CompatFetcher::hostVersionAllowed(QStringLiteral("3.28.1")));

    struct Failure {
        const char* name;
        const char* status; // or empty
        QByteArray body;
        const char* logged;
    };
    // Neither failure may overwrite the stored 3.28.1. The oversized body is 10 bytes of '9' past
    // kMaxBodyBytes.
    const Failure failures[] = {
        {"server error", "500", "", "Failed to download latest compatibility data: InternalServerError"},
        {"oversized body", "", QByteArray(CompatFetcher::kMaxBodyBytes + 10, '9'),
         "Failed to download latest compatibility data: larger than"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // The server-error case runs first, so without this removal its 500 would still be served
        // and the oversized body would never be sent.
        QFile::remove(m_fake.root() + QStringLiteral("/status-compatibility.txt"));
        if (*f.status != '\0') {
            m_fake.writeFile(QStringLiteral("status-compatibility.txt"), f.status);
        } else {
            m_fake.writeFile(QStringLiteral("compatibility.txt"), f.body);
        }
        LogCapture log;
        CompatFetcher fetcher;
        fetcher.start();
        ASSERT_TRUE(waitForReply(&fetcher));
        EXPECT_EQ(storedLatest(), QStringLiteral("3.28.1"));
        EXPECT_TRUE(log.contains(QString::fromLatin1(f.logged))) << log.lines().join(u'\n').toStdString();
    }
}

// Sets a file's modification time (seconds since 1970).
void setMtime(const QString& path, qint64 seconds)
{
    // Access and modification time are both set to the same value.
    struct utimbuf times {static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    utime(QFile::encodeName(path).constData(), &times);
}

QString cachedDbPath()
{
    // Path of the cached mapping database. It is used both to read the cache and to change its
    // modification time.
    return DataPaths::statCacheFile(QStringLiteral("gamecontrollerdb.txt")).absoluteFilePath();
}

QByteArray cachedDb()
{
    QFile file(cachedDbPath());
    // "<absent>" stands for a missing or unreadable cache file, so a comparison against real
    // content fails visibly.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

void runMappingFetch()
{
    MappingFetcher fetcher;
    QSignalSpy finished(&fetcher, &MappingFetcher::finished);
    fetcher.start();
    // Waits up to 15 s for the fetcher's finished signal instead of for its manager's destruction.
    ASSERT_TRUE(finished.wait(15000));
}

TEST_F(Fetch, MappingDatabaseDownloadAndConditionalRefresh)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    m_fake.writeFile(QStringLiteral("gamecontrollerdb.txt"), "served database v1\n");
    // The served copy is dated one hour ago. Later cached copies are dated 60 s ago, which is
    // newer, or 7200 s ago, which is older.
    setMtime(m_fake.root() + QStringLiteral("/gamecontrollerdb.txt"), now - 3600);

    // No cached copy: plain request, the body is cached.
    runMappingFetch();
    EXPECT_EQ(cachedDb(), QByteArray("served database v1\n"));
    QList<QJsonObject> requests = m_fake.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value(QStringLiteral("path")).toString(),
              QStringLiteral("/SDL_GameControllerDB/gamecontrollerdb.txt"));
    // Without a cached copy the request carries no If-Modified-Since.
    EXPECT_TRUE(requests[0].value(QStringLiteral("if_modified_since")).isNull());

    // A cached copy newer than the served one: its time goes along, 304, kept.
    QFile::remove(cachedDbPath());
    DataPaths::storeCacheFile(QStringLiteral("gamecontrollerdb.txt"), "local copy\n");
    // The cache is rewritten and dated 60 s ago, newer than the served copy at 3600 s ago, so the
    // fake answers 304.
    setMtime(cachedDbPath(), now - 60);
    {
        LogCapture log;
        runMappingFetch();
        EXPECT_TRUE(log.contains(QStringLiteral("Gamepad mappings are up to date")));
    }
    requests = m_fake.requests();
    ASSERT_EQ(requests.size(), 2);
    // The header carries the cached file's time as an HTTP date in UTC. For example, a time of 0 s
    // would read "Thu, 01 Jan 1970 00:00:00 GMT".
    EXPECT_EQ(requests[1].value(QStringLiteral("if_modified_since")).toString(),
              QDateTime::fromSecsSinceEpoch(now - 60, Qt::UTC).toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    EXPECT_EQ(cachedDb(), QByteArray("local copy\n"));

    // A cached copy older than the served one is replaced.
    setMtime(cachedDbPath(), now - 7200);
    runMappingFetch();
    EXPECT_EQ(cachedDb(), QByteArray("served database v1\n"));
}

TEST_F(Fetch, MappingDatabaseUnusableCacheIsDroppedBeforeTheRequest)
{
    struct Case {
        const char* name;
        QByteArray cached;
        qint64 mtimeOffset;
    };
    // Neither copy can serve as a base for a conditional request: one is empty, the other is dated
    // a day ahead.
    const Case cases[] = {
        {"empty cached file", "", -60},
        {"cached file dated in the future", "future copy\n", 86400},
    };
    // Every fetch in this test gets a 500. Any cache found afterwards would therefore be the
    // unusable copy itself.
    m_fake.writeFile(QStringLiteral("status-gamecontrollerdb.txt"), "500");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting from the current total ignores the requests of earlier cases.
        const qsizetype before = m_fake.requests().size();
        DataPaths::storeCacheFile(QStringLiteral("gamecontrollerdb.txt"), c.cached);
        setMtime(cachedDbPath(), QDateTime::currentSecsSinceEpoch() + c.mtimeOffset);
        runMappingFetch();
        const QList<QJsonObject> requests = m_fake.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The unusable copy is deleted before the request goes out. So no If-Modified-Since is
        // sent, and the failed request leaves no cache behind.
        EXPECT_TRUE(requests.last().value(QStringLiteral("if_modified_since")).isNull());
        EXPECT_FALSE(QFile::exists(cachedDbPath()));
    }
}

TEST_F(Fetch, MappingDatabaseFailuresKeepTheCachedCopy)
{
    struct Case {
        const char* name;
        const char* status;
        QByteArray body;
        const char* logged;
    };
    // 404 is logged as ContentNotFoundError. The oversized body is 1024 bytes past
    // ServiceEndpoints::kMaxFetchedBodyBytes.
    const Case cases[] = {
        {"server error", "404", "", "Failed to download updated gamepad mappings: ContentNotFoundError"},
        {"oversized database", "", QByteArray(ServiceEndpoints::kMaxFetchedBodyBytes + 1024, 'x'),
         "Failed to download updated gamepad mappings: larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's status file, so the oversized case gets its body served.
        QFile::remove(m_fake.root() + QStringLiteral("/status-gamecontrollerdb.txt"));
        if (*c.status != '\0') {
            m_fake.writeFile(QStringLiteral("status-gamecontrollerdb.txt"), c.status);
        } else {
            m_fake.writeFile(QStringLiteral("gamecontrollerdb.txt"), c.body);
            // The served file is dated now, newer than the cache dated 7200 s ago, so the fake
            // sends the whole body instead of 304.
            setMtime(m_fake.root() + QStringLiteral("/gamecontrollerdb.txt"), QDateTime::currentSecsSinceEpoch());
        }
        // Each case rewrites the cache, so a failed fetch must leave exactly this content.
        DataPaths::storeCacheFile(QStringLiteral("gamecontrollerdb.txt"), "kept copy\n");
        setMtime(cachedDbPath(), QDateTime::currentSecsSinceEpoch() - 7200);
        LogCapture log;
        runMappingFetch();
        EXPECT_EQ(cachedDb(), QByteArray("kept copy\n"));
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join(u'\n').toStdString();
    }
}

}

namespace {

TEST_F(Fetch, FirstMappingStoreOfTheProcessStartsTheOneDownload)
{
    m_fake.writeFile(QStringLiteral("gamecontrollerdb.txt"), "downloaded by the store\n");
    const auto databaseRequests = [this] {
        int n = 0;
        for (const QJsonObject& r : m_fake.requests()) {
            // Counts only the database downloads among the logged requests; each comparison adds 1
            // or 0.
            n += r.value(QStringLiteral("path")).toString() == QStringLiteral("/SDL_GameControllerDB/gamecontrollerdb.txt");
        }
        return n;
    };
    { GamepadMappingStore store; }
    QDeadlineTimer deadline(15000);
    while (cachedDb() != QByteArray("downloaded by the store\n") && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(cachedDb(), QByteArray("downloaded by the store\n"));
    EXPECT_EQ(databaseRequests(), 1);

    // Later stores of the process fetch nothing.
    { GamepadMappingStore store; }
    // 500 ms of event processing gives any download started by the second store the time to reach
    // the fake's log.
    QDeadlineTimer settle(500);
    while (!settle.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(databaseRequests(), 1);
}

}
