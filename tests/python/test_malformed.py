"""Bytes that no compress call made: lexpak reads them exactly as the
reference reader (reference_codec) does, to the same text or to a refusal
under the same rule, and the engine in force stays as it was."""
import collections
import random
import re

import pytest

import lexpak
import reference_codec as ref
from conftest import varint
from reference_codec import Composer

BUILTIN = (ref.builtin_vocab(), ref.builtin_matrix())
FIXED = "The quick brown fox jumps over the lazy dog, again and again. 42\n"
SAMPLE = "  Hello, WORLD! McDonald's na\u00efve caf\u00e9\tx_1+y2 --> of the cat cat cat.\r\n"
# Past this many tokens the reference gives up (to stay fast); lexpak must
# then have stopped the stream by one of its runaway rules.
TOKEN_CAP = 200_000


@pytest.fixture(autouse=True)
def _builtin(default_engine):
    yield
    packed = lexpak.compress(FIXED)
    assert packed == ref.compress(FIXED.encode(), *BUILTIN)
    assert lexpak.decompress(packed) == FIXED


def read_both(packed: bytes) -> str:
    """Fails unless lexpak reads `packed` as the reference does; says how."""
    try:
        data = ref.decompress(packed, *BUILTIN, max_tokens=TOKEN_CAP)
    except ref.Refused as refusal:
        with pytest.raises(ValueError, match=refusal.reason):
            lexpak.decompress(packed)
        return "refused"
    except ref.GaveUp:
        with pytest.raises(ValueError) as stopped:
            lexpak.decompress(packed)
        assert any(re.search(reason, str(stopped.value)) for reason in ref.RUNAWAY_REASONS), \
            stopped.value
        return "runaway"
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            lexpak.decompress(packed)
        return "not utf-8"
    assert lexpak.decompress(packed) == text
    # What a damaged stream decodes to is a text like any other.
    assert lexpak.decompress(lexpak.compress(text)) == text
    return "text"


@pytest.mark.parametrize("packed, reason", [
    (b"\x80", ref.BAD_COUNT),                                       # cut-off varint
    (b"\x00\x80", ref.BAD_LEAD_LENGTH),
    (varint(2**31) + b"\x00\x01\x01", ref.BAD_COUNT),               # does not fit an int
    (b"\x00" + varint(2**31) + b"\x01\x01", ref.BAD_LEAD_LENGTH),
    (b"\x00\x05  ", ref.LEAD_PAST_END),
    (b"\xff" * 11 + b"\x01", ref.BAD_COUNT),                        # over ten groups
    (varint(2**31 - 1) + b"\x00\x01\x01", ref.STATE_EXHAUSTED),     # 2^31-1 tokens, no payload
    (varint(2**31 - 1) + b"\x00\x01\x00", ref.STATE_EXHAUSTED),     # state zero
    (varint(2**31 - 1) + b"\x00\x08" + b"\xff" * 8, ref.INDEX_OUTSIDE),
    (varint(1000) + b"\x00", ref.STATE_EXHAUSTED),                  # empty payload
])
def test_rejected_headers_and_runaway_streams(packed, reason):
    with pytest.raises(ref.Refused, match=re.escape(reason)):
        ref.decompress(packed, *BUILTIN)
    assert read_both(packed) == "refused"


def test_back_reference_checks():
    # A real stream, then the same header asking for more tokens than exist.
    packed = lexpak.compress("one two one two one two")
    assert read_both(packed) == "text"
    assert read_both(varint(2**31 - 1) + packed[1:]) == "refused"


def still_run(n: int) -> Composer:
    """n tokens of symbol 0 everywhere (the predicted expert's first word and
    one space): coded from the writer's first state, they leave the reader's
    state and position as they were."""
    c = Composer()
    for _ in range(n):
        c.word(c.vocab.entries[c.predicted() * c.vocab.expert_size])
    return c


def empty_back_references(n: int) -> Composer:
    c = Composer().word(b"the")
    for _ in range(n):
        c.backref(1, 0)
    return c.word(b"end")


