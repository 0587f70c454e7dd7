"""File objects for .lxp files, in the manner of gzip.open and bz2.open.

    with lexpak.open("notes.txt.lxp", "wt", encoding="utf-8") as f:
        f.write("A note.\\n")
    with lexpak.open("notes.txt.lxp", "rt", encoding="utf-8") as f:
        text = f.read()

Reading decodes one block at a time (each checked before any of its bytes is
given out, its decoding bounded by its recorded length), so memory stays
within a block whatever the file claims. Concatenated frames read as one.
"""
from __future__ import annotations

import io
import os
TYPE_CHECKING = False  # typing costs milliseconds to import; type checkers read True

from lexpak import Codec
from lexpak.frame import (
    DEFAULT_BLOCK_SIZE,
    MAGIC_PREFIX,
    FrameError,
    LexpakCompressor,
    LexpakDecompressor,
)

# Bytes read from the underlying file at a time.
READ_CHUNK = 1 << 16

_READ, _WRITE, _CLOSED = "r", "w", "closed"

if TYPE_CHECKING:
    from typing import IO, Any, BinaryIO, Literal, TextIO, overload

    StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class _FrameReader(io.RawIOBase):
    """The decoded bytes of one or more frames read from a binary file."""

    def __init__(self, fp: BinaryIO, codec: Codec, threads: int):
        self._fp = fp
        self._codec = codec
        self._threads = threads
        self._decomp: LexpakDecompressor | None = None
        self._frames = 0
        self._pos = 0

    def readable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        view = memoryview(b).cast("B")
        while True:
            decomp = self._decomp
            if decomp is not None:
                # Input already buffered may hold whole blocks: decode those first.
                data = decomp.decompress(b"", len(view))
                if not data and not decomp.eof:
                    chunk = self._fp.read(READ_CHUNK)
                    if not chunk:
                        raise FrameError("unexpected end of file (truncated)")
                    data = decomp.decompress(chunk, len(view))
                if data:
                    break
                if not decomp.eof:
                    continue
            # The next frame, if any: concatenated frames read as one.
            rest = decomp.unused_data if decomp is not None else b""
            if not rest:
                rest = self._fp.read(READ_CHUNK)
            if not rest:
                if self._frames == 0:
                    raise FrameError("unexpected end of file (truncated)")
                return 0
            if not rest.startswith(MAGIC_PREFIX[:len(rest)]):
                raise FrameError("not in lexpak format" if self._frames == 0
                                 else "trailing data after the end of the frame")
            self._decomp = LexpakDecompressor(self._codec, self._threads)
            self._frames += 1
            data = self._decomp.decompress(rest, len(view))
            if data:
                break
        view[:len(data)] = data
        self._pos += len(data)
        return len(data)

    def check_header(self) -> None:
        """Reads as far as the first frame's header and checks it (format,
        version, assets), decoding nothing."""
        if self._decomp is None:
            head = self._fp.read(READ_CHUNK)
            if not head:
                raise FrameError("unexpected end of file (truncated)")
            if not head.startswith(MAGIC_PREFIX[:len(head)]):
                raise FrameError("not in lexpak format")
            self._decomp = LexpakDecompressor(self._codec, self._threads)
            self._frames = 1
            self._decomp.decompress(head, 0)

    def tell(self) -> int:
        return self._pos

    def rewind(self) -> None:
        self._fp.seek(0)
        self._decomp = None
        self._frames = 0
        self._pos = 0

    def seekable(self) -> bool:
        return self._fp.seekable()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        # Forward by reading, backward by starting again: a frame has no index.
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            while self.read(io.DEFAULT_BUFFER_SIZE):
                pass
            offset += self._pos
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence})")
        if offset < self._pos:
            self.rewind()
        while self._pos < offset:
            if not self.read(min(io.DEFAULT_BUFFER_SIZE, offset - self._pos)):
                break
        return self._pos


