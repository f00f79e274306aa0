// Readers of the rental service's replies that the launcher's flows act on,
// and the texts those flows show: one table of bodies per reply.

#include "frontend/launcherreplies.h"
#include "support/qt_printers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using namespace launcher;

// A fixed clock handed to readUserRecord, so used minutes are measured against it and not against
// this machine's clock.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-14T12:00:00.000Z"), Qt::ISODateWithMs);

// The cases pin down jsonTruthy: booleans are themselves, numbers are true unless zero, strings
// are true unless empty (so "0" is true), arrays and objects are true even when empty, and null
// and undefined are false.
TEST(LauncherReplies, TruthOfReplyFields)
{
    struct Case {
        QJsonValue value;
        bool truthy;
    };
    const Case cases[] = {
        {QJsonValue(true), true},        {QJsonValue(false), false},           {QJsonValue(0), false},
        {QJsonValue(0.5), true},         {QJsonValue(-1), true},               {QJsonValue(QString()), false},
        {QJsonValue(QStringLiteral("0")), true}, {QJsonValue(QJsonArray()), true}, {QJsonValue(QJsonObject()), true},
        {QJsonValue(QJsonValue::Null), false},   {QJsonValue(QJsonValue::Undefined), false},
    };
    for (const Case& c : cases) {
        // Wrapping the value in an array lets a scalar print as JSON in the failure message.
        EXPECT_EQ(jsonTruthy(c.value), c.truthy) << QJsonDocument(QJsonArray {c.value}).toJson().toStdString();
    }
}

// A profile is chosen whenever "onlineGameId" is present, even as null, or else when the game
// object has an id. Game id 193, as a number, a string or the object's id, gives the user id "17".
// Id 5, text or null still choose a profile, but with an empty account.
TEST(LauncherReplies, UserRecordChoosesTheStreamingProfile)
{
    struct Case {
        const char* body;
        bool choosesProfile;
        const char* profile;
    };
    const Case cases[] = {
        {R"({"data":{"id":17,"onlineGameId":193}})", true, "17"},
        {R"({"data":{"id":17,"onlineGameId":"193"}})", true, "17"},
        {R"({"data":{"id":"17","onlineGame":{"id":193}}})", true, "17"},
        // "onlineGameId" wins over the game object's id.
        {R"({"data":{"id":17,"onlineGameId":5,"onlineGame":{"id":193}}})", true, ""},
        {R"({"data":{"id":17,"onlineGameId":"abc"}})", true, ""},
        {R"({"data":{"id":17,"onlineGameId":null}})", true, ""},
        // Neither field: the profile stays as it is.
        {R"({"data":{"id":17,"username":"u"}})", false, ""},
        {R"({"data":{"id":17,"onlineGame":{}}})", false, ""},
    };
    for (const Case& c : cases) {
        const UserRecord record = readUserRecord(c.body, kNow);
        ASSERT_TRUE(record.present) << c.body;
        EXPECT_EQ(record.choosesProfile, c.choosesProfile) << c.body;
        EXPECT_EQ(record.profileAccount, QString::fromLatin1(c.profile)) << c.body;
    }
}

// Started 1830 s before kNow, the record counts 30 whole minutes. 120 remaining minus 30 used
// gives the 90 shown in the text.
TEST(LauncherReplies, UserRecordWithARunningUseRecord)
{
    // Started 30.5 minutes ago: 30 whole minutes used.
    const QString start = kNow.addSecs(-(30 * 60 + 30)).toString(Qt::ISODateWithMs);
    // The expected use fields all come from the first entry of userUseRecords; the second entry
    // has only a computer id.
    const QByteArray body = QStringLiteral(R"({"result":true,"data":{"id":17,"username":"tester","remainingTime":120,
        "onlineGame":{"name":"Lineage","desc":"classic server","caution":"no macros"},
        "userUseRecords":[{"computerId":42,"id":7001,"startAt":"%1"},{"computerId":9}]}})")
                                .arg(start)
                                .toUtf8();
    const UserRecord record = readUserRecord(body, kNow);
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.userName, QStringLiteral("tester"));
    EXPECT_EQ(record.remainingMinutes, 120);
    EXPECT_TRUE(record.hasUseRecord);
    EXPECT_TRUE(record.hasComputerId);
    // The numeric computer id is read back as text.
    EXPECT_EQ(record.computerId, QStringLiteral("42"));
    // The record id is kept as the raw JSON value.
    EXPECT_EQ(record.recordId, QJsonValue(7001));
    EXPECT_TRUE(record.startValid);
    EXPECT_EQ(record.usedMinutes, 30);
    EXPECT_EQ(remainingTimeText(record.remainingMinutes - record.usedMinutes, record.usedMinutes),
              QStringLiteral("남은시간:90분(사용중-30분)"));
    // infoText joins the game's name (after a label), its description, a warning line, and its
    // caution, separated by newlines.
    EXPECT_EQ(record.infoText, QStringLiteral("이용게임 : Lineage\nclassic server\n주의!\nno macros"));
}

