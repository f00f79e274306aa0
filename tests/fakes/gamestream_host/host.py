"""State of the fake host shared by its protocol sides: identity, faults,
pairing, the running app and the request log."""

import json
import os
import ssl
import tempfile
import threading
import time

from . import certs, rtsp


# How long pairing waits for the PIN of --pin-file.
PIN_WAIT_S = 30


class Faults:
    """Fault switches, from "--fault" options:

    status:CMD=CODE[:MESSAGE]  the XML reply of CMD carries that status
    http-status:CMD=CODE       CMD is answered with that HTTP status
    stall:CMD                  CMD is never answered
    hold:CMD=MS                CMD is served only after MS milliseconds (a
                               launch starts its app then); a client that
                               closes the connection meanwhile is not served
                               (no app starts) and the log gets
                               {"event": "abandoned", "request": CMD}
    https-close:CMD            over HTTPS, CMD is read, then its connection
                               is closed without a reply (every time)
    https-stall:CMD            over HTTPS, CMD is never answered
    https-status:CMD[#N]=CODE[:MESSAGE]
                               over HTTPS the XML reply of CMD carries that
                               status; with #N only its Nth request (from 1)
    plain-unpaired             serverinfo over plain HTTP says PairStatus 0 to
                               everyone, paired or not
    long:CMD=BYTES             CMD is answered with a reply of BYTES bytes (an
                               XML reply with a filler element; for appasset
                               the picture followed by zeros), sent without a
                               Content-Length
    pair-refuse:STAGE          pairing stage STAGE (1-5) answers paired=0
    pair-short:FIELD           FIELD (plaincert, challengeresponse, pairingsecret,
                               signature) is sent cut short
    pair-busy                  another pairing is in progress
    pair-mitm                  the pairing secret is signed by a key that is
                               not the one of the certificate sent in stage 1
    tls-cert:other             HTTPS presents an unrelated certificate
    tls-cert:leaf              HTTPS presents a certificate issued by the host's
    cancel-keeps-running       "cancel" succeeds but the app keeps running
    asset-pad:BYTES            box art replies are padded with zero bytes after
                               the image to BYTES bytes
    asset-garbage              box art replies are bytes of no image format

    RTSP faults name a request by its command ("DESCRIBE") or by command and
    stream ("SETUP/audio", "PLAY/video"); they hold over TCP and over
    reliable UDP unless said otherwise:
    rtsp-status:REQ=CODE       REQ is answered with that RTSP status
    rtsp-truncate:REQ          only the first half of the reply's header block
                               is sent (over reliable UDP its body follows)
    rtsp-close:REQ             no reply: TCP closes the connection, reliable
                               UDP disconnects the client
    rtsp-endless:REQ           the reply never ends (bounded at 64 MiB; TCP)
    rtsp-trickle:REQ           the reply never ends and comes one byte every
                               20 ms (bounded at 60 s; TCP)
    rtsp-empty:REQ             the reply is one empty message (reliable UDP;
                               TCP closes the connection)
    rtsp-long:REQ=BYTES        the reply, body included, is padded to BYTES
                               bytes with a filler header
    rtsp-delay:REQ=MS          the reply waits MS milliseconds
    rtsp-stall:REQ             REQ is never answered
    rtsp-no-session            SETUP replies carry no Session header
    rtsp-plain-reply           encrypted requests get plain-text replies (TCP)
    rtsp-udp-silent            the reliable-UDP port takes datagrams and
                               answers none, not even a connect
    """

    def __init__(self, specs):
        self.status = {}
        self.http_status = {}
        self.stall = set()
        self.hold = {}
        self.https_close = set()
        self.https_stall = set()
        # Command -> (the one request number it holds for, or None; code; message).
        self.https_status = {}
        self.plain_unpaired = False
        self.long = {}
        self.pair_refuse = set()
        self.pair_short = set()
        self.pair_busy = False
        self.pair_mitm = None  # the impostor's key, made at start-up
        self.tls_cert = None
        self.cancel_keeps_running = False
        self.asset_pad = 0
        self.asset_garbage = False
        self.rtsp = {}
        self.rtsp_no_session = False
        self.rtsp_plain_reply = False
        self.rtsp_udp_silent = False
        for spec in specs:
            self._add(spec)

    def _add(self, spec):
        kind, _, arg = spec.partition(":")
        if kind == "status":
            command, _, value = arg.partition("=")
            code, _, message = value.partition(":")
            self.status[command] = (code, message)
        elif kind == "http-status":
            command, _, code = arg.partition("=")
            self.http_status[command] = int(code)
        elif kind == "stall":
            self.stall.add(arg)
        elif kind == "hold":
            command, _, ms = arg.partition("=")
            self.hold[command] = int(ms)
        elif kind == "https-close":
            self.https_close.add(arg)
        elif kind == "https-stall":
            self.https_stall.add(arg)
        elif kind == "https-status":
            request, _, value = arg.partition("=")
            command, _, nth = request.partition("#")
            code, _, message = value.partition(":")
            self.https_status[command] = (int(nth) if nth else None, code, message)
        elif kind == "plain-unpaired":
            self.plain_unpaired = True
        elif kind == "long":
            command, _, length = arg.partition("=")
            self.long[command] = int(length)
        elif kind == "pair-refuse":
            self.pair_refuse.add(int(arg))
        elif kind == "pair-short":
            self.pair_short.add(arg)
        elif kind == "pair-busy":
            self.pair_busy = True
        elif kind == "pair-mitm":
            # Made now rather than inside the request: a key takes long
            # enough on a loaded machine to outlast the client's stage limit.
            self.pair_mitm = certs.new_key()
        elif kind == "tls-cert":
            self.tls_cert = arg
        elif kind == "cancel-keeps-running":
            self.cancel_keeps_running = True
        elif kind == "asset-pad":
            self.asset_pad = int(arg)
        elif kind == "asset-garbage":
            self.asset_garbage = True
        elif kind == "rtsp-no-session":
            self.rtsp_no_session = True
        elif kind == "rtsp-plain-reply":
            self.rtsp_plain_reply = True
        elif kind == "rtsp-udp-silent":
            self.rtsp_udp_silent = True
        elif kind in ("rtsp-status", "rtsp-delay", "rtsp-long"):
            request, _, value = arg.partition("=")
            self.rtsp.setdefault(request, {})[kind[5:]] = int(value)
        elif kind in ("rtsp-truncate", "rtsp-close", "rtsp-endless", "rtsp-stall", "rtsp-trickle", "rtsp-empty"):
            self.rtsp.setdefault(arg, {})[kind[5:]] = True
        else:
            raise ValueError("unknown fault: " + spec)


