"""Many Python threads calling the module at once. Calls hold the interpreter
lock for their whole run, so they serialise: nothing may crash, and every
result must be one that some engine state that was in force could give."""
import sys
import threading

import pytest

import lexpak

TEXTS = [
    "The quick brown fox jumps over the lazy dog. It is what it is.\n",
    "  Of the people, by the people, for the people. Quokka zyzzyva!\r\n",
    "one two one two " * 20 + "McDonald's na\u00efve caf\u00e9",
]
CORPUS = "zebra quokka zebra quokka the end of the story " * 40
WORDS = "quokka\nzyzzyva\nzebra\npeople\nthe\n"


@pytest.fixture
def fast_switching(default_engine):
    """Threads switch as often as possible while the test runs."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(workers):
    errors = []

    def guarded(work):
        try:
            work()
        except BaseException as err:  # reported below with its thread's work
            errors.append(err)

    threads = [threading.Thread(target=guarded, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def outcome(call, *args):
    """The result of a call, or the type of the ValueError it raised."""
    try:
        return call(*args)
    except ValueError as err:
        return type(err)


def test_readers_on_a_stable_state(fast_switching):
    packed = {t: lexpak.compress(t) for t in TEXTS}

    def worker(seed):
        def work():
            for k in range(60):
                text = TEXTS[(seed + k) % len(TEXTS)]
                assert lexpak.compress(text) == packed[text]
                assert lexpak.decompress(packed[text]) == text
        return work

    run_threads([worker(s) for s in range(8)])


def test_readers_beside_init_and_train(fast_switching, tmp_path):
    words = tmp_path / "words.txt"
    words.write_text(WORDS)
    # The four engine states the calls below can produce: built-in or custom
    # word list, each with its built-in or its trained matrix.
    lexpak.train(CORPUS, str(tmp_path / "builtin.json"), quiet=True)
    lexpak.init(str(words))
    lexpak.train(CORPUS, str(tmp_path / "custom.json"), quiet=True)
    lexpak.init()
    builtin = {t: lexpak.compress(t) for t in TEXTS}
    states = [("", ""), ("", str(tmp_path / "builtin.json")),
              (str(words), ""), (str(words), str(tmp_path / "custom.json"))]

    compressed = {t: set() for t in TEXTS}
    signatures = set()
    for vocab, router in states:
        lexpak.init(vocab, router)
        outputs = tuple(lexpak.compress(t) for t in TEXTS)
        signatures.add(outputs)
        for t, packed in zip(TEXTS, outputs):
            compressed[t].add(packed)
    # Otherwise the checks below could not tell the states apart.
    assert len(signatures) == len(states)
    every_stream = {p for streams in compressed.values() for p in streams}
    decoded = {p: set() for p in every_stream}
    for vocab, router in states:
        lexpak.init(vocab, router)
        for p in every_stream:
            decoded[p].add(outcome(lexpak.decompress, p))
    lexpak.init()

    def reader(seed):
        def work():
            for k in range(40):
                text = TEXTS[(seed + k) % len(TEXTS)]
                packed = lexpak.compress(text)
                assert packed in compressed[text]
                assert outcome(lexpak.decompress, packed) in decoded[packed]
        return work

    def initialiser(seed):
        def work():
            for k in range(6):
                lexpak.init(*states[(seed + k) % len(states)])
        return work

    def trainer(seed):
        def work():
            for _ in range(6):
                lexpak.train(CORPUS, str(tmp_path / f"trained{seed}.json"), quiet=True)
        return work

    run_threads([reader(s) for s in range(6)] + [initialiser(s) for s in range(2)]
                + [trainer(s) for s in range(2)])

    # Whatever ran last, a fresh init brings back the built-in engine exactly.
    lexpak.init()
    for t in TEXTS:
        assert lexpak.compress(t) == builtin[t]
        assert lexpak.decompress(builtin[t]) == t
