/*
 * Encodes and decodes USB/IP messages for the server side. parseNext looks at the front of a
 * connection's buffer in the phase the caller tracks and returns a Command that says how many
 * bytes it took, or NeedMore with nothing taken when the header or payload is still incomplete;
 * the caller removes `consumed` bytes and calls again. The writers build each reply by appending
 * big-endian fields through the helpers in the anonymous namespace, and deviceRecord is shared by
 * the devlist and import replies. The setup packet is the one field read little-endian, in
 * decodeSetup.
 */
#include "usb/usbipwire.h"

#include "usb/hiddevice.h"

#include <QtEndian>

namespace {

// The caller must already know that offset + 2 bytes exist; parseNext checks the buffer size
// before every read.
quint16 be16(QByteArrayView bytes, qsizetype offset)
{
    return qFromBigEndian<quint16>(bytes.data() + offset);
}

quint32 be32(QByteArrayView bytes, qsizetype offset)
{
    return qFromBigEndian<quint32>(bytes.data() + offset);
}

void putBe16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToBigEndian(value, bytes);
    out.append(bytes, 2);
}

void putBe32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// `text` as UTF-8 in a field of `size` bytes, cut or padded with zero bytes.
void putPadded(QByteArray& out, const QString& text, qsizetype size)
{
    // Example: "1-1" in a 32-byte field gives 3 bytes followed by 29 zero bytes; text longer than
    // the field is cut at `size` bytes.
    QByteArray bytes = text.toUtf8().left(size);
    out.append(bytes);
    out.append(QByteArray(size - bytes.size(), '\0'));
}

// Always 8 bytes, which is kOpHeaderSize: version, operation code and a 32-bit status.
void putOpHeader(QByteArray& out, quint16 code, qint32 status)
{
    putBe16(out, UsbIpWire::kVersion);
    putBe16(out, code);
    putBe32(out, quint32(status));
}

}

