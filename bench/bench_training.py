#!/usr/bin/env python3
"""Held-out sizes of trained assets against the built-in ones and zstd with a dictionary.

For each corpus, every fifth message is held out; train_vocabulary trains on
the others (choosing the size on them) and every held-out message is
compressed on its own with the trained assets, the built-in assets and
zstd -19 with a dictionary trained on the same training messages (the best
of a few dictionary sizes). Prints bytes, bits per byte, training time and,
with --breakdown, where the bits of the held-out messages go.

Corpora: "corpus" is the paragraphs of ../shared/corpus/*.txt; "chat" is
short chat messages from bench/chat_corpus.py (12,000, seed 7).

Usage: python bench/bench_training.py [corpus] [chat] [--size N] [--breakdown]
"""
from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tools"))

CORPUS_DIR = REPO.parent / "shared" / "corpus"


def load(name: str) -> list[bytes]:
    from lexpak.training import split_messages

    if name == "corpus":
        files = sorted(CORPUS_DIR.glob("*.txt"))
        if not files:
            raise SystemExit(f"no corpus at {CORPUS_DIR}")
        return [m for f in files for m in split_messages(f.read_bytes())]
    from chat_corpus import chat_corpus

    return [m.encode() for m in chat_corpus(12_000, seed=7)]


def run(name: str, size: int | None, breakdown: bool) -> None:
    from lexpak import training

    messages = load(name)
    with tempfile.TemporaryDirectory() as out:
        started = time.perf_counter()
        report = training.train_vocabulary(messages, out, size)
        seconds = time.perf_counter() - started
    held = report.held_out_bytes
    corpus_bytes = sum(map(len, messages))

    def row(label: str, size: int | None) -> str:
        if size is None:
            return f"  {label:<44} {'-':>9}"
        return f"  {label:<44} {size:>9,} {8 * size / held:>6.3f}"

    print(f"{name}: {len(messages):,} messages, {corpus_bytes:,} bytes; held out "
          f"{report.held_out_messages:,} ({held:,} bytes)")
    print(row(f"trained ({report.size:,} entries)", report.trained_bytes))
    print(row("built-in assets", report.builtin_bytes))
    print(row(report.zstd_note if report.zstd_bytes else "zstd", report.zstd_bytes))
    gains = [f"{100 * (1 - report.trained_bytes / report.builtin_bytes):.1f} % below built-in"]
    if report.zstd_bytes:
        gains.append(f"{100 * (1 - report.trained_bytes / report.zstd_bytes):.1f} % below zstd")
    print("  trained: " + ", ".join(gains))
    print("  sizes tried: " + ", ".join(f"{s:,}: {b:,}" for s, b in report.trials.items()))
    print(f"  training time {seconds:.1f} s ({corpus_bytes / seconds / 1e6:.3f} MB/s)")
    if breakdown:
        import bit_breakdown

        held_out = messages[training.HOLDOUT_EVERY - 1::training.HOLDOUT_EVERY]
        codec, entries = report.held_out_codec
        wordlist = b"\n".join(entries) + b"\n"
        print(bit_breakdown.report(bit_breakdown.breakdown(held_out, wordlist, codec.matrix, codec)))
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpora", nargs="*", choices=("corpus", "chat"), default=["corpus", "chat"])
    parser.add_argument("--size", type=int, help="vocabulary entries (default: the size search)")
    parser.add_argument("--breakdown", action="store_true")
    args = parser.parse_args()
    for name in args.corpora:
        run(name, args.size, args.breakdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
