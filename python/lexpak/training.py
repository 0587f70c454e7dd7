"""Domain vocabularies: a word list and a router state trained on a user's texts.

The built-in word list holds English words only, so punctuation, numbers and
names are spelled out byte by byte, which is dear in a short message whose
models start fresh. A list built from the user's own messages holds those
pieces and their frequent two- and three-word runs, and a router trained with
that list predicts the user's experts better.

    from lexpak.training import train_vocabulary
    report = train_vocabulary(messages, "assets-dir")
    codec = lexpak.Codec(report.wordlist_path, report.router_path)
"""
from __future__ import annotations

import os
import re
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from lexpak import Codec, _engine

WORDLIST_NAME = "wordlist.txt"
ROUTER_NAME = "router.json"

EXPERT_COUNT = 32
# The packed stream codes a local index in at most 15 bits.
MAX_EXPERT_SIZE = 32_768
MAX_ENTRIES = EXPERT_COUNT * MAX_EXPERT_SIZE
# Longer runs are one-off noise (rules, hex dumps) and only slow the builder.
MAX_ENTRY_BYTES = 256
MAX_PHRASE_WORDS = 3

# Every fifth message is held out for choosing the size and for the report.
HOLDOUT_EVERY = 5
# A two-word run must recur this often (in distinct messages) to be an entry:
# a phrase that fires once saves a token once but costs an index for good.
MIN_PHRASE_COUNT = 2
# Weight of a word's occurrences that phrases took over.
ABSORBED_SHARE = 0.05
# Dropping a phrase frees its words for other phrases; two rounds settle it.
PHRASE_ROUNDS = 2
# Sizes tried when none is given. Larger lists gain under 1 % on held-out
# messages but make every init take seconds and hundreds of MiB; --size asks
# for them explicitly.
SIZE_STEPS = tuple(EXPERT_COUNT << k for k in range(8, 12))
# Weight, in training tokens, of the built-in list's English word frequencies
# against the domain counts: enough to keep "because" ahead of a name seen once.
PRIOR_TOKENS_PER_DOMAIN_TOKEN = 0.3
# Share of English running text taken by the most frequent word; with Zipf's
# law it turns a built-in rank into an expected frequency.
ZIPF_TOP_SHARE = 0.07
# Rough cost, in bits, of a byte spelled out by a fresh character model, of a
# token's tag and spacing, and of a vocabulary index.
LITERAL_BITS_PER_BYTE = 6.0
TOKEN_OVERHEAD_BITS = 4.0
INDEX_BITS = 9.0
# A fresh 256-symbol byte model spends about 8 bits on each spelled-out byte.
SPELLED_BITS_PER_BYTE = 8.0
ZSTD_LEVEL = 19
ZSTD_DICT_SIZES = (16_384, 32_768, 65_536, 112_640)

# The builder always puts these first; entries equal to them cost nothing
# extra, and the phrases take part in phrase merging whatever the list holds.
BUILDER_PHRASES = (
    "of the", "in the", "to the", "on the", "and the", "for the", "to be", "it is", "that the",
    "with the", "at the", "by the", "from the", "this is", "will be", "he is", "she is",
    "new york", "united states", "one of", "out of", "as a", "in a", "for a", "to a", "with a",
    "of his", "in his", "to his", "and his", "for his", "he has", "has been", "have been",
)
BUILDER_AFFIXES = (
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist", "ism", "ity", "ers",
    "est", "pre", "pro", "dis", "mis", "un", "re",
)
# The builder also adds three two-word names that no list here is expected to hold.
BUILDER_UNLISTED = 3
# Words the builder puts right behind its phrases, when the list holds them.
BUILDER_WORDS = (
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for", "not", "on",
    "with", "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we", "say",
    "her", "she", "or", "an", "will", "my", "one", "all", "would", "there", "their", "what",
)
# A fresh index model charges alike for every local index below this.
FLAT_INDICES = 256

