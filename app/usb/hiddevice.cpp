/*
 * Builds the records and byte-level descriptors for the emulated keyboard and mouse, plus the
 * serialised mouse and keyboard reports. keyboard and mouse start from commonRecord's shared
 * fields and add their own identity, power, endpoint settings and report descriptor. The
 * descriptor builders read only such a record, writing multi-byte fields low byte first through
 * appendLe16. The saturating adders keep summed motion inside the ranges the report descriptors
 * declare.
 */
#include "usb/hiddevice.h"

#include <algorithm>

namespace {

const quint8 kKeyboardReportDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,                         // Generic Desktop, Keyboard, Application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, // modifiers 0xE0..0xE7, 0..1
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,                         // 8 x 1 bit, Input (Data, Variable)
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                         // reserved byte, Input (Constant)
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0x91, 0x00,       // 6 x 8 bits, 0..0x91
    0x05, 0x07, 0x19, 0x00, 0x29, 0x91, 0x81, 0x00,             // key usages 0..0x91, Input (Data, Array)
    0xC0,
};

const quint8 kMouseReportDescriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, // Mouse, Application, Pointer, Physical
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, // buttons 1..3, 0..1
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02,                         // 3 x 1 bit, Input (Data, Variable)
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,                         // 5 bits padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, // X, Y, -32768..32767
    0x75, 0x10, 0x95, 0x02, 0x81, 0x06,                         // 2 x 16 bits, Input (Data, Variable, Relative)
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, // wheel, -127..127
    0xC0, 0xC0,
};

// Low byte first: 0x0200 is appended as 00 02.
void appendLe16(QByteArray& out, quint16 value)
{
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
}

VirtualUsbDevice commonRecord(quint32 number, quint16 idProduct, quint32 pathSalt)
{
    VirtualUsbDevice device;
    // Number 3 gives busid "1-3" and devnum 3, and the same number ends the path.
    device.busid = QStringLiteral("1-%1").arg(number);
    // "\\?\USB#VID_046D&PID_C31C#5&<salt>&0&<number>": the product id upper-case,
    // the salt as 8 lower-case hexadecimal digits.
    device.path = QStringLiteral("\\\\?\\USB#VID_046D&PID_%1#5&%2&0&%3")
                      .arg(QString::number(idProduct, 16).toUpper().rightJustified(4, QLatin1Char('0')))
                      .arg(pathSalt, 8, 16, QLatin1Char('0'))
                      .arg(number);
    device.busnum = 1;
    device.devnum = number;
    device.speed = 2;
    device.idVendor = 0x046D;
    device.idProduct = idProduct;
    device.bConfigurationValue = 1;
    device.bNumConfigurations = 1;
    device.bNumInterfaces = 1;
    device.manufacturer = QStringLiteral("Logitech");
    return device;
}

}

QByteArray MouseReport::toBytes() const
{
    QByteArray out;
    out.append(char(buttons));
    // The cast keeps the two's-complement bits, so dx = -1 goes out as FF FF; the whole report is
    // 1 + 2 + 2 + 1 = 6 bytes.
    appendLe16(out, quint16(dx));
    appendLe16(out, quint16(dy));
    out.append(char(wheel));
    return out;
}

