"""The fake host's control stream, run on its own by the tests:

    /usr/bin/python3 -m gamestream_host.control --bind 127.0.0.1 --transport udp [options]

Over reliable UDP (Debian's libenet through ctypes) it accepts one client on
an ephemeral port of --bind; over TCP (hosts of generation 3 and 4) it listens
on --port (47995 by default) of --bind. It prints {"port": N} on standard
output when ready, then one JSON line per thing that happens:

    {"event": "connect", "data": D}                  reliable-UDP connect, its data
    {"event": "message", "type": T, "payload": HEX, "channel": C, "flags": F,
     "sequence": S}                                  a client message (sequence when encrypted)
    {"event": "undecryptable", "length": N}          an encrypted datagram that did not open
    {"event": "disconnect"}                          the client disconnected
    {"event": "done", "op": OP}                      a command was carried out

Commands come as JSON lines on standard input; the process ends when it
closes:

    {"op": "send", "type": T, "payload": HEX, "channel": C}
        a host message, framed (and encrypted with --key when --encrypted)
    {"op": "raw", "data": HEX, "channel": C}   a reliable packet exactly as given
    {"op": "disconnect-datagram"}   a lone 12-byte disconnect datagram, as a
                                    host sends before its termination message
    {"op": "disconnect"}            the library's own disconnect
    {"op": "stall", "ms": N}        the transport is not serviced for N ms

The message layer and its AES-GCM are this module's own (Python's
cryptography package), independent of the client's code. Over TCP the
requests the client waits on (Start A, Start B, key frame, invalidation)
are answered with a 4-byte reply of the same type."""

import argparse
import ctypes
import json
import os
import queue
import select
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import libenet

SLICE_MS = 10
CHANNELS = 48
TCP_REPLY_TYPES = {3: {0x1407, 0x1410, 0x1404}, 4: {0x0606, 0x0609, 0x0604}}

_out_lock = threading.Lock()


def emit(record):
    with _out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Crypto:
    """The encrypted framing: outer type 0x0001, length (payload + 24),
    sequence number, 16-byte tag, then the encrypted type, length and
    payload. IV: byte 0 the sequence's low byte; in the extended mode bytes
    1-3 the rest of it, bytes 10-11 the sender ('C' or 'H') and 'C', and 12
    bytes long."""

    def __init__(self, key, extended_iv):
        self.aead = AESGCM(key)
        self.extended_iv = extended_iv
        self.sequence = 0

    def iv(self, sequence, sender):
        iv = bytearray(16)
        iv[0] = sequence & 0xFF
        if not self.extended_iv:
            return bytes(iv)
        iv[1:4] = struct.pack("<I", sequence)[1:4]
        iv[10] = ord(sender)
        iv[11] = ord("C")
        return bytes(iv[:12])

    def seal(self, msg_type, payload):
        inner = struct.pack("<HH", msg_type, len(payload)) + payload
        sealed = self.aead.encrypt(self.iv(self.sequence, "H"), inner, None)
        ciphertext, tag = sealed[:-16], sealed[-16:]
        packet = struct.pack("<HHI", 1, (len(payload) + 24) & 0xFFFF, self.sequence) + tag + ciphertext
        self.sequence += 1
        return packet

    def open(self, data):
        """(sequence, type, payload), or None."""
        if len(data) < 8:
            return None
        header, length, sequence = struct.unpack_from("<HHI", data)
        if header != 1 or length < 24 or len(data) < length + 4:
            return None
        tag = data[8:24]
        ciphertext = data[24:4 + length]
        try:
            inner = self.aead.decrypt(self.iv(sequence, "C"), ciphertext + tag, None)
        except Exception:
            return None
        msg_type, inner_length = struct.unpack_from("<HH", inner)
        return sequence, msg_type, inner[4:4 + inner_length]


