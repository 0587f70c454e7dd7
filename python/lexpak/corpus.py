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
    check_split(split)
    if split == "file":
        data = bytearray()
        while chunk := source.read(chunk_size):
            data += chunk
        text = bytes(data).replace(b"\r\n", b"\n").strip(b"\n")
        if text.strip():
            yield text
        return
    if split == "line":
        for line in _lines(source, chunk_size):
            if line.strip():
                yield line
        return
    if split.startswith("jsonl:"):
        yield from _jsonl(_lines(source, chunk_size), split[len("jsonl:"):])
        return
    separator = split[len("sep:"):].encode() if split.startswith("sep:") else None
    yield from _groups(_lines(source, chunk_size), separator)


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
