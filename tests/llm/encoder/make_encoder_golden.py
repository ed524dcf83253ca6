"""Writes the golden vectors of a sentence encoder: texts of many kinds and the vector that the
sentence-transformers package gives each, for the runtime's encoder to be checked against
(EncoderGoldenTest.cpp) without the reference installed.

    python make_encoder_golden.py --model DIR --out FILE.jsonl.gz [--source REPO] [--seed N]

DIR is the model repository as downloaded (modules.json, 1_Pooling/, model.safetensors, ...).
The texts come from the repository (its prose, code and the hand-written questions of the
retrieval fixtures), from the machine's own files (licences, Debian documentation, translated
messages of installed programs) and from generators of numbers and awkward strings, chosen
with a fixed seed:

    question   short questions a reader would ask
    passage    200-word windows of prose
    long       windows of 300 to 600 words, longer than the models read
    accents    translated messages in Latin scripts with diacritics and in other scripts
    code       a few lines of C++, Python, shell or CMake
    numbers    numbers, dates, versions, amounts, alone and in sentences
    edge       empty and blank texts, control and zero-width characters, the tokenizer's own
               markers, very long words, emoji, CJK

The file is gzip-compressed JSON lines: a first line describing the model and the reference,
then one line per text with its kind, the text, the number of tokens the reference read and
its vector as float16 little-endian bytes in base64 (rounding a unit vector to float16 moves
it by an angle of about 3e-4 rad, far below what the check allows).
"""

import argparse
import base64
import gettext
import glob
import gzip
import json
import os
import random
import re
import sys

import numpy as np
import sentence_transformers
import torch
import transformers
from sentence_transformers import SentenceTransformer

COUNTS = {"question": 300, "passage": 250, "long": 100, "accents": 120, "code": 100, "numbers": 80, "edge": 70}

LANGUAGES = ["fr", "de", "es", "pt_BR", "it", "pl", "cs", "tr", "hu", "ro", "vi", "is", "sv", "da", "nb",
             "ru", "uk", "el", "ar", "he", "hi", "th", "ja", "zh_CN", "ko"]


def read(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
        return data.decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
        return None


def words_of(paths):
    out = []
    for path in paths:
        text = read(path)
        if text:
            out.append(text.split())
    return [w for w in out if len(w) >= 220]


def windows(rng, documents, count, low, high):
    out = []
    while len(out) < count:
        words = rng.choice(documents)
        size = rng.randint(low, high)
        if len(words) <= size:
            continue
        start = rng.randrange(0, len(words) - size)
        out.append(" ".join(words[start:start + size]))
    return out


def prose_documents(source):
    repository = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "tests/documents/fixtures/retrieval/*.txt")))
    licences = sorted(glob.glob("/usr/share/common-licenses/*"))
    debian = sorted(glob.glob("/usr/share/doc/*/README*")) + sorted(glob.glob("/usr/share/doc/*/NEWS.Debian.gz"))
    return words_of(repository), words_of(licences + debian)


