#!/bin/sh
# The operator panel on simulated phones: PHONES (4) kolvane-phone processes on
# free loopback ports, each with a fresh sandbox, and kolvane-station serve on
# them with the factory sequence, until Ctrl-C. Run through `make panel`. The
# phones take a real phone's time (factory.timing) and are pressed with
# factory.keys; the sequence's prompts wait on their tiles for the operator.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
phones=${PHONES:-4}
# LISTEN: where the panel listens, else the station's own default.
listen=${LISTEN:-}
work=$(mktemp -d /tmp/kolvane-panel-XXXXXX)
pids=""
cleanup() {
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

cp "$root/station/sequences/factory.seq" "$work/factory.seq"
head -c 1048576 /dev/urandom > "$work/payload.bin"
# The exec steps' programs: the build's simulated supply and RF tester.
ln -s "$build/fixtures" "$work/fixtures"
: > "$work/phones"
n=1
while [ $n -le "$phones" ]; do
    mkdir -p "$work/phone$n/sandbox"
    KOLVANE_DIAG_PORT_FILE="$work/phone$n/port" "$build/kolvane-phone" --addr 127.0.0.1:0 \
        --sandbox "$work/phone$n/sandbox" --timing "$root/station/sequences/factory.timing" \
        --keys "$root/station/sequences/factory.keys" > "$work/phone$n/log" 2>&1 &
    pids="$pids $!"
    n=$((n + 1))
done
n=1
while [ $n -le "$phones" ]; do
    i=0
    while [ ! -s "$work/phone$n/port" ]; do
        i=$((i + 1))
        if [ $i -gt 400 ]; then
            echo "panel: phone $n did not start; its log:" >&2
            tail -20 "$work/phone$n/log" >&2
            exit 3
        fi
        sleep 0.05
    done
    echo "127.0.0.1:$(cat "$work/phone$n/port")" >> "$work/phones"
    n=$((n + 1))
done

# Runs keep their folders after the panel stops.
out="${TMPDIR:-/tmp}/kolvane-panel-runs"
echo "panel: $phones simulated phones; open the address below, Ctrl-C ends it" >&2
"$build/kolvane-station" --addr-file "$work/phones" --out "$out" serve ${listen:+--listen "$listen"} \
    --sequence "$work/factory.seq" &
station=$!
# The station first, so that its runs close their phones' files before the phones stop.
pids="$station$pids"
wait "$station"
