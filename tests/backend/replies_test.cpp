// Reading host replies: the status check, element texts, app lists, display
// modes and versions; the host compatibility check; the pinned certificate
// store.

#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "logcapture.h"
#include "shell/compatfetcher.h"
#include "testcerts.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The exception throwOnErrorStatus throws for `xml`, if any.
std::optional<GfeHttpResponseException> statusError(const QString& xml)
{
    // Turns a throw into a value, so each table row can compare "no exception" with nullopt. Only
    // GfeHttpResponseException is caught, so any other exception type leaves the helper and fails
    // the test.
    try {
        NvHTTP::throwOnErrorStatus(xml);
    }
    catch (const GfeHttpResponseException& e) {
        return e;
    }
    return std::nullopt;
}

}

// Each row pairs a reply with the status code expected on the thrown exception (none when the
// check passes), its message, and whether exactly one "Request failed:" warning is logged. The
// rows show how codes are read. 4294967295 with the message "Invalid" becomes 418 with the audio
// text, and with any other message it becomes -1. A code of "-1", one past 32 bits, or no code at
// all gives 0. Unparsable text, or a top element not named root, gives -1 with the malformed text
// and no warning.
TEST(ReplyStatusTest, StatusCheckTable)
{
    const QString audio =
        QStringLiteral("Missing audio capture device. Reinstalling GeForce Experience should resolve this error.");
    const QString malformed = QStringLiteral("Malformed XML (missing root element)");
    // The expected outcome of one reply. The 401 row is raised but not warned about, so warned is
    // not implied by status.
    const struct {
        const char* xml;
        std::optional<int> status; // none: the check passes
        QString message;
        bool warned;
    } cases[] = {
        {R"(<root status_code="200"><paired>0</paired></root>)", std::nullopt, QString(), false},
        {R"(<?xml version="1.0"?><root status_code="200" status_message="whatever">)", std::nullopt, QString(),
         false},
        {R"(<x><root status_code="200"/></x>)", std::nullopt, QString(), false},
        {R"(<root status_code="4294967295" status_message="Invalid"/>)", 418, audio, true},
        {R"(<root status_code="4294967295" status_message="Busy"/>)", -1, QStringLiteral("Busy"), true},
        {R"(<root status_code="-1" status_message="Negative"/>)", 0, QStringLiteral("Negative"), true},
        {R"(<root status_code="4294967296" status_message="Huge"/>)", 0, QStringLiteral("Huge"), true},
        {R"(<root status_message="No code"/>)", 0, QStringLiteral("No code"), true},
        {R"(<root status_code="503" status_message="The host is busy"/>)", 503,
         QStringLiteral("The host is busy"), true},
        {R"(<root status_code="401" status_message="The client is not authorized"/>)", 401,
         QStringLiteral("The client is not authorized"), false},
        {"", -1, malformed, false},
        {"not xml at all", -1, malformed, false},
        {R"(<reply status_code="200"/>)", -1, malformed, false},
    };
    // Each row gets its own LogCapture, so warning counts never carry over from one reply to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        backendtest::LogCapture log;
        const auto error = statusError(QString::fromUtf8(c.xml));
        // ASSERT rather than EXPECT, so that *c.status below is only read when both sides agree
        // that an error exists.
        ASSERT_EQ(error.has_value(), c.status.has_value());
        if (error) {
            EXPECT_EQ(error->getStatusCode(), *c.status);
            EXPECT_EQ(error->getStatusMessage(), c.message);
        }
        // Exactly one warning when warned is set, and none otherwise, so a second log of the same
        // failure also fails the row.
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Request failed:")), c.warned ? 1 : 0);
    }
}

// messageWithCode appends " (Error N)" to the message as it is. An empty message leaves the
// leading space, and a negative code is printed with its sign. what() must give back the message
// as UTF-8 bytes, which the non-ASCII case checks by round-tripping it.
TEST(ReplyStatusTest, ErrorTextsCarryTheirCode)
{
    EXPECT_EQ(QtNetworkReplyException(4, QStringLiteral("Request timed out")).messageWithCode(),
              QStringLiteral("Request timed out (Error 4)"));
    EXPECT_EQ(GfeHttpResponseException(599, QString()).messageWithCode(), QStringLiteral(" (Error 599)"));
    EXPECT_EQ(GfeHttpResponseException(-1, QStringLiteral("x")).messageWithCode(), QStringLiteral("x (Error -1)"));
    const GfeHttpResponseException unicode(500, QStringLiteral("실패"));
    EXPECT_EQ(QString::fromUtf8(unicode.what()), QStringLiteral("실패"));
}

