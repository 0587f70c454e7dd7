"""Hostile input at every door of the module: a clear exception or a correct
result, nothing else, and whatever was in force before a failed call stays."""
import errno
import os
import subprocess
import sys
import textwrap

import pytest

import lexpak
from conftest import permissions_enforced, varint

FIXED = "The quick brown fox jumps over the lazy dog, again and again. 42\n"
SHORT = "  Hello, WORLD! McDonald's na\u00efve caf\u00e9\tx_1+y2 --> of the cat cat cat.\r\n"


@pytest.fixture
def unchanged(default_engine):
    """Fails the test if the engine in force changed across it."""
    before = lexpak.compress(FIXED)
    yield
    assert lexpak.compress(FIXED) == before
    assert lexpak.decompress(before) == FIXED


# --- packed streams (damaged ones: test_malformed.py) -----------------------

def test_back_references_of_huge_length(unchanged):
    text = "word " * 200_000
    packed = lexpak.compress(text)
    assert len(packed) < len(text) // 100
    assert lexpak.decompress(packed) == text
    # The same payload under a smaller count gives that many tokens, unless a
    # copy straddles the count.
    straddled = 0
    for count in (1, 2, 3, 1000, 100_001, 199_999):
        try:
            assert lexpak.decompress(varint(count) + packed[len(varint(200_000)):]) == "word " * count
        except ValueError as err:
            assert "past the announced token count" in str(err)
            straddled += 1
    assert straddled > 0


