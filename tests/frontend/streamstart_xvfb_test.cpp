// The launcher's managed stream from the user's side, with the real launcher
// and the real stream child on a private Xvfb server against the fake rental
// service and the fake host's whole stream.
//
// From the click on the app tile, or on the recovery prompt's reconnect,
// until the stream's picture or the failure dialog, a look at the screen
// every 0.5 s finds a window of the product: the launcher with its status
// text drawn (probed pixel by pixel where the window lists the text), the
// stream's window, or the prompt. That holds with a PC that answers and with
// one that is gone. The busy overlay's cancel ends the child.
//
// The mouse mode chosen by the key combination in one stream is the mode the
// next stream starts in and the one the settings page shows.

#include "backend/fakehost.h"
#include "frontend/launcherelements.h"
#include "frontend/launcherxvfbfixture.h"
#include "support/qt_printers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

const QString kStarting = QStringLiteral("원격 세션을 시작하는 중입니다...");
const QString kReconnecting = QStringLiteral("원격 세션에 다시 연결하는 중입니다...");
// The recovery prompt's title after the host's abnormal end.
const QString kConnectionLost = QStringLiteral("연결이 끊어졌습니다");
constexpr std::string_view kCancelButton = "연결 취소";
// Part of the notice on the virtual-USB tile, which shows while the tile is
// lit (the pointer on it).
constexpr std::string_view kVirtualUsbNotice = "가상 USB를 사용한 기술입니다.";
constexpr std::string_view kMouseModeSetting = "원격 데스크톱 마우스 모드";
// Setting rows of known state in the stream settings: V-Sync on, swapped
// mouse buttons off.
constexpr std::string_view kCheckedSetting = "V-Sync";
constexpr std::string_view kUncheckedSetting = "마우스 좌우 버튼 바꾸기";
// The status text's colour on the busy overlay and the status band.
constexpr QRgb kStatusText = 0xFFF2F5FD;
constexpr auto kLookEvery = 500ms;
constexpr int kLooksAgain = 3;
constexpr int kLookAgainAfterMs = 100;
// How long the exit question is held in a start: longer than a start takes
// and than the stopped child's kill limit.
constexpr auto kQuestionHeld = 12s;

// What one look at the screen found.
struct Look {
    bool launcherSays = false; // the launcher's window shows one of the statuses
    QString status;
    bool failureDialog = false;
    bool prompt = false;
    unsigned long streamWindow = 0;
    int bars = 0; // colour bars of the host's picture in the stream's window

    bool productShown() const { return launcherSays || failureDialog || prompt || streamWindow != 0; }
};

// The launcher's children that run the stream action.
QList<qint64> streamChildren(qint64 launcherPid)
{
    QList<qint64> found;
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(launcherPid));
    if (!children.open(QIODevice::ReadOnly)) {
        return found;
    }
    for (const QByteArray& pid : children.readAll().split(' ')) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid.trimmed())));
        if (!pid.trimmed().isEmpty() && commandLine.open(QIODevice::ReadOnly)
            && commandLine.readAll().split('\0').contains("stream")) {
            found << pid.trimmed().toLongLong();
        }
    }
    return found;
}

class StreamStart : public LauncherXvfbTest {
protected:
    // The fake host serving whole streams; `options` add to its command line.
    std::unique_ptr<FakeHost> streamingHost(const QStringList& options = {})
    {
        return std::make_unique<FakeHost>(streamingHostOptions() + options);
    }

    void openThePc(const FakeHost& host)
    {
        ASSERT_NO_FATAL_FAILURE(openTheAssignedPcForStreams(host));
        m_launcherId = m_window.id;
    }

