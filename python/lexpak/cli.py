"""The `lexpak` command: compress and restore files, with gzip's manners.

    lexpak [options] [FILE ...]            compress FILE to FILE.lxp (stdin to stdout)
    lexpak -d [options] [FILE ...]         restore FILE.lxp to FILE
    lexpak -l FILE.lxp ...                 list sizes and ratios
    lexpak train CORPUS [-o STATE]         train a router state on a corpus
    lexpak train-vocab CORPUS... -o DIR    train a word list and router on messages
    lexpak bench [ARGS ...]                run the repository's benchmark

Options and files may come in any order. Every failure ends in one line on
standard error, "lexpak: <file>: <reason>", and exit status 1; a signal
(SIGINT, SIGTERM, SIGHUP) ends the command with status 128 + the signal's
number. An output file is written under a temporary name and renamed into
place only once it is complete, so nothing partial is ever left behind.
"""
from __future__ import annotations

import argparse
import os
import signal
import stat
import sys

TYPE_CHECKING = False  # typing and pathlib cost milliseconds at every start
if TYPE_CHECKING:
    from collections.abc import Iterator
    from pathlib import Path
    from typing import BinaryIO, NoReturn

import lexpak
from lexpak import Codec, LexpakError, frame
from lexpak.files import READ_CHUNK, _FrameReader

PROG = "lexpak"
SUFFIX = ".lxp"
STDIN_NAME = "<stdin>"
STDOUT_NAME = "<stdout>"
DEFAULT_ROUTER_STATE = "router_stateless_v4.json"
# Below this a progress bar would only flicker.
PROGRESS_MIN_BYTES = 4 << 20
PROGRESS_BAR_WIDTH = 30
# -1 ... -9 choose the block size: each level doubles it, from 256 KiB.
# Larger blocks find repeats further apart and cost memory in proportion.
LEVEL_BLOCK_SIZES = {level: (256 << 10) << (level - 1) for level in range(1, 10)}
DEFAULT_LEVEL = 6
# Signals that end the command as Ctrl-C does.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class CliError(Exception):
    """A failure to report as "lexpak: <name>: <reason>"."""

    def __init__(self, name: str, reason: str):
        super().__init__(reason)
        self.name = name
        self.reason = reason


class Skipped(CliError):
    """A file left alone for a reason gzip would also give (a warning)."""


class UsageError(Exception):
    pass


