// The launcher's side of the managed stream protocol, piece by piece: the
// output reader over arbitrary read boundaries, the marker and payload
// parsers, the command lines, the child's environment, the host snapshot and
// the decision at the end of the child.

#include "backend/nvcomputer.h"
#include "backend/testcerts.h"
#include "frontend/managedstreamlaunch.h"
#include "frontend/managedstreamprotocol.h"
#include "frontend/streamenddecision.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace P = ManagedStreamProtocol;
using P::Marker;

// ---- Output reader --------------------------------------------------------

struct ReadCase {
    // Each case feeds its reads in turn into one buffer and one skip flag, the way a child's
    // output arrives in chunks of any size.
    const char* name;
    std::vector<QByteArray> reads;
    std::vector<QByteArray> lines;  // every line taken, over all reads, in order
    QByteArray leftOver;            // unfinished bytes after the last read
    // The skip flag after the last read: true while an over-long partial line has been dropped and
    // its line feed has not yet come.
    bool skipAfter = false;
};

// Built at call time because two cases hold arrays sized from runtime values.
std::vector<ReadCase> readCases()
{
    // Far longer than kMaxPartialOutputLine, as the drop cases need, yet a whole line of this size
    // ending in a line feed within one read is still returned.
    const QByteArray huge(300000, 'x');
    // Exactly at the limit, this partial line is kept, so the limit counts as allowed rather than
    // as overflow.
    const QByteArray atLimit(P::kMaxPartialOutputLine, 'y');
    return {
        {"two markers in one read", {"KIVO_SLINT_STREAM_READY\nKIVO_SLINT_STREAM_VISIBLE\n"},
         {"KIVO_SLINT_STREAM_READY", "KIVO_SLINT_STREAM_VISIBLE"}, {}},
        {"marker split over three reads", {"KIVO_SLINT_", "STREAM_RE", "ADY\n"}, {"KIVO_SLINT_STREAM_READY"}, {}},
        {"unfinished line waits for its line feed", {"KIVO_SLINT_STREAM_READY"}, {}, "KIVO_SLINT_STREAM_READY"},
        {"spaces before, carriage return after", {"   KIVO_SLINT_STREAM_READY\r\n"}, {"KIVO_SLINT_STREAM_READY"}, {}},
        {"carriage return split from its line feed", {"KIVO_SLINT_STREAM_ENDED\r", "\n"}, {"KIVO_SLINT_STREAM_ENDED"}, {}},
        {"empty lines are lines", {"\n\r\n"}, {"", ""}, {}},
        {"300000 bytes without a line feed are dropped with their tail", {huge, "tail of it\nKIVO_SLINT_STREAM_READY\n"},
         {"KIVO_SLINT_STREAM_READY"}, {}},
        {"over-long line in several reads: only its tail's line feed ends the skip",
         {huge, huge, "still it\nnext\n"}, {"next"}, {}},
        {"overflow leaves the skip pending until the line feed", {huge}, {}, {}, true},
        {"a partial line of exactly the limit is kept", {atLimit}, {}, atLimit},
        {"a long complete line in one read is a line", {huge + "\nKIVO_SLINT_STREAM_HIDDEN\n"},
         {huge, "KIVO_SLINT_STREAM_HIDDEN"}, {}},
    };
}

// takeOutputLines removes every finished line from the buffer and returns it trimmed of leading
// spaces and a trailing carriage return; unfinished bytes stay in the buffer for the next read.
TEST(ManagedStreamOutputReader, TakesLinesAcrossReadBoundaries)
{
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        QByteArray buffer;
        bool skip = false;
        std::vector<QByteArray> lines;
        for (const QByteArray& read : c.reads) {
            buffer.append(read);
            for (const QByteArray& line : P::takeOutputLines(buffer, skip)) {
                lines.push_back(line);
            }
            // Even after a 300000-byte read, what is left waiting for a line feed never exceeds
            // the limit.
            EXPECT_LE(buffer.size(), P::kMaxPartialOutputLine);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(buffer, c.leftOver);
        EXPECT_EQ(skip, c.skipAfter);
    }
}

