// The push channel against a real Socket.IO server (python-socketio in the
// fake rental service): joining after sign-in, keepalives, notifications,
// window states, reconnects with their diagnostics, the diagnostics queue and
// a termination ordered by the service.

#include "support/qt_printers.h"
#include "pushpeers.h"
#include "servicetest.h"

#include "backend/logcapture.h"
#include "service/kivoclientsocket.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>
#include <QThread>

using backendtest::LogCapture;

namespace {

// One notification signal's arguments, plus whether its slot ran on the application thread.
struct Notice {
    QString title, message, level, data;
    bool onMainThread = false;
};

// Runs each case against the fake rental service through the ServiceTest fixture; prepareManager()
// has to run again whenever the fixture builds a new manager, since its timings and recorders
// belong to the manager that exists then.
class PushChannelTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // A fixed version makes the connect frame's version field predictable.
        QCoreApplication::setApplicationVersion(QStringLiteral("6.5.27"));
        // A run ended by an earlier case in this process was not unclean.
        QSettings().setValue(QStringLiteral("kivoLifecycle/runActive"), false);
        // The run flag is cleared before the base SetUp, which leaves m_manager in place for
        // prepareManager().
        ServiceTest::SetUp();
        prepareManager();
    }

    // Short back-off so reconnects happen within a test; a termination never
    // ends this process during a test.
    void prepareManager()
    {
        KivoSocketTimings timings;
        // With a 200 ms base the first reconnect comes after about 200 ms, which the
        // dropped-transport case checks as an outage of at least 150 ms.
        timings.reconnectBaseMs = 200;
        m_manager->setSocketTimings(timings);
        // 600000 ms is ten minutes, longer than any case here.
        m_manager->setTerminateExitDelayMs(600000);
        // Cleared because a case that calls createManager() runs this a second time.
        m_connected.clear();
        m_ready.clear();
        m_keepalives.clear();
        m_notices.clear();
        // These lambdas have no context object, so each connection ends only when its manager is
        // destroyed.
        QObject::connect(m_manager.get(), &NetworkManager::kivoClientConnectionChanged,
                         [this](bool connected) { m_connected.append(connected); });
        QObject::connect(m_manager.get(), &NetworkManager::kivoClientReady,
                         [this](const QString& data) { m_ready.append(data); });
        QObject::connect(m_manager.get(), &NetworkManager::kivoKeepaliveReceived,
                         [this](const QString& data) { m_keepalives.append(data); });
        QObject::connect(m_manager.get(), &NetworkManager::kivoNotificationReceived,
                         [this](const QString& title, const QString& message, const QString& level,
                                const QString& data) {
                             // Compares the thread running the slot with the application's main
                             // thread.
                             m_notices.append({title, message, level, data,
                                               QThread::currentThread() == QCoreApplication::instance()->thread()});
                         });
    }

    // Full URL of a control path on the fake service.
    QString control(const QString& path) const { return m_service.baseUrl() + path; }

    void emitEvent(const QString& event, const QJsonObject& data)
    {
        const QJsonObject reply = controlRequest(QStringLiteral("POST"), control(QStringLiteral("/_control/push/emit")),
                                                 {{QStringLiteral("event"), event}, {QStringLiteral("data"), data}});
        // The event must reach exactly one push client: none would mean the channel is not joined,
        // more than one a second live transport.
        ASSERT_EQ(reply.value(QStringLiteral("clients")).toInt(), 1) << event.toStdString();
    }

    QJsonObject pushLog() const
    {
        // Holds the auth object of each namespace connect and every frame the service saw.
        return controlRequest(QStringLiteral("GET"), control(QStringLiteral("/_control/push/log")));
    }
    QList<RecordedTransport> transports() const
    {
        // Index 0 is the first transport, so a reconnect shows up as index 1.
        return transportsOf(pushLog().value(QStringLiteral("frames")).toArray());
    }
    // Waits until transport `conn` has at least `count` frames (or a close).
    bool waitForFrames(int conn, int count, int timeoutMs = 10000) const
    {
        // Each poll fetches the whole push log again until the condition holds or the limit
        // passes.
        return QTest::qWaitFor(
            [&] {
                const QList<RecordedTransport> all = transports();
                return all.size() > conn && all[conn].texts.size() >= count;
            },
            timeoutMs);
    }
    bool waitForClose(int conn, int timeoutMs = 10000) const
    {
        return QTest::qWaitFor(
            [&] {
                const QList<RecordedTransport> all = transports();
                // closeCode stays negative until the transport has closed.
                return all.size() > conn && all[conn].closeCode >= 0;
            },
            timeoutMs);
    }
    bool waitJoined(int times = 1) const
    {
        // Needs `times` ready payloads and `times` connected=true signals, so waitJoined(2) waits
        // for the join after a reconnect; 15 s covers a sign-in plus the back-off.
        return QTest::qWaitFor([&] { return m_ready.size() >= times && m_connected.count(true) >= times; }, 15000);
    }

    QList<bool> m_connected;
    QStringList m_ready;
    QStringList m_keepalives;
    QList<Notice> m_notices;
};

