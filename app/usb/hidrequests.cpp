// The device side of a submit: control transfers (standard and HID class
// requests) and interrupt IN transfers of the emulated keyboard and mouse,
// and the completion of parked keyboard submits.

#include "usb/virtualusbipserver.h"

#include <QMutexLocker>
#include <QTcpSocket>

namespace {

// `data` cut to `limit` bytes when `limit` is not 0.
QByteArray cutTo(QByteArray data, quint32 limit)
{
    // Data is only ever shortened, never padded; e.g. an 18-byte descriptor with limit 64 stays 18
    // bytes, and with limit 8 it becomes its first 8 bytes.
    if (limit != 0 && quint32(data.size()) > limit) {
        data.truncate(qsizetype(limit));
    }
    return data;
}

QString hex(quint32 value)
{
    // Pads to at least two hex digits, so 6 prints as 0x06 while 0x2209 keeps all four digits.
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

}

// Two lookups: the socket's bus id from m_attachments, then the device record under that id.
// Returns false if either is missing, and *device is then left untouched. Every caller here holds
// m_mutex around it because it reads both maps.
bool VirtualUsbIpServer::deviceOfLocked(QTcpSocket* socket, VirtualUsbDevice* device) const
{
    auto busid = m_attachments.constFind(socket);
    if (busid == m_attachments.cend()) {
        return false;
    }
    auto record = m_devices.constFind(busid.value());
    if (record == m_devices.cend()) {
        return false;
    }
    *device = record.value();
    return true;
}

void VirtualUsbIpServer::handleControlTransfer(QTcpSocket* socket, const UsbIpSubmit& submit)
{
    const UsbSetupPacket setup = UsbIpWire::decodeSetup(submit.setup);
    qInfo().noquote() << "Control transfer"
                      << "bmRequestType:" << hex(setup.bmRequestType) << "bRequest:" << hex(setup.bRequest)
                      << "wValue:" << hex(setup.wValue) << "wIndex:" << setup.wIndex << "wLength:" << setup.wLength;

    // Packs the two setup bytes into one key, with the request type high and the request low; e.g.
    // bmRequestType 0x80 with bRequest 0x06 gives 0x8006, the standard GET_DESCRIPTOR to the
    // device, and 0x81 (to an interface) gives 0x8106.
    const quint16 request = quint16(setup.bmRequestType << 8 | setup.bRequest);
    switch (request) {
    case 0x0009: // SET_CONFIGURATION: both devices start over
    {
        // The reset runs under the mutex in its own scope, so the lock is released before the
        // reply is written to the socket.
        QMutexLocker locker(&m_mutex);
        resetKeyboardLocked();
        resetMouseLocked();
    }
        qInfo() << "SET_CONFIGURATION for device" << submit.devid;
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusOk);
        return;
    // 0x01/0x0B is the standard SET_INTERFACE to an interface. It is acknowledged without changing
    // any state.
    case 0x010B:
        qInfo() << "SET_INTERFACE";
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusOk);
        return;
    case 0x210A: // the idle rate is not kept: reports go out on change
        qInfo() << "SET_IDLE";
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusOk);
        return;
    case 0x8006:
    case 0x8106:
        handleGetDescriptor(socket, submit, setup);
        return;
    // 0xA1/0x01 is the HID class GET_REPORT, device to host, addressed to an interface.
    case 0xA101:
        handleHidClassRequest(socket, submit, setup);
        return;
    // Any other request gets a stall status, so every submit receives a reply even when it is
    // unsupported.
    default:
        qWarning().noquote() << "Unhandled control request" << hex(setup.bmRequestType) << hex(setup.bRequest);
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusStall);
        return;
    }
}

void VirtualUsbIpServer::handleGetDescriptor(QTcpSocket* socket, const UsbIpSubmit& submit,
                                             const UsbSetupPacket& setup)
{
    // The device record is copied out under the lock, so the descriptor is built without holding
    // m_mutex.
    VirtualUsbDevice device;
    bool attached = false;
    {
        QMutexLocker locker(&m_mutex);
        attached = deviceOfLocked(socket, &device);
    }
    if (!attached) {
        qWarning() << "No device attached for descriptor request";
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusNoDevice);
        return;
    }

    // wValue carries the descriptor type in its high byte and the index in its low byte; e.g.
    // 0x0302 asks for string descriptor 2.
    const quint8 type = quint8(setup.wValue >> 8);
    const quint8 index = quint8(setup.wValue & 0xFF);
    QByteArray data;
    switch (type) {
    case 0x01:
        qInfo() << "GET_DESCRIPTOR: DEVICE";
        data = HidDevice::deviceDescriptor(device);
        break;
    case 0x02:
        qInfo() << "GET_DESCRIPTOR: CONFIG";
        data = HidDevice::buildConfigurationDescriptor(device);
        break;
    case 0x03:
        qInfo() << "GET_DESCRIPTOR: STRING" << index;
        data = HidDevice::stringDescriptor(device, index);
        break;
    // 0x22 is the HID report descriptor. It is answered from the attached device's stored
    // descriptor, whatever interface wIndex names.
    case 0x22:
        qInfo() << "GET_DESCRIPTOR: REPORT wIndex(interface)=" << setup.wIndex;
        data = device.reportDescriptor;
        break;
    default:
        qWarning() << "Unsupported descriptor type:" << type;
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusStall);
        return;
    }
    // The reply is capped by both the host's buffer and the requested wLength; e.g. a 34-byte
    // descriptor with a 64-byte buffer and wLength 9 returns 9 bytes.
    data = cutTo(cutTo(data, submit.transfer_buffer_length), setup.wLength);
    sendRetSubmit(socket, submit, data, UsbIpWire::kStatusOk);
}

