#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes damaged.pcap: push traffic with frames and datagrams that a receiver
must refuse (bad magic, versions, header and body lengths, bodies that are no
Thrift struct), each after good traffic on a stream of its own, plus frames
split across segments and several frames in one segment, which are good.

Usage: make_damaged.py [output.pcap]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcapbuild import Pcap, frame, datagram, event_payload, link_up, Struct  # noqa: E402

CLIENT, SERVER = "127.0.0.1", "127.0.0.1"
TCP_PORT, UDP_PORT = 41000, 41001


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "testdata", "damaged.pcap")
    p = Pcap(out)
    push = event_payload([("event_type", "file_create")], "damaged-capture push")

    # Good: one push cut into three segments, then three frames in one segment.
    s = p.tcp_stream(CLIENT, 50001, SERVER, TCP_PORT)
    whole = frame(100, 11, push)
    s.send(False, whole[:10])
    s.send(False, whole[10:30])
    s.send(False, whole[30:])
    s.send(True, frame(7168, 11) + frame(7171, 0) + frame(7168, 12)[:5])
    s.send(True, frame(7168, 12)[5:])
    # Good: a header of 30 bytes whose extra bytes are skipped.
    s.send(False, frame(200, 13, push, header_len=30))
    s.close()

    damaged = [
        ("bad magic", frame(100, 21, push, magic=0x11223344)),
        ("bad version", frame(100, 22, push, version=2)),
        ("bad header length", frame(100, 23, push, header_len=10)),
        ("impossible body length", frame(100, 24, push, body_len=0xFFFFFFF0)),
        ("body no Thrift struct", frame(100, 25, b"\x19\x38\xff\xff\xff\xff\x0f")),
        ("required field missing", frame(100, 26, Struct().string(2, "no header").end())),
    ]
    for n, (_, bad) in enumerate(damaged):
        s = p.tcp_stream(CLIENT, 50010 + n, SERVER, TCP_PORT)
        s.send(False, frame(100, 20, push))
        s.send(False, bad)
        s.close()

    # UDP: a good init request, then datagrams a receiver drops.
    p.udp(CLIENT, 50100, SERVER, UDP_PORT, datagram(15360, 31, 0, link_up(1)))
    p.udp(CLIENT, 50100, SERVER, UDP_PORT, datagram(15360, 32, 7, link_up(3))[:20])
    p.udp(SERVER, UDP_PORT, CLIENT, 50100, datagram(100, 33, 7, push) + b"\0")
    p.udp(SERVER, UDP_PORT, CLIENT, 50100, datagram(100, 34, 7, push, magic=0x4B837901))
    p.udp(SERVER, UDP_PORT, CLIENT, 50100, datagram(100, 35, 7, push, version=3))
    p.udp(SERVER, UDP_PORT, CLIENT, 50100, datagram(15360, 36, 7, b"\x18\x05ab"))
    p.udp(CLIENT, 50100, SERVER, UDP_PORT, datagram(15360, 37, 7, link_up(3, "v0.0.1_9")))
    p.close()


if __name__ == "__main__":
    main()
