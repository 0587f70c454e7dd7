"""Soak run: a million short messages compressed and decompressed in a loop,
with the resident memory printed every 100,000 messages. A flat column means
no call leaks.

    python bench/soak.py [--messages N] [--every K]
"""
import argparse
import os
import pathlib
import sys
import time

import lexpak

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"
FALLBACK = [
    "Hello, world!",
    "The quick brown fox jumps over the lazy dog.",
    "Meeting moved to 3pm; please bring the Q3 numbers.",
    "  It was the best of times, it was the worst of times.\n",
    "na\u00efve caf\u00e9 r\u00e9sum\u00e9, McDonald's and NASA",
]
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE / (1 << 20)


def short_messages(limit: int = 5000) -> list[str]:
    """Lines of the shared corpus as short messages, or a few built-in ones."""
    out = []
    for path in sorted(CORPUS.glob("*.txt")):
        for line in path.read_bytes().decode("latin-1").splitlines():
            line = line.strip()
            if 8 <= len(line) <= 200:
                out.append(line)
    if not out:
        print(f"shared corpus not found at {CORPUS}; using {len(FALLBACK)} built-in messages")
        return FALLBACK
    return out[:limit]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--every", type=int, default=100_000)
    args = parser.parse_args()

    messages = short_messages()
    lexpak.init()
    start_rss = resident_mib()
    print(f"{len(messages)} distinct messages; resident memory at start {start_rss:.1f} MiB")
    print(f"{'messages':>10} {'resident MiB':>13} {'change MiB':>11} {'seconds':>8}")
    start = time.perf_counter()
    packed_bytes = raw_bytes = 0
    first_report = None
    for i in range(1, args.messages + 1):
        text = messages[i % len(messages)]
        packed = lexpak.compress(text)
        if lexpak.decompress(packed) != text:
            print(f"round trip failed for {text!r}")
            return 1
        packed_bytes += len(packed)
        raw_bytes += len(text.encode())
        if i % args.every == 0:
            rss = resident_mib()
            first_report = rss if first_report is None else first_report
            print(f"{i:>10} {rss:>13.1f} {rss - start_rss:>+11.1f} "
                  f"{time.perf_counter() - start:>8.1f}")
            sys.stdout.flush()
    if first_report is not None:
        print(f"growth after the first report: {resident_mib() - first_report:+.2f} MiB; "
              f"packed {packed_bytes / raw_bytes:.3f} of the UTF-8 size")
    return 0


if __name__ == "__main__":
    sys.exit(main())
