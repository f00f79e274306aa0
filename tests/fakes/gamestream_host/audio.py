"""The fake host's audio sender: constant-bitrate Opus over RTP with the
hosts' audio FEC (4 data and 2 parity shards per block) and optional AES-CBC
encryption, sent to whoever pings its UDP port.

    /usr/bin/python3 -m gamestream_host.audio [options]

Prints {"audio_port": N} when it listens, waits for the first ping, then
sends its packets to the ping's source address and prints one JSON line per
data packet it meant to send ({"seq", "ts", "opus", "sent"}; "opus" is the
plain Opus packet in hex) and {"pings": [...], "done": true} at the end.
Runs until standard input closes. Nothing here shares code with the client:
the GF(2^8) arithmetic, the packet layout and the cipher use are its own.
"""

import argparse
import ctypes
import ctypes.util
import json
import math
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DATA_TYPE = 97
FEC_TYPE = 127
SSRC = 0x5A5A0001
# The parity coefficients the hosts encode their audio FEC blocks with.
PARITY_ROWS = ((0x77, 0x40, 0x38, 0x0E), (0xC7, 0xA7, 0x0D, 0x6C))


def gf_mul(a, b):
    """GF(2^8) product with the polynomial x^8 + x^4 + x^3 + x^2 + 1."""
    product = 0
    while b:
        if b & 1:
            product ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return product


MUL_TABLE = [[gf_mul(a, b) for b in range(256)] for a in range(256)]


def parity_shard(row, shards):
    out = bytearray(len(shards[0]))
    for coefficient, shard in zip(row, shards):
        table = MUL_TABLE[coefficient]
        for i, byte in enumerate(shard):
            out[i] ^= table[byte]
    return bytes(out)


class OpusEncoder:
    """Constant-bitrate Opus from libopus, fed with a stereo sine tone."""

    APPLICATION_AUDIO = 2049
    SET_BITRATE = 4002
    SET_VBR = 4006

    def __init__(self, duration_ms, bitrate=96000):
        path = ctypes.util.find_library("opus") or "libopus.so.0"
        self.lib = ctypes.CDLL(path)
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        error = ctypes.c_int(0)
        self.encoder = self.lib.opus_encoder_create(48000, 2, self.APPLICATION_AUDIO, ctypes.byref(error))
        if error.value != 0 or not self.encoder:
            raise RuntimeError("opus_encoder_create failed: %d" % error.value)
        encoder = ctypes.c_void_p(self.encoder)
        self.lib.opus_encoder_ctl(encoder, self.SET_VBR, ctypes.c_int(0))
        self.lib.opus_encoder_ctl(encoder, self.SET_BITRATE, ctypes.c_int(bitrate))
        self.frame = 48 * duration_ms
        self.phase = 0

    def next_packet(self):
        samples = (ctypes.c_int16 * (self.frame * 2))()
        for i in range(self.frame):
            value = int(8000 * math.sin(2 * math.pi * 440 * (self.phase + i) / 48000))
            samples[2 * i] = value
            samples[2 * i + 1] = value
        self.phase += self.frame
        out = (ctypes.c_ubyte * 1500)()
        length = self.lib.opus_encode(ctypes.c_void_p(self.encoder), samples, self.frame, out, 1500)
        if length < 0:
            raise RuntimeError("opus_encode failed: %d" % length)
        return bytes(out[:length])


def encrypt(key, key_id, sequence, plain):
    """AES-128-CBC with standard padding; the IV carries key id + sequence."""
    iv = struct.pack(">I", (key_id + sequence) & 0xFFFFFFFF) + bytes(12)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def parse_set(text):
    return {int(x, 0) for x in text.split(",") if x} if text else set()


