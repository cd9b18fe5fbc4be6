#!/bin/sh
# The packaged udev rule.
#   udev.sh DEBS          udevadm test on a sysfs tree of USB serial ports of
#                         our own, in a mount namespace of its own (tmpfs on
#                         /sys, /dev and /run: nothing of the machine's is
#                         touched); exits 77 where namespaces are not allowed
#   udev.sh DEBS --parse  each line's keys and operators, read by us (what
#                         udevadm would refuse, without udevadm)
set -eu
DEBS=$1
mode=${2:-test}
. "$(dirname "$0")/lib.sh"
rule=61-kolvane-serial.rules
dpkg-deb -x "$(deb kolvane-station)" "$scratch/root"
rules=$scratch/root/lib/udev/rules.d/$rule
[ -f "$rules" ] || { echo "kolvane-station has no $rule" >&2; exit 1; }

if [ "$mode" = --parse ]; then
    # KEY OP "VALUE" terms, comma-separated; a key matches (== !=) or assigns
    # (= += :=), and every GOTO has its LABEL.
    awk '
    BEGIN {
        match_keys = "ACTION SUBSYSTEM SUBSYSTEMS KERNEL KERNELS DRIVER DRIVERS DEVPATH TAG TAGS"
        assign_keys = "GROUP MODE OWNER SYMLINK OPTIONS GOTO LABEL TAG NAME RUN IMPORT"
        n = split(match_keys, m, " "); for (i = 1; i <= n; i++) matching[m[i]] = 1
        n = split(assign_keys, a, " "); for (i = 1; i <= n; i++) assigning[a[i]] = 1
        bad = 0
    }
    function complain(why) { printf "%s:%d: %s: %s\n", FILENAME, FNR, why, $0; bad = 1 }
    /^[ \t]*(#|$)/ { next }
    {
        rest = $0
        while (rest != "") {
            if (!match(rest, /^[A-Z]+(\{[^}]+\})?/)) { complain("no key"); next }
            key = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
            base = key; sub(/\{.*/, "", base)
            if (!match(rest, /^(==|!=|\+=|:=|=)/)) { complain("no operator after " key); next }
            op = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
            if (!match(rest, /^"[^"]*"/)) { complain("an unquoted value for " key); next }
            value = substr(rest, 2, RLENGTH - 2); rest = substr(rest, RLENGTH + 1)
            is_match = op == "==" || op == "!="
            if (base == "ENV" || base == "ATTR" || base == "ATTRS") {
            } else if (is_match && !(base in matching)) {
                complain(key " cannot be matched")
            } else if (!is_match && !(base in assigning)) {
                complain(key " cannot be assigned")
            }
            if (key == "GOTO") gotos[value] = FNR
            if (key == "LABEL") labels[value] = 1
            if (key == "MODE" && value !~ /^0[0-7][0-7][0-7]$/) complain("MODE " value)
            if (rest == "") break
            if (!match(rest, /^, */)) { complain("no comma after " key); next }
            rest = substr(rest, RLENGTH + 1)
        }
    }
    END {
        for (g in gotos) if (!(g in labels)) { printf "%s:%d: GOTO %s has no LABEL\n", FILENAME, gotos[g], g; bad = 1 }
        exit bad
    }' "$rules" || fail "$rule does not parse"
    finish
fi

need udevadm unshare
if ! unshare -m true 2> /dev/null; then
    echo "no mount namespaces here: only the parse (udev.sh DEBS --parse) checks the rule" >&2
    exit 77
fi

# In the namespace: the fixture, then udevadm test on each port, in an order
# that adds a phone's higher interface first.
cat > "$scratch/inside.sh" << 'INSIDE'
set -eu
rules=$1
out=$2
touch "$out/null"
mount --bind /dev/null "$out/null"
mount -t tmpfs none /run
mount -t tmpfs none /sys
mount -t tmpfs none /dev
touch /dev/null
mount --bind "$out/null" /dev/null
mkdir -p /run/udev/rules.d /sys/bus/usb /sys/bus/usb-serial /sys/class/tty /sys/bus/platform
cp "$rules" /run/udev/rules.d/

# usb_port PORT SERIAL IFNUM TTY: a phone on USB port PORT (no serial: "-"),
# its interface IFNUM serving /dev/TTY.
usb_port() {
    device=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-$1
    if [ ! -d "$device" ]; then
        mkdir -p "$device"
        ln -s ../../../../../bus/usb "$device/subsystem"
        printf 'DEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=f9c7/d1a/100\nBUSNUM=001\nDEVNUM=00%s\n' "$1" > "$device/uevent"
        echo f9c7 > "$device/idVendor"
        echo 0d1a > "$device/idProduct"
        echo 0100 > "$device/bcdDevice"
        echo Qelvor > "$device/manufacturer"
        echo Handset > "$device/product"
        [ "$2" = - ] || echo "$2" > "$device/serial"
    fi
    interface=$device/1-$1:1.$(($3))
    mkdir -p "$interface"
    ln -s ../../../../../../bus/usb "$interface/subsystem"
    printf 'DEVTYPE=usb_interface\nINTERFACE=255/255/255\n' > "$interface/uevent"
    echo "$3" > "$interface/bInterfaceNumber"
    for f in bInterfaceClass bInterfaceSubClass bInterfaceProtocol; do echo ff > "$interface/$f"; done
    port=$interface/$4
    mkdir -p "$port/tty/$4"
    ln -s ../../../../../../../bus/usb-serial "$port/subsystem"
    echo 0 > "$port/port_number"
    tty=$port/tty/$4
    ln -s ../../../../../../../../../class/tty "$tty/subsystem"
    printf 'MAJOR=188\nMINOR=%s\nDEVNAME=%s\n' "${4#ttyUSB}" "$4" > "$tty/uevent"
    ln -s "../../${tty#/sys/}" "/sys/class/tty/$4"
    node "$4" 188 "${4#ttyUSB}"
}
# node TTY MAJOR MINOR: its device node, as the kernel would have made it
# (udev gives a link to a port whose node exists, and sets the node's group).
node() {
    mknod -m 0600 "/dev/$1" c "$2" "$3"
}
# platform_port TTY: a serial port on the board, no USB.
platform_port() {
    tty=/sys/devices/platform/serial8250/tty/$1
    mkdir -p "$tty"
    [ -e /sys/devices/platform/serial8250/subsystem ] ||
        ln -s ../../../bus/platform /sys/devices/platform/serial8250/subsystem
    ln -s ../../../../../class/tty "$tty/subsystem"
    printf 'MAJOR=4\nMINOR=64\nDEVNAME=%s\n' "$1" > "$tty/uevent"
    ln -s "../../${tty#/sys/}" "/sys/class/tty/$1"
    node "$1" 4 64
}
usb_port 3 a1b2c3 03 ttyUSB3
usb_port 3 a1b2c3 02 ttyUSB2
usb_port 4 b7c8d9 01 ttyUSB5
usb_port 4 b7c8d9 04 ttyUSB6
usb_port 5 - 00 ttyUSB9
platform_port ttyS0
for tty in ttyUSB3 ttyUSB2 ttyUSB5 ttyUSB6 ttyUSB9 ttyS0; do
    SYSTEMD_LOG_LEVEL=debug SYSTEMD_DEVICE_VERIFY_SYSFS=0 \
        udevadm test --action=add "/sys/class/tty/$tty" > "$out/$tty.log" 2>&1 ||
        echo "udevadm test $tty: exit $?" >> "$out/$tty.log"
done
# What udev made of them all.
for link in /dev/kolvane/*; do
    [ -L "$link" ] && echo "${link#/dev/kolvane/} $(readlink "$link")"
done > "$out/links" 2> /dev/null || true
stat -c '%n %G %a' /dev/tty* > "$out/nodes"
INSIDE
mkdir -p "$scratch/out"
unshare -m sh "$scratch/inside.sh" "$rules" "$scratch/out" ||
    { fail "the namespace's steps failed"; finish; }

# A problem udevadm has with a line of the rule is told as it reads the rules,
# with the file's name and no device: it would have ignored that line.
problems=$(grep "^/run/udev/rules.d/$rule:" "$scratch/out/ttyUSB2.log" || true)
[ -z "$problems" ] || fail "udevadm on $rule: $problems"
for log in "$scratch"/out/*.log; do
    if grep -q "^udevadm test .*: exit" "$log"; then fail "$(tail -5 "$log")"; fi
done

# LINK TARGET: each port by serial and interface, and each phone's bare serial
# on its lowest interface, whichever was added first; no link for a port
# whose phone has no serial, nor for a port not on USB.
cat > "$scratch/expected" << 'LINKS'
a1b2c3 ../ttyUSB2
a1b2c3-if02 ../ttyUSB2
a1b2c3-if03 ../ttyUSB3
b7c8d9 ../ttyUSB5
b7c8d9-if01 ../ttyUSB5
b7c8d9-if04 ../ttyUSB6
LINKS
sort "$scratch/out/links" > "$scratch/links"
diff -u "$scratch/expected" "$scratch/links" > "$scratch/diff" ||
    fail "/dev/kolvane (- expected, + made):
$(sed -n '3,$p' "$scratch/diff")"

# TTY GROUP MODE: what the rule sets on every USB port, with or without a
# serial (dialout by its id, as udev logs it), and on nothing else.
dialout=$(getent group dialout | cut -d: -f3)
for tty in ttyUSB2 ttyUSB3 ttyUSB5 ttyUSB6 ttyUSB9; do
    grep -q "^$tty: /run/udev/rules.d/$rule:[0-9]* GROUP $dialout\$" "$scratch/out/$tty.log" ||
        fail "$tty: the rule gives no GROUP dialout ($dialout)"
    grep -q "^$tty: /run/udev/rules.d/$rule:[0-9]* MODE 0660\$" "$scratch/out/$tty.log" ||
        fail "$tty: the rule gives no MODE 0660"
done
for tty in ttyUSB2 ttyUSB3 ttyUSB5 ttyUSB6 ttyUSB9; do
    grep -qx "/dev/$tty dialout 660" "$scratch/out/nodes" ||
        fail "/dev/$tty is not dialout 0660: $(grep "/dev/$tty " "$scratch/out/nodes")"
done
if grep -q "^ttyS0: /run/udev/rules.d/$rule:" "$scratch/out/ttyS0.log"; then
    fail "the rule acts on a port not on USB: $(grep "^ttyS0: .*$rule" "$scratch/out/ttyS0.log")"
fi

finish