class Stopped(BaseException):
    """A stop signal arrived; unwinds like KeyboardInterrupt, so every
    temporary file is removed on the way out."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


# The signals that arrived. Python drops an exception raised in a handler that
# runs inside a callback (a weakref's, say), so the work loops look here too.
_signalled: list[int] = []


def _stop(signum: int, _frame: object) -> None:
    _signalled.append(signum)
    raise Stopped(signum)


def _check_stop() -> None:
    if _signalled:
        raise Stopped(_signalled[0])


class _Parser(argparse.ArgumentParser):
    # argparse would exit with status 2 and a usage block; one line and status 1
    # keeps every failure alike, pointing at the right --help.
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see {self.prog} --help)")

    # argparse builds a formatter even to check each option's metavar, and
    # asks shutil for the terminal width; importing shutil (with bz2 and
    # lzma) costs milliseconds at every start. The same answer, from os:
    def _get_formatter(self) -> argparse.HelpFormatter:
        try:
            columns = int(os.environ["COLUMNS"])
        except (KeyError, ValueError):
            columns = 0
        if columns <= 0:
            try:
                columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
            except (AttributeError, ValueError, OSError):
                pass
        # Every HelpFormatter takes a width; the stubs' protocol names only prog.
        return self.formatter_class(prog=self.prog, width=(columns if columns > 0 else 80) - 2)  # type: ignore[call-arg]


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


# --- assets -------------------------------------------------------------------------

def load_codec(vocab: str | None, router: str | None) -> Codec:
    """A codec of the chosen assets. A path that cannot be read is an error
    here, never a quiet fall-back to the built-in assets."""
    try:
        return Codec(vocab, router)
    except OSError as e:
        raise CliError(e.filename if isinstance(e.filename, str) else (vocab or router or PROG),
                       _reason(e)) from None
    except LexpakError as e:
        blamed = router if router is not None and "router" in str(e).lower() else (vocab or router)
        raise CliError(blamed or PROG, str(e)) from None


# --- output -------------------------------------------------------------------------

class Progress:
    """A one-line bar on a terminal's standard error for long work."""

    def __init__(self, name: str, total: int | None, minimum: int | None = None):
        stream = sys.stderr
        minimum = PROGRESS_MIN_BYTES if minimum is None else minimum
        self.active = (total is not None and total >= minimum
                       and hasattr(stream, "isatty") and stream.isatty())
        self.name = name
        self.total = total or 0
        self.width = 0

    def update(self, done: int, note: str = "") -> None:
        if self.active:
            self._draw(self.name, done, self.total, note)

    def _draw(self, label: str, done: int, total: int, note: str) -> None:
        """A bar when the total is known, else how much is done."""
        if total:
            fraction = min(done / total, 1.0)
            filled = int(fraction * PROGRESS_BAR_WIDTH)
            line = (f"\r{PROG}: {label}: [{'#' * filled}{'.' * (PROGRESS_BAR_WIDTH - filled)}] "
                    f"{fraction * 100:3.0f}% of {total / (1 << 20):,.1f} MiB{note}")
        else:
            line = f"\r{PROG}: {label}" + (f": {done / (1 << 20):,.1f} MiB{note}" if done else "")
        self.width = max(self.width, len(line))
        sys.stderr.write(line.ljust(self.width))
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
    """Writes to a temporary file beside `target`; commit() renames it into place
    with the input's mode, times and (where permitted) owner.

    Anything short of commit() removes the temporary file, so a failure or an
    interruption never leaves a partial output behind.
    """

    def __init__(self, target: str, force: bool, like: os.stat_result | None):
        self.temp: str | None = None
        self.target = target
        self.force = force
        self.like = like
        folder = os.path.dirname(target) or "."
        # What tempfile.mkstemp does (a fresh random name, created
        # exclusively, private), without importing tempfile, shutil and
        # random at every start.
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        for _ in range(100):
            temp = os.path.join(folder, f".{os.path.basename(target)}.{os.urandom(6).hex()}.tmp")
            try:
                fd = os.open(temp, flags, 0o600)
                break
            except FileExistsError:
                continue
            except OSError as e:
                raise CliError(target, _reason(e)) from None
        else:
            raise CliError(target, "no free temporary name beside it")
        self.temp = temp
        self.file = os.fdopen(fd, "wb")
        self.written = 0

    def write(self, data: bytes) -> None:
        self.file.write(data)
        self.written += len(data)

    def commit(self) -> None:
        self.file.close()
        temp, like = self.temp, self.like
        assert temp is not None
        if like is not None:
            try:
                os.chown(temp, like.st_uid, like.st_gid)
            except OSError:
                pass  # not permitted: the file stays the writer's, as with gzip
            os.chmod(temp, stat.S_IMODE(like.st_mode))
            os.utime(temp, ns=(like.st_atime_ns, like.st_mtime_ns))
        else:
            os.chmod(temp, _default_mode())
        if not self.force and os.path.lexists(self.target):  # appeared meanwhile
            raise CliError(self.target, "already exists (use -f to overwrite)")
        _check_stop()
        os.replace(temp, self.target)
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
        self.written = 0

    def write(self, data: bytes) -> None:
        if self.stream is not None:
            self.stream.write(data)
        self.written += len(data)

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

class Options:
    def __init__(self, args: argparse.Namespace, codec: Codec):
        self.mode = ("decompress" if args.decompress else "test" if args.test
                     else "list" if args.list else "compress")
        self.to_stdout: bool = args.stdout
        self.output: str | None = args.output
        self.keep = args.keep or args.stdout
        self.force = args.force
        self.verbose = args.verbose and not args.quiet
        self.quiet = args.quiet
        self.suffix: str = args.suffix
        self.recursive = args.recursive
        self.block_size = args.block_size or LEVEL_BLOCK_SIZES[args.level or DEFAULT_LEVEL]
        self.threads = args.threads or os.cpu_count() or 1
        self.codec = codec


def _target(name: str, opts: Options) -> str | None:
    """The output path for input `name`, or None for standard output."""
    if opts.to_stdout or (name == "-" and opts.output is None):
        return None
    if opts.output is not None:
        return opts.output
    if opts.mode == "compress":
        if name.endswith(opts.suffix):
            raise Skipped(name, f"already has the {opts.suffix} suffix, left unchanged")
        return name + opts.suffix
    if not name.endswith(opts.suffix) or os.path.basename(name) == opts.suffix:
        raise Skipped(name, "unknown suffix, left unchanged (use -o or -c to name the output)")
    return name[:-len(opts.suffix)]


