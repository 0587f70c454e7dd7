#!/usr/bin/env python3
"""Measures lexpak against general-purpose compressors on English text.

Two workloads run side by side in one go:
  files     every input file compressed whole;
  messages  every paragraph of the message file compressed on its own.
For each codec it reports compressed bits per input byte, compression and
decompression speed (median of several passes), messages per second, and the
peak memory of one call on the largest input, measured in a fresh child
process per codec so that allocations made in C count too. It also measures
lexpak's peak memory while compressing a text of about 20 MB.

Every result is decompressed and compared with its input; the run exits with
status 1 if anything fails to come back byte for byte.

Usage: python bench/bench.py [FILE ...] [--quick] [--repeat N] [--out-dir DIR]
                             [--vocab PATH] [--router PATH] [--messages FILE]
With no FILE it reads the texts in ../shared/corpus (relative to the repo root).
See --help for the rest.
"""
from __future__ import annotations

import argparse
import bz2
import datetime
import gc
import lzma
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

REPO_ROOT = Path(__file__).resolve().parent.parent
CORPUS_DIR = REPO_ROOT.parent / "shared" / "corpus"
# Paragraphs of this text average about 180 bytes: a typical short message.
DEFAULT_MESSAGE_FILE = "alice29.txt"

MB = 1_000_000
MIB = 1 << 20

# Each peer at its strongest usual setting.
ZLIB_LEVEL = 9
BZ2_LEVEL = 9
LZMA_PRESET = 9
ZSTD_LEVEL = 19
BROTLI_QUALITY = 11
PPMD_ORDER = 6
PPMD_MEMORY = 16 * MIB  # the library default; ample for texts below a few MB
# zstd's own default dictionary size, so the dictionary is not tuned to this corpus.
ZSTD_DICT_SIZE = 112_640

BIG_TEXT_BYTES = 20 * MB
# The largest vocabulary the format allows, for the load measurement: a word
# list of this many entries less the phrases and affixes lexpak adds to every
# list (a list one entry longer is refused).
LARGEST_VOCABULARY = 1 << 20
ADDED_ENTRIES = 57
LARGE_LIST_ENTRIES = LARGEST_VOCABULARY - ADDED_ENTRIES

# What lexpak aims for on this benchmark, each measured in the same run.
TARGETS = {
    "compress_vs_bz2": 2.0,      # whole files, speed ratio to bz2 -9
    "decompress_vs_bz2": 3.0,
    "compress_msgs": 150_000,    # short messages per second, one thread
    "decompress_msgs": 250_000,
    "compress_memory": 4.0,      # peak on the ~20 MB text, times its size
    "decompress_memory": 3.0,
    "init_ms": 30.0,             # init() of the built-in assets
    "list_ms": 400.0,            # a word list of LARGE_LIST_ENTRIES entries
    "list_mib": 150.0,
}
QUICK_BIG_TEXT_BYTES = 2 * MB
QUICK_FILE_BYTES = 32 * 1024
QUICK_MESSAGES = 150

# Codecs in table order; "zstd-dict" runs only on messages.
CODEC_NAMES = ["lexpak", "zlib", "bz2", "lzma", "zstd", "brotli", "ppmd", "zstd-dict"]
LABELS = {
    "lexpak": "lexpak",
    "zlib": f"zlib -{ZLIB_LEVEL}",
    "bz2": f"bz2 -{BZ2_LEVEL}",
    "lzma": f"lzma -{LZMA_PRESET} (xz)",
    "zstd": f"zstd -{ZSTD_LEVEL}",
    "brotli": f"brotli q{BROTLI_QUALITY}",
    "ppmd": f"PPMd order {PPMD_ORDER}",
    "zstd-dict": f"zstd -{ZSTD_LEVEL} + dictionary",
}


class BenchError(Exception):
    """A result that did not round-trip, or a codec that cannot run."""


def as_is(out: bytes) -> bytes:
    return out


@dataclass
class Codec:
    name: str
    compress: Callable[[bytes], bytes]
    decompress: Callable[[bytes], object]
    # Turns a decompress result back into bytes for the round-trip check
    # (lexpak returns str); it stays outside the timed passes.
    restore: Callable[[object], bytes] = as_is