TEST_F(PushChannelTest, SignInJoinsWithTheAuthObjectAndRelaysReady)
{
    // The returned token is what the auth object must carry after the Bearer prefix.
    const QString token = signIn();
    ASSERT_TRUE(waitJoined());
    EXPECT_TRUE(m_manager->kivoClientConnected());
    // The ready payload is relayed as the compact JSON text the service sent.
    EXPECT_EQ(m_ready, QStringList {QStringLiteral("{\"userId\":17}")});

    const QJsonArray connects = pushLog().value(QStringLiteral("connects")).toArray();
    // Exactly one connect means no reconnect happened during the sign-in.
    ASSERT_EQ(connects.size(), 1);
    EXPECT_EQ(connects.at(0).toObject(),
              (QJsonObject {{QStringLiteral("token"), QStringLiteral("Bearer ") + token},
                            {QStringLiteral("userId"), 17},
                            {QStringLiteral("version"), QStringLiteral("6.5.27")}}));
    // The connect frame itself is compact with its keys in order.
    const QList<RecordedTransport> all = transports();
    ASSERT_FALSE(all.isEmpty());
    // Frame 0 is the Socket.IO namespace connect (Engine.IO message 4, Socket.IO connect 0) with
    // the auth object as its payload.
    EXPECT_EQ(all[0].texts.value(0), QStringLiteral("40/kivo-client,{\"token\":\"Bearer ") + token +
                                         QStringLiteral("\",\"userId\":17,\"version\":\"6.5.27\"}"));
}

TEST_F(PushChannelTest, WindowStateGoesOutAfterConnectAndEveryKeepalive)
{
    // Reported before sign-in, yet the state must still go out right after the connect, as frame
    // 1.
    m_manager->reportWindowState(true, false);
    signIn();
    ASSERT_TRUE(waitJoined());
    ASSERT_TRUE(waitForFrames(0, 2));
    const QString state = QStringLiteral(
        "42/kivo-client,[\"kivo:window-state\",{\"activeWindowCount\":1,\"allWindowsClosed\":false,"
        "\"mainWindowActive\":true,\"sessionWindowActive\":false}]");
    EXPECT_EQ(transports()[0].texts.value(1), state);

    // A change while joined goes out at once, as frame 2.
    m_manager->reportWindowState(false, false);
    ASSERT_TRUE(waitForFrames(0, 3));
    const QString closed = QStringLiteral(
        "42/kivo-client,[\"kivo:window-state\",{\"activeWindowCount\":0,\"allWindowsClosed\":true,"
        "\"mainWindowActive\":false,\"sessionWindowActive\":false}]");
    EXPECT_EQ(transports()[0].texts.value(2), closed);

    // A keepalive makes the client send the current window state again, as frame 3.
    emitEvent(QStringLiteral("kivo:keepalive"), {{QStringLiteral("remainingTime"), 42}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_keepalives.size() == 1; }, 10000));
    ASSERT_TRUE(waitForFrames(0, 4));
    EXPECT_EQ(transports()[0].texts.value(3), closed);
}

TEST_F(PushChannelTest, KeepaliveSetsTheRemainingMinutesAndIsAlwaysRelayed)
{
    struct Case {
        const char* name;
        QJsonValue remaining;
        int expectedMinutes;
    };
    // Rows run in order on one channel, and an ignored value leaves the minutes from the row
    // before: after the row with 7, text and a missing field both still expect 7.
    const Case cases[] = {
        {"whole number", 42, 42},
        {"zero", 0, 0},
        {"back to a whole number", 7, 7},
        {"text is ignored", QStringLiteral("12"), 7},
        {"missing is ignored", QJsonValue::Undefined, 7},
        {"fraction counts as zero", 12.5, 0},
        {"whole number again", 9, 9},
        {"beyond 32 bits counts as zero", 1e12, 0},
    };
    signIn();
    ASSERT_TRUE(waitJoined());
    int relayed = 0;
    for (const Case& row : cases) {
        QJsonObject data;
        // An undefined value leaves the key out, so that row sends an empty object.
        if (!row.remaining.isUndefined()) {
            data.insert(QStringLiteral("remainingTime"), row.remaining);
        }
        emitEvent(QStringLiteral("kivo:keepalive"), data);
        ++relayed;
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_keepalives.size() == relayed; }, 10000)) << row.name;
        // Every keepalive is relayed as its compact JSON, including those whose remainingTime is
        // ignored.
        EXPECT_EQ(m_keepalives.last(), QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)))
            << row.name;
        // s_remainingMinutes is static, so its value outlives the manager and is shared with later
        // cases.
        EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), row.expectedMinutes) << row.name;
    }
}

