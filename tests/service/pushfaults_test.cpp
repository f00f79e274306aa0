// The push channel client against a raw WebSocket peer that does what a real
// Socket.IO server never does: broken handshakes, bare acknowledgements,
// probes, events with acknowledgement ids, silence, oversized frames and
// closes. Each row scripts the peer's connections and checks what the client
// reported and what the peer received.

#include "core/nettestutil.h"
#include "support/qt_printers.h"
#include "pushpeers.h"

#include "backend/logcapture.h"
#include "service/kivoclientsocket.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using backendtest::LogCapture;

namespace {

// Engine.IO open packet; its 25000 + 20000 = 45000 ms window lies between the default 30 s and 90
// s heartbeat limits.
const QString kOpen = QStringLiteral("0{\"sid\":\"s1\",\"pingInterval\":25000,\"pingTimeout\":20000}");
// Namespace acknowledgement with a sid; receiving it makes the client count as joined.
const QString kAck = QStringLiteral("40/kivo-client,{\"sid\":\"n1\"}");

// Builds [kind] or [kind, value]; a null value is left out, so step("send") has no argument.
QJsonArray step(const QString& kind, const QJsonValue& value = QJsonValue())
{
    QJsonArray entry {kind};
    if (!value.isNull()) {
        entry.append(value);
    }
    return entry;
}

// A list of steps, or a list of scripts (no braces-copy surprises of QJsonArray).
QJsonArray list(std::initializer_list<QJsonArray> entries)
{
    QJsonArray array;
    for (const QJsonArray& entry : entries) {
        array.append(entry);
    }
    return array;
}

// Open, wait for the client's namespace connect, acknowledge it.
QJsonArray joined(std::initializer_list<QJsonArray> more = {})
{
    QJsonArray script {step(QStringLiteral("send"), kOpen), step(QStringLiteral("expect"), QStringLiteral("40/")),
                       step(QStringLiteral("send"), kAck)};
    // Extra steps run after the acknowledgement, on the same transport.
    for (const QJsonArray& entry : more) {
        script.append(entry);
    }
    return script;
}

// Owns a socket and records its signals as text in arrival order, so tests compare whole
// sequences.
struct Probe {
    KivoClientSocket socket;
    QStringList events;  // connected:<bool>, ready:<payload>, keepalive:<payload>, notice:<title|message|level>
    QStringList errors;