def file_text(path):
    """The file's text without surrounding white space; empty when it
    cannot be read (not written yet)."""
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    except OSError:
        return ""


class Host:
    def __init__(self, options):
        self.options = options
        self.faults = Faults(options.fault)
        self.profile = rtsp.PROFILES[options.profile]
        self.framing = rtsp.Framing(bytes.fromhex(options.rtsp_key)) if options.rtsp_key else None
        self.lock = threading.Lock()
        self.workdir = tempfile.mkdtemp(prefix="fake-gamestream-host-")

        self.identities = 0
        self._new_identity()

        self.paired_client_pem = None
        if options.paired_client_cert:
            with open(options.paired_client_cert, "rb") as f:
                self.paired_client_pem = f.read()
        # The pairing in progress (pairing.Session), if any.
        self.pairing = None
        self.running_game = options.running_game
        # Requests over HTTPS so far, per command.
        self.https_counts = {}
        self.shutting_down = threading.Event()
        # The whole stream of --stream (stream.Stream), and the URL of the
        # RTSP side it announces.
        self.stream = None
        self.rtsp_url = None
        self._log = open(options.log, "a", encoding="utf-8") if options.log else None

    def _new_identity(self):
        """A new key and certificate of the host, and the TLS files HTTPS
        presents (see the tls-cert faults), each identity in files of its
        own; swapped in whole under the lock."""
        key = certs.new_key()
        cert = certs.self_signed(key, "FakeHost GameStream Server")
        tls_key, tls_cert = key, cert
        if self.faults.tls_cert == "other":
            tls_key = certs.new_key()
            tls_cert = certs.self_signed(tls_key, "Somebody Else")
        elif self.faults.tls_cert == "leaf":
            tls_key = certs.new_key()
            tls_cert = certs.issued_by(cert, key, tls_key, "FakeHost Leaf")
        chain = certs.cert_pem(tls_cert)
        if self.faults.tls_cert == "leaf":
            chain += certs.cert_pem(cert)
        self.identities += 1
        cert_file = os.path.join(self.workdir, "tls-cert-%d.pem" % self.identities)
        key_file = os.path.join(self.workdir, "tls-key-%d.pem" % self.identities)
        with open(cert_file, "wb") as f:
            f.write(chain)
        with open(key_file, "wb") as f:
            f.write(certs.key_pem(tls_key))
        with self.lock:
            self.key, self.cert = key, cert
            self.cert_file, self.key_file = cert_file, key_file

    def restart(self):
        """The host program starts again at the same address with the same
        uniqueid and a new certificate: it trusts no client and no pairing
        is under way. Returns the new certificate."""
        self._new_identity()
        with self.lock:
            self.paired_client_pem = None
            self.pairing = None
            return self.cert

    @property
    def generation(self):
        try:
            return int(self.options.appversion.split(".")[0])
        except ValueError:
            return 0

    def unique_id(self):
        """--uniqueid, or the text of --uniqueid-file when it holds one."""
        path = self.options.uniqueid_file
        return (path and file_text(path)) or self.options.uniqueid

    def entered_pin(self):
        """The PIN the user types on the host: --pin, or with --pin-file the
        text of that file, waited for (at most PIN_WAIT_S) as a host waits
        for its user."""
        path = self.options.pin_file
        if not path:
            return self.options.pin
        deadline = time.monotonic() + PIN_WAIT_S
        while time.monotonic() < deadline and not self.shutting_down.is_set():
            pin = file_text(path)
            if pin:
                return pin
            time.sleep(0.05)
        return ""

    def trusted_client_pems(self):
        """Client certificates that HTTPS accepts: the paired one, and the one
        of a pairing that has passed stage 4."""
        with self.lock:
            pems = [self.paired_client_pem] if self.paired_client_pem else []
            if self.pairing is not None and self.pairing.stage >= 4:
                pems.append(self.pairing.client_cert_pem)
        return pems

    def server_context(self):
        """A TLS context for one new HTTPS connection: it asks for a client
        certificate and trusts only the ones of trusted_client_pems()."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with self.lock:
            cert_file, key_file = self.cert_file, self.key_file
        context.load_cert_chain(cert_file, key_file)
        context.verify_mode = ssl.CERT_REQUIRED
        if self.options.tls_max == "1.2":
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        pems = self.trusted_client_pems()
        if pems:
            context.load_verify_locations(cadata=b"".join(pems).decode("ascii"))
        return context

    def count_https_request(self, command):
        """Counts one more HTTPS request of `command`; returns its number."""
        with self.lock:
            self.https_counts[command] = self.https_counts.get(command, 0) + 1
            return self.https_counts[command]

    def is_paired_client(self, der):
        with self.lock:
            pem = self.paired_client_pem
        return pem is not None and der is not None and certs.der_sha256(der) == certs.cert_sha256(
            certs.load_cert_pem(pem))

    def session_url(self):
        """What launch and resume hand out: the host's own RTSP side when it
        streams or --session-url is "own", else --session-url."""
        if self.rtsp_url and (self.stream is not None or self.options.session_url == "own"):
            return self.rtsp_url
        return self.options.session_url

    def on_stream_request(self, params):
        """A launch or resume: its keys serve the stream and, unless
        --rtsp-key fixed one, the encrypted RTSP framing."""
        if self.stream is None:
            return
        self.stream.on_launch(params)
        if not self.options.rtsp_key and "rikey" in params:
            try:
                self.framing = rtsp.Framing(bytes.fromhex(params["rikey"]))
            except ValueError:
                pass

    def log(self, entry):
        if self._log is None:
            return
        with self.lock:
            self._log.write(json.dumps(entry, sort_keys=True) + "\n")
            self._log.flush()