class LexpakFile(io.BufferedIOBase):
    """A binary file object that reads or writes the framed format.

    `filename` is a path or an existing binary file object (which is not
    closed with this one). `mode` is "r", "w", "x" or "a" (with or without
    "b"); writing to an existing file with "a" appends a frame, and frames read
    back one after another. `codec` is the lexpak.Codec whose assets the frame
    needs (default: the built-in assets). When writing, input is cut into
    blocks of `block_size` bytes coded on `threads` threads.
    """

    def __init__(self, filename: StrPath | BinaryIO, mode: str = "r", *,
                 codec: Codec | None = None, block_size: int = DEFAULT_BLOCK_SIZE,
                 threads: int = 1):
        self._fp: BinaryIO | None = None
        self._owns = False
        self._state = _CLOSED
        mode = mode.replace("b", "")
        if mode not in ("r", "w", "x", "a"):
            raise ValueError(f"invalid mode: {mode!r}")
        self._codec = codec if codec is not None else Codec()
        fp: BinaryIO
        if isinstance(filename, (str, bytes, os.PathLike)):
            fp = io.FileIO(filename, mode + "b")  # closed by close()
            self._owns = True
            self.name = os.fsdecode(filename)
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            fp = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a str, bytes or path object, or a file object")
        self._fp = fp
        self.mode = "rb" if mode == "r" else "wb"
        if mode == "r":
            self._state = _READ
            self._buffer = io.BufferedReader(_FrameReader(fp, self._codec, threads))
        else:
            self._state = _WRITE
            self._compressor = LexpakCompressor(self._codec, block_size, threads)
            self._written = 0

    # --- the io.BufferedIOBase interface ---

    @property
    def closed(self) -> bool:
        return self._state == _CLOSED

    def close(self) -> None:
        if self._state == _CLOSED:
            return
        try:
            if self._state == _WRITE:
                assert self._fp is not None
                self._fp.write(self._compressor.flush())
            else:
                self._buffer.close()
        finally:
            try:
                if self._owns and self._fp is not None:
                    self._fp.close()
            finally:
                self._fp = None
                self._state = _CLOSED

    def fileno(self) -> int:
        self._check_open()
        assert self._fp is not None
        return self._fp.fileno()

    def readable(self) -> bool:
        self._check_open()
        return self._state == _READ

    def writable(self) -> bool:
        self._check_open()
        return self._state == _WRITE

    def seekable(self) -> bool:
        return self.readable() and self._buffer.seekable()

    def read(self, size: int | None = -1) -> bytes:
        self._check(_READ)
        return self._buffer.read(size)

    def read1(self, size: int = -1) -> bytes:
        self._check(_READ)
        return self._buffer.read1(size)

    def readinto(self, b: Any) -> int:
        self._check(_READ)
        return self._buffer.readinto(b)

    def readline(self, size: int | None = -1) -> bytes:
        self._check(_READ)
        return self._buffer.readline(size)

    def peek(self, size: int = 0) -> bytes:
        self._check(_READ)
        return self._buffer.peek(size)

    def write(self, data: Any) -> int:
        self._check(_WRITE)
        assert self._fp is not None
        view = memoryview(data).cast("B")
        self._fp.write(self._compressor.compress(view))
        self._written += len(view)
        return len(view)

    def flush(self) -> None:
        self._check_open()
        if self._state == _WRITE and self._fp is not None:
            self._fp.flush()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check(_READ)
        return self._buffer.seek(offset, whence)

    def tell(self) -> int:
        self._check_open()
        return self._buffer.tell() if self._state == _READ else self._written

    def _check_open(self) -> None:
        if self._state == _CLOSED:
            raise ValueError("I/O operation on closed file")

    def _check(self, state: str) -> None:
        self._check_open()
        if self._state != state:
            raise io.UnsupportedOperation("not open for " + ("reading" if state == _READ else "writing"))


if TYPE_CHECKING:
    @overload
    def open(filename: StrPath | BinaryIO,
             mode: Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"] = "rb",
             codec: Codec | None = None, *, encoding: None = None, errors: None = None,
             newline: None = None, block_size: int = DEFAULT_BLOCK_SIZE,
             threads: int = 1) -> LexpakFile: ...

    @overload
    def open(filename: StrPath | BinaryIO, mode: Literal["rt", "wt", "xt", "at"],
             codec: Codec | None = None, *, encoding: str | None = None, errors: str | None = None,
             newline: str | None = None, block_size: int = DEFAULT_BLOCK_SIZE,
             threads: int = 1) -> TextIO: ...


def open(filename: StrPath | BinaryIO, mode: str = "rb", codec: Codec | None = None, *,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None,
         block_size: int = DEFAULT_BLOCK_SIZE, threads: int = 1) -> LexpakFile | IO[str]:
    """Opens a .lxp file in binary mode ("rb", "wb", "xb", "ab"; "b" may be
    left out) or text mode ("rt", "wt", "xt", "at") and returns a file object.

    Text modes wrap the binary file in io.TextIOWrapper with the given
    `encoding`, `errors` and `newline`; binary modes take none of them.
    `codec`, `block_size` and `threads` are passed to LexpakFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    elif encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text modes only")
    binary = LexpakFile(filename, mode.replace("t", ""), codec=codec, block_size=block_size,
                        threads=threads)
    if "t" in mode:
        return io.TextIOWrapper(binary, encoding=io.text_encoding(encoding), errors=errors,
                                newline=newline)
    return binary