// A record is present only for a JSON object whose "data" is a non-empty object. An empty body,
// non-JSON, a missing "data", an empty "data" or an array "data" all leave every field zero or
// false.
TEST(LauncherReplies, UserRecordEdges)
{
    struct Case {
        const char* body;
        bool present;
        int remaining;
        bool useRecord;
        bool computerId;
        bool startValid;
        int used;
    };
    // remainingTime takes an integer or a numeric string ("45" gives 45); 12.5 or "many" leaves 0.
    // Any non-empty userUseRecords sets hasUseRecord, even an entry that is just "x". A null
    // computerId or an unparsable start leaves hasComputerId or startValid false. The string "0"
    // still counts as a computer id. A start 10 minutes before kNow gives 10 used minutes.
    const Case cases[] = {
        {"", false, 0, false, false, false, 0},
        {"not json", false, 0, false, false, false, 0},
        {R"({"result":true})", false, 0, false, false, false, 0},
        {R"({"data":{}})", false, 0, false, false, false, 0},
        {R"({"data":[1]})", false, 0, false, false, false, 0},
        {R"({"data":{"remainingTime":"45"}})", true, 45, false, false, false, 0},
        {R"({"data":{"remainingTime":12.5}})", true, 0, false, false, false, 0},
        {R"({"data":{"remainingTime":"many"}})", true, 0, false, false, false, 0},
        {R"({"data":{"remainingTime":5,"userUseRecords":[]}})", true, 5, false, false, false, 0},
        {R"({"data":{"remainingTime":5,"userUseRecords":[{"computerId":null,"startAt":"yesterday"}]}})", true, 5, true,
         false, false, 0},
        {R"({"data":{"remainingTime":5,"userUseRecords":[{"computerId":"0","startAt":"2026-12-14T11:50:00Z"}]}})", true,
         5, true, true, true, 10},
        // A start ahead of this machine's clock counts no time.
        {R"({"data":{"remainingTime":5,"userUseRecords":[{"startAt":"2026-12-14T12:03:00.000Z"}]}})", true, 5, true,
         false, true, 0},
        {R"({"data":{"remainingTime":5,"userUseRecords":["x"]}})", true, 5, true, false, false, 0},
    };
    for (const Case& c : cases) {
        const UserRecord record = readUserRecord(c.body, kNow);
        EXPECT_EQ(record.present, c.present) << c.body;
        EXPECT_EQ(record.remainingMinutes, c.remaining) << c.body;
        EXPECT_EQ(record.hasUseRecord, c.useRecord) << c.body;
        EXPECT_EQ(record.hasComputerId, c.computerId) << c.body;
        EXPECT_EQ(record.startValid, c.startValid) << c.body;
        EXPECT_EQ(record.usedMinutes, c.used) << c.body;
    }
    // With no used minutes passed, the text carries only the remaining minutes.
    EXPECT_EQ(remainingTimeText(7), QStringLiteral("남은시간:7분"));
}

