"""The fake host's input receiver: decrypts and decodes every input packet
the client sends, on its own (no code shared with the client).

    /usr/bin/python3 -m gamestream_host.input --version A.B.C.D [options]

Older hosts (generation 3 and 4) take input on TCP port 35043 of --bind
(--tcp-port to change it): prints {"tcp_port": N} when listening, decodes
one connection and ends it with {"done": true}. For newer hosts the input
travels on the control stream; with --stdin the messages come as JSON lines
({"hex", "channel", "flags", "more"}; {"end": true} ends them) and are
decoded alike. Every packet becomes one line {"packet": TEXT, ...} with the
channel, flags and more-data hint it came with.

The cipher follows the host generation: AES-128-CBC chained across packets
(generations before 7), AES-128-GCM with a running IV (7 up to 7.1.430),
plain above.
"""

import argparse
import json
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def parse_version(text):
    parts = [int(x) for x in text.split(".")]
    return (parts + [0, 0, 0, 0])[:4]


class Decoder:
    def __init__(self, version, key, iv):
        self.version = parse_version(version)
        self.generation = self.version[0]
        self.sunshine = self.version[3] < 0
        major, minor, patch = self.version[:3]
        self.plain = (major, minor, patch) > (7, 1, 430)
        self.key = key
        self.iv = iv
        self.cbc = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor() if self.generation < 7 else None

    def open_message(self, message):
        """The plain packet of one input message, or None."""
        if self.plain:
            return message
        (n,) = struct.unpack(">I", message[:4])
        body = message[4:]
        if len(body) != n:
            return None
        if self.generation < 7:
            if n % 16:
                return None
            return self.cbc.update(body)
        tag, cipher_text = body[:16], body[16:]
        try:
            plain = AESGCM(self.key).decrypt(self.iv, cipher_text + tag, None)
        except Exception:
            return None
        if n > 31:
            self.iv = cipher_text[-16:]
        return plain

    def decode(self, packet):
        if packet is None or len(packet) < 8:
            return "undecryptable"
        (size,) = struct.unpack(">I", packet[:4])
        (magic,) = struct.unpack("<I", packet[4:8])
        body = packet[:size + 4]
        if len(body) != size + 4:
            return "short packet"
        g = self.generation

        def u8(o):
            return body[o]

        def le16(o):
            return struct.unpack("<H", body[o:o + 2])[0]

        def le16s(o):
            return struct.unpack("<h", body[o:o + 2])[0]

        def be16s(o):
            return struct.unpack(">h", body[o:o + 2])[0]

        def le32(o):
            return struct.unpack("<I", body[o:o + 4])[0]

        def f32(o):
            return "%g" % struct.unpack("<f", body[o:o + 4])[0]

        if magic in (3, 4) and size == 10:
            return "key %s code=0x%04x mods=0x%02x flags=0x%02x%s" % (
                "down" if magic == 3 else "up", le16(9), u8(11), u8(8), "" if le16(12) == 0 else " bad-tail")
        if size == 5 and magic in ((8, 9) if g >= 5 else (7, 8)):
            return "button %s %d" % ("press" if magic == (8 if g >= 5 else 7) else "release", u8(8))
        if size == 8 and magic == (7 if g >= 5 else 6):
            return "move rel %d %d" % (be16s(8), be16s(10))
        if size == 14 and magic == 5:
            return "move abs %d %d ref %d %d" % (be16s(8), be16s(10), be16s(14) + 1, be16s(16) + 1)
        if size == 10 and magic == (10 if g >= 5 else 9):
            same = be16s(8) == be16s(10)
            return "scroll %d%s" % (be16s(8), "" if same else " mismatch")
        if magic == 0x55000001 and size == 6:
            return "hscroll %d" % be16s(8)
        if magic == 0x55000002 and size == 32:
            return "touch type=%d rot=%d id=%d x=%s y=%s p=%s major=%s minor=%s" % (
                u8(8), le16(10), le32(12), f32(16), f32(20), f32(24), f32(28), f32(32))
        if magic == 0x55000003 and size == 32:
            return "pen type=%d tool=%d buttons=0x%02x x=%s y=%s p=%s rot=%d tilt=%d major=%s minor=%s" % (
                u8(8), u8(9), u8(10), f32(12), f32(16), f32(20), le16(24), u8(26), f32(28), f32(32))
        if magic == 0x55000004 and size == 12:
            return "arrival pad=%d type=%d caps=0x%04x buttons=0x%08x" % (u8(8), u8(9), le16(10), le32(12))
        if magic == 0x55000005 and size == 24:
            return "pad-touch pad=%d type=%d id=%d x=%s y=%s p=%s" % (
                u8(8), u8(9), le32(12), f32(16), f32(20), f32(24))
        if magic == 0x55000006 and size == 20:
            return "motion pad=%d type=%d x=%s y=%s z=%s" % (u8(8), u8(9), f32(12), f32(16), f32(20))
        if magic == 0x55000007 and size == 8:
            return "battery pad=%d state=%d percent=%d" % (u8(8), u8(9), u8(10))
        if magic == 0x0D and size == 6:
            return "enable-haptics %d" % le16(8)
        if size == 30 and magic == (0x0C if g >= 5 else 0x0D):
            fixed = (le16(8), le16(14), le16(28), le16(32)) == (0x1A, 0x14, 0x9C, 0x55)
            buttons = le16(16) | (le16(30) << 16)
            return "pad pad=%d mask=0x%x buttons=0x%x lt=%d rt=%d ls=%d,%d rs=%d,%d%s" % (
                le16(10), le16(12), buttons, u8(18), u8(19), le16s(20), le16s(22), le16s(24), le16s(26),
                "" if fixed else " bad-constants")
        if size == 24 and magic == 0x0A and g == 3:
            fixed = (le16(8), le32(22), le16(26)) == (0x1400, 0x9C, 0x55)
            return "pad3 buttons=0x%x lt=%d rt=%d ls=%d,%d rs=%d,%d%s" % (
                le16(10), u8(12), u8(13), le16s(14), le16s(16), le16s(18), le16s(20),
                "" if fixed else " bad-constants")
        if magic == 0x17:
            try:
                return "text %s" % json.dumps(body[8:].decode("utf-8"), ensure_ascii=True)
            except UnicodeDecodeError:
                return "text bad-utf8 %s" % body[8:].hex()
        return "unknown magic=0x%x size=%d" % (magic, size)


