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

from gamestream_host import certs, web  # noqa: E402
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


def host_replies():
    modes = "".join("<DisplayMode><Width>%d</Width><Height>%d</Height><RefreshRate>%d</RefreshRate>"
                    "</DisplayMode>" % mode for mode in ((3840, 2160, 60), (1920, 1080, 120), (1280, 720, 60)))
    for name, state, extra in (("free", "FAKEHOST_SERVER_FREE", []),
                               ("busy_external", "MJOLNIR_STATE_SERVER_BUSY", [("ExternalIP", "203.0.113.7")])):
        elements = [("hostname", "fakehost"), ("appversion", "7.1.431.-1"), ("GfeVersion", "3.23.0.74"),
                    ("uniqueid", "0123456789ABCDEF"), ("HttpsPort", 47984), ("ExternalPort", 47989),
                    ("MaxLumaPixelsHEVC", "1869449984"), ("mac", "01:23:45:67:89:ab"), ("LocalIP", "10.0.0.2"),
                    ("ServerCodecModeSupport", "259"), ("PairStatus", "1"), ("currentgame", 5),
                    ("state", state), ("gputype", "Fake GPU")] + extra
        body = web.xml_reply(elements).replace(
            b"</root>", b"<SupportedDisplayMode>" + modes.encode() + b"</SupportedDisplayMode></root>")
        write("host_serverinfo", name, body)
    write("host_serverinfo", "error", web.xml_reply([], status="503", message="The host is busy"))

    apps = "".join("<App><IsHdrSupported>%d</IsHdrSupported><AppTitle>%s</AppTitle><ID>%d</ID>"
                   "<IsAppCollectorGame>%d</IsAppCollectorGame></App>" % app
                   for app in ((0, "Desktop", 1, 0), (1, "Game &amp; more", 7, 1)))
    write("host_applist", "two_apps", web.xml_reply([]).replace(b"</root>", apps.encode() + b"</root>"))
    write("host_applist", "incomplete_last", b"<root status_code=\"200\"><App><ID>5</ID><AppTitle>X</AppTitle>"
                                             b"</App><App><ID>6</ID></App></root>")
    write("host_applist", "none", b"<root status_code=\"200\"/>")

    key = certs.new_key()
    cert_pem = certs.cert_pem(certs.self_signed(key, "fakehost"))
    stages = {
        "stage1": [("paired", "1"), ("plaincert", cert_pem.hex())],
        "stage1_busy": [("paired", "1"), ("plaincert", "")],
        "stage2": [("paired", "1"), ("challengeresponse", bytes(range(48)).hex())],
        "stage3": [("paired", "1"), ("pairingsecret", (bytes(16) + certs.sign_sha256(key, bytes(16))).hex())],
        "refused": [("paired", "0")],
    }
    for name, elements in stages.items():
        write("pairing_reply", name, web.xml_reply(elements))


def pairing_sequences():
    """The host's replies of whole pairing exchanges, zero-separated after a
    version byte (1: generation 7); the target fills in the markers."""
    def seq(version, *replies):
        return bytes([version]) + b"\0".join(replies)

    def ok(*elements):
        return web.xml_reply([("paired", "1")] + list(elements))

    cert = ok(("plaincert", "{cert}"))
    response = ok(("challengeresponse", "{challengeresponse}"))
    secret = ok(("pairingsecret", "{pairingsecret}"))
    sequences = {
        "paired_gen7": seq(1, cert, response, secret, ok(), ok()),
        "paired_gen5": seq(0, cert, response, secret, ok(), ok()),
        "busy": seq(1, ok(("plaincert", ""))),
        "wrong_answer": seq(1, cert, ok(("challengeresponse", bytes(range(48)).hex())), secret),
        "refused_stage4": seq(0, cert, response, secret, web.xml_reply([("paired", "0")])),
        "refused_stage5": seq(1, cert, response, secret, ok(), web.xml_reply([("paired", "0")])),
        "error_status": seq(1, cert, response, web.xml_reply([], status="400", message="Bad")),
    }
    for name, data in sequences.items():
        write("pairing_sequence", name, data)


def rtsp_rudp_sockets():
    """Mode byte (1: the reply's payload follows in a packet of its own),
    then pieces: kind (0 reliable, 1 unsequenced, 2 unreliable, 3 raw
    datagram), 16-bit length, bytes."""
    def piece(kind, data):
        data = data.encode() if isinstance(data, str) else data
        return bytes([kind]) + struct.pack(">H", len(data)) + data

    sdp = fake_rtsp.describe_sdp(sorted(fake_rtsp.PROFILES.items())[0][1], "127.0.0.1")
    header = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-length: %d\r\n\r\n" % len(sdp)
    seeds = {
        "options": b"\0" + piece(0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: DEADBEEF;timeout = 90\r\n\r\n"),
        "describe_split": b"\1" + piece(0, header) + piece(0, sdp),
        "describe_large": b"\1" + piece(0, header) + piece(0, sdp + "a=x-pad:" + "p" * 6000 + "\r\n"),
        "describe_refused": b"\1" + piece(0, "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n"),
        "describe_missing_payload": b"\1" + piece(0, header),
        "unreliable_then_reliable": b"\0" + piece(2, "RTSP/1.0 500 x\r\n\r\n")
                                    + piece(1, "junk") + piece(0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"),
        "raw_datagram_first": b"\0" + piece(3, bytes(12)) + piece(0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"),
        "empty_packet": b"\1" + piece(0, b"") + piece(0, sdp),
    }
    for name, data in seeds.items():
        write("rtsp_rudp_socket", name, data)


def prompt_requests():
    import json
    requests = {
        "placed": {"title": "Connection lost", "message": "Reconnect?", "accept": "Reconnect", "dismiss": "Quit",
                   "busy": False, "x": 120, "y": -40},
        "busy_scrollable": {"title": "\uc5f0\uacb0", "message": "line\n" * 40, "accept": "OK", "dismiss": "",
                            "busy": True, "scrollable": True},
        "odd_position": {"title": "t", "x": 1.5, "y": "3"},
    }
    for name, request in requests.items():
        write("prompt_request", name, json.dumps(request, separators=(",", ":"), ensure_ascii=False))
    write("prompt_request", "not_an_object", "[1,2,3]")


if __name__ == "__main__":
    prompt_requests()
    pairing_sequences()
    rtsp_rudp_sockets()
    host_replies()
    rtsp_replies()
    stun_replies()
    rudp_datagrams()