// Empty or non-object bodies are Unreadable. When result is true, the reply is Assigned whatever
// the id is: numbers, strings and booleans are rendered as text (1e20 as "1e+20"), and a null id
// gives an empty string. When result is JSON false, the data picks the kind: "assigning" gives
// Assigning, a truthy "restarting" gives Restarting, a numeric "count" gives Queue (even 0), and
// anything else gives Other.
TEST(LauncherReplies, AssignmentReplyKinds)
{
    using Kind = RemainReply::Kind;
    struct Case {
        const char* body;
        Kind kind;
        const char* computerId;
        bool room;
        bool roomValid;
    };
    // Any halVernV2 object sets room, even an empty one. roomValid also needs result to be JSON
    // true, a string hostId, version 2 and transport exactly "BUD" (case matters). The case with a
    // boolean id fails roomValid as well.
    const Case cases[] = {
        {"", Kind::Unreadable, "", false, false},
        {"[1,2]", Kind::Unreadable, "", false, false},
        {R"({"result":true,"data":{"id":42,"publicIP":"10.0.0.5"}})", Kind::Assigned, "42", false, false},
        {R"({"result":true,"data":{"id":"pc-7","publicIP":"10.0.0.5"}})", Kind::Assigned, "pc-7", false, false},
        {R"({"result":true,"data":{"id":null,"publicIP":"10.0.0.5"}})", Kind::Assigned, "", false, false},
        {R"({"result":true,"data":{"id":1e20,"publicIP":"10.0.0.5"}})", Kind::Assigned, "1e+20", false, false},
        {R"({"result":true,"data":{"id":42,"halVernV2":{"hostId":"h1","version":2,"transport":"BUD"}}})",
         Kind::Assigned, "42", true, true},
        {R"({"result":true,"data":{"id":42,"halVernV2":{"hostId":"h1","version":1,"transport":"BUD"}}})",
         Kind::Assigned, "42", true, false},
        {R"({"result":true,"data":{"id":42,"halVernV2":{"hostId":"h1","version":2,"transport":"bud"}}})",
         Kind::Assigned, "42", true, false},
        {R"({"result":1,"data":{"id":42,"halVernV2":{"hostId":"h1","version":2,"transport":"BUD"}}})",
         Kind::Assigned, "42", true, false},
        {R"({"result":true,"data":{"id":42,"halVernV2":{"hostId":7,"version":2,"transport":"BUD"}}})",
         Kind::Assigned, "42", true, false},
        {R"({"result":true,"data":{"id":true,"halVernV2":{"hostId":"h","version":2,"transport":"BUD"}}})",
         Kind::Assigned, "true", true, false},
        {R"({"result":true,"data":{"id":42,"halVernV2":{}}})", Kind::Assigned, "42", true, false},
        {R"({"result":false,"data":{"assigning":true}})", Kind::Assigning, "", false, false},
        // "result" must be the JSON false itself.
        {R"({"result":0,"data":{"assigning":true}})", Kind::Other, "", false, false},
        {R"({"result":false,"data":{"restarting":1}})", Kind::Restarting, "", false, false},
        {R"({"result":false,"data":{"count":0}})", Kind::Queue, "", false, false},
        {R"({"result":false,"data":{"count":"3"}})", Kind::Other, "", false, false},
        {R"({"result":false,"data":{"publicIP":""}})", Kind::Other, "", false, false},
    };
    // Each case checks the kind, the id text and both room flags together, so a regression in any
    // one of them names its body.
    for (const Case& c : cases) {
        const RemainReply reply = readRemainReply(c.body);
        EXPECT_EQ(reply.kind, c.kind) << c.body;
        EXPECT_EQ(reply.computerId, QString::fromLatin1(c.computerId)) << c.body;
        EXPECT_EQ(reply.room, c.room) << c.body;
        EXPECT_EQ(reply.roomValid, c.roomValid) << c.body;
    }

    // The address is stored untrimmed while addressUsable looks past the spaces. The record id is
    // kept even when it is an object.
    const RemainReply assigned
        = readRemainReply(R"({"result":true,"data":{"id":42,"publicIP":" 10.0.0.5 ","clientSessionRecordId":{"a":1}}})");
    EXPECT_EQ(assigned.address, QStringLiteral(" 10.0.0.5 "));
    EXPECT_TRUE(assigned.addressUsable);
    EXPECT_EQ(assigned.recordId, QJsonValue(QJsonObject {{QStringLiteral("a"), 1}}));
    // A blank address is not usable, yet the room's host id is still read.
    const RemainReply roomOnly = readRemainReply(
        R"({"result":true,"data":{"id":42,"publicIP":"  ","halVernV2":{"hostId":"h","version":2,"transport":"BUD"}}})");
    EXPECT_FALSE(roomOnly.addressUsable);
    EXPECT_EQ(roomOnly.roomHostId, QStringLiteral("h"));

    // Queue replies carry count and position as numbers.
    const RemainReply queue = readRemainReply(R"({"result":false,"data":{"count":3,"position":2}})");
    EXPECT_EQ(queue.count, 3);
    EXPECT_EQ(queue.position, 2);
    // The message comes from data when data has one, and falls back to the top-level message when
    // data is null.
    EXPECT_EQ(readRemainReply(R"({"data":{"message":"inner"},"message":"outer"})").message, QStringLiteral("inner"));
    EXPECT_EQ(readRemainReply(R"({"data":null,"message":"outer"})").message, QStringLiteral("outer"));
    EXPECT_EQ(readFailureMessage(R"({"message":"blocked"})"), QStringLiteral("blocked"));
    // A body that is not JSON gives no failure message.
    EXPECT_EQ(readFailureMessage("<html>"), QString());
}