    Look look(const QStringList& statuses)
    {
        Look seen;
        const std::vector<testx::WindowInfo> windows = m_x->topLevelWindows();
        const std::optional<QImage> screen = testx::screenshot(m_xvfb.display(), QString());
        if (!screen) {
            return seen;
        }
        std::optional<testx::WindowInfo> launcher;
        for (const testx::WindowInfo& w : windows) {
            if (!w.mapped) {
                continue;
            }
            if (w.id == m_launcherId) {
                launcher = w;
            } else if (w.title == kConnectionLost) {
                seen.prompt = true;
            } else if (isStreamWindow(w, m_launcherId)) {
                seen.streamWindow = w.id;
                seen.bars = testx::smpteBarsShown(*screen, w, kVideoWidth, kVideoHeight);
            }
        }
        if (!launcher) {
            return seen;
        }
        const QRect middle(launcher->x + launcher->width / 4, launcher->y + launcher->height / 3,
                           launcher->width / 2, launcher->height / 3);
        seen.failureDialog = testx::countNear(*screen, middle, kDialogCard, 6) > kCardShown;
        const std::vector<kivo_ui_test::Element> elements = launcherelements::list(m_inspectSocket);
        for (const QString& status : statuses) {
            for (const kivo_ui_test::Element* text : kivo_ui_test::findByText(elements, status.toStdString())) {
                const QRect area(launcher->x + int(text->x), launcher->y + int(text->y), int(text->width),
                                 int(text->height));
                if (testx::countNear(*screen, area, kStatusText, 40) > 20) {
                    seen.launcherSays = true;
                    seen.status = status;
                }
            }
        }
        return seen;
    }

    // Looks at the screen every 0.5 s until `done` holds for a look or
    // `limit` has passed, and returns the last look. A look that finds no
    // window of the product looks again a few times within the period (a
    // change, such as the stream's window and the launcher's handing over,
    // reaches the screen with a later frame); when none of those finds one,
    // the screenshot is kept and the look counts as a gap of `phase`.
    Look watch(const char* phase, const QStringList& statuses, const std::function<bool(const Look&)>& done,
               std::chrono::milliseconds limit = 60s)
    {
        QDeadlineTimer deadline(limit);
        Look last;
        int looks = 0;
        while (!deadline.hasExpired()) {
            QElapsedTimer period;
            period.start();
            last = look(statuses);
            for (int again = 0; again < kLooksAgain && !last.productShown(); again++) {
                QTest::qWait(kLookAgainAfterMs);
                last = look(statuses);
            }
            looks++;
            if (last.launcherSays) {
                m_statusesSeen << last.status;
            }
            if (!last.productShown()) {
                const QString name = QStringLiteral("%1-gap-%2").arg(QLatin1String(phase)).arg(m_gaps.size());
                shot(name.toUtf8().constData());
                m_gaps << name;
            }
            if (done(last)) {
                m_looks += looks;
                return last;
            }
            QTest::qWait(int(std::max<qint64>(0, std::chrono::milliseconds(kLookEvery).count() - period.elapsed())));
        }
        ADD_FAILURE() << phase << ": the end was not seen in " << looks << " looks\n"
                      << m_x->describeWindows() << streamLogTail().toStdString();
        return last;
    }

