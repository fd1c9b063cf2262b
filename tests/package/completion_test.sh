#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE: drives the bash completion as bash would, with
# `vornaflash` on PATH and the emulated module's two modules listed (the test's
# environment), and checks what each line is offered.
set -u
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch a.bin b.BIT c.mcs d.hex notes.txt
mkdir folder

failures=0
# expect "WANTED" LINE WORD...: the words are COMP_WORDS as bash splits LINE (an
# option's '=' a word of its own), the cursor at the end of the last one.
expect() {
    local wanted=$1 line=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _vornaflash vornaflash "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$wanted" ]]; then
        echo "'$line': offered '$got', not '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "info job list program protect quad-enable read station unprotect verify" "vornaflash " vornaflash ""
expect "program protect" "vornaflash pro" vornaflash pro
expect "info job list program protect quad-enable read station unprotect verify" "vornaflash --module 1 " vornaflash --module 1 ""
expect "--fast --force --force-part= --format=" "vornaflash program --f" vornaflash program --f
expect "a.bin b.BIT c.mcs d.hex folder" "vornaflash program " vornaflash program ""
expect "a.bin b.BIT c.mcs d.hex folder" "vornaflash verify --offset 0x10000 " vornaflash verify --offset 0x10000 ""
expect "a.bin b.BIT c.mcs d.hex folder notes.txt" "vornaflash read " vornaflash read ""
expect "bit mcs raw" "vornaflash program a.bin --format " vornaflash program a.bin --format ""
expect "W25Q128JV W25Q128JV-M W25Q256JV" "vornaflash program a.bin --force-part W25" vornaflash program a.bin --force-part W25
expect "VK000001A VK000002A" "vornaflash program a.bin --serial " vornaflash program a.bin --serial ""
expect "VK000001A VK000002A" "vornaflash program a.bin --serial=VK" vornaflash program a.bin --serial = VK
expect "" "vornaflash program a.bin --length " vornaflash program a.bin --length ""
expect "create" "vornaflash job " vornaflash job ""
expect "a.bin b.BIT c.mcs d.hex folder" "vornaflash job create j.json --image " vornaflash job create j.json --image ""

if ((failures > 0)); then
    echo "completion_test: $failures line(s) offered the wrong words"
    exit 1
fi
echo "completion_test: every line offered what it should"
