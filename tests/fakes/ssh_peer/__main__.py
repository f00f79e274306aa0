"""An SSH server on 127.0.0.1 (an ephemeral port) that behaves as scripted.

    /usr/bin/python3 -m ssh_peer --mode MODE

Accepts any user with the password "pw" and prints one JSON line when
ready: {"port": N, "host_key_sha256": "SHA256:..."} (the fingerprint of its
host key, made anew at each start). Runs until standard input closes. Modes:

  grant     grants the remote forward of 3240 (nothing listens behind it)
            and opens no channel: a tunnel that comes up and stays idle
  stall     grants the remote forward of 3240 and at once opens one
            forwarded channel to the client with a 64 KiB window that it
            never reads, so the client's writes soon find the window full
  zero-port refuses 3240 and grants the automatic forward (port 0) with a
            success reply that names port 0
  no-port   refuses 3240 and grants the automatic forward with a success
            reply that names no port at all
"""

import argparse
import asyncio
import json
import sys
import threading
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402

STALL_WINDOW = 65536


class StubListener:
    """Stands in for a real listener: no port is bound on this side."""

    def __init__(self, port):
        self.port = port

    def get_port(self):
        return self.port

    def close(self):
        pass

    async def wait_closed(self):
        pass


class StalledSession(asyncssh.SSHTCPSession):
    def connection_made(self, chan):
        chan.pause_reading()


class Server(asyncssh.SSHServer):
    def __init__(self, mode):
        self.mode = mode
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == "pw"

    def server_requested(self, listen_host, listen_port):
        if self.mode == "grant":
            return StubListener(listen_port) if listen_port == 3240 else False
        if self.mode == "stall":
            if listen_port != 3240:
                return False
            asyncio.get_event_loop().create_task(self._open_stalled_channel())
            return StubListener(listen_port)
        if listen_port == 3240:
            return False
        if self.mode == "no-port":
            # Success without the port: drop the port from the reply.
            report = self.conn._report_global_response
            self.conn._report_global_response = lambda result: report(True)
        return StubListener(0)

    async def _open_stalled_channel(self):
        await asyncio.sleep(0.1)
        await self.conn.create_connection(StalledSession, "localhost", 3240, "127.0.0.1", 40000,
                                          window=STALL_WINDOW)


async def serve(mode):
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(lambda: Server(mode), "127.0.0.1", 0, server_host_keys=[key])
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port, "host_key_sha256": key.get_fingerprint("sha256")}), flush=True)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(done.set)), daemon=True).start()
    await done.wait()
    server.close()


def main(argv):
    parser = argparse.ArgumentParser(prog="ssh_peer")
    parser.add_argument("--mode", choices=["grant", "stall", "zero-port", "no-port"], required=True)
    options = parser.parse_args(argv)
    asyncio.run(serve(options.mode))


if __name__ == "__main__":
    main(sys.argv[1:])
