"""The framed file format: packed streams cut into checked blocks.

A packed stream on its own says nothing about the assets it needs and carries
no checksum, so a wrong engine or a flipped bit silently yields other text.
The frame adds a magic number, the fingerprint of the assets in force, and
per block the lengths and CRC32 checksums of the stored payload and of the
original bytes. docs/frame-format.md describes the layout.

Everything here works on bytes and a lexpak.Codec; the command line
(cli.py) does the files. The block coders are module-level functions so that
worker processes can run them.
"""
from __future__ import annotations

import hashlib
import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import BinaryIO

from lexpak import Codec, LexpakError

MAGIC = b"LXPF"
VERSION = 1

# Header flags: which assets came from files rather than the built-in ones.
# Only a hint for messages; the fingerprint is what decides.
FLAG_VOCAB_FILE = 0x01
FLAG_ROUTER_FILE = 0x02
KNOWN_FLAGS = FLAG_VOCAB_FILE | FLAG_ROUTER_FILE

KIND_END = 0
KIND_PACKED = 1
KIND_ZLIB = 2
KIND_STORED = 3
BLOCK_KINDS = (KIND_PACKED, KIND_ZLIB, KIND_STORED)

DEFAULT_BLOCK_SIZE = 1 << 20
MIN_BLOCK_SIZE = 1 << 10
# Keeps one block, its payload and the engine's token list well inside memory.
MAX_BLOCK_SIZE = 1 << 28

# magic, version, flags, block size, fingerprint; then CRC32 of those bytes.
_HEADER = struct.Struct("<4sBBI32s")
# kind, original length, payload length, CRC32 of payload, CRC32 of original;
# then CRC32 of those bytes.
_RECORD = struct.Struct("<BIIII")
# kind (0), block count, total original length; then CRC32 of those bytes.
_END = struct.Struct("<BIQ")
_CRC = struct.Struct("<I")
HEADER_SIZE = _HEADER.size + _CRC.size
RECORD_SIZE = _RECORD.size + _CRC.size
END_SIZE = _END.size + _CRC.size

# The six bytes the tokenizer treats as whitespace.
WHITESPACE = b" \t\n\v\f\r"
# zlib level for blocks the engine cannot take: they are rare, so favour size.
ZLIB_LEVEL = 9

# Compressed with the engine in force, this text makes the fingerprint depend
# on the vocabulary and the router matrix even when both are built in. It mixes
# common and rare words, casing, numbers, punctuation, phrases, a repeat and
# literal spellings so that many experts and transitions take part.
PROBE_TEXT = (
    "It was the best of times; the committee met on Tuesday, 14 March 2023, "
    "to review the quarterly budget of $1,250,000. Dr. O'Neill said: \"We "
    "should not underestimate the government's responsibility.\"\r\n"
    "  THE RESULTS WERE UNEXPECTED. However, New York and Los Angeles were "
    "among the first cities to respond, as a matter of fact.\n"
    "Photosynthesis, mitochondria and thermodynamics; zebra, quartz, jukebox, "
    "xylophone! Naïve café owners in Zürich  wrote\temails at 3:45 p.m. "
    "about the weather, the weather, the weather and the weather.\n"
    "Of course, in order to understand what happened, you have to look at "
    "the history of the United States and the rest of the world. "
    "qwxzv-frobnicate_42 camelCaseWord HTTPServer e.g. i.e. etc.\n"
)


class FrameError(Exception):
    """Input that is not a complete, intact frame made with the assets in force."""


def fingerprint(codec: Codec) -> bytes:
    """SHA-256 identifying the codec's word list and router state.

    The digests of the files the assets came from (none for a built-in asset)
    catch differences the probe does not reach; the probe catches a changed
    built-in asset or engine.
    """
    h = hashlib.sha256(b"lexpak assets\0")
    probe = codec.compress(PROBE_TEXT)
    h.update(struct.pack("<Q", len(probe)) + probe)
    for digest in codec._source_digests:
        h.update(b"\0" if digest is None else b"\1" + digest)
    return h.digest()


