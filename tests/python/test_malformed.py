"""Bytes that no compress call made: a correct text or a ValueError, nothing else."""
import random

import pytest

import lexpak
from conftest import varint


@pytest.fixture(autouse=True)
def _builtin(default_engine):
    yield


@pytest.mark.parametrize("packed, message", [
    (b"\x80", "token count"),                                  # cut-off varint
    (b"\x00\x80", "leading whitespace length"),
    (varint(2**31) + b"\x00\x01\x01", "token count"),          # does not fit an int
    (b"\x00" + varint(2**31) + b"\x01\x01", "leading whitespace"),
    (b"\x00\x05  ", "runs past the end"),
    (b"\xff" * 11 + b"\x01", "token count"),                   # over ten groups
    (varint(2**31 - 1) + b"\x00\x01\x01", ""),                 # 2^31-1 tokens, no payload
    (varint(2**31 - 1) + b"\x00\x01\x00", ""),                 # state zero
    (varint(2**31 - 1) + b"\x00\x08" + b"\xff" * 8, ""),
    (varint(1000) + b"\x00", ""),                              # empty payload
])
def test_rejected_headers_and_runaway_streams(packed, message):
    with pytest.raises(ValueError, match=message or None):
        lexpak.decompress(packed)


def test_back_reference_checks():
    # A real stream, then the same header asking for more tokens than exist.
    packed = lexpak.compress("one two one two one two")
    assert lexpak.decompress(packed) == "one two one two one two"
    with pytest.raises(ValueError):
        lexpak.decompress(varint(2**31 - 1) + packed[1:])


def test_mutated_streams_fail_cleanly(corpus_texts):
    rng = random.Random(1234)
    text = corpus_texts["alice29.txt"][:4000]
    sources = [lexpak.compress(text), lexpak.compress("Hello there, how are you?"),
               lexpak.compress(" \n leading")]
    for _ in range(1500):
        data = bytearray(rng.choice(sources))
        kind = rng.randrange(4)
        if kind == 0:
            data = data[: rng.randrange(len(data) + 1)]
        elif kind == 1:
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 2:
            data = bytearray(rng.randbytes(rng.randrange(1, 64)))
        else:
            pos = rng.randrange(len(data))
            data[pos:pos] = rng.randbytes(rng.randrange(1, 8))
        try:
            out = lexpak.decompress(bytes(data))
        except (ValueError, UnicodeDecodeError):
            continue
        assert isinstance(out, str)
