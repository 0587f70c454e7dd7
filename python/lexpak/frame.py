"""The framed format of .lxp files: packed streams with their assets and checksums.

A packed stream on its own names neither the assets it needs nor carries a
checksum, so a wrong codec or a flipped bit silently yields other text. A
frame adds a magic number, a fingerprint of the codec's assets and checksums
of the original bytes; large inputs are cut into blocks with an end record, so
damage and truncation are found before any wrong byte is given out, and
memory stays bounded by one block. docs/frame-format.md describes the layout.

LexpakCompressor and LexpakDecompressor work incrementally on bytes, in the
manner of the standard library's compressor objects; lexpak.open and
LexpakFile (files.py) put file objects on top. Frames written by lexpak 0.1
(version 1) are read as well.
"""
from __future__ import annotations

import struct
import zlib
from collections import deque
TYPE_CHECKING = False  # typing costs milliseconds to import; type checkers read True

from lexpak import Codec, LexpakError

if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from concurrent.futures import Future, ThreadPoolExecutor
    from typing import BinaryIO

# "LX" then the version: 0x02 for this format (three bytes, as short frames
# count every byte). Version 1 wrote "LXPF".
MAGIC_PREFIX = b"LX"
MAGIC = b"LX\x02"
V1_MAGIC = b"LXPF"
VERSION = 2

# Flags: which assets are not the built-in ones (a hint for messages; the
# fingerprint decides), whether the frame holds blocks, and the kind of a
# compact frame's single payload.
FLAG_VOCAB = 0x01
FLAG_ROUTER = 0x02
FLAG_BLOCKS = 0x04
KIND_SHIFT = 3
KIND_MASK = 0x03 << KIND_SHIFT
KNOWN_FLAGS = FLAG_VOCAB | FLAG_ROUTER | FLAG_BLOCKS | KIND_MASK

KIND_END = 0
KIND_PACKED = 1
KIND_ZLIB = 2
KIND_STORED = 3
BLOCK_KINDS = (KIND_PACKED, KIND_ZLIB, KIND_STORED)
KIND_NAMES = {KIND_PACKED: "packed", KIND_ZLIB: "zlib", KIND_STORED: "stored"}

# 8 MiB blocks find repeats as far apart as that at about 140 MiB on two
# threads, and still cut files of tens of megabytes into blocks to share.
DEFAULT_BLOCK_SIZE = 8 << 20
MIN_BLOCK_SIZE = 1 << 10
# Compressing may take up to about 8 bytes per input byte on the costliest
# text (every token distinct), so writers stop at 64 MiB: about 512 MiB a
# thread at worst.
MAX_BLOCK_SIZE = 64 << 20
# Readers take blocks up to 256 MiB, which earlier versions wrote.
MAX_READ_BLOCK_SIZE = 256 << 20

SHORT_FINGERPRINT_BYTES = 4
_CRC = struct.Struct("<I")
# The six bytes the tokenizer treats as whitespace.
WHITESPACE = b" \t\n\v\f\r"
# zlib level for blocks the engine does not shrink: they are rare, so favour size.
ZLIB_LEVEL = 9
_MAX_VARINT_BYTES = 10


class FrameError(LexpakError):
    """Input that is not a complete, intact frame made with the codec in use."""


def _crc(data: bytes | bytearray | memoryview, start: int = 0) -> int:
    return zlib.crc32(data, start)


def varint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _read_varint(next_byte: Callable[[], int], what: str) -> int:
    """A varint of at most _MAX_VARINT_BYTES bytes; longer is damage to `what`."""
    value = shift = 0
    for _ in range(_MAX_VARINT_BYTES):
        b = next_byte()
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value
        shift += 7
    raise FrameError(f"{what} is damaged")


def describe_flags(flags: int) -> str:
    vocab = "a word list of its own" if flags & FLAG_VOCAB else "the built-in word list"
    router = "a router state of its own" if flags & FLAG_ROUTER else "the built-in router state"
    return f"{vocab} and {router}"


def asset_flags(codec: Codec) -> int:
    """Which of the codec's assets came from elsewhere than the built-in ones."""
    vocab, router = codec._source_digests
    return (FLAG_VOCAB if vocab is not None else 0) | (FLAG_ROUTER if router is not None else 0)


def short_fingerprint(codec: Codec) -> bytes:
    """The first bytes of the codec's fingerprint: enough to tell two sets of
    assets apart with overwhelming likelihood, short enough for a message."""
    return codec.fingerprint[:SHORT_FINGERPRINT_BYTES]