// Splitting one stream into two reads at every possible point must give the same four lines; cut 0
// and cut at the end also try an empty first or last read.
TEST(ManagedStreamOutputReader, EveryByteBoundaryGivesTheSameLines)
{
    // The leading spaces and the carriage return before a line feed appear here but not in the
    // expected lines, so every cut also tests trimming across a boundary.
    const QByteArray stream = "KIVO_SLINT_USB {\"ready\":false,\"devices\":[]}\r\n  KIVO_SLINT_STREAM_READY\n"
                              "KIVO_SLINT_STREAM_ERROR {\"message\":\"x\"}\nKIVO_SLINT_STREAM_ENDED\n";
    const std::vector<QByteArray> expected = {"KIVO_SLINT_USB {\"ready\":false,\"devices\":[]}", "KIVO_SLINT_STREAM_READY",
                                              "KIVO_SLINT_STREAM_ERROR {\"message\":\"x\"}", "KIVO_SLINT_STREAM_ENDED"};
    // The bound is inclusive so that the cut after the last byte is tried too.
    for (qsizetype cut = 0; cut <= stream.size(); cut++) {
        QByteArray buffer;
        bool skip = false;
        std::vector<QByteArray> lines;
        // For example, the cut between "\r" and "\n" sends the carriage return alone in the first
        // read; it must still be stripped once the line feed arrives.
        for (const QByteArray& read : {stream.left(cut), stream.mid(cut)}) {
            buffer.append(read);
            for (const QByteArray& line : P::takeOutputLines(buffer, skip)) {
                lines.push_back(line);
            }
        }
        // ASSERT stops at the first failing cut, whose position the message names.
        ASSERT_EQ(lines, expected) << "cut at " << cut;
        ASSERT_TRUE(buffer.isEmpty());
    }
}

// ---- Markers and payloads -------------------------------------------------

TEST(ManagedStreamMarkers, ClassifiesEachLine)
{
    // A payload of exactly kMaxErrorPayload bytes is accepted; one byte more makes the whole line
    // Other with an empty payload.
    const QByteArray errorAtLimit = "KIVO_SLINT_STREAM_ERROR " + QByteArray(P::kMaxErrorPayload, 'e');
    const QByteArray errorPastLimit = "KIVO_SLINT_STREAM_ERROR " + QByteArray(P::kMaxErrorPayload + 1, 'e');
    const struct {
        QByteArray line;
        Marker marker;
        QByteArray payload;
    } cases[] = {
        {"KIVO_SLINT_USB {\"ready\":true}", Marker::UsbState, "{\"ready\":true}"},
        {"KIVO_SLINT_USB ", Marker::UsbState, ""},
        {"KIVO_SLINT_STREAM_ERROR {\"message\":\"m\"}", Marker::StreamError, "{\"message\":\"m\"}"},
        {errorAtLimit, Marker::StreamError, QByteArray(P::kMaxErrorPayload, 'e')},
        {errorPastLimit, Marker::Other, ""},
        {"KIVO_SLINT_USB_STARTED", Marker::UsbStarted, ""},
        {"KIVO_SLINT_STREAM_READY", Marker::Ready, ""},
        {"KIVO_SLINT_STREAM_VISIBLE", Marker::Visible, ""},
        {"KIVO_SLINT_STREAM_HIDDEN", Marker::Hidden, ""},
        {"KIVO_SLINT_STREAM_RECONNECTING", Marker::Reconnecting, ""},
        {"KIVO_SLINT_STREAM_REBOOT_REQUEST", Marker::RebootRequest, ""},
        {"KIVO_SLINT_STREAM_ENDED", Marker::Ended, ""},
        // Near misses are no markers.
        {"KIVO_SLINT_STREAM_READY2", Marker::Other, ""},
        {"kivo_slint_stream_ready", Marker::Other, ""},
        {"KIVO_SLINT_USB", Marker::Other, ""},
        {"KIVO_SLINT_STREAM_ERROR", Marker::Other, ""},
        {"KIVO_SLINT_STREAM_ERROR{\"message\":\"m\"}", Marker::Other, ""},
        {"some log text", Marker::Other, ""},
        {"", Marker::Other, ""},
    };
    // classifyLine needs the exact upper-case marker; markers that carry a payload need one space
    // before it, even when the payload is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.left(60).toStdString());
        // Marker and payload are checked together, so a near miss must also carry no payload.
        const P::MarkerLine result = P::classifyLine(c.line);
        EXPECT_EQ(result.marker, c.marker);
        EXPECT_EQ(result.payload, c.payload);
    }
}

