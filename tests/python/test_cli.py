"""The lexpak command: gzip's manners, the files it keeps or refuses, signals."""
import io
import os
import signal
import subprocess
import sys
import time
import weakref
import zlib
from pathlib import Path

import pytest

import lexpak
from conftest import CORPUS_FILES, REPO, corpus_path
from lexpak import cli, frame

TEXT = (
    b"It was a bright cold day in April, and the clocks were striking thirteen.\n"
    b"The committee met on Tuesday to review the budget; nobody agreed.  Then\r\n"
    b"\tNEW YORK and Los Angeles answered at 3:45 p.m. about the weather, the weather.\n"
)
# Varied enough that small blocks do not all look alike.
LONG_TEXT = b"".join(
    b"Paragraph %d: " % i + TEXT.replace(b"weather", b"weather%d" % (i % 7)) for i in range(400))
COMMAND = Path(sys.executable).parent / "lexpak"


def run(capsysbinary, *argv):
    """main(argv) in-process: (exit status, stdout bytes, stderr lines)."""
    status = cli.main([str(a) for a in argv])
    out, err = capsysbinary.readouterr()
    return status, out, err.decode().splitlines()


def command(*argv, **kwargs):
    """The installed command in a process of its own."""
    return subprocess.run([str(COMMAND), *map(str, argv)], capture_output=True, **kwargs)


def assert_one_error(err_lines, *fragments):
    assert len(err_lines) == 1, err_lines
    assert err_lines[0].startswith("lexpak: ")
    for fragment in fragments:
        assert fragment in err_lines[0]


def restore(packed: bytes) -> bytes:
    with lexpak.open(io.BytesIO(packed)) as f:
        return f.read()


def kinds(packed: bytes) -> set:
    return {k for info in frame.frame_info(io.BytesIO(packed)) for k in info.kinds}


def leftovers(folder: Path, *expected):
    assert sorted(p.name for p in folder.iterdir()) == sorted(expected)


ROUND_TRIPS = [
    ("empty", b"", {"stored"}),
    ("english", TEXT, {"packed"}),
    ("utf8", "The naïve café owner in Zürich said “déjà vu” — 日本語 — twice.\n".encode() * 2,
     {"packed"}),
    ("latin-1", b"caf\xe9 cr\xe8me br\xfbl\xe9e, " * 20, {"packed"}),
    ("random bytes", __import__("random").Random(7).randbytes(3000), {"stored"}),
    ("word beyond literal limit", b"x" * 40000 + b" end\n", {"packed"}),
]


@pytest.mark.parametrize("data,expected_kinds", [r[1:] for r in ROUND_TRIPS],
                         ids=[r[0] for r in ROUND_TRIPS])
def test_file_round_trip_replaces_input_keeping_mode_and_times(tmp_path, capsysbinary, data,
                                                               expected_kinds):
    src = tmp_path / "doc.txt"
    src.write_bytes(data)
    os.chmod(src, 0o640)
    os.utime(src, ns=(1_600_000_000_000_000_000, 1_600_000_000_123_456_789))
    assert run(capsysbinary, src) == (0, b"", [])
    packed_path = tmp_path / "doc.txt.lxp"
    leftovers(tmp_path, "doc.txt.lxp")
    assert kinds(packed_path.read_bytes()) == expected_kinds
    assert os.stat(packed_path).st_mtime_ns == 1_600_000_000_123_456_789

    assert run(capsysbinary, "-d", packed_path) == (0, b"", [])
    leftovers(tmp_path, "doc.txt")
    assert src.read_bytes() == data
    info = os.stat(src)
    assert (info.st_mode & 0o777, info.st_mtime_ns) == (0o640, 1_600_000_000_123_456_789)


def test_short_text_costs_little_more_than_its_packed_stream(tmp_path, capsysbinary):
    text = b"Are you free at 6 today?"            # 24 bytes
    src = tmp_path / "note.txt"
    src.write_bytes(text)
    assert run(capsysbinary, "-k", src)[0] == 0
    framed = (tmp_path / "note.txt.lxp").read_bytes()
    assert len(framed) - len(lexpak.compress(text)) <= 16


