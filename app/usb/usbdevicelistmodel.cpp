/*
 * Backs the device list: the rows sit in one flat list. data() maps each role to one field of the
 * row's device, and roleNames() gives the names the UI binds to. setDevices() swaps the whole list
 * inside a model reset, and updateDeviceConnected() changes only one row's attachment flag and
 * reports just that role.
 */
#include "usb/usbdevicelistmodel.h"

UsbDeviceListModel::UsbDeviceListModel(QObject* parent) : QAbstractListModel(parent) {}

int UsbDeviceListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has children, so any valid parent reports zero rows.
    return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant UsbDeviceListModel::data(const QModelIndex& index, int role) const
{
    // Stale or out-of-range indexes, and roles not listed below, yield an invalid QVariant rather
    // than reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_devices.size()) {
        return QVariant();
    }
    const UsbDeviceInfo& device = m_devices[index.row()];
    switch (role) {
    case ClientIdRole: return device.clientId;
    case ClientIpRole: return device.clientIp;
    case BusidRole: return device.busid;
    case PathRole: return device.path;
    case BusnumRole: return device.busnum;
    case DevnumRole: return device.devnum;
    case IdVendorRole: return device.idVendor;
    case IdProductRole: return device.idProduct;
    case ManufacturerRole: return device.manufacturer;
    case ProductRole: return device.product;
    case SerialRole: return device.serial;
    case IsConnectedRole: return device.isConnected;
    default: return QVariant();
    }
}

QHash<int, QByteArray> UsbDeviceListModel::roleNames() const
{
    return {
        {ClientIdRole, "clientId"},         {ClientIpRole, "clientIp"},   {BusidRole, "busid"},
        {PathRole, "path"},                 {BusnumRole, "busnum"},       {DevnumRole, "devnum"},
        {IdVendorRole, "idVendor"},         {IdProductRole, "idProduct"}, {ManufacturerRole, "manufacturer"},
        {ProductRole, "product"},           {SerialRole, "serial"},       {IsConnectedRole, "isConnected"},
    };
}

void UsbDeviceListModel::updateDeviceConnected(const QString& busid, bool connected)
{
    // Linear scan that stops at the first match, so a later row with the same busid keeps its old
    // flag.
    for (qsizetype row = 0; row < m_devices.size(); ++row) {
        if (m_devices[row].busid == busid) {
            m_devices[row].isConnected = connected;
            const QModelIndex changed = index(int(row));
            // Naming only IsConnectedRole lets views refresh that one role of that one row instead
            // of the whole row.
            emit dataChanged(changed, changed, {IsConnectedRole});
            return;
        }
    }
}

void UsbDeviceListModel::setDevices(const QList<UsbDeviceInfo>& devices)
{
    // The assignment sits between begin and end of the reset so that views drop every cached row
    // and index before the list changes under them.
    beginResetModel();
    m_devices = devices;
    endResetModel();
}