def make_codec(name: str, vocab: str = "", router: str = "", dictionary: bytes = b"") -> Codec:
    """Builds a codec by name, importing its package only when asked, so that
    a memory child loads nothing but the codec it measures."""
    if name == "lexpak":
        import lexpak

        lexpak.init(vocab, router, quiet=True)
        return Codec(name, lexpak.compress, lexpak.decompress, lambda out: out.encode("utf-8"))
    if name == "zlib":
        return Codec(name, lambda d: zlib.compress(d, ZLIB_LEVEL), zlib.decompress)
    if name == "bz2":
        return Codec(name, lambda d: bz2.compress(d, BZ2_LEVEL), bz2.decompress)
    if name == "lzma":
        return Codec(name, lambda d: lzma.compress(d, preset=LZMA_PRESET), lzma.decompress)
    if name in ("zstd", "zstd-dict"):
        import zstandard

        zdict = zstandard.ZstdCompressionDict(dictionary) if name == "zstd-dict" else None
        compressor = zstandard.ZstdCompressor(level=ZSTD_LEVEL, dict_data=zdict)
        decompressor = zstandard.ZstdDecompressor(dict_data=zdict)
        return Codec(name, compressor.compress, decompressor.decompress)
    if name == "brotli":
        import brotli

        return Codec(name, lambda d: brotli.compress(d, quality=BROTLI_QUALITY), brotli.decompress)
    if name == "ppmd":
        import pyppmd

        return Codec(
            name,
            lambda d: pyppmd.compress(d, max_order=PPMD_ORDER, mem_size=PPMD_MEMORY),
            lambda c: pyppmd.decompress(c, max_order=PPMD_ORDER, mem_size=PPMD_MEMORY),
        )
    raise BenchError(f"unknown codec {name}")


# ---------------------------------------------------------------- inputs


def split_paragraphs(data: bytes) -> list[bytes]:
    """Runs of lines separated by blank (or whitespace-only) lines, with CR LF
    turned into LF and no trailing line end: what a chat or mail body holds."""
    text = data.replace(b"\r\n", b"\n")
    paragraphs = re.split(rb"\n[ \t]*\n", text)
    return [p.strip(b"\n") for p in paragraphs if p.strip()]


def cut_at_line(data: bytes, limit: int) -> bytes:
    """A prefix of at most limit bytes ending at a line end, so that quick runs
    never split a word or a UTF-8 sequence."""
    if len(data) <= limit:
        return data
    end = data.rfind(b"\n", 0, limit)
    return data[: end + 1] if end > 0 else data[:limit]


@dataclass
class Inputs:
    files: list[tuple[str, bytes]]
    message_name: str
    messages: list[bytes]
    dictionary: bytes
    dictionary_note: str


def load_inputs(args: argparse.Namespace) -> Inputs:
    paths = [Path(p) for p in args.files]
    if not paths:
        if not CORPUS_DIR.is_dir():
            print(f"skipped: the shared corpus {CORPUS_DIR} is absent; pass text files as arguments",
                  file=sys.stderr)
            raise SystemExit(0)
        paths = sorted(CORPUS_DIR.glob("*.txt"))
    files = []
    for path in paths:
        data = path.read_bytes()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            # lexpak.decompress returns str, so only UTF-8 comes back byte for byte.
            print(f"skipping {path}: not UTF-8 text", file=sys.stderr)
            continue
        if args.quick:
            data = cut_at_line(data, QUICK_FILE_BYTES)
        files.append((path.name, data))
    if not files:
        raise SystemExit("no usable input files")

    chosen = args.messages or DEFAULT_MESSAGE_FILE
    by_name = {path.name: path for path in paths}
    if Path(chosen).is_file():
        message_path = Path(chosen)
    elif chosen in by_name:
        message_path = by_name[chosen]
    elif not args.messages:
        message_path = by_name[files[0][0]]
    else:
        raise SystemExit(f"message file {chosen} is neither a path nor one of the inputs")
    message_name = message_path.name
    message_text = message_path.read_bytes()
    try:
        message_text.decode("utf-8")
    except UnicodeDecodeError:
        raise SystemExit(f"{message_path} is not UTF-8 text") from None
    messages = split_paragraphs(message_text)
    if not messages:
        raise SystemExit(f"{message_path} has no paragraphs")
    if args.quick:
        messages = messages[:QUICK_MESSAGES]

    # The dictionary must not have seen the messages it is measured on.
    training = [p for path in paths if path.name != message_name for p in split_paragraphs(path.read_bytes())]
    dictionary, note = b"", "zstd + dictionary is left out: there are no other texts to train on."
    if training:
        import zstandard

        try:
            dictionary = zstandard.train_dictionary(args.dict_size, training, level=ZSTD_LEVEL).as_bytes()
            note = (
                f"zstd + dictionary uses a {len(dictionary):,}-byte dictionary trained on "
                f"{len(training):,} paragraphs of the other input texts."
            )
        except zstandard.ZstdError as err:
            note = f"zstd + dictionary is left out: training on {len(training)} paragraphs failed ({err})."
    if not dictionary:
        print(note, file=sys.stderr)
    return Inputs(files, message_name, messages, dictionary, note)


