#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

// One USB device that the remote PC offers for USB/IP ("usbip/devlist").
struct UsbDeviceInfo {
    QString clientId;
    QString clientIp;
    QString busid;
    QString path;
    int busnum = 0;
    int devnum = 0;
    int idVendor = 0;
    int idProduct = 0;
    QString manufacturer;
    QString product;
    QString serial;
    bool isConnected = false;
};

// Readers of the remote PC's virtual-USB endpoint replies: one JSON object
// each, successful when its "status" is the text "success". Pure functions;
// any bytes are safe input.
namespace UsbIpReplies {

struct SshInfo {
    bool isJson = false;
    bool success = false;
    QString status;
    // "port" is decimal text; anything else (a JSON number too) reads as 0.
    int port = 0;
    QString username;
    QString password;
    // The optional "host_key_sha256": the SHA-256 of the server's public key
    // blob, given as OpenSSH prints it ("SHA256:" and unpadded base64) or
    // as 64 hexadecimal digits. A value in neither form is kept as given, so
    // that it can never match a real key.
    bool hasHostKey = false;
    QByteArray hostKeySha256;
};
SshInfo parseSshInfo(const QByteArray& reply);
// The reply for the log: the password replaced, never shown. A reply that
// is no JSON object is shown only by its length.
QString redactedSshInfo(const QByteArray& reply);
// The value of a "host_key_sha256" member as raw bytes (see SshInfo).
QByteArray hostKeyFromText(const QString& text);

struct ImportReply {
    bool isJson = false;
    bool success = false;
    int port = -1; // -1 when absent or not a number
    QString message;
};
ImportReply parseImportReply(const QByteArray& reply);

struct DeviceList {
    bool isJson = false;
    bool success = false;
    QList<UsbDeviceInfo> devices;
};
// `connected` marks the devices whose bus id is attached already.
DeviceList parseDeviceList(const QByteArray& reply, const QSet<QString>& connected);

}
