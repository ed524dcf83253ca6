#!/bin/sh
# check_isa_objects.sh fails on an object that breaks its rules and names each offending symbol.
set -eu
check=$1
object=$2
if output=$(sh "$check" "$object"); then
    echo "the check passed an object with a weak and a stray global symbol:"
    echo "$output"
    exit 1
fi
for expected in "weak: llm::shuffledSum(float const\*)" "global: llm::sharedHelper(float const\*)"; do
    echo "$output" | grep -q "$expected" || { echo "not reported: $expected"; echo "$output"; exit 1; }
done
if echo "$output" | grep -q "avx2Fixture"; then
    echo "the entry point was reported"; echo "$output"; exit 1
fi
echo ok