// With zero waiting, the queue text ends with a fixed sentence instead of a position line.
// queueWaitText adds the position prefix only for positive positions.
TEST(LauncherReplies, QueueTextsAndPollIntervals)
{
    EXPECT_EQ(queueMessage(0, 0), QStringLiteral("남은 컴퓨터가 없습니다.\n현재 총 0명 대기중입니다.\n"
                                                 "서브 카운트는 대기열이 불가능합니다 죄송합니다."));
    EXPECT_EQ(queueMessage(3, 2), QStringLiteral("남은 컴퓨터가 없습니다.\n현재 총 3명 대기중입니다.\n2번째이십니다."));
    EXPECT_EQ(queueWaitText(0), QStringLiteral("자동 접속 대기 중..."));
    EXPECT_EQ(queueWaitText(-3), QStringLiteral("자동 접속 대기 중..."));
    EXPECT_EQ(queueWaitText(2), QStringLiteral("대기열 2번째 | 자동 접속 대기 중..."));
    // Position 1 polls every 10 s, positions 4 and 7 every 60 s, and -1, 0, 2 and 3 every 30 s.
    const std::pair<int, int> intervals[] = {{-1, 30000}, {0, 30000}, {1, 10000}, {2, 30000},
                                             {3, 30000},  {4, 60000}, {7, 60000}};
    for (const auto& [position, interval] : intervals) {
        EXPECT_EQ(assignedPollIntervalMs(position), interval) << position;
    }
    EXPECT_EQ(rebootWaitText(290), QStringLiteral("PC 재부팅 대기 중... (290초 경과)"));
    // endRejectedMessage picks its opening from the reason, and an empty reason still gets the
    // same closing line.
    EXPECT_TRUE(endRejectedMessage(QStringLiteral("authentication")).startsWith(QStringLiteral("인증이 만료되어")));
    EXPECT_TRUE(endRejectedMessage(QStringLiteral("assignment")).startsWith(QStringLiteral("PC 배정이 변경되어")));
    EXPECT_TRUE(endRejectedMessage(QString()).endsWith(
        QStringLiteral("\n확인하면 이 프로그램만 종료됩니다. 다시 로그인하여 PC 상태를 확인해주세요.")));
}

