#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the protocol fuzz targets: valid frames,
datagrams and payloads in both header variants. Run from anywhere:
    python3 fuzz/protocol/makecorpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x4B837900


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n):
    return (n << 1) ^ (n >> 63)


def cstring(delta, text):
    data = text if isinstance(text, bytes) else text.encode()
    return bytes([(delta << 4) | 8]) + varint(len(data)) + data


def ci64(delta, value):
    return bytes([(delta << 4) | 6]) + varint(zigzag(value))


def cmap(delta, entries):
    out = bytes([(delta << 4) | 0x0B])
    if not entries:
        return out + b"\x00"
    out += varint(len(entries)) + b"\x88"
    for k, v in entries:
        out += varint(len(k)) + k + varint(len(v)) + v
    return out


def event_payload(header, data, extra=b""):
    return cmap(1, header) + cstring(1, data) + extra + b"\x00"


def tcp_frame(secure, msg_type, msg_id, body, header_len=None):
    minimum = 25 if secure else 24
    header_len = header_len or minimum
    out = struct.pack("<IHHIIQ", MAGIC, 3 if secure else 1, header_len, len(body), msg_type, msg_id)
    if secure:
        out += b"\x01"
    out += b"\xee" * (header_len - len(out))
    return out + body


def datagram(secure, msg_type, msg_id, session, body):
    out = struct.pack("<IHHIIQ", MAGIC, 6 if secure else 2, 34 if secure else 33, len(body),
                      msg_type, msg_id)
    if secure:
        out += b"\x01"
    return out + struct.pack("<Q", session) + b"\x00" + body


def server_link_down(link_type, version="v0.0.1_10"):
    return (cstring(1, version) + ci64(3, link_type) + ci64(1, 30) + ci64(1, 3) + ci64(1, 5)
            + ci64(1, 2) + ci64(1, 7) + b"\x00")


def records(*reads):
    out = b""
    for read in reads:
        assert 0 < len(read) <= 255 or read == b""
        out += bytes([len(read)]) + read
    return out


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    payload = event_payload([(b"event_type", b"file_create"), (b"revision", b"12")], b"hello")
    for secure in (False, True):
        tag = "secure" if secure else "plain"
        heartbeat = tcp_frame(secure, 7171, 0, b"")
        push = tcp_frame(secure, 4000, 17, payload)
        ack = tcp_frame(secure, 7168, 18, b"")
        long_header = tcp_frame(secure, 8193, 19, b"abc", (25 if secure else 24) + 6)
        write("fuzz_frame_stream", tag + "-heartbeat", records(heartbeat))
        write("fuzz_frame_stream", tag + "-three-frames", records(push + ack + long_header))
        stream = push + heartbeat + ack
        write("fuzz_frame_stream", tag + "-split",
              records(stream[:5], stream[5:30], stream[30:31], stream[31:]))
        write("fuzz_frame_stream", tag + "-reconnect",
              records(push[:20], b"", heartbeat, long_header))

        write("fuzz_udp_datagram", tag + "-init-response",
              b"\x00" + datagram(secure, 15360, 5, 77, server_link_down(2)))
        write("fuzz_udp_datagram", tag + "-data-detect",
              b"\x01" + datagram(secure, 15360, 41, 77, server_link_down(38)))
        write("fuzz_udp_datagram", tag + "-old-version",
              b"\x01" + datagram(secure, 15360, 41, 77, server_link_down(40, "v0.0.1_9")))
        write("fuzz_udp_datagram", tag + "-business",
              b"\x01" + datagram(secure, 4000, 9, 77, payload))
        write("fuzz_udp_datagram", tag + "-other-session",
              b"\x02" + datagram(secure, 15360, 9, 78, server_link_down(33)))

    write("fuzz_event_payload", "empty", event_payload([], b""))
    write("fuzz_event_payload", "header-and-data", payload)
    write("fuzz_event_payload", "unknown-field-3",
          event_payload([(b"event_type", b"nop")], b"x", bytes([0x15]) + varint(zigzag(21))))
    write("fuzz_event_payload", "auth-answer", event_payload([(b"channel_name", b"c1")], b"OK"))
    # The edges where the own reader has to decide as the generated one does.
    header = cmap(1, [(b"event_type", b"nop")])
    write("fuzz_event_payload", "edge-no-data", header + b"\x00")
    write("fuzz_event_payload", "edge-no-header", cstring(2, b"x") + b"\x00")
    write("fuzz_event_payload", "edge-repeated-header",
          header + cstring(1, b"x") + bytes([0x0B]) + varint(zigzag(1)) + b"\x01\x88\x01r\x013" + b"\x00")
    write("fuzz_event_payload", "edge-repeated-key",
          cmap(1, [(b"k", b"first"), (b"k", b"last")]) + cstring(1, b"x") + b"\x00")
    # A map of i32 keys and values is read as strings all the same.
    write("fuzz_event_payload", "edge-map-other-types",
          bytes([0x1B]) + varint(1) + b"\x55" + varint(1) + b"a" + varint(1) + b"b" +
          cstring(1, b"x") + b"\x00")
    # Field 1 as a list is some other field: skipped, and the header is missing.
    write("fuzz_event_payload", "edge-header-as-list",
          bytes([0x19, 0x18]) + varint(1) + b"a" + cstring(1, b"x") + b"\x00")
    # Field ids written out in full (delta 0), and the data as the last bytes.
    write("fuzz_event_payload", "edge-long-field-ids",
          bytes([0x0B]) + varint(zigzag(1)) + b"\x00" +
          bytes([0x08]) + varint(zigzag(2)) + varint(3) + b"abc" + b"\x00")
    write("fuzz_event_payload", "edge-truncated-data",
          header + bytes([0x18]) + varint(10) + b"abc")
    write("fuzz_event_payload", "edge-trailing-bytes", payload + b"\xff\xff")
    # More entries than the body could hold.
    write("fuzz_event_payload", "edge-count-over-body",
          bytes([0x1B]) + varint(100) + b"\x88" + varint(1) + b"a" + varint(1) + b"b" +
          cstring(1, b"x") + b"\x00")
    # An unknown boolean field (its value in the field header), then structs
    # nested to just within and just beyond the depth the readers allow.
    write("fuzz_event_payload", "edge-bool-field",
          bytes([0x31, 0x12, 0x0B]) + varint(zigzag(1)) + b"\x00" + cstring(1, b"x") + b"\x00")
    for name, depth in (("edge-nested-63", 63), ("edge-nested-64", 64)):
        nested = b"\x3c" + b"\x1c" * (depth - 1) + b"\x00" * depth
        write("fuzz_event_payload", name, header + cstring(1, b"x") + nested + b"\x00")


if __name__ == "__main__":
    main()
