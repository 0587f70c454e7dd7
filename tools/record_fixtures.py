"""Records what stored data depends on, from the lexpak installed in this interpreter.

    python tools/record_fixtures.py [--corpus DIR]

Writes tests/data/recorded_streams.json: the packed bytes of a set of texts
written for the purpose (hex, or SHA-256 for long ones), the SHA-256 of the
packed corpus files and of their paragraphs packed one by one, of a few long
texts made on the spot, and the SHA-256 of the built-in word list. tests/python/test_recorded.py holds the engine to
them. Entries it does not make (the asset fingerprint of version 1 frames,
recorded once from the tool that wrote tests/data/v1-sample.txt.lxp) are kept. Run it only when a change to the format or to the built-in assets is
intended; the tests must fail first, and the change needs a note explaining
what happens to data stored before it.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
OUT = REPO / "tests" / "data" / "recorded_streams.json"
CORPUS_FILES = ("alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt")
# Texts up to this long are recorded as hex, longer ones as a digest.
HEX_LIMIT = 600

sys.path.insert(0, str(REPO / "tests" / "python"))
from recorded_texts import LARGE_TEXTS, TEXTS, paragraphs  # noqa: E402


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def paragraph_digest(compress, text: str) -> tuple[int, str]:
    """Count and digest of every paragraph packed on its own, length-prefixed."""
    h = hashlib.sha256()
    count = 0
    for para in paragraphs(text):
        packed = compress(para)
        h.update(len(packed).to_bytes(4, "little") + packed)
        count += 1
    return count, h.hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=REPO.parent / "shared" / "corpus")
    args = parser.parse_args()
    import lexpak

    lexpak.init()
    texts = {}
    for name, text in TEXTS.items():
        packed = lexpak.compress(text)
        assert lexpak.decompress(packed) == text, name
        entry = {"bytes": len(packed)}
        if len(text.encode()) <= HEX_LIMIT:
            entry["hex"] = packed.hex()
        else:
            entry["sha256"] = sha(packed)
        texts[name] = entry
    corpus = {}
    for name in CORPUS_FILES:
        text = (args.corpus / name).read_bytes().decode("latin-1")
        packed = lexpak.compress(text)
        assert lexpak.decompress(packed) == text, name
        count, digest = paragraph_digest(lexpak.compress, text)
        corpus[name] = {"bytes": len(packed), "sha256": sha(packed),
                        "paragraphs": count, "paragraphs_sha256": digest}
    large = {}
    codec = lexpak.Codec()
    for name, make in LARGE_TEXTS.items():
        data = make(args.corpus)
        packed = codec.compress(data)
        assert codec.decompress_bytes(packed) == data, name
        large[name] = {"bytes": len(packed), "sha256": sha(packed)}
    wordlist = (REPO / "assets" / "wordlist.txt").read_bytes()
    # Entries recorded once by hand (the version 1 frame's fingerprint) stay;
    # the codec fingerprint is recorded anew.
    record = json.loads(OUT.read_text()) if OUT.exists() else {}
    record.update({"wordlist_sha256": sha(wordlist), "texts": texts, "corpus": corpus, "large": large,
                   "codec_fingerprint": lexpak.Codec().fingerprint.hex()})
    OUT.write_text(json.dumps(record, indent=1, sort_keys=True) + "\n")
    print(f"wrote {OUT.relative_to(REPO)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