_WS = b" \t\n\v\f\r"
_TOKEN = re.compile(rb"([A-Za-z0-9_]+|[^A-Za-z0-9_ \t\n\v\f\r]+)([ \t\n\v\f\r]*)")
_LEADING_WS = re.compile(rb"[ \t\n\v\f\r]*")
_PADDING_NAME = re.compile(rb"padding[0-9]+")
_BLANK_LINE = re.compile(rb"\n[ \t]*\n")


# --- messages and tokens ------------------------------------------------------------

def split_messages(data: bytes, unit: str = "paragraph") -> list[bytes]:
    """Cuts a corpus file into the short messages it stands for.

    "paragraph": runs of lines between blank lines (CR LF as LF); "line": every
    non-blank line; "file": the whole file as one message.
    """
    text = data.replace(b"\r\n", b"\n")
    if unit == "paragraph":
        parts = _BLANK_LINE.split(text)
    elif unit == "line":
        parts = text.split(b"\n")
    elif unit == "file":
        parts = [text]
    else:
        raise ValueError(f"unknown message unit {unit!r}")
    return [p.strip(b"\n") for p in parts if p.strip()]


def raw_tokens(text: bytes) -> list[tuple[bytes, bytes]]:
    """(word, spacing) pairs cut by byte class, the way the engine cuts them."""
    start = _LEADING_WS.match(text).end()
    return [(m.group(1), m.group(2)) for m in _TOKEN.finditer(text, start)]


def _codable_case(word: bytes) -> bool:
    # A mixed-case word is spelled out even when its lowercase form is an entry.
    lower = word.lower()
    if word == lower or word == word.upper():
        return True
    if word == lower[:1].upper() + lower[1:]:
        return True
    titled = bytearray()
    cap_next = True
    for b in lower:
        ch = bytes((b,))
        titled += ch.upper() if cap_next else ch
        cap_next = ch in _WS
    return word == bytes(titled)


def _usable_entry(entry: bytes) -> bool:
    """Whether the builder keeps the entry as it is and the codec can use it."""
    return (0 < len(entry) <= MAX_ENTRY_BYTES
            and entry == entry.strip(b" ")
            and not any(b < 0x20 or b == 0x7F for b in entry)
            and _PADDING_NAME.fullmatch(entry) is None)


def _merge_phrases(tokens: list[tuple[bytes, bytes]], phrases: set[bytes]) -> list[tuple[bytes, bytes]]:
    """Joins runs of two or three words that are entries, longest first, like the engine."""
    out = []
    i, n = 0, len(tokens)
    while i < n:
        for length in (3, 2):
            if i + length > n or any(tokens[k][1] != b" " for k in range(i, i + length - 1)):
                continue
            phrase = b" ".join(tokens[k][0] for k in range(i, i + length))
            if phrase.lower() in phrases:
                out.append((phrase, tokens[i + length - 1][1]))
                i += length
                break
        else:
            out.append(tokens[i])
            i += 1
    return out


def _coded_tokens(message: bytes, phrases: set[bytes]) -> Iterable[tuple[bytes, bool]]:
    """Lowercase words of a message that are coded on their own, with whether
    their letter case can be coded (a mixed-case word is spelled out).

    A token equal (word and spacing) to an earlier one of the same message
    becomes a back-reference, so only its first occurrence needs an index.
    """
    seen = set()
    for token in _merge_phrases(raw_tokens(message), phrases):
        if token not in seen:
            seen.add(token)
            yield token[0].lower(), _codable_case(token[0])


def count_phrases(messages: Iterable[bytes]) -> Counter:
    """Two- and three-word runs joined by single spaces, counted once per message."""
    counts: Counter = Counter()
    for message in messages:
        tokens = raw_tokens(message)
        found = set()
        for i in range(len(tokens) - 1):
            words = [tokens[i][0]]
            for k in range(i + 1, min(i + MAX_PHRASE_WORDS, len(tokens))):
                if tokens[k - 1][1] != b" ":
                    break
                words.append(tokens[k][0])
                found.add(b" ".join(words).lower())
        counts.update(found)
    return counts


