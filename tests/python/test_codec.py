"""Codec objects: assets side by side, threads, batches, bytes, bounds, errors, pickling."""
import array
import mmap
import os
import pickle
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import lexpak
from conftest import run_python

TEXTS = [
    "The quick brown fox jumps over the lazy dog. It is what it is.\n",
    "  Of the people, by the people, for the people. Quokka zyzzyva!\r\n",
    "one two one two " * 20 + "McDonald's na\u00efve caf\u00e9",
    "",
    "   ",
]
WORDS = "quokka\nzyzzyva\npeople\nthe\n"


@pytest.fixture
def custom(tmp_path):
    """A codec with its own word list and a trained router, and its files."""
    words = tmp_path / "words.txt"
    words.write_text(WORDS)
    state = tmp_path / "state.json"
    state.write_text(lexpak.Codec.from_data(wordlist=WORDS.encode())
                     .train_router("quokka people zyzzyva people " * 50).router_state())
    return lexpak.Codec(str(words), str(state)), words, state


def test_codec_gives_the_bytes_of_the_global_functions(default_engine, custom):
    builtin = lexpak.Codec()
    for text in TEXTS:
        assert builtin.compress(text) == lexpak.compress(text)
    codec, words, state = custom
    lexpak.init(str(words), str(state))
    for text in TEXTS:
        packed = lexpak.compress(text)
        assert codec.compress(text) == packed
        assert codec.decompress(packed) == lexpak.decompress(packed) == text
    # Assets given in memory are the same assets.
    again = lexpak.Codec.from_data(wordlist=WORDS.splitlines(), matrix=codec.matrix)
    assert again.fingerprint == codec.fingerprint
    assert again.compress(TEXTS[1]) == codec.compress(TEXTS[1])


def test_fingerprint_tells_assets_apart_by_content(custom, tmp_path):
    codec, words, state = custom
    builtin = lexpak.Codec()
    assert len(builtin.fingerprint) == 32
    assert builtin.fingerprint == lexpak.Codec.from_data().fingerprint
    crlf = tmp_path / "crlf.txt"
    crlf.write_bytes(WORDS.replace("\n", "\r\n").encode())
    assert lexpak.Codec(str(crlf), str(state)).fingerprint == codec.fingerprint
    others = {builtin.fingerprint, codec.fingerprint,
              lexpak.Codec(str(words)).fingerprint, lexpak.Codec(router_path=str(state)).fingerprint}
    assert len(others) == 4


def test_codecs_side_by_side_in_threads(custom):
    codec, _, _ = custom
    codecs = [lexpak.Codec(), codec]
    expected = {id(c): [c.compress(t) for t in TEXTS] for c in codecs}
    assert expected[id(codecs[0])] != expected[id(codecs[1])]
    errors = []

    def work(offset):
        try:
            for k in range(200):
                c = codecs[(k + offset) % 2]
                i = k % len(TEXTS)
                packed = c.compress(TEXTS[i])
                assert packed == expected[id(c)][i]
                assert c.decompress(packed) == TEXTS[i]
        except BaseException as err:  # reported by the main thread
            errors.append(err)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors[0]


@pytest.mark.parametrize("call", ["compress", "decompress", "compress_many", "train_router"])
def test_work_runs_without_the_interpreter_lock(call):
    codec = lexpak.Codec()
    text = ("It was the best of times, it was the worst of times, " * 20 + "\n") * 4000
    packed = codec.compress(text)
    work = {
        "compress": lambda: codec.compress(text),
        "decompress": lambda: codec.decompress(packed),
        "compress_many": lambda: codec.compress_many([text[:200_000]] * 20, threads=1),
        "train_router": lambda: codec.train_router(text),
    }[call]
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        # Repeat for a fixed span so that a faster engine still gives the
        # ticker as long to show whether it can run.
        start = time.perf_counter()
        while time.perf_counter() - start < 0.5:
            work()
    finally:
        done.set()
        t.join()
    # Holding the lock, the engine would let the ticker run only between
    # calls: about 80 ticks in this span on this machine (a C call that keeps
    # the lock), against about 5,500 when the lock is released.
    assert ticks > 1000, ticks