# A few bytes can announce 2^31 - 1 tokens and copy them with doubling
# back-references; such a stream is bounded only by memory. Under a memory
# cap every two-byte payload must end in ValueError or MemoryError, never in a
# crash.
BOMB_SCRIPT = textwrap.dedent("""
    import resource, sys
    cap = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import lexpak
    lexpak.init()
    header = bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00])   # 2^31 - 1 tokens, no whitespace
    outcomes = {}
    for first in list(range(0, 9)) + list(range(0x80, 0x89)):
        for second in range(256):
            try:
                lexpak.decompress(header + bytes([first, second]))
                kind = "text"
            except MemoryError:
                kind = "MemoryError"
            except ValueError:
                kind = "ValueError"
            outcomes[kind] = outcomes.get(kind, 0) + 1
    print(sorted(outcomes.items()))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space cap leaves AddressSanitizer no room to start")
def test_huge_token_count_with_two_byte_payloads():
    done = subprocess.run([sys.executable, "-c", BOMB_SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcomes = dict(eval(done.stdout))
    assert set(outcomes) <= {"ValueError", "MemoryError"}, outcomes
    assert sum(outcomes.values()) == 18 * 256


# --- router state files ---------------------------------------------------

def square(value: str, rows: int = 32, cols: int = 32, sep: str = ",") -> str:
    return "[" + sep.join("[" + sep.join([value] * cols) + "]" for _ in range(rows)) + "]"


@pytest.mark.parametrize("content, error, message", [
    ("[[1,2],[3,4]]", ValueError, "2 x 2"),
    (square("1", 31, 32), ValueError, "31 x 32"),
    (square("1", 32, 33), ValueError, "32 x 33"),
    (square("1", 33, 32), ValueError, "33 x 32"),
    (square("1", 31, 32) + "[" + ",".join(["1"] * 31) + "]", ValueError, "rows of unequal length"),
    ("", ValueError, "0 x 0"),
    ("no brackets at all 1 2 3", ValueError, "0 x 0"),
    (bytes(range(256)).replace(b"]", b"").decode("latin-1"), ValueError, "0 x 0"),
    ("[[2147483648]]", IndexError, "stoi"),
    ("[[-2147483649]]", IndexError, "stoi"),
    (square("1").replace("1", "99999999999", 1), IndexError, "stoi"),
])
def test_router_files_refused(unchanged, tmp_path, content, error, message):
    state = tmp_path / "state.json"
    state.write_bytes(content.encode("latin-1"))
    with pytest.raises(error, match=message) as info:
        lexpak.init(router_path=str(state), quiet=False)
    if error is ValueError:
        assert str(state) in str(info.value)


FIVES_32 = ",".join(["5"] * 32)
FIVES_31 = ",".join(["5"] * 31)


# The scanner takes the numbers of the innermost brackets and skips the rest,
# so each odd file must drive the codec exactly as its plain twin does.
@pytest.mark.parametrize("content, twin", [
    ("{ junk " + square("3", sep=" ; x ") + " trailing ]] [[ }", square("3")),
    ("[[[" + square("7")[1:-1] + "]]]", square("7")),
    # A number between rows joins the next row that closes.
    ("[[" + FIVES_32 + "]" + "".join(",9 [" + FIVES_31 + "]" for _ in range(31)) + "]",
     "[[" + FIVES_32 + "]" + "".join(",[9," + FIVES_31 + "]" for _ in range(31)) + "]"),
])
def test_odd_router_files_read_as_their_plain_twins(default_engine, tmp_path, content, twin):
    plain = tmp_path / "plain.json"
    odd = tmp_path / "odd.json"
    odd.write_text(content)
    plain.write_text(twin)
    lexpak.init(router_path=str(plain))
    expected = [lexpak.compress(t) for t in (FIXED, SHORT, FIXED * 30)]
    lexpak.init(router_path=str(odd))
    assert [lexpak.compress(t) for t in (FIXED, SHORT, FIXED * 30)] == expected
    lexpak.init()
    assert lexpak.compress(FIXED * 30) != expected[2]   # not the built-in state


# Counts at the ends of the 32-bit range, zero and negative counts load and
# drive a codec that stays lossless.
@pytest.mark.parametrize("value", ["-5", "0", "2147483647", "-2147483648"])
def test_extreme_router_counts_round_trip(default_engine, tmp_path, value):
    state = tmp_path / "state.json"
    state.write_text(square(value))
    lexpak.init(router_path=str(state))
    for text in (FIXED, SHORT, FIXED * 30):
        assert lexpak.decompress(lexpak.compress(text)) == text


# --- word lists -----------------------------------------------------------

def test_word_lists_with_nul_bytes_crlf_and_long_lines(default_engine, tmp_path):
    long_word = "a" * 40_000            # an entry longer than any literal can be
    words = tmp_path / "words.txt"
    words.write_bytes(b"\x00\r\nfoo\x00bar\r\n\r\n\r\nquokka\r\n" + long_word.encode() + b"\n"
                      + b"b" * 300_000)
    lexpak.init(str(words))
    texts = [
        "a\x00b foo\x00bar quokka\r\n",
        long_word + " " + long_word.upper() + " " + long_word.capitalize(),
        ("aA" * 20_000) + " \x00\x00 " + " " * 40_000,   # literal and spacing over 32767 bytes
        "b" * 300_000,
    ]
    for text in texts:
        packed = lexpak.compress(text)
        assert lexpak.decompress(packed) == text
    # The long entry is a vocabulary word, so it costs a few bytes, not 40 kB.
    assert len(lexpak.compress(long_word)) < 20


def test_word_list_of_only_empty_lines(default_engine, tmp_path, capfd):
    builtin = lexpak.compress(FIXED)
    blank = tmp_path / "blank.txt"
    blank.write_bytes(b"\r\n\n\n\r\n")
    lexpak.init(str(blank), quiet=False)
    # Only the 37 phrases and 20 affixes: every word of FIXED is spelled out.
    assert "Loaded 57 unique tokens" in capfd.readouterr().err
    table_only = lexpak.compress(FIXED)
    assert len(table_only) > len(builtin) + 20
    assert lexpak.decompress(table_only) == FIXED


def test_word_list_with_too_many_entries(unchanged, tmp_path):
    words = tmp_path / "words.txt"
    words.write_text("\n".join(f"w{i}" for i in range(1_048_577)))
    with pytest.raises(ValueError, match="1048576"):
        lexpak.init(str(words))


# --- files the engine cannot use ------------------------------------------

def unusable_path(folder, kind: str) -> str:
    """A path of the given kind that no asset can be read from."""
    if kind == "directory":
        return str(folder)
    if kind == "fifo":
        os.mkfifo(folder / "fifo")
        return str(folder / "fifo")
    if kind == "loop":
        (folder / "loop").symlink_to(folder / "loop")
        return str(folder / "loop")
    if kind == "missing":
        return str(folder / "missing.txt")
    return {"device": "/dev/zero", "unreadable memory": "/proc/self/mem"}[kind]


# What the four functions do (the built-in asset, with its message) and what
# a Codec raises, for every kind of path that cannot be read.
UNUSABLE = [
    ("missing", FileNotFoundError, errno.ENOENT),
    ("directory", IsADirectoryError, errno.EISDIR),
    ("fifo", OSError, errno.EINVAL),             # must not hang waiting for a writer
    ("device", OSError, errno.EINVAL),           # must not read without end
    ("unreadable memory", OSError, errno.EIO),
    ("loop", OSError, errno.ELOOP),
]


@pytest.mark.parametrize("kind", [u[0] for u in UNUSABLE])
def test_init_reads_unusable_asset_paths_as_missing(tmp_path, kind):
    path = unusable_path(tmp_path, kind)
    # A fresh interpreter, so that a hang or a runaway read cannot take the
    # test run with it.
    code = ("import lexpak\n"
            f"lexpak.init({path!r}, {path!r}, quiet=False)\n"
            f"print(lexpak.compress({FIXED!r}).hex())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == (
        f"'{path}' not found on disk. Loading embedded vocabulary chunks from binary...\n"
        "Loaded 63010 unique tokens (including N-Grams).\n"
        "Experts: 32 | Capacity/Exp: 1970\n"
        f"[WARN] Router state '{path}' not found on disk. Loading embedded router state from memory.\n")
    assert bytes.fromhex(done.stdout) == lexpak.Codec().compress(FIXED)


@pytest.mark.parametrize("kind, error, code", UNUSABLE)
def test_codec_refuses_unusable_asset_paths(tmp_path, kind, error, code):
    path = unusable_path(tmp_path, kind)
    for arguments in ({"vocab_path": path}, {"router_path": path}):
        with pytest.raises(error) as info:
            lexpak.Codec(**arguments)
        assert type(info.value) is error and info.value.errno == code
        assert info.value.filename == path


def test_unreadable_asset_files(unchanged, open_scratch):
    secret = open_scratch / "secret.txt"
    secret.write_text("[[1]]")
    secret.chmod(0)
    with permissions_enforced():
        with pytest.raises(PermissionError):
            lexpak.Codec(str(secret))
        with pytest.raises(PermissionError):
            lexpak.Codec(router_path=str(secret))
        lexpak.init(str(secret), str(secret))    # the built-in assets, as for a missing file


@pytest.mark.parametrize("which, size", [("vocab_path", (64 << 20) + 1), ("router_path", (1 << 20) + 1)])
def test_oversized_asset_files_refused_before_reading(unchanged, tmp_path, which, size):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(size)                          # sparse: reading it would take only time
    with pytest.raises(ValueError, match=str(size)):
        lexpak.init(**{which: str(big)})
    with pytest.raises(lexpak.LexpakError, match=str(size)):
        lexpak.Codec(**{which: str(big)})


def test_read_only_folder(unchanged, open_scratch):
    folder = open_scratch / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    with permissions_enforced():
        with pytest.raises(RuntimeError, match="Cannot write router state to: "):
            lexpak.train("some corpus text " * 10, str(folder / "state.json"), quiet=True)
    assert list(folder.iterdir()) == []