// The first element with that tag in document order wins: the nested "inner" comes before "outer".
// Tag matching is case-sensitive. A missing tag, empty input or broken XML gives a null string.
// The hex reader is expected to turn "0A:ff zz" into just the two bytes 0x0a and 0xff, and a
// missing tag into no bytes.
TEST(ReplyReadersTest, ElementTexts)
{
    const QString xml = QStringLiteral("<root><a><b>inner</b></a><b>outer</b><empty/><hex>0A:ff zz</hex></root>");
    EXPECT_EQ(NvHTTP::xmlElementText(xml, QStringLiteral("b")), QStringLiteral("inner"));
    EXPECT_TRUE(NvHTTP::xmlElementText(xml, QStringLiteral("B")).isNull());
    EXPECT_TRUE(NvHTTP::xmlElementText(xml, QStringLiteral("empty")).isEmpty());
    EXPECT_TRUE(NvHTTP::xmlElementText(QString(), QStringLiteral("b")).isNull());
    EXPECT_TRUE(NvHTTP::xmlElementText(QStringLiteral("<root><broken"), QStringLiteral("b")).isNull());
    EXPECT_EQ(NvHTTP::xmlElementHexBytes(xml, QStringLiteral("hex")), QByteArray::fromHex("0aff"));
    EXPECT_TRUE(NvHTTP::xmlElementHexBytes(xml, QStringLiteral("missing")).isEmpty());
}

// Each dot-separated field becomes one int. Empty or non-numeric fields become 0 and keep their
// place, so "7..1" gives 7, 0, 1. Negative fields are kept, and an empty string gives an empty
// list.
TEST(ReplyReadersTest, DottedVersions)
{
    EXPECT_EQ(NvHTTP::splitDottedVersion(QStringLiteral("7.1.431.-1")), (QList<int> {7, 1, 431, -1}));
    EXPECT_EQ(NvHTTP::splitDottedVersion(QStringLiteral("7..1")), (QList<int> {7, 0, 1}));
    EXPECT_EQ(NvHTTP::splitDottedVersion(QStringLiteral("a.2")), (QList<int> {0, 2}));
    EXPECT_TRUE(NvHTTP::splitDottedVersion(QString()).isEmpty());
}

// Only Width, Height and RefreshRate inside each DisplayMode count, so the stray Width directly
// under root is ignored. Child order inside a mode doesn't matter. A value that doesn't parse
// ("x") or is missing becomes 0, and modes stay in reply order.
TEST(ReplyReadersTest, DisplayModesInReplyOrder)
{
    const QList<HostDisplayMode> modes = NvHTTP::displayModesFromXml(QStringLiteral(
        "<root><Width>1</Width><SupportedDisplayMode><DisplayMode><Width>3840</Width><Height>2160</Height>"
        "<RefreshRate>30</RefreshRate></DisplayMode><DisplayMode><Height>720</Height><Width>x</Width>"
        "</DisplayMode></SupportedDisplayMode></root>"));
    EXPECT_EQ(modes, (QList<HostDisplayMode> {{3840, 2160, 30}, {0, 720, 0}}));
}

