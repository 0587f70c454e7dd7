"""The `lexpak` command: compress and restore files in the framed format.

    lexpak [options] [FILE ...]       compress FILE to FILE.lxp (stdin to stdout)
    lexpak -d [options] [FILE ...]    restore FILE.lxp to FILE
    lexpak train CORPUS [-o STATE]    train a router state on a corpus
    lexpak train-vocab CORPUS... -o DIR   train a word list and router on messages
    lexpak bench [ARGS ...]           run the repository's benchmark

Every failure ends in one line on standard error, "lexpak: <file>: <reason>",
and exit status 1; an output file is written under a temporary name and
renamed into place only once it is complete.
"""
from __future__ import annotations

import argparse
import functools
import itertools
import os
import signal
import stat
import subprocess
import sys
import tempfile
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

import lexpak
from lexpak import Codec, LexpakError, frame

PROG = "lexpak"
SUFFIX = ".lxp"
STDIN_NAME = "<stdin>"
STDOUT_NAME = "<stdout>"
DEFAULT_ROUTER_STATE = "router_stateless_v4.json"
# Below this a progress bar would only flicker.
PROGRESS_MIN_BYTES = 4 << 20
PROGRESS_BAR_WIDTH = 30
# Blocks in flight per worker: enough to keep workers busy, few enough to
# keep memory bounded whatever the input size.
BLOCKS_IN_FLIGHT_PER_WORKER = 2
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure to report as "lexpak: <name>: <reason>"."""

    def __init__(self, name: str, reason: str):
        super().__init__(reason)
        self.name = name
        self.reason = reason


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    # argparse would exit with status 2 and a usage block; one line and status 1
    # keeps every failure alike.
    def error(self, message: str):
        raise UsageError(message)


def _say(name: str | None, reason: str) -> None:
    prefix = f"{PROG}: {name}: " if name else f"{PROG}: "
    print(prefix + reason, file=sys.stderr, flush=True)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _size(text: str) -> int:
    """A byte count with an optional K or M suffix (binary units)."""
    units = {"": 1, "K": 1 << 10, "KIB": 1 << 10, "M": 1 << 20, "MIB": 1 << 20}
    body = text.strip().upper()
    digits = body.rstrip("KMIB")
    unit = body[len(digits):]
    if not digits.isdigit() or unit not in units:
        raise argparse.ArgumentTypeError(f"invalid size: {text!r}")
    return int(digits) * units[unit]


# --- engine and workers -------------------------------------------------------------

@dataclass
class Assets:
    codec: Codec
    flags: int
    fingerprint: bytes


def load_assets(vocab: str | None, router: str | None) -> Assets:
    """A codec of the chosen assets, and its fingerprint.

    A path that cannot be read is an error here, never a quiet fall-back to
    the built-in assets.
    """
    try:
        codec = Codec(vocab, router)
    except OSError as e:
        raise CliError(e.filename if isinstance(e.filename, str) else (vocab or router or PROG),
                       _reason(e)) from None
    except LexpakError as e:
        blamed = router if router is not None and "router" in str(e).lower() else (vocab or router)
        raise CliError(blamed or PROG, str(e)) from None
    flags = (frame.FLAG_VOCAB_FILE if vocab is not None else 0) | (
        frame.FLAG_ROUTER_FILE if router is not None else 0)
    return Assets(codec, flags, frame.fingerprint(codec))


# The codec of a worker process, sent once when the worker starts.
_worker_codec: Codec | None = None


def _init_worker(codec: Codec) -> None:
    global _worker_codec
    # Ctrl-C reaches the whole process group; the parent alone reports it and
    # cleans up, so workers must not print tracebacks of their own.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_codec = codec


def _encode_in_worker(data: bytes) -> tuple[int, int, bytes, int]:
    assert _worker_codec is not None
    return frame.encode_block(_worker_codec, data)


def _decode_in_worker(*record) -> bytes:
    assert _worker_codec is not None
    return frame.decode_block(_worker_codec, *record)


class Workers:
    """Runs block jobs in order, in this process or in a pool of processes.

    The pool starts only once a file turns out to have a second block, so
    small files never pay for it, and lives until the command ends.
    """

    def __init__(self, count: int, assets: Assets):
        self.count = count
        self.assets = assets
        self.pool: ProcessPoolExecutor | None = None

    def map(self, fn: Callable, worker_fn: Callable, jobs: Iterable[tuple]) -> Iterator:
        """fn(*job) in this process, or worker_fn(*job) in the workers."""
        jobs = iter(jobs)
        if self.count <= 1:
            for args in jobs:
                yield fn(*args)
            return
        first = next(jobs, None)
        second = next(jobs, None) if first is not None else None
        if second is None:
            if first is not None:
                yield fn(*first)
            return
        if self.pool is None:
            self.pool = ProcessPoolExecutor(
                self.count, initializer=_init_worker, initargs=(self.assets.codec,))
        fn = worker_fn
        pending = deque()
        limit = BLOCKS_IN_FLIGHT_PER_WORKER * self.count
        try:
            for args in itertools.chain((first, second), jobs):
                pending.append(self.pool.submit(fn, *args))
                while len(pending) >= limit:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)
            self.pool = None


# --- output -------------------------------------------------------------------------

class Progress:
    """A one-line bar on a terminal's standard error for large inputs."""

    def __init__(self, name: str, total: int | None):
        stream = sys.stderr
        self.active = (total is not None and total >= PROGRESS_MIN_BYTES
                       and hasattr(stream, "isatty") and stream.isatty())
        self.name = name
        self.total = total or 0
        self.width = 0

    def update(self, done: int) -> None:
        if not self.active:
            return
        fraction = min(done / self.total, 1.0)
        filled = int(fraction * PROGRESS_BAR_WIDTH)
        line = (f"\r{PROG}: {self.name}: [{'#' * filled}{'.' * (PROGRESS_BAR_WIDTH - filled)}] "
                f"{fraction * 100:3.0f}% of {self.total / (1 << 20):.1f} MiB")
        self.width = max(self.width, len(line))
        sys.stderr.write(line)
        sys.stderr.flush()

    def finish(self) -> None:
        if self.active and self.width:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()


