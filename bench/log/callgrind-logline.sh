#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Instructions per log line: two callgrind runs of bench_logline, the
# difference in instructions over the difference in lines; the same for the
# loop alone (an empty function in place of the line), and the line's own
# cost, the difference of the two.
#   bench/log/callgrind-logline.sh build/bench/log/bench_logline
set -e
bin=${1:?path to bench_logline}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() {
    HOME=$dir XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state XDG_DATA_HOME=$dir/data \
        valgrind --tool=callgrind -q --callgrind-out-file="$dir/cg.$1$2" "$bin" "$1" $2 >/dev/null
    callgrind_annotate "$dir/cg.$1$2" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}
a=$(run 1000)
b=$(run 101000)
c=$(run 1000 harness)
d=$(run 101000 harness)
echo "instructions per line with the loop around it: $(( (b - a) / 100000 ))"
echo "the loop alone: $(( (d - c) / 100000 ))"
echo "instructions per line: $(( (b - a - (d - c)) / 100000 ))"
