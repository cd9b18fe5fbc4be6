#!/bin/sh
# The maintainer scripts as dpkg runs them, on a copy of this machine: an
# overlay of / (writes go to a tmpfs, gone with the test) in a mount
# namespace, chrooted into, so dpkg, adduser and the dependencies are the
# machine's own and nothing of the machine changes. Install, upgrade, remove
# and reinstall keep /etc/kolvane and /var/lib/kolvane as they were; purge
# deletes both. Exits 77 where namespaces or overlays are not allowed.
#   maintainer.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
need unshare chroot dpkg-deb
if ! unshare -m true 2> /dev/null; then
    echo "no mount namespaces here: the maintainer scripts are not run" >&2
    exit 77
fi

# The upgrade: the same package with the next Debian revision.
mkdir -p "$scratch/debs"
cp "$(deb kolvane-station)" "$scratch/debs/station-1.deb"
cp "$(deb kolvane-phone-sim)" "$scratch/debs/phone-sim.deb"
dpkg-deb -R "$(deb kolvane-station)" "$scratch/next"
version=$(dpkg-deb -f "$(deb kolvane-station)" Version)
next="${version%-*}-$((${version##*-} + 1))"
sed -i "s/^Version: .*/Version: $next/" "$scratch/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$scratch/next" "$scratch/debs/station-2.deb" > /dev/null

cat > "$scratch/steps.sh" << 'STEPS'
# In the chroot: /debs holds the packages, /run is empty (no systemd, no udev
# running: the scripts must not need them).
set -eu
next=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
dpkg_do() {
    echo "+ dpkg $*" >> /debs/dpkg.log
    dpkg --force-confold "$@" >> /debs/dpkg.log 2>&1 || fail "dpkg $* failed (dpkg.log below)"
}
# What must stay as it was: every path, its owner, group, mode and content.
state() {
    find /etc/kolvane /var/lib/kolvane -printf '%p %u %g %m\n' 2> /dev/null | sort
    find /etc/kolvane /var/lib/kolvane -type f -exec sha256sum {} + 2> /dev/null | sort
}
same_state() {
    state > /debs/state.now
    diff -u /debs/state.before /debs/state.now > /debs/state.diff ||
        fail "$1 changed /etc/kolvane or /var/lib/kolvane: $(sed -n '3,$p' /debs/state.diff)"
}
wants=/etc/systemd/system/multi-user.target.wants/kolvane-station.service

dpkg_do -i /debs/phone-sim.deb /debs/station-1.deb
entry=$(getent passwd kolvane) || fail "install made no kolvane user"
uid=$(echo "$entry" | cut -d: -f3)
[ "${uid:-1000}" -lt 1000 ] || fail "kolvane is not a system user: $entry"
id -nG kolvane | tr ' ' '\n' | grep -qx dialout || fail "kolvane is not in dialout: $(id kolvane)"
[ "$(stat -c '%U %G %a' /var/lib/kolvane)" = "kolvane kolvane 750" ] ||
    fail "/var/lib/kolvane is $(stat -c '%U %G %a' /var/lib/kolvane)"
[ -L "$wants" ] || fail "install did not enable kolvane-station.service"
# Installed where it belongs, with its user and manual page in place.
said=$(systemd-analyze verify /lib/systemd/system/kolvane-station.service 2>&1) ||
    fail "systemd-analyze verify exits non-zero"
[ -z "$said" ] || fail "systemd-analyze verify on the installed unit: $said"
kolvane-station --help > /dev/null || fail "the installed kolvane-station does not run"
kolvane-phone --help > /dev/null || fail "the installed kolvane-phone does not run"

# A line PC's own: its config edited, its phones and token, a store and runs.
echo "station = line-3-07" >> /etc/kolvane/station.conf
echo "serial:/dev/kolvane/a1b2c3" > /etc/kolvane/phones
(umask 077 && echo secret > /etc/kolvane/token)
mkdir -p /var/lib/kolvane/runs/SN1-0001
echo "a run" > /var/lib/kolvane/runs/SN1-0001/log.txt
echo "a store" > /var/lib/kolvane/results.db
chown -R kolvane:kolvane /var/lib/kolvane
state > /debs/state.before

dpkg_do -i /debs/station-2.deb
same_state "the upgrade"
[ "$(dpkg-query -W -f '${Version}' kolvane-station)" = "$next" ] || fail "the upgrade did not take"
[ -L "$wants" ] || fail "the upgrade disabled kolvane-station.service"
[ "$(getent passwd kolvane)" = "$entry" ] || fail "the upgrade changed the user: $(getent passwd kolvane)"

