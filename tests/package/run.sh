#!/bin/sh
# Both packages unpacked into a scratch root, as a lab PC without phones
# would have them: the root's simulated phone at a real phone's pace, and the
# root's station running the packaged factory sequence on it with the
# packaged example config (its paths moved under the root), as the service
# would: its store and runs where the config and XDG_DATA_HOME=/var/lib put them.
#   run.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
root=$(scratch_root)
sequences=$root/usr/share/kolvane/sequences
phone_pid=""
stop_phone() {
    if [ -n "$phone_pid" ]; then
        kill -TERM "$phone_pid" 2> /dev/null || true
        wait "$phone_pid" 2> /dev/null || true
        phone_pid=""
    fi
}
serve_pid=""
trap 'stop_phone; [ -z "$serve_pid" ] || kill -TERM "$serve_pid" 2> /dev/null || true; rm -rf "$scratch"' EXIT

# The example config with each path it sets moved under the root, and the
# operator's answers for run.
config=$scratch/station.conf
sed -E "s#^([a-z-]+ *= *)/#\\1$root/#" "$root/etc/kolvane/station.conf" > "$config"
grep -q '^\[run\]$' "$config" || fail "the example config has no [run] section"
sed -i "/^\\[run\\]\$/a answers = $sequences/factory.answers" "$config"
for key in addr-file out sequence; do
    grep -q "^$key = $root/" "$config" || fail "the example config sets no $key under /"
done

mkdir -p "$scratch/sandbox"
KOLVANE_DIAG_PORT_FILE=$scratch/port "$root/usr/bin/kolvane-phone" --addr 127.0.0.1:0 \
    --sandbox "$scratch/sandbox" --timing "$sequences/factory.timing" \
    --keys "$sequences/factory.keys" > "$scratch/phone.log" 2>&1 &
phone_pid=$!
i=0
while [ ! -s "$scratch/port" ]; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$phone_pid" 2> /dev/null; then
        cat "$scratch/phone.log" >&2
        fail "the packaged phone did not start"
        finish
    fi
    sleep 0.1
done
serial=PKG-SN-0001
echo "127.0.0.1:$(cat "$scratch/port") $serial" > "$root/etc/kolvane/phones"

station() {
    XDG_DATA_HOME=$root/var/lib "$root/usr/bin/kolvane-station" --config "$config" "$@"
}
status=0
station run "$sequences/factory.seq" > "$scratch/run.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q ' passed, 0 failed' "$scratch/run.log"; then
    tail -30 "$scratch/run.log" >&2
    tail -10 "$scratch/phone.log" >&2
    fail "factory.seq on the packaged phone: exit $status"
fi

# The run's folder under the config's out, its result in the store under
# XDG_DATA_HOME/kolvane, as the service keeps them in /var/lib/kolvane.
set -- "$root/var/lib/kolvane/runs/$serial"-*/report.txt
[ -f "$1" ] || fail "no report under $root/var/lib/kolvane/runs: $(find "$root/var/lib/kolvane" | head)"
[ -f "$root/var/lib/kolvane/results.db" ] || fail "no store at /var/lib/kolvane/results.db"
station history --json > "$scratch/history.json" 2>&1 || fail "history: $(cat "$scratch/history.json")"
grep -q "\"$serial\"" "$scratch/history.json" && grep -q '"passed"' "$scratch/history.json" ||
    fail "the store has no passed run of $serial: $(head -c 600 "$scratch/history.json")"

# serve, as the service runs it: its sequence from [serve], its phones from
# the addr-file above, on a free port given on the command line over the
# config's listen. Its tiles name the phone of the phones file.
# The log is there before serve opens it: its first read must not end the script.
: > "$scratch/serve.log"
XDG_DATA_HOME=$root/var/lib "$root/usr/bin/kolvane-station" --config "$config" \
    serve --listen 127.0.0.1:0 > "$scratch/serve.log" 2>&1 &
serve_pid=$!
i=0
url=""
while [ -z "$url" ]; do
    url=$(sed -n 's|.*the panel is on \(http://[^ ]*\)/.*|\1|p' "$scratch/serve.log")
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$serve_pid" 2> /dev/null; then
        fail "serve with the config did not start: $(cat "$scratch/serve.log")"
        break
    fi
    [ -n "$url" ] || sleep 0.1
done
if [ -n "$url" ]; then
    port=${url##*:}
    bash -c 'exec 3<> "/dev/tcp/127.0.0.1/$1"
        printf "GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$1" >&3
        cat <&3' _ "$port" > "$scratch/phones.http" 2>&1 || true
    grep -q "\"$serial\"" "$scratch/phones.http" ||
        fail "the panel's tiles lack $serial: $(head -c 600 "$scratch/phones.http")"
    kill -TERM "$serve_pid"
    status=0
    wait "$serve_pid" || status=$?
    serve_pid=""
    [ "$status" -eq 0 ] || fail "serve ended with $status on SIGTERM: $(tail -5 "$scratch/serve.log")"
fi
stop_phone

finish
