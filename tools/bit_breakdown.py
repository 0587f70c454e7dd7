#!/usr/bin/env python3
"""Where the bits of packed messages go: per token kind, per expert, per model.

Replays the compressor's choices for each message (on the tokens the engine
makes of it: back-references, router predictions, the nine adaptive models) and charges every symbol its
ideal cost, -log2(freq / total) for a model symbol and its width for a
uniform field, to the part of the token it codes. Header bytes and the
coder's rounding are the difference to the real packed size, which is
measured with the codec itself; a large difference means the replay has
drifted from the engine and the figures are not to be trusted.

Usage:
  python tools/bit_breakdown.py --messages FILE [--split paragraph|line|file]
        [--vocab WORDLIST --router ROUTER] [--held-out] [--top N]

--held-out keeps one message in five (the ones training holds out while it
chooses the size; the assets it writes have seen them, so for held-out
figures use bench/bench_training.py --breakdown).
"""
from __future__ import annotations

import argparse
import math
import re
import sys
from collections import Counter, defaultdict
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

from lexpak.frame import varint

EXPERT_COUNT = 32
LITERAL_EXPERT = 31
RESCALE_LIMIT = 16383

# What the vocabulary builder puts first, in its order.
PRIORITY_PHRASES = (
    b"of the", b"in the", b"to the", b"on the", b"and the", b"for the", b"to be",
    b"it is", b"that the", b"with the", b"at the", b"by the", b"from the", b"this is",
    b"will be", b"he is", b"she is", b"martin luther", b"luther king", b"abraham lincoln",
    b"new york", b"united states", b"one of", b"out of", b"as a", b"in a", b"for a",
    b"to a", b"with a", b"of his", b"in his", b"to his", b"and his", b"for his",
    b"he has", b"has been", b"have been",
)
PRIORITY_WORDS = tuple(
    b"the be to of and a in that have i it for not on with he as you do at this but "
    b"his by from they we say her she or an will my one all would there their what".split())
PRIORITY_AFFIXES = tuple(
    b"ing ed ly tion ment ness able ible ous ist ism ity ers est pre pro dis mis un re".split())


# --- vocabulary, casing, tokens -----------------------------------------------------

@dataclass
class Vocab:
    entries: list[bytes]
    index: dict[bytes, int]
    expert_size: int

    def expert_of(self, word: bytes) -> int:
        idx = self.index.get(word.lower()) if casing(word) != -1 else None
        return LITERAL_EXPERT if idx is None else idx // self.expert_size


def build_vocab(wordlist: bytes) -> Vocab:
    """The vocabulary `init` builds from a word list's bytes."""
    raw: list[bytes] = []
    seen: set[bytes] = set()
    for line in wordlist.split(b"\n"):
        entry = line.rstrip(b"\r\n ").lstrip(b" ").lower()
        if entry and entry not in seen:
            seen.add(entry)
            raw.append(entry)
    for entry in PRIORITY_AFFIXES + PRIORITY_PHRASES:
        if entry not in seen:
            seen.add(entry)
            raw.append(entry)
    block = list(dict.fromkeys(PRIORITY_PHRASES + tuple(w for w in PRIORITY_WORDS if w in seen)
                               + PRIORITY_AFFIXES))
    in_block = set(block)
    ordered = block + [w for w in raw if w not in in_block]
    expert_size = (len(raw) + EXPERT_COUNT - 1) // EXPERT_COUNT
    entries = ordered + [b"padding%d" % i for i in range(len(raw), expert_size * EXPERT_COUNT)]
    index = {e: i for i, e in enumerate(entries)}
    return Vocab(entries, index, expert_size)


_WS = b" \t\n\x0b\x0c\r"


def _title(w: bytes) -> bytes:
    out = bytearray()
    cap = True
    for b in w:
        ch = bytes((b,))
        out += ch if b in _WS else (ch.upper() if cap else ch.lower())
        cap = b in _WS
    return bytes(out)


def casing(w: bytes) -> int:
    """0 lower (or no letters), 1 capitalized, 2 upper, 3 title, -1 mixed."""
    low = w.lower()
    if w == low:
        return 0
    if w == low.capitalize():
        return 1
    if w == w.upper():
        return 2
    if w == _title(low):
        return 3
    return -1


# --- models, router, match finder ---------------------------------------------------