# ---------------------------------------------------------------- timing


@dataclass
class Result:
    codec: str
    input_bytes: int
    packed_bytes: int
    compress_s: float
    decompress_s: float
    items: int
    per_item_bits: dict[str, float] = field(default_factory=dict)

    @property
    def bits_per_byte(self) -> float:
        return 8 * self.packed_bytes / self.input_bytes

    @property
    def compress_mbs(self) -> float:
        return self.input_bytes / MB / self.compress_s

    @property
    def decompress_mbs(self) -> float:
        return self.input_bytes / MB / self.decompress_s


def measure_all(codecs: list[Codec], items: list[tuple[str, bytes]], repeat: int, budget: float) -> list[Result]:
    """Times every codec compressing then decompressing every item, pass by
    pass, and keeps the median pass. Codecs take turns within each round so
    that a burst of load from elsewhere on the machine hits them all alike
    rather than skewing one; a codec whose passes have taken `budget` seconds
    sits out the remaining rounds. Checks that every item comes back intact."""
    datas = [data for _, data in items]
    compress_times: dict[str, list[float]] = {c.name: [] for c in codecs}
    decompress_times: dict[str, list[float]] = {c.name: [] for c in codecs}
    spent = dict.fromkeys(compress_times, 0.0)
    packed: dict[str, list[bytes]] = {}
    restored: dict[str, list] = {}
    gc.disable()  # a collection inside one pass would only add noise
    try:
        for round_index in range(max(1, repeat)):
            for codec in codecs:
                if round_index > 0 and spent[codec.name] >= budget:
                    continue
                compress, decompress = codec.compress, codec.decompress
                started = time.perf_counter()
                packed[codec.name] = [compress(d) for d in datas]
                middle = time.perf_counter()
                restored[codec.name] = [decompress(p) for p in packed[codec.name]]
                ended = time.perf_counter()
                compress_times[codec.name].append(middle - started)
                decompress_times[codec.name].append(ended - middle)
                spent[codec.name] += ended - started
    finally:
        gc.enable()

    results = []
    for codec in codecs:
        for (name, data), out in zip(items, restored[codec.name]):
            if codec.restore(out) != data:
                raise BenchError(f"{codec.name}: {name} did not round-trip")
        outputs = packed[codec.name]
        results.append(
            Result(
                codec.name,
                sum(map(len, datas)),
                sum(map(len, outputs)),
                statistics.median(compress_times[codec.name]),
                statistics.median(decompress_times[codec.name]),
                len(items),
                {name: 8 * len(p) / len(d) for (name, d), p in zip(items, outputs)},
            )
        )
    return results


# ---------------------------------------------------------------- memory


def status_kib(key: str) -> int:
    """A size from /proc/self/status (VmRSS, VmHWM), in KiB."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise BenchError(f"/proc/self/status has no {key}")


def reset_peak() -> int:
    """Lowers the peak resident size to the current one and returns it.
    ru_maxrss cannot serve: Linux carries the parent's peak across fork and
    exec into the child, which would hide every peak below the parent's."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass  # older kernels: the peak so far stands as the baseline
    return status_kib("VmHWM")


