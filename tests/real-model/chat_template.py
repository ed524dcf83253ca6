"""Real chat templates through `ondrel-cli template` against jinja2, rendered the way the hub's
Python tooling renders them (transformers' apply_chat_template).

For each template (the real model folder's, and Llama 3.2's from tests/data), each
conversation of conversations.json, with and without the generation prompt and on
each date of DATES: the rendering must equal the reference's byte for byte, and its token ids
(`ondrel-cli tokenize`) must equal tokenizers' for the same text, special-token markers and all.
When transformers is installed, the reference is first checked against apply_chat_template
itself, so that the two cannot drift apart unnoticed.

Run by the reference python (jinja2 and tokenizers installed); tests/real-model/with_reference.sh checks
the environment and passes --model.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile

import jinja2
import jinja2.ext
import jinja2.sandbox
from tokenizers import Tokenizer

# A day of two digits and a day of one, in different months and years: strftime_now's date line.
DATES = [datetime.date(2026, 12, 15), datetime.date(2025, 1, 5)]
# The variables transformers passes from the tokenizer's special tokens.
SPECIAL_TOKENS = ("bos_token", "eos_token", "unk_token", "pad_token")


def special_tokens(config):
    tokens = {}
    for key in SPECIAL_TOKENS:
        value = config.get(key)
        if isinstance(value, dict):
            value = value.get("content")
        if isinstance(value, str):
            tokens[key] = value
    return tokens


def reference_render(source, config, messages, add_generation_prompt, today):
    """The template rendered as apply_chat_template renders it: a sandboxed environment with
    trim_blocks and lstrip_blocks, loop controls, tojson without HTML escaping, and the
    raise_exception and strftime_now globals."""
    env = jinja2.sandbox.ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                                       extensions=[jinja2.ext.loopcontrols])

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda format: datetime.datetime(today.year, today.month, today.day).strftime(format)
    return env.from_string(source).render(messages=messages, tools=None, documents=None,
                                          add_generation_prompt=add_generation_prompt, **special_tokens(config))


_tokenizers = {}


def transformers_render(folder, messages, add_generation_prompt, today):
    """apply_chat_template itself with its clock set to `today`, or None without transformers."""
    try:
        import transformers
        from transformers.utils import chat_template_utils
    except ImportError:
        return None
    if folder not in _tokenizers:
        _tokenizers[folder] = transformers.AutoTokenizer.from_pretrained(folder)

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(today.year, today.month, today.day)

    real = chat_template_utils.datetime
    chat_template_utils.datetime = Clock
    try:
        return _tokenizers[folder].apply_chat_template(messages, tokenize=False, add_generation_prompt=add_generation_prompt)
    finally:
        chat_template_utils.datetime = real


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True)


def first_difference(a, b):
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return at, a[max(0, at - 40):at + 40], b[max(0, at - 40):at + 40]


def check_template(cli, folder, conversations, work):
    name = os.path.basename(os.path.normpath(folder))
    with open(os.path.join(folder, "tokenizer_config.json"), encoding="utf-8") as f:
        config = json.load(f)
    source = config["chat_template"]
    tokenizer = Tokenizer.from_file(os.path.join(folder, "tokenizer.json"))
    failures, renderings, checked_transformers = [], {}, 0
    for conversation in conversations:
        path = os.path.join(work, "messages.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(conversation["messages"], f, ensure_ascii=False)
        for prompt in (False, True):
            for today in DATES:
                case = f"{name}: {conversation['name']}, generation prompt {'on' if prompt else 'off'}, {today}"
                args = [cli, "template", "--model", folder, "--messages", path, "--date", today.isoformat()]
                result = run(args + (["--add-generation-prompt"] if prompt else []))
                try:
                    expected = reference_render(source, config, conversation["messages"], prompt, today)
                except jinja2.exceptions.TemplateError as e:
                    stderr = result.stderr.decode("utf-8", "replace")
                    if result.returncode == 0 or str(e) not in stderr:
                        failures.append(f"{case}: the reference raised {e!r}; ondrel-cli gave status "
                                        f"{result.returncode}: {stderr.strip()}")
                    continue
                via_transformers = transformers_render(folder, conversation["messages"], prompt, today)
                if via_transformers is not None:
                    checked_transformers += 1
                    if via_transformers != expected:
                        at, a, b = first_difference(via_transformers, expected)
                        failures.append(f"{case}: the jinja2 reference differs from apply_chat_template at "
                                        f"character {at}:\n  transformers: {a!r}\n  jinja2:       {b!r}")
                if result.returncode != 0:
                    failures.append(f"{case}: ondrel-cli failed: {result.stderr.decode('utf-8', 'replace').strip()}")
                    continue
                ours = result.stdout.decode("utf-8")
                if ours != expected:
                    at, a, b = first_difference(ours, expected)
                    failures.append(f"{case}: the rendering differs at character {at}:\n"
                                    f"  ondrel-cli: {a!r}\n  reference:  {b!r}")
                    continue
                renderings.setdefault(expected, case)
    for text, case in renderings.items():
        result = run([cli, "tokenize", "--model", folder], text.encode("utf-8"))
        ours = [int(t) for t in result.stdout.split()] if result.returncode == 0 else None
        expected = tokenizer.encode(text, add_special_tokens=False).ids
        if ours is None:
            failures.append(f"{case}: ondrel-cli tokenize failed: {result.stderr.decode('utf-8', 'replace').strip()}")
        elif ours != expected:
            at = next((i for i, (a, b) in enumerate(zip(ours, expected)) if a != b), min(len(ours), len(expected)))
            failures.append(f"{case}: the rendering's token ids differ at token {at}: ondrel-cli {ours[at:at + 8]}, "
                            f"tokenizers {expected[at:at + 8]}, in {text[:120]!r}")
    note = f", {checked_transformers} checked against apply_chat_template too" if checked_transformers else \
        " (transformers is not installed: the jinja2 reference alone)"
    print(f"{name}: {len(conversations)} conversations x 2 x {len(DATES)} dates, {len(renderings)} distinct "
          f"renderings{note}: {'equal' if not failures else f'{len(failures)} differences'}")
    for failure in failures:
        print("FAILED: " + failure)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="ondrel-cli")
    parser.add_argument("--model", required=True, help="a model folder with tokenizer.json and tokenizer_config.json")
    parser.add_argument("--testdata", required=True, help="the test data folder, tests/data (its Llama 3 files)")
    parser.add_argument("--conversations", required=True, help="conversations.json")
    args = parser.parse_args()
    with open(args.conversations, encoding="utf-8") as f:
        conversations = json.load(f)
    with tempfile.TemporaryDirectory() as work:
        llama = os.path.join(work, "Llama-3.2-3B-Instruct")
        os.mkdir(llama)
        for source, target in (("llama3-tokenizer.json", "tokenizer.json"),
                               ("llama3-tokenizer_config.json", "tokenizer_config.json")):
            os.symlink(os.path.join(args.testdata, "tokenizer", source), os.path.join(llama, target))
        results = [check_template(args.cli, folder, conversations, work) for folder in (args.model, llama)]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
