#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Network faults between the reference server and cloudnotify-cli.

Every scenario runs in network namespaces of its own (made with `unshare -rn`,
so nothing it sends leaves them): the reference server in one, `cloudnotify-cli
listen` in another, a veth pair between them. Pushes go out at a steady rate
through the server's console; nftables rules drop the link's packets where they
arrive, silently (a partition) or at random (loss), vde_switch and wirefilter
delay them, the server is frozen (SIGSTOP) or
killed and restarted, the login service is unreachable at the start, or the
client's interface goes down and up. From the CLI's JSON lines and the server's
console each scenario takes the detection time, the recovery time after the
heal and the pushes accepted / delivered / lost / duplicated, and checks them
against the bounds written in the scenario.

  faults.py [--build BUILD | --cli CLI --server SERVER] [--quick] [--long] [--only NAME,...]
            [--jobs N] [--markdown FILE]

Exit code 0 when every scenario kept its bounds, 1 otherwise, 77 (skipped)
when namespaces or nftables are not to be had here.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SERVER_IP = "10.231.0.2"
CLIENT_IP = "10.231.0.1"
PUSH_PORT, HTTP_PORT, UDP_PORT = 17001, 17002, 17003
PUSH_TYPE = 100

# Settings of the client, by name of the configuration.
FAST_KEEPALIVE = {"tcpKeepAliveIdle": 20, "tcpKeepAliveInterval": 10, "tcpKeepAliveCount": 3,
                  "tcpUserTimeout": 50}
THREE_MINUTES = {"tcpKeepAliveIdle": 60, "tcpKeepAliveInterval": 30, "tcpKeepAliveCount": 3,
                 "tcpUserTimeout": 150}
HEARTBEATS = {"heartbeatswitch": 1, "heartbeatcheckelpase": 30, "heartbeatmaxcheckcount": 5}
CONFIGS = {
    "tcp": ("TCP, defaults", "tcp", {}, []),
    "tcp-hb": ("TCP, heartbeats 30 s x 5", "tcp", HEARTBEATS, []),
    "tcp-fast": ("TCP, keep-alive 20+3x10 s, user timeout 50 s", "tcp", FAST_KEEPALIVE, []),
    "tcp-fast-srv": ("TCP, fast keep-alive; server gives up silent clients after 20 s", "tcp",
                     FAST_KEEPALIVE, ["--dead-peer-timeout", "20"]),
    "tcp-3min": ("TCP, keep-alive 60+3x30 s, user timeout 150 s", "tcp", THREE_MINUTES, []),
    # The push server's own address, without the login service: with the
    # interface down an attempt then fails at once (no route), and the
    # reconnect wait grows.
    "tcp-fast-direct": ("TCP, fast keep-alive, server list", "tcp",
                        dict(FAST_KEEPALIVE, enableTcpLoginService="false",
                             **{"key_\\CldntfyServerList": "%s:%d" % (SERVER_IP, PUSH_PORT)}),
                        []),
    "udp": ("UDP, server defaults (60,5,3,3,60)", "udp", {}, []),
    "udp-short": ("UDP, server 10,3,3,3,10", "udp", {}, ["--udp-params", "10,3,3,3,10"]),
    # A heartbeat every 3 s of quiet: the client's first datagram after a
    # server restart, answered with the restart notice, comes within 3 s.
    "udp-hb3": ("UDP, server 3,5,3,3,3", "udp", {}, ["--udp-params", "3,5,3,3,3"]),
    # Bodies encrypted (AES). A push server in service keeps its keys and the
    # tokens it gave out across a restart: the same key and IV, and the
    # session file, which holds the tokens too.
    "udp-enc-hb3": ("UDP, encrypted, server 3,5,3,3,3, session table kept", "udp", {},
                    ["--secure", "--cipher", "aes", "--cipher-key", "faults-key-01234",
                     "--cipher-iv", "faults-iv-012345", "--udp-params", "3,5,3,3,3",
                     "--session-file", "{work}/udp-sessions.json"]),
    # The server keeps its session table in a file and at start tells the
    # clients in it that their sessions are over ({work}: the scenario's
    # directory).
    "udp-file": ("UDP, server defaults, session table kept", "udp", {},
                 ["--session-file", "{work}/udp-sessions.json"]),
}

