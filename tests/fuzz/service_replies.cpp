// Feeds arbitrary bytes to the readers of the rental service's replies (the
// sign-in, client-session assignment and end replies, and the JSON-object
// test of every routed reply) and checks what each reader promises.

#include "service/replybody.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <stddef.h>
#include <stdint.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));

    const bool isObject = isJsonObjectText(QString::fromUtf8(body));
    check(!isObject || !body.trimmed().isEmpty());
    const LoginReply login = readLoginReply(body);
    // A result object needs an object around it.
    check(!login.hasResult || QJsonDocument::fromJson(body).isObject());
    check(login.userId == 0 || login.hasResult);

    const AssignmentReply assignment = readAssignmentReply(body);
    check(!assignment.valid || !assignment.hasComputer || assignment.computerId >= 1);
    check(!assignment.valid || QJsonDocument::fromJson(body).isObject());

    const EndReply end = readEndReply(body);
    check(!end.result || QJsonDocument::fromJson(body).isObject());

    // Every value of a JSON array as a would-be integer.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isArray()) {
        for (const QJsonValue& value : document.array()) {
            bool ok = false;
            const qint64 number = jsonInteger(value, &ok);
            check(ok || number == 0);
        }
    }
    return 0;
}
