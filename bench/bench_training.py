#!/usr/bin/env python3
"""Held-out sizes of trained assets against the built-in ones and zstd with a dictionary.

For each corpus, one message in five is held out (by hash); train_vocabulary trains on
the others (choosing the size on them) and every held-out message is
compressed on its own with the trained assets, the built-in assets and
zstd -19 with a dictionary trained on the same training messages (the best
of a few dictionary sizes). Prints bytes, bits per byte, training time and,
with --breakdown, where the bits of the held-out messages go.

Corpora: "corpus" is the paragraphs of ../shared/corpus/*.txt; "chat" is
short chat messages from bench/chat_corpus.py (12,000, seed 7).

With --scale FILE, it times `lexpak train-vocab` on FILE instead (in a fresh
interpreter, whose peak memory it reads from /proc), for corpora of any size.

Usage: python bench/bench_training.py [corpus] [chat] [--size N] [--breakdown]
       python bench/bench_training.py --scale FILE [--split HOW] [-T N]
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


def zstd_bare(train: list[bytes], held_out: list[bytes]) -> int | None:
    """zstd with a dictionary as above, less what its frames carry that
    lexpak's streams do not: the magic number, dictionary id and content size."""
    try:
        import zstandard
    except ImportError:
        return None
    from lexpak import training

    best = None
    for dict_size in training.ZSTD_DICT_SIZES:
        if dict_size > sum(map(len, train)):
            break
        try:
            zdict = zstandard.train_dictionary(dict_size, train, level=training.ZSTD_LEVEL)
        except zstandard.ZstdError:
            continue
        compressor = zstandard.ZstdCompressor(level=training.ZSTD_LEVEL, dict_data=zdict,
                                              write_content_size=False, write_dict_id=False)
        size = sum(len(compressor.compress(m)) - 4 for m in held_out)
        best = size if best is None else min(best, size)
    return best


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
    from lexpak import _engine

    holds = _engine.held_out(messages, training.HOLDOUT_EVERY)
    train = [m for m, h in zip(messages, holds) if not h]
    held_out = [m for m, h in zip(messages, holds) if h]
    print(row("  the same, less magic, dictionary id, size", zstd_bare(train, held_out)))
    gains = [f"{100 * (1 - report.trained_bytes / report.builtin_bytes):.1f} % below built-in"]
    if report.zstd_bytes:
        gains.append(f"{100 * (1 - report.trained_bytes / report.zstd_bytes):.1f} % below zstd")
    print("  trained: " + ", ".join(gains))
    print("  sizes tried: " + ", ".join(f"{s:,}: {b:,}" for s, b in report.trials.items()))
    print(f"  training time {seconds:.1f} s ({corpus_bytes / seconds / 1e6:.3f} MB/s)")
    if breakdown:
        import bit_breakdown

        codec, entries = report.held_out_codec
        wordlist = b"\n".join(entries) + b"\n"
        print(bit_breakdown.report(bit_breakdown.breakdown(held_out, wordlist, codec.matrix, codec)))
    print()


# Runs the command line's train-vocab in this fresh interpreter and reports
# its peak resident memory on standard error.
SCALE_CHILD = """
import sys
from lexpak import cli
status = cli.main(sys.argv[1:])
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:"))
print(f"peak {peak}", file=sys.stderr)
sys.exit(status)
"""


def scale(path: str, split: str, threads: int) -> None:
    import os
    import subprocess

    size = os.path.getsize(path)
    with tempfile.TemporaryDirectory() as out:
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", SCALE_CHILD, "train-vocab", "-q", "-o", out,
                               "--split", split, "-T", str(threads), path],
                              capture_output=True, text=True)
        seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    peak = int(done.stderr.split("peak ")[-1])
    print(done.stdout.rstrip())
    print(f"{path}: {size:,} bytes in {seconds:.1f} s ({size / seconds / 1e6:.2f} MB/s), "
          f"peak memory {peak / 2**20:,.0f} MiB, {threads or os.cpu_count()} threads")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpora", nargs="*", metavar="corpus|chat",
                        help="which corpora (default: both)")
    parser.add_argument("--size", type=int, help="vocabulary entries (default: the size search)")
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--scale", metavar="FILE", help="time train-vocab on FILE")
    parser.add_argument("--split", default="line", help="with --scale (default: line)")
    parser.add_argument("-T", "--threads", type=int, default=0, help="with --scale (0: every core)")
    args = parser.parse_args()
    if args.scale:
        scale(args.scale, args.split, args.threads)
        return 0
    unknown = set(args.corpora) - {"corpus", "chat"}
    if unknown:
        parser.error(f"unknown corpus {sorted(unknown)[0]!r}: corpus or chat")
    for name in args.corpora or ["corpus", "chat"]:
        run(name, args.size, args.breakdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