    Probe()
    {
        QObject::connect(&socket, &KivoClientSocket::connectionChanged, [this](bool connected) {
            events.append(QStringLiteral("connected:") + (connected ? QStringLiteral("true") : QStringLiteral("false")));
        });
        QObject::connect(&socket, &KivoClientSocket::readyReceived,
                         [this](const QString& payload) { events.append(QStringLiteral("ready:") + payload); });
        QObject::connect(&socket, &KivoClientSocket::keepaliveReceived,
                         [this](const QString& payload) { events.append(QStringLiteral("keepalive:") + payload); });
        QObject::connect(&socket, &KivoClientSocket::notificationReceived,
                         [this](const QString& title, const QString& message, const QString& level, const QString&) {
                             events.append(QStringLiteral("notice:%1|%2|%3").arg(title, message, level));
                         });
        QObject::connect(&socket, &KivoClientSocket::connectionError,
                         [this](const QString& message) { errors.append(message); });
    }
    // Counts joins, so each reconnect raises it by one.
    int connects() const { return int(events.count(QStringLiteral("connected:true"))); }
};

// Keeps the event loop running while polling, so the socket and the peer go on working.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Details of the first websocket_disconnected diagnostic on the transport, or an empty object when
// none was sent.
QJsonObject lossReport(const RecordedTransport& transport)
{
    for (const QJsonObject& event : diagnosticsIn(transport.texts)) {
        if (event.value(QStringLiteral("code")).toString() == QLatin1String("websocket_disconnected")) {
            return event.value(QStringLiteral("details")).toObject();
        }
    }
    return QJsonObject();
}

// scripts gives the peer one script per connection as the rows use them; tune may change the
// timings before connecting; check waits and asserts.
struct FaultCase {
    const char* name;
    QJsonArray scripts;
    std::function<void(KivoSocketTimings&)> tune;
    std::function<void(Probe&, RawPushPeer&, LogCapture&)> check;
};

// The second connection joins, and its first diagnostic reports the loss of
// the first with the trigger and the close code (-1: not checked).
void expectReconnectReport(Probe& probe, RawPushPeer& peer, const QString& trigger, int closeCode = -1)
{
    // The first join and a second connection must both exist before the second transport can carry
    // the loss report.
    ASSERT_TRUE(waitFor([&] { return probe.connects() >= 1 && peer.connections() >= 2; }));
    ASSERT_TRUE(waitFor([&] {
        const QList<RecordedTransport> all = peer.transports();
        // Two diagnostics: the loss report, and the reconnect report that comes last.
        return all.size() >= 2 && diagnosticsIn(all[1].texts).size() >= 2;
    }));
    const QList<RecordedTransport> all = peer.transports();
    const QJsonObject loss = lossReport(all[1]);
    EXPECT_EQ(loss.value(QStringLiteral("trigger")).toString(), trigger);
    // -1 skips the code check, for losses that come without a close frame.
    if (closeCode >= 0) {
        EXPECT_EQ(loss.value(QStringLiteral("closeCode")).toInt(), closeCode);
    }
    EXPECT_EQ(diagnosticsIn(all[1].texts).last().value(QStringLiteral("code")).toString(),
              QStringLiteral("websocket_reconnected"));
}

const QList<FaultCase>& faultCases()
{
    // Built once; RawPeerTable gives each row a fresh peer, probe and log capture.
    static const QList<FaultCase> cases = {
        {"open packet that is not JSON aborts and reconnects",
         list({list({step(QStringLiteral("send"), QStringLiteral("0not json"))}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // The first transport fails and the second joins: one join over two connections.
             ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
             // value(0) is empty when no error came, so this also fails then.
             EXPECT_EQ(probe.errors.value(0), QStringLiteral("Invalid Engine.IO handshake response."));
             EXPECT_EQ(peer.connections(), 2);
             // Nothing was sent on the refused transport.
             EXPECT_TRUE(peer.transports()[0].texts.isEmpty());
         }},
        {"open packet without a sid aborts and reconnects",
         list({list({step(QStringLiteral("send"), QStringLiteral("0{\"sid\":\"\",\"pingInterval\":1000}"))}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // An empty sid is refused like a missing one.
             ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
             EXPECT_EQ(probe.errors.value(0), QStringLiteral("Invalid Engine.IO handshake response."));
             EXPECT_EQ(peer.connections(), 2);
         }},
        {"bare and foreign acknowledgements are ignored; one without a comma joins",
         list({list({
             step(QStringLiteral("send"), kOpen), step(QStringLiteral("expect"), QStringLiteral("40/")),
                      step(QStringLiteral("send"), QStringLiteral("40")),
                      step(QStringLiteral("send"), QStringLiteral("40/elsewhere,{}")),
                      step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:ready\",{\"at\":1}]")),
                      step(QStringLiteral("send"), QStringLiteral("40/kivo-client"))})}),
         {},
         [](Probe& probe, RawPushPeer&, LogCapture&) {
             // Only the acknowledgement for this namespace joins; the ready event sent before it
             // is still relayed, and comes first.
             ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
             EXPECT_EQ(probe.events,
                       (QStringList {QStringLiteral("ready:{\"at\":1}"), QStringLiteral("connected:true")}));
         }},
        {"pings and probes are answered with the same data; pongs are not",
         list({joined({step(QStringLiteral("send"), QStringLiteral("2probe")),
                  step(QStringLiteral("expect"), QStringLiteral("3probe")),
                  step(QStringLiteral("send"), QStringLiteral("3")), step(QStringLiteral("send"), QStringLiteral("2x")),
                  step(QStringLiteral("expect"), QStringLiteral("3x")), step(QStringLiteral("send"), QStringLiteral("2end")),
                  step(QStringLiteral("expect"), QStringLiteral("3end"))})}),
         {},
         [](Probe&, RawPushPeer& peer, LogCapture&) {
             // The client answers in order: an answer to the pong would come
             // before the last one.
             ASSERT_TRUE(waitFor([&] {
                 const QList<RecordedTransport> all = peer.transports();
                 return !all.isEmpty() && all[0].texts.contains(QStringLiteral("3end"));
             }));
             // mid(1) skips the connect frame; the peer's bare 3 gets no answer, so exactly three
             // pongs follow.
             EXPECT_EQ(peer.transports()[0].texts.mid(1), (QStringList {QStringLiteral("3probe"), QStringLiteral("3x"),
                                                                        QStringLiteral("3end")}));
         }},
        {"events with ack ids or odd arrays are dropped; the channel goes on",
         list({joined({step(QStringLiteral("send"), QStringLiteral("42/kivo-client,7[\"kivo:ready\",{\"id\":7}]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[5,{}]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,{\"not\":\"array\"}")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:ready\",5]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:notification\",{\"title\":\"\","
                                                              "\"message\":\"m\",\"level\":\"error\"}]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:notification\",{\"message\":\"\"}]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:keepalive\"]")),
                  step(QStringLiteral("send"), QStringLiteral("42/other,[\"kivo:ready\",{}]")),
                  step(QStringLiteral("send"), QStringLiteral("42[\"kivo:ready\",{}]")),
                  step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:ready\",{\"last\":1}]"))})}),
         {},
         [](Probe& probe, RawPushPeer&, LogCapture& logs) {
             // Events are delivered in order: whatever got through comes
             // before the last one.
             ASSERT_TRUE(waitFor([&] { return probe.events.contains(QStringLiteral("ready:{\"last\":1}")); }));
             // An explicitly empty title stays empty at the socket, and a keepalive without data
             // is relayed as {}.
             EXPECT_EQ(probe.events, (QStringList {QStringLiteral("connected:true"), QStringLiteral("ready:{}"),
                                                   QStringLiteral("notice:|m|error"), QStringLiteral("keepalive:{}"),
                                                   QStringLiteral("ready:{\"last\":1}")}));
             // Exactly two of the dropped events are logged with this warning; the others are
             // dropped without it.
             EXPECT_EQ(logs.count(QtWarningMsg, QStringLiteral("Invalid Socket.IO event payload")), 2);
         }},
        {"silence after open ends in a handshake time-out and a reconnect",
         list({list({step(QStringLiteral("send"), kOpen)}), joined()}),
         [](KivoSocketTimings& timings) { timings.handshakeMs = 500; },
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // With a 500 ms limit the silent first transport fails quickly.
             expectReconnectReport(probe, peer, QStringLiteral("handshake_timeout"));
             EXPECT_TRUE(probe.errors.contains(QStringLiteral("Socket.IO handshake timed out.")));
         }},
        {"no keepalive from the service reconnects",
         list({joined(), joined()}),
         [](KivoSocketTimings& timings) {
             // The joined script sends no keepalive, so the 600 ms limit runs out, checked every
             // 100 ms.
             timings.keepaliveMs = 600;
             timings.healthCheckMs = 100;
         },
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             expectReconnectReport(probe, peer, QStringLiteral("keepalive_timeout"));
         }},
        {"no frame within the heartbeat window reconnects",
         list({joined(), joined()}),
         [](KivoSocketTimings& timings) {
             // Min and max both 600 ms hold the window there, although kOpen asks for 45000 ms.
             timings.heartbeat.minWindowMs = 600;
             timings.heartbeat.maxWindowMs = 600;
             timings.healthCheckMs = 100;
         },
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             expectReconnectReport(probe, peer, QStringLiteral("engine_heartbeat_timeout"));
         }},
        {"an oversized frame ends the transport, nothing is delivered",
         list({joined({step(QStringLiteral("send_big"), 2 * 1024 * 1024)}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // The loss is reported as a plain transport disconnect.
             expectReconnectReport(probe, peer, QStringLiteral("transport_disconnected"));
             // No ready event came through, on either transport.
             EXPECT_FALSE(probe.events.join(QLatin1Char(' ')).contains(QLatin1String("ready:")));
         }},
        {"an Engine.IO close packet closes normally and reconnects",
         list({joined({step(QStringLiteral("send"), QStringLiteral("1"))}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // Engine.IO packet 1 ends the transport with close code 1000, both in the loss report
             // and at the peer.
             expectReconnectReport(probe, peer, QStringLiteral("engine_close_packet"), 1000);
             EXPECT_EQ(peer.transports()[0].closeCode, 1000);
         }},
        {"a namespace disconnect by the server closes normally and reconnects",
         list({joined({step(QStringLiteral("send"), QStringLiteral("41/kivo-client,"))}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture& logs) {
             expectReconnectReport(probe, peer, QStringLiteral("namespace_disconnected_by_server"), 1000);
             // The server's namespace disconnect is logged as a warning exactly once.
             EXPECT_EQ(logs.count(QtWarningMsg, QStringLiteral("Socket.IO namespace disconnected by server")), 1);
         }},
        {"a close frame from the server reconnects with its code",
         list({joined({step(QStringLiteral("close"), 4000)}), joined()}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             // The server's own close code 4000 reaches the loss report.
             expectReconnectReport(probe, peer, QStringLiteral("transport_disconnected"), 4000);
         }},
        {"a connect error stops the channel with the server's nested message",
         list({list({
             step(QStringLiteral("send"), kOpen), step(QStringLiteral("expect"), QStringLiteral("40/")),
             step(QStringLiteral("send"),
                  QStringLiteral("44/kivo-client,{\"message\":\"outer\",\"data\":{\"message\":\"inner\"}}"))})}),
         {},
         [](Probe& probe, RawPushPeer& peer, LogCapture&) {
             ASSERT_TRUE(waitFor([&] { return !probe.errors.isEmpty(); }));
             // The nested data.message is taken over the outer message.
             EXPECT_EQ(probe.errors.first(), QStringLiteral("inner"));
             ASSERT_TRUE(waitFor([&] { return peer.transports().value(0).closeCode >= 0; }));
             EXPECT_EQ(peer.transports()[0].closeCode, 1000);
             // 800 ms is eight back-off periods of the table's 100 ms base, and still only one
             // connection.
             QTest::qWait(800);
             EXPECT_EQ(peer.connections(), 1);
         }},
    };
    return cases;
}

TEST(PushFaults, RawPeerTable)
{
    for (const FaultCase& row : faultCases()) {
        SCOPED_TRACE(row.name);
        // Declared before the probe, so the probe and its socket are destroyed first.
        RawPushPeer peer(row.scripts);
        LogCapture logs;
        Probe probe;
        KivoSocketTimings timings;
        // 100 ms unless the row's tune changes it.
        timings.reconnectBaseMs = 100;
        if (row.tune) {
            row.tune(timings);
        }
        probe.socket.setTimings(timings);
        // Token tok and userId 5; the connect frame carries them in its auth object.
        probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
        row.check(probe, peer, logs);
        // The socket stops before this row's peer goes away.
        probe.socket.disconnectFromServer(QStringLiteral("test_end"));
    }
}

TEST(PushFaults, ClientStopWhileJoinedSendsDiagnosticLeaveAndClose)
{
    RawPushPeer peer(list({joined()}));
    Probe probe;
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
    probe.socket.disconnectFromServer();
    ASSERT_TRUE(waitFor([&] { return peer.transports().value(0).closeCode >= 0; }));
    const RecordedTransport transport = peer.transports()[0];
    // Connect, the diagnostic for the client request, and the namespace leave.
    ASSERT_EQ(transport.texts.size(), 3);
    EXPECT_EQ(diagnosticsIn(transport.texts).value(0).value(QStringLiteral("details")).toObject(),
              (QJsonObject {{QStringLiteral("trigger"), QStringLiteral("client_request")}}));
    EXPECT_EQ(transport.texts[2], QStringLiteral("41/kivo-client,"));
    EXPECT_EQ(transport.closeCode, 1000);
    // The last signal is the loss of the connection.
    EXPECT_EQ(probe.events.last(), QStringLiteral("connected:false"));
}

// The channel's limits as the product uses them. The deadline tests below
// run the same watchdogs with shortened limits.
TEST(PushDeadlines, ProductLimits)
{
    // Default-constructed timings are the limits the product uses.
    const KivoSocketTimings timings;
    EXPECT_EQ(timings.handshakeMs, 20000);
    EXPECT_EQ(timings.healthCheckMs, 5000);
    EXPECT_EQ(timings.keepaliveMs, 120000);
    EXPECT_EQ(timings.reconnectBaseMs, 1000);
    EXPECT_EQ(timings.reconnectCapMs, 30000);
    // The window the service asks for is held between 30 and 90 s.
    EXPECT_EQ(timings.heartbeat.minWindowMs, 30000);
    EXPECT_EQ(timings.heartbeat.maxWindowMs, 90000);
}

// Each watchdog gives up no earlier than its limit and, with the health
// check every kHealthMs, within one period (and some slack for a loaded
// machine) after it. The tests' clocks start a moment after the watchdog's
// own deadline was set, and count whole milliseconds.
constexpr int kHealthMs = 100;
constexpr int kLateSlackMs = 1500;
constexpr int kClockSlackMs = 10;

TEST(PushDeadlines, HandshakeWatchdogFiresAtItsLimit)
{
    RawPushPeer peer(list({list({step(QStringLiteral("send"), kOpen)}), joined()}));
    Probe probe;
    KivoSocketTimings timings;
    // The peer sends only the open packet, so only the 1500 ms watchdog can end the handshake.
    timings.handshakeMs = 1500;
    probe.socket.setTimings(timings);
    QElapsedTimer clock;
    // Started before connecting, so the clock includes the connect time and never reads less than
    // the watchdog waited.
    clock.start();
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] { return !probe.errors.isEmpty(); }, 10000));
    EXPECT_EQ(probe.errors.first(), QStringLiteral("Socket.IO handshake timed out."));
    // A coarse Qt timer may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), timings.handshakeMs * 95 / 100);
    // 1500 + 1500 = 3000 ms at the latest.
    EXPECT_LE(clock.elapsed(), timings.handshakeMs + kLateSlackMs);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }, 10000));
    expectReconnectReport(probe, peer, QStringLiteral("handshake_timeout"));
    probe.socket.disconnectFromServer();
}

