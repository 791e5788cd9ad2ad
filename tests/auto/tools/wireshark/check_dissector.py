#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Wireshark dissector under tshark: the ciphers against the library's
test vectors, the demo captures field by field (plain, and secure with each
cipher, decrypted with the key preferences and shown encrypted without), the
expected expert errors of the damaged capture, and the fuzz corpora replayed
as TCP and UDP payloads without a single Lua error.

Usage: check_dissector.py --tshark T --lua DISSECTOR --testdata DIR
                          --vectors FILE --fuzz DIR --work DIR
Exit 0 when every check passed, 77 when there is no tshark."""
import argparse
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEP, AGG = "\t", "\x1e"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)
    return condition


class Tshark:
    def __init__(self, tshark, lua):
        self.tshark, self.lua = tshark, lua

    def run(self, pcap, args, prefs=None, scripts=()):
        cmd = [self.tshark, "-n", "-r", pcap, "-X", "lua_script:" + self.lua]
        for script in scripts:
            cmd += ["-X", script]
        for name, value in (prefs or {}).items():
            cmd += ["-o", "vevavivodova.%s:%s" % (name, value)]
        result = subprocess.run(cmd + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=600)
        out = result.stdout.decode("utf-8", "replace")
        err = result.stderr.decode("utf-8", "replace")
        check(result.returncode == 0, "%s: tshark exit %d: %s" % (pcap, result.returncode,
                                                                   err.strip()[-500:]))
        check("Lua Error" not in out and "Lua Error" not in err and "Lua: Error" not in err,
              "%s: Lua error: %s" % (pcap, (out + err)[(out + err).find("Lua"):][:300]))
        return out

    def fields(self, pcap, names, prefs=None, display_filter="vevavivodova"):
        args = ["-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                "-E", "aggregator=" + AGG, "-Y", display_filter]
        for name in names:
            args += ["-e", name]
        rows = []
        for line in self.run(pcap, args, prefs).split("\n"):
            if not line:
                continue
            cells = line.split(SEP)
            cells += [""] * (len(names) - len(cells))
            rows.append({n: (c.split(AGG) if c else []) for n, c in zip(names, cells)})
        return rows


def keys_prefs(pcap):
    with open(pcap + ".keys") as f:
        algorithm, key, iv = f.read().split()
    cipher = {"aes": "AES-CBC", "rc4": "RC4", "3des": "Triple-DES CBC"}.get(algorithm)
    if cipher is None:
        return None
    prefs = {"cipher": '"%s"' % cipher, "key": "hex:" + key}
    prefs["cipher"] = cipher
    if iv != "-":
        prefs["iv"] = "hex:" + iv
    return prefs


MESSAGE_FIELDS = ["frame.number", "vevavivodova.kind", "vevavivodova.version",
                  "vevavivodova.header_len", "vevavivodova.security_flag", "vevavivodova.type",
                  "vevavivodova.msg_id", "vevavivodova.session_id", "vevavivodova.direction",
                  "vevavivodova.body_len", "vevavivodova.payload.header.key",
                  "vevavivodova.payload.header.value", "vevavivodova.payload.event_text",
                  "vevavivodova.answer", "vevavivodova.encrypted", "vevavivodova.auth.sid",
                  "vevavivodova.link.type", "vevavivodova.link.version",
                  "vevavivodova.link.clientHeartbeatInterval", "_ws.expert.message",
                  "_ws.malformed"]


def no_errors(t, pcap, prefs):
    bad = t.fields(pcap, ["frame.number", "_ws.expert.message"], prefs,
                   "_ws.malformed || _ws.expert.severity >= 0x00800000")
    check(not bad, "%s: error marks on good traffic: %s" % (pcap, bad[:3]))


def check_demo(t, pcap, udp, secure):
    name = os.path.basename(pcap)
    prefs = keys_prefs(pcap) if secure else None
    rows = t.fields(pcap, MESSAGE_FIELDS, prefs)
    check(rows, name + ": no frames decoded")
    no_errors(t, pcap, prefs)
    versions = {v for r in rows for v in r["vevavivodova.version"]}
    lengths = {v for r in rows for v in r["vevavivodova.header_len"]}
    expected_version = {(False, False): "1", (False, True): "3", (True, False): "2",
                        (True, True): "6"}[(udp, secure)]
    expected_length = {(False, False): "24", (False, True): "25", (True, False): "33",
                       (True, True): "34"}[(udp, secure)]
    check(versions == {expected_version}, "%s: versions %s" % (name, versions))
    check(lengths == {expected_length}, "%s: header lengths %s" % (name, lengths))
    flags = {v for r in rows for v in r["vevavivodova.security_flag"]}
    check(flags == ({"1"} if secure else set()), "%s: security flags %s" % (name, flags))
    kinds = {v for r in rows for v in r["vevavivodova.kind"]}
    check(kinds == {("UDP datagram, " if udp else "TCP frame, ") +
                    ("secure header" if secure else "plain header")},
          "%s: kinds %s" % (name, kinds))

    # One message per row from here on (a TCP segment may carry several).
    messages = []
    for r in rows:
        types = r["vevavivodova.type"]
        for i, typ in enumerate(types):
            messages.append({"type": int(typ), "id": r["vevavivodova.msg_id"][i],
                             "dir": (r["vevavivodova.direction"] + [""] * 9)[i],
                             "frame": r["frame.number"][0], "row": r,
                             "body_len": int(r["vevavivodova.body_len"][i])})
    types = [m["type"] for m in messages]
    auth_type = 7173 if secure else 1
    for expected in (auth_type, 7168, 100, 200):
        check(expected in types, "%s: no message of type %d (%s)" % (name, expected,
                                                                       sorted(set(types))))
    texts = [x for r in rows for x in r["vevavivodova.payload.event_text"]]
    check(any(x.startswith("report-2024.docx was created by") for x in texts),
          "%s: the first push's event data is not shown: %s" % (name, texts[:4]))
    check("You have 3 unread messages" in texts, "%s: the second push is not shown" % name)
    pairs = {(k, v) for r in rows for k, v in zip(r["vevavivodova.payload.header.key"],
                                                  r["vevavivodova.payload.header.value"])}
    check(("event_type", "file_create") in pairs, "%s: header event_type=file_create missing: %s"
          % (name, sorted(pairs)[:6]))
    # Every push is acknowledged under its id, with an empty body.
    pushes = {m["id"] for m in messages if m["type"] in (100, 200) and m["dir"] == "to client"}
    acks = {m["id"] for m in messages if m["type"] == 7168 and m["body_len"] == 0}
    check(pushes and pushes <= acks, "%s: pushes %s, acknowledged %s" % (name, pushes, acks))
    # Upstream data is answered under its own id.
    upstream = {m["id"] for m in messages if m["type"] in (100, 200) and m["dir"] == "to server"}
    answers = {m["id"] for m in messages if m["type"] == 7168 and m["body_len"] > 0}
    check(upstream and upstream <= answers, "%s: upstream %s, answers %s" % (name, upstream,
                                                                            answers))
    if not secure:
        sids = {x for r in rows for x in r["vevavivodova.auth.sid"]}
        check(sids == {"demo-session"}, "%s: auth sids %s" % (name, sids))
        check("OK" in {x for r in rows for x in r["vevavivodova.answer"]},
              "%s: no auth answer OK" % name)
    if udp:
        link = [(int(r["vevavivodova.link.type"][0]), r) for r in rows
                if r["vevavivodova.link.type"]]
        link_types = [lt for lt, _ in link]
        check(link_types[:2] == [1, 2], "%s: link packets begin %s" % (name, link_types[:4]))
        check(all(r["vevavivodova.link.version"] == ["v0.0.1_10"] for _, r in link),
              name + ": link body versions")
        init = [r for lt, r in link if lt == 2]
        check(init and all(r["vevavivodova.session_id"][0] != "0" for r in init),
              name + ": an init response assigns no session id")
        check(init and init[0]["vevavivodova.link.clientHeartbeatInterval"] != [],
              name + ": the init response shows no session parameters")
        # Every datagram carries the session of the latest init response, or 0.
        current = "0"
        for r in rows:
            session = r["vevavivodova.session_id"][0]
            if r["vevavivodova.link.type"] == ["2"]:
                current = session
            check(session in (current, "0"), "%s: frame %s in session %s, not %s"
                  % (name, r["frame.number"][0], session, current))
    if secure:
        # Without the key the bodies are shown encrypted, not as garbage.
        plain_rows = t.fields(pcap, MESSAGE_FIELDS, None)
        encrypted = [r for r in plain_rows if r["vevavivodova.encrypted"]]
        check(encrypted, name + ": no body shown as encrypted without the key")
        check(not any(x.startswith("report-2024") for r in plain_rows
                      for x in r["vevavivodova.payload.event_text"]),
              name + ": a push readable without the key")
        notes = [x for r in plain_rows for x in r["_ws.expert.message"]]
        check(any(x.startswith("Encrypted body") for x in notes),
              name + ": no expert note on encrypted bodies")
        # A wrong key is a decryption failure, not an error of the dissector.
        wrong = dict(keys_prefs(pcap))
        wrong["key"] = "hex:" + "41" * (24 if wrong["cipher"].startswith("Triple") else 16)
        wrong_rows = t.fields(pcap, MESSAGE_FIELDS, wrong)
        check(not any(x.startswith("report-2024") for r in wrong_rows
                      for x in r["vevavivodova.payload.event_text"]),
              name + ": a push readable with a wrong key")


DAMAGED_EXPECTED = [
    "Bad magic 0x11223344",
    "Header version 2 is no TCP frame version",
    "Header length 10 below the 24 bytes",
    "Body length 4294967280 above the largest plausible",
    "EventPayload unreadable",
    "EventPayload without its required header",
    "Datagram of 20 bytes, shorter than the 33-byte header",
    "Header length 33 + body length 49 differ from the datagram's 83 bytes",
    "Bad magic 0x4b837901",
    "Header version 3 is no datagram version",
    "Link packet unreadable",
    "Link body version \"v0.0.1_9\"",
]


def check_damaged(t, pcap):
    prefs = {"tcp_port": 41000, "udp_port": 41001}
    rows = t.fields(pcap, MESSAGE_FIELDS + ["vevavivodova.extra_header"], prefs)
    messages = [x for r in rows for x in r["_ws.expert.message"]]
    for expected in DAMAGED_EXPECTED:
        check(sum(1 for x in messages if x.startswith(expected)) == 1,
              "damaged.pcap: expert info \"%s\" not there once: %s" % (expected, messages))
    # Malformed marks on the damaged frames only (their expert errors).
    marked = {r["frame.number"][0] for r in rows if r["_ws.malformed"]}
    errors = {r["frame.number"][0] for r in t.fields(pcap, ["frame.number"], prefs,
                                                     "_ws.expert.severity >= 0x00800000")}
    check(len(marked) == len(DAMAGED_EXPECTED) - 1 and marked == errors,
          "damaged.pcap: malformed marks on frames %s, errors on %s" % (sorted(marked),
                                                                         sorted(errors)))
    # The good frames around the damage: reassembled from three segments,
    # three frames in one segment, a longer header.
    split = [r for r in rows if "11" in r["vevavivodova.msg_id"] and
             "100" in r["vevavivodova.type"]]
    check(split and split[0]["vevavivodova.payload.event_text"] == ["damaged-capture push"],
          "damaged.pcap: the push split over three segments is not reassembled")
    several = [r for r in rows if r["vevavivodova.type"][:2] == ["7168", "7171"]]
    check(several, "damaged.pcap: the segment of several frames is not split")
    longer = [r for r in rows if "13" in r["vevavivodova.msg_id"]]
    check(longer and longer[0]["vevavivodova.extra_header"] and
          longer[0]["vevavivodova.payload.event_text"] == ["damaged-capture push"],
          "damaged.pcap: the frame with a 30-byte header")
    # Found by heuristics as well, without the ports.
    found = t.fields(pcap, ["frame.number"], None)
    check(len(found) >= 20, "damaged.pcap: heuristics found %d frames" % len(found))


def replay_fuzz(t, fuzz_dir, work):
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "wireshark"))
    import pcapbuild
    files = sorted(glob.glob(os.path.join(fuzz_dir, "*", "corpus", "*", "*")))
    check(len(files) > 50, "fuzz corpora: only %d files" % len(files))
    pcap = os.path.join(work, "fuzz-replay.pcap")
    p = pcapbuild.Pcap(pcap)
    port = 20000
    for path in files:
        with open(path, "rb") as f:
            data = f.read()[:60000]
        port += 1
        # As they are, as a stream and as datagrams ...
        s = p.tcp_stream("127.0.0.1", port, "127.0.0.1", 41000)
        for start in range(0, max(1, len(data)), 1400):
            s.send(False, data[start:start + 1400])
        s.close()
        p.udp("127.0.0.1", 41001, "127.0.0.1", port, data[:65000])
        # ... and as the bodies of every kind of message, in both formats.
        for secure in (False, True):
            s = p.tcp_stream("127.0.0.1", port, "127.0.0.1", 41000)
            for typ in (100, 7168, 7173 if secure else 1, 8193, 15360):
                s.send(False, pcapbuild.frame(typ, 5, data, secure=secure))
                s.send(True, pcapbuild.frame(typ, 6, data, secure=secure))
            s.send(False, pcapbuild.frame(100, 7, data, secure=secure)[:-1])
            s.close()
            for typ in (15360, 100, 7168, 7173 if secure else 1, 16000):
                p.udp("127.0.0.1", 41001, "127.0.0.1", port,
                      pcapbuild.datagram(typ, 8, 9, data[:60000], secure=secure))
                p.udp("127.0.0.1", port, "127.0.0.1", 41001,
                      pcapbuild.datagram(typ, 8, 9, data[:60000], secure=secure))
    p.close()
    base = {"tcp_port": 41000, "udp_port": 41001}
    for extra in ({}, {"encryption": "\"Every body that may be encrypted\"", "cipher": "AES-CBC",
                       "key": "0123456789abcdef", "iv": "fedcba9876543210"},
                  {"encryption": "\"Every body that may be encrypted\"", "cipher": "RC4",
                   "key": "rc4-channel-key!"},
                  {"encryption": "\"Every body that may be encrypted\"",
                   "cipher": "\"Triple-DES CBC\"", "key": "abcdefghijklmnopqrstuvwx",
                   "iv": "ivector8"}):
        prefs = dict(base)
        prefs.update(extra)
        out = t.run(pcap, ["-V"], prefs)
        check("vevavivodova push protocol" in out, "fuzz replay decoded nothing (%s)" % extra)


def check_ciphers(t, vectors, pcap):
    out = t.run(pcap, ["-q", "-c", "1"],
                scripts=["lua_script:" + os.path.join(HERE, "cipher_check.lua"),
                         "lua_script2:" + vectors])
    summary = [line for line in out.splitlines() if line.startswith("cipher vectors:")]
    check(summary and summary[0].endswith(" 0 failed") and not summary[0].startswith(
        "cipher vectors: 0 "), "ciphers: %s" % out.strip()[-1000:])
    print(summary[0] if summary else out)


def main():
    parser = argparse.ArgumentParser()
    for name in ("tshark", "lua", "testdata", "vectors", "fuzz", "work"):
        parser.add_argument("--" + name, required=name != "tshark")
    parser.add_argument("--part", default="all")
    args = parser.parse_args()
    tshark = args.tshark or shutil.which("tshark")
    if not tshark or not os.path.exists(tshark):
        print("SKIP: no tshark (apt-get install tshark)")
        return 77
    os.makedirs(args.work, exist_ok=True)
    # tshark keeps its preferences here; a clean one per run.
    os.environ["HOME"] = args.work
    os.environ["XDG_CONFIG_HOME"] = os.path.join(args.work, "config")
    t = Tshark(tshark, args.lua)
    data = args.testdata
    if args.part in ("all", "ciphers"):
        check_ciphers(t, args.vectors, os.path.join(data, "tcp-plain.pcap"))
    if args.part in ("all", "captures"):
        check_demo(t, os.path.join(data, "tcp-plain.pcap"), udp=False, secure=False)
        for cipher in ("aes", "rc4", "3des"):
            check_demo(t, os.path.join(data, "tcp-secure-%s.pcap" % cipher), udp=False,
                       secure=True)
        check_demo(t, os.path.join(data, "udp-plain.pcap"), udp=True, secure=False)
        check_demo(t, os.path.join(data, "udp-secure-aes.pcap"), udp=True, secure=True)
        check_damaged(t, os.path.join(data, "damaged.pcap"))
    if args.part in ("all", "fuzz"):
        replay_fuzz(t, args.fuzz, args.work)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
