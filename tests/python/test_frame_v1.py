"""Version 1 frames (files written by earlier lexpak releases): every check of
the reader, each shown by a file that only that check can refuse.

The files are built here from the documented layout (docs/frame-format.md),
not with the library's writer, so a forgery can break exactly one rule while
every checksum around it is right.
"""
import json
import struct
import zlib

import pytest

import lexpak
from conftest import REPO
from lexpak import cli

BUILTIN_PRINT = bytes.fromhex(
    json.loads((REPO / "tests" / "data" / "recorded_streams.json").read_text())["frame_v1_fingerprint"])
BLOCK = 4096
PACKED, ZLIB, STORED = 1, 2, 3

SENTENCES = [
    b"The lighthouse keeper wrote to his sister every Sunday. ",
    b"She answered on Thursdays, and the letters crossed somewhere over the bay. ",
    b"Nobody in the village thought this strange. ",
]


def crc(data: bytes) -> bytes:
    return struct.pack("<I", zlib.crc32(data))


def header(version=1, flags=0, block_size=BLOCK, fingerprint=BUILTIN_PRINT) -> bytes:
    head = b"LXPF" + struct.pack("<BBI", version, flags, block_size) + fingerprint
    return head + crc(head)


def record(kind: int, original: bytes, payload: bytes, *, length=None, original_crc=None,
           stored=None) -> bytes:
    """A block record; `stored` replaces the payload after its checksum is taken."""
    head = struct.pack("<BIIII", kind, len(original) if length is None else length, len(payload),
                       zlib.crc32(payload),
                       zlib.crc32(original) if original_crc is None else original_crc)
    return head + crc(head) + (payload if stored is None else stored)


def end(count: int, total: int) -> bytes:
    head = struct.pack("<BIQ", 0, count, total)
    return head + crc(head)


def packed(text: bytes) -> bytes:
    lexpak.init()
    return lexpak.compress(text)


def blocks():
    """Three blocks of English, one of each kind."""
    english = [s * 6 for s in SENTENCES]
    return [(PACKED, english[0], packed(english[0])),
            (ZLIB, english[1], zlib.compress(english[1], 9)),
            (STORED, english[2], english[2])]


def without_block_2() -> bytes:
    """The frame with block 2's record cut out and the end record as written."""
    parts = blocks()
    return header() + record(*parts[0]) + record(*parts[2]) + end(3, len(original()))


def frame(parts=None, *, head=None, tail=None) -> bytes:
    parts = blocks() if parts is None else parts
    body = b"".join(record(k, o, p) for k, o, p in parts)
    total = sum(len(o) for _, o, _ in parts)
    return (head or header()) + body + (tail or end(len(parts), total))


def original() -> bytes:
    return b"".join(o for _, o, _ in blocks())


def forged_block_2(**fields) -> bytes:
    """The frame with block 2 rewritten from `fields` (kind, original,
    payload, length, original_crc), every checksum and the end record right."""
    parts = blocks()
    kind, orig, payload = parts[1]
    kind = fields.pop("kind", kind)
    orig = fields.pop("original", orig)
    payload = fields.pop("payload", payload)
    rec = record(kind, orig, payload, **fields)
    length = struct.unpack_from("<I", rec, 1)[0]
    total = len(parts[0][1]) + length + len(parts[2][1])
    return (header() + record(*parts[0]) + rec + record(*parts[2]) + end(3, total))


@pytest.fixture(autouse=True)
def builtin_engine():
    lexpak.init()
    yield
    lexpak.init()


@pytest.fixture
def restore(tmp_path, capsysbinary):
    """restore(data): writes data to a file and runs `lexpak -dc` on it,
    giving (status, standard output, error lines with the path as FILE)."""
    def run(data: bytes):
        path = tmp_path / "forged.lxp"
        path.write_bytes(data)
        status = cli.main(["-dc", str(path)])
        out, err = capsysbinary.readouterr()
        return status, out, [line.replace(str(path), "FILE") for line in err.decode().splitlines()]
    return run


def test_hand_built_frame_restores(restore):
    assert restore(frame()) == (0, original(), [])


def third_block_text() -> bytes:
    """A text of the same length as block 2's that the engine packs."""
    orig = blocks()[1][1]
    other = (b"Another sentence entirely, written for the forgery. " * 20)[:len(orig)]
    assert len(other) == len(orig)
    return other


