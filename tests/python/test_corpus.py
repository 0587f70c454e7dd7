"""Messages read from a corpus a chunk at a time, by each way of splitting."""
import io

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lexpak.corpus import CorpusError, check_split, read_batches, read_messages

CHAT = b"Hi Priya,\r\nthanks!\r\n\r\n  \t\r\nSecond one\nspans lines\n\n\n\nthird\n"
FORTUNES = b"A quote.\n%\nAnother\nquote.\n%\n%\nLast %\n"
JSONL = (b'{"user": "a", "text": "Hello there"}\n\n{"user": "b", "text": "Line\\nbreak \\u00e9"}\n'
         b'{"user": "c"}\n{"text": 42}\n["not", "an", "object"]\n')

CASES = [
    (CHAT, "paragraph", [b"Hi Priya,\nthanks!", b"Second one\nspans lines", b"third"]),
    (CHAT, "line", [b"Hi Priya,", b"thanks!", b"Second one", b"spans lines", b"third"]),
    (CHAT, "file", [b"Hi Priya,\nthanks!\n\n  \t\nSecond one\nspans lines\n\n\n\nthird"]),
    (FORTUNES, "sep:%", [b"A quote.", b"Another\nquote.", b"Last %"]),
    (JSONL, "jsonl:text", [b"Hello there", "Line\nbreak é".encode()]),
    (b"", "paragraph", []),
    (b"\n \n\t\n", "line", []),
    (b"no line end at all", "paragraph", [b"no line end at all"]),
]


@pytest.mark.parametrize("data, split, expected", CASES)
@pytest.mark.parametrize("chunk_size", [1, 3, 1 << 20])
def test_messages_whatever_the_chunks(data, split, expected, chunk_size):
    assert list(read_messages(io.BytesIO(data), split, chunk_size)) == expected


def test_refusals():
    with pytest.raises(CorpusError, match="line 2 is not JSON"):
        list(read_messages(io.BytesIO(b'{"text": "ok"}\n{broken\n'), "jsonl:text"))
    for split in ("sep:", "jsonl:", "words", "paragraphs"):
        with pytest.raises(ValueError, match="unknown split"):
            check_split(split)


def plain_split(data, split):
    """Lines and paragraphs the slow, obvious way."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    lines = [line[:-1] if line.endswith(b"\r") else line for line in lines]
    if split == "line":
        return [line for line in lines if line.strip()]
    messages, current = [], []
    for line in lines + [b""]:
        if re.fullmatch(rb"[ \t]*", line):
            message = b"\n".join(current)
            if message.strip():
                messages.append(message)
            current = []
        else:
            current.append(line)
    return messages


@settings(max_examples=300, deadline=None)
@given(data=st.lists(st.sampled_from([b"a", b"b c", b" ", b"\t", b"\r", b"\n", b"\r\n", b"\x0b"]),
                     max_size=40).map(b"".join),
       chunk_size=st.integers(1, 9), split=st.sampled_from(["line", "paragraph"]))
def test_whole_chunks_cut_as_line_by_line(data, chunk_size, split):
    # Lines and paragraphs are cut a chunk at a time: a line end, CR LF or a
    # blank line straddling two chunks must not move a boundary.
    batches = list(read_batches(io.BytesIO(data), split, chunk_size))
    assert all(batches)
    assert [m for batch in batches for m in batch] == plain_split(data, split)
