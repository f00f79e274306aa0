"""The fake host's RTSP side: one request per TCP connection, answered and
closed, in plain text or in the encrypted framing (AES-128-GCM with the key
given by --rtsp-key). Hosts of generation 5 to 7 up to patch 403 also speak
RTSP over reliable UDP (reliableudp.py), answered by the same code: what a
request gets (answer_for) and how it is logged (log_request) do not depend on
the transport. Every request is logged before it is answered.

The host generations differ in what DESCRIBE announces; PROFILES holds one
host of each kind the client tells apart. Requests are answered as a host
would: OPTIONS, DESCRIBE with the host's SDP, SETUP of the audio, video and
control streams, ANNOUNCE (the client's SDP offer is logged) and PLAY.
"""

import re
import socketserver
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

READ_LIMIT_S = 10
STALL_LIMIT_S = 60
MAX_REQUEST_BYTES = 1 << 20
ENDLESS_LIMIT_BYTES = 64 << 20
# A trickled reply sends one byte per interval.
TRICKLE_INTERVAL_S = 0.02
SESSION_ID = "DEADBEEFCAFE"

# Opus layouts as hosts announce them: channel count, stream count, coupled
# stream count, then one mapping digit per channel. For 5.1 and 7.1 the first
# line is the normal layout and the second the high-quality one.
SURROUND_PARAMS = ["21101", "642014523", "660012345", "85301456723", "88001234567"]


class Profile:
    def __init__(self, appversion, codecs, rfi=True, surround=True, extended=None, encrypted=False,
                 reliable_udp=False):
        self.appversion = appversion
        self.codecs = codecs            # subset of {"h264", "hevc", "av1"}
        self.rfi = rfi
        self.surround = surround
        self.extended = extended or {}  # x-ss-general attributes of the extended protocol
        self.encrypted = encrypted      # the session URL asks for the encrypted framing
        self.reliable_udp = reliable_udp  # RTSP over reliable UDP on the RTSP port number too


PROFILES = {
    "gfe-7.1.431": Profile("7.1.431.0", {"h264", "hevc"}),
    "gfe-7.1.415": Profile("7.1.415.0", {"h264", "hevc"}),
    "gfe-7.1.400": Profile("7.1.400.0", {"h264", "hevc"}, reliable_udp=True),
    "gen6": Profile("6.1.0.0", {"h264"}, reliable_udp=True),
    "gen5": Profile("5.0.403.0", {"h264"}, rfi=False, reliable_udp=True),
    "gen4": Profile("4.1.1000.0", {"h264"}, rfi=False),
    "gen3": Profile("3.20.0.0", {"h264"}, rfi=False, surround=False),
    "extended": Profile("7.1.431.-1", {"h264", "hevc", "av1"},
                        extended={"featureFlags": "0x3", "encryptionSupported": "7",
                                  "encryptionRequested": "4", "kivoFeatures": "124"},
                        encrypted=True),
}


def describe_sdp(profile, address):
    lines = ["v=0", "o=- 0 0 IN IP4 %s" % address, "s=FakeHost", "c=IN IP4 %s" % address, "t=0 0"]
    for key, value in profile.extended.items():
        lines.append("a=x-ss-general.%s:%s" % (key, value))
    if profile.rfi:
        lines.append("a=x-nv-video[0].refPicInvalidation:1")
    lines.append("m=video 47998 RTP/AVP 96")
    if "hevc" in profile.codecs:
        lines += ["a=rtpmap:96 H265/90000", "a=fmtp:96 sprop-parameter-sets=AAAAAUAMAf//AWAAAAMAkAAAAwAAAwB4lZgJ"]
    else:
        lines += ["a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1"]
    if "av1" in profile.codecs:
        lines.append("a=rtpmap:98 AV1/90000")
    lines.append("m=audio 48000 RTP/AVP 97")
    lines.append("a=rtpmap:97 opus/48000/2")
    if profile.surround:
        lines += ["a=fmtp:97 surround-params=" + params for params in SURROUND_PARAMS]
    return "".join(line + "\r\n" for line in lines)


def content_length(head):
    """The Content-length a request's header block declares, or 0."""
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return int(match.group(1)) if match else 0


def stream_of(target):
    match = re.search(r"streamid=(\w+)", target or "")
    return match.group(1) if match else ""


