"""Domain vocabularies: a word list and a router state trained on a user's texts.

The built-in word list holds English words only, so punctuation, numbers and
names are spelled out byte by byte, which is dear in a short message whose
models start fresh. A list built from the user's own messages holds those
pieces and their frequent two- and three-word runs, and a router trained with
that list predicts the user's experts better.

    from lexpak.training import train_vocabulary
    report = train_vocabulary(messages, "assets-dir")             # or files=[...]
    codec = lexpak.Codec(report.wordlist_path, report.router_path)

Counting runs in the engine (the codec's own tokenizer, without the
interpreter lock, on every core) and streams: the corpus is read a chunk at a
time, several times over, and never held whole; only bounded samples of it
are kept, to train the router and to measure held-out messages. A Dask bag of
messages trains the same way, its partitions counted on the workers.
"""
from __future__ import annotations

import os
import queue
import re
import tempfile
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any
from pathlib import Path

from lexpak import Codec, _engine
from lexpak.corpus import check_split, in_batches, read_batches, read_messages

WORDLIST_NAME = "wordlist.txt"
ROUTER_NAME = "router.json"

EXPERT_COUNT = 32
# The packed stream codes a local index in at most 15 bits.
MAX_EXPERT_SIZE = 32_768
MAX_ENTRIES = EXPERT_COUNT * MAX_EXPERT_SIZE
# Longer runs are one-off noise (rules, hex dumps) and only slow the builder.
MAX_ENTRY_BYTES = 256
MAX_PHRASE_WORDS = 3

# One message in five is held out (chosen by its hash, so that any order or
# partitioning holds out the same ones) for choosing the size and the report.
HOLDOUT_EVERY = 5
# What is kept of the corpus besides counts: the router learns from the first
# messages up to this many bytes (its counts are halved as they grow, so
# later ones would only replace earlier ones), and held-out measurements use
# the first held-out messages up to this many bytes.
ROUTER_SAMPLE_BYTES = 16 << 20
HELD_OUT_SAMPLE_BYTES = 4 << 20
# Distinct keys a counter keeps before pruning (about 60 bytes each).
COUNTER_CAPACITY = 1 << 22
# Messages handed to the engine at a time.
BATCH_BYTES = 4 << 20
# A two-word run must recur this often (in distinct messages) to be an entry:
# a phrase that fires once saves a token once but costs an index for good.
MIN_PHRASE_COUNT = 2
# Weight of a word's occurrences that phrases took over.
ABSORBED_SHARE = 0.05
# Dropping a phrase frees its words for other phrases; two rounds settle it.
PHRASE_ROUNDS = 2
# Sizes always tried when none is given.
SIZE_STEPS = tuple(EXPERT_COUNT << k for k in range(8, 12))
# Beyond them the size keeps doubling, up to the format's largest, while each
# doubling makes the held-out messages smaller by this share at least: a
# larger list loads slower and takes more memory in every process using it.
LARGE_SIZE_GAIN = 0.01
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

_PADDING_NAME = re.compile(rb"padding[0-9]+")


# --- messages and tokens ------------------------------------------------------------

def split_messages(data: bytes, unit: str = "paragraph") -> list[bytes]:
    """Cuts a corpus held in memory into its messages (see lexpak.corpus)."""
    import io

    return list(read_messages(io.BytesIO(data), unit))


def _usable_entry(entry: bytes) -> bool:
    """Whether the builder keeps the entry as it is and the codec can use it."""
    return (0 < len(entry) <= MAX_ENTRY_BYTES
            and entry == entry.strip(b" ")
            and not any(b < 0x20 or b == 0x7F for b in entry)
            and _PADDING_NAME.fullmatch(entry) is None)


# --- sources: the corpus, readable again for every pass ------------------------------

# (phase, bytes done, bytes in all or 0, messages done)
Progress = Callable[[str, int, int, int], None]


class _Source:
    """Messages in batches, as often as asked; `size` is the bytes of a pass (0: unknown)."""

    size = 0

    def batches(self) -> Iterator[list[bytes]]:
        raise NotImplementedError


def _batched(messages: Iterable[bytes]) -> Iterator[list[bytes]]:
    return in_batches((m for m in messages if m), BATCH_BYTES)


