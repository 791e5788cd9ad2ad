#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the discovery fuzz targets (corpus/<target>):
valid inputs and edge cases of each. Run from anywhere:
    python3 fuzz/discovery/makecorpus.py
"""
import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from corpuswriter import compact, write_corpus  # noqa: E402


def write(target, files):
    write_corpus(HERE, target, files)
ROOT = os.path.dirname(os.path.dirname(HERE))

# Public keys of sizes the repository has no file for (their private halves
# were not kept).
RSA_512 = """-----BEGIN PUBLIC KEY-----
MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMl2uK7DOHJcKgIVJJrLKbiWeQ70fqpw
choRvfknm/SgGCDBqAkivfkJUARpqEwQBL31UGfROfGwXO12s+dXt5sCAwEAAQ==
-----END PUBLIC KEY-----
"""
RSA_1024 = """-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDHEQWGmRT2/MtV1DEmf9wf/7ZC
cY+RN01JTrLtfJLIqn9AZcmji3Cn5q0NH8RlcBJ4QelCD4P7yIyD+t2fRUQnYLu7
yk+BIJPHu2E2b5HNRsXfsNwcU4Yg04ihYOqWJtYcw9GxSaPrLB9+o0+Vgsoniu5B
4fup+B3TzxJKq8J87QIDAQAB
-----END PUBLIC KEY-----
"""
RSA_4096 = """-----BEGIN PUBLIC KEY-----
MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAtshDtITuQAH1lttDe3QC
1s2Q9cd2oBBomIXepbNl05anXejGYxKq/l5JiaCi9LGhx9VPGBRDx2+qU6V3hxY1
f34fQ8/8J7WPtcWTwxOBPl+PspoL7rOJ7bcZGA5p/+kwnB0AYwpnW85x5aYRLwZf
N8K7O62jEGOipLABlP6qjZbdahfb6BrPEJMUMPID0sUiAKOOp5PKaeudF3jDo2sb
7EgLItraKltNTCGlqtrehO/e5fkXcaTEiNIgC5cKXLjuShPF8GhUTo402Nz1gcjP
1Z4kpVoEztCIYk9wFYuCRKYPcjtKqLvqRZK5GdC5oHNK+L1/dRyeqHT0+So82Sde
480ZFCNGz3xKibEMsEHWWHiO4nAjoD5vJhu5GKDSrbj4z5S/R3vhQRa6epTarv+F
Rjij/PL4cdzmfhgSPPUbmYo97b6TiQ8t1/3HBIocd/ksdgXVnbttpIWErM+33KLq
EPrxALq1BT5IsYFC/QhbkFqxZegExzkuP4SmqPy9HkpWVCZHb2HcNi6t+sz+df7e
/mUxNcp8Pxu4O4y0mzBKrZGxmcLRYc1diEWO6MS8HFA+X2HcG+Vcj7IBOcZ6DTVY
FJLuk1NyIJSydit2TPcsg6OxQ4D3YoLiRPk41q3CgmbAnBB4OcHytckr0velm/h+
d5WISCJbhPm/08IANu3Nrq0CAwEAAQ==
-----END PUBLIC KEY-----
"""
RSA_2048_E3 = """-----BEGIN PUBLIC KEY-----
MIIBIDANBgkqhkiG9w0BAQEFAAOCAQ0AMIIBCAKCAQEAy7MsLBr5X2Eys3aLoemn
fdgt/dJo0Js1UheJmhM5LHrv9sR97acoeMXmLkmwKSEkS8qBk8UrZZDx+Zn7zQOk
k4mfMBZxINi6hUiobByXjs8F7dj4egHFFdGmsN+hCuS83rnNEDtW64bvjTdVrHDe
NDh2OmYR6DmBYpWtJoD6m5Y4Omr5fjPBWGozGjXMoBoE0yJj0OiT6VMmn7JTEVUD
Mmo2pJl9IyQ6GPkOOLBg41wl/zt3urlcixCsjXnpVgbpnlXJtY8d8APOa4HC2FUD
/FnkcS5fPTCWitZYazT2vz7/eAclPua+gTOeF84OAlP/SIfAFqunv+NCMiWp96Vs
iQIBAw==
-----END PUBLIC KEY-----
"""


def repo_text(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return f.read()


BUILTIN = repo_text("discovery", "builtinpublickey.pem")
COOKIE = [repo_text("tests", "auto", "discovery", "data", "cookie%d.pub.pem" % n)
          for n in (1, 2, 3)]
EC = repo_text("tests", "auto", "discovery", "data", "ec.pub.pem")
CERTIFICATE = repo_text("tests", "auto", "discovery", "data", "server.pem")


def b64(text):
    return base64.b64encode(text.encode()).decode()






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


def login_params():
    return {
        "rate-100": {"login_retry_rate": 100},
        "rate-0": {"login_retry_rate": 0},
        "rate-50": {"login_retry_rate": 50},
        "rate-negative": {"login_retry_rate": -20},
        "rate-over-100": {"login_retry_rate": 1000},
        "rate-huge": {"login_retry_rate": 1e12},
        "rate-fraction": {"login_retry_rate": 99.5},
        "rate-as-text": {"login_retry_rate": "100"},
        "other-fields": {"login_retry": 100, "version": 3},
        "empty-object": {},
        "array": [{"login_retry_rate": 100}],
        "not-json": b"login_retry_rate=100",
        "empty": b"",
    }


def public_keys():
    def doc(*pems):
        return {"keys": [{"pkey%d" % (i + 1): b64(p)} for i, p in enumerate(pems)]}

    return {
        "three-keys": doc(*COOKIE),
        "builtin-key": doc(BUILTIN),
        "key-sizes": doc(RSA_512, RSA_1024, RSA_4096, RSA_2048_E3),
        "ec-key": doc(EC, COOKIE[0]),
        "certificate": doc(CERTIFICATE),
        "wrong-field": {"keys": [{"pkey2": b64(COOKIE[0])}, {"pkey1": b64(COOKIE[1])}]},
        "broken-base64": {"keys": [{"pkey1": "LS0tLS1CRUdJTi*!"}, {"pkey2": b64(COOKIE[1])[:-9]}]},
        "pem-not-base64": {"keys": [{"pkey1": COOKIE[0]}]},
        "garbage-pem": {"keys": [{"pkey1": b64("-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                               "-----END PUBLIC KEY-----\n")}]},
        "elements-not-objects": {"keys": [b64(COOKIE[0]), None, 3, [], {}]},
        "field-not-text": {"keys": [{"pkey1": 1}, {"pkey2": [b64(COOKIE[0])]}]},
        "keys-not-array": {"keys": {"pkey1": b64(COOKIE[0])}},
        "empty-keys": {"keys": []},
        "no-keys": {"pkey1": b64(COOKIE[0])},
        "empty-object": {},
        "not-json": b64(COOKIE[0]).encode(),
        "empty": b"",
    }


def breaker(node, key="60/65915"):
    return {key: [node]}


def circuit_breaker():
    full = {"enable": True, "maxFailures": 3, "recoveryInterval": 1000,
            "maxRecoveryInterval": 5000, "halfOpenAttempts": 2}
    return {
        "enabled": breaker(full),
        "enabled-defaults": breaker({"enable": True}),
        "disabled-with-values": breaker(dict(full, enable=False)),
        "enable-not-boolean": breaker(dict(full, enable=1)),
        "one-failure-one-trial": breaker({"enable": True, "maxFailures": 1,
                                          "halfOpenAttempts": 1}),
        "zero-and-negative": breaker({"enable": True, "maxFailures": 0, "recoveryInterval": 0,
                                      "maxRecoveryInterval": 0, "halfOpenAttempts": -1}),
        "negative-intervals": breaker({"enable": True, "recoveryInterval": -1000,
                                       "maxRecoveryInterval": -1}),
        "cap-below-interval": breaker({"enable": True, "recoveryInterval": 60000,
                                       "maxRecoveryInterval": 1000}),
        "largest-ints": breaker({"enable": True, "maxFailures": 2147483647,
                                 "recoveryInterval": 2147483647,
                                 "maxRecoveryInterval": 2147483647,
                                 "halfOpenAttempts": 2147483647}),
        "beyond-int": breaker({"enable": True, "maxFailures": 1e10, "recoveryInterval": 3e9,
                               "maxRecoveryInterval": -3e9, "halfOpenAttempts": 1e300}),
        "fractions": breaker({"enable": True, "maxFailures": 2.9, "recoveryInterval": 1500.5,
                              "maxRecoveryInterval": -0.5, "halfOpenAttempts": 1.999}),
        "numbers-as-text": breaker({"enable": True, "maxFailures": "3",
                                    "recoveryInterval": "1000"}),
        "two-nodes": {"60/65915": [{"enable": False}, full]},
        "node-not-object": {"60/65915": [1, full]},
        "empty-node": {"60/65915": [{}]},
        "no-nodes": {"60/65915": []},
        "group-only": breaker(full, key="60"),
        "other-items": {"60/64708": [{"support_cloudpush_domain_merge": False}],
                        "60/65915": [full], "60/99999": [{"enable": False}]},
        "item-twice": {"60/65915": [full], "060/65915": [{"enable": False}],
                       "+60/65915": [dict(full, maxFailures=9)]},
        "value-not-array": {"60/65915": full},
        "not-object": [full],
        "empty": b"",
    }


def ini(*lines, eol="\n"):
    return (eol.join(lines) + eol).encode()


def key_cache():
    pem = b64(COOKIE[0])
    return {
        "saved-key": ini("[keys]", "pkey2=@ByteArray(%s)" % pem),
        "plain-value": ini("[keys]", "pkey1=%s" % pem),
        "quoted-value": ini("[keys]", 'pkey1="%s"' % pem),
        "builtin-name": ini("[keys]", "buildin=@ByteArray(%s)" % b64(RSA_1024)),
        "two-keys": ini("[keys]", "pkey3=@ByteArray(%s)" % b64(COOKIE[2]),
                        "pkey1=@ByteArray(%s)" % pem),
        "empty-value": ini("[keys]", "pkey1="),
        "not-base64": ini("[keys]", "pkey1=@ByteArray(%%%%not base64!!)"),
        "not-a-pem": ini("[keys]", "pkey1=@ByteArray(%s)" % b64("just text")),
        "binary-pem": ini("[keys]", "pkey1=@ByteArray(%s)" %
                          base64.b64encode(bytes(range(256))).decode()),
        "escaped-names": ini("[keys]", "%U00E9key=@ByteArray(QQ==)", "a%2Fb=@ByteArray(QQ==)",
                             "a\\\\b=@ByteArray(QQ==)", "pkey%31=@ByteArray(QQ==)"),
        "subgroup": ini("[keys]", "sub/pkey1=@ByteArray(%s)" % pem),
        "other-group": ini("[General]", "pkey1=@ByteArray(%s)" % pem),
        "no-group": ini("pkey1=@ByteArray(%s)" % pem),
        "group-twice": ini("[keys]", "pkey1=@ByteArray(QQ==)", "[other]", "x=1", "[keys]",
                           "pkey2=@ByteArray(%s)" % pem),
        "crlf-and-bom": b"\xef\xbb\xbf" + ini("[keys]", "pkey1=@ByteArray(%s)" % pem,
                                              eol="\r\n"),
        "continued-line": ini("[keys]", "pkey1=@ByteArray(%s\\" % pem[:40],
                              "%s)" % pem[40:]),
        "variant-values": ini("[keys]", "pkey1=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x18)",
                              "pkey2=@Rect(1 2 3 4)", "pkey3=a, b, c"),
        "no-equals": ini("[keys]", "pkey1"),
        "unclosed-group": ini("[keys", "pkey1=@ByteArray(%s)" % pem),
        "not-utf8": b"[keys]\npkey\xff\xfe=@ByteArray(QQ==)\n",
        # A QDataStream value that asks QSettings for a list of 2^32 - 1
        # elements (std::bad_alloc from Qt), in a group of its own.
        "variant-huge-list": b"[key\x83]\n1=@Variant(\\0\\0\\0\\v7f\\0\\0\\0\\x18)\n"
                             b"pkey2=@Rect\n",
        "variant-spelled-apart": ini("[keys]", 'pkey1="@Var"  iant(%s)' % pem),
        # Entries outside the group that QSettings writes back with escapes.
        "entries-outside-the-group": b"kR[keys]\n%U00E9key=@ByteA\x01\x0fay(QQ==)\n"
                                     b"y(QQ==wind@Byt==)\npkey%31=@ByteArray(QQ==)\n",
        "empty": b"",
    }


write("fuzz_login_answer", login_answers())
write("fuzz_cdn_login_params", login_params())
write("fuzz_cdn_public_keys", public_keys())
write("fuzz_circuit_breaker", circuit_breaker())
write("fuzz_key_cache", key_cache())
