"""The tokenizer on real model files against the tokenizers package, on the machine's own text.

Builds a corpus of some 300 KB from text found on the machine (licences, Debian changelogs,
source code, Python's number test data, translated messages of installed programs in some
thirty languages, CJK test texts, an emoji table, mail with CRLF line ends), checks that it
holds each kind of text it must (it fails, naming the kind, when one is missing), then for each
tokenizer folder compares `ondrel-cli tokenize` with tokenizers' encode id by id, and
`ondrel-cli detokenize` of those ids with the corpus byte by byte. The first difference is
reported with the text around it and the tokens on both sides.

Run by the reference python (tokenizers installed); tests/real-model/with_reference.sh checks the
environment and passes --model.
"""

import argparse
import gettext
import glob
import gzip
import importlib.util
import os
import re
import subprocess
import sys
import sysconfig
import tempfile

from tokenizers import Tokenizer

# Languages of the translated messages: right-to-left scripts first, then CJK, Cyrillic,
# Greek, Indic, Thai, Georgian, Armenian, Ethiopic and Latin with diacritics.
LANGUAGES = ["ar", "he", "fa", "ur", "ug", "zh_CN", "zh_TW", "ja", "ko", "ru", "uk", "bg", "el", "hi", "bn",
             "ta", "th", "ka", "hy", "am", "vi", "fr", "de", "es", "pt_BR", "pl", "cs", "tr", "hu", "ro", "is"]

# What the corpus must hold, as (kind, pattern, least number of matches).
REQUIRED = [
    ("English prose", r"\b(?:the|and|of|to)\b", 2000),
    ("code", r"[{};]\n", 500),
    ("digits", r"[0-9]", 10000),
    ("emoji", r"[\U0001F300-\U0001FAFF]", 400),
    ("emoji sequences (ZWJ, skin tones, flags)", r"\u200d|[\U0001F3FB-\U0001F3FF]|[\U0001F1E6-\U0001F1FF]{2}", 100),
    ("Latin letters with accents", r"[\u00c0-\u024f\u1e00-\u1eff]", 2000),
    ("CJK", r"[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]", 3000),
    ("right-to-left scripts", r"[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]", 3000),
    ("combining marks", r"[\u0300-\u036f\u0610-\u061a\u064b-\u065f\u0900-\u0903\u093a-\u094f\u0e31-\u0e3a]", 300),
    ("runs of spaces", r" {4,}", 1000),
    ("runs of newlines", r"\n{3,}", 10),
    ("tabs", r"\t", 100),
    ("CRLF line ends", r"\r\n", 20),
]
MIN_BYTES = 200 * 1024


