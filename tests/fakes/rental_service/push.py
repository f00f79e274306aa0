"""The push channel of the fake rental service: a real Socket.IO server
(Debian's python-socketio over python-engineio) on /socket.io/ of the same
aiohttp app, namespace /kivo-client.

A client joins with the auth object {"token": "Bearer <token>", "userId": N,
"version": ...}; the token must be one the service issued and N the id of its
user, else the connect is refused ("Invalid KiVO credentials."). After a
connect the server emits "kivo:ready" {"userId": N}.

Control endpoints:
    POST /_control/push/emit        {"event": name, "data": {...}}  to every joined client
    POST /_control/push/disconnect  the server leaves the namespace of every client
    POST /_control/push/drop        aborts every transport without a close frame
    GET  /_control/push/log         {"connects": [auth, ...],
                                     "frames": [{"conn": i, "text": "..."} |
                                                {"conn": i, "close": code, "reason": "..."}]}
Frames are the raw Engine.IO text frames the client sent, per transport."""

import asyncio

import socketio
from aiohttp import web, WSMsgType
from engineio.async_drivers import aiohttp as engineio_aiohttp

NAMESPACE = "/kivo-client"

_log = {"connects": [], "frames": []}
_transports = []


class RecordingWebSocket(engineio_aiohttp.WebSocket):
    """python-engineio's aiohttp WebSocket, recording what the client sends."""

    async def __call__(self, environ):
        self.request = environ["aiohttp.request"]
        self.conn = len(_transports)
        _transports.append(self)
        return await super().__call__(environ)

    async def wait(self):
        msg = await self._sock.receive()
        if msg.type == WSMsgType.TEXT:
            _log["frames"].append({"conn": self.conn, "text": msg.data})
        elif msg.type == WSMsgType.CLOSE:
            _log["frames"].append({"conn": self.conn, "close": msg.data, "reason": msg.extra or ""})
        if not isinstance(msg.data, (bytes, str)):
            raise IOError()
        return msg.data


engineio_aiohttp._async["websocket"] = RecordingWebSocket


def attach(app):
    state = app["state"]
    sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*", logger=False,
                               engineio_logger=False)
    sio.attach(app, socketio_path="socket.io")
    joined = {}

    @sio.on("connect", namespace=NAMESPACE)
    async def connect(sid, environ, auth):
        _log["connects"].append(auth)
        auth = auth if isinstance(auth, dict) else {}
        header = auth.get("token", "")
        name = state.tokens.get(header[len("Bearer "):]) if header.startswith("Bearer ") else None
        user = state.users.get(name) if name else None
        if user is None or auth.get("userId") != user["id"]:
            raise socketio.exceptions.ConnectionRefusedError("Invalid KiVO credentials.")
        joined[sid] = user["id"]

        async def ready():
            await sio.emit("kivo:ready", {"userId": user["id"]}, to=sid, namespace=NAMESPACE)

        asyncio.get_running_loop().create_task(ready())

    @sio.on("disconnect", namespace=NAMESPACE)
    async def disconnect(sid):
        joined.pop(sid, None)

    async def emit(request):
        body = await request.json()
        for sid in list(joined):
            await sio.emit(body["event"], body.get("data", {}), to=sid, namespace=NAMESPACE)
        return web.json_response({"clients": len(joined)})

    async def leave(request):
        for sid in list(joined):
            await sio.disconnect(sid, namespace=NAMESPACE)
        return web.json_response({})

    async def drop(request):
        for transport in _transports:
            if transport.request.transport is not None:
                transport.request.transport.abort()
        return web.json_response({})

    async def log(request):
        return web.json_response(_log)

    app.router.add_post("/_control/push/emit", emit)
    app.router.add_post("/_control/push/disconnect", leave)
    app.router.add_post("/_control/push/drop", drop)
    app.router.add_get("/_control/push/log", log)
