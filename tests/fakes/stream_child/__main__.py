"""Plays the managed stream process for launcher tests, from a script.

    /usr/bin/python3 tests/fakes/stream_child stream <host id> <app name>

Reads two environment variables of the test (the launcher passes its own
environment on):

KIVO_TEST_CHILD_RECORD    a file; at the start the child writes one JSON line
                          {"event": "start", "argv", "cwd", "env", "snapshot"}
                          (the snapshot file's text, or null when unreadable),
                          then one line {"event": "stdin", "line": ...} per
                          standard-input line as it arrives (the raw bytes,
                          decoded as UTF-8 with replacement, line feed removed),
                          {"event": "eof"} when standard input closes and
                          {"event": "exit", "code"} before it exits.
KIVO_TEST_CHILD_SCENARIO  a JSON file: a list of steps, run in order:
    {"write": text}                  text to standard output, as it stands
    {"write_repeat": [text, count]}  text repeated count times
    {"stderr": text}                 text to standard error
    {"wait_line": text}              read standard input until a line equals text
    {"wait_type": type}              ... until a JSON line has this "type"
    {"wait_eof": true}               ... until standard input closes
    {"wait_file": path}              wait until the file exists (standard
                                     input is still read and recorded)
    {"exit": code}                   exit with code
    {"abort": true}                  die by SIGABRT (a crash for the launcher)
    {"hang": true}                   read and record standard input until killed
Each wait gives up after 20 s and exits with 97, so a launcher that never
writes what the script waits for fails its test instead of hanging it. The
end of the script exits with 0.

Nothing here uses the client's code: the lines are plain text and JSON.
"""

import json
import os
import select
import signal
import sys
import time

WAIT_LIMIT_S = 20.0


class Child:
    def __init__(self, record_path):
        self.record_path = record_path
        self.pending = b""
        self.eof = False

    def record(self, entry):
        if not self.record_path:
            return
        with open(self.record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def read_line(self, deadline):
        """The next standard-input line (bytes), or None at EOF or deadline."""
        while True:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                self.record({"event": "stdin", "line": line.decode("utf-8", "replace")})
                return line
            if self.eof:
                return None
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            ready, _, _ = select.select([sys.stdin.buffer], [], [], remaining)
            if not ready:
                continue
            data = os.read(sys.stdin.fileno(), 65536)
            if not data:
                self.eof = True
                self.record({"event": "eof"})
            self.pending += data

    def wait_for(self, matches):
        deadline = time.monotonic() + WAIT_LIMIT_S
        while True:
            line = self.read_line(deadline)
            if line is None:
                return False
            if matches(line):
                return True


def line_type(line):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value.get("type") if isinstance(value, dict) else None


def write(text):
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.buffer.flush()


def finish(child, code):
    child.record({"event": "exit", "code": code})
    sys.exit(code)


def main():
    child = Child(os.environ.get("KIVO_TEST_CHILD_RECORD"))
    snapshot_path = os.environ.get("KIVO_SLINT_STREAM_HOST_SNAPSHOT", "")
    try:
        with open(snapshot_path, encoding="utf-8") as snapshot_file:
            snapshot = snapshot_file.read()
    except OSError:
        snapshot = None
    child.record({"event": "start", "argv": sys.argv[1:], "cwd": os.getcwd(),
                  "env": dict(os.environ), "snapshot": snapshot})

    scenario_path = os.environ.get("KIVO_TEST_CHILD_SCENARIO")
    steps = []
    if scenario_path:
        with open(scenario_path, encoding="utf-8") as scenario:
            steps = json.load(scenario)

    for step in steps:
        if "write" in step:
            write(step["write"])
        elif "write_repeat" in step:
            text, count = step["write_repeat"]
            write(text * count)
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "wait_line" in step:
            wanted = step["wait_line"].encode("utf-8")
            if not child.wait_for(lambda line: line == wanted):
                finish(child, 97)
        elif "wait_type" in step:
            if not child.wait_for(lambda line: line_type(line) == step["wait_type"]):
                finish(child, 97)
        elif "wait_eof" in step:
            child.wait_for(lambda line: False)
            if not child.eof:
                finish(child, 97)
        elif "wait_file" in step:
            deadline = time.monotonic() + WAIT_LIMIT_S
            while not os.path.exists(step["wait_file"]):
                if time.monotonic() > deadline:
                    finish(child, 97)
                if child.eof:
                    time.sleep(0.05)
                else:
                    child.read_line(time.monotonic() + 0.05)
        elif "exit" in step:
            finish(child, step["exit"])
        elif "abort" in step:
            child.record({"event": "abort"})
            os.kill(os.getpid(), signal.SIGABRT)
        elif "hang" in step:
            # SIGTERM is the launcher's polite end; only a kill ends this.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            while True:
                child.read_line(None) if not child.eof else time.sleep(1)
        else:
            sys.stderr.write("stream_child: unknown step %r\n" % (step,))
            finish(child, 98)
    finish(child, 0)


if __name__ == "__main__":
    main()