TEST(PushDeadlines, FirstReconnectWaitsOneSecond)
{
    // Close 4000 after the join; with default timings the first back-off is 1000 ms.
    RawPushPeer peer(list({joined({step(QStringLiteral("close"), 4000)}), joined()}));
    Probe probe;
    QElapsedTimer clock;
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] {
        // The clock starts in the poll that first sees the loss, a little after the loss itself.
        if (!clock.isValid() && probe.events.contains(QStringLiteral("connected:false"))) {
            clock.start();
        }
        return peer.connections() == 2;
    }));
    ASSERT_TRUE(clock.isValid());
    // A coarse Qt timer may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), 950 - 50);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 2; }));
    probe.socket.disconnectFromServer();
}

// The open packet asks for a window (pingInterval + pingTimeout) below the
// lower limit; the lower limit holds.
TEST(PushDeadlines, SilentTransportIsGivenUpAfterTheHeartbeatWindow)
{
    // Asks for a 100 + 100 = 200 ms window, below the 2000 ms minimum set below.
    const QString open = QStringLiteral("0{\"sid\":\"s1\",\"pingInterval\":100,\"pingTimeout\":100}");
    const QJsonArray silent = list({step(QStringLiteral("send"), open), step(QStringLiteral("expect"), QStringLiteral("40/")),
                                    step(QStringLiteral("send"), kAck)});
    RawPushPeer peer(list({silent, joined()}));
    Probe probe;
    KivoSocketTimings timings;
    timings.healthCheckMs = kHealthMs;
    timings.heartbeat.minWindowMs = 2000;
    timings.heartbeat.maxWindowMs = 6000;
    probe.socket.setTimings(timings);
    // The window starts with the last frame the client received: the
    // namespace acknowledgement, just before the channel counts as joined.
    QElapsedTimer clock;
    // Started on the join, which follows the acknowledgement that starts the window.
    QObject::connect(&probe.socket, &KivoClientSocket::connectionChanged, [&](bool connected) {
        if (connected && !clock.isValid()) {
            clock.start();
        }
    });
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
    ASSERT_TRUE(waitFor([&] { return probe.events.contains(QStringLiteral("connected:false")); }, 10000));
    // No earlier than 2000 - 10 = 1990 ms.
    EXPECT_GE(clock.elapsed(), timings.heartbeat.minWindowMs - kClockSlackMs);
    // No later than 2000 + 100 + 1500 = 3600 ms.
    EXPECT_LE(clock.elapsed(), timings.heartbeat.minWindowMs + kHealthMs + kLateSlackMs);
    expectReconnectReport(probe, peer, QStringLiteral("engine_heartbeat_timeout"));
    probe.socket.disconnectFromServer();
}

