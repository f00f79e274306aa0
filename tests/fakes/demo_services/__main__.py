"""Runs a launcher against the fake rental service and the fake GameStream host.

    /usr/bin/python3 -m demo_services --workdir DIR [--print-env] -- LAUNCHER [ARGS...]

Starts both fakes on loopback (their request logs go to DIR), makes the
service assign the fake host as the user's PC, writes the launcher's settings
into a private settings folder below DIR (the service's address; every other
outbound address points at the fake service too, so nothing leaves the
machine) and runs LAUNCHER with an environment that uses that folder. While
it runs, the PIN the launcher sends to the service is typed on the fake host,
as the service's agent on a real PC would. LAUNCHER's output goes to
DIR/launcher.log, so that the sign-in hint stays the last line on the
console; when LAUNCHER fails, the end of that log is shown. When LAUNCHER
ends, the fakes are stopped and its exit code returned.

The service knows the user "tester" with the password "tester-password".
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

FAKES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORGANISATION = "Ki:VO Quorel Inc."
APPLICATION = "Ki:VO 카노비"
COMPUTER_ID = 42
READY_TIMEOUT_S = 30
# Lines of the launcher's log shown when it fails.
LOG_TAIL_LINES = 20


def start_fake(module, arguments, workdir):
    env = dict(os.environ, PYTHONPATH=FAKES)
    process = subprocess.Popen([sys.executable, "-m", module] + arguments, cwd=workdir, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = {}

    def read_ready():
        line = process.stdout.readline()
        if line:
            ready.update(json.loads(line))

    reader = threading.Thread(target=read_ready, daemon=True)
    reader.start()
    reader.join(READY_TIMEOUT_S)
    if not ready:
        process.kill()
        raise RuntimeError("%s did not start" % module)
    return process, ready


def stop_fake(process):
    try:
        process.stdin.close()
        process.wait(10)
    except (OSError, subprocess.TimeoutExpired):
        process.kill()
        process.wait()


def tail(path, lines):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return "".join(line + "\n" for line in text.splitlines()[-lines:])


def post_json(url, value):
    request = urllib.request.Request(url, data=json.dumps(value).encode("utf-8"),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        reply.read()


def write_settings(config_dir, base_url, service_port):
    folder = os.path.join(config_dir, ORGANISATION)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, APPLICATION + ".conf")
    with open(path, "w", encoding="utf-8") as settings:
        settings.write("[service]\nbaseUrl=%s\n\n" % base_url)
        settings.write("[endpoints]\nrentalServiceBase=%s\ndataServerBase=%s\n" % (base_url, base_url))
        settings.write("crashReportDsn=http://demo@127.0.0.1:%d/1\n" % service_port)
    os.chmod(path, 0o600)


class PinRelay(threading.Thread):
    """Types each PIN the launcher sends to the service into the fake host."""

    def __init__(self, base_url, pin_file):
        super().__init__(daemon=True)
        self.base_url = base_url
        self.pin_file = pin_file
        self.stopped = threading.Event()

    def run(self):
        seen = 0
        while not self.stopped.wait(0.2):
            try:
                with urllib.request.urlopen(self.base_url + "/_control/requests", timeout=5) as reply:
                    records = json.loads(reply.read())
            except (OSError, ValueError):
                continue
            for record in records[seen:]:
                if record.get("method") == "POST" and record.get("path") == "/api/shops/computers/connect2":
                    try:
                        pin = str(json.loads(record.get("body") or "{}").get("pin", ""))
                    except ValueError:
                        continue
                    if pin.isdigit():
                        with open(self.pin_file, "w", encoding="ascii") as f:
                            f.write(pin)
            seen = max(seen, len(records))


def main(argv):
    parser = argparse.ArgumentParser(prog="demo_services")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--print-env", action="store_true", help="print the launcher's settings folder and addresses")
    parser.add_argument("launcher", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    launcher = options.launcher[1:] if options.launcher[:1] == ["--"] else options.launcher
    if not launcher:
        parser.error("no launcher command")
    workdir = os.path.abspath(options.workdir)
    os.makedirs(workdir, exist_ok=True)
    pin_file = os.path.join(workdir, "host-pin")

    host, host_ready = start_fake("gamestream_host", ["--log", os.path.join(workdir, "host-requests.jsonl"),
                                                      "--pin-file", pin_file, "--stream"], workdir)
    service = None
    try:
        service, service_ready = start_fake("rental_service",
                                            ["--log", os.path.join(workdir, "service-requests.jsonl")], workdir)
        base_url = service_ready["base_url"]
        computer = {"id": COMPUTER_ID, "publicIP": "127.0.0.1:%d" % host_ready["http_port"],
                    "clientSessionRecordId": 7001}
        post_json(base_url + "/_control/script",
                  {"method": "GET", "path": "/api/shops/computers/remain",
                   "replies": [{"status": 200, "json": {"result": True, "data": computer}}]})

        config_dir = os.path.join(workdir, "config")
        write_settings(config_dir, base_url, service_ready["port"])
        env = dict(os.environ, XDG_CONFIG_HOME=config_dir, XDG_CACHE_HOME=os.path.join(workdir, "cache"),
                   XDG_DATA_HOME=os.path.join(workdir, "data"), KIVO_TEST_ALLOW_PLAIN_SERVICE="1")
        if options.print_env:
            print(json.dumps({"settings": config_dir, "service": base_url,
                              "host_http_port": host_ready["http_port"]}), flush=True)
        relay = PinRelay(base_url, pin_file)
        relay.start()
        try:
            # The launcher's start-up output would scroll the hint away: it
            # goes to a file in the demo's folder, and the hint stays last.
            log_path = os.path.join(workdir, "launcher.log")
            with open(log_path, "wb") as log:
                launched = subprocess.Popen(launcher, env=env, stdout=log, stderr=subprocess.STDOUT)
            sys.stderr.write("demo: rental service %s, GameStream host 127.0.0.1:%d; the launcher's log is %s\n"
                             "demo: sign in as tester / tester-password\n"
                             % (base_url, host_ready["http_port"], log_path))
            sys.stderr.flush()
            code = launched.wait()
            if code != 0:
                sys.stderr.write("demo: the launcher ended with exit code %d; the end of its log:\n" % code)
                sys.stderr.write(tail(log_path, LOG_TAIL_LINES))
            return code
        finally:
            relay.stopped.set()
            relay.join(5)
    finally:
        if service is not None:
            stop_fake(service)
        stop_fake(host)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