# Version 1 fingerprinted the codec by a probe text compressed with it and the
# digests of the asset files (none for a built-in asset).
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


def v1_fingerprint(codec: Codec) -> bytes:
    """The fingerprint a version 1 frame records for the codec's assets."""
    import hashlib

    h = hashlib.sha256(b"lexpak assets\0")
    probe = codec.compress(PROBE_TEXT)
    h.update(struct.pack("<Q", len(probe)) + probe)
    for digest in codec._source_digests:
        h.update(b"\0" if digest is None else b"\1" + digest)
    return h.digest()


# --- blocks -------------------------------------------------------------------------

def cut_point(buf: bytes | bytearray) -> int:
    """Where to end a full block when more input follows.

    Right after the last whitespace run in the second half of the block, so the
    block ends on a whole token (word plus its spacing) and the next one starts
    with a word. Text without whitespace there is cut before a UTF-8 lead byte,
    so both halves stay valid UTF-8.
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


def encode_block(codec: Codec, data: bytes) -> tuple[int, bytes]:
    """(kind, payload) of one block: the engine's packed stream when it is the
    smallest and decodes back exactly, else zlib, else the bytes as they are."""
    best: tuple[int, bytes] = (KIND_STORED, data)
    try:
        packed = codec.compress(data)
        if len(packed) < len(data) and codec.decompress_bytes(packed) == data:
            best = (KIND_PACKED, packed)
    except LexpakError:
        pass
    if best[0] != KIND_PACKED:
        squeezed = zlib.compress(data, ZLIB_LEVEL)
        if len(squeezed) < len(data):
            best = (KIND_ZLIB, squeezed)
    return best


def decode_block(codec: Codec, index: int, kind: int, payload: bytes, original_length: int,
                 original_crc: int, crc_start: int = 0) -> bytes:
    """The original bytes of block `index`, checked against length and CRC32
    (taken from `crc_start`) before anything is given out."""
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
    if len(data) != original_length or _crc(data, crc_start) != original_crc:
        raise FrameError(f"{damaged}: its checksum does not match")
    return data


# --- writing ------------------------------------------------------------------------

class LexpakCompressor:
    """Turns bytes into one frame, incrementally: compress() returns what is
    ready, flush() the rest and the end of the frame.

    Input is cut into blocks of at most `block_size` bytes (ending on whole
    tokens); an input that fits one block becomes a compact frame of a few
    bytes more than its packed stream. With `threads` above 1, blocks are coded
    on that many threads at once; the output is the same for every count.
    Memory stays within a few blocks per thread.
    """

    def __init__(self, codec: Codec | None = None, block_size: int = DEFAULT_BLOCK_SIZE,
                 threads: int = 1):
        if not MIN_BLOCK_SIZE <= block_size <= MAX_BLOCK_SIZE:
            raise ValueError(f"block_size must lie between {MIN_BLOCK_SIZE} and {MAX_BLOCK_SIZE}")
        if threads < 1:
            raise ValueError("threads must be 1 or more")
        self._codec = codec if codec is not None else Codec()
        self._block_size = block_size
        self._buffer = bytearray()
        self._pending: deque[Future[tuple[int, bytes]] | tuple[int, bytes]] = deque()
        self._pending_data: deque[bytes] = deque()
        self._pool = _thread_pool(threads)
        self._limit = 2 * threads
        self._blocks = 0
        self._total = 0
        self._started = False
        self._finished = False
        self._flags = asset_flags(self._codec)
        self._print = short_fingerprint(self._codec)

    def compress(self, data: bytes | bytearray | memoryview) -> bytes:
        if self._finished:
            raise ValueError("compressor already flushed")
        self._buffer += data
        out = bytearray()
        while len(self._buffer) > self._block_size:
            cut = cut_point(self._buffer[:self._block_size])
            self._submit(bytes(self._buffer[:cut]))
            del self._buffer[:cut]
            out += self._ready(wait=len(self._pending) >= self._limit)
        return bytes(out)

    def flush(self) -> bytes:
        if self._finished:
            raise ValueError("compressor already flushed")
        self._finished = True
        try:
            if not self._started:
                return self._compact(bytes(self._buffer))
            out = bytearray()
            if self._buffer:
                self._submit(bytes(self._buffer))
                self._buffer.clear()
            while self._pending:
                out += self._ready(wait=True)
            end = bytes([KIND_END]) + varint(self._blocks) + varint(self._total)
            return bytes(out + end + _CRC.pack(_crc(end)))
        finally:
            if self._pool is not None:
                self._pool.shutdown(cancel_futures=True)

    def _header(self, flags: int) -> bytes:
        return MAGIC + bytes([flags]) + self._print

    def _compact(self, data: bytes) -> bytes:
        kind, payload = encode_block(self._codec, data) if data else (KIND_STORED, b"")
        head = (self._header(self._flags | kind << KIND_SHIFT)
                + varint(len(data)) + varint(len(payload)))
        return head + payload + _CRC.pack(_crc(data, _crc(head)))

    def _submit(self, block: bytes) -> None:
        if not self._started:
            self._started = True
            head = self._header(self._flags | FLAG_BLOCKS) + varint(self._block_size)
            self._pending.append((-1, head + _CRC.pack(_crc(head))))
            self._pending_data.append(b"")
        job = (self._pool.submit(encode_block, self._codec, block) if self._pool is not None
               else encode_block(self._codec, block))
        self._pending.append(job)
        self._pending_data.append(block)

    def _ready(self, wait: bool) -> bytes:
        """Records of the blocks coded so far, in order; with `wait`, at least one."""
        out = bytearray()
        while self._pending:
            head = self._pending[0]
            if not isinstance(head, tuple):  # a future
                if not (wait or head.done()):
                    break
                head = head.result()
            wait = False
            self._pending.popleft()
            data = self._pending_data.popleft()
            kind, payload = head
            if kind < 0:  # the frame header
                out += payload
                continue
            self._blocks += 1
            self._total += len(data)
            record = bytes([kind]) + varint(len(data)) + varint(len(payload)) + _CRC.pack(_crc(data))
            out += record + _CRC.pack(_crc(record)) + payload
        return bytes(out)


# --- reading ------------------------------------------------------------------------

class FrameInfo:
    """What a frame says about itself, read without decoding (lexpak -l)."""

    def __init__(self, version: int, flags: int, blocks: int, original_length: int,
                 stored_length: int, kinds: dict[str, int]):
        self.version = version
        self.flags = flags
        self.blocks = blocks
        self.original_length = original_length
        self.stored_length = stored_length  # bytes of the frame in the file
        self.kinds = kinds


def _thread_pool(threads: int) -> ThreadPoolExecutor | None:
    if threads <= 1:
        return None
    # Imported here: a single thread, the common case, never needs it.
    from concurrent.futures import ThreadPoolExecutor

    return ThreadPoolExecutor(threads)


class _Incomplete(Exception):
    """More input is needed to parse the next unit."""


class _Parser:
    """Reads fields front to back from a buffer; raises _Incomplete at its end."""

    def __init__(self, data: bytearray, pos: int):
        self.data = data
        self.pos = pos

    def take(self, size: int) -> bytes:
        if len(self.data) - self.pos < size:
            raise _Incomplete
        out = bytes(self.data[self.pos:self.pos + size])
        self.pos += size
        return out

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self, what: str) -> int:
        return _read_varint(self.byte, what)


class LexpakDecompressor:
    """Turns one frame back into bytes, incrementally, in the manner of the
    standard library's decompressor objects: decompress(data, max_length)
    returns what is ready; `eof` tells that the frame ended, `unused_data`
    holds what followed it, `needs_input` whether more input is wanted.

    Every block is checked (length and checksum, its decoding bounded by its
    recorded length) before any of its bytes are given out; a frame made with
    other assets is refused at its header.
    """

    def __init__(self, codec: Codec | None = None, threads: int = 1):
        self._codec = codec if codec is not None else Codec()
        self._input = bytearray()
        self._output = bytearray()
        self._pos = 0
        self._state = "header"
        self._version = 0
        self._block_size = 0
        self._blocks = 0
        self._total = 0
        self._pool = _thread_pool(threads)
        self._threads = threads
        self._compact_head = b""
        self._compact_print = b""
        self._error: FrameError | None = None
        self.eof = False
        self.unused_data = b""
        self.flags = 0

    @property
    def needs_input(self) -> bool:
        return not self.eof and not self._output and self._error is None

    def decompress(self, data: bytes | bytearray | memoryview, max_length: int = -1) -> bytes:
        if self.eof:
            if data:
                self.unused_data += bytes(data)
            return self._give(max_length)
        if self._error is not None and not self._output:
            raise self._error
        self._input += data
        try:
            # The header is read whatever max_length says, so that a wrong
            # format or other assets are refused before any output is made.
            while not self.eof and self._error is None and (
                    max_length < 0 or len(self._output) < max_length or self._state == "header"):
                if not self._step():
                    break
        except FrameError as error:
            # Blocks checked before the trouble still go out; it is raised
            # once they have.
            if not self._output:
                raise
            self._error = error
        finally:
            del self._input[:self._pos]
            self._pos = 0
        if self.eof:
            self.unused_data = bytes(self._input)
            self._input.clear()
            if self._pool is not None:
                self._pool.shutdown()
        return self._give(max_length)

    def _give(self, max_length: int) -> bytes:
        size = len(self._output) if max_length < 0 else min(max_length, len(self._output))
        out = bytes(self._output[:size])
        del self._output[:size]
        return out

    def _step(self) -> bool:
        """Parses and decodes the next unit; False when more input is needed."""
        parser = _Parser(self._input, self._pos)
        try:
            if self._state == "header":
                self._read_header(parser)
            elif self._state == "compact":
                self._read_compact(parser)
            elif self._state == "blocks":
                self._read_blocks(parser)
            else:
                self._read_v1_unit(parser)
        except _Incomplete:
            return False
        self._pos = parser.pos
        return True

    def _check_assets(self, matches: bool) -> None:
        if not matches:
            raise FrameError(f"made with other assets ({describe_flags(self.flags)})")

    def _read_header(self, p: _Parser) -> None:
        magic = bytes(self._input[self._pos:self._pos + len(V1_MAGIC)])
        if not MAGIC_PREFIX.startswith(magic[:len(MAGIC_PREFIX)]):
            raise FrameError("not in lexpak format")
        if len(magic) < len(MAGIC):
            raise _Incomplete
        version = magic[len(MAGIC_PREFIX)]
        if version == V1_MAGIC[len(MAGIC_PREFIX)]:
            if not V1_MAGIC.startswith(magic):
                raise FrameError("not in lexpak format")
            if len(magic) < len(V1_MAGIC):
                raise _Incomplete
            self._read_v1_header(p)
            return
        if version != VERSION:
            raise FrameError(f"frame version {version} is not supported "
                             f"(this lexpak reads versions 1 and {VERSION})")
        start = p.pos
        p.take(len(MAGIC))
        self.flags = p.byte()
        asset_print = p.take(SHORT_FINGERPRINT_BYTES)
        if self.flags & ~KNOWN_FLAGS:
            raise FrameError("frame header is damaged")
        if self.flags & FLAG_BLOCKS:
            block_size = p.varint("frame header")
            crc = _CRC.unpack(p.take(_CRC.size))[0]
            if crc != _crc(self._input[start:p.pos - _CRC.size]) or self.flags & KIND_MASK:
                raise FrameError("frame header is damaged")
            if not MIN_BLOCK_SIZE <= block_size <= MAX_READ_BLOCK_SIZE:
                raise FrameError("frame header is damaged")
            self._check_assets(asset_print == short_fingerprint(self._codec))
            self._block_size = block_size
            self._state = "blocks"
        else:
            # A compact frame's checksum covers its header; the assets are
            # checked once it is read whole.
            self._compact_head = bytes(self._input[start:p.pos])
            self._compact_print = asset_print
            self._state = "compact"

    def _read_compact(self, p: _Parser) -> None:
        kind = (self.flags & KIND_MASK) >> KIND_SHIFT
        lengths_start = p.pos
        original_length = p.varint("frame header")
        payload_length = p.varint("frame header")
        if (kind not in BLOCK_KINDS or original_length > MAX_READ_BLOCK_SIZE
                or payload_length > original_length
                or (kind == KIND_STORED and payload_length != original_length)
                or (original_length == 0 and kind != KIND_STORED)):
            raise FrameError("frame header is damaged")
        head_end = p.pos
        payload = p.take(payload_length)
        crc = _CRC.unpack(p.take(_CRC.size))[0]
        head_crc = _crc(self._input[lengths_start:head_end], _crc(self._compact_head))
        self._check_assets(self._compact_print == short_fingerprint(self._codec))
        self._output += decode_block(self._codec, 1, kind, payload, original_length, crc,
                                     crc_start=head_crc)
        self._blocks, self._total = 1, original_length
        self.eof = True

    def _read_record(self, p: _Parser) -> tuple[int, int, bytes, int] | None:
        """The next block record (kind, length, payload, CRC), or None after
        the end record, which it checks."""
        start = p.pos
        kind = p.byte()
        if kind == KIND_END:
            count = p.varint("end of frame")
            total = p.varint("end of frame")
            crc = _CRC.unpack(p.take(_CRC.size))[0]
            if crc != _crc(self._input[start:p.pos - _CRC.size]):
                raise FrameError("end of frame is damaged")
            if count != self._blocks or total != self._total:
                raise FrameError("end of frame is damaged")
            return None
        index = self._blocks + 1
        what = f"block {index} header"
        original_length = p.varint(what)
        payload_length = p.varint(what)
        original_crc = _CRC.unpack(p.take(_CRC.size))[0]
        crc = _CRC.unpack(p.take(_CRC.size))[0]
        if crc != _crc(self._input[start:p.pos - _CRC.size]):
            raise FrameError(f"{what} is damaged")
        if (kind not in BLOCK_KINDS or not 0 < original_length <= self._block_size
                or not 0 < payload_length <= original_length
                or (kind == KIND_STORED and payload_length != original_length)):
            raise FrameError(f"{what} is damaged")
        payload = p.take(payload_length)
        return kind, original_length, payload, original_crc

    def _read_blocks(self, p: _Parser) -> None:
        """Decodes every complete block record in the input (in parallel when
        threads were asked for), or the end record."""
        records: list[tuple[int, int, bytes, int]] = []
        while len(records) < max(1, 2 * self._threads):
            mark = p.pos
            try:
                record = self._read_record(p)
            except (_Incomplete, FrameError):
                # Blocks before a cut or a damaged record still come out,
                # checked; the trouble surfaces at the next step.
                if not records:
                    raise
                p.pos = mark
                break
            if record is None:
                if records:  # decode what came first; the end next time
                    p.pos = mark
                else:
                    self.eof = True
                break
            records.append(record)
        first = self._blocks + 1
        jobs = [(self._codec, first + i, kind, payload, length, crc)
                for i, (kind, length, payload, crc) in enumerate(records)]
        results = (self._pool.map(lambda job: decode_block(*job), jobs) if self._pool is not None
                   and len(jobs) > 1 else (decode_block(*job) for job in jobs))
        for job, data in zip(jobs, results):
            self._output += data
            self._blocks += 1
            self._total += job[4]

    # Version 1: a 46-byte header, 21-byte records and a 17-byte end record.
    _V1_HEADER = struct.Struct("<4sBBI32s")
    _V1_RECORD = struct.Struct("<BIIII")
    _V1_END = struct.Struct("<BIQ")

    def _read_v1_header(self, p: _Parser) -> None:
        raw = p.take(self._V1_HEADER.size + _CRC.size)
        version = raw[len(V1_MAGIC)]
        if version != 1:
            raise FrameError(f"frame header is damaged (version {version} in a version 1 header)")
        if _crc(raw[:-_CRC.size]) != _CRC.unpack(raw[-_CRC.size:])[0]:
            raise FrameError("frame header is damaged")
        _, _, flags, block_size, asset_print = self._V1_HEADER.unpack(raw[:-_CRC.size])
        if flags & ~(FLAG_VOCAB | FLAG_ROUTER) or not MIN_BLOCK_SIZE <= block_size <= MAX_READ_BLOCK_SIZE:
            raise FrameError("frame header is damaged")
        self.flags = flags
        self._version = 1
        self._check_assets(asset_print == v1_fingerprint(self._codec))
        self._block_size = block_size
        self._state = "v1"

    def _read_v1_unit(self, p: _Parser) -> None:
        kind = self._input[p.pos] if p.pos < len(self._input) else None
        if kind is None:
            raise _Incomplete
        if kind == KIND_END:
            raw = p.take(self._V1_END.size + _CRC.size)
            if _crc(raw[:-_CRC.size]) != _CRC.unpack(raw[-_CRC.size:])[0]:
                raise FrameError("end of frame is damaged")
            _, count, total = self._V1_END.unpack(raw[:-_CRC.size])
            if count != self._blocks or total != self._total:
                raise FrameError("end of frame is damaged")
            self.eof = True
            return
        index = self._blocks + 1
        raw = p.take(self._V1_RECORD.size + _CRC.size)
        if _crc(raw[:-_CRC.size]) != _CRC.unpack(raw[-_CRC.size:])[0]:
            raise FrameError(f"block {index} header is damaged")
        kind, original_length, payload_length, payload_crc, original_crc = \
            self._V1_RECORD.unpack(raw[:-_CRC.size])
        if (kind not in BLOCK_KINDS or not 0 < original_length <= self._block_size
                or not 0 < payload_length <= original_length
                or (kind == KIND_STORED and payload_length != original_length)):
            raise FrameError(f"block {index} header is damaged")
        payload = p.take(payload_length)
        if _crc(payload) != payload_crc:
            raise FrameError(f"block {index} is damaged")
        self._output += decode_block(self._codec, index, kind, payload, original_length,
                                     original_crc)
        self._blocks += 1
        self._total += original_length


def frame_info(stream: BinaryIO) -> Iterator[FrameInfo]:
    """Describes each frame of a binary stream from its headers and records,
    skipping payloads unread (seeking where it can): for `lexpak -l`."""
    while True:
        start = stream.tell() if stream.seekable() else None
        head = stream.read(len(MAGIC))
        if not head:
            return
        if len(head) < len(MAGIC) or not head.startswith(MAGIC_PREFIX):
            raise FrameError("not in lexpak format" if start in (0, None) else
                             "trailing data after the end of the frame")
        reader = _StreamFields(stream, head)
        if head == V1_MAGIC[:len(MAGIC)]:
            if reader.take(1) != V1_MAGIC[len(MAGIC):]:
                raise FrameError("not in lexpak format")
            yield _v1_info(reader)
            continue
        if head[len(MAGIC_PREFIX)] != VERSION:
            raise FrameError(f"frame version {head[len(MAGIC_PREFIX)]} is not supported")
        flags = reader.byte()
        reader.take(SHORT_FINGERPRINT_BYTES)
        kinds: dict[str, int] = {}
        if not flags & FLAG_BLOCKS:
            kind = (flags & KIND_MASK) >> KIND_SHIFT
            original = reader.varint()
            payload = reader.varint()
            reader.skip(payload + _CRC.size)
            kinds[KIND_NAMES.get(kind, "?")] = 1
            yield FrameInfo(VERSION, flags, 1, original, reader.count, kinds)
            continue
        reader.varint()
        reader.take(_CRC.size)
        blocks = total = 0
        while True:
            kind = reader.byte()
            if kind == KIND_END:
                reader.varint()
                reader.varint()
                reader.take(_CRC.size)
                break
            original = reader.varint()
            payload = reader.varint()
            reader.take(2 * _CRC.size)
            reader.skip(payload)
            blocks += 1
            total += original
            kinds[KIND_NAMES.get(kind, "?")] = kinds.get(KIND_NAMES.get(kind, "?"), 0) + 1
        yield FrameInfo(VERSION, flags, blocks, total, reader.count, kinds)


def _v1_info(reader: _StreamFields) -> FrameInfo:
    raw = reader.take(LexpakDecompressor._V1_HEADER.size + _CRC.size - len(V1_MAGIC))
    flags = raw[1]
    kinds: dict[str, int] = {}
    blocks = total = 0
    while True:
        kind = reader.byte()
        if kind == KIND_END:
            reader.take(LexpakDecompressor._V1_END.size + _CRC.size - 1)
            break
        fields = bytes([kind]) + reader.take(LexpakDecompressor._V1_RECORD.size + _CRC.size - 1)
        _, original, payload, _, _ = LexpakDecompressor._V1_RECORD.unpack(fields[:-_CRC.size])
        reader.skip(payload)
        blocks += 1
        total += original
        kinds[KIND_NAMES.get(kind, "?")] = kinds.get(KIND_NAMES.get(kind, "?"), 0) + 1
    return FrameInfo(1, flags, blocks, total, reader.count, kinds)


class _StreamFields:
    """Reads header fields from a binary stream, counting the bytes passed."""

    def __init__(self, stream: BinaryIO, already: bytes):
        self.stream = stream
        self.count = len(already)

    def take(self, size: int) -> bytes:
        data = bytes(self.stream.read(size))
        if len(data) < size:
            raise FrameError("unexpected end of file (truncated)")
        self.count += size
        return data

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self) -> int:
        return _read_varint(self.byte, "frame header")

    def skip(self, size: int) -> None:
        if self.stream.seekable():
            here = self.stream.tell()
            end = self.stream.seek(0, 2)
            if end - here < size:
                raise FrameError("unexpected end of file (truncated)")
            self.stream.seek(here + size)
            self.count += size
        else:
            while size:
                chunk = self.take(min(size, 1 << 20))
                size -= len(chunk)
