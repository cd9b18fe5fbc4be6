#!/bin/sh
# make coverage: kolvane-coverage on the factory sequence, with the line's keys
# and timing, every defect, the operator's eye simulated. The sequence runs from
# a scratch folder that holds the payload it pushes, as make run's does.
# Arguments go to kolvane-coverage after the usual ones (--json, --defect NAME).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
sequences=$root/station/sequences
build=${BUILD_DIR:-$root/build}
work=$(mktemp -d /tmp/kolvane-coverage-seq-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cp "$sequences/factory.seq" "$work/factory.seq"
head -c 1048576 /dev/urandom > "$work/payload.bin"
# The exec steps' programs: the build's simulated supply and RF tester.
ln -s "$build/fixtures" "$work/fixtures"
status=0
"$build/kolvane-coverage" --keys "$sequences/factory.keys" --timing "$sequences/factory.timing" \
    --answers-by-defect "$work/factory.seq" "$@" || status=$?
exit $status
