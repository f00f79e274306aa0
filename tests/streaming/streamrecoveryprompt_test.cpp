// The prompt process: the program run with "--stream-recovery" on a private
// Xvfb server, driven by real key presses.

#include "streaming/streamrecoveryprompt.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testx::WindowInfo;

// Bounds each wait for a prompt's window to appear, and also the retry loops for the clipboard
// copy and the screenshots.
constexpr auto kWindowTimeout = 30s; // sanitizer builds start slowly
// Default wait in exitCode(): a prompt still open after 20 s is reported as -1 rather than an exit
// code.
constexpr int kExitTimeoutMs = 20000;

// Each test gets its own X server, started in SetUp. Each start() adds a child to processes.
// TearDown kills any child that is still running. Members are destroyed in reverse order, so the
// children (declared after server) go before the server.
class PromptProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // startDisplay returns a description of what is missing, with empty meaning success. A
        // fatal failure in SetUp keeps the test body from running.
        const std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
    }

    void TearDown() override
    {
        // Children left running here are prompts that were never answered, for example after an
        // ASSERT ended the test early. Each gets up to 5 s to be reaped after kill().
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Starts the program with the request bytes on its standard input, then closes that input. The
    // returned pointer stays owned by processes and is valid until the fixture is destroyed. The
    // default arguments select the prompt mode; callers may pass others.
    QProcess* start(const QByteArray& request, const QStringList& arguments = {QStringLiteral("--stream-recovery")})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child draws on this test's private server. A SLINT_BACKEND set in the runner's
        // environment is dropped so it cannot choose a different backend for the child.
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        environment.remove(QStringLiteral("SLINT_BACKEND"));
        // No desktop session bus, as on many machines: the toolkit notices,
        // and the child must not say so on the console.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // A per-fixture temporary directory, so children never share the runner's runtime
        // directory.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(KIVO_EXECUTABLE), arguments);
        // EXPECT, not ASSERT: ASSERT only works in functions returning void, and this one returns
        // a pointer.
        EXPECT_TRUE(process->waitForStarted(10000));
        process->write(request);
        // An empty request leaves no bytes to wait for, so waitForBytesWritten is not consulted
        // then.
        EXPECT_TRUE(request.isEmpty() || process->waitForBytesWritten(10000));
        // Gives the child end of input, so the request it reads is exactly the bytes written
        // above, including none at all.
        process->closeWriteChannel();
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    QProcess* start(const QJsonObject& request)
    {
        // One compact line of JSON, the same bytes the raw overload would get from a caller.
        return start(QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

    std::optional<WindowInfo> window(const QString& title)
    {
        // Matches the title exactly, so each test uses a title no other running prompt has.
        std::optional<WindowInfo> found =
            x->waitForWindow([&title](const WindowInfo& w) { return w.title == title; }, kWindowTimeout);
        // On a miss, the failure lists the server's windows and every child's state, exit code and
        // standard error. The function then returns nullopt so the caller's ASSERT stops the test.
        // Reading standard error here drains it.
        if (!found) {
            std::string children;
            for (const auto& process : processes) {
                // QProcess::state() is an enum printed as its number: 0 is not running, 1 is
                // starting, 2 is running.
                children += "state " + std::to_string(process->state()) + " exit " +
                            std::to_string(process->exitCode()) + ": " +
                            process->readAllStandardError().toStdString() + "\n";
            }
            ADD_FAILURE() << "no window \"" << title.toStdString() << "\"; windows:\n"
                          << x->describeWindows() << "prompts:\n" << children;
        }
        return found;
    }

    // The exit code, or -1 when the process did not end normally in time.
    static int exitCode(QProcess* process, int timeoutMs = kExitTimeoutMs)
    {
        // A crash (CrashExit) and a timeout both give -1. Qt's waitForFinished also returns false
        // for a process already finished and waited on, so this is called once per process.
        if (!process->waitForFinished(timeoutMs) || process->exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process->exitCode();
    }

    // Several prompts at once, one per request, each found by its title.
    std::map<QString, WindowInfo> showAll(const std::map<QString, QJsonObject>& requests)
    {
        // All children are started before any window is awaited, so the prompts start up side by
        // side. The map's key always overrides any "title" in the body.
        for (const auto& [title, body] : requests) {
            QJsonObject full = body;
            full.insert(QStringLiteral("title"), title);
            start(full);
        }
        std::map<QString, WindowInfo> shown;
        // Windows are awaited in key order. A missing one is left out of the result, so callers
        // compare sizes to catch it.
        for (const auto& [title, body] : requests) {
            if (const std::optional<WindowInfo> w = window(title)) {
                shown.emplace(title, *w);
            }
        }
        return shown;
    }

    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
    std::vector<std::unique_ptr<QProcess>> processes;
    QTemporaryDir runtimeDir;
};

// A complete prompt request with a fixed message and no spinner. Empty accept or dismiss texts are
// passed through as empty strings.
QJsonObject request(const QString& title, const QString& accept, const QString& dismiss)
{
    return {{"title", title}, {"message", QStringLiteral("메시지")}, {"accept", accept}, {"dismiss", dismiss},
            {"busy", false}};
}

// name doubles as the test name suffix and as part of the window title. expected is the exit code
// the key must produce.
struct KeyCase {
    const char* name;
    const char* accept;
    const char* dismiss;
    const char* key;
    int expected;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromptKeyTest : public PromptProcessTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PromptKeyTest, KeyEndsThePromptWithItsAnswer)
{
    const KeyCase& c = GetParam();
    // Each case's title carries its name, so cases never match each other's windows.
    const QString title = QStringLiteral("키 ") + QString::fromUtf8(c.name);
    QProcess* prompt = start(request(title, QString::fromUtf8(c.accept), QString::fromUtf8(c.dismiss)));
    const std::optional<WindowInfo> shown = window(title);
    ASSERT_TRUE(shown.has_value()) << prompt->readAllStandardError().toStdString();
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QString::fromUtf8(c.key)));
    EXPECT_EQ(exitCode(prompt), c.expected) << prompt->readAllStandardError().toStdString();
    // The streamed messages above run only on failure, so this is the first read of standard error
    // when everything passed.
    EXPECT_EQ(prompt->readAllStandardError().toStdString(), "") << "printed without being asked";
}

// The name generator turns each case's name into the test name, so names must stay letters, digits
// and underscores. The third case has neither button text and still expects Escape to dismiss.
INSTANTIATE_TEST_SUITE_P(Keys, PromptKeyTest,
                         ::testing::Values(KeyCase{"ReturnAccepts", "재연결", "연결 종료", "Return", kPromptAccepted},
                                           KeyCase{"EscapeDismisses", "재연결", "연결 종료", "Escape", kPromptDismissed},
                                           KeyCase{"EscapeWithoutButtons", "", "", "Escape", kPromptDismissed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PromptProcessTest, ReturnWithoutAcceptTextDoesNothing)
{
    // Runs once with a dismiss text and once with none. The title includes the dismiss text, so
    // the second title ends in a space and differs from the first.
    for (const QString& dismiss : {QStringLiteral("연결 종료"), QString()}) {
        SCOPED_TRACE(dismiss.toStdString());
        const QString title = QStringLiteral("확인 없음 ") + dismiss;
        QProcess* prompt = start(request(title, QString(), dismiss));
        const std::optional<WindowInfo> shown = window(title);
        ASSERT_TRUE(shown.has_value());
        ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Return")));
        // Still open a while after Return; then Escape answers.
        EXPECT_FALSE(prompt->waitForFinished(700));
        ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Escape")));
        EXPECT_EQ(exitCode(prompt), kPromptDismissed);
    }
}

TEST_F(PromptProcessTest, WithoutRequestNoWindowIsShown)
{
    // Watching starts before any child, so a window mapped by any of the five inputs below is
    // caught.
    x->watchWindowCreation();
    for (const QByteArray& input :
         {QByteArray(), QByteArray("{}"), QByteArray("[]"), QByteArray("[{\"title\":\"x\"}]"), QByteArray("{\"title\":")}) {
        SCOPED_TRACE(input.toStdString());
        QProcess* prompt = start(input);
        EXPECT_EQ(exitCode(prompt), kPromptNoRequest);
        EXPECT_EQ(prompt->readAllStandardError(), QByteArray());
        EXPECT_EQ(prompt->readAllStandardOutput(), QByteArray());
    }
    EXPECT_FALSE(x->windowCreatedSinceWatch());
}

TEST_F(PromptProcessTest, CloseRequestFromTheFrameDismisses)
{
    const QString title = QStringLiteral("닫기");
    QProcess* prompt = start(request(title, QStringLiteral("재연결"), QStringLiteral("연결 종료")));
    const std::optional<WindowInfo> shown = window(title);
    ASSERT_TRUE(shown.has_value());
    // Asks the window to close as a window frame's close button would, with no key pressed.
    ASSERT_TRUE(x->sendCloseRequest(shown->id));
    EXPECT_EQ(exitCode(prompt), kPromptDismissed);
}

TEST_F(PromptProcessTest, WindowCarriesTheLogoAsItsIcon)
{
    const QString title = QStringLiteral("아이콘");
    QProcess* prompt = start(request(title, QString(), QStringLiteral("닫기")));
    const std::optional<WindowInfo> shown = window(title);
    ASSERT_TRUE(shown.has_value());
    QImage icon;
    // The icon may be set after the window is found, so it is polled up to 200 times 20 ms, about
    // 4 s.
    for (int i = 0; i < 200 && icon.isNull(); i++) {
        QThread::msleep(20);
        icon = x->icon(shown->id);
    }
    ASSERT_FALSE(icon.isNull());
    // At 64×64, (32, 20) lies inside the shape and (0, 63) is the bottom-left corner pixel.
    EXPECT_EQ(icon.size(), QSize(64, 64));
    // The shield fills the middle and leaves the corners clear.
    EXPECT_EQ(qAlpha(icon.pixel(32, 20)), 255);
    EXPECT_EQ(qAlpha(icon.pixel(0, 63)), 0);
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Escape")));
    EXPECT_EQ(exitCode(prompt), kPromptDismissed);
}

TEST_F(PromptProcessTest, ModeIsFoundAtAnyArgumentPosition)
{
    const QString title = QStringLiteral("인자");
    // The mode flag comes last, after an unrelated option and its value. Dismiss is empty and
    // Return accepts.
    QProcess* prompt = start(QJsonDocument(request(title, QStringLiteral("OK"), QString())).toJson(QJsonDocument::Compact),
                             {QStringLiteral("--some-option"), QStringLiteral("value"), QStringLiteral("--stream-recovery")});
    const std::optional<WindowInfo> shown = window(title);
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Return")));
    EXPECT_EQ(exitCode(prompt), kPromptAccepted);
}

TEST_F(PromptProcessTest, WindowSizeFollowsTheForm)
{
    // "제목 " repeated 40 times is a 120-character heading. The message is a sentence repeated 12
    // times, long enough to wrap.
    const QString longTitle = QStringLiteral("제목 ").repeated(40);
    const QString longMessage = QStringLiteral("PC와의 연결이 끊어졌습니다. ").repeated(12);
    // base has no title; showAll adds each map key as the title.
    const QJsonObject base{{"message", QStringLiteral("한 줄")}, {"dismiss", QStringLiteral("닫기")}};
    auto with = [&base](std::initializer_list<std::pair<QString, QJsonValue>> extra) {
        QJsonObject r = base;
        for (const auto& [k, v] : extra) {
            r.insert(k, v);
        }
        return r;
    };
    const std::map<QString, QJsonObject> requests{
        {QStringLiteral("plain"), base},
        {QStringLiteral("busy-number"), with({{"busy", 1}})},
        {QStringLiteral("busy"), with({{"busy", true}})},
        {longTitle, base},
        {QStringLiteral("long-message"), with({{"message", longMessage}})},
        {QStringLiteral("scrollable-false"), with({{"scrollable", false}})},
        {QStringLiteral("scrollable"), with({{"scrollable", true}, {"message", longMessage}})},
        {QStringLiteral("scrollable-busy"), with({{"scrollable", true}, {"busy", true}, {"message", longMessage}})},
    };
    auto shown = showAll(requests);
    ASSERT_EQ(shown.size(), requests.size());

    const WindowInfo& plain = shown.at(QStringLiteral("plain"));
    for (const auto& [title, w] : shown) {
        SCOPED_TRACE(title.left(20).toStdString());
        // Only scrollable: true forms are 640 px wide. "scrollable-false" and every other form are
        // 380 px.
        const bool wide = title.startsWith(QStringLiteral("scrollable")) && title != QStringLiteral("scrollable-false");
        EXPECT_EQ(w.width, wide ? 640 : 380);
        // The width is fixed: minimum and maximum width are the window's.
        const std::optional<testx::SizeHints> hints = x->sizeHints(w.id);
        ASSERT_TRUE(hints.has_value());
        EXPECT_EQ(hints->minWidth, w.width);
        EXPECT_EQ(hints->maxWidth, w.width);
    }
    // "busy": 1 is not a boolean: no spinner, the same height as without.
    EXPECT_EQ(shown.at(QStringLiteral("busy-number")).height, plain.height);
    // The 24 px spinner makes a one-line message row taller.
    EXPECT_GT(shown.at(QStringLiteral("busy")).height, plain.height);
    // A long heading stays on one line.
    EXPECT_EQ(shown.at(longTitle).height, plain.height);
    // A long message wraps and makes the window taller.
    EXPECT_GT(shown.at(QStringLiteral("long-message")).height, plain.height + 40);
    // scrollable: false gives the plain form, the same as leaving the field out.
    EXPECT_EQ(shown.at(QStringLiteral("scrollable-false")).height, plain.height);
    // The text box keeps its 360 px whatever the text; busy adds no spinner.
    EXPECT_EQ(shown.at(QStringLiteral("scrollable-busy")).height, shown.at(QStringLiteral("scrollable")).height);
    // The window holds the 360 px text box plus the heading and buttons, yet stays under 500 px
    // however long the message.
    EXPECT_GT(shown.at(QStringLiteral("scrollable")).height, 360);
    EXPECT_LT(shown.at(QStringLiteral("scrollable")).height, 500);
}

// The scrollable form's text box can be selected and copied: the copy that
// another X client reads is the message as given, without the invisible
// word joiners that keep Korean words whole where text is only shown.
TEST_F(PromptProcessTest, CopiedTextIsTheMessageAsGiven)
{
    // A missing xclip fails the test instead of skipping it.
    ASSERT_TRUE(testx::toolAvailable(QStringLiteral("xclip"))) << "xclip is missing; run scripts/setup";
    const QString title = QStringLiteral("복사");
    const QString message = QStringLiteral("PC와의 연결이 끊어졌습니다.\n같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다.");
    QProcess* prompt = start(QJsonObject{{"title", title},
                                         {"message", message},
                                         {"dismiss", QStringLiteral("닫기")},
                                         {"scrollable", true}});
    const std::optional<WindowInfo> shown = window(title);
    ASSERT_TRUE(shown.has_value());

    // A failed, slow or non-zero xclip run reads as empty, which keeps the loop below retrying.
    const auto readClipboard = [this] {
        const testx::ToolResult read = testx::runTool(
            server.display(), QStringLiteral("xclip"),
            {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}, 5s);
        return read.finished && read.exitCode == 0 ? read.output : QByteArray();
    };
    // A click in the text box gives it the keys; then select all and copy,
    // until the copy is there (the window draws its first frame a while
    // after it is mapped under the sanitizers).
    QByteArray copied;
    const auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
    while (copied.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        // The click lands 120 px right of and below the window's top-left corner, inside the
        // scrollable form's text box.
        ASSERT_TRUE(testx::runTool(server.display(), QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QString::number(shown->x + 120),
                                    QString::number(shown->y + 120), QStringLiteral("click"), QStringLiteral("1")})
                        .finished);
        ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("ctrl+a")));
        ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("ctrl+c")));
        copied = readClipboard();
    }
    EXPECT_EQ(QString::fromUtf8(copied), message);
    // These three bytes are U+2060 in UTF-8.
    EXPECT_FALSE(copied.contains("\xE2\x81\xA0")) << "a word joiner (U+2060) went into the copy";
    // Select-all and copy must leave the prompt open; an answer would end the process.
    EXPECT_EQ(prompt->state(), QProcess::Running) << "the keys answered the prompt";
}