    // Moves the pointer over `stream` until the host has logged a pointer
    // move of `kind` ("move abs" or "move rel") since its input event number
    // `from` (bounded); returns the kinds of the moves it logged since then.
    QStringList movePointerUntil(const FakeHost& host, const testx::WindowInfo& stream, qsizetype from,
                                 const QString& kind)
    {
        QStringList moves;
        int step = 0;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                step++;
                xdotool({QStringLiteral("mousemove"), QString::number(stream.x + stream.width / 4 + step * 7 % 200),
                         QString::number(stream.y + stream.height / 3 + step * 5 % 100)});
                moves.clear();
                const QList<QJsonObject> input = host.events(QStringLiteral("input"));
                for (qsizetype i = from; i < input.size(); i++) {
                    const QString packet = input[i].value(QStringLiteral("packet")).toString();
                    if (packet.startsWith(QLatin1String("move "))) {
                        moves << packet.section(QLatin1Char(' '), 0, 1);
                    }
                }
                return moves.contains(kind);
            },
            20000));
        return moves;
    }

    // The mouse mode key combination with the pointer in the middle of
    // `stream` switches to absolute mode: waits (bounded) until the stream has
    // stored that mode in the launcher's settings.
    void switchToAbsoluteMouse(const testx::WindowInfo& stream)
    {
        ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(stream.x + stream.width / 2),
                             QString::number(stream.y + stream.height / 2)}));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+h")}));
        QSettings store(m_settingsFile, QSettings::IniFormat);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                store.sync();
                return store.value(QStringLiteral("mouseacceleration")).toBool();
            },
            15000))
            << streamLogTail().toStdString();
    }

    // The host ends the stream with an error: the recovery prompt opens.
    std::optional<testx::WindowInfo> endWithAnError(FakeHost& host)
    {
        const QJsonObject end {{QStringLiteral("op"), QStringLiteral("end")},
                               {QStringLiteral("how"), QStringLiteral("error")},
                               {QStringLiteral("code"), 0x800E9302LL}};
        if (!host.command(end)) {
            ADD_FAILURE() << "the host did not take the end command";
            return std::nullopt;
        }
        const std::optional<testx::WindowInfo> prompt =
            m_x->waitForWindow([](const testx::WindowInfo& w) { return w.mapped && w.title == kConnectionLost; }, 30s);
        EXPECT_TRUE(prompt.has_value()) << m_x->describeWindows() << streamLogTail().toStdString();
        return prompt;
    }

    // The child has ended: the launcher runs no stream child and, once a
    // failure dialog is accepted, the app tile is enabled again.
    bool waitForTheChildToEnd()
    {
        if (dialogCardPixels() > kCardShown) {
            EXPECT_TRUE(key(QStringLiteral("Return")));
        }
        std::string why;
        const bool tile = launcherelements::waitForControl(m_inspectSocket, kAppTileLabel, 30s, why).has_value();
        EXPECT_TRUE(tile) << why;
        const bool gone =
            QTest::qWaitFor([&] { return streamChildren(m_launcher.processId()).isEmpty(); }, 10000);
        EXPECT_TRUE(gone) << "stream children left: " << streamChildren(m_launcher.processId()).size();
        return tile && gone;
    }

    void expectNoGaps()
    {
        EXPECT_GT(m_looks, 0);
        EXPECT_TRUE(m_gaps.isEmpty()) << m_gaps.size() << " of " << m_looks
                                      << " looks found no window of the product: "
                                      << m_gaps.join(QStringLiteral(", ")).toStdString() << " (screenshots in "
                                      << m_shots.toStdString() << ")";
    }

    // Clicks the app tile and, while the launcher says that the stream
    // starts, asks the window to close; then looks at the screen every 0.5 s
    // for `held`: the question on the launcher's window and no stream
    // window. Held for kQuestionHeld, the start has not gone on behind it.
    void askToCloseWhileStarting(const char* phase, std::chrono::milliseconds held)
    {
        ASSERT_TRUE(clickControl(kAppTileLabel));
        watch(phase, {kStarting}, [&](const Look& l) {
            return l.status == kStarting && !streamChildren(m_launcher.processId()).isEmpty();
        });
        ASSERT_TRUE(m_x->sendCloseRequest(m_launcherId));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
        QElapsedTimer heldFor;
        heldFor.start();
        // At least four looks however slowly a loaded machine takes them.
        int looks = 0;
        while (heldFor.elapsed() < std::chrono::milliseconds(held).count() || looks < 4) {
            const Look seen = look({});
            looks++;
            ASSERT_EQ(seen.streamWindow, 0u) << phase << ": a stream window covers the question after "
                                             << heldFor.elapsed() << " ms\n" << m_x->describeWindows();
            ASSERT_GT(dialogCardPixels(), kCardShown) << phase << ": the question left after " << heldFor.elapsed()
                                                      << " ms";
            QTest::qWait(500);
        }
        if (held >= kQuestionHeld) {
            EXPECT_TRUE(streamChildren(m_launcher.processId()).isEmpty()) << phase << ": the start went on";
        }
    }

    unsigned long m_launcherId = 0;
    QStringList m_gaps;
    QStringList m_statusesSeen;
    int m_looks = 0;
};

