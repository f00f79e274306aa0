#!/usr/bin/env python3
"""Writes the seed inputs of the core's fuzz targets into corpus/<name>/.

The seeds are the tests' own fixtures: replies as the fake GameStream host
(tests/fakes/gamestream_host) sends them for each host profile, the RTSP texts
of the message tests, and hand-built transport datagrams. Run it again after
changing a fixture; the output is checked in.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

from gamestream_host import rtsp as fake_rtsp  # noqa: E402


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def rtsp_replies():
    texts = {
        "ok": "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n",
        "not_found": "RTSP/1.0 404 Not Found\r\nServer: x\r\n\r\n",
        "session": "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: DEADBEEFCAFE;timeout = 90\r\n"
                   "Transport: server_port=48000;a=b:c\r\nX-SS-Ping-Payload: 0123456789ABCDEF\r\n\r\n",
        "repeated": "RTSP/1.0 200 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n",
        "no_value": "RTSP/1.0 200 OK\r\nEmpty\r\nCSeq: 4\r\n\r\n",
        "cut": "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSess",
    }
    for name, text in texts.items():
        write("rtsp_reply", name, text)
    for name, profile in sorted(fake_rtsp.PROFILES.items()):
        sdp = fake_rtsp.describe_sdp(profile, "127.0.0.1")
        write("rtsp_reply", "describe_" + name,
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-length: %d\r\n\r\n%s"
              % (len(sdp), sdp))
        # Layout byte (stereo, 5.1, 7.1; all decoders), host codec bits.
        for layout in range(3):
            write("sdp_describe", "%s_%d" % (name, layout), bytes([layout | 4, 0xFF]) + sdp.encode())


def stun_replies():
    tid = bytes(range(1, 13))
    cookie = 0x2112A442
    mapped = struct.pack(">HHBBHI", 0x0020, 8, 0, 1, 40000 ^ (cookie >> 16), 0xC0000201 ^ cookie)
    software = struct.pack(">HH", 0x8022, 5) + b"kivo\0" + b"\0\0\0"
    for name, attributes in {"mapped": mapped, "software_then_mapped": software + mapped,
                             "none": software}.items():
        write("stun_reply", name, struct.pack(">HHI", 0x0101, len(attributes), cookie) + tid + attributes)
    write("stun_reply", "error", struct.pack(">HHI", 0x0111, 0, cookie) + tid)


def mulberry32(seed):
    z = (seed + 0x6D2B79F5) & 0xFFFFFFFF
    z = ((z ^ (z >> 15)) * (z | 1)) & 0xFFFFFFFF
    z ^= (z + ((z ^ (z >> 7)) * (z | 61))) & 0xFFFFFFFF
    return (z ^ (z >> 14)) & 0xFFFFFFFF


def framed(datagrams, mode):
    return bytes([mode]) + b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def header(peer, session, sent_time=1):
    return struct.pack(">HH", 0x8000 | (session << 12) | peer, sent_time)


def rudp_datagrams():
    connect_id = struct.pack("<I", mulberry32(0))
    fields = struct.pack(">HBBIIIIIIII", 0, 0, 0, 1400, 65536, 1, 0, 0, 5000, 2, 2) + connect_id
    verify = header(0, 3) + struct.pack(">BBH", 0x83, 0xFF, 1) + fields
    reply = b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
    reliable = header(0, 0) + struct.pack(">BBHH", 0x86, 0, 1, len(reply)) + reply
    empty = header(0, 0) + struct.pack(">BBHH", 0x86, 0, 1, 0)
    half = len(reply) // 2
    fragments = [header(0, 0) + struct.pack(">BBHHHIIII", 0x88, 0, 1 + i, 1, len(part), 2, i, len(reply), offset)
                 + part for i, (offset, part) in enumerate([(0, reply[:half]), (half, reply[half:])])]
    ping = header(0, 0) + struct.pack(">BBH", 0x85, 0xFF, 2)
    disconnect = header(0, 0) + struct.pack(">BBHI", 0x84, 0xFF, 3, 0)
    for limits in (0, 2):
        write("rudp_receive", "client_reply_%d" % limits, framed([verify, reliable, ping], 1 | limits))
        write("rudp_receive", "client_empty_%d" % limits, framed([verify, empty], 1 | limits))
        write("rudp_receive", "client_fragments_%d" % limits, framed([verify] + fragments + [disconnect],
                                                                   1 | limits))
    # The other side connects first.
    connect = header(0xFFF, 0) + struct.pack(">BBH", 0x82, 0xFF, 1) + \
        struct.pack(">HBBIIIIIIII", 0, 0xFF, 0xFF, 1400, 65536, 2, 0, 0, 5000, 2, 2) + b"\x01\x02\x03\x04" + \
        struct.pack(">I", 0)
    write("rudp_receive", "server_connect", framed([connect, reliable], 0))


if __name__ == "__main__":
    rtsp_replies()
    stun_replies()
    rudp_datagrams()
