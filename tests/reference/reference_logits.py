#!/usr/bin/env python3
"""Reference logits of a 4-bit MLX-format model, computed by mlx-lm on the CPU in float32.

The independent judge of the runtime's accuracy: it reads the same weights (packed values,
scales and biases as stored) and evaluates the model in float32 throughout, never bfloat16.

    reference_logits.py --model DIR (--text FILE [--bos] | --tokens IDS) --out LOGITS
        [--tokens-out FILE] [--greedy N --prompt-tokens IDS]

--out gets little-endian float32 [tokens x vocab], the logits of every position of one
causal pass (the layout `ondrel-cli logits` writes); --tokens-out the ids, comma-separated.
--greedy N instead continues the prompt N tokens greedily and prints one JSON object per
generated token: its id and the gap between the two largest logits.
"""
import argparse
import json
import sys

import mlx.core as mx
import mlx.nn as nn
import numpy as np
from mlx_lm import load


def dense(module):
    """A float32 layer holding the exact dequantised weights of a quantised one."""
    w = mx.dequantize(module.weight, module.scales, module.biases, module.group_size, module.bits)
    w = w.astype(mx.float32)
    if isinstance(module, nn.QuantizedEmbedding):
        layer = nn.Embedding(w.shape[0], w.shape[1])
    else:
        layer = nn.Linear(w.shape[1], w.shape[0], bias="bias" in module)
        if "bias" in module:
            layer.bias = module.bias.astype(mx.float32)
    layer.weight = w
    return layer


def float32_model(path):
    # The CPU's quantised products are slow in float32; dense products over the same
    # dequantised values compute the same function.
    mx.set_default_device(mx.cpu)
    model, tokenizer = load(path)
    quantised = [(name, m) for name, m in model.named_modules()
                 if isinstance(m, (nn.QuantizedLinear, nn.QuantizedEmbedding))]
    model.update_modules(nn.utils.tree_unflatten([(name, dense(m)) for name, m in quantised]))
    model.set_dtype(mx.float32)
    mx.eval(model.parameters())
    return model, tokenizer


def parse_ids(text):
    return [int(t) for t in text.replace(",", " ").split()]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", required=True)
    p.add_argument("--text")
    p.add_argument("--bos", action="store_true", help="put the begin-of-text token first")
    p.add_argument("--tokens", help="comma-separated token ids instead of --text")
    p.add_argument("--out")
    p.add_argument("--tokens-out")
    p.add_argument("--greedy", type=int, default=0)
    args = p.parse_args()

    model, tokenizer = float32_model(args.model)
    if args.tokens is not None:
        ids = parse_ids(args.tokens)
    else:
        with open(args.text, encoding="utf-8") as f:
            text = f.read()
        ids = tokenizer._tokenizer(text, add_special_tokens=False)["input_ids"]
        if args.bos:
            ids = [tokenizer.bos_token_id] + ids
    if args.tokens_out:
        with open(args.tokens_out, "w") as f:
            f.write(",".join(str(i) for i in ids))

    if args.greedy:
        seq = list(ids)
        for _ in range(args.greedy):
            logits = np.array(model(mx.array(seq)[None])[0, -1].astype(mx.float32))
            top2 = np.sort(logits)[-2:]
            token = int(np.argmax(logits))
            print(json.dumps({"id": token, "gap": float(top2[1] - top2[0])}), flush=True)
            seq.append(token)
        return 0

    logits = model(mx.array(ids)[None])[0].astype(mx.float32)
    mx.eval(logits)
    np.asarray(logits, dtype="<f4").tofile(args.out)
    print(f"{len(ids)} tokens, vocabulary {logits.shape[-1]}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
