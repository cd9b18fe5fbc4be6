#!/bin/sh
# The packaged unit as systemd reads it in a root holding the packages:
# `systemd-analyze verify` says nothing (it exits 0 even for an unknown key or
# a bad value, and only warns), and the hardening stays at its exposure level.
#   unit.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
need systemd-analyze man
unit=kolvane-station.service
root=$(scratch_root)

# verify starts the unit's dependencies, so the root needs the system's own
# units (targets, sockets) beside the package's; Documentation= is looked up
# in the root's manual pages.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
said=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1) ||
    fail "systemd-analyze verify exits non-zero"
[ -z "$said" ] || fail "systemd-analyze verify:
$said"

# Exposure out of 10 (threshold out of 100): 1.7 when the unit was written.
if ! systemd-analyze security --offline=yes --root="$root" --threshold=20 "$unit" > "$scratch/security" 2>&1; then
    fail "the unit's exposure rose above 2.0:"
    grep -E 'Overall|✗' "$scratch/security" >&2
fi

# The station opens serial ports: no setting may take the devices away.
for setting in 'PrivateDevices=(yes|true|on|1)' 'DevicePolicy=(closed|strict)'; do
    if grep -Eq "^$setting\$" "$root/lib/systemd/system/$unit"; then
        fail "$unit sets $setting: the serial ports (or the dialout group) would be gone"
    fi
done

finish
