#!/bin/sh
# The packaged bash completion against the packaged station: what a TAB
# offers after each line, in a folder holding a sequence and a runs folder.
#   completion.sh DEBS
set -eu
DEBS=$1
. "$(dirname "$0")/lib.sh"
need bash
root=$(scratch_root)
completion=$root/usr/share/bash-completion/completions/kolvane-station
mkdir -p "$scratch/here/runs"
: > "$scratch/here/factory.seq"

# LINE (the cursor at its end)|OFFERED (each of these; - for nothing at all)|NOT OFFERED
while IFS='|' read -r line offered absent; do
    got=$(cd "$scratch/here" && bash -c '
        . "$1"
        read -ra words <<< "$2"
        COMP_WORDS=("$3" "${words[@]}")
        case "$2" in *" " | "") COMP_WORDS+=("") ;; esac
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _kolvane_station
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$line" "$root/usr/bin/kolvane-station")
    if [ "$offered" = - ]; then
        [ -z "$got" ] || fail "'$line' offers $(echo $got), expected nothing"
        continue
    fi
    for word in $offered; do
        printf '%s\n' "$got" | grep -qx -- "$word" || fail "'$line' does not offer $word: $(echo $got)"
    done
    for word in $absent; do
        if printf '%s\n' "$got" | grep -qx -- "$word"; then
            fail "'$line' offers $word: $(echo $got)"
        fi
    done
done <<'CASES'
|run serve ports history SetVolume|--addr
ser|serve|run
SetVo|SetVolume|SetWifiStatus GetMaxVolume
--addr-f|--addr-file|--addr
serve --li|--listen|--answers
run --ye|--yes|--listen
SetVolume --vo|--volume|
--json hist|history|
--timeout 3000 ru|run|
--timeout |-|
--out |runs|factory.seq
serve --sequence fac|factory.seq|
run |factory.seq runs|
CASES

finish
