// The stream recovery relay with the real prompt process: this test program
// is its own prompt child (the relay starts the running executable with
// "--stream-recovery"), shown on a private Xvfb server.

#include "streaming/streamrecoverydialog.h"
#include "streaming/streamrecoveryprompt.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testx::WindowInfo;

// The child copies the request it receives to this file before answering.
constexpr char kRecordVariable[] = "KIVO_TEST_PROMPT_RECORD";
// The child exits with this code at once instead of showing the window.
constexpr char kExitVariable[] = "KIVO_TEST_PROMPT_EXIT";

// How long each test waits for a prompt window to appear on its X server.
constexpr auto kWindowTimeout = 30s;
// How long each test waits for the relay to emit reconnectRequested or endStreamRequested.
constexpr int kSignalTimeoutMs = 20000;

// ---- placement ----------------------------------------------------------------

TEST(StreamRecoveryPromptPosition, FollowsTheStreamWindowWithinItsScreen)
{
    // `full` loses 40 px at the bottom, so its available area ends at y 1040. The expected points
    // fit a 380 × 190 prompt whose top-left is the centre minus (190, 95). In the first case the
    // centre is (100 + 1279 / 2, 100 + 719 / 2) = (739, 459), which gives (549, 364).
    const PromptScreen full{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}; // task bar at the bottom
    const PromptScreen right{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)};
    const PromptScreen twin{QRect(1920, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)};
    // In the larger-overlap case, `full` shows 220 × 180 of the window and `right` shows 680 ×
    // 124. `right` wins, and y 1119 − 95 is clamped to 1024 − 190 = 834.
    struct Case {
        const char* name;
        QRect stream;
        QList<PromptScreen> screens;
        QPoint expected;
    };
    // Centres are Qt's integer centres: x + (width - 1) / 2.
    const Case cases[] = {
        {"centred on the stream window", QRect(100, 100, 1280, 720), {full}, QPoint(549, 364)},
        {"invalid stream rectangle: centre of the primary's available area", QRect(), {full, right},
         QPoint(959 - 190, 519 - 95)},
        {"partly off the right edge: right edge stays inside", QRect(1700, 300, 800, 600), {full},
         QPoint(1920 - 380, 599 - 95)},
        {"bottom and right clamp together", QRect(1800, 1000, 400, 400), {full}, QPoint(1540, 850)},
        // Centre (2149, 1119) lies on no screen; the right screen shows more
        // of the window, and the prompt is kept inside its area.
        {"centre off every screen: the screen with the larger overlap", QRect(1700, 900, 900, 440), {full, right},
         QPoint(2149 - 190, 1024 - 190)},
        // Centre (1919, 1099) lies on no screen; both show 100 x 80.
        {"equal overlaps: the earlier screen stays", QRect(1820, 1000, 200, 200), {full, twin},
         QPoint(1920 - 380, 1040 - 190)},
        {"equal overlaps, other order", QRect(1820, 1000, 200, 200), {twin, full}, QPoint(1920, 1080 - 190)},
        {"stream window on no screen: the primary's area", QRect(5000, 5000, 100, 100), {full, right},
         QPoint(959 - 190, 519 - 95)},
        {"no screen at all: clamped into the stream window", QRect(0, 0, 100, 100), {}, QPoint(0, 0)},
        {"area smaller than the prompt: top and left edges win", QRect(0, 0, 200, 100),
         {PromptScreen{QRect(0, 0, 300, 150), QRect(10, 20, 300, 150)}}, QPoint(10, 20)},
    };
    for (const Case& c : cases) {
        // Names the failing case in each failure message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamRecoveryPromptPosition(c.stream, c.screens), c.expected);
    }
}

// ---- the relay with its prompt -----------------------------------------------------

struct ReasonCase {
    int reason;
    const char* title;
    const char* message;
};

const ReasonCase kNoVideo{1, "영상 신호를 받지 못했습니다",
                          "PC에서 영상이 도착하지 않고 있습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다."};
const ReasonCase kVideoStopped{2, "영상 신호가 중단되었습니다",
                               "PC에서 영상이 더 이상 도착하지 않습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다."};
const ReasonCase kConnectionLost{3, "연결이 끊어졌습니다",
                                 "PC와의 연결이 끊어졌습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다."};
