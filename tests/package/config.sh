#!/bin/sh
# The example config names only keys the packaged station takes, with values
# it takes: every commented "# key = value" line set as it shows, in its own
# section, is accepted (the station refuses an unknown key or a bad value,
# naming its line, before doing anything).
#   config.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
root=$(scratch_root)
example=$root/etc/kolvane/station.conf

# Uncommented, and each file it names moved under the root (a token file must
# exist and be the owner's alone). The store is given on the command line over
# the example's PostgreSQL one, which is not there.
sed -E -e 's/^# ([a-z-]+ = )/\1/' -e "s#^([a-z-]+ *= *)/#\\1$root/#" "$example" > "$scratch/all.conf"
commented=$(grep -cE '^# [a-z-]+ = ' "$example" || true)
[ "$commented" -gt 10 ] || fail "the example config shows $commented commented keys"
mkdir -p "$root/var/lib/kolvane"
(umask 077 && echo token > "$root/etc/kolvane/token" && echo pass > "$root/etc/kolvane/answers")
echo "127.0.0.1:2500" > "$root/etc/kolvane/phones"

# history reads the global keys and checks every section's.
said=$(XDG_DATA_HOME=$root/var/lib "$root/usr/bin/kolvane-station" --config "$scratch/all.conf" \
    --db "$root/var/lib/kolvane/results.db" history 2>&1) ||
    fail "the station refuses the example's keys: $said"

# And the example as shipped, by the default path a line PC's station reads.
said=$(XDG_DATA_HOME=$root/var/lib "$root/usr/bin/kolvane-station" --config "$example" \
    --db "$root/var/lib/kolvane/results.db" history 2>&1) ||
    fail "the station refuses the example as shipped: $said"

finish