@pytest.mark.parametrize("threads", [0, 1, 2, 5])
def test_batches_equal_one_call_per_item(custom, threads):
    codec, _, _ = custom
    items = [t * (i % 3 + 1) for i, t in enumerate(TEXTS * 20)]
    packed = codec.compress_many(items, threads=threads)
    assert packed == [codec.compress(t) for t in items]
    assert codec.decompress_many(packed, threads=threads) == items
    assert codec.decompress_many_bytes(packed, threads=threads) == [t.encode() for t in items]
    assert codec.compress_many(iter([]), threads=threads) == []


def test_batch_failure_names_the_item():
    codec = lexpak.Codec()
    good = codec.compress("fine")
    with pytest.raises(lexpak.LexpakError, match="item 2: malformed lexpak stream"):
        codec.decompress_many([good, good, b"\x05\x00\x01\x01", good], threads=2)
    with pytest.raises(lexpak.LexpakError, match="item 1: .*max_output_size"):
        codec.decompress_many([good, codec.compress("x" * 100)], max_output_size=50)


def test_any_bytes_come_back_exactly():
    codec = lexpak.Codec()
    for data in (bytes(range(256)), b"\xff\xfe not UTF-8", b"\x00" * 5000, b""):
        packed = codec.compress(data)
        assert codec.decompress_bytes(packed) == data
        assert lexpak.compress(data) == packed
    with pytest.raises(UnicodeDecodeError):
        codec.decompress(codec.compress(bytes(range(256))))


def test_buffer_protocol_inputs(tmp_path):
    codec = lexpak.Codec()
    text = b"Buffers of every kind, without a copy where the engine allows."
    packed = codec.compress(text)
    path = tmp_path / "data"
    path.write_bytes(text)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for data in (bytearray(text), memoryview(text), array.array("b", text), mapped,
                     memoryview(b"xx" + text)[2:]):
            assert codec.compress(data) == packed
            assert lexpak.compress(data) == packed
    for data in (bytearray(packed), memoryview(packed), array.array("B", packed)):
        assert codec.decompress_bytes(data) == text
        assert lexpak.decompress(data) == text.decode()
    with pytest.raises(BufferError):
        codec.compress(memoryview(text)[::2])


