// The whole product on one machine: the real launcher on a private Xvfb
// server against the fake rental service (REST and its Socket.IO push) and
// the fake GameStream host serving whole streams. It signs in by typed keys,
// is offered the queue, gets the assigned PC, pairs with the PIN the service
// relays, and a click on the PC's app tile starts the real stream child,
// whose window shows the host's colour bars (probed pixel by pixel) while the
// host sends video and audio. The quit keys in the stream window stop it, the
// launcher's window comes back, and closing it ends the use of the PC. At the
// end every log of the run is scanned for the token, the password, the PIN
// and the stream key; the host never sees the password.

#include "backend/fakehost.h"
#include "frontend/launcherxvfbfixture.h"
#include "service/pushpeers.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 360;

// The first tile of `colour` on the page from the top: a point inside it, or
// (-1, -1).
QPoint tileOf(const QImage& screen, const QRect& page, QRgb colour)
{
    for (int y = page.top(); y <= page.bottom() && y < screen.height(); y++) {
        int start = -1;
        for (int x = page.left(); x <= page.right() + 1 && x <= screen.width(); x++) {
            const bool near = x <= page.right() && x < screen.width() && testx::nearColour(screen.pixel(x, y), colour, 8);
            if (near && start < 0) {
                start = x;
            } else if (!near && start >= 0) {
                if (x - start >= 60) {
                    return QPoint((start + x) / 2, y + 20);
                }
                start = -1;
            }
        }
    }
    return QPoint(-1, -1);
}

QString bodyField(const QJsonObject& request, const char* field)
{
    return QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8())
        .object()
        .value(QLatin1String(field))
        .toVariant()
        .toString();
}

class WholeProduct : public LauncherXvfbTest {
protected:
    // The secrets of the run that no log may hold, by name.
    std::map<std::string, QString> secrets(const FakeHost& host) const
    {
        std::map<std::string, QString> found {{"password", QStringLiteral("tester-password")}};
        for (const QJsonObject& request : m_service.requests()) {
            const QString authorization =
                request.value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization")).toString();
            if (authorization.startsWith(QLatin1String("Bearer "))) {
                found["token"] = authorization.mid(7);
            }
        }
        const QList<QJsonObject> pins =
            m_service.requests(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/connect2"));
        if (!pins.isEmpty()) {
            found["PIN"] = bodyField(pins.last(), "pin");
        }
        const QList<QJsonObject> launches = host.requests(QStringLiteral("launch"));
        if (!launches.isEmpty()) {
            found["stream key"] =
                launches.last().value(QStringLiteral("query")).toObject().value(QStringLiteral("rikey")).toString();
        }
        return found;
    }

    // The end of the stream child's logs, for a failure's message.
    QString streamLogTail() const
    {
        QString tail;
        for (const QString& path : logFiles()) {
            if (QFileInfo(path).fileName().startsWith(QLatin1String("KiVo-stream-"))) {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly)) {
                    tail += QString::fromUtf8(file.readAll().right(3000));
                }
            }
        }
        return tail;
    }

    // Every file the run wrote into its temporary folder (the launcher's and
    // the stream child's logs) and the launcher's standard output and error.
    QStringList logFiles() const
    {
        QStringList files {QDir(m_workDir).filePath(QStringLiteral("launcher-output.log"))};
        QDirIterator it(m_tmpDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    }
};