class Request:
    def __init__(self, text, encrypted):
        self.encrypted = encrypted
        head, _, self.payload = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        self.command = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.protocol = parts[2] if len(parts) > 2 else ""
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append([name, value[1:] if value.startswith(" ") else value])

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def cseq(self):
        value = self.header("CSeq")
        try:
            return int(value)
        except (TypeError, ValueError):
            return None

    @property
    def keys(self):
        """Fault keys that match this request, most specific first."""
        stream = stream_of(self.target)
        return [self.command + "/" + stream, self.command] if stream else [self.command]


class Framing:
    """The encrypted framing: a length word with bit 31 set, a sequence
    number, the GCM tag, then the ciphertext."""

    def __init__(self, key):
        self.aead = AESGCM(key)
        self.lock = threading.Lock()
        self.sequence = 0

    @staticmethod
    def iv(sequence, side):
        return struct.pack("<I", sequence) + bytes(6) + side

    def open(self, header, body):
        length_word, sequence = struct.unpack(">II", header[:8])
        tag = header[8:24]
        return self.aead.decrypt(self.iv(sequence, b"CR"), body + tag, None)

    def seal(self, plain):
        with self.lock:
            self.sequence += 1
            sequence = self.sequence
        sealed = self.aead.encrypt(self.iv(sequence, b"HR"), plain, None)
        ciphertext, tag = sealed[:-16], sealed[-16:]
        return struct.pack(">II", len(ciphertext) | 0x80000000, sequence) + tag + ciphertext


