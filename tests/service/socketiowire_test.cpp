// The push channel's frame readers and writers on their own.

#include "support/qt_printers.h"
#include "service/socketiowire.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using namespace socketio;

// https maps to wss and http to ws, regardless of letter case. The user info, host and port are
// kept, while the path and query are replaced by the fixed socket path with EIO=4 and websocket
// transport.
TEST(SocketIoWire, ChannelUrlFollowsTheBase)
{
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"https://api.kivo.gg", "wss://api.kivo.gg/socket.io/?EIO=4&transport=websocket"},
        {"HTTPS://api.kivo.gg/", "wss://api.kivo.gg/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
        {"https://u:p@h:444/x?y=1", "wss://u:p@h:444/socket.io/?EIO=4&transport=websocket"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(channelUrl(QUrl(QString::fromLatin1(row.base))).toString().toStdString(), row.expected) << row.base;
    }
}

// The window is pingInterval plus pingTimeout, kept between 30000 and 90000: the defaults give
// 25000+20000=45000, 10000+5000 rises to 30000, and 60000+60000 falls to 90000. Non-integer values
// fall back to the defaults, and two INT_MAX values still give 90000. A missing, empty or
// non-string sid, a non-object or unparsable text all yield no value.
TEST(SocketIoWire, HeartbeatWindowFromTheOpenPacket)
{
    struct Case {
        const char* data;
        qint64 window;  // -1: not a valid handshake
    };
    const Case cases[] = {
        {R"({"sid":"a"})", 45000},
        {R"({"sid":"a","pingInterval":10000,"pingTimeout":5000})", 30000},
        {R"({"sid":"a","pingInterval":60000,"pingTimeout":60000})", 90000},
        {R"({"sid":"a","pingInterval":25000,"pingTimeout":20000})", 45000},
        {R"({"sid":"a","pingInterval":40000,"pingTimeout":20000})", 60000},
        {R"({"sid":"a","pingInterval":2.5,"pingTimeout":"9"})", 45000},
        {R"({"sid":"a","pingInterval":3000000000,"pingTimeout":-1})", 30000},
        {R"({"sid":"a","pingInterval":2147483647,"pingTimeout":2147483647})", 90000},
        {R"({"sid":""})", -1},
        {R"({"sid":5})", -1},
        {R"({})", -1},
        {R"(["sid"])", -1},
        {R"(not json)", -1},
        {"", -1},
    };
    for (const Case& row : cases) {
        const std::optional<qint64> window = openPacketHeartbeatWindow(QString::fromLatin1(row.data));
        EXPECT_EQ(window.value_or(-1), row.window) << row.data;
    }
}

// The type is the first character. The namespace runs from a leading "/" up to the first comma and
// is otherwise "/"; later commas stay in the data, and a trailing comma leaves the data empty.
TEST(SocketIoWire, SocketPacketSplit)
{
    struct Case {
        const char* packet;
        char type;
        const char* nsp;
        const char* data;
    };
    const Case cases[] = {
        {"0", '0', "/", ""},
        {"0/kivo-client", '0', "/kivo-client", ""},
        {"0/kivo-client,{\"sid\":1}", '0', "/kivo-client", "{\"sid\":1}"},
        {"2/kivo-client,[\"a\",{\"b\":\"/x,y\"}]", '2', "/kivo-client", "[\"a\",{\"b\":\"/x,y\"}]"},
        {"2[\"a\"]", '2', "/", "[\"a\"]"},
        {"1/kivo-client,", '1', "/kivo-client", ""},
    };
    for (const Case& row : cases) {
        const std::optional<SocketPacket> packet = splitSocketPacket(QString::fromLatin1(row.packet));
        ASSERT_TRUE(packet.has_value()) << row.packet;
        EXPECT_EQ(packet->type, QLatin1Char(row.type)) << row.packet;
        EXPECT_EQ(packet->nsp.toStdString(), row.nsp) << row.packet;
        EXPECT_EQ(packet->data.toStdString(), row.data) << row.packet;
    }
    // An empty packet has no type and yields no value.
    EXPECT_FALSE(splitSocketPacket(QString()).has_value());
}

// A non-empty data.message is used first, then a non-empty top-level message, and otherwise the
// fixed authentication text.
TEST(SocketIoWire, ConnectErrorMessage)
{
    struct Case {
        const char* data;
        const char* message;
    };
    const Case cases[] = {
        {R"({"message":"outer","data":{"message":"inner"}})", "inner"},
        {R"({"message":"outer","data":{"message":""}})", "outer"},
        {R"({"message":"outer","data":"text"})", "outer"},
        {R"({"message":""})", "Socket.IO authentication failed."},
        {R"({"message":5})", "Socket.IO authentication failed."},
        {R"("just text")", "Socket.IO authentication failed."},
        {"", "Socket.IO authentication failed."},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(connectErrorMessage(QString::fromLatin1(row.data)).toStdString(), row.message) << row.data;
    }
}

// An empty title stays empty, a non-string level becomes "info", and only an object with no title
// gets the default title.
TEST(SocketIoWire, EventsAndNotificationFields)
{
    const SocketEvent event = parseEvent(QStringLiteral("[\"kivo:notification\",{\"title\":\"\",\"level\":3}]"));
    ASSERT_EQ(event.kind, SocketEvent::Kind::Event);
    const NotificationFields fields = notificationFields(event.data);
    EXPECT_TRUE(fields.title.isEmpty());
    EXPECT_TRUE(fields.message.isEmpty());
    EXPECT_EQ(fields.level, QStringLiteral("info"));
    EXPECT_EQ(notificationFields(QJsonObject()).title, QStringLiteral("KiVO"));

    // Non-object event data becomes an empty object; a non-string name or an empty array is
    // Unnamed; a non-array or a leading stray character is Invalid and carries error text.
    EXPECT_EQ(parseEvent(QStringLiteral("[\"a\",[1]]")).data, QJsonObject());
    EXPECT_EQ(parseEvent(QStringLiteral("[1,{}]")).kind, SocketEvent::Kind::Unnamed);
    EXPECT_EQ(parseEvent(QStringLiteral("[]")).kind, SocketEvent::Kind::Unnamed);
    const SocketEvent object = parseEvent(QStringLiteral("{}"));
    EXPECT_EQ(object.kind, SocketEvent::Kind::Invalid);
    EXPECT_FALSE(object.errorText.isEmpty());
    EXPECT_EQ(parseEvent(QStringLiteral("5[\"a\"]")).kind, SocketEvent::Kind::Invalid);
}

TEST(SocketIoWire, FramesSent)
{
    // The connect frame is "40" plus the namespace, with the token given a "Bearer " prefix and
    // escaped as JSON.
    EXPECT_EQ(namespaceConnectFrame(QStringLiteral("t\"k"), 17, QStringLiteral("6.5.27")),
              QStringLiteral("40/kivo-client,{\"token\":\"Bearer t\\\"k\",\"userId\":17,\"version\":\"6.5.27\"}"));
    EXPECT_EQ(namespaceDisconnectFrame(), QStringLiteral("41/kivo-client,"));
    // The event frame is "42" plus the namespace, with its object keys written in sorted order.
    EXPECT_EQ(eventFrame(QStringLiteral("kivo:x"), {{QStringLiteral("b"), 1}, {QStringLiteral("a"), true}}),
              QStringLiteral("42/kivo-client,[\"kivo:x\",{\"a\":true,\"b\":1}]"));
}

}