def _read_ahead(batches: Iterator[list[bytes]]) -> Iterator[list[bytes]]:
    """The batches, the next one read on a thread of its own while the
    engine counts this one (it lets go of the interpreter as it counts)."""
    ready: queue.Queue[tuple[list[bytes] | None, BaseException | None]] = queue.Queue(maxsize=1)
    stop = threading.Event()

    def offer(item: tuple[list[bytes] | None, BaseException | None]) -> bool:
        while not stop.is_set():
            try:
                ready.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False  # the batches are no longer wanted

    def read() -> None:
        try:
            for batch in batches:
                if not offer((batch, None)):
                    return
            offer((None, None))
        except BaseException as e:  # handed to the reader of the batches
            offer((None, e))

    reader = threading.Thread(target=read, name="lexpak-read-ahead", daemon=True)
    reader.start()
    try:
        while True:
            batch, failure = ready.get()
            if failure is not None:
                raise failure
            if batch is None:
                return
            yield batch
    finally:
        stop.set()
        reader.join()


class _FileSource(_Source):
    """Corpus files, split into messages a chunk at a time."""

    def __init__(self, paths: Sequence[str | os.PathLike[str]], split: str):
        check_split(split)
        self.paths = [os.fspath(p) for p in paths]
        self.split = split
        self.size = sum(os.stat(p).st_size for p in self.paths)

    def batches(self) -> Iterator[list[bytes]]:
        def read() -> Iterator[list[bytes]]:
            for path in self.paths:
                with open(path, "rb") as f:
                    yield from read_batches(f, self.split, BATCH_BYTES)

        yield from _read_ahead(read())


class _SpilledSource(_Source):
    """An iterable that can be walked once (a generator, standard input),
    spilled to a temporary file on the first pass and read back from it."""

    def __init__(self, texts: Iterable[str | bytes]):
        self._texts: Iterable[str | bytes] | None = texts
        self._spill = tempfile.TemporaryFile()
        self.size = 0

    def batches(self) -> Iterator[list[bytes]]:
        if self._texts is not None:
            texts, self._texts = self._texts, None
            for batch in _batched(_as_bytes(t) for t in texts):
                for message in batch:
                    self._spill.write(len(message).to_bytes(8, "little") + message)
                self.size += sum(map(len, batch))
                yield batch
            return
        self._spill.seek(0)

        def stored() -> Iterator[bytes]:
            while head := self._spill.read(8):
                yield self._spill.read(int.from_bytes(head, "little"))

        yield from _read_ahead(_batched(stored()))


class _ListSource(_Source):
    def __init__(self, messages: Sequence[bytes]):
        self.messages = messages
        self.size = sum(map(len, messages))

    def batches(self) -> Iterator[list[bytes]]:
        yield from _batched(self.messages)


def _is_dask_bag(texts: object) -> bool:
    return hasattr(texts, "map_partitions") and hasattr(texts, "npartitions")


def dask_messages(paths: Sequence[str | os.PathLike[str]], split: str = "paragraph"):  # type: ignore[no-untyped-def]
    """A Dask bag of the messages of corpus files, each file read by a worker:
    the files must be where the workers can open them."""
    import dask.bag as db

    check_split(split)

    def read(files: Iterable[str]) -> list[bytes]:
        out: list[bytes] = []
        for path in files:
            with open(path, "rb") as f:
                out.extend(read_messages(f, split))
        return out

    names = [os.fspath(p) for p in paths]
    return db.from_sequence(names, npartitions=len(names)).map_partitions(read)


# --- counting -------------------------------------------------------------------------

def _sample_room() -> list[int]:
    return [ROUTER_SAMPLE_BYTES, HELD_OUT_SAMPLE_BYTES, ROUTER_SAMPLE_BYTES]


