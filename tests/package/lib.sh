# What the package tests share: where the fixture left the packages, a scratch
# root they are unpacked into, and a failure that names its check.
#   DEBS     the folder package_build made (kolvane-station_*.deb, kolvane-phone-sim_*.deb)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Ends the test: 0 when nothing failed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    exit 0
}

# The .deb of package NAME.
deb() {
    set -- "$DEBS/$1"_*.deb
    [ -f "$1" ] || { echo "no package $1 (did package_build run?)" >&2; exit 1; }
    echo "$1"
}

# A scratch folder removed when the test ends; scratch_root unpacks both
# packages into it as a line PC's / would hold them.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kolvane-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
scratch_root() {
    mkdir -p "$scratch/root"
    for p in kolvane-station kolvane-phone-sim; do
        dpkg-deb -x "$(deb $p)" "$scratch/root"
    done
    echo "$scratch/root"
}

# Fails the test at once (exit 1) when a tool it needs is missing.
need() {
    for tool in "$@"; do
        command -v "$tool" > /dev/null ||
            { echo "$tool is missing: run scripts/setup.sh as root" >&2; exit 1; }
    done
}