// A notification sink that accepts every notice offered to it.
bool takeEveryNotice(const QString&, const QString&, const QString&)
{
    return true;
}

TEST_F(PushChannelTest, NotificationsReachTheLauncherOnTheMainThread)
{
    signIn();
    ASSERT_TRUE(waitJoined());
    const QJsonObject multi {{QStringLiteral("type"), QStringLiteral("rizeded-arazade-multi-process-started")}};
    emitEvent(QStringLiteral("kivo:notification"),
              {{QStringLiteral("title"), QStringLiteral("Maintenance")},
               {QStringLiteral("message"), QStringLiteral("PC 3 restarts soon")},
               {QStringLiteral("level"), QStringLiteral("warning")}});
    // No message: nothing arrives. Defaults for title and level.
    emitEvent(QStringLiteral("kivo:notification"), {{QStringLiteral("message"), QString()}});
    emitEvent(QStringLiteral("kivo:notification"),
              {{QStringLiteral("message"), QStringLiteral("second")}, {QStringLiteral("data"), multi}});
    // Two, not three: the notice with an empty message produced nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_notices.size() == 2; }, 10000));

    EXPECT_EQ(m_notices[0].title, QStringLiteral("Maintenance"));
    EXPECT_EQ(m_notices[0].message, QStringLiteral("PC 3 restarts soon"));
    EXPECT_EQ(m_notices[0].level, QStringLiteral("warning"));
    EXPECT_TRUE(m_notices[0].onMainThread);
    // Without a stream session the multi-process type goes to the launcher too.
    EXPECT_EQ(m_notices[1].title, QStringLiteral("KiVO"));
    EXPECT_EQ(m_notices[1].level, QStringLiteral("info"));
    // data is the whole event payload as compact JSON with its keys sorted, not only its data
    // field.
    EXPECT_EQ(m_notices[1].data,
              QStringLiteral("{\"data\":{\"type\":\"rizeded-arazade-multi-process-started\"},\"message\":\"second\"}"));
    EXPECT_TRUE(m_notices[1].onMainThread);

    // A running stream session takes that type, and only that type.
    NetworkManager::setInStreamNotificationSink(&takeEveryNotice);
    // Carries the session's type, so the sink takes it and it never reaches m_notices.
    emitEvent(QStringLiteral("kivo:notification"),
              {{QStringLiteral("message"), QStringLiteral("taken")}, {QStringLiteral("data"), multi}});
    emitEvent(QStringLiteral("kivo:notification"), {{QStringLiteral("message"), QStringLiteral("third")}});
    // Notices arrive in order: one that got past the session would come
    // before the last.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !m_notices.isEmpty() && m_notices.last().message == QStringLiteral("third"); }, 10000));
    // The sink is static, so it is cleared before later assertions and cases.
    NetworkManager::setInStreamNotificationSink(nullptr);
    // Three: the notice the sink took is missing from the list.
    ASSERT_EQ(m_notices.size(), 3);
    EXPECT_EQ(m_notices[2].message, QStringLiteral("third"));
}

