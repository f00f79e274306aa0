"""The fake host's whole stream, served from the host process itself when it
runs with --stream: after the RTSP handshake the client's control
connection (reliable UDP through Debian's libenet), the RTP video of a
fixture made by the ffmpeg tool, Opus audio and the input the client sends
on the control stream, all at once, as a host does.

SETUP announces the ports of this module's sockets. The keys come from the
launch or resume request (rikey, rikeyid) and the encryption choices from
the client's SDP offer (ANNOUNCE), so nothing is shared with the client.

Every control message the client sends is logged as
    {"scheme": "stream", "event": "control", "type": T, "payload": HEX}
and every input packet (control type 0x0206) additionally as
    {"scheme": "stream", "event": "input", "packet": TEXT, "received": MONOTONIC_S}
with the text of input.Decoder and the moment the library handed the
message over. Connects, disconnects, pings and the start
and end of the video are logged as events too ("control-connect",
"control-disconnect", "video-ping", "audio-ping", "video-start", "video-stop",
"audio-start", "stream-end"). With --stream-log-frames every frame sent is
logged as {"event": "video-frame", "frame": N, "last_sent": MONOTONIC_S}.

Commands (JSON lines on the host's standard input, see __main__):
    {"op": "end", "how": "graceful"}   the host's termination message with
                                       the graceful reason; the app stops
    {"op": "end", "how": "error", "code": C}
                                       the termination message with reason C
    {"op": "end", "how": "drop"}       video and audio stop and the control
                                       peer is dropped without a word (no
                                       disconnect handshake)
    {"op": "send", "type": T, "payload": HEX}
                                       a host control message
    {"op": "pause-video", "ms": N}     no video for N ms
"""

import ctypes
import os
import queue
import re
import socket
import struct
import subprocess
import threading
import time

from . import audio, control, input as input_module, libenet, video

SLICE_MS = 5
CHANNELS = 48
INPUT_TYPES = {0x0206}
TERMINATION_TYPE = {"encrypted": 0x0109, "plain": 0x0100}
GRACEFUL_REASON = 0x80030023
STOP_LIMIT_S = 5
FIXTURE_LIMIT_S = 120

CODEC_ARGUMENTS = {
    "h264": ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-bf", "0",
             "-bsf:v", "filter_units=remove_types=6,h264_metadata=aud=insert", "-f", "h264"],
    "hevc": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=30:bframes=0",
             "-bsf:v", "filter_units=remove_types=39|40,hevc_metadata=aud=insert", "-f", "hevc"],
}


def add_options(parser):
    parser.add_argument("--stream", action="store_true",
                        help="serve whole sessions: control, video, audio and input after RTSP")
    parser.add_argument("--stream-size", default="640x360", help="size of the video fixture")
    parser.add_argument("--stream-fps", type=int, default=60)
    parser.add_argument("--stream-frames", type=int, default=60, help="frames in the fixture (looped)")
    parser.add_argument("--stream-pattern", default="smptebars", help="ffmpeg lavfi source of the fixture")
    parser.add_argument("--stream-codec", choices=sorted(CODEC_ARGUMENTS), default="h264")
    parser.add_argument("--stream-bitrate", default="4M", help="encoder bitrate of the fixture")
    parser.add_argument("--stream-log-frames", action="store_true", help="log every video frame sent")


def make_fixture(options, workdir):
    path = os.path.join(workdir, "stream." + options.stream_codec)
    source = "%s=size=%s:rate=%d" % (options.stream_pattern, options.stream_size, options.stream_fps)
    command = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
               "-frames:v", str(options.stream_frames), "-pix_fmt", "yuv420p", "-b:v", options.stream_bitrate]
    command += CODEC_ARGUMENTS[options.stream_codec] + [path]
    subprocess.run(command, check=True, timeout=FIXTURE_LIMIT_S)
    with open(path, "rb") as f:
        return f.read()


def offer_number(offer, name, default=0):
    match = re.search(r"a=%s:(-?\d+)" % re.escape(name), offer or "")
    return int(match.group(1)) if match else default


class Keys:
    """What one launch or resume request tells the host."""

    def __init__(self, params):
        self.key = bytes.fromhex(params.get("rikey", "00" * 16))
        try:
            self.key_id = int(params.get("rikeyid", "0")) & 0xFFFFFFFF
        except ValueError:
            self.key_id = 0


class VideoArgs:
    """The options video.Sender reads."""

    def __init__(self, codec, packet_size, host_version, key):
        self.seed = 1
        self.host_version = host_version
        self.packet_size = packet_size
        self.first_sequence = 0x1000
        self.codec = codec
        self.encrypt = key.hex() if key else None
        self.max_block_shards = 255
        self.fec_percent = 20
        self.rtp_extension = False
        self.loss = self.repairable_loss = self.reorder = self.duplicate = 0.0
        self.burst_every = self.burst_length = 0
        self.stale_copies = self.zero_frame_field = False