void VirtualUsbIpServer::handleHidClassRequest(QTcpSocket* socket, const UsbIpSubmit& submit,
                                               const UsbSetupPacket& setup)
{
    // The high byte of wValue is the report type. Only 1, an Input report, is served; any other
    // type stalls.
    const quint8 reportType = quint8(setup.wValue >> 8);
    if (reportType != 1) {
        qWarning() << "Unsupported HID report type:" << reportType;
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusStall);
        return;
    }
    QByteArray data;
    {
        QMutexLocker locker(&m_mutex);
        VirtualUsbDevice device;
        if (!deviceOfLocked(socket, &device)) {
            // The lock is dropped before replying, so the error reply is sent without m_mutex
            // held.
            locker.unlock();
            qWarning() << "No device attached for HID report";
            sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusNoDevice);
            return;
        }
        // The state as it is now; the motion stays for the next poll.
        data = device.isKeyboard ? HidDevice::keyboardReportBytes(m_keyboardReport) : m_mouseState.toBytes();
    }
    // Both caps only shorten the data, so their order does not change the result.
    data = cutTo(cutTo(data, setup.wLength), submit.transfer_buffer_length);
    sendRetSubmit(socket, submit, data, UsbIpWire::kStatusOk);
}

void VirtualUsbIpServer::handleInterruptTransfer(QTcpSocket* socket, const UsbIpSubmit& submit)
{
    QByteArray data;
    {
        QMutexLocker locker(&m_mutex);
        VirtualUsbDevice device;
        if (!deviceOfLocked(socket, &device)) {
            // The lock is released first, so the error reply is sent without m_mutex held.
            locker.unlock();
            qWarning() << "No device attached for interrupt transfer";
            sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusNoDevice);
            return;
        }
        if (device.isMouse) {
            // Every poll is answered at once, queued reports first.
            MouseReport report;
            // A queued report is sent first. Otherwise the current state goes out, and its dx, dy
            // and wheel are zeroed so the same motion is not reported twice; the rest of
            // m_mouseState is kept.
            if (!m_mouseQueue.isEmpty()) {
                report = m_mouseQueue.takeFirst();
            } else {
                report = m_mouseState;
                m_mouseState.dx = 0;
                m_mouseState.dy = 0;
                m_mouseState.wheel = 0;
            }
            data = report.toBytes();
        } else if (m_keyboardQueue.isEmpty()) {
            // A host controller keeps only a few transfers of an endpoint in
            // flight. Past that many, the oldest parked submit of this
            // connection is completed at once with the keyboard's present
            // state, a repeat the host takes as no change, so a peer cannot
            // park submits without limit.
            qsizetype oldest = -1;
            // parked counts this connection's submits that are already parked, and oldest holds
            // the index of the first one; e.g. with entries for sockets A, B, A and socket A,
            // parked is 2 and oldest is 0.
            qsizetype parked = 0;
            for (qsizetype i = 0; i < m_pending.size(); i++) {
                if (m_pending[i].socket != socket) {
                    continue;
                }
                if (parked++ == 0) {
                    oldest = i;
                }
            }
            m_pending.append(PendingUrb {socket, submit});
            // A return without a reply leaves the submit for deliverPendingReports. The check uses
            // the count from before the append, so once it reaches kMaxParkedSubmits the oldest
            // submit is completed and this connection keeps at most kMaxParkedSubmits parked; e.g.
            // with a limit of 4, the fifth submit completes the first.
            if (parked < kMaxParkedSubmits) {
                return;
            }
            // oldest still points at the same entry, because the new submit was appended at the
            // end.
            const UsbIpSubmit completed = m_pending.takeAt(oldest).submit;
            // The data is capped by the completed submit's own buffer length, not by the new
            // submit's.
            data = cutTo(HidDevice::keyboardReportBytes(m_keyboardReport), completed.transfer_buffer_length);
            locker.unlock();
            sendRetSubmit(socket, completed, data, UsbIpWire::kStatusOk);
            return;
        } else {
            // A queued keyboard report goes straight out on this submit, in queue order.
            data = HidDevice::keyboardReportBytes(m_keyboardQueue.takeFirst());
        }
    }
    sendRetSubmit(socket, submit, cutTo(data, submit.transfer_buffer_length), UsbIpWire::kStatusOk);
}

// Counts the parked submits of all connections, not just one, and reads them under m_mutex.
qsizetype VirtualUsbIpServer::parkedSubmitCount()
{
    QMutexLocker locker(&m_mutex);
    return m_pending.size();
}

void VirtualUsbIpServer::deliverPendingReports()
{
    m_deliveryScheduled.store(false);
    QMutexLocker locker(&m_mutex);
    // Pairs queued keyboard reports with parked submits, oldest first, until either list runs out;
    // e.g. 3 reports and 2 submits leave 1 report queued. A submit whose connection is gone is
    // dropped and does not use up a report.
    while (!m_keyboardQueue.isEmpty() && !m_pending.isEmpty()) {
        const PendingUrb urb = m_pending.takeFirst();
        if (!m_attachments.contains(urb.socket)) {
            continue; // its connection is gone; the report waits for another submit
        }
        const QByteArray data =
            cutTo(HidDevice::keyboardReportBytes(m_keyboardQueue.takeFirst()), urb.submit.transfer_buffer_length);
        // The lock is released around the socket write and taken again before the loop condition
        // reads both lists.
        locker.unlock();
        sendRetSubmit(urb.socket, urb.submit, data, UsbIpWire::kStatusOk);
        locker.relock();
    }
}