TEST_F(PushChannelTest, DroppedTransportReconnectsAndReportsInOrder)
{
    // Both windows are reported active, so a window state goes out after the reconnect join too.
    m_manager->reportWindowState(true, true);
    signIn();
    ASSERT_TRUE(waitJoined());
    // The service ends the push transport from its side.
    controlRequest(QStringLiteral("POST"), control(QStringLiteral("/_control/push/drop")));
    ASSERT_TRUE(waitJoined(2));
    // Joined, lost, joined again, in that order.
    EXPECT_EQ(m_connected, (QList<bool> {true, false, true}));
    // Four frames on the second transport: connect, window state and the two diagnostics.
    ASSERT_TRUE(waitForFrames(1, 4));

    const QStringList frames = transports()[1].texts;
    EXPECT_TRUE(frames[0].startsWith(QLatin1String("40/kivo-client,{")));
    EXPECT_EQ(eventNameOf(frames[1]), QStringLiteral("kivo:window-state"));
    const QList<QJsonObject> diagnostics = diagnosticsIn(frames);
    ASSERT_EQ(diagnostics.size(), 2);
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("code")).toString(), QStringLiteral("websocket_disconnected"));
    // toBool(true) defaults to true, so a missing field fails this check.
    EXPECT_FALSE(diagnostics[0].value(QStringLiteral("expected")).toBool(true));
    const QJsonObject lost = diagnostics[0].value(QStringLiteral("details")).toObject();
    EXPECT_EQ(lost.value(QStringLiteral("trigger")).toString(), QStringLiteral("transport_disconnected"));
    // toInt(-1) makes a missing field fail; the loss itself is reported at attempt 0.
    EXPECT_EQ(lost.value(QStringLiteral("reconnectAttempt")).toInt(-1), 0);
    EXPECT_TRUE(lost.contains(QStringLiteral("closeCode")));
    EXPECT_TRUE(lost.contains(QStringLiteral("socketError")));

    EXPECT_EQ(diagnostics[1].value(QStringLiteral("code")).toString(), QStringLiteral("websocket_reconnected"));
    EXPECT_EQ(diagnostics[1].value(QStringLiteral("reason")).toString(),
              QStringLiteral("automatic_reconnect_succeeded"));
    const QJsonObject back = diagnostics[1].value(QStringLiteral("details")).toObject();
    EXPECT_EQ(back.value(QStringLiteral("reconnectAttempts")).toInt(), 1);
    // At least 150 ms with the 200 ms base, leaving room for a timer that fires early.
    EXPECT_GE(back.value(QStringLiteral("outageMs")).toInt(-1), 150);
}

TEST_F(PushChannelTest, ForthyDiagnosticsWhileDownDeliverTheNewestThirtyTwo)
{
    KivoSocketTimings slow;
    // A 3000 ms base keeps the channel down while all forty diagnostics are raised.
    slow.reconnectBaseMs = 3000;
    m_manager->setSocketTimings(slow);
    signIn();
    ASSERT_TRUE(waitJoined());
    controlRequest(QStringLiteral("POST"), control(QStringLiteral("/_control/push/drop")));
    // Two connection changes: joined, then lost.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_connected.size() == 2; }, 10000));
    // Forty reports while down; the queue keeps the newest 32, so n1 to n8 are lost and n9 to n40
    // are sent.
    for (int i = 1; i <= 40; ++i) {
        m_manager->reportKivoDiagnostic(QStringLiteral("test_event"), QStringLiteral("n%1").arg(i), true,
                                        {{QStringLiteral("index"), i}});
    }
    ASSERT_TRUE(waitJoined(2));
    // 34 frames: the connect plus 33 diagnostics, the 32 queued ones and the reconnect report.
    ASSERT_TRUE(waitForFrames(1, 34));
    const QList<QJsonObject> diagnostics = diagnosticsIn(transports()[1].texts);
    ASSERT_EQ(diagnostics.size(), 33);
    QString previousTime;
    for (int i = 0; i < 32; ++i) {
        const QJsonObject event = diagnostics[i];
        // Row i holds report i + 9, so row 0 is n9 and row 31 is n40.
        EXPECT_EQ(event.value(QStringLiteral("reason")).toString(), QStringLiteral("n%1").arg(i + 9));
        EXPECT_EQ(event.value(QStringLiteral("details")).toObject().value(QStringLiteral("index")).toInt(), i + 9);
        const QString occurredAt = event.value(QStringLiteral("occurredAt")).toString();
        // occurredAt values are ISO strings of the same form, so string order is time order and
        // must not go backwards.
        EXPECT_GE(occurredAt, previousTime);
        previousTime = occurredAt;
    }
    EXPECT_EQ(diagnostics[32].value(QStringLiteral("code")).toString(), QStringLiteral("websocket_reconnected"));
    // Raised before the reconnect, not when sent.
    EXPECT_LT(previousTime, QDateTime::currentDateTimeUtc().addMSecs(-1500).toString(Qt::ISODateWithMs));
}

