"""A raw WebSocket peer on /socket.io/ for what a real Socket.IO server never
does: scripted frames per connection, written without any Socket.IO library.

    /usr/bin/python3 -m push_raw --script FILE

FILE holds a JSON list of scripts; connection i runs script i (the last one
for every later connection). A script is a list of steps:
    ["send", text]          send one text frame
    ["send_big", n]         send one text frame of n bytes ("4" then filler)
    ["expect", prefix]      wait (at most 15 s) for a client frame starting with prefix
    ["sleep", ms]
    ["close", code]         close with that code
    ["abort"]               drop the TCP connection without a close frame
After the last step the connection stays open until the client ends it.
Prints {"port", "base_url"} on standard output when listening; GET
/_control/log gives {"connections": n, "frames": [{"conn", "text"} |
{"conn", "close", "reason"}]}. Runs until standard input closes."""

import argparse
import asyncio
import json
import sys
import threading

from aiohttp import web, WSMsgType


class Peer:
    def __init__(self, scripts):
        self.scripts = scripts
        self.connections = 0
        self.frames = []
        self.changed = asyncio.Condition()

    async def record(self, entry):
        async with self.changed:
            self.frames.append(entry)
            self.changed.notify_all()

    async def expect(self, conn, prefix):
        async with self.changed:
            await asyncio.wait_for(self.changed.wait_for(lambda: any(
                f.get("conn") == conn and f.get("text", "").startswith(prefix) for f in self.frames)), 15)

    async def socket(self, request):
        conn = self.connections
        self.connections += 1
        script = self.scripts[min(conn, len(self.scripts) - 1)]
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
        await ws.prepare(request)

        async def reader():
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    await self.record({"conn": conn, "text": msg.data})
            await self.record({"conn": conn, "close": ws.close_code, "reason": ""})

        reading = asyncio.get_running_loop().create_task(reader())
        try:
            for step in script:
                kind = step[0]
                if kind == "send":
                    await ws.send_str(step[1])
                elif kind == "send_big":
                    await ws.send_str("4" + "x" * (int(step[1]) - 1))
                elif kind == "expect":
                    await self.expect(conn, step[1])
                elif kind == "sleep":
                    await asyncio.sleep(step[1] / 1000.0)
                elif kind == "close":
                    await ws.close(code=int(step[1]))
                elif kind == "abort":
                    request.transport.abort()
                    break
        except (asyncio.TimeoutError, ConnectionResetError):
            pass
        await reading
        return ws

    async def log(self, request):
        return web.json_response({"connections": self.connections, "frames": self.frames})


async def serve(options):
    with open(options.script, encoding="utf-8") as source:
        peer = Peer(json.load(source))
    app = web.Application()
    app.router.add_get("/socket.io/", peer.socket)
    app.router.add_get("/_control/log", peer.log)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    print(json.dumps({"port": port, "base_url": "http://127.0.0.1:%d" % port}), flush=True)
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
    parser = argparse.ArgumentParser(prog="push_raw")
    parser.add_argument("--script", required=True)
    try:
        asyncio.run(serve(parser.parse_args(argv)))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