namespace UsbIpWire {

Command parseNext(QByteArrayView buffer, bool urbPhase)
{
    Command command;
    if (!urbPhase) {
        // Both operation requests start with the 8-byte header; with fewer bytes the command stays
        // NeedMore with 0 consumed.
        if (buffer.size() < kOpHeaderSize) {
            return command;
        }
        command.version = be16(buffer, 0);
        command.code = be16(buffer, 2);
        // A devlist request is the header alone, so exactly 8 bytes are taken.
        if (command.code == kOpReqDevlist) {
            command.kind = CommandKind::DevlistRequest;
            command.consumed = kOpHeaderSize;
        } else if (command.code == kOpReqImport) {
            // An import request is the header plus the 32-byte busid, 40 bytes in all; until then
            // it stays NeedMore.
            if (buffer.size() < kImportRequestSize) {
                return command;
            }
            command.kind = CommandKind::ImportRequest;
            command.busid = buffer.sliced(kOpHeaderSize, kBusidSize).toByteArray();
            command.consumed = kImportRequestSize;
        } else {
            // An unknown operation takes no bytes, leaving the caller to decide what happens to
            // them.
            command.kind = CommandKind::UnknownOp;
        }
        return command;
    }

    // Every URB command starts with a 48-byte header; the submit fields fill bytes 0 to 39 and the
    // setup bytes 40 to 47.
    if (buffer.size() < kUrbHeaderSize) {
        return command;
    }
    command.code = be32(buffer, 0);
    if (command.code == kCmdSubmit) {
        UsbIpSubmit& submit = command.submit;
        submit.seqnum = be32(buffer, 4);
        submit.devid = be32(buffer, 8);
        submit.direction = be32(buffer, 12);
        submit.ep = be32(buffer, 16);
        submit.transfer_flags = be32(buffer, 20);
        submit.transfer_buffer_length = be32(buffer, 24);
        submit.start_frame = be32(buffer, 28);
        submit.number_of_packets = be32(buffer, 32);
        submit.interval = be32(buffer, 36);
        // Only an OUT submit (direction 0) carries payload after the header; an IN submit reads as
        // 0 whatever its transfer_buffer_length. The 64-bit type keeps 48 + length from
        // overflowing.
        const quint64 payloadLength = submit.direction == 0 ? quint64(submit.transfer_buffer_length) : 0;
        // Checked before waiting for the payload: the caller holds at most kMaxBufferedBytes, so a
        // larger submit could never become complete and would stall the connection.
        if (payloadLength > kMaxOutPayload) {
            command.kind = CommandKind::Oversized;
            command.announcedLength = payloadLength;
            return command;
        }
        // Example: an OUT submit announcing 8 bytes needs 56 in the buffer; with 50 it stays
        // NeedMore and nothing is taken.
        const quint64 total = quint64(kUrbHeaderSize) + payloadLength;
        if (quint64(buffer.size()) < total) {
            return command;
        }
        submit.setup = buffer.sliced(40, 8).toByteArray();
        submit.payload = buffer.sliced(kUrbHeaderSize, qsizetype(payloadLength)).toByteArray();
        command.kind = CommandKind::Submit;
        command.consumed = qsizetype(total);
    } else if (command.code == kCmdUnlink) {
        UsbIpUnlink& unlink = command.unlink;
        unlink.seqnum = be32(buffer, 4);
        unlink.devid = be32(buffer, 8);
        unlink.direction = be32(buffer, 12);
        unlink.ep = be32(buffer, 16);
        unlink.unlink_seqnum = be32(buffer, 20);
        command.kind = CommandKind::Unlink;
        command.consumed = kUrbHeaderSize;
    } else {
        command.kind = CommandKind::UnknownUrb;
    }
    return command;
}

QString decodeBusid(QByteArrayView raw)
{
    // first() clamps to 32 bytes, so shorter input is read whole. Trimming comes before the NUL
    // cut: "1-1" followed by NUL padding stays intact through trimmed(), as NUL is not white
    // space, and is then cut to "1-1".
    QString text = QString::fromUtf8(raw.first(qMin(raw.size(), kBusidSize))).trimmed();
    qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

UsbSetupPacket decodeSetup(const QByteArray& setup)
{
    UsbSetupPacket packet;
    // Fewer than 8 bytes give a packet of all zero fields.
    if (setup.size() < 8) {
        return packet;
    }
    packet.bmRequestType = quint8(setup[0]);
    packet.bRequest = quint8(setup[1]);
    packet.wValue = qFromLittleEndian<quint16>(setup.constData() + 2);
    packet.wIndex = qFromLittleEndian<quint16>(setup.constData() + 4);
    packet.wLength = qFromLittleEndian<quint16>(setup.constData() + 6);
    return packet;
}

// 256 + 32 + 3 × 4 + 3 × 2 + 6 × 1 = 312 bytes, which is kDeviceRecordSize and what reserve sets
// aside.
QByteArray deviceRecord(const VirtualUsbDevice& device)
{
    QByteArray out;
    out.reserve(kDeviceRecordSize);
    putPadded(out, device.path, kPathSize);
    putPadded(out, device.busid, kBusidSize);
    putBe32(out, device.busnum);
    putBe32(out, device.devnum);
    putBe32(out, device.speed);
    putBe16(out, device.idVendor);
    putBe16(out, device.idProduct);
    putBe16(out, device.bcdDevice);
    out.append(char(device.bDeviceClass));
    out.append(char(device.bDeviceSubClass));
    out.append(char(device.bDeviceProtocol));
    out.append(char(device.bConfigurationValue));
    out.append(char(device.bNumConfigurations));
    out.append(char(device.bNumInterfaces));
    return out;
}

QByteArray devlistReply(const QList<VirtualUsbDevice>& devices)
{
    QByteArray out;
    putOpHeader(out, kOpRepDevlist, kStatusOk);
    // After the 8-byte header and this 4-byte count, each device adds 312 bytes plus 4 per
    // interface: one device with one interface gives 328 bytes.
    putBe32(out, quint32(devices.size()));
    for (const VirtualUsbDevice& device : devices) {
        out.append(deviceRecord(device));
        for (int i = 0; i < device.bNumInterfaces; i++) {
            // Interface class, subclass, protocol and a padding byte: class 3 is HID, subclass 1
            // the boot interface, and protocol 1 a keyboard or 2 a mouse.
            const char entry[] = {0x03, 0x01, char(device.isKeyboard ? 1 : 2), 0x00};
            out.append(entry, kInterfaceEntrySize);
        }
    }
    return out;
}

QByteArray importReply(const VirtualUsbDevice* device)
{
    QByteArray out;
    // A null device gives status 1 and the 8-byte header only.
    putOpHeader(out, kOpRepImport, device != nullptr ? 0 : 1);
    if (device != nullptr) {
        out.append(deviceRecord(*device));
    }
    return out;
}

QByteArray retSubmit(const UsbIpSubmit& submit, QByteArrayView data, qint32 status)
{
    // Only an IN transfer with data sends it; an OUT reply carries no data and an actual length of
    // 0.
    const bool withData = submit.direction == 1 && !data.isEmpty();
    QByteArray out;
    out.reserve(kUrbHeaderSize + (withData ? data.size() : 0));
    putBe32(out, kRetSubmit);
    putBe32(out, submit.seqnum);
    putBe32(out, submit.devid);
    putBe32(out, submit.direction);
    putBe32(out, submit.ep);
    putBe32(out, quint32(status));
    // The actual length, which is the number of data bytes that follow the header.
    putBe32(out, withData ? quint32(data.size()) : 0);
    putBe32(out, 0); // start_frame
    putBe32(out, 0); // number_of_packets
    putBe32(out, 0); // error_count
    // The setup bytes are echoed back, and a shorter setup is filled with zero bytes to 8: 3
    // received bytes are followed by 5 zeros.
    QByteArray setup = submit.setup.left(8);
    setup.append(QByteArray(8 - setup.size(), '\0'));
    out.append(setup);
    if (withData) {
        out.append(data);
    }
    return out;
}

QByteArray retUnlink(const UsbIpUnlink& unlink)
{
    QByteArray out;
    out.reserve(kUrbHeaderSize);
    putBe32(out, kRetUnlink);
    putBe32(out, unlink.seqnum);
    putBe32(out, unlink.devid);
    putBe32(out, unlink.direction);
    putBe32(out, unlink.ep);
    putBe32(out, quint32(kStatusUnlinked));
    // Four zero bytes would already end the status word's row; these 24 fill the header from byte
    // 24 to the full 48.
    out.append(QByteArray(24, '\0'));
    return out;
}

}