// Each row gives a reply, the whole list expected back, and whether one "Invalid applist XML"
// warning is logged. An App lacking ID or AppTitle that is followed by another App empties the
// whole list and warns. The same gap in the last App is kept silently. Fields outside any App are
// ignored, and entities such as &amp; are decoded.
TEST(ReplyReadersTest, AppListTable)
{
    const struct {
        const char* what;
        const char* xml;
        QList<NvApp> apps;
        bool warned;
    } cases[] = {
        {"two apps",
         "<root status_code=\"200\"><App><IsHdrSupported>1</IsHdrSupported><AppTitle>Game &amp; more</AppTitle>"
         "<ID>12</ID><IsAppCollectorGame>1</IsAppCollectorGame></App>"
         "<App><AppTitle>Desktop</AppTitle><ID>881448767</ID><IsHdrSupported>true</IsHdrSupported></App></root>",
         {[] {
              // The expected apps are built by lambdas called in place, setting only the fields
              // the reply should fill. Every other field stays at NvApp's default.
              NvApp a;
              a.id = 12;
              a.name = QStringLiteral("Game & more");
              a.isHdrSupported = true;
              a.isAppCollectorGame = true;
              return a;
          }(),
          [] {
              // Nothing sets the HDR flag here, although the reply says "true": only "1" is
              // expected to switch it on.
              NvApp a;
              a.id = 881448767;
              a.name = QStringLiteral("Desktop");
              return a;
          }()},
         false},
        {"an app without an id before another", "<root><App><AppTitle>A</AppTitle></App><App/></root>", {}, true},
        {"an app without a name before another", "<root><App><ID>3</ID></App><App/></root>", {}, true},
        {"an incomplete last app is kept", "<root><App><ID>5</ID><AppTitle>X</AppTitle></App><App><ID>6</ID></App>"
                                           "</root>",
         {[] {
              NvApp a;
              a.id = 5;
              a.name = QStringLiteral("X");
              return a;
          }(),
          [] {
              // No name is set, matching the missing AppTitle of this last, incomplete App.
              NvApp a;
              a.id = 6;
              return a;
          }()},
         false},
        {"fields outside an app", "<root><AppTitle>Stray</AppTitle><ID>1</ID></root>", {}, false},
        {"no apps", "<root status_code=\"200\"/>", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backendtest::LogCapture log;
        EXPECT_EQ(NvHTTP::appListFromXml(QString::fromUtf8(c.xml)), c.apps);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Invalid applist XML")), c.warned ? 1 : 0);
    }
}

// The currentgame id is returned only when state is exactly X_SERVER_BUSY, compared
// case-sensitively. A different state, or no state element, gives 0 even when currentgame is
// present.
TEST(ReplyReadersTest, RunningGame)
{
    const struct {
        const char* xml;
        int game;
    } cases[] = {
        {"<state>X_SERVER_BUSY</state><currentgame>77</currentgame>", 77},
        {"<state>X_SERVER_FREE</state><currentgame>77</currentgame>", 0},
        {"<state>X_server_busy</state><currentgame>77</currentgame>", 0},
        {"<currentgame>77</currentgame>", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NvHTTP::runningGameIdFromXml(QStringLiteral("<root>%1</root>").arg(QLatin1String(c.xml))), c.game)
            << c.xml;
    }
}

TEST(CompatibilityTest, HostVersionTable)
{
    const struct {
        const char* stored; // null: nothing stored
        const char* host;
        bool allowed;
        const char* warning; // null: no warning
    } cases[] = {
        {nullptr, "99.0", true, nullptr},
        {"", "99.0", true, nullptr},
        {"3.20", "", true, nullptr},
        {"3.20", "  ", true, nullptr},
        {"3.20", "3.20", true, nullptr},
        {"3.20", "3.19.9", true, nullptr},
        {"3.20", "3.20.1", false, "is not supported by this version of Tidewater"},
        {"3.20", "3.20.0.0", true, nullptr},
        {"3.20", "4", true, "Failed to parse GFE version:"},
        {"3.20", "3.x", true, "Failed to parse GFE version:"},
        {"3.20", "3.-1", true, "Failed to parse GFE version:"},
        {"3", "4.0", true, "Failed to parse latest supported version:"},
        {"3.y", "3.0", true, "Failed to parse latest supported version:"},
        {"3.y", "4.0", false, "is not supported"},
        {"4.0.1", "4.0.0.9", true, nullptr},
        {"4.0.1", "4.0.1.1", false, "is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " vs " + c.host);
        // Writes to the test's own settings store, which is the one hostVersionAllowed is expected
        // to read the key from.
        QSettings settings;
        if (c.stored) {
            settings.setValue(QStringLiteral("latestsupportedversion-v1"), QString::fromLatin1(c.stored));
        }
        else {
            settings.remove(QStringLiteral("latestsupportedversion-v1"));
        }
        // Writes the change out before the check runs, so the row's stored value, or its absence,
        // is what the check sees.
        settings.sync();
        backendtest::LogCapture log;
        EXPECT_EQ(CompatFetcher::hostVersionAllowed(QString::fromLatin1(c.host)), c.allowed);
        if (c.warning) {
            EXPECT_EQ(log.count(QtWarningMsg, QString::fromLatin1(c.warning)), 1);
        }
        else {
            // With no warning expected, nothing at all may be logged. Any stray lines are printed
            // on failure.
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
        }
    }
}

// Certificates are kept per host uuid, matched exactly and case-sensitively. A uuid full of path
// and separator characters still round-trips. An empty uuid and a null certificate both load back
// as null. The only top-level group the store may add is "pinnedcerts", whatever the uuid.
// Forgetting one host leaves the others in place.
TEST(PinnedCertificatesTest, KeptPerHostAcrossStoreInstances)
{
    const QString weird = QStringLiteral("../a/b\\c=d;e [x]");
    // The expected top-level groups are those already present plus "pinnedcerts" once, sorted to
    // match the order childGroups is compared in.
    QStringList groups = QSettings().childGroups();
    groups.removeAll(QStringLiteral("pinnedcerts"));
    groups.append(QStringLiteral("pinnedcerts"));
    groups.sort();
    PinnedCertificates::store(QStringLiteral("HOST-A"), hostCertA());
    PinnedCertificates::store(weird, hostCertB());
    // Stored under an empty uuid; loading that uuid below must still give a null certificate.
    PinnedCertificates::store(QString(), hostCertA());
    // A null certificate for HOST-C, which must load back as null rather than as some stored
    // value.
    PinnedCertificates::store(QStringLiteral("HOST-C"), QSslCertificate());

    EXPECT_EQ(PinnedCertificates::load(QStringLiteral("HOST-A")), hostCertA());
    EXPECT_EQ(PinnedCertificates::load(weird), hostCertB());
    // Lower case misses HOST-A, so lookups do not fold case.
    EXPECT_TRUE(PinnedCertificates::load(QStringLiteral("host-a")).isNull());
    EXPECT_TRUE(PinnedCertificates::load(QStringLiteral("HOST-C")).isNull());
    EXPECT_TRUE(PinnedCertificates::load(QString()).isNull());
    // The host's uuid never becomes a group path or another key.
    EXPECT_EQ(QSettings().childGroups(), groups);

    // Only HOST-A is removed; the odd uuid's certificate must still load afterwards.
    PinnedCertificates::forget(QStringLiteral("HOST-A"));
    EXPECT_TRUE(PinnedCertificates::load(QStringLiteral("HOST-A")).isNull());
    EXPECT_EQ(PinnedCertificates::load(weird), hostCertB());
}
