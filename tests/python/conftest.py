import contextlib
import os
import pathlib
import pwd
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = REPO.parent / "shared" / "corpus"
CORPUS_FILES = ("alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt")


def varint(n: int) -> bytes:
    """The unsigned LEB128 bytes of n, as packed stream headers hold them."""
    out = bytearray()
    while n > 127:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def corpus_path(name: str) -> pathlib.Path:
    path = CORPUS / name
    if not path.is_file():
        pytest.skip(f"shared corpus not available ({path} is missing)")
    return path


@pytest.fixture
def corpus_texts():
    """The shared English corpus as str, or a skip where it is absent."""
    return {name: corpus_path(name).read_bytes().decode("latin-1") for name in CORPUS_FILES}


@pytest.fixture
def default_engine():
    """Runs the test on the built-in assets and puts them back afterwards."""
    import lexpak

    lexpak.init()
    yield
    lexpak.init()


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_python(code: str, cwd=None) -> str:
    """Runs `code` in a new interpreter (a fresh engine) and returns its stdout."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ), check=True)
    return done.stdout


@contextlib.contextmanager
def permissions_enforced():
    """Root passes every permission check, so as root the block runs with the
    effective ids of 'nobody' (taken back afterwards)."""
    if os.geteuid() != 0:
        yield
        return
    nobody = pwd.getpwnam("nobody")
    uid, gid = os.geteuid(), os.getegid()
    os.setegid(nobody.pw_gid)
    os.seteuid(nobody.pw_uid)
    try:
        yield
    finally:
        os.seteuid(uid)
        os.setegid(gid)


@pytest.fixture
def open_scratch():
    """A folder that 'nobody' can enter (tmp_path's parents are owner-only)."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder)
        path.chmod(0o755)
        yield path
