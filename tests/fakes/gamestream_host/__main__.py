"""Runs the fake GameStream host on loopback.

    /usr/bin/python3 -m gamestream_host --log requests.jsonl [options]

Listens on ephemeral ports of the --bind address (127.0.0.1 by default):
HTTP, HTTPS and RTSP over TCP, and for the profiles of hosts that speak it
RTSP over reliable UDP on the UDP port of the same number as the RTSP TCP
port. Prints one JSON line on standard output when ready: {"http_port", "https_port", "rtsp_port", "rtsp_url",
"server_cert", "uniqueid"}. Every request is appended to the --log file as one JSON
object per line before it is answered. Runs until standard input closes.

Standard input takes commands, one JSON object per line, each logged as a
"done" event with its "op" once carried out. {"op": "restart"} stands for
the host program starting again at the same address with the same
uniqueid: a new certificate (the event's "server_cert"), no client paired.

With --stream the host serves whole sessions itself (stream.py): control,
video, audio and input on ports that SETUP announces, and launch and resume
point at its own RTSP side. Standard input then also takes the stream's
commands ({"op": "end", "how": "graceful"}, see stream.py).

--profile chooses the kind of host (see rtsp.PROFILES): its app version
(unless --appversion is given) and what its RTSP side announces.
"""

import argparse
import json
import os
import shutil
import sys
import threading

from . import audio, certs, host as host_module, reliableudp, rtsp, stream, usbip_services, web

# Tries at finding an RTSP port whose number is free for TCP and UDP alike.
RTSP_PORT_TRIES = 20

DEFAULT_APPS = [
    {"id": 881448767, "title": "Desktop"},
    {"id": 1093255277, "title": "Steam Big Picture", "hdr": 1, "collector": 1},
]


def parse_options(argv):
    parser = argparse.ArgumentParser(prog="gamestream_host")
    parser.add_argument("--log", help="request log (JSON lines)")
    parser.add_argument("--pin", default="1234", help="the PIN typed on the host")
    parser.add_argument("--pin-file", help="pairing waits for the PIN to be written to this file")
    parser.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--profile", default="extended", choices=sorted(rtsp.PROFILES))
    parser.add_argument("--appversion", help="default: the profile's")
    parser.add_argument("--rtsp-key", help="AES key of the encrypted RTSP framing, in hex")
    parser.add_argument("--audio-port", type=int, default=48000, help="announced by SETUP")
    parser.add_argument("--video-port", type=int, default=47998, help="announced by SETUP")
    parser.add_argument("--control-port", type=int, default=47999, help="announced by SETUP")
    parser.add_argument("--gfeversion", default="3.23.0.74")
    parser.add_argument("--hostname", default="fake-host")
    parser.add_argument("--uniqueid", default="0123456789ABCDEF")
    parser.add_argument("--uniqueid-file",
                        help="the uniqueid is this file's text when it holds one, read at each serverinfo "
                             "(another PC answers at the address when a test rewrites it)")
    parser.add_argument("--mac", default="3c:7c:3f:1a:2b:4d")
    parser.add_argument("--local-ip", default="192.168.1.20")
    parser.add_argument("--external-ip", default="")
    parser.add_argument("--codec-modes", default="3")
    parser.add_argument("--gputype", default="Fake GPU")
    parser.add_argument("--nvidia", action="store_true", help="report NVIDIA's host software")
    parser.add_argument("--running-game", type=int, default=0)
    parser.add_argument("--session-url", default="rtsp://127.0.0.1:48010",
                        help='what launch and resume hand out; "own": this host\'s RTSP side')
    parser.add_argument("--apps", type=json.loads, default=DEFAULT_APPS, help="JSON list of apps")
    parser.add_argument("--paired-client-cert", help="PEM file of a client that is paired already")
    parser.add_argument("--tls-max", choices=("1.2", "1.3"), default="1.3", help="newest TLS version of HTTPS")
    parser.add_argument("--fault", action="append", default=[], help="see host.Faults")
    parser.add_argument("--audio-sender", action="store_true",
                        help="stream Opus audio (audio.py) from an ephemeral UDP port, announced by SETUP, "
                             "to whoever pings it; pings are logged as \"audio-ping\" events")
    usbip_services.add_options(parser)
    stream.add_options(parser)
    options = parser.parse_args(argv)
    if options.appversion is None:
        options.appversion = rtsp.PROFILES[options.profile].appversion
    return options


def rtsp_servers(host):
    """The RTSP server over TCP on an ephemeral port, and the one over
    reliable UDP on the same port number when the host speaks it."""
    for _ in range(RTSP_PORT_TRIES):
        tcp = rtsp.Server(host)
        if not host.profile.reliable_udp:
            return [tcp]
        try:
            return [tcp, reliableudp.Server(host, tcp.server_address[1])]
        except OSError:
            tcp.server_close()
    raise OSError("no RTSP port free for TCP and UDP")


def start_audio_sender(options):
    """Ten seconds of 5 ms packets after the first ping."""
    sender = audio.Sender(audio.parse_options(["--bind", options.bind, "--count", "2000", "--interval-ms", "5"]))
    options.audio_port = sender.sock.getsockname()[1]
    threading.Thread(target=sender.listen_for_pings, daemon=True).start()
    threading.Thread(target=sender.run, args=(open(os.devnull, "w"),), daemon=True).start()
    return sender


def main(argv):
    options = parse_options(argv)
    sender = start_audio_sender(options) if options.audio_sender else None
    host = host_module.Host(options)
    host.usbip_services = usbip_services.Services(host)
    if options.stream:
        # Before the RTSP side starts: SETUP announces the stream's ports.
        host.stream = stream.Stream(host)
    if sender is not None:
        # Logged with the RTSP side, which announced the port.
        sender.on_ping = lambda data: host.log({"scheme": "rtsp", "event": "audio-ping", "ping": data.hex()})
    servers = [web.Server(host, "http"), web.Server(host, "https")] + rtsp_servers(host)
    host.http_port = servers[0].server_address[1]
    host.https_port = servers[1].server_address[1]
    host.rtsp_url = servers[2].url()
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    if host.stream is not None:
        host.stream.start()

    print(json.dumps({
        "http_port": host.http_port,
        "https_port": host.https_port,
        "rtsp_port": servers[2].server_address[1],
        "rtsp_url": servers[2].url(),
        "server_cert": certs.cert_pem(host.cert).decode("ascii"),
        "uniqueid": host.unique_id(),
    }), flush=True)

    # The test owns this process through its standard input.
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError:
            host.log({"scheme": "stream", "event": "bad-command", "line": line})
            continue
        if command.get("op") == "restart":
            cert = host.restart()
            host.log({"scheme": "host", "event": "done", "op": "restart",
                      "server_cert": certs.cert_pem(cert).decode("ascii")})
        elif host.stream is not None:
            host.stream.command(command)
    host.shutting_down.set()
    if host.stream is not None:
        host.stream.close()
    host.usbip_services.close()
    for server in servers:
        server.shutdown()
        server.server_close()
    shutil.rmtree(host.workdir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