// A PC that answers: the click on the app tile leads to the picture, the
// prompt's reconnect after the host's abnormal end to the picture of a new
// stream window, with the launcher saying that it reconnects meanwhile. Then
// the PC goes: the reconnect leads to the failure dialog.
TEST_F(StreamStart, AWindowOfTheProductShowsFromTheClickToThePictureOrTheFailure)
{
    std::unique_ptr<FakeHost> host = streamingHost();
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));

    ASSERT_TRUE(clickControl(kAppTileLabel));
    const Look first = watch("start", {kStarting}, [](const Look& l) { return l.bars == 7; });
    ASSERT_EQ(first.bars, 7);
    EXPECT_TRUE(m_statusesSeen.contains(kStarting));
    shot("stream-start-1-picture");

    std::optional<testx::WindowInfo> prompt = endWithAnError(*host);
    ASSERT_TRUE(prompt.has_value());
    ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, QStringLiteral("Return")));
    // The new stream's window may take the old one's id: the picture counts
    // once the old window was seen gone.
    bool oldWindowGone = false;
    const Look second = watch("reconnect", {kReconnecting}, [&](const Look& l) {
        oldWindowGone = oldWindowGone || l.streamWindow == 0;
        return oldWindowGone && l.bars == 7;
    });
    ASSERT_EQ(second.bars, 7);
    shot("stream-start-2-reconnected");
    EXPECT_TRUE(m_statusesSeen.contains(kReconnecting)) << "the launcher never said that the stream reconnects";
    EXPECT_EQ(host->requests(QStringLiteral("resume")).size(), 1);

    prompt = endWithAnError(*host);
    ASSERT_TRUE(prompt.has_value());
    host.reset();
    ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, QStringLiteral("Return")));
    const Look failed = watch("gone", {kReconnecting}, [](const Look& l) { return l.failureDialog; });
    EXPECT_TRUE(failed.failureDialog);
    shot("stream-start-3-gone");
    expectNoGaps();
    EXPECT_TRUE(waitForTheChildToEnd());
}

// The busy overlay's cancel while the host holds the app's launch ends the
// child without a dialog and gives the keys back to the tile that was
// clicked; then the PC goes and the next click leads to the failure dialog.
TEST_F(StreamStart, CancelEndsTheChildAndAPcThatIsGoneLeadsToTheFailureDialog)
{
    std::unique_ptr<FakeHost> host = streamingHost({QStringLiteral("--fault"), QStringLiteral("https-stall:launch")});
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));

    ASSERT_TRUE(clickControl(kAppTileLabel));
    watch("held", {kStarting}, [&](const Look& l) {
        return l.status == kStarting && !host->requests(QStringLiteral("launch")).isEmpty();
    });
    ASSERT_EQ(streamChildren(m_launcher.processId()).size(), 1);
    shot("stream-start-held");
    ASSERT_TRUE(clickControl(kCancelButton));
    EXPECT_TRUE(waitForTheChildToEnd());
    EXPECT_LE(dialogCardPixels(), kCardShown) << "a cancel is no failure";
    std::string keysOn;
    EXPECT_TRUE(launcherelements::waitForFocus(m_inspectSocket, kAppTileLabel, 10s, keysOn))
        << "after 연결 취소 the keys are on \"" << keysOn << "\"";

    host.reset();
    ASSERT_TRUE(clickControl(kAppTileLabel));
    const Look failed = watch("gone", {kStarting}, [](const Look& l) { return l.failureDialog; });
    EXPECT_TRUE(failed.failureDialog);
    expectNoGaps();
    EXPECT_TRUE(waitForTheChildToEnd());
}

