#pragma once

// The emulated full-speed HID devices: their records, descriptors and input
// reports. USB descriptors and HID reports are little-endian.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

// One emulated device as the USB/IP server exports it.
struct VirtualUsbDevice {
    QString busid; // "1-<device number>"
    QString path;
    quint32 busnum = 0;
    quint32 devnum = 0;
    quint32 speed = 0; // USB/IP speed code, 2 = full speed
    quint16 idVendor = 0;
    quint16 idProduct = 0;
    quint16 bcdDevice = 0;
    quint8 bDeviceClass = 0;
    quint8 bDeviceSubClass = 0;
    quint8 bDeviceProtocol = 0;
    quint8 bConfigurationValue = 0;
    quint8 bNumConfigurations = 0;
    quint8 bNumInterfaces = 0;
    bool isKeyboard = false;
    bool isMouse = false;
    QByteArray reportDescriptor;
    quint8 bmAttributes = 0;
    quint8 bMaxPower = 0; // units of 2 mA
    quint8 bInterval = 0; // milliseconds
    quint16 wMaxPacketSize = 0;
    QString manufacturer;
    QString product;
    QString serial;
};

// The 8-byte boot keyboard report: modifier bits, a reserved byte and six key
// slots filled from the first without gaps.
struct KeyboardReport {
    std::array<quint8, 8> bytes {};

    quint8 modifiers() const { return bytes[0]; }
    bool operator==(const KeyboardReport&) const = default;
};

// The boot mouse state; on the wire 6 bytes: buttons, dx, dy (little-endian)
// and the wheel.
struct MouseReport {
    quint8 buttons = 0; // bit 0 left, bit 1 right, bit 2 middle
    qint16 dx = 0;
    qint16 dy = 0;
    qint8 wheel = 0;

    bool hasMotion() const { return dx != 0 || dy != 0 || wheel != 0; }
    QByteArray toBytes() const;
    bool operator==(const MouseReport&) const = default;
};

namespace HidDevice {

constexpr int kKeySlots = 6;
constexpr int kQueueLimit = 128;

// The device records. `number` is the device number (busid "1-<number>",
// devnum), `pathSalt` the random number written into the path.
VirtualUsbDevice keyboard(quint32 number, quint32 pathSalt);
VirtualUsbDevice mouse(quint32 number, quint32 pathSalt);

// The 18-byte device descriptor.
QByteArray deviceDescriptor(const VirtualUsbDevice& device);
// The configuration descriptor set: configuration, interface, HID, endpoint.
QByteArray buildConfigurationDescriptor(const VirtualUsbDevice& device);
// String descriptor `index`: 0 the language table, 1 to 3 the texts, any
// other index (or an empty text) the empty string 02 03.
QByteArray stringDescriptor(const VirtualUsbDevice& device, quint8 index);

QByteArray keyboardReportBytes(const KeyboardReport& report);

// Sums that stay in the range the report descriptor allows.
qint16 addSaturated16(qint16 a, qint16 b);
qint8 addSaturatedWheel(qint8 a, qint8 b);

}