@dataclass
class Samples:
    """What a pass keeps of the corpus: the first messages of each kind, up
    to a bound in bytes, in corpus order."""
    train: list[bytes] = field(default_factory=list)      # training messages
    held_out: list[bytes] = field(default_factory=list)   # held-out messages
    everything: list[bytes] = field(default_factory=list)  # any message
    train_messages: int = 0
    held_out_messages: int = 0
    held_out_bytes: int = 0
    # Bytes each list may still take; 0 once a message did not fit, since
    # nothing after it belongs to the prefix.
    room: list[int] = field(default_factory=_sample_room)

    def _keep(self, slot: int, message: bytes) -> None:
        kept = (self.train, self.held_out, self.everything)[slot]
        if self.room[slot] >= len(message):
            kept.append(message)
            self.room[slot] -= len(message)
        else:
            self.room[slot] = 0

    def take(self, batch: list[bytes], holdout: int) -> None:
        """Keeps what fits of the next messages."""
        if not any(self.room):
            return  # every list is full: the rest of the corpus only counts
        for message, held in zip(batch, _engine.held_out(batch, holdout)):
            self._keep(1 if held else 0, message)
            self._keep(2, message)

    def extend(self, later: Samples) -> None:
        """Appends the samples of the messages that follow these."""
        for slot, kept in enumerate((later.train, later.held_out, later.everything)):
            for message in kept:
                self._keep(slot, message)
            if later.room[slot] == 0:
                self.room[slot] = 0

    def tally(self, train: _engine.TrainingCounter, held: _engine.TrainingCounter | None) -> None:
        """Takes the numbers of messages from the pass's counters."""
        self.train_messages = train.messages
        if held is not None:
            self.held_out_messages = held.messages
            self.held_out_bytes = held.bytes


Restrict = tuple[_engine.TrainingCounter, "_engine.TrainingCounter | None"]


def _counters(phrases: Sequence[bytes] | None, candidates: bool, held_out: bool,
              restrict: Restrict | None
              ) -> tuple[_engine.TrainingCounter, _engine.TrainingCounter | None]:
    """Empty counters for a pass: new ones, or restricted to the keys of an
    earlier pass that pruned."""
    def one(earlier: _engine.TrainingCounter | None, candidates: bool) -> _engine.TrainingCounter:
        if earlier is not None:
            return earlier.restricted()
        return _engine.TrainingCounter(phrases, candidates=candidates, capacity=COUNTER_CAPACITY)

    # Phrases are chosen on the training messages: the held-out ones count no candidates.
    return (one(restrict[0] if restrict else None, candidates),
            one(restrict[1] if restrict else None, False) if held_out else None)


class _Counting:
    """The passes of one training: over a source on this machine, or over a
    Dask bag on its workers. Each pass counts the training messages and,
    when asked, the held-out ones apart."""

    def __init__(self, source: _Source | None, bag: object, threads: int,
                 progress: Progress | None, holdout: int = HOLDOUT_EVERY):
        self.source = source
        self.bag = bag
        self.threads = threads
        self.progress = progress
        # One message in `holdout` is held out; 0: none, every message trains.
        self.holdout = holdout
        self.passes = 0

    def _report(self, phase: str, done: int, messages: int) -> None:
        if self.progress is not None:
            self.progress(phase, done, self.source.size if self.source is not None else 0, messages)

    def count(self, phrases: Sequence[bytes] | None, candidates: bool, held_out: bool,
              phase: str, samples: Samples | None = None
              ) -> tuple[_engine.TrainingCounter, _engine.TrainingCounter | None]:
        """Counts of the training messages (and of the held-out ones, unless
        nothing is held out), exact: where pruning dropped keys, the
        survivors are counted again."""
        held_out = held_out and self.holdout > 1
        train, held = self._count_once(phrases, candidates, held_out, phase, samples, None)
        if train.floor or (held is not None and held.floor):
            train, held = self._count_once(phrases, candidates, held_out, phase + " (exact)", None,
                                           (train, held))
        return train, held

    def _count_once(self, phrases: Sequence[bytes] | None, candidates: bool, held_out: bool,
                    phase: str, samples: Samples | None, restrict: Restrict | None
                    ) -> tuple[_engine.TrainingCounter, _engine.TrainingCounter | None]:
        self.passes += 1
        if self.bag is not None:
            return _dask_count(self.bag, phrases, candidates, held_out, samples, restrict,
                               self.holdout)
        assert self.source is not None
        train, held = _counters(phrases, candidates, held_out, restrict)
        done = messages = 0
        self._report(phase, 0, 0)
        for batch in self.source.batches():
            train.add(batch, self.threads, self.holdout, held)
            if samples is not None:
                samples.take(batch, self.holdout)
            done += sum(map(len, batch))
            messages += len(batch)
            self._report(phase, done, messages)
        if samples is not None:
            samples.tally(train, held)
        return train, held


