#!/bin/sh
# The manual pages the packages carry: man renders them without a warning,
# and kolvane-station(1) has a subsection for every command and subcommand
# its installed --help lists (the page is made from those helps).
#   man.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
need man
root=$(scratch_root)

for page in kolvane-station kolvane-phone kolvane-coverage; do
    file=$root/usr/share/man/man1/$page.1.gz
    [ -f "$file" ] || { fail "no $page(1)"; continue; }
    # Each installed path its FILES name (/usr/...) is in the packages.
    for path in $(zcat "$file" | sed -n 's/^\.I \(\/usr[^,]*\).*/\1/p' | sed 's/\\-/-/g'); do
        [ -e "$root$path" ] || fail "$page(1) names $path, which no package installs"
    done
    warned=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 > /dev/null) ||
        fail "$page(1) does not render"
    [ -z "$warned" ] || fail "$page(1) renders with warnings:
$warned"
done

station=$root/usr/bin/kolvane-station
page=$(zcat "$root/usr/share/man/man1/kolvane-station.1.gz")
names=$("$station" --help | awk '/^(Commands|Subcommands):$/ { on = 1; next } /^[^ ]/ { on = 0 }
    on && /^  [^ ]/ { print $1 }')
[ "$(printf '%s\n' "$names" | wc -l)" -gt 10 ] || fail "the station's --help lists no commands: $names"
for name in $names; do
    printf '%s\n' "$page" | grep -qxF ".SS \"$(printf %s "$name" | sed 's/-/\\-/g')\"" ||
        fail "kolvane-station(1) has no subsection for $name"
done
# Each option of the top help, and of serve's (the service's), is in the page.
for sub in "" serve; do
    # shellcheck disable=SC2086
    for option in $("$station" $sub --help | sed -n 's/^  \(-[^ ]*\).*/\1/p'); do
        printf '%s\n' "$page" | grep -qF "\\fB$(printf %s "$option" | sed 's/-/\\-/g')\\fR" ||
            fail "kolvane-station(1) lacks ${sub:+$sub }$option"
    done
done

finish
