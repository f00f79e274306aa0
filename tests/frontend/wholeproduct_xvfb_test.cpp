// The whole product on one machine: the real launcher on a private Xvfb
// server against the fake rental service (REST and its Socket.IO push) and
// the fake GameStream host serving whole streams. It signs in by typed keys,
// is offered the queue, gets the assigned PC, pairs with the PIN the service
// relays, and a click on the PC's app tile starts the real stream child,
// whose window shows the host's colour bars (probed pixel by pixel) while the
// host sends video and audio. The quit keys in the stream window stop it, the
// launcher's window comes back, and closing it ends the use of the PC. At the
// end every log of the run is scanned for the token, the password, the PIN
// and the stream key; the host never sees the password. A second case takes
// the virtual-USB tile instead, with a real sshd as the remote PC's SSH
// server: keys typed into the stream window reach the host's USB/IP client
// through the reverse tunnel as keyboard reports.

#include "backend/fakehost.h"
#include "frontend/launcherxvfbfixture.h"
#include "service/pushpeers.h"
#include "support/qt_printers.h"
#include "usb/testsshd.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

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

    // Closing the launcher asks whether to end; accepting ends the use of the
    // PC at the service and the launcher quits.
    void endTheUse(unsigned long launcherId, const char* shotName)
    {
        ASSERT_TRUE(m_x->sendCloseRequest(launcherId));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
        shot(shotName);
        ASSERT_TRUE(key(QStringLiteral("Return")));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return requestCount("POST", "/api/shops/computers/client-session/end") == 1; }, 20000));
        EXPECT_TRUE(m_launcher.waitForFinished(30000));
        EXPECT_EQ(m_launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_launcher.exitCode(), 0);
    }

    // No log of the run holds a secret: the password, the token, the PIN,
    // the stream key or any of `more`. The host's request log holds the token
    // (the rental PCs' host takes it with every request) but never the
    // password.
    void expectNoSecretsLogged(const FakeHost& host, const std::map<std::string, QString>& more)
    {
        std::map<std::string, QString> hidden = secrets(host);
        ASSERT_EQ(hidden.size(), 4u) << "token, PIN and stream key were all used";
        const QString pinDigits = hidden["PIN"];
        ASSERT_EQ(pinDigits.size(), 4);
        hidden.erase("PIN");
        hidden.insert(more.begin(), more.end());
        QStringList scanned;
        bool streamLog = false;
        for (const QString& path : logFiles()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            const QByteArray text = file.readAll();
            streamLog =
                streamLog || (QFileInfo(path).fileName().startsWith(QLatin1String("KiVo-stream-")) && !text.isEmpty());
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
};

TEST_F(WholeProduct, SignsInGetsThePcStreamsItStopsAndEndsTheUseWithoutLoggingSecrets)
{
    FakeHost host(streamingHostOptions());
    ASSERT_NO_FATAL_FAILURE(openTheAssignedPcForStreams(host));
    EXPECT_EQ(host.requests(QStringLiteral("pair")).size(), 5);
    // Signed in, the launcher joined the service's push channel.
    EXPECT_FALSE(controlRequest(QStringLiteral("GET"), m_service.baseUrl() + QStringLiteral("/_control/push/log"))
                     .value(QStringLiteral("connects"))
                     .toArray()
                     .isEmpty());

    // The plain app tile starts the stream child.
    ASSERT_TRUE(shot("e2e-1-apps").has_value());
    ASSERT_TRUE(clickControl(kAppTileLabel));

    ASSERT_TRUE(host.waitForEvent(QStringLiteral("video-start"), 40000))
        << "launches: " << host.requests(QStringLiteral("launch")).size();
    EXPECT_TRUE(host.waitForEvent(QStringLiteral("audio-start"), 10000));
    const unsigned long launcherId = m_window.id;
    const std::optional<testx::WindowInfo> stream = m_x->waitForWindow(
        [&](const testx::WindowInfo& w) { return isStreamWindow(w, launcherId); },
        20s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows();
    EXPECT_EQ(waitForColourBars(*stream), 7) << m_x->describeWindows();
    shot("e2e-2-stream");

    ASSERT_NO_FATAL_FAILURE(quitTheStream(host, *stream, launcherId, "e2e-3-stopped"));
    ASSERT_NO_FATAL_FAILURE(endTheUse(launcherId, "e2e-4-exit"));
    expectNoSecretsLogged(host, {});
}


// The keyboard reports (hex) that the host's USB/IP client read from the
// emulated keyboard, in order.
QStringList keyboardReports(const FakeHost& host)
{
    QStringList reports;
    for (const QJsonObject& entry : host.events(QStringLiteral("report"))) {
        if (entry.value(QStringLiteral("busid")).toString() == QLatin1String("1-1")) {
            reports << entry.value(QStringLiteral("data")).toString();
        }
    }
    return reports;
}

// What the host's USB/IP client logged, for a failure's message.
QString usbipLog(const FakeHost& host)
{
    QString text;
    for (const QJsonObject& entry : host.requests()) {
        if (entry.value(QStringLiteral("scheme")).toString() == QLatin1String("usbip")) {
            text += QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
        }
    }
    return text;
}

// The same flow with virtual USB: the host hands out the account of a real
// sshd on loopback, the virtual-USB tile opens the launcher's USB page while
// the stream child opens its SSH session with the reverse forward and the
// host's USB/IP client imports the emulated keyboard and mouse through it;
// the page's start button starts the stream, and keys typed into the stream
// window reach the host's client as HID keyboard reports. The SSH password
// joins the secrets no log may hold.
TEST_F(WholeProduct, StreamsWithVirtualUsbWhoseKeyboardCarriesKeysTypedIntoTheStreamWindow)
{
    const QString unavailable = TestSshd::unavailableReason();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << "virtual USB needs Debian's sshd on loopback: " << unavailable.toStdString();
    }
    TestSshd sshd;
    ASSERT_TRUE(sshd.isReady()) << sshd.log().toStdString();
    // The host's client imports through the forward on 127.0.0.1.
    const QString portTaken = sshd.fixedPortTakenReason();
    if (!portTaken.isEmpty()) {
        GTEST_SKIP() << "virtual USB: " << portTaken.toStdString();
    }
    const QString sshPassword = QString::fromLatin1(TestSshd::kPassword);
    FakeHost host(streamingHostOptions()
                  + QStringList {QStringLiteral("--ssh-port"), QString::number(sshd.port()), QStringLiteral("--ssh-user"),
                                 QString::fromLatin1(TestSshd::kUser), QStringLiteral("--ssh-password"), sshPassword,
                                 QStringLiteral("--ssh-host-key-sha256"),
                                 QString::fromLatin1(sshd.hostKeySha256().toHex())});
    ASSERT_NO_FATAL_FAILURE(openTheAssignedPcForStreams(host));

    // The virtual-USB tile starts the child on the USB page; its tunnel
    // through sshd carries the host's imports of the keyboard and the mouse.
    ASSERT_TRUE(shot("usb-1-apps").has_value());
    ASSERT_TRUE(clickControl(kVirtualUsbTileLabel));
    ASSERT_TRUE(host.waitForEvents(QStringLiteral("attached"), 2, 40000))
        << streamLogTail().toStdString() << sshd.log().toStdString();
    QStringList attached;
    for (const QJsonObject& entry : host.events(QStringLiteral("attached"))) {
        attached << entry.value(QStringLiteral("busid")).toString();
    }
    EXPECT_EQ(attached, (QStringList {QStringLiteral("1-1"), QStringLiteral("1-2")}));
    const QString accepted = QStringLiteral("Accepted password for %1").arg(QLatin1String(TestSshd::kUser));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sshd.log().contains(accepted); }, 5000)) << sshd.log().toStdString();
    EXPECT_TRUE(host.requests(QStringLiteral("launch")).isEmpty()) << "the app started before the USB page's start";

    // The page's start button starts the stream. The child reports the
    // devices ready just after the imports: until the launcher has that
    // state, the button answers with a dialog, accepted and tried again.
    ASSERT_TRUE(shot("usb-2-devices").has_value());
    for (int attempt = 0; attempt < 5 && host.requests(QStringLiteral("launch")).isEmpty(); attempt++) {
        ASSERT_TRUE(clickControl(kUsbStartButton));
        static_cast<void>(QTest::qWaitFor(
            [&] { return !host.requests(QStringLiteral("launch")).isEmpty() || dialogCardPixels() > kCardShown; },
            10000));
        if (dialogCardPixels() > kCardShown) {
            shot("usb-3-not-ready");
            ASSERT_TRUE(key(QStringLiteral("Return")));
            ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 5000));
        }
    }
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("video-start"), 40000))
        << "launches: " << host.requests(QStringLiteral("launch")).size() << streamLogTail().toStdString();
    const unsigned long launcherId = m_window.id;
    const std::optional<testx::WindowInfo> stream = m_x->waitForWindow(
        [&](const testx::WindowInfo& w) { return isStreamWindow(w, launcherId); },
        20s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows();
    EXPECT_EQ(waitForColourBars(*stream), 7) << m_x->describeWindows();
    shot("usb-4-stream");

    // Keys typed into the focused stream window go to the emulated keyboard:
    // the host's client reads each press and release as a report (modifier
    // byte, reserved byte, six key usages); xdotool lets go of Shift before B.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(stream->x + stream->width / 2),
                         QString::number(stream->y + stream->height / 2)}));
    // The stream may have made its window anew since it was first seen (a
    // renderer that changes kind takes a new window): focus the one mapped now.
    const std::optional<testx::WindowInfo> focused = m_x->waitForWindow(
        [&](const testx::WindowInfo& w) { return isStreamWindow(w, launcherId); },
        20s);
    ASSERT_TRUE(focused.has_value()) << m_x->describeWindows();
    ASSERT_TRUE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(focused->id)}))
        << "stream window " << stream->id << ", now " << focused->id << "\n" << m_x->describeWindows();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("150"), QStringLiteral("a"),
                         QStringLiteral("shift+b")}));
    // The first is the idle report that the host reads on attaching.
    const QStringList expected {QStringLiteral("0000000000000000"), QStringLiteral("0000040000000000"),
                                QStringLiteral("0000000000000000"), QStringLiteral("0200000000000000"),
                                QStringLiteral("0200050000000000"), QStringLiteral("0000050000000000"),
                                QStringLiteral("0000000000000000")};
    EXPECT_TRUE(QTest::qWaitFor([&] { return keyboardReports(host).size() >= expected.size(); }, 15000));
    EXPECT_EQ(keyboardReports(host), expected) << usbipLog(host).toStdString() << streamLogTail().toStdString();
    // None of them went to the host as a key packet of the stream.
    for (const QJsonObject& entry : host.events(QStringLiteral("input"))) {
        EXPECT_FALSE(entry.value(QStringLiteral("packet")).toString().startsWith(QLatin1String("key")))
            << entry.value(QStringLiteral("packet")).toString().toStdString();
    }

    // The quit keys end the stream; the child hands both devices back
    // before it ends.
    ASSERT_NO_FATAL_FAILURE(quitTheStream(host, *stream, launcherId, "usb-5-stopped"));
    EXPECT_TRUE(host.waitForEvents(QStringLiteral("detached"), 2, 15000));
    ASSERT_NO_FATAL_FAILURE(endTheUse(launcherId, "usb-6-exit"));
    expectNoSecretsLogged(host, {{"SSH password", sshPassword}});
}

}
