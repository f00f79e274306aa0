#pragma once

#include "usb/usbdevicelistmodel.h"

#include <QByteArray>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class NvComputer;
class NvHTTP;
class RequestCancel;
class SshTunnelThread;
class VirtualUsbIpServer;

// Virtual USB of the stream process: lends the emulated keyboard ("1-1") and
// mouse ("1-2") of the local USB/IP server to the remote PC through an SSH
// reverse tunnel, and attaches or detaches the remote PC's own USB devices.
// Korean status texts go to connectionStatus, failures to error(); nothing is
// thrown out of it.
//
// Threads: lives on the stream process's main thread and is used only there.
// The tunnel thread reaches it through queued signals. Host requests wait in
// a local event loop, so queued calls can run while an operation waits.
//
// Host requests come in two kinds: those that set devices up (the tunnel's
// details "ssh/info", the device list, "usbip/import"), which requestStop()
// aborts, and the release of an attached device ("usbip/export"), which
// still goes out after a stop, bounded by its own time-out, so that the host
// is not left holding a device of a process that ended.
class UsbIpManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(ConnectionState connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)
    Q_PROPERTY(UsbDeviceListModel* deviceListModel READ deviceListModel CONSTANT)

public:
    enum ConnectionState { Disconnected = 0, Connecting = 1, Connected = 2, Error = 3 };
    Q_ENUM(ConnectionState)

    // The live manager, or null. The stream input handler finds it here.
    static UsbIpManager* s_instance;
    // A USB/IP mouse (keyboard) is attached on the host: mouse input goes to
    // it instead of the stream's own input channel. Main thread.
    static bool s_usbIpMouseAttached;
    static bool s_usbIpKeyboardAttached;

    explicit UsbIpManager(QObject* parent = nullptr);
    ~UsbIpManager() override;

    ConnectionState connectionState() const { return m_state; }
    QString connectionStatus() const { return m_status; }
    bool isConnecting() const { return m_state == Connecting; }
    UsbDeviceListModel* deviceListModel() const { return m_deviceListModel; }

    Q_INVOKABLE void connectToComputer(NvComputer* computer);
    // Host devices.
    Q_INVOKABLE void refreshDeviceList();
    Q_INVOKABLE void connectDevice(const QString& busid);
    Q_INVOKABLE void connectAllDevices();
    Q_INVOKABLE void disconnectDevice(const QString& busid);
    Q_INVOKABLE void disconnectAll();
    Q_INVOKABLE bool anyDeviceConnected() const { return !connectedBusIds.isEmpty(); }
    // The virtual keyboard and mouse.
    Q_INVOKABLE void autoConnectVirtualUsb(NvComputer* computer);
    Q_INVOKABLE void autoDisconnectVirtualUsb();
    Q_INVOKABLE bool isVirtualUsbActive() const { return virtualUsbActive; }

    // Releases the virtual devices but keeps the tunnel.
    void detachVirtualUsb();
    void startSshTunnel();
    void stopSshTunnel();
    bool importVirtualDevice(const QString& busid, int* localPort);
    void exportVirtualDevice(const QString& busid, int localPort);
    void updateStatus(const QString& text);
    static bool isKeyboardProduct(const QString& product);
    static bool isMouseProduct(const QString& product);

    // The stream process stops: sets stopRequested, aborts the set-up
    // request under way and refuses every later one. Releases still go out.
    void requestStop();

    // Read by the stream process; stopRequested is set once when it stops.
    bool virtualUsbActive = false;
    NvComputer* computer = nullptr;
    bool stopRequested = false;

    // For inspection by the stream process and tests.
    QSet<QString> attachedBusIds() const { return connectedBusIds; }
    VirtualUsbIpServer* localServer() const { return virtualServer; }
    int forwardedPort() const { return tunnelServerPort; }
    QString usbIpClientId() const { return clientId; }

signals:
    void connectionStateChanged(UsbIpManager::ConnectionState state);
    void connectionStatusChanged(const QString& status);
    void isConnectingChanged(bool connecting);
    void error(const QString& errorMessage);
    void deviceConnected(const QString& busid);
    void deviceDisconnected(const QString& busid);
    void deviceListUpdated();
    void virtualUsbReady();
    void virtualUsbDisconnected();

public slots:
    void onTunnelEstablished(int boundPort);
    void onTunnelError(const QString& error);
    void onTunnelClosed();

private:
    void setState(ConnectionState state);
    void attachVirtualDevices();
    void attachVirtualDevicesWhenConnected(ConnectionState state);
    // Mouse and keyboard flags from what is attached now: host devices by
    // their product, and the virtual "1-1" and "1-2" while they are held.
    void recomputeInputFlags();
    // "usbip/import" for `busid` through the forwarded port.
    QString importArguments(const QString& busid) const;
    bool tunnelAlive() const;

    QString hostAddress;
    QString sshUser;
    QString sshPassword;
    int sshPort = 0;
    bool sshInfoValid = false;
    // The host key the SSH server must present: the one the host names in
    // its reply, else the one kept from the first connection (none: first
    // use). Whether it came from the reply.
    QByteArray expectedHostKey;
    bool hostKeyFromReply = false;
    QString hostUuid;
    ConnectionState m_state = Disconnected;
    QString m_status;
    UsbDeviceListModel* m_deviceListModel = nullptr;
    // Set-up requests, cancelled by requestStop(); releases go through
    // releaseClient, which no stop cancels.
    NvHTTP* hostClient = nullptr;
    NvHTTP* releaseClient = nullptr;
    std::shared_ptr<RequestCancel> setUpRequests;
    SshTunnelThread* tunnelThread = nullptr;
    QSet<QString> connectedBusIds;
    VirtualUsbIpServer* virtualServer = nullptr;
    int tunnelServerPort = 0;
    QString clientId;
    int virtualKeyboardPort = -1;
    int virtualMousePort = -1;
    QHash<QString, int> localPortByBusId;
    QHash<QString, QString> productByBusId;
    bool pendingVirtualAttach = false;
    QMetaObject::Connection pendingAttachConnection;
};
