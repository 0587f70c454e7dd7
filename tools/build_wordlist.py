"""Builds assets/wordlist.txt, the built-in word list, from English word frequencies.

Usage: build_wordlist.py [OUTPUT]    (default: assets/wordlist.txt beside tools/)

Tool-time dependency only: wordfreq 3.1.1 from PyPI (its English 'large' list),
e.g. `python3 -m venv /tmp/wf && /tmp/wf/bin/pip install wordfreq==3.1.1`, then
run this script with that interpreter. Another wordfreq version would give a
different list, which changes global indices and breaks every packed stream
made before, so the script refuses to run with any other version.

The wordfreq data is licensed CC BY-SA 4.0; see NOTICE.

How the list is chosen:
  * lines 1-20 are the fixed head, in its fixed order;
  * lines 5,038-5,088 are the 51 fixed multi-word entries;
  * the last line is "apennine";
  * every other line is a pure a-z word (the tokenizer only ever looks up runs
    of letters, digits and underscores, so entries with an apostrophe, a digit
    or any other byte would never match), in descending order of frequency,
    where a word's frequency adds its uses as a piece of joined forms such as
    contractions ("didn" in "didn't"), skipping the head, "apennine" and the affixes "ible",
    "ity" and "ers", which must stay out of the list;
  * the single letters, the common words and the other affixes must be in the
    list: any that frequency alone leaves out replaces the rarest word taken,
    keeping its own place in frequency order.
The file has no line feed after its last entry.
"""
import re
import sys
from pathlib import Path

WORDFREQ_VERSION = "3.1.1"
ENTRY_COUNT = 62971
MAX_ENTRY_BYTES = 32

HEAD = ["the", "of", "and", "to", "a", "in", "that", "i", "was", "he", "his",
        "with", "is", "it", "for", "as", "had", "you", "not", "be"]

MULTI_WORD_FIRST_LINE = 5038  # 1-based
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

LAST = "apennine"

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
# The builder appends these itself; the list must not hold them.
ABSENT_AFFIXES = {"ible", "ity", "ers"}

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
PURE_WORD = re.compile(r"[a-z]+")
# What the tokenizer treats as one word: a run of letters, digits and '_'.
WORD_RUN = re.compile(r"[A-Za-z0-9_]+")


def frequency_ordered_words():
    """Pure a-z English words, most frequent first.

    A word's frequency counts its uses inside contractions and other joined
    forms too: the tokenizer cuts "didn't" into "didn", "'" and "t", so the
    stem "didn" is looked up as often as the contraction occurs."""
    import importlib.metadata

    import wordfreq

    version = importlib.metadata.version("wordfreq")
    if version != WORDFREQ_VERSION:
        sys.exit(f"wordfreq {WORDFREQ_VERSION} is required, found {version}")
    frequency = {}
    first_seen = {}
    for word in wordfreq.iter_wordlist("en", wordlist="large"):
        f = wordfreq.word_frequency(word, "en", wordlist="large")
        for piece in WORD_RUN.findall(word):
            if PURE_WORD.fullmatch(piece) and len(piece) <= MAX_ENTRY_BYTES:
                frequency[piece] = frequency.get(piece, 0.0) + f
                first_seen.setdefault(piece, len(first_seen))
    # Ties keep wordfreq's own order.
    yield from sorted(frequency, key=lambda w: (-frequency[w], first_seen[w]))


def choose_fill(candidates, count, required):
    """Picks `count` words: the most frequent ones, but with every required word.

    Returns them in candidate (frequency) order."""
    rank = {}
    for word in candidates:
        rank.setdefault(word, len(rank))
    missing = [w for w in required if w not in rank]
    if missing:
        sys.exit(f"required words absent from the source: {missing}")
    chosen = set(w for w, r in rank.items() if r < count)
    extra = sorted((w for w in set(required) if w not in chosen), key=rank.get)
    if extra:
        # Drop the rarest chosen words that are not required to make room.
        by_rank = sorted(chosen, key=rank.get, reverse=True)
        dropped = [w for w in by_rank if w not in required][:len(extra)]
        chosen.difference_update(dropped)
        chosen.update(extra)
    return sorted(chosen, key=rank.get)


def build():
    skip = set(HEAD) | {LAST} | ABSENT_AFFIXES
    candidates = [w for w in frequency_ordered_words() if w not in skip]
    required = set(LETTERS) | set(COMMON_WORDS) | (set(COMMON_AFFIXES) - ABSENT_AFFIXES)
    required -= set(HEAD)
    fill_count = ENTRY_COUNT - len(HEAD) - len(MULTI_WORD) - 1
    fill = choose_fill(candidates, fill_count, required)
    before_multi = MULTI_WORD_FIRST_LINE - 1 - len(HEAD)
    entries = HEAD + fill[:before_multi] + MULTI_WORD + fill[before_multi:] + [LAST]
    check(entries)
    return entries


def check(entries):
    """Refuses to write a list that breaks the properties the engine relies on."""
    assert len(entries) == ENTRY_COUNT
    assert len(set(entries)) == ENTRY_COUNT
    assert all(re.fullmatch(r"[a-z' ]+", e) for e in entries)
    assert max(len(e) for e in entries) == MAX_ENTRY_BYTES
    assert entries[:len(HEAD)] == HEAD
    start = MULTI_WORD_FIRST_LINE - 1
    assert entries[start:start + len(MULTI_WORD)] == MULTI_WORD
    assert [e for e in entries if " " in e] == MULTI_WORD
    assert entries[-1] == LAST
    present = set(entries)
    assert present >= set(LETTERS) | set(COMMON_WORDS)
    assert all((a in present) != (a in ABSENT_AFFIXES) for a in COMMON_AFFIXES)


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "assets" / "wordlist.txt"
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    entries = build()
    out.write_bytes("\n".join(entries).encode("ascii"))
    print(f"wrote {len(entries)} entries to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
