"""The fake host's HTTP and HTTPS side: every GET request is logged, then
answered with the host's XML replies (or a fault)."""

import functools
import http.server
import select
import socket
import ssl
import time
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

from . import certs, pairing, png

STALL_LIMIT_S = 60


def xml_reply(elements, status="200", message="OK"):
    body = "".join("<%s>%s</%s>" % (name, escape(str(value)), name) for name, value in elements)
    return ('<?xml version="1.0" encoding="utf-8"?>\n<root status_code=%s status_message=%s>%s</root>'
            % (quoteattr(str(status)), quoteattr(message), body)).encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGameStreamHost/1"

    def log_message(self, format, *args):
        pass

    @property
    def host(self):
        return self.server.host

    def _peer_der(self):
        if isinstance(self.connection, ssl.SSLSocket):
            return self.connection.getpeercert(binary_form=True)
        return None

    def _send(self, code, body, content_type="application/xml"):
        try:
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True

    def _send_long(self, command, length):
        if command == "appasset":
            body = png.BOX_ART + bytes(max(0, length - len(png.BOX_ART)))
        else:
            empty = xml_reply([("filler", "")])
            body = xml_reply([("filler", "f" * max(0, length - len(empty)))])
        try:
            self.send_response(200)
            self.send_header("Content-Type", "image/png" if command == "appasset" else "application/xml")
            self.send_header("Connection", "close")
            self.end_headers()
            for start in range(0, len(body), 65536):
                self.wfile.write(body[start:start + 65536])
        except OSError:
            pass
        self.close_connection = True

    def _client_left_within(self, seconds):
        """Waits `seconds`; True as soon as the client closed or reset its
        connection."""
        poller = select.poll()
        poller.register(self.connection.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + seconds
        while not self.host.shutting_down.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if poller.poll(int(min(left, 0.05) * 1000) + 1):
                return True
        return False

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        command = url.path.lstrip("/")
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        peer = self._peer_der()
        self.host.log({
            "scheme": self.server.scheme,
            "command": command,
            "query": params,
            "raw_query": url.query,
            "authorization": self.headers.get("Authorization"),
            "client_cert_sha256": certs.der_sha256(peer) if peer else None,
        })

        faults = self.host.faults
        https = self.server.scheme == "https"
        if command in faults.stall or (https and command in faults.https_stall):
            deadline = time.monotonic() + STALL_LIMIT_S
            while time.monotonic() < deadline and not self.host.shutting_down.is_set():
                time.sleep(0.05)
            self.close_connection = True
            return
        if command in faults.hold and self._client_left_within(faults.hold[command] / 1000.0):
            self.host.log({"scheme": self.server.scheme, "event": "abandoned", "request": command})
            self.close_connection = True
            return
        if https and command in faults.https_close:
            self.close_connection = True
            return
        if https and command in faults.https_status:
            nth, code, message = faults.https_status[command]
            if nth is None or self.host.count_https_request(command) == nth:
                self._send(200, xml_reply([], code, message))
                return
        if command in faults.http_status:
            self._send(faults.http_status[command], b"fault", "text/plain")
            return
        if command in faults.status:
            code, message = faults.status[command]
            self._send(200, xml_reply([], code, message))
            return
        if command in faults.long:
            self._send_long(command, faults.long[command])
            return

        replies = {
            "serverinfo": self._serverinfo,
            "applist": self._applist,
            "appasset": self._appasset,
            "launch": self._launch,
            "resume": self._resume,
            "cancel": self._cancel,
            "pair": self._pair,
            "unpair": self._unpair,
        }
        for name, service in self.host.usbip_services.handlers().items():
            replies[name] = functools.partial(service, self)
        reply = replies.get(command)
        if reply is None:
            self._send(404, xml_reply([], "404", "Not found"))
            return
        # Everything but serverinfo, pairing and unpair needs a paired client
        # over HTTPS.
        if command not in ("serverinfo", "pair", "unpair") and \
                (self.server.scheme != "https" or not self.host.is_paired_client(peer)):
            self._send(200, xml_reply([], "401", "The client is not authorized"))
            return
        reply(params, peer)

    def _serverinfo(self, params, peer):
        options = self.host.options
        host = self.host
        with host.lock:
            running = host.running_game
            paired = host.paired_client_pem is not None
        if self.server.scheme == "https":
            paired = host.is_paired_client(peer)
        elif host.faults.plain_unpaired:
            paired = False
        prefix = "MJOLNIR_STATE" if options.nvidia else "FAKEHOST"
        elements = [
            ("hostname", options.hostname),
            ("appversion", options.appversion),
            ("GfeVersion", options.gfeversion),
            ("uniqueid", host.unique_id()),
            ("HttpsPort", host.https_port),
            ("ExternalPort", host.http_port),
            ("MaxLumaPixelsHEVC", "1869449984"),
            ("mac", options.mac),
            ("LocalIP", options.local_ip),
            ("ServerCodecModeSupport", options.codec_modes),
            ("PairStatus", "1" if paired else "0"),
            ("currentgame", running),
            ("state", prefix + ("_SERVER_BUSY" if running else "_SERVER_FREE")),
            ("gputype", options.gputype),
        ]
        if options.external_ip:
            elements.append(("ExternalIP", options.external_ip))
        modes = "".join("<DisplayMode><Width>%d</Width><Height>%d</Height><RefreshRate>%d</RefreshRate>"
                        "</DisplayMode>" % mode for mode in ((3840, 2160, 60), (1920, 1080, 120), (1280, 720, 60)))
        body = xml_reply(elements).replace(b"</root>", b"<SupportedDisplayMode>" + modes.encode() +
                                           b"</SupportedDisplayMode></root>")
        self._send(200, body)

    def _applist(self, params, peer):
        apps = "".join(
            "<App><IsHdrSupported>%d</IsHdrSupported><AppTitle>%s</AppTitle><ID>%d</ID>"
            "<IsAppCollectorGame>%d</IsAppCollectorGame></App>"
            % (app.get("hdr", 0), escape(app["title"]), app["id"], app.get("collector", 0))
            for app in self.host.options.apps)
        self._send(200, xml_reply([]).replace(b"</root>", apps.encode("utf-8") + b"</root>"))

    def _appasset(self, params, peer):
        faults = self.host.faults
        if faults.asset_garbage:
            self._send(200, b"this is not an image\n" * 8, "image/png")
            return
        body = png.BOX_ART
        if faults.asset_pad > len(body):
            body += bytes(faults.asset_pad - len(body))
        self._send(200, body, "image/png")

    def _launch(self, params, peer):
        with self.host.lock:
            self.host.running_game = int(params.get("appid", "0"))
        self.host.on_stream_request(params)
        self._send(200, xml_reply([("gamesession", "1"), ("sessionUrl0", self.host.session_url())]))

    def _resume(self, params, peer):
        self.host.on_stream_request(params)
        self._send(200, xml_reply([("resume", "1"), ("sessionUrl0", self.host.session_url())]))

    def _cancel(self, params, peer):
        if not self.host.faults.cancel_keeps_running:
            with self.host.lock:
                self.host.running_game = 0
        self._send(200, xml_reply([("cancel", "1")]))

    def _pair(self, params, peer):
        elements = pairing.handle(self.host, params, self.server.scheme, peer)
        self._send(200, xml_reply(list(elements.items())))

    def _unpair(self, params, peer):
        pairing.unpair(self.host)
        self._send(200, xml_reply([]))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, host, scheme):
        self.host = host
        self.scheme = scheme
        super().__init__((host.options.bind, 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.scheme == "https":
            # A fresh context per connection, so pairing changes which client
            # certificate is trusted at once.
            sock = self.host.server_context().wrap_socket(sock, server_side=True,
                                                          do_handshake_on_connect=False)
        return sock, address

    def finish_request(self, request, client_address):
        if self.scheme == "https":
            try:
                request.settimeout(10)
                request.do_handshake()
                request.settimeout(None)
            except (ssl.SSLError, OSError) as error:
                self.host.log({"scheme": "https", "event": "tls-refused", "reason": str(error)})
                # A lingering close: the alert is followed by the end of our
                # side, and what the client sent meanwhile (its request, right
                # after its Finished in TLS 1.3) is read away first, so that
                # the kernel does not answer it with a reset that can reach
                # the client before the alert does.
                try:
                    socket.socket.shutdown(request, socket.SHUT_WR)
                    request.settimeout(2)
                    while socket.socket.recv(request, 4096):
                        pass
                except OSError:
                    pass
                try:
                    request.close()
                except OSError:
                    pass
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass
