#!/usr/bin/python3
"""Independent AES answers for the core's cipher tests, from the Python
cryptography package. Reads one request per line on standard input and
writes one answer line per request:

  gcm KEY IV PLAINTEXT     -> CIPHERTEXT TAG   (AES-128-GCM, 16-byte tag)
  cbc KEY IV DATA          -> CIPHERTEXT       (AES-128-CBC, no padding)
  cbc-pkcs7 KEY IV DATA    -> CIPHERTEXT       (AES-128-CBC, PKCS#7 padding)

All values are hexadecimal; "-" stands for an empty value.
"""
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def tohex(data):
    return data.hex() if data else "-"


def cbc(key, iv, data):
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        kind, key, iv, data = words[0], unhex(words[1]), unhex(words[2]), unhex(words[3])
        if kind == "gcm":
            sealed = AESGCM(key).encrypt(iv, data, None)
            print(tohex(sealed[:-16]), tohex(sealed[-16:]))
        elif kind == "cbc":
            print(tohex(cbc(key, iv, data)))
        elif kind == "cbc-pkcs7":
            padder = padding.PKCS7(128).padder()
            print(tohex(cbc(key, iv, padder.update(data) + padder.finalize())))
        else:
            sys.exit("unknown request: " + kind)


main()
