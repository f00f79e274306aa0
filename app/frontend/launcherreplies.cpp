/*
 * Turns the rental service's reply bodies into plain structs and builds the texts the launcher
 * shows from them. Each reader parses the bytes once through objectOf. For anything that is not a
 * JSON object, objectOf gives an empty object, so the member lookups after it always run on an
 * object. textOf, the integer helpers and jsonTruthy then turn single members into text, clamped
 * ints or truth values. Some readers return their defaults at once on an unreadable body; others
 * let the empty object fall through their checks. The text builders and the poll interval only
 * take numbers the caller already has.
 */
#include "frontend/launcherreplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>
#include <QVariant>

namespace launcher {

namespace {

// Reports through isObject, which must not be null, whether the body parsed with an object at the
// top. A top-level array, a scalar or a parse error all give false and an empty object.
QJsonObject objectOf(const QByteArray& body, bool* isObject)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    *isObject = error.error == QJsonParseError::NoError && document.isObject();
    return *isObject ? document.object() : QJsonObject();
}

// A JSON value written as text: strings as they are, numbers in their shortest
// form, booleans as "true"/"false", null and missing values empty.
QString textOf(const QJsonValue& value)
{
    if (value.isDouble()) {
        // 'g' with FloatingPointShortest gives the shortest text that reads back as the same
        // double, so 193 prints as "193" and 1.5 as "1.5".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    if (value.isString()) {
        return value.toString();
    }
    if (value.isBool()) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    // Arrays and objects also give the empty string.
    return QString();
}

// A value converted to text and then to an integer; 0 when that fails.
int integerOfText(const QJsonValue& value)
{
    bool ok = false;
    // Going through text makes the string "45" count the same as the number 45. The number 45.5
    // prints as "45.5", which toInt rejects, so it gives 0, not 45.
    const int number = textOf(value).toInt(&ok);
    return ok ? number : 0;
}

// A JSON number as an id: its integer part, or 0 (no id) when it is not a
// number a 64-bit id can hold.
qint64 idOfNumber(const QJsonValue& value)
{
    const double number = value.toDouble();
    // The negated range test also sends NaN, which fails every comparison, to 0. The bounds stay
    // just inside the qint64 range, so the cast below cannot overflow; a missing member reads as
    // 0.
    if (!(number > -9.2e18 && number < 9.2e18)) {
        return 0;
    }
    return qint64(number);
}

// A JSON number's integer part, saturated to int.
int integerOfNumber(const QJsonValue& value)
{
    const double number = value.toDouble();
    // NaN is the only value unequal to itself, and converting it to int is undefined, so it is
    // caught before the cast.
    if (!(number == number)) {
        return 0;
    }
    // Values at or beyond the int limits are clamped before the cast, since an out-of-range
    // double-to-int conversion is undefined: 3e9 gives 2147483647.
    if (number >= 2147483647.0) {
        return 2147483647;
    }
    if (number <= -2147483648.0) {
        // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
        return -2147483647 - 1;
    }
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return int(number);
}

}

// Only emptiness is tested for strings, so "false" and "0" count as true. An empty array or object
// is true as well.
bool jsonTruthy(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0.0;
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Array:
    case QJsonValue::Object:
        return true;
    default:
        return false;
    }
}