# Partial counts merged on a Dask worker at a time: a tree of merges, so that
# no one process ever holds the counts of every partition.
DASK_MERGE_FAN_IN = 8


def _dask_count(bag: Any, phrases: Sequence[bytes] | None, candidates: bool, held_out: bool,
                samples: Samples | None, restrict: Restrict | None, holdout: int
                ) -> tuple[_engine.TrainingCounter, _engine.TrainingCounter | None]:
    """One pass over a Dask bag: each partition counted on a worker, the
    counters merged in partition order; samples taken the same way."""
    from dask import delayed

    Part = tuple[_engine.TrainingCounter, "_engine.TrainingCounter | None", "Samples | None"]

    def count_partition(messages: Iterable[str | bytes], earlier: Restrict | None) -> list[Part]:
        part = [_as_bytes(m) for m in messages]
        train, held = _counters(phrases, candidates, held_out, earlier)
        train.add(part, 1, holdout, held)
        local = None
        if samples is not None:
            local = Samples()
            local.take(part, holdout)
        return [(train, held, local)]

    def first(parts: Iterable[Part]) -> Part:
        return next(iter(parts))

    def merge(results: Iterable[Part]) -> Part:
        parts = iter(results)
        train, held, local = next(parts)
        for other in parts:
            train.merge(other[0])
            if held is not None and other[1] is not None:
                held.merge(other[1])
            if local is not None and other[2] is not None:
                local.extend(other[2])
        return train, held, local

    counted = bag.map_partitions(count_partition, delayed(restrict))
    train, held, local = counted.reduction(first, merge, split_every=DASK_MERGE_FAN_IN).compute()
    if samples is not None and local is not None:
        samples.extend(local)
        samples.tally(train, held)
    return train, held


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


@dataclass
class Counts:
    """What ranking needs: counts after merging the chosen phrases (codable
    and mixed case), the counts of words before any merging, and the phrases."""
    codable: dict[bytes, int]
    mixed: dict[bytes, int]
    unmerged: dict[bytes, int]
    phrases: set[bytes]
    total: int  # every codable count, including those too small to list


# Keys handed to Python for ranking at most: far more than a list can hold.
RANKED_KEYS = 1 << 21


def _combined(first: _engine.TrainingCounter, second: _engine.TrainingCounter | None
              ) -> _engine.TrainingCounter:
    if second is None:
        return first
    both = first.copy()
    both.merge(second)
    return both


def count_entries(counting: _Counting, base: Sequence[bytes],
                  min_phrase_count: int = MIN_PHRASE_COUNT,
                  samples: Samples | None = None) -> tuple[Counts, Counts]:
    """Counts for ranking: of the training messages (for the held-out trials)
    and of all messages (for the assets written). Phrases are chosen on the
    training messages: runs that recur in at least `min_phrase_count`
    messages, then, in rounds, those that merging picks often enough and that
    seldom come in a case no code restores."""
    first, first_held = counting.count(None, True, True, "counting words and phrases", samples)
    phrases = {p for p in first.counts("phrase", min_phrase_count, RANKED_KEYS) if _usable_entry(p)}
    fixed = {p.encode() for p in BUILDER_PHRASES}
    phrases |= fixed | {p for p in base if b" " in p}
    for r in range(PHRASE_ROUNDS):
        merged, _ = counting.count(sorted(phrases), False, False,
                                   f"choosing phrases, round {r + 1} of {PHRASE_ROUNDS}")
        codable, mixed = merged.counts("codable"), merged.counts("mixed")
        phrases = {p for p in phrases
                   if p in fixed or _phrase_pays(p, codable.get(p, 0), mixed.get(p, 0), min_phrase_count)}
    final, final_held = counting.count(sorted(phrases), False, True, "counting after merging phrases")

    def counts(merged: _engine.TrainingCounter, unmerged: _engine.TrainingCounter) -> Counts:
        return Counts(merged.counts("codable", 1, RANKED_KEYS), merged.counts("mixed", 1, RANKED_KEYS),
                      unmerged.counts("codable", 1, RANKED_KEYS), phrases, merged.total("codable"))

    return (counts(final, first),
            counts(_combined(final, final_held), _combined(first, first_held)))