// An unknown reason, here 7, falls back to the texts of reason 2.
const ReasonCase kUnknownReason{7, kVideoStopped.title, kVideoStopped.message};

// gtest prints a failing parameter through this: the reason number only.
void PrintTo(const ReasonCase& c, std::ostream* os)
{
    *os << "reason " << c.reason;
}

// Each test gets its own X server, client and temporary directory. SetUp prepares the environment
// that the prompt children inherit.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected texts are the Korean translations, so without this catalogue no window
        // title would match.
        ASSERT_TRUE(translator.load(QStringLiteral(":/languages/stream_recovery_ko")))
            << "the stream_recovery_ko catalogue is missing";
        QCoreApplication::installTranslator(&translator);
        // startDisplay returns an empty string on success, otherwise a description of what could
        // not be started.
        const std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(directory.isValid());
        // The prompt children inherit this environment.
        qputenv("DISPLAY", server.display().toLocal8Bit());
        qunsetenv("SLINT_BACKEND");
        qputenv(kRecordVariable, recordPath().toLocal8Bit());
        // The environment is shared by the whole test program, and
        // AnUnexpectedExitIsLoggedWithoutASignal sets this variable without unsetting it. Clearing
        // it here keeps later prompts from exiting at once.
        qunsetenv(kExitVariable);
    }

    void TearDown() override
    {
        QCoreApplication::removeTranslator(&translator);
        qunsetenv(kRecordVariable);
    }

    QString recordPath() const { return directory.filePath(QStringLiteral("request.json")); }

    // An empty object when the child has written no record or the record does not parse.
    QJsonObject recordedRequest() const
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Waits for a window with exactly this title. On timeout it records a failure listing the
    // windows that do exist and returns nothing, and callers then ASSERT on the result.
    std::optional<WindowInfo> window(const QString& title)
    {
        std::optional<WindowInfo> found =
            x->waitForWindow([&title](const WindowInfo& w) { return w.title == title; }, kWindowTimeout);
        if (!found) {
            ADD_FAILURE() << "no window \"" << title.toStdString() << "\"; windows:\n" << x->describeWindows();
        }
        return found;
    }

    // Finds the prompt among the relay's QProcess children. Ended processes can stay children
    // until deleted, so only a process that is not NotRunning counts.
    static QProcess* runningPrompt(StreamRecoveryDialog& relay)
    {
        for (QProcess* process : relay.findChildren<QProcess*>()) {
            if (process->state() != QProcess::NotRunning) {
                return process;
            }
        }
        return nullptr;
    }

    // Whether the process with this id is gone (reaped by its QProcess).
    static bool gone(qint64 pid)
    {
        // At most 500 rounds of about 10 ms. kill with signal 0 fails once no process with that id
        // exists, which happens after the destructor of its QProcess has reaped it.
        for (int i = 0; i < 500; i++) {
            QCoreApplication::processEvents();
            // The relay hands ended processes to deleteLater; their
            // destructors reap them.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (kill(pid_t(pid), 0) != 0) {
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }

    // Whether the relay let go of every prompt process it started (bounded):
    // then no prompt is left to report anything.
    static bool holdsNoPrompt(StreamRecoveryDialog& relay)
    {
        // Same bound as gone: the relay holds no prompt once deferred deletes have removed its
        // last QProcess child.
        for (int i = 0; i < 500; i++) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (relay.findChildren<QProcess*>().isEmpty()) {
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }

    QTranslator translator;
    QTemporaryDir directory;
    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
};

class RelayReasonTest : public RelayTest, public ::testing::WithParamInterface<ReasonCase> {};

// Covers one reason per instance. It checks the request the prompt received, the window's position
// on the X server, and that Escape ends the stream.
TEST_P(RelayReasonTest, ShowsTheReasonsKoreanTextsAndEndsTheStreamOnDismiss)
{
    const ReasonCase& c = GetParam();
    StreamRecoveryDialog relay;
    QSignalSpy reconnect(&relay, &StreamRecoveryDialog::reconnectRequested);
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    const QRect stream(10, 10, 600, 400);
    relay.show(c.reason, stream);

    const std::optional<WindowInfo> shown = window(QString::fromUtf8(c.title));
    ASSERT_TRUE(shown.has_value());
    // The child writes this record before it shows its window, so the record exists once the
    // window has been found.
    const QJsonObject request = recordedRequest();
    EXPECT_EQ(request.value("title").toString(), QString::fromUtf8(c.title));
    EXPECT_EQ(request.value("message").toString(), QString::fromUtf8(c.message));
    EXPECT_EQ(request.value("accept").toString(), QStringLiteral("재연결"));
    EXPECT_EQ(request.value("dismiss").toString(), QStringLiteral("연결 종료"));
    EXPECT_EQ(request.value("busy"), QJsonValue(false));
    EXPECT_FALSE(request.contains("scrollable"));
    QList<PromptScreen> screens;
    // The relay's screens come from the offscreen platform, and the same function computes the
    // expected position. The window on the X server must then sit exactly there.
    for (QScreen* screen : QGuiApplication::screens()) {
        screens.append({screen->geometry(), screen->availableGeometry()});
    }
    const QPoint expected = streamRecoveryPromptPosition(stream, screens);
    EXPECT_EQ(request.value("x"), QJsonValue(expected.x()));
    EXPECT_EQ(request.value("y"), QJsonValue(expected.y()));
    EXPECT_EQ(QPoint(shown->x, shown->y), expected);

    // Escape dismisses the prompt: exactly one endStreamRequested, no reconnect, and no prompt
    // left running.
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Escape")));
    ASSERT_TRUE(endStream.wait(kSignalTimeoutMs));
    EXPECT_EQ(endStream.count(), 1);
    EXPECT_EQ(reconnect.count(), 0);
    EXPECT_EQ(runningPrompt(relay), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Reasons, RelayReasonTest,
                         ::testing::Values(kNoVideo, kVideoStopped, kConnectionLost, kUnknownReason),
                         [](const auto& info) { return "Reason" + std::to_string(info.param.reason); });

TEST_F(RelayTest, AcceptRequestsAReconnection)
{
    StreamRecoveryDialog relay;
    QSignalSpy reconnect(&relay, &StreamRecoveryDialog::reconnectRequested);
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    // An invalid stream rectangle places the prompt by the primary screen's available area.
    relay.show(3, QRect());
    const std::optional<WindowInfo> shown = window(QString::fromUtf8(kConnectionLost.title));
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Return")));
    ASSERT_TRUE(reconnect.wait(kSignalTimeoutMs));
    EXPECT_EQ(reconnect.count(), 1);
    EXPECT_EQ(endStream.count(), 0);

    // The relay can show further prompts.
    relay.show(1, QRect());
    const std::optional<WindowInfo> again = window(QString::fromUtf8(kNoVideo.title));
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(testx::pressKey(server.display(), again->id, QStringLiteral("Return")));
    ASSERT_TRUE(reconnect.wait(kSignalTimeoutMs));
    EXPECT_EQ(reconnect.count(), 2);
}

// dismiss ends the prompt and emits neither signal. The prompt's process, its window and the
// relay's QProcess object must all go.
TEST_F(RelayTest, DismissKillsTheRunningPromptSilently)
{
    StreamRecoveryDialog relay;
    QSignalSpy reconnect(&relay, &StreamRecoveryDialog::reconnectRequested);
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    relay.show(1, QRect());
    ASSERT_TRUE(window(QString::fromUtf8(kNoVideo.title)).has_value());
    QProcess* prompt = runningPrompt(relay);
    ASSERT_NE(prompt, nullptr);
    const qint64 pid = prompt->processId();

    relay.dismiss();
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(x->waitForNoWindow([](const WindowInfo& w) { return w.title == QString::fromUtf8(kNoVideo.title); },
                                   10s));
    EXPECT_TRUE(holdsNoPrompt(relay));
    EXPECT_EQ(reconnect.count(), 0);
    EXPECT_EQ(endStream.count(), 0);
}

TEST_F(RelayTest, ReasonZeroEndsTheRunningPromptAndShowsNothing)
{
    StreamRecoveryDialog relay;
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    relay.show(3, QRect());
    ASSERT_TRUE(window(QString::fromUtf8(kConnectionLost.title)).has_value());
    const qint64 pid = runningPrompt(relay)->processId();
    // Reason 0 ends the running prompt without starting a new one or emitting a signal.
    relay.show(0, QRect());
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(runningPrompt(relay), nullptr);
    // This predicate accepts any window, so the wait succeeds only when no top-level window is
    // left.
    EXPECT_TRUE(x->waitForNoWindow([](const WindowInfo&) { return true; }, 10s));
    EXPECT_EQ(endStream.count(), 0);
}

TEST_F(RelayTest, ASecondShowReplacesTheFirstPrompt)
{
    StreamRecoveryDialog relay;
    QSignalSpy reconnect(&relay, &StreamRecoveryDialog::reconnectRequested);
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    relay.show(1, QRect());
    // The second show comes before the first prompt's window was waited for. Only one top-level
    // window may appear, and after the answer both process objects must be released.
    relay.show(3, QRect());
    const std::optional<WindowInfo> shown = window(QString::fromUtf8(kConnectionLost.title));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(x->topLevelWindows().size(), 1u);
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Escape")));
    ASSERT_TRUE(endStream.wait(kSignalTimeoutMs));
    EXPECT_TRUE(holdsNoPrompt(relay));
    EXPECT_EQ(endStream.count(), 1);
    EXPECT_EQ(reconnect.count(), 0);
}

TEST_F(RelayTest, DestroyingTheRelayEndsItsPrompt)
{
    qint64 pid = 0;
    {
        StreamRecoveryDialog relay;
        relay.show(2, QRect());
        ASSERT_TRUE(window(QString::fromUtf8(kVideoStopped.title)).has_value());
        pid = runningPrompt(relay)->processId();
    }
    EXPECT_TRUE(gone(pid));
}

// Filled by collectWarnings. A Qt message handler is a plain function, so the collected state has
// to be global.
QStringList warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg) {
        warnings.append(message);
    }
}