// parseStreamError gives a message only when the whole payload is a JSON object with a non-empty
// string "message"; anything else, trailing bytes included, gives nullopt.
TEST(ManagedStreamMarkers, ErrorPayloadKeepsANonEmptyMessageCut)
{
    // 2000 units are cut to the first 1024.
    const QString longMessage = QString(2000, QLatin1Char('a'));
    // An emoji (a surrogate pair) straddling the 1024th unit is dropped whole.
    const QString straddling = QString(1023, QLatin1Char('b')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("c");
    const struct {
        const char* name;
        QByteArray payload;
        std::optional<QString> message;
    } cases[] = {
        {"plain", "{\"message\":\"호스트 오류\"}", QStringLiteral("호스트 오류")},
        {"other members in any order", "{\"code\":5,\"message\":\"m\"}", QStringLiteral("m")},
        {"2000 characters keep the first 1024",
         QJsonDocument(QJsonObject{{"message", longMessage}}).toJson(QJsonDocument::Compact), longMessage.left(1024)},
        {"no half surrogate at the cut",
         QJsonDocument(QJsonObject{{"message", straddling}}).toJson(QJsonDocument::Compact), straddling.left(1023)},
        {"empty message", "{\"message\":\"\"}", std::nullopt},
        {"message not a string", "{\"message\":42}", std::nullopt},
        {"no message", "{\"text\":\"m\"}", std::nullopt},
        {"not JSON", "message: m", std::nullopt},
        {"JSON array", "[\"m\"]", std::nullopt},
        {"trailing garbage", "{\"message\":\"m\"} x", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P::parseStreamError(c.payload), c.message);
    }
}

// parseUsbState accepts a JSON object only if "ready" is a bool and "devices" is an array;
// "status" and "error" are optional.
TEST(ManagedStreamMarkers, UsbStateNeedsDevicesArrayAndReadyBool)
{
    const struct {
        const char* name;
        QByteArray payload;
        bool wellFormed;
    } malformed[] = {
        {"ready as the string true", R"({"ready":"true","devices":[]})", false},
        {"ready missing", R"({"devices":[]})", false},
        {"devices missing", R"({"ready":true})", false},
        {"devices an object", R"({"ready":true,"devices":{}})", false},
        {"not an object", R"([{"ready":true,"devices":[]}])", false},
        {"not JSON", "ready", false},
        {"minimal", R"({"ready":false,"devices":[]})", true},
    };
    // The last entry is the smallest accepted payload, so each earlier one fails for its one named
    // fault.
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P::parseUsbState(c.payload).has_value(), c.wellFormed);
    }

    // Of six device entries only two survive: entries that are not objects, or whose "busid" is
    // missing, empty or not a string, are left out without rejecting the whole state.
    const std::optional<P::UsbState> state = P::parseUsbState(
        R"({"status":"연결됨","ready":true,"error":"E1","devices":[)"
        R"({"busid":"1-1","product":"Keyboard","connected":true},)"
        R"({"busid":"","product":"no bus id"},)"
        R"({"product":"none at all"},)"
        R"("not an object",)"
        R"({"busid":"2-4","product":"Mouse"},)"
        R"({"busid":7,"product":"numeric bus id"}]})");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->ready);
    EXPECT_EQ(state->status, QStringLiteral("연결됨"));
    EXPECT_EQ(state->error, QStringLiteral("E1"));
    // The kept entries keep their order; the second has no "connected" member and so reads as not
    // connected.
    const QList<P::UsbDevice> expected = {{QStringLiteral("1-1"), QStringLiteral("Keyboard"), true},
                                          {QStringLiteral("2-4"), QStringLiteral("Mouse"), false}};
    EXPECT_EQ(state->devices, expected);

    // Absent "status" and "error" read as empty strings rather than failing the parse.
    const std::optional<P::UsbState> bare = P::parseUsbState(R"({"ready":false,"devices":[]})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->status.isEmpty());
    EXPECT_TRUE(bare->error.isEmpty());
}