UserRecord readUserRecord(const QByteArray& body, const QDateTime& nowUtc)
{
    UserRecord record;
    bool isObject = false;
    // isObject is not consulted here. An unreadable body gives an empty object whose "data" is
    // empty too, and the check below returns the default record.
    const QJsonObject data = objectOf(body, &isObject).value(QStringLiteral("data")).toObject();
    if (data.isEmpty()) {
        return record;
    }
    record.present = true;
    record.userName = textOf(data.value(QStringLiteral("username")));
    record.accountId = textOf(data.value(QStringLiteral("id")));

    const QJsonObject game = data.value(QStringLiteral("onlineGame")).toObject();
    const bool hasGameId = data.contains(QStringLiteral("onlineGameId"));
    record.choosesProfile = hasGameId || !game.isEmpty();
    if (record.choosesProfile) {
        qint64 gameId = 0;
        // The "onlineGameId" member, when present even as null, takes precedence over the game
        // object's own "id".
        if (hasGameId) {
            const QJsonValue id = data.value(QStringLiteral("onlineGameId"));
            if (id.isDouble()) {
                gameId = idOfNumber(id);
            } else {
                // A non-number id is read as trimmed text, so " 193 " still counts. For null, a
                // boolean or a non-numeric string, toString gives empty or unparsable text, and
                // the id ends at 0.
                bool ok = false;
                gameId = id.toString().trimmed().toLongLong(&ok);
                if (!ok) {
                    gameId = 0;
                }
            }
        } else {
            gameId = idOfNumber(game.value(QStringLiteral("id")));
        }
        // Only game 193 gives a profile account. For example, onlineGameId 193 with account id 42
        // gives "42"; any other id, including 0 from an unreadable one, leaves it empty.
        record.profileAccount = gameId == kProfileGameId ? record.accountId : QString();
    }

    // Only non-empty fields become lines, joined with newlines. A game with just a name gives a
    // single line and no trailing newline.
    if (!game.isEmpty()) {
        QStringList lines;
        const QString name = textOf(game.value(QStringLiteral("name")));
        const QString description = textOf(game.value(QStringLiteral("desc")));
        const QString caution = textOf(game.value(QStringLiteral("caution")));
        if (!name.isEmpty()) {
            lines << QStringLiteral("이용게임 : ") + name;
        }
        if (!description.isEmpty()) {
            lines << description;
        }
        if (!caution.isEmpty()) {
            lines << QStringLiteral("주의!\n") + caution;
        }
        record.infoText = lines.join(QLatin1Char('\n'));
    }

    // The string "30" and the number 30 both give 30.
    record.remainingMinutes = integerOfText(data.value(QStringLiteral("remainingTime")));

    const QJsonArray uses = data.value(QStringLiteral("userUseRecords")).toArray();
    if (!uses.isEmpty()) {
        record.hasUseRecord = true;
        // Only the first use record is read; later elements are ignored.
        const QJsonObject use = uses.first().toObject();
        const QJsonValue computerId = use.value(QStringLiteral("computerId"));
        // A present id of another type, such as an object, still sets hasComputerId but gives an
        // empty computerId text.
        record.hasComputerId = !computerId.isNull() && !computerId.isUndefined();
        record.computerId = textOf(computerId);
        record.recordId = use.value(QStringLiteral("id"));
        const QString startText = use.value(QStringLiteral("startAt")).toString();
        // The millisecond ISO form is tried first and plain ISO second. A missing or non-string
        // "startAt" gives empty text, which neither form accepts, so startValid stays false.
        QDateTime start = QDateTime::fromString(startText, Qt::ISODateWithMs);
        if (!start.isValid()) {
            start = QDateTime::fromString(startText, Qt::ISODate);
        }
        record.startValid = start.isValid();
        if (record.startValid) {
            // A start a little ahead of this machine's clock counts no time.
            const qint64 seconds = start.secsTo(nowUtc);
            // secsTo counts whole seconds and the division drops the remainder, so 150 s gives 2
            // minutes. qMin keeps a very old start from overflowing int.
            record.usedMinutes = seconds > 0 ? int(qMin<qint64>(seconds / 60, 2147483647)) : 0;
        }
    }
    return record;
}

QString remainingTimeText(int minutes)
{
    return QStringLiteral("남은시간:%1분").arg(minutes);
}

QString remainingTimeText(int minutes, int usedMinutes)
{
    // The chained arg calls fill %1 and then %2, so the remaining minutes come first and the used
    // minutes second.
    return QStringLiteral("남은시간:%1분(사용중-%2분)").arg(minutes).arg(usedMinutes);
}

KeepaliveMessage readKeepalive(const QByteArray& payload)
{
    KeepaliveMessage message;
    bool isObject = false;
    const QJsonObject top = objectOf(payload, &isObject);
    // A payload that is not an object keeps every field at its default. exhausted therefore stays
    // false, and a garbled keepalive never signals exhaustion.
    if (!isObject) {
        return message;
    }
    message.valid = true;
    const QJsonValue minutes = top.value(QStringLiteral("remainingTime"));
    // Only a JSON number sets hasMinutes, so a string "30" is ignored here, unlike the user
    // record's remainingTime.
    if (minutes.isDouble()) {
        message.hasMinutes = true;
        message.minutes = integerOfNumber(minutes);
    }
    // Exhaustion needs both a false-like result (false, 0, empty string, null or missing) and
    // exactly this reason. The reason alone, with a truthy result, does not count.
    message.exhausted = !jsonTruthy(top.value(QStringLiteral("result")))
        && top.value(QStringLiteral("reason")).toString() == QLatin1String("remaining_time_exhausted");
    return message;
}