def _default_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


class FileOutput:
    """Writes to a temporary file beside `target`; commit() renames it into place.

    Anything short of commit() removes the temporary file, so a failure or an
    interruption never leaves a partial output behind.
    """

    def __init__(self, target: str, force: bool, like: os.stat_result | None):
        self.target = target
        self.force = force
        self.like = like
        folder = os.path.dirname(target) or "."
        try:
            fd, self.temp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(target)}.",
                                             suffix=".tmp")
        except OSError as e:
            raise CliError(target, _reason(e)) from None
        self.file = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        self.file.write(data)

    def commit(self) -> None:
        self.file.close()
        if self.like is not None:
            os.chmod(self.temp, stat.S_IMODE(self.like.st_mode))
            os.utime(self.temp, ns=(self.like.st_atime_ns, self.like.st_mtime_ns))
        else:
            os.chmod(self.temp, _default_mode())
        if not self.force and os.path.lexists(self.target):  # appeared meanwhile
            raise CliError(self.target, "already exists (use -f to overwrite)")
        os.replace(self.temp, self.target)
        self.temp = None

    def discard(self) -> None:
        if self.temp is not None:
            self.file.close()
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
            self.temp = None


class StreamOutput:
    def __init__(self, stream: BinaryIO | None):
        self.stream = stream

    def write(self, data: bytes) -> None:
        if self.stream is not None:
            self.stream.write(data)

    def commit(self) -> None:
        if self.stream is not None:
            self.stream.flush()

    def discard(self) -> None:
        if self.stream is not None:
            try:
                self.stream.flush()
            except BrokenPipeError:
                pass


# --- one file -----------------------------------------------------------------------

@dataclass
class Options:
    mode: str  # "compress", "decompress" or "test"
    to_stdout: bool
    output: str | None
    keep: bool
    force: bool
    block_size: int


def _target(name: str, opts: Options) -> str | None:
    """The output path for input `name`, or None for standard output."""
    if opts.to_stdout or (name == "-" and opts.output is None):
        return None
    if opts.output is not None:
        return opts.output
    if opts.mode == "compress":
        if name.endswith(SUFFIX):
            raise CliError(name, f"already has the {SUFFIX} suffix, left unchanged")
        return name + SUFFIX
    if not name.endswith(SUFFIX) or os.path.basename(name) == SUFFIX:
        raise CliError(name, "unknown suffix, left unchanged (use -o or -c to name the output)")
    return name[:-len(SUFFIX)]


