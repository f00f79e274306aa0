"""Fake chat-client IPC socket for the rich-presence tests.

    python3 -m discord_ipc --dir DIR --log FILE [--mode ready|close|error]

Listens on DIR/discord-ipc-0 and prints "LISTENING" once it does. Each frame
is 8 bytes of header (opcode, length; little endian) and JSON. Every event is
appended to the log as one JSON object per line: {"event": "connect"},
{"event": "frame", "op": n, "payload": {...}} and {"event": "eof"}.

Modes: "ready" answers the handshake with a READY dispatch for user "tester";
"close" answers it with a close frame (code 4000, "Invalid client ID");
"error" sends READY and then an ERROR dispatch (code 4005, "bad activity")
after the first activity update. Pings are sent by none; a PING from the test
driver is answered.
"""

import argparse
import json
import os
import socket
import struct
import sys


def die_with_parent():
    try:
        import ctypes
        import signal
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def send_frame(conn, op, obj):
    payload = json.dumps(obj).encode()
    conn.sendall(struct.pack("<II", op, len(payload)) + payload)


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def answer(conn, op, payload, args, state):
    if op == 0:
        if args.mode == "close":
            send_frame(conn, 2, {"code": 4000, "message": "Invalid client ID"})
            log(args.log, {"event": "closed"})
            state["closed"] = True
            return
        send_frame(conn, 1, {"cmd": "DISPATCH", "evt": "READY",
                             "data": {"v": 1, "user": {"id": "1", "username": "tester"}}})
    elif op == 1 and payload.get("cmd") == "SET_ACTIVITY":
        send_frame(conn, 1, {"cmd": "SET_ACTIVITY", "evt": None, "nonce": payload.get("nonce"),
                             "data": payload.get("args", {}).get("activity")})
        if args.mode == "error" and not state.get("sent_error"):
            state["sent_error"] = True
            send_frame(conn, 1, {"cmd": "SET_ACTIVITY", "evt": "ERROR",
                                 "data": {"code": 4005, "message": "bad activity"}})
    elif op == 3:
        send_frame(conn, 4, payload)


def serve(conn, args):
    log(args.log, {"event": "connect"})
    state = {}
    while True:
        header = read_exact(conn, 8)
        if header is None:
            log(args.log, {"event": "eof"})
            return
        op, length = struct.unpack("<II", header)
        raw = read_exact(conn, length)
        if raw is None:
            log(args.log, {"event": "eof"})
            return
        try:
            payload = json.loads(raw)
        except ValueError:
            payload = {"undecodable": raw.decode("latin-1")}
        log(args.log, {"event": "frame", "op": op, "payload": payload})
        try:
            answer(conn, op, payload, args, state)
        except OSError:
            # The client hung up right after its last frame.
            log(args.log, {"event": "eof"})
            return
        if state.get("closed"):
            return

def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="ready", choices=["ready", "close", "error"])
    args = parser.parse_args()
    path = os.path.join(args.dir, "discord-ipc-0")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("LISTENING", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            serve(conn, args)


if __name__ == "__main__":
    sys.exit(main())
