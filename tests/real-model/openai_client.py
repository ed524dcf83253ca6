"""The real `openai` Python client, and curl, against `ondrel-cli serve` on loopback with a real
model (SmolLM2-135M-Instruct): the model list, chat whole and streamed, usage, stop sequences,
the same reply for the same seed, what is kept of a growing conversation, embeddings without an
embedding model, a wrong key, refused requests, a stream the client cancels, and SIGTERM while
a reply streams.

Run by tests/real-model/with_reference.sh, which passes --model; needs the `openai` package
(scripts/real-models installs it with the reference packages).
"""
import argparse
import json
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import openai

KEY = "sk-ondrel-test-key"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Server:
    """ondrel-cli serve on a free loopback port; its standard error is kept line by line."""

    def __init__(self, cli, model):
        self.process = subprocess.Popen(
            [cli, "serve", "--model", model, "--port", "0", "--api-key", KEY, "-t", "2"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()
        line = self.process.stdout.readline()
        found = re.match(r"Serving (\S+) at (http://\S+)", line)
        if not found:
            self.process.kill()
            raise SystemExit(f"ondrel-cli serve did not start: {line!r}")
        self.model_id, self.base_url = found.group(1), found.group(2)

    def _drain(self):
        for line in self.process.stderr:
            self.log.put(line.rstrip("\n"))

    def log_lines(self, wait=0.0):
        time.sleep(wait)
        lines = []
        while not self.log.empty():
            lines.append(self.log.get())
        return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--cli", required=True)
    args = parser.parse_args()

    server = Server(args.cli, args.model)
    client = openai.OpenAI(base_url=server.base_url, api_key=KEY, max_retries=0, timeout=120)
    model = server.model_id

    listed = client.models.list()
    check([m.id for m in listed.data] == [model], f"the model list holds the model ({model})")

    question = [{"role": "user", "content": "What is the capital of France?"}]
    whole = client.chat.completions.create(model=model, messages=question, temperature=0, max_tokens=60)
    answer = whole.choices[0].message.content
    check("Paris" in answer, f"a whole reply answers: {answer!r}")
    check(whole.choices[0].finish_reason == "stop", "it ends at the end of its turn")
    usage = whole.usage
    check(usage.prompt_tokens > 0 and 0 < usage.completion_tokens <= 60
          and usage.total_tokens == usage.prompt_tokens + usage.completion_tokens, f"usage: {usage}")

    chunks = list(client.chat.completions.create(model=model, messages=question, temperature=0, max_tokens=60,
                                                 stream=True, stream_options={"include_usage": True}))
    streamed = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    check(streamed == answer, "the streamed reply is the whole one, piece by piece")
    check(chunks[0].choices[0].delta.role == "assistant", "the stream starts with the assistant's role")
    finish = [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason]
    check(finish == ["stop"], f"one finish reason: {finish}")
    check(chunks[-1].usage is not None and chunks[-1].usage.completion_tokens == usage.completion_tokens,
          "the stream's last chunk has the usage")

    stopped = client.chat.completions.create(model=model, messages=question, temperature=0, max_tokens=60,
                                             stop=["Paris"])
    check(stopped.choices[0].message.content == answer.split("Paris")[0]
          and stopped.choices[0].finish_reason == "stop", f"a stop sequence: {stopped.choices[0].message.content!r}")

    story = [{"role": "user", "content": "Tell me a short story about a cat."}]
    seeded = [client.chat.completions.create(model=model, messages=story, temperature=1.0, seed=s, max_tokens=40)
              .choices[0].message.content for s in (7, 7, 8)]
    check(seeded[0] == seeded[1], "the same seed gives the same reply twice")
    check(seeded[0] != seeded[2], "another seed another")

    conversation = [{"role": "system", "content": "You are a helpful assistant. Answer in one sentence."}]
    cached = []
    for turn in range(6):
        conversation.append({"role": "user", "content": f"Name a fruit that starts with the letter {'ABCDEF'[turn]}."})
        reply = client.chat.completions.create(model=model, messages=conversation, temperature=0, max_tokens=30)
        details = reply.usage.prompt_tokens_details
        cached.append((reply.usage.prompt_tokens, details.cached_tokens if details else 0))
        conversation.append({"role": "assistant", "content": reply.choices[0].message.content})
    check(all(c >= p_prev for (_, c), (p_prev, _) in zip(cached[1:], cached[:-1])),
          f"a growing conversation is read once (prompt, already read): {cached}")

    try:
        client.embeddings.create(model=model, input="hello")
        check(False, "embeddings without an embedding model are refused")
    except openai.NotFoundError as error:
        check(error.status_code == 404, f"embeddings without an embedding model: {error.message}")

    try:
        openai.OpenAI(base_url=server.base_url, api_key="sk-wrong", max_retries=0).models.list()
        check(False, "a wrong key is refused")
    except openai.AuthenticationError as error:
        check(KEY not in str(error.body) and "sk-wrong" not in str(error.body), "a wrong key is refused (401)")

    for name, call, expected in [
        ("n = 2", lambda: client.chat.completions.create(model=model, messages=question, n=2), openai.BadRequestError),
        ("an unknown model", lambda: client.chat.completions.create(model="gpt-4o", messages=question),
         openai.NotFoundError),
        ("tools", lambda: client.chat.completions.create(
            model=model, messages=question,
            tools=[{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]),
         openai.BadRequestError),
    ]:
        try:
            call()
            check(False, f"{name} is refused")
        except expected as error:
            check(isinstance(error.body, dict) and error.body.get("message"), f"{name} is refused: {error.message}")

    server.log_lines()
    long_story = [{"role": "user", "content": "Write a very long story about the sea, with many chapters."}]
    stream = client.chat.completions.create(model=model, messages=long_story, max_tokens=2000, stream=True)
    received = 0
    for chunk in stream:
        received += 1
        if received == 3:
            break
    stream.close()
    started = time.monotonic()
    after = client.chat.completions.create(model=model, messages=question, temperature=0, max_tokens=5)
    check(after.choices[0].message.content != "", "after a cancelled stream the next request is answered")
    cancelled = [line for line in server.log_lines(0.2) if line.startswith("completion:") and line.endswith("cancelled")]
    tokens = int(re.search(r"read\), (\d+) reply", cancelled[0]).group(1)) if cancelled else None
    check(tokens is not None and tokens < 2000,
          f"a cancelled stream stops its generation ({tokens} of 2000 tokens written; the next answered "
          f"{time.monotonic() - started:.2f}s later)")

    body = json.dumps({"model": model, "messages": question, "temperature": 0, "max_tokens": 60})
    curl = ["curl", "-s", "--max-time", "120", f"{server.base_url}/chat/completions",
            "-H", f"Authorization: Bearer {KEY}", "-H", "Content-Type: application/json"]
    plain = json.loads(subprocess.run(curl + ["-d", body], capture_output=True, text=True, check=True).stdout)
    check(plain["choices"][0]["message"]["content"] == answer, "curl gets the same whole reply")
    events = subprocess.run(curl + ["-N", "-d", json.dumps({**json.loads(body), "stream": True})],
                            capture_output=True, text=True, check=True).stdout.strip().split("\n\n")
    check(events[-1] == "data: [DONE]" and all(e.startswith("data: ") for e in events),
          f"curl -N gets server-sent events ending in [DONE] ({len(events)} events)")

    # SIGTERM while a reply streams: the server ends within a second
    stream = client.chat.completions.create(model=model, messages=long_story, max_tokens=2000, stream=True)
    next(iter(stream))
    signalled = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    status = server.process.wait(timeout=30)
    took = time.monotonic() - signalled
    check(status == 0 and took < 1.0, f"SIGTERM ends the server within a second ({took:.2f}s, status {status})")

    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
