"""The service's own answers, used when no reply is scripted for an endpoint.

Each entry maps (method, path) to (needs_token, answer), where answer is a
function of (state, request record) returning (status, JSON value)."""

import json


def _login(state, record):
    try:
        fields = json.loads(record["body"])
    except ValueError:
        return 400, {"result": False, "message": "body is not JSON"}
    if not isinstance(fields, dict):
        return 400, {"result": False, "message": "body is not an object"}
    user = state.users.get(fields.get("username"))
    if user is None or user["password"] != fields.get("password"):
        return 401, {"result": False, "message": "wrong user name or password"}
    token = state.issue_token(fields["username"])
    return 200, {"result": {"token": token, "id": user["id"]}}


def _user(state, record):
    user = state.user_of(record)
    return 200, {"result": True, "data": {"id": user["id"], "username": user["name"],
                                          "remainingTime": user["remaining_minutes"]}}


def _connect2(state, record):
    """Takes the PIN for the assigned PC and, when a relay is set, hands it to
    the fake host's PIN file, as the service hands it to the real PC."""
    try:
        fields = json.loads(record["body"])
    except ValueError:
        return 400, {"result": False, "message": "body is not JSON"}
    pin = fields.get("pin") if isinstance(fields, dict) else None
    if not isinstance(pin, str) or not pin:
        return 400, {"result": False, "message": "no pin"}
    state.relay_pin(pin)
    return 200, {"result": True}


def _fixed(value, status=200):
    return lambda state, record: (status, value)


# The assigned PC as the service names it: its address with the host's HTTP
# port in "publicIP".
COMPUTER = {"id": 42, "publicIP": "127.0.0.1:47989", "clientSessionRecordId": 7001}

ENDPOINTS = {
    ("POST", "/api/auth/users/login"): (False, _login),
    ("GET", "/api/users/user"): (True, _user),
    ("GET", "/api/users/computer/assigned"): (True, _fixed({"result": True, "data": None})),
    ("GET", "/api/shops/queue-position"): (True, _fixed({"result": True, "data": {"position": 0}})),
    ("POST", "/api/users/queue/auto-connect"): (True, _fixed({"result": True})),
    ("POST", "/api/users/queue/disable-auto-connect"): (True, _fixed({"result": True})),
    ("GET", "/api/shops/computers/remain"): (True, _fixed({"result": True, "data": COMPUTER})),
    ("GET", "/api/shops/computers/server-status"): (True, _fixed({"result": True, "data": {"status": "online"}})),
    ("POST", "/api/shops/computers/reboot"): (True, _fixed({"result": True})),
    ("POST", "/api/shops/computers/connect2"): (True, _connect2),
    ("POST", "/api/shops/computers/connect-complete"): (True, _fixed({"result": True})),
    ("GET", "/api/shops/computers/client-session/assignment"):
        (True, _fixed({"result": True, "data": {"id": COMPUTER["id"], "recordId": 7001}})),
    ("POST", "/api/shops/computers/client-session/end"): (True, _fixed({"result": True, "message": "ended"})),
    # The newest notices first, in "rows" of the page in "data".
    ("GET", "/api/public/posts"): (False, _fixed({"result": True, "data": {"count": 3, "rows": [
        {"id": 3, "title": "일요일 정기 점검 안내", "contents": "일요일 오전 4시부터 6시까지 점검합니다.",
         "createdAt": "2026-12-01T09:00:00.000Z"},
        {"id": 2, "title": "대기열에 새 PC 추가", "contents": "대기 시간이 줄어듭니다.",
         "createdAt": "2026-11-20T09:00:00.000Z"},
        {"id": 1, "title": "환영합니다", "contents": "처음 오신 것을 환영합니다.",
         "createdAt": "2026-11-01T09:00:00.000Z"},
    ]}})),
    ("GET", "/api/public/client-version"): (False, _fixed({"result": True, "data": {"version": "6.5.27"}})),
}