def header_bytes(block_size: int, flags: int, asset_print: bytes) -> bytes:
    head = _HEADER.pack(MAGIC, VERSION, flags, block_size, asset_print)
    return head + _CRC.pack(zlib.crc32(head))


def record_bytes(kind: int, original_length: int, payload: bytes, original_crc: int) -> bytes:
    head = _RECORD.pack(kind, original_length, len(payload), zlib.crc32(payload), original_crc)
    return head + _CRC.pack(zlib.crc32(head)) + payload


def end_bytes(block_count: int, total_length: int) -> bytes:
    head = _END.pack(KIND_END, block_count, total_length)
    return head + _CRC.pack(zlib.crc32(head))


def describe_flags(flags: int) -> str:
    vocab = "a word-list file" if flags & FLAG_VOCAB_FILE else "the built-in word list"
    router = "a router state file" if flags & FLAG_ROUTER_FILE else "the built-in router state"
    return f"{vocab} and {router}"


# --- cutting the input into blocks -------------------------------------------------

def cut_point(buf: bytes | bytearray) -> int:
    """Where to end a full block when more input follows.

    Right after the last whitespace run in the second half of the block, so the
    block ends on a whole token (word plus its spacing) and the next one starts
    with a word. Text without whitespace there is cut before a UTF-8 lead byte,
    so both halves stay valid UTF-8 and go through the engine.
    """
    size = len(buf)
    body_end = len(buf.rstrip())  # a trailing run may go on in the next input
    if body_end == 0:
        return size
    floor = size // 2
    last_space = max(buf.rfind(c, floor, body_end) for c in WHITESPACE)
    if last_space >= 0:
        return last_space + 1  # buf[last_space + 1] is a word byte by construction
    for cut in range(size - 1, max(size - 4, 0), -1):
        if buf[cut] & 0xC0 != 0x80:  # not a UTF-8 continuation byte
            return cut
    return size


def read_blocks(stream: BinaryIO, block_size: int) -> Iterator[bytes]:
    """Yields the input in blocks of at most `block_size` bytes, in bounded memory."""
    buf = bytearray()
    at_end = False
    while True:
        while not at_end and len(buf) < block_size:
            chunk = stream.read(block_size - len(buf))
            if chunk:
                buf += chunk
            else:
                at_end = True
        if not buf:
            return
        cut = len(buf) if at_end else cut_point(buf)
        yield bytes(buf[:cut])
        del buf[:cut]


# --- coding one block (also run in worker processes) -------------------------------

def _pack_text(codec: Codec, data: bytes) -> bytes | None:
    """The packed stream for `data`, or None when the engine cannot carry it.

    decompress returns str, so only valid UTF-8 can come back through the
    engine; a stream that does not restore the bytes exactly, or is no smaller
    than them, is refused as well so the block goes to zlib instead.
    """
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        packed = codec.compress(data)
        if len(packed) >= len(data) or codec.decompress_bytes(packed) != data:
            return None
    except LexpakError:
        return None
    return packed


def encode_block(codec: Codec, data: bytes) -> tuple[int, int, bytes, int]:
    """(kind, length, payload, CRC32) of one block of input, as record_bytes takes them."""
    crc = zlib.crc32(data)
    packed = _pack_text(codec, data)
    if packed is not None:
        return KIND_PACKED, len(data), packed, crc
    squeezed = zlib.compress(data, ZLIB_LEVEL)
    if len(squeezed) < len(data):
        return KIND_ZLIB, len(data), squeezed, crc
    return KIND_STORED, len(data), data, crc


