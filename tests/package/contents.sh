#!/bin/sh
# Each package holds exactly its files, with their modes, owned by root; its
# Depends are the computed ones plus what no link shows; its version is the
# project's and the changelog's; nothing in it names the build machine.
#   contents.sh DEBS SOURCE_DIR BUILD_DIR PROJECT_VERSION
set -eu
DEBS=$1
source_dir=$2
build_dir=$3
version=$4
. "$(dirname "$0")/lib.sh"

# PACKAGE MODE PATH: every file a package must hold, and no other.
{
    cat <<'EOF'
kolvane-station -rwxr-xr-x ./usr/bin/kolvane-station
kolvane-station -rw-r--r-- ./etc/kolvane/station.conf
kolvane-station -rw-r--r-- ./lib/systemd/system/kolvane-station.service
kolvane-station -rw-r--r-- ./lib/udev/rules.d/61-kolvane-serial.rules
kolvane-station -rw-r--r-- ./usr/share/bash-completion/completions/kolvane-station
kolvane-station -rw-r--r-- ./usr/share/man/man1/kolvane-station.1.gz
kolvane-station -rw-r--r-- ./usr/share/doc/kolvane-station/copyright
kolvane-station -rw-r--r-- ./usr/share/doc/kolvane-station/changelog.Debian.gz
kolvane-station -rw-r--r-- ./usr/share/doc/kolvane-station/examples/phones
kolvane-station -rw-r--r-- ./usr/share/doc/kolvane-station/examples/token.conf
kolvane-station -rw-r--r-- ./usr/share/kolvane/sequences/payload.bin
kolvane-phone-sim -rwxr-xr-x ./usr/bin/kolvane-phone
kolvane-phone-sim -rwxr-xr-x ./usr/bin/kolvane-coverage
kolvane-phone-sim -rw-r--r-- ./usr/share/man/man1/kolvane-coverage.1.gz
kolvane-phone-sim -rwxr-xr-x ./usr/bin/kolvane-fixture-sim
kolvane-phone-sim lrwxrwxrwx ./usr/share/kolvane/sequences/fixtures/supply
kolvane-phone-sim lrwxrwxrwx ./usr/share/kolvane/sequences/fixtures/rf
kolvane-phone-sim -rw-r--r-- ./usr/share/kolvane-phone-sim/kolvane-java.jar
kolvane-phone-sim -rw-r--r-- ./usr/share/man/man1/kolvane-phone.1.gz
kolvane-phone-sim -rw-r--r-- ./usr/share/doc/kolvane-phone-sim/copyright
kolvane-phone-sim -rw-r--r-- ./usr/share/doc/kolvane-phone-sim/changelog.Debian.gz
EOF
    # Every sequence file of the source tree, and the phone's libraries.
    for f in "$source_dir"/station/sequences/*; do
        case $f in */payload.bin | */payload.bin.tmp-*) continue ;; esac  # the build's, listed above
        echo "kolvane-station -rw-r--r-- ./usr/share/kolvane/sequences/$(basename "$f")"
    done
    for lib in libkolvane libkolvane_phone_native libdiag libhardware libqvrpc libkolvane_devices; do
        echo "kolvane-phone-sim -rw-r--r-- ./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kolvane-phone-sim/$lib.so"
    done
} | sort > "$scratch/expected"

: > "$scratch/listed"
for p in kolvane-station kolvane-phone-sim; do
    dpkg-deb -c "$(deb $p)" > "$scratch/$p.list"
    awk -v p=$p '$1 !~ /^d/ { print p, $1, $6 }' "$scratch/$p.list" >> "$scratch/listed"
    owners=$(awk '$2 != "root/root" { print $2 " " $6 }' "$scratch/$p.list")
    [ -z "$owners" ] || fail "$p: not owned by root: $owners"
done
sort "$scratch/listed" > "$scratch/actual"
if ! diff -u "$scratch/expected" "$scratch/actual" > "$scratch/diff"; then
    fail "the packages' files differ from the expected list (- expected, + packaged):"
    sed -n '3,$p' "$scratch/diff" | grep '^[-+]' >&2
fi

# PACKAGE FIELD RULE VALUE: has (a Depends alternative given), lacks (a
# package named nowhere in the field), is (the whole field).
while read -r p field rule value; do
    got=$(dpkg-deb -f "$(deb $p)" "$field")
    case "$rule" in
        has) printf '%s\n' "$got" | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$value" ||
                 fail "$p $field lacks '$value': $got" ;;
        lacks) printf '%s\n' "$got" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qx "$value" &&
                 fail "$p $field has $value: $got" ;;
        is) [ "$got" = "$value" ] || fail "$p $field is '$got', not '$value'" ;;
    esac