// A close request while the stream starts: the exit question stays on the
// launcher's window, with no stream window on the screen, for longer than a
// start takes (and than the stopped child's kill limit: the start does not go
// on behind it); its cancel lets the stream come. At the next start its
// accept ends the use of the PC and the launcher, with no stream window ever
// shown.
TEST_F(StreamStart, CloseRequestDuringTheStartIsAnsweredBeforeTheStreamShows)
{
    std::unique_ptr<FakeHost> host = streamingHost();
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));

    ASSERT_NO_FATAL_FAILURE(askToCloseWhileStarting("ask-1", kQuestionHeld));
    shot("close-during-start-1-question");
    QElapsedTimer start;
    start.start();
    ASSERT_TRUE(clickControl("취소"));
    const Look streaming = watch("after-cancel", {kStarting}, [](const Look& l) { return l.bars == 7; });
    ASSERT_EQ(streaming.bars, 7);
    // How long a start takes here, beside the time the question was held.
    RecordProperty("startAfterCancelMs", int(start.elapsed()));
    const std::optional<testx::WindowInfo> stream =
        m_x->waitForWindow([&](const testx::WindowInfo& w) { return isStreamWindow(w, m_launcherId); }, 5s);
    ASSERT_TRUE(stream.has_value());
    ASSERT_NO_FATAL_FAILURE(quitTheStream(*host, *stream, m_launcherId, "close-during-start-2-stopped"));

    ASSERT_NO_FATAL_FAILURE(askToCloseWhileStarting("ask-2", 3s));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            EXPECT_EQ(look({}).streamWindow, 0u) << "a stream window after the accepted question";
            return requestCount("POST", "/api/shops/computers/client-session/end") == 1;
        },
        20000));
    EXPECT_TRUE(m_launcher.waitForFinished(30000));
    EXPECT_EQ(m_launcher.exitCode(), 0);
}

using testx::Desktop;

class StreamStartOnDesktop : public StreamStart, public ::testing::WithParamInterface<Desktop> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StreamStart::SetUp());
        if (GetParam() == Desktop::WindowManager) {
            ASSERT_NO_FATAL_FAILURE(startWindowManager());
        }
    }

    // The launcher's log lines that name `what`, for a failure's message.
    QString launcherLog(const QString& what) const
    {
        QFile file(QDir(m_workDir).filePath(QStringLiteral("launcher-output.log")));
        QStringList lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (line.contains(what.toUtf8())) {
                    lines << QString::fromUtf8(line);
                }
            }
        }
        return lines.join(QLatin1Char('\n'));
    }

    // Waits for the window of a stream that a click started and its picture:
    // the plain stream, the app started or resumed on the PC once more than
    // `startsBefore` (when given).
    std::optional<testx::WindowInfo> waitForThePlainStream(const FakeHost& host, std::optional<qsizetype> startsBefore,
                                                           const char* shotName)
    {
        const std::optional<testx::WindowInfo> stream =
            m_x->waitForWindow([&](const testx::WindowInfo& w) { return isStreamWindow(w, m_launcherId); }, 60s);
        shot(shotName);
        EXPECT_TRUE(stream.has_value()) << "the click did not start the plain stream\n"
                                        << launcherLog(QStringLiteral("Starting managed stream")).toStdString() << "\n"
                                        << m_x->describeWindows() << streamLogTail().toStdString();
        if (stream) {
            EXPECT_EQ(waitForColourBars(*stream), 7);
        }
        if (stream && startsBefore) {
            EXPECT_EQ(host.requests(QStringLiteral("launch")).size() + host.requests(QStringLiteral("resume")).size(),
                      *startsBefore + 1);
        }
        return stream;
    }
};