def decode_block(codec: Codec, index: int, kind: int, payload: bytes, original_length: int,
                 original_crc: int) -> bytes:
    """The original bytes of block `index`, checked against length and CRC32."""
    damaged = f"block {index} is damaged"
    if kind == KIND_STORED:
        data = payload
    elif kind == KIND_ZLIB:
        inflater = zlib.decompressobj()
        try:
            data = inflater.decompress(payload, original_length + 1)
        except zlib.error:
            raise FrameError(damaged) from None
        if not inflater.eof or inflater.unused_data or inflater.unconsumed_tail:
            raise FrameError(damaged)
    else:
        # Bounded by the recorded length: a damaged or forged stream cannot
        # make the engine produce (or hold) more than one block's worth.
        try:
            data = codec.decompress_bytes(payload, max_output_size=original_length)
        except LexpakError:
            raise FrameError(f"{damaged} or was made with other assets") from None
    if len(data) != original_length or zlib.crc32(data) != original_crc:
        raise FrameError(f"{damaged}: its checksum does not match")
    return data


# --- reading a frame ----------------------------------------------------------------

@dataclass
class Record:
    index: int  # 1-based, as messages count blocks
    kind: int
    payload: bytes
    original_length: int
    original_crc: int


@dataclass
class Header:
    flags: int
    block_size: int
    fingerprint: bytes


def _read_exact(stream: BinaryIO, size: int) -> bytes:
    parts = []
    want = size
    while want:
        chunk = stream.read(want)
        if not chunk:
            raise FrameError("unexpected end of file (truncated)")
        parts.append(chunk)
        want -= len(chunk)
    return b"".join(parts)


def _checked(raw: bytes, what: str) -> bytes:
    body, crc = raw[:-_CRC.size], _CRC.unpack(raw[-_CRC.size:])[0]
    if zlib.crc32(body) != crc:
        raise FrameError(f"{what} is damaged")
    return body


def read_header(stream: BinaryIO, first: bool = True) -> Header | None:
    """The frame header at the stream position; None at a clean end after a frame."""
    start = stream.read(len(MAGIC))
    if not start and not first:
        return None
    if len(start) < len(MAGIC) and MAGIC.startswith(start):
        raise FrameError("unexpected end of file (truncated)")
    if start != MAGIC:
        raise FrameError("not in lexpak format" if first else "trailing data after the end of the frame")
    raw = start + _read_exact(stream, HEADER_SIZE - len(MAGIC))
    version = raw[len(MAGIC)]
    if version != VERSION:
        raise FrameError(f"frame version {version} is not supported (this lexpak reads version {VERSION})")
    _, _, flags, block_size, asset_print = _HEADER.unpack(_checked(raw, "frame header"))
    if flags & ~KNOWN_FLAGS or not MIN_BLOCK_SIZE <= block_size <= MAX_BLOCK_SIZE:
        raise FrameError("frame header is damaged")
    return Header(flags, block_size, asset_print)


def read_records(stream: BinaryIO, header: Header) -> Iterator[Record]:
    """Yields the block records of one frame and checks its end record.

    Lengths are bounded by the block size before any payload is read, so a
    damaged length can neither exhaust memory nor send the reader astray.
    """
    total = 0
    index = 0
    while True:
        kind = _read_exact(stream, 1)
        if kind[0] == KIND_END:
            _, count, length = _END.unpack(_checked(kind + _read_exact(stream, END_SIZE - 1), "end of frame"))
            if count != index or length != total:
                raise FrameError("end of frame is damaged")
            return
        index += 1
        raw = kind + _read_exact(stream, RECORD_SIZE - 1)
        kind_, original_length, payload_length, payload_crc, original_crc = _RECORD.unpack(
            _checked(raw, f"block {index} header"))
        if (kind_ not in BLOCK_KINDS or not 0 < original_length <= header.block_size
                or not 0 < payload_length <= original_length
                or (kind_ == KIND_STORED and payload_length != original_length)):
            raise FrameError(f"block {index} header is damaged")
        payload = _read_exact(stream, payload_length)
        if zlib.crc32(payload) != payload_crc:
            raise FrameError(f"block {index} is damaged")
        total += original_length
        yield Record(index, kind_, payload, original_length, original_crc)
