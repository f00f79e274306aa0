"""The host's RTP video sender, on its own.

Packetizes an encoded elementary stream (H.264 or HEVC Annex B with access
unit delimiters, or an AV1 low-overhead OBU stream) the way a host does: the
RTP header, the host's 16-byte video packet header, the frame header at the
start of every frame, FEC blocks whose Reed-Solomon parity comes from
Debian's Jerasure (ctypes), start and end flags per block. Faults on demand:
random and burst loss, reordering, duplication, AES-128-GCM encryption,
stale encrypted copies of old frames and copies from a foreign port.

    python3 -m gamestream_host.video --stream FILE --codec h264 [options]

It binds a UDP socket, prints "PORT <n>", waits for the client's ping (which
tells it where to send), sends every frame, writes a JSON manifest (--manifest)
of what it sent, prints "DONE" and exits when its standard input closes.
With --window N it sends frame F only once the client took frame F - N, as
lines "TAKEN <frame>" on its standard input tell it.
"""

import argparse
import ctypes
import json
import os
import random
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

RTP_HEADER = struct.Struct(">BBHII")
VIDEO_HEADER = struct.Struct("<IIBBBBI")
FLAG_PICTURE = 0x1
FLAG_END = 0x2
FLAG_START = 0x4


class Jerasure:
    """Cauchy Reed-Solomon parity over GF(2^8) from libJerasure."""

    def __init__(self):
        self.lib = ctypes.CDLL("libJerasure.so.2")
        self.lib.cauchy_original_coding_matrix.restype = ctypes.POINTER(ctypes.c_int)
        self.lib.cauchy_original_coding_matrix.argtypes = [ctypes.c_int] * 3
        self.lib.jerasure_matrix_encode.restype = None
        self.lib.jerasure_matrix_encode.argtypes = [
            ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
        self.matrices = {}

    def parity(self, shards, count):
        k = len(shards)
        size = len(shards[0])
        key = (k, count)
        if key not in self.matrices:
            self.matrices[key] = self.lib.cauchy_original_coding_matrix(k, count, 8)
        data = [ctypes.create_string_buffer(bytes(s), size) for s in shards]
        coding = [ctypes.create_string_buffer(size) for _ in range(count)]
        data_ptrs = (ctypes.c_char_p * k)(*[ctypes.cast(b, ctypes.c_char_p) for b in data])
        coding_ptrs = (ctypes.c_char_p * count)(*[ctypes.cast(b, ctypes.c_char_p) for b in coding])
        self.lib.jerasure_matrix_encode(k, count, 8, self.matrices[key], data_ptrs, coding_ptrs, size)
        return [bytearray(b.raw) for b in coding]


def annexb_nal_starts(data):
    """(offset of the start code, offset of the NAL header) of every NAL unit."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            return starts
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append((start, i + 3))
        i += 3


def split_annexb(data, codec):
    """Frames split at access unit delimiters: (offset, length, key)."""
    def nal_type(byte):
        return byte & 0x1F if codec == "h264" else (byte >> 1) & 0x3F
    aud = 9 if codec == "h264" else 35
    frames = []
    current = None
    for start, header in annexb_nal_starts(data):
        kind = nal_type(data[header])
        if kind == aud:
            if current is not None:
                frames.append(current)
            current = [start, False]
        if current is not None and (kind == 5 if codec == "h264" else 16 <= kind <= 21):
            current[1] = True
    if current is not None:
        frames.append(current)
    result = []
    for i, (start, key) in enumerate(frames):
        end = frames[i + 1][0] if i + 1 < len(frames) else len(data)
        result.append((start, end - start, key))
    return result


def split_obu(data):
    """Temporal units of a low-overhead AV1 stream: (offset, length, key)."""
    frames = []
    i = 0
    while i < len(data):
        header = data[i]
        obu_type = (header >> 3) & 0xF
        pos = i + 1 + (1 if header & 0x4 else 0)
        size = 0
        shift = 0
        while True:
            byte = data[pos]
            pos += 1
            size |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if obu_type == 2:
            frames.append([i, False])
        elif obu_type == 1 and frames:
            frames[-1][1] = True
        i = pos + size
    result = []
    for n, (start, key) in enumerate(frames):
        end = frames[n + 1][0] if n + 1 < len(frames) else len(data)
        result.append((start, end - start, key))
    return result


def version_at_least(version, major, minor, patch):
    return tuple(version[:3]) >= (major, minor, patch)


class Sender:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.jerasure = Jerasure()
        self.version = [int(p) for p in args.host_version.split(".")]
        self.multi_fec = version_at_least(self.version, 7, 1, 431)
        self.payload_size = args.packet_size - 16
        self.shard_size = args.packet_size + 16
        self.sequence = args.first_sequence
        self.stream_index = 0
        self.ssrc = 0x1234ABCD
        self.key = bytes.fromhex(args.encrypt) if args.encrypt else None
        self.iv_counter = 0
        self.sent_datagrams = 0
        self.dropped_datagrams = 0
        self.history = {}
        self.taken = 0

    def wait_for_taken(self, frame_number):
        """Reads "TAKEN <frame>" lines until the client took frame_number or a
        later one; False when standard input ends first."""
        while self.taken < frame_number:
            line = sys.stdin.readline()
            if not line:
                return False
            words = line.split()
            if len(words) == 2 and words[0] == "TAKEN":
                self.taken = max(self.taken, int(words[1]))
        return True

    def frame_header(self, frame_type, last_length):
        # Type 1 header: 8 bytes (processing delay 0.1 ms units, frame type,
        # last packet's payload length).
        return struct.pack("<BHBHH", 1, 7, frame_type, last_length, 0)

    def packetize(self, frame_number, data, key, timestamp):
        """The datagrams of one frame, in send order, before faults."""
        frame_type = 2 if key else 1
        body_length = 8 + len(data)
        count = max(1, -(-body_length // self.payload_size))
        last_length = body_length - (count - 1) * self.payload_size
        payload = self.frame_header(frame_type, last_length if self.args.codec == "av1" else 0) + data
        payload += b"\x00" * (count * self.payload_size - len(payload))
        chunks = [payload[i * self.payload_size:(i + 1) * self.payload_size] for i in range(count)]

        blocks = 1
        if self.multi_fec:
            blocks = min(4, max(1, -(-count // self.args.max_block_shards)))
        per_block = -(-count // blocks)
        groups = [chunks[i:i + per_block] for i in range(0, count, per_block)]
        last_block = len(groups) - 1
        blocks_out = []
        seen = 0
        for block, group in enumerate(groups):
            blocks_out.append(self.block(frame_number, block, last_block, group, seen, count, timestamp))
            seen += len(group)
        return blocks_out

    def block(self, frame_number, block, last_block, chunks, first_index, count, timestamp):
        percent = self.args.fec_percent
        data_shards = len(chunks)
        parity_count = (data_shards * percent + 99) // 100
        multi_blocks = ((last_block << 6) | (block << 4)) if self.multi_fec else 0
        shards = []
        for i, chunk in enumerate(chunks):
            index = first_index + i
            flags = FLAG_PICTURE
            if index == 0:
                flags |= FLAG_START
            if index == count - 1:
                flags |= FLAG_END
            fec_info = (data_shards << 22) | (i << 12) | (percent << 4)
            packet = bytearray(RTP_HEADER.pack(0x90 if self.args.rtp_extension else 0x80, 0,
                                               (self.sequence + i) & 0xFFFF, timestamp, self.ssrc))
            if self.args.rtp_extension:
                packet += b"\x00\x00\x00\x00"
            packet += VIDEO_HEADER.pack((self.stream_index << 8) & 0xFFFFFFFF, frame_number, flags, 0,
                                        0x10, multi_blocks, fec_info)
            packet += chunk
            self.stream_index = (self.stream_index + 1) & 0xFFFFFF
            shards.append(packet)
        padded = [bytes(s) + b"\x00" * (self.shard_size - len(s)) for s in shards]
        parity = self.jerasure.parity(padded, parity_count) if parity_count else []
        header_size = 16 if self.args.rtp_extension else 12
        for j, shard in enumerate(parity):
            # The host writes the RTP header and the block fields over the
            # parity; stream index and flags stay parity bytes.
            RTP_HEADER.pack_into(shard, 0, 0x90 if self.args.rtp_extension else 0x80, 0,
                                 (self.sequence + data_shards + j) & 0xFFFF, timestamp, self.ssrc)
            struct.pack_into("<I", shard, header_size + 4, frame_number)
            struct.pack_into("<BB", shard, header_size + 10, 0x10, multi_blocks)
            struct.pack_into("<I", shard, header_size + 12,
                             (data_shards << 22) | ((data_shards + j) << 12) | (percent << 4))
        self.sequence = (self.sequence + data_shards + parity_count) & 0xFFFF
        datagrams = [(frame_number, bytes(s)) for s in shards] + [(frame_number, bytes(s)) for s in parity]
        return datagrams, parity_count

    def apply_faults(self, blocks):
        """The datagrams that go out, in order. Random loss (--loss), or loss
        that parity can still repair (--repairable-loss: never more lost
        datagrams in a block than it has parity), bursts, duplicates and
        swaps of neighbours."""
        args = self.args
        kept = []
        for datagrams, parity_count in blocks:
            lost_in_block = 0
            for item in datagrams:
                self.sent_datagrams += 1
                # The last burst_length datagrams of every burst_every.
                if (args.burst_every and self.sent_datagrams % args.burst_every
                        >= args.burst_every - args.burst_length):
                    self.dropped_datagrams += 1
                    continue
                if args.loss and self.rng.random() < args.loss:
                    self.dropped_datagrams += 1
                    continue
                if (args.repairable_loss and lost_in_block < parity_count
                        and self.rng.random() < args.repairable_loss):
                    lost_in_block += 1
                    self.dropped_datagrams += 1
                    continue
                kept.append(item)
                if args.duplicate and self.rng.random() < args.duplicate:
                    kept.append(item)
        if args.reorder:
            for i in range(len(kept) - 1):
                if self.rng.random() < args.reorder:
                    kept[i], kept[i + 1] = kept[i + 1], kept[i]
        return kept

    def seal(self, frame_number, datagram, frame_field=None):
        if self.key is None:
            return datagram
        self.iv_counter += 1
        iv = struct.pack("<Q", self.iv_counter) + b"VIDO"
        sealed = AESGCM(self.key).encrypt(iv, datagram, None)
        ciphertext, tag = sealed[:-16], sealed[-16:]
        field = frame_number if frame_field is None else frame_field
        if self.args.zero_frame_field:
            field = 0
        return iv + struct.pack("<I", field) + tag + ciphertext

    def run(self, sock, foreign, client, frames, data):
        manifest = []
        timestamp = 0
        for n, (offset, length, key) in enumerate(frames):
            frame_number = n + 1
            if self.args.window and not self.wait_for_taken(frame_number - self.args.window):
                break
            timestamp = (frame_number * 90000 // 60) & 0xFFFFFFFF
            blocks = self.packetize(frame_number, data[offset:offset + length], key, timestamp)
            datagrams = [d for block, _ in blocks for d in block]
            self.history[frame_number] = datagrams
            before = self.dropped_datagrams
            for number, datagram in self.apply_faults(blocks):
                sock.sendto(self.seal(number, datagram), client)
                if foreign is not None:
                    # Same frame from another port, with its payload spoilt.
                    spoilt = bytearray(datagram)
                    for i in range(28, len(spoilt)):
                        spoilt[i] ^= 0x5A
                    foreign.sendto(self.seal(number, bytes(spoilt)), client)
            if self.key is not None and self.args.stale_copies and frame_number > 3:
                # An old frame's datagram with a spoilt tag: a client that
                # decrypted it would fail; one that checks the frame number
                # first never tries.
                old = self.history[frame_number - 3][0][1]
                sealed = bytearray(self.seal(frame_number - 3, old))
                sealed[16] ^= 0xFF
                sock.sendto(bytes(sealed), client)
            manifest.append({"frame": frame_number, "offset": offset, "length": length, "key": key,
                             "datagrams": len(datagrams), "dropped": self.dropped_datagrams - before})
            if self.args.frame_interval_ms:
                time.sleep(self.args.frame_interval_ms / 1000.0)
        return manifest


def wait_for_ping(sock):
    while True:
        message, address = sock.recvfrom(2048)
        if message == b"PING" or len(message) == 20:
            return address, message


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stream", required=True)
    parser.add_argument("--codec", choices=["h264", "hevc", "av1"], required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--packet-size", type=int, default=1024)
    parser.add_argument("--fec-percent", type=int, default=20)
    parser.add_argument("--max-block-shards", type=int, default=255,
                        help="data shards per FEC block before a frame is split into blocks")
    parser.add_argument("--host-version", default="7.1.431.-1")
    parser.add_argument("--first-sequence", type=int, default=None)
    parser.add_argument("--rtp-extension", action="store_true")
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--repairable-loss", type=float, default=0.0)
    parser.add_argument("--burst-every", type=int, default=0)
    parser.add_argument("--burst-length", type=int, default=0)
    parser.add_argument("--reorder", type=float, default=0.0)
    parser.add_argument("--duplicate", type=float, default=0.0)
    parser.add_argument("--encrypt", help="AES-128-GCM key in hex")
    parser.add_argument("--stale-copies", action="store_true")
    parser.add_argument("--zero-frame-field", action="store_true",
                        help="encrypted datagrams give no frame number (0)")
    parser.add_argument("--foreign-copies", action="store_true")
    parser.add_argument("--frame-interval-ms", type=float, default=1.0)
    parser.add_argument("--window", type=int, default=0,
                        help="frames sent ahead of the last one the client took, at most (0: no limit)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--manifest")
    args = parser.parse_args(argv)
    if args.first_sequence is None:
        args.first_sequence = random.Random(args.seed).randrange(0x100, 0x8000)

    with open(args.stream, "rb") as f:
        data = f.read()
    frames = split_obu(data) if args.codec == "av1" else split_annexb(data, args.codec)

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    sock.bind((args.bind, 0))
    foreign = None
    if args.foreign_copies:
        foreign = socket.socket(family, socket.SOCK_DGRAM)
        foreign.bind((args.bind, 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)

    client, ping = wait_for_ping(sock)
    sender = Sender(args)
    manifest = sender.run(sock, foreign, client, frames, data)
    if args.manifest:
        with open(args.manifest + ".tmp", "w") as f:
            json.dump({"frames": manifest, "ping": ping.hex(), "sent": sender.sent_datagrams,
                       "dropped": sender.dropped_datagrams}, f)
        os.replace(args.manifest + ".tmp", args.manifest)
    print("DONE", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
