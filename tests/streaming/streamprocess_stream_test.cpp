// The real executable as the launcher's managed stream child once its stream
// runs against the fake GameStream host serving whole sessions: the
// reconnection after the host's abnormal end, a STOP while streaming, the
// exit code each way of ending gives the launcher, a stream on a machine
// without any audio device, and the host's clipboard texts as other X
// clients read them.

#include "streamprocessharness.h"
#include "support/qt_printers.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

#include <chrono>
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
            // The host's own words stay in the log; the launcher is told in Korean.
            EXPECT_EQ(child.errorMessage().toStdString(),
                      "PC가 요청을 처리하지 못했습니다(오류 503). 잠시 후 다시 시도해주세요.");
            EXPECT_EQ(fake.requests(QStringLiteral("launch")).size(), 1);
        }
        // The stream window and the prompt are gone with the process.
        EXPECT_TRUE(m_x->waitForNoWindow([](const testx::WindowInfo& w) { return w.mapped; }, 10s))
            << m_x->describeWindows();
    }
}

namespace {

// The stream window: its title begins with the user's name from the session
// identity.
bool isStreamWindow(const testx::WindowInfo& w)
{
    return w.mapped && w.title.startsWith(QLatin1String("tester - "));
}

// The abnormal ends and recovery prompts the log tells of.
QStringList troubleLogged(const QByteArray& log)
{
    QStringList out;
    const QString text = QString::fromUtf8(log);
    QRegularExpressionMatchIterator ends =
        QRegularExpression(QStringLiteral("Connection terminated: (-?\\d+)")).globalMatch(text);
    while (ends.hasNext()) {
        const QRegularExpressionMatch end = ends.next();
        if (end.captured(1) != QLatin1String("0")) {
            out << end.captured(0);
        }
    }
    for (const char* line : {"Video recovery controls shown", "recvUdpSocket() failed"}) {
        if (text.contains(QLatin1String(line))) {
            out << QLatin1String(line);
        }
    }
    return out;
}

// What descriptor 0 of a process refers to.
QString descriptorZero(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/fd/0").arg(pid)).symLinkTarget();
}

}

// A machine without any audio device: no sound server to reach and no sound
// card (an empty ALSA configuration). Every attempt to open the sound output
// fails, at the start and then about once a second; none of them may touch
// what the process holds. After 30 s the picture still moves, nothing ended
// abnormally, and the stream ends as the launcher or the host asks: exit
// code 0 (no hang on the way out).
TEST_F(StreamProcessTest, WithoutAnyAudioDeviceTheStreamPlaysOnAndEndsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    QDir root(m_root.path());
    QFile alsa(root.filePath(QStringLiteral("alsa.conf")));
    ASSERT_TRUE(alsa.open(QIODevice::WriteOnly));
    alsa.close();
    QFile pulse(root.filePath(QStringLiteral("pulse-client.conf")));
    ASSERT_TRUE(pulse.open(QIODevice::WriteOnly));
    // No sound server is started on the client's behalf either.
    pulse.write("autospawn = no\n");
    pulse.close();
    for (const char* name : {"SDL_AUDIODRIVER", "TW_AUDIO", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "AUDIODEV"}) {
        m_env.remove(QLatin1String(name));
    }
    m_env.insert(QStringLiteral("ALSA_CONFIG_PATH"), alsa.fileName());
    m_env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), pulse.fileName());
    m_env.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));

    constexpr int kRunMs = 30000;
    const auto stop = [](StreamChild& child, FakeHost&) { child.send("STOP\n"); };
    const auto hostEnds = [](StreamChild&, FakeHost& fake) { ASSERT_TRUE(fake.command(hostEnd("graceful"))); };
    const std::pair<const char*, std::function<void(StreamChild&, FakeHost&)>> cases[] = {
        {"the launcher's STOP", stop},
        {"the host's graceful end", hostEnds},
    };
    for (const auto& [what, end] : cases) {
        SCOPED_TRACE(what);
        // A picture that changes with every frame.
        const auto fakeHost = streamingHost({QStringLiteral("--stream-pattern"), QStringLiteral("testsrc")});
        FakeHost& fake = *fakeHost;
        StreamChild child;
        ASSERT_NO_FATAL_FAILURE(startStream(child, fake));

        // Ends early only when the stream does.
        EXPECT_FALSE(child.waitForLines(
            [](const QList<QByteArray>& lines) {
                return std::any_of(lines.begin(), lines.end(), [](const QByteArray& line) {
                    return line == kEnded || line.startsWith(kErrorPrefix);
                });
            },
            kRunMs))
            << child.rawOutput().constData();
        ASSERT_EQ(child.process().state(), QProcess::Running) << child.logTail().constData();

        // The picture still moves: two looks at the stream window differ.
        const std::optional<testx::WindowInfo> window = m_x->waitForWindow(isStreamWindow, kWindowLimit);
        ASSERT_TRUE(window.has_value()) << m_x->describeWindows() << child.logTail().constData();
        const QRect area(window->x, window->y, window->width, window->height);
        std::optional<QImage> first = testx::screenshot(m_xvfb.display(), QString());
        ASSERT_TRUE(first.has_value());
        bool moved = false;
        for (int look = 0; look < 10 && !moved; look++) {
            const std::optional<QImage> next = testx::screenshot(m_xvfb.display(), QString());
            ASSERT_TRUE(next.has_value());
            moved = next->copy(area) != first->copy(area);
        }
        EXPECT_TRUE(moved) << "the stream window's picture stands still";

        // The sound output was tried (and found nothing), and descriptor 0
        // still holds the null device the process keeps there.
        const QByteArray log = child.log();
        EXPECT_TRUE(log.contains("Audio backend: Dummy")) << child.logTail().constData();
        EXPECT_FALSE(log.contains("Audio stream has ")) << "a sound device was found";
        EXPECT_EQ(descriptorZero(child.process().processId()), QStringLiteral("/dev/null"));
        EXPECT_EQ(troubleLogged(log), QStringList()) << child.logTail().constData();

        ASSERT_NO_FATAL_FAILURE(end(child, fake));
        EXPECT_EQ(child.finish(), 0) << child.logTail().constData();
        EXPECT_EQ(progress(child.lines()), (QList<QByteArray>{kReady, kEnded})) << child.rawOutput().constData();
        EXPECT_EQ(troubleLogged(child.log()), QStringList());
    }
}

