# SPDX-License-Identifier: Apache-2.0
"""Small pcap files of hand-made push traffic: raw IPv4 packets with TCP
(handshake, sequence numbers that count the bytes, closing FINs) and UDP, and
the frames, datagrams and Thrift compact bodies of the push protocol, for the
damaged capture and the replay of the fuzz corpora."""
import struct

MAGIC = 0x4B837900
LINKTYPE_RAW = 101


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip(a):
    return bytes(int(x) for x in a.split("."))


class Pcap:
    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, LINKTYPE_RAW))
        self.time = 1700000000.0
        self.ip_id = 1

    def close(self):
        self.f.close()

    def packet(self, proto, src, dst, transport):
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(transport), self.ip_id, 0x4000,
                             64, proto, 0, _ip(src), _ip(dst))
        header = header[:10] + struct.pack("!H", _checksum(header)) + header[12:]
        self.ip_id = (self.ip_id + 1) & 0xFFFF
        data = header + transport
        self.time += 0.001
        sec = int(self.time)
        usec = int(round((self.time - sec) * 1e6)) % 1000000
        self.f.write(struct.pack("<IIII", sec, usec, len(data), len(data)) + data)

    def udp(self, src, sport, dst, dport, payload):
        head = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0)
        pseudo = _ip(src) + _ip(dst) + struct.pack("!BBH", 0, 17, 8 + len(payload))
        csum = _checksum(pseudo + head + payload) or 0xFFFF
        self.packet(17, src, dst, head[:6] + struct.pack("!H", csum) + payload)

    def tcp_stream(self, client, cport, server, sport):
        return TcpStream(self, client, cport, server, sport)


class TcpStream:
    SYN, FIN, PSH, ACK = 0x02, 0x01, 0x08, 0x10

    def __init__(self, pcap, client, cport, server, sport):
        self.pcap = pcap
        self.ends = {True: [client, cport, 1000], False: [server, sport, 50000]}
        self._segment(True, self.SYN, b"")
        self._segment(False, self.SYN | self.ACK, b"")
        self._segment(True, self.ACK, b"")

    def _segment(self, from_client, flags, payload):
        src, dst = self.ends[from_client], self.ends[not from_client]
        ack = dst[2] if flags & self.ACK else 0
        head = struct.pack("!HHIIBBHHH", src[1], dst[1], src[2], ack, 5 << 4, flags, 65535, 0, 0)
        pseudo = _ip(src[0]) + _ip(dst[0]) + struct.pack("!BBH", 0, 6, len(head) + len(payload))
        csum = _checksum(pseudo + head + payload)
        self.pcap.packet(6, src[0], dst[0], head[:16] + struct.pack("!H", csum) + head[18:] +
                         payload)
        src[2] = (src[2] + len(payload) + (1 if flags & (self.SYN | self.FIN) else 0)) & 0xFFFFFFFF

    def send(self, from_client, payload):
        self._segment(from_client, self.PSH | self.ACK, payload)

    def close(self):
        self._segment(False, self.FIN | self.ACK, b"")
        self._segment(True, self.FIN | self.ACK, b"")
        self._segment(False, self.ACK, b"")


# --- the push protocol ---------------------------------------------------------

def frame(msg_type, msg_id, body=b"", secure=False, header_len=None, magic=MAGIC, version=None,
          body_len=None):
    """A TCP frame; every header field can be given wrong."""
    fixed = 25 if secure else 24
    header_len = fixed if header_len is None else header_len
    version = (3 if secure else 1) if version is None else version
    body_len = len(body) if body_len is None else body_len
    head = struct.pack("<IHHIIQ", magic, version, header_len, body_len, msg_type, msg_id)
    if secure:
        head += b"\x01"
    head += b"\0" * max(0, header_len - fixed)
    return head + body


def datagram(msg_type, msg_id, session_id, body=b"", secure=False, header_len=None, magic=MAGIC,
             version=None, body_len=None):
    fixed = 34 if secure else 33
    header_len = fixed if header_len is None else header_len
    version = (6 if secure else 2) if version is None else version
    body_len = len(body) if body_len is None else body_len
    head = struct.pack("<IHHIIQ", magic, version, header_len, body_len, msg_type, msg_id)
    if secure:
        head += b"\x01"
    head += struct.pack("<QB", session_id, 0)
    head += b"\0" * max(0, header_len - fixed)
    return head + body


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _zigzag(n):
    return (n << 1) ^ (n >> 63)


class Struct:
    """A Thrift compact struct, field by field in the order given."""

    def __init__(self):
        self.out = bytearray()
        self.last = 0

    def _head(self, fid, wtype):
        delta = fid - self.last
        if 0 < delta <= 15:
            self.out.append(delta << 4 | wtype)
        else:
            self.out.append(wtype)
            self.out += _varint(_zigzag(fid))
        self.last = fid

    def string(self, fid, value):
        value = value.encode() if isinstance(value, str) else value
        self._head(fid, 8)
        self.out += _varint(len(value)) + value
        return self

    def i64(self, fid, value):
        self._head(fid, 6)
        self.out += _varint(_zigzag(value))
        return self

    def strmap(self, fid, entries):
        self._head(fid, 11)
        self.out += _varint(len(entries))
        if entries:
            self.out.append(0x88)
            for k, v in entries:
                k = k.encode() if isinstance(k, str) else k
                v = v.encode() if isinstance(v, str) else v
                self.out += _varint(len(k)) + k + _varint(len(v)) + v
        return self

    def raw(self, data):
        self.out += data
        return self

    def end(self):
        return bytes(self.out) + b"\0"


def event_payload(header, data):
    return Struct().strmap(1, list(header)).string(2, data).end()


def link_up(link_type, version="v0.0.1_10", sid="", device=""):
    s = Struct().string(1, version).string(2, sid).string(3, device).i64(4, link_type)
    for fid in range(5, 9):
        s.string(fid, "")
    return s.end()
