#!/usr/bin/env python3
"""The command line and its files: frame overhead, startup, threads, block sizes.

    python bench/bench_cli.py [--big-mb N] [--skip-big] [--out FILE]

  overhead   a 24-byte text and 200 short paragraphs as .lxp files, against
             gzip -9 files and the bare packed streams;
  startup    `lexpak --version` and compressing a 1 KB file, above the bare
             interpreter's own start (median of repeated runs);
  threads    compressing and restoring a large file (the corpus repeated)
             with -T 1 and -T 2;
  blocks     ratio, speed and peak memory each way of the large file for
             each block size from -1 to -9;
  worst      peak memory compressing random letters in one large block.
Uses the shared corpus (../shared/corpus). Timings are medians; compare
within one run.
"""
from __future__ import annotations

import argparse
import gzip
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "corpus"
LEXPAK = Path(sys.executable).parent / "lexpak"
SHORT = b"Are you free at 6 today?"


def paragraphs(data: bytes) -> list[bytes]:
    text = data.replace(b"\r\n", b"\n")
    return [p.strip(b"\n") for p in re.split(rb"\n[ \t]*\n", text) if p.strip()]


def median_seconds(argv: list[str], runs: int) -> float:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(argv, check=True, capture_output=True)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def peak_and_seconds(argv: list[str]) -> tuple[float, float]:
    """Peak resident MiB of a command (its own process) and its wall time."""
    started = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", *argv], stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
    _, err = proc.communicate()
    seconds = time.perf_counter() - started
    if proc.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{err.decode()}")
    return int(err.decode().split()[-1]) / 1024, seconds


def overhead(work: Path) -> list[str]:
    import lexpak

    lines = ["## Frame overhead", "", "| input | .lxp files | gzip -9 files | bare packed streams |",
             "|---|---:|---:|---:|"]
    short = work / "short.txt"
    short.write_bytes(SHORT)
    subprocess.run([LEXPAK, "-kf", short], check=True)
    lines.append(f"| one {len(SHORT)}-byte text | {(work / 'short.txt.lxp').stat().st_size} | "
                 f"{len(gzip.compress(SHORT, 9, mtime=0)) + len(short.name) + 1} | "
                 f"{len(lexpak.compress(SHORT))} |")
    texts = paragraphs((CORPUS / "alice29.txt").read_bytes())[:200]
    folder = work / "paragraphs"
    folder.mkdir()
    for i, text in enumerate(texts):
        (folder / f"p{i:03}.txt").write_bytes(text)
    subprocess.run([LEXPAK, "-rkf", folder], check=True)
    lxp = sum(p.stat().st_size for p in folder.glob("*.lxp"))
    # gzip -9 as the gzip command writes it: the header names the file.
    gz = sum(len(gzip.compress(t, 9, mtime=0)) + len(f"p{i:03}.txt") + 1 for i, t in enumerate(texts))
    bare = sum(len(lexpak.compress(t)) for t in texts)
    lines.append(f"| 200 paragraphs of alice29.txt ({sum(map(len, texts)):,} bytes) | {lxp:,} | "
                 f"{gz:,} | {bare:,} |")
    return lines + [""]


def startup(work: Path, runs: int) -> list[str]:
    kb = work / "one.txt"
    kb.write_bytes((CORPUS / "alice29.txt").read_bytes()[20000:21024])
    bare = median_seconds([sys.executable, "-c", "pass"], runs)
    version = median_seconds([str(LEXPAK), "--version"], runs)
    one_kb = median_seconds([str(LEXPAK), "-kf", str(kb)], runs)
    return ["## Start-up", "", "| command | median ms | above the bare interpreter |", "|---|---:|---:|",
            f"| `python -c pass` | {bare * 1000:.1f} | |",
            f"| `lexpak --version` | {version * 1000:.1f} | {(version - bare) * 1000:+.1f} |",
            f"| `lexpak -kf` on 1 KB | {one_kb * 1000:.1f} | {(one_kb - bare) * 1000:+.1f} |", ""]


def big_file(work: Path, megabytes: int) -> Path:
    joined = b"".join(p.read_bytes() for p in sorted(CORPUS.glob("*.txt")))
    path = work / "big.txt"
    with open(path, "wb") as f:
        written = 0
        while written < megabytes * 1_000_000:
            f.write(joined)
            written += len(joined)
    return path


