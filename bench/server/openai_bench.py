"""Figures of `ondrel-cli serve` through the official openai client, on loopback:

- first-token time of each request of a growing conversation (12 turns: each request the one
  before, its reply and a new question), the prompt's tokens and how many were read already;
- time from a client's disconnect to the model being free: a stream is closed after its first
  tokens, and a one-token request is sent at once; its time to answer, less its own time when
  the model is idle;
- a load of CLIENTS clients x REQUESTS streamed requests each (a 503 is sent again after its
  Retry-After): requests per second, reply tokens per second, the wait for the first token
  (median and 95th percentile), the 503s, and the server's resident memory at its peak.

    python3 bench/server/openai_bench.py --cli build/src/cli/ondrel-cli --model /tmp/llama-3b-random -t 2

One JSON line per figure. Needs `pip install openai` (scripts/real-models' environment has it).
"""
import argparse
import json
import re
import statistics
import subprocess
import sys
import threading
import time

import openai


def start(cli, model, threads, queue):
    process = subprocess.Popen([cli, "serve", "--model", model, "--port", "0", "-q", "-t", str(threads),
                                "--queue", str(queue)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = re.match(r"Serving (\S+) at (http://\S+)", process.stdout.readline())
    if not found:
        process.kill()
        raise SystemExit("ondrel-cli serve did not start")
    return process, found.group(1), found.group(2)


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def first_token(client, model, messages, max_tokens):
    """Seconds to the first content chunk, the reply, and its usage."""
    started = time.monotonic()
    first = None
    text = ""
    usage = None
    for chunk in client.chat.completions.create(model=model, messages=messages, max_tokens=max_tokens, stream=True,
                                                temperature=0, stream_options={"include_usage": True}):
        if chunk.choices and chunk.choices[0].delta.content:
            first = first or time.monotonic() - started
            text += chunk.choices[0].delta.content
        if chunk.usage:
            usage = chunk.usage
    return first, text, usage


def growing_conversation(client, model, args):
    conversation = [{"role": "system", "content": "You are a helpful assistant."}]
    for turn in range(1, args.turns + 1):
        conversation.append({"role": "user", "content": f"Question {turn}: tell me one more fact about rivers, "
                                                        "in a sentence or two, please."})
        seconds, text, usage = first_token(client, model, conversation, args.reply_tokens)
        cached = usage.prompt_tokens_details.cached_tokens if usage.prompt_tokens_details else 0
        print(json.dumps({"figure": "growing_conversation", "request": turn, "ttft_s": round(seconds, 3),
                          "prompt_tokens": usage.prompt_tokens, "already_read": cached}), flush=True)
        conversation.append({"role": "assistant", "content": text})


def disconnect_to_free(client, model):
    question = [{"role": "user", "content": "Say yes."}]

    def one_token():
        started = time.monotonic()
        client.chat.completions.create(model=model, messages=question, max_tokens=1)
        return time.monotonic() - started

    idle = min(one_token() for _ in range(3))
    stream = client.chat.completions.create(model=model, messages=[{"role": "user", "content": "A long story."}],
                                            max_tokens=2000, stream=True)
    for index, _ in enumerate(stream):
        if index == 3:
            break
    stream.close()
    answered = one_token()
    print(json.dumps({"figure": "disconnect_to_free", "seconds": round(answered - idle, 3),
                      "one_token_request_s": round(answered, 3), "idle_one_token_request_s": round(idle, 3)}),
          flush=True)


def load(base_url, model, pid, args):
    waits, tokens, refusals, peak = [], [0], [0], [resident_mb(pid)]
    lock = threading.Lock()

    def one_client(number):
        own = openai.OpenAI(base_url=base_url, api_key="none", max_retries=0, timeout=600)
        for request in range(args.requests):
            messages = [{"role": "user", "content": f"Client {number}, request {request}: name a colour."}]
            while True:
                try:
                    seconds, _, usage = first_token(own, model, messages, args.reply_tokens)
                    break
                except openai.APIStatusError as error:
                    if error.status_code != 503:
                        raise
                    with lock:
                        refusals[0] += 1
                    time.sleep(float(error.response.headers.get("Retry-After", "1")))
            with lock:
                waits.append(seconds)
                tokens[0] += usage.completion_tokens
                peak[0] = max(peak[0], resident_mb(pid))

    started = time.monotonic()
    workers = [threading.Thread(target=one_client, args=(n,)) for n in range(args.clients)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    took = time.monotonic() - started
    waits.sort()
    print(json.dumps({"figure": "load", "clients": args.clients, "requests": len(waits),
                      "seconds": round(took, 1), "requests_per_s": round(len(waits) / took, 2),
                      "reply_tokens_per_s": round(tokens[0] / took, 1),
                      "first_token_wait_median_s": round(statistics.median(waits), 2),
                      "first_token_wait_p95_s": round(waits[int(0.95 * (len(waits) - 1))], 2),
                      "refused_503": refusals[0], "peak_resident_mb": round(peak[0])}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("-t", "--threads", type=int, default=2)
    parser.add_argument("--turns", type=int, default=12)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--requests", type=int, default=10)
    parser.add_argument("--reply-tokens", type=int, default=16)
    parser.add_argument("--queue", type=int, default=8, help="the server's --queue: below the clients, to see 503s")
    parser.add_argument("--parts", default="conversation,disconnect,load")
    args = parser.parse_args()
    parts = args.parts.split(",")

    process, model, base_url = start(args.cli, args.model, args.threads, args.queue)
    client = openai.OpenAI(base_url=base_url, api_key="none", max_retries=0, timeout=600)
    try:
        if "conversation" in parts:
            growing_conversation(client, model, args)
        if "disconnect" in parts:
            disconnect_to_free(client, model)
        if "load" in parts:
            load(base_url, model, process.pid, args)
    finally:
        process.terminate()
        process.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