def test_keep_stdout_output_force_and_test(tmp_path, capsysbinary):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT)
    status, out, err = run(capsysbinary, "-c", src)
    assert (status, err) == (0, [])
    leftovers(tmp_path, "a.txt")
    assert restore(out) == TEXT

    assert run(capsysbinary, "-k", src)[0] == 0
    leftovers(tmp_path, "a.txt", "a.txt.lxp")

    # An existing output is refused and left as it was; -f replaces it.
    (tmp_path / "b.lxp").write_bytes(b"precious")
    status, _, err = run(capsysbinary, "-o", tmp_path / "b.lxp", src)
    assert status == 1
    assert_one_error(err, "b.lxp", "already exists")
    assert (tmp_path / "b.lxp").read_bytes() == b"precious"
    assert run(capsysbinary, "-f", "-o", tmp_path / "b.lxp", src)[0] == 0
    assert (tmp_path / "b.lxp").read_bytes() == out

    status, _, err = run(capsysbinary, "-d", tmp_path / "a.txt.lxp")
    assert status == 1
    assert_one_error(err, "a.txt: already exists")
    assert run(capsysbinary, "-d", "-o", tmp_path / "c.txt", tmp_path / "b.lxp")[0] == 0
    assert run(capsysbinary, "-d", "-f", tmp_path / "a.txt.lxp")[0] == 0
    leftovers(tmp_path, "a.txt", "b.lxp", "c.txt")
    assert (tmp_path / "c.txt").read_bytes() == (tmp_path / "a.txt").read_bytes() == TEXT

    assert run(capsysbinary, "-t", tmp_path / "b.lxp") == (0, b"", [])
    leftovers(tmp_path, "a.txt", "b.lxp", "c.txt")


@pytest.mark.parametrize("argv,fragments", [
    (["{d}/x.lxp"], ["x.lxp", "already has the .lxp suffix"]),
    (["-d", "{d}/x.txt"], ["x.txt", "unknown suffix"]),
    (["{d}/missing.txt"], ["missing.txt", "No such file or directory"]),
    (["{d}/sub"], ["sub", "Is a directory"]),
    (["-d", "{d}/plain.lxp"], ["plain.lxp", "not in lexpak format"]),
    (["-d", "{d}/empty.lxp"], ["empty.lxp", "unexpected end of file (truncated)"]),
    (["--router", "{d}/no-state.json", "{d}/x.txt"], ["no-state.json", "No such file"]),
    (["-o", "{d}/o", "{d}/x.txt", "{d}/plain.lxp"], ["-o takes one input file"]),
    (["--block-size", "12", "{d}/x.txt"], ["--block-size must lie between"]),
    (["--no-such-option"], ["unrecognized arguments", "see lexpak --help"]),
    (["train", "{d}/missing.txt", "-o", "{d}/s.json"], ["missing.txt", "No such file"]),
    (["train", "--no-such-option"], ["see lexpak train --help"]),
])
def test_refusals_are_one_line_and_change_nothing(tmp_path, capsysbinary, argv, fragments):
    for name in ("x.lxp", "x.txt"):
        (tmp_path / name).write_bytes(TEXT)
    (tmp_path / "plain.lxp").write_bytes(TEXT)
    (tmp_path / "empty.lxp").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    status, out, err = run(capsysbinary, *[a.format(d=tmp_path) for a in argv])
    assert (status, out) == (1, b"")
    assert_one_error(err, *fragments)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


def test_symbolic_and_hard_links_need_force(tmp_path):
    real = tmp_path / "real.txt"
    real.write_bytes(TEXT)
    (tmp_path / "link.txt").symlink_to(real)
    os.link(real, tmp_path / "twin.txt")
    for name, reason in (("link.txt", "is a symbolic link"), ("twin.txt", "has 1 other link")):
        done = command(tmp_path / name)
        assert done.returncode == 1
        assert done.stderr.decode() == (f"lexpak: {tmp_path / name}: {reason}, left unchanged "
                                        f"(use -f to {'follow it' if 'symbolic' in reason else 'compress it anyway'})\n")
        assert command("-q", tmp_path / name).stderr == b""      # -q: no warning, same status
    leftovers(tmp_path, "link.txt", "real.txt", "twin.txt")
    # -k keeps the input, so another link to it is no reason to refuse.
    assert command("-k", tmp_path / "twin.txt").returncode == 0
    assert command("-f", tmp_path / "link.txt").returncode == 0
    assert restore((tmp_path / "link.txt.lxp").read_bytes()) == TEXT
    assert not (tmp_path / "link.txt").is_symlink() and real.read_bytes() == TEXT