def _open_input(name: str) -> tuple[BinaryIO, os.stat_result | None]:
    if name == "-":
        return sys.stdin.buffer, None
    try:
        f = open(name, "rb")
    except OSError as e:
        raise CliError(name, _reason(e)) from None
    info = os.fstat(f.fileno())
    if not stat.S_ISREG(info.st_mode):
        f.close()
        raise CliError(name, "not a regular file, left unchanged")
    return f, info


def _open_output(name: str, target: str | None, opts: Options,
                 info: os.stat_result | None):
    if opts.mode == "test":
        return StreamOutput(None)
    if target is None:
        if opts.mode == "compress" and sys.stdout.isatty() and not opts.force:
            raise CliError(STDOUT_NAME, "compressed data is not written to a terminal (use -f to force)")
        return StreamOutput(sys.stdout.buffer)
    if os.path.lexists(target):
        if info is not None and os.path.exists(target) and os.path.samefile(target, name):
            raise CliError(target, "is the input file")
        if not opts.force:
            raise CliError(target, "already exists (use -f to overwrite)")
    return FileOutput(target, opts.force, info)


def _compress_stream(source: BinaryIO, out, opts: Options, assets: Assets,
                     workers: Workers, progress: Progress) -> None:
    out.write(frame.header_bytes(opts.block_size, assets.flags, assets.fingerprint))
    count = total = 0
    jobs = ((block,) for block in frame.read_blocks(source, opts.block_size))
    encode = functools.partial(frame.encode_block, assets.codec)
    for kind, length, payload, crc in workers.map(encode, _encode_in_worker, jobs):
        out.write(frame.record_bytes(kind, length, payload, crc))
        count += 1
        total += length
        progress.update(total)
    out.write(frame.end_bytes(count, total))


def _check_assets(header: frame.Header, assets: Assets) -> None:
    if header.fingerprint != assets.fingerprint:
        raise frame.FrameError(
            f"made with other assets ({frame.describe_flags(header.flags)}); "
            "give the --vocab and --router it was made with")


def _decompress_stream(source: BinaryIO, header: frame.Header, out, assets: Assets,
                       workers: Workers, progress: Progress) -> None:
    while header is not None:  # concatenated frames restore one after another
        _check_assets(header, assets)
        jobs = ((r.index, r.kind, r.payload, r.original_length, r.original_crc)
                for r in frame.read_records(source, header))
        decode = functools.partial(frame.decode_block, assets.codec)
        for data in workers.map(decode, _decode_in_worker, jobs):
            out.write(data)
            progress.update(source.tell() if source.seekable() else 0)
        header = frame.read_header(source, first=False)


def process(name: str, opts: Options, assets: Assets, workers: Workers) -> None:
    shown = STDIN_NAME if name == "-" else name
    target = None if opts.mode == "test" else _target(name, opts)
    if name == "-" and opts.mode != "compress" and sys.stdin.isatty() and not opts.force:
        raise CliError(STDIN_NAME, "compressed data is not read from a terminal (use -f to force)")
    source, info = _open_input(name)
    try:
        header = None
        if opts.mode != "compress":  # refuse a bad file before creating any output
            header = frame.read_header(source)
            _check_assets(header, assets)
        out = _open_output(name, target, opts, info)
        progress = Progress(shown, info.st_size if info is not None else None)
        try:
            if opts.mode == "compress":
                _compress_stream(source, out, opts, assets, workers, progress)
            else:
                _decompress_stream(source, header, out, assets, workers, progress)
            out.commit()
        finally:
            progress.finish()
            out.discard()
    except frame.FrameError as e:
        raise CliError(shown, str(e)) from None
    finally:
        if source is not sys.stdin.buffer:
            source.close()
    if info is not None and target is not None and opts.output is None and not opts.keep:
        os.unlink(name)


# --- commands -----------------------------------------------------------------------