def rank_entries(messages: Sequence[bytes] | Counts, base: Sequence[bytes] | None = None,
                 prior_weight: float = PRIOR_TOKENS_PER_DOMAIN_TOKEN,
                 min_phrase_count: int = MIN_PHRASE_COUNT) -> list[tuple[bytes, float, float]]:
    """Every candidate entry with its expected count and estimated saving, best first.

    Candidates are the lowercase tokens of the messages, their frequent
    two- and three-word runs, and the base (built-in) list. Counts are taken
    after phrase merging so a phrase takes its words' occurrences over. The
    base list adds an English prior so a small corpus still holds "because".
    `messages` may be the messages themselves (all of them are counted) or
    counts made by count_entries.
    """
    if isinstance(messages, Counts):
        counts = messages
    else:
        # Every message counts: none is held out here.
        counting = _Counting(_ListSource(list(messages)), None, 0, None, holdout=0)
        counts = count_entries(counting, base or (), min_phrase_count)[1]
    codable: dict[bytes, float] = dict(counts.codable)
    # A word that the chosen phrases absorb everywhere here (the "," of
    # ", thanks") still occurs on its own elsewhere: keep it, further back.
    for word, count in counts.unmerged.items():
        codable[word] = codable.get(word, 0) + ABSORBED_SHARE * count

    total = counts.total
    prior_mass = prior_weight * total * ZIPF_TOP_SHARE
    expected: dict[bytes, float] = {}
    base_rank: dict[bytes, int] = {}
    for rank, listed in enumerate(base or ()):
        entry = listed.lower()
        # A base phrase that would merge badly here stays out of the list.
        if b" " in entry and entry not in counts.phrases:
            continue
        if entry not in base_rank and _usable_entry(entry):
            base_rank[entry] = rank
            expected[entry] = prior_mass / (rank + 1)
    for entry, weight in codable.items():
        if _usable_entry(entry) and (b" " not in entry or entry in counts.phrases):
            expected[entry] = expected.get(entry, 0.0) + weight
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
        for expert in range(1, EXPERT_COUNT):
            experts[expert] += rest[pos:pos + hi - lo]
            pos += hi - lo
    return out + [w for listed in experts for w in listed] + rest[pos:]


