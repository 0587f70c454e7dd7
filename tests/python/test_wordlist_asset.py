"""The built-in word list asset: every property the engine and its figures rely on."""
import re
from pathlib import Path

import pytest

WORDLIST = Path(__file__).resolve().parents[2] / "assets" / "wordlist.txt"

ENTRY_COUNT = 62971
MAX_ENTRY_BYTES = 32

HEAD = ["the", "of", "and", "to", "a", "in", "that", "i", "was", "he", "his",
        "with", "is", "it", "for", "as", "had", "you", "not", "be"]

MULTI_WORD_FIRST_LINE = 5038
MULTI_WORD = [
    "hello world", "comprehensive overview detailing", "united states",
    "one of the actors", "sisters and brothers", "hello there", "i don't know",
    "let me know", "i want to", "do you want", "i have to", "a lot of",
    "i am going", "are you okay", "what are you", "i will be", "one of the",
    "out of the", "going to be", "i think i", "it is a", "how are you",
    "talk to you", "i love you", "what do you", "to do with", "as well as",
    "be able to", "i need to", "thank you for", "i mean i", "on the way",
    "be right back", "can you please", "at the same", "the end of",
    "is going to", "would like to", "to be a", "it was a", "i don't think",
    "you want to", "if you want", "i just wanted", "a bit of", "as soon as",
    "we need to", "you have to", "are we going", "i was just", "in front of",
]

COMMON_WORDS = [
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for",
    "not", "on", "with", "he", "as", "you", "do", "at", "this", "but", "his",
    "by", "from", "they", "we", "say", "her", "she", "or", "an", "will", "my",
    "one", "all", "would", "there", "their", "what",
]
COMMON_AFFIXES = [
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
]
ABSENT_AFFIXES = {"ible", "ity", "ers"}
COMMON_PHRASES = [
    "of the", "in the", "to the", "on the", "and the", "for the", "to be",
    "it is", "that the", "with the", "at the", "by the", "from the", "this is",
    "will be", "he is", "she is", "martin luther", "luther king",
    "abraham lincoln", "new york", "united states", "one of", "out of", "as a",
    "in a", "for a", "to a", "with a", "of his", "in his", "to his", "and his",
    "for his", "he has", "has been", "have been",
]


@pytest.fixture(scope="module")
def raw() -> bytes:
    return WORDLIST.read_bytes()


@pytest.fixture(scope="module")
def entries(raw) -> list:
    return raw.decode("ascii").split("\n")


def test_shape(raw, entries):
    assert raw.count(b"\n") == ENTRY_COUNT - 1
    assert not raw.endswith(b"\n")
    assert b"\r" not in raw
    assert len(entries) == ENTRY_COUNT
    assert len(set(entries)) == ENTRY_COUNT


def test_entries_are_clean_lowercase(entries):
    bad = [e for e in entries if not re.fullmatch(r"[a-z' ]+", e)]
    assert bad == []
    assert max(len(e) for e in entries) == MAX_ENTRY_BYTES
    # Builder cleaning must leave every entry as it is.
    assert all(e == e.strip(" ") and "  " not in e for e in entries)


def test_fixed_positions(entries):
    assert entries[:len(HEAD)] == HEAD
    start = MULTI_WORD_FIRST_LINE - 1
    assert entries[start:start + len(MULTI_WORD)] == MULTI_WORD
    assert entries[-1] == "apennine"


def test_multi_word_entries_only_at_their_block(entries):
    assert [e for e in entries if " " in e] == MULTI_WORD
    # Apostrophes can never match a token, so only the fixed entries have one.
    assert [e for e in entries if "'" in e] == ["i don't know", "i don't think"]


def test_required_and_forbidden_entries(entries):
    present = set(entries)
    assert {chr(c) for c in range(ord("a"), ord("z") + 1)} <= present
    assert set(COMMON_WORDS) <= present
    assert {a for a in COMMON_AFFIXES if a not in present} == ABSENT_AFFIXES
    assert [p for p in COMMON_PHRASES if p in present] == ["united states"]


def test_builder_figures(entries):
    # What the vocabulary builder derives: list + missing affixes + missing phrases.
    present = set(entries)
    total = (ENTRY_COUNT + sum(a not in present for a in COMMON_AFFIXES)
             + sum(p not in present for p in COMMON_PHRASES))
    assert total == 63010
    assert (total + 31) // 32 == 1970
