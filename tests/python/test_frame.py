"""The framed format (version 2) and the file objects on it.

Forged frames are built here from the documented layout (docs/frame-format.md),
not with the library's writer, so that each breaks exactly one rule while
every checksum around it is right.
"""
import io
import os
import random
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import lexpak
from lexpak import frame
from recorded_texts import LONG_PROSE, TEXTS, paragraphs

CODEC = lexpak.Codec()
PRINT = CODEC.fingerprint[:4]
PACKED, ZLIB, STORED = 1, 2, 3
ENGLISH = LONG_PROSE.encode()

INPUTS = [
    ("empty", b""),
    ("short", b"Are you coming tonight?"),
    ("english", ENGLISH * 3),
    ("utf8", "Naïve café — déjà vu, 日本語 😀 ".encode() * 300),
    ("latin-1", b"caf\xe9 cr\xe8me br\xfbl\xe9e, " * 400),
    ("random", random.Random(7).randbytes(9000)),
    ("nul bytes", b"\0" * 9000),
    ("no whitespace", "ÿ€漢字".encode() * 3000),
    ("long word", b"x" * 40000 + b" end\n"),
]


def pack(data: bytes, block_size: int = 4096, threads: int = 1, chunk: int = 1000) -> bytes:
    c = lexpak.LexpakCompressor(CODEC, block_size, threads)
    return b"".join(c.compress(data[i:i + chunk]) for i in range(0, len(data), chunk)) + c.flush()


def unpack(data: bytes, threads: int = 1, chunk: int | None = None) -> bytes:
    d = lexpak.LexpakDecompressor(CODEC, threads)
    chunk = chunk or max(len(data), 1)
    out = b"".join(d.decompress(data[i:i + chunk]) for i in range(0, len(data), chunk))
    assert d.eof and d.unused_data == b""
    return out


