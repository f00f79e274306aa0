"""Runs the fake rental service on loopback.

    /usr/bin/python3 -m rental_service [--port N] [--bind 127.0.0.1] [--log requests.jsonl]
                                       [--tokens tokens.json]

Serves plain HTTP (the client accepts that only on a loopback address and
only with KIVO_TEST_ALLOW_PLAIN_SERVICE=1). Prints one JSON line on standard
output when ready: {"port", "base_url"}. Runs until standard input closes or
the process is interrupted. Requests, scripts and users: see service.py; the
user "tester" with the password "tester-password" exists from the start.
"""

import argparse
import asyncio
import json
import sys
import threading

from aiohttp import web

from . import push, service


def parse_options(argv):
    parser = argparse.ArgumentParser(prog="rental_service")
    parser.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0: a free port")
    parser.add_argument("--log", help="request log (JSON lines)")
    parser.add_argument("--tokens", help="keeps the sign-ins it issues, so a restarted service knows them")
    return parser.parse_args(argv)


async def serve(options):
    state = service.State(options.log, options.tokens)
    runner = web.AppRunner(service.create_app(state, faces=(push.attach,)), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, options.bind, options.port)
    await site.start()
    port = runner.addresses[0][1]
    print(json.dumps({"port": port, "base_url": "http://%s:%d" % (options.bind, port)}), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()

    def wait_for_stdin_end():
        while sys.stdin.buffer.read(4096):
            pass
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    try:
        await stop.wait()
    finally:
        await runner.cleanup()


def main(argv):
    try:
        asyncio.run(serve(parse_options(argv)))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
