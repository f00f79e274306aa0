// Rich presence over the chat client's local IPC, against the fake socket of
// tests/fakes/discord_ipc, which decodes the frames on its own.

#include "backend/logcapture.h"
#include "settings/streamingpreferences.h"
#include "shell/discordipc.h"
#include "shell/discordstatuspublisher.h"
#include "support/fakechatclient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using backendtest::LogCapture;

namespace {

// Pumps until `done` holds or 10 s pass.
bool pumpUntil(const std::function<void()>& pump, const std::function<bool()>& done)
{
    // 10000 ms; on expiry the function returns false so the caller's assertion fails instead of
    // hanging.
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        pump();
        // The short sleep keeps the loop from spinning while the fake's socket thread works.
        QThread::msleep(10);
    }
    return true;
}

QList<QJsonObject> framesOf(const QList<QJsonObject>& events)
{
    QList<QJsonObject> frames;
    for (const QJsonObject& e : events) {
        // Only decoded frames are kept; connect, eof and other events are dropped.
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("frame")) {
            frames.append(e);
        }
    }
    return frames;
}

bool hasEvent(const FakeChatClient& fake, const char* name)
{
    for (const QJsonObject& e : fake.events()) {
        if (e.value(QStringLiteral("event")).toString() == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

class Presence : public testing::Test {
protected:
    void pointAt(const QString& dir)
    {
        // The client looks for its socket under XDG_RUNTIME_DIR, so this points it at the fake's
        // directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    }
    StreamingPreferences m_preferences;
};

TEST_F(Presence, ShowsTheStreamedAppAndClearsItAtTheEnd)
{
    // "ready" mode answers the handshake so the publisher reaches its ready state.
    FakeChatClient fake("ready");
    ASSERT_TRUE(fake.listening());
    pointAt(fake.dir());
    m_preferences.richPresence = true;
    // A Korean and accented name checks that non-ASCII text reaches the activity state intact.
    const QString appName = QStringLiteral("원신 Café");

    LogCapture log;
    // The before and after times bracket the activity's start timestamp.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    {
        DiscordStatusPublisher publisher(m_preferences, appName);
        EXPECT_TRUE(publisher.started());
        // Two frames, the handshake and the activity, come before the ready log line is awaited.
        ASSERT_TRUE(pumpUntil([&] { publisher.pumpCallbacks(); }, [&] { return framesOf(fake.events()).size() >= 2; }));
        ASSERT_TRUE(pumpUntil([&] { publisher.pumpCallbacks(); },
                              [&] { return log.contains(QStringLiteral("Discord integration ready for user: tester")); }));
    }
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    // The fake sees end of file only once the publisher, destroyed at the end of the scope above,
    // has closed the connection.
    ASSERT_TRUE(pumpUntil([] {}, [&] { return hasEvent(fake, "eof"); }));

    const QList<QJsonObject> frames = framesOf(fake.events());
    // Exactly three frames: handshake, set activity, and the clear sent on destruction.
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].value(QStringLiteral("op")).toInt(), 0);
    const QJsonObject handshake = frames[0].value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(handshake.value(QStringLiteral("v")).toInt(), 1);
    EXPECT_EQ(handshake.value(QStringLiteral("client_id")).toString(),
              QString::fromLatin1(DiscordStatusPublisher::kApplicationId));
    // The application id must be 18 characters long.
    EXPECT_EQ(handshake.value(QStringLiteral("client_id")).toString().size(), 18);

    EXPECT_EQ(frames[1].value(QStringLiteral("op")).toInt(), 1);
    const QJsonObject set = frames[1].value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(set.value(QStringLiteral("cmd")).toString(), QStringLiteral("SET_ACTIVITY"));
    const QJsonObject args = set.value(QStringLiteral("args")).toObject();
    // The activity is tied to this test process's pid.
    EXPECT_EQ(args.value(QStringLiteral("pid")).toInteger(), QCoreApplication::applicationPid());
    const QJsonObject activity = args.value(QStringLiteral("activity")).toObject();
    EXPECT_EQ(activity.value(QStringLiteral("state")).toString(), QStringLiteral("Streaming ") + appName);
    const qint64 start = activity.value(QStringLiteral("timestamps")).toObject().value(QStringLiteral("start")).toInteger();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(activity.value(QStringLiteral("assets")).toObject().value(QStringLiteral("large_image")).toString(),
              QStringLiteral("icon"));

    // Destruction clears the presence, then closes the connection.
    const QJsonObject clear = frames[2].value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(clear.value(QStringLiteral("cmd")).toString(), QStringLiteral("SET_ACTIVITY"));
    // The clearing SET_ACTIVITY carries no activity at all, which removes the presence.
    EXPECT_FALSE(clear.value(QStringLiteral("args")).toObject().contains(QStringLiteral("activity")));
}

TEST_F(Presence, SwitchedOffTouchesNothing)
{
    FakeChatClient fake("ready");
    ASSERT_TRUE(fake.listening());
    pointAt(fake.dir());
    m_preferences.richPresence = false;
    {
        DiscordStatusPublisher publisher(m_preferences, QStringLiteral("Game"));
        // Switched off, the publisher does not start, and pumping it does nothing.
        EXPECT_FALSE(publisher.started());
        publisher.pumpCallbacks();
    }
    // A connection made by a publisher would be logged before a second one.
    {
        // The probe makes a connection of its own, so a single connect event means the publisher
        // never connected.
        DiscordIpcClient probe(QStringLiteral("1"), {fake.dir() + QStringLiteral("/discord-ipc-0")}, {});
        ASSERT_TRUE(pumpUntil([&] { probe.runCallbacks(); }, [&] { return probe.isReady(); }));
    }
    const QList<QJsonObject> events = fake.events();
    ASSERT_FALSE(events.isEmpty());
    int connects = 0;
    for (const QJsonObject& e : events) {
        // The comparison adds 0 or 1 per event.
        connects += e.value(QStringLiteral("event")).toString() == QStringLiteral("connect");
    }
    EXPECT_EQ(connects, 1);
}

TEST_F(Presence, MissingClientIsSilent)
{
    QTemporaryDir empty;
    // An empty runtime directory means there is no socket to connect to.
    pointAt(empty.path());
    m_preferences.richPresence = true;
    LogCapture log;
    {
        DiscordStatusPublisher publisher(m_preferences, QStringLiteral("Game"));
        EXPECT_TRUE(publisher.started());
        for (int i = 0; i < 5; i++) {
            publisher.pumpCallbacks();
        }
    }
    // Nothing mentioning Discord is logged, whether error, ready or disconnect.
    EXPECT_FALSE(log.contains(QStringLiteral("Discord")));
}

TEST_F(Presence, ClientRefusalsAreLogged)
{
    struct Case {
        const char* mode;
        const char* logged;
    };
    // "close" ends the connection with an error code and "error" answers with an error; each must
    // be logged with its code and text.
    const Case cases[] = {
        {"close", "Discord integration error: 4000 Invalid client ID"},
        {"error", "Discord integration error: 4005 bad activity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeChatClient fake(c.mode);
        ASSERT_TRUE(fake.listening());
        pointAt(fake.dir());
        m_preferences.richPresence = true;
        LogCapture log;
        // The publisher lives inside the loop body and is destroyed before the next row's fake
        // starts.
        DiscordStatusPublisher publisher(m_preferences, QStringLiteral("Game"));
        EXPECT_TRUE(pumpUntil([&] { publisher.pumpCallbacks(); },
                              [&] { return log.contains(QString::fromLatin1(c.logged)); }))
            << log.lines().join(u'\n').toStdString();
    }
}

TEST_F(Presence, ClientGoingAwayIsADisconnect)
{
    auto fake = std::make_unique<FakeChatClient>("ready");
    ASSERT_TRUE(fake->listening());
    pointAt(fake->dir());
    m_preferences.richPresence = true;
    LogCapture log;
    DiscordStatusPublisher publisher(m_preferences, QStringLiteral("Game"));
    ASSERT_TRUE(pumpUntil([&] { publisher.pumpCallbacks(); },
                          [&] { return log.contains(QStringLiteral("Discord integration ready for user:")); }));
    // Destroying the fake closes its side of the pipe while the publisher is still connected.
    fake.reset();
    EXPECT_TRUE(pumpUntil([&] { publisher.pumpCallbacks(); },
                          [&] { return log.contains(QStringLiteral("Discord integration disconnected: 1 Pipe closed")); }));
}

TEST(DiscordFrames, DecoderCutsAndRefuses)
{
    const QByteArray one = DiscordIpc::encodeFrame(DiscordIpc::Frame, R"({"a":1})");
    const QByteArray two = DiscordIpc::encodeFrame(DiscordIpc::Ping, "");
    // An 8-byte header plus the 7-byte payload {"a":1} makes 15 bytes.
    ASSERT_EQ(one.size(), 15);
    EXPECT_EQ(one.left(8), QByteArray::fromHex("0100000007000000"));

    // Byte by byte, the frames come out whole and in order.
    DiscordIpc::FrameDecoder decoder;
    QList<DiscordIpc::Message> out;
    // Feeding one byte at a time checks that partial headers and payloads are held until complete;
    // the inner loop drains every message a feed completes.
    for (char byte : one + two) {
        decoder.feed(QByteArray(1, byte));
        DiscordIpc::Message m;
        while (decoder.next(&m)) {
            out.append(m);
        }
    }
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].opcode, 1u);
    EXPECT_EQ(out[0].payload, QByteArray(R"({"a":1})"));
    // A ping frame decodes with opcode 3 and an empty payload.
    EXPECT_EQ(out[1].opcode, 3u);
    EXPECT_TRUE(out[1].payload.isEmpty());

    struct Bad {
        const char* name;
        QByteArray header;
    };
    const Bad bad[] = {
        {"unknown opcode", QByteArray::fromHex("0500000000000000")},
        {"payload above the limit", QByteArray::fromHex("0100000001000100")},
        {"huge length", QByteArray::fromHex("01000000ffffffff")},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        DiscordIpc::FrameDecoder d;
        // Each bad header is followed by 16 payload bytes, so the decoder has data to read yet
        // must refuse the frame and report failure instead of waiting for more.
        d.feed(b.header + QByteArray(16, 'x'));
        DiscordIpc::Message m;
        EXPECT_FALSE(d.next(&m));
        EXPECT_TRUE(d.failed());
    }
}

}
