"""A USB/IP client (the importing side) driven one command at a time.

    /usr/bin/python3 -m usbip_client --port PORT [--host 127.0.0.1]

Reads one JSON object per line on standard input and answers each with one
JSON line on standard output ({"ok": false, "error": ...} on failure). Every
command names its connection with "conn" (any text); waits are bounded by
"timeout_ms" (default 5000). Commands:

  connect                       open the connection
  devlist                       OP_REQ_DEVLIST and its decoded reply
  import {busid | busid_hex}    OP_REQ_IMPORT and its decoded reply
  submit {seqnum, ep, direction, length, setup_hex?, payload_hex?, devid?}
                                send one CMD_SUBMIT, do not wait
  control {seqnum, request_type, request, value, index, length, tbl?, direction?}
                                a control transfer: send it and read its RET_SUBMIT
  unlink {seqnum, target}       send one CMD_UNLINK, do not wait
  recv                          read one RET_SUBMIT or RET_UNLINK
  recv_op {kind}                read one OP_REP_DEVLIST or OP_REP_IMPORT (kind "devlist" or "import")
  silent {ms}                   true when nothing arrives within ms
  encode {what, ...}            the bytes of devlist/import/submit/unlink, in hex, unsent
  send {hex, chunks?, gap_ms?}  write raw bytes, optionally split into chunks with pauses
  flood {first_seqnum, count, replies, ep?}
                                send `count` interrupt IN submits in a row while
                                reading replies, until `replies` were read; the
                                answer counts them by status and says whether
                                their seqnums rose, with the last one read
  closed                        wait until the server closes the connection
  close                         close the connection
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

from . import wire


class Client:
    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.conns = {}

    def conn(self, request):
        name = request.get("conn", "default")
        if name not in self.conns:
            raise KeyError("no connection %r" % name)
        return self.conns[name]

    @staticmethod
    def timeout(request):
        return request.get("timeout_ms", 5000) / 1000.0

    def encode(self, request):
        what = request["what"]
        if what == "devlist":
            return wire.devlist_request()
        if what == "import":
            busid = bytes.fromhex(request["busid_hex"]) if "busid_hex" in request else request["busid"]
            return wire.import_request(busid)
        if what == "submit":
            return wire.submit(request["seqnum"], request["ep"], request["direction"], request["length"],
                               bytes.fromhex(request.get("setup_hex", "00" * 8)),
                               bytes.fromhex(request.get("payload_hex", "")),
                               devid=request.get("devid", 0x00010001))
        if what == "control":
            setup = wire.setup_packet(request["request_type"], request["request"], request.get("value", 0),
                                      request.get("index", 0), request.get("length", 0))
            direction = request.get("direction", 1 if request["request_type"] & 0x80 else 0)
            return wire.submit(request["seqnum"], 0, direction, request.get("tbl", request.get("length", 0)),
                               setup, devid=request.get("devid", 0x00010001))
        if what == "unlink":
            return wire.unlink(request["seqnum"], request["target"])
        raise ValueError("unknown message %r" % what)

    def handle(self, request):
        cmd = request["cmd"]
        if cmd == "connect":
            sock = socket.create_connection((self.host, self.port), timeout=self.timeout(request))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns[request.get("conn", "default")] = wire.Reader(sock)
            return {"local_port": sock.getsockname()[1]}
        if cmd == "encode":
            return {"hex": self.encode(request).hex()}

        reader = self.conn(request)
        reader.sock.settimeout(self.timeout(request))
        if cmd == "devlist":
            reader.sock.sendall(wire.devlist_request())
            return reader.devlist()
        if cmd == "import":
            reader.sock.sendall(self.encode(dict(request, what="import")))
            return reader.import_reply()
        if cmd in ("submit", "unlink"):
            reader.sock.sendall(self.encode(dict(request, what=cmd)))
            return {}
        if cmd == "control":
            reader.sock.sendall(self.encode(dict(request, what="control")))
            return reader.urb_reply()
        if cmd == "recv":
            return reader.urb_reply()
        if cmd == "recv_op":
            return reader.devlist() if request["kind"] == "devlist" else reader.import_reply()
        if cmd == "silent":
            if reader.pending:
                return {"silent": False}
            ready, _, _ = select.select([reader.sock], [], [], request["ms"] / 1000.0)
            return {"silent": not ready}
        if cmd == "send":
            data = bytes.fromhex(request["hex"])
            chunks = request.get("chunks") or [len(data)]
            at = 0
            for index, size in enumerate(chunks):
                if index > 0:
                    time.sleep(request.get("gap_ms", 50) / 1000.0)
                reader.sock.sendall(data[at:at + size])
                at += size
            if at < len(data):
                reader.sock.sendall(data[at:])
            return {}
        if cmd == "flood":
            return self.flood(reader, request)
        if cmd == "closed":
            deadline = time.monotonic() + self.timeout(request)
            while time.monotonic() < deadline:
                ready, _, _ = select.select([reader.sock], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                try:
                    if not reader.sock.recv(65536):
                        return {"closed": True}
                except ConnectionResetError:
                    return {"closed": True}
            return {"closed": False}
        if cmd == "close":
            reader.sock.close()
            del self.conns[request.get("conn", "default")]
            return {}
        raise ValueError("unknown command %r" % cmd)


    def flood(self, reader, request):
        first, count, wanted = request["first_seqnum"], request["count"], request["replies"]
        ep = request.get("ep", 1)
        out = b"".join(wire.submit(first + i, ep, 1, 8) for i in range(count))
        deadline = time.monotonic() + self.timeout(request)
        sent = 0
        data = reader.pending
        reader.pending = b""
        statuses = {}
        replies = 0
        rising = True
        last = first - 1
        header = wire.URB_HEADER.size + wire.RET_SUBMIT_REST.size
        reader.sock.setblocking(False)
        try:
            while replies < wanted or sent < len(out):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("flood: %d of %d bytes sent, %d replies" % (sent, len(out), replies))
                readable, writable, _ = select.select([reader.sock], [reader.sock] if sent < len(out) else [], [],
                                                      left)
                if writable:
                    sent += reader.sock.send(out[sent:sent + 65536])
                if readable:
                    chunk = reader.sock.recv(1 << 20)
                    if not chunk:
                        raise EOFError("flood: closed after %d replies" % replies)
                    data += chunk
                at = 0
                while len(data) - at >= header:
                    command, seqnum, _, direction, _ = wire.URB_HEADER.unpack_from(data, at)
                    status, actual = struct.unpack_from(">ii", data, at + wire.URB_HEADER.size)
                    if command != wire.RET_SUBMIT or actual < 0 or actual > 64:
                        raise ValueError("flood: unexpected reply %d of length %d" % (command, actual))
                    size = header + (actual if direction == 1 else 0)
                    if len(data) - at < size:
                        break
                    at += size
                    replies += 1
                    statuses[str(status)] = statuses.get(str(status), 0) + 1
                    rising = rising and seqnum > last
                    last = seqnum
                data = data[at:]
        finally:
            reader.sock.setblocking(True)
            reader.pending = data
        return {"sent": count, "replies": replies, "statuses": statuses, "rising": rising, "last_seqnum": last}


def main(argv):
    parser = argparse.ArgumentParser(prog="usbip_client")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args(argv)
    client = Client(options.host, options.port)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = client.handle(json.loads(line))
            answer["ok"] = True
        except Exception as failure:  # every failure goes back to the driver as an answer
            answer = {"ok": False, "error": "%s: %s" % (type(failure).__name__, failure)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