// With the exit variable set to 1 the child exits at once with code 1. The relay must log that
// code and emit neither signal.
TEST_F(RelayTest, AnUnexpectedExitIsLoggedWithoutASignal)
{
    qputenv(kExitVariable, "1");
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    StreamRecoveryDialog relay;
    QSignalSpy reconnect(&relay, &StreamRecoveryDialog::reconnectRequested);
    QSignalSpy endStream(&relay, &StreamRecoveryDialog::endStreamRequested);
    relay.show(1, QRect());
    const QString expected = QStringLiteral("Stream recovery prompt exited unexpectedly: 1");
    // Until the prompt is gone and its exit is logged (at most 20 s).
    for (int i = 0; i < 2000 && (runningPrompt(relay) != nullptr || !warnings.contains(expected)); i++) {
        QTest::qWait(10);
    }
    // The previous handler is put back before the checks, so later warnings are no longer
    // swallowed into the list.
    qInstallMessageHandler(previous);
    EXPECT_EQ(runningPrompt(relay), nullptr);
    EXPECT_EQ(reconnect.count(), 0);
    EXPECT_EQ(endStream.count(), 0);
    EXPECT_TRUE(warnings.contains(expected)) << warnings.join('\n').toStdString();
}

// The prompt child: record the request, then answer as the program does.
int runPromptChild(int argc, char** argv)
{
    // The exit variable wins over everything else: its value, read with atoi, is the exit code.
    if (const char* code = getenv(kExitVariable)) {
        return atoi(code);
    }
    if (const char* record = getenv(kRecordVariable)) {
        QFile input;
        // Reads the relay's whole request from standard input without closing it. Codes 90 to 92
        // tell which recording step failed.
        if (!input.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            return 90;
        }
        const QByteArray request = input.readAll();
        QFile copy(QString::fromLocal8Bit(record));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(request) != request.size()) {
            return 91;
        }
        copy.close();
        // Reopens standard input on the copy, so runStreamRecoveryDialog reads the same request it
        // would have read from the pipe.
        if (freopen(record, "rb", stdin) == nullptr) {
            return 92;
        }
    }
    return runStreamRecoveryDialog(argc, argv);
}

}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        // The relay starts this running executable with "--stream-recovery", so the test program
        // acts as the prompt child. It does so before any Qt application or gtest set-up.
        if (strcmp(argv[i], "--stream-recovery") == 0) {
            return runPromptChild(argc, argv);
        }
    }
    // The relay's screens come from the offscreen platform; the prompts
    // go to each test's own X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Set only when unset, so an explicitly chosen platform is kept.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Created before the tests run, since the tests use QGuiApplication::screens and QProcess
    // event handling.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
