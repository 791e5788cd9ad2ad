#!/usr/bin/env python3
"""Writes the seed corpus of the discovery fuzz targets (corpus/<target>):
valid inputs and edge cases of each. Run from anywhere:
    python3 fuzz/discovery/makecorpus.py
"""
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def write(target, files):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        if isinstance(data, str):
            data = data.encode()
        elif not isinstance(data, bytes):
            data = compact(data)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def connector(addr, weight=1, protocol="tcp"):
    return {"Addr": addr, "Weight": weight, "Protocol": protocol}


def login_answers():
    two = [connector("127.0.0.1:10001", 10), connector("push.example.test:443", 1, "udp")]
    ports = ["h:0", "h:1", "h:65535", "h:65536", "h:4294967376", "h:+80", "h:-80", "h: 80",
             "h:80 ", "h:", ":80", "h:080", "h:00000000000000000080", "h:1e3", "h:0x50",
             "[::1]:80", "::1", "a:b:80", "h:\u0668\u0660", "h:\uff18\uff10", "\u00e9t\u00e9:80",
             "h\u0000x:80"]
    return {
        "two-connectors": {"Connectors": two, "Timeout": 3600},
        "secure-answer": {"Connectors": two, "Timeout": 600, "Token": "session-token",
                          "EncryptInfo": {"AlgorithmType": 1, "Key": "0123456789abcdef",
                                          "Iv": "fedcba9876543210"}},
        "secure-empty-encrypt-info": {"Connectors": two[:1], "Timeout": 60, "Token": "t",
                                      "EncryptInfo": {}},
        "secure-odd-encrypt-info": {"Connectors": two[:1], "Timeout": 60, "Token": 5,
                                    "EncryptInfo": {"AlgorithmType": "1", "Key": 7,
                                                    "Iv": None}},
        "port-edges": {"Connectors": [connector(p) for p in ports], "Timeout": 1},
        "addr-not-text": {"Connectors": [{"Addr": 8080}, {"Addr": ["h", 80]}, {"Addr": None},
                                         connector("h:80")], "Timeout": 5},
        "odd-weights": {"Connectors": [connector("h:1", 1.5), connector("h:2", 1e20),
                                       connector("h:3", -7), connector("h:4", "9"),
                                       {"Addr": "h:5"}], "Timeout": 5},
        "entries-not-objects": {"Connectors": [1, "h:80", None, [], {}, connector("h:80")],
                                "Timeout": 5},
        "connectors-not-array": {"Connectors": {"Addr": "h:80"}, "Timeout": 5},
        "no-connectors": {"Timeout": 3600},
        "no-timeout": {"Connectors": two},
        "zero-timeout": {"Connectors": two, "Timeout": 0},
        "negative-timeout": {"Connectors": two, "Timeout": -1},
        "longest-timeout": {"Connectors": two, "Timeout": 2147483647},
        "timeout-over-int": {"Connectors": two, "Timeout": 2147483648},
        "fractional-timeout": {"Connectors": two, "Timeout": 3600.5},
        "timeout-as-text": {"Connectors": two, "Timeout": "3600"},
        "top-level-array": [{"Connectors": two, "Timeout": 3600}],
        "not-json": b"Connectors=127.0.0.1:10001",
        "truncated": compact({"Connectors": two, "Timeout": 3600})[:-7],
        "empty": b"",
        "null": b"null",
        "duplicate-keys": b'{"Timeout":0,"Connectors":[{"Addr":"h:1"}],"Timeout":30}',
    }


write("fuzz_login_answer", login_answers())