// Keepalives from the service hold the channel past the limit; once they
// stop, the channel is given up the limit after the last one, although
// Engine.IO pings every 500 ms keep the transport itself alive.
TEST(PushDeadlines, MissingKeepaliveIsGivenUpAfterItsLimit)
{
    constexpr int kKeepalives = 3;
    const QJsonArray ping = step(QStringLiteral("send"), QStringLiteral("2"));
    const QJsonArray pause = step(QStringLiteral("sleep"), 500);
    QJsonArray script = joined();
    // Each round is ping, 500 ms, ping, 500 ms, keepalive: three keepalives about one second
    // apart.
    for (int i = 0; i < kKeepalives; ++i) {
        script.append(ping);
        script.append(pause);
        script.append(ping);
        script.append(pause);
        script.append(step(QStringLiteral("send"), QStringLiteral("42/kivo-client,[\"kivo:keepalive\",{}]")));
    }
    // Then twenty pings 500 ms apart, about 10 s without keepalives, far past the 2000 ms limit.
    for (int i = 0; i < 20; ++i) {
        script.append(ping);
        script.append(pause);
    }
    RawPushPeer peer(list({script, joined()}));
    Probe probe;
    KivoSocketTimings timings;
    timings.healthCheckMs = kHealthMs;
    timings.keepaliveMs = 2000;
    // Pings every 500 ms keep the 1500 ms window fed, so only the keepalive watchdog can fire.
    timings.heartbeat.minWindowMs = 1500;
    timings.heartbeat.maxWindowMs = 1500;
    probe.socket.setTimings(timings);
    QElapsedTimer sinceJoin;
    QElapsedTimer sinceLastKeepalive;
    QObject::connect(&probe.socket, &KivoClientSocket::connectionChanged, [&](bool connected) {
        if (connected && !sinceJoin.isValid()) {
            sinceJoin.start();
        }
    });
    QObject::connect(&probe.socket, &KivoClientSocket::keepaliveReceived,
                     [&](const QString&) { sinceLastKeepalive.start(); });
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
    ASSERT_TRUE(waitFor([&] { return probe.events.contains(QStringLiteral("connected:false")); }, 15000));
    EXPECT_EQ(probe.events.count(QStringLiteral("keepalive:{}")), kKeepalives);
    // The channel outlived the limit counted from the join.
    EXPECT_GT(sinceJoin.elapsed(), timings.keepaliveMs + 2000);
    // Between 2000 - 10 = 1990 ms and 2000 + 100 + 1500 = 3600 ms after the last keepalive.
    EXPECT_GE(sinceLastKeepalive.elapsed(), timings.keepaliveMs - kClockSlackMs);
    EXPECT_LE(sinceLastKeepalive.elapsed(), timings.keepaliveMs + kHealthMs + kLateSlackMs);
    expectReconnectReport(probe, peer, QStringLiteral("keepalive_timeout"));
    probe.socket.disconnectFromServer();
}