def _main_parser() -> _Parser:
    p = _Parser(
        prog=PROG,
        description="Compress English text files with lexpak (FILE to FILE.lxp), or restore them.",
        epilog=("With no FILE, or FILE '-', read standard input and write standard output. "
                "Other commands: 'lexpak train CORPUS -o STATE' trains a router state; "
                "'lexpak train-vocab CORPUS... -o DIR' trains a word list and router state; "
                "'lexpak bench FILE...' runs the repository's benchmark. "
                "To compress a file named train, train-vocab or bench, write ./train and so on."))
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("-z", "--compress", action="store_true", help="compress (the default)")
    mode.add_argument("-d", "--decompress", action="store_true", help="restore FILE.lxp to FILE")
    mode.add_argument("-t", "--test", action="store_true",
                      help="check that compressed files restore intact; write nothing")
    p.add_argument("-c", "--stdout", action="store_true",
                   help="write to standard output and keep the input")
    p.add_argument("-o", "--output", metavar="OUT", help="name the output file (keeps the input)")
    p.add_argument("-k", "--keep", action="store_true", help="keep the input file")
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite existing output; allow compressed data on a terminal")
    p.add_argument("-T", "--threads", type=int, default=1, metavar="N",
                   help="work on blocks in N processes (0: one per CPU)")
    p.add_argument("--block-size", type=_size, default=frame.DEFAULT_BLOCK_SIZE, metavar="SIZE",
                   help="bytes per block when compressing, e.g. 256K or 4M (default 1M)")
    p.add_argument("--vocab", metavar="FILE", help="word-list file (default: the built-in one)")
    p.add_argument("--router", metavar="FILE",
                   help="router state file (default: the built-in one)")
    p.add_argument("-V", "--version", action="version", version=f"{PROG} {_version()}")
    p.add_argument("files", nargs="*", metavar="FILE")
    return p


def _version() -> str:
    return lexpak.__version__


def _compress_or_restore(argv: list[str]) -> int:
    args = _main_parser().parse_args(argv)
    files = args.files or ["-"]
    if args.output is not None and (len(files) > 1 or args.stdout):
        raise UsageError("-o takes one input file and excludes -c")
    if not frame.MIN_BLOCK_SIZE <= args.block_size <= frame.MAX_BLOCK_SIZE:
        raise UsageError(f"--block-size must lie between {frame.MIN_BLOCK_SIZE} "
                         f"and {frame.MAX_BLOCK_SIZE} bytes")
    if args.threads < 0:
        raise UsageError("-T needs a count of 0 or more")
    mode = "decompress" if args.decompress else "test" if args.test else "compress"
    opts = Options(mode, args.stdout, args.output, args.keep or args.stdout, args.force,
                   args.block_size)
    assets = load_assets(args.vocab, args.router)
    workers = Workers(args.threads or os.cpu_count() or 1, assets)
    status = 0
    try:
        for name in files:
            try:
                process(name, opts, assets, workers)
            except CliError as e:
                _say(e.name, e.reason)
                status = 1
            except BrokenProcessPool:
                _say(STDIN_NAME if name == "-" else name, "a worker process died")
                workers.pool = None
                status = 1
            except (BrokenPipeError, KeyboardInterrupt):
                raise
            except OSError as e:
                _say(e.filename if isinstance(e.filename, str) else name, _reason(e))
                status = 1
    finally:
        workers.close()
    return status


def _train(argv: list[str]) -> int:
    p = _Parser(prog=f"{PROG} train",
                description="Train a router state on a corpus file, for use with --router.")
    p.add_argument("corpus", metavar="CORPUS", help="a text file")
    p.add_argument("-o", "--output", metavar="STATE", default=DEFAULT_ROUTER_STATE,
                   help=f"router state file to write (default {DEFAULT_ROUTER_STATE})")
    p.add_argument("-f", "--force", action="store_true", help="overwrite STATE")
    p.add_argument("--vocab", metavar="FILE",
                   help="word-list file the state is meant for (default: the built-in one)")
    args = p.parse_args(argv)
    # The engine trains on the argument itself when it names no file; a typo
    # must be an error instead.
    try:
        with open(args.corpus, "rb"):
            pass
    except OSError as e:
        raise CliError(args.corpus, _reason(e)) from None
    if not os.path.isfile(args.corpus):
        raise CliError(args.corpus, "not a regular file")
    if os.path.lexists(args.output) and not args.force:
        raise CliError(args.output, "already exists (use -f to overwrite)")
    codec = load_assets(args.vocab, None).codec
    try:
        with open(args.corpus, "rb") as f:
            corpus = f.read()
    except OSError as e:
        raise CliError(args.corpus, _reason(e)) from None
    state = codec.train_router(corpus).router_state()
    folder = os.path.dirname(args.output) or "."
    try:
        fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(args.output)}.",
                                    suffix=".tmp")
    except OSError as e:
        raise CliError(args.output, _reason(e)) from None
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(state)
        os.chmod(temp, _default_mode())
        os.replace(temp, args.output)
    except OSError as e:
        raise CliError(args.output, _reason(e)) from None
    finally:
        if os.path.lexists(temp):
            os.unlink(temp)
    return 0