# The server parameters' heartbeat interval and first restart wait (strategy 3:
# F(1) x the factor), in seconds, by configuration. A restarted server tells
# the client at its first datagram, sent one heartbeat interval after the last
# server packet; the client starts again after the first restart wait.
UDP_HEARTBEAT = {"udp": 60, "udp-short": 10, "udp-hb3": 3, "udp-enc-hb3": 3, "udp-file": 60}
UDP_FIRST_RESTART = {"udp": 60, "udp-short": 10, "udp-hb3": 3, "udp-enc-hb3": 3, "udp-file": 60}

# The first step of the TCP reconnect back-off ("CldntfyRetryWaitSeconds",
# 10 s): when the client's network comes back, the next attempt comes within
# it, however far the wait had grown.
TCP_FIRST_STEP = 10

# Duplicates a UDP channel may hand to the host: none, since a push the
# server sends again (its acknowledgement was lost) is acknowledged again and
# not delivered a second time.
UDP_RESENDS = 0


def scenario(name, config, fault, duration, *, rate=5.0, settle=4.0, after=25.0, detect=None,
             recover=None, lost=None, dups=-1, quick=False, long=False):
    """A scenario: `fault` for `duration` s once the channel is up, pushes at
    `rate` per second throughout, `after` s of watching after the heal. The
    bounds: detection within `detect` s (None: not required), pushes flowing
    again within `recover` s of the heal, at most `lost` accepted pushes lost
    (None: any), at most `dups` duplicates (None: any). No acknowledged push
    lost, always. By default no duplicate on TCP, UDP_RESENDS on UDP."""
    if dups == -1:
        dups = UDP_RESENDS if CONFIGS[config][1] == "udp" else 0
    return dict(name=name, config=config, fault=fault, duration=duration, rate=rate,
                settle=settle, after=after, detect=detect, recover=recover, lost=lost,
                dups=dups, quick=quick, long=long)