dpkg_do -r kolvane-station
same_state "remove"
[ ! -e /usr/bin/kolvane-station ] || fail "remove left /usr/bin/kolvane-station"
getent passwd kolvane > /dev/null || fail "remove deleted the kolvane user"

dpkg_do -i /debs/station-2.deb
same_state "an install after remove"
[ -L "$wants" ] || fail "an install after remove did not enable kolvane-station.service"

dpkg_do -P kolvane-station kolvane-phone-sim
for gone in /etc/kolvane /var/lib/kolvane "$wants" /etc/systemd/system/kolvane-station.service \
    /usr/bin/kolvane-station /usr/bin/kolvane-phone; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "purge left $gone"
done
dpkg-query -W -f '${Status}' kolvane-station 2> /dev/null | grep -q ' installed$' &&
    fail "kolvane-station is still known to dpkg after purge"

# What an install finds at /var/lib/kolvane: its own or root's folder is made
# kolvane's 0750; a symlink or another user's folder stops it, named, as it was.
mkdir -p /srv/theirs
chown nobody:nogroup /srv/theirs
found() {
    what=$1 make=$2 takes=$3 says=$4
    rm -rf /var/lib/kolvane
    sh -c "$make"
    before=$(stat -c '%U %G %a %F' /var/lib/kolvane)
    echo "+ dpkg -i ($what)" >> /debs/dpkg.log
    if dpkg --force-confold -i /debs/phone-sim.deb /debs/station-2.deb > /debs/found.log 2>&1; then
        [ "$takes" = yes ] || fail "an install over $what succeeded"
        [ "$(stat -c '%U %G %a' /var/lib/kolvane)" = "kolvane kolvane 750" ] ||
            fail "an install over $what left /var/lib/kolvane $(stat -c '%U %G %a' /var/lib/kolvane)"
    else
        [ "$takes" = no ] || fail "an install over $what failed: $(cat /debs/found.log)"
        grep -q "$says" /debs/found.log || fail "an install over $what did not say '$says': $(cat /debs/found.log)"
        [ "$(stat -c '%U %G %a %F' /var/lib/kolvane)" = "$before" ] ||
            fail "a refused install changed $what: $(stat -c '%U %G %a %F' /var/lib/kolvane)"
    fi
    cat /debs/found.log >> /debs/dpkg.log
    dpkg -P kolvane-station kolvane-phone-sim >> /debs/dpkg.log 2>&1 || true
    [ ! -L /srv/theirs ] && [ -d /srv/theirs ] || fail "a purge after $what removed /srv/theirs"
}
found "nobody's 0777 folder" 'mkdir -m 0777 /var/lib/kolvane && chown nobody:nogroup /var/lib/kolvane' \
    no "belongs to nobody (mode 777)"
found "a symlink to another's folder" 'ln -s /srv/theirs /var/lib/kolvane' no "is a symlink (to /srv/theirs)"
found "kolvane's own 0777 folder" 'mkdir -m 0777 /var/lib/kolvane && chown kolvane:nogroup /var/lib/kolvane' yes ""
found "root's 0755 folder" 'mkdir -m 0755 /var/lib/kolvane' yes ""
[ "$failures" -eq 0 ] || { cat /debs/dpkg.log >&2; exit 1; }
STEPS

cat > "$scratch/namespace.sh" << 'NAMESPACE'
set -eu
scratch=$1
next=$2
mkdir -p "$scratch/ns"
mount -t tmpfs none "$scratch/ns"
mkdir -p "$scratch/ns/upper" "$scratch/ns/work" "$scratch/ns/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/ns/upper,workdir=$scratch/ns/work" \
    "$scratch/ns/root"
root=$scratch/ns/root
mount -t proc proc "$root/proc"
mount -t tmpfs none "$root/run"
mount -t tmpfs none "$root/tmp"
mount -t tmpfs none "$root/dev"
for node in null zero random urandom; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/debs"
cp "$scratch"/debs/*.deb "$scratch/steps.sh" "$root/debs/"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh /debs/steps.sh "$next"
NAMESPACE

if ! unshare -m sh "$scratch/namespace.sh" "$scratch" "$next"; then
    fail "the maintainer scripts (or the overlay: see above)"
fi
finish