INSTANTIATE_TEST_SUITE_P(Desktops, StreamStartOnDesktop, ::testing::Values(Desktop::BareX, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return testx::desktopName(info.param); });

// After a stream in which the pointer moved (absolute mouse mode, where it
// stays where the stream ends), the launcher's window comes back under a
// pointer that rests elsewhere than where the window last saw it move: the
// pixel of 원격하기 that was clicked to start the stream. A jump back to that
// pixel reaches the window by no motion event of its own; the click then acts
// where the pointer is, not where the window was entered, and starts the
// plain stream again. Rows, one stream after the other: the pointer rests on
// the virtual-USB tile (the jump takes the tile's hover over to 원격하기
// before the click), and on no control (the click comes with the jump).
TEST_P(StreamStartOnDesktop, AClickAfterTheStreamActsWhereThePointerIs)
{
    std::unique_ptr<FakeHost> host = streamingHost();
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));
    std::vector<kivo_ui_test::Element> page;
    ASSERT_TRUE(launcherelements::waitForListing(
        m_inspectSocket,
        [](const auto& elements) {
            return kivo_ui_test::controlByLabel(elements, kAppTileLabel)
                   && kivo_ui_test::controlByLabel(elements, kVirtualUsbTileLabel);
        },
        20s, &page))
        << kivo_ui_test::labelsOf(page);
    // In the window: the pixel of 원격하기 that is clicked, the middle of the
    // virtual-USB tile and a spot below both tiles, on no control.
    const kivo_ui_test::Element tile = *kivo_ui_test::controlByLabel(page, kAppTileLabel);
    const kivo_ui_test::Element usbTile = *kivo_ui_test::controlByLabel(page, kVirtualUsbTileLabel);
    const std::optional<QPoint> clicked = launcherelements::clickPoint(tile);
    const std::optional<QPoint> onUsbTile = launcherelements::clickPoint(usbTile);
    ASSERT_TRUE(clicked && onUsbTile);
    const QPoint onNoControl(clicked->x(), int(std::max(tile.bottom(), usbTile.bottom())) + 30);
    for (const kivo_ui_test::Element& e : page) {
        ASSERT_FALSE(e.kind == "touch" && e.enabled && QRectF(e.x, e.y, e.width, e.height).contains(onNoControl))
            << "a control lies at " << onNoControl.x() << "," << onNoControl.y() << ": "
            << kivo_ui_test::accessibleName(page, e);
    }
    // The notice that the virtual-USB tile shows while the pointer is on it.
    const auto usbTileHovered = [](const std::vector<kivo_ui_test::Element>& elements) {
        return std::any_of(elements.begin(), elements.end(), [](const kivo_ui_test::Element& e) {
            return e.text && kivo_ui_test::plainText(*e.text).find(kVirtualUsbNotice) != std::string::npos;
        });
    };
    const auto starts = [&] {
        return host->requests(QStringLiteral("launch")).size() + host->requests(QStringLiteral("resume")).size();
    };

    ASSERT_TRUE(click(m_window.x + clicked->x(), m_window.y + clicked->y()));
    std::optional<testx::WindowInfo> stream = waitForThePlainStream(*host, 0, "pointer-0-first-stream");
    ASSERT_TRUE(stream.has_value());
    ASSERT_NO_FATAL_FAILURE(switchToAbsoluteMouse(*stream));
    struct Row {
        const char* name;
        QPoint rest; // in the launcher's window
        bool hoverFirst;
    };
    for (const Row& row : {Row {"rests on the virtual-USB tile", *onUsbTile, true},
                           Row {"rests on no control", onNoControl, false}}) {
        SCOPED_TRACE(row.name);
        const std::string shotName = std::string("pointer-") + (row.hoverFirst ? "usb-tile" : "no-control");
        const qsizetype inputBefore = host->events(QStringLiteral("input")).size();
        const QStringList moves = movePointerUntil(*host, *stream, inputBefore, QStringLiteral("move abs"));
        ASSERT_TRUE(moves.contains(QStringLiteral("move abs"))) << moves.join(QStringLiteral(", ")).toStdString();
        const QPoint rest(m_window.x + row.rest.x(), m_window.y + row.rest.y());
        ASSERT_TRUE(QRect(stream->x, stream->y, stream->width, stream->height).contains(rest))
            << "the stream's window does not cover " << rest.x() << "," << rest.y();
        ASSERT_NO_FATAL_FAILURE(
            quitTheStream(*host, *stream, m_launcherId, (shotName + "-1-stopped").c_str(), rest));
        std::string why;
        ASSERT_TRUE(launcherelements::waitForControl(m_inspectSocket, kAppTileLabel, 20s, why).has_value()) << why;

        // One jump back to the pixel of the last click, in the window where
        // it came back.
        const QPoint jump(m_window.x + clicked->x(), m_window.y + clicked->y());
        const qsizetype startsBefore = starts();
        if (row.hoverFirst) {
            ASSERT_TRUE(launcherelements::waitForListing(m_inspectSocket, usbTileHovered, 10s))
                << "the window came back without the pointer on the virtual-USB tile";
            ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(jump.x()), QString::number(jump.y())}));
            EXPECT_TRUE(launcherelements::waitForListing(
                m_inspectSocket, [&](const auto& elements) { return !usbTileHovered(elements); }, 5s))
                << "5 s after the jump onto 원격하기 the virtual-USB tile still shows the pointer on it";
            ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        } else {
            ASSERT_TRUE(click(jump.x(), jump.y()));
        }
        stream = waitForThePlainStream(*host, startsBefore, (shotName + "-2-after-click").c_str());
        ASSERT_TRUE(stream.has_value());
    }
    ASSERT_NO_FATAL_FAILURE(quitTheStream(*host, *stream, m_launcherId, "pointer-3-stopped"));
}

