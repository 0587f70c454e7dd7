"""Stored data: packed streams, framed files and the built-in assets, as recorded.

The bytes that compress writes with the built-in assets, the built-in word
list and the frame's asset fingerprint were recorded by earlier releases
(tools/record_fixtures.py); data stored then must still restore. Any change
here is a format change and needs a deliberate new record.
"""
import hashlib
import json

import pytest

import lexpak
from conftest import CORPUS_FILES, REPO, corpus_path
from lexpak import cli, frame
from recorded_texts import LARGE_TEXTS, TEXTS, paragraphs

DATA = REPO / "tests" / "data"
RECORD = json.loads((DATA / "recorded_streams.json").read_text())


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(autouse=True)
def _builtin(default_engine):
    yield


def test_every_recorded_text_is_still_written():
    assert set(RECORD["texts"]) == set(TEXTS)


@pytest.mark.parametrize("name", sorted(TEXTS))
def test_text_packs_to_the_recorded_bytes(name):
    text, recorded = TEXTS[name], RECORD["texts"][name]
    packed = lexpak.compress(text)
    assert len(packed) == recorded["bytes"]
    if "hex" in recorded:
        assert packed.hex() == recorded["hex"]
        # Decoding from the record, not from today's output.
        assert lexpak.decompress(bytes.fromhex(recorded["hex"])) == text
    else:
        assert sha(packed) == recorded["sha256"]
        assert lexpak.decompress(packed) == text


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_file_and_its_paragraphs_pack_as_recorded(name):
    text = corpus_path(name).read_bytes().decode("latin-1")
    recorded = RECORD["corpus"][name]
    packed = lexpak.compress(text)
    assert (len(packed), sha(packed)) == (recorded["bytes"], recorded["sha256"])
    assert lexpak.decompress(packed) == text
    digest = hashlib.sha256()
    parts = paragraphs(text)
    for para in parts:
        one = lexpak.compress(para)
        digest.update(len(one).to_bytes(4, "little") + one)
        assert lexpak.decompress(one) == para
    assert (len(parts), digest.hexdigest()) == (recorded["paragraphs"], recorded["paragraphs_sha256"])


@pytest.mark.parametrize("name", sorted(LARGE_TEXTS))
def test_long_text_packs_as_recorded(name):
    corpus_path(CORPUS_FILES[0])  # some are made from the corpus
    data = LARGE_TEXTS[name](REPO.parent / "shared" / "corpus")
    recorded = RECORD["large"][name]
    codec = lexpak.Codec()
    packed = codec.compress(data)
    assert (len(packed), sha(packed)) == (recorded["bytes"], recorded["sha256"])
    assert codec.decompress_bytes(packed) == data


def test_builtin_word_list_is_the_recorded_one():
    assert sha((REPO / "assets" / "wordlist.txt").read_bytes()) == RECORD["wordlist_sha256"]


def test_version_1_frame_still_restores(capsysbinary):
    original = (DATA / "v1-sample.txt").read_bytes()
    stored = DATA / "v1-sample.txt.lxp"
    assert stored.read_bytes()[10:42].hex() == RECORD["frame_v1_fingerprint"]
    assert frame.v1_fingerprint(lexpak.Codec()).hex() == RECORD["frame_v1_fingerprint"]
    with open(stored, "rb") as f:
        [info] = frame.frame_info(f)
    # Every kind of block is on record: engine, zlib and stored.
    assert (info.version, info.kinds) == (1, {"packed": 2, "zlib": 2, "stored": 1})
    with lexpak.open(stored) as f:
        assert f.read() == original
    assert cli.main(["-dc", str(stored)]) == 0
    assert capsysbinary.readouterr().out == original


def test_builtin_codec_fingerprint_is_the_recorded_one():
    # New frames carry the first bytes of it; a change refuses every stored file.
    assert lexpak.Codec().fingerprint.hex() == RECORD["codec_fingerprint"]
    # The built-in codec carries it ready-made; the same assets given as data
    # have it worked out from their content.
    same = lexpak.Codec.from_data(lexpak._engine._builtin_wordlist(), lexpak.Codec().matrix)
    assert same.fingerprint.hex() == RECORD["codec_fingerprint"]
