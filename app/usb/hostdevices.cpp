// The remote PC's own USB devices: listing, attaching and detaching them one
// by one through the host's USB/IP endpoints.

#include "usb/usbipmanager.h"

#include "backend/nvhttp.h"
#include "usb/usbipreplies.h"

#include <QUrl>
#include <QtDebug>

namespace {

// Timeouts for the host requests that attach (usbip/import) and release (usbip/export) a device.
constexpr int kImportTimeoutMs = 30000;
constexpr int kExportTimeoutMs = 15000;

// Bus ids that recomputeInputFlags counts as the virtual keyboard and mouse while virtualUsbActive
// is set.
const QString kKeyboardBusId = QStringLiteral("1-1");
const QString kMouseBusId = QStringLiteral("1-2");

}

void UsbIpManager::refreshDeviceList()
{
    // Without a host client or an established connection, nothing is requested and only an error
    // is emitted; the model keeps its previous list.
    if (!hostClient || connectionState() != Connected) {
        emit error(QStringLiteral("Sunshine 서버에 연결되지 않았습니다"));
        return;
    }
    updateStatus(QStringLiteral("USB 디바이스 목록 조회 중..."));
    QByteArray reply;
    try {
        reply = hostClient->getUsbIpDeviceList().toUtf8();
    } catch (const HostRequestException& e) {
        qWarning() << "Device list request failed:" << e.messageWithCode();
        // Network failures and host-side refusals get different status text and different error
        // prefixes.
        const bool network = isNetworkFailure(e);
        updateStatus(network ? QStringLiteral("네트워크 오류") : QStringLiteral("디바이스 목록 조회 실패"));
        emit error((network ? QStringLiteral("네트워크 오류: ") : QStringLiteral("디바이스 목록을 조회할 수 없습니다: "))
                   + e.userMessage());
        return;
    }
    qDebug().noquote() << "USB/IP Device List Response:" << QString::fromUtf8(reply);

    // The reply is parsed together with connectedBusIds. An unparsable reply (isJson false) and a
    // reply that reports failure both end here without touching the model.
    const UsbIpReplies::DeviceList list = UsbIpReplies::parseDeviceList(reply, connectedBusIds);
    if (!list.isJson) {
        updateStatus(QStringLiteral("디바이스 목록 조회 실패"));
        emit error(QStringLiteral("응답을 파싱할 수 없습니다"));
        return;
    }
    if (!list.success) {
        updateStatus(QStringLiteral("디바이스 목록 조회 실패"));
        emit error(QStringLiteral("디바이스 목록을 조회할 수 없습니다"));
        return;
    }
    deviceListModel()->setDevices(list.devices);
    updateStatus(QStringLiteral("USB 디바이스 %1개 발견").arg(list.devices.size()));
    emit deviceListUpdated();
    qDebug() << "Device list updated:" << list.devices.size() << "devices";
}

void UsbIpManager::connectDevice(const QString& busid)
{
    // A pending stop makes this return silently, with no status and no error.
    if (stopRequested) {
        return;
    }
    if (!hostClient || connectionState() != Connected) {
        emit error(QStringLiteral("Sunshine 서버에 연결되지 않았습니다"));
        return;
    }
    updateStatus(QStringLiteral("디바이스 %1 연결 중...").arg(busid));
    QByteArray reply;
    try {
        reply = hostClient
                    ->sendHostRequestForText(hostClient->httpsBaseUrl(), QStringLiteral("usbip/import"),
                                             importArguments(busid), kImportTimeoutMs, RequestLogging::Verbose)
                    .toUtf8();
    } catch (const HostRequestException& e) {
        qWarning() << "Attaching" << busid << "failed:" << e.messageWithCode();
        updateStatus(isNetworkFailure(e) ? QStringLiteral("네트워크 오류") : QStringLiteral("디바이스 연결 실패"));
        emit error(QStringLiteral("디바이스 %1 연결 실패: %2").arg(busid, e.userMessage()));
        return;
    }
    const UsbIpReplies::ImportReply result = UsbIpReplies::parseImportReply(reply);
    if (!result.isJson) {
        updateStatus(QStringLiteral("디바이스 연결 실패"));
        emit error(QStringLiteral("디바이스 %1 연결 실패: 응답 파싱 오류").arg(busid));
        return;
    }
    if (!result.success) {
        updateStatus(QStringLiteral("디바이스 연결 실패"));
        emit error(QStringLiteral("디바이스 %1 연결 실패").arg(busid));
        return;
    }
    // A negative port is not stored, so disconnectDevice later releases this device by busid
    // instead of by port.
    if (result.port >= 0) {
        localPortByBusId.insert(busid, result.port);
        qDebug() << "Stored local usbip port" << result.port << "for busid" << busid;
    }
    connectedBusIds.insert(busid);
    deviceListModel()->updateDeviceConnected(busid, true);
    // The product name comes from the current model list, and only the first entry with this busid
    // is used. A product that matches both checks sets both flags. If the busid is not listed, no
    // product is stored and the flags stay as they are.
    for (const UsbDeviceInfo& device : deviceListModel()->devices()) {
        if (device.busid != busid) {
            continue;
        }
        productByBusId.insert(busid, device.product);
        qDebug() << "Connected device product:" << device.product;
        if (isMouseProduct(device.product)) {
            s_usbIpMouseAttached = true;
            qDebug() << "USB/IP Mouse connected - local mouse input will be disabled";
        }
        if (isKeyboardProduct(device.product)) {
            s_usbIpKeyboardAttached = true;
            qDebug() << "USB/IP Keyboard connected - local keyboard input will be disabled";
        }
        break;
    }
    updateStatus(QStringLiteral("디바이스 %1 연결됨").arg(busid));
    emit deviceConnected(busid);
    qDebug() << "Device connected:" << busid;
}