def write_wordlist(entries: Iterable[bytes], path: str | os.PathLike[str]) -> None:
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
    # The held-out messages measured: all of them, or the first ones up to
    # HELD_OUT_SAMPLE_BYTES.
    measured_messages: int = 0
    measured_bytes: int = 0
    corpus_bytes: int = 0
    passes: int = 0
    # The codec and word list measured on the held-out messages at the chosen size.
    held_out_codec: tuple[Codec, list[bytes]] | None = field(default=None, repr=False)

    def summary(self) -> str:
        def pct(other: int | None) -> str:
            if not other:
                return ""
            return f" (trained is {100.0 * (1 - self.trained_bytes / other):.1f} % smaller)"

        measured = (f"{self.held_out_bytes:,} bytes" if self.measured_messages == self.held_out_messages
                    else f"{self.held_out_bytes:,} bytes, measured on the first "
                         f"{self.measured_messages:,} ({self.measured_bytes:,} bytes)")
        lines = [
            f"wrote {self.wordlist_path} ({self.entries:,} lines) and {self.router_path}",
            f"held out {self.held_out_messages:,} of {self.held_out_messages + self.train_messages:,} "
            f"messages ({measured}); assets trained on the others:",
            "  sizes tried: " + ", ".join(f"{s:,} entries {b:,} bytes" for s, b in self.trials.items()),
            f"  trained word list and router ({self.size:,} entries): {self.trained_bytes:,} bytes "
            f"({8 * self.trained_bytes / max(self.measured_bytes, 1):.3f} bits/byte)",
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


def _fit(ranked: Sequence[tuple[bytes, float, float]], size: int,
         router_corpus: Sequence[bytes]) -> tuple[Codec, list[bytes]]:
    """A codec with a word list of `size` entries and a router trained with it."""
    entries = layout(ranked, size)
    if builder_total(entries) > MAX_ENTRIES:
        raise ValueError(f"{len(entries)} entries do not fit the format")
    # Training runs across message boundaries; a blank line stands for one.
    codec = Codec.from_data(wordlist=entries).train_router(b"\n\n".join(router_corpus))
    return codec, entries


def _sizes(size: int | None, candidates: int, trials: dict[int, int]) -> Iterator[int]:
    """The sizes to try: the one asked for, or the usual steps and then
    doublings while they pay (`trials` holds the held-out bytes so far)."""
    if size is not None:
        yield size
        return
    yield from SIZE_STEPS
    s = SIZE_STEPS[-1]
    while 2 * s <= MAX_ENTRIES and candidates > s and _pays(s, trials):
        s *= 2
        yield s


def _pays(size: int, trials: dict[int, int]) -> bool:
    """Whether a size beyond the usual steps is worth its cost in loading."""
    if size <= SIZE_STEPS[-1]:
        return True
    return trials[size] <= (1 - LARGE_SIZE_GAIN) * trials[size // 2]


def train_vocabulary(texts: Iterable[str | bytes] | None = None,
                     out_dir: str | os.PathLike[str] = ".", size: int | None = None, *,
                     files: Sequence[str | os.PathLike[str]] | None = None,
                     split: str = "paragraph", base: Sequence[bytes] | None = None,
                     compare_zstd: bool = True, threads: int = 0,
                     progress: Progress | None = None) -> TrainingReport:
    """Trains a word list and a router state on short messages and writes both to out_dir.

    The messages are `texts` (str or bytes, an iterable walked once, or a
    Dask bag whose partitions the workers count) or the messages of `files`
    cut by `split` (see lexpak.corpus). `size` is the number of vocabulary
    entries, rounded up to whole experts (32 of them); places the corpus
    cannot fill hold entries that never match. One message in five is held
    out: vocabularies of several sizes (or of `size`) are trained on the rest
    and measured on the held-out ones, the best size wins, and the written
    assets are then trained on all messages at that size. `base` is the
    general word list whose frequent words are kept (default: the built-in
    one). Counting runs on `threads` threads (0: every core); `progress` is
    called as progress(phase, bytes done, bytes in all or 0, messages done). No state of the
    process changes: load the result with lexpak.Codec(report.wordlist_path,
    report.router_path).
    """
    if size is not None and not 1 <= size <= MAX_ENTRIES:
        raise ValueError(f"size must lie between 1 and {MAX_ENTRIES}")
    if base is None:
        base = builtin_wordlist()
    bag = None
    source: _Source | None = None
    if files is not None:
        source = _FileSource(files, split)
    elif texts is None:
        raise ValueError("give the messages (texts) or the files to read them from")
    elif _is_dask_bag(texts):
        bag = texts
    elif isinstance(texts, (list, tuple)):
        source = _ListSource([_as_bytes(t) for t in texts])
    else:
        source = _SpilledSource(texts)
    counting = _Counting(source, bag, threads, progress)
    samples = Samples()
    train_counts, all_counts = count_entries(counting, base, samples=samples)
    if samples.train_messages + samples.held_out_messages < 2:
        raise ValueError("need at least two non-empty messages to train on")

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    held = samples.held_out
    report = TrainingReport(str(out / WORDLIST_NAME), str(out / ROUTER_NAME), 0,
                            samples.train_messages, samples.held_out_messages,
                            samples.held_out_bytes, measured_messages=len(held),
                            measured_bytes=sum(map(len, held)))
    ranked = rank_entries(train_counts, base)
    best: tuple[int, int, tuple[Codec, list[bytes]]] | None = None  # (bytes, size, fitted)
    for s in _sizes(size, len(ranked), report.trials):
        if progress is not None:
            progress(f"measuring {s:,} entries", 0, 0, 0)
        fitted = _fit(ranked, s, samples.train)
        report.trials[s] = lexpak_size(held, fitted[0])
        if best is None or (report.trials[s] < best[0] and _pays(s, report.trials)):
            best = (report.trials[s], s, fitted)
    assert best is not None
    report.trained_bytes, report.size, report.held_out_codec = best
    report.builtin_bytes = lexpak_size(held)
    if compare_zstd:
        report.zstd_bytes, report.zstd_note = zstd_dict_size(samples.train, held)

    # The written assets learn from every message at the chosen size.
    codec, entries = _fit(rank_entries(all_counts, base), report.size, samples.everything)
    lexpak_size(samples.everything[:HOLDOUT_EVERY * 20], codec)
    report.entries = len(entries)
    report.passes = counting.passes
    report.corpus_bytes = source.size if source is not None else 0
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