def reply_parts(code, message, headers, body=""):
    """The reply's header block (with its empty line) and its body."""
    lines = ["RTSP/1.0 %d %s" % (code, message)] + ["%s: %s" % header for header in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"), body.encode("utf-8")


FILLER_HEADER = b"X-Filler: "


def pad_head(head, length):
    """The header block with a filler header that makes it `length` bytes
    long (or as short as the filler allows)."""
    filler = max(0, length - len(head) - len(FILLER_HEADER) - 2)
    return head[:-2] + FILLER_HEADER + b"f" * filler + b"\r\n\r\n"


def log_request(host, request, transport, client_port, extra=None):
    host.log(dict(extra or {}, **{
        "scheme": "rtsp",
        "transport": transport,
        "client_port": client_port,
        "encrypted": request.encrypted,
        "command": request.command,
        "target": request.target,
        "protocol": request.protocol,
        "cseq": request.cseq,
        "headers": request.headers,
        "payload": request.payload,
    }))


class Answer:
    """What the host does with one request: after delay_ms, one of
    "reply" (head, then body), "stall" (nothing), "close" (ends the
    connection without a reply), "endless" (a reply that never ends),
    "trickle" (a reply that never ends, one byte at a time) or "empty" (an
    empty message over reliable UDP; TCP closes)."""

    def __init__(self, action, delay_ms=0, head=b"", body=b"", truncate=False):
        self.action = action
        self.delay_ms = delay_ms
        self.head = head
        self.body = body
        self.truncate = truncate    # send only the first half of the header block


def answer_for(host, request):
    fault = {}
    for key in reversed(request.keys):
        fault.update(host.faults.rtsp.get(key, {}))
    delay_ms = fault.get("delay", 0)
    for action in ("stall", "close", "endless", "trickle", "empty"):
        if action in fault:
            return Answer(action, delay_ms)

    cseq = [("CSeq", str(request.cseq))] if request.cseq is not None else []
    if "status" in fault:
        head, body = reply_parts(fault["status"], "Fault", cseq)
    else:
        head, body = _reply(host, request, cseq)
    if "long" in fault:
        head = pad_head(head, fault["long"] - len(body))
    return Answer("reply", delay_ms, head, body, "truncate" in fault)


def _reply(host, request, cseq):
    profile = host.profile
    options = host.options
    command = request.command
    if command == "OPTIONS":
        return reply_parts(200, "OK", cseq + [("Public", "OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY")])
    if command == "DESCRIBE":
        body = describe_sdp(profile, options.bind)
        return reply_parts(200, "OK", cseq + [("Content-Type", "application/sdp"),
                                              ("Content-Length", str(len(body)))], body)
    if command == "SETUP":
        stream = stream_of(request.target)
        ports = {"audio": options.audio_port, "video": options.video_port, "control": options.control_port}
        if stream not in ports:
            return reply_parts(404, "Not Found", cseq)
        headers = list(cseq)
        if not host.faults.rtsp_no_session:
            headers.append(("Session", SESSION_ID + ";timeout = 90"))
        headers.append(("Transport", "server_port=%d" % ports[stream]))
        if profile.extended:
            headers.append(("X-SS-Ping-Payload", ("PING" + stream.upper()).ljust(16, "0")[:16]))
            if stream == "control":
                headers.append(("X-SS-Connect-Data", "0x1234abcd"))
        return reply_parts(200, "OK", headers)
    if command in ("ANNOUNCE", "PLAY"):
        if command == "ANNOUNCE" and host.stream is not None:
            host.stream.on_announce(request.payload)
        if command == "PLAY" and host.stream is not None:
            host.stream.on_play()
        return reply_parts(200, "OK", cseq)
    return reply_parts(501, "Not Implemented", cseq)


class Handler(socketserver.BaseRequestHandler):
    @property
    def host(self):
        return self.server.host

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.request.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read_request(self):
        """The request text and whether it came encrypted, or None."""
        first = self._read_exact(1)
        if first is None:
            return None
        if first[0] & 0x80:
            header = self._read_exact(23)
            if header is None:
                return None
            header = first + header
            length = struct.unpack(">I", header[:4])[0] & 0x7FFFFFFF
            body = self._read_exact(length) if length <= MAX_REQUEST_BYTES else None
            if body is None or self.host.framing is None:
                self.host.log({"scheme": "rtsp", "event": "unreadable-encrypted-request"})
                return None
            try:
                return self.host.framing.open(header, body).decode("utf-8"), True
            except Exception as error:   # a wrong key or tag
                self.host.log({"scheme": "rtsp", "event": "decrypt-failed", "reason": repr(error)})
                return None

        data = first
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk or len(data) > MAX_REQUEST_BYTES:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        needed = content_length(head)
        if needed > len(rest):
            more = self._read_exact(needed - len(rest))
            if more is None:
                return None
            rest += more
        return (head + b"\r\n\r\n" + rest).decode("utf-8"), False

    def handle(self):
        self.request.settimeout(READ_LIMIT_S)
        try:
            read = self._read_request()
        except OSError:
            return
        if read is None:
            return
        request = Request(*read)
        log_request(self.host, request, "tcp", self.client_address[1])
        try:
            self._answer(request)
        except OSError:
            pass

    def _encrypts(self, request):
        return request.encrypted and not self.host.faults.rtsp_plain_reply

    def _wire(self, request, data):
        return self.host.framing.seal(data) if self._encrypts(request) else data

    def _answer(self, request):
        answer = answer_for(self.host, request)
        if answer.delay_ms:
            time.sleep(answer.delay_ms / 1000.0)
        if answer.action == "stall":
            deadline = time.monotonic() + STALL_LIMIT_S
            while time.monotonic() < deadline and not self.host.shutting_down.is_set():
                time.sleep(0.05)
            return
        if answer.action in ("close", "empty"):
            return
        if answer.action == "endless":
            self._send_endless(request)
            return
        if answer.action == "trickle":
            self._send_trickle(request)
            return

        reply = answer.head + answer.body
        if answer.truncate and not self._encrypts(request):
            # Cut inside the header block, so the reply cannot be complete.
            reply = answer.head[:len(answer.head) // 2]
        wire = self._wire(request, reply)
        if answer.truncate and self._encrypts(request):
            wire = wire[:len(wire) // 2]   # a partial frame
        self.request.sendall(wire)

    def _send_endless(self, request):
        head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Filler: " % request.cseq
        self.request.sendall(head.encode("ascii"))
        filler = b"f" * 65536
        sent = 0
        while sent < ENDLESS_LIMIT_BYTES and not self.host.shutting_down.is_set():
            self.request.sendall(filler)
            sent += len(filler)


    def _send_trickle(self, request):
        head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Filler: " % request.cseq
        data = head.encode("ascii")
        deadline = time.monotonic() + STALL_LIMIT_S
        sent = 0
        while time.monotonic() < deadline and not self.host.shutting_down.is_set():
            self.request.sendall(data[sent:sent + 1] if sent < len(data) else b"f")
            sent += 1
            time.sleep(TRICKLE_INTERVAL_S)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, host):
        self.host = host
        super().__init__((host.options.bind, 0), Handler)

    def handle_error(self, request, client_address):
        pass

    def url(self):
        scheme = "rtspenc" if self.host.profile.encrypted else "rtsp"
        return "%s://%s:%d" % (scheme, self.host.options.bind, self.server_address[1])
