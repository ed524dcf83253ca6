#!/bin/sh
# Checks the objects of the sources compiled with instruction-set flags (AVX2, AVX-512): each
# may define only its own kernel entry points (global names under llm::avx2... / llm::avx512...)
# and symbols local to it. A weak or COMDAT symbol (an inline function or template emitted out
# of line) or any other global could be kept by the linker for callers in other files, which
# would then run instructions the CPU may lack.
# Usage: check_isa_objects.sh "obj1;obj2;..." (one argument, as CMake lists) or obj1 obj2 ...
set -eu
objects=$(printf '%s\n' "$@" | tr ';' '\n' | sed '/^$/d')
[ -n "$objects" ] || { echo "no objects to check"; exit 1; }
status=0
for object in $objects; do
    [ -f "$object" ] || { echo "$object: missing"; status=1; continue; }
    # nm -P: name, type, value, size. Lower case types are local, except the weak and
    # unique ones; upper case types are global.
    bad=$(nm -P --defined-only "$object" | awk '
        $2 ~ /^[WwVvuiI]$/ { print "weak: " $1; next }
        $2 ~ /^[A-Z]$/ { print "global: " $1 }' |
        while read -r kind name; do
            demangled=$(echo "$name" | c++filt)
            case "$demangled" in
                llm::avx2*|llm::avx512*) [ "$kind" = "global:" ] && continue ;;
            esac
            echo "  $kind $demangled"
        done)
    if [ -n "$bad" ]; then
        echo "$object defines symbols other files could bind to:"
        echo "$bad"
        status=1
    else
        echo "$object: only its entry points"
    fi
done
exit $status