def child_memory(args: argparse.Namespace) -> None:
    """Runs inside a fresh interpreter: one call of one codec, and prints the
    rise of the peak resident size above what loading the input and the codec
    took. The codec's long-lived state (lexpak's vocabulary) is reported apart.
    A decompress child is given packed bytes made by the parent, so that its
    peak is the decoder's alone."""
    data = Path(args.child_input).read_bytes()
    before_codec = reset_peak()
    codec = make_codec(args.child_codec, args.vocab, args.router)
    state_kib = status_kib("VmRSS") - before_codec
    baseline = reset_peak()
    started = time.perf_counter()
    out = codec.compress(data) if args.child_mode == "compress" else codec.decompress(data)
    elapsed = time.perf_counter() - started
    print(f"{status_kib('VmHWM') - baseline} {state_kib} {elapsed:.6f} {len(out)}")


def child_assets(args: argparse.Namespace) -> None:
    """Runs inside a fresh interpreter: loads assets one way and prints the
    rise of the peak resident size and the time it took."""
    import lexpak

    baseline = reset_peak()
    started = time.perf_counter()
    if args.child_assets == "codec":
        lexpak.Codec(args.child_input)
    elif args.child_assets == "init-list":
        lexpak.init(args.child_input, quiet=True)
    else:
        lexpak.init()
    elapsed = time.perf_counter() - started
    print(f"{status_kib('VmHWM') - baseline} 0 {elapsed:.6f} 0")


def large_word_list(entries: int) -> bytes:
    """Distinct lowercase words of 6 to 12 letters, one per line: a prefix
    that counts in base 26 (unique) and random letters after it."""
    import random

    rng = random.Random(entries)
    letters = "abcdefghijklmnopqrstuvwxyz"
    lines = []
    for i in range(entries):
        head = []
        for _ in range(5):
            i, digit = divmod(i, 26)
            head.append(letters[digit])
        lines.append("".join(head) + "".join(rng.choices(letters, k=rng.randint(1, 7))))
    return ("\n".join(lines) + "\n").encode()


@dataclass
class AssetCosts:
    init_ms: float        # init() with the built-in assets, in-process median
    first_init_ms: float  # the first init() of a fresh interpreter, median
    list_entries: int
    list_codec_ms: float  # lexpak.Codec(path) of the large list, median
    list_codec_mib: float
    list_init_ms: float   # lexpak.init(path) of it, median
    list_init_mib: float


def measure_assets(args: argparse.Namespace, work_dir: Path, runs: int) -> AssetCosts:
    """What loading assets costs: the built-in ones through init, and the
    largest word list the format allows through Codec(path) and init(path),
    each in fresh interpreters (medians of `runs`)."""
    import lexpak

    times = []
    for _ in range(21):
        started = time.perf_counter()
        lexpak.init()
        times.append((time.perf_counter() - started) * 1000)
    lexpak.init(args.vocab, args.router, quiet=True)
    list_path = work_dir / "large-list.txt"
    list_path.write_bytes(large_word_list(LARGE_LIST_ENTRIES))

    def median_of(kind: str, path: Path | None) -> tuple[float, float]:
        found = [run_child(["--child-assets", kind, "--child-input", str(path or "")]) for _ in range(runs)]
        return (statistics.median(t for _, _, t in found) * 1000,
                statistics.median(kib for kib, _, _ in found) / 1024)

    first_ms, _ = median_of("init", None)
    codec_ms, codec_mib = median_of("codec", list_path)
    init_ms, init_mib = median_of("init-list", list_path)
    return AssetCosts(statistics.median(times), first_ms, LARGE_LIST_ENTRIES, codec_ms, codec_mib,
                      init_ms, init_mib)


def run_child(script_args: list[str]) -> tuple[int, int, float]:
    proc = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), *script_args],
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        raise BenchError(f"memory child failed: {' '.join(script_args)}\n{proc.stderr}")
    rise, state, elapsed, _ = proc.stdout.split()
    return int(rise), int(state), float(elapsed)