def _open_input(name: str, opts: Options) -> tuple[BinaryIO, os.stat_result | None]:
    if name == "-":
        return sys.stdin.buffer, None
    try:
        info = os.lstat(name)
    except OSError as e:
        raise CliError(name, _reason(e)) from None
    if stat.S_ISLNK(info.st_mode) and not opts.force:
        raise Skipped(name, "is a symbolic link, left unchanged (use -f to follow it)")
    removes = opts.mode in ("compress", "decompress") and not opts.keep and opts.output is None
    if stat.S_ISREG(info.st_mode) and info.st_nlink > 1 and removes and not opts.force:
        others = info.st_nlink - 1
        raise Skipped(name, f"has {others} other link{'s' if others > 1 else ''}, "
                            "left unchanged (use -f to compress it anyway)")
    try:
        # Non-blocking, so that a FIFO given by mistake cannot hang the command.
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        raise CliError(name, _reason(e)) from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        if stat.S_ISDIR(info.st_mode):
            raise CliError(name, "Is a directory")
        raise Skipped(name, "not a regular file, left unchanged")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb"), info


def _open_output(name: str, target: str | None, opts: Options,
                 info: os.stat_result | None) -> FileOutput | StreamOutput:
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


def _compress(source: BinaryIO, out: FileOutput | StreamOutput, opts: Options,
              progress: Progress) -> int:
    compressor = lexpak.LexpakCompressor(opts.codec, opts.block_size, opts.threads)
    read = 0
    while True:
        chunk = source.read(opts.block_size)
        if not chunk:
            break
        read += len(chunk)
        out.write(compressor.compress(chunk))
        progress.update(read)
        _check_stop()
    out.write(compressor.flush())
    return read


def _restore(reader: _FrameReader, out: FileOutput | StreamOutput, source: BinaryIO,
             progress: Progress) -> int:
    # Each read gives out checked blocks as soon as they are decoded, so
    # standard output gets every intact block before a damaged one.
    restored = 0
    while True:
        data = reader.read(READ_CHUNK * 16)
        if not data:
            return restored
        out.write(data)
        restored += len(data)
        progress.update(source.tell() if source.seekable() else 0)
        _check_stop()


def process(name: str, opts: Options) -> None:
    shown = STDIN_NAME if name == "-" else name
    target = None if opts.mode == "test" else _target(name, opts)
    if name == "-" and opts.mode != "compress" and sys.stdin.isatty() and not opts.force:
        raise CliError(STDIN_NAME, "compressed data is not read from a terminal (use -f to force)")
    source, info = _open_input(name, opts)
    try:
        reader: _FrameReader | None = None
        if opts.mode != "compress":
            # The header (format, version, assets) is checked before any
            # output is created.
            reader = _FrameReader(source, opts.codec, opts.threads)
            reader.check_header()
        out = _open_output(name, target, opts, info)
        progress = Progress(shown, info.st_size if info is not None else None)
        try:
            if opts.mode == "compress":
                original = _compress(source, out, opts, progress)
                packed = out.written
            else:
                assert reader is not None
                original = _restore(reader, out, source, progress)
                packed = source.tell() if source.seekable() else 0
            out.commit()
        finally:
            progress.finish()
            out.discard()
    except frame.FrameError as e:
        reason = str(e)
        if reason.startswith("made with other assets"):
            reason += "; give the --vocab and --router it was made with"
        raise CliError(shown, reason) from None
    except MemoryError:
        raise CliError(shown, "out of memory") from None
    finally:
        if source is not sys.stdin.buffer:
            source.close()
    if opts.verbose:
        saved = 1 - packed / original if original else 0.0
        line = f"{shown}:\t{saved * 100:5.1f}%"
        if target is not None and opts.mode != "test":
            line += f" -- {'created' if opts.keep or opts.output else 'replaced with'} {target}"
        elif opts.mode == "test":
            line += " -- OK"
        print(line, file=sys.stderr, flush=True)
    if info is not None and target is not None and opts.output is None and not opts.keep:
        os.unlink(name)


