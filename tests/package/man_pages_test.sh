#!/bin/sh
# The man pages are complete: ondrel-cli's lists every subcommand that --help lists, each with every
# option and positional its own --help lists; both list every environment variable the sources
# read; ondrel's lists every key the window's QML handles.
# Usage: man_pages_test.sh BUILD_DIR SOURCE_DIR ONDREL_CLI
# Exits 77 (skipped) when the build made no man pages (help2man missing).
set -eu
build=$1
source=$2
cli=$3

app_page=$build/packaging/ondrel.1.gz
cli_page=$build/packaging/ondrel-cli.1.gz
if [ ! -f "$app_page" ] || [ ! -f "$cli_page" ]; then
    echo "SKIP: no man pages in $build/packaging (help2man is not installed)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
missing() {
    echo "MISSING: $*"
    failures=$((failures + 1))
}

# A man page's source with roff's escapes and fonts taken out, one line each as written.
plain() {
    gzip -dc "$1" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' -e 's/\\&//g'
}
plain "$app_page" >"$work/ondrel"
plain "$cli_page" >"$work/ondrel-cli"

# The lines of section $2 (.SH heading) of the page in $1.
section() {
    awk -v name="$2" '/^\.SH / { inside = ($0 == ".SH \"" name "\"" || $0 == ".SH " name); next } inside' "$1"
}

echo "--- ondrel-cli: every subcommand with its options"
"$cli" --help | awk '/^Subcommands:/ { inside = 1; next } inside && /^  [a-z]/ { print $1 }' >"$work/subcommands"
[ -s "$work/subcommands" ] || { echo "FAIL: ondrel-cli --help lists no subcommands"; exit 1; }
section "$work/ondrel-cli" SUBCOMMANDS >"$work/cli-subcommands"
while read -r command; do
    # The subcommand's own part of the page: from its heading to the next.
    awk -v heading=".SS \"$command\"" '/^\.SS / { inside = ($0 == heading); next } inside' \
        "$work/cli-subcommands" >"$work/part"
    if [ ! -s "$work/part" ]; then
        missing "ondrel-cli $command (no part of its own in the man page)"
        continue
    fi
    # Each name of each option (-t,--threads gives -t and --threads) and each positional.
    "$cli" "$command" --help | awk '
        /^(Options|Positionals):/ { inside = 1; next }
        /^[^ ]/ { inside = 0 }
        inside && /^  [^ ]/ { print $1 }' | tr ',' '\n' | grep -v -e '^-h$' -e '^--help$' -e '^--help-all$' >"$work/options" || true
    while read -r option; do
        grep -q -- "$option" "$work/part" || missing "ondrel-cli $command $option"
    done <"$work/options"
done <"$work/subcommands"

echo "--- both pages: every environment variable the sources read"
grep -rhoE '(getenv|qgetenv|qEnvironmentVariable[A-Za-z]*)\("[A-Z][A-Z0-9_]*"' "$source/src" |
    sed -E 's/.*\("([A-Z0-9_]+)"/\1/' | sort -u >"$work/variables"
[ -s "$work/variables" ] || { echo "FAIL: found no environment variables in $source/src"; exit 1; }
for page in ondrel ondrel-cli; do
    section "$work/$page" ENVIRONMENT >"$work/environment"
    while read -r variable; do
        grep -qw -- "$variable" "$work/environment" || missing "$variable in the ENVIRONMENT of $page(1)"
    done <"$work/variables"
done

echo "--- ondrel: every key the window handles"
section "$work/ondrel" "KEYBOARD SHORTCUTS" >"$work/keys"
qml=$source/src/app/qml
{
    grep -rhoE 'sequence: *"[^"]+"' "$qml" | sed -E 's/sequence: *"([^"]+)"/\1/'
    grep -rhoE 'StandardKey\.[A-Za-z]+' "$qml" | sed 's/StandardKey\.//' | while read -r key; do
        case $key in
            New) echo Ctrl+N ;;
            Find) echo Ctrl+F ;;
            *) echo "StandardKey.$key (add its keys to this test)" ;;
        esac
    done
    grep -rhoE 'Qt\.Key_[A-Za-z0-9]+|Keys\.on[A-Za-z]+Pressed' "$qml" |
        sed -E -e 's/Qt\.Key_//' -e 's/Keys\.on([A-Za-z]+)Pressed/\1/' |
        sed -e 's/^Backtab$/Shift+Tab/' -e 's/^Enter$/Return/'
} | sort -u >"$work/handled"
while read -r key; do
    grep -qF -- "$key" "$work/keys" || missing "the key $key in the KEYBOARD SHORTCUTS of ondrel(1)"
done <"$work/handled"

if [ "$failures" -gt 0 ]; then
    echo "FAIL: $failures missing from the man pages"
    exit 1
fi
echo "The man pages list every subcommand, option, environment variable and key."
