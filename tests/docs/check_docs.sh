#!/bin/sh
# Every option a binary's --help shows is in the docs (the README or docs/),
# and every key the station's config takes for the sections it runs with (the
# global ones, [run], [serve]) is in the example config, set or commented.
# A key the file must not set as shown (token: never in a file others read;
# yes: not beside answers) is named in a comment instead, "# KEY: why".
# A catalogued command's arguments are the protocol table's, shown by
# `kolvane-station COMMAND --help`, and are left out.
#   check_docs.sh STATION PHONE COVERAGE ROOT CONFIG
# ROOT holds README.md and docs/; CONFIG is the example config.
set -eu
station=$(readlink -f "$1") phone=$2 coverage=$3 root=$4 config=$5
docs=$(mktemp)
trap 'rm -f "$docs"' EXIT
cat "$root/README.md" "$root"/docs/*.md > "$docs"
missing=""

# The long options of one --help, one a line (help and version are everyone's).
options() {
    "$@" --help | sed -n '/^Options:/,/^[A-Z][a-z]*:/p' |
        grep -oE '^ +(-[a-z],)?--[a-z][a-z0-9-]*' | sed -E 's/^ +(-[a-z],)?//' |
        grep -vxE -e '--help' | sort -u
}

check_documented() {
    what=$1
    shift
    for opt in $(options "$@"); do
        # As written in the docs: a word of its own, not a longer option's start.
        grep -qE -- "(^|[^a-z-])$opt([^a-z0-9-]|$)" "$docs" ||
            missing="$missing
$what $opt is in no document"
    done
}

subcommands=$("$station" --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z]*\) .*/\1/p')
[ -n "$subcommands" ] || { echo "no subcommands in $station --help" >&2; exit 1; }
check_documented kolvane-station "$station"
for sub in $subcommands; do
    check_documented "kolvane-station $sub" "$station" "$sub"
done
check_documented kolvane-phone "$phone"
check_documented kolvane-coverage "$coverage"

# A key is an option's long name without its dashes.
for section in "" run serve; do
    for opt in $(options "$station" $section); do
        key=${opt#--}
        case $key in version | config) continue ;; esac
        grep -qE "^(# )?$key = |^# $key: " "$config" ||
            missing="$missing
the config key $key${section:+ ([$section])} is not in $config"
    done
done

# The examples of the sequence language's table read as one sequence: run on
# a phone that is not there, a sequence that reads gets as far as the link
# (exit 3); one that does not is a usage error (exit 2) naming its line.
table=$root/docs/sequences.md
if [ -f "$table" ]; then
    work=$(mktemp -d)
    trap 'rm -f "$docs"; rm -rf "$work"' EXIT
    sed -n '/^## The sequence language/,/^## [^T]/p' "$table" | grep '^| `' |
        awk -F' [|] ' '{ print $NF }' | sed 's/ *|$//' |
        grep -o '`[^`]*`' | tr -d '`' > "$work/examples.seq"
    echo "GetMaxVolume" > "$work/radios.seq"
    : > "$work/payload.bin"
    # The exec examples' programs, in a fixtures folder only its owner writes.
    mkdir -m 755 "$work/fixtures"
    for program in supply rf; do
        printf '#!/bin/sh\necho {}\n' > "$work/fixtures/$program"
        chmod 755 "$work/fixtures/$program"
    done
    status=0
    said=$(cd "$work" && KOLVANE_STATION_CONFIG= KOLVANE_STATION_SPOOL=$work/spool \
        "$station" --addr 127.0.0.1:1 --timeout 200 --db "$work/r.db" --out "$work/runs" \
        run --yes examples.seq 2>&1) || status=$?
    [ -s "$work/examples.seq" ] && [ "$status" -eq 3 ] || missing="$missing
the examples of $table do not read as a sequence (exit $status): $said"
fi

if [ -n "$missing" ]; then
    echo "$missing" | sed '/^$/d' >&2
    exit 1
fi
echo "every option documented, every key in the example config"