def list_files(names: list[str], opts: Options) -> int:
    """gzip -l: sizes and ratio of each file, read from its frames without decoding."""
    status = 0
    rows = []
    for name in names:
        try:
            source, _ = _open_input(name, opts)
        except CliError as e:
            _say(e.name, e.reason)
            status = 1
            continue
        try:
            infos = list(frame.frame_info(source))
            if not infos:
                raise frame.FrameError("unexpected end of file (truncated)")
        except frame.FrameError as e:
            _say(STDIN_NAME if name == "-" else name, str(e))
            status = 1
            continue
        finally:
            if source is not sys.stdin.buffer:
                source.close()
        packed = sum(i.stored_length for i in infos)
        original = sum(i.original_length for i in infos)
        restored = name[:-len(opts.suffix)] if name.endswith(opts.suffix) else name
        rows.append((packed, original, restored, infos))
    if rows:
        print(f"{'compressed':>19} {'uncompressed':>19}  ratio uncompressed_name")
        for packed, original, restored, infos in rows:
            print(f"{packed:>19} {original:>19} {_ratio(packed, original):>6} {restored}")
            if opts.verbose:
                for i in infos:
                    kinds = ", ".join(f"{n} {k}" for k, n in sorted(i.kinds.items()))
                    print(f"{'':>19} version {i.version}, {i.blocks} block(s): {kinds}; "
                          f"{frame.describe_flags(i.flags)}")
        if len(rows) > 1:
            packed = sum(r[0] for r in rows)
            original = sum(r[1] for r in rows)
            print(f"{packed:>19} {original:>19} {_ratio(packed, original):>6} (totals)")
    return status


def _ratio(packed: int, original: int) -> str:
    return f"{(1 - packed / original) * 100:.1f}%" if original else "0.0%"


def _expand(names: list[str], opts: Options) -> list[str]:
    """With -r, the regular files inside each directory named (links to
    directories are not followed); the names themselves otherwise."""
    if not opts.recursive:
        return names
    out = []
    for name in names:
        if name != "-" and os.path.isdir(name) and not os.path.islink(name):
            for folder, dirs, files in os.walk(name):
                dirs.sort()
                for f in sorted(files):
                    path = os.path.join(folder, f)
                    # Restoring (or listing) takes only files that look compressed.
                    if opts.mode == "compress" or path.endswith(opts.suffix):
                        out.append(path)
        else:
            out.append(name)
    return out


# --- commands -----------------------------------------------------------------------

OPTIONS_HELP = """\
options (in any order, before or after files):
  -d, --decompress     restore FILE.lxp to FILE
  -z, --compress       compress (the default)
  -t, --test           check that compressed files restore intact; write nothing
  -l, --list           list compressed and original sizes and the ratio
  -c, --stdout         write to standard output; keep the input
  -o, --output OUT     name the output file (one input); keep the input
  -k, --keep           keep the input file
  -f, --force          overwrite outputs; follow symbolic links; compress files with
                       other hard links; allow compressed data on a terminal
  -r, --recursive      work on the files inside directories
  -S, --suffix SUF     suffix of compressed files (default .lxp)
  -v, --verbose        a line per file with its ratio
  -q, --quiet          no warnings about files left unchanged
  -1 ... -9            block size: -1 256 KiB, doubling up to -9 64 MiB (default -6, 8 MiB);
                       larger blocks find repeats further apart and take more memory
  --block-size SIZE    block size in bytes, e.g. 256K or 4M (overrides -1 ... -9)
  -T, --threads N      code blocks on N threads (0: one per CPU); output is the same
  --vocab FILE         word-list file (default: the built-in one)
  --router FILE        router state file (default: the built-in one)
  -V, --version        print the version
  -h, --help           show this help

With no FILE, or FILE '-', standard input goes to standard output.
Other commands: 'lexpak train CORPUS -o STATE', 'lexpak train-vocab CORPUS... -o DIR',
'lexpak bench FILE...'; each has --help. A file named like a command is given as ./train.
"""