// ---- Command lines --------------------------------------------------------

QJsonObject parsedLine(const QByteArray& line)
{
    // Each command must be one line: a single line feed, at its end, and no spaces, which compact
    // JSON never writes between tokens.
    EXPECT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1);
    EXPECT_FALSE(line.contains(' ')) << "not compact: " << line.toStdString();
    // The trailing line feed is whitespace to the JSON parser; a payload that is not an object
    // gives an empty object, so the comparisons that follow fail.
    return QJsonDocument::fromJson(line).object();
}

TEST(ManagedStreamCommands, LinesAreCompactJsonWithOneLineFeed)
{
    // The stop command is bare text, not JSON.
    EXPECT_EQ(P::stopLine(), QByteArray("STOP\n"));

    // Non-ASCII names and a dot in the token pass through unchanged.
    const QJsonObject identity =
        parsedLine(P::commandLine(P::sessionIdentityCommand(QStringLiteral("tok.en"), QStringLiteral("사용자"), 95)));
    EXPECT_EQ(identity, (QJsonObject{{"type", "session-identity"}, {"token", "tok.en"}, {"userName", "사용자"}, {"minutes", 95}}));

    // A negative minute count is sent as given.
    EXPECT_EQ(parsedLine(P::commandLine(P::remainingTimeCommand(-1))),
              (QJsonObject{{"type", "remaining-time"}, {"minutes", -1}}));
    // Line breaks inside a text stay escaped: the command is still one line.
    EXPECT_EQ(parsedLine(P::commandLine(P::notificationCommand("T", "first\nsecond", "warning"))),
              (QJsonObject{{"type", "notification"}, {"title", "T"}, {"message", "first\nsecond"}, {"level", "warning"}}));
    // Without a bus id the command carries no "busid" member at all.
    EXPECT_EQ(parsedLine(P::commandLine(P::usbCommand(QStringLiteral("usb-refresh")))),
              (QJsonObject{{"type", "usb-refresh"}}));
    EXPECT_EQ(parsedLine(P::commandLine(P::usbCommand(QStringLiteral("usb-toggle"), QStringLiteral("1-2")))),
              (QJsonObject{{"type", "usb-toggle"}, {"busid", "1-2"}}));
    // Exact bytes fix the member order and framing, beyond what the object comparison checks.
    EXPECT_EQ(P::commandLine(P::usbCommand(QStringLiteral("usb-start"))), QByteArray("{\"type\":\"usb-start\"}\n"));
}

// isStreamNotification is true only when "data" is an object whose "type" is exactly this string;
// other members at either level do not matter.
TEST(ManagedStreamCommands, OnlyTheMultiProcessNotificationGoesToTheStream)
{
    const struct {
        const char* payload;
        bool forStream;
    } cases[] = {
        {R"({"data":{"type":"rizeded-arazade-multi-process-started"}})", true},
        {R"({"title":"t","data":{"type":"rizeded-arazade-multi-process-started","extra":1}})", true},
        {R"({"data":{"type":"maintenance"}})", false},
        {R"({"type":"rizeded-arazade-multi-process-started"})", false},
        {R"({"data":"rizeded-arazade-multi-process-started"})", false},
        {R"({"data":{"type":["rizeded-arazade-multi-process-started"]}})", false},
        {"not json", false},
        {"", false},
    };
    // Text that is not JSON, or is empty, gives false rather than an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(P::isStreamNotification(QString::fromUtf8(c.payload)), c.forStream);
    }
}

