"""A second, independent reading of lexpak's packed stream, in plain Python.

Everything here is written from the format's description, not from the
engine: the vocabulary builder, the router, the tokenizer, the adaptive
models and rANS coder, the match finder, the compressor and a decompressor
that refuses exactly the streams the engine refuses. Tests hold lexpak to
byte-identical output and to the same decoding of any stream, so a fault
on either side shows up as a disagreement.

Text is bytes throughout; nothing decodes UTF-8. Speed matters only enough
for short texts in tests.
"""
from __future__ import annotations

import bisect
import functools
import itertools
import pathlib
import re
from collections import deque

REPO = pathlib.Path(__file__).resolve().parents[2]

INT32_MAX = 2**31 - 1
EXPERT_COUNT = 32
LITERAL_EXPERT = 31          # expert of every word without a usable entry
MAX_RUN_BYTES = 32767        # longest literal word or spelled-out spacing


# --- vocabulary -------------------------------------------------------------

COMMON_PHRASES = (
    b"of the", b"in the", b"to the", b"on the", b"and the", b"for the", b"to be",
    b"it is", b"that the", b"with the", b"at the", b"by the", b"from the", b"this is",
    b"will be", b"he is", b"she is", b"martin luther", b"luther king", b"abraham lincoln",
    b"new york", b"united states", b"one of", b"out of", b"as a", b"in a", b"for a",
    b"to a", b"with a", b"of his", b"in his", b"to his", b"and his", b"for his",
    b"he has", b"has been", b"have been",
)
COMMON_WORDS = tuple(
    b"the be to of and a in that have i it for not on with he as you do at this but "
    b"his by from they we say her she or an will my one all would there their what".split()
)
COMMON_AFFIXES = tuple(
    b"ing ed ly tion ment ness able ible ous ist ism ity ers est pre pro dis mis un re".split()
)


class Vocab:
    """The partitioned vocabulary: entries by global index, the key -> index
    map, and 32 experts of `expert_size` entries each."""

    def __init__(self, entries: list[bytes], index: dict[bytes, int], expert_size: int):
        self.entries = entries
        self.index = index
        self.expert_size = expert_size
        self.max_key_len = max(map(len, index), default=0)
        self._experts: dict[bytes, int] = {}

    def expert_of(self, word: bytes) -> int:
        """The router's expert for a word (get_actual_expert), memoised
        because back-references ask for the same words over and over."""
        expert = self._experts.get(word)
        if expert is None:
            idx = self.index.get(word.lower()) if get_casing(word) != -1 else None
            expert = LITERAL_EXPERT if idx is None else idx // self.expert_size
            self._experts[word] = expert
        return expert


def clean_entry(line: bytes) -> bytes:
    """Trailing CR, LF and spaces go, then leading spaces; tabs stay."""
    return line.rstrip(b"\r\n ").lstrip(b" ")


def build_vocab(wordlist: bytes) -> Vocab:
    """Builds the vocabulary from the bytes of a word list, as `init` does.

    Entries are lowered (A-Z only) and the first occurrence wins; affixes and
    phrases the list lacks are appended; the priority block (phrases, the
    common words the list has, affixes) takes the first indices; the tail is
    padded with "padding<i>", and a later equal entry wins in the map."""
    raw: list[bytes] = []
    seen: set[bytes] = set()

    def add(entry: bytes) -> None:
        if entry and entry not in seen:
            seen.add(entry)
            raw.append(entry)

    for line in wordlist.split(b"\n"):
        add(clean_entry(line).lower())
    for entry in COMMON_AFFIXES + COMMON_PHRASES:
        add(entry)

    total = len(raw)
    expert_size = (total + EXPERT_COUNT - 1) // EXPERT_COUNT
    if expert_size > 32768:
        raise ValueError(f"{total} entries do not fit 32 experts of 32768")
    block = list(COMMON_PHRASES) + [w for w in COMMON_WORDS if w in seen] + list(COMMON_AFFIXES)
    ordered = list(dict.fromkeys(block))
    in_block = set(ordered)
    ordered += [w for w in raw if w not in in_block]

    padded = expert_size * EXPERT_COUNT
    entries = ordered + [b"padding%d" % i for i in range(total, padded)]
    index = {entry: i for i, entry in enumerate(entries)}   # later equal entry wins
    return Vocab(entries, index, expert_size)