void UsbIpManager::connectAllDevices()
{
    // Iterates a copy, because connectDevice updates the model while the loop runs. A stop request
    // ends the loop between devices, and bus ids that are already connected are skipped.
    const QList<UsbDeviceInfo> snapshot = deviceListModel()->devices();
    for (const UsbDeviceInfo& device : snapshot) {
        if (stopRequested) {
            return;
        }
        if (!connectedBusIds.contains(device.busid)) {
            connectDevice(device.busid);
        }
    }
}

void UsbIpManager::disconnectDevice(const QString& busid)
{
    // The release goes through releaseClient, not hostClient. With no client or no connection,
    // only the local state is cleared. A failed request is only logged, and the device is dropped
    // locally either way.
    if (releaseClient && connectionState() == Connected) {
        const auto port = localPortByBusId.constFind(busid);
        // A port stored at import is preferred. Otherwise the busid is percent-encoded; e.g. 1-1
        // stays 1-1, since '-' is unreserved.
        const QString arguments = port != localPortByBusId.constEnd() && *port >= 0
            ? QStringLiteral("port=%1").arg(*port)
            : QStringLiteral("busid=%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(busid)));
        try {
            releaseClient->sendHostRequestForText(releaseClient->httpsBaseUrl(), QStringLiteral("usbip/export"),
                                                  arguments, kExportTimeoutMs, RequestLogging::Verbose);
        } catch (const HostRequestException& e) {
            qWarning() << "Disconnecting" << busid << "failed:" << e.messageWithCode();
        }
    }
    connectedBusIds.remove(busid);
    productByBusId.remove(busid);
    localPortByBusId.remove(busid);
    deviceListModel()->updateDeviceConnected(busid, false);
    // The flags are recomputed from the devices that remain rather than cleared, since another
    // attached device may still be a mouse or keyboard.
    recomputeInputFlags();
    qDebug() << "Device disconnected (local):" << busid;
    emit deviceDisconnected(busid);
}

void UsbIpManager::disconnectAll()
{
    // Iterates a copy, because disconnectDevice removes each busid from connectedBusIds.
    const QSet<QString> snapshot = connectedBusIds;
    for (const QString& busid : snapshot) {
        disconnectDevice(busid);
    }
}

void UsbIpManager::recomputeInputFlags()
{
    bool mouse = false;
    bool keyboard = false;
    for (const QString& busid : std::as_const(connectedBusIds)) {
        // The virtual devices are attached without a product name: they count
        // by their role, so input keeps going to the virtual mouse when a
        // host device goes.
        if (virtualUsbActive && busid == kKeyboardBusId) {
            keyboard = true;
            continue;
        }
        if (virtualUsbActive && busid == kMouseBusId) {
            mouse = true;
            continue;
        }
        // A bus id with no stored product gives an empty name to the product checks. Each flag
        // becomes true once any remaining device matches, and with no bus ids both end false.
        const QString product = productByBusId.value(busid);
        mouse = mouse || isMouseProduct(product);
        keyboard = keyboard || isKeyboardProduct(product);
    }
    s_usbIpMouseAttached = mouse;
    s_usbIpKeyboardAttached = keyboard;
}