namespace HidDevice {

VirtualUsbDevice keyboard(quint32 number, quint32 pathSalt)
{
    VirtualUsbDevice device = commonRecord(number, 0xC31C, pathSalt);
    device.bcdDevice = 0x6400;
    device.isKeyboard = true;
    device.reportDescriptor = QByteArray(reinterpret_cast<const char*>(kKeyboardReportDescriptor),
                                         sizeof(kKeyboardReportDescriptor));
    device.bmAttributes = 0xA0;
    // bMaxPower counts 2 mA units and bInterval counts milliseconds, so the keyboard asks for 100
    // mA and is polled every 32 ms; the mouse below gives 200 mA and 16 ms.
    device.bMaxPower = 0x32;
    device.wMaxPacketSize = 8;
    device.bInterval = 0x20;
    device.product = QStringLiteral("USB Keyboard");
    return device;
}

VirtualUsbDevice mouse(quint32 number, quint32 pathSalt)
{
    VirtualUsbDevice device = commonRecord(number, 0xC246, pathSalt);
    device.bcdDevice = 0x4901;
    device.isMouse = true;
    device.reportDescriptor =
        QByteArray(reinterpret_cast<const char*>(kMouseReportDescriptor), sizeof(kMouseReportDescriptor));
    device.bmAttributes = 0x80;
    device.bMaxPower = 0x64;
    device.wMaxPacketSize = 7;
    device.bInterval = 0x10;
    device.product = QStringLiteral("Gaming Mouse G300s");
    return device;
}

QByteArray deviceDescriptor(const VirtualUsbDevice& device)
{
    QByteArray out;
    // The fields add up to 1+1+2+1+1+1+1+2+2+2+1+1+1+1 = 18 bytes, matching this first length
    // byte.
    out.append(char(0x12));
    out.append(char(0x01));
    appendLe16(out, 0x0200);
    out.append(char(device.bDeviceClass));
    out.append(char(device.bDeviceSubClass));
    out.append(char(device.bDeviceProtocol));
    out.append(char(8)); // bMaxPacketSize0
    appendLe16(out, device.idVendor);
    appendLe16(out, device.idProduct);
    appendLe16(out, device.bcdDevice);
    // String indices 1, 2 and 3 are the ones stringDescriptor serves; an empty text is given index
    // 0, so the host is not pointed at it.
    out.append(char(device.manufacturer.isEmpty() ? 0 : 1));
    out.append(char(device.product.isEmpty() ? 0 : 2));
    out.append(char(device.serial.isEmpty() ? 0 : 3));
    out.append(char(device.bNumConfigurations));
    return out;
}

QByteArray buildConfigurationDescriptor(const VirtualUsbDevice& device)
{
    QByteArray out;
    out.append(char(0x09));
    out.append(char(0x02));
    // The total counts one 25-byte block per interface: interface 9, HID 7 + 2 for the report
    // length, endpoint 4 + 2 + 1. With the one interface both records set, 9 + 25 = 34 bytes,
    // exactly what this function appends.
    appendLe16(out, quint16(9 + 25 * device.bNumInterfaces));
    out.append(char(device.bNumInterfaces));
    out.append(char(device.bConfigurationValue));
    out.append(char(0)); // iConfiguration
    out.append(char(device.bmAttributes));
    out.append(char(device.bMaxPower));

    // Only its eighth byte varies: 1 for the keyboard and 2 for anything else.
    const char interfaceDescriptor[] = {0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, char(device.isKeyboard ? 1 : 2),
                                        0x00};
    out.append(interfaceDescriptor, sizeof(interfaceDescriptor));

    const char hidDescriptor[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22};
    out.append(hidDescriptor, sizeof(hidDescriptor));
    // Tells the host how many report descriptor bytes to expect.
    appendLe16(out, quint16(device.reportDescriptor.size()));

    const char endpointDescriptor[] = {0x07, 0x05, char(0x81), 0x03};
    out.append(endpointDescriptor, sizeof(endpointDescriptor));
    appendLe16(out, device.wMaxPacketSize);
    out.append(char(device.bInterval));
    return out;
}

QByteArray stringDescriptor(const VirtualUsbDevice& device, quint8 index)
{
    QByteArray out;
    if (index == 0) {
        out.append("\x04\x03\x09\x04", 4);
        return out;
    }
    QString text;
    switch (index) {
    case 1: text = device.manufacturer; break;
    case 2: text = device.product; break;
    case 3: text = device.serial; break;
    default: break;
    }
    // bLength is one byte: a text past 126 code units could not be described.
    text.truncate(126);
    // bLength is 2 plus 2 per code unit: "ab" gives 06 03 61 00 62 00, and an empty text or
    // unknown index gives 02 03.
    out.append(char(2 + 2 * text.size()));
    out.append(char(0x03));
    for (QChar unit : text) {
        appendLe16(out, unit.unicode());
    }
    return out;
}

QByteArray keyboardReportBytes(const KeyboardReport& report)
{
    return QByteArray(reinterpret_cast<const char*>(report.bytes.data()), qsizetype(report.bytes.size()));
}

qint16 addSaturated16(qint16 a, qint16 b)
{
    // Summing in int before clamping avoids wrap-around: 30000 + 10000 = 40000 becomes 32767.
    return qint16(std::clamp(int(a) + int(b), -32768, 32767));
}

qint8 addSaturatedWheel(qint8 a, qint8 b)
{
    // Clamped to -127..127 to match the wheel's declared range, so -100 + -100 gives -127, never
    // -128.
    return qint8(std::clamp(int(a) + int(b), -127, 127));
}

}
