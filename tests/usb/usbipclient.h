#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

// The independent USB/IP client of the tests (tests/fakes/usbip_client) in a
// child process, driven one JSON command at a time. While it waits for an
// answer it runs this thread's Qt event loop, so a server living on this
// thread keeps serving its connections.
class UsbIpTestClient {
public:
    explicit UsbIpTestClient(quint16 port);
    ~UsbIpTestClient();

    UsbIpTestClient(const UsbIpTestClient&) = delete;
    UsbIpTestClient& operator=(const UsbIpTestClient&) = delete;

    // Sends one command and returns its answer; a command the client could
    // not carry out answers "ok": false with an "error" text. A client that
    // does not answer within `timeoutMs` gives {"ok": false, "error": ...}.
    QJsonObject call(QJsonObject request, int timeoutMs = 15000);

    // Shorthands for the common commands; `conn` names the connection.
    QJsonObject connect(const QString& conn);
    QJsonObject importDevice(const QString& conn, const QString& busid);
    // A control transfer and its RET_SUBMIT.
    QJsonObject control(const QString& conn, int seqnum, int requestType, int request, int value, int index,
                        int length, int transferBufferLength = -1);
    // An interrupt IN submit on endpoint 1, not waited for.
    QJsonObject interruptIn(const QString& conn, int seqnum, int length = 8);
    QJsonObject recv(const QString& conn, int timeoutMs = 5000);
    bool silent(const QString& conn, int ms);
    bool closedByServer(const QString& conn, int timeoutMs = 5000);
    // The bytes of a message, encoded by the client but not sent.
    QByteArray encode(QJsonObject message);
    QJsonObject send(const QString& conn, const QByteArray& bytes, const QList<int>& chunks = {}, int gapMs = 50);

private:
    QProcess m_process;
    QByteArray m_output;
};

QByteArray fromHex(const QJsonValue& value);
