// Rich presence from the real stream process: while its stream runs against
// the fake GameStream host, the fake chat client (tests/fakes/discord_ipc)
// listening in the process's runtime directory shows "Streaming" and the
// product's name, and the presence is cleared when the stream ends.

#include "streamprocessharness.h"
#include "support/fakechatclient.h"

#include <QDateTime>
#include <QThread>

namespace {

const QString kPresenceState = QStringLiteral("Streaming KiVo카노비");

// Waits (bounded) until an event of the chat client satisfies `match`.
bool waitForChatEvent(const FakeChatClient& chat, const std::function<bool(const QJsonObject&)>& match,
                      int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QList<QJsonObject> all = chat.events();
        if (std::any_of(all.begin(), all.end(), match)) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
}

bool isActivityUpdate(const QJsonObject& event)
{
    return event.value(QStringLiteral("event")).toString() == QStringLiteral("frame")
           && event.value(QStringLiteral("op")).toInt() == 1
           && event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("cmd")).toString()
                  == QStringLiteral("SET_ACTIVITY");
}

QJsonObject activityOf(const QJsonObject& event)
{
    return event.value(QStringLiteral("payload"))
        .toObject()
        .value(QStringLiteral("args"))
        .toObject()
        .value(QStringLiteral("activity"))
        .toObject();
}

}

// With rich presence on (the default) the stream window publishes once its
// stream runs and clears the presence when it ends. Switched off, the chat
// client never hears from the process; without a chat client the stream runs
// as ever and nothing about it is logged.
TEST_F(StreamProcessTest, RichPresenceFollowsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    struct Case {
        const char* what;
        bool chatClient;
        bool enabled;
    };
    const Case cases[] = {
        {"presence on", true, true},
        {"presence switched off", true, false},
        {"no chat client", false, true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QSettings settings(s_settingsFile, QSettings::IniFormat);
            settings.setValue(QStringLiteral("richpresence"), c.enabled);
            settings.sync();
            ASSERT_EQ(settings.status(), QSettings::NoError);
        }
        // A runtime directory of its own per run: the socket's file stays.
        const QString runtime = m_root.filePath(QStringLiteral("runtime-%1").arg(++run));
        ASSERT_TRUE(QDir().mkdir(runtime));
        ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        std::unique_ptr<FakeChatClient> chat;
        if (c.chatClient) {
            chat = std::make_unique<FakeChatClient>("ready", runtime);
            ASSERT_TRUE(chat->listening());
        }

        const auto fakeHost = streamingHost();
        StreamChild child;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_NO_FATAL_FAILURE(startStream(child, *fakeHost));
        if (c.chatClient && c.enabled) {
            EXPECT_TRUE(waitForChatEvent(
                *chat, [](const QJsonObject& e) { return isActivityUpdate(e) && !activityOf(e).isEmpty(); },
                kStreamStartMs))
                << child.logTail().constData();
        }
        child.send("STOP\n");
        EXPECT_EQ(child.finish(), 0) << child.logTail().constData();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QByteArray log = child.log();

        if (!c.chatClient) {
            EXPECT_FALSE(log.contains("Discord integration")) << log.constData();
            continue;
        }
        if (!c.enabled) {
            EXPECT_TRUE(chat->events().isEmpty()) << "the process connected";
            continue;
        }
        EXPECT_TRUE(log.contains("Discord integration ready for user: tester")) << log.constData();
        // The process's socket is gone with it: the client sees the end.
        ASSERT_TRUE(waitForChatEvent(
            *chat, [](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QStringLiteral("eof"); },
            10000));
        const QList<QJsonObject> events = chat->events();
        ASSERT_GE(events.size(), 4);
        EXPECT_EQ(events.first().value(QStringLiteral("event")).toString(), QStringLiteral("connect"));
        const QJsonObject handshake = events[1].value(QStringLiteral("payload")).toObject();
        EXPECT_EQ(events[1].value(QStringLiteral("op")).toInt(), 0);
        EXPECT_EQ(handshake.value(QStringLiteral("client_id")).toString(), QStringLiteral("118293746501928374"));

        QList<QJsonObject> updates;
        for (const QJsonObject& e : events) {
            if (isActivityUpdate(e)) {
                updates.append(activityOf(e));
            }
        }
        // Published once, cleared once.
        ASSERT_EQ(updates.size(), 2);
        const QJsonObject shown = updates[0];
        EXPECT_EQ(shown.value(QStringLiteral("state")).toString(), kPresenceState);
        EXPECT_EQ(shown.value(QStringLiteral("assets")).toObject().value(QStringLiteral("large_image")).toString(),
                  QStringLiteral("icon"));
        const qint64 start =
            shown.value(QStringLiteral("timestamps")).toObject().value(QStringLiteral("start")).toInteger();
        EXPECT_GE(start, before);
        EXPECT_LE(start, after);
        EXPECT_TRUE(updates[1].isEmpty()) << "the presence is cleared at the end";
        EXPECT_EQ(events.last().value(QStringLiteral("event")).toString(), QStringLiteral("eof"));
    }
    QSettings settings(s_settingsFile, QSettings::IniFormat);
    settings.remove(QStringLiteral("richpresence"));
}
