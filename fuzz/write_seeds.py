#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the cases of the format tests.

Run once after changing the cases; the files are committed. Each application stream seed starts
with the byte that picks how the fuzz target cuts the stream (0: byte by byte, 1: up to 16 bytes,
2: up to 300 bytes, 3: whole).
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
ESN = bytes.fromhex("0102030405060708")
ZERO_ESN = bytes(8)
SUID = bytes.fromhex("0123456789abcd")


def datagram(version, esn, opcode, payload, length_field=None):
    length = len(payload) if length_field is None else length_field
    return b"TVLS" + bytes([version]) + esn + bytes([opcode]) + struct.pack("<H", length) + payload


def registration(version, esn, services):
    return datagram(version, esn, 1, bytes([len(services)]) + services)


def extended(version, esn, suid, secondary, services):
    return datagram(version, esn, 5, suid + bytes([secondary, len(services)]) + services)


def application(version, kind, payload, magic=b"TVLA", length_field=None):
    length = len(payload) if length_field is None else length_field
    return magic + bytes([version, kind]) + struct.pack("<H", length) + payload


REQUEST_A = application(4, 2, bytes.fromhex("0102030405060708 0201a8c0"))
REQUEST_B = application(4, 2, bytes.fromhex("f1a0b0c0d0e0f000 04030201"))

RADIO = {
    "registration": registration(1, ESN, b"\x01\x02\x03"),
    "registration-v2": registration(2, ESN, b"\x03"),
    "registration-v3": registration(3, ESN, b"\x01"),
    "registration-no-services": registration(1, ESN, b""),
    "registration-skipped-codes": registration(1, ESN, bytes([0, 2, 7, 2, 3])),
    "registration-length-field-disagrees": datagram(1, ESN, 1, b"\x01\x03", 0),
    "registration-short-services": datagram(1, ESN, 1, b"\x02\x01"),
    "extended-v2-secondary-ignored": extended(2, ESN, SUID, 1, b"\x01"),
    "extended-v3-secondary": extended(3, ESN, SUID, 1, b"\x02"),
    "extended-v3-primary": extended(3, ESN, SUID, 0, b"\x02\x03"),
    "extended-zero-esn": extended(2, ZERO_ESN, SUID, 0, b""),
    "extended-255-services": extended(3, ESN, SUID, 1, bytes(i % 5 for i in range(255))),
    "extended-in-v1": extended(1, ESN, SUID, 0, b"\x01"),
    "extended-cut": extended(3, ESN, SUID, 0, b"")[:20],
    "deregistration-by-esn": datagram(1, ESN, 3, b""),
    "deregistration-by-address": datagram(3, ZERO_ESN, 3, b""),
    "deregistration-with-payload": datagram(2, ESN, 3, b"\x00"),
    "15-bytes": datagram(1, ESN, 3, b"")[:15],
    "magic-lower-case": b"tvls" + datagram(1, ESN, 3, b"")[4:],
    "version-0": datagram(0, ESN, 3, b""),
    "version-4": datagram(4, ESN, 3, b""),
    "length-field-265": datagram(1, ESN, 1, b"\x01\x02", 265),
    "opcode-2": datagram(3, ESN, 2, b"\x00"),
    "opcode-4": datagram(2, ESN, 4, b""),
    "opcode-6": datagram(1, ESN, 6, b""),
}

STREAM = {
    "two-messages": bytes([3]) + REQUEST_A + REQUEST_B,
    "byte-by-byte": bytes([0]) + REQUEST_A + application(4, 3, b"abcde") + REQUEST_B,
    "small-pieces": bytes([1]) + REQUEST_A + application(4, 4, b"xyz") + REQUEST_B,
    "wrong-magic": bytes([2]) + application(4, 2, b"", magic=b"TVLS", length_field=12) + REQUEST_A,
    "version-5": bytes([1]) + application(5, 2, b"", length_field=12) + application(4, 4, b"abc"),
    "version-3": bytes([2]) + application(3, 2, bytes(12)) + REQUEST_B,
    "length-277": bytes([3]) + application(4, 1, bytes(277)) + REQUEST_A,
    "length-278": bytes([1]) + application(4, 3, b"", length_field=278) + REQUEST_A,
    "rediscovery-11": bytes([2]) + application(4, 2, bytes(11)) + REQUEST_B,
    "rediscovery-13": bytes([1]) + application(4, 2, bytes(13)) + REQUEST_B,
    "types-0-1-4": bytes([2]) + b"".join(application(4, t, b"xy") for t in (0, 1, 4)),
    "no-operation-0-and-277": bytes([2]) + application(4, 3, b"") + application(4, 3, bytes(277)),
    "incomplete": bytes([1]) + REQUEST_A + REQUEST_B[:13],
}


# The metrics endpoint's requests; the first byte picks the piece size as above (1 + byte % 64).
GET = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9362\r\n\r\n"
HTTP = {
    "one-get": bytes([63]) + GET,
    "pipelined": bytes([5]) + GET + b"GET /other HTTP/1.1\r\nConnection: close\r\n\r\n" + GET,
    "http-1.0": bytes([0]) + b"GET /metrics HTTP/1.0\r\n\r\n",
    "bare-line-feeds": bytes([7]) + b"\n\nGET / HTTP/1.1\nConnection: Close, TE\n\n",
    "folded": bytes([9]) + b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
    "body": bytes([3]) + b"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "version-2": bytes([11]) + b"GET / HTTP/2.0\r\n\r\n",
    "endless-header": bytes([63]) + b"GET / HTTP/1.1\r\nX: " + b"a" * 9000,
}


def write(folder, seeds):
    target = HERE / "corpus" / folder
    target.mkdir(parents=True, exist_ok=True)
    for old in target.iterdir():
        old.unlink()
    for name, content in seeds.items():
        (target / name).write_bytes(content)


write("radiomessage", RADIO)
write("applicationstream", STREAM)
write("httprequest", HTTP)