def threads(path: Path) -> list[str]:
    size = path.stat().st_size / 1e6
    lines = ["## Threads", "", f"{path.stat().st_size / 1e6:.0f} MB: the corpus files joined and repeated, "
             "default block size.", "", "| | compress s | MB/s | restore s | MB/s |",
             "|---|---:|---:|---:|---:|"]
    outputs = []
    for t in (1, 2):
        out = path.with_suffix(f".T{t}.lxp")
        _, c = peak_and_seconds([str(LEXPAK), "-kf", "-T", str(t), "-o", str(out), str(path)])
        _, d = peak_and_seconds([str(LEXPAK), "-dkf", "-T", str(t), "-o", str(path) + ".back", str(out)])
        outputs.append(out.read_bytes())
        lines.append(f"| -T {t} | {c:.2f} | {size / c:.1f} | {d:.2f} | {size / d:.1f} |")
    if outputs[0] != outputs[1]:
        raise SystemExit("-T 1 and -T 2 wrote different files")
    return lines + ["", "The two outputs are identical byte for byte.", ""]


def block_sizes(path: Path) -> list[str]:
    lines = ["## Block sizes", "", f"The same {path.stat().st_size / 1e6:.0f} MB file; -T 2 for both directions.",
             "", "| option | block | bits/byte | compress MB/s | peak MiB compressing | "
             "restore MB/s | peak MiB restoring |", "|---|---:|---:|---:|---:|---:|---:|"]
    size = path.stat().st_size
    for option in ([f"-{level}"] for level in range(1, 10)):
        out = path.with_suffix(".blocks.lxp")
        peak, seconds = peak_and_seconds([str(LEXPAK), *option, "-kf", "-T", "2", "-o", str(out), str(path)])
        back_peak, back_seconds = peak_and_seconds([str(LEXPAK), "-dkf", "-T", "2", "-o", str(path) + ".back",
                                                    str(out)])
        block = (256 << 10) << (int(option[0][1:]) - 1)
        lines.append(f"| `{' '.join(option)}` | {block >> 10:,} KiB | {8 * out.stat().st_size / size:.3f} | "
                     f"{size / 1e6 / seconds:.1f} | {peak:.0f} | {size / 1e6 / back_seconds:.1f} | "
                     f"{back_peak:.0f} |")
        out.unlink()
    return lines + [""]


def worst_case(work: Path, megabytes: int) -> list[str]:
    """Random letters without spaces: every token distinct, the writer's
    costliest text, in one block of the given size."""
    import random

    path = work / "letters.txt"
    rng = random.Random(7)
    path.write_bytes(bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=megabytes << 20)))
    out = work / "letters.lxp"
    peak, seconds = peak_and_seconds([str(LEXPAK), "--block-size", f"{megabytes}M", "-kf", "-T", "1",
                                      "-o", str(out), str(path)])
    path.unlink()
    out.unlink()
    return ["## The costliest text", "",
            f"{megabytes} MiB of random letters without spaces in one block, -T 1: peak {peak:,.0f} MiB "
            f"({peak / megabytes:.1f} bytes per input byte, the process included), {seconds:.1f} s.", ""]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--big-mb", type=int, default=100)
    parser.add_argument("--skip-big", action="store_true")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--worst-mb", type=int, default=64,
                        help="MiB of random letters for the costliest text (default 64)")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if not CORPUS.is_dir():
        print(f"skipped: the shared corpus {CORPUS} is absent", file=sys.stderr)
        return 0
    lines = ["# lexpak command-line benchmark", "",
             f"Command: `python bench/bench_cli.py`; {os.cpu_count()} cores, "
             f"Python {sys.version.split()[0]}.", ""]
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        lines += overhead(work)
        lines += startup(work, args.runs)
        if not args.skip_big:
            path = big_file(work, args.big_mb)
            lines += threads(path)
            lines += block_sizes(path)
            lines += worst_case(work, args.worst_mb)
    report = "\n".join(lines)
    print(report)
    if args.out:
        args.out.write_text(report + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