// ---- Launch ---------------------------------------------------------------

TEST(ManagedStreamLaunch, EnvironmentSetsAndRemovesTheProtocolVariables)
{
    // The base environment already holds stale protocol values, so the results show which
    // variables environment overwrites and which it removes.
    QProcessEnvironment base;
    base.insert("PATH", "/usr/bin");
    base.insert("KIVO_RIZEDED_ARAZADE_ACCOUNT", "stale");
    base.insert("KIVO_SLINT_STREAM_USB", "virtual");
    base.insert("KIVO_ROOM_REBOOT_AVAILABLE", "1");

    // With no account and both flags off, the account and USB variables are removed, while the
    // reboot variable is written as "0" rather than removed.
    const QProcessEnvironment plain =
        ManagedStreamLaunch::environment(base, {QStringLiteral("/tmp/kivo-stream-a/host.ini"), {}, false, false});
    EXPECT_EQ(plain.value("PATH"), "/usr/bin");
    EXPECT_EQ(plain.value("KIVO_SLINT_MANAGED_STREAM"), "1");
    EXPECT_EQ(plain.value("KIVO_SLINT_STREAM_HOST_SNAPSHOT"), "/tmp/kivo-stream-a/host.ini");
    EXPECT_EQ(plain.value("KIVO_ROOM_REBOOT_AVAILABLE"), "0");
    EXPECT_FALSE(plain.contains("KIVO_RIZEDED_ARAZADE_ACCOUNT"));
    EXPECT_FALSE(plain.contains("KIVO_SLINT_STREAM_USB"));

    // With an account and both flags on, the account is passed as given and USB mode becomes
    // "interactive".
    const QProcessEnvironment full =
        ManagedStreamLaunch::environment(base, {QStringLiteral("/s/host.ini"), QStringLiteral("계정1"), true, true});
    EXPECT_EQ(full.value("KIVO_RIZEDED_ARAZADE_ACCOUNT"), QStringLiteral("계정1"));
    EXPECT_EQ(full.value("KIVO_ROOM_REBOOT_AVAILABLE"), "1");
    EXPECT_EQ(full.value("KIVO_SLINT_STREAM_USB"), "interactive");

    // Host and app are separate arguments, so an app name with spaces stays one argument.
    EXPECT_EQ(ManagedStreamLaunch::arguments("HOST-UUID", "Steam Big Picture"),
              QStringList({"stream", "HOST-UUID", "Steam Big Picture"}));
    // The number goes into the file name in decimal, between a fixed prefix and ".log".
    EXPECT_EQ(ManagedStreamLaunch::logFilePath("/var/log/kivo", 1765700000),
              QStringLiteral("/var/log/kivo/KiVo-stream-1765700000.log"));
}

// Local and active endpoints differ, so the checks below show that the active ones are what gets
// written.
NvComputer snapshotHost()
{
    NvComputer host;
    host.name = QStringLiteral("PC-42");
    host.uuid = QStringLiteral("0123456789ABCDEF");
    host.serverCertificate = QSslCertificate(kHostCertA);
    host.localAddress = NvEndpoint(QStringLiteral("192.168.1.20"), 47989);
    host.activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), 40123);
    host.activeHttpsPort = 40124;
    NvApp desktop;
    desktop.id = 881448767;
    desktop.name = QStringLiteral("Desktop");
    NvApp steam;
    steam.id = 1093255277;
    steam.name = QStringLiteral("Steam Big Picture");
    steam.isHdrSupported = true;
    host.apps = {desktop, steam};
    return host;
}