# (name, forged file, the one line the reader must print, blocks intact before it)
FORGERIES = [
    ("header checksum", lambda: frame(head=header()[:-1] + bytes([header()[-1] ^ 1])),
     "frame header is damaged", 0),
    ("version 2", lambda: frame(head=header(version=2)),
     "frame header is damaged (version 2 in a version 1 header)", 0),
    ("unknown flag", lambda: frame(head=header(flags=0x04)), "frame header is damaged", 0),
    ("block size below 1 KiB", lambda: frame(head=header(block_size=1023)),
     "frame header is damaged", 0),
    ("block size above 256 MiB", lambda: frame(head=header(block_size=(1 << 28) + 1)),
     "frame header is damaged", 0),
    ("end counts one block too few", lambda: frame(tail=end(2, len(original()))),
     "end of frame is damaged", 3),
    ("end total one byte short", lambda: frame(tail=end(3, len(original()) - 1)),
     "end of frame is damaged", 3),
    ("a whole block dropped", without_block_2, "end of frame is damaged", 2),
    ("unknown block kind", lambda: forged_block_2(kind=9), "block 2 header is damaged", 1),
    # The payload's own checksum names the damage before anything is decoded.
    ("payload damaged", lambda: forged_block_2(kind=STORED, payload=blocks()[1][1],
                                               stored=blocks()[1][1].replace(b"She", b"He ")),
     "block 2 is damaged", 1),
    ("block longer than the block size",
     lambda: forged_block_2(kind=STORED, original=b"x" * (BLOCK + 1), payload=b"x" * (BLOCK + 1)),
     "block 2 header is damaged", 1),
    ("block of length zero", lambda: forged_block_2(length=0), "block 2 header is damaged", 1),
    ("payload longer than the block",
     lambda: forged_block_2(kind=ZLIB, original=b"ab", payload=zlib.compress(b"ab")),
     "block 2 header is damaged", 1),
    ("empty payload", lambda: forged_block_2(kind=PACKED, payload=b""), "block 2 header is damaged", 1),
    ("stored payload shorter than its length",
     lambda: forged_block_2(kind=STORED, payload=blocks()[1][1][:-1], length=len(blocks()[1][1])),
     "block 2 header is damaged", 1),
    # 2^31 - 1 tokens, or a leading run longer than the block: decoding stops
    # at the block's recorded length.
    ("token count beyond the block",
     lambda: forged_block_2(kind=PACKED, payload=b"\xff\xff\xff\xff\x07\x00\x01\x01"),
     "block 2 is damaged or was made with other assets", 1),
    ("leading whitespace beyond the block",
     lambda: forged_block_2(kind=PACKED, payload=b"\x00" + b"\xff\xff\x03" + b" " * 20),
     "block 2 is damaged or was made with other assets", 1),
    # Decodes without complaint, to other text of the same length: only the
    # checksum of the restored bytes can tell.
    ("another text of the same length",
     lambda: forged_block_2(kind=PACKED, payload=packed(third_block_text()),
                            original=blocks()[1][1]),
     "block 2 is damaged: its checksum does not match", 1),
    ("restored length differs",
     lambda: forged_block_2(kind=STORED, payload=b"short", length=5,
                            original_crc=zlib.crc32(blocks()[1][1])),
     "block 2 is damaged: its checksum does not match", 1),
]


@pytest.mark.parametrize("forge,message,intact", [f[1:] for f in FORGERIES],
                         ids=[f[0] for f in FORGERIES])
def test_each_check_refuses_its_forgery(restore, forge, message, intact):
    status, out, err = restore(forge())
    assert (status, err) == (1, [f"lexpak: FILE: {message}"])
    # Standard output gets only the blocks checked before the refusal: a
    # correct beginning, never a wrong byte.
    kept = [o for _, o, _ in blocks()]
    if forge is without_block_2:
        del kept[1]
    assert out == b"".join(kept[:intact])


def test_fingerprint_of_the_builtin_assets(restore):
    status, _, err = restore(frame(head=header(fingerprint=b"\x01" * 32)))
    assert (status, len(err)) == (1, 1)
    assert "made with other assets (the built-in word list and the built-in router state)" in err[0]