# Streams a writer never makes, each with the text it stands for or the rule
# that refuses it.
CRAFTED = {
    "tag 1 naming the predicted expert":
        lambda: Composer().word(b"the", tag=1).word(b"cat"),
    "vocabulary words spelled as literals":
        lambda: Composer().literal(b"The").literal(b"of the", b"\n"),
    "casing codes the writer would not pick":
        lambda: Composer().word(b"new york", casing=3).word(b"the", b"", casing=3)
                          .word(b"i", b"\t", casing=2),
    "back-reference longer than its distance":
        lambda: Composer().literal(b"ab", b"").word(b"the").backref(2, 7),
    "empty back-reference":
        lambda: Composer().word(b"one").backref(1, 0).word(b"two"),
    "copies of a mixed-case literal":
        lambda: Composer().literal(b"McDonald").backref(1, 3).word(b"the"),
    "empty literals and a padding slot":
        lambda: Composer().literal(b"", b"  ").literal(b"").word(b"padding63039"),
    "32 tokens that move nothing": lambda: still_run(33),
    "65536 empty back-references": lambda: empty_back_references(1 << 16),
}
CRAFTED_REFUSED = {
    "fewer tokens announced than a back-reference copies":
        (lambda: Composer().word(b"the").backref(1, 5).pack(count=3), ref.BACKREF_PAST_COUNT),
    "leading whitespace longer than announced":
        (lambda: Composer().word(b"the").pack(lead=b" ", lead_len=100), ref.LEAD_PAST_END),
    # 0 * 1970 + 1970 is a vocabulary index, but not one inside expert 0.
    "local index past the expert's size":
        (lambda: Composer().tag(0).number("local_idx_bits", 1970).casing(0).spacing(b" ")
                           .pack(count=1), ref.INDEX_OUTSIDE),
    "distance 0":
        (lambda: Composer().word(b"the").backref(0, 1).pack(count=3), ref.BACKREF_BEFORE_START),
    "distance past the first token":
        (lambda: Composer().word(b"the").backref(2, 1).pack(count=3), ref.BACKREF_BEFORE_START),
    "33 tokens that move nothing": (lambda: still_run(34).pack(), ref.BEYOND_PAYLOAD),
    "tokens past the payload": (lambda: still_run(5).pack(count=1000), ref.BEYOND_PAYLOAD),
    "65537 empty back-references":
        (lambda: empty_back_references((1 << 16) + 1).pack(), ref.TOO_MANY_EMPTY),
}


@pytest.mark.parametrize("name", CRAFTED)
def test_crafted_streams_decode_alike(name):
    composer = CRAFTED[name]()
    packed = composer.pack(lead=b" \n")
    assert ref.decompress(packed, *BUILTIN) == composer.text(b" \n")
    assert read_both(packed) == "text"
    # Announcing fewer tokens ends the text early.
    fewer = composer.pack(count=1)
    assert ref.decompress(fewer, *BUILTIN) == b"".join(composer.tokens[0])
    assert read_both(fewer) == "text"


@pytest.mark.parametrize("name", CRAFTED_REFUSED)
def test_crafted_streams_refused_alike(name):
    make, reason = CRAFTED_REFUSED[name]
    packed = make()
    with pytest.raises(ref.Refused) as refusal:
        ref.decompress(packed, *BUILTIN)
    assert refusal.value.reason == reason
    assert read_both(packed) == "refused"


# Streams whose plain payload would be misread: coded from an initial state
# aimed at a fault (see faulty_initial_state).
FAULTY = {
    "words and a literal":
        lambda: Composer().word(b"it").word(b"was").word(b"the").word(b"best").word(b"of")
                          .word(b"times").literal(b"McDonald", b"\n").word(b"The", b""),
    "literals and spellings":
        lambda: Composer().literal(b"\xc3\xa9t\xc3\xa9", b"\t\t").literal(b"x_1", b"")
                          .literal(b"+", b"").word(b"New York", b"  ").backref(3, 2),
    "back-references":
        lambda: Composer().word(b"one").word(b"two").backref(2, 6).word(b"three", b"\r\n")
                          .backref(4, 4),
}


@pytest.mark.parametrize("name", FAULTY)
def test_flagged_payload_lists_a_genuine_fault(name):
    composer = FAULTY[name]()
    state = ref.faulty_initial_state(composer.writer)
    assert state is not None
    flagged = composer.pack(initial_state=state)
    assert flagged[2] & 0x80                       # behind two one-byte header varints
    assert ref.decompress(flagged, *BUILTIN) == composer.text()
    assert read_both(flagged) == "text"
    # Without its list of reads the same payload is misread, alike by both.
    broken = composer.pack(initial_state=state, list_faults=False)
    if read_both(broken) == "text":
        assert ref.decompress(broken, *BUILTIN) != composer.text()


def test_every_prefix_and_every_bit_flip():
    packed = lexpak.compress(SAMPLE)
    assert read_both(packed) == "text"
    outcomes = collections.Counter(read_both(packed[:end]) for end in range(len(packed)))
    for pos in range(len(packed)):
        for bit in range(8):
            damaged = bytearray(packed)
            damaged[pos] ^= 1 << bit
            outcomes[read_both(bytes(damaged))] += 1
    assert outcomes["text"] and outcomes["refused"], outcomes


@pytest.mark.parametrize("count", [0, 1, 2, 17, 4096])
def test_random_payloads_behind_plausible_headers(count):
    rng = random.Random(count)
    for _ in range(300):
        lead = b" " * rng.randrange(3)
        payload = rng.randbytes(rng.randrange(40))
        read_both(varint(count) + varint(len(lead)) + lead + payload)


def test_mutated_streams_decode_or_fail_alike(corpus_texts):
    rng = random.Random(1234)
    text = corpus_texts["alice29.txt"][:4000]
    sources = [lexpak.compress(text), lexpak.compress("Hello there, how are you?"),
               lexpak.compress(" \n leading")]
    outcomes = collections.Counter()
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
        outcomes[read_both(bytes(data))] += 1
    assert outcomes["text"] and outcomes["refused"], outcomes