def read_text(path):
    """The file's text, or None when it is not UTF-8 (or cannot be read)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
        return data.decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
        return None


def take(paths, budget):
    """(path, text) of the readable files in order until `budget` bytes; the last one cut
    at a line end."""
    out = []
    for path in paths:
        if budget <= 0:
            break
        text = read_text(path) if os.path.isfile(path) else None
        if not text:
            continue
        data = text.encode("utf-8")
        if len(data) > budget:
            cut = data[:budget].rfind(b"\n")
            text = data[:cut + 1 if cut > 0 else budget].decode("utf-8", "ignore")
        out.append((path, text))
        budget -= len(text.encode("utf-8"))
    return out


def translations(language, budget):
    """The translated messages of the gettext catalogs installed for a language."""
    messages, size = [], 0
    for path in sorted(glob.glob(f"/usr/share/locale/{language}/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except (OSError, UnicodeDecodeError, ValueError, KeyError, IndexError):
            continue
        for key, text in catalog.items():
            if key == "" or not isinstance(text, str) or not text.strip():
                continue  # the catalog's header
            messages.append(text)
            size += len(text.encode("utf-8")) + 1
            if size >= budget:
                return [(f"/usr/share/locale/{language} (translations)", "\n".join(messages) + "\n")]
    return [(f"/usr/share/locale/{language} (translations)", "\n".join(messages) + "\n")] if messages else []


def module_file(name, relative):
    spec = importlib.util.find_spec(name)
    if spec is None or not spec.submodule_search_locations:
        return None
    return os.path.join(list(spec.submodule_search_locations)[0], relative)


def build_corpus(source_root, testdata):
    stdlib = sysconfig.get_paths()["stdlib"]
    test = os.path.join(stdlib, "test")
    licences = sorted(glob.glob("/usr/share/common-licenses/*"))
    changelogs = sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz"))
    own_code = sorted(glob.glob(os.path.join(source_root, "src/llm/**/*.cpp"), recursive=True)
                      + glob.glob(os.path.join(source_root, "src/llm/**/*.h"), recursive=True))
    python_code = [os.path.join(stdlib, name) for name in ("textwrap.py", "json/decoder.py", "difflib.py",
                                                           "string.py", "shlex.py")]
    numbers = [os.path.join(test, name) for name in ("math_testcases.txt", "cmath_testcases.txt",
                                                     "floating_points.txt", "formatfloat_testcases.txt")]
    decimal = [os.path.join(test, "decimaltestdata", name) for name in ("ddAdd.decTest", "dqBase.decTest")]  # CRLF
    tabbed = [os.path.join(test, "mime.types"), os.path.join(sysconfig.get_config_var("LIBPL") or "", "Makefile")]
    cjk = sorted(glob.glob(os.path.join(test, "cjkencodings", "*-utf8.txt")))
    emoji = [p for p in (module_file("pip", "_vendor/rich/_emoji_codes.py"), module_file("rich", "_emoji_codes.py"))
             if p]
    mail = sorted(glob.glob(os.path.join(test, "test_email", "data", "msg_*.txt")))
    shared = [os.path.join(testdata, "tokenizer", "ggml-vocab-llama-bpe.gguf.inp")]

    documents = []
    documents += take(licences, 80_000)
    documents += take(changelogs, 20_000)
    documents += take(own_code, 40_000)
    documents += take(python_code, 15_000)
    documents += take(tabbed, 15_000)
    documents += take(numbers, 15_000)
    documents += take(decimal, 10_000)
    for language in LANGUAGES:
        documents += translations(language, 3_000)
    documents += take(cjk, 20_000)
    documents += take(emoji[:1], 25_000)
    documents += take(mail, 10_000)
    documents += take(shared, 5_000)
    looked_in = ["/usr/share/common-licenses", "/usr/share/doc/*/changelog.Debian.gz", source_root + "/src/llm",
                 stdlib, "/usr/share/locale/*/LC_MESSAGES/*.mo", emoji[0] if emoji else "pip's vendored rich",
                 testdata]
    return documents, looked_in


def check_corpus(text, looked_in):
    size = len(text.encode("utf-8"))
    missing = []
    counts = []
    for kind, pattern, least in REQUIRED:
        n = len(re.findall(pattern, text))
        counts.append(f"{kind} {n}")
        if n < least:
            missing.append(f"{kind} ({n} of at least {least})")
    if size < MIN_BYTES:
        missing.append(f"size ({size} bytes of at least {MIN_BYTES})")
    if missing:
        sys.exit("FAILED: the corpus lacks " + "; ".join(missing) + ". Looked in: " + ", ".join(looked_in))
    print(f"corpus: {size} bytes, {len(text)} characters; " + ", ".join(counts))


def run(args, data):
    result = subprocess.run(args, input=data, capture_output=True)
    if result.returncode != 0:
        sys.exit(f"FAILED: {' '.join(args)} exited with {result.returncode}: "
                 f"{result.stderr.decode('utf-8', 'replace').strip()}")
    return result.stdout


def document_at(starts, offset):
    name = starts[0][1]
    for start, candidate in starts:
        if start > offset:
            break
        name = candidate
    return name


def show_tokens(reference, ids, at):
    return " ".join(f"{i}:{reference.id_to_token(i)!r}" for i in ids[max(0, at - 3):at + 5])


def compare(cli, folder, corpus, starts):
    name = os.path.basename(os.path.normpath(folder))
    reference = Tokenizer.from_file(os.path.join(folder, "tokenizer.json"))
    expected = reference.encode(corpus, add_special_tokens=False)
    data = corpus.encode("utf-8")
    ours = [int(t) for t in run([cli, "tokenize", "--model", folder], data).split()]
    ref_ids = expected.ids
    if ours != ref_ids:
        at = next((i for i, (a, b) in enumerate(zip(ours, ref_ids)) if a != b), min(len(ours), len(ref_ids)))
        offset = expected.offsets[at][0] if at < len(ref_ids) else len(corpus)
        print(f"FAILED: {name}: token {at} differs ({len(ours)} tokens against the reference's {len(ref_ids)}),"
              f" at character {offset} of the corpus, in {document_at(starts, offset)}")
        print(f"  text: {corpus[max(0, offset - 60):offset]!r} >>> {corpus[offset:offset + 60]!r}")
        print(f"  ondrel-cli: {show_tokens(reference, ours, at)}")
        print(f"  tokenizers: {show_tokens(reference, ref_ids, at)}")
        return False
    decoded = run([cli, "detokenize", "--model", folder], " ".join(map(str, ours)).encode())
    if decoded != data:
        at = next((i for i, (a, b) in enumerate(zip(decoded, data)) if a != b), min(len(decoded), len(data)))
        print(f"FAILED: {name}: detokenize differs from the text at byte {at} "
              f"({len(decoded)} bytes against {len(data)})")
        print(f"  text:       {data[max(0, at - 40):at + 40]!r}")
        print(f"  detokenize: {decoded[max(0, at - 40):at + 40]!r}")
        return False
    if reference.decode(ref_ids, skip_special_tokens=False) != corpus:
        print(f"FAILED: {name}: the reference's own decode is not the text; the corpus cannot judge decoding")
        return False
    print(f"{name}: {len(data)} bytes, {len(ours)} tokens: the ids equal the reference's, and they decode to the"
          " text")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="ondrel-cli")
    parser.add_argument("--model", required=True, help="a model folder with tokenizer.json")
    parser.add_argument("--testdata", required=True, help="the test data folder, tests/data (its Llama 3 tokenizer is checked too)")
    parser.add_argument("--source", required=True, help="the repository, whose code is part of the corpus")
    parser.add_argument("--keep", help="write the corpus to this file")
    args = parser.parse_args()

    documents, looked_in = build_corpus(args.source, args.testdata)
    starts, parts, offset = [], [], 0
    for path, text in documents:
        starts.append((offset, path))
        parts.append(text)
        offset += len(text)
    corpus = "".join(parts)
    check_corpus(corpus, looked_in)
    if args.keep:
        with open(args.keep, "wb") as f:
            f.write(corpus.encode("utf-8"))

    with tempfile.TemporaryDirectory() as work:
        llama = os.path.join(work, "llama3")
        os.mkdir(llama)
        os.symlink(os.path.join(args.testdata, "tokenizer", "llama3-tokenizer.json"),
                   os.path.join(llama, "tokenizer.json"))
        os.symlink(os.path.join(args.testdata, "tokenizer", "llama3-tokenizer_config.json"),
                   os.path.join(llama, "tokenizer_config.json"))
        results = [compare(args.cli, folder, corpus, starts) for folder in (args.model, llama)]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