ERRORS = [
    ("decompress str", lambda c: c.decompress("text"), TypeError, "bytes-like object, not 'str'"),
    ("decompress_bytes str", lambda c: c.decompress_bytes("t"), TypeError, "not 'str'"),
    ("decompress_many str", lambda c: c.decompress_many(["t"]), TypeError, "not 'str'"),
    ("compress int", lambda c: c.compress(12), TypeError, "str or a bytes-like object, not 'int'"),
    ("compress lone surrogate", lambda c: c.compress("\ud800"), UnicodeEncodeError, "surrogate"),
    ("global compress lone surrogate", lambda c: lexpak.compress("\ud800"), UnicodeEncodeError,
     "surrogate"),
    ("malformed header", lambda c: c.decompress(b"\x80"), lexpak.LexpakError, "token count at byte 0"),
    ("coder state exhausted", lambda c: c.decompress(b"\x03\x00\x01\x00"), lexpak.LexpakError,
     "state exhausted \\(token 0, near byte 4\\)"),
    ("word outside the vocabulary", lambda c: c.decompress(b"\x03\x00\x08" + b"\xff" * 8),
     lexpak.LexpakError, "word index 18082 outside the vocabulary \\(token 1, near byte 11\\)"),
    ("negative bound", lambda c: c.decompress(b"", max_output_size=-1), ValueError, "0 or more"),
    ("negative threads", lambda c: c.compress_many([], threads=-1), ValueError, "threads"),
    ("wordlist as str", lambda c: lexpak.Codec.from_data(wordlist="the\nof"), TypeError, "single str"),
    ("matrix of 31 rows", lambda c: lexpak.Codec.from_data(matrix=[[1] * 32] * 31),
     lexpak.LexpakError, "32 x 32"),
    ("matrix number out of range", lambda c: lexpak.Codec.from_data(matrix="[[2147483648]]"),
     lexpak.LexpakError, "2147483648 at byte 2 is outside the 32-bit range"),
    ("immutable", lambda c: setattr(c, "assets", None), AttributeError, "assets"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(lexpak.Codec())


def test_library_error_is_a_value_error_and_names_the_file(tmp_path):
    assert issubclass(lexpak.LexpakError, ValueError)
    state = tmp_path / "state.json"
    state.write_text("[[1,2],[3,4]]")
    with pytest.raises(lexpak.LexpakError, match=f"'{state}' holds a 2 x 2 matrix"):
        lexpak.Codec(router_path=state)
    # The global init keeps the errors it always raised.
    with pytest.raises(ValueError, match="2 x 2"):
        lexpak.init(router_path=str(state))
    state.write_text("[[99999999999]]")
    with pytest.raises(IndexError, match="stoi"):
        lexpak.init(router_path=str(state))
    with pytest.raises(lexpak.LexpakError, match="99999999999 at byte 2"):
        lexpak.Codec(router_path=state)


def test_bounded_decompression():
    codec = lexpak.Codec()
    text = "word " * 2_000_000
    packed = codec.compress(text)
    assert codec.decompress(packed, max_output_size=len(text)) == text
    for bound in (0, 1, 4, 5, 999, len(text) - 1):
        with pytest.raises(lexpak.LexpakError, match=f"max_output_size \\({bound} bytes\\)"):
            codec.decompress(packed, max_output_size=bound)
    with pytest.raises(lexpak.LexpakError, match="max_output_size"):
        lexpak.decompress(packed, max_output_size=100)
    assert codec.decompress(codec.compress("  "), max_output_size=2) == "  "
    with pytest.raises(lexpak.LexpakError, match="at token 0"):
        codec.decompress(codec.compress("   "), max_output_size=2)


def test_pickled_codec_works_in_another_process(custom, tmp_path):
    codec, _, _ = custom
    for c in (codec, lexpak.Codec()):
        path = tmp_path / "codec.pickle"
        path.write_bytes(pickle.dumps(c))
        code = ("import pickle, sys\n"
                f"c = pickle.loads(open({str(path)!r}, 'rb').read())\n"
                f"sys.stdout.write(c.compress({TEXTS[1]!r}).hex() + ' ' + c.fingerprint.hex())\n")
        packed, print_ = run_python(code).split()
        assert bytes.fromhex(packed) == c.compress(TEXTS[1])
        assert bytes.fromhex(print_) == c.fingerprint
        assert pickle.loads(pickle.dumps(c))._source_digests == c._source_digests


def test_version_is_the_distribution_version():
    from importlib.metadata import version

    assert lexpak.__version__ == version("lexpak")


def test_python_dash_m_runs_the_command():
    done = subprocess.run([sys.executable, "-m", "lexpak", "--version"], capture_output=True,
                          text=True, check=True)
    assert done.stdout.strip() == f"lexpak {lexpak.__version__}"


USER_CODE = '''
import lexpak

codec: lexpak.Codec = lexpak.Codec()
packed: bytes = codec.compress("text") + lexpak.compress(b"bytes")
text: str = codec.decompress(packed, max_output_size=100) + lexpak.decompress(packed)
raw: bytes = codec.decompress_bytes(memoryview(packed))
many: list[str] = codec.decompress_many(codec.compress_many(["a", b"b"], threads=2))
trained: lexpak.Codec = codec.train_router("corpus").train_router(b"more")
print(trained.fingerprint.hex(), lexpak.__version__)
try:
    lexpak.Codec.from_data(wordlist=["a", "b"], matrix=[[1] * 32] * 32)
except lexpak.LexpakError as error:
    print(error)
codec.decompress("not bytes")
'''


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="mypy needs no sanitizer run")
def test_mypy_strict_finds_the_installed_types(tmp_path):
    pytest.importorskip("mypy")
    user = tmp_path / "user.py"
    user.write_text(USER_CODE)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
                          capture_output=True, text=True, cwd=tmp_path)
    # Everything type-checks but the last line, which passes a str as packed bytes.
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:15:" in errors[0] and "Buffer" in errors[0], done.stdout


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="mypy needs no sanitizer run")
def test_package_source_passes_mypy_strict():
    # The package's own modules lean on the shipped stubs: a stub that drifts
    # from how the package calls the engine shows up here.
    pytest.importorskip("mypy")
    root = Path(__file__).resolve().parents[2]
    if not (root / "python" / "lexpak").is_dir():
        pytest.skip("the package source is not beside these tests")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "python/lexpak"], capture_output=True, text=True, cwd=root)
    assert done.returncode == 0, done.stdout
