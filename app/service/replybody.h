#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// Readers of the rental service's reply bodies. Every reader accepts any bytes
// and reports a shape it does not know as a failure; none of them throws.

// True when `body` is the text of a JSON object.
bool isJsonObjectText(const QString& body);

// A JSON number that is a whole number, or a text of decimal digits, as a
// 64-bit integer. `ok` tells whether the value had one of those forms.
qint64 jsonInteger(const QJsonValue& value, bool* ok);

// The sign-in reply: {"result": {"token": "...", "id": 17}}.
struct LoginReply {
    bool hasResult = false;  // "result" is an object; anything else is a failed sign-in
    QString token;           // empty when missing or not a string
    qint64 userId = 0;       // 0 when missing or not convertible
};
LoginReply readLoginReply(const QByteArray& body);

// The client-session assignment reply: {"result": true, "data": null} or
// {"result": true, "data": {"id": 42, "recordId": ...}}.
struct AssignmentReply {
    bool valid = false;       // result is true and data is null or an object with an id of 1 or more
    bool hasComputer = false; // data is an object
    qint64 computerId = 0;
    QJsonValue recordId {QJsonValue::Undefined}; // as received; Undefined when the key is missing
};
AssignmentReply readAssignmentReply(const QByteArray& body);

// The client-session end reply: {"result": true, "message": "...", "reason": "..."}.
struct EndReply {
    bool result = false;
    QString message;
    QString reason;
};
EndReply readEndReply(const QByteArray& body);