SCENARIOS = [
    scenario("loss 5 %, 40 s", "tcp", ("loss", 5), 40, recover=15, lost=0, quick=True),
    scenario("loss 5 %, 40 s", "udp", ("loss", 5), 40, recover=15, quick=True),
    # The reconnect waits are drawn from doubling windows (3-6 s, 6-12 s,
    # 12-24 s): the attempt after a 10 s outage may come up to 32 s after it.
    scenario("server killed, back after 10 s", "tcp", ("kill",), 10, after=50, recover=45,
             quick=True),
    # The restarted server answers the client's first datagram with a down
    # close session: noticed within 5 s of the restart where a heartbeat is
    # due by then, else at the first heartbeat (60 s after the last push);
    # authenticated again after the first restart wait.
    scenario("server killed, back after 10 s", "udp-hb3", ("kill",), 10, detect=10 + 5,
             recover=UDP_HEARTBEAT["udp-hb3"] + UDP_FIRST_RESTART["udp-hb3"] + 5, quick=True),
    scenario("server killed, back after 10 s", "udp", ("kill",), 10,
             detect=UDP_HEARTBEAT["udp"] + 5,
             recover=UDP_HEARTBEAT["udp"] - 10 + UDP_FIRST_RESTART["udp"] + 10, after=130),
    # Encrypted bodies: the new session authenticates in plain text, as the
    # first one did, and runs encrypted again.
    scenario("server killed, back after 10 s", "udp-enc-hb3", ("kill",), 10, detect=10 + 5,
             recover=UDP_FIRST_RESTART["udp-enc-hb3"] + 5),
    # The server's defaults, but it remembers its sessions: the client hears
    # of the restart as the server starts, and is back after the first
    # restart wait.
    scenario("server killed, back after 10 s", "udp-file", ("kill",), 10, detect=10 + 5,
             recover=UDP_FIRST_RESTART["udp-file"] + 10, after=90),
    scenario("loss 1 %, 2 min", "tcp", ("loss", 1), 120, recover=15, lost=0),
    scenario("loss 1 %, 2 min", "udp", ("loss", 1), 120, recover=15),
    scenario("delay 100 ± 25 ms each way, 2 min", "tcp", ("delay", "100+25"), 120, recover=15,
             lost=0),
    scenario("delay 100 ± 25 ms each way, 2 min", "udp", ("delay", "100+25"), 120, recover=15),
    scenario("loss 20 %, 2 min", "tcp", ("loss", 20), 120, recover=30, lost=0),
    scenario("loss 20 %, 2 min", "udp", ("loss", 20), 120, recover=30),
    scenario("silent partition 30 s", "tcp", ("partition",), 30, recover=40),
    scenario("silent partition 30 s", "tcp-fast", ("partition",), 30, recover=40),
    scenario("silent partition 30 s", "udp", ("partition",), 30, after=40),
    scenario("silent partition 3 min", "tcp", ("partition",), 180, after=40),
    scenario("silent partition 3 min", "tcp-fast", ("partition",), 180, detect=60, recover=40),
    scenario("silent partition 3 min", "tcp-hb", ("partition",), 180, after=40),
    scenario("silent partition 3 min", "tcp-fast-srv", ("partition",), 180, detect=60,
             recover=40),
    scenario("silent partition 3 min", "tcp-3min", ("partition",), 180, detect=180, after=40),
    scenario("silent partition 3 min", "udp-short", ("partition",), 180, after=60),
    # The long partitions (--long): detection by the heartbeats, by UDP's
    # silence limits and, with the defaults, by TCP's keep-alive and the
    # kernel's retransmissions.
    # The reconnect wait doubles while the server is away (windows up to
    # 600 s): the return is watched for up to the longest wait after the restart.
    scenario("server killed, back after 5 min", "tcp", ("kill",), 300, after=660, long=True),
    scenario("silent partition 10 min", "tcp-hb", ("partition",), 600, detect=200, after=60,
             long=True),
    scenario("silent partition 10 min", "udp", ("partition",), 600, after=120, long=True),
    # Noticed by keep-alive after about 20 minutes; the reconnect wait grows
    # while the link is still silent, so the return is watched for 11 minutes
    # (the longest wait, 600 s, and a connect time-out).
    scenario("silent partition 25 min", "tcp", ("partition",), 1500, after=660, long=True),
    scenario("frozen server (SIGSTOP) 90 s", "tcp", ("freeze",), 90, recover=40),
    # The frozen server's kernel still answers keep-alive probes: only
    # heartbeats or the server's own silence limits can tell.
    scenario("frozen server (SIGSTOP) 90 s", "tcp-fast", ("freeze",), 90, recover=40),
    scenario("frozen server (SIGSTOP) 90 s", "udp", ("freeze",), 90, after=40),
    scenario("server killed, back after 10 s", "tcp-hb", ("kill",), 10, recover=40),
    scenario("login service unreachable at start, 60 s", "tcp", ("login",), 60, after=70),
    scenario("login service unreachable at start, 60 s", "udp", ("login",), 60, after=70),
    scenario("interface down 30 s", "tcp", ("linkdown",), 30, after=60),
    scenario("interface down 30 s", "udp", ("linkdown",), 30, after=60),
    # Long enough for the fast keep-alive to give the connection up and the
    # reconnect wait to grow; the interface's return starts it over.
    scenario("interface down 3 min", "tcp-fast-direct", ("linkdown",), 180,
             recover=TCP_FIRST_STEP + 5, after=40),
    # The session is given up after 60 s of silence; at the interface's
    # return the restart wait, or the init request sent while it was down,
    # starts over: authenticated again within the first restart wait + 5 s.
    scenario("interface down 3 min", "udp-short", ("linkdown",), 180,
             recover=UDP_FIRST_RESTART["udp-short"] + 5, after=40),
]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Lines(threading.Thread):
    """Reads a process's output lines into a list of (monotonic time, line)."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []
        self.started = time.monotonic()
        self.start()

    def run(self):
        for raw in self.stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append((time.monotonic(), line))


# --- inside the scenario's own namespaces -------------------------------------------------------

def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Net:
    """Two namespaces (server, client) below the current one, a veth pair
    between them, and NAT so that the reference server's 127.0.0.1 addresses
    reach it from the client's namespace."""

    def __init__(self, work, delay=None):
        self.holders = []
        self.links = []
        self.server = self._holder()
        self.client = self._holder()
        if delay is None:
            sh("ip", "link", "add", "name", "vs", "type", "veth", "peer", "name", "vc")
            sh("ip", "link", "set", "vs", "netns", str(self.server.pid))
            sh("ip", "link", "set", "vc", "netns", str(self.client.pid))
        else:
            # Two taps joined by a vde hub and wirefilter, which delays each
            # direction by `delay` ms (milliseconds+jitter).
            sock = os.path.join(work, "vde")
            self.links.append(subprocess.Popen(
                self.prefix(self.client) + ["vde_switch", "--hub", "--tap", "vc", "--sock", sock],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self._wait_device(self.client, "vc")
            self.links.append(subprocess.Popen(
                self.prefix(self.server) + ["wirefilter", "-v", sock + ":tap://vs", "-d", delay],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self._wait_device(self.server, "vs")
        self.ns(self.server, "ip", "addr", "add", SERVER_IP + "/24", "dev", "vs")
        self.ns(self.client, "ip", "addr", "add", CLIENT_IP + "/24", "dev", "vc")
        for holder, dev in ((self.server, "vs"), (self.client, "vc")):
            self.ns(holder, "ip", "link", "set", "lo", "up")
            self.ns(holder, "ip", "link", "set", dev, "up")
            self.ns(holder, "sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1")
        ports = "{ %d, %d }" % (PUSH_PORT, HTTP_PORT)
        self.nft(self.server, """
table ip nat {
  chain pre { type nat hook prerouting priority -100;
    ip daddr %s tcp dport %s dnat to 127.0.0.1
    ip daddr %s udp dport %d dnat to 127.0.0.1
  }
}
""" % (SERVER_IP, ports, SERVER_IP, UDP_PORT))
        # Packets are dropped where they arrive, as a network loses them: a
        # drop on the way out would fail the sender's own write, which TCP
        # retries at once.
        for holder in (self.server, self.client):
            self.nft(holder, "table inet faults {\n"
                             "  chain in { type filter hook input priority 0; }\n}\n")
        self.nft(self.client, """
table ip nat {
  chain out { type nat hook output priority -100;
    ip daddr 127.0.0.1 tcp dport %s dnat to %s
    ip daddr 127.0.0.1 udp dport %d dnat to %s
  }
  chain post { type nat hook postrouting priority 100; oifname "vc" snat to %s; }
}
""" % (ports, SERVER_IP, UDP_PORT, SERVER_IP, CLIENT_IP))

    def _wait_device(self, holder, name):
        for _ in range(200):
            if self.ns(holder, "ip", "link", "show", name, check=False).returncode == 0:
                return
            time.sleep(0.025)
        raise RuntimeError("no device " + name)

    def _holder(self):
        holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        self.holders.append(holder)
        for _ in range(100):
            if os.readlink("/proc/%d/ns/net" % holder.pid) != os.readlink("/proc/self/ns/net"):
                return holder
            time.sleep(0.01)
        raise RuntimeError("no namespace")

    @staticmethod
    def prefix(holder):
        return ["nsenter", "-n", "-t", str(holder.pid), "--"]

    def ns(self, holder, *args, check=True):
        return sh(*(self.prefix(holder) + list(args)), check=check)

    def nft(self, holder, text):
        subprocess.run(self.prefix(holder) + ["nft", "-f", "-"], input=text.encode(), check=True)

    def rule(self, text, both=True):
        """A rule of the chain "in" of the table "faults", on the server's
        side and (`both`) on the client's."""
        for holder, dev in ((self.server, "vs"), (self.client, "vc"))[:2 if both else 1]:
            self.ns(holder, "nft", *("add rule inet faults in iifname %s %s" % (dev, text)).split())

    def flush_faults(self):
        for holder in (self.server, self.client):
            self.ns(holder, "nft", "flush", "table", "inet", "faults")

    def close(self):
        for process in self.links + self.holders:
            process.kill()
            process.wait()


class Run:
    def __init__(self, args, spec, work):
        self.args = args
        self.spec = spec
        self.work = work
        self.title, self.transport, self.settings, self.server_args = CONFIGS[spec["config"]]
        self.udp = self.transport == "udp"
        fault = spec["fault"]
        self.net = Net(work, fault[1] if fault[0] == "delay" else None)
        self.server = None
        self.server_lines = []
        self.client = None
        self.client_reader = None
        self.sent = 0
        self.unsent = 0
        self.lock = threading.Lock()
        self.stop_pushing = threading.Event()

    # the server
    def start_server(self):
        cmd = self.net.prefix(self.net.server) + [
            self.args.server,
            "--push-port", str(PUSH_PORT), "--http-port", str(HTTP_PORT),
            "--udp-port", str(UDP_PORT), "--no-https", "--quiet",
            "--client-settings-dir", self.work] + [
                arg.replace("{work}", self.work) for arg in self.server_args]
        if self.udp:
            cmd.append("--udp-client")
        self.server = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        reader = Lines(self.server.stdout)
        reader.started = time.monotonic()
        self.server_lines.append(reader)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any("type \"help\"" in line for _, line in reader.lines):
                return
            time.sleep(0.05)
        raise RuntimeError("the reference server did not start")

    def kill_server(self):
        self.server.kill()
        self.server.wait()
        self.server = None

    def write_settings(self):
        """The scenario's settings into the group "vevavivodova" of the
        client's store, in place of those the server wrote."""
        path = os.path.join(self.work, "Marlowen", "LUMCloudSettings.ini")
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        start = lines.index("[vevavivodova]") + 1
        for key, value in self.settings.items():
            entry = "%s=%s" % (key, value)
            at = next((i for i, line in enumerate(lines)
                       if i >= start and line.split("=", 1)[0] == key), None)
            if at is None:
                lines.insert(start, entry)
            else:
                lines[at] = entry
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    # the client
    def start_client(self, seconds):
        cli = self.args.cli
        help_text = subprocess.run([cli, "--help"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT).stdout.decode()
        cmd = [cli, "listen", "--type", str(PUSH_TYPE), "--timeout", str(int(seconds))]
        if "--keep-trying" in help_text:
            cmd.append("--keep-trying")
        if self.udp:
            cmd.append("--udp")
        env = dict(os.environ, XDG_CONFIG_HOME=self.work, XDG_STATE_HOME=self.work)
        self.client = subprocess.Popen(self.net.prefix(self.net.client) + cmd, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.client_reader = Lines(self.client.stdout)

    def events(self):
        for t, line in list(self.client_reader.lines):
            try:
                yield t, json.loads(line)
            except ValueError:
                continue

    def status_at(self, since):
        last = None
        for t, event in self.events():
            if event.get("event") == "status" and t <= since:
                last = event.get("status")
        return last

    def wait_status(self, status, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status_at(time.monotonic()) == status:
                return True
            time.sleep(0.05)
        return False

    # the pushes
    def pusher(self):
        period = 1.0 / self.spec["rate"]
        command = "udp push" if self.udp else "push"
        next_at = time.monotonic()
        while not self.stop_pushing.is_set():
            next_at += period
            with self.lock:
                server = self.server
                self.sent += 1
                seq = self.sent
            if server is None:
                with self.lock:
                    self.unsent += 1
            else:
                try:
                    server.stdin.write(("%s %d seq-%d\n" % (command, PUSH_TYPE, seq)).encode())
                    server.stdin.flush()
                    self.push_times[seq] = time.monotonic()
                except (BrokenPipeError, ValueError, OSError):
                    with self.lock:
                        self.unsent += 1
            self.stop_pushing.wait(max(0.0, next_at - time.monotonic()))

    # faults
    def fault_on(self):
        kind = self.spec["fault"][0]
        if kind == "partition":
            self.net.rule("drop")
        elif kind == "loss":
            percent = self.spec["fault"][1]
            self.net.rule("numgen random mod 100 < %d drop" % percent)
        elif kind == "freeze":
            os.kill(self.server.pid, signal.SIGSTOP)
        elif kind == "kill":
            with self.lock:
                server, self.server = self.server, None
            server.kill()
            server.wait()
        elif kind == "login":
            self.net.rule("tcp dport %d drop" % HTTP_PORT, both=False)
        elif kind == "linkdown":
            self.net.ns(self.net.client, "ip", "link", "set", "vc", "down")

    def fault_off(self):
        kind = self.spec["fault"][0]
        if kind in ("partition", "loss", "login"):
            self.net.flush_faults()
        elif kind == "freeze":
            os.kill(self.server.pid, signal.SIGCONT)
        elif kind == "kill":
            self.start_server()
        elif kind == "linkdown":
            self.net.ns(self.net.client, "ip", "link", "set", "vc", "up")
            # The address goes with the link's routes; the address stays.

    def execute(self):
        spec = self.spec
        self.push_times = {}
        total = spec["settle"] + spec["duration"] + spec["after"] + 40
        self.start_server()
        self.write_settings()
        at_start = spec["fault"][0] == "login"
        if at_start:
            self.fault_on()
        self.start_client(total)
        start = time.monotonic()
        if at_start:
            fault_at = start
            time.sleep(spec["duration"])
            heal_at = time.monotonic()
            self.fault_off()
            up = self.wait_status(5, spec["after"])
        else:
            if not self.wait_status(5, 30):
                raise RuntimeError("the client did not authenticate")
            up = True
        pusher = threading.Thread(target=self.pusher, daemon=True)
        pusher.start()
        if not at_start:
            time.sleep(spec["settle"])
            fault_at = time.monotonic()
            self.fault_on()
            end = fault_at + spec["duration"]
            while time.monotonic() < end:
                time.sleep(0.1)
            heal_at = time.monotonic()
            self.fault_off()
            end = heal_at + spec["after"]
            while time.monotonic() < end:
                time.sleep(0.1)
        self.stop_pushing.set()
        pusher.join()
        # The last answers and deliveries.
        time.sleep(3)
        return self.measure(start, fault_at, heal_at, up)

    def measure(self, start, fault_at, heal_at, up):
        statuses = []
        deliveries = {}  # push number -> deliveries
        delivered_ids = []  # (time, message id)
        for t, event in self.events():
            if event.get("event") == "status":
                statuses.append((t, event.get("status")))
            elif event.get("event") == "message":
                data = str(event.get("data", ""))
                if data.startswith("seq-"):
                    seq = int(data[4:])
                    deliveries[seq] = deliveries.get(seq, 0) + 1
                delivered_ids.append((t, event.get("id")))
        detect = None
        for t, status in statuses:
            if t >= fault_at and status != 5:
                detect = t - fault_at
                break
        if self.spec["fault"][0] == "login":
            first = next((t for t, s in statuses), None)
            detect = (first - start) if first is not None else None

        # Per server process (a restarted one counts its message ids anew):
        # the ids it took, those acknowledged to it, those its client got.
        accepted = lost = acked = acked_lost = refused = 0
        starts = [reader.started for reader in self.server_lines] + [float("inf")]
        for index, reader in enumerate(self.server_lines):
            took, acks = set(), set()
            for _, line in reader.lines:
                words = line.split()
                if line.startswith("pushed id "):
                    took.add(int(words[2]))
                elif line.startswith("nobody to push to"):
                    refused += 1
                elif "ack of message" in line:
                    try:
                        acks.add(int(words[words.index("message") + 1]))
                    except (ValueError, IndexError):
                        pass
            got = {mid for t, mid in delivered_ids if starts[index] <= t < starts[index + 1]}
            accepted += len(took)
            lost += len(took - got)
            acked += len(acks)
            acked_lost += len(acks - got)

        recover = None
        if self.spec["fault"][0] == "login":
            authenticated = next((t for t, s in statuses if s == 5), None)
            recover = (authenticated - heal_at) if authenticated is not None else None
        else:
            # The delivery of the first push sent after the heal.
            heal_seq = min((seq for seq, t in self.push_times.items() if t >= heal_at),
                           default=None)
            for t, line in self.client_reader.lines:
                if t < heal_at or '"event":"message"' not in line:
                    continue
                try:
                    seq = int(json.loads(line)["data"][4:])
                except (ValueError, KeyError):
                    continue
                if heal_seq is not None and seq >= heal_seq:
                    recover = t - heal_at
                    break
        debug = os.environ.get("FAULTS_DEBUG")
        if debug:
            with open(debug, "w", encoding="utf-8") as f:
                f.write("fault %.3f heal %.3f\n" % (fault_at - start, heal_at - start))
                for t, line in self.client_reader.lines:
                    f.write("cli %.3f %s\n" % (t - start, line))
                for reader in self.server_lines:
                    for t, line in reader.lines:
                        f.write("srv %.3f %s\n" % (t - start, line))
        return dict(detect=detect, recover=recover, sent=self.sent, accepted=accepted,
                    refused=refused, unsent=self.unsent, delivered=len(deliveries),
                    duplicates=sum(count - 1 for count in deliveries.values()), lost=lost,
                    acked=acked, acked_lost=acked_lost, up=up)

    def close(self):
        self.stop_pushing.set()
        for proc in (self.client, self.server):
            if proc is not None and proc.poll() is None:
                try:
                    os.kill(proc.pid, signal.SIGCONT)
                except OSError:
                    pass
                proc.kill()
                proc.wait()
        self.net.close()


def check(spec, result):
    problems = []
    if spec["dups"] is not None and result["duplicates"] > spec["dups"]:
        problems.append("%d duplicates" % result["duplicates"])
    if result["acked_lost"]:
        problems.append("%d acknowledged pushes lost" % result["acked_lost"])
    if spec["detect"] is not None and (result["detect"] is None
                                       or result["detect"] > spec["detect"]):
        problems.append("detection beyond %d s" % spec["detect"])
    if spec["recover"] is not None and (result["recover"] is None
                                        or result["recover"] > spec["recover"]):
        problems.append("recovery beyond %d s" % spec["recover"])
    if spec["lost"] is not None and result["lost"] > spec["lost"]:
        problems.append("%d lost (bound %d)" % (result["lost"], spec["lost"]))
    return problems


def inner(args):
    spec = json.loads(args.inner)
    work = tempfile.mkdtemp(prefix="faults-")
    run = None
    try:
        run = Run(args, spec, work)
        result = run.execute()
    except Exception as error:  # one line, for the table
        result = {"error": str(error)}
    finally:
        if run is not None:
            run.close()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result), flush=True)
    return 0


# --- outside: one namespace set per scenario ----------------------------------------------------

def available():
    for tool in ("unshare", "nsenter", "nft", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    probe = subprocess.run(["unshare", "-rn", "nft", "list", "ruleset"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    if probe.returncode != 0:
        return "no private network namespace with nftables here (%s)" % \
            probe.stdout.decode().strip()
    return None


def seconds(value):
    return "never" if value is None else "%.1f s" % value


def row(spec, result):
    if "error" in result:
        return [spec["name"], CONFIGS[spec["config"]][0], "error: " + result["error"], "", "", "",
                "", "", "", "FAIL"]
    problems = check(spec, result)
    return [spec["name"], CONFIGS[spec["config"]][0], seconds(result["detect"]),
            seconds(result["recover"]), str(result["accepted"]), str(result["delivered"]),
            str(result["lost"]), str(result["duplicates"]),
            "%d / %d" % (result["refused"], result["unsent"]),
            "ok" if not problems else "FAIL: " + "; ".join(problems)]


HEADER = ["fault", "client", "detected after", "pushes flow after heal", "accepted",
          "delivered", "lost", "duplicated", "refused / unsent", "bounds"]


def table(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def outer(args):
    reason = available()
    for program in (args.cli, args.server):
        if not reason and not os.access(program, os.X_OK):
            reason = "%s is not built" % program
    if reason:
        print("SKIP: the fault suite needs unshare and nftables: " + reason, flush=True)
        return SKIP
    chosen = [s for s in SCENARIOS
              if (s["quick"] or not args.quick) and (args.long or not s["long"])]
    if args.only:
        names = args.only.split(",")
        chosen = [s for s in chosen if any(n in s["name"] or n == s["config"] for n in names)]
    me = os.path.abspath(__file__)
    results = [None] * len(chosen)
    lock = threading.Semaphore(args.jobs)

    def one(index, spec):
        with lock:
            limit = spec["settle"] + spec["duration"] + spec["after"] + 90
            log("start: %s, %s" % (spec["name"], spec["config"]))
            try:
                out = subprocess.run(["unshare", "-rn", sys.executable, me, "--cli", args.cli,
                                      "--server", args.server, "--inner", json.dumps(spec)],
                                     stdout=subprocess.PIPE,
                                     timeout=limit).stdout.decode().strip().splitlines()
                results[index] = json.loads(out[-1]) if out else {"error": "no result"}
            except subprocess.TimeoutExpired:
                results[index] = {"error": "timed out"}
            log("done: %s, %s: %s" % (spec["name"], spec["config"], results[index]))

    threads = [threading.Thread(target=one, args=(i, s)) for i, s in enumerate(chosen)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows = [row(s, r) for s, r in zip(chosen, results)]
    text = table(rows)
    print(text)
    failed = sum(1 for r in rows if r[-1] != "ok")
    print("%d passed, %d failed" % (len(rows) - failed, failed))
    if args.markdown:
        replace_table(args.markdown, text)
    return 1 if failed else 0


def replace_table(path, text):
    begin, end = "<!-- faults:begin -->", "<!-- faults:end -->"
    with open(path, encoding="utf-8") as f:
        doc = f.read()
    if begin in doc and end in doc:
        head, rest = doc.split(begin, 1)
        _, tail = rest.split(end, 1)
        stamp = time.strftime("%Y-%m-%d")
        doc = head + begin + "\nMeasured %s:\n\n" % stamp + text + "\n" + end + tail
        with open(path, "w", encoding="utf-8") as f:
            f.write(doc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build tree (default: build)")
    parser.add_argument("--cli", help="cloudnotify-cli (default: the build tree's)")
    parser.add_argument("--server", help="cloudnotify-refserver (default: the build tree's)")
    parser.add_argument("--quick", action="store_true", help="the subset of make test")
    parser.add_argument("--long", action="store_true",
                        help="the 10 and 25 minute partitions as well (half an hour)")
    parser.add_argument("--only", help="scenarios whose fault or client names contain these")
    parser.add_argument("--jobs", type=int, default=8, help="scenarios at once")
    parser.add_argument("--markdown", help="write the table between the markers of this file")
    parser.add_argument("--inner", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.cli = os.path.abspath(args.cli or os.path.join(args.build, "tools/cli/cloudnotify-cli"))
    args.server = os.path.abspath(
        args.server or os.path.join(args.build, "tools/refserver/cloudnotify-refserver"))
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
