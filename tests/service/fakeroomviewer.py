#!/usr/bin/python3
"""Stands in for the room viewer in the tests. Records what it was given
(arguments, working directory, the KIVO_ variables, standard input) as JSON
in $KIVO_FAKE_VIEWER_RECORD, then plays $KIVO_FAKE_VIEWER_MODE."""

import json
import os
import signal
import sys
import time

mode = os.environ.get("KIVO_FAKE_VIEWER_MODE", "")
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

stdin = sys.stdin.buffer.read()
record = {
    "args": sys.argv[1:],
    "cwd": os.getcwd(),
    "env": {k: v for k, v in os.environ.items() if k.startswith("KIVO_") and not k.startswith("KIVO_FAKE")},
    "stdin": stdin.decode("latin-1"),
}
with open(os.environ["KIVO_FAKE_VIEWER_RECORD"], "w", encoding="utf-8") as out:
    json.dump(record, out)


def say(*parts, pause=0.05):
    for part in parts:
        sys.stdout.buffer.write(part)
        sys.stdout.buffer.flush()
        time.sleep(pause)


if mode == "ready-split":
    say(b"KIVO_ROOM", b"_V2_READY\r", b"\nKIVO_ROOM_V2_REB", b"OOT_REQUEST\n")
    time.sleep(0.3)
    sys.exit(0)
elif mode == "reboot-before-ready":
    say(b"KIVO_ROOM_V2_REBOOT_REQUEST\n", b"KIVO_ROOM_V2_READY\n", b"KIVO_ROOM_V2_REBOOT_REQUEST\r\n",
        b"KIVO_ROOM_V2_READY\n", b"KIVO_ROOM_V2_REBOOT_REQUEST\n")
    time.sleep(0.3)
    sys.exit(0)
elif mode == "noise":
    say(b"KIVO_ROOM_V2_READY \n", b"xKIVO_ROOM_V2_READY\n", b"A" * 100 + b"KIVO_ROOM_V2_READY\n",
        b"kivo_room_v2_ready\n", b"KIVO_ROOM_V2_READY")
    time.sleep(0.3)
    sys.exit(0)
elif mode == "exit-before-ready":
    sys.exit(0)
elif mode == "ready-then-crash":
    say(b"KIVO_ROOM_V2_READY\n")
    os.kill(os.getpid(), signal.SIGKILL)
elif mode in ("ignore-term", "ready-wait"):
    say(b"KIVO_ROOM_V2_READY\n")
    while True:
        time.sleep(1)