def questions(rng, source, prose):
    hand = []
    for path in sorted(glob.glob(os.path.join(source, "tests/documents/fixtures/retrieval/*.tsv"))):
        for line in open(path, encoding="utf-8"):
            if "\t" in line:
                hand.append(line.split("\t", 1)[1].strip())
    # Questions made from phrases of technical prose, in the forms readers use.
    forms = ["What is {}?", "How do I {}?", "Why does {} matter?", "Where can I find {}?", "When should I use {}?",
             "what does {} mean", "Is {} required?", "Can you explain {} to me?", "Which {} is the default?",
             "How many {} are there?", "Who is responsible for {}?", "does it say anything about {}?"]
    phrases = []
    for words in prose:
        for i in range(0, len(words) - 4, 37):
            phrase = " ".join(w.strip(".,;:()[]\"'") for w in words[i:i + rng.randint(1, 4)])
            if re.fullmatch(r"[A-Za-z][A-Za-z \-]{2,40}", phrase):
                phrases.append(phrase.lower())
    rng.shuffle(hand)
    out = hand[:COUNTS["question"] // 2]
    while len(out) < COUNTS["question"]:
        out.append(rng.choice(forms).format(rng.choice(phrases)))
    return out


def translated(rng):
    out = []
    catalogs = sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))
    by_language = {}
    for path in catalogs:
        language = path.split("/")[4]
        if language in LANGUAGES:
            by_language.setdefault(language, []).append(path)
    messages = []
    for language in sorted(by_language):
        for path in by_language[language][:6]:
            try:
                with open(path, "rb") as f:
                    catalog = gettext.GNUTranslations(f)
            except (OSError, gettext.error, UnicodeDecodeError):
                continue
            for key, value in catalog._catalog.items():
                if isinstance(value, str) and 12 <= len(value) <= 400 and key:
                    messages.append(value)
    rng.shuffle(messages)
    out = [m for m in messages if re.search(r"[^\x00-\x7f]", m)][:COUNTS["accents"] - 10]
    # Accents written both ways: precomposed and as base letter with combining marks.
    out += ["Café, naïve façade, coöperate, résumé, Zürich, São Paulo, Ærøskøbing",
            "Cafe\u0301, nai\u0308ve fac\u0327ade, re\u0301sume\u0301", "İstanbul ıspanak ŞĞÜÖÇ",
            "ΣΊΣΥΦΟΣ και ΟΔΥΣΣΕΑΣ", "Straße, Maß, Fuß", "ﬁnancial ﬂow of ﬀ ligatures",
            "Ｆｕｌｌｗｉｄｔｈ ＡＳＣＩＩ １２３", "Đồng hồ Việt Nam", "Ǆemal and ǅemal and ǆemal",
            "Ⅻ o'clock, ½ cup, ² squared, ™ and ©"]
    return out


def code_snippets(rng, source):
    files = sorted(glob.glob(os.path.join(source, "src/**/*.cpp"), recursive=True))
    files += sorted(glob.glob(os.path.join(source, "src/**/*.h"), recursive=True))
    files += sorted(glob.glob(os.path.join(source, "tests/**/*.py"), recursive=True))
    files += sorted(glob.glob(os.path.join(source, "scripts/*"))) + [os.path.join(source, "CMakeLists.txt")]
    out = []
    while len(out) < COUNTS["code"]:
        lines = (read(rng.choice(files)) or "").splitlines()
        if len(lines) < 3:
            continue
        start = rng.randrange(0, len(lines) - 1)
        snippet = "\n".join(lines[start:start + rng.randint(1, 20)])
        if snippet.strip():
            out.append(snippet)
    return out


def numbers(rng):
    out = []
    makers = [
        lambda: str(rng.randint(0, 10 ** rng.randint(1, 12))),
        lambda: f"{rng.uniform(-1000, 1000):.{rng.randint(1, 6)}f}",
        lambda: f"{rng.randint(1, 28):02d}/{rng.randint(1, 12):02d}/{rng.randint(1800, 2100)}",
        lambda: f"{rng.randint(1900, 2100)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00Z",
        lambda: f"version {rng.randint(0, 20)}.{rng.randint(0, 99)}.{rng.randint(0, 999)}",
        lambda: f"${rng.randint(1, 99999):,}.{rng.randint(0, 99):02d}",
        lambda: f"{rng.uniform(0, 100):.1f}% of {rng.randint(2, 5000)} samples",
        lambda: f"+{rng.randint(1, 99)} {rng.randint(100, 999)} {rng.randint(1000000, 9999999)}",
        lambda: f"{rng.uniform(1, 9):.3f}e{rng.randint(-30, 30)}",
        lambda: f"0x{rng.getrandbits(32):08x}",
        lambda: f"The {rng.randint(2, 400)}-page report lists {rng.randint(3, 90000):,} cases in {rng.randint(1990, 2030)}.",
        lambda: f"Section {rng.randint(1, 30)}.{rng.randint(1, 20)}, page {rng.randint(1, 900)}, line {rng.randint(1, 60)}",
        lambda: f"{rng.randint(1, 12)}:{rng.randint(0, 59):02d} {rng.choice(['am', 'pm', 'AM', 'PM'])}",
        lambda: " ".join(str(rng.randint(0, 9)) for _ in range(rng.randint(5, 40))),
    ]
    while len(out) < COUNTS["numbers"]:
        out.append(rng.choice(makers)())
    return out