// A close request while the stream starts, answered with 취소, starts the
// same stream again; when that stream ends, the keys are back on 원격하기,
// which started it, and Tab goes on from there to the next tile.
TEST_P(StreamStartOnDesktop, TheKeysReturnToTheTileAfterAStreamThatTheQuestionsCancelStartedAgain)
{
    std::unique_ptr<FakeHost> host = streamingHost();
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));
    ASSERT_NO_FATAL_FAILURE(askToCloseWhileStarting("ask", 3s));
    ASSERT_TRUE(clickControl("취소"));
    const std::optional<testx::WindowInfo> stream = waitForThePlainStream(*host, std::nullopt, "keys-1-restarted");
    ASSERT_TRUE(stream.has_value());
    ASSERT_NO_FATAL_FAILURE(quitTheStream(*host, *stream, m_launcherId, "keys-2-stopped"));
    std::string keysOn;
    EXPECT_TRUE(launcherelements::waitForFocus(m_inspectSocket, kAppTileLabel, 10s, keysOn))
        << "after the stream that 취소 started again the keys are on \"" << keysOn << "\"";
    ASSERT_TRUE(key(QStringLiteral("Tab")));
    EXPECT_TRUE(launcherelements::waitForFocus(m_inspectSocket, kVirtualUsbTileLabel, 10s, keysOn))
        << "Tab after the stream went to \"" << keysOn << "\"";
}

// The settings page's check box of `label`, as drawn.
QImage checkBox(const QString& socket, const QImage& screen, const testx::WindowInfo& window, std::string_view label)
{
    const std::vector<kivo_ui_test::Element> elements = launcherelements::list(socket);
    const kivo_ui_test::Element* box = kivo_ui_test::controlByLabel(elements, label);
    if (box == nullptr) {
        return {};
    }
    return screen.copy(window.x + int(box->x), window.y + int(box->y), int(box->width), int(box->height));
}

