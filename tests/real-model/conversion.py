"""ondrel-cli convert on a real unquantised model against MLX's own quantisation: every matrix's
packed values, scales and biases must be the bits mlx.core.quantize makes from the same weights
(affine, groups of 64, 4 bits), every other tensor the stored bytes, config.json the published
one with the quantisation entry, and the tokenizer files copied unchanged.

Run by tests/real-model/with_reference.sh --model-variable ONDREL_REAL_SOURCE_MODEL_DIR, which passes
--model (the model as published, in bfloat16).
"""
import argparse
import filecmp
import json
import os
import subprocess
import sys
import tempfile

import mlx.core as mx


def load(folder):
    tensors = {}
    for name in os.listdir(folder):
        if name.endswith(".safetensors"):
            tensors.update(mx.load(os.path.join(folder, name)))
    return tensors


def same_bits(a, b):
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype in (mx.bfloat16, mx.float16):
        a, b = a.view(mx.uint16), b.view(mx.uint16)
    return bool(mx.array_equal(a, b))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--model", required=True)
    p.add_argument("--cli", required=True)
    args = p.parse_args()
    mx.set_default_device(mx.cpu)

    failures = []
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "converted")
        done = subprocess.run([args.cli, "convert", "--from", args.model, "--out", out], capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"FAILED: ondrel-cli convert exited {done.returncode}: {done.stderr.strip()}")
        source, converted = load(args.model), load(out)
        with open(os.path.join(args.model, "config.json")) as f:
            config = json.load(f)
        tied = config.get("tie_word_embeddings", False)
        expected = set()
        for name, w in source.items():
            if tied and name == "lm_head.weight":
                continue
            if w.ndim == 2 and name.endswith(".weight"):
                base = name[: -len(".weight")]
                q, scales, biases = mx.quantize(w, group_size=64, bits=4)
                for part, want in ((".weight", q), (".scales", scales), (".biases", biases)):
                    expected.add(base + part)
                    if base + part not in converted or not same_bits(converted[base + part], want):
                        failures.append(f"{base + part} differs from MLX's quantisation")
            else:
                expected.add(name)
                if name not in converted or not same_bits(converted[name], w):
                    failures.append(f"{name} is not the stored tensor")
        extra = sorted(set(converted) - expected)
        if extra:
            failures.append(f"tensors that should not be there: {extra[:5]}")

        with open(os.path.join(out, "config.json")) as f:
            written = json.load(f)
        entry = {"group_size": 64, "bits": 4, "mode": "affine"}
        if written.get("quantization") != entry or written.get("quantization_config") != entry:
            failures.append(f"config.json's quantisation entry is {written.get('quantization')}")
        if {k: v for k, v in written.items() if not k.startswith("quantization")} != config:
            failures.append("config.json's other fields are not the published ones")
        for name in ("tokenizer.json", "tokenizer_config.json", "generation_config.json"):
            if os.path.exists(os.path.join(args.model, name)) and not filecmp.cmp(
                    os.path.join(args.model, name), os.path.join(out, name), shallow=False):
                failures.append(f"{name} was not copied as published")
        print(f"{len(converted)} tensors compared with MLX's quantisation of {len(source)} stored ones")

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures[:20]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