// writeHostSnapshot returns the owning QTemporaryDir, or null with a warning; the snapshot lives
// only as long as that object.
TEST(ManagedStreamLaunch, SnapshotIsAPrivateDirectoryThatGoesWithItsOwner)
{
    const NvComputer host = snapshotHost();
    QString warning;
    QString directoryPath;
    {
        std::unique_ptr<QTemporaryDir> directory = ManagedStreamLaunch::writeHostSnapshot(host, &warning);
        ASSERT_NE(directory, nullptr) << warning.toStdString();
        EXPECT_TRUE(warning.isEmpty());
        directoryPath = directory->path();
        const QFileInfo info(directoryPath);
        EXPECT_TRUE(info.fileName().startsWith("kivo-stream-")) << directoryPath.toStdString();
        // "kivo-stream-" plus six placeholder characters is 18 characters; sizeof counts the
        // terminator, hence the minus one.
        EXPECT_EQ(info.fileName().size(), int(sizeof("kivo-stream-XXXXXX") - 1));
        // Created directly inside the temporary directory, not in a subdirectory.
        EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        // No group or other permission bits may be set, so only the owner can reach the host's
        // certificate and addresses.
        EXPECT_EQ(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                  QFileDevice::Permissions());

        const QString file = ManagedStreamLaunch::snapshotFilePath(*directory);
        EXPECT_EQ(QFileInfo(file).fileName(), "host.ini");
        QSettings raw(file, QSettings::IniFormat);
        // Keys sit at the top level; the only group allowed is the "apps" array.
        EXPECT_TRUE(raw.childGroups().isEmpty() || raw.childGroups() == QStringList({"apps"}));
        EXPECT_EQ(raw.value("uuid").toString(), host.uuid);
        EXPECT_EQ(raw.value("activeaddress").toString(), "127.0.0.1");
        // The port is stored apart from the address, and both come from the active endpoint, not
        // the local one.
        EXPECT_EQ(raw.value("activeport").toUInt(), 40123u);
        EXPECT_EQ(raw.value("activehttpsport").toUInt(), 40124u);
        EXPECT_FALSE(raw.value("srvcert").toString().isEmpty());
        // Two apps, in the host's order, so index 1 is the second one set up.
        const int apps = raw.beginReadArray("apps");
        ASSERT_EQ(apps, 2);
        raw.setArrayIndex(1);
        EXPECT_EQ(raw.value("name").toString(), "Steam Big Picture");
        raw.endArray();

        // The stream process reads it back to the same host.
        QSettings reread(file, QSettings::IniFormat);
        // Read back by uuid, the file gives the same active endpoint and app count the stream
        // process will see.
        std::unique_ptr<NvComputer> back = HostSnapshot::read(reread, host.uuid);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->activeAddress, host.activeAddress);
        EXPECT_EQ(back->activeHttpsPort, host.activeHttpsPort);
        EXPECT_EQ(back->apps.size(), 2);
    }
    // Destroying the QTemporaryDir at the end of the scope removes the directory with its file.
    EXPECT_FALSE(QFileInfo::exists(directoryPath)) << "the snapshot outlived its directory object";
}

TEST(ManagedStreamLaunch, SnapshotDirectoryFailureIsReported)
{
    // isNull tells an unset TMPDIR apart from a set but empty one, so it can be restored exactly.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // A file where the temporary directory should be; then none at all (no
    // directory may appear at the root instead).
    const QString file = scratch.filePath("a-file");
    // The file exists but is no directory, so creating a directory inside it must fail.
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    // On Unix QDir::tempPath follows TMPDIR, which is where the snapshot directory is made.
    qputenv("TMPDIR", QFile::encodeName(file));
    QString warning;
    const std::unique_ptr<QTemporaryDir> directory = ManagedStreamLaunch::writeHostSnapshot(snapshotHost(), &warning);
    // A path whose parent does not exist either; the call must fail rather than create elsewhere.
    qputenv("TMPDIR", QFile::encodeName(scratch.filePath("missing/deeper")));
    QString missingWarning;
    const std::unique_ptr<QTemporaryDir> missing =
        ManagedStreamLaunch::writeHostSnapshot(snapshotHost(), &missingWarning);
    // TMPDIR is restored before any check, so a failure cannot leave the changed value for later
    // tests.
    if (savedTmp.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", savedTmp);
    }
    // Both failures give no directory and the same warning prefix.
    EXPECT_EQ(directory, nullptr);
    EXPECT_TRUE(warning.startsWith("Could not create stream snapshot directory:")) << warning.toStdString();
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(missingWarning.startsWith("Could not create stream snapshot directory:"))
        << missingWarning.toStdString();
}