class Model:
    """An adaptive model that charges each symbol its ideal cost in bits."""

    def __init__(self, name: str, freqs: Sequence[int], tally: "Tally"):
        self.name = name
        self.freqs = list(freqs)
        self.total = sum(self.freqs)
        self.tally = tally

    def code(self, sym: int, part: str) -> float:
        bits = math.log2(self.total / self.freqs[sym])
        self.tally.charge(part, bits)
        self.tally.model_symbols[self.name][sym] += 1
        self.tally.model_bits[self.name] += bits
        self.freqs[sym] += 1
        self.total += 1
        if self.total >= RESCALE_LIMIT:
            self.freqs = [(f >> 1) | 1 for f in self.freqs]
            self.total = sum(self.freqs)
        return bits

    def number(self, val: int, part: str) -> float:
        """Bit length as a symbol, the bits below the leading one uniform."""
        b = val.bit_length()
        bits = self.code(b, part)
        if b > 1:
            self.tally.charge(part, b - 1)
            self.tally.model_bits[self.name + ".uniform"] += b - 1
            bits += b - 1
        return bits


class Models:
    def __init__(self, tally: "Tally"):
        self.tag = Model("tag", [8, 1, 1, 1], tally)
        self.casing = Model("casing", [8, 1, 1, 1], tally)
        self.expert = Model("expert", [1] * EXPERT_COUNT, tally)
        self.spacing = Model("spacing", [8, 2, 1], tally)
        self.char = Model("char", [1] * 256, tally)
        self.local_idx_bits = Model(
            "local_idx_bits", [1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1], tally)
        self.dist_bits = Model("dist_bits", [1] * 32, tally)
        self.len_bits = Model("len_bits", [1] * 32, tally)
        self.char_len_bits = Model(
            "char_len_bits", [1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1], tally)