NoticeList readNoticeList(const QByteArray& body)
{
    NoticeList list;
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    // There is no early return. An unreadable body gives valid false and no rows, because the
    // empty object has no "data".
    list.valid = isObject;
    const QJsonArray rows = top.value(QStringLiteral("data")).toObject().value(QStringLiteral("rows")).toArray();
    for (const QJsonValue& row : rows) {
        const QJsonObject fields = row.toObject();
        // Every element of "rows" adds a row. An element that is not an object adds one with empty
        // title and contents.
        list.rows.append({textOf(fields.value(QStringLiteral("title"))), textOf(fields.value(QStringLiteral("contents")))});
    }
    return list;
}

RemainReply readRemainReply(const QByteArray& body)
{
    RemainReply reply;
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    if (!isObject) {
        return reply;
    }
    const QJsonValue dataValue = top.value(QStringLiteral("data"));
    const QJsonObject data = dataValue.toObject();
    const QJsonValue result = top.value(QStringLiteral("result"));
    // Only a literal false sets this. A missing result or a 0 keeps the Assigning and Restarting
    // cases below from matching.
    const bool resultFalse = result.isBool() && !result.toBool();

    // The cases are checked in order and the first match decides. A reply with both "publicIP" and
    // "count" is Assigned, and one with both "assigning" and "restarting" is Assigning.
    if (dataValue.isObject()
        && (data.contains(QStringLiteral("halVernV2")) || jsonTruthy(data.value(QStringLiteral("publicIP"))))) {
        reply.kind = RemainReply::Kind::Assigned;
        const QJsonValue id = data.value(QStringLiteral("id"));
        // A numeric id 12 becomes "12", and a string id passes through unchanged.
        reply.computerId = textOf(id);
        reply.recordId = data.value(QStringLiteral("clientSessionRecordId"));
        const QJsonValue address = data.value(QStringLiteral("publicIP"));
        reply.address = textOf(address);
        reply.addressUsable = address.isString() && !address.toString().trimmed().isEmpty();
        // Only the key's presence sets room, so a "halVernV2" of null or of a non-object still
        // sets it. roomValid then fails because the room reads as empty.
        reply.room = data.contains(QStringLiteral("halVernV2"));
        if (reply.room) {
            const QJsonObject room = data.value(QStringLiteral("halVernV2")).toObject();
            const QJsonValue hostId = room.value(QStringLiteral("hostId"));
            reply.roomHostId = hostId.toString();
            // roomValid needs a literal true result, although Assigned itself does not. roomHostId
            // is filled even when the room is not valid, and a non-string hostId leaves it empty.
            reply.roomValid = result.isBool() && result.toBool() && !room.isEmpty()
                && room.value(QStringLiteral("version")).toDouble() == 2.0
                && room.value(QStringLiteral("transport")).toString() == QLatin1String("BUD")
                && (id.isDouble() || id.isString()) && hostId.isString();
        }
        return reply;
    }
    if (dataValue.isObject() && resultFalse && jsonTruthy(data.value(QStringLiteral("assigning")))) {
        reply.kind = RemainReply::Kind::Assigning;
        return reply;
    }
    if (dataValue.isObject() && resultFalse && jsonTruthy(data.value(QStringLiteral("restarting")))) {
        reply.kind = RemainReply::Kind::Restarting;
        return reply;
    }
    // A missing or non-number "position" reads as 0 here.
    if (dataValue.isObject() && data.value(QStringLiteral("count")).isDouble()) {
        reply.kind = RemainReply::Kind::Queue;
        reply.position = integerOfNumber(data.value(QStringLiteral("position")));
        reply.count = integerOfNumber(data.value(QStringLiteral("count")));
        return reply;
    }
    reply.kind = RemainReply::Kind::Other;
    // When data is an object, its own message is used even if it is empty; the top-level message
    // is then not read.
    reply.message = dataValue.isObject() ? textOf(data.value(QStringLiteral("message")))
                                         : textOf(top.value(QStringLiteral("message")));
    return reply;
}

