#!/bin/sh
# The runtime's folders are layers, each including only from those below it:
#   llm/*.h (errors, model files, UTF-8, memory mappings, tokenizer_config.json's names)
#   kernels        products, attention, dispatch, threads
#   model          safetensors, configuration, forward pass, cache      -> kernels
#   tokenizer      byte-level BPE and WordPiece
#   chat           chat templates
#   convert        4-bit copies                                         -> model, kernels
#   encoder        sentence encoders                                    -> model, kernels, tokenizer
#   generation     generation loop, loaded models                       -> model, kernels, tokenizer, chat
# Nothing in the runtime includes the layers above it (hub, store, documents, session, server,
# app, cli). Prints each include that reaches sideways or up and fails when there is one.
#   check_layers.sh SRC_LLM_DIR
set -eu
root=$1
allowed() {
    case "$1" in
    kernels) echo "" ;;
    model) echo "kernels" ;;
    tokenizer) echo "" ;;
    chat) echo "" ;;
    convert) echo "model kernels" ;;
    encoder) echo "model kernels tokenizer" ;;
    generation) echo "model kernels tokenizer chat" ;;
    *) echo "?" ;;
    esac
}
status=0
for dir in "$root"/*/; do
    layer=$(basename "$dir")
    below=$(allowed "$layer")
    if [ "$below" = "?" ]; then
        echo "$layer: a folder the layer check does not know; give it its place in check_layers.sh"
        status=1
        continue
    fi
    # every "llm/<folder>/..." include of the folder's files
    for include in $(grep -rhoE '#include "llm/[a-z]+/' "$dir" | sed 's|#include "llm/||; s|/$||' | sort -u); do
        [ "$include" = "$layer" ] && continue
        case " $below " in
        *" $include "*) ;;
        *)
            grep -rlE "#include \"llm/$include/" "$dir" | sed "s|^|$layer includes $include: |"
            status=1
            ;;
        esac
    done
done
if grep -rlE '#include "(hub|store|documents|session|server|app|cli)/' "$root" >"${TMPDIR:-/tmp}/layers.$$"; then
    sed 's|^|the runtime includes a layer above it: |' "${TMPDIR:-/tmp}/layers.$$"
    status=1
fi
rm -f "${TMPDIR:-/tmp}/layers.$$"
exit $status
