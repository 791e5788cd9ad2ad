#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the report fuzz target: remote configuration
files ("fpccomb.json") with the channel health report's item 8809, valid ones
and edge cases. Run from anywhere:
    python3 fuzz/report/makecorpus.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from corpuswriter import write_corpus  # noqa: E402


def write(target, files):
    write_corpus(HERE, target, files)




def item(*nodes, key="8809"):
    return {key: list(nodes)}


SWITCH = "channel_health_status_report"
CYCLE = "report_cycle"
FAILED = "connection_failed_probability"
SUCCESS = "connection_success_probability"

write("fuzz_report_settings", {
    "all-four": item({SWITCH: False, CYCLE: 3600.9, FAILED: 500.7, SUCCESS: -3.9}),
    "defaults": item({SWITCH: True, CYCLE: 43200, FAILED: 1000, SUCCESS: 10}),
    "cycle-only": item({CYCLE: 60}),
    "switch-off": item({SWITCH: False}),
    "saturating": item({CYCLE: 1e300, FAILED: -1e20, SUCCESS: 2147483648}),
    "at-the-limits": item({CYCLE: -9223372036854775808, FAILED: -2147483648,
                           SUCCESS: 2147483647}),
    "whole-and-fraction": item({CYCLE: 3600, FAILED: 500.9, SUCCESS: 1000}),
    "huge-integers": item({CYCLE: 9223372036854775807, FAILED: 1000000000000,
                           SUCCESS: -9223372036854775808}),
    "beyond-64-bits": item({CYCLE: 18446744073709551616, FAILED: -18446744073709551616}),
    "tiny-fractions": item({CYCLE: 1e-300, FAILED: -0.999999, SUCCESS: 0.5}),
    "types-swapped": item({SWITCH: 0, CYCLE: False, FAILED: "500", SUCCESS: None}),
    "nested-values": item({SWITCH: [True], CYCLE: {"v": 60}, FAILED: [], SUCCESS: {}}),
    "two-nodes": item({CYCLE: 100}, {CYCLE: 200, SWITCH: False}),
    "node-not-object": item(7, {CYCLE: 100}),
    "empty-node": item({}),
    "no-nodes": item(),
    "item-key": item({CYCLE: 100}, key="8809/1"),
    "other-groups": {"60/64708": [{"support_cloudpush_domain_merge": True}],
                     "8809": [{CYCLE: 120}], "8810": [{CYCLE: 240}]},
    "key-twice": {"8809": [{CYCLE: 100}], "08809": [{CYCLE: 300, SWITCH: False}]},
    "value-not-array": {"8809": {CYCLE: 100}},
    "not-object": [{"8809": [{CYCLE: 100}]}],
    "not-json": b"8809: report_cycle=100",
    "empty": b"",
})