TEST_F(WholeProduct, SignsInGetsThePcStreamsItStopsAndEndsTheUseWithoutLoggingSecrets)
{
    const QString pinFile = QDir(m_workDir).filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile, QStringLiteral("--stream"), QStringLiteral("--stream-size"),
                   QStringLiteral("%1x%2").arg(kVideoWidth).arg(kVideoHeight)});
    m_service.relayPins(pinFile);
    scriptQueueThenAssignment(host);
    {
        // The stream child reads the same settings store: a windowed stream
        // of the host's picture size in the codec the host's fixture has.
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("width"), kVideoWidth);
        settings.setValue(QStringLiteral("height"), kVideoHeight);
        settings.setValue(QStringLiteral("fps"), 60);
        settings.setValue(QStringLiteral("bitrate"), 4000);
        settings.setValue(QStringLiteral("videocfg"), 1);
        settings.setValue(QStringLiteral("windowmode"), 2);
        settings.setValue(QStringLiteral("mouseacceleration"), false);
    }
    m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
    m_env.insert(QStringLiteral("SDL_RENDER_DRIVER"), QStringLiteral("software"));

    ASSERT_NO_FATAL_FAILURE(startLauncher());
    const int start = signIn();
    ASSERT_GE(start, 0);
    ASSERT_NO_FATAL_FAILURE(queueThenOpenTheAssignedPc(start));
    EXPECT_EQ(host.requests(QStringLiteral("pair")).size(), 5);
    // Signed in, the launcher joined the service's push channel.
    EXPECT_FALSE(controlRequest(QStringLiteral("GET"), m_service.baseUrl() + QStringLiteral("/_control/push/log"))
                     .value(QStringLiteral("connects"))
                     .toArray()
                     .isEmpty());

    // The plain app tile starts the stream child.
    const std::optional<QImage> apps = shot("e2e-1-apps");
    ASSERT_TRUE(apps.has_value());
    const QRect page(m_window.x, m_window.y + 90, m_window.width, m_window.height - 90);
    const QPoint tile = tileOf(*apps, page, kAppTile);
    ASSERT_GE(tile.x(), 0) << "no app tile";
    ASSERT_TRUE(click(tile.x(), tile.y()));

    ASSERT_TRUE(host.waitForEvent(QStringLiteral("video-start"), 40000))
        << "launches: " << host.requests(QStringLiteral("launch")).size();
    EXPECT_TRUE(host.waitForEvent(QStringLiteral("audio-start"), 10000));
    const unsigned long launcherId = m_window.id;
    const std::optional<testx::WindowInfo> stream = m_x->waitForWindow(
        [&](const testx::WindowInfo& w) {
            return w.mapped && w.id != launcherId && w.width >= kVideoWidth / 2 && w.height >= kVideoHeight / 2;
        },
        20s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows();
    int bars = 0;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const std::optional<QImage> screen = testx::screenshot(m_xvfb.display(), QString());
            bars = screen ? testx::smpteBarsShown(*screen, *stream, kVideoWidth, kVideoHeight) : 0;
            return bars == 7;
        },
        15000));
    shot("e2e-2-stream");
    EXPECT_EQ(bars, 7) << m_x->describeWindows();

    // The quit keys in the stream window stop the stream; the launcher's
    // window comes back without a dialog.
    // No window manager: the keyboard goes to the window under the pointer.
    const testx::ToolResult pointed = testx::runTool(
        m_xvfb.display(), QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(stream->x + stream->width / 2),
         QString::number(stream->y + stream->height / 2)});
    ASSERT_TRUE(pointed.finished && pointed.exitCode == 0);
    const testx::ToolResult quit = testx::runTool(m_xvfb.display(), QStringLiteral("xdotool"),
                                                  {QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+q")});
    ASSERT_TRUE(quit.finished && quit.exitCode == 0);
    EXPECT_TRUE(host.waitForEvent(QStringLiteral("control-disconnect"), 15000));
    EXPECT_TRUE(m_x->waitForNoWindow([&](const testx::WindowInfo& w) { return w.id == stream->id && w.mapped; }, 15s))
        << m_x->describeWindows();
    ASSERT_TRUE(m_x->waitForWindow([&](const testx::WindowInfo& w) { return w.id == launcherId && w.mapped; }, 15s)
                    .has_value())
        << m_x->describeWindows();
    QTest::qWait(500);
    shot("e2e-3-stopped");
    EXPECT_LE(dialogCardPixels(), kCardShown) << streamLogTail().toStdString();
    EXPECT_EQ(m_launcher.state(), QProcess::Running);

    // Closing the launcher asks whether to end; accepting ends the use of the
    // PC at the service and the launcher quits.
    ASSERT_TRUE(m_x->sendCloseRequest(launcherId));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    shot("e2e-4-exit");
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return requestCount("POST", "/api/shops/computers/client-session/end") == 1; }, 20000));
    EXPECT_TRUE(m_launcher.waitForFinished(30000));
    EXPECT_EQ(m_launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_launcher.exitCode(), 0);

    // No log of the run holds a secret. The host's request log holds the
    // token (the rental PCs' host takes it with every request) but never the
    // password.
    std::map<std::string, QString> hidden = secrets(host);
    ASSERT_EQ(hidden.size(), 4u) << "token, PIN and stream key were all used";
    const QString pinDigits = hidden["PIN"];
    ASSERT_EQ(pinDigits.size(), 4);
    hidden.erase("PIN");
    QStringList scanned;
    bool streamLog = false;
    for (const QString& path : logFiles()) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QByteArray text = file.readAll();
        streamLog = streamLog || (QFileInfo(path).fileName().startsWith(QLatin1String("KiVo-stream-")) && !text.isEmpty());
        for (const auto& [name, secret] : hidden) {
            ASSERT_FALSE(secret.isEmpty()) << name;
            EXPECT_FALSE(text.contains(secret.toUtf8())) << name << " in " << path.toStdString();
        }
        // The PIN is four digits that any number in a log may hold: only
        // those digits after a mention of a PIN count.
        const QRegularExpression pin(QStringLiteral("pin[^0-9\\n]{0,40}(?<![0-9])%1(?![0-9])").arg(pinDigits),
                                     QRegularExpression::CaseInsensitiveOption);
        EXPECT_FALSE(pin.match(QString::fromUtf8(text)).hasMatch()) << "PIN in " << path.toStdString();
        EXPECT_FALSE(text.contains("PRIVATE KEY")) << path.toStdString();
        scanned << path;
    }
    EXPECT_TRUE(streamLog) << "no stream child log among " << scanned.join(QLatin1Char(' ')).toStdString();
    QByteArray hostLog;
    for (const QJsonObject& entry : host.requests()) {
        hostLog += QJsonDocument(entry).toJson(QJsonDocument::Compact);
    }
    EXPECT_FALSE(hostLog.contains(hidden.at("password").toUtf8()));
}

}