def _train_vocab(argv: list[str]) -> int:
    from lexpak import training as vocab_training

    p = _Parser(prog=f"{PROG} train-vocab",
                description=("Train a word list and a router state on short texts of one kind, "
                             "for use with --vocab and --router. Every fifth message is held out "
                             "to choose the size and to report the result."))
    p.add_argument("corpus", nargs="+", metavar="CORPUS", help="text files of messages")
    p.add_argument("-o", "--output", metavar="DIR", required=True,
                   help=f"directory for {vocab_training.WORDLIST_NAME} and "
                        f"{vocab_training.ROUTER_NAME}")
    p.add_argument("-f", "--force", action="store_true", help="overwrite existing files in DIR")
    p.add_argument("--size", type=int, metavar="N",
                   help="vocabulary entries (default: the best of several sizes on held-out text)")
    p.add_argument("--split", choices=("paragraph", "line", "file"), default="paragraph",
                   help="what one message is in a CORPUS file (default: paragraph)")
    args = p.parse_args(argv)
    if args.size is not None and not 1 <= args.size <= vocab_training.MAX_ENTRIES:
        raise UsageError(f"--size must lie between 1 and {vocab_training.MAX_ENTRIES}")
    messages = []
    for name in args.corpus:
        try:
            with open(name, "rb") as f:
                messages += vocab_training.split_messages(f.read(), args.split)
        except OSError as e:
            raise CliError(name, _reason(e)) from None
    if len(messages) < 2:
        raise CliError(args.corpus[0], "fewer than two messages to train on")
    targets = [os.path.join(args.output, n)
               for n in (vocab_training.WORDLIST_NAME, vocab_training.ROUTER_NAME)]
    for target in targets:
        if os.path.lexists(target) and not args.force:
            raise CliError(target, "already exists (use -f to overwrite)")
    try:
        report = vocab_training.train_vocabulary(messages, args.output, args.size)
    except (RuntimeError, ValueError, OSError) as e:
        raise CliError(args.output, str(e)) from None
    print(report.summary())
    return 0


def _bench_script() -> Path | None:
    """bench/bench.py of the source tree this package runs from, if any.

    An installed copy lives apart from the repository, so a checkout in the
    current directory is accepted as well.
    """
    package = Path(__file__).resolve().parent
    candidates = [package.parents[1] / "bench" / "bench.py"]
    here = Path.cwd()
    if (here / "python" / "lexpak" / "cli.py").is_file():
        candidates.append(here / "bench" / "bench.py")
    return next((c for c in candidates if c.is_file()), None)


def _bench(argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(f"usage: {PROG} bench [ARGS ...]\n\nRuns bench/bench.py of the lexpak source "
              "repository with the same interpreter, passing ARGS on.")
        return 0
    script = _bench_script()
    if script is None:
        raise CliError("bench", "the benchmark (bench/bench.py) is not available: it ships "
                       "with the source repository, not with an installed copy; run this "
                       "from a checkout")
    return 0 if subprocess.run([sys.executable, str(script), *argv]).returncode == 0 else 1


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv[:1] == ["train"]:
            return _train(argv[1:])
        if argv[:1] == ["bench"]:
            return _bench(argv[1:])
        if argv[:1] == ["train-vocab"]:
            return _train_vocab(argv[1:])
        return _compress_or_restore(argv)
    except CliError as e:
        _say(e.name, e.reason)
    except UsageError as e:
        _say(None, f"{e} (see {PROG} --help)")
    except SystemExit as e:  # --help and --version
        return e.code if isinstance(e.code, int) else 0
    except KeyboardInterrupt:
        _say(None, "interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (e.g. a pager); keep the exit flush quiet.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except Exception as e:  # a bug must still end in one line, not a traceback
        _say(None, f"internal error: {type(e).__name__}: {e}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
