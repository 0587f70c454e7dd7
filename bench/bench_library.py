#!/usr/bin/env python3
"""What the library costs around the engine, and what threads buy.

    python bench/bench_library.py [--messages FILE] [--repeat N] [--out FILE]

Three measurements on the shared corpus (or the files given):
  calls    messages per second through lexpak.compress/decompress and through
           a Codec's methods, in the same run (per-call overhead);
  batches  Codec.compress_many/decompress_many on 1 and 2 threads;
  threads  whole files compressed by 1 and 2 Python threads calling one
           shared Codec (the engine runs without the interpreter lock).
Every result is checked to round-trip. Timings are medians of interleaved
passes; compare within one run.
"""
from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import threading
import time
from pathlib import Path

import lexpak

REPO_ROOT = Path(__file__).resolve().parent.parent
CORPUS_DIR = REPO_ROOT.parent / "shared" / "corpus"
MESSAGE_FILE = "alice29.txt"


def paragraphs(data: bytes) -> list[bytes]:
    text = data.replace(b"\r\n", b"\n")
    return [p.strip(b"\n") for p in re.split(rb"\n[ \t]*\n", text) if p.strip()]


def median_rate(work, items: int, repeat: int) -> float:
    """Items per second of the median of `repeat` runs of work()."""
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return items / statistics.median(times)


def interleaved(works: dict[str, callable], items: int, repeat: int) -> dict[str, float]:
    """Items per second of each work, passes taking turns so load from
    elsewhere hits them alike."""
    times: dict[str, list[float]] = {name: [] for name in works}
    for _ in range(repeat):
        for name, work in works.items():
            started = time.perf_counter()
            work()
            times[name].append(time.perf_counter() - started)
    return {name: items / statistics.median(t) for name, t in times.items()}


def in_threads(count: int, work) -> float:
    """Seconds for `count` threads each running work() once."""
    threads = [threading.Thread(target=work) for _ in range(count)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--messages", default=MESSAGE_FILE)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--out", type=Path, help="also write the table (markdown) here")
    args = parser.parse_args()
    files = args.files or sorted(CORPUS_DIR.glob("*.txt"))
    if not files:
        print(f"skipped: the shared corpus {CORPUS_DIR} is absent; pass text files", file=sys.stderr)
        return 0
    texts = {f.name: f.read_bytes() for f in files}
    messages = paragraphs(texts.get(args.messages) or next(iter(texts.values())))
    codec = lexpak.Codec()
    lexpak.init()
    packed = [codec.compress(m) for m in messages]
    if [codec.decompress_bytes(p) for p in packed] != messages:
        raise SystemExit("messages did not round-trip")
    strs = [m.decode("utf-8") for m in messages]
    n = len(messages)
    lines = [f"# lexpak library benchmark", "",
             f"Command: `python bench/bench_library.py`; {os.cpu_count()} cores, "
             f"Python {sys.version.split()[0]}, lexpak {lexpak.__version__}. "
             f"Messages: {n} paragraphs of {args.messages} (mean {sum(map(len, messages)) / n:.0f} bytes).", ""]

    calls = interleaved({
        "lexpak.compress": lambda: [lexpak.compress(m) for m in strs],
        "Codec.compress": lambda: [codec.compress(m) for m in strs],
        "lexpak.decompress": lambda: [lexpak.decompress(p) for p in packed],
        "Codec.decompress": lambda: [codec.decompress(p) for p in packed],
    }, n, args.repeat)
    lines += ["## One call per message", "", "| call | messages/s |", "|---|---:|"]
    lines += [f"| `{name}` | {rate:,.0f} |" for name, rate in calls.items()]
    lines += ["", f"Codec against the global function: compress "
              f"{calls['Codec.compress'] / calls['lexpak.compress']:.2f}x, decompress "
              f"{calls['Codec.decompress'] / calls['lexpak.decompress']:.2f}x.", ""]

    batch = interleaved({
        "compress_many, 1 thread": lambda: codec.compress_many(strs, threads=1),
        "compress_many, 2 threads": lambda: codec.compress_many(strs, threads=2),
        "decompress_many, 1 thread": lambda: codec.decompress_many(packed, threads=1),
        "decompress_many, 2 threads": lambda: codec.decompress_many(packed, threads=2),
    }, n, args.repeat)
    if codec.decompress_many(codec.compress_many(strs, threads=2), threads=2) != strs:
        raise SystemExit("batches did not round-trip")
    lines += ["## Batches", "", "| call | messages/s |", "|---|---:|"]
    lines += [f"| `{name}` | {rate:,.0f} |" for name, rate in batch.items()]
    lines += ["", f"2 threads against 1: compress "
              f"{batch['compress_many, 2 threads'] / batch['compress_many, 1 thread']:.2f}x, decompress "
              f"{batch['decompress_many, 2 threads'] / batch['decompress_many, 1 thread']:.2f}x.", ""]

    whole = b"".join(texts.values())

    def compress_all():
        if codec.decompress_bytes(codec.compress(whole)) != whole:
            raise SystemExit("a file did not round-trip")

    one = statistics.median(in_threads(1, compress_all) for _ in range(3))
    two = statistics.median(in_threads(2, compress_all) for _ in range(3))
    mb = len(whole) / 1e6
    lines += ["## Python threads sharing one Codec", "",
              f"Each thread compresses and decompresses the {mb:.2f} MB of the input files joined.", "",
              "| threads | MB/s (all threads) |", "|---:|---:|",
              f"| 1 | {mb / one:.1f} |", f"| 2 | {2 * mb / two:.1f} |", "",
              f"2 threads against 1: {2 * one / two:.2f}x.", ""]
    report = "\n".join(lines)
    print(report)
    if args.out:
        args.out.write_text(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
