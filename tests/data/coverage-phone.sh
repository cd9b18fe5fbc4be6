#!/bin/sh
# kolvane-phone ($KOLVANE_REAL_PHONE) with two faults of our own on top of its
# defects, for kolvane-coverage's tests: dies-mid-run (the phone is killed once
# it serves) and dies-at-start (it exits before it serves).
set -eu
real=$KOLVANE_REAL_PHONE
if [ "${1:-}" = --defects ] && [ "${2:-}" = --json ]; then
    "$real" --defects --json | sed '$d'
    echo ',{"name": "dies-mid-run", "group": "test", "about": "killed once it serves", "value": null, "prompt": null}'
    echo ',{"name": "dies-at-start", "group": "test", "about": "exits before it serves", "value": null, "prompt": null}'
    echo ']'
    exit 0
fi
for a in "$@"; do
    case "$a" in
        dies-at-start) echo "kolvane-phone: told to die at its start" >&2; exit 1 ;;
        dies-mid-run)
            # $$ is the phone once exec'd below.
            (while [ ! -s "$KOLVANE_DIAG_PORT_FILE" ]; do sleep 0.05; done; sleep 0.3; kill -KILL $$) &
            ;;
    esac
done
# Its own arguments are not the phone's.
n=$#
i=0
while [ $i -lt $n ]; do
    a=$1
    shift
    i=$((i + 1))
    if [ "$a" = --defect ] && [ $# -gt 0 ]; then
        case "$1" in dies-*) shift; i=$((i + 1)); continue ;; esac
    fi
    set -- "$@" "$a"
done
exec "$real" "$@"
