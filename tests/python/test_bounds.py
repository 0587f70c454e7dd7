"""Streams and texts that once cost time or memory out of all proportion to
what they produce: each ends in a clear error or a bounded result, its peak
memory measured from /proc/self/status in a fresh process."""
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import lexpak
import reference_codec as ref
from conftest import REPO, varint
from reference_codec import Composer

MIB = 1 << 20
# AddressSanitizer's shadow memory and quarantine change what a peak means.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# One call in a fresh interpreter: loads the input from a file, lowers the
# peak resident size to the current one, runs the call, and reports the rise
# of the peak with the result's length or the error.
CHILD = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    import lexpak
    def peak():
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    data = Path(sys.argv[1]).read_bytes()
    words = sys.argv[3]
    codec = lexpak.Codec.from_data(Path(words).read_bytes()) if words else lexpak.Codec()
    Path("/proc/self/clear_refs").write_text("5")
    base = peak()
    try:
        result = eval(sys.argv[2], {"codec": codec, "data": data})
        outcome = {"length": len(result)}
    except Exception as err:
        outcome = {"error": type(err).__name__, "message": str(err)}
    outcome["peak"] = peak() - base
    print(json.dumps(outcome))
""")


def run_measured(tmp_path, data: bytes, call: str, wordlist: bytes = b"") -> dict:
    path = tmp_path / "input"
    path.write_bytes(data)
    words = ""
    if wordlist:
        (tmp_path / "words").write_bytes(wordlist)
        words = str(tmp_path / "words")
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), call, words],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def big_token_repeated(copies: int) -> bytes:
    """One literal of 32,767 bytes with 32,767 bytes of spacing, copied
    `copies` times by one back-reference: a few kilobytes of stream."""
    c = Composer().literal(b"x" * 32_767, b" " * 32_767).backref(1, copies)
    return c.pack()


def random_text(kind: str, size: int) -> bytes:
    rng = random.Random(size)
    if kind == "random letters":
        return bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=size))
    if kind == "random letters and spaces":
        return bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz ", k=size))
    if kind == "one word repeated":
        return (b"word " * (size // 5))[:size]
    if kind == "whitespace only":
        return (b" \t\n\r" * (size // 4))[:size]
    if kind == "all byte values":
        return rng.randbytes(size)
    raise ValueError(kind)


# Each case: the input, the call, and either the error it must end in or
# the length of its result; the peak may be at most `per_byte` times the
# larger of input and output, plus `fixed` bytes.
DECODE_LIMIT = 64 * MIB
CASES = {
    # 13 bytes announcing 10^8 tokens that each decoded to nothing (8 s, 3 GB).
    "empty tokens, 10^8 announced": (
        lambda: bytes.fromhex("80c2d72f000732f9817106205f"), "codec.decompress(data)",
        ("LexpakError", "neither a word nor a spacing"), 0, 16 * MIB),
    "empty tokens, 2^31 - 1 announced": (
        lambda: Composer().literal(b"", b"").literal(b"", b"").pack(count=2**31 - 1),
        "codec.decompress(data)", ("LexpakError", "neither a word nor a spacing"), 0, 16 * MIB),
    # 65.5 MB of legitimate text from a few kilobytes of stream.
    "big token repeated": (
        lambda: big_token_repeated(999), "codec.decompress(data)", 1000 * 65_534, 3, 16 * MIB),
    # 1.97 GB asked for; the caller's bound stops it before it copies.
    "big token repeated past the bound": (
        lambda: big_token_repeated(29_999),
        f"codec.decompress(data, max_output_size={DECODE_LIMIT})",
        ("LexpakError", "max_output_size"), 3, 16 * MIB),
    "short words, decoded": (
        lambda: lexpak.compress("a " * 10_000_000), "codec.decompress(data)", 20_000_000, 3, 16 * MIB),
    "short words past the bound": (
        lambda: lexpak.compress("a " * 10_000_000), "codec.decompress(data, max_output_size=1 << 20)",
        ("LexpakError", "max_output_size"), 0, 16 * MIB),
}
# Compression of unusual texts: at most 8 bytes per input byte beyond the
# structures of the match window (a few tens of bytes per token up to 2^21
# tokens and a few times that many distinct words, whatever the text).
COMPRESS_SIZE = 4_000_000
WINDOW_TERM = 160 * MIB
for kind in ("random letters", "random letters and spaces", "one word repeated", "whitespace only",
             "all byte values"):
    CASES[f"compress {kind}"] = (lambda kind=kind: random_text(kind, COMPRESS_SIZE), "codec.compress(data)",
                                 None, 8, WINDOW_TERM)


@pytest.mark.parametrize("name", CASES)
def test_ends_in_an_error_or_a_bounded_result(tmp_path, name):
    make, call, expected, per_byte, fixed = CASES[name]
    data = make()
    outcome = run_measured(tmp_path, data, call)
    if isinstance(expected, tuple):
        error, message = expected
        assert outcome.get("error") == error, outcome
        assert message in outcome["message"]
        size = len(data)
    else:
        assert "error" not in outcome, outcome
        if expected is not None:
            assert outcome["length"] == expected
        size = max(len(data), outcome["length"])
    if not UNDER_ASAN:
        assert outcome["peak"] <= per_byte * size + fixed, (outcome["peak"] / max(size, 1), outcome)


def test_empty_token_streams_refused_alike_by_the_reference():
    vocab, matrix = ref.builtin_vocab(), ref.builtin_matrix()
    for packed in (bytes.fromhex("80c2d72f000732f9817106205f"),
                   Composer().word(b"the").literal(b"", b"").pack(count=3)):
        with pytest.raises(ref.Refused) as refusal:
            ref.decompress(packed, vocab, matrix)
        assert refusal.value.reason == ref.EMPTY_TOKEN
        with pytest.raises(lexpak.LexpakError, match=ref.EMPTY_TOKEN):
            lexpak.Codec().decompress(packed)


# A 4,000-byte entry once made every position of a long word try every
# length below it, each hashed in full (55 s for 10 KB). Only lengths some
# entry has are tried now; the cost is in the benchmark, the result here.
def test_long_word_with_a_long_entry(tmp_path):
    entry = "ab" * 2000
    codec = lexpak.Codec.from_data([entry, "abc", "bca"])
    rng = random.Random(4)
    word = "".join(rng.choice("abc") for _ in range(40_000)) + entry + "cab"
    packed = codec.compress(word)
    assert codec.decompress(packed) == word
    assert len(packed) < len(word) // 2


# Router counts at the 32-bit limit go on exactly: counting the transition to
# column 3 takes 2^31 - 1 to 2^31 and halves the row, leaving 2^30 there and
# 2^30 - 1 in column 1 (from 2^31 - 2). Saturating at 2^31 - 1 would tie the
# two at 2^30 - 1, and the tie would go to column 1.
def test_router_counts_at_the_32_bit_limit(tmp_path):
    vocab = ref.builtin_vocab()
    rows = [[1] * 32 for _ in range(32)]
    rows[0][3] = 2**31 - 1
    rows[0][1] = 2**31 - 2
    state = tmp_path / "state.json"
    state.write_text("[" + ",".join("[" + ",".join(map(str, r)) + "]" for r in rows) + "]")
    three = vocab.entries[3 * vocab.expert_size + 10]   # a word of expert 3
    text = three + b" the " + three + b"s"
    # Worked by hand: row 0 predicts 3 (2^31 - 1 is largest); after the first
    # word it holds 2^30 at 3 and 2^30 - 1 at 1, so the third word, of expert
    # 3 again, is predicted: tag 0 both times. "the" (expert 0) follows
    # expert 3, whose row of ones predicts 3 (a tie stays): tag 1. The final
    # "s" is a word of its own.
    c = Composer(vocab, rows)
    c.word(three, tag=0).word(b"the", tag=1).word(three, b"", tag=0).word(b"s", b"")
    expected = c.pack()
    assert c.text() == text
    codec = lexpak.Codec(router_path=state)
    assert codec.compress(text) == expected == ref.compress(text, vocab, rows)
    assert codec.decompress(expected) == text.decode()
    # The stored counts stay within 32 bits: training starts from ones.
    assert all(abs(v) < 2**31 for row in codec.matrix for v in row)
