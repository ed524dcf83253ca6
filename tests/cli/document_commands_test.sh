#!/bin/sh
# `ondrel-cli attach`, `pdf-text` and `embed` on a real store file and real PDFs:
# progress labels and results in order, what a fresh process reads back from the
# store, error texts and exit statuses, source files left untouched. ENCODER is a
# generated sentence encoder (32 values a vector).
#   document_commands_test.sh CLI PDFS ENCODER
set -eu
cli=$1
pdfs=$2
encoder=$3
export ONDREL_EMBEDDING_MODEL_DIR="$encoder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

store="$work/store.sqlite"
conversation=$("$cli" new --store "$store")
: >"$work/notes.txt"
printf 'not a PDF at all\n' >"$work/fake.pdf"
cp "$pdfs/pdflatex-4-pages.pdf" "$work/Four Pages.PDF"
sha256sum "$work/Four Pages.PDF" "$pdfs/libreoffice-writer-password.pdf" >"$work/sums"

if "$cli" attach --conversation "$conversation" --store "$store" "$work/Four Pages.PDF" "$work/notes.txt" \
    "$work/fake.pdf" "$pdfs/libreoffice-writer-password.pdf" >"$work/out" 2>"$work/err"; then
    fail "failed imports were reported as success" "$work/out" "$work/err"
fi
{
    echo "Reading Four Pages.PDF..."
    echo "Splitting into chunks..."
    for i in $(seq 16); do echo "Embedding chunk $i of 16..."; done
    echo "document ID: 16 chunks"
    echo "Reading notes.txt..."
    echo "error: Only PDF files are supported."
    echo "Reading fake.pdf..."
    echo "error: This file is not a PDF."
    echo "Reading libreoffice-writer-password.pdf..."
    echo "error: This PDF is password-protected, so its text cannot be read."
} >"$work/expected"
sed -E 's/^document [0-9a-f-]{36}:/document ID:/' "$work/out" >"$work/actual"
cmp -s "$work/expected" "$work/actual" || fail "attach printed something else" "$work/actual" "$work/err"
document=$(sed -nE 's/^document ([0-9a-f-]{36}):.*/\1/p' "$work/out")
sha256sum --quiet -c "$work/sums" || fail "a source file was changed"

# A fresh process finds the one document with all its chunks, saved.
"$cli" show --store "$store" --conversation "$conversation" >"$work/show"
python3 - "$work/show" "$document" <<'EOF' || fail "the store holds something else" "$work/show"
import json, sys
shown = json.load(open(sys.argv[1]))
docs = shown["documents"]
assert len(docs) == 1, docs
assert docs[0]["id"] == sys.argv[2], docs
assert docs[0]["fileName"] == "Four Pages.PDF" and docs[0]["pageCount"] == 4, docs
assert docs[0]["chunks"] == list(range(16)), docs
EOF

if "$cli" attach --conversation 00000000-0000-0000-0000-000000000001 --store "$store" "$work/Four Pages.PDF" \
    >"$work/out" 2>"$work/err"; then
    fail "an unknown conversation was accepted" "$work/out"
fi
[ ! -s "$work/out" ] || fail "an unknown conversation still imported" "$work/out"

# pdf-text: the importer's text and page count; its chunks as JSON; the error text.
"$cli" pdf-text "$work/Four Pages.PDF" >"$work/text" 2>"$work/err"
[ "$(cat "$work/err")" = "pages: 4" ] || fail "wrong page count" "$work/err"
"$cli" pdf-text --chunks "$work/Four Pages.PDF" >"$work/chunks" 2>/dev/null
python3 - "$work/text" "$work/chunks" <<'EOF' || fail "the chunks are not the text's 200-word windows" "$work/chunks"
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
assert text.endswith("\n\n") and "Hello, here is some text" in text
words = text.split()
chunks = json.load(open(sys.argv[2], encoding="utf-8"))
assert len(chunks) == 16, len(chunks)
for k, chunk in enumerate(chunks):
    assert chunk == " ".join(words[170 * k:170 * k + 200]), k
EOF
if "$cli" pdf-text "$work/fake.pdf" >"$work/out" 2>"$work/err"; then
    fail "a broken PDF was read" "$work/out"
fi
grep -qx "This file is not a PDF." "$work/err" || fail "wrong error" "$work/err"

# embed: nothing for blank lines, the same unit vector for the same text however
# it is padded; the encoder from --embedding-model as from the environment.
printf ' \t \nAnne walked along the harbour wall.\n   Anne walked along the harbour wall.\t\nThe baronet read his book.\n' \
    >"$work/lines"
"$cli" embed <"$work/lines" >"$work/vectors"
env -u ONDREL_EMBEDDING_MODEL_DIR "$cli" embed --embedding-model "$encoder" <"$work/lines" >"$work/vectors2"
cmp -s "$work/vectors" "$work/vectors2" || fail "the option and the environment gave different vectors" "$work/vectors2"
python3 - "$work/vectors" <<'EOF' || fail "embed printed something else" "$work/vectors"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 4 and lines[0] == "null", lines[:1]
a, b, c = (json.loads(line) for line in lines[1:])
assert a == b and len(a) == len(c) == 32
assert abs(sum(x * x for x in a) - 1) < 1e-6
assert a != c
EOF
# Without an encoder's files every line is null, and the command still succeeds.
"$cli" embed --embedding-model "$work/no-encoder" <"$work/lines" >"$work/none" 2>"$work/err" ||
    fail "embed failed without an encoder" "$work/err"
[ "$(cat "$work/none")" = "$(printf 'null\nnull\nnull\nnull')" ] || fail "vectors without an encoder" "$work/none"
echo ok
