#pragma once

#include "usb/hiddevice.h"
#include "usb/usbipwire.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QTcpServer;
class QTcpSocket;

// A keyboard interrupt IN submit parked until a report is there for it.
struct PendingUrb {
    QTcpSocket* socket = nullptr; // not owned
    UsbIpSubmit submit;
};

// USB/IP server exporting the emulated HID keyboard and mouse. It listens on
// the loopback interface only: its one legitimate client is the SSH tunnel,
// which connects every forwarded channel to 127.0.0.1 at serverPort(). One
// connection imports one device.
//
// Threads: the server, its TCP server and its connections live on the thread
// that owns this object, which also runs every socket handler. The report
// operations (setKeyPressed ... hasAttachedDevice) may be called from any
// thread: they only touch the report state under the server's mutex, and a
// keyboard report reaches a waiting submit through a queued call of
// deliverPendingReports on the server's thread.
class VirtualUsbIpServer : public QObject {
    Q_OBJECT

public:
    // The live server of the process, or null; set by the constructor and
    // withdrawn by the destructor. The stream input handler finds it here.
    static VirtualUsbIpServer* s_instance;

    explicit VirtualUsbIpServer(QObject* parent = nullptr);
    ~VirtualUsbIpServer() override;

    // Starts listening on 127.0.0.1 at `port` (0: the system chooses).
    // Returns false, changing nothing, while already listening; on a failure
    // to listen it emits error() and returns false.
    bool start(quint16 port);
    // Closes every connection and the TCP server and empties every table;
    // deviceDetached() follows for each device that was held.
    void stop();
    bool isRunning() const;
    quint16 serverPort() const;

    // Add the emulated keyboard and mouse under the next device number
    // ("1-1" and "1-2" when added in that order after construction).
    void addKeyboardDevice();
    void addMouseDevice();
    // Closes the connection that holds `busid`, if any.
    void releaseDevice(const QString& busid);

    // Keyboard interrupt IN submits parked at most per connection.
    static constexpr qsizetype kMaxParkedSubmits = 16;
    // Bytes of replies a connection may leave unsent before its requests
    // are no longer read (the peer then waits in TCP flow control).
    static constexpr qint64 kMaxUnsentBytes = 64 * 1024;
    // Submits parked now, over every connection; any thread.
    qsizetype parkedSubmitCount();

    // Report interface of the stream input handler; any thread.
    // True while the remote PC holds the mouse.
    bool hasAttachedDevice();
    // Current keyboard report := modifiers and the first min(count, 6) keys.
    void sendKeyboardReport(quint8 modifiers, const char* keys, int count);
    void setKeyPressed(quint8 usage);
    void setKeyReleased(quint8 usage);
    void setModifiers(quint8 modifiers);
    // Adds motion and wheel steps (saturating); sent with the next mouse poll.
    void sendMouseMotion(qint16 dx, qint16 dy, qint8 wheel);
    void setMouseButtons(quint8 mask, bool pressed);
    void releaseMouseButtons();

signals:
    void deviceAttached(const QString& busid);
    void deviceDetached(const QString& busid);
    void error(const QString& errorMessage);

public slots:
    void onNewConnection();
    void onClientDisconnected();
    void onClientReadyRead();

private slots:
    // Completes parked keyboard submits with queued reports; server's thread.
    void deliverPendingReports();

private:
    // Connection handling (usbipserver side).
    void consumeReceived(QTcpSocket* socket);
    void cleanupClient(QTcpSocket* socket);
    void handleDevlistRequest(QTcpSocket* socket);
    void handleImportRequest(QTcpSocket* socket, const QByteArray& busidBytes);
    void handleSubmit(QTcpSocket* socket, const UsbIpSubmit& submit);
    void handleUnlink(QTcpSocket* socket, const UsbIpUnlink& unlink);
    void sendRetSubmit(QTcpSocket* socket, const UsbIpSubmit& submit, const QByteArray& data, qint32 status);
    void writeAndFlush(QTcpSocket* socket, const QByteArray& message);
    void addDevice(bool keyboard);

    // Device side of a submit (emulated HID devices).
    void handleControlTransfer(QTcpSocket* socket, const UsbIpSubmit& submit);
    void handleGetDescriptor(QTcpSocket* socket, const UsbIpSubmit& submit, const UsbSetupPacket& setup);
    void handleHidClassRequest(QTcpSocket* socket, const UsbIpSubmit& submit, const UsbSetupPacket& setup);
    void handleInterruptTransfer(QTcpSocket* socket, const UsbIpSubmit& submit);
    // The device `socket` imported, copied; false when it holds none. Mutex held.
    bool deviceOfLocked(QTcpSocket* socket, VirtualUsbDevice* device) const;

    // Report state helpers; mutex held.
    void queueKeyboardReportLocked();
    void queueMouseReportLocked(const MouseReport& report);
    void setMouseButtonsLocked(quint8 buttons);
    void resetKeyboardLocked();
    void resetMouseLocked();
    void scheduleDelivery();

    QTcpServer* m_server = nullptr;
    QMap<QString, VirtualUsbDevice> m_devices;
    QMap<QTcpSocket*, QString> m_attachments;
    QMap<QTcpSocket*, bool> m_urbPhase;
    QHash<QTcpSocket*, QByteArray> m_receiveBuffers;
    QMutex m_mutex;
    quint32 m_nextDeviceNumber = 1;

    KeyboardReport m_keyboardReport;
    MouseReport m_mouseState;
    QList<PendingUrb> m_pending;
    QList<MouseReport> m_mouseQueue;
    QList<KeyboardReport> m_keyboardQueue;
    std::atomic<bool> m_deliveryScheduled {false};
    KeyboardReport m_lastQueuedKeyboardReport;
};
