"""Real answers from the real model through the app's own send path (ondrel-cli send), most
likely token first: a capital, a product, a fact found only in a PDF attached to the
conversation, and replies that end at the end of their turn.

Run by tests/real-model/with_reference.sh with --model-variable ONDREL_REAL_CHAT_MODEL_DIR, which
passes --model; only the standard library is used here.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MARKERS = ("<|", "|>", "<s>", "</s>")


def pdf_with_pages(pages):
    """A PDF of one page per list of lines, in Helvetica, as a text-layer PDF writer makes it."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for lines in pages:
        body = "BT /F1 11 Tf 14 TL 56 780 Td\n"
        for line in lines:
            escaped = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
            body += f"({escaped}) Tj T*\n"
        body += "ET"
        objects.append(f"<< /Length {len(body.encode('latin-1'))} >>\nstream\n{body}\nendstream")
        content = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    out = b"%PDF-1.4\n"
    offsets = []
    for number, text in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{text}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def wrapped(text, width=90):
    lines, line = [], ""
    for word in text.split():
        if len(line) + len(word) + 1 > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}".strip()
    return lines + [line] if line else lines


def filler_pages(count):
    """Pages of a real text (a licence Debian ships) around the invented fact."""
    with open("/usr/share/common-licenses/GPL-3", encoding="utf-8") as f:
        words = " ".join(f.read().split()[:600 * count])
    lines = wrapped(words)
    per_page = max(1, len(lines) // count)
    return [lines[i * per_page:(i + 1) * per_page] for i in range(count)]


class Session:
    def __init__(self, cli, model, store):
        self.cli, self.model, self.store = cli, model, store

    def run(self, *args):
        done = subprocess.run([self.cli, *args, "--store", self.store], capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            raise SystemExit(f"FAILED: ondrel-cli {args[0]} exited {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def new(self):
        return self.run("new").strip()

    def ask(self, conversation, question):
        self.run("send", "--conversation", conversation, "--model", self.model, "--temperature", "0",
                 "--text", question)
        messages = json.loads(self.run("show", "--conversation", conversation))["messages"]
        reply = messages[-1]
        if reply["role"] != "assistant":
            raise SystemExit(f"FAILED: the newest message after asking {question!r} is not a reply")
        return reply["text"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--model", required=True)
    p.add_argument("--cli", required=True)
    args = p.parse_args()

    failures = []

    def expect(question, reply, wanted):
        print(f"Q: {question}\nA: {reply}\n")
        if wanted not in reply:
            failures.append(f"the reply to {question!r} does not contain {wanted!r}: {reply!r}")
        if any(m in reply for m in MARKERS):
            failures.append(f"the reply to {question!r} holds template markers: {reply!r}")
        if not reply.strip() or len(reply) > 1500:
            failures.append(f"the reply to {question!r} did not end at the end of its turn ({len(reply)} characters)")

    with tempfile.TemporaryDirectory() as work:
        env_states = os.path.join(work, "states")
        os.environ["XDG_CACHE_HOME"] = env_states  # kept conversation states of this run only
        if os.environ.get("ONDREL_REAL_ENCODER_DIR"):  # the passages chosen as the app chooses them
            os.environ["ONDREL_EMBEDDING_MODEL_DIR"] = os.environ["ONDREL_REAL_ENCODER_DIR"]
        session = Session(args.cli, args.model, os.path.join(work, "store.sqlite"))

        chat = session.new()
        for question, wanted in (("What is the capital of France?", "Paris"), ("What is 17 times 23?", "391")):
            expect(question, session.ask(chat, question), wanted)

        fact = ("The Velmora Accord was signed in the harbour town of Quenby by Ilse Brandtvik. "
                "The registry number of the Velmora Accord is 58213, as the harbour archive records it.")
        pages = filler_pages(4)
        pages[2] = pages[2][: len(pages[2]) // 2] + wrapped(fact) + pages[2][len(pages[2]) // 2:]
        pdf = os.path.join(work, "harbour-archive.pdf")
        with open(pdf, "wb") as f:
            f.write(pdf_with_pages(pages))
        documents = session.new()
        session.run("attach", "--conversation", documents, pdf)
        question = "What is the registry number of the Velmora Accord?"
        expect(question, session.ask(documents, question), "58213")

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("real answers: all as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