TEST(PushFaults, ReplacingAJoinedChannelClosesTheOldOneGracefully)
{
    RawPushPeer peer(list({joined(), joined()}));
    Probe probe;
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    ASSERT_TRUE(waitFor([&] { return probe.connects() == 1; }));
    // Same URL, token and userId as the joined channel.
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok"), 5);
    // A different token replaces the joined channel.
    probe.socket.connectToServer(QUrl(peer.baseUrl()), QStringLiteral("tok2"), 5);
    // The last call opens the last transport: one the same arguments opened
    // would come before it.
    ASSERT_TRUE(waitFor([&] {
        const QList<RecordedTransport> all = peer.transports();
        return probe.connects() >= 2 && !all.isEmpty()
               && all.last().texts.value(0).contains(QLatin1String("\"token\":\"Bearer tok2\""));
    }));
    const QList<RecordedTransport> all = peer.transports();
    ASSERT_EQ(all.size(), 2) << "the same arguments changed nothing";
    // The replaced transport is closed with code 1000, after its connection_replaced report.
    EXPECT_EQ(all[0].closeCode, 1000);
    EXPECT_EQ(diagnosticsIn(all[0].texts).value(0).value(QStringLiteral("details")).toObject(),
              (QJsonObject {{QStringLiteral("trigger"), QStringLiteral("connection_replaced")}}));
    EXPECT_TRUE(all[1].texts.value(0).contains(QLatin1String("\"token\":\"Bearer tok2\"")));
    // The old transport's end is no outage.
    for (const QJsonObject& event : diagnosticsIn(all[1].texts)) {
        EXPECT_NE(event.value(QStringLiteral("code")).toString(), QStringLiteral("websocket_disconnected"));
    }
    probe.socket.disconnectFromServer();
}

