"""Hostile input at every door of the module: a clear exception or a correct
result, nothing else, and whatever was in force before a failed call stays."""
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


@pytest.mark.parametrize("content, error", [
    (square("1", 32, 33), ValueError),
    (square("1", 33, 32), ValueError),
    (square("1", 31, 32) + "[" + ",".join(["1"] * 31) + "]", ValueError),   # ragged
    ("", ValueError),
    ("1 2 3 4 5 6 7 8 9", ValueError),                                          # no brackets
    (bytes(range(256)).replace(b"]", b"").decode("latin-1"), ValueError),
    ("[[-2147483649]]", IndexError),
    (square("1").replace("1", "99999999999", 1), IndexError),
])
def test_router_files_refused(unchanged, tmp_path, content, error):
    state = tmp_path / "state.json"
    state.write_bytes(content.encode("latin-1"))
    with pytest.raises(error):
        lexpak.init(router_path=str(state))


def test_router_path_that_is_a_directory(unchanged, tmp_path):
    with pytest.raises(ValueError, match="0 x 0"):
        lexpak.init(router_path=str(tmp_path))


@pytest.mark.parametrize("content", [
    square("-5"),
    square("0"),
    square("2147483647"),
    square("-2147483648"),
    "{ junk " + square("3", sep=" ; x ") + " trailing ]] [[ }",
    "[[[" + square("7")[1:-1] + "]]]",
])
def test_odd_but_square_router_files_load_and_round_trip(default_engine, tmp_path, content):
    state = tmp_path / "state.json"
    state.write_text(content)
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


def test_word_list_of_only_empty_lines_and_directory(default_engine, tmp_path):
    blank = tmp_path / "blank.txt"
    blank.write_bytes(b"\r\n\n\n\r\n")
    for path in (blank, tmp_path):          # a directory reads as an empty list
        lexpak.init(str(path))
        assert lexpak.decompress(lexpak.compress(FIXED)) == FIXED


def test_word_list_with_too_many_entries(unchanged, tmp_path):
    words = tmp_path / "words.txt"
    words.write_text("\n".join(f"w{i}" for i in range(1_048_577)))
    with pytest.raises(ValueError, match="1048576"):
        lexpak.init(str(words))


# --- files the engine cannot use ------------------------------------------

def test_read_only_folder_and_unreadable_files(unchanged, open_scratch):
    folder = open_scratch / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    secret = open_scratch / "secret.txt"
    secret.write_text("[[1]]")
    secret.chmod(0)
    with permissions_enforced():
        with pytest.raises(RuntimeError, match="Cannot write router state to: "):
            lexpak.train("some corpus text " * 10, str(folder / "state.json"), quiet=True)
        # unreadable files fall back to the built-in assets
        lexpak.init(str(secret), str(secret))
    assert list(folder.iterdir()) == []
