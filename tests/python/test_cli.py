"""The lexpak command: file handling, the framed format and what it refuses."""
import io
import os
import random
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import lexpak
from conftest import CORPUS_FILES, corpus_path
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


@pytest.fixture(autouse=True)
def builtin_engine_afterwards():
    # main() loads the assets it is given into the one engine of this process.
    yield
    lexpak.init()


def run(capsysbinary, *argv):
    """main(argv) in-process: (exit status, stdout bytes, stderr lines)."""
    status = cli.main([str(a) for a in argv])
    out, err = capsysbinary.readouterr()
    return status, out, err.decode().splitlines()


def assert_one_error(err_lines, *fragments):
    assert len(err_lines) == 1, err_lines
    assert err_lines[0].startswith("lexpak: ")
    for fragment in fragments:
        assert fragment in err_lines[0]


def records(packed: bytes):
    """The (kind, original bytes) of every block of one frame."""
    stream = io.BytesIO(packed)
    header = frame.read_header(stream)
    return [(r.kind, frame.decode_block(lexpak.Codec(), r.index, r.kind, r.payload,
                                        r.original_length, r.original_crc))
            for r in frame.read_records(stream, header)]


def leftovers(folder: Path, *expected):
    assert sorted(p.name for p in folder.iterdir()) == sorted(expected)


ROUND_TRIPS = [
    ("empty", b"", set()),
    ("english", TEXT, {frame.KIND_PACKED}),
    ("utf8", "The naïve café owner in Zürich said “déjà vu” — 日本語 — twice.\n".encode() * 2,
     {frame.KIND_PACKED}),
    ("whitespace only", b"  \n\t \r\n", {frame.KIND_STORED}),
    ("latin-1", b"caf\xe9 cr\xe8me br\xfbl\xe9e, " * 20, {frame.KIND_ZLIB}),
    ("random bytes", random.Random(7).randbytes(3000), {frame.KIND_STORED}),
    ("nul bytes", b"\0" * 5000, {frame.KIND_PACKED}),
    ("word beyond literal limit", b"x" * 40000 + b" end\n", {frame.KIND_PACKED}),
]


@pytest.mark.parametrize("data,kinds", [r[1:] for r in ROUND_TRIPS], ids=[r[0] for r in ROUND_TRIPS])
def test_file_round_trip_replaces_input_like_gzip(tmp_path, capsysbinary, data, kinds):
    src = tmp_path / "doc.txt"
    src.write_bytes(data)
    os.chmod(src, 0o640)
    assert run(capsysbinary, "-T", "1", src) == (0, b"", [])
    packed = (tmp_path / "doc.txt.lxp").read_bytes()
    leftovers(tmp_path, "doc.txt.lxp")
    assert packed.startswith(frame.MAGIC)
    assert {kind for kind, _ in records(packed)} == kinds

    assert run(capsysbinary, "-d", tmp_path / "doc.txt.lxp") == (0, b"", [])
    leftovers(tmp_path, "doc.txt")
    assert src.read_bytes() == data
    assert os.stat(src).st_mode & 0o777 == 0o640


def test_keep_stdout_output_and_force(tmp_path, capsysbinary):
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT)
    status, out, err = run(capsysbinary, "-c", src)
    assert (status, err) == (0, [])
    leftovers(tmp_path, "a.txt")
    assert records(out) == [(frame.KIND_PACKED, TEXT)]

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
    (["--router", "{d}/no-state.json", "{d}/x.txt"], ["no-state.json", "No such file"]),
    (["-o", "{d}/o", "{d}/x.txt", "{d}/plain.lxp"], ["-o takes one input file"]),
    (["--block-size", "12", "{d}/x.txt"], ["--block-size must lie between"]),
    (["--no-such-option"], ["unrecognized arguments"]),
    (["train", "{d}/missing.txt", "-o", "{d}/s.json"], ["missing.txt", "No such file"]),
])
def test_refusals_are_one_line_and_change_nothing(tmp_path, capsysbinary, argv, fragments):
    for name in ("x.lxp", "x.txt"):
        (tmp_path / name).write_bytes(TEXT)
    (tmp_path / "plain.lxp").write_bytes(TEXT)
    (tmp_path / "sub").mkdir()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    status, out, err = run(capsysbinary, *[a.format(d=tmp_path) for a in argv])
    assert (status, out) == (1, b"")
    assert_one_error(err, *fragments)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


