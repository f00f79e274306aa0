/*
 * Turns the rental service's reply bodies into plain structs and checks JSON shapes. objectOf
 * gives an empty object for any body that is not a JSON object, so the readers see only missing
 * keys and fall back to their defaults. jsonInteger is the one place where ids become integers. It
 * accepts a whole JSON number or a string of decimal digits, and reports every other form through
 * its flag instead of a value.
 */
#include "service/replybody.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <cmath>

namespace {

// Malformed bytes, arrays and scalars all yield an empty QJsonObject, so value() on it returns
// Undefined for every key.
QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

}

bool isJsonObjectText(const QString& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

qint64 jsonInteger(const QJsonValue& value, bool* ok)
{
    *ok = false;
    if (value.isString()) {
        const QString text = value.toString();
        // Decimal digits with an optional sign, nothing else.
        if (text.isEmpty() || text.trimmed() != text) {
            return 0;
        }
        return text.toLongLong(ok, 10);
    }
    if (!value.isDouble()) {
        return 0;
    }
    const QVariant number = value.toVariant();
    // An integer that fits 64 bits is taken from the variant as it was parsed, without passing
    // through a double that could round it.
    if (number.typeId() == QMetaType::LongLong) {
        *ok = true;
        return number.toLongLong();
    }
    const double d = value.toDouble();
    // 2^63 is exact in a double; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    // Each case traced: 3.5 fails on trunc, 1e19 fails on the upper bound, NaN and infinity fail
    // on isfinite, and -9223372036854775808.0 is accepted as the lowest value.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) {
        return 0;
    }
    *ok = true;
    return qint64(d);
}

LoginReply readLoginReply(const QByteArray& body)
{
    LoginReply reply;
    const QJsonValue result = objectOf(body).value(QLatin1String("result"));
    if (!result.isObject()) {
        return reply;
    }
    reply.hasResult = true;
    const QJsonObject fields = result.toObject();
    reply.token = fields.value(QLatin1String("token")).toString();
    bool ok = false;
    const qint64 id = jsonInteger(fields.value(QLatin1String("id")), &ok);
    // A missing, fractional or non-numeric id leaves userId at 0 while hasResult stays true.
    reply.userId = ok ? id : 0;
    return reply;
}

AssignmentReply readAssignmentReply(const QByteArray& body)
{
    AssignmentReply reply;
    const QJsonObject object = objectOf(body);
    const QJsonValue data = object.value(QLatin1String("data"));
    // Only a JSON true counts; the string "true" or the number 1 compares unequal.
    const bool result = object.value(QLatin1String("result")) == QJsonValue(true);
    if (data.isObject()) {
        const QJsonObject fields = data.toObject();
        bool ok = false;
        const qint64 id = jsonInteger(fields.value(QLatin1String("id")), &ok);
        reply.hasComputer = true;
        reply.computerId = ok ? id : 0;
        reply.recordId = fields.value(QLatin1String("recordId"));
        // For example, {"result":true,"data":{"id":0}} gives hasComputer true with computerId 0,
        // and valid stays false.
        reply.valid = result && ok && id >= 1;
    }
    else {
        // isNull holds only for an explicit JSON null; a missing "data" is Undefined, so it makes
        // the reply invalid.
        reply.valid = result && data.isNull();
    }
    return reply;
}

EndReply readEndReply(const QByteArray& body)
{
    const QJsonObject object = objectOf(body);
    EndReply reply;
    // As in readAssignmentReply, only a JSON true sets result. Missing or non-string message and
    // reason become empty strings.
    reply.result = object.value(QLatin1String("result")) == QJsonValue(true);
    reply.message = object.value(QLatin1String("message")).toString();
    reply.reason = object.value(QLatin1String("reason")).toString();
    return reply;
}