TEST(PushFaults, InvalidArgumentsChangeNothing)
{
    Probe probe;
    // An empty URL, an empty token and userId 0 are each refused.
    probe.socket.connectToServer(QUrl(), QStringLiteral("tok"), 5);
    probe.socket.connectToServer(QUrl(QStringLiteral("http://127.0.0.1:1")), QString(), 5);
    probe.socket.connectToServer(QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("tok"), 0);
    // Three copies of the same message, one per refused call.
    EXPECT_EQ(probe.errors, QStringList(3, QStringLiteral("A valid host, JWT, and userId are required.")));
}

TEST(PushFaults, BackOffDoublesUpToTheCap)
{
    // Every attempt is refused, by a port no other test can take.
    const uint16_t refusing = deadPort("127.0.0.1");
    // A zero port fails the test before any connection attempt.
    ASSERT_NE(refusing, 0);
    const QString deadUrl = QStringLiteral("http://127.0.0.1:%1").arg(refusing);
    LogCapture logs;
    Probe probe;
    KivoSocketTimings timings;
    timings.reconnectBaseMs = 10;
    // The 10 ms base doubles to 20, 40, 80 and 160; the next, 320, exceeds the 300 ms cap, so
    // every later delay is 300.
    timings.reconnectCapMs = 300;
    probe.socket.setTimings(timings);
    probe.socket.connectToServer(QUrl(deadUrl), QStringLiteral("tok"), 5);
    // Eight reconnect lines reach the cap and stay there for two more.
    ASSERT_TRUE(waitFor([&] { return logs.count(QtInfoMsg, QStringLiteral("Reconnecting in")) >= 8; }));
    probe.socket.disconnectFromServer();
    QStringList delays;
    for (const QString& line : logs.lines()) {
        if (line.contains(QLatin1String("Reconnecting in"))) {
            // The delay is the second-to-last space-separated word of each such line.
            delays.append(line.section(QLatin1Char(' '), -2, -2));
        }
    }
    EXPECT_EQ(delays.mid(0, 8), (QStringList {QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("40"),
                                              QStringLiteral("80"), QStringLiteral("160"), QStringLiteral("300"),
                                              QStringLiteral("300"), QStringLiteral("300")}));
}

}
