// Readers of the service's reply bodies: every shape the client tells apart.

#include "service/replybody.h"
#include "support/qt_printers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// One jsonInteger case: the JSON text holding "v", whether it should parse, and the value
// expected, which is 0 on failure.
struct IntegerCase {
    const char* json; // {"v": ...}
    bool ok;
    qint64 value;
};

TEST(ReplyBody, JsonIntegerTakesWholeNumbersAndDecimalTexts)
{
    // 9007199254740993 is above 2^53, so it passes only if the reader keeps the exact integer
    // instead of rounding it through a double. 42.0 shows that whole-valued doubles are accepted,
    // while 12.5 and 1e300 (beyond qint64) are rejected. Strings must be plain decimal with an
    // optional minus, so a leading space, hex or an empty string fails. {} reads an undefined
    // value.
    const IntegerCase cases[] = {
        {R"({"v": 42})", true, 42},
        {R"({"v": -3})", true, -3},
        {R"({"v": 42.0})", true, 42},
        {R"({"v": 9007199254740993})", true, 9007199254740993LL},
        {R"({"v": "17"})", true, 17},
        {R"({"v": "-17"})", true, -17},
        {R"({"v": 12.5})", false, 0},
        {R"({"v": 1e300})", false, 0},
        {R"({"v": "17a"})", false, 0},
        {R"({"v": " 17"})", false, 0},
        {R"({"v": ""})", false, 0},
        {R"({"v": "0x11"})", false, 0},
        {R"({"v": true})", false, 0},
        {R"({"v": null})", false, 0},
        {R"({"v": [1]})", false, 0},
        {R"({})", false, 0},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.json);
        // ok starts true, so each failing case proves that jsonInteger sets it to false rather
        // than leaving it untouched.
        bool ok = true;
        const qint64 value = jsonInteger(QJsonDocument::fromJson(c.json).object().value(QLatin1String("v")), &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(ReplyBody, OnlyJsonObjectsCountAsReadableReplies)
{
    EXPECT_TRUE(isJsonObjectText(QStringLiteral("{}")));
    EXPECT_TRUE(isJsonObjectText(QStringLiteral(" {\"a\": [1, 2]}\n")));
    // Arrays, scalars, HTML, a truncated object and two concatenated objects all fail, although
    // the check above shows that surrounding whitespace is allowed.
    for (const char* text : {"", "[]", "[{}]", "\"text\"", "42", "null", "<html></html>", "{\"a\": 1", "{} {}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(isJsonObjectText(QString::fromUtf8(text)));
    }
}

struct AssignmentCase {
    const char* body;
    bool valid;
    bool hasComputer;
    qint64 computerId;
    const char* recordId; // compact JSON of the record id, "undefined" when missing
};

TEST(ReplyBody, AssignmentReplyShapes)
{
    // valid needs "result" to be exactly the boolean true and an id above zero. data null is a
    // valid reply with no computer. An object data sets hasComputer even when its id is zero,
    // negative, non-numeric or missing. The record id passes through whatever its JSON type.
    const AssignmentCase cases[] = {
        {R"({"result": true, "data": null})", true, false, 0, "undefined"},
        {R"({"result": true, "data": {"id": 42, "recordId": 7}})", true, true, 42, "7"},
        {R"({"result": true, "data": {"id": "43", "recordId": "r-1"}})", true, true, 43, "\"r-1\""},
        {R"({"result": true, "data": {"id": 42}})", true, true, 42, "undefined"},
        {R"({"result": true, "data": {"id": 42, "recordId": {"a": 1}}})", true, true, 42, "{\"a\":1}"},
        {R"({"result": true, "data": {"id": 0}})", false, true, 0, "undefined"},
        {R"({"result": true, "data": {"id": -4}})", false, true, -4, "undefined"},
        {R"({"result": true, "data": {"id": "x"}})", false, true, 0, "undefined"},
        {R"({"result": true, "data": {}})", false, true, 0, "undefined"},
        {R"({"result": true})", false, false, 0, "undefined"},
        {R"({"result": true, "data": [42]})", false, false, 0, "undefined"},
        {R"({"result": false, "data": null})", false, false, 0, "undefined"},
        {R"({"result": "true", "data": null})", false, false, 0, "undefined"},
        {R"({"result": 1, "data": null})", false, false, 0, "undefined"},
        {"not json", false, false, 0, "undefined"},
        {"", false, false, 0, "undefined"},
    };
    for (const AssignmentCase& c : cases) {
        SCOPED_TRACE(c.body);
        const AssignmentReply reply = readAssignmentReply(c.body);
        EXPECT_EQ(reply.valid, c.valid);
        EXPECT_EQ(reply.hasComputer, c.hasComputer);
        EXPECT_EQ(reply.computerId, c.computerId);
        // A bare value cannot be a QJsonDocument, so it is wrapped in a one-element array,
        // serialised compactly and stripped of its brackets; for example, "r-1" becomes ["r-1"]
        // and then "r-1" in quotes.
        const QString record = reply.recordId.isUndefined()
                                   ? QStringLiteral("undefined")
                                   : QString::fromUtf8(QJsonDocument(QJsonArray {reply.recordId}).toJson(
                                                           QJsonDocument::Compact))
                                         .mid(1)
                                         .chopped(1);
        EXPECT_EQ(record, QString::fromUtf8(c.recordId));
    }
}

TEST(ReplyBody, LoginAndEndReplyShapes)
{
    // The id given as decimal text "17" reads as 17.
    LoginReply login = readLoginReply(R"({"result": {"token": "t", "id": "17"}})");
    EXPECT_TRUE(login.hasResult);
    EXPECT_EQ(login.token, QStringLiteral("t"));
    EXPECT_EQ(login.userId, 17);
    // Fields of the wrong type keep their defaults (a non-string token gives an empty string, id
    // 1.5 gives 0), while hasResult stays true because "result" is an object.
    login = readLoginReply(R"({"result": {"token": 5, "id": 1.5}})");
    EXPECT_TRUE(login.hasResult);
    EXPECT_EQ(login.token, QString());
    EXPECT_EQ(login.userId, 0);
    // hasResult needs "result" to be a JSON object; a string result, a top-level token or a body
    // that is not an object all leave it false.
    for (const char* body : {R"({"result": "t"})", R"({"token": "t"})", "[]", "x"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(readLoginReply(body).hasResult);
    }

    // A numeric reason is not read as text, so it comes out empty.
    EndReply end = readEndReply(R"({"result": true, "message": "bye", "reason": 3})");
    EXPECT_TRUE(end.result);
    EXPECT_EQ(end.message, QStringLiteral("bye"));
    EXPECT_EQ(end.reason, QString());
    // The string "true" is not the boolean true, yet the reason is still read independently of
    // result.
    end = readEndReply(R"({"result": "true", "reason": "session_conflict"})");
    EXPECT_FALSE(end.result);
    EXPECT_EQ(end.reason, QStringLiteral("session_conflict"));
}

}