// ---- End of the child -----------------------------------------------------

using StreamEnd::Next;

// A null message means only the message's first line is checked; an empty kind and title go with
// outcomes that show no dialog.
struct EndCase {
    const char* name;
    StreamEnd::Facts facts;
    Next next;
    const char* kind;
    const char* title;
    const char* message;
};

// Every case starts signed in and without a stop, reconnect, reboot or USB fact; with changes one
// field from there.
StreamEnd::Facts facts(int exitCode, bool crashed, bool ready)
{
    StreamEnd::Facts f;
    f.exitCode = exitCode;
    f.crashed = crashed;
    f.wasReady = ready;
    f.loggedIn = true;
    return f;
}

// Copies the facts, applies the change and returns the copy, so a case can alter one field inline.
template <typename Change>
StreamEnd::Facts with(StreamEnd::Facts f, Change change)
{
    change(f);
    return f;
}

// Dialog texts shared by several rows: the title after an unexpected end, the title when the
// stream did not start, and the pointer to the log file.
constexpr char kUnexpected[] = "원격 연결이 비정상적으로 종료되었습니다.";
constexpr char kNotStarted[] = "원격 연결을 시작하지 못했습니다.";
constexpr char kSeeLog[] = "자세한 내용은 로그 파일을 확인하세요.";