class Stream:
    def __init__(self, host):
        self.host = host
        options = host.options
        self.version = [int(p) for p in options.appversion.split(".")]
        self.encrypted_control = tuple(self.version[:3]) >= (7, 1, 431)
        self.data = make_fixture(options, host.workdir)
        self.frames = video.split_annexb(self.data, options.stream_codec)
        self.keys = Keys({})
        self.offer = ""
        self.commands = queue.Queue()
        self.stop = threading.Event()
        self.session_stop = threading.Event()
        # Media flows once the handshake's PLAY came, as from a host.
        self.played = threading.Event()
        self.video_paused_until = 0.0
        self.lock = threading.Lock()

        self.lib = libenet.library()
        address = libenet.address(options.bind, 0)
        self.enet = self.lib.enet_host_create(ctypes.byref(address), 2, CHANNELS, 0, 0)
        if not self.enet:
            raise OSError("no control port")
        fd = ctypes.c_int.from_address(self.enet).value
        with socket.socket(fileno=os.dup(fd)) as dup:
            options.control_port = dup.getsockname()[1]
        self.peer = None
        self.crypto = None

        self.video_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.video_sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        self.video_sock.bind((options.bind, 0))
        options.video_port = self.video_sock.getsockname()[1]
        self.audio_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.audio_sock.bind((options.bind, 0))
        options.audio_port = self.audio_sock.getsockname()[1]
        self.senders = {"video": None, "audio": None}
        self.threads = [threading.Thread(target=self._control_loop, daemon=True),
                        threading.Thread(target=self._serve_pings,
                                         args=("video", self.video_sock, self._send_video), daemon=True),
                        threading.Thread(target=self._serve_pings,
                                         args=("audio", self.audio_sock, self._send_audio), daemon=True)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def close(self):
        self.stop.set()
        self.session_stop.set()
        for thread in self.threads + list(self.senders.values()):
            if thread is not None:
                thread.join(STOP_LIMIT_S)
        self.video_sock.close()
        self.audio_sock.close()
        self.lib.enet_host_destroy(self.enet)

    def log(self, event, **fields):
        entry = {"scheme": "stream", "event": event}
        entry.update(fields)
        self.host.log(entry)

    # Called by the web and RTSP sides.
    def on_launch(self, params):
        with self.lock:
            self.keys = Keys(params)
            self.offer = ""
        self.played.clear()
        # A new session: whatever ended the last one is over.
        self.session_stop.clear()

    def on_announce(self, payload):
        with self.lock:
            self.offer = payload

    def on_play(self):
        self.played.set()

    def _wait_for_play(self):
        """True once PLAY came; False when the stream stops first."""
        while not self.played.wait(0.05):
            if self.stop.is_set():
                return False
        return True

    def encryption_enabled(self):
        with self.lock:
            offer = self.offer
        enabled = offer_number(offer, "x-ss-general.encryptionEnabled")
        # Hosts of 7.1.431 on: feature flags 167 ask for encrypted audio.
        if offer_number(offer, "x-nv-general.featureFlags") == 167:
            enabled |= 0x4
        return enabled

    def command(self, cmd):
        self.commands.put(cmd)

    # The control connection; the only thread that calls the library.
    def _control_loop(self):
        event = libenet.Event()
        while not self.stop.is_set():
            while not self.commands.empty():
                self._carry_out(self.commands.get())
            if self.lib.enet_host_service(self.enet, ctypes.byref(event), SLICE_MS) > 0:
                self._on_event(event)

    def _on_event(self, event):
        if event.type == libenet.EVENT_CONNECT:
            self.peer = libenet.peer_address(event.peer)
            with self.lock:
                key = self.keys.key
            self.crypto = None
            if self.encrypted_control:
                self.crypto = control.Crypto(key, bool(self.encryption_enabled() & 0x1))
            self.session_stop.clear()
            self.log("control-connect", data=event.data)
        elif event.type == libenet.EVENT_DISCONNECT:
            if libenet.peer_address(event.peer) == self.peer:
                self.peer = None
                self.session_stop.set()
            self.log("control-disconnect")
        elif event.type == libenet.EVENT_RECEIVE:
            received = time.monotonic()
            data = libenet.packet_bytes(event.packet)
            self.lib.enet_packet_destroy(event.packet)
            self._on_message(data, received)

    def _on_message(self, data, received):
        if self.crypto is not None:
            opened = self.crypto.open(data)
            if opened is None:
                self.log("control-undecryptable", length=len(data))
                return
            _, msg_type, payload = opened
        else:
            if len(data) < 2:
                return
            msg_type, payload = struct.unpack_from("<H", data)[0], data[2:]
        self.log("control", type=msg_type, payload=payload.hex())
        if msg_type in INPUT_TYPES:
            with self.lock:
                keys = self.keys
            decoder = input_module.Decoder(self.host.options.appversion, keys.key,
                                           struct.pack(">I", keys.key_id) + bytes(12))
            self.log("input", packet=decoder.decode(decoder.open_message(payload)), received=received)

    def _send_message(self, msg_type, payload):
        if self.peer is None:
            return
        if self.crypto is not None:
            data = self.crypto.seal(msg_type, payload)
        else:
            data = struct.pack("<H", msg_type) + payload
        packet = self.lib.enet_packet_create(data, len(data), libenet.PACKET_FLAG_RELIABLE)
        if self.lib.enet_peer_send(libenet.peer_at(self.peer), 0, packet) < 0:
            self.lib.enet_packet_destroy(packet)
        self.lib.enet_host_flush(self.enet)

    def _carry_out(self, cmd):
        op = cmd.get("op")
        if op == "end":
            how = cmd.get("how", "graceful")
            self.session_stop.set()
            if how == "drop":
                if self.peer is not None:
                    self.lib.enet_peer_reset(libenet.peer_at(self.peer))
                    self.peer = None
            else:
                reason = GRACEFUL_REASON if how == "graceful" else int(cmd.get("code", 0x80000001))
                kind = "encrypted" if self.encrypted_control else "plain"
                self._send_message(TERMINATION_TYPE[kind], struct.pack(">I", reason))
                if how == "graceful":
                    with self.host.lock:
                        self.host.running_game = 0
            self.log("stream-end", how=how)
        elif op == "send":
            self._send_message(int(cmd["type"]), bytes.fromhex(cmd.get("payload", "")))
        elif op == "pause-video":
            self.video_paused_until = time.monotonic() + cmd.get("ms", 0) / 1000.0
        self.log("done", op=op)

    # Video and audio: every ping from a new address starts the sending
    # anew, to that address.
    def _serve_pings(self, kind, sock, send):
        client = None
        sock.settimeout(0.1)
        while not self.stop.is_set():
            try:
                message, address = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            sender = self.senders[kind]
            if address == client and sender is not None and sender.is_alive():
                continue
            client = address
            self.log(kind + "-ping", ping=message.hex())
            if sender is not None:
                sender.join(STOP_LIMIT_S)
            self.senders[kind] = threading.Thread(target=send, args=(address,), daemon=True)
            self.senders[kind].start()

    def _send_video(self, client):
        options = self.host.options
        if not self._wait_for_play():
            return
        with self.lock:
            keys = self.keys
            offer = self.offer
        packet_size = offer_number(offer, "x-nv-video[0].packetSize", 1024)
        key = keys.key if self.encryption_enabled() & 0x2 else None
        sender = video.Sender(VideoArgs(options.stream_codec, packet_size, options.appversion, key))
        self.log("video-start", packet_size=packet_size, encrypted=key is not None)
        interval = 1.0 / options.stream_fps
        start = time.monotonic()
        number = 0
        while not self.stop.is_set() and not self.session_stop.is_set():
            due = start + number * interval
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            if time.monotonic() < self.video_paused_until:
                number += 1
                continue
            offset, length, is_key = self.frames[number % len(self.frames)]
            frame_number = number + 1
            timestamp = (frame_number * 90000 // options.stream_fps) & 0xFFFFFFFF
            blocks = sender.packetize(frame_number, self.data[offset:offset + length], is_key, timestamp)
            try:
                for datagrams, _ in blocks:
                    for _, datagram in datagrams:
                        self.video_sock.sendto(sender.seal(frame_number, datagram), client)
            except OSError:
                break
            if options.stream_log_frames:
                self.log("video-frame", frame=frame_number, last_sent=time.monotonic())
            number += 1
        self.log("video-stop", frames=number)

    # Audio: Opus from audio.Sender's encoder, encrypted when the offer says so.
    def _send_audio(self, client):
        if not self._wait_for_play():
            return
        with self.lock:
            keys = self.keys
            offer = self.offer
        duration_ms = offer_number(offer, "x-nv-aqos.packetDuration", 5)
        key = keys.key if self.encryption_enabled() & 0x4 else None
        encoder = audio.OpusEncoder(duration_ms)
        self.log("audio-start", duration_ms=duration_ms, encrypted=key is not None)
        start = time.monotonic()
        n = 0
        block = []
        while not self.stop.is_set() and not self.session_stop.is_set():
            due = start + n * duration_ms / 1000.0
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            sequence = n & 0xFFFF
            timestamp = (n * duration_ms) & 0xFFFFFFFF
            opus = encoder.next_packet()
            payload = audio.encrypt(key, keys.key_id, sequence, opus) if key else opus
            header = struct.pack(">BBHII", 0x80, audio.DATA_TYPE, sequence, timestamp, audio.SSRC)
            try:
                self.audio_sock.sendto(header + payload, client)
                if sequence % 4 == 0:
                    block = []
                block.append(payload)
                # Constant-bitrate packets: the four shards are the same size.
                if len(block) == 4 and len({len(p) for p in block}) == 1:
                    base = (sequence - 3) & 0xFFFF
                    base_ts = (timestamp - 3 * duration_ms) & 0xFFFFFFFF
                    for index, row in enumerate(audio.PARITY_ROWS):
                        fec_header = struct.pack(">BBHII", 0x80, audio.FEC_TYPE, (base + 0x8000 + index) & 0xFFFF,
                                                 0, audio.SSRC)
                        fec = struct.pack(">BBHII", index, audio.DATA_TYPE, base, base_ts, audio.SSRC)
                        self.audio_sock.sendto(fec_header + fec + audio.parity_shard(row, block), client)
            except OSError:
                break
            n += 1
