#!/bin/sh
# help-to-man.sh PROGRAM VERSION OUTPUT.gz [EXTRA.roff]
# Writes PROGRAM's manual page from its own --help and, for each name under
# its Commands: and Subcommands:, that one's --help: the page is made at build
# time from the program it describes, so the two never differ. EXTRA is roff
# added at the end (FILES, SEE ALSO: what no --help says).
set -eu
program=$1
version=$2
output=$3
extra=${4:-}
name=$(basename "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" --help > "$work/top"

# The help as roff: MODE top gives NAME, SYNOPSIS, DESCRIPTION and a section per
# list; MODE sub gives one subsection for the subcommand SUB.
format() {
    awk -v mode="$1" -v sub_name="${2:-}" -v program="$name" '
    function esc(s) {
        gsub(/\\/, "\\e", s)
        gsub(/-/, "\\-", s)
        return s
    }
    function line(s) {
        if (s ~ /^[.'\'']/) s = "\\&" s
        print s
    }
    # "  --addr HOST:PORT      text": the name and its value in bold and italics.
    function item(label, text,    n, w, i, tag) {
        if (mode == "sub" && label ~ /^-h,--help/) return
        n = split(label, w, " ")
        tag = "\\fB" esc(w[1]) "\\fR"
        if (n >= 2) tag = tag " \\fI" esc(w[2]) "\\fR"
        for (i = 3; i <= n; i++) tag = tag " " esc(w[i])
        print ".TP"
        line(tag)
        if (text != "") line(esc(text))
    }
    function flush() {
        if (pending != "") item(pending, "")
        pending = ""
    }
    BEGIN { state = "head"; pending = ""; described = 0 }
    state == "head" && /^Usage: / {
        usage = substr($0, 8)
        sub("^[^ ]+ ", "", usage)
        if (mode == "top") {
            print ".SH SYNOPSIS"
        } else {
            printf ".SS \"%s\"\n", esc(sub_name)
            for (i = 1; i <= nhead; i++) line(esc(head[i]))
            print ".PP"
        }
        line("\\fB" esc(program) "\\fR " esc(usage))
        state = "usage"
        next
    }
    # A second usage line.
    state == "usage" && /^       [^ ]/ {
        text = $0
        sub(/^ +/, "", text)
        print ".br"
        line("\\fB" esc(program) "\\fR " esc(substr(text, length(program) + 2)))
        next
    }
    state == "usage" {
        if (mode == "top" && nhead > 0) {
            print ".SH DESCRIPTION"
            for (i = 1; i <= nhead; i++) line(esc(head[i]))
        }
        state = "body"
    }
    state == "head" {
        if ($0 == "") next
        if (mode == "top" && !described) {
            described = 1
            # "name: what it is. More." gives NAME its short form.
            text = $0
            sub("^" program ": ", "", text)
            what = text
            if (match(what, /\. /)) {
                rest = substr(what, RSTART + 2)
                what = substr(what, 1, RSTART - 1)
                head[++nhead] = rest
            }
            print ".SH NAME"
            line(esc(program) " \\- " esc(what))
            next
        }
        head[++nhead] = $0
        next
    }
    /^[A-Z][A-Za-z ]*:$/ {
        flush()
        title = substr($0, 1, length($0) - 1)
        # The lists of commands are told one by one after the options.
        skipping = mode == "top" && (title == "Commands" || title == "Subcommands")
        if (mode == "top" && !skipping) printf ".SH %s\n", toupper(title)
        next
    }
    skipping { next }
    /^                    +[^ ]/ {
        text = $0
        sub(/^ +/, "", text)
        if (pending != "") { item(pending, text); pending = "" }
        else line(esc(text))
        next
    }
    /^  [^ ]/ {
        flush()
        entry = substr($0, 3)
        if (match(entry, /  +/)) {
            label = substr(entry, 1, RSTART - 1)
            text = substr(entry, RSTART + RLENGTH)
            item(label, text)
        } else {
            pending = entry
        }
        next
    }
    /^$/ { flush(); next }
    { flush(); line(esc($0)) }
    END { flush() }
    '
}

{
    printf '.TH %s 1 "" "kolvane %s" "User Commands"\n' \
        "$(printf %s "$name" | tr '[:lower:]' '[:upper:]' | sed 's/-/\\-/g')" "$version"
    format top < "$work/top"
    for list in Commands Subcommands; do
        names=$(awk -v list="$list:" '$0 == list { on = 1; next } /^[^ ]/ { on = 0 }
            on && /^  [^ ]/ { print $1 }' "$work/top")
        [ -n "$names" ] || continue
        printf '.SH %s\n' "$(printf %s "$list" | tr '[:lower:]' '[:upper:]')"
        for sub in $names; do
            "$program" "$sub" --help > "$work/sub"
            format sub "$sub" < "$work/sub"
        done
    done
    [ -z "$extra" ] || cat "$extra"
} > "$work/page"
gzip -9n < "$work/page" > "$output"
