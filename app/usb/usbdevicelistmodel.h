#pragma once

#include "usb/usbipreplies.h"

#include <QAbstractListModel>
#include <QList>

// The remote PC's shareable USB devices as a list model for the UI. The
// virtual-USB manager owns it and replaces its rows after each successful
// "usbip/devlist"; between refreshes only a row's attachment changes.
// Main thread only.
class UsbDeviceListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ClientIdRole = Qt::UserRole + 1, // 257
        ClientIpRole,
        BusidRole,
        PathRole,
        BusnumRole,
        DevnumRole,
        IdVendorRole,
        IdProductRole,
        ManufacturerRole,
        ProductRole,
        SerialRole,
        IsConnectedRole, // 268
    };

    explicit UsbDeviceListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Marks the first row with `busid`; nothing when there is none.
    void updateDeviceConnected(const QString& busid, bool connected);

    const QList<UsbDeviceInfo>& devices() const { return m_devices; }
    // Replaces every row (a model reset).
    void setDevices(const QList<UsbDeviceInfo>& devices);

private:
    QList<UsbDeviceInfo> m_devices;
};
