#!/bin/sh
# A build's suites on a machine set up against them: a line PC's
# /etc/kolvane/station.conf (in a mount namespace of its own, when root may
# make one; else through KOLVANE_STATION_CONFIG) and a KOLVANE_* for every
# variable the tools read, each pointing where no test wants to go. They must
# pass unchanged: tests start the tools only through testkit/. The packages'
# tests are left out: they try the installed files as a line PC has them.
#   tests/hostile/run.sh BUILD_DIR [JOBS]
set -eu
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}

work=$(mktemp -d /tmp/kolvane-hostile-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Nothing answers at 203.0.113.1 (a documentation network); nothing exists under /nonexistent.
cat > "$work/station.conf" <<'CONF'
addr-file = /nonexistent/kolvane-hostile/phones
db = /nonexistent/kolvane-hostile/results.db
out = /nonexistent/kolvane-hostile/runs
timeout = 1
retries = 0
continue-on-fail = true
[serve]
listen = 0.0.0.0:1
sequence = /nonexistent/kolvane-hostile/factory.seq
CONF

export KOLVANE_STATION_ADDR=203.0.113.1:9
export KOLVANE_STATION_DB=/nonexistent/kolvane-hostile/results.db
export KOLVANE_STATION_SPOOL=/nonexistent/kolvane-hostile/spool
export KOLVANE_STATION_TOKEN=hostile-token
export KOLVANE_DIAG_ADDR=203.0.113.1:9
export KOLVANE_DIAG_PORT_FILE=/nonexistent/kolvane-hostile/port
export KOLVANE_SIMDEV_PHONE=hostile
export XDG_DATA_HOME=/nonexistent/kolvane-hostile/data

run_suites() {
    ctest --test-dir "$build" -E '^package_' -j "$jobs" --output-on-failure
}

# /etc seen through an overlay whose upper layer is this run's, so the machine's
# own /etc is never written.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
    unshare -m sh -c "mount --make-rprivate / && mkdir -p '$work/upper' '$work/lower' &&
        mount -t overlay overlay -o lowerdir=/etc,upperdir='$work/upper',workdir='$work/lower' /etc" \
        2>/dev/null; then
    rm -rf "$work/upper" "$work/lower"
    echo "hostile: /etc/kolvane/station.conf in a mount namespace, and the machine's KOLVANE_*" >&2
    unset KOLVANE_STATION_CONFIG
    export HOSTILE_WORK="$work" HOSTILE_BUILD="$build" HOSTILE_JOBS="$jobs"
    unshare -m sh -c '
        set -e
        mount --make-rprivate /
        mkdir -p "$HOSTILE_WORK/upper" "$HOSTILE_WORK/lower"
        mount -t overlay overlay \
            -o lowerdir=/etc,upperdir="$HOSTILE_WORK/upper",workdir="$HOSTILE_WORK/lower" /etc
        mkdir -p /etc/kolvane
        cp "$HOSTILE_WORK/station.conf" /etc/kolvane/station.conf
        echo "203.0.113.1:9 HOSTILE-1" > /etc/kolvane/phones
        if env -u KOLVANE_STATION_DB XDG_DATA_HOME="$HOSTILE_WORK" \
            "$HOSTILE_BUILD/kolvane-station" history >/dev/null 2>&1; then
            echo "hostile: the station took no notice of /etc/kolvane/station.conf" >&2
            exit 1
        fi
        exec ctest --test-dir "$HOSTILE_BUILD" -E "^package_" -j "$HOSTILE_JOBS" \
            --output-on-failure'
    exit $?
fi
echo "hostile: KOLVANE_STATION_CONFIG=$work/station.conf, and the machine's KOLVANE_*" >&2
export KOLVANE_STATION_CONFIG="$work/station.conf"
# A set-up the station takes no notice of would prove nothing.
if env -u KOLVANE_STATION_DB XDG_DATA_HOME="$work" "$build/kolvane-station" history \
    >/dev/null 2>&1; then
    echo "hostile: the station took no notice of KOLVANE_STATION_CONFIG" >&2
    exit 1
fi
run_suites
