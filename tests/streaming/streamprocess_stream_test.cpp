// The real executable as the launcher's managed stream child once its stream
// runs against the fake GameStream host serving whole sessions: the
// reconnection after the host's abnormal end, a STOP while streaming, and the
// exit code each way of ending gives the launcher.

#include "streamprocessharness.h"
#include "support/residentset.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <optional>

namespace {

using namespace std::chrono_literals;

const QByteArray kReconnecting = "KIVO_SLINT_STREAM_RECONNECTING";
// The recovery prompt's title for a lost connection, as the user sees it.
const QString kConnectionLost = QStringLiteral("연결이 끊어졌습니다");
constexpr auto kWindowLimit = 30s;

QJsonObject hostEnd(const char* how)
{
    QJsonObject command{{QStringLiteral("op"), QStringLiteral("end")}, {QStringLiteral("how"), QLatin1String(how)}};
    if (QLatin1String(how) == QLatin1String("error")) {
        command.insert(QStringLiteral("code"), 0x800E9302LL);
    }
    return command;
}

// The lines that tell the launcher how the run went, in order: READY,
// RECONNECTING, ENDED and the error line's prefix.
QList<QByteArray> progress(const QList<QByteArray>& lines)
{
    QList<QByteArray> out;
    for (const QByteArray& line : lines) {
        if (line == kReady || line == kReconnecting || line == kEnded) {
            out << line;
        }
        else if (line.startsWith(kErrorPrefix)) {
            out << kErrorPrefix;
        }
    }
    return out;
}

}

// The host ends the stream with an error code; the recovery prompt's
// "Reconnect" starts a new session in the same process: RECONNECTING, then a
// second READY once the new connection runs. A STOP then ends the running
// stream: exit code 0 and no error line.
TEST_F(StreamProcessTest, ReconnectGivesReconnectingThenASecondReady)
{
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    const auto fakeHost = streamingHost();
    FakeHost& fake = *fakeHost;
    StreamChild child;
    ASSERT_NO_FATAL_FAILURE(startStream(child, fake));

    ASSERT_TRUE(fake.command(hostEnd("error")));
    const std::optional<testx::WindowInfo> prompt =
        m_x->waitForWindow([](const testx::WindowInfo& w) { return w.title == kConnectionLost; }, kWindowLimit);
    ASSERT_TRUE(prompt.has_value()) << m_x->describeWindows() << child.rawOutput().constData();
    ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, QStringLiteral("Return")));
    ASSERT_TRUE(child.waitForCount(kReady, 2, kStreamStartMs)) << child.rawOutput().constData();
    EXPECT_TRUE(fake.waitForEvents(QStringLiteral("video-start"), 2, kStreamStartMs));

    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.rawOutput().constData();
    EXPECT_EQ(progress(child.lines()), (QList<QByteArray>{kReady, kReconnecting, kReady, kEnded}))
        << child.rawOutput().constData();
    // The app ran on at the host: the new session resumed it.
    EXPECT_EQ(fake.requests(QStringLiteral("launch")).size(), 1);
    EXPECT_EQ(fake.requests(QStringLiteral("resume")).size(), 1);
    EXPECT_EQ(fake.events(QStringLiteral("control-connect")).size(), 2);
}

// Session after session in one stream process (the host ends each with an
// error, the user reconnects) leave its memory where the first few put it:
// what a session loads, the graphics drivers above all, is loaded once per
// process and not once per session.
TEST_F(StreamProcessTest, FiftySessionsInOneProcessKeepItsMemoryFlat)
{
    constexpr int kSessions = 50;
    constexpr int kWarmSessions = 5;
    // Growth allowed from the fifth session to the fiftieth.
    constexpr long kBoundKb = 3 * 1024;
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    // Freed memory is reused at once, so the resident set shows what stays.
    m_env.insert(QStringLiteral("ASAN_OPTIONS"),
                 m_env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    const auto fakeHost = streamingHost();
    FakeHost& fake = *fakeHost;
    StreamChild child;
    ASSERT_NO_FATAL_FAILURE(startStream(child, fake));

    long warm = -1;
    for (int session = 2; session <= kSessions; session++) {
        ASSERT_TRUE(fake.command(hostEnd("error")));
        const std::optional<testx::WindowInfo> prompt = m_x->waitForWindow(
            [](const testx::WindowInfo& w) { return w.title == kConnectionLost; }, kWindowLimit);
        ASSERT_TRUE(prompt.has_value()) << "session " << session << m_x->describeWindows();
        ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, QStringLiteral("Return")));
        ASSERT_TRUE(m_x->waitForNoWindow([](const testx::WindowInfo& w) { return w.title == kConnectionLost; },
                                         kWindowLimit));
        ASSERT_TRUE(child.waitForCount(kReady, session, kStreamStartMs)) << child.rawOutput().constData();
        ASSERT_TRUE(fake.waitForEvents(QStringLiteral("video-start"), session, kStreamStartMs));
        if (session == kWarmSessions) {
            warm = testsupport::residentSetKb(child.processId());
        }
    }
    const long last = testsupport::residentSetKb(child.processId());
    ASSERT_GT(warm, 0);
    ASSERT_GT(last, 0);
    std::printf("stream process resident set: %ld kB after %d sessions, %ld kB after %d\n", warm, kWarmSessions,
                last, kSessions);
    RecordProperty("rss_kb_after_warm_sessions", std::to_string(warm));
    RecordProperty("rss_kb_after_all_sessions", std::to_string(last));
    EXPECT_LT(last - warm, kBoundKb);

    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.rawOutput().constData();
}

