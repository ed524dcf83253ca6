#!/bin/sh
# Runs a real-model check, a Python script, with the reference python on a real model folder:
#   with_reference.sh [--model-variable NAME] SCRIPT ARGS...
# runs  $ONDREL_REFERENCE_PYTHON SCRIPT --model $NAME ARGS...  where NAME is by default
# ONDREL_REAL_MODEL_DIR. scripts/real-models prepares both (it says where they are):
# ONDREL_REAL_MODEL_DIR       HuggingFaceTB/SmolLM2-135M-Instruct in 4 bits (tokenizer and template
#                             checks, greedy tokens against the reference, the conversion)
# ONDREL_REAL_CHAT_MODEL_DIR  HuggingFaceTB/SmolLM2-1.7B-Instruct in 4 bits (answers to questions)
# ONDREL_REAL_ENCODER_DIR     sentence-transformers/all-MiniLM-L6-v2 as the app downloads it (read by
#                             encoder_golden_test, which needs no reference python, and by the answers)
# ONDREL_REFERENCE_PYTHON     a python with the reference packages (tokenizers, jinja2, torch,
#                             transformers, mlx) and the openai client
# Without a variable the check is skipped (status 77) with one line saying why, except under
# CI=true, where it fails: a real-model check that skips by itself checks nothing. A variable that
# is set but names no usable folder or python always fails.
set -eu
variable=ONDREL_REAL_MODEL_DIR
if [ "$1" = --model-variable ]; then
    variable=$2
    shift 2
fi
script=$1
shift

missing() {
    case "$(printf '%s' "${CI:-}" | tr '[:upper:]' '[:lower:]')" in
    true | 1)
        echo "FAILED: $1, and CI=true: the real-model checks must run in CI"
        exit 1
        ;;
    esac
    echo "SKIPPED: $1, so the real-model check $(basename "$script") does not run (scripts/real-models prepares it)"
    exit 77
}
broken() {
    echo "FAILED: $1"
    exit 1
}

model=$(eval "printf '%s' \"\${$variable:-}\"")
[ -n "$model" ] || missing "$variable (a real model folder) is not set"
[ -n "${ONDREL_REFERENCE_PYTHON:-}" ] || missing "ONDREL_REFERENCE_PYTHON (a python with the reference packages) is not set"
for file in config.json tokenizer.json tokenizer_config.json; do
    [ -f "$model/$file" ] || broken "$variable=$model has no $file"
done
if ! problem=$("$ONDREL_REFERENCE_PYTHON" -c 'import tokenizers, jinja2' 2>&1); then
    broken "ONDREL_REFERENCE_PYTHON=$ONDREL_REFERENCE_PYTHON cannot import tokenizers and jinja2: $(printf '%s' "$problem" | tail -n 1)"
fi
exec "$ONDREL_REFERENCE_PYTHON" "$script" --model "$model" "$@"
