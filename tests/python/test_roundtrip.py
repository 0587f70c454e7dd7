"""Lossless coding through compress/decompress, and the packed stream's bytes."""
import pytest
from hypothesis import given, settings, strategies as st

import lexpak


@pytest.fixture(autouse=True)
def _builtin(default_engine):
    yield


@pytest.mark.parametrize("text, packed", [
    ("", b""),
    ("  ", bytes([0x00, 0x02, 0x20, 0x20, 0x01, 0x01])),
])
def test_known_streams(text, packed):
    assert lexpak.compress(text) == packed
    assert lexpak.decompress(packed) == text


@pytest.mark.parametrize("text", [
    "a", "The", "THE END", "Hello, World!", "McDonald's iPhone", "of the",
    "Of The Rings", "New York", "\t\n leading and trailing \r\n",
    "word  two\tthree\nfour\r\n", "3.14159 and 2,718", "naïve café — déjà vu 日本語 😀",
    "x_1+y2 --> ok...", "a\x00b\x01c", "the the the the the the the",
    "one two three one two three one two three one two three four",
    "antidisestablishmentarianism and pneumonoultramicroscopic",
])
def test_round_trip_examples(text):
    packed = lexpak.compress(text)
    assert isinstance(packed, bytes)
    assert lexpak.decompress(packed) == text
    assert lexpak.decompress(bytearray(packed)) == text
    assert lexpak.compress(text) == packed


@pytest.mark.parametrize("run", [
    "9" * 40000,                         # a long number: one word-byte run
    "-" * 70000,                         # a long run of other bytes
    " " * 32768,                         # leading whitespace over the per-token limit
    "a" + " " * 100000 + "b",            # a spacing three times over the limit
    "x" + "\n" * 32767 + "y" + "z" * 32768 + "\t" * 32769,
])
def test_runs_longer_than_a_token_can_carry(run):
    assert lexpak.decompress(lexpak.compress(run)) == run


def test_bytes_input():
    assert lexpak.decompress(lexpak.compress(b"plain ascii")) == "plain ascii"
    assert lexpak.decompress(lexpak.compress(bytearray(b"bytearray too"))) == "bytearray too"
    packed = lexpak.compress(b"not utf-8: \xff\xfe end")
    with pytest.raises(UnicodeDecodeError):
        lexpak.decompress(packed)


def test_corpus_files(corpus_texts):
    for name, text in corpus_texts.items():
        packed = lexpak.compress(text)
        assert lexpak.decompress(packed) == text, name
        assert len(packed) < len(text.encode("utf-8")) * 0.4, name


def test_large_repeated_corpus(corpus_texts):
    text = "".join(corpus_texts.values())
    text = text * (20_000_000 // len(text) + 1)
    assert len(text) >= 20_000_000
    packed = lexpak.compress(text)
    assert lexpak.decompress(packed) == text


def test_paragraph_messages(corpus_texts):
    text = corpus_texts["alice29.txt"].replace("\r\n", "\n")
    for para in [p for p in text.split("\n\n") if p.strip()][:400]:
        assert lexpak.decompress(lexpak.compress(para)) == para


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_round_trip_any_str(text):
    assert lexpak.decompress(lexpak.compress(text)) == text


@settings(max_examples=200, deadline=None)
@given(st.lists(st.sampled_from(["the", "The", "THE", "of", " ", "  ", "\n", ",", "cat",
                                 "McX", "é", "0", "\t", "in the", "Hello", "x" * 40]),
                max_size=80).map("".join))
def test_round_trip_word_soup(text):
    assert lexpak.decompress(lexpak.compress(text)) == text


@settings(max_examples=200, deadline=None)
@given(st.binary())
def test_round_trip_any_bytes(data):
    packed = lexpak.compress(data)
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            lexpak.decompress(packed)
    else:
        assert lexpak.decompress(packed) == expected
