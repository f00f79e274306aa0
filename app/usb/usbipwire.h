#pragma once

// The server side of the USB/IP wire protocol (version 1.1.1): pure functions
// from received bytes to commands and from replies to bytes. Every integer on
// the wire is big-endian; the setup packet keeps USB's little-endian layout.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

struct VirtualUsbDevice;

// One received USBIP_CMD_SUBMIT, integers in host order.
struct UsbIpSubmit {
    quint32 seqnum = 0;
    quint32 devid = 0;
    quint32 direction = 0; // 0 OUT, 1 IN
    quint32 ep = 0;
    quint32 transfer_flags = 0;
    quint32 transfer_buffer_length = 0;
    quint32 start_frame = 0;
    quint32 number_of_packets = 0;
    quint32 interval = 0;
    QByteArray setup;   // the 8 setup bytes exactly as received
    QByteArray payload; // OUT payload, empty for IN
};

// One received USBIP_CMD_UNLINK, integers in host order.
struct UsbIpUnlink {
    quint32 seqnum = 0;
    quint32 devid = 0;
    quint32 direction = 0;
    quint32 ep = 0;
    quint32 unlink_seqnum = 0;
};

// The fields of a control transfer's setup packet.
struct UsbSetupPacket {
    quint8 bmRequestType = 0;
    quint8 bRequest = 0;
    quint16 wValue = 0;
    quint16 wIndex = 0;
    quint16 wLength = 0;
};

namespace UsbIpWire {

constexpr quint16 kVersion = 0x0111;
constexpr quint16 kOpReqDevlist = 0x8005;
constexpr quint16 kOpReqImport = 0x8003;
constexpr quint16 kOpRepDevlist = 0x0005;
constexpr quint16 kOpRepImport = 0x0003;

constexpr quint32 kCmdSubmit = 1;
constexpr quint32 kCmdUnlink = 2;
constexpr quint32 kRetSubmit = 3;
constexpr quint32 kRetUnlink = 4;

constexpr qsizetype kOpHeaderSize = 8;
constexpr qsizetype kBusidSize = 32;
constexpr qsizetype kImportRequestSize = kOpHeaderSize + kBusidSize;
constexpr qsizetype kUrbHeaderSize = 48;
constexpr qsizetype kPathSize = 256;
constexpr qsizetype kDeviceRecordSize = 312;
constexpr qsizetype kInterfaceEntrySize = 4;

constexpr qint32 kStatusOk = 0;
constexpr qint32 kStatusNoDevice = -19;
constexpr qint32 kStatusStall = -32;
constexpr qint32 kStatusUnlinked = -108;

// The largest OUT payload a submit may announce. The emulated devices only
// see small control transfers (a HID request carries a few bytes); a larger
// announcement is a broken or hostile peer and ends its connection.
constexpr quint32 kMaxOutPayload = 4096;
// What a connection may hold unconsumed: one whole submit with the largest
// payload. Reads are taken in slices of this size.
constexpr qsizetype kMaxBufferedBytes = kUrbHeaderSize + kMaxOutPayload;

enum class CommandKind {
    NeedMore,       // the front of the buffer is not a whole command yet
    DevlistRequest, // OP_REQ_DEVLIST
    ImportRequest,  // OP_REQ_IMPORT, busid holds the 32 raw bytes
    UnknownOp,      // an operation code the server does not serve
    Submit,         // USBIP_CMD_SUBMIT, with its OUT payload
    Unlink,         // USBIP_CMD_UNLINK
    UnknownUrb,     // a URB command the server does not serve
    Oversized,      // a submit announcing more OUT payload than kMaxOutPayload
};

// The command at the front of a connection's receive buffer.
struct Command {
    CommandKind kind = CommandKind::NeedMore;
    qsizetype consumed = 0; // bytes to remove from the buffer (0 for NeedMore, UnknownOp, UnknownUrb, Oversized)
    quint16 version = 0;    // operation phase: the header's version
    quint32 code = 0;       // operation code, or URB command
    QByteArray busid;       // ImportRequest: the 32 raw busid bytes
    UsbIpSubmit submit;
    UsbIpUnlink unlink;
    quint64 announcedLength = 0; // Oversized: the payload length the peer announced
};

// Reads the next command from the front of `buffer` of a connection in the
// operation phase (`urbPhase` false) or the URB phase. Never reads past the
// buffer; lengths from the peer are checked before use.
Command parseNext(QByteArrayView buffer, bool urbPhase);

// The busid text of an import request: the 32 bytes as UTF-8, white space
// trimmed from both ends, then cut at the first NUL.
QString decodeBusid(QByteArrayView raw);

UsbSetupPacket decodeSetup(const QByteArray& setup);

// The 312-byte device record of OP_REP_DEVLIST and OP_REP_IMPORT.
QByteArray deviceRecord(const VirtualUsbDevice& device);
// OP_REP_DEVLIST for `devices` in the given order, each with its interface entries.
QByteArray devlistReply(const QList<VirtualUsbDevice>& devices);
// OP_REP_IMPORT: status 0 with the record, or (device null) status 1 alone.
QByteArray importReply(const VirtualUsbDevice* device);
// USBIP_RET_SUBMIT for `submit`; data follows only for an IN transfer.
QByteArray retSubmit(const UsbIpSubmit& submit, QByteArrayView data, qint32 status);
// USBIP_RET_UNLINK, always with status -108.
QByteArray retUnlink(const UsbIpUnlink& unlink);

}
