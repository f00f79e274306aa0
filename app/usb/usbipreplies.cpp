/*
 * Turns the JSON replies of the remote PC's virtual-USB endpoints into plain structs, and renders
 * the SSH-info reply for a log line with its password masked. Every parser first passes the reply
 * through objectOf. Bytes that do not parse leave the struct at its defaults with isJson false; a
 * parsed reply sets isJson and takes success from "status". The small readers in the anonymous
 * namespace fall back to an empty string or a caller-given default when a member is missing or of
 * another JSON type, so no reply makes a parser fail.
 */
#include "usb/usbipreplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// The text that takes the password's place in redactedSshInfo's output.
constexpr char kRedacted[] = "<redacted>";

// Whether the reply is a JSON document; `object` is its object, empty when
// the document is an array.
bool objectOf(const QByteArray& reply, QJsonObject* object)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        return false;
    }
    *object = document.object();
    return true;
}

bool isSuccess(const QJsonObject& object)
{
    // Only the exact string "success" counts: a missing status, "Success" or a boolean true all
    // give false.
    return object.value(QLatin1String("status")).toString() == QLatin1String("success");
}

QString stringOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

int intOf(const QJsonObject& object, const char* key, int absent)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // Only a JSON number is read: a numeric string such as "5" gives `absent`, and so does a
    // number that is not a whole int, such as 3.5.
    return value.isDouble() ? value.toInt(absent) : absent;
}

}

namespace UsbIpReplies {

QByteArray hostKeyFromText(const QString& text)
{
    QString value = text.trimmed();
    if (value.startsWith(QLatin1String("SHA256:"))) {
        // 7 is the length of "SHA256:".
        value = value.mid(7);
    }
    // 64 hex digits are exactly 32 bytes, the size of a SHA-256 digest.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (hex.match(value).hasMatch()) {
        return QByteArray::fromHex(value.toLatin1());
    }
    // Any other text is tried as base64; a decoding error, or a result other than 32 bytes, falls
    // through to the raw text below.
    const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == 32) {
        return decoded.decoded;
    }
    // Kept whole, prefix and blanks too: "SHA256:" alone must not become an
    // empty key, which would let any server in.
    return text.toUtf8();
}

SshInfo parseSshInfo(const QByteArray& reply)
{
    SshInfo info;
    QJsonObject object;
    if (!objectOf(reply, &object)) {
        return info;
    }
    info.isJson = true;
    info.success = isSuccess(object);
    info.status = stringOf(object, "status");
    bool ok = false;
    // Text such as "22" gives 22; "22x", an empty string or a value outside int leave ok false and
    // the port 0.
    const int port = stringOf(object, "port").toInt(&ok, 10);
    info.port = ok ? port : 0;
    info.username = stringOf(object, "username");
    info.password = stringOf(object, "password");
    const QJsonValue hostKey = object.value(QLatin1String("host_key_sha256"));
    // An empty or non-string member counts as no host key, so hasHostKey stays false.
    if (hostKey.isString() && !hostKey.toString().isEmpty()) {
        info.hasHostKey = true;
        info.hostKeySha256 = hostKeyFromText(hostKey.toString());
    }
    return info;
}

QString redactedSshInfo(const QByteArray& reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    // Unlike objectOf, an array document is not accepted here, so it is summarised by its length
    // only.
    if (!document.isObject()) {
        return QStringLiteral("(not a JSON object, %1 bytes)").arg(reply.size());
    }
    QJsonObject object = document.object();
    // The check keeps a reply without a password from gaining a "<redacted>" member that insert
    // would otherwise add.
    if (object.contains(QLatin1String("password"))) {
        object.insert(QLatin1String("password"), QLatin1String(kRedacted));
    }
    // Compact output keeps the whole reply on one log line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

ImportReply parseImportReply(const QByteArray& reply)
{
    ImportReply result;
    QJsonObject object;
    if (!objectOf(reply, &object)) {
        return result;
    }
    result.isJson = true;
    result.success = isSuccess(object);
    // -1 keeps an absent or non-numeric port apart from every real port, 0 included.
    result.port = intOf(object, "port", -1);
    result.message = stringOf(object, "message");
    return result;
}

DeviceList parseDeviceList(const QByteArray& reply, const QSet<QString>& connected)
{
    DeviceList list;
    QJsonObject object;
    if (!objectOf(reply, &object)) {
        return list;
    }
    list.isJson = true;
    list.success = isSuccess(object);
    // A reply whose status is not "success" yields no devices, even if it carries a "devices"
    // array.
    if (!list.success) {
        return list;
    }
    const QJsonArray devices = object.value(QLatin1String("devices")).toArray();
    for (const QJsonValue& value : devices) {
        // A non-object array element becomes an empty object, so it still yields a device with
        // empty strings and zero numbers.
        const QJsonObject entry = value.toObject();
        UsbDeviceInfo device;
        device.clientId = stringOf(entry, "client_id");
        device.clientIp = stringOf(entry, "client_ip");
        device.busid = stringOf(entry, "busid");
        device.path = stringOf(entry, "path");
        device.busnum = intOf(entry, "busnum", 0);
        device.devnum = intOf(entry, "devnum", 0);
        device.idVendor = intOf(entry, "idVendor", 0);
        device.idProduct = intOf(entry, "idProduct", 0);
        device.manufacturer = stringOf(entry, "manufacturer");
        device.product = stringOf(entry, "product");
        device.serial = stringOf(entry, "serial");
        // Attachment is decided by the caller's set, matched on the exact busid text.
        device.isConnected = connected.contains(device.busid);
        list.devices.append(device);
    }
    return list;
}

}
