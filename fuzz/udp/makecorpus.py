#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the UDP connection fuzz target
(corpus/fuzz_udp_connection): session starts in both formats, each link
packet the server sends, business packets, hostile session parameters, sends
and timers. Run from anywhere:
    python3 fuzz/udp/makecorpus.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from corpuswriter import write_corpus  # noqa: E402

SECURE, IN_SESSION, ENCRYPTED = 1, 2, 4
# Indexes into the fuzz target's link type table.
TYPE = {2: 0, 5: 1, 33: 2, 37: 3, 38: 4, 40: 5, 1: 6, 3: 7, 4: 8, 8: 9, 34: 10, 0: 11}
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


def params(heartbeat=60, distance=5, tries=3, strategy=3, factor=60):
    return struct.pack("<5q", heartbeat, distance, tries, strategy, factor)


def start(flags, session_id=7, **kw):
    head = bytes([flags])
    if flags & IN_SESSION:
        head += struct.pack("<Q", session_id) + params(**kw)
    return head


def link(link_type, msg_id=100, session=0, bad_version=False, sender=0, **kw):
    """session: 0 current, 1 zero, 2 another."""
    return (bytes([0, TYPE[link_type], 0]) + struct.pack("<Q", msg_id) + bytes([session])
            + bytes([1 if bad_version else 0]) + params(**kw) + bytes([sender]))


def detect_answer(which=1, **kw):
    """An up detection response under the online detection's id (1) or the
    timed-out one (2)."""
    return bytes([0, TYPE[5], which, 0, 0]) + params(**kw) + bytes([0])


def business(msg_type=100, msg_id=3, session=0, body=b"body", sender=0):
    return (bytes([1]) + struct.pack("<I", msg_type) + bytes([msg_id, session, len(body)])
            + body + bytes([sender]))


def raw(data, sender=0):
    return bytes([2]) + struct.pack("<H", len(data)) + data + bytes([sender])


def send(msg_type=100, msg_id=3, body=b"up", ack=True):
    return (bytes([3]) + struct.pack("<I", msg_type) + bytes([msg_id, len(body)]) + body
            + bytes([1 if ack else 0]))


def timer(which, seconds=0):
    out = bytes([4, which])
    if which == 5:
        out += struct.pack("<I", seconds)
    return out


KEEPALIVE, INIT, RESTART, BIZ, ONLINE, SILENCE = range(6)

files = {}
for secure in (0, SECURE):
    fmt = "secure" if secure else "plain"
    s = secure | IN_SESSION
    files[f"{fmt}-start-only"] = start(secure)
    files[f"{fmt}-three-init-timeouts"] = start(secure) + timer(INIT) * 3 + timer(RESTART)
    files[f"{fmt}-session"] = start(s)
    files[f"{fmt}-online-detect"] = start(s) + detect_answer(1)
    files[f"{fmt}-late-detect"] = start(s) + timer(ONLINE) + detect_answer(2)
    for t in (33, 38, 40):
        files[f"{fmt}-down-{t}"] = start(s) + link(t, msg_id=41)
        files[f"{fmt}-down-{t}-zeros"] = start(s) + link(t, heartbeat=0, distance=0, tries=0,
                                                          strategy=0, factor=0)
    files[f"{fmt}-down-close"] = start(s) + link(37) + timer(RESTART)
    files[f"{fmt}-init-in-session"] = start(s) + link(2)
    files[f"{fmt}-init-session-zero"] = start(secure) + link(2, session=1)
    files[f"{fmt}-bad-version"] = start(s) + link(33, bad_version=True)
    files[f"{fmt}-foreign-port"] = start(s) + link(37, sender=1)
    files[f"{fmt}-foreign-session"] = start(s) + business(session=2)
    files[f"{fmt}-business"] = start(s) + business()
    files[f"{fmt}-business-state6"] = start(secure) + business()
    files[f"{fmt}-encrypted-business"] = start(s | ENCRYPTED) + business(msg_type=8193)
    files[f"{fmt}-pending"] = (start(s) + send(msg_id=1) + send(msg_id=2) + business(msg_id=1)
                               + timer(BIZ) * 3)
    files[f"{fmt}-cache-limit"] = start(s) + b"".join(send(msg_id=i) for i in range(8))
    files[f"{fmt}-clear-pending"] = start(s) + send(msg_id=5) + send(msg_id=4) + link(37)
    files[f"{fmt}-start-now"] = start(s) + send(msg_id=5) + bytes([6]) + timer(BIZ)
    files[f"{fmt}-keepalive"] = start(s) + timer(KEEPALIVE) + timer(SILENCE, 300) + timer(
        KEEPALIVE) * 4 + timer(SILENCE, 490) + timer(KEEPALIVE)
    files[f"{fmt}-close-connect"] = start(s) + bytes([7, 1, 7, 0])
    files[f"{fmt}-truncated"] = start(s) + raw(b"\x00\x79\x83\x4b\x02\x00")
files["hostile-heartbeat"] = start(IN_SESSION, heartbeat=1 << 62) + timer(KEEPALIVE)
files["hostile-detection"] = (start(IN_SESSION, heartbeat=1 << 62, distance=I64_MAX,
                                    tries=I64_MIN) + timer(KEEPALIVE) + timer(SILENCE, 1 << 31))
files["hostile-restart"] = start(IN_SESSION, strategy=1, factor=-1) + link(37) + timer(RESTART)
files["hostile-factor"] = (start(IN_SESSION, strategy=3, factor=I64_MAX) + link(37)
                           + timer(RESTART) + link(2) + link(37))
files["hostile-down-params"] = (start(IN_SESSION) + link(40, heartbeat=I64_MAX, factor=I64_MAX,
                                                         strategy=1) + link(37))
write_corpus(HERE, "fuzz_udp_connection", files)
