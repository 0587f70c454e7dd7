"""Messages read from a corpus, a chunk at a time: what one message is.

    for message in read_messages(open("chats.txt", "rb"), "paragraph"):
        ...

A corpus is never held whole: files (and standard input) are read in chunks
and messages come out one by one, as bytes. Ways to split (`split`):

  paragraph     runs of lines between blank lines (lines of only spaces or
                tabs count as blank); CR LF read as LF
  line          every line that is not blank
  file          the whole input as one message
  sep:STRING    a line holding only STRING separates messages (for example
                sep:% for collections of quotations)
  jsonl:FIELD   one JSON object a line; the message is its FIELD (a string);
                lines without it are skipped, lines that are not JSON refused
"""
from __future__ import annotations

import json
import re

TYPE_CHECKING = False  # typing costs milliseconds to import; type checkers read True
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import BinaryIO

READ_CHUNK = 1 << 20
SPLITS = ("paragraph", "line", "file", "sep:STRING", "jsonl:FIELD")
_BLANK = re.compile(rb"[ \t]*")


class CorpusError(ValueError):
    """A corpus that cannot be read as the split says (the line is named)."""


def check_split(split: str) -> None:
    """Raises ValueError for a split that read_messages does not know."""
    if split in ("paragraph", "line", "file"):
        return
    kind, _, value = split.partition(":")
    if kind in ("sep", "jsonl") and value:
        return
    raise ValueError(f"unknown split {split!r}: one of {', '.join(SPLITS)}")


def _lines(source: BinaryIO, chunk_size: int) -> Iterator[bytes]:
    """The lines of a binary stream without their line ends (LF or CR LF)."""
    rest = b""
    while chunk := source.read(chunk_size):
        parts = (rest + chunk).split(b"\n")
        rest = parts.pop()
        for line in parts:
            yield line[:-1] if line.endswith(b"\r") else line
    if rest:
        yield rest[:-1] if rest.endswith(b"\r") else rest


def read_messages(source: BinaryIO, split: str = "paragraph",
                  chunk_size: int = READ_CHUNK) -> Iterator[bytes]:
    """The messages of a binary stream, one at a time (see the module's doc)."""
    for batch in read_batches(source, split, chunk_size):
        yield from batch


def read_batches(source: BinaryIO, split: str = "paragraph",
                 chunk_size: int = READ_CHUNK) -> Iterator[list[bytes]]:
    """The messages of a binary stream, in lists of about `chunk_size` bytes:
    lines and paragraphs are cut a whole chunk at a time."""
    check_split(split)
    if split == "line":
        yield from _line_batches(source, chunk_size)
    elif split == "paragraph":
        yield from _paragraph_batches(source, chunk_size)
    elif split == "file":
        data = bytearray()
        while chunk := source.read(chunk_size):
            data += chunk
        text = bytes(data).replace(b"\r\n", b"\n").strip(b"\n")
        if text.strip():
            yield [text]
    elif split.startswith("jsonl:"):
        yield from in_batches(_jsonl(_lines(source, chunk_size), split[len("jsonl:"):]), chunk_size)
    else:
        separator = split[len("sep:"):].encode()
        yield from in_batches(_groups(_lines(source, chunk_size), separator), chunk_size)


def in_batches(messages: Iterable[bytes], size: int) -> Iterator[list[bytes]]:
    """The messages in lists of about `size` bytes each."""
    batch: list[bytes] = []
    held = 0
    for message in messages:
        batch.append(message)
        held += len(message)
        if held >= size:
            yield batch
            batch, held = [], 0
    if batch:
        yield batch


def _complete_lines(source: BinaryIO, chunk_size: int) -> Iterator[bytes]:
    """Runs of whole lines, CR LF read as LF, each run ending with LF; then
    the last line if the input does not end with one (with LF added)."""
    partial: list[bytes] = []  # a line under way, raw: its CR LF may straddle chunks
    while chunk := source.read(chunk_size):
        end = chunk.rfind(b"\n") + 1
        if not end:
            partial.append(chunk)
            continue
        partial.append(chunk[:end])
        yield b"".join(partial).replace(b"\r\n", b"\n")
        partial = [chunk[end:]] if end < len(chunk) else []
    last = b"".join(partial)
    if last:
        yield (last[:-1] if last.endswith(b"\r") else last) + b"\n"


def _line_batches(source: BinaryIO, chunk_size: int) -> Iterator[list[bytes]]:
    for lines in _complete_lines(source, chunk_size):
        batch = [line for line in lines[:-1].split(b"\n") if line.strip()]
        if batch:
            yield batch


# One blank line or more (blank: nothing but spaces and tabs), with the line
# end before it.
_PARAGRAPH_BREAK = re.compile(rb"\n(?:[ \t]*\n)+")


def _paragraph_batches(source: BinaryIO, chunk_size: int) -> Iterator[list[bytes]]:
    # The paragraph under way, without the line end of its last line.
    under_way: list[bytes] = []
    for lines in _complete_lines(source, chunk_size):
        # The LF in front stands for the line end before these lines.
        parts = _PARAGRAPH_BREAK.split(b"\n" + lines)
        last = parts.pop()
        batch: list[bytes] = []
        if parts:
            parts[0] = b"".join(under_way) + parts[0]
            under_way = []
            for part in parts:
                message = part.strip(b"\n")
                if message.strip():
                    batch.append(message)
        under_way.append(last[:-1] if last.endswith(b"\n") else last)
        if batch:
            yield batch
    message = b"".join(under_way).strip(b"\n")
    if message.strip():
        yield [message]


def _groups(lines: Iterable[bytes], separator: bytes | None) -> Iterator[bytes]:
    """Runs of lines between separators: blank lines, or lines equal to
    `separator`. Leading and trailing line ends of a message are dropped."""
    current: list[bytes] = []
    for line in lines:
        boundary = line == separator if separator is not None else bool(_BLANK.fullmatch(line))
        if boundary:
            message = b"\n".join(current).strip(b"\n")
            if message.strip():
                yield message
            current = []
        else:
            current.append(line)
    message = b"\n".join(current).strip(b"\n")
    if message.strip():
        yield message


def _jsonl(lines: Iterable[bytes], field: str) -> Iterator[bytes]:
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            raise CorpusError(f"line {number} is not JSON") from None
        value = record.get(field) if isinstance(record, dict) else None
        if isinstance(value, str) and value.strip():
            yield value.encode("utf-8", "surrogatepass")
