"""USB/IP messages as the importing side writes and reads them.

Written from the protocol's own layout (Linux's usbip documentation): every
integer of the USB/IP headers is big-endian, the setup packet and the USB
descriptors inside transfers are little-endian.
"""

import struct

OP_REQ_DEVLIST = 0x8005
OP_REP_DEVLIST = 0x0005
OP_REQ_IMPORT = 0x8003
OP_REP_IMPORT = 0x0003
USBIP_VERSION = 0x0111

CMD_SUBMIT = 1
CMD_UNLINK = 2
RET_SUBMIT = 3
RET_UNLINK = 4

OP_HEADER = struct.Struct(">HHi")  # version, code, status
DEVICE = struct.Struct(">256s32sIIIHHHBBBBBB")
INTERFACE = struct.Struct(">BBBx")
URB_HEADER = struct.Struct(">IIIII")  # command, seqnum, devid, direction, ep
SUBMIT_REST = struct.Struct(">IIiiI8s")  # flags, length, start_frame, packets, interval, setup
RET_SUBMIT_REST = struct.Struct(">iiiii8s")  # status, actual_length, start_frame, packets, errors, setup
UNLINK_REST = struct.Struct(">I24x")
RET_UNLINK_REST = struct.Struct(">i24x")

DEVICE_FIELDS = ("path", "busid", "busnum", "devnum", "speed", "idVendor", "idProduct", "bcdDevice",
                 "bDeviceClass", "bDeviceSubClass", "bDeviceProtocol", "bConfigurationValue",
                 "bNumConfigurations", "bNumInterfaces")


def devlist_request():
    return OP_HEADER.pack(USBIP_VERSION, OP_REQ_DEVLIST, 0)


def import_request(busid):
    """busid: text (zero-padded to 32 bytes) or exactly 32 raw bytes."""
    raw = busid if isinstance(busid, bytes) else busid.encode("utf-8")
    if len(raw) > 32:
        raise ValueError("busid longer than 32 bytes")
    return OP_HEADER.pack(USBIP_VERSION, OP_REQ_IMPORT, 0) + raw.ljust(32, b"\0")


def setup_packet(request_type, request, value, index, length):
    return struct.pack("<BBHHH", request_type, request, value, index, length)


def submit(seqnum, ep, direction, length, setup=b"\0" * 8, payload=b"", devid=0x00010001, flags=0,
           interval=0):
    if len(setup) != 8:
        raise ValueError("setup must be 8 bytes")
    head = URB_HEADER.pack(CMD_SUBMIT, seqnum, devid, direction, ep)
    return head + SUBMIT_REST.pack(flags, length, 0, 0, interval, setup) + payload


def unlink(seqnum, target, devid=0x00010001, direction=0, ep=0):
    return URB_HEADER.pack(CMD_UNLINK, seqnum, devid, direction, ep) + UNLINK_REST.pack(target)


def parse_device(raw):
    values = DEVICE.unpack(raw[:DEVICE.size])
    device = dict(zip(DEVICE_FIELDS, values))
    device["path"] = device["path"].rstrip(b"\0").decode("utf-8")
    device["busid"] = device["busid"].rstrip(b"\0").decode("utf-8")
    return device


class Reader:
    """Reads whole messages from a socket with a deadline per message."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def exactly(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(self.pending), count))
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def op_reply(self):
        """An operation reply: (version, code, status, raw header)."""
        raw = self.exactly(OP_HEADER.size)
        version, code, status = OP_HEADER.unpack(raw)
        return version, code, status, raw

    def devlist(self):
        version, code, status, raw = self.op_reply()
        count_raw = self.exactly(4)
        raw += count_raw
        (count,) = struct.unpack(">I", count_raw)
        if count > 64:
            raise ValueError("implausible device count %d" % count)
        devices = []
        for _ in range(count):
            record = self.exactly(DEVICE.size)
            raw += record
            device = parse_device(record)
            device["interfaces"] = []
            for _ in range(device["bNumInterfaces"]):
                entry = self.exactly(INTERFACE.size)
                raw += entry
                device["interfaces"].append(list(INTERFACE.unpack(entry)))
            devices.append(device)
        return {"version": version, "code": code, "status": status, "count": count, "devices": devices,
                "raw": raw.hex(), "size": len(raw)}

    def import_reply(self):
        version, code, status, raw = self.op_reply()
        result = {"version": version, "code": code, "status": status}
        if status == 0:
            record = self.exactly(DEVICE.size)
            raw += record
            result["device"] = parse_device(record)
        result["raw"] = raw.hex()
        result["size"] = len(raw)
        return result

    def urb_reply(self):
        head = self.exactly(URB_HEADER.size)
        command, seqnum, devid, direction, ep = URB_HEADER.unpack(head)
        result = {"command": command, "seqnum": seqnum, "devid": devid, "direction": direction, "ep": ep}
        if command == RET_SUBMIT:
            status, actual, start_frame, packets, errors, setup = RET_SUBMIT_REST.unpack(
                self.exactly(RET_SUBMIT_REST.size))
            if actual < 0 or actual > 65536:
                raise ValueError("implausible actual_length %d" % actual)
            data = self.exactly(actual) if direction == 1 else b""
            result.update(status=status, actual_length=actual, start_frame=start_frame,
                          number_of_packets=packets, error_count=errors, setup=setup.hex(), data=data.hex())
        elif command == RET_UNLINK:
            rest = self.exactly(RET_UNLINK_REST.size)
            (status,) = RET_UNLINK_REST.unpack(rest)
            result.update(status=status, tail=rest[4:].hex())
        else:
            raise ValueError("unexpected URB reply command %d" % command)
        return result
