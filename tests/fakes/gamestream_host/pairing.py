"""The host side of PIN pairing, stage by stage.

Stage 1 takes the salt and the client certificate and returns the host
certificate; stage 2 decrypts the client's challenge, answers it and sends the
host's challenge; stage 3 stores the client's answer and returns the host's
signed secret; stage 4 checks the client's secret and signature against the
stored answer; stage 5, over HTTPS with the client certificate, completes the
pairing. Generation 7 and later hash with SHA-256, older ones with SHA-1.
"""

import hashlib
import os

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import serialization

from . import certs


def _aes_ecb(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def _pad_to_block(data):
    return data + b"\x00" * (-len(data) % 16)


class Session:
    def __init__(self, host, salt, client_cert_pem):
        self.host = host
        self.hash_name = "sha256" if host.generation >= 7 else "sha1"
        self.client_cert_pem = client_cert_pem
        self.client_cert = certs.load_cert_pem(client_cert_pem)
        self.aes_key = self.digest(salt + host.entered_pin().encode("latin-1"))[:16]
        self.stage = 1
        self.server_challenge = None
        self.server_secret = None
        self.client_answer = None

    def digest(self, data):
        return hashlib.new(self.hash_name, data).digest()


def _refused():
    return {"paired": "0"}


def _server_cert_pem(host):
    return host.cert.public_bytes(serialization.Encoding.PEM)


def _end(host):
    with host.lock:
        host.pairing = None


def handle(host, params, scheme, peer_der):
    """Returns the reply elements of one "pair" request."""
    faults = host.faults
    if params.get("phrase") == "getservercert":
        stage = 1
    elif "clientchallenge" in params:
        stage = 2
    elif "serverchallengeresp" in params:
        stage = 3
    elif "clientpairingsecret" in params:
        stage = 4
    elif params.get("phrase") == "pairchallenge":
        stage = 5
    else:
        return _refused()

    if stage in faults.pair_refuse:
        if stage > 1:
            _end(host)
        return _refused()

    if stage == 1:
        with host.lock:
            busy = faults.pair_busy or host.pairing is not None
        if busy:
            return {"paired": "1", "plaincert": ""}
        session = Session(host, bytes.fromhex(params.get("salt", "")),
                          bytes.fromhex(params.get("clientcert", "")))
        with host.lock:
            host.pairing = session
        plaincert = _server_cert_pem(host)
        if "plaincert" in faults.pair_short:
            plaincert = plaincert[:len(plaincert) // 2]
        return {"paired": "1", "plaincert": plaincert.hex()}

    with host.lock:
        session = host.pairing
    if session is None or session.stage != stage - 1:
        return _refused()

    if stage == 2:
        client_challenge = _aes_ecb(session.aes_key, bytes.fromhex(params["clientchallenge"]), False)
        session.server_challenge = os.urandom(16)
        session.server_secret = os.urandom(16)
        host_signature = host.cert.signature
        response = session.digest(client_challenge + host_signature + session.server_secret)
        encrypted = _aes_ecb(session.aes_key, _pad_to_block(response + session.server_challenge), True)
        if "challengeresponse" in faults.pair_short:
            encrypted = encrypted[:16]
        session.stage = 2
        return {"paired": "1", "challengeresponse": encrypted.hex()}

    if stage == 3:
        session.client_answer = _aes_ecb(session.aes_key, bytes.fromhex(params["serverchallengeresp"]), False)
        signing_key = faults.pair_mitm if faults.pair_mitm is not None else host.key
        signature = certs.sign_sha256(signing_key, session.server_secret)
        secret = session.server_secret + signature
        if "pairingsecret" in faults.pair_short:
            secret = secret[:8]
        elif "signature" in faults.pair_short:
            secret = secret[:16 + 10]
        session.stage = 3
        return {"paired": "1", "pairingsecret": secret.hex()}

    if stage == 4:
        data = bytes.fromhex(params["clientpairingsecret"])
        client_secret, client_signature = data[:16], data[16:]
        expected = session.digest(session.server_challenge + session.client_cert.signature + client_secret)
        if (not certs.verify_sha256(session.client_cert, client_signature, client_secret)
                or session.client_answer[:len(expected)] != expected):
            _end(host)
            return _refused()
        session.stage = 4
        return {"paired": "1"}

    # Stage 5: only over TLS, with the certificate sent in stage 1.
    if scheme != "https" or peer_der is None or \
            certs.der_sha256(peer_der) != certs.cert_sha256(session.client_cert):
        _end(host)
        return _refused()
    with host.lock:
        host.paired_client_pem = session.client_cert_pem
        host.pairing = None
    return {"paired": "1"}


def unpair(host):
    with host.lock:
        host.pairing = None
        host.paired_client_pem = None
