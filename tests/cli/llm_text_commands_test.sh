#!/bin/sh
# ondrel-cli tokenize, detokenize, template and generate as separate processes:
# the Llama 3 vocabulary and template from a folder holding only the JSON files,
# exact bytes through a round trip, error statuses, and a streamed reply on the
# tiny generated model that matches its own token ids.
set -eu
cli=$1
data=$2
model=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$1"; shift; for f in "$@"; do echo "--- $f"; cat "$f"; done; exit 1; }

llama=$work/llama3
mkdir "$llama"
ln -s "$data/tokenizer/llama3-tokenizer.json" "$llama/tokenizer.json"
ln -s "$data/tokenizer/llama3-tokenizer_config.json" "$llama/tokenizer_config.json"

# Special-token markers in the text become their ids; no begin-of-text is added.
printf '<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>' | "$cli" tokenize --model "$llama" >"$work/ids"
echo "128006 882 128007 271 13347 128009" | cmp -s - "$work/ids" || fail "tokenize from standard input" "$work/ids"
[ "$("$cli" tokenize --model "$llama" --text 'Hello world')" = "9906 1917" ] || fail "tokenize --text"

# detokenize prints exactly the text, with nothing added.
printf ' \t\tI'"'"'LL  don'"'"'T 12345 \344\275\240\345\245\275 \360\237\221\250\342\200\215\360\237\221\251 e\314\201<|eot_id|>\n\n\n' >"$work/text"
"$cli" tokenize --model "$llama" <"$work/text" >"$work/ids"
"$cli" detokenize --model "$llama" --ids "$(tr ' ' , <"$work/ids")" >"$work/back"
cmp -s "$work/text" "$work/back" || fail "detokenize(tokenize(text)) differs" "$work/ids" "$work/back"
"$cli" detokenize --model "$llama" <"$work/ids" >"$work/back"
cmp -s "$work/text" "$work/back" || fail "detokenize from standard input differs" "$work/ids" "$work/back"
if "$cli" detokenize --model "$llama" --ids 9906,999999 >"$work/out" 2>"$work/err"; then
    fail "an id without a token was accepted" "$work/out"
fi
grep -q "999999" "$work/err" || fail "the error does not name the id" "$work/err"

# template renders the folder's chat template; --date fixes strftime_now.
printf '[{"role": "user", "content": "Hello!"}]' >"$work/messages.json"
"$cli" template --model "$llama" --messages "$work/messages.json" --add-generation-prompt --date 2026-12-15 >"$work/rendered"
cmp -s "$data/chat-templates/meta-llama-Llama-3.2-3B-Instruct.case1.txt" "$work/rendered" ||
    fail "template differs from the reference rendering" "$work/rendered"
printf '[{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]' >"$work/two.json"
printf '{"chat_template": "{{ raise_exception(\\"only one message\\") if messages|length > 1 }}ok"}' \
    >"$work/tokenizer_config.json"
if "$cli" template --model "$work" --messages "$work/two.json" >"$work/out" 2>"$work/err"; then
    fail "a template error was reported as success" "$work/out"
fi
grep -q "only one message" "$work/err" || fail "the template's own message is not shown" "$work/err"

# generate --chat streams the reply; with a seed it is repeatable, and the text is
# exactly the decode of the printed ids.
"$cli" generate --model "$model" --prompt "Hello there" --chat --seed 5 --temperature 3 --max-tokens 12 \
    --print-ids >"$work/gen1" 2>"$work/err"
"$cli" generate --model "$model" --prompt "Hello there" --chat --seed 5 --temperature 3 --max-tokens 12 \
    --print-ids >"$work/gen2" 2>>"$work/err"
cmp -s "$work/gen1" "$work/gen2" || fail "the same seed gave another reply" "$work/gen1" "$work/gen2"
ids=$(tail -n 1 "$work/gen1")
[ "$(echo "$ids" | wc -w)" -le 12 ] || fail "more tokens than --max-tokens" "$work/gen1"
"$cli" detokenize --model "$model" --ids "$(echo "$ids" | tr ' ' ,)" >"$work/decoded"
head -c "$(wc -c <"$work/decoded")" "$work/gen1" | cmp -s - "$work/decoded" ||
    fail "the streamed text is not the decode of the reply" "$work/gen1" "$work/decoded"
# Without a chat template, generate --chat says so on standard error; standard output holds
# only the reply.
plain=$work/plain
mkdir "$plain"
for f in "$model"/*; do ln -s "$f" "$plain/"; done
rm "$plain/tokenizer_config.json"
sed 's/^\(  "chat_template": \)".*"\(,\{0,1\}\)$/\1null\2/' "$model/tokenizer_config.json" >"$plain/tokenizer_config.json"
grep -q '"chat_template": null' "$plain/tokenizer_config.json" || fail "no template to remove" "$plain/tokenizer_config.json"
"$cli" generate --model "$plain" --prompt "Hello there" --chat --seed 5 --max-tokens 4 >"$work/out" 2>"$work/err" ||
    fail "generate without a template failed" "$work/err"
grep -q "^Warning: the model has no chat template" "$work/err" || fail "no warning on standard error" "$work/err"
if grep -q "Warning" "$work/out"; then fail "the warning is in the reply" "$work/out"; fi
echo ok
