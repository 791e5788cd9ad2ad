#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Regenerates the captures in testdata/: the demo stories of cloudnotify-cli
# (TCP and UDP, plain and secure with each cipher) as the reference server
# records them with --pcap, each with its .keys file, and the hand-made
# damaged.pcap.
#
# Usage: tools/wireshark/make_testdata.sh [path/to/cloudnotify-cli]
#        (default: build/tools/cli/cloudnotify-cli of the source tree)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/tools/cli/cloudnotify-cli}
out=$here/testdata
mkdir -p "$out"

run() {
    name=$1
    shift
    echo "== $name: cloudnotify-cli demo $*"
    "$cli" demo "$@" --pcap "$out/$name.pcap" >/dev/null
}

run tcp-plain
run tcp-secure-aes --secure --cipher aes
run tcp-secure-rc4 --secure --cipher rc4
run tcp-secure-3des --secure --cipher 3des
run udp-plain --udp
run udp-secure-aes --udp --secure --cipher aes
echo "== damaged"
python3 "$here/make_damaged.py" "$out/damaged.pcap"