TEST_F(PromptProcessTest, PositionNeedsBothCoordinates)
{
    // None of these requests has message or button texts; only the coordinates vary. Each title
    // names its case.
    const std::map<QString, QJsonObject> requests{
        {QStringLiteral("both"), QJsonObject{{"x", 300}, {"y", 200}}},
        {QStringLiteral("x-only"), QJsonObject{{"x", 300}}},
        {QStringLiteral("y-fraction"), QJsonObject{{"x", 120}, {"y", 40.5}}},
        {QStringLiteral("x-text"), QJsonObject{{"x", QStringLiteral("300")}, {"y", 60}}},
        {QStringLiteral("x-huge"), QJsonObject{{"x", 1e12}, {"y", 70}}},
    };
    auto shown = showAll(requests);
    ASSERT_EQ(shown.size(), requests.size());
    EXPECT_EQ(QPoint(shown.at("both").x, shown.at("both").y), QPoint(300, 200));
    // Without a position the window system places the window (at the
    // origin on a bare X server): x alone is ignored.
    EXPECT_EQ(QPoint(shown.at("x-only").x, shown.at("x-only").y), QPoint(0, 0));
    // A coordinate that is not a whole int reads as 0.
    EXPECT_EQ(QPoint(shown.at("y-fraction").x, shown.at("y-fraction").y), QPoint(120, 0));
    // A text "300" is not a number, so x reads as 0. y is still present, so the position counts
    // and is (0, 60).
    EXPECT_EQ(QPoint(shown.at("x-text").x, shown.at("x-text").y), QPoint(0, 60));
    // 1e12 is outside int range, so x reads as 0 and the window sits at (0, 70).
    EXPECT_EQ(QPoint(shown.at("x-huge").x, shown.at("x-huge").y), QPoint(0, 70));
}