class UdpServer:
    def __init__(self, options):
        self.options = options
        self.crypto = Crypto(bytes.fromhex(options.key), options.extended_iv) if options.encrypted else None
        self.lib = libenet.library()
        self.lib.enet_host_create.argtypes = [ctypes.POINTER(libenet.Address), ctypes.c_size_t, ctypes.c_size_t,
                                              ctypes.c_uint32, ctypes.c_uint32]
        address = libenet.address(options.bind, options.port)
        self.host = self.lib.enet_host_create(ctypes.byref(address), 1, CHANNELS, 0, 0)
        if not self.host:
            raise OSError("cannot listen on %s:%d" % (options.bind, options.port))
        # ENetHost begins with its socket.
        fd = ctypes.c_int.from_address(self.host).value
        self.sock = socket.socket(fileno=os.dup(fd))
        self.port = self.sock.getsockname()[1]
        self.peer = None
        self.commands = queue.Queue()

    def run(self, stop):
        event = libenet.Event()
        while not stop.is_set():
            while not self.commands.empty():
                self.command(self.commands.get())
            if self.lib.enet_host_service(self.host, ctypes.byref(event), SLICE_MS) > 0:
                self.on_event(event)

    def on_event(self, event):
        if event.type == libenet.EVENT_CONNECT:
            self.peer = libenet.peer_address(event.peer)
            emit({"event": "connect", "data": event.data})
        elif event.type == libenet.EVENT_DISCONNECT:
            self.peer = None
            emit({"event": "disconnect"})
        elif event.type == libenet.EVENT_RECEIVE:
            data = libenet.packet_bytes(event.packet)
            flags = event.packet.contents.flags & 0xFF
            channel = event.channelID
            self.lib.enet_packet_destroy(event.packet)
            self.on_message(data, channel, flags)

    def on_message(self, data, channel, flags):
        record = {"event": "message", "channel": channel, "flags": flags}
        if self.crypto:
            opened = self.crypto.open(data)
            if opened is None:
                emit({"event": "undecryptable", "length": len(data)})
                return
            record["sequence"], msg_type, payload = opened
        else:
            msg_type, payload = struct.unpack_from("<H", data)[0], data[2:]
        record["type"] = msg_type
        record["payload"] = payload.hex()
        emit(record)

    def send(self, data, channel):
        if self.peer is None:
            return
        packet = self.lib.enet_packet_create(data, len(data), libenet.PACKET_FLAG_RELIABLE)
        if self.lib.enet_peer_send(libenet.peer_at(self.peer), channel, packet) < 0:
            self.lib.enet_packet_destroy(packet)
        self.lib.enet_host_flush(self.host)

    def command(self, cmd):
        op = cmd["op"]
        if op == "send":
            payload = bytes.fromhex(cmd.get("payload", ""))
            if self.crypto:
                data = self.crypto.seal(cmd["type"], payload)
            else:
                data = struct.pack("<H", cmd["type"]) + payload
            self.send(data, cmd.get("channel", 0))
        elif op == "raw":
            self.send(bytes.fromhex(cmd["data"]), cmd.get("channel", 0))
        elif op == "disconnect-datagram" and self.peer is not None:
            head = libenet.peer_at(self.peer).contents
            peer_id = head.outgoingPeerID | (head.outgoingSessionID << 12) | 0x8000
            sent_time = int(time.monotonic() * 1000) & 0xFFFF
            # Header (peer id with the sent-time flag, sent time), then a
            # reliable disconnect command on the connection channel.
            datagram = struct.pack(">HHBBHI", peer_id, sent_time, 0x84, 0xFF, 0x7FFF, 0)
            address = libenet.peer_at(self.peer).contents.address
            ip = socket.inet_ntoa(address.host.to_bytes(4, sys.byteorder))
            self.sock.sendto(datagram, (ip, address.port))
        elif op == "disconnect" and self.peer is not None:
            self.lib.enet_peer_disconnect(libenet.peer_at(self.peer), 0)
        elif op == "stall":
            time.sleep(cmd["ms"] / 1000.0)
        emit({"event": "done", "op": op})

    def close(self):
        self.sock.close()
        self.lib.enet_host_destroy(self.host)


class TcpServer:
    def __init__(self, options):
        self.options = options
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((options.bind, options.port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.replies = TCP_REPLY_TYPES.get(options.generation, set())
        self.commands = queue.Queue()

    def run(self, stop):
        while not stop.is_set():
            ready, _, _ = select.select([self.listener], [], [], SLICE_MS / 1000.0)
            if ready:
                conn, _ = self.listener.accept()
                emit({"event": "connect", "data": 0})
                self.serve(conn, stop)
                emit({"event": "disconnect"})

    def serve(self, conn, stop):
        buffer = b""
        with conn:
            while not stop.is_set():
                while not self.commands.empty():
                    cmd = self.commands.get()
                    if cmd["op"] == "disconnect":
                        return
                    emit({"event": "done", "op": cmd["op"]})
                ready, _, _ = select.select([conn], [], [], SLICE_MS / 1000.0)
                if not ready:
                    continue
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
                while len(buffer) >= 4:
                    msg_type, length = struct.unpack_from("<HH", buffer)
                    if len(buffer) < 4 + length:
                        break
                    payload, buffer = buffer[4:4 + length], buffer[4 + length:]
                    emit({"event": "message", "type": msg_type, "payload": payload.hex(), "channel": 0,
                          "flags": 0})
                    if msg_type in self.replies:
                        conn.sendall(struct.pack("<HH", msg_type, 4) + b"\x00\x00\x00\x00")

    def close(self):
        self.listener.close()


def main(argv):
    parser = argparse.ArgumentParser(prog="gamestream_host.control")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--transport", choices=["udp", "tcp"], default="udp")
    parser.add_argument("--port", type=int, help="default: ephemeral (UDP), 47995 (TCP)")
    parser.add_argument("--generation", type=int, default=7, help="for the TCP replies")
    parser.add_argument("--encrypted", action="store_true")
    parser.add_argument("--extended-iv", action="store_true", help="12-byte IVs with the sender letters")
    parser.add_argument("--key", default="00" * 16, help="AES key in hex")
    options = parser.parse_args(argv)
    if options.port is None:
        options.port = 47995 if options.transport == "tcp" else 0

    server = UdpServer(options) if options.transport == "udp" else TcpServer(options)
    stop = threading.Event()
    worker = threading.Thread(target=server.run, args=(stop,), daemon=True)
    worker.start()
    emit({"port": server.port})
    for line in sys.stdin:
        line = line.strip()
        if line:
            server.commands.put(json.loads(line))
    stop.set()
    worker.join(5)
    server.close()


if __name__ == "__main__":
    main(sys.argv[1:])
