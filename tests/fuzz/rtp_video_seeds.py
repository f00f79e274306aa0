"""Writes the seed inputs of the rtp_video fuzz target into corpus/rtp_video/.

Each seed is one configuration byte and datagrams (16-bit little-endian
length, bytes) that the fake host's video sender builds from small
hand-made frames, with FEC and some loss:

    PYTHONPATH=tests/fakes python3 tests/fuzz/rtp_video_seeds.py
"""

import argparse
import os
import struct

from gamestream_host.video import Sender

HERE = os.path.dirname(os.path.abspath(__file__))


def annexb(*units):
    return b"".join(b"\x00\x00\x00\x01" + bytes(u) for u in units)


def frames_for(codec):
    if codec == "h264":
        key = annexb([0x09, 0xF0], [0x67, 0x64, 0x00, 0x0D] + [0xAC] * 12, [0x68, 0xEB, 0xC3],
                     [0x65, 0x88] + [0x84] * 500)
        delta = annexb([0x09, 0x30], [0x41, 0x9A] + [0x21] * 180)
    elif codec == "hevc":
        key = annexb([0x46, 0x01, 0x10], [0x40, 0x01] + [0x0C] * 20, [0x42, 0x01] + [0x01] * 30,
                     [0x44, 0x01, 0xC1], [0x26, 0x01] + [0xAF] * 500)
        delta = annexb([0x46, 0x01, 0x50], [0x02, 0x01] + [0xD0] * 180)
    else:
        key = bytes([0x12, 0x00, 0x0A, 0x0B]) + bytes(range(1, 200)) * 3
        delta = bytes([0x12, 0x00, 0x32, 0x40]) + bytes(range(1, 64)) * 3
    return [(key, True), (delta, False), (delta, False), (key, True), (delta, False)]


def seed(codec, config, loss, blocks, version):
    args = argparse.Namespace(codec=codec, packet_size=256, fec_percent=50, max_block_shards=blocks,
                              host_version=version, first_sequence=0x7F00, rtp_extension=False, loss=0.0,
                              repairable_loss=loss, burst_every=0, burst_length=0, reorder=0.1 if loss else 0.0,
                              duplicate=0.0, encrypt=None, seed=7)
    sender = Sender(args)
    out = bytearray([config])
    for number, (data, key) in enumerate(frames_for(codec), start=1):
        blocks_out = sender.packetize(number, data, key, number * 1500)
        for _, datagram in sender.apply_faults(blocks_out):
            out += struct.pack("<H", len(datagram)) + datagram
    return bytes(out)


def main():
    target = os.path.join(HERE, "corpus", "rtp_video")
    os.makedirs(target, exist_ok=True)
    seeds = {
        "h264-clean": seed("h264", 0x00, 0.0, 255, "7.1.431.-1"),
        "h264-loss-rfi": seed("h264", 0x04, 0.3, 255, "7.1.431.-1"),
        "h264-blocks-direct": seed("h264", 0x08, 0.2, 2, "7.1.431.-1"),
        "hevc-loss": seed("hevc", 0x01, 0.3, 255, "7.1.431.-1"),
        "hevc-old-host": seed("hevc", 0x21, 0.0, 255, "7.1.349.0"),
        "av1-blocks": seed("av1", 0x02, 0.2, 2, "7.1.431.-1"),
        "av1-gen5": seed("av1", 0x32, 0.3, 255, "5.0.0.0"),
    }
    for name, data in seeds.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
