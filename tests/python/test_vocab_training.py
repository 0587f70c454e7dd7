"""Training a word list and router on a user's own short messages."""
import random

import pytest

import lexpak
from lexpak import cli, training as vt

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


@pytest.mark.parametrize("text", [
    b"", b"  \t\n", b"  Hello, world!\n", b"don't stop", b"x_1+y2", b"3.14", b"--> ok...",
    b"na\xc3\xafve", b"a\r\n\r\nb", b"a\x00b", b"of  the\tend\n",
])
def test_raw_tokens_cover_the_text_by_byte_class(text):
    tokens = vt.raw_tokens(text)
    lead = len(text) - len(b"".join(w + s for w, s in tokens))
    assert text[:lead].strip() == b"" and text[:lead] + b"".join(w + s for w, s in tokens) == text
    for word, spacing in tokens:
        assert word and spacing.strip() == b""
        kinds = {bytes([ch]).isalnum() or ch == ord("_") for ch in word}
        assert len(kinds) == 1, word  # never word bytes and other bytes together


def test_phrase_merging_is_greedy_longest_first_on_single_spaces():
    phrases = {b"one of", b"one of the", b"in the", b"the end"}
    tokens = vt.raw_tokens(b"One of the  best, in the end of\tthe day")
    merged = vt._merge_phrases(tokens, phrases)
    assert (b"One of the", b"  ") in merged
    assert (b"in the", b" ") in merged and (b"end", b" ") in merged
    assert (b"of", b"\t") in merged  # a tab never joins a phrase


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
    assert "built-in assets" in text and "held out 40 of 200 messages" in text
    assert (out / "wordlist.txt").is_file() and (out / "router.json").is_file()
    # The assets work with the framed file format of the command.
    plain = tmp_path / "m.txt"
    plain.write_text(chat_messages(1, seed=5)[0])
    assets = ["--vocab", str(out / "wordlist.txt"), "--router", str(out / "router.json")]
    assert cli.main([*assets, "-k", str(plain)]) == 0
    plain.rename(tmp_path / "orig.txt")
    assert cli.main([*assets, "-d", str(tmp_path / "m.txt.lxp")]) == 0
    assert plain.read_bytes() == (tmp_path / "orig.txt").read_bytes()


@pytest.mark.parametrize("argv, fragment", [
    (["train-vocab", "missing.txt", "-o", "out"], "missing.txt"),
    (["train-vocab", "one.txt", "-o", "out"], "fewer than two messages"),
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