TEST_F(PromptProcessTest, ScreenshotsOfTheForms)
{
    // The screenshots are taken with ImageMagick's import tool. A missing tool fails the test.
    ASSERT_TRUE(testx::toolAvailable(QStringLiteral("import"))) << "ImageMagick is missing; run scripts/setup";
    // Creates the output directory, including any missing parents, before any file is written.
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));

    struct Shot {
        const char* file;
        QJsonObject request;
    };
    // One busy form with both buttons and one scrollable form with only accept. Both are placed at
    // (40, 30) so their frames are on screen.
    const Shot shots[] = {
        {"stream-recovery-busy.png",
         QJsonObject{{"title", QStringLiteral("연결이 끊어졌습니다")},
                     {"message", QStringLiteral("PC와의 연결이 끊어졌습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다.")},
                     {"accept", QStringLiteral("재연결")},
                     {"dismiss", QStringLiteral("연결 종료")},
                     {"busy", true},
                     {"x", 40},
                     {"y", 30}}},
        {"stream-recovery-scrollable.png",
         QJsonObject{{"title", QStringLiteral("사용법")},
                     {"message", QStringLiteral("kivo stream <호스트> <앱>\n\n").repeated(30)},
                     {"accept", QStringLiteral("확인")},
                     {"dismiss", QString()},
                     {"busy", false},
                     {"scrollable", true},
                     {"x", 40},
                     {"y", 30}}},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        const QString title = shot.request.value(QStringLiteral("title")).toString();
        QProcess* prompt = start(shot.request);
        const std::optional<WindowInfo> shown = window(title);
        ASSERT_TRUE(shown.has_value());
        const QString path = QStringLiteral(KIVO_SCREENSHOT_DIR "/") + QString::fromUtf8(shot.file);
        // Window geometry as the X server reports it. Every pixel check below is relative to it.
        const QRect frame(shown->x, shown->y, shown->width, shown->height);
        // The window is mapped before its first frame is drawn: take pictures
        // until its background and heading are there (at most 30 s).
        const auto drawn = [&frame](const QImage& picture) {
            // Drawn means the pixel 4 px into the corner is within 2 of the background colour, and
            // more than 40 pixels of the heading band are near the heading colour.
            return testx::nearColour(picture.pixel(frame.left() + 4, frame.top() + 4), qRgb(0x20, 0x2A, 0x40), 2) &&
                   testx::countNear(picture, QRect(frame.left() + 20, frame.top() + 16, 300, 26),
                                    qRgb(0xF2, 0xF5, 0xFD), 24) > 40;
        };
        std::optional<QImage> image;
        const auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
        // Retries every 50 ms. After the deadline the last picture is kept, so the checks below
        // report what failed instead of the loop hanging.
        for (;;) {
            image = testx::screenshot(server.display(), path);
            if ((image.has_value() && drawn(*image)) || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            QThread::msleep(50);
        }
        ASSERT_TRUE(image.has_value());

        // Window background.
        EXPECT_TRUE(testx::nearColour(image->pixel(frame.left() + 4, frame.top() + 4), qRgb(0x20, 0x2A, 0x40), 2));
        // Heading in #F2F5FD on its line, from x 20.
        EXPECT_GT(testx::countNear(*image, QRect(frame.left() + 20, frame.top() + 16, 300, 26),
                                   qRgb(0xF2, 0xF5, 0xFD), 24),
                  40);
        // The primary button is filled with the dark scheme's accent colour,
        // at the right end of the last row.
        const QRect buttonRow(frame.right() - 150, frame.bottom() - 60, 140, 50);
        // A 140×50 region ending 10 px inside the right edge and 60 px above the bottom must hold
        // over 200 accent-coloured pixels.
        EXPECT_GT(testx::countNear(*image, buttonRow, qRgb(0x60, 0xCD, 0xFF), 30), 200);
        // Only the first shot has busy true, so only it is checked for the spinner and the shifted
        // message.
        if (shot.request.value(QStringLiteral("busy")).toBool()) {
            // The spinner's arc, left of the message.
            EXPECT_GT(testx::countNear(*image, QRect(frame.left() + 18, frame.top() + 40, 30, 40),
                                       qRgb(0x60, 0xCD, 0xFF), 40),
                      10);
            // The message in #C0CBE1 right of the spinner.
            EXPECT_GT(testx::countNear(*image, QRect(frame.left() + 52, frame.top() + 40, 300, 40),
                                       qRgb(0xC0, 0xCB, 0xE1), 30),
                      40);
        }
        // Escape dismisses each prompt before the next shot, so later windows never cover an
        // earlier one.
        ASSERT_TRUE(testx::pressKey(server.display(), shown->id, QStringLiteral("Escape")));
        EXPECT_EQ(exitCode(prompt), kPromptDismissed);
    }
}

}

int main(int argc, char** argv)
{
    // A QCoreApplication exists for the whole run, since Qt's process and event handling expect
    // one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Runs every test, including each key case and each of the fixture's tests, on its own X
    // server.
    return RUN_ALL_TESTS();
}