// Stop, reconnect and reboot requests win over any exit code or crash; an exit of 0 without a
// crash shows nothing; the reboot question comes only for exit 2 after ready, without a crash or
// error line, signed in; an error line otherwise replaces the log pointer.
TEST(ManagedStreamEnd, DecisionTable)
{
    const EndCase cases[] = {
        {"normal end", facts(0, false, true), Next::Nothing, "", "", ""},
        {"normal end before ready", facts(0, false, false), Next::Nothing, "", "", ""},
        {"exit 2 after ready, no error, signed in", facts(2, false, true), Next::RebootConfirm, "reboot-confirm",
         "원격 PC 연결 끊김", nullptr},
        {"exit 2 after ready with an error line",
         with(facts(2, false, true), [](auto& f) { f.streamError = "디코더 오류"; }), Next::Dialog, "error", kUnexpected,
         "디코더 오류"},
        {"exit 2 after ready, signed out", with(facts(2, false, true), [](auto& f) { f.loggedIn = false; }),
         Next::Dialog, "error", kUnexpected, kSeeLog},
        {"exit 2 before ready", facts(2, false, false), Next::Dialog, "error", kNotStarted, kSeeLog},
        {"exit 1 after ready", facts(1, false, true), Next::Dialog, "error", kNotStarted, kSeeLog},
        {"exit 1 before ready with an error",
         with(facts(1, false, false), [](auto& f) { f.streamError = "The paired host is unavailable."; }),
         Next::Dialog, "error", kNotStarted, "The paired host is unavailable."},
        {"exit 3 after ready", facts(3, false, true), Next::Dialog, "error", kUnexpected, kSeeLog},
        {"exit 0 but crashed after ready", facts(0, true, true), Next::Dialog, "error", kUnexpected, kSeeLog},
        {"exit 2 crashed after ready: no reboot question", facts(2, true, true), Next::Dialog, "error", kUnexpected,
         kSeeLog},
        {"failed to start",
         with(facts(-1, true, false), [](auto& f) { f.streamError = "execve: No such file or directory"; }),
         Next::Dialog, "error", kNotStarted, "execve: No such file or directory"},
        {"stop requested, exit 1", with(facts(1, false, true), [](auto& f) { f.stopRequested = true; }),
         Next::Nothing, "", "", ""},
        {"stop requested, crashed", with(facts(9, true, true), [](auto& f) { f.stopRequested = true; }),
         Next::Nothing, "", "", ""},
        {"reconnect, killed", with(facts(9, true, true), [](auto& f) { f.reconnectRequested = true; }),
         Next::Reconnect, "", "", ""},
        {"reconnect after a normal end", with(facts(0, false, true), [](auto& f) { f.reconnectRequested = true; }),
         Next::Reconnect, "", "", ""},
        {"reboot request, unexpected end", with(facts(2, false, true), [](auto& f) { f.rebootAtEnd = true; }),
         Next::Reboot, "", "", ""},
        {"reboot request, normal end", with(facts(0, false, true), [](auto& f) { f.rebootAtEnd = true; }),
         Next::Reboot, "", "", ""},
        {"USB phase with a state and an error", with(facts(1, false, false), [](auto& f) {
             // Both USB facts are set; the USB error is shown while the stream error is ignored.
             f.wasUsbPhase = f.hadUsbState = true;
             f.usbError = "SSH 연결 실패";
             f.streamError = "ignored";
         }),
         Next::Dialog, "error", "가상 USB 연결에 실패했습니다.", "SSH 연결 실패"},
        {"USB phase with a state, no error",
         with(facts(1, false, false), [](auto& f) { f.wasUsbPhase = f.hadUsbState = true; }), Next::Dialog, "error",
         "가상 USB 연결에 실패했습니다.", "가상 USB 키보드+마우스가 연결되지 않았습니다.\n다시 시도해주세요."},
        {"USB phase before any state", with(facts(1, false, false), [](auto& f) { f.wasUsbPhase = true; }),
         Next::Dialog, "error", kNotStarted, kSeeLog},
        {"USB phase, normal end", with(facts(0, false, false), [](auto& f) { f.wasUsbPhase = f.hadUsbState = true; }),
         Next::Nothing, "", "", ""},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamEnd::Decision decision = StreamEnd::decide(c.facts);
        // The enum values are compared as ints.
        EXPECT_EQ(int(decision.next), int(c.next));
        EXPECT_EQ(decision.kind, QString::fromUtf8(c.kind));
        EXPECT_EQ(decision.title, QString::fromUtf8(c.title));
        if (c.message != nullptr) {
            EXPECT_EQ(decision.message, QString::fromUtf8(c.message));
        } else {
            // For the reboot question only the message's first line is fixed here.
            EXPECT_TRUE(decision.message.startsWith(QStringLiteral("원격 PC와 연결이 끊어졌습니다.\n")));
        }
    }
}

TEST(ManagedStreamEnd, DiagnosticEvent)
{
    // Exit 0 without a crash, with the window shown, is the expected end; the details echo the
    // three inputs and mark the process as managed.
    const StreamEnd::Diagnostic graceful = StreamEnd::diagnostic(0, false, true);
    EXPECT_EQ(graceful.code, "stream_ended");
    EXPECT_EQ(graceful.reason, "graceful_termination");
    EXPECT_TRUE(graceful.expected);
    EXPECT_EQ(graceful.details,
              (QVariantMap{{"terminationErrorCode", 0}, {"processCrashed", false}, {"streamWindowShown", true},
                           {"managedProcess", true}}));

    // A non-zero code, or a crash even with code 0, is an unexpected termination; the details
    // carry the code and crash flag as given.
    for (const auto& [code, crashed] : {std::pair{2, false}, std::pair{0, true}, std::pair{-1, true}}) {
        const StreamEnd::Diagnostic d = StreamEnd::diagnostic(code, crashed, false);
        EXPECT_EQ(d.reason, "connection_terminated");
        EXPECT_FALSE(d.expected);
        EXPECT_EQ(d.details.value("terminationErrorCode").toInt(), code);
        EXPECT_EQ(d.details.value("processCrashed").toBool(), crashed);
        EXPECT_FALSE(d.details.value("streamWindowShown").toBool());
    }
}

}
