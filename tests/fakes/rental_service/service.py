"""The REST face of the fake rental service and its control endpoints.

Every request under /api/ is recorded (method, path, query, headers, raw
body) before it is answered, in memory and as one JSON line in the log file.
A reply scripted for (method, path) wins over the service's own answer:

    POST /_control/script  {"method": "GET", "path": "/api/users/user",
                            "replies": [{"status": 500, "json": {...}, "delay_ms": 0},
                                        {"status": 200, "raw": "text"}]}

Replies are used in order; the last one stays for every later request. An
empty list removes the script. GET /_control/requests returns the record,
POST /_control/reset forgets scripts and record, POST /_control/user adds a
user ({"name", "password", "id", "remaining_minutes"}).

    POST /_control/pin-relay  {"path": "/dir/pin", "wrong": false}

makes every PIN that "/api/shops/computers/connect2" accepts go to that file
(written whole, then renamed into place), where the fake GameStream host's
--pin-file waits for it; with "wrong" a different PIN is written instead, as
if the PC had been given another one. An empty path stops the relay."""

import asyncio
import json
import os
import secrets

from aiohttp import web

from . import defaults


class State:
    def __init__(self, log_path=None, tokens_path=None):
        self.log_path = log_path
        self.tokens_path = tokens_path
        self.records = []
        self.scripts = {}
        self.tokens = {}
        if tokens_path and os.path.exists(tokens_path):
            with open(tokens_path, encoding="utf-8") as f:
                self.tokens = json.load(f)
        self.users = {}
        self.pin_path = ""
        self.pin_wrong = False
        self.add_user("tester", "tester-password", 17, 120)

    def relay_pin(self, pin):
        if not self.pin_path:
            return
        if self.pin_wrong:
            pin = "%04d" % ((int(pin) + 1) % 10000) if pin.isdigit() else "0000"
        temporary = self.pin_path + ".part"
        with open(temporary, "w", encoding="ascii") as f:
            f.write(pin)
        os.replace(temporary, self.pin_path)

    def add_user(self, name, password, user_id, remaining_minutes):
        self.users[name] = {"name": name, "password": password, "id": user_id,
                            "remaining_minutes": remaining_minutes}

    def issue_token(self, name):
        token = "fake." + secrets.token_urlsafe(24)
        self.tokens[token] = name
        if self.tokens_path:
            temporary = self.tokens_path + ".part"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(self.tokens, f)
            os.replace(temporary, self.tokens_path)
        return token

    def user_of(self, record):
        header = record["headers"].get("authorization", "")
        if not header.startswith("Bearer "):
            return None
        name = self.tokens.get(header[len("Bearer "):])
        return self.users.get(name) if name else None

    def record(self, entry):
        self.records.append(entry)
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, sort_keys=True) + "\n")

    def next_scripted(self, method, path):
        replies = self.scripts.get((method, path))
        if not replies:
            return None
        return replies.pop(0) if len(replies) > 1 else replies[0]


def _response(status, reply):
    if "raw" in reply:
        return web.Response(status=status, body=reply["raw"].encode("utf-8"),
                            content_type=reply.get("content_type", "application/json"))
    return web.Response(status=status, body=json.dumps(reply.get("json")).encode("utf-8"),
                        content_type="application/json")


async def _api(request):
    state = request.app["state"]
    raw = await request.read()
    record = {
        "method": request.method,
        "path": request.path,
        "query": request.rel_url.raw_query_string,
        "headers": {name.lower(): value for name, value in request.headers.items()},
        "body": raw.decode("utf-8", errors="replace"),
    }
    state.record(record)

    scripted = state.next_scripted(request.method, request.path)
    if scripted is not None:
        delay = scripted.get("delay_ms", 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        return _response(scripted.get("status", 200), scripted)

    endpoint = defaults.ENDPOINTS.get((request.method, request.path))
    if endpoint is None:
        return _response(404, {"json": {"result": False, "message": "no such endpoint"}})
    needs_token, answer = endpoint
    if needs_token and state.user_of(record) is None:
        return _response(401, {"json": {"result": False, "message": "unauthorized"}})
    status, value = answer(state, record)
    return _response(status, {"json": value})


async def _script(request):
    state = request.app["state"]
    order = await request.json()
    key = (order["method"].upper(), order["path"])
    replies = list(order.get("replies", []))
    if replies:
        state.scripts[key] = replies
    else:
        state.scripts.pop(key, None)
    return web.json_response({"result": True})


async def _requests(request):
    return web.json_response(request.app["state"].records)


async def _reset(request):
    state = request.app["state"]
    state.records.clear()
    state.scripts.clear()
    return web.json_response({"result": True})


async def _user(request):
    fields = await request.json()
    request.app["state"].add_user(fields["name"], fields["password"], fields["id"],
                                  fields.get("remaining_minutes", 120))
    return web.json_response({"result": True})


async def _pin_relay(request):
    state = request.app["state"]
    fields = await request.json()
    state.pin_path = fields.get("path", "")
    state.pin_wrong = bool(fields.get("wrong", False))
    return web.json_response({"result": True})


def create_app(state, faces=()):
    """The service's aiohttp app. Each of `faces` is called with the app before
    the REST routes are added, so a face may claim paths of its own (the push
    channel's /socket.io/)."""
    app = web.Application()
    app["state"] = state
    for face in faces:
        face(app)
    app.router.add_post("/_control/script", _script)
    app.router.add_get("/_control/requests", _requests)
    app.router.add_post("/_control/reset", _reset)
    app.router.add_post("/_control/user", _user)
    app.router.add_post("/_control/pin-relay", _pin_relay)
    app.router.add_route("*", "/api/{tail:.*}", _api)
    return app
