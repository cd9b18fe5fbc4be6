#!/bin/sh
# The main job: a simulated phone on a free loopback port with a fresh sandbox,
# taking a real phone's time (factory.timing) and pressed with factory.keys, the
# station running the factory sequence against it with the operator's answers,
# the report, and the station's exit code. Run through `make run` (which builds
# first). KOLVANE_ANSWERS names another answers file, e.g.
# station/sequences/factory-led-fails.answers.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sequences=$root/station/sequences
answers=${KOLVANE_ANSWERS:-$sequences/factory.answers}
# The station runs in the scratch folder: the answers file is named from here.
case "$answers" in /*) ;; *) answers=$(pwd)/$answers ;; esac
build=${BUILD_DIR:-$root/build}
work=$(mktemp -d /tmp/kolvane-demo-XXXXXX)
phone_pid=""
cleanup() {
    if [ -n "$phone_pid" ]; then
        kill -TERM "$phone_pid" 2>/dev/null || true
        wait "$phone_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/sandbox"
# The sequence finds its input files beside it.
cp "$sequences/factory.seq" "$work/factory.seq"
head -c 1048576 /dev/urandom > "$work/payload.bin"
# The exec steps' programs: the build's simulated supply and RF tester.
ln -s "$build/fixtures" "$work/fixtures"

KOLVANE_DIAG_PORT_FILE="$work/port" "$build/kolvane-phone" --addr 127.0.0.1:0 \
    --sandbox "$work/sandbox" --timing "$sequences/factory.timing" --keys "$sequences/factory.keys" \
    > "$work/phone.log" 2>&1 &
phone_pid=$!
i=0
while [ ! -s "$work/port" ]; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 "$phone_pid" 2>/dev/null; then
        echo "demo: the phone did not start; its log:" >&2
        tail -20 "$work/phone.log" >&2
        exit 3
    fi
    sleep 0.05
done
port=$(cat "$work/port")
echo "demo: phone on 127.0.0.1:$port, sandbox $work/sandbox" >&2

cd "$work"
status=0
# The run's folder outlives the demo's scratch folder, so what the report names is there.
out="${TMPDIR:-/tmp}/kolvane-demo-runs/$(date +%Y%m%d-%H%M%S)-$$"
"$build/kolvane-station" --addr "127.0.0.1:$port" --junit "$out/report.xml" \
    --out "$out" run --answers "$answers" "$work/factory.seq" || status=$?
exit $status
