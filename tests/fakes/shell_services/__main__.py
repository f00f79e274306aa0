"""Fake web services of the shell: crash-report ingest, update manifest, host
compatibility text and gamepad mapping database.

    python3 -m shell_services --root DIR --log FILE [--tls --ca-out FILE]

Serves on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on standard
output once it listens. Bodies are read from files in DIR at request time:

    client-version.json      GET /api/public/client-version
    compatibility.txt        GET /compatibility/v1
    gamecontrollerdb.txt     GET /SDL_GameControllerDB/gamecontrollerdb.txt
                             (304 when If-Modified-Since is not older than
                             the file's modification time)
    status-<name>            optional: a status code to answer instead

Envelopes posted to /api/<project>/envelope/ are decoded and every request is
appended to the log as one JSON object per line.
"""

import argparse
import email.utils
import http.server
import json
import os
import ssl
import sys
import threading

ROUTES = {
    "/api/public/client-version": "client-version.json",
    "/compatibility/v1": "compatibility.txt",
    "/SDL_GameControllerDB/gamecontrollerdb.txt": "gamecontrollerdb.txt",
}


def decode_envelope(body):
    """Splits an envelope into its header and items, decoding JSON payloads."""
    lines = body.split(b"\n", 1)
    header = json.loads(lines[0] or b"{}")
    rest = lines[1] if len(lines) > 1 else b""
    items = []
    while rest.strip():
        item_header_line, _, rest = rest.partition(b"\n")
        item_header = json.loads(item_header_line)
        length = item_header.get("length")
        if length is None:
            payload, _, rest = rest.partition(b"\n")
        else:
            payload, rest = rest[:length], rest[length:]
            if rest.startswith(b"\n"):
                rest = rest[1:]
        try:
            decoded = json.loads(payload)
        except ValueError:
            decoded = None
        items.append({"type": item_header.get("type"), "length": len(payload), "payload": decoded})
    return header, items


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _record(self, entry):
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def _send(self, status, body=b"", headers=None):
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        entry = {"method": "GET", "path": self.path,
                 "if_modified_since": self.headers.get("If-Modified-Since"),
                 "authorization": self.headers.get("Authorization")}
        self._record(entry)
        name = ROUTES.get(self.path)
        if name is None:
            self._send(404)
            return
        root = self.server.root
        status_file = os.path.join(root, "status-" + name)
        if os.path.exists(status_file):
            with open(status_file, encoding="utf-8") as f:
                self._send(int(f.read().strip()))
            return
        path = os.path.join(root, name)
        if not os.path.exists(path):
            self._send(404)
            return
        mtime = int(os.path.getmtime(path))
        since = self.headers.get("If-Modified-Since")
        if since and name == "gamecontrollerdb.txt":
            try:
                since_time = email.utils.parsedate_to_datetime(since).timestamp()
            except (TypeError, ValueError):
                since_time = None
            if since_time is not None and mtime <= since_time:
                self._send(304)
                return
        with open(path, "rb") as f:
            body = f.read()
        self._send(200, body, {"Last-Modified": email.utils.formatdate(mtime, usegmt=True)})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = {"method": "POST", "path": self.path, "auth": self.headers.get("X-Sentry-Auth"),
                 "content_type": self.headers.get("Content-Type")}
        parts = self.path.strip("/").split("/")
        if len(parts) == 3 and parts[0] == "api" and parts[2] == "envelope":
            try:
                header, items = decode_envelope(body)
                entry.update({"project": parts[1], "envelope": header, "items": items})
            except ValueError as error:
                entry["error"] = str(error)
            self._record(entry)
            self._send(200, json.dumps({"id": header.get("event_id") if "error" not in entry else None}).encode(),
                       {"Content-Type": "application/json"})
            return
        self._record(entry)
        self._send(404)


def die_with_parent():
    """Ends this process when the test that started it ends, however it ends."""
    try:
        import ctypes
        import signal
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--ca-out")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    if args.tls:
        from cryptography.hazmat.primitives import serialization
        from gamestream_host import certs

        key = certs.new_key()
        # A name of its own: tests trust several of these in one process.
        cert = certs.self_signed(key, "shell services fake %d-%s" % (os.getpid(), os.urandom(4).hex()))
        cert_pem = cert.public_bytes(serialization.Encoding.PEM)
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        pem_path = os.path.join(args.root, ".server.pem")
        with open(pem_path, "wb") as f:
            f.write(cert_pem + key_pem)
        if args.ca_out:
            with open(args.ca_out, "wb") as f:
                f.write(cert_pem)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem_path)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