def test_installed_command_pipes_and_reports_without_traceback(tmp_path):
    assert COMMAND.is_file(), "the lexpak console script is not installed"
    data = LONG_TEXT + b"\xff\xfe not UTF-8 at the end"
    packed = subprocess.run([COMMAND, "--block-size", "8K"], input=data, capture_output=True,
                            check=True).stdout
    assert len(records(packed)) > 1
    done = subprocess.run([COMMAND, "-d", "-"], input=packed, capture_output=True, check=True)
    assert done.stdout == data and done.stderr == b""

    done = subprocess.run([COMMAND, "-d"], input=b"plain text", capture_output=True)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == b"lexpak: <stdin>: not in lexpak format\n"
    done = subprocess.run([COMMAND, "-d", "-"], input=packed[:-3], capture_output=True)
    assert done.returncode == 1
    assert done.stderr == b"lexpak: <stdin>: unexpected end of file (truncated)\n"


def multi_block_file(tmp_path, capsysbinary):
    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    assert run(capsysbinary, "--block-size", "4K", "-k", src)[0] == 0
    return tmp_path / "long.txt.lxp"


def record_offsets(packed: bytes):
    """Start offsets of the block records and of the end record."""
    offsets, pos = [], frame.HEADER_SIZE
    while packed[pos] != frame.KIND_END:
        offsets.append(pos)
        pos += frame.RECORD_SIZE + struct.unpack_from("<I", packed, pos + 5)[0]
    return offsets, pos