def count_tokens(messages: Iterable[bytes], phrases: set[bytes]) -> tuple[Counter, Counter]:
    """How often every lowercase token needs an index after phrase merging, and
    how often it comes in a mixed case that no casing code restores."""
    codable: Counter = Counter()
    mixed: Counter = Counter()
    for message in messages:
        for word, ok in _coded_tokens(message, phrases):
            (codable if ok else mixed)[word] += 1
    return codable, mixed


def _phrase_pays(phrase: bytes, codable: int, mixed: int, min_count: int) -> bool:
    # Merging ignores case, so a phrase written "the Hatter" becomes one
    # mixed-case token and is spelled out whole: that must stay rare.
    words = phrase.count(b" ") + 1
    gain = codable * (words - 1) * (TOKEN_OVERHEAD_BITS + INDEX_BITS)
    return codable >= min_count and mixed * SPELLED_BITS_PER_BYTE * len(phrase) < gain


# --- the word list ------------------------------------------------------------------

def builtin_wordlist() -> list[bytes]:
    """The built-in English word list, most frequent first."""
    return [line.strip() for line in _engine._builtin_wordlist().split(b"\n") if line.strip()]


def _saving(entry: bytes, count: float) -> float:
    """Estimated bits that the entry saves over the texts it was counted on."""
    words = entry.count(b" ") + 1
    if words > 1:
        # A merged phrase codes as one token where it would take several.
        return count * (words - 1) * (TOKEN_OVERHEAD_BITS + INDEX_BITS)
    spelled = TOKEN_OVERHEAD_BITS + LITERAL_BITS_PER_BYTE * len(entry)
    return count * max(spelled - INDEX_BITS, 1.0)


def rank_entries(messages: Sequence[bytes], base: Sequence[bytes] | None = None,
                 prior_weight: float = PRIOR_TOKENS_PER_DOMAIN_TOKEN,
                 min_phrase_count: int = MIN_PHRASE_COUNT) -> list[tuple[bytes, float, float]]:
    """Every candidate entry with its expected count and estimated saving, best first.

    Candidates are the lowercase tokens of the messages, their frequent
    two- and three-word runs, and the base (built-in) list. Counts are taken
    after phrase merging so a phrase takes its words' occurrences over. The
    base list adds an English prior so a small corpus still holds "because".
    """
    phrase_counts = count_phrases(messages)
    phrases = {p for p, c in phrase_counts.items() if c >= min_phrase_count and _usable_entry(p)}
    phrases.update(p.encode() for p in BUILDER_PHRASES)
    phrases.update(p for p in (base or ()) if b" " in p)
    fixed = {p.encode() for p in BUILDER_PHRASES}
    # A candidate phrase that merging rarely picks (a longer or earlier one
    # wins) or that often comes in mixed case is dropped, and the counts are
    # taken again without it.
    for _ in range(PHRASE_ROUNDS):
        counts, mixed = count_tokens(messages, phrases)
        phrases = {p for p in phrases
                   if p in fixed or _phrase_pays(p, counts[p], mixed[p], min_phrase_count)}
    counts, _ = count_tokens(messages, phrases)
    # A word that the chosen phrases absorb everywhere here (the "," of
    # ", thanks") still occurs on its own elsewhere: keep it, further back.
    unmerged, _ = count_tokens(messages, set())
    for word, count in unmerged.items():
        counts[word] += ABSORBED_SHARE * count

    total = sum(counts.values())
    prior_mass = prior_weight * total * ZIPF_TOP_SHARE
    expected: dict[bytes, float] = {}
    base_rank: dict[bytes, int] = {}
    for rank, entry in enumerate(base or ()):
        entry = entry.lower()
        # A base phrase that would merge badly here stays out of the list.
        if b" " in entry and entry not in phrases:
            continue
        if entry not in base_rank and _usable_entry(entry):
            base_rank[entry] = rank
            expected[entry] = prior_mass / (rank + 1)
    for entry, count in counts.items():
        if _usable_entry(entry) and (b" " not in entry or entry in phrases):
            expected[entry] = expected.get(entry, 0.0) + count
    ranked = [(e, c, _saving(e, c)) for e, c in expected.items()]
    # Ties (common among rare words) keep the base list's order, then bytes order.
    ranked.sort(key=lambda t: (-t[1], base_rank.get(t[0], len(base_rank)), t[0]))
    return ranked