// How the last session ends decides the exit code: 0 for a normal end
// (the host's graceful end, or "End stream" in the recovery prompt, which
// ends the stream as the user's choice), 2 for a stream the host ended with
// an error code that the user then closed, 1 for a session that could not
// launch, with its error line.
TEST_F(StreamProcessTest, ExitCodeFollowsHowTheStreamEnded)
{
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    // Answers the recovery prompt after the host's error end with `key`, or
    // closes the stream window (as a window manager's close button does)
    // when `key` is empty.
    const auto afterErrorEnd = [this](FakeHost& fake, const QString& key) {
        ASSERT_TRUE(fake.command(hostEnd("error")));
        const std::optional<testx::WindowInfo> prompt =
            m_x->waitForWindow([](const testx::WindowInfo& w) { return w.title == kConnectionLost; }, kWindowLimit);
        ASSERT_TRUE(prompt.has_value()) << m_x->describeWindows();
        if (!key.isEmpty()) {
            ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, key));
            return;
        }
        // The stream window (the renderer's set-up may have made it anew):
        // its title begins with the user's name from the session identity.
        const std::optional<testx::WindowInfo> stream = m_x->waitForWindow(
            [](const testx::WindowInfo& w) { return w.title.startsWith(QLatin1String("tester - ")); }, kWindowLimit);
        ASSERT_TRUE(stream.has_value()) << m_x->describeWindows();
        ASSERT_TRUE(m_x->sendCloseRequest(stream->id));
    };
    struct Case {
        const char* what;
        QStringList hostOptions;
        // How the live stream is ended; none: no stream is expected.
        std::function<void(FakeHost&)> end;
        int exitCode;
        QList<QByteArray> progress;
    };
    const Case cases[] = {
        {"the host ends the stream gracefully", {},
         [](FakeHost& fake) { ASSERT_TRUE(fake.command(hostEnd("graceful"))); }, 0, {kReady, kEnded}},
        {"the host's error end, the user closes the stream window", {},
         [&](FakeHost& fake) { afterErrorEnd(fake, QString()); }, 2, {kReady, kEnded}},
        {"the host's error end, the user picks \"End stream\"", {},
         [&](FakeHost& fake) { afterErrorEnd(fake, QStringLiteral("Escape")); }, 0, {kReady, kEnded}},
        {"the host refuses the launch", {QStringLiteral("--fault"), QStringLiteral("status:launch=503:no seat")},
         nullptr, 1, {kErrorPrefix, kEnded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fakeHost = streamingHost(c.hostOptions);
        FakeHost& fake = *fakeHost;
        StreamChild child;
        if (c.end) {
            ASSERT_NO_FATAL_FAILURE(startStream(child, fake));
            ASSERT_NO_FATAL_FAILURE(c.end(fake));
        }
        else {
            ASSERT_NO_FATAL_FAILURE(writeSnapshot(fake));
            start(child);
            child.send(kIdentity);
        }
        EXPECT_EQ(child.finish(), c.exitCode) << child.rawOutput().constData() << child.logTail().constData();
        EXPECT_EQ(progress(child.lines()), c.progress) << child.rawOutput().constData();
        if (!c.end) {
            EXPECT_TRUE(child.errorMessage().contains(QStringLiteral("no seat"))) << child.errorMessage().toStdString();
            EXPECT_EQ(fake.requests(QStringLiteral("launch")).size(), 1);
        }
        // The stream window and the prompt are gone with the process.
        EXPECT_TRUE(m_x->waitForNoWindow([](const testx::WindowInfo& w) { return w.mapped; }, 10s))
            << m_x->describeWindows();
    }
}