def parse_options(argv):
    parser = argparse.ArgumentParser(prog="gamestream_host.audio")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--duration-ms", type=int, default=5, help="packet duration")
    parser.add_argument("--count", type=int, default=200, help="data packets to send")
    parser.add_argument("--first-seq", type=lambda x: int(x, 0), default=1000)
    parser.add_argument("--first-ts", type=int, default=50000)
    parser.add_argument("--interval-ms", type=float, default=1.0, help="gap between data packets")
    parser.add_argument("--key", help="AES key in hex: encrypt the payloads")
    parser.add_argument("--key-id", type=lambda x: int(x, 0), default=0)
    parser.add_argument("--drop", default="", help="data sequence numbers not to send")
    parser.add_argument("--drop-fec", default="", help="FEC packets not to send, as base*2+index")
    parser.add_argument("--no-fec", action="store_true", help="send no FEC packets")
    parser.add_argument("--fec-base-skew", type=int, default=0, help="added to the FEC header's base")
    parser.add_argument("--pause", default="", help="N:MS pause MS ms after N data packets")
    parser.add_argument("--foreign-bind", help="also send bogus copies from this address")
    parser.add_argument("--oversize-at", type=int, default=-1, help="after N packets send a 1500-byte datagram")
    return parser.parse_args(argv)


class Sender:
    def __init__(self, options):
        self.options = options
        family = socket.AF_INET6 if ":" in options.bind else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((options.bind, 0))
        self.foreign = None
        if options.foreign_bind:
            self.foreign = socket.socket(family, socket.SOCK_DGRAM)
            self.foreign.bind((options.foreign_bind, 0))
        self.pings = []
        self.client = None
        self.got_ping = threading.Event()
        self.on_ping = None

    def listen_for_pings(self):
        while True:
            try:
                data, address = self.sock.recvfrom(2048)
            except OSError:
                return
            self.pings.append(data.hex())
            if self.on_ping is not None:
                self.on_ping(data)
            if self.client is None:
                self.client = address
                self.got_ping.set()

    def send(self, datagram):
        self.sock.sendto(datagram, self.client)

    def run(self, out):
        o = self.options
        self.got_ping.wait()
        key = bytes.fromhex(o.key) if o.key else None
        encoder = OpusEncoder(o.duration_ms)
        drops = parse_set(o.drop)
        fec_drops = parse_set(o.drop_fec)
        pause_after, pause_ms = (int(x) for x in o.pause.split(":")) if o.pause else (-1, 0)
        block = []
        for n in range(o.count):
            sequence = (o.first_seq + n) & 0xFFFF
            timestamp = (o.first_ts + n * o.duration_ms) & 0xFFFFFFFF
            opus = encoder.next_packet()
            payload = encrypt(key, o.key_id, sequence, opus) if key else opus
            header = struct.pack(">BBHII", 0x80, DATA_TYPE, sequence, timestamp, SSRC)
            sent = sequence not in drops
            if sent:
                self.send(header + payload)
            if self.foreign is not None:
                bogus = struct.pack(">BBHII", 0x80, DATA_TYPE, sequence, timestamp, SSRC) + bytes(len(payload))
                self.foreign.sendto(bogus, self.client)
            if n == o.oversize_at:
                self.send(struct.pack(">BBHII", 0x80, DATA_TYPE, 0, 0, SSRC) + bytes(1500))
            out.write(json.dumps({"seq": sequence, "ts": timestamp, "opus": opus.hex(), "sent": sent}) + "\n")

            if sequence % 4 == 0:
                block = []
            block.append((sequence, timestamp, payload))
            if len(block) == 4 and block[0][0] % 4 == 0 and not o.no_fec:
                self.send_fec(block, fec_drops)
            if n + 1 == pause_after:
                out.flush()
                time.sleep(pause_ms / 1000)
            elif o.interval_ms > 0:
                time.sleep(o.interval_ms / 1000)
        out.write(json.dumps({"pings": self.pings, "done": True}) + "\n")
        out.flush()

    def send_fec(self, block, fec_drops):
        base, base_ts = block[0][0], block[0][1]
        shards = [payload for _, _, payload in block]
        for index, row in enumerate(PARITY_ROWS):
            if base * 2 + index in fec_drops:
                continue
            header = struct.pack(">BBHII", 0x80, FEC_TYPE, (base + 0x8000 + index) & 0xFFFF, 0, SSRC)
            fec = struct.pack(">BBHII", index, DATA_TYPE, (base + self.options.fec_base_skew) & 0xFFFF,
                              base_ts, SSRC)
            self.send(header + fec + parity_shard(row, shards))


def main(argv):
    options = parse_options(argv)
    sender = Sender(options)
    print(json.dumps({"audio_port": sender.sock.getsockname()[1]}), flush=True)
    threading.Thread(target=sender.listen_for_pings, daemon=True).start()
    threading.Thread(target=sender.run, args=(sys.stdout,), daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1:])
