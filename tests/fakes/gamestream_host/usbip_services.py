"""The remote PC's virtual-USB services of the fake host: "ssh/info",
"usbip/devlist", "usbip/import" and "usbip/export", JSON replies over the
pinned HTTPS side.

"ssh/info" hands out the credentials of the SSH server that the test runs
(--ssh-port, --ssh-user, --ssh-password, optionally --ssh-host-key-sha256).
"usbip/import" of a bus id from --usb-devices is answered at once, as the
remote PC's own device; any other bus id is imported for real: the fake
connects to the given port on its own loopback side (the SSH server's
reverse forward), speaks OP_REQ_IMPORT with the independent test client's
wire code, and then polls the device's interrupt IN endpoint, logging each
new report as {"scheme": "usbip", "event": "report", "busid", "data"}.
"usbip/export" closes that connection. --usbip-reply CMD=TEXT answers CMD
with TEXT verbatim instead; --usbip-refuse BUSID refuses that bus id's import.
"""

import json
import socket
import threading
import time

from usbip_client import wire

DEFAULT_DEVICES = [
    {"client_id": "", "client_ip": "", "busid": "3-1", "path": "/sys/devices/usb3/3-1", "busnum": 3,
     "devnum": 2, "idVendor": 1133, "idProduct": 49271, "manufacturer": "Logitech", "product": "USB Receiver",
     "serial": "A1"},
    {"client_id": "", "client_ip": "", "busid": "3-2", "path": "/sys/devices/usb3/3-2", "busnum": 3,
     "devnum": 3, "idVendor": 2385, "idProduct": 5828, "manufacturer": "Kingston", "product": "DataTraveler",
     "serial": "B2"},
]

IMPORT_TIMEOUT_S = 10
POLL_GAP_S = 0.02
FIRST_LOCAL_PORT = 3


def add_options(parser):
    parser.add_argument("--ssh-port", default="22", help="\"port\" of ssh/info (text)")
    parser.add_argument("--ssh-user", default="kivo")
    parser.add_argument("--ssh-password", default="kivo")
    parser.add_argument("--ssh-host-key-sha256", help="optional \"host_key_sha256\" of ssh/info")
    parser.add_argument("--usb-devices", type=json.loads, default=DEFAULT_DEVICES,
                        help="JSON list of the devices usbip/devlist offers")
    parser.add_argument("--usbip-refuse", action="append", default=[],
                        help="BUSID: usbip/import of BUSID answers an error")
    parser.add_argument("--usbip-reply", action="append", default=[],
                        help="CMD=TEXT: answer CMD (ssh/info, usbip/...) with TEXT verbatim")


class Attachment:
    """One device imported over a forwarded port; polls its interrupt IN."""

    def __init__(self, host, busid, sock, devid, local_port):
        self.host = host
        self.busid = busid
        self.sock = sock
        self.devid = devid
        self.local_port = local_port
        self.closed = threading.Event()
        threading.Thread(target=self._poll, daemon=True).start()

    def _poll(self):
        reader = wire.Reader(self.sock)
        seqnum = 1
        last = None
        self.sock.settimeout(0.5)
        while not self.closed.is_set() and not self.host.shutting_down.is_set():
            try:
                self.sock.sendall(wire.submit(seqnum, 1, 1, 8, devid=self.devid))
                while True:
                    try:
                        reply = reader.urb_reply()
                        break
                    except socket.timeout:
                        if self.closed.is_set() or self.host.shutting_down.is_set():
                            return
            except (OSError, EOFError, ValueError) as error:
                if not self.closed.is_set():
                    self.host.log({"scheme": "usbip", "event": "lost", "busid": self.busid, "reason": str(error)})
                return
            seqnum += 1
            data = reply.get("data", "")
            if reply.get("status") == 0 and data and data != last:
                self.host.log({"scheme": "usbip", "event": "report", "busid": self.busid, "data": data})
                last = data
            time.sleep(POLL_GAP_S)

    def close(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Services:
    def __init__(self, host):
        self.host = host
        self.options = host.options
        self.lock = threading.Lock()
        self.attachments = {}
        self.next_port = FIRST_LOCAL_PORT
        self.overrides = {}
        for spec in self.options.usbip_reply:
            command, _, text = spec.partition("=")
            self.overrides[command] = text

    def handlers(self):
        return {
            "ssh/info": self.ssh_info,
            "usbip/devlist": self.devlist,
            "usbip/import": self.import_device,
            "usbip/export": self.export_device,
        }

    @staticmethod
    def _json(handler, reply):
        handler._send(200, json.dumps(reply).encode("utf-8"), "application/json")

    def _override(self, handler, command):
        if command not in self.overrides:
            return False
        handler._send(200, self.overrides[command].encode("utf-8"), "application/json")
        return True

    def ssh_info(self, handler, params, peer):
        if self._override(handler, "ssh/info"):
            return
        reply = {"status": "success", "port": str(self.options.ssh_port), "username": self.options.ssh_user,
                 "password": self.options.ssh_password}
        if self.options.ssh_host_key_sha256:
            reply["host_key_sha256"] = self.options.ssh_host_key_sha256
        self._json(handler, reply)

    def devlist(self, handler, params, peer):
        if self._override(handler, "usbip/devlist"):
            return
        self._json(handler, {"status": "success", "devices": self.options.usb_devices})

    def _allocate_port(self):
        with self.lock:
            port = self.next_port
            self.next_port += 1
            return port

    def import_device(self, handler, params, peer):
        if self._override(handler, "usbip/import"):
            return
        busid = params.get("busid", "")
        if busid in self.options.usbip_refuse:
            self._json(handler, {"status": "error", "message": "refused by the test"})
            return
        if any(device.get("busid") == busid for device in self.options.usb_devices):
            self._json(handler, {"status": "success", "port": self._allocate_port()})
            return
        try:
            forwarded = int(params.get("port", ""))
            sock = socket.create_connection(("127.0.0.1", forwarded), timeout=IMPORT_TIMEOUT_S)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(wire.import_request(busid))
            reply = wire.Reader(sock).import_reply()
        except (OSError, ValueError, EOFError) as error:
            self.host.log({"scheme": "usbip", "event": "import-failed", "busid": busid, "reason": str(error)})
            self._json(handler, {"status": "error", "message": "import failed: %s" % error})
            return
        if reply["status"] != 0:
            sock.close()
            self._json(handler, {"status": "error", "message": "device %s refused" % busid})
            return
        device = reply["device"]
        local_port = self._allocate_port()
        attachment = Attachment(self.host, busid, sock, (device["busnum"] << 16) | device["devnum"], local_port)
        with self.lock:
            self.attachments[local_port] = attachment
        self.host.log({"scheme": "usbip", "event": "attached", "busid": busid, "port": local_port,
                       "client_id": params.get("client_id", "")})
        self._json(handler, {"status": "success", "port": local_port})

    def export_device(self, handler, params, peer):
        if self._override(handler, "usbip/export"):
            return
        with self.lock:
            found = None
            if "port" in params:
                found = self.attachments.pop(int(params["port"]) if params["port"].isdigit() else -1, None)
            else:
                for port, attachment in list(self.attachments.items()):
                    if attachment.busid == params.get("busid"):
                        found = self.attachments.pop(port)
                        break
        if found is not None:
            found.close()
            self.host.log({"scheme": "usbip", "event": "detached", "busid": found.busid, "port": found.local_port})
        self._json(handler, {"status": "success"})

    def close(self):
        with self.lock:
            attachments = list(self.attachments.values())
            self.attachments.clear()
        for attachment in attachments:
            attachment.close()
