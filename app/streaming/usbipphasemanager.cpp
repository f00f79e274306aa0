/*
 * Adapts `UsbIpManager` to the `UsbPhaseManager` interface the stream phase works with. The
 * constructor forwards the manager's six signals to the interface's signals of the same names, and
 * every call is passed straight to the owned manager, with shutdown mapped to `requestStop`.
 * `devices` reduces the manager's device model to protocol rows. The class sits in an anonymous
 * namespace, so `createUsbIpPhaseManager` is the only way to get one.
 */
#include "streaming/virtualusbphase.h"

#include "usb/usbipmanager.h"

#include <memory>

namespace {

// The stream process's virtual-USB manager as the phase sees it.
class UsbIpPhaseManager : public UsbPhaseManager {
public:
    UsbIpPhaseManager()
        : m_manager(std::make_unique<UsbIpManager>())
    {
        UsbIpManager* manager = m_manager.get();
        // Direct connections emit the interface's signal synchronously, on whatever thread the
        // manager emits from, rather than queuing it.
        connect(manager, &UsbIpManager::connectionStatusChanged, this, &UsbPhaseManager::connectionStatusChanged,
                Qt::DirectConnection);
        connect(manager, &UsbIpManager::deviceListUpdated, this, &UsbPhaseManager::deviceListUpdated,
                Qt::DirectConnection);
        connect(manager, &UsbIpManager::deviceConnected, this, &UsbPhaseManager::deviceConnected,
                Qt::DirectConnection);
        connect(manager, &UsbIpManager::deviceDisconnected, this, &UsbPhaseManager::deviceDisconnected,
                Qt::DirectConnection);
        connect(manager, &UsbIpManager::error, this, &UsbPhaseManager::error, Qt::DirectConnection);
        connect(manager, &UsbIpManager::virtualUsbReady, this, &UsbPhaseManager::virtualUsbReady,
                Qt::DirectConnection);
    }

    void autoConnectVirtualUsb(NvComputer* computer) override { m_manager->autoConnectVirtualUsb(computer); }
    void refreshDeviceList() override { m_manager->refreshDeviceList(); }
    void connectAllDevices() override { m_manager->connectAllDevices(); }
    void connectDevice(const QString& busid) override { m_manager->connectDevice(busid); }
    void disconnectDevice(const QString& busid) override { m_manager->disconnectDevice(busid); }
    void detachVirtualUsb() override { m_manager->detachVirtualUsb(); }
    void disconnectAll() override { m_manager->disconnectAll(); }
    bool isVirtualUsbActive() const override { return m_manager->isVirtualUsbActive(); }
    bool anyDeviceConnected() const override { return m_manager->anyDeviceConnected(); }
    QString connectionStatus() const override { return m_manager->connectionStatus(); }
    void setShuttingDown() override { m_manager->requestStop(); }

    // A snapshot in the model's order of each device's bus id, product and connected flag; later
    // model changes do not reach the returned list.
    QList<StreamProtocol::UsbDeviceRow> devices() const override
    {
        QList<StreamProtocol::UsbDeviceRow> rows;
        for (const UsbDeviceInfo& device : m_manager->deviceListModel()->devices()) {
            rows.append({device.busid, device.product, device.isConnected});
        }
        return rows;
    }

private:
    std::unique_ptr<UsbIpManager> m_manager;
};

}

std::unique_ptr<UsbPhaseManager> createUsbIpPhaseManager()
{
    return std::make_unique<UsbIpPhaseManager>();
}
