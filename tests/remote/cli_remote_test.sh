#!/bin/bash
# ondrel-cli send, regenerate and chat with --endpoint against ondrel-cli serve on loopback (its
# key through ONDREL_API_KEY): replies stream and are stored, Ctrl+C in chat stops a reply and the
# server sees its connection go, a wrong key is a stored error, plain http to the internet is
# refused before anything is sent; and the key is in no output, no file the commands write (the
# store, the settings, the caches) and no export.
set -eu
cli=$1
model=$2
work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
key="cli-key-$RANDOM-$$-7e1"
ONDREL_API_KEY="$key" "$cli" serve --model "$model" --model-id remote-test --port 0 -t 1 >"$work/serve.out" 2>"$work/serve.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do grep -q "Serving" "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -E 's/.* at (http[^ ]*).*/\1/' "$work/serve.out")
store="$work/store.sqlite"
fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "== $f"; cat "$f"; done; exit 1; }

conversation=$("$cli" new --store "$store")
remote=(--endpoint "$url" --remote-model remote-test)

ONDREL_API_KEY="$key" "$cli" send --store "$store" --conversation "$conversation" --text "Hello" "${remote[@]}" \
    --temperature 0 >"$work/send.out" 2>"$work/send.err" || fail "send"
[ -s "$work/send.out" ] || fail "send printed no reply"
grep -q "Error" "$work/send.out" && fail "send stored an error"

ONDREL_API_KEY="$key" "$cli" regenerate --store "$store" --conversation "$conversation" "${remote[@]}" \
    >"$work/regenerate.out" 2>"$work/regenerate.err" || fail "regenerate"
[ -s "$work/regenerate.out" ] || fail "regenerate printed no reply"

# chat: two lines, each replied to; the reply is the stored one
printf 'First line\nSecond line\n' | ONDREL_API_KEY="$key" "$cli" chat --store "$store" \
    --conversation "$conversation" "${remote[@]}" --max-tokens 20 >"$work/chat.out" 2>"$work/chat.err" || fail "chat"
"$cli" show --store "$store" --conversation "$conversation" >"$work/show.out" 2>"$work/show.err"
[ "$(grep -c '"role": "user"' "$work/show.out")" = 3 ] || fail "chat did not store both lines"

# Ctrl+C during a long reply stops it, keeps its text, and the server cancels its generation (a
# conversation of its own, so that the server starts the reply at once; greedy, so that its first
# pieces are the printable ones "send" got)
long=$("$cli" new --store "$store")
mkfifo "$work/input"
ONDREL_API_KEY="$key" "$cli" chat --store "$store" --conversation "$long" "${remote[@]}" --max-tokens 3000 \
    --temperature 0 <"$work/input" >"$work/stop.out" 2>"$work/stop.err" &
chat=$!
exec 3>"$work/input"
echo "Hello" >&3
for _ in $(seq 3000); do [ -s "$work/stop.out" ] && break; sleep 0.01; done
[ -s "$work/stop.out" ] || fail "the long reply did not stream"
kill -INT $chat
for _ in $(seq 1000); do grep -q "reply tokens, cancelled" "$work/serve.log" && break; sleep 0.01; done
grep -q "reply tokens, cancelled" "$work/serve.log" || fail "the server did not see the stop"
exec 3>&-
wait $chat || fail "chat after a stop"
"$cli" show --store "$store" --conversation "$long" >"$work/show.out" 2>"$work/show.err"
python3 - "$work/show.out" <<'PY' || fail "the stopped reply"
import json, sys
messages = json.load(open(sys.argv[1]))["messages"]
last = messages[-1]
assert len(messages) == 2 and last["role"] == "assistant", messages
assert last["text"] and not last["text"].startswith("Error"), last
PY

# a wrong key: the reply is the stored error, and the wrong key is not shown either
ONDREL_API_KEY="wrong-$key" "$cli" send --store "$store" --conversation "$conversation" --text "Again" "${remote[@]}" \
    >"$work/wrong.out" 2>"$work/wrong.err" || fail "send with a wrong key"
grep -q "^Error: The server at 127.0.0.1:[0-9]* refused the API key (HTTP 401)" "$work/wrong.out" || fail "wrong key"

# refused before anything is sent
if "$cli" send --store "$store" --conversation "$conversation" --text "x" --endpoint http://203.0.113.9:8000 \
    --remote-model m >"$work/plain.out" 2>"$work/plain.err"; then fail "plain http to the internet was accepted"; fi
grep -q "plain http:// is accepted only" "$work/plain.err" || fail "plain http refusal"
if "$cli" send --store "$store" --conversation "$conversation" --text "x" --endpoint "$url" \
    >"$work/nomodel.out" 2>"$work/nomodel.err"; then fail "--endpoint without --remote-model was accepted"; fi

"$cli" export --store "$store" --conversation "$conversation" --format markdown >"$work/export.md" \
    2>"$work/export.err" || fail "export"
"$cli" export --store "$store" --all >"$work/export.json" 2>>"$work/export.err" || fail "export"
grep -q "First line" "$work/export.md" || fail "the export lacks the conversation"
grep -q "$long" "$work/export.json" || fail "the export lacks the stopped conversation"

# the key: in no output of the commands, no file they wrote (serve's own files aside)
if grep -rl --exclude=serve.out --exclude=serve.log -e "$key" "$work"; then fail "the key was written"; fi
echo "cli remote: all checks passed"
