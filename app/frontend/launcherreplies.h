#pragma once

// Readers of the rental service's replies that the launcher's sign-in,
// assignment, reboot-wait and user flows act on, and the texts those flows
// show. Pure functions: every reader accepts any bytes, reports a shape it
// does not know as such and never throws. Any thread.

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace launcher {

// The truth test of reply fields: a boolean as it is, a number when not 0, a
// string when not empty, any array or object; null and a missing member are
// false.
bool jsonTruthy(const QJsonValue& value);

// The user record ("/api/users/user"), read at `nowUtc`.
struct UserRecord {
    bool present = false;           // "data" is a non-empty object; nothing below is set otherwise
    QString userName;               // data "username" as text
    QString accountId;              // data "id" as text
    bool choosesProfile = false;    // "onlineGameId" is there or "onlineGame" is a non-empty object
    QString profileAccount;         // the streaming profile to use: accountId for game 193, else empty
    QString infoText;               // lines built from "onlineGame" (empty without one)
    int remainingMinutes = 0;       // data "remainingTime" as the record gives it (0 when not a whole number)
    bool hasUseRecord = false;      // "userUseRecords" holds an element
    bool hasComputerId = false;     // its "computerId" is neither null nor missing
    QString computerId;             // that value as text
    QJsonValue recordId;            // its "id" as received
    bool startValid = false;        // its "startAt" is an ISO 8601 date-time
    int usedMinutes = 0;            // whole minutes from "startAt" to now (0 when invalid or in the future)
};
UserRecord readUserRecord(const QByteArray& body, const QDateTime& nowUtc);

// The streaming profile is per account only for this game.
inline constexpr qint64 kProfileGameId = 193;

// "남은시간:%1분", and with a running use record "남은시간:%1분(사용중-%2분)".
QString remainingTimeText(int minutes);
QString remainingTimeText(int minutes, int usedMinutes);

// A keepalive of the push channel.
struct KeepaliveMessage {
    bool valid = false;        // the payload is a JSON object
    bool hasMinutes = false;   // "remainingTime" is a number
    int minutes = 0;
    bool exhausted = false;    // "result" is not truthy and "reason" is "remaining_time_exhausted"
};
KeepaliveMessage readKeepalive(const QByteArray& payload);

// The notice list: data "rows", each with "title" and "contents". The titles
// are as received (the caller cleans them).
struct NoticeRow {
    QString title;
    QString contents;
};
struct NoticeList {
    bool valid = false;  // the body is a JSON object
    QList<NoticeRow> rows;
};
NoticeList readNoticeList(const QByteArray& body);

// The assignment reply ("/api/shops/computers/remain").
struct RemainReply {
    enum class Kind {
        Unreadable,  // not JSON, or not an object
        Assigned,    // data has "halVernV2", or a truthy "publicIP"
        Assigning,   // result false, data "assigning" truthy
        Restarting,  // result false, data "restarting" truthy
        Queue,       // data "count" is a number
        Other,
    };
    Kind kind = Kind::Unreadable;
    // Assigned.
    QString computerId;            // data "id": a number in its shortest form, else its text
    QJsonValue recordId;           // data "clientSessionRecordId" as received
    QString address;               // data "publicIP" as text
    bool addressUsable = false;    // "publicIP" is a string that is not blank
    bool room = false;             // data has "halVernV2"
    bool roomValid = false;        // result true, version 2, transport "BUD", id a number or string, hostId a string
    QString roomHostId;
    // Queue.
    int position = 0;
    int count = 0;
    // Other: data "message" (when data is an object), else top "message".
    QString message;
};
RemainReply readRemainReply(const QByteArray& body);

// The failure body of the assignment request: its top "message".
QString readFailureMessage(const QByteArray& body);

// "/api/users/computer/assigned": readable (a JSON object), and whether top
// "result" and data "assigned" are both truthy.
struct AssignedPoll {
    bool readable = false;
    bool assigned = false;
};
AssignedPoll readAssignedPoll(const QByteArray& body);

// "/api/shops/queue-position": usable when the body is an object, "result" is
// truthy and data a non-empty object.
struct QueuePosition {
    bool usable = false;
    bool hasCount = false;
    int count = 0;
    bool hasPosition = false;
    int position = 0;
};
QueuePosition readQueuePosition(const QByteArray& body);

// "/api/shops/computers/server-status": the PC is back after a reboot.
bool serverBackAfterReboot(const QByteArray& body);

// The answer to a PIN ("/api/shops/computers/connect2"): a non-empty object
// with a truthy "result".
bool connectReplyAccepted(const QByteArray& body);

// Texts of the queue.
QString queueMessage(int count, int position);
QString queueWaitText(int position);
int assignedPollIntervalMs(int position);
QString rebootWaitText(int seconds);
// The message of the "session-end-rejected" dialog.
QString endRejectedMessage(const QString& reason);

}