def edge_cases(rng):
    out = ["", " ", "   ", "\t", "\n", "\r\n", " \t\n\r \u00a0\u2003\u3000 ", "\u200b", "\u200b\u200d\ufeff",
           "\u0000", "\u0001\u0002\u0003", "\u00ad", "\ufffd", "\ue000\uf8ff", "[CLS]", "[SEP]", "[PAD] [MASK] [UNK]",
           "before[SEP]after", "x [sep] y", "[MASK] is the capital of France.", "a" * 99, "a" * 100, "a" * 101,
           "supercalifragilisticexpialidocious" * 4, "https://example.org/a/very/long/path?with=query&and=more#frag",
           "user@example.com", "!!!!!!", "???", "...", "—–-", "«»‹›„“”‘’", "(((nested)))", "a.b.c.d.e.f",
           "🦙🚀😶‍🌫️✅👍🏽🇫🇷", "I ❤️ NY", "我想在apple工作1314151天～", "日本語のテキストとカタカナ", "한국어 문장입니다",
           "混合 text 和 中文", "\U00020000\U0002a6df\U0002b81f", "Привет, мир!", "مرحبا بالعالم", "שלום עולם",
           "नमस्ते दुनिया", "สวัสดีชาวโลก", "ქართული ენა", "Հայերեն", "ሰላም ለዓለም", "ALL CAPS SENTENCE HERE",
           "MiXeD cAsE wOrDs", "tab\tseparated\tvalues", "line one\nline two\n\nline four",
           "   leading and trailing spaces   ", "x", "I", "?", "a b c d e f g h i j k l m n o p q r s t u v w x y z",
           "e.g. i.e. etc. vs. Dr. Mr. Mrs.", "C++ and C# and F# and .NET", "don't won't can't shouldn't y'all",
           "naïve café — “quoted” ‘text’…", "\u0301\u0308 combining marks alone", "\u202b\u202aRTL\u202c marks"]
    while len(out) < COUNTS["edge"]:
        out.append("".join(chr(rng.choice([rng.randint(0x20, 0x7e), rng.randint(0xa0, 0x24f), rng.randint(0x370, 0x3ff),
                                            rng.randint(0x4e00, 0x4e80), rng.randint(0x1f600, 0x1f64f)]))
                           for _ in range(rng.randint(1, 60))))
    return out[:COUNTS["edge"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    parser.add_argument("--seed", type=int, default=37)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)

    repository, machine = prose_documents(args.source)
    prose = repository + machine
    texts = [("question", t) for t in questions(rng, args.source, prose)]
    texts += [("passage", t) for t in windows(rng, repository, COUNTS["passage"] // 2, 200, 200)]
    texts += [("passage", t) for t in windows(rng, machine, COUNTS["passage"] - COUNTS["passage"] // 2, 200, 200)]
    texts += [("long", t) for t in windows(rng, prose, COUNTS["long"], 300, 600)]
    texts += [("accents", t) for t in translated(rng)]
    texts += [("code", t) for t in code_snippets(rng, args.source)]
    texts += [("numbers", t) for t in numbers(rng)]
    texts += [("edge", t) for t in edge_cases(rng)]

    model = SentenceTransformer(args.model, device="cpu")
    model.eval()
    strings = [t for _, t in texts]
    # One at a time, as the runtime encodes them: no padding in the batch.
    with torch.no_grad():
        vectors = [model.encode([s], convert_to_numpy=True, normalize_embeddings=False)[0] for s in strings]
    token_counts = [len(model.tokenize([s])["input_ids"][0]) for s in strings]

    header = {"model": os.path.basename(os.path.normpath(args.model)), "dimension": int(len(vectors[0])),
              "max_seq_length": model.max_seq_length, "texts": len(texts), "seed": args.seed,
              "sentence_transformers": sentence_transformers.__version__, "transformers": transformers.__version__,
              "torch": torch.__version__}
    with gzip.open(args.out, "wt", encoding="utf-8", compresslevel=9) as out:
        out.write(json.dumps(header, ensure_ascii=False) + "\n")
        for (kind, text), vector, count in zip(texts, vectors, token_counts):
            halves = np.asarray(vector, dtype="<f2").tobytes()
            out.write(json.dumps({"kind": kind, "text": text, "tokens": count,
                                  "vector": base64.b64encode(halves).decode("ascii")}, ensure_ascii=False) + "\n")
    kinds = {}
    for kind, _ in texts:
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"{len(texts)} texts ({', '.join(f'{k} {n}' for k, n in kinds.items())}) written to {args.out}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
