// The stream process's streaming passes with scripted sessions: the marker
// lines of each session (READY from the session's own thread, RECONNECTING
// then a second READY), the result codes 0/1/2, the error text a reconnect
// drops, stops, and the room reboot offer.

#include "scriptedsession.h"
#include "streaming/streampass.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Stands in for the stream process's driver: every callback the passes use is wired to record what
// happened (marker lines, pump calls, notice texts), so each test runs the passes and then
// compares these records with what it expects.
struct Harness {
    StreamPassState state;
    // Guards lines because a marker such as READY can be written from the session's own thread
    // while other lines come from the thread running the passes.
    std::mutex linesMutex;
    QList<QByteArray> lines;
    QStringList notices;
    int pumps = 0;
    // Answers roomRebootAvailable; trayShows is what showTrayMessage returns, telling the passes
    // whether the tray showed a launch warning.
    bool rebootAvailable = false;
    bool trayShows = true;

    Harness()
    {
        state.managed = true;
        state.writeLine = [this](const QByteArray& line) {
            std::lock_guard<std::mutex> guard(linesMutex);
            lines << line;
        };
        state.pump = [this] { pumps++; };
        state.killBusyPrompt = [this] { notices << QStringLiteral("kill busy"); };
        state.showBusyNotice = [this](const QString& text) { notices << text; };
        // Stored as "title:message", e.g. "KiVO:Your host PC doesn't support HDR streaming."; the
        // third argument is ignored.
        state.showTrayMessage = [this](const QString& title, const QString& message, const QString&) {
            notices << title + QLatin1Char(':') + message;
            return trayShows;
        };
        state.roomRebootAvailable = [this] { return rebootAvailable; };
    }

    // The session is handed over by reference to its pointer, and the check requires
    // runStreamPasses to leave that pointer empty when it returns, so no session outlives the
    // passes.
    void run(ScriptBook& book)
    {
        auto session = std::make_unique<ScriptedSession>(book);
        runStreamPasses(state, session);
        EXPECT_EQ(session, nullptr);
    }
};

// Builds the expected line list from marker constants, keeping their order.
QList<QByteArray> markers(std::initializer_list<const char*> names)
{
    QList<QByteArray> out;
    for (const char* name : names) {
        out << QByteArray(name);
    }
    return out;
}

using namespace StreamProtocol;

}

// A reconnection asked for in the stream window is announced once, before
// the window hides (the launcher's window takes over at once); one that came
// before any window showed is announced by the clean-up.
TEST(StreamPassTest, ReconnectGivesReconnectingThenASecondReady)
{
    // firstConnects false makes the first session fail before its window showed, so no READY or
    // VISIBLE precedes RECONNECTING.
    struct Case {
        const char* what;
        bool firstConnects;
        QList<QByteArray> expected;
    };
    const Case cases[] = {
        {"from the stream window", true,
         markers({kReadyMarker, kVisibleMarker, kReconnectingMarker, kHiddenMarker, kReadyMarker, kVisibleMarker,
                  kHiddenMarker})},
        {"before the window showed", false,
         markers({kReconnectingMarker, kReadyMarker, kVisibleMarker, kHiddenMarker})},
    };
    // A fresh Harness and ScriptBook per case, so lines, pumps and the created count start at
    // zero.
    for (const Case& c : cases) {
        Harness h;
        ScriptBook book;
        SessionScript first;
        first.reconnect = true;
        first.connects = c.firstConnects;
        // The first script asks for a reconnect and the second is a plain session; book.created
        // must reach 2, one session per script.
        book.scripts = {first, SessionScript{}};
        h.run(book);
        EXPECT_EQ(h.lines, c.expected) << c.what;
        EXPECT_EQ(book.created, 2) << c.what;
        EXPECT_EQ(h.state.result, 0) << c.what;
        EXPECT_TRUE(h.state.errorText.isEmpty()) << c.what;
        EXPECT_GE(h.pumps, 1) << c.what;
        EXPECT_FALSE(h.state.sessionRunning) << c.what;
    }
}

