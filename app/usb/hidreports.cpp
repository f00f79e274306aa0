// The report interface that the stream input handler calls (from any thread)
// and the report state behind it: the current keyboard report and mouse
// state and the two bounded queues.

#include "usb/virtualusbipserver.h"

#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>

bool VirtualUsbIpServer::hasAttachedDevice()
{
    QMutexLocker locker(&m_mutex);
    for (const QString& busid : std::as_const(m_attachments)) {
        auto device = m_devices.constFind(busid);
        if (device != m_devices.cend() && device->isMouse) {
            return true;
        }
    }
    return false;
}

void VirtualUsbIpServer::sendKeyboardReport(quint8 modifiers, const char* keys, int count)
{
    QMutexLocker locker(&m_mutex);
    KeyboardReport report;
    report.bytes[0] = modifiers;
    const int taken = keys == nullptr ? 0 : std::clamp(count, 0, HidDevice::kKeySlots);
    for (int i = 0; i < taken; i++) {
        report.bytes[size_t(2 + i)] = quint8(keys[i]);
    }
    m_keyboardReport = report;
    queueKeyboardReportLocked();
}

void VirtualUsbIpServer::setKeyPressed(quint8 usage)
{
    if (usage == 0) {
        return;
    }
    QMutexLocker locker(&m_mutex);
    auto keySlots = m_keyboardReport.bytes.begin() + 2;
    auto end = m_keyboardReport.bytes.end();
    if (std::find(keySlots, end, usage) == end) {
        auto empty = std::find(keySlots, end, quint8(0));
        if (empty != end) {
            *empty = usage;
        }
    }
    queueKeyboardReportLocked();
}

void VirtualUsbIpServer::setKeyReleased(quint8 usage)
{
    if (usage == 0) {
        return;
    }
    QMutexLocker locker(&m_mutex);
    auto keySlots = m_keyboardReport.bytes.begin() + 2;
    auto end = m_keyboardReport.bytes.end();
    auto held = std::find(keySlots, end, usage);
    if (held != end) {
        std::copy(held + 1, end, held);
        m_keyboardReport.bytes.back() = 0;
    }
    queueKeyboardReportLocked();
}

void VirtualUsbIpServer::setModifiers(quint8 modifiers)
{
    QMutexLocker locker(&m_mutex);
    m_keyboardReport.bytes[0] = modifiers;
    queueKeyboardReportLocked();
}

void VirtualUsbIpServer::sendMouseMotion(qint16 dx, qint16 dy, qint8 wheel)
{
    QMutexLocker locker(&m_mutex);
    m_mouseState.dx = HidDevice::addSaturated16(m_mouseState.dx, dx);
    m_mouseState.dy = HidDevice::addSaturated16(m_mouseState.dy, dy);
    m_mouseState.wheel = HidDevice::addSaturatedWheel(m_mouseState.wheel, wheel);
}

void VirtualUsbIpServer::setMouseButtons(quint8 mask, bool pressed)
{
    QMutexLocker locker(&m_mutex);
    setMouseButtonsLocked(pressed ? quint8(m_mouseState.buttons | mask) : quint8(m_mouseState.buttons & ~mask));
}

void VirtualUsbIpServer::releaseMouseButtons()
{
    QMutexLocker locker(&m_mutex);
    if (m_mouseState.buttons != 0) {
        setMouseButtonsLocked(0);
    }
}

void VirtualUsbIpServer::setMouseButtonsLocked(quint8 buttons)
{
    if (buttons == m_mouseState.buttons) {
        return;
    }
    // Motion made under the old buttons goes out before the change, so a
    // press or release never travels with motion made before it.
    if (m_mouseState.hasMotion()) {
        queueMouseReportLocked(m_mouseState);
    }
    m_mouseState = MouseReport {buttons, 0, 0, 0};
    queueMouseReportLocked(m_mouseState);
}

void VirtualUsbIpServer::queueKeyboardReportLocked()
{
    if (m_keyboardReport == m_lastQueuedKeyboardReport) {
        return;
    }
    m_lastQueuedKeyboardReport = m_keyboardReport;
    // With the queue full the latest state replaces the newest waiting one.
    if (m_keyboardQueue.size() >= HidDevice::kQueueLimit) {
        m_keyboardQueue.last() = m_keyboardReport;
    } else {
        m_keyboardQueue.append(m_keyboardReport);
    }
    scheduleDelivery();
}

void VirtualUsbIpServer::queueMouseReportLocked(const MouseReport& report)
{
    if (m_mouseQueue.size() < HidDevice::kQueueLimit) {
        m_mouseQueue.append(report);
        return;
    }
    MouseReport& newest = m_mouseQueue.last();
    newest.buttons = report.buttons;
    newest.dx = HidDevice::addSaturated16(newest.dx, report.dx);
    newest.dy = HidDevice::addSaturated16(newest.dy, report.dy);
    newest.wheel = HidDevice::addSaturatedWheel(newest.wheel, report.wheel);
}

void VirtualUsbIpServer::resetKeyboardLocked()
{
    m_keyboardReport = {};
    m_lastQueuedKeyboardReport = {};
    m_keyboardQueue.clear();
}

void VirtualUsbIpServer::resetMouseLocked()
{
    m_mouseState = {};
    m_mouseQueue.clear();
}

void VirtualUsbIpServer::scheduleDelivery()
{
    // At most one queued call is outstanding; deliverPendingReports clears
    // the flag before it looks at the queue, so nothing queued is missed.
    if (!m_deliveryScheduled.exchange(true)) {
        QMetaObject::invokeMethod(this, &VirtualUsbIpServer::deliverPendingReports, Qt::QueuedConnection);
    }
}