// Any JSON object is readable, even with null data. "assigned" needs a truthy result and a truthy
// data.assigned, so 1 and "yes" both count while a false result does not.
TEST(LauncherReplies, PollsStatusAndPinAnswers)
{
    EXPECT_FALSE(readAssignedPoll("").readable);
    EXPECT_TRUE(readAssignedPoll(R"({"result":true,"data":null})").readable);
    EXPECT_FALSE(readAssignedPoll(R"({"result":true,"data":null})").assigned);
    EXPECT_TRUE(readAssignedPoll(R"({"result":1,"data":{"assigned":"yes"}})").assigned);
    EXPECT_FALSE(readAssignedPoll(R"({"result":false,"data":{"assigned":true}})").assigned);

    // A queue position is usable only when result is true and data holds a usable field. A string
    // position is not taken as a position.
    const QueuePosition position = readQueuePosition(R"({"result":true,"data":{"count":9,"position":4}})");
    EXPECT_TRUE(position.usable);
    EXPECT_TRUE(position.hasCount);
    EXPECT_EQ(position.count, 9);
    EXPECT_TRUE(position.hasPosition);
    EXPECT_EQ(position.position, 4);
    EXPECT_FALSE(readQueuePosition(R"({"result":true,"data":{}})").usable);
    EXPECT_FALSE(readQueuePosition(R"({"result":false,"data":{"position":1}})").usable);
    EXPECT_FALSE(readQueuePosition(R"({"result":true,"data":{"position":"1"}})").hasPosition);

    struct Case {
        const char* body;
        bool back;
    };
    // The server counts as back after a reboot only when result is true, assigned and serverAlive
    // are true, and restarting is false or absent.
    const Case statuses[] = {
        {R"({"result":true,"data":{"assigned":true,"serverAlive":true,"restarting":false}})", true},
        {R"({"result":true,"data":{"assigned":true,"serverAlive":true}})", true},
        {R"({"result":true,"data":{"assigned":true,"serverAlive":true,"restarting":true}})", false},
        {R"({"result":true,"data":{"assigned":true,"serverAlive":false}})", false},
        {R"({"result":true,"data":{"serverAlive":true}})", false},
        {R"({"result":false,"data":{"assigned":true,"serverAlive":true}})", false},
        {R"({"result":true,"data":{"status":"online"}})", false},
        {"", false},
    };
    for (const Case& c : statuses) {
        EXPECT_EQ(serverBackAfterReboot(c.body), c.back) << c.body;
    }

    // The connect reply is accepted on a truthy result, so "ok" counts. A false or missing result,
    // or a body that is not JSON, is rejected.
    EXPECT_TRUE(connectReplyAccepted(R"({"result":true})"));
    EXPECT_TRUE(connectReplyAccepted(R"({"result":"ok"})"));
    EXPECT_FALSE(connectReplyAccepted(R"({"result":false})"));
    EXPECT_FALSE(connectReplyAccepted("{}"));
    EXPECT_FALSE(connectReplyAccepted("401 Unauthorized"));
    EXPECT_FALSE(connectReplyAccepted(""));
}

TEST(LauncherReplies, NoticesAndKeepalives)
{
    // Every entry in rows becomes a row, even a non-object entry like "junk", which gives empty
    // fields. A top-level array is invalid, and null data gives no rows.
    const NoticeList notices = readNoticeList(
        R"({"data":{"rows":[{"title":"one","contents":"<p>a</p>"},{"contents":"b"},"junk"]}})");
    ASSERT_TRUE(notices.valid);
    ASSERT_EQ(notices.rows.size(), 3);
    EXPECT_EQ(notices.rows[0].title, QStringLiteral("one"));
    EXPECT_EQ(notices.rows[0].contents, QStringLiteral("<p>a</p>"));
    EXPECT_TRUE(notices.rows[1].title.isEmpty());
    EXPECT_TRUE(notices.rows[2].contents.isEmpty());
    EXPECT_FALSE(readNoticeList("[]").valid);
    EXPECT_TRUE(readNoticeList(R"({"data":null})").rows.isEmpty());

    struct Case {
        const char* payload;
        bool valid;
        bool hasMinutes;
        int minutes;
        bool exhausted;
    };
    // Any JSON object is valid. Minutes are taken only from a number, not a string, and 1e12
    // clamps to the int maximum. exhausted needs result false with the "remaining_time_exhausted"
    // reason; the same reason under result true does not count.
    const Case cases[] = {
        {"garbage", false, false, 0, false},
        {R"({"remainingTime":8})", true, true, 8, false},
        {R"({"remainingTime":8,"result":true})", true, true, 8, false},
        {R"({"remainingTime":"8","result":true})", true, false, 0, false},
        {R"({"remainingTime":0,"result":false,"reason":"remaining_time_exhausted"})", true, true, 0, true},
        {R"({"result":true,"reason":"remaining_time_exhausted"})", true, false, 0, false},
        {R"({"result":false,"reason":"other"})", true, false, 0, false},
        {R"({"remainingTime":1e12})", true, true, 2147483647, false},
    };
    for (const Case& c : cases) {
        const KeepaliveMessage message = readKeepalive(c.payload);
        EXPECT_EQ(message.valid, c.valid) << c.payload;
        EXPECT_EQ(message.hasMinutes, c.hasMinutes) << c.payload;
        EXPECT_EQ(message.minutes, c.minutes) << c.payload;
        EXPECT_EQ(message.exhausted, c.exhausted) << c.payload;
    }
}

}
