#pragma once

// The virtual-USB phase of the managed stream process: before the first
// session streams, the emulated USB keyboard and mouse are lent to the host.
// In the interactive form the launcher's USB page follows the state through
// "KIVO_SLINT_USB " status lines and steers the phase with "usb-start",
// "usb-refresh", "usb-connect-all" and "usb-toggle"; in the other form the
// phase waits a bounded time for the emulated devices and reports nothing.
// Main thread only.

#include "streaming/streamprotocol.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class NvComputer;

// What the phase uses of the virtual-USB manager. The product's one wraps
// UsbIpManager; signals may come from any thread (they are delivered queued
// on the main thread).
class UsbPhaseManager : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~UsbPhaseManager() override = default;

    virtual void autoConnectVirtualUsb(NvComputer* computer) = 0;
    virtual void refreshDeviceList() = 0;
    virtual void connectAllDevices() = 0;
    virtual void connectDevice(const QString& busid) = 0;
    virtual void disconnectDevice(const QString& busid) = 0;
    virtual void detachVirtualUsb() = 0;
    virtual void disconnectAll() = 0;
    virtual bool isVirtualUsbActive() const = 0;
    virtual bool anyDeviceConnected() const = 0;
    virtual QString connectionStatus() const = 0;
    // The host's devices in list order.
    virtual QList<StreamProtocol::UsbDeviceRow> devices() const = 0;
    // The process is stopping: the host request under way that sets devices
    // up is aborted and no other is sent (a pass over the devices ends
    // between devices); the release of attached devices still goes out.
    virtual void setShuttingDown() = 0;

signals:
    void connectionStatusChanged(const QString& status);
    void deviceListUpdated();
    void deviceConnected(const QString& busid);
    void deviceDisconnected(const QString& busid);
    void error(const QString& errorMessage);
    void virtualUsbReady();
};

// The product's manager: an owned UsbIpManager.
std::unique_ptr<UsbPhaseManager> createUsbIpPhaseManager();

struct VirtualUsbTimings {
    int readyLimitMs = 15000;     // non-interactive form only
    int refreshDelayMs = 800;     // after readiness, interactive form
    int connectAllDelayMs = 600;  // after the refresh
};

class VirtualUsbPhase {
public:
    // `stopRequested` is the driver's stop flag; `writeLine` writes a marker.
    VirtualUsbPhase(UsbPhaseManager& manager, bool interactive, const bool& stopRequested,
                    std::function<void(const QByteArray&)> writeLine, VirtualUsbTimings timings = {});

    // Runs the phase for `computer` until it ends. Returns the error text of a
    // failure (empty when USB is ready or a stop came).
    QString run(NvComputer* computer);

    // The loop a stop must end while the phase runs. It is destroyed when
    // run() returns, and with it every connection and timer of the phase.
    QEventLoop& waitLoop() { return *m_wait; }
    // A parent command whose type the driver does not handle itself.
    void handleUsbCommand(const QJsonObject& command);

    bool usbReady() const { return m_manager.isVirtualUsbActive() || m_manager.anyDeviceConnected(); }

private:
    void reportState();
    void devicePass();
    void runOperation(const std::function<void()>& operation);

    UsbPhaseManager& m_manager;
    bool m_interactive;
    const bool& m_stopRequested;
    std::function<void(const QByteArray&)> m_writeLine;
    VirtualUsbTimings m_timings;
    std::unique_ptr<QEventLoop> m_wait;
    bool m_operationInProgress = false;
    QString m_errorText;
};