@dataclass
class Memory:
    compress_kib: int
    decompress_kib: int
    state_kib: int


def child_args(name: str, path: Path, mode: str, args: argparse.Namespace) -> list[str]:
    return ["--child-codec", name, "--child-input", str(path), "--child-mode", mode,
            "--vocab", args.vocab, "--router", args.router]


def measure_memory(codec_names: list[str], data: bytes, args: argparse.Namespace, work_dir: Path) -> dict[str, Memory]:
    """Peak memory of one call on `data`, one child per codec and direction."""
    plain_path = work_dir / "largest.txt"
    plain_path.write_bytes(data)
    found = {}
    for name in codec_names:
        packed_path = work_dir / f"largest.{name}"
        packed_path.write_bytes(make_codec(name, args.vocab, args.router).compress(data))
        comp, state, _ = run_child(child_args(name, plain_path, "compress", args))
        decomp, _, _ = run_child(child_args(name, packed_path, "decompress", args))
        found[name] = Memory(comp, decomp, state)
    return found


def measure_big(texts: list[bytes], target: int, args: argparse.Namespace, work_dir: Path) -> dict:
    """lexpak on one large text: the inputs joined and repeated to `target`
    bytes, so the peak can be quoted as a multiple of the input size."""
    joined = b"".join(texts)
    big = (joined * (target // len(joined) + 1))[:target]
    big = cut_at_line(big, target)
    big_path = work_dir / "big.txt"
    big_path.write_bytes(big)
    packed_path = work_dir / "big.lexpak"
    packed_path.write_bytes(make_codec("lexpak", args.vocab, args.router).compress(big))
    comp_kib, _, comp_s = run_child(child_args("lexpak", big_path, "compress", args))
    decomp_kib, _, decomp_s = run_child(child_args("lexpak", packed_path, "decompress", args))
    return {
        "bytes": len(big),
        "compress_multiple": comp_kib * 1024 / len(big),
        "decompress_multiple": decomp_kib * 1024 / len(big),
        "compress_mbs": len(big) / MB / comp_s,
        "decompress_mbs": len(big) / MB / decomp_s,
    }


# ---------------------------------------------------------------- report


def speed(mbs: float) -> str:
    """About three significant figures, so 0.007 and 1079 both read well."""
    if mbs >= 100:
        return f"{mbs:.0f}"
    if mbs >= 10:
        return f"{mbs:.1f}"
    return f"{mbs:.2f}" if mbs >= 1 else f"{mbs:.3g}"


def ratio(value: float, reference: float) -> str:
    return f"{value / reference:.2f}x"


def library_versions() -> str:
    versions = [f"Python {platform.python_version()}", f"zlib {zlib.ZLIB_RUNTIME_VERSION}"]
    for module in ("zstandard", "brotli", "pyppmd"):
        try:
            versions.append(f"{module} {__import__(module).__version__}")
        except (ImportError, AttributeError):
            pass
    return ", ".join(versions)


def cpu_name() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def render_targets(files: list[Result], messages: list[Result], big: dict | None,
                   assets: AssetCosts | None) -> list[str]:
    """lexpak's figures of this run beside its targets."""
    by_name = {r.codec: r for r in files}
    lex, bz = by_name["lexpak"], by_name.get("bz2")
    lex_msgs = next(r for r in messages if r.codec == "lexpak")
    rows = []

    def row(what: str, target: str, value: str, met: bool) -> None:
        rows.append(f"| {what} | {target} | {value} | {'yes' if met else 'no'} |")

    if bz:
        for way, key in (("compress", "compress_vs_bz2"), ("decompress", "decompress_vs_bz2")):
            value = getattr(lex, f"{way}_mbs") / getattr(bz, f"{way}_mbs")
            row(f"{way} speed, whole files, vs bz2 -{BZ2_LEVEL}", f">= {TARGETS[key]:.2f}x",
                f"{value:.2f}x ({speed(getattr(lex, f'{way}_mbs'))} vs {speed(getattr(bz, f'{way}_mbs'))} MB/s)",
                value >= TARGETS[key])
    for way, key in (("compress", "compress_msgs"), ("decompress", "decompress_msgs")):
        value = lex_msgs.items / getattr(lex_msgs, f"{way}_s")
        row(f"short messages per second, {way}", f">= {TARGETS[key]:,}", f"{value:,.0f}", value >= TARGETS[key])
    if big:
        for way, key in (("compressing", "compress_memory"), ("decompressing", "decompress_memory")):
            value = big["compress_multiple" if way == "compressing" else "decompress_multiple"]
            row(f"peak memory {way} a {big['bytes'] / MB:.0f} MB text", f"<= {TARGETS[key]:.1f}x its size",
                f"{value:.2f}x", value <= TARGETS[key])
    if assets:
        row("`init()`, built-in assets", f"< {TARGETS['init_ms']:.0f} ms",
            f"{assets.init_ms:.1f} ms (first call in a fresh process {assets.first_init_ms:.1f} ms)",
            max(assets.init_ms, assets.first_init_ms) < TARGETS["init_ms"])
        for how, ms, mib in (("`lexpak.Codec(path)`", assets.list_codec_ms, assets.list_codec_mib),
                             ("`lexpak.init(path)`", assets.list_init_ms, assets.list_init_mib)):
            row(f"{how}, a word list of {assets.list_entries:,} entries "
                f"({LARGEST_VOCABULARY:,} with lexpak's own)",
                f"< {TARGETS['list_ms']:.0f} ms, < {TARGETS['list_mib']:.0f} MiB",
                f"{ms:.0f} ms, {mib:.1f} MiB", ms < TARGETS["list_ms"] and mib < TARGETS["list_mib"])
    return [
        "## Targets",
        "",
        "| measure | target | this run | met |",
        "|---|---|---|---|",
        *rows,
        "",
        "Speeds are those of the tables below (medians, one thread, through the Python API); the "
        "memory figures are those of the large text at the end; asset loads are medians of fresh "
        "interpreters, the rise of their peak resident size.",
        "",
    ]


def render(
    inputs: Inputs,
    files: list[Result],
    messages: list[Result],
    memory: dict[str, Memory],
    largest: tuple[str, int],
    big: dict | None,
    args: argparse.Namespace,
    assets: AssetCosts | None = None,
) -> str:
    out = []
    add = out.append
    command = " ".join(["python bench/bench.py", *sys.argv[1:]])
    add("# lexpak benchmark")
    add("")
    add(f"Command: `{command}`, {datetime.date.today().isoformat()}.  ")
    add(f"Machine: {os.cpu_count()} x {cpu_name()}; {library_versions()}.  ")
    passes = (
        "from one pass"
        if args.repeat <= 1
        else f"medians of up to {args.repeat} passes (a codec stops early once its passes take {args.budget:g} s)"
    )
    add(
        f"Speeds are {passes}; 1 MB = 10^6 bytes. Timings drift between runs on a shared machine: "
        "compare codecs within one run."
    )
    add("")
    out.extend(render_targets(files, messages, big, assets))

    lex_files = next(r for r in files if r.codec == "lexpak")
    total = sum(len(d) for _, d in inputs.files)
    add(f"## Whole files ({len(inputs.files)} files, {total:,} bytes)")
    add("")
    add(
        "| codec | bits/byte | compress MB/s | decompress MB/s | compress speed vs lexpak "
        "| peak MiB compress | peak MiB decompress |"
    )
    add("|---|---:|---:|---:|---:|---:|---:|")
    for r in files:
        mem = memory.get(r.codec)
        peaks = f"{mem.compress_kib / 1024:.1f} | {mem.decompress_kib / 1024:.1f}" if mem else "- | -"
        add(
            f"| {LABELS[r.codec]} | {r.bits_per_byte:.3f} | {speed(r.compress_mbs)} | {speed(r.decompress_mbs)} "
            f"| {ratio(r.compress_mbs, lex_files.compress_mbs)} | {peaks} |"
        )
    add("")
    add(
        f"Peak memory: rise of the peak resident set size of a fresh process during one call on the "
        f"largest input ({largest[0]}, {largest[1]:,} bytes), after the input and the codec are loaded."
    )
    if "lexpak" in memory:
        add(
            f"Importing lexpak and running `init` (vocabulary and router, kept for the life of the "
            f"process) takes {memory['lexpak'].state_kib / 1024:.1f} MiB more, not counted above."
        )
    add("")
    add("Bits per byte by file:")
    add("")
    add("| codec | " + " | ".join(name for name, _ in inputs.files) + " |")
    add("|---|" + "---:|" * len(inputs.files))
    for r in files:
        add(f"| {LABELS[r.codec]} | " + " | ".join(f"{r.per_item_bits[n]:.3f}" for n, _ in inputs.files) + " |")
    add("")

    msg_bytes = sum(map(len, inputs.messages))
    add(
        f"## Short messages ({len(inputs.messages):,} paragraphs of {inputs.message_name}, "
        f"mean {msg_bytes / len(inputs.messages):.0f} bytes, each compressed on its own)"
    )
    add("")
    add(
        "Paragraphs are runs of lines between blank lines, with CR LF normalised to LF and no trailing "
        "line end. Every peer writes its usual framing (headers, checksums), as a caller would get it. "
        + inputs.dictionary_note
    )
    add("")
    add("| codec | bits/byte | compress MB/s | decompress MB/s | compress msg/s | decompress msg/s |")
    add("|---|---:|---:|---:|---:|---:|")
    for r in messages:
        add(
            f"| {LABELS[r.codec]} | {r.bits_per_byte:.3f} | {speed(r.compress_mbs)} | {speed(r.decompress_mbs)} "
            f"| {r.items / r.compress_s:,.0f} | {r.items / r.decompress_s:,.0f} |"
        )
    add("")
    if big:
        add(f"## lexpak on a large text ({big['bytes'] / MB:.1f} MB: the inputs joined and repeated)")
        add("")
        add(
            f"Peak memory while compressing: {big['compress_multiple']:.1f} x the input size; while "
            f"decompressing: {big['decompress_multiple']:.1f} x (the decompressed str included). "
            f"One call each way: compress {big['compress_mbs']:.2f} MB/s, decompress "
            f"{big['decompress_mbs']:.2f} MB/s (a single call on a repeated text; the tables above are the speeds to quote)."
        )
        add("")
    return "\n".join(out)


def plot(files: list[Result], messages: list[Result], path: Path) -> None:
    """One panel per workload, since their bit rates differ by half; one
    colour per codec across both, named in a shared legend."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {name: f"C{i}" for i, name in enumerate(CODEC_NAMES)}
    fig, axes = plt.subplots(1, 2, figsize=(11, 5), dpi=120)
    panels = ((axes[0], files, "o", "whole files"), (axes[1], messages, "^", "short messages, each on its own"))
    for ax, results, marker, title in panels:
        for r in results:
            is_lexpak = r.codec == "lexpak"
            ax.scatter(r.compress_mbs, r.bits_per_byte, marker=marker, s=110 if is_lexpak else 60,
                       color=colours[r.codec], edgecolors="black" if is_lexpak else "none",
                       label=LABELS[r.codec], zorder=3)
        ax.set_xscale("log")
        ax.set_title(title)
        ax.set_xlabel("compression speed, MB/s (log scale)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("compressed bits per input byte (lower is better)")
    handles, labels = axes[1].get_legend_handles_labels()
    for handle in handles:
        handle.set_sizes([60])
    fig.legend(handles, labels, loc="lower center", ncol=4, frameon=False)
    fig.suptitle("lexpak and peers on English text")
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.savefig(path)
    plt.close(fig)


# ---------------------------------------------------------------- main


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Benchmark lexpak against general-purpose compressors.")
    parser.add_argument("files", nargs="*", help="text files (default: the texts of ../shared/corpus)")
    parser.add_argument("--repeat", type=int, default=7, help="passes per measurement; the median is kept")
    parser.add_argument("--budget", type=float, default=5.0,
                        help="seconds after which a codec's passes stop early (default 5)")
    parser.add_argument("--out-dir", default="build/bench", help="where the table and the plot go")
    parser.add_argument("--vocab", default="", help="word-list file for lexpak.init (default built-in)")
    parser.add_argument("--router", default="", help="router state file for lexpak.init (default built-in)")
    parser.add_argument("--messages", default="",
                        help=f"file whose paragraphs are the short messages (default {DEFAULT_MESSAGE_FILE})")
    parser.add_argument("--dict-size", type=int, default=ZSTD_DICT_SIZE, help="zstd dictionary size in bytes")
    parser.add_argument("--big-bytes", type=int, default=BIG_TEXT_BYTES,
                        help="size of the large text for lexpak's peak memory (0 skips it)")
    parser.add_argument("--quick", action="store_true",
                        help="a few seconds: file prefixes, fewer messages, one pass, a 2 MB large text")
    parser.add_argument("--no-memory", action="store_true", help="skip the child-process memory measurements")
    # Internal: one memory measurement in a fresh interpreter.
    parser.add_argument("--child-codec", help=argparse.SUPPRESS)
    parser.add_argument("--child-mode", choices=["compress", "decompress"], help=argparse.SUPPRESS)
    parser.add_argument("--child-input", help=argparse.SUPPRESS)
    parser.add_argument("--child-assets", choices=["init", "init-list", "codec"], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.quick:
        args.repeat = 1
        args.big_bytes = min(args.big_bytes, QUICK_BIG_TEXT_BYTES)
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.child_codec:
        child_memory(args)
        return 0
    if args.child_assets:
        child_assets(args)
        return 0
    try:
        return run(args)
    except BenchError as err:
        print(f"FAILED: {err}", file=sys.stderr)
        return 1


def say(text: str) -> None:
    """Progress goes to stderr so that stdout carries the table alone."""
    print(text, file=sys.stderr, flush=True)


def run(args: argparse.Namespace) -> int:
    inputs = load_inputs(args)

    say(f"whole files: {', '.join(n for n, _ in inputs.files)}")
    file_codecs = [make_codec(name, args.vocab, args.router) for name in CODEC_NAMES if name != "zstd-dict"]
    file_results = measure_all(file_codecs, inputs.files, args.repeat, args.budget)
    for result in file_results:
        say(f"  {result.codec:10s} {result.bits_per_byte:6.3f} bits/byte  {result.compress_mbs:8.2f} MB/s compress")

    say(f"messages: {len(inputs.messages)} paragraphs of {inputs.message_name}")
    items = [(f"paragraph {i}", m) for i, m in enumerate(inputs.messages)]
    message_codecs = [
        make_codec(name, args.vocab, args.router, inputs.dictionary)
        for name in CODEC_NAMES
        if name != "zstd-dict" or inputs.dictionary
    ]
    message_results = measure_all(message_codecs, items, args.repeat, args.budget)
    for result in message_results:
        say(f"  {result.codec:10s} {result.bits_per_byte:6.3f} bits/byte  "
            f"{result.items / result.compress_s:10,.0f} msg/s compress")

    largest = max(inputs.files, key=lambda item: len(item[1]))
    memory: dict[str, Memory] = {}
    big = None
    with tempfile.TemporaryDirectory(prefix="lexpak-bench-") as tmp:
        work_dir = Path(tmp)
        if not args.no_memory:
            say(f"peak memory on {largest[0]}")
            memory = measure_memory([r.codec for r in file_results], largest[1], args, work_dir)
        if args.big_bytes > 0:
            say(f"lexpak on a {args.big_bytes / MB:.0f} MB text")
            big = measure_big([data for _, data in inputs.files], args.big_bytes, args, work_dir)
        assets = None
        if not args.no_memory:
            say(f"loading assets: built-in, and a word list of {LARGE_LIST_ENTRIES:,} entries")
            assets = measure_assets(args, work_dir, 1 if args.quick else 5)

    report = render(inputs, file_results, message_results, memory, (largest[0], len(largest[1])), big, args,
                    assets)
    print(report)
    out_dir = Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "bench-results.md").write_text(report + "\n", encoding="utf-8")
    plot(file_results, message_results, out_dir / "bench.png")
    say(f"wrote {out_dir / 'bench-results.md'} and {out_dir / 'bench.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