@pytest.mark.parametrize("data", [d for _, d in INPUTS], ids=[n for n, _ in INPUTS])
def test_frames_round_trip_whatever_the_bytes_and_threads(data):
    framed = pack(data)
    assert unpack(framed) == data
    assert pack(data, threads=3, chunk=777) == framed     # same bytes for every thread count
    assert unpack(framed, threads=2) == data
    assert unpack(framed, chunk=1) == data                 # fed a byte at a time
    blocks = [info.blocks for info in frame.frame_info(io.BytesIO(framed))]
    assert blocks == [max(1, -(-len(data) // 4096))] or blocks[0] >= len(data) // 4096


def test_compact_frame_costs_at_most_sixteen_bytes_over_the_stream():
    for text in [TEXTS["peace and weight"], "Are you coming tonight? 24",
                 *paragraphs(LONG_PROSE)]:
        data = text.encode()
        framed = pack(data, block_size=1 << 20)
        assert len(framed) - len(CODEC.compress(data)) <= 16, text
        assert unpack(framed) == data
    assert len(pack(b"")) == 14


def test_block_kinds():
    kinds = {name: frame_kinds(pack(data)) for name, data in INPUTS}
    assert kinds["english"] == {"packed"}
    assert kinds["random"] == {"stored"}
    assert kinds["empty"] == {"stored"}
    assert kinds["nul bytes"] <= {"packed", "zlib"}


def frame_kinds(framed: bytes) -> set:
    return {k for info in frame.frame_info(io.BytesIO(framed)) for k in info.kinds}


def test_blocks_end_on_whole_tokens_and_keep_utf8_whole():
    for data in (ENGLISH * 4, "ÿ€漢字".encode() * 3000):
        framed = pack(data, block_size=1024)
        d = lexpak.LexpakDecompressor(CODEC)
        blocks = []
        for i in range(len(framed)):
            out = d.decompress(framed[i:i + 1])
            if out:
                blocks.append(out)
        assert b"".join(blocks) == data and all(len(b) <= 1024 for b in blocks)
        for block, after in zip(blocks, blocks[1:]):
            block.decode("utf-8")
            if b" " in data:
                assert block[-1:].isspace() and not after[:1].isspace()


# --- forged frames --------------------------------------------------------------------

def crc(data: bytes, start: int = 0) -> bytes:
    return struct.pack("<I", zlib.crc32(data, start))


def compact(data: bytes, *, kind=None, payload=None, flags=0, fingerprint=PRINT,
            original_length=None, version=2, check=None) -> bytes:
    if kind is None:
        kind, payload = PACKED, CODEC.compress(data)
    head = (b"LX" + bytes([version, flags | kind << 3]) + fingerprint
            + frame.varint(len(data) if original_length is None else original_length)
            + frame.varint(len(payload)))
    return head + payload + (check or crc(data, zlib.crc32(head)))


BLOCKS = [s * 8 for s in (b"The keeper wrote on Sundays. ", b"She answered on Thursdays. ",
                          b"Nobody thought it strange. ")]


def record(kind, original, payload, *, length=None, original_crc=None, raw_crc=None):
    fields = (bytes([kind]) + frame.varint(len(original) if length is None else length)
              + frame.varint(len(payload))
              + struct.pack("<I", zlib.crc32(original) if original_crc is None else original_crc))
    return fields + (raw_crc or crc(fields)) + payload


def blocks_frame(parts=None, *, block_size=4096, flags=frame.FLAG_BLOCKS, end=None, head_crc=None):
    parts = parts if parts is not None else [
        (PACKED, BLOCKS[0], CODEC.compress(BLOCKS[0])),
        (ZLIB, BLOCKS[1], zlib.compress(BLOCKS[1])),
        (STORED, BLOCKS[2], BLOCKS[2])]
    head = b"LX\x02" + bytes([flags]) + PRINT + frame.varint(block_size)
    body = b"".join(record(*p) for p in parts)
    if end is None:
        fields = b"\x00" + frame.varint(len(parts)) + frame.varint(sum(len(p[1]) for p in parts))
        end = fields + crc(fields)
    return head + (head_crc or crc(head)) + body + end


def end_record(count, total):
    fields = b"\x00" + frame.varint(count) + frame.varint(total)
    return fields + crc(fields)


def with_block_2(**fields):
    parts = [(PACKED, BLOCKS[0], CODEC.compress(BLOCKS[0]))]
    kind = fields.pop("kind", ZLIB)
    original = fields.pop("original", BLOCKS[1])
    payload = fields.pop("payload", zlib.compress(BLOCKS[1]))
    head = b"LX\x02" + bytes([frame.FLAG_BLOCKS]) + PRINT + frame.varint(4096)
    rec = record(kind, original, payload, **fields)
    length = fields.get("length", len(original))
    return (head + crc(head) + record(*parts[0]) + rec + record(STORED, BLOCKS[2], BLOCKS[2])
            + end_record(3, len(BLOCKS[0]) + length + len(BLOCKS[2])))


def without_block_2():
    head = b"LX\x02" + bytes([frame.FLAG_BLOCKS]) + PRINT + frame.varint(4096)
    return (head + crc(head) + record(PACKED, BLOCKS[0], CODEC.compress(BLOCKS[0]))
            + record(STORED, BLOCKS[2], BLOCKS[2]) + end_record(3, sum(map(len, BLOCKS))))


SAMPLE = b"Are you coming tonight?"
OTHER = b"Is it raining at the pier"[:len(SAMPLE)]

# (name, forged frame, the refusal, whole blocks given out before it)
FORGERIES = [
    ("version 3", lambda: compact(SAMPLE, version=3),
     "frame version 3 is not supported (this lexpak reads versions 1 and 2)", 0),
    ("unknown flag", lambda: compact(SAMPLE, flags=0x40), "frame header is damaged", 0),
    ("compact kind 0", lambda: compact(SAMPLE, kind=0, payload=b""), "frame header is damaged", 0),
    ("compact payload longer than the text",
     lambda: compact(b"ab", kind=ZLIB, payload=zlib.compress(b"ab")), "frame header is damaged", 0),
    ("compact stored payload of another length",
     lambda: compact(SAMPLE, kind=STORED, payload=SAMPLE[:-1]), "frame header is damaged", 0),
    ("compact text beyond the largest block",
     lambda: compact(SAMPLE, kind=ZLIB, payload=zlib.compress(SAMPLE), original_length=(1 << 28) + 1),
     "frame header is damaged", 0),
    ("compact checksum", lambda: compact(SAMPLE, check=b"\0\0\0\0"),
     "block 1 is damaged: its checksum does not match", 0),
    ("compact text of the same length",
     lambda: compact(SAMPLE, kind=PACKED, payload=CODEC.compress(OTHER)),
     "block 1 is damaged: its checksum does not match", 0),
    # A stream of 6,000 bytes of text behind a claim of no more than the stream's
    # own length: decoding stops there.
    ("compact stream longer than its text",
     lambda: compact(b"la " * 2000, kind=PACKED, payload=CODEC.compress(b"la " * 2000),
                     original_length=len(CODEC.compress(b"la " * 2000))),
     "block 1 is damaged or was made with other assets", 0),
    ("other assets", lambda: compact(SAMPLE, fingerprint=b"\1\2\3\4"),
     "made with other assets (the built-in word list and the built-in router state)", 0),
    ("header checksum", lambda: blocks_frame(head_crc=b"\0\0\0\0"), "frame header is damaged", 0),
    ("block size below 1 KiB", lambda: blocks_frame(block_size=1023), "frame header is damaged", 0),
    ("block size above 256 MiB", lambda: blocks_frame(block_size=(1 << 28) + 1),
     "frame header is damaged", 0),
    ("kind bits in a block frame", lambda: blocks_frame(flags=frame.FLAG_BLOCKS | 1 << 3),
     "frame header is damaged", 0),
    ("record checksum", lambda: with_block_2(raw_crc=b"\0\0\0\0"), "block 2 header is damaged", 1),
    ("unknown block kind", lambda: with_block_2(kind=9), "block 2 header is damaged", 1),
    ("block longer than the block size",
     lambda: with_block_2(kind=STORED, original=b"x" * 4097, payload=b"x" * 4097),
     "block 2 header is damaged", 1),
    ("block of length zero", lambda: with_block_2(length=0), "block 2 header is damaged", 1),
    ("empty payload", lambda: with_block_2(kind=PACKED, payload=b""), "block 2 header is damaged", 1),
    ("payload longer than the block",
     lambda: with_block_2(original=b"ab", payload=zlib.compress(b"ab")), "block 2 header is damaged", 1),
    ("stored payload shorter than its length",
     lambda: with_block_2(kind=STORED, payload=BLOCKS[1][:-1], length=len(BLOCKS[1])),
     "block 2 header is damaged", 1),
    ("another text of the same length",
     lambda: with_block_2(kind=PACKED, original=BLOCKS[1],
                          payload=CODEC.compress(BLOCKS[0][:len(BLOCKS[1])])),
     "block 2 is damaged: its checksum does not match", 1),
    ("zlib stream of another text",
     lambda: with_block_2(kind=ZLIB, original=BLOCKS[1], payload=zlib.compress(BLOCKS[0][:len(BLOCKS[1])])),
     "block 2 is damaged: its checksum does not match", 1),
    # 2^31 - 1 tokens behind a short block: decoding stops at its length.
    ("token count beyond the block",
     lambda: with_block_2(kind=PACKED, payload=b"\xff\xff\xff\xff\x07\x00\x01\x01"),
     "block 2 is damaged or was made with other assets", 1),
    ("end counts one block too few", lambda: blocks_frame(end=end_record(2, sum(map(len, BLOCKS)))),
     "end of frame is damaged", 3),
    ("end total one byte short", lambda: blocks_frame(end=end_record(3, sum(map(len, BLOCKS)) - 1)),
     "end of frame is damaged", 3),
    ("end checksum", lambda: blocks_frame(end=end_record(3, sum(map(len, BLOCKS)))[:-1] + b"\0"),
     "end of frame is damaged", 3),
    ("a whole block dropped", without_block_2, "end of frame is damaged", 2),
]


def restore_all(data: bytes, threads: int = 1):
    """(bytes given out, the error) reading `data` through lexpak.open."""
    out = bytearray()
    with lexpak.open(io.BytesIO(data), threads=threads) as f:
        try:
            while chunk := f.read1(4096):
                out += chunk
        except lexpak.FrameError as error:
            return bytes(out), str(error)
    return bytes(out), None


@pytest.mark.parametrize("forge,message,intact", [f[1:] for f in FORGERIES],
                         ids=[f[0] for f in FORGERIES])
def test_each_check_refuses_its_forgery(forge, message, intact):
    forged = forge()
    for threads in (1, 2):
        out, error = restore_all(forged, threads)
        assert error == message
        # Only blocks checked before the refusal come out: never a wrong byte.
        kept = [b for b in BLOCKS if not (forge is without_block_2 and b is BLOCKS[1])]
        assert out == b"".join(kept[:intact])


def test_writers_stop_at_64_mib_blocks_and_readers_take_what_was_written_before():
    with pytest.raises(ValueError, match="block_size"):
        lexpak.LexpakCompressor(CODEC, (64 << 20) + 1)
    assert restore_all(blocks_frame(block_size=256 << 20)) == (b"".join(BLOCKS), None)


def test_frame_errors_are_library_errors():
    assert issubclass(lexpak.FrameError, lexpak.LexpakError)
    with pytest.raises(lexpak.FrameError, match="not in lexpak format"):
        lexpak.LexpakDecompressor().decompress(b"PK\x03\x04")


def test_every_cut_is_found_and_gives_out_only_whole_checked_blocks():
    framed = pack(ENGLISH * 3, block_size=1024)
    for end in range(len(framed)):
        out, error = restore_all(framed[:end])
        assert error == "unexpected end of file (truncated)" or (end < 3 and error == "not in lexpak format")
        assert (ENGLISH * 3).startswith(out)


def test_concatenated_frames_and_trailing_data():
    both = pack(b"first part\n") + pack(ENGLISH)
    assert restore_all(both) == (b"first part\n" + ENGLISH, None)
    assert restore_all(both + b"junk")[1] == "trailing data after the end of the frame"
    d = lexpak.LexpakDecompressor()
    assert d.decompress(both) == b"first part\n" and d.eof and d.unused_data == pack(ENGLISH)


def test_decompressor_max_length_and_needs_input():
    framed = pack(ENGLISH * 2, block_size=1024)
    d = lexpak.LexpakDecompressor()
    out = d.decompress(framed, 10)
    assert len(out) == 10 and not d.needs_input
    while not d.eof or not d.needs_input:
        piece = d.decompress(b"", 100)
        if not piece:
            break
        assert len(piece) <= 100
        out += piece
    assert out == ENGLISH * 2
    with pytest.raises(ValueError):
        c = lexpak.LexpakCompressor()
        c.flush()
        c.compress(b"after")


# --- file objects -----------------------------------------------------------------------

def test_open_in_every_mode(tmp_path):
    path = tmp_path / "notes.txt.lxp"
    with lexpak.open(path, "wt", encoding="utf-8", newline="\r\n") as f:
        f.write("First line\nSecond: naïve café\n")
    with lexpak.open(path, "rb") as f:
        assert f.read() == "First line\r\nSecond: naïve café\r\n".encode()
    with lexpak.open(path, "ab") as f:            # a second frame
        assert f.write(memoryview(b"Third\n")) == 6
    with lexpak.open(path, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["First line\n", "Second: naïve café\n", "Third\n"]
    with pytest.raises(FileExistsError):
        lexpak.open(path, "xb")
    with lexpak.open(str(path), "rb") as f:
        assert f.readline() == b"First line\r\n"
        assert f.tell() == 12
        f.seek(6)
        assert f.read(4) == b"line"
        f.seek(0)
        assert f.read(5) == b"First"
        assert f.seekable() and f.readable() and not f.writable()
    bad = [("rb", {"encoding": "utf-8"}), ("rbt", {}), ("r+", {})]
    for mode, extra in bad:
        with pytest.raises(ValueError):
            lexpak.open(path, mode, **extra)


def test_file_objects_and_codecs(tmp_path):
    buffer = io.BytesIO()
    words = tmp_path / "words.txt"
    words.write_text("keeper\nlighthouse\nsundays\n")
    own = lexpak.Codec(str(words))
    with lexpak.LexpakFile(buffer, "wb", codec=own, block_size=1024, threads=2) as f:
        f.write(ENGLISH)
        assert not buffer.closed
    data = buffer.getvalue()
    with lexpak.LexpakFile(io.BytesIO(data), codec=own) as f:
        assert f.read() == ENGLISH
    with pytest.raises(lexpak.FrameError, match="made with other assets "
                       r"\(a word list of its own and the built-in router state\)"):
        lexpak.LexpakFile(io.BytesIO(data)).read()
    f = lexpak.LexpakFile(io.BytesIO(data), codec=own)
    with pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    f.close()
    with pytest.raises(ValueError, match="closed file"):
        f.read()


# A forged file whose every checksum is right but whose single block asks the
# engine for gigabytes (one literal and spacing of 32,767 bytes each, copied
# again and again): reading it must cost no more than a block.
BOMB = textwrap.dedent("""
    import io, struct, sys, zlib
    sys.path.insert(0, {tests!r})
    import lexpak, reference_codec as ref
    from lexpak import frame
    composer = ref.Composer().literal(b"x" * 32767, b" " * 32767)
    for _ in range(14):
        composer.backref(1, 2 ** 15)
    stream = composer.pack()        # 458,753 tokens of 65,534 bytes: 30 GB of text
    assert len(stream) < 4000, len(stream)
    original = b"y" * 4096
    head = b"LX\\x02" + bytes([frame.FLAG_BLOCKS]) + lexpak.Codec().fingerprint[:4] + frame.varint(4096)
    fields = b"\\x01" + frame.varint(4096) + frame.varint(len(stream)) + struct.pack("<I", zlib.crc32(original))
    rec = fields + struct.pack("<I", zlib.crc32(fields)) + stream
    end = b"\\x00" + frame.varint(1) + frame.varint(4096)
    data = head + struct.pack("<I", zlib.crc32(head)) + rec + end + struct.pack("<I", zlib.crc32(end))
    try:
        lexpak.open(io.BytesIO(data)).read()
    except lexpak.FrameError as error:
        print(error)
    print(int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own memory would swamp the measure")
def test_forged_block_asking_for_gigabytes_costs_a_block(tmp_path):
    script = BOMB.format(tests=os.path.dirname(__file__))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    message, peak_kib = done.stdout.splitlines()
    assert message == "block 1 is damaged or was made with other assets"
    baseline = subprocess.run([sys.executable, "-c", "import lexpak; lexpak.Codec().compress('x');"
                               "print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])"],
                              capture_output=True, text=True, check=True).stdout
    assert int(peak_kib) - int(baseline) < 64 * 1024, (peak_kib, baseline)