// The host's clipboard texts, one after the other: each is served to another
// X client (xclip, as any application reading the clipboard), and none goes
// back to the host. The wait for each is a bound, not a latency goal: under a
// loaded test run the stream's loop may take seconds to get to it. A copy made on this desktop afterwards is the
// one text the host receives.
TEST_F(StreamProcessTest, HostClipboardTextsReachOtherClientsAndAreNotEchoed)
{
    ASSERT_TRUE(testx::toolAvailable(QStringLiteral("xclip"))) << "xclip is missing; run scripts/setup";
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    const auto fakeHost = streamingHost();
    FakeHost& fake = *fakeHost;
    StreamChild child;
    ASSERT_NO_FATAL_FAILURE(startStream(child, fake));
    ASSERT_TRUE(m_x->waitForWindow(isStreamWindow, kWindowLimit).has_value()) << m_x->describeWindows();

    constexpr int kTexts = 20;
    constexpr auto kServeLimit = 15s;
    const auto readClipboard = [this](std::chrono::milliseconds limit) {
        const testx::ToolResult read = testx::runTool(
            m_xvfb.display(), QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                         QStringLiteral("clipboard")},
            limit);
        return read.finished && read.exitCode == 0 ? std::optional<QByteArray>(read.output) : std::nullopt;
    };
    const auto clipboardMessages = [&fake] {
        QStringList payloads;
        for (const QJsonObject& message : fake.events(QStringLiteral("control"))) {
            if (message.value(QStringLiteral("type")).toInt() == 0x550B) {
                payloads << message.value(QStringLiteral("payload")).toString();
            }
        }
        return payloads;
    };
    const auto clipboardPayload = [](const QByteArray& utf8) {
        QByteArray payload(4, '\0');
        qToBigEndian(quint32(utf8.size()), payload.data());
        return payload + utf8;
    };

    for (int i = 0; i < kTexts; i++) {
        const QByteArray text = QStringLiteral("호스트 %1: copied on the host \u2713").arg(i).toUtf8();
        const qsizetype done = fake.events(QStringLiteral("done")).size();
        ASSERT_TRUE(fake.command({{QStringLiteral("op"), QStringLiteral("send")},
                                  {QStringLiteral("type"), 0x550C},
                                  {QStringLiteral("payload"), QString::fromLatin1(clipboardPayload(text).toHex())}}));
        // From the moment the host sent it.
        ASSERT_TRUE(fake.waitForEvents(QStringLiteral("done"), int(done) + 1, 10000));
        const auto deadline = std::chrono::steady_clock::now() + kServeLimit;
        std::optional<QByteArray> seen;
        while (seen != text && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            seen = readClipboard(std::max(left, std::chrono::milliseconds(1)));
        }
        EXPECT_EQ(seen, text) << "text " << i;
    }
    EXPECT_EQ(clipboardMessages(), QStringList()) << "a host text went back to the host";

    // A copy on this desktop: the client sends it on its next clipboard
    // look, which has seen every host text before.
    const QByteArray local = QByteArrayLiteral("copied on the client");
    QFile file(QDir(m_root.path()).filePath(QStringLiteral("local.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(local);
    file.close();
    const testx::ToolResult copied = testx::runTool(
        m_xvfb.display(), QStringLiteral("xclip"),
        {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i"), file.fileName()});
    ASSERT_TRUE(copied.finished && copied.exitCode == 0);
    const QString expected = QString::fromLatin1(clipboardPayload(local).toHex());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!clipboardMessages().contains(expected) && std::chrono::steady_clock::now() < until) {
        fake.waitForEvents(QStringLiteral("control"), int(fake.events(QStringLiteral("control")).size()) + 1, 1000);
    }
    EXPECT_EQ(clipboardMessages(), QStringList{expected});

    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.logTail().constData();
}