def choose_entries(ranked: Sequence[tuple[bytes, float, float]], size: int) -> list[bytes]:
    """The `size` entries that save most, in order of expected count.

    Count order gives the most frequent entries the smallest indices, which is
    what an index costs; the saving decides only which entries get in at all.
    """
    if size >= len(ranked):
        return [e for e, _, _ in ranked]
    keep = sorted(range(len(ranked)), key=lambda i: -ranked[i][2])[:size]
    return [ranked[i][0] for i in sorted(keep)]


def builder_total(entries: Iterable[bytes]) -> int:
    """How many entries the engine's builder ends up with for this list."""
    builder = {e.encode() for e in BUILDER_AFFIXES + BUILDER_PHRASES}
    return len(set(entries) | builder) + BUILDER_UNLISTED


def entries_for_expert_size(ranked: Sequence[tuple[bytes, float, float]],
                            expert_size: int) -> list[bytes]:
    """The longest choice whose vocabulary fills 32 experts of `expert_size`.

    A local index costs its bit length plus the bits below its leading one, so
    a power-of-two expert size uses every bit length to the full; one entry
    more would start a new bit length in every expert.
    """
    target = EXPERT_COUNT * expert_size
    size = max(target - builder_total(()), 1)
    while True:
        entries = choose_entries(ranked, size)
        total = builder_total(entries)
        if total >= target or size >= len(ranked):
            break
        size += target - total
    while size > 1 and builder_total(entries) > target:
        size -= 1
        entries = choose_entries(ranked, size)
    return entries


def filler(count: int) -> list[bytes]:
    """Entries no text can ever match: a tab survives the builder inside an
    entry, but no token and no merged phrase holds one."""
    return [b"~\t%x" % i for i in range(count)]