def test_options_after_files_levels_verbose_suffix_and_recursion(tmp_path):
    for name in ("a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(TEXT * 3)
    done = command(tmp_path / "a.txt", "-k", tmp_path / "b.txt", "-9", "-v")
    assert done.returncode == 0
    lines = done.stderr.decode().splitlines()
    assert [line.split(":\t")[0] for line in lines] == [str(tmp_path / "a.txt"), str(tmp_path / "b.txt")]
    assert all(line.endswith(f"created {line.split(':')[0]}.lxp") and "%" in line for line in lines)
    assert (tmp_path / "a.txt").exists() and (tmp_path / "b.txt.lxp").exists()

    assert command("-r", "-S", ".lexp", tmp_path / "sub").returncode == 0
    assert sorted(p.name for p in (tmp_path / "sub").rglob("*") if p.is_file()) == ["c.txt.lexp",
                                                                                  "d.txt.lexp"]
    assert command("-dr", "--suffix=.lexp", tmp_path / "sub").returncode == 0
    assert (tmp_path / "sub/deeper/d.txt").read_bytes() == TEXT * 3


def test_list_reads_the_frames_without_decoding(tmp_path, capsysbinary):
    (tmp_path / "a.txt").write_bytes(LONG_TEXT)
    (tmp_path / "b.txt").write_bytes(b"Are you free at 6 today?")
    assert run(capsysbinary, "-k", "--block-size", "4K", tmp_path / "a.txt", tmp_path / "b.txt")[0] == 0
    status, out, err = run(capsysbinary, "-l", tmp_path / "a.txt.lxp", tmp_path / "b.txt.lxp")
    assert (status, err) == (0, [])
    rows = [line.split() for line in out.decode().splitlines()]
    sizes = {name: (tmp_path / name).stat().st_size for name in ("a.txt.lxp", "b.txt.lxp")}
    assert rows[0] == ["compressed", "uncompressed", "ratio", "uncompressed_name"]
    assert rows[1][:2] == [str(sizes["a.txt.lxp"]), str(len(LONG_TEXT))]
    assert rows[1][3] == str(tmp_path / "a.txt")
    assert rows[1][2] == f"{(1 - sizes['a.txt.lxp'] / len(LONG_TEXT)) * 100:.1f}%"
    assert rows[2][:2] == [str(sizes["b.txt.lxp"]), "24"]
    assert rows[3][-1] == "(totals)"


def test_version_1_file_still_restores(tmp_path):
    done = command("-dc", REPO / "tests" / "data" / "v1-sample.txt.lxp")
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == (REPO / "tests" / "data" / "v1-sample.txt").read_bytes()


def test_installed_command_pipes_and_reports_without_traceback():
    assert COMMAND.is_file(), "the lexpak console script is not installed"
    data = LONG_TEXT + b"\xff\xfe not UTF-8 at the end"
    packed = command("--block-size", "8K", input=data, check=True).stdout
    assert len(list(frame.frame_info(io.BytesIO(packed)))) == 1 and restore(packed) == data
    done = command("-d", "-", input=packed, check=True)
    assert done.stdout == data and done.stderr == b""
    done = command("-d", input=b"plain text")
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == b"lexpak: <stdin>: not in lexpak format\n"
    done = command("-d", "-", input=packed[:-3])
    assert done.returncode == 1
    assert done.stderr == b"lexpak: <stdin>: unexpected end of file (truncated)\n"


def test_each_command_has_its_help():
    for argv in ([], ["train"], ["train-vocab"], ["bench"]):
        done = command(*argv, "--help", check=True)
        assert done.stdout.startswith(b"usage: lexpak" + (b" " + argv[0].encode() if argv else b""))


# Damage in a multi-block file: refused in one line, no output file, and to
# standard output only the blocks checked before it.
DAMAGE = [
    ("flipped payload byte", lambda p, n: p[:n // 2] + bytes([p[n // 2] ^ 0x10]) + p[n // 2 + 1:]),
    ("cut in the middle", lambda p, n: p[:n // 2]),
    ("no end record", lambda p, n: p[:-9]),
    ("trailing junk", lambda p, n: p + b"junk"),
]


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_file_is_refused_without_output(tmp_path, capsysbinary, damage):
    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    assert run(capsysbinary, "--block-size", "4K", src)[0] == 0
    packed_path = tmp_path / "long.txt.lxp"
    bad = damage(packed_path.read_bytes(), packed_path.stat().st_size)
    packed_path.write_bytes(bad)
    for argv in (["-d"], ["-t"], ["-d", "-T", "2"]):
        status, out, err = run(capsysbinary, *argv, packed_path)
        assert (status, out) == (1, b"")
        assert_one_error(err, "long.txt.lxp")
        leftovers(tmp_path, "long.txt.lxp")
    status, out, err = run(capsysbinary, "-dc", packed_path)
    assert status == 1 and LONG_TEXT.startswith(out)


def test_concatenated_frames_restore_in_order(tmp_path, capsysbinary):
    (tmp_path / "a").write_bytes(TEXT)
    (tmp_path / "b").write_bytes(b"\x80 raw tail\n")
    status, packed, _ = run(capsysbinary, "-c", tmp_path / "a", tmp_path / "b")
    assert status == 0
    (tmp_path / "ab.lxp").write_bytes(packed)
    status, out, _ = run(capsysbinary, "-dc", tmp_path / "ab.lxp")
    assert (status, out) == (0, TEXT + b"\x80 raw tail\n")


def test_file_made_with_other_assets_is_refused(tmp_path, capsysbinary):
    vocab = tmp_path / "words.txt"
    vocab.write_text("the\nweather\nclocks\nbright\n")
    state = tmp_path / "state.json"
    assert run(capsysbinary, "train", REPO / "examples" / "sample.txt", "-o", state)[0] == 0
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT)
    cases = [
        (["--router", state], "the built-in word list and a router state of its own"),
        (["--vocab", vocab], "a word list of its own and the built-in router state"),
        (["--vocab", vocab, "--router", state], "a word list of its own and a router state of its own"),
    ]
    for assets, described in cases:
        assert run(capsysbinary, "-k", "-f", *assets, src)[0] == 0
        packed = tmp_path / "a.txt.lxp"
        for other in ([], *[c[0] for c in cases if c[0] != assets]):
            status, out, err = run(capsysbinary, "-dc", *other, packed)
            assert (status, out) == (1, b"")
            assert_one_error(err, "made with other assets", described, "give the --vocab and --router")
        status, out, _ = run(capsysbinary, "-dc", *assets, packed)
        assert (status, out) == (0, TEXT)


def test_thread_count_changes_nothing_in_the_output(tmp_path, capsysbinary):
    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    outputs = [run(capsysbinary, "-c", "-T", threads, "--block-size", "4K", src)[1]
               for threads in ("1", "2", "0")]
    assert outputs[0] == outputs[1] == outputs[2]
    assert next(frame.frame_info(io.BytesIO(outputs[0]))).blocks > 10
    (tmp_path / "long.lxp").write_bytes(outputs[0])
    status, out, _ = run(capsysbinary, "-dc", "-T", "2", tmp_path / "long.lxp")
    assert (status, out) == (0, LONG_TEXT)


def test_corpus_round_trips_with_two_threads(tmp_path, capsysbinary):
    for name in CORPUS_FILES:
        original = corpus_path(name).read_bytes()
        status, packed, _ = run(capsysbinary, "-c", "-T", "2", "--block-size", "64K",
                                corpus_path(name))
        assert status == 0
        assert len(packed) < len(zlib.compress(original, 9))
        (tmp_path / "c.lxp").write_bytes(packed)
        status, out, _ = run(capsysbinary, "-dc", "-T", "2", tmp_path / "c.lxp")
        assert (status, out == original) == (0, True), name


def test_progress_bar_only_on_a_terminal(tmp_path, capsysbinary, monkeypatch):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    monkeypatch.setattr(cli, "PROGRESS_MIN_BYTES", 1)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(["-k", "--block-size", "8K", str(src)]) == 0
    shown = terminal.getvalue()
    assert "lexpak: " + str(src) in shown and "100%" in shown
    assert shown.endswith("\r")  # the bar is wiped when done

    monkeypatch.setattr(sys, "stderr", io.StringIO())
    assert cli.main(["-d", "-f", "--block-size", "8K", str(src) + ".lxp"]) == 0
    assert sys.stderr.getvalue() == ""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_stop_signals_leave_nothing_behind(tmp_path, signum):
    src = tmp_path / "big.txt"
    with open(src, "wb") as f:
        # About 100 MB: seconds of work, so the signal cannot come after the end.
        for _ in range(1000):
            f.write(LONG_TEXT)
    proc = subprocess.Popen([str(COMMAND), "-T", "2", "--block-size", "256K", str(src)],
                            stderr=subprocess.PIPE)
    # Wait until the temporary output exists, so the signal lands mid-way.
    deadline = time.monotonic() + 60
    while not any(p.name.endswith(".tmp") for p in tmp_path.iterdir()):
        assert proc.poll() is None and time.monotonic() < deadline, "no work to interrupt"
        time.sleep(0.01)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signum, err
    leftovers(tmp_path, "big.txt")
    assert err.decode().splitlines()[-1] in ("lexpak: interrupted",
                                             f"lexpak: stopped by {signal.Signals(signum).name}")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the drop itself
def test_a_stop_dropped_inside_a_callback_still_stops(tmp_path, capsysbinary, monkeypatch):
    # Python drops an exception raised by a signal handler that runs inside a
    # weakref callback; the command must stop all the same.
    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    compress = lexpak.LexpakCompressor.compress

    def signal_inside_a_callback(self, data):
        class Thing:
            pass

        thing = Thing()
        ref = weakref.ref(thing, lambda _: cli._stop(signal.SIGTERM, None))
        del thing
        assert ref() is None
        return compress(self, data)

    monkeypatch.setattr(lexpak.LexpakCompressor, "compress", signal_inside_a_callback)
    status, _, err = run(capsysbinary, "--block-size", "8K", src)
    assert status == 128 + signal.SIGTERM
    assert err[-1] == "lexpak: stopped by SIGTERM"
    leftovers(tmp_path, "long.txt")


def test_train_subcommand_writes_a_loadable_state(tmp_path, capsysbinary):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(TEXT * 3)
    state = tmp_path / "s.json"
    status, _, err = run(capsysbinary, "train", corpus, "-o", state)
    assert (status, err) == (0, [])
    written = state.read_bytes()
    assert lexpak.Codec(router_path=state).router_state().encode() == written

    corpus.write_bytes(LONG_TEXT)
    status, _, err = run(capsysbinary, "train", corpus, "-o", state)
    assert status == 1
    assert_one_error(err, "s.json", "already exists")
    assert state.read_bytes() == written
    assert run(capsysbinary, "train", corpus, "-o", state, "-f")[0] == 0
    assert state.read_bytes() != written
    leftovers(tmp_path, "corpus.txt", "s.json")


def test_bench_runs_the_repository_script_or_says_it_is_missing(tmp_path, capfd, monkeypatch):
    monkeypatch.setattr(cli, "_bench_script", lambda: None)
    assert cli.main(["bench", "x.txt"]) == 1
    err = capfd.readouterr().err.splitlines()
    assert_one_error(err, "bench", "not available")

    script = tmp_path / "bench.py"
    script.write_text("import sys\nprint(sys.executable, sys.argv[1:])\nsys.exit(len(sys.argv) > 2)\n")
    monkeypatch.setattr(cli, "_bench_script", lambda: script)
    assert cli.main(["bench", "x.txt"]) == 0
    assert capfd.readouterr().out == f"{sys.executable} ['x.txt']\n"
    assert cli.main(["bench", "x.txt", "y.txt"]) == 1
