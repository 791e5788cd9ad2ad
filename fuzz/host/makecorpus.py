#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the host fuzz target: remote configuration files
("fpccomb.json"), valid ones and edge cases. Run from anywhere:
    python3 fuzz/host/makecorpus.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from corpuswriter import write_corpus  # noqa: E402


def write(target, files):
    write_corpus(HERE, target, files)




write("fuzz_fpccomb_file", {
    "typical": {
        "60/64708": [{"support_cloudpush_domain_merge": False}],
        "60/65915": [{"enable": True, "maxFailures": 3, "recoveryInterval": 1000}],
        "8809": [{"channel_health_status_report": True, "report_cycle": 43200}],
    },
    "value-types": {"1": [{"b": True, "n": 1.5, "s": "text", "z": None, "a": [1, "x"],
                           "o": {"k": {"deeper": [None]}}, "e": "\u00e9\u4e2d\U0001f600"}]},
    "several-nodes": {"2/3": [{"a": 1}, {"a": 2}, {}, {"b": False}]},
    "nodes-not-objects": {"4": [1, "two", None, True, [], [{"a": 1}], {"a": 1}]},
    "key-forms": {"+5": [{}], " 6": [{}], "7 ": [{}], "-8": [{}], "-0": [{}], "0x10": [{}],
                  "9/": [{}], "/9": [{}], "9/1/2": [{}], "": [{}], "/": [{}], "1.5": [{}],
                  "1e3": [{}], "\uff11": [{}], "10/-1": [{}], "11/+2": [{}]},
    "id-limits": {"9223372036854775807": [{}], "-9223372036854775808/9223372036854775807": [{}],
                  "9223372036854775808": [{}], "1/-9223372036854775809": [{}]},
    "same-ids-twice": {"12": [{"v": 1}], "012": [{"v": 2}], "+12": [{"v": 3}]},
    "group-and-items": {"13": [{"v": 0}], "13/1": [{"v": 1}], "13/2": [{"v": 2}]},
    "values-not-arrays": {"14": {"v": 1}, "15": "x", "16": None, "17": 3, "18": [{"ok": 1}]},
    "duplicate-key-text": b'{"19":[{"v":1}],"19":[{"v":2}]}',
    "empty-object": {},
    "empty-arrays": {"20": [], "21/1": []},
    "top-level-array": [{"22": [{}]}],
    "top-level-text": b'"22"',
    "not-json": b"[60/65915]\nenable=true\n",
    "truncated": b'{"23":[{"v":',
    "invalid-utf8": b'{"24":[{"v":"\xff\xfe"}],"\xc3(":[{}]}',
    "deep-nesting": b'{"25":[' + b'[' * 200 + b']' * 200 + b']}',
    "empty": b"",
})
