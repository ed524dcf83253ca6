#!/bin/sh
# Runs a real-model check, a Python script, with the reference python on the real model folder:
#   with_reference.sh SCRIPT ARGS...  runs  $ONDREL_REFERENCE_PYTHON SCRIPT --model $ONDREL_REAL_MODEL_DIR ARGS...
# ONDREL_REAL_MODEL_DIR    the downloaded SmolLM2-135M-Instruct folder (tokenizer.json, tokenizer_config.json)
# ONDREL_REFERENCE_PYTHON  a python with the tokenizers and jinja2 packages
# Without either variable the check is skipped (status 77) with one line saying why, except under
# CI=true, where it fails: a real-model check that skips by itself checks nothing. A variable that
# is set but names no usable folder or python always fails.
set -eu
script=$1
shift

missing() {
    case "$(printf '%s' "${CI:-}" | tr '[:upper:]' '[:lower:]')" in
    true | 1)
        echo "FAILED: $1, and CI=true: the real-model checks must run in CI"
        exit 1
        ;;
    esac
    echo "SKIPPED: $1, so the real-model check $(basename "$script") does not run"
    exit 77
}
broken() {
    echo "FAILED: $1"
    exit 1
}

[ -n "${ONDREL_REAL_MODEL_DIR:-}" ] || missing "ONDREL_REAL_MODEL_DIR (the SmolLM2-135M-Instruct folder) is not set"
[ -n "${ONDREL_REFERENCE_PYTHON:-}" ] || missing "ONDREL_REFERENCE_PYTHON (a python with tokenizers and jinja2) is not set"
for file in tokenizer.json tokenizer_config.json; do
    [ -f "$ONDREL_REAL_MODEL_DIR/$file" ] || broken "ONDREL_REAL_MODEL_DIR=$ONDREL_REAL_MODEL_DIR has no $file"
done
if ! problem=$("$ONDREL_REFERENCE_PYTHON" -c 'import tokenizers, jinja2' 2>&1); then
    broken "ONDREL_REFERENCE_PYTHON=$ONDREL_REFERENCE_PYTHON cannot import tokenizers and jinja2: $(printf '%s' "$problem" | tail -n 1)"
fi
exec "$ONDREL_REFERENCE_PYTHON" "$script" --model "$ONDREL_REAL_MODEL_DIR" "$@"
