#!/usr/bin/env python3
"""Reference logits of a 4-bit MLX-format model: PyTorch and transformers' Llama in float32
(or float64) on the CPU, over the model's weights dequantised exactly as stored.

The independent judge of the runtime's accuracy: the same packed values, scales and biases,
evaluated by another implementation of the architecture, never in bfloat16.

    reference_logits.py --model DIR (--text FILE [--bos] | --tokens IDS) --out LOGITS
                        [--tokens-out FILE] [--dtype float32|float64]
    reference_logits.py --model DIR --tokens IDS --greedy N

--out gets little-endian float32 [tokens x vocab], the logits of every position of one causal
pass (the layout `ondrel-cli logits` writes); --tokens-out the ids, comma-separated.
--greedy N continues the tokens N steps with the most likely token and prints one JSON line
per step: the token's id and the gap between the two largest logits.
"""
import argparse
import glob
import json
import os
import sys

import numpy as np
import torch
from safetensors.torch import load_file
from tokenizers import Tokenizer
from transformers import LlamaConfig, LlamaForCausalLM

GROUP = 64


def dequantised(weight, scales, biases):
    words = weight.view(torch.int32).numpy().view(np.uint32)
    q = np.stack([(words >> (4 * k)) & 15 for k in range(8)], axis=-1).reshape(words.shape[0], -1)
    q = torch.from_numpy(q.astype(np.float32)).reshape(q.shape[0], -1, GROUP)
    w = scales.float()[..., None] * q + biases.float()[..., None]
    return w.reshape(w.shape[0], -1)


def load_model(path, dtype):
    with open(os.path.join(path, "config.json")) as f:
        config = json.load(f)
    for key in ("quantization", "quantization_config"):
        config.pop(key, None)
    tensors = {}
    for file in sorted(glob.glob(os.path.join(path, "*.safetensors"))):
        tensors.update(load_file(file))
    state = {}
    for name, t in tensors.items():
        if name.endswith(".scales") or name.endswith(".biases"):
            continue
        base = name[: -len(".weight")]
        if base + ".scales" in tensors:
            state[name] = dequantised(t, tensors[base + ".scales"], tensors[base + ".biases"])
        else:
            state[name] = t.float()
    cfg = LlamaConfig(**config)
    cfg._attn_implementation = "eager"
    model = LlamaForCausalLM(cfg)
    if cfg.tie_word_embeddings:
        state.pop("lm_head.weight", None)
    missing, unexpected = model.load_state_dict(state, strict=False)
    missing = [m for m in missing if not (cfg.tie_word_embeddings and m == "lm_head.weight")]
    if missing or unexpected:
        raise SystemExit(f"weights do not fit the model: missing {missing[:5]}, unexpected {unexpected[:5]}")
    if cfg.tie_word_embeddings:
        model.tie_weights()
    return model.to(dtype).eval()


@torch.no_grad()
def greedy(model, ids, steps):
    """The most likely continuation of `ids`, step by step: [(token, gap to the runner-up)]."""
    out = model(torch.tensor([ids]), use_cache=True)
    steps_taken = []
    for _ in range(steps):
        logits = out.logits[0, -1].double()
        top2 = torch.topk(logits, 2).values
        token = int(torch.argmax(logits))
        steps_taken.append((token, float(top2[0] - top2[1])))
        out = model(torch.tensor([[token]]), past_key_values=out.past_key_values, use_cache=True)
    return steps_taken


def parse_ids(text):
    return [int(t) for t in text.replace(",", " ").split()]


@torch.no_grad()
def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", required=True)
    p.add_argument("--text")
    p.add_argument("--bos", action="store_true", help="put the begin-of-text token first")
    p.add_argument("--tokens", help="comma-separated token ids instead of --text")
    p.add_argument("--out")
    p.add_argument("--tokens-out")
    p.add_argument("--greedy", type=int, default=0)
    p.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    args = p.parse_args()

    dtype = getattr(torch, args.dtype)
    model = load_model(args.model, dtype)
    if args.tokens is not None:
        ids = parse_ids(args.tokens)
    else:
        tokenizer = Tokenizer.from_file(os.path.join(args.model, "tokenizer.json"))
        with open(args.text, encoding="utf-8") as f:
            ids = tokenizer.encode(f.read(), add_special_tokens=False).ids
        if args.bos:
            with open(os.path.join(args.model, "config.json")) as f:
                ids = [json.load(f)["bos_token_id"]] + ids
    if args.tokens_out:
        with open(args.tokens_out, "w") as f:
            f.write(",".join(str(i) for i in ids))

    if args.greedy:
        for token, gap in greedy(model, ids, args.greedy):
            print(json.dumps({"id": token, "gap": gap}))
        return 0

    logits = model(torch.tensor([ids])).logits[0]
    logits.float().numpy().astype("<f4").tofile(args.out)
    print(f"{len(ids)} tokens, vocabulary {logits.shape[-1]}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
