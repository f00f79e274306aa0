"""The fake host's RTSP over reliable UDP, which hosts of generation 5 to 7 up
to patch 403 speak: Debian's libenet (plain ENet 1.3) listens on the UDP port
of the same number as the RTSP TCP port, one connection per client for the
whole handshake.

A request comes as one reliable packet on channel 0 with its header block; a
request that declares a Content-length sends its payload as the next packet.
A reply goes back as one packet with its header block, and its body (the SDP
of DESCRIBE) as a second packet. Requests are logged and answered by the
TCP side's code (rtsp.log_request, rtsp.answer_for), so both transports log
the same lines, plus the number of packets a request came in ("packets");
connects and disconnects are logged as events.

One thread runs the library (it is not thread-safe): it services the host in
short slices and carries out delayed answers when they are due, so a delayed
or stalled request never stops acknowledgements and pings."""

import ctypes
import select
import socket
import threading
import time

from . import libenet, rtsp

SLICE_MS = 20
PEER_LIMIT = 4
STOP_LIMIT_S = 5
TRANSPORT = "reliable-udp"


class Server:
    """Mirrors the socketserver calls __main__ makes: serve_forever,
    shutdown, server_close. Raises OSError when the UDP port is taken."""

    def __init__(self, host, port):
        self.host = host
        self.server_address = (host.options.bind, port)
        self._stop = threading.Event()
        self._done = threading.Event()
        self._peers = {}     # peer slot -> {"port", "head": a header block waiting for its payload}
        self._due = []       # [time, peer slot, Answer], in time order
        self._socket = None
        self._enet = None
        if host.faults.rtsp_udp_silent:
            self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self._socket.bind(self.server_address)
            except OSError:
                self._socket.close()
                raise
            return
        self._lib = libenet.library()
        address = libenet.address(host.options.bind, port)
        self._enet = self._lib.enet_host_create(ctypes.byref(address), PEER_LIMIT, 1, 0, 0)
        if not self._enet:
            raise OSError("UDP port %d is not free" % port)

    def serve_forever(self, poll_interval=None):
        try:
            if self._enet:
                self._serve()
            else:
                self._swallow()
        finally:
            self._done.set()

    def shutdown(self):
        self._stop.set()
        self._done.wait(STOP_LIMIT_S)

    def server_close(self):
        if self._enet:
            self._lib.enet_host_destroy(self._enet)
            self._enet = None
        if self._socket:
            self._socket.close()
            self._socket = None

    def _log(self, event, port):
        self.host.log({"scheme": "rtsp", "transport": TRANSPORT, "event": event, "client_port": port})

    def _swallow(self):
        """The silent port: every datagram is read, logged and dropped."""
        while not self._stop.is_set():
            ready, _, _ = select.select([self._socket], [], [], SLICE_MS / 1000.0)
            if ready:
                _, source = self._socket.recvfrom(65536)
                self._log("datagram-ignored", source[1])

    def _serve(self):
        event = libenet.Event()
        while not self._stop.is_set():
            wait_ms = SLICE_MS
            if self._due:
                wait_ms = max(0, min(wait_ms, int((self._due[0][0] - time.monotonic()) * 1000)))
            if self._lib.enet_host_service(self._enet, ctypes.byref(event), wait_ms) > 0:
                self._on_event(event)
            now = time.monotonic()
            while self._due and self._due[0][0] <= now:
                _, slot, answer = self._due.pop(0)
                self._carry_out(slot, answer)

    def _on_event(self, event):
        slot = libenet.peer_address(event.peer)
        if event.type == libenet.EVENT_CONNECT:
            port = libenet.peer_port(slot)
            self._peers[slot] = {"port": port, "head": None}
            self._log("connect", port)
        elif event.type == libenet.EVENT_DISCONNECT:
            state = self._peers.pop(slot, None)
            self._due = [due for due in self._due if due[1] != slot]
            self._log("disconnect", state["port"] if state else None)
        elif event.type == libenet.EVENT_RECEIVE:
            data = ctypes.string_at(event.packet.contents.data, event.packet.contents.dataLength)
            self._lib.enet_packet_destroy(event.packet)
            state = self._peers.get(slot)
            if state is not None:
                self._on_packet(slot, state, data)

    def _on_packet(self, slot, state, data):
        packets = 1
        if state["head"] is not None:
            text, state["head"], packets = state["head"] + data, None, 2
        else:
            head, end, rest = data.partition(b"\r\n\r\n")
            if end and not rest and rtsp.content_length(head) > 0:
                state["head"] = data
                return
            text = data
        request = rtsp.Request(text.decode("utf-8", "replace"), False)
        rtsp.log_request(self.host, request, TRANSPORT, state["port"], {"packets": packets})
        answer = rtsp.answer_for(self.host, request)
        due = time.monotonic() + answer.delay_ms / 1000.0
        self._due.append([due, slot, answer])
        self._due.sort(key=lambda entry: entry[0])

    def _carry_out(self, slot, answer):
        peer = libenet.peer_at(slot)
        if answer.action == "reply":
            head = answer.head[:len(answer.head) // 2] if answer.truncate else answer.head
            for data in (head, answer.body):
                if data:
                    self._send(peer, data)
            self._lib.enet_host_flush(self._enet)
        elif answer.action == "close":
            self._lib.enet_peer_disconnect(peer, 0)
        elif answer.action == "empty":
            self._send(peer, b"")
            self._lib.enet_host_flush(self._enet)
        # "stall" sends nothing; "endless" and "trickle" are faults of the TCP
        # side.

    def _send(self, peer, data):
        packet = self._lib.enet_packet_create(data, len(data), libenet.PACKET_FLAG_RELIABLE)
        if packet and self._lib.enet_peer_send(peer, 0, packet) < 0:
            self._lib.enet_packet_destroy(packet)