namespace {

// scripts are used in order, one per session created; expectedResult is 0 for a normal end, 1 for
// a start or launch failure with error text, 2 for an end with an error code.
struct ResultCase {
    const char* what;
    QList<SessionScript> scripts;
    int expectedResult;
    QString expectedError;
};

// Starts from a default SessionScript and applies edit, so each case names only the fields it
// changes.
SessionScript script(std::function<void(SessionScript&)> edit)
{
    SessionScript s;
    edit(s);
    return s;
}

}

TEST(StreamPassTest, ResultFollowsTheLastSession)
{
    // Traced from the cases: endErrorCode 7 alone gives 2, but a launchError with endErrorCode 3
    // gives 1 and that text; a stage failure reads "Starting <stage> failed: Error -1"; an error
    // in a session that asked to reconnect is dropped when the next one ends normally.
    const ResultCase cases[] = {
        {"normal end", {SessionScript{}}, 0, {}},
        {"end with an error code", {script([](SessionScript& s) { s.endErrorCode = 7; })}, 2, {}},
        {"launch error", {script([](SessionScript& s) {
             s.launchError = QStringLiteral("Unable to start the video output: none");
             s.endErrorCode = 3;
         })},
         1, QStringLiteral("Unable to start the video output: none")},
        {"stage failure", {script([](SessionScript& s) { s.stageFailure = QStringLiteral("RTSP handshake"); })}, 1,
         QStringLiteral("Starting RTSP handshake failed: Error -1")},
        {"start failed without a reason", {script([](SessionScript& s) { s.connects = false; })}, 1,
         QStringLiteral("Failed to start the stream")},
        {"an error before a reconnect is dropped",
         {script([](SessionScript& s) {
              s.endErrorCode = 9;
              s.reconnect = true;
              s.launchError = QStringLiteral("lost");
          }),
          SessionScript{}},
         0, {}},
        {"the reconnect session's failure counts",
         {script([](SessionScript& s) { s.reconnect = true; }),
          script([](SessionScript& s) { s.stageFailure = QStringLiteral("control stream"); })},
         1, QStringLiteral("Starting control stream failed: Error -1")},
    };
    for (const ResultCase& c : cases) {
        Harness h;
        ScriptBook book;
        book.scripts = c.scripts;
        h.run(book);
        EXPECT_EQ(h.state.result, c.expectedResult) << c.what;
        EXPECT_EQ(h.state.errorText, c.expectedError) << c.what;
        // Each script yields exactly one session and no extra one is made.
        EXPECT_EQ(book.created, c.scripts.size()) << c.what;
    }
}

TEST(StreamPassTest, StopEndsTheRunningSessionAndNoReconnectFollows)
{
    Harness h;
    ScriptBook book;
    book.scripts = {script([](SessionScript& s) {
        s.waitForStop = true;
        s.reconnect = true;
    })};
    // The pump is where the driver reads "STOP".
    h.state.pump = [&h] {
        if (++h.pumps == 3) {
            h.state.stopRequested = true;
            h.state.stopRunningSession();
        }
    };
    h.run(book);
    // The session asked to reconnect, yet no second session is created after a stop.
    EXPECT_EQ(book.events, (QStringList{"exec", "stop"}));
    EXPECT_EQ(book.created, 1);
    // After the passes the stop callable is left empty.
    EXPECT_FALSE(h.state.stopRunningSession);
}

TEST(StreamPassTest, RoomRebootOnlyWhenManagedAndOffered)
{
    // All four combinations; only managed and offered together give the reboot event and the
    // reboot marker line.
    for (const bool managed : {false, true}) {
        for (const bool offered : {false, true}) {
            Harness h;
            h.state.managed = managed;
            h.rebootAvailable = offered;
            ScriptBook book;
            book.scripts = {script([](SessionScript& s) { s.rebootRequest = true; })};
            h.run(book);
            const bool expected = managed && offered;
            EXPECT_EQ(book.events.contains(QStringLiteral("room reboot for 0123456789ABCDEF")), expected)
                << managed << offered;
            EXPECT_EQ(h.lines.contains(QByteArray(kRebootRequestMarker)), expected) << managed << offered;
        }
    }
}