def flip(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def forge_payload(packed: bytes, at: int) -> bytes:
    """Damages one payload byte and rewrites the payload and record checksums,
    so only the checksum of the original bytes can catch it."""
    payload_length = struct.unpack_from("<I", packed, at + 5)[0]
    start = at + frame.RECORD_SIZE
    payload = bytearray(packed[start:start + payload_length])
    payload[len(payload) // 2] ^= 0x04
    head = bytearray(packed[at:at + frame.RECORD_SIZE - 4])
    struct.pack_into("<I", head, 9, zlib.crc32(payload))
    head += struct.pack("<I", zlib.crc32(head))
    return packed[:at] + bytes(head) + bytes(payload) + packed[start + payload_length:]


# (name, damage, the reason printed, whole blocks that may reach standard output first)
DAMAGE = [
    ("frame header", lambda p, recs, end: flip(p, 9), "frame header is damaged", 0),
    ("block header", lambda p, recs, end: flip(p, recs[1] + 2), "block 2 header is damaged", 1),
    ("block payload", lambda p, recs, end: flip(p, recs[1] + frame.RECORD_SIZE + 30),
     "block 2 is damaged", 1),
    ("end record", lambda p, recs, end: flip(p, end + 3), "end of frame is damaged", None),
    ("cut in block header", lambda p, recs, end: p[:recs[1] + 7],
     "unexpected end of file (truncated)", 1),
    ("cut in payload", lambda p, recs, end: p[:recs[2] + frame.RECORD_SIZE + 5],
     "unexpected end of file (truncated)", 2),
    ("no end record", lambda p, recs, end: p[:end], "unexpected end of file (truncated)", None),
    ("cut in frame header", lambda p, recs, end: p[:frame.HEADER_SIZE - 1],
     "unexpected end of file (truncated)", 0),
    ("cut in magic", lambda p, recs, end: p[:2], "unexpected end of file (truncated)", 0),
    ("empty", lambda p, recs, end: b"", "unexpected end of file (truncated)", 0),
    ("trailing junk", lambda p, recs, end: p + b"junk", "trailing data after the end of the frame",
     None),
]


@pytest.mark.parametrize("damage,reason,intact", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_or_truncated_file_is_refused_without_output(tmp_path, capsysbinary, damage,
                                                             reason, intact):
    packed_path = multi_block_file(tmp_path, capsysbinary)
    good = packed_path.read_bytes()
    offsets, end = record_offsets(good)
    assert len(offsets) > 3
    bad = damage(good, offsets, end)
    (tmp_path / "long.txt").unlink()
    packed_path.write_bytes(bad)
    expected_error = [f"lexpak: {packed_path}: {reason}"]
    for argv in (["-d"], ["-t"], ["-d", "-T", "2"]):
        assert run(capsysbinary, *argv, packed_path) == (1, b"", expected_error)
        leftovers(tmp_path, "long.txt.lxp")
        assert packed_path.read_bytes() == bad
    # To standard output, blocks go out as each is verified: what comes out
    # before the error is a correct beginning of the text, never a wrong byte.
    status, out, err = run(capsysbinary, "-dc", packed_path)
    assert (status, err) == (1, expected_error)
    blocks = [data for _, data in records(good)]
    if intact is None:  # damage after the last block
        assert out == LONG_TEXT
    else:
        assert out == b"".join(blocks[:intact])


def test_concatenated_frames_restore_in_order(tmp_path, capsysbinary):
    (tmp_path / "a").write_bytes(TEXT)
    (tmp_path / "b").write_bytes(b"\x80 raw tail\n")
    status, packed, _ = run(capsysbinary, "-c", tmp_path / "a", tmp_path / "b")
    assert status == 0
    (tmp_path / "ab.lxp").write_bytes(packed)
    status, out, _ = run(capsysbinary, "-dc", tmp_path / "ab.lxp")
    assert (status, out) == (0, TEXT + b"\x80 raw tail\n")


@pytest.fixture(scope="module")
def trained_state(tmp_path_factory):
    folder = tmp_path_factory.mktemp("state")
    corpus = folder / "corpus.txt"
    corpus.write_bytes(LONG_TEXT)
    state = folder / "state.json"
    assert cli.main(["train", str(corpus), "-o", str(state)]) == 0
    lexpak.init()
    return state


def test_train_subcommand_writes_a_loadable_state(tmp_path, capsysbinary):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(TEXT * 3)
    state = tmp_path / "s.json"
    status, _, err = run(capsysbinary, "train", corpus, "-o", state)
    assert (status, err) == (0, [])
    written = state.read_bytes()
    lexpak.init(router_path=str(state))  # raises for a state that is not 32 x 32

    corpus.write_bytes(LONG_TEXT)
    status, _, err = run(capsysbinary, "train", corpus, "-o", state)
    assert status == 1
    assert_one_error(err, "s.json", "already exists")
    assert state.read_bytes() == written
    assert run(capsysbinary, "train", corpus, "-o", state, "-f")[0] == 0
    assert state.read_bytes() != written
    leftovers(tmp_path, "corpus.txt", "s.json")


def test_file_made_with_other_assets_is_refused(tmp_path, capsysbinary, trained_state):
    vocab = tmp_path / "words.txt"
    vocab.write_text("the\nweather\nclocks\nbright\n")
    src = tmp_path / "a.txt"
    src.write_bytes(TEXT)
    cases = [
        (["--router", trained_state], "a router state file"),
        (["--vocab", vocab], "a word-list file"),
        (["--vocab", vocab, "--router", trained_state], "a word-list file and a router state file"),
    ]
    for assets, described in cases:
        assert run(capsysbinary, "-k", "-f", *assets, src)[0] == 0
        packed = tmp_path / "a.txt.lxp"
        for other in ([], *[c[0] for c in cases if c[0] != assets]):
            status, out, err = run(capsysbinary, "-dc", *other, packed)
            assert (status, out) == (1, b"")
            assert_one_error(err, "made with other assets", described)
        status, out, _ = run(capsysbinary, "-dc", *assets, packed)
        assert (status, out) == (0, TEXT)

    assert run(capsysbinary, "-k", "-f", src)[0] == 0
    status, _, err = run(capsysbinary, "-dc", "--router", trained_state, tmp_path / "a.txt.lxp")
    assert status == 1
    assert_one_error(err, "the built-in word list and the built-in router state")


def test_worker_count_changes_nothing_in_the_output(tmp_path, capsysbinary):
    src = tmp_path / "long.txt"
    src.write_bytes(LONG_TEXT)
    outputs = []
    for threads in ("1", "2"):
        status, out, err = run(capsysbinary, "-c", "-T", threads, "--block-size", "4K", src)
        assert (status, err) == (0, [])
        outputs.append(out)
    assert outputs[0] == outputs[1]
    blocks = [data for _, data in records(outputs[0])]
    assert len(blocks) > 10 and b"".join(blocks) == LONG_TEXT
    assert all(len(b) <= 4096 for b in blocks)
    # Cut after a whitespace run, before a word: every block ends on a whole token.
    for block, after in zip(blocks, blocks[1:]):
        assert block[-1:].isspace() and not after[:1].isspace()
    (tmp_path / "long.lxp").write_bytes(outputs[0])
    status, out, _ = run(capsysbinary, "-dc", "-T", "2", tmp_path / "long.lxp")
    assert (status, out) == (0, LONG_TEXT)


@pytest.mark.parametrize("data", [
    "ÿ€漢字" * 3000,                    # no whitespace: cut on character boundaries
    " \n" * 5000,                        # whitespace only
    "word " + "é" * 2000 + " tail" * 900,
], ids=["no whitespace", "whitespace only", "long word"])
def test_blocks_cover_the_input_and_keep_utf8_whole(data):
    raw = data.encode()
    blocks = list(frame.read_blocks(io.BytesIO(raw), 1024))
    assert b"".join(blocks) == raw
    assert all(0 < len(b) <= 1024 for b in blocks)
    if "ÿ" in data:
        for block in blocks:
            block.decode("utf-8")


def test_corpus_round_trips_with_two_workers(tmp_path, capsysbinary):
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
