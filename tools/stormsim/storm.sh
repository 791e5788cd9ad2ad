#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs every reconnect-storm scenario with a million clients (one core each),
# the fleet sizes and the capacity sweeps, and writes the charts and the
# tables into docs/storm/ and docs/at-scale.md, between its two markers.
#   tools/stormsim/storm.sh <cloudnotify-stormsim> <work dir>
set -eu
SIM=$1
WORK=$2
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SCEN="$ROOT/tools/stormsim/scenarios"
DOCS="$ROOT/docs/storm"
SEED=${STORM_SEED:-1}
CORE="taskset -c 0"
command -v taskset >/dev/null 2>&1 || CORE=""
mkdir -p "$WORK" "$DOCS"
: > "$WORK/runs.txt"

run() { # name scenario clients [--set k=v ...]
    name=$1; file=$2; clients=$3; shift 3
    $CORE "$SIM" --scenario "$SCEN/$file.json" --clients "$clients" --seed "$SEED" \
        --set "name=$name" "$@" --out "$WORK/$name" > "$WORK/$name.log"
    grep ' events, ' "$WORK/$name.log" >> "$WORK/runs.txt"
}
rows() { for n in "$@"; do tail -n +3 "$WORK/$n/$n-summary.md"; done; }
header() { head -2 "$WORK/$1/$1-summary.md"; }

SCENARIOS="push-outage push-restart udp-push-outage login-outage cdn-brake login-tenth login-tenth-breaker login-tenth-breaker-fixed mass-start"
for s in $SCENARIOS; do
    run "$s" "$s" 1000000
    cp "$WORK/$s/$s.png" "$DOCS/$s.png"
done

SIZES=""
for n in 100000 1000000 10000000; do
    run "push-restart-$n" push-restart "$n" --no-plot
    SIZES="$SIZES push-restart-$n"
done

CONNECT=""
for c in 250 500 1000 2000 4000; do
    run "push-outage-c$c" push-outage 1000000 --no-plot --set "connectCapacity=$c"
    run "push-restart-c$c" push-restart 1000000 --no-plot --set "connectCapacity=$c"
    CONNECT="$CONNECT push-outage-c$c push-restart-c$c"
done
LOGIN=""
for l in 2000 5000 10000 20000 50000; do
    run "login-outage-l$l" login-outage 1000000 --no-plot --set "loginCapacity=$l"
    LOGIN="$LOGIN login-outage-l$l"
done

first=$(echo $SCENARIOS | cut -d' ' -f1)
{
    echo "Scenarios, 1 000 000 clients, seed $SEED:"
    echo
    header "$first"; rows $SCENARIOS
    echo
    echo "Fleet sizes (push servers restarting, capacities per million clients):"
    echo
    header "$first"; rows $SIZES
    echo
    echo "Connections per second per push server (per million clients, 10 servers):"
    echo
    header "$first"; rows $CONNECT
    echo
    echo "Login requests per second the login service answers (per million clients):"
    echo
    header "$first"; rows $LOGIN
    echo
    echo "Runs (one core):"
    echo
    echo '```'
    cat "$WORK/runs.txt"
    echo '```'
} > "$DOCS/summary.md"

# The generated part of docs/at-scale.md, between its two markers.
python3 - "$ROOT/docs/at-scale.md" "$DOCS/summary.md" <<'PY'
import sys
readme, summary = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
begin, end = "<!-- storm:begin -->", "<!-- storm:end -->"
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    body = open(summary, encoding="utf-8").read()
    open(readme, "w", encoding="utf-8").write(head + begin + "\n" + body + end + tail)
PY
echo "storm: charts and tables in $DOCS"