// The mean difference of two pictures of one size per channel and pixel;
// a large number for pictures of different sizes.
double difference(const QImage& a, const QImage& b)
{
    if (a.isNull() || a.size() != b.size()) {
        return 1e9;
    }
    double sum = 0;
    for (int y = 0; y < a.height(); y++) {
        for (int x = 0; x < a.width(); x++) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

// The mouse mode key combination in the first stream (relative mode: the
// host gets relative moves only) switches to absolute mode; the next stream
// sends absolute pointer positions and the settings page shows the mode
// checked.
TEST_F(StreamStart, MouseModeChosenInAStreamIsTheNextStreamsAndTheSettingsPages)
{
    std::unique_ptr<FakeHost> host = streamingHost();
    ASSERT_NO_FATAL_FAILURE(openThePc(*host));
    QSettings store(m_settingsFile, QSettings::IniFormat);
    ASSERT_FALSE(store.value(QStringLiteral("mouseacceleration")).toBool());

    ASSERT_TRUE(clickControl(kAppTileLabel));
    std::optional<testx::WindowInfo> stream =
        m_x->waitForWindow([&](const testx::WindowInfo& w) { return isStreamWindow(w, m_launcherId); }, 60s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows() << streamLogTail().toStdString();
    ASSERT_EQ(waitForColourBars(*stream), 7);
    // Relative mode sends relative moves only.
    const QStringList first = movePointerUntil(*host, *stream, 0, QStringLiteral("move rel"));
    EXPECT_TRUE(first.contains(QStringLiteral("move rel"))) << first.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(first.contains(QStringLiteral("move abs"))) << first.join(QStringLiteral(", ")).toStdString();
    ASSERT_NO_FATAL_FAILURE(switchToAbsoluteMouse(*stream));
    ASSERT_NO_FATAL_FAILURE(quitTheStream(*host, *stream, m_launcherId, "mouse-mode-1-stopped"));

    // The settings page: the mode's box looks like a checked one.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1010")}));
    ASSERT_TRUE(key(QStringLiteral("ctrl+comma")));
    std::string why;
    ASSERT_TRUE(launcherelements::waitForControl(m_inspectSocket, kMouseModeSetting, 20s, why).has_value()) << why;
    QTest::qWait(500);
    const std::optional<QImage> page = shot("mouse-mode-2-settings");
    ASSERT_TRUE(page.has_value());
    const QImage mouseMode = checkBox(m_inspectSocket, *page, m_window, kMouseModeSetting);
    const QImage checked = checkBox(m_inspectSocket, *page, m_window, kCheckedSetting);
    const QImage unchecked = checkBox(m_inspectSocket, *page, m_window, kUncheckedSetting);
    ASSERT_GT(difference(checked, unchecked), 5) << "a checked box looks like an unchecked one";
    EXPECT_LT(difference(mouseMode, checked), difference(mouseMode, unchecked));
    ASSERT_TRUE(key(QStringLiteral("Escape")));

    // The second stream starts in absolute mode: the pointer's moves reach
    // the host as absolute positions.
    const qsizetype inputBefore = host->events(QStringLiteral("input")).size();
    ASSERT_TRUE(clickControl(kAppTileLabel));
    stream = m_x->waitForWindow([&](const testx::WindowInfo& w) { return isStreamWindow(w, m_launcherId); }, 60s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows() << streamLogTail().toStdString();
    ASSERT_EQ(waitForColourBars(*stream), 7);
    const QStringList second = movePointerUntil(*host, *stream, inputBefore, QStringLiteral("move abs"));
    EXPECT_TRUE(second.contains(QStringLiteral("move abs"))) << second.join(QStringLiteral(", ")).toStdString();
    ASSERT_NO_FATAL_FAILURE(quitTheStream(*host, *stream, m_launcherId, "mouse-mode-3-stopped"));
}

}

