#!/bin/sh
# lintian finds no error in either package (it exits 2 for one, 1 when it
# cannot read a package); the warnings and notes it gives are printed.
#   lintian.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
need lintian

for p in kolvane-station kolvane-phone-sim; do
    status=0
    lintian --pedantic --display-info --fail-on error "$(deb $p)" > "$scratch/$p.tags" 2>&1 ||
        status=$?
    grep -v 'running with root privileges' "$scratch/$p.tags" || true
    [ "$status" -eq 0 ] || fail "$p: lintian exit $status (2: an error tag above, 1: it could not read the package)"
done

finish