class Router:
    def __init__(self, matrix: Sequence[Sequence[int]]):
        self.rows = [list(r) for r in matrix]

    def predict(self, prev: int) -> int:
        row = self.rows[prev]
        top = max(row)
        return prev if row[prev] == top else row.index(top)

    def update(self, prev: int, actual: int) -> None:
        row = self.rows[prev]
        row[actual] += 1
        if sum(row) > 128:
            row[:] = [max(1, v // 2) for v in row]


def find_match(tokens, c: int, positions: dict) -> tuple[int, int] | None:
    """Longest earlier run equal to the tokens at c (newest wins ties)."""
    queue = positions.setdefault(tokens[c][0], [])
    best_len = best_dist = 0
    for j in reversed(queue[-128:]):
        n = 0
        while j + n < c and c + n < len(tokens) and tokens[j + n] == tokens[c + n]:
            n += 1
        if n > best_len:
            best_len, best_dist = n, c - j
            if best_len >= 32:
                break
    queue.append(c)
    return (best_dist, best_len) if best_len else None


# --- the tally ----------------------------------------------------------------------

# Where the first tokens of a message end, for the share spent before the
# models have seen anything of it.
EARLY_TOKENS = 8


_WORD_BYTE = re.compile(rb"[A-Za-z0-9_]")


def literal_kind(word: bytes) -> str:
    if any(b >= 0x80 for b in word):
        return "non-ASCII"
    if word.isdigit():
        return "digits"
    if not _WORD_BYTE.search(word):
        return "punctuation"
    if casing(word) == -1:
        return "mixed case"
    return "word bytes"


@dataclass
class Tally:
    parts: Counter = field(default_factory=Counter)          # part -> bits
    counts: Counter = field(default_factory=Counter)         # kind -> tokens
    expert_bits: Counter = field(default_factory=Counter)
    expert_tokens: Counter = field(default_factory=Counter)
    expert_hits: Counter = field(default_factory=Counter)
    literal_bits: Counter = field(default_factory=Counter)   # word -> bits
    literal_kinds: Counter = field(default_factory=Counter)
    spelled_spacing: Counter = field(default_factory=Counter)
    model_symbols: dict = field(default_factory=lambda: defaultdict(Counter))
    model_bits: Counter = field(default_factory=Counter)
    index_classes: Counter = field(default_factory=Counter)  # bit length of local index -> tokens
    early_bits: float = 0.0
    messages: int = 0
    text_bytes: int = 0
    real_bytes: int = 0
    header_bytes: int = 0
    worst_gap: float = 0.0
    _current: float = 0.0

    def charge(self, part: str, bits: float) -> None:
        self.parts[part] += bits
        self._current += bits

    @property
    def symbol_bits(self) -> float:
        return sum(self.parts.values())


def account(text: bytes, tokenized: tuple[bytes, list[tuple[bytes, bytes]]], vocab: Vocab, matrix,
            tally: Tally) -> float:
    """Charges the symbols of one message, as the engine tokenized it, to the
    tally; returns their bits."""
    start = tally.symbol_bits
    lead, tokens = tokenized
    tally.messages += 1
    tally.text_bytes += len(text)
    if not tokens and not lead:
        return 0.0
    tally.header_bytes += len(varint(len(tokens))) + len(varint(len(lead))) + len(lead)
    m = Models(tally)
    router = Router(matrix)
    positions: dict = {}
    prev = 0
    i = 0
    while i < len(tokens):
        before = tally.symbol_bits
        match = find_match(tokens, i, positions)
        if match:
            dist, length = match
            m.tag.code(3, "backref.tag")
            m.dist_bits.number(dist, "backref.distance")
            m.len_bits.number(length, "backref.length")
            tally.counts["backref"] += 1
            tally.counts["backref tokens"] += length
            for word, _ in tokens[i:i + length]:
                e = vocab.expert_of(word)
                router.update(prev, e)
                prev = e
            step = length
        else:
            word, spacing = tokens[i]
            predicted = router.predict(prev)
            c = casing(word)
            idx = vocab.index.get(word.lower()) if c != -1 else None
            if idx is not None:
                e, local = divmod(idx, vocab.expert_size)
                if e == predicted:
                    m.tag.code(0, "word.tag")
                    tally.expert_hits[e] += 1
                    tally.counts["word, predicted expert"] += 1
                else:
                    m.tag.code(1, "word.tag")
                    m.expert.code(e, "word.expert")
                    tally.counts["word, other expert"] += 1
                m.local_idx_bits.number(local, "word.index")
                tally.index_classes[local.bit_length()] += 1
                if word.upper() != word.lower():
                    m.casing.code(c, "word.casing")
                _spacing(m, spacing, "word.spacing", tally)
                tally.expert_tokens[e] += 1
            else:
                e = LITERAL_EXPERT
                mark = tally.symbol_bits
                m.tag.code(2, "literal.tag")
                m.char_len_bits.number(len(word), "literal.length")
                for b in word:
                    m.char.code(b, "literal.bytes")
                tally.literal_bits[word] += tally.symbol_bits - mark
                tally.literal_kinds[literal_kind(word)] += tally.symbol_bits - mark
                tally.counts["literal"] += 1
                tally.counts["literal bytes"] += len(word)
                _spacing(m, spacing, "literal.spacing", tally)
            if idx is not None:
                tally.expert_bits[e] += tally.symbol_bits - before
            router.update(prev, e)
            prev = e
            step = 1
        if i < EARLY_TOKENS:
            tally.early_bits += tally.symbol_bits - before
        i += step
    return tally.symbol_bits - start


def _spacing(m: Models, spacing: bytes, part: str, tally: Tally) -> None:
    if spacing == b" ":
        m.spacing.code(0, part)
    elif spacing == b"":
        m.spacing.code(1, part)
    else:
        m.spacing.code(2, part)
        m.char_len_bits.number(len(spacing), part)
        for b in spacing:
            m.char.code(b, part)
        tally.spelled_spacing[spacing] += 1


def breakdown(messages: Iterable[bytes], wordlist: bytes, matrix, codec) -> Tally:
    """The tally of every message, tokenized by `codec` (made from `wordlist`
    and `matrix`), with the real packed sizes.

    Each message's real size must stay within a few bytes of its header plus
    its symbols' bits (the coder adds under six bytes); otherwise the replay
    no longer matches the engine and this raises.
    """
    vocab = build_vocab(wordlist)
    tally = Tally()
    messages = list(messages)
    packed = codec.compress_many(messages)
    for k, text in enumerate(messages):
        header_before = tally.header_bytes
        bits = account(text, codec.tokenize(text), vocab, matrix, tally)
        real = len(packed[k])
        tally.real_bytes += real
        gap = real - (tally.header_bytes - header_before) - bits / 8
        tally.worst_gap = max(tally.worst_gap, abs(gap))
        if not -1.0 <= gap <= 10.0:
            raise RuntimeError(f"message {k}: replay says {bits / 8:.1f} payload bytes, "
                               f"the codec wrote {real} in all")
    return tally


# --- report -------------------------------------------------------------------------

def static_bits(counts: Counter) -> float:
    """Bits of the same symbols under one fixed model fitted to them."""
    n = sum(counts.values())
    return sum(c * math.log2(n / c) for c in counts.values() if c)


def report(t: Tally, top: int = 15) -> str:
    total = t.symbol_bits + 8 * t.header_bytes
    real = 8 * t.real_bytes if t.real_bytes else None
    whole = real or total
    lines = [f"{t.messages:,} messages, {t.text_bytes:,} bytes, "
             f"{sum(t.counts[k] for k in ('word, predicted expert', 'word, other expert', 'literal')) + t.counts['backref tokens']:,} tokens"]
    if real:
        lines.append(f"packed: {t.real_bytes:,} bytes = {real / max(t.text_bytes, 1):.3f} bits/byte; "
                     f"symbols {t.symbol_bits / 8:,.0f} B + headers {t.header_bytes:,} B + coder "
                     f"{(real - total) / 8:,.0f} B (worst message off by {t.worst_gap:.1f} B)")
    lines.append("")
    lines.append(f"{'part':<22}{'bits':>12}{'share':>8}{'per token':>11}")
    groups = [("word", ("word, predicted expert", "word, other expert")), ("literal", ("literal",)),
              ("backref", ("backref",))]
    for group, kinds in groups:
        n = sum(t.counts[k] for k in kinds)
        sub = {p: b for p, b in t.parts.items() if p.startswith(group + ".")}
        gbits = sum(sub.values())
        lines.append(f"{group:<22}{gbits:>12,.0f}{100 * gbits / whole:>7.1f}%{gbits / max(n, 1):>11.2f}")
        for p in sorted(sub, key=lambda p: -sub[p]):
            lines.append(f"  {p.split('.', 1)[1]:<20}{sub[p]:>12,.0f}{100 * sub[p] / whole:>7.1f}%"
                         f"{sub[p] / max(n, 1):>11.2f}")
    lines.append(f"{'headers':<22}{8 * t.header_bytes:>12,.0f}{100 * 8 * t.header_bytes / whole:>7.1f}%")
    if real:
        lines.append(f"{'coder':<22}{real - total:>12,.0f}{100 * (real - total) / whole:>7.1f}%")
    lines.append("")
    for k in ("word, predicted expert", "word, other expert", "literal", "literal bytes", "backref",
              "backref tokens"):
        lines.append(f"  {k}: {t.counts[k]:,}")
    lines.append(f"  first {EARLY_TOKENS} tokens of each message: "
                 f"{100 * t.early_bits / max(t.symbol_bits, 1):.1f} % of the symbol bits")
    lines.append("")
    lines.append("learning: bits with fresh models against one fixed model fitted to the same symbols")
    lines.append(f"{'model':<18}{'symbols':>9}{'fresh':>11}{'fitted':>11}{'excess':>10}")
    excess_all = 0.0
    for name, counts in sorted(t.model_symbols.items(), key=lambda kv: -t.model_bits[kv[0]]):
        fresh = t.model_bits[name]
        fitted = static_bits(counts)
        excess_all += fresh - fitted
        lines.append(f"{name:<18}{sum(counts.values()):>9,}{fresh:>11,.0f}{fitted:>11,.0f}"
                     f"{fresh - fitted:>10,.0f}")
    lines.append(f"  the fresh start costs {100 * excess_all / whole:.1f} % of all bits; uniform "
                 f"index bits {t.model_bits['local_idx_bits.uniform']:,.0f}")
    lines.append("")
    lines.append("words by expert: tokens, hits (tag 0), bits, bits per token")
    for e in sorted(t.expert_tokens):
        n = t.expert_tokens[e]
        lines.append(f"  {e:>2}: {n:>7,} {t.expert_hits[e]:>7,} {t.expert_bits[e]:>10,.0f} "
                     f"{t.expert_bits[e] / n:>6.2f}")
    lines.append("local index bit lengths: " + ", ".join(
        f"{b}:{n}" for b, n in sorted(t.index_classes.items())))
    lines.append("")
    lines.append("literals by kind (bits): " + ", ".join(
        f"{k} {v:,.0f}" for k, v in t.literal_kinds.most_common()))
    lines.append("dearest literals: " + ", ".join(
        f"{w.decode('latin-1')!r} {b:,.0f}" for w, b in t.literal_bits.most_common(top)))
    lines.append("spelled-out spacings: " + ", ".join(
        f"{s.decode('latin-1')!r}×{n}" for s, n in t.spelled_spacing.most_common(8)))
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", required=True, nargs="+")
    parser.add_argument("--split", default="paragraph",
                        help="paragraph, line, file, sep:STRING or jsonl:FIELD")
    parser.add_argument("--vocab", help="word list (default: built-in)")
    parser.add_argument("--router", help="router state (default: built-in)")
    parser.add_argument("--held-out", action="store_true",
                        help="only the messages training holds out (one in five)")
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args(argv)
    import lexpak
    from lexpak import _engine
    from lexpak.training import HOLDOUT_EVERY, split_messages

    messages = [m for path in args.messages
                for m in split_messages(open(path, "rb").read(), args.split)]
    if args.held_out:
        messages = [m for m, held in zip(messages, _engine.held_out(messages, HOLDOUT_EVERY)) if held]
    codec = lexpak.Codec(args.vocab, args.router)
    wordlist = open(args.vocab, "rb").read() if args.vocab else _engine._builtin_wordlist()
    print(report(breakdown(messages, wordlist, codec.matrix, codec), args.top))
    return 0


if __name__ == "__main__":
    sys.exit(main())
