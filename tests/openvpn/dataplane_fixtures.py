#!/usr/bin/env python3
"""Prints the data-channel byte fixtures of dataplane_test.cpp, computed
independently of the program with python3-cryptography.

Key block: bytes 0..255 in order, so slot 0 (client-to-server cipher key) is
00 01 .., slot 1 (its HMAC key / implicit IV) 40 41 .., slot 2 80 81 ..,
slot 3 c0 c1 ..."""
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

block = bytes(range(256))
slot = [block[i * 64:(i + 1) * 64] for i in range(4)]
payload = bytes.fromhex("4500001c00010000401100000a0800020a08000104d2162e00080000")


def header(key_id, peer_id):
    if peer_id is None:
        return bytes([0x30 | key_id])
    return bytes([0x48 | key_id]) + peer_id.to_bytes(3, "big")


def gcm(key, iv_slot, key_id, peer_id, pid, plain):
    h = header(key_id, peer_id)
    p = pid.to_bytes(4, "big")
    aad = p if peer_id is None else h + p
    out = AESGCM(key).encrypt(p + iv_slot[:8], plain, aad)
    return h + p + out[-16:] + out[:-16]


def cbc(key, mac_key, digest, key_id, peer_id, pid, iv, plain):
    h = header(key_id, peer_id)
    padder = padding.PKCS7(128).padder()
    body = padder.update(pid.to_bytes(4, "big") + plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(body) + enc.finalize()
    m = hmac.HMAC(mac_key, digest)
    m.update(iv + ct)
    return h + m.finalize() + iv + ct


def show(name, b):
    print(f"{name} ({len(b)} bytes):\n{b.hex()}")


print(f"payload: {payload.hex()}")
# What the client seals (slots 0 and 1).
show("seal AES-128-GCM P_DATA_V1 key 0 id 1", gcm(slot[0][:16], slot[1], 0, None, 1, payload))
show("seal AES-256-GCM P_DATA_V2 key 1 peer 0x000102 id 1", gcm(slot[0][:32], slot[1], 1, 0x000102, 1, payload))
# What the server sends (slots 2 and 3).
show("open AES-128-GCM P_DATA_V1 key 0 id 7", gcm(slot[2][:16], slot[3], 0, None, 7, payload))
show("open AES-256-GCM P_DATA_V2 key 1 peer 0x000102 id 7", gcm(slot[2][:32], slot[3], 1, 0x000102, 7, payload))
iv = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")
show("open AES-128-CBC HMAC-SHA1 P_DATA_V1 key 2 id 7",
     cbc(slot[2][:16], slot[3][:20], hashes.SHA1(), 2, None, 7, iv, payload))
show("open AES-256-CBC HMAC-SHA256 P_DATA_V2 key 3 peer 0x000102 id 7",
     cbc(slot[2][:32], slot[3][:32], hashes.SHA256(), 3, 0x000102, 7, iv, payload))