done <<EOF
kolvane-station Depends has adduser
kolvane-station Depends lacks kolvane-phone-sim
kolvane-station Depends lacks android-liblog
kolvane-station Depends lacks systemd
kolvane-phone-sim Depends has default-jre-headless (>= 2:1.17) | java17-runtime-headless
kolvane-phone-sim Depends lacks adduser
kolvane-station Architecture is $(dpkg --print-architecture)
kolvane-phone-sim Architecture is $(dpkg --print-architecture)
kolvane-station Source is kolvane
kolvane-phone-sim Source is kolvane
EOF

# Depends that only dpkg-shlibdeps can have written: each library the
# binaries link, as the package that holds it (a typed list would drift).
while read -r p binary; do
    got=$(dpkg-deb -f "$(deb $p)" Depends)
    dpkg-deb -x "$(deb $p)" "$scratch/x-$p"
    for needed in $(readelf -d "$scratch/x-$p/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # Its own libraries, found beside it, are in the package.
        [ -e "$(dirname "$scratch/x-$p/$binary")/$needed" ] && continue
        path=$(ldconfig -p | awk -v n="$needed" '$1 == n { print $NF; exit }')
        [ -n "$path" ] || path=$(find /usr/lib /lib -name "$needed" 2> /dev/null | head -1)
        owner=$(dpkg -S "$(readlink -f "$path")" 2> /dev/null | sed 's/:.*//' | head -1)
        [ -n "$owner" ] || owner=$(dpkg -S "$path" 2> /dev/null | sed 's/:.*//' | head -1)
        if [ -z "$owner" ]; then
            fail "$p: $binary needs $needed, which no installed package holds"
            continue
        fi
        owner=${owner%%:*}
        printf '%s\n' "$got" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner" ||
            fail "$p: $binary needs $needed ($owner), not in Depends: $got"
    done
done <<EOF
kolvane-station usr/bin/kolvane-station
kolvane-phone-sim usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kolvane-phone-sim/libkolvane.so
kolvane-phone-sim usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kolvane-phone-sim/libkolvane_phone_native.so
kolvane-phone-sim usr/bin/kolvane-coverage
EOF

# The station's config is a conffile, kept by dpkg through upgrades; the
# maintainer scripts are there and executable.
dpkg-deb --ctrl-tarfile "$(deb kolvane-station)" | tar -tvf - > "$scratch/control.list"
[ "$(dpkg-deb -I "$(deb kolvane-station)" conffiles)" = /etc/kolvane/station.conf ] ||
    fail "kolvane-station conffiles: $(dpkg-deb -I "$(deb kolvane-station)" conffiles)"
for script in postinst prerm postrm; do
    grep -q -- "-rwxr-xr-x .* \./$script\$" "$scratch/control.list" ||
        fail "kolvane-station has no executable $script"
done

# The version: the project's, with the revision of the changelog's top entry
# (an entry for another version would ship the wrong history).
top=$(zcat "$scratch/x-kolvane-station/usr/share/doc/kolvane-station/changelog.Debian.gz" | head -1)
revision=$(printf '%s\n' "$top" | sed -n "s/^kolvane ($version-\([^)]*\)) .*/\1/p")
[ -n "$revision" ] || fail "changelog's top entry is not for $version: $top"
for p in kolvane-station kolvane-phone-sim; do
    got=$(dpkg-deb -f "$(deb $p)" Version)
    [ "$got" = "$version-$revision" ] || fail "$p Version $got, not $version-$revision"
done

# Nothing that works only on the build machine: no RUNPATH but the
# library's own folder, no path of the build or source tree in any file.
for p in kolvane-station kolvane-phone-sim; do
    for f in $(find "$scratch/x-$p" -type f \( -name '*.so' -o -path '*/bin/*' \)); do
        runpath=$(readelf -d "$f" 2> /dev/null | sed -n 's/.*R[UN]*PATH.*\[\(.*\)\]/\1/p')
        case "$runpath" in
            '' | '$ORIGIN') ;;
            *) fail "$p: ${f#"$scratch/x-$p"} has RUNPATH $runpath" ;;
        esac
    done
    for tree in "$build_dir" "$source_dir"; do
        found=$(grep -rlF "$tree" "$scratch/x-$p" || true)
        [ -z "$found" ] || fail "$p: files name $tree: $found"
    done
done

finish