def layout(ranked: Sequence[tuple[bytes, float, float]], size: int) -> list[bytes]:
    """A word list whose vocabulary holds `size` entries, rounded up to whole experts.

    When the candidates run out before `size`, filler takes the remaining
    places: a larger expert keeps more of the corpus's words in the expert the
    router predicts, and there an index costs only its bit length, never the
    tag and expert of a missed guess. The entries are then spread over the
    experts by `arrange`.
    """
    expert_size = min(-(-size // EXPERT_COUNT), MAX_EXPERT_SIZE)
    entries = entries_for_expert_size(ranked, expert_size)
    missing = EXPERT_COUNT * expert_size - builder_total(entries)
    return arrange(entries + filler(max(missing, 0)), expert_size)


def _tiers(expert_size: int) -> list[tuple[int, int]]:
    """Ranges of local indices that cost alike: one bit length each, and all
    of 0-255 together, since the index model starts out flat over them."""
    bounds = [0] + [FLAT_INDICES << k for k in range(16)]
    return [(lo, min(hi, expert_size)) for lo, hi in zip(bounds, bounds[1:]) if lo < expert_size]


def arrange(entries: Sequence[bytes], expert_size: int) -> list[bytes]:
    """Orders entries, most frequent first, into the experts where they cost least.

    The router predicts the first expert after nearly every word, so it takes
    the most frequent entries, behind the builder's own. A word in another
    expert pays for a tag and an expert whatever its index, and a fresh index
    model charges the same for every local index below 256 and two bits more
    per bit length above: so the rest fill the cheap indices of every other
    expert before any expert's dearer ones, tier by tier, the more frequent
    words in the lower experts (the expert model learns those sooner).
    """
    block = {e.encode() for e in BUILDER_PHRASES + BUILDER_AFFIXES + BUILDER_WORDS}
    words_listed = len(set(entries) & {w.encode() for w in BUILDER_WORDS})
    head_room = expert_size - (len(BUILDER_PHRASES) + BUILDER_UNLISTED + len(BUILDER_AFFIXES)
                               + words_listed)
    out: list[bytes] = []
    rest: list[bytes] = []
    seen: set[bytes] = set()
    for e in entries:
        if e in seen:
            continue
        seen.add(e)
        if e in block:
            out.append(e)        # the builder moves these to the front
        elif head_room > 0:
            out.append(e)
            head_room -= 1
        else:
            rest.append(e)
    experts: list[list[bytes]] = [[] for _ in range(EXPERT_COUNT)]
    pos = 0
    for lo, hi in _tiers(expert_size):
        for e in range(1, EXPERT_COUNT):
            experts[e] += rest[pos:pos + hi - lo]
            pos += hi - lo
    return out + [w for expert in experts for w in expert] + rest[pos:]


def write_wordlist(entries: Iterable[bytes], path: str | os.PathLike) -> None:
    entries = list(entries)
    if builder_total(entries) > MAX_ENTRIES:
        raise ValueError(f"{len(entries)} entries do not fit the format")
    Path(path).write_bytes(b"\n".join(entries) + b"\n")


# --- measuring ----------------------------------------------------------------------

def lexpak_size(messages: Sequence[bytes], codec: Codec | None = None) -> int:
    """Total packed bytes of the messages, each on its own; checks every round trip."""
    codec = codec or Codec()
    packed = codec.compress_many(messages)
    if codec.decompress_many_bytes(packed) != list(messages):
        raise RuntimeError("a message did not round-trip with the trained assets")
    return sum(map(len, packed))


def zstd_dict_size(train: Sequence[bytes], held_out: Sequence[bytes]) -> tuple[int | None, str]:
    """Held-out bytes with zstandard and a dictionary trained on the same texts.

    Tries a few dictionary sizes and keeps the best, so the comparison is with
    a well-tuned peer. Returns (None, reason) when it cannot be measured.
    """
    try:
        import zstandard
    except ImportError:
        return None, "zstandard is not installed (make bench-deps); comparison skipped"
    best = None
    note = ""
    budget = sum(map(len, train))
    for dict_size in ZSTD_DICT_SIZES:
        if dict_size > budget:
            break
        try:
            zdict = zstandard.train_dictionary(dict_size, list(train), level=ZSTD_LEVEL)
        except zstandard.ZstdError as e:
            note = f"dictionary training failed ({e})"
            continue
        compressor = zstandard.ZstdCompressor(level=ZSTD_LEVEL, dict_data=zdict)
        size = sum(len(compressor.compress(m)) for m in held_out)
        if best is None or size < best[0]:
            best = (size, len(zdict.as_bytes()))
    if best is None:
        return None, note or "too few texts to train a dictionary; comparison skipped"
    return best[0], f"zstd -{ZSTD_LEVEL} with a {best[1]:,}-byte dictionary"


# --- training -----------------------------------------------------------------------

@dataclass
class TrainingReport:
    wordlist_path: str
    router_path: str
    entries: int
    train_messages: int
    held_out_messages: int
    held_out_bytes: int
    # Held-out packed bytes with assets trained on the other messages, per size tried.
    trials: dict[int, int] = field(default_factory=dict)
    size: int = 0
    trained_bytes: int = 0
    builtin_bytes: int = 0
    zstd_bytes: int | None = None
    zstd_note: str = ""
    base_note: str = ""
    # The codec and word list measured on the held-out messages at the chosen size.
    held_out_codec: tuple[Codec, list[bytes]] | None = field(default=None, repr=False)

    def summary(self) -> str:
        def pct(other: int | None) -> str:
            if not other:
                return ""
            return f" (trained is {100.0 * (1 - self.trained_bytes / other):.1f} % smaller)"

        lines = [
            f"wrote {self.wordlist_path} ({self.entries:,} lines) and {self.router_path}",
            f"held out {self.held_out_messages:,} of {self.held_out_messages + self.train_messages:,} "
            f"messages ({self.held_out_bytes:,} bytes); assets trained on the others:",
            "  sizes tried: " + ", ".join(f"{s:,} entries {b:,} bytes" for s, b in self.trials.items()),
            f"  trained word list and router ({self.size:,} entries): {self.trained_bytes:,} bytes "
            f"({8 * self.trained_bytes / max(self.held_out_bytes, 1):.3f} bits/byte)",
            f"  built-in assets:              {self.builtin_bytes:,} bytes{pct(self.builtin_bytes)}",
        ]
        if self.zstd_bytes is not None:
            lines.append(f"  {self.zstd_note}: {self.zstd_bytes:,} bytes{pct(self.zstd_bytes)}")
        else:
            lines.append(f"  zstd: {self.zstd_note}")
        if self.base_note:
            lines.append(self.base_note)
        return "\n".join(lines)


def _as_bytes(text: str | bytes) -> bytes:
    return text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)


def _fit(messages: Sequence[bytes], ranked, size: int) -> tuple[Codec, list[bytes]]:
    """A codec with a word list of `size` entries and a router trained with it."""
    entries = layout(ranked, size)
    if builder_total(entries) > MAX_ENTRIES:
        raise ValueError(f"{len(entries)} entries do not fit the format")
    # Training runs across message boundaries; a blank line stands for one.
    codec = Codec.from_data(wordlist=entries).train_router(b"\n\n".join(messages))
    return codec, entries


def train_vocabulary(texts: Iterable[str | bytes], out_dir: str | os.PathLike,
                     size: int | None = None, *, base: Sequence[bytes] | None = None,
                     compare_zstd: bool = True) -> TrainingReport:
    """Trains a word list and a router state on short messages and writes both to out_dir.

    `size` is the number of vocabulary entries, rounded up to whole experts
    (32 of them); places the corpus cannot fill hold entries that never match.
    Every fifth message is held out: vocabularies of several sizes (or of
    `size`) are trained on the rest and measured on it, the best size wins,
    and the written assets are then trained on all messages at that size.
    `base` is the general word list whose frequent words are kept (default:
    the built-in one). No state of the process changes: load the result with
    lexpak.Codec(report.wordlist_path, report.router_path).
    """
    messages = [m for m in (_as_bytes(t) for t in texts) if m]
    if len(messages) < 2:
        raise ValueError("need at least two non-empty messages to train on")
    if size is not None and not 1 <= size <= MAX_ENTRIES:
        raise ValueError(f"size must lie between 1 and {MAX_ENTRIES}")
    if base is None:
        base = builtin_wordlist()
    held_out = [m for i, m in enumerate(messages) if i % HOLDOUT_EVERY == HOLDOUT_EVERY - 1]
    train = [m for i, m in enumerate(messages) if i % HOLDOUT_EVERY != HOLDOUT_EVERY - 1]

    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    report = TrainingReport(str(out_dir / WORDLIST_NAME), str(out_dir / ROUTER_NAME), 0,
                            len(train), len(held_out), sum(map(len, held_out)))
    ranked = rank_entries(train, base)
    fitted = {}
    for s in [size] if size is not None else SIZE_STEPS:
        fitted[s] = _fit(train, ranked, s)
        report.trials[s] = lexpak_size(held_out, fitted[s][0])
    report.size = min(report.trials, key=lambda s: (report.trials[s], s))
    report.held_out_codec = fitted[report.size]
    report.trained_bytes = report.trials[report.size]
    report.builtin_bytes = lexpak_size(held_out)
    if compare_zstd:
        report.zstd_bytes, report.zstd_note = zstd_dict_size(train, held_out)

    # The written assets learn from every message at the chosen size.
    ranked = rank_entries(messages, base)
    codec, entries = _fit(messages, ranked, report.size)
    lexpak_size(messages[:HOLDOUT_EVERY * 20], codec)
    report.entries = len(entries)
    _write_atomically(report.wordlist_path, b"\n".join(entries) + b"\n")
    _write_atomically(report.router_path, codec.router_state().encode("ascii"))
    # What is written must load into the very codec that was measured.
    if Codec(report.wordlist_path, report.router_path).fingerprint != codec.fingerprint:
        raise RuntimeError("the written assets do not load into the trained codec")
    return report


def _write_atomically(path: str, data: bytes) -> None:
    temp = f"{path}.tmp{os.getpid()}"
    try:
        with open(temp, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    finally:
        if os.path.exists(temp):
            os.unlink(temp)
