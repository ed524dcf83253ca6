#!/bin/sh
# `ondrel-cli download` against the loopback hub, which breaks off the first two transfers of the
# large file at 1.5 MB: without retries the download fails with the error text; the next run
# resumes, asks again when its transfer breaks off and prints the folder; a missing repository
# and a refused one exit non-zero, saying so; without --dir the model goes where the app looks for it.
set -eu
server=$1
cli=$2
work=$(mktemp -d)
"$server" 4000000 1500000 2 >"$work/endpoint" &
pid=$!
trap 'kill $pid; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/endpoint" ] && break; sleep 0.05; done
endpoint=$(cat "$work/endpoint")

if "$cli" download --retries 0 --endpoint "$endpoint" --repo owner/model --dir "$work/models" >"$work/out" 2>"$work/err"; then
    echo "a broken-off transfer was reported as success"; exit 1
fi
grep -q "Could not reach the model hub" "$work/err" || { cat "$work/err"; exit 1; }

"$cli" download --endpoint "$endpoint" --repo owner/model --dir "$work/models" >"$work/out" 2>"$work/err"
[ "$(cat "$work/out")" = "$work/models/owner/model" ] || { cat "$work/out" "$work/err"; exit 1; }
[ "$(stat -c %s "$work/models/owner/model/model.safetensors")" = 4000000 ]
grep -q "4.0 / 4.0 MB" "$work/err" || { cat "$work/err"; exit 1; }

if "$cli" download --endpoint "$endpoint" --repo owner/missing --dir "$work/models" >"$work/out" 2>"$work/err"; then
    echo "a missing repository was reported as success"; exit 1
fi
grep -q "HTTP 404" "$work/err" || { cat "$work/err"; exit 1; }

if "$cli" download --endpoint "$endpoint" --repo owner/refused --dir "$work/models" >"$work/out" 2>"$work/err"; then
    echo "a refused repository was reported as success"; exit 1
fi
tail -n 1 "$work/err" | grep -qx "The model hub refused access to repository owner/refused at revision main (HTTP 403): Container policy allows only some Hugging Face models" ||
    { cat "$work/err"; exit 1; }

XDG_CACHE_HOME="$work/cache" "$cli" download --endpoint "$endpoint" --repo owner/model >"$work/out" 2>"$work/err"
[ "$(cat "$work/out")" = "$work/cache/Ondrel/Ondrel/models/owner/model" ] || { cat "$work/out" "$work/err"; exit 1; }
echo ok
