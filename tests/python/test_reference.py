"""lexpak against reference_codec, a second reading of the format in Python.

Same assets in, the same packed bytes out, and each side reads the other's
stream back. The reference also reproduces the recorded streams by itself,
so an agreement here is not two copies of one mistake.
"""
import hashlib
import json
import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import lexpak
import reference_codec as ref
from conftest import REPO
from recorded_texts import TEXTS

# The fixtures set the engine up once per test, which is what every example needs.
examples = settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
RECORD = json.loads((REPO / "tests" / "data" / "recorded_streams.json").read_text())["texts"]
BUILTIN = (ref.builtin_vocab(), ref.builtin_matrix())


def as_bytes(text) -> bytes:
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


def assert_agree(text, vocab, matrix) -> bytes:
    """Same packed bytes from both writers; both readers give the text back."""
    data = as_bytes(text)
    packed = lexpak.compress(text)
    assert packed == ref.compress(data, vocab, matrix)
    assert ref.decompress(packed, vocab, matrix) == data
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            lexpak.decompress(packed)
    else:
        assert lexpak.decompress(packed) == expected
    return packed


@pytest.fixture
def builtin(default_engine):
    return BUILTIN


@pytest.mark.parametrize("name", sorted(TEXTS))
def test_reference_writes_and_reads_the_recorded_streams(builtin, name):
    text, recorded = TEXTS[name], RECORD[name]
    packed = ref.compress(text.encode("utf-8"), *builtin)
    if "hex" in recorded:
        assert packed.hex() == recorded["hex"]
    else:
        assert hashlib.sha256(packed).hexdigest() == recorded["sha256"]
    assert_agree(text, *builtin)


# Words, phrases, affixes and padding names of the built-in list in every
# casing, mixed-case and unknown words, and the odd bytes and spacings.
PIECES = [
    "the", "The", "THE", "tHe", "of", "of the", "Of The", "OF THE", "one of the", "One of",
    "New York", "united states", "I", "a", "A.", "x", "McDonald", "iPhone", "don't",
    "padding63039", "Padding63010", "ible", "ERS", "rainbowxq", "Antidisestablishment",
    "x" * 40, "42", "3.14", "\u00e9", "\u65e5\u672c", "\U0001f600", "\x00", "_",
    " ", " ", " ", "  ", "\n", "\r\n", "\t", "\x0b\x0c", ",", "--", "...",
]
soup = st.lists(st.sampled_from(PIECES) | st.text(max_size=4), max_size=60).map("".join)
repeats = st.builds(lambda parts, times: "".join(parts) * times,
                    st.lists(soup, min_size=1, max_size=3), st.integers(1, 6))


@settings(examples, max_examples=300)
@given(st.text() | soup | repeats)
def test_same_bytes_for_any_str(builtin, text):
    assert_agree(text, *builtin)


@settings(examples, max_examples=200)
@given(st.binary() | soup.map(lambda s: s.encode("utf-8")))
def test_same_bytes_for_any_bytes(builtin, data):
    assert_agree(data, *builtin)


@settings(examples, max_examples=6)
@given(st.text(max_size=8), st.sampled_from(["x", "aA", "-", "9", " ", "\n", "\u00e9", "the "]),
       st.integers(32_760, 33_000), st.integers(1, 2), st.text(max_size=8))
def test_same_bytes_for_runs_longer_than_a_token(builtin, head, unit, length, times, tail):
    assert_agree(head + unit * (length * times // len(unit)) + tail, *builtin)


# A word list with the builder's quirks: repeats in other cases, spaces and
# CR around entries, a tab inside one, common words and affixes already
# listed, a phrase in the list, letterless and non-ASCII entries, and names
# of padding slots (the padding slot wins the map).
CUSTOM_WORDS = (
    "Quokka\r\n  wombat  \nnumbat\t\nTHE\nthe\n\n   \nof the\nbrown fox\nquick brown fox\n"
    "jumps over\nlazy\ndog\ncaf\u00e9\n42\nrain\nbow\nbowl\nrainbow\nkangaroo\ning\nun\n"
    "tab\tword\ndon't\nAND\na\ni\nin\ntall\ntree\nsat\non\nmat\n"
    "padding90\nPADDING95\npadding127\npadding5\n"
)
CUSTOM_PIECES = [
    "quokka", "Wombat", "NUMBAT", "the", "The", "of the", "Of The", "quick brown fox",
    "The Quick Brown Fox", "brown fox", "jumps over", "lazy", "dog", "caf\u00e9", "CAF\u00c9",
    "42", "rainbow", "Rainbows", "bowls", "kangaroos", "a", "I", "in", "tall", "tree", "sat",
    "on", "mat", "padding90", "Padding95", "padding127", "padding5", "unknown", "McX",
    " ", " ", " ", "  ", "\n", ",", ".", "--",
]


def custom_router_text() -> str:
    """A 32 x 32 state far from the default: big, negative and zero counts,
    the largest int32 (counts saturate there), and a loose layout."""
    rng = random.Random(7)
    rows = [[rng.choice([1, 1, 2, 5, 40, 300, 0, -3]) for _ in range(32)] for _ in range(32)]
    rows[31][31] = rows[0][31] = 2**31 - 1
    rows[4][4] = -(2**31)
    return "{ state: [\n" + ",\n".join(
        " [" + " , ".join(map(str, row)) + "]" for row in rows) + "\n] }"


@pytest.fixture
def custom(default_engine, tmp_path):
    words = tmp_path / "words.txt"
    words.write_bytes(CUSTOM_WORDS.encode("utf-8"))
    state = tmp_path / "state.json"
    state.write_text(custom_router_text())
    lexpak.init(str(words), str(state))
    vocab = ref.build_vocab(words.read_bytes())
    # The list does what it is meant to: a padding name lost its own slot.
    assert any(vocab.index[entry] != i for i, entry in enumerate(vocab.entries))
    return vocab, ref.scan_router(state.read_text())


@settings(examples, max_examples=200)
@given(st.lists(st.sampled_from(CUSTOM_PIECES) | st.text(max_size=3), max_size=80).map("".join))
def test_same_bytes_with_a_custom_word_list_and_router(custom, text):
    assert_agree(text, *custom)


@pytest.mark.parametrize("name", ["long prose", "casing", "phrases", "repeats", "long literal"])
def test_recorded_texts_with_a_custom_word_list_and_router(custom, name):
    assert_agree(TEXTS[name], *custom)