TEST(StreamPassTest, StageTextsGoToTheBusyNoticeAndTheNoticeCloses)
{
    Harness h;
    ScriptBook book;
    // A default session, whose first stage text opens the busy notice.
    book.scripts = {SessionScript{}};
    h.run(book);
    ASSERT_FALSE(h.notices.isEmpty());
    EXPECT_EQ(h.notices.first(), QStringLiteral("Starting RTSP handshake..."));
    // "kill busy" shows the busy prompt was closed.
    EXPECT_TRUE(h.notices.contains(QStringLiteral("kill busy")));
}

// A launch warning goes to the tray; only one that nothing showed (the
// notice reached the log alone) lets the session go on without its hold.
TEST(StreamPassTest, LaunchWarningHoldsTheStartOnlyWhenTheTrayShowedIt)
{
    // For both tray outcomes the warning reaches the tray; the session hears "warning not shown"
    // only when showTrayMessage returned false.
    for (const bool shown : {true, false}) {
        Harness h;
        h.trayShows = shown;
        ScriptBook book;
        SessionScript script;
        script.launchWarning = QStringLiteral("Your host PC doesn't support HDR streaming.");
        book.scripts = {script};
        h.run(book);
        EXPECT_TRUE(h.notices.contains(QStringLiteral("KiVO:Your host PC doesn't support HDR streaming.")))
            << shown;
        EXPECT_EQ(book.events.contains(QStringLiteral("warning not shown")), !shown) << shown;
    }
}

// A stage that failed with a socket error a user can act on says the cause
// in Korean first; the stage and its code stay on the line behind it. Other
// codes keep the stage line alone.
TEST(StreamPassTest, AStageFailureSaysItsCauseWhereTheCodeTellsOne)
{
    // Codes whose expected message has a cause line, and two (-1 and 404) whose message is the
    // stage line alone.
    const struct {
        int code;
        const char* cause; // the message's first line; empty: none
    } cases[] = {
        {10061, "PC가 연결을 거부했습니다. PC에서 스트리밍 서비스가 실행 중인지 확인한 뒤 다시 시도해주세요."},
        {10060, "PC가 응답하지 않습니다. PC와 네트워크 상태를 확인한 뒤 다시 시도해주세요."},
        {10054, "PC가 연결을 끊었습니다. 잠시 후 다시 시도해주세요."},
        {10065, "PC에 연결할 수 없습니다. PC가 켜져 있고 네트워크에 연결되어 있는지 확인해주세요."},
        {11001, "PC의 주소를 찾지 못했습니다. 잠시 후 다시 시도해주세요."},
        {-1, ""},
        {404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // E.g. for 10054: "Starting RTSP handshake failed: Error 10054", placed after the cause
        // and a newline.
        const QString stageLine = QStringLiteral("Starting RTSP handshake failed: Error %1").arg(c.code);
        const QString cause = QString::fromUtf8(c.cause);
        EXPECT_EQ(formatStageFailedMessage(QStringLiteral("RTSP handshake"), c.code, QString()),
                  cause.isEmpty() ? stageLine : cause + QLatin1Char('\n') + stageLine);
    }
    // The firewall hint stays last.
    EXPECT_TRUE(formatStageFailedMessage(QStringLiteral("RTSP handshake"), 10060, QStringLiteral("48010"))
                    .endsWith(QStringLiteral("port(s): 48010")));
}

int main(int argc, char** argv)
{
    // The application object exists before any test runs and until RUN_ALL_TESTS returns, so the
    // Qt code the passes run has one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