@functools.lru_cache(maxsize=None)
def builtin_vocab() -> Vocab:
    """The vocabulary of the built-in word list."""
    return build_vocab((REPO / "assets" / "wordlist.txt").read_bytes())


# --- router -----------------------------------------------------------------

def scan_router(text: bytes | str) -> list[list[int]]:
    """The tolerant bracket-and-number scanner of router state files: only
    the innermost brackets make rows, a "[" inside a row restarts it, empty
    rows vanish, anything else is skipped."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    rows: list[list[int]] = []
    row: list[int] = []
    in_inner = False
    for token in re.finditer(rb"\[|\]|-?[0-9]+", text):
        t = token.group()
        if t == b"[":
            if in_inner:
                row = []
            in_inner = True
        elif t == b"]":
            if row:
                rows.append(row)
                row = []
                in_inner = False
        else:
            value = int(t)
            if not -2**31 <= value <= INT32_MAX:
                raise OverflowError(f"router count {value} outside 32 bits")
            row.append(value)
    return rows


# Every count of the built-in state is 1 except these (row: {column: count}).
_DEFAULT_COUNTS = {
    0: {0: 16, 2: 9, 4: 3, 16: 4, 31: 3},
    1: {0: 4},
    2: {0: 8, 31: 3},
    4: {0: 4},
    15: {16: 2},
    16: {0: 2, 2: 2, 4: 2, 15: 2},
    31: {1: 4},
}
DEFAULT_ROUTER_TEXT = "[[" + "], [".join(
    ", ".join(str(_DEFAULT_COUNTS.get(r, {}).get(c, 1)) for c in range(EXPERT_COUNT))
    for r in range(EXPERT_COUNT)
) + "]]"


def builtin_matrix() -> list[list[int]]:
    return scan_router(DEFAULT_ROUTER_TEXT)


class Router:
    """A private copy of the transition matrix for one message."""

    def __init__(self, matrix: list[list[int]]):
        self.rows = [list(row) for row in matrix]

    def predict(self, prev: int) -> int:
        """Most frequent successor; a tie that includes staying, stays."""
        row = self.rows[prev]
        if not row:
            return prev
        top = max(row)
        return prev if row[prev] == top else row.index(top)

    def update(self, prev: int, actual: int) -> None:
        """Counts a transition and halves the row once its sum passes 128, no
        count below 1, in exact arithmetic: a count at the largest int32 goes
        on to 2^31 before its row is halved."""
        row = self.rows[prev]
        row[actual] += 1
        if sum(row) > 128:
            row[:] = [max(1, v // 2) for v in row]


# --- casing -----------------------------------------------------------------

SPACE_BYTES = b" \t\n\x0b\x0c\r"


def to_lower(w: bytes) -> bytes:
    return w.lower()            # bytes.lower maps A-Z only


def to_upper(w: bytes) -> bytes:
    return w.upper()


def capitalize(w: bytes) -> bytes:
    return w.capitalize()       # first byte upper, the rest lower, ASCII only


def to_title(w: bytes) -> bytes:
    """Each byte after a whitespace byte (and the first) is uppercased, every
    other byte lowercased; punctuation uses up the capital."""
    out = bytearray()
    cap_next = True
    for b in w:
        if b in SPACE_BYTES:
            out.append(b)
            cap_next = True
        else:
            out += bytes([b]).upper() if cap_next else bytes([b]).lower()
            cap_next = False
    return bytes(out)


RECASE = {0: lambda w: w, 1: capitalize, 2: to_upper, 3: to_title}


def get_casing(w: bytes) -> int:
    """The first casing code whose re-casing leaves w as it is, else -1."""
    for code in (0, 1, 2, 3):
        if RECASE[code](w.lower()) == w:
            return code
    return -1


def is_cased(w: bytes) -> bool:
    """Whether a casing code travels with the word: it has an ASCII letter."""
    return w.upper() != w.lower()


# --- tokenizer --------------------------------------------------------------

_LEADING = re.compile(rb"[ \t\n\x0b\x0c\r]*")
_RAW_TOKEN = re.compile(rb"([A-Za-z0-9_]+|[^A-Za-z0-9_ \t\n\x0b\x0c\r]+)([ \t\n\x0b\x0c\r]*)")


def raw_tokenize(text: bytes) -> tuple[bytes, list[tuple[bytes, bytes]]]:
    """Leading whitespace, then (word, spacing) pairs: a word is a run of word
    bytes or of other bytes, its spacing the whitespace after it."""
    lead = _LEADING.match(text).group()
    return lead, [m.groups() for m in _RAW_TOKEN.finditer(text, len(lead))]


def merge_phrases(raw: list[tuple[bytes, bytes]], index) -> list[tuple[bytes, bytes]]:
    """Joins three, else two, raw words separated by single spaces when the
    lowered phrase is an entry; the scan resumes after a merge."""
    out = []
    i = 0
    while i < len(raw):
        for n in (3, 2):
            run = raw[i:i + n]
            if len(run) == n and all(sp == b" " for _, sp in run[:-1]):
                phrase = b" ".join(w for w, _ in run)
                if phrase.lower() in index:
                    out.append((phrase, run[-1][1]))
                    i += n
                    break
        else:
            out.append(raw[i])
            i += 1
    return out


def split_unknown(word: bytes, index, max_key_len: int) -> list[bytes]:
    """Cuts an unknown word into the longest entries of 3 bytes or more, left
    to right; runs of single bytes that are no entry stay together."""
    lower = word.lower()
    pieces: list[bytes] = []
    unknown = b""
    pos = 0
    while pos < len(word):
        size = 1
        for n in range(min(len(word) - pos, max_key_len), 2, -1):
            if lower[pos:pos + n] in index:
                size = n
                break
        chunk = word[pos:pos + size]
        if size <= 2 and chunk.lower() not in index:
            unknown += chunk
        else:
            if unknown:
                pieces.append(unknown)
                unknown = b""
            pieces.append(chunk)
        pos += size
    if unknown:
        pieces.append(unknown)
    return pieces


def tokenize(text: bytes, vocab: Vocab) -> tuple[bytes, list[tuple[bytes, bytes]]]:
    """The compressor's tokens: raw tokens, phrases merged, unknown words of
    word bytes longer than 3 bytes split into known pieces."""
    lead, raw = raw_tokenize(text)
    tokens = []
    for word, spacing in merge_phrases(raw, vocab.index):
        splittable = (len(word) > 3 and word.lower() not in vocab.index
                      and re.search(rb"[A-Za-z0-9_]", word) and b" " not in word)
        if not splittable:
            tokens.append((word, spacing))
            continue
        pieces = split_unknown(word, vocab.index, vocab.max_key_len)
        tokens += [(p, b"") for p in pieces[:-1]] + [(pieces[-1], spacing)]
    return lead, tokens


def is_literal(word: bytes, vocab: Vocab) -> bool:
    return get_casing(word) == -1 or word.lower() not in vocab.index


def fit_long_runs(tokens, vocab: Vocab) -> list[tuple[bytes, bytes]]:
    """A literal word or a spacing longer than one token carries becomes
    several tokens: word pieces with empty spacing, then the word's last piece
    with the first part of its spacing, then empty words with the rest."""
    out = []
    for word, spacing in tokens:
        if len(word) > MAX_RUN_BYTES and is_literal(word, vocab):
            while len(word) > MAX_RUN_BYTES:
                out.append((word[:MAX_RUN_BYTES], b""))
                word = word[MAX_RUN_BYTES:]
        out.append((word, spacing[:MAX_RUN_BYTES]))
        for k in range(MAX_RUN_BYTES, len(spacing), MAX_RUN_BYTES):
            out.append((b"", spacing[k:k + MAX_RUN_BYTES]))
    return out


# --- adaptive models and the rANS coder -------------------------------------

RESCALE_LIMIT = 16383


class Model:
    """One alphabet's frequencies; +1 per coded symbol, halved to odd values
    once the total reaches the limit. Slot ranges are summed when asked for,
    which in Python is cheaper than keeping prefix sums current."""

    def __init__(self, freqs: list[int]):
        self.freqs = list(freqs)
        self.total = sum(self.freqs)

    def cum(self, sym: int) -> int:
        """First slot of `sym`."""
        return sum(self.freqs[:sym])

    def update(self, sym: int) -> None:
        self.freqs[sym] += 1
        self.total += 1
        if self.total >= RESCALE_LIMIT:
            self.freqs = [(f >> 1) | 1 for f in self.freqs]
            self.total = sum(self.freqs)

    def find(self, slot: int) -> int:
        """Lowest symbol whose slot range ends after `slot`."""
        return bisect.bisect_right(list(itertools.accumulate(self.freqs)), slot)


class Models:
    """The nine models of one message, fresh for every call."""

    def __init__(self):
        self.tag = Model([8, 1, 1, 1])
        self.casing = Model([8, 1, 1, 1])
        self.expert = Model([1] * EXPERT_COUNT)
        self.spacing = Model([8, 2, 1])
        self.char = Model([1] * 256)
        self.local_idx_bits = Model([1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1])
        self.dist_bits = Model([1] * 32)
        self.len_bits = Model([1] * 32)
        self.char_len_bits = Model([1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1])


X_MAX = 1 << 63
L = 1 << 31
WORD_MASK = 0xFFFFFFFF
ADAPTIVE, UNIFORM = 0, 1
# Initial states the writer retries from when the plain pass has a fault.
RETRY_STATES = (0x6A09E667, 0x3C6EF373, 0x510E527F, 0x1F83D9AB,
                0x5BE0CD19, 0x428A2F99, 0x71374491, 0x3956C25B)
MAX_FAULTS_TO_RETRY = 2
FLAGGED = 0x80


def encode_varint(n: int) -> bytes:
    out = bytearray()
    while n > 127:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


class Writer:
    """Records symbols as actions and codes them, last to first, in finalize."""

    def __init__(self):
        self.actions: list[tuple[int, int, int, int]] = []

    def adaptive(self, model: Model, sym: int) -> None:
        self.actions.append((ADAPTIVE, model.cum(sym), model.freqs[sym], model.total))
        model.update(sym)

    def uniform(self, val: int, bits: int) -> None:
        if bits > 0:
            self.actions.append((UNIFORM, val, bits, 0))

    def number(self, val: int, bits_model: Model) -> None:
        """Bit length as a model symbol, the bits below the leading one as a
        uniform field."""
        bits = val.bit_length()
        self.adaptive(bits_model, bits)
        if bits > 1:
            self.uniform(val - (1 << (bits - 1)), bits - 1)

    def code(self, x: int, fault_budget: float):
        """Codes every action from initial state x. A fault is a read after
        which the reader would pull a word although none was emitted there:
        the state is below L, no word moved at this action, and words are
        still to come. Returns (words, faults, final state), or None past
        `fault_budget` faults."""
        words: list[int] = []
        faults: list[int] = []
        emitted_any = False
        for i in range(len(self.actions) - 1, -1, -1):
            kind, a, b, c = self.actions[i]
            x_max = (X_MAX // c) * b if kind == ADAPTIVE else X_MAX >> b
            emitted = False
            while x >= x_max:
                words.append(x & WORD_MASK)
                x >>= 32
                emitted = True
            if not emitted and x < L and emitted_any:
                faults.append(i)
                if len(faults) > fault_budget:
                    return None
            emitted_any = emitted_any or emitted
            if kind == ADAPTIVE:
                x = (x // b) * c + x % b + a
            else:
                x = (x << b) | a
        return words, faults, x

    def finalize(self) -> bytes:
        """The plain payload from state 1; on a few faults, the first retry
        state that codes without one; otherwise the flagged payload, which
        lists the reads after which the reader must not pull."""
        words, faults, state = self.code(1, float("inf"))
        if faults and len(faults) <= MAX_FAULTS_TO_RETRY:
            for initial in RETRY_STATES:
                retry = self.code(initial, 0)
                if retry is not None:
                    words, faults, state = retry
                    break
        return layout(words, faults, state)


def layout(words: list[int], faults: list[int], state: int) -> bytes:
    """State bytes behind their count (flagged when there are faults), the
    skip list as ascending gaps, then the words in the reader's order."""
    size = max(1, (state.bit_length() + 7) // 8)
    out = bytearray([size | (FLAGGED if faults else 0)]) + state.to_bytes(size, "big")
    if faults:
        ascending = faults[::-1]
        out += encode_varint(len(ascending))
        out += b"".join(encode_varint(i - prev) for prev, i in zip([0] + ascending, ascending))
    for w in reversed(words):
        out += w.to_bytes(4, "big")
    return bytes(out)


def lenient_varint(data: bytes, pos: int) -> tuple[int, int]:
    """A varint that never fails: a cut-off one keeps the groups read, groups
    beyond 64 bits are dropped."""
    value = shift = 0
    while pos < len(data):
        b = data[pos]
        pos += 1
        if shift < 64:
            value |= (b & 0x7F) << shift
        if b < 0x80:
            break
        shift += 7
    return value & (2**64 - 1), pos


def header_varint(data: bytes, pos: int) -> tuple[int | None, int]:
    """A header varint: None when cut off, longer than ten bytes or holding
    bits beyond 64."""
    value = 0
    for k in range(10):
        if pos >= len(data):
            return None, pos
        b = data[pos]
        pos += 1
        if k == 9 and b & 0x7F > 1:
            return None, pos
        value |= (b & 0x7F) << (7 * k)
        if b < 0x80:
            return value, pos
    return None, pos


class Reader:
    """Reads a payload symbol by symbol. Lenient like lexpak's: missing bytes
    read as zero, the state takes as many bytes as the first byte says (64
    bits kept), and a flagged payload's list of reads that pull no word is
    followed in order."""

    def __init__(self, payload: bytes):
        self.data = payload
        self.pos = 0
        self.x = 1
        self.skips: list[int] = []
        self.next_skip = 0
        self.reads = 0
        if not payload:
            return
        first = payload[0]
        self.pos = 1
        self.x = 0
        for _ in range(first & 0x7F):
            self.x = ((self.x << 8) | self._byte()) & (2**64 - 1)
        if first & FLAGGED:
            count, self.pos = lenient_varint(payload, self.pos)
            index = 0
            while len(self.skips) < count and self.pos < len(payload):
                gap, self.pos = lenient_varint(payload, self.pos)
                index = (index + gap) & (2**64 - 1)
                self.skips.append(index)

    def _byte(self) -> int:
        if self.pos < len(self.data):
            self.pos += 1
            return self.data[self.pos - 1]
        return 0

    def _renormalize(self) -> None:
        read = self.reads
        self.reads += 1
        # Skips are taken strictly in list order; one already passed blocks the rest.
        if self.next_skip < len(self.skips) and self.skips[self.next_skip] == read:
            self.next_skip += 1
            return
        while self.x < L and self.pos < len(self.data):
            word = 0
            for _ in range(4):
                word = (word << 8) | self._byte()
            self.x = (self.x << 32) | word

    def adaptive(self, model: Model) -> int:
        slot = self.x % model.total
        sym = model.find(slot)
        self.x = (self.x // model.total) * model.freqs[sym] + slot - model.cum(sym)
        model.update(sym)
        self._renormalize()
        return sym

    def uniform(self, bits: int) -> int:
        if bits <= 0:
            return 0
        val = self.x & ((1 << bits) - 1)
        self.x >>= bits
        self._renormalize()
        return val

    def number(self, bits_model: Model) -> int:
        bits = self.adaptive(bits_model)
        if bits == 0:
            return 0
        return (1 << (bits - 1)) | self.uniform(bits - 1)


# --- spacing ----------------------------------------------------------------

SP_ONE_SPACE, SP_EMPTY, SP_SPELLED = 0, 1, 2


def write_bytes(w: Writer, m: Models, data: bytes) -> None:
    w.number(len(data), m.char_len_bits)
    for b in data:
        w.adaptive(m.char, b)


def read_bytes(r: Reader, m: Models) -> bytes:
    return bytes(r.adaptive(m.char) for _ in range(r.number(m.char_len_bits)))


def write_spacing(w: Writer, m: Models, spacing: bytes) -> None:
    if spacing == b" ":
        w.adaptive(m.spacing, SP_ONE_SPACE)
    elif spacing == b"":
        w.adaptive(m.spacing, SP_EMPTY)
    else:
        w.adaptive(m.spacing, SP_SPELLED)
        write_bytes(w, m, spacing)


def read_spacing(r: Reader, m: Models) -> bytes:
    sp_tag = r.adaptive(m.spacing)
    if sp_tag == SP_ONE_SPACE:
        return b" "
    if sp_tag == SP_EMPTY:
        return b""
    return read_bytes(r, m)


# --- match finder -----------------------------------------------------------

MAX_WINDOW = 2_000_000
MAX_CHAIN = 128
GOOD_ENOUGH_LEN = 32


class MatchFinder:
    """Per word, the newest positions at which a coding step started. A match
    is the longest run of tokens (word and spacing) that repeats the tokens at
    the current position and ends before it; ties go to the newest."""

    def __init__(self, tokens: list[tuple[bytes, bytes]]):
        self.tokens = tokens
        self.positions: dict[bytes, deque[int]] = {}

    def find(self, c: int) -> tuple[int, int] | None:
        tokens = self.tokens
        queue = self.positions.setdefault(tokens[c][0], deque())
        while queue and queue[0] < c - MAX_WINDOW:
            queue.popleft()
        best_len = best_dist = 0
        max_possible = len(tokens) - c
        for examined, j in enumerate(reversed(queue)):
            if examined == MAX_CHAIN:
                break
            n = 0
            while j + n < c and n < max_possible and tokens[j + n] == tokens[c + n]:
                n += 1
            if n > best_len:
                best_len, best_dist = n, c - j
                if best_len >= GOOD_ENOUGH_LEN:
                    break
        queue.append(c)
        if len(queue) > MAX_CHAIN:
            queue.popleft()
        return (best_dist, best_len) if best_len else None


# --- compressor -------------------------------------------------------------

TAG_PREDICTED, TAG_EXPERT, TAG_LITERAL, TAG_BACKREF = 0, 1, 2, 3


def record_symbols(text: bytes, vocab: Vocab, matrix: list[list[int]]):
    """Tokenizes `text` and records the symbols of every coding step: a
    back-reference where the match finder has one, else a vocabulary word
    (predicted or with its expert) or a literal. Returns the leading
    whitespace, the tokens and the writer, which has not coded anything yet."""
    lead, tokens = tokenize(text, vocab)
    tokens = fit_long_runs(tokens, vocab)
    m = Models()
    w = Writer()
    router = Router(matrix)
    finder = MatchFinder(tokens)
    prev = 0
    i = 0
    while i < len(tokens):
        match = finder.find(i)
        if match:
            dist, length = match
            w.adaptive(m.tag, TAG_BACKREF)
            w.number(dist, m.dist_bits)
            w.number(length, m.len_bits)
            for word, _ in tokens[i:i + length]:
                expert = vocab.expert_of(word)
                router.update(prev, expert)
                prev = expert
            i += length
            continue
        word, spacing = tokens[i]
        predicted = router.predict(prev)
        casing = get_casing(word)
        idx = vocab.index.get(word.lower()) if casing != -1 else None
        if idx is not None:
            expert = idx // vocab.expert_size
            if expert == predicted:
                w.adaptive(m.tag, TAG_PREDICTED)
            else:
                w.adaptive(m.tag, TAG_EXPERT)
                w.adaptive(m.expert, expert)
            w.number(idx % vocab.expert_size, m.local_idx_bits)
            if is_cased(word):
                w.adaptive(m.casing, casing)
        else:
            expert = LITERAL_EXPERT
            w.adaptive(m.tag, TAG_LITERAL)
            write_bytes(w, m, word)
        write_spacing(w, m, spacing)
        router.update(prev, expert)
        prev = expert
        i += 1
    return lead, tokens, w


def compress(text: bytes, vocab: Vocab, matrix: list[list[int]]) -> bytes:
    """The packed stream of `text`: token count, leading length, leading
    whitespace, payload; empty for the empty text."""
    lead, tokens, w = record_symbols(text, vocab, matrix)
    if not lead and not tokens:
        return b""
    return encode_varint(len(tokens)) + encode_varint(len(lead)) + lead + w.finalize()


# --- decompressor -----------------------------------------------------------

class Refused(ValueError):
    """The stream breaks one of the reader's rules; `reason` is a pattern that
    lexpak's own refusal of the same stream matches."""

    def __init__(self, reason: str):
        super().__init__(reason)
        self.reason = reason


class GaveUp(Exception):
    """More tokens than the caller allowed; says nothing about the stream."""


# Patterns of lexpak's messages (which also say where: byte, token).
BAD_COUNT = r"bad token count"
BAD_LEAD_LENGTH = r"bad leading whitespace length"
LEAD_PAST_END = r"leading whitespace of \d+ bytes runs past the end"
STATE_EXHAUSTED = r"coder state exhausted"
INDEX_OUTSIDE = r"word index \d+ outside the vocabulary"
BACKREF_BEFORE_START = r"back-reference distance \d+ reaches before the first token"
BACKREF_PAST_COUNT = r"back-reference of \d+ tokens runs past the announced token count"
TOO_MANY_EMPTY = r"too many empty back-references"
BEYOND_PAYLOAD = r"tokens beyond the end of the payload"
EMPTY_TOKEN = r"token with neither a word nor a spacing"
# Rules that stop a stream only after it has run for a while.
RUNAWAY_REASONS = (STATE_EXHAUSTED, TOO_MANY_EMPTY, BEYOND_PAYLOAD)

MAX_STATELESS = 32        # a writer makes at most this many such tokens in a row
MAX_EMPTY_BACKREFS = 1 << 16


def decompress(packed: bytes, vocab: Vocab, matrix: list[list[int]], *,
               max_tokens: int = 1_000_000) -> bytes:
    """The text of a packed stream. Raises Refused for every stream lexpak
    refuses, and GaveUp once more than `max_tokens` tokens would exist."""
    if not packed:
        return b""
    count, pos = header_varint(packed, 0)
    if count is None or count > INT32_MAX:
        raise Refused(BAD_COUNT)
    lead_len, pos = header_varint(packed, pos)
    if lead_len is None or lead_len > INT32_MAX:
        raise Refused(BAD_LEAD_LENGTH)
    if lead_len > len(packed) - pos:
        raise Refused(LEAD_PAST_END)
    lead = packed[pos:pos + lead_len]
    r = Reader(packed[pos + lead_len:])
    m = Models()
    router = Router(matrix)
    prev = 0
    tokens: list[tuple[bytes, bytes]] = []
    stateless = empty_backrefs = 0
    while len(tokens) < count:
        if r.x == 0:
            raise Refused(STATE_EXHAUSTED)
        before = (r.x, r.pos)
        predicted = router.predict(prev)
        tag = r.adaptive(m.tag)
        if tag in (TAG_PREDICTED, TAG_EXPERT):
            expert = predicted if tag == TAG_PREDICTED else r.adaptive(m.expert)
            local = r.number(m.local_idx_bits)
            # A local index is an index inside its expert, so one past the
            # expert's size is refused even where the sum would still land
            # inside the vocabulary.
            idx = expert * vocab.expert_size + local
            if local >= vocab.expert_size or idx >= len(vocab.entries):
                raise Refused(INDEX_OUTSIDE)
            word = vocab.entries[idx]
            if is_cased(word):
                word = RECASE[r.adaptive(m.casing)](word)
            tokens.append((word, read_spacing(r, m)))
            router.update(prev, expert)
            prev = expert
        elif tag == TAG_LITERAL:
            word = read_bytes(r, m)
            spacing = read_spacing(r, m)
            # Every token a writer makes carries a byte; nothing else would
            # bound how many tokens a few bytes of stream can ask for.
            if not word and not spacing:
                raise Refused(EMPTY_TOKEN)
            tokens.append((word, spacing))
            router.update(prev, LITERAL_EXPERT)
            prev = LITERAL_EXPERT
        else:
            dist = r.number(m.dist_bits)
            length = r.number(m.len_bits)
            have = len(tokens)
            if not 1 <= dist <= have:
                raise Refused(BACKREF_BEFORE_START)
            if length > count - have:
                raise Refused(BACKREF_PAST_COUNT)
            if length == 0:
                empty_backrefs += 1
                if empty_backrefs > MAX_EMPTY_BACKREFS:
                    raise Refused(TOO_MANY_EMPTY)
            if have + length > max_tokens:
                raise GaveUp(f"a back-reference to {have + length} tokens")
            for k in range(length):
                token = tokens[have - dist + k]    # one at a time: overlaps repeat
                expert = vocab.expert_of(token[0])
                router.update(prev, expert)
                prev = expert
                tokens.append(token)
        if (r.x, r.pos) == before:
            stateless += 1
            if stateless > MAX_STATELESS:
                raise Refused(BEYOND_PAYLOAD)
        else:
            stateless = 0
        if len(tokens) > max_tokens:
            raise GaveUp(f"{len(tokens)} tokens")
    return lead + b"".join(w + s for w, s in tokens)


# --- composing streams by hand ----------------------------------------------

class Composer:
    """Writes a stream symbol by symbol, keeping models and router in step
    with what a reader replays, and the text the stream stands for.

    Token methods (word, literal, backref) keep everything in step; the raw
    symbol methods (tag, expert, number, casing, spacing, raw_bytes) leave
    the router and the text alone, for streams that break the grammar."""

    def __init__(self, vocab: Vocab | None = None, matrix: list[list[int]] | None = None):
        self.vocab = vocab or builtin_vocab()
        self.models = Models()
        self.writer = Writer()
        self.router = Router(matrix or builtin_matrix())
        self.prev = 0
        self.tokens: list[tuple[bytes, bytes]] = []

    # raw symbols
    def tag(self, tag: int) -> "Composer":
        self.writer.adaptive(self.models.tag, tag)
        return self

    def expert(self, expert: int) -> "Composer":
        self.writer.adaptive(self.models.expert, expert)
        return self

    def number(self, model: str, value: int) -> "Composer":
        self.writer.number(value, getattr(self.models, model))
        return self

    def casing(self, code: int) -> "Composer":
        self.writer.adaptive(self.models.casing, code)
        return self

    def spacing(self, spacing: bytes) -> "Composer":
        write_spacing(self.writer, self.models, spacing)
        return self

    def raw_bytes(self, data: bytes) -> "Composer":
        write_bytes(self.writer, self.models, data)
        return self

    def predicted(self) -> int:
        return self.router.predict(self.prev)

    def _advance(self, expert: int) -> None:
        self.router.update(self.prev, expert)
        self.prev = expert

    # whole tokens
    def word(self, word: bytes, spacing: bytes = b" ", *, tag: int | None = None,
             casing: int | None = None) -> "Composer":
        """A vocabulary word as written in the text; tag 0 when its expert is
        the predicted one unless `tag` says otherwise; `casing` overrides the
        code (the text then holds what the reader makes of it)."""
        idx = self.vocab.index[word.lower()]
        expert, local = divmod(idx, self.vocab.expert_size)
        if tag is None:
            tag = TAG_PREDICTED if expert == self.predicted() else TAG_EXPERT
        self.tag(tag)
        if tag == TAG_EXPERT:
            self.expert(expert)
        self.number("local_idx_bits", local)
        stored = self.vocab.entries[idx]
        if is_cased(stored):
            code = get_casing(word) if casing is None else casing
            self.casing(code)
            word = RECASE[code](stored)
        else:
            word = stored
        self.spacing(spacing)
        self._advance(expert)
        self.tokens.append((word, spacing))
        return self

    def literal(self, word: bytes, spacing: bytes = b" ") -> "Composer":
        self.tag(TAG_LITERAL).raw_bytes(word).spacing(spacing)
        self._advance(LITERAL_EXPERT)
        self.tokens.append((word, spacing))
        return self

    def backref(self, dist: int, length: int) -> "Composer":
        """Tag 3; the copy is made (one token at a time) only where the
        distance reaches a token."""
        self.tag(TAG_BACKREF).number("dist_bits", dist).number("len_bits", length)
        if 1 <= dist <= len(self.tokens):
            for _ in range(length):
                token = self.tokens[-dist]
                self._advance(self.vocab.expert_of(token[0]))
                self.tokens.append(token)
        return self

    def text(self, lead: bytes = b"") -> bytes:
        return lead + b"".join(w + s for w, s in self.tokens)

    def pack(self, *, count: int | None = None, lead: bytes = b"",
             lead_len: int | None = None, initial_state: int | None = None,
             list_faults: bool = True) -> bytes:
        """Header (token count and leading length, either may lie), leading
        whitespace and payload. With `initial_state` the payload is coded from
        that state as it comes: flagged if it faults, or, without
        `list_faults`, plain with the faults left in (a broken payload)."""
        count = len(self.tokens) if count is None else count
        lead_len = len(lead) if lead_len is None else lead_len
        if initial_state is None:
            payload = self.writer.finalize()
        else:
            words, faults, state = self.writer.code(initial_state, float("inf"))
            payload = layout(words, faults if list_faults else [], state)
        return encode_varint(count) + encode_varint(lead_len) + lead + payload


def faulty_initial_state(writer: Writer) -> int | None:
    """An initial state below L from which the writer's actions fault, or
    None. Faults are far too rare to meet by chance, so they are aimed at:
    the state that reaches the first emission grows with the initial state,
    so the smallest initial state that makes a given action emit first leaves
    the lowest state after the emission, where a fault lies if anywhere."""
    actions = writer.actions

    def first_emission(x: int) -> int:
        for i in range(len(actions) - 1, -1, -1):
            kind, a, b, c = actions[i]
            if x >= ((X_MAX // c) * b if kind == ADAPTIVE else X_MAX >> b):
                return i
            x = (x // b) * c + x % b + a if kind == ADAPTIVE else (x << b) | a
        return -1

    lo = 2
    while lo < L:
        emits_at = first_emission(lo)
        for s in range(lo, min(lo + 64, L)):
            if writer.code(s, float("inf"))[1]:
                return s
        # The smallest state that makes an earlier-coded action emit first.
        hi = L
        while lo + 1 < hi:
            mid = (lo + hi) // 2
            if first_emission(mid) > emits_at:
                hi = mid
            else:
                lo = mid
        lo = hi
    return None
