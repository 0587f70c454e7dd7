"""Texts whose packed bytes are recorded in tests/data/recorded_streams.json.

Written for the purpose: each exercises a part of the format (vocabulary words
in every casing, phrases, contractions, literals, spacing codes, back-
references, runs longer than one token carries, bytes beyond ASCII). Changing
any of them means recording again (tools/record_fixtures.py).
"""
from __future__ import annotations

import random
import re

LONG_PROSE = """\
The harbour was quiet when the ferry came in, and most of the passengers had
fallen asleep somewhere between the lighthouse and the breakwater. Margaret
woke first. She folded her map, counted the coins in her pocket twice, and
decided that the hotel could wait until she had seen the market.

It wasn't a large market. A dozen stalls sold bread, cheese, olives and
salted fish; a man with a wooden cart sold nothing at all but talked to
everyone who passed. "You're new," he said, as if it were an accusation.
"I've been here before," she answered, which was true, although it had been
a long time ago and the town had changed in ways she couldn't name.

THE COUNCIL WILL MEET ON THURSDAY AT NINE O'CLOCK.
The Notice Was Pinned To The Door Of The Church In Capital Letters.

By the afternoon the wind had turned. Fishermen pulled their boats higher up
the shingle, shutters were fastened, and the children who had been playing on
the pier were called home one by one. Margaret sat in the window of a small
cafe and watched the sea grow darker. She ordered tea, then soup, then more
tea. The owner, a tall woman with grey hair, told her that storms like this
came three or four times a year and never lasted more than a night.

"Does the ferry run tomorrow?" Margaret asked.
"If the sea allows it," said the owner. "It usually does. It usually does."

In the end the storm lasted two nights, and by the time the ferry ran again
Margaret had stopped counting the days. She had learned the names of the
fishermen, the price of olives, and the story of the man with the cart, who
had once been the mayor and had lost the election by eleven votes.
"""

TEXTS: dict[str, str] = {
    "empty": "",
    "whitespace only": " \t\r\n  ",
    "peace and weight": "A moment of peace, and the weight of the world.",
    "casing": "the The THE tHe I a A x Y. Of The People And The State. ONE OF THE LAST.",
    "phrases": "One of the best, as well as the rest: in the end it is a matter of the "
               "United States and New York, to be or not to be.",
    "contractions": "I don't know, isn't it? We'll see; they're late, you've said it's "
                    "O'Neill's and we shan't wait.",
    "punctuation and numbers": "Invoice #4471: 3 items @ $12.50 each = $37.50 (due 2026-12-31); "
                               "call +1 (555) 010-7788, ext. 42! 3.14159 2,718 1e10 0x1F 007 "
                               "42nd 1st...",
    "mixed case and identifiers": "McDonald's iPhone eBay JavaScript HTTPServer camelCase "
                                  "snake_case_name x_1+y2 --> ok",
    "spacing": "\t  Leading tabs and spaces,\r\n\r\nCRLF paragraphs\n\n\n   and  double  "
               "spaces\ttabs\x0bvt\x0cff   \n",
    "non-ascii": "Na\u00efve caf\u00e9 owners in Z\u00fcrich said \u00abd\u00e9j\u00e0 vu\u00bb"
                 " \u2014 \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8, "
                 "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac, "
                 "\u0440\u0443\u0441\u0441\u043a\u0438\u0439, emoji "
                 "\U0001f389\U0001f44d\U0001f3fd.",
    "control bytes": "NUL\x00byte and \x01\x02\x7f controls\x00",
    "repeats": "the cat sat on the mat; the cat sat on the mat; the cat sat on the hat. "
               + "la la la " * 12 + "Buffalo buffalo Buffalo buffalo buffalo.",
    "unknown words": "antidisestablishmentarianism pneumonoultramicroscopicsilicovolcano "
                     "qwzxv Rainbowxq unbelievably rethinking",
    "chat": "hey, r u coming 2nite? lol \U0001f602 ok c u @ 8:30pm!! brb",
    "urls and code": "See https://example.org/path?q=lexpak&n=10#frag or mail "
                     "admin@example.com; run `make test -j2` && echo done",
    "long prose": LONG_PROSE,
    "long literal": "start " + "q" * 40_000 + " end",
    "long spacing": "a" + " " * 70_000 + "b\n" + "-" * 33_000 + "\n" * 40_000,
    "many words": " ".join(f"word{i % 97} item {i}" for i in range(3000)),
}


def paragraphs(text: str) -> list[str]:
    """Runs of lines between blank lines (which may hold spaces or tabs), CR LF
    as LF, without line ends at either end: one short message each."""
    parts = re.split(r"\n[ \t]*\n", text.replace("\r\n", "\n"))
    return [p.strip("\n") for p in parts if p.strip()]


# Long texts, made on the spot, that take the writer past its shortcuts: a
# log of symbols instead of stored statistics, a word cut into pieces over
# many blocks, back-references further back than the reader's recent
# tokens, and more tokens than the match window, so that tokens and words
# leave it and are swept out.
def _corpus_twice(corpus_dir) -> bytes:
    files = ("alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt")
    return b"".join((corpus_dir / name).read_bytes() for name in files) * 2


def _letters_then_runs(corpus_dir) -> bytes:
    rng = random.Random(20)
    letters = bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", k=1_000_000))
    runs = (b" " + b"q" * 40_000 + b"\t" * 33_000 + b"Of The New York " + b"x" * 32_767
            + b" " * 32_768 + b"\xc3\xa9" * 20_000 + b"\n")
    return letters + runs * 3 + letters[:100_000]


def _many_short_words(corpus_dir) -> bytes:
    rng = random.Random(21)
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    out = bytearray()
    while len(out) < 3_600_000:
        out += bytes(rng.choices(alphabet, k=rng.randint(1, 4)))
        out += rng.choice([b";", b",", b" ", b"  ", b".\n", b"-"])
    return bytes(out)


LARGE_TEXTS = {
    "corpus twice": _corpus_twice,
    "letters then runs": _letters_then_runs,
    "many short words": _many_short_words,
}