TEST_F(PushChannelTest, UncleanPreviousRunIsReportedOnceForTheSameUser)
{
    QSettings settings;
    // Records a previous run as still active for user 17, the user signIn() joins as.
    settings.setValue(QStringLiteral("kivoLifecycle/runActive"), true);
    settings.setValue(QStringLiteral("kivoLifecycle/lastUserId"), 17);
    // Written out before the new manager reads the settings.
    settings.sync();
    createManager();
    // The new manager needs its timings and recorders again.
    prepareManager();
    signIn();
    ASSERT_TRUE(waitJoined());
    // A marker sent after sign-in: once two diagnostics arrived, the unclean report is known to be
    // first and sent once.
    m_manager->reportKivoDiagnostic(QStringLiteral("marker"), QStringLiteral("end"), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return diagnosticsIn(transports()[0].texts).size() == 2; }, 10000));
    const QList<QJsonObject> diagnostics = diagnosticsIn(transports()[0].texts);
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("code")).toString(), QStringLiteral("previous_run_unclean"));
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("reason")).toString(), QStringLiteral("unclean_process_exit"));
    EXPECT_FALSE(diagnostics[0].value(QStringLiteral("expected")).toBool(true));
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("details")).toObject(), QJsonObject());
    EXPECT_EQ(diagnostics[1].value(QStringLiteral("code")).toString(), QStringLiteral("marker"));
    EXPECT_EQ(diagnostics[1].value(QStringLiteral("details")).toObject(), QJsonObject());
}

TEST_F(PushChannelTest, RefusedCredentialsStopTheChannel)
{
    // A token the service never issued, so the namespace connect is refused.
    NetworkManager::setSessionIdentity(QStringLiteral("fake.not-issued"), QString(), -1);
    QStringList errors;
    QObject::connect(m_manager.get(), &NetworkManager::kivoClientError,
                     [&](const QString& message) { errors.append(message); });
    // Connects directly without signIn(), with the identity set above for user 17.
    m_manager->connectKivoClient(17);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10000));
    EXPECT_EQ(errors.first(), QStringLiteral("Invalid KiVO credentials."));
    ASSERT_TRUE(waitForClose(0));
    // 1000 is a normal WebSocket close.
    EXPECT_EQ(transports()[0].closeCode, 1000);
    // No reconnect follows, even after several back-off periods.
    QTest::qWait(1000);
    EXPECT_EQ(transports().size(), 1);
    EXPECT_FALSE(m_manager->kivoClientConnected());
}

TEST_F(PushChannelTest, TerminationDisconnectsInOrderAndDoesNotReconnect)
{
    signIn();
    ASSERT_TRUE(waitJoined());
    EXPECT_FALSE(m_manager->isTerminating());
    // Only the frames and the state that follow are checked, not the reason.
    emitEvent(QStringLiteral("kivo:terminate"), {{QStringLiteral("reason"), QStringLiteral("admin")}});
    ASSERT_TRUE(waitForClose(0));
    EXPECT_TRUE(m_manager->isTerminating());

    const RecordedTransport transport = transports()[0];
    // At least the connect, the diagnostic and the namespace leave.
    ASSERT_GE(transport.texts.size(), 3);
    const QList<QJsonObject> diagnostics = diagnosticsIn(transport.texts);
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("code")).toString(), QStringLiteral("websocket_disconnected"));
    EXPECT_TRUE(diagnostics[0].value(QStringLiteral("expected")).toBool());
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("details")).toObject(),
              (QJsonObject {{QStringLiteral("trigger"), QStringLiteral("server_termination")}}));
    // The loss report goes out just before the leave, so the service receives it on this
    // transport.
    EXPECT_EQ(eventNameOf(transport.texts[transport.texts.size() - 2]), QStringLiteral("kivo:diagnostic"));
    // 41 is the Socket.IO namespace disconnect.
    EXPECT_EQ(transport.texts.last(), QStringLiteral("41/kivo-client,"));
    EXPECT_EQ(transport.closeCode, 1000);
    EXPECT_EQ(transport.closeReason, QStringLiteral("KiVO client shutdown"));
    // Several back-off periods pass with no second transport.
    QTest::qWait(1000);
    EXPECT_EQ(transports().size(), 1);
}

TEST_F(PushChannelTest, LogoutSendsTheTriggerThenDiagnosticsAreDropped)
{
    signIn();
    ASSERT_TRUE(waitJoined());
    m_manager->logout();
    ASSERT_TRUE(waitForClose(0));
    // Created after the close, so only logs about the late report count.
    LogCapture logs;
    // Raised after logout, when no user owns diagnostics.
    m_manager->reportKivoDiagnostic(QStringLiteral("late"), QStringLiteral("after_logout"), true);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return logs.contains(QStringLiteral("Dropping diagnostic without an owning user")); }, 5000));
    const RecordedTransport transport = transports()[0];
    const QList<QJsonObject> diagnostics = diagnosticsIn(transport.texts);
    // Only the logout report reached the service; the late one was dropped, not queued.
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_EQ(diagnostics[0].value(QStringLiteral("details")).toObject().value(QStringLiteral("trigger")).toString(),
              QStringLiteral("user_logout"));
    EXPECT_EQ(transport.closeReason, QStringLiteral("KiVO client shutdown"));
    // Logout resets the static remaining minutes to -1.
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), -1);
}

}
