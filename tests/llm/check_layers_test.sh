#!/bin/sh
# The layer check itself: it passes a tree that keeps the order and names the file of one that
# does not (a kernel reaching up into the model).
set -eu
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/kernels" "$work/model"
printf '#include "llm/Error.h"\n' >"$work/kernels/Kernel.cpp"
printf '#include "llm/kernels/Kernel.h"\n' >"$work/model/Model.cpp"
sh "$check" "$work" >"$work/out" || { echo "a tree in order was refused:"; cat "$work/out"; exit 1; }
printf '#include "llm/model/Model.h"\n' >"$work/kernels/Upward.cpp"
if sh "$check" "$work" >"$work/out"; then
    echo "a kernel including the model was accepted"
    exit 1
fi
grep -q "kernels includes model: $work/kernels/Upward.cpp" "$work/out" || { echo "the finding does not name the file:"; cat "$work/out"; exit 1; }
