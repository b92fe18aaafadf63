#!/usr/bin/env python3
"""Builds encrypted blob files straight from the format's tables, apart from
the C++ writer, and prints what tmb1_test.cpp expects of them.

Key: the bytes 0x00..0x1f. Content byte i: (i * 31 + 7) % 251."""
import hashlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(32))
CHUNK = 65536


def content(length):
    return bytes((i * 31 + 7) % 251 for i in range(length))


def encrypt(plain):
    header = b"TMB1" + struct.pack(">IQ", CHUNK, len(plain))
    chunks = max(1, -(-len(plain) // CHUNK))
    out = bytearray(header)
    aead = AESGCM(KEY)
    for k in range(chunks):
        piece = plain[k * CHUNK:(k + 1) * CHUNK]
        nonce = struct.pack(">Q", k) + b"\0\0\0\0"
        aad = header + struct.pack(">QB", k, 1 if k == chunks - 1 else 0)
        sealed = aead.encrypt(nonce, piece, aad)
        out += sealed[-16:] + sealed[:-16]
    return bytes(out)


for length in (0, 65536, 65537):
    data = encrypt(content(length))
    print(f"{{{length}, {len(data)}, \"{hashlib.sha256(data).hexdigest()}\", \"{data[16:32].hex()}\"}},")
