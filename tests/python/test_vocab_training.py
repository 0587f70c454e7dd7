"""Training a word list and router on a user's own short messages."""
import json
import os
import pickle
import random
import subprocess
import sys

import pytest

import lexpak
from lexpak import _engine, cli, training as vt

# Small enough to train in well under a second, large enough to hold the
# synthetic corpus and plenty of filler.
SIZE = 32 * 256

NAMES = ["Priya", "Tomasz", "Aiko", "Mateo", "Olu", "Grace", "Henrik", "Leila"]
PRODUCTS = ["router X200", "thermostat T5", "smart plug P1", "camera C3", "hub H9"]
TEMPLATES = [
    "Hi {name}, thanks for contacting support! Your ticket #{ticket} is open.",
    "Order {order} for the {product} shipped on {date}; tracking: ZX{ticket}.",
    "Hello, my {product} stopped working after the update. Can you help? -- {name}",
    "Hi {name}, please restart the {product} and hold the reset button for {n} seconds.",
    "Refund of ${price}.{cents} for order {order} was approved, {name}. Anything else?",
    "Thanks {name}! The {product} works again. You can close ticket #{ticket}.",
    "We're sorry for the delay, {name}. Your replacement {product} ships within {n} days.",
]


def chat_messages(count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        out.append(rng.choice(TEMPLATES).format(
            name=rng.choice(NAMES), product=rng.choice(PRODUCTS), ticket=rng.randint(10000, 99999),
            order=f"A-{rng.randint(100000, 999999)}", date=f"2024-{rng.randint(1, 12):02d}-"
            f"{rng.randint(1, 28):02d}", n=rng.randint(2, 30), price=rng.randint(5, 300),
            cents=f"{rng.randint(0, 99):02d}"))
    return out


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    out = tmp_path_factory.mktemp("assets")
    report = vt.train_vocabulary(chat_messages(400, seed=1), out, size=SIZE)
    return report


@pytest.fixture(autouse=True)
def builtin_engine_afterwards():
    yield
    lexpak.init()


# Every kind of token the codec meets: casing, phrases, spacing, long runs,
# bytes that are not UTF-8.
TOKEN_TEXTS = [
    b"  Hello, world!\n", b"don't stop", b"x_1+y2 3.14 --> ok...", b"na\xc3\xafve caf\xe9 \xff\xfe",
    b"The THE the tHe McDonald's McDONALD", b"of  the\tend\n",
    b"One of the  best, in the end of\tthe day", b"z" * 40000 + b" end",
    b"Thanks for the order! thanks for the order. THANKS FOR THE ORDER",
]
PHRASES = [b"one of", b"one of the", b"in the", b"the end", b"thanks for", b"thanks for the"]


def codable_case(word: bytes) -> bool:
    """Whether a casing code restores the word from its lowercase form: as
    it is, capitalised, all capitals, or every word capitalised."""
    lower = word.lower()
    title = b" ".join(w[:1].upper() + w[1:] for w in lower.split(b" "))
    return word in (lower, word.upper(), lower[:1].upper() + lower[1:], title)


@pytest.mark.parametrize("text", TOKEN_TEXTS)
def test_training_counts_the_tokens_the_codec_codes(text):
    phrases = PHRASES + [p.encode() for p in vt.BUILDER_PHRASES]
    words = _engine.TrainingCounter()
    words.add([text])
    # A codec whose list holds every word of the text cuts nothing into pieces,
    # so its tokens are the ones training counts.
    codec = lexpak.Codec.from_data(wordlist=list(words.counts("codable")) + list(words.counts("mixed"))
                                   + phrases)
    lead, tokens = codec.tokenize(text)
    assert lead + b"".join(w + s for w, s in tokens) == text
    expected = {"codable": {}, "mixed": {}}
    for word, spacing in dict.fromkeys(tokens):       # each distinct token once
        kind = "codable" if codable_case(word) else "mixed"
        expected[kind][word.lower()] = expected[kind].get(word.lower(), 0) + 1
    counter = _engine.TrainingCounter(phrases)
    counter.add([text])
    assert {k: counter.counts(k) for k in expected} == expected


def test_phrases_merge_longest_first_on_single_spaces_only():
    counter = _engine.TrainingCounter([b"one of", b"one of the", b"in the", b"the end"])
    counter.add([b"One of the  best, in the end of\tthe day"])
    counts = counter.counts("codable")
    assert {b"one of the", b"in the", b"end", b"of", b"the", b"day"} <= set(counts)
    assert b"the end" not in counts and b"one of" not in counts   # a tab never joins a phrase


def test_phrase_candidates_are_runs_of_two_or_three_words_once_per_message():
    counter = _engine.TrainingCounter(candidates=True)
    # "c." has no space inside, "b\tc" a tab, "x  y" two spaces: none joins.
    counter.add([b"a b c. a b", b"A b\tc", b"x  y"])
    assert counter.counts("phrase") == {b"a b": 2, b"a b c": 1, b"b c": 1, b". a": 1, b". a b": 1}


def test_pruning_keeps_every_key_above_its_floor_and_recounts_them_exactly():
    messages = [m.encode() for m in chat_messages(3000, seed=11)]
    exact = _engine.TrainingCounter(candidates=True)
    exact.add(messages)
    pruned = _engine.TrainingCounter(candidates=True, capacity=300)
    pruned.add(messages, threads=2)
    assert pruned.floor > 0 and len(pruned) <= 300
    again = pruned.restricted()
    again.add(messages)
    for kind in ("codable", "mixed", "phrase"):
        truth = exact.counts(kind)
        kept = pruned.counts(kind)
        assert {k for k, c in truth.items() if c > pruned.floor} <= set(kept)
        assert all(truth[k] - pruned.floor <= c <= truth[k] for k, c in kept.items())
        assert again.counts(kind) == {k: truth[k] for k in again.counts(kind)}


def test_counters_merge_and_pickle_whatever_the_split():
    messages = [m.encode() for m in chat_messages(500, seed=12)]
    whole = _engine.TrainingCounter(candidates=True)
    whole.add(messages, threads=2)
    parts = []
    for i in range(0, len(messages), 77):
        part = _engine.TrainingCounter(candidates=True)
        part.add(messages[i:i + 77])
        parts.append(pickle.loads(pickle.dumps(part)))
    merged = parts[0]
    for part in parts[1:]:
        merged.merge(part)
    for kind in ("codable", "mixed", "phrase"):
        assert merged.counts(kind) == whole.counts(kind)
    assert (merged.messages, merged.bytes) == (500, sum(map(len, messages)))


def test_mixed_case_phrases_are_not_chosen():
    # "the Hatter" would merge into one mixed-case token and be spelled out.
    messages = [b"said the Hatter to the queen." for _ in range(10)]
    entries = {e for e, _, _ in vt.rank_entries(messages)}
    assert {b"to the queen", b"hatter", b"said"} <= entries
    assert b"the hatter" not in entries and b"said the hatter" not in entries


def test_word_list_survives_the_builder_and_fills_whole_experts(trained):
    data = open(trained.wordlist_path, "rb").read()
    lines = data.split(b"\n")[:-1]
    assert lines, "empty word list"
    for line in lines:
        assert line == line.strip(b" ") and b"\r" not in line and line
    lowered = [line.lower() for line in lines]
    assert len(set(lowered)) == len(lowered)
    assert vt.builder_total(lowered) == SIZE
    real = [line for line in lines if b"\t" not in line]
    # Punctuation, numbers' pieces, names and phrases, frequent ones first.
    assert {b",", b"#", b"ticket", b"thermostat", b"priya", b", thanks for"} <= set(real)
    # Names are mostly merged into greetings ("hi priya"), so they come late.
    assert real[0] == b"." and real.index(b"ticket") < real.index(b"priya")


def test_trained_assets_round_trip_and_beat_the_builtin_ones(trained):
    held_out = [m.encode() for m in chat_messages(150, seed=2)]
    builtin = vt.lexpak_size(held_out)
    # lexpak_size decompresses every message and fails on any difference.
    mine = vt.lexpak_size(held_out, lexpak.Codec(trained.wordlist_path, trained.router_path))
    assert mine < 0.8 * builtin, (mine, builtin)
    assert trained.trained_bytes < trained.builtin_bytes
    assert trained.size == SIZE and set(trained.trials) == {SIZE}


def test_training_leaves_the_default_codec_alone(tmp_path):
    lexpak.init()
    before = lexpak.compress("Your ticket #12345 is open.")
    vt.train_vocabulary(chat_messages(40, seed=3), tmp_path, size=SIZE, compare_zstd=False)
    assert lexpak.compress("Your ticket #12345 is open.") == before


def test_size_and_corpus_limits(tmp_path):
    with pytest.raises(ValueError):
        vt.train_vocabulary(["only one message"], tmp_path)
    with pytest.raises(ValueError):
        vt.train_vocabulary(["a", "b"], tmp_path, size=vt.MAX_ENTRIES + 1)


def test_arrange_fills_the_first_expert_then_every_experts_cheap_indices():
    # Words most frequent first, the builder's own entries among them, filling
    # 32 experts of 512 exactly.
    expert_size = 512
    block = [w.encode() for w in vt.BUILDER_WORDS] + [b"ing", b"of the"]
    words = [b"z%05d" % i for i in range(vt.EXPERT_COUNT * expert_size - vt.builder_total(block))]
    entries = block[:5] + words[:100] + block[5:] + words[100:]
    assert vt.builder_total(entries) == vt.EXPERT_COUNT * expert_size
    out = vt.arrange(entries, expert_size)
    assert sorted(out) == sorted(entries)
    assert vt.builder_total(out) == vt.builder_total(entries)
    # The builder puts its own entries first, then the list in order.
    fixed = vt.builder_total(()) + len(vt.BUILDER_WORDS)
    place = {w: fixed + i for i, w in enumerate(w for w in out if w.startswith(b"z"))}
    listed = [w for w in entries if w.startswith(b"z")]
    head = expert_size - fixed
    assert all(place[w] // expert_size == 0 for w in listed[:head])
    cheap = listed[head:head + 31 * 256]
    assert all(place[w] % expert_size < 256 and place[w] // expert_size > 0 for w in cheap)
    assert place[cheap[0]] // expert_size == 1 and place[cheap[-1]] // expert_size == 31
    assert all(place[w] % expert_size >= 256 for w in listed[head + 31 * 256:])
    # Within an expert, frequency order stays.
    by_expert = {}
    for w in listed:
        by_expert.setdefault(place[w] // expert_size, []).append(place[w])
    assert all(p == sorted(p) for p in by_expert.values())


def test_filler_never_matches_text():
    vocab = tuple(vt.filler(64))
    assert len(set(vocab)) == 64 and all(b"\t" in e for e in vocab)
    assert all(e == e.strip(b" ") for e in vocab)


def test_command_writes_assets_and_reports(tmp_path, capsys):
    corpus = tmp_path / "chats.txt"
    corpus.write_text("\n\n".join(chat_messages(200, seed=4)) + "\n")
    out = tmp_path / "assets"
    assert cli.main(["train-vocab", str(corpus), "-o", str(out), "--size", str(SIZE)]) == 0
    text = capsys.readouterr().out
    held = sum(_engine.held_out([m.encode() for m in chat_messages(200, seed=4)], vt.HOLDOUT_EVERY))
    assert "built-in assets" in text and f"held out {held} of 200 messages" in text
    assert (out / "wordlist.txt").is_file() and (out / "router.json").is_file()
    # The assets work with the framed file format of the command.
    plain = tmp_path / "m.txt"
    plain.write_text(chat_messages(1, seed=5)[0])
    assets = ["--vocab", str(out / "wordlist.txt"), "--router", str(out / "router.json")]
    assert cli.main([*assets, "-k", str(plain)]) == 0
    plain.rename(tmp_path / "orig.txt")
    assert cli.main([*assets, "-d", str(tmp_path / "m.txt.lxp")]) == 0
    assert plain.read_bytes() == (tmp_path / "orig.txt").read_bytes()


def run_on_terminal(argv):
    """Runs the command with its standard error on a pseudo-terminal; returns
    what it wrote there."""
    import pty
    main, terminal = pty.openpty()
    child = subprocess.Popen([sys.executable, "-m", "lexpak", *argv], stderr=terminal,
                             stdout=subprocess.DEVNULL)
    os.close(terminal)
    seen = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal closes with the child
            break
        if not chunk:
            break
        seen += chunk
    os.close(main)
    assert child.wait() == 0
    return seen.decode()


def test_progress_on_a_terminal_and_quiet(tmp_path):
    corpus = tmp_path / "chats.txt"
    corpus.write_text("\n".join(chat_messages(300, seed=6)) + "\n")
    args = ["train-vocab", str(corpus), "--split", "line", "--size", str(SIZE)]
    shown = run_on_terminal([*args, "-o", str(tmp_path / "a")])
    # The phase, how far through the corpus, and the messages read.
    assert "counting words and phrases: [" in shown and "% of " in shown
    assert "300 messages" in shown and "measuring" in shown
    assert run_on_terminal([*args, "-q", "-o", str(tmp_path / "b")]) == ""


@pytest.mark.parametrize("argv, fragment", [
    (["train-vocab", "missing.txt", "-o", "out"], "missing.txt"),
    (["train-vocab", "one.txt", "-o", "fresh"], "fewer than two messages"),
    (["train-vocab", "two.txt", "-o", "out"], "already exists"),
    (["train-vocab", "two.txt", "-o", "out", "--size", "0"], "--size"),
])
def test_command_errors(in_tmp, capsys, argv, fragment):
    (in_tmp / "one.txt").write_text("just one paragraph\n")
    (in_tmp / "two.txt").write_text("first\n\nsecond\n")
    (in_tmp / "out").mkdir()
    (in_tmp / "out" / "router.json").write_text("[]")
    assert cli.main(argv) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("lexpak: ") and fragment in err[0]


def read_assets(folder):
    return (folder / "wordlist.txt").read_bytes(), (folder / "router.json").read_bytes()


def test_files_generators_and_lists_train_alike(tmp_path):
    messages = chat_messages(300, seed=21)
    corpus = tmp_path / "chats.jsonl"
    corpus.write_text("".join(json.dumps({"text": m, "user": "x"}) + "\n" for m in messages))
    reports = {
        "list": vt.train_vocabulary(messages, tmp_path / "list", SIZE, compare_zstd=False),
        "generator": vt.train_vocabulary((m for m in messages), tmp_path / "generator", SIZE,
                                         compare_zstd=False, threads=2),
        "files": vt.train_vocabulary(files=[corpus], split="jsonl:text", out_dir=tmp_path / "files",
                                     size=SIZE, compare_zstd=False),
    }
    assets = {name: read_assets(tmp_path / name) for name in reports}
    assert assets["list"] == assets["generator"] == assets["files"]
    assert len({(r.train_messages, r.held_out_messages) for r in reports.values()}) == 1


def test_samples_taken_apart_join_as_the_corpus_prefix():
    # Partition samples are joined in order; one that ended early (a message
    # did not fit) ends the joined sample too, even where later ones would fit.
    parts = [[b"aaaa", b"bbbbbbb"], [b"cc"], [b"d"]]
    whole = vt.Samples(room=[10, 10, 10])
    whole.take([m for part in parts for m in part], 0)
    joined = vt.Samples(room=[10, 10, 10])
    for part in parts:
        local = vt.Samples(room=[10, 10, 10])
        local.take(part, 0)
        joined.extend(local)
    assert joined.train == whole.train == [b"aaaa"]
    assert joined.everything == whole.everything == [b"aaaa"]


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("dask.bag")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def test_dask_trains_the_same_assets_and_compresses_partitions(tmp_path, dask_client, monkeypatch):
    import dask.bag as db

    # Samples small enough to end inside a partition, partitions enough for
    # merges in a tree: the samples must still be the corpus's first messages.
    monkeypatch.setattr(vt, "ROUTER_SAMPLE_BYTES", 1500)
    monkeypatch.setattr(vt, "HELD_OUT_SAMPLE_BYTES", 3000)
    messages = chat_messages(600, seed=22)
    local = vt.train_vocabulary(messages, tmp_path / "local", SIZE, compare_zstd=False)
    assert 0 < local.measured_messages < local.held_out_messages
    bag = db.from_sequence(messages, npartitions=12)
    spread = vt.train_vocabulary(bag, tmp_path / "dask", SIZE, compare_zstd=False)
    assert read_assets(tmp_path / "dask") == read_assets(tmp_path / "local")
    assert (spread.train_messages, spread.trained_bytes) == (local.train_messages, local.trained_bytes)

    # A data set compressed partition by partition with the codec sent to the workers.
    codec = lexpak.Codec(local.wordlist_path, local.router_path)
    packed = bag.map_partitions(lambda part: codec.compress_many(list(part)))
    restored = packed.map_partitions(lambda part: codec.decompress_many(list(part))).compute()
    assert restored == messages
    # Files read by the workers give the same assets too.
    corpus = tmp_path / "chats.txt"
    corpus.write_text("\n".join(messages) + "\n")
    vt.train_vocabulary(vt.dask_messages([corpus], "line"), tmp_path / "files", SIZE, compare_zstd=False)
    assert read_assets(tmp_path / "files") == read_assets(tmp_path / "local")


PEAK_SCRIPT = """
import sys
import lexpak.training as vt

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key))

# Bounds far below the defaults, so that a test corpus outgrows them.
vt.COUNTER_CAPACITY = 1 << 13
vt.ROUTER_SAMPLE_BYTES = vt.HELD_OUT_SAMPLE_BYTES = 1 << 18
vt.BATCH_BYTES = 1 << 18
counting = []  # the peak when counting is done and the trials begin

def progress(phase, done, total, messages):
    if phase.startswith("measuring") and not counting:
        counting.append(status("VmHWM:"))

report = vt.train_vocabulary(files=[sys.argv[1]], split="line", out_dir=sys.argv[2], size=2048,
                             compare_zstd=False, threads=2, progress=progress)
print(counting[0], status("VmHWM:"), report.passes)
"""


def write_varied_lines(path, size):
    # Every line brings new order numbers and references: the keys to count
    # grow with the corpus, as in a real one.
    names = ["Priya", "Tom", "Ana", "Li", "Omar", "Sven", "Kate"]
    with open(path, "w") as f:
        written = i = 0
        while written < size:
            line = f"hi {names[i % 7]}, order A-{i * 7919 % 10000019} ships on day {i % 365} ref{i:x}\n"
            written += f.write(line)
            i += 1


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="peak memory means little under the address sanitizer")
def test_memory_stays_bounded_as_the_corpus_grows(tmp_path):
    peaks = {}
    for name, size in (("small", 3 << 20), ("large", 18 << 20)):
        corpus = tmp_path / f"{name}.txt"
        write_varied_lines(corpus, size)
        done = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(corpus), str(tmp_path / name)],
                              capture_output=True, text=True, check=True)
        counting, peak, passes = map(int, done.stdout.split())
        assert passes > 4, "the counters never pruned: the corpus is too small for this test"
        peaks[name] = counting, peak
        corpus.unlink()
    # 15 MiB more text within 8 MiB of the small run's peaks, while counting
    # and in all: no copy of the corpus (20 MiB more), no count kept for
    # every key met (80 MiB more); a few MiB come from the allocator.
    for stage in (0, 1):
        assert peaks["large"][stage] < peaks["small"][stage] + (8 << 20), peaks


@pytest.mark.parametrize("candidates, gains, tried, chosen", [
    # Few candidates: the usual steps only.
    (60_000, [0.10] * 5, 4, 65_536),
    # Each doubling beyond them gaining 1 % or more: on to the format's largest.
    (2_000_000, [0.10] * 9, 8, 1_048_576),
    # A doubling gaining less: no further one, and that size is not taken.
    (2_000_000, [0.10, 0.10, 0.10, 0.10, 0.005, 0.10], 5, 65_536),
])
def test_sizes_grow_while_they_pay(candidates, gains, tried, chosen):
    trials = {}
    previous = 1_000_000
    for k, s in enumerate(vt._sizes(None, candidates, trials)):
        previous = trials[s] = int(previous * (1 - gains[k]))
    assert list(trials) == [vt.SIZE_STEPS[0] << k for k in range(tried)]
    assert min((s for s in trials if vt._pays(s, trials)), key=trials.get) == chosen
    assert list(vt._sizes(12_345, candidates, {})) == [12_345]