def emit(out, text, **extra):
    line = {"packet": text}
    line.update(extra)
    out.write(json.dumps(line) + "\n")
    out.flush()


def serve_tcp(decoder, server, out):
    connection, _ = server.accept()
    buffer = b""
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 4:
            (n,) = struct.unpack(">I", buffer[:4])
            if len(buffer) < 4 + n:
                break
            message, buffer = buffer[:4 + n], buffer[4 + n:]
            emit(out, decoder.decode(decoder.open_message(message)))
    connection.close()
    out.write(json.dumps({"done": True}) + "\n")
    out.flush()


def serve_stdin(decoder, out):
    for line in sys.stdin:
        item = json.loads(line)
        if item.get("end"):
            break
        packet = decoder.decode(decoder.open_message(bytes.fromhex(item["hex"])))
        emit(out, packet, channel=item["channel"], flags=item["flags"], more=item["more"])
    out.write(json.dumps({"done": True}) + "\n")
    out.flush()


def main(argv):
    parser = argparse.ArgumentParser(prog="gamestream_host.input")
    parser.add_argument("--version", required=True, help="the host's app version")
    parser.add_argument("--key", required=True, help="AES key in hex")
    parser.add_argument("--iv", required=True, help="the input IV in hex")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--tcp-port", type=int, default=35043)
    parser.add_argument("--stdin", action="store_true", help="messages come on standard input")
    options = parser.parse_args(argv)
    decoder = Decoder(options.version, bytes.fromhex(options.key), bytes.fromhex(options.iv))
    if options.stdin:
        serve_stdin(decoder, sys.stdout)
        return
    family = socket.AF_INET6 if ":" in options.bind else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((options.bind, options.tcp_port))
    server.listen(1)
    print(json.dumps({"tcp_port": server.getsockname()[1]}), flush=True)
    serve_tcp(decoder, server, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