QString readFailureMessage(const QByteArray& body)
{
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    // A body that is not an object, or has no string, number or boolean message, gives an empty
    // string.
    return textOf(top.value(QStringLiteral("message")));
}

AssignedPoll readAssignedPoll(const QByteArray& body)
{
    AssignedPoll poll;
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    poll.readable = isObject;
    // Both tests must pass. A true result with data lacking "assigned", or with a "data" that is
    // not an object, leaves assigned false while readable stays true.
    poll.assigned = isObject && jsonTruthy(top.value(QStringLiteral("result")))
        && jsonTruthy(top.value(QStringLiteral("data")).toObject().value(QStringLiteral("assigned")));
    return poll;
}

QueuePosition readQueuePosition(const QByteArray& body)
{
    QueuePosition position;
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    const QJsonObject data = top.value(QStringLiteral("data")).toObject();
    // An unusable reply returns with every other field at its default, including both has flags
    // false.
    position.usable = isObject && jsonTruthy(top.value(QStringLiteral("result"))) && !data.isEmpty();
    if (!position.usable) {
        return position;
    }
    const QJsonValue count = data.value(QStringLiteral("count"));
    position.hasCount = count.isDouble();
    // The has flags tell a 0 that was sent apart from a missing or non-number value, which also
    // reads as 0.
    position.count = integerOfNumber(count);
    const QJsonValue place = data.value(QStringLiteral("position"));
    position.hasPosition = place.isDouble();
    position.position = integerOfNumber(place);
    return position;
}

bool serverBackAfterReboot(const QByteArray& body)
{
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    const QJsonObject data = top.value(QStringLiteral("data")).toObject();
    // Every condition must hold, and a truthy "restarting" overrides the rest. A reply with
    // assigned and serverAlive true that is still restarting does not count as back.
    return isObject && jsonTruthy(top.value(QStringLiteral("result"))) && !data.isEmpty()
        && jsonTruthy(data.value(QStringLiteral("assigned"))) && jsonTruthy(data.value(QStringLiteral("serverAlive")))
        && !jsonTruthy(data.value(QStringLiteral("restarting")));
}

bool connectReplyAccepted(const QByteArray& body)
{
    bool isObject = false;
    const QJsonObject top = objectOf(body, &isObject);
    // The empty-object test covers an unreadable body, since objectOf then gives an empty object.
    return !top.isEmpty() && jsonTruthy(top.value(QStringLiteral("result")));
}

QString queueMessage(int count, int position)
{
    QString message = QStringLiteral("남은 컴퓨터가 없습니다.\n현재 총 %1명 대기중입니다.").arg(count);
    // A count of 0 appends one more line. A position of 0 leaves out the position line, while a
    // negative position still prints.
    if (count == 0) {
        message += QStringLiteral("\n서브 카운트는 대기열이 불가능합니다 죄송합니다.");
    }
    if (position != 0) {
        message += QStringLiteral("\n%1번째이십니다.").arg(position);
    }
    return message;
}

QString queueWaitText(int position)
{
    // A position of 0 or below gives the text without a place number.
    if (position <= 0) {
        return QStringLiteral("자동 접속 대기 중...");
    }
    return QStringLiteral("대기열 %1번째 | 자동 접속 대기 중...").arg(position);
}

// Position 1 is polled every 10 s, positions 2 and 3 every 30 s, and 4 and above every 60 s. A
// position of 0 or below also gets 30 s.
int assignedPollIntervalMs(int position)
{
    if (position == 1) {
        return 10000;
    }
    if (position >= 4) {
        return 60000;
    }
    return 30000;
}

QString rebootWaitText(int seconds)
{
    return QStringLiteral("PC 재부팅 대기 중... (%1초 경과)").arg(seconds);
}

QString endRejectedMessage(const QString& reason)
{
    // Only the exact reason "authentication" picks the first opening sentence. Any other reason,
    // including an empty one, gets the other sentence, and both end with the same closing line.
    const QString first = reason == QLatin1String("authentication")
        ? QStringLiteral("인증이 만료되어 PC 사용 종료를 확인하지 못했습니다.")
        : QStringLiteral("PC 배정이 변경되어 사용 종료를 확인하지 못했습니다.");
    return first + QStringLiteral("\n확인하면 이 프로그램만 종료됩니다. 다시 로그인하여 PC 상태를 확인해주세요.");
}

}