def _main_parser() -> _Parser:
    p = _Parser(prog=PROG, add_help=False, usage="%(prog)s [options] [FILE ...]",
                description="Compress English text files with lexpak (FILE to FILE.lxp), or restore them.",
                epilog=OPTIONS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("-z", "--compress", action="store_true", help=argparse.SUPPRESS)
    mode.add_argument("-d", "--decompress", action="store_true", help=argparse.SUPPRESS)
    mode.add_argument("-t", "--test", action="store_true", help=argparse.SUPPRESS)
    mode.add_argument("-l", "--list", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-c", "--stdout", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-o", "--output", metavar="OUT", help=argparse.SUPPRESS)
    p.add_argument("-k", "--keep", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-f", "--force", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-r", "--recursive", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-S", "--suffix", default=SUFFIX, help=argparse.SUPPRESS)
    p.add_argument("-v", "--verbose", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("-q", "--quiet", action="store_true", help=argparse.SUPPRESS)
    for level in LEVEL_BLOCK_SIZES:
        p.add_argument(f"-{level}", dest="level", action="store_const", const=level,
                       help=argparse.SUPPRESS)
    p.add_argument("--block-size", type=_size, metavar="SIZE", help=argparse.SUPPRESS)
    p.add_argument("-T", "--threads", type=int, default=1, metavar="N", help=argparse.SUPPRESS)
    p.add_argument("--vocab", metavar="FILE", help=argparse.SUPPRESS)
    p.add_argument("--router", metavar="FILE", help=argparse.SUPPRESS)
    p.add_argument("-V", "--version", action="version", version=f"{PROG} {lexpak.__version__}",
                   help=argparse.SUPPRESS)
    p.add_argument("-h", "--help", action="help", help=argparse.SUPPRESS)
    p.add_argument("files", nargs="*", metavar="FILE")
    return p


def _compress_or_restore(argv: list[str]) -> int:
    args = _main_parser().parse_intermixed_args(argv)
    files = args.files or ["-"]
    if args.output is not None and (len(files) > 1 or args.stdout or args.recursive):
        raise UsageError(f"-o takes one input file and excludes -c and -r (see {PROG} --help)")
    if args.block_size is not None and not frame.MIN_BLOCK_SIZE <= args.block_size <= frame.MAX_BLOCK_SIZE:
        raise UsageError(f"--block-size must lie between {frame.MIN_BLOCK_SIZE} "
                         f"and {frame.MAX_BLOCK_SIZE} bytes (see {PROG} --help)")
    if args.threads < 0:
        raise UsageError(f"-T needs a count of 0 or more (see {PROG} --help)")
    if not args.suffix or "/" in args.suffix:
        raise UsageError(f"-S needs a suffix without '/' (see {PROG} --help)")
    opts = Options(args, load_codec(args.vocab, args.router))
    files = _expand(files, opts)
    if opts.mode == "list":
        return list_files(files, opts)
    status = 0
    for name in files:
        try:
            process(name, opts)
        except Skipped as e:
            if not opts.quiet:
                _say(e.name, e.reason)
            status = 1
        except CliError as e:
            _say(e.name, e.reason)
            status = 1
        except (BrokenPipeError, KeyboardInterrupt, Stopped):
            raise
        except OSError as e:
            _say(e.filename if isinstance(e.filename, str) else name, _reason(e))
            status = 1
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
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on a terminal")
    args = p.parse_intermixed_args(argv)
    try:
        info = os.stat(args.corpus)
    except OSError as e:
        raise CliError(args.corpus, _reason(e)) from None
    if not stat.S_ISREG(info.st_mode):
        raise CliError(args.corpus, "not a regular file")
    if os.path.lexists(args.output) and not args.force:
        raise CliError(args.output, "already exists (use -f to overwrite)")
    codec = load_codec(args.vocab, None)
    progress = Progress(args.corpus, info.st_size, minimum=0 if not args.quiet else 1 << 62)
    progress.update(0, " read")
    try:
        with open(args.corpus, "rb") as f:
            corpus = f.read()
    except OSError as e:
        raise CliError(args.corpus, _reason(e)) from None
    progress.update(len(corpus) // 2, " counting")
    state = codec.train_router(corpus).router_state()
    progress.update(len(corpus), " counted")
    progress.finish()
    out = FileOutput(args.output, True, None)
    try:
        out.write(state.encode("ascii"))
        out.commit()
    finally:
        out.discard()
    return 0


class _PhaseProgress(Progress):
    """Progress of training on a terminal: the phase, and how far through the
    corpus it is when the size is known."""

    def __init__(self, quiet: bool):
        super().__init__("", None)
        stream = sys.stderr
        self.active = not quiet and hasattr(stream, "isatty") and stream.isatty()

    def __call__(self, phase: str, done: int, total: int, messages: int) -> None:
        if self.active:
            self._draw(phase, done, total, f", {messages:,} messages" if messages else "")


def _split_kind(text: str) -> str:
    from lexpak.corpus import check_split

    try:
        check_split(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


def _train_vocab(argv: list[str]) -> int:
    from lexpak import training as vocab_training
    from lexpak.corpus import CorpusError, read_messages

    p = _Parser(prog=f"{PROG} train-vocab",
                description=("Train a word list and a router state on short texts of one kind, "
                             "for use with --vocab and --router. One message in five is held out "
                             "to choose the size and to report the result. The corpus is read a "
                             "chunk at a time, never held whole; counting uses every core."))
    p.add_argument("corpus", nargs="+", metavar="CORPUS", help="text files of messages ('-': standard input)")
    p.add_argument("-o", "--output", metavar="DIR", required=True,
                   help=f"directory for {vocab_training.WORDLIST_NAME} and "
                        f"{vocab_training.ROUTER_NAME}")
    p.add_argument("-f", "--force", action="store_true", help="overwrite existing files in DIR")
    p.add_argument("--size", type=int, metavar="N",
                   help="vocabulary entries (default: the best of several sizes on held-out text)")
    p.add_argument("--split", type=_split_kind, default="paragraph", metavar="HOW",
                   help="what one message is: paragraph (the default), line, file, sep:STRING "
                        "(a line holding only STRING separates messages) or jsonl:FIELD (one JSON "
                        "object a line, the message in FIELD)")
    p.add_argument("-T", "--threads", type=int, default=0, metavar="N",
                   help="count on N threads (default 0: every core)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on a terminal")
    args = p.parse_intermixed_args(argv)
    if args.size is not None and not 1 <= args.size <= vocab_training.MAX_ENTRIES:
        raise UsageError(f"--size must lie between 1 and {vocab_training.MAX_ENTRIES} "
                         f"(see {PROG} train-vocab --help)")
    files = [name for name in args.corpus if name != "-"]
    for name in files:
        try:
            info = os.stat(name)
        except OSError as e:
            raise CliError(name, _reason(e)) from None
        if not stat.S_ISREG(info.st_mode):
            raise CliError(name, "not a regular file")
    targets = [os.path.join(args.output, n)
               for n in (vocab_training.WORDLIST_NAME, vocab_training.ROUTER_NAME)]
    for target in targets:
        if os.path.lexists(target) and not args.force:
            raise CliError(target, "already exists (use -f to overwrite)")
    progress = _PhaseProgress(args.quiet)
    try:
        if "-" in args.corpus:
            def messages() -> Iterator[bytes]:
                for name in args.corpus:
                    if name == "-":
                        yield from read_messages(sys.stdin.buffer, args.split)
                    else:
                        with open(name, "rb") as f:
                            yield from read_messages(f, args.split)
            report = vocab_training.train_vocabulary(messages(), args.output, args.size,
                                                     threads=args.threads, progress=progress)
        else:
            report = vocab_training.train_vocabulary(files=files, split=args.split,
                                                     out_dir=args.output, size=args.size,
                                                     threads=args.threads, progress=progress)
    except CorpusError as e:
        raise CliError(args.corpus[0], str(e)) from None
    except ValueError as e:
        if "two non-empty messages" in str(e):
            raise CliError(args.corpus[0], "fewer than two messages to train on") from None
        raise CliError(args.output, str(e)) from None
    except (RuntimeError, OSError) as e:
        raise CliError(args.output, str(e)) from None
    finally:
        progress.finish()
    print(report.summary())
    return 0


def _bench_script() -> Path | None:
    """bench/bench.py of the source tree this package runs from, if any.

    An installed copy lives apart from the repository, so a checkout in the
    current directory is accepted as well.
    """
    from pathlib import Path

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
    import subprocess

    return 0 if subprocess.run([sys.executable, str(script), *argv]).returncode == 0 else 1


COMMANDS = {"train": _train, "train-vocab": _train_vocab, "bench": _bench}


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    _signalled.clear()
    previous = {}
    for signum in STOP_SIGNALS:
        try:
            previous[signum] = signal.signal(signum, _stop)
        except ValueError:  # not the main thread: leave the signals alone
            break
    try:
        command = COMMANDS.get(argv[0]) if argv else None
        status = command(argv[1:]) if command else _compress_or_restore(argv)
        _check_stop()
        return status
    except CliError as e:
        _say(e.name, e.reason)
    except UsageError as e:
        _say(None, str(e))
    except SystemExit as e:  # --help and --version
        return e.code if isinstance(e.code, int) else 0
    except (KeyboardInterrupt, Stopped) as e:
        number = int(e.signum if isinstance(e, Stopped) else signal.SIGINT)
        _say(None, "interrupted" if number == signal.SIGINT else
             f"stopped by {signal.Signals(number).name}")
        return 128 + number
    except BrokenPipeError:
        # The reader went away (e.g. a pager); keep the exit flush quiet.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except MemoryError:
        _say(None, "out of memory")
    except Exception as e:  # a bug must still end in one line, not a traceback
        _say(None, f"internal error: {type(e).__name__}: {e}")
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return 1


if __name__ == "__main__":
    sys.exit(main())
