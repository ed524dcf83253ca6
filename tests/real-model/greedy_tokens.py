"""The runtime's greedy tokens on the real model against the reference's (tests/real-model/reference_logits.py:
PyTorch and transformers in float32 over the same dequantised weights), for a few questions
in the model's own chat template: the first 32 generated tokens must be the reference's
wherever the reference's two most likely tokens are more than 0.1 apart in logit. A step
where they are closer is a tie the rounding of either side may break either way; the two
continuations are compared up to it.

Run by tests/real-model/with_reference.sh, which passes --model.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

QUESTIONS = [
    "Name three rivers of Europe.",
    "Explain in two sentences why the sky is blue.",
    "Write a Python function that returns the square of a number.",
    "What is the boiling point of water in Fahrenheit?",
]
STEPS = 32
TIE = 0.1


def run(args, data=None):
    done = subprocess.run(args, input=data, capture_output=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"FAILED: {' '.join(args[:2])} exited {done.returncode}: {done.stderr.decode().strip()}")
    return done.stdout.decode()


def prompt_ids(cli, model, question, work):
    messages = os.path.join(work, "messages.json")
    with open(messages, "w") as f:
        json.dump([{"role": "user", "content": question}], f)
    text = run([cli, "template", "--model", model, "--messages", messages, "--add-generation-prompt"])
    return [int(t) for t in run([cli, "tokenize", "--model", model], text.encode()).split()]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--model", required=True)
    p.add_argument("--cli", required=True)
    p.add_argument("--reference", required=True, help="tests/real-model/reference_logits.py")
    args = p.parse_args()

    sys.path.insert(0, os.path.dirname(os.path.abspath(args.reference)))
    import reference_logits  # noqa: E402  (found beside the reference script)
    import torch  # noqa: E402
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    model = reference_logits.load_model(args.model, torch.float32)
    with open(os.path.join(args.model, "config.json")) as f:
        eos = json.load(f).get("eos_token_id", [])
    stops = set(eos if isinstance(eos, list) else [eos])
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for question in QUESTIONS:
            ids = prompt_ids(args.cli, args.model, question, work)
            out = run([args.cli, "generate", "--model", args.model, "--chat", "--prompt", question, "--temperature", "0",
                       "--max-tokens", str(STEPS), "--print-ids"])
            ours = [int(t) for t in out.strip().splitlines()[-1].split()]
            reference = [{"id": token, "gap": gap} for token, gap in reference_logits.greedy(model, ids, STEPS)]
            compared = 0
            for step, (mine, theirs) in enumerate(zip(ours, reference)):
                if mine != theirs["id"]:
                    if theirs["gap"] <= TIE:
                        break
                    failures.append(f"{question!r}: token {step} is {mine}, the reference's {theirs['id']} "
                                    f"leads by {theirs['gap']:.3f}")
                    break
                compared += 1
            else:
                # Ours ended its turn early: the reference's next token must end it too, or tie.
                if compared == len(ours) < STEPS and reference[compared]["id"] not in stops \
                        and reference[compared]["gap"] > TIE:
                    failures.append(f"{question!r}: the reply ended after {compared} tokens, the reference's "
                                    f"goes on with {reference[compared]['id']}")
            print(f"{question!r}: {compared} of {STEPS} tokens equal to the reference's "
                  f"(smallest gap {min(r['gap'] for r in reference[:max(compared, 1)]):.3f})")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
