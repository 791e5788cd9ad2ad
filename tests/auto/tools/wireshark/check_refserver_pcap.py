#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""cloudnotify-refserver --pcap under tshark: a bare client authenticates
over TCP, sends a heartbeat and opens a UDP session; the capture the server
wrote of it reads without errors, with the TCP handshake and closing, sequence
numbers that tshark finds in order, and the frames and datagrams decoded.

Usage: check_refserver_pcap.py --refserver R --lua DISSECTOR --work DIR [--tshark T]
Exit 0 when every check passed, 77 when there is no tshark."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "wireshark"))
import pcapbuild  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def recv_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_frame(sock):
    head = recv_exactly(sock, 24)
    if len(head) < 24:
        return None, None, b""
    header_len = int.from_bytes(head[6:8], "little")
    body_len = int.from_bytes(head[8:12], "little")
    rest = recv_exactly(sock, header_len - 24 + body_len)
    return int.from_bytes(head[12:16], "little"), int.from_bytes(head[16:24], "little"), \
        rest[header_len - 24:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--refserver", required=True)
    parser.add_argument("--lua", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--tshark")
    args = parser.parse_args()
    tshark = args.tshark or shutil.which("tshark")
    if not tshark or not os.path.exists(tshark):
        print("SKIP: no tshark (apt-get install tshark)")
        return 77
    os.makedirs(args.work, exist_ok=True)
    os.environ["HOME"] = args.work
    os.environ["XDG_CONFIG_HOME"] = os.path.join(args.work, "config")
    pcap = os.path.join(args.work, "refserver.pcap")
    server = subprocess.Popen([args.refserver, "--pcap", pcap, "--no-console", "--quiet",
                               "--no-https"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ports = {}
        for line in server.stdout:
            line = line.decode()
            m = re.match(r"\s*(push server|UDP push):\s+127\.0\.0\.1:(\d+)", line)
            if m:
                ports[m.group(1)] = int(m.group(2))
            if len(ports) == 2:
                break
        check(len(ports) == 2, "the server printed no ports")
        tcp_port, udp_port = ports.get("push server", 0), ports.get("UDP push", 0)

        auth = pcapbuild.Struct()
        for fid, value in ((1, "pcap-session"), (2, "pcap-device"), (3, "pcap-app")):
            auth.string(fid, value)
        sock = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
        sock.sendall(pcapbuild.frame(1, 1, auth.end()))
        typ, msg_id, body = read_frame(sock)
        check((typ, msg_id, body) == (7168, 1, b"OK"), "auth answer %r" % ((typ, msg_id, body),))
        # A heartbeat in two writes, so that the server reads it in pieces.
        heartbeat = pcapbuild.frame(7171, 0)
        sock.sendall(heartbeat[:10])
        sock.sendall(heartbeat[10:])
        typ, msg_id, body = read_frame(sock)
        check(typ == 7172, "heartbeat answer type %r" % typ)
        sock.close()

        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(10)
        udp.sendto(pcapbuild.datagram(15360, 2, 0, pcapbuild.link_up(1, sid="pcap-session",
                                                                    device="pcap-device")),
                   ("127.0.0.1", udp_port))
        answer, _ = udp.recvfrom(65536)
        check(int.from_bytes(answer[12:16], "little") == 15360, "no link answer")
        udp.close()
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    def fields(display_filter, *names):
        cmd = [tshark, "-n", "-r", pcap, "-X", "lua_script:" + args.lua, "-T", "fields",
               "-E", "occurrence=f", "-Y", display_filter]
        for name in names or ("frame.number",):
            cmd += ["-e", name]
        result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        check(result.returncode == 0, "tshark: " + result.stderr.decode()[-300:])
        out = result.stdout.decode()
        check("Lua Error" not in out, "Lua error: " + out[:300])
        return [line.split("\t") for line in out.split("\n") if line]

    check(len(fields("tcp.flags.syn == 1")) == 2, "no SYN and SYN-ACK")
    check(len(fields("tcp.flags.fin == 1")) == 2, "no FIN from each side")
    check(not fields("tcp.analysis.flags && !tcp.analysis.window_update"),
          "tshark finds the sequence numbers out of order")
    check(not fields("ip.checksum.status == 0 || tcp.checksum.status == 0 || "
                     "udp.checksum.status == 0"), "bad checksums")
    types = [row[0] for row in fields("vevavivodova", "vevavivodova.type")]
    check(types == ["1", "7168", "7171", "7172", "15360", "15360"],
          "message types in the capture: %s" % types)
    sids = fields("vevavivodova.auth.sid", "vevavivodova.auth.sid")
    check(sids == [["pcap-session"]], "auth sid %s" % sids)
    links = fields("vevavivodova.link.type", "vevavivodova.link.type", "vevavivodova.session_id")
    check([row[0] for row in links] == ["1", "2"] and links[1][1] != "0",
          "link packets %s" % links)
    check(not fields("_ws.malformed || _ws.expert.severity >= 0x00800000"), "error marks")
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
