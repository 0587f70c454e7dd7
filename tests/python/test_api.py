"""The module as users call it: initialisation, messages, training, errors."""
import ast
import importlib.resources
import re

import pytest

import lexpak
from conftest import permissions_enforced, run_python

SAMPLE = "The quick brown fox jumps over the lazy dog. It is what it is, isn't it?\n"


def test_registration_and_docstrings():
    assert lexpak.__doc__ == "lexpak Python extension module"
    expected = {
        "init": "Initializes or re-loads lexpak engine with optional custom asset paths.",
        "compress": "Compresses a string into lexpak bytes.",
        "decompress": "Decompresses lexpak bytes back into a string.",
        "train": "Trains the router state matrix on a text string or corpus file.",
    }
    for name, doc in expected.items():
        assert doc in getattr(lexpak, name).__doc__
    assert "vocab_path: str = ''" in lexpak.init.__doc__
    assert "output_filepath: str = 'router_stateless_v4.json'" in lexpak.train.__doc__
    assert "quiet: bool = False" in lexpak.train.__doc__


def test_keyword_arguments_and_wrong_types(default_engine):
    lexpak.init(vocab_path="", router_path="", quiet=True)
    assert lexpak.decompress(packed_bytes=lexpak.compress(text=SAMPLE)) == SAMPLE
    for call in (lambda: lexpak.compress(12), lambda: lexpak.decompress(None),
                 lambda: lexpak.init(quiet="no"), lambda: lexpak.compress()):
        with pytest.raises(TypeError):
            call()


def test_first_use_initialises_silently_with_builtin_assets():
    code = (
        "import lexpak\n"
        f"p = lexpak.compress({SAMPLE!r})\n"
        "lexpak.init()\n"
        f"assert lexpak.compress({SAMPLE!r}) == p\n"
        "print(p.hex())\n"
    )
    import subprocess, sys
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stderr == ""
    assert bytes.fromhex(done.stdout.strip()) == lexpak.compress(SAMPLE)


def test_init_messages(capfd, default_engine):
    lexpak.init()
    assert capfd.readouterr().err == ""
    lexpak.init(quiet=False)
    err = capfd.readouterr().err
    assert err == (
        "'' not found on disk. Loading embedded vocabulary chunks from binary...\n"
        "Loaded 63010 unique tokens (including N-Grams).\n"
        "Experts: 32 | Capacity/Exp: 1970\n"
        "[WARN] Router state '' not found on disk. Loading embedded router state from memory.\n"
    )


def test_init_missing_files_fall_back(capfd, default_engine, tmp_path):
    reference = lexpak.compress(SAMPLE)
    missing = str(tmp_path / "nope.txt")
    lexpak.init(missing, missing, quiet=False)
    err = capfd.readouterr().err
    assert f"'{missing}' not found on disk." in err
    assert f"[WARN] Router state '{missing}' not found" in err
    assert lexpak.compress(SAMPLE) == reference
    lexpak.init()
    lexpak.init()
    assert lexpak.compress(SAMPLE) == reference


def test_custom_word_list(default_engine, tmp_path):
    words = tmp_path / "words.txt"
    words.write_text("zyzzyva\r\nQuokka\n  ibex  \n", encoding="utf-8")
    builtin = lexpak.compress("quokka zyzzyva ibex")
    lexpak.init(str(words))
    packed = lexpak.compress("quokka zyzzyva ibex")
    assert len(packed) < len(builtin)
    assert lexpak.decompress(packed) == "quokka zyzzyva ibex"


def test_quiet_failure_restores_error_stream(capfd, default_engine, tmp_path):
    state = tmp_path / "state.json"
    state.write_text("[[1]]")
    with pytest.raises(ValueError):
        lexpak.init(router_path=str(state), quiet=True)
    lexpak.init(quiet=False)
    assert "Loaded 63010 unique tokens" in capfd.readouterr().err


def test_train_on_text_and_file(capfd, default_engine, in_tmp):
    lexpak.train(SAMPLE * 3)
    out = capfd.readouterr().out
    assert out == ("--- ROUTER TRAINING PHASE STARTED ---\n"
                   "Training completed. Saved pre-trained matrix to 'router_stateless_v4.json'.\n\n")
    from_text = (in_tmp / "router_stateless_v4.json").read_text()
    corpus = in_tmp / "corpus.txt"
    corpus.write_text(SAMPLE * 3)
    lexpak.train(str(corpus), "from_file.json", quiet=True)
    assert capfd.readouterr().out == ""
    assert (in_tmp / "from_file.json").read_text() == from_text
    rows = from_text[2:-2].split("],[")
    assert len(rows) == 32 and all(len(r.split(",")) == 32 for r in rows)


def test_trained_state_reproduces_in_new_process(default_engine, in_tmp):
    text = "It was the best of times, it was the worst of times. " * 5
    lexpak.train(text, "state.json", quiet=True)
    here = lexpak.compress(SAMPLE)
    code = ("import lexpak\nlexpak.init(router_path='state.json')\n"
            f"print(lexpak.compress({SAMPLE!r}).hex())\n")
    assert bytes.fromhex(run_python(code, cwd=in_tmp).strip()) == here
    assert lexpak.decompress(here) == SAMPLE


def test_train_changes_matrix_and_init_restores_it(default_engine, in_tmp):
    builtin = lexpak.compress(SAMPLE * 4)
    lexpak.train("zebra " * 200 + "quartz " * 200, "state.json", quiet=True)
    trained = lexpak.compress(SAMPLE * 4)
    assert trained != builtin
    lexpak.init()
    assert lexpak.compress(SAMPLE * 4) == builtin
    assert lexpak.decompress(builtin) == SAMPLE * 4


@pytest.mark.parametrize("make_target", [
    lambda d: str(d / "missing-dir" / "state.json"),
    lambda d: str(d),  # a directory cannot be replaced by the state file
])
def test_train_unwritable_state_keeps_matrix(default_engine, tmp_path, make_target):
    reference = lexpak.compress(SAMPLE)
    target = make_target(tmp_path)
    with pytest.raises(RuntimeError, match="Cannot write router state to: "):
        lexpak.train("some corpus text " * 10, target, quiet=True)
    assert lexpak.compress(SAMPLE) == reference


def test_train_corpus_path_errors(default_engine, tmp_path, open_scratch):
    reference = lexpak.compress(SAMPLE)
    with pytest.raises(RuntimeError, match="Cannot open corpus file: "):
        lexpak.train(str(tmp_path), str(tmp_path / "s.json"), quiet=True)
    unreadable = open_scratch / "secret.txt"
    unreadable.write_text("x")
    unreadable.chmod(0)
    open_scratch.chmod(0o777)   # so that only the corpus file is out of reach
    with permissions_enforced():
        with pytest.raises(RuntimeError, match="Cannot open corpus file: "):
            lexpak.train(str(unreadable), str(open_scratch / "s.json"), quiet=True)
    assert not (tmp_path / "s.json").exists()
    assert not (open_scratch / "s.json").exists()
    assert lexpak.compress(SAMPLE) == reference


def matrix_text(cells=None) -> str:
    """The compact state file of a 32 x 32 matrix of ones with some cells set."""
    rows = [[1] * 32 for _ in range(32)]
    for (r, c), v in (cells or {}).items():
        rows[r][c] = v
    return "[" + ",".join("[" + ",".join(map(str, row)) + "]" for row in rows) + "]"


# Experts fixed by the built-in layout: common words and phrases sit below
# index 1,970 (expert 0); a run of other bytes is no entry (expert 31). Counts
# start at 1 and the first token counts in row 0.
@pytest.mark.parametrize("corpus, cells", [
    ("", {}),
    ("   ", {}),                                            # no tokens at all
    ("#" * 5000, {(0, 31): 2}),                             # too long to be a path
    ("#\0# the", {(0, 31): 2, (31, 0): 2}),                # NUL: never a path
    ("the # the # of the", {(0, 0): 2, (0, 31): 3, (31, 0): 3}),
])
def test_train_on_strings_that_are_not_paths(default_engine, tmp_path, corpus, cells):
    state = tmp_path / "s.json"
    lexpak.train(corpus, str(state), quiet=True)
    assert state.read_text() == matrix_text(cells)
    # The trained matrix is the one in force.
    trained = lexpak.compress(SAMPLE)
    lexpak.init(router_path=str(state))
    assert lexpak.compress(SAMPLE) == trained


def runtime_signature(function) -> ast.arguments:
    """The signature the compiled module reports on the first line of a docstring."""
    first = function.__doc__.splitlines()[0]
    name, _, rest = first.partition("(")
    node = ast.parse(f"def {name}({rest}: pass").body[0]
    return node.args, ast.unparse(node.returns) if node.returns else None


def stub_signatures():
    """(qualified name, stub FunctionDef) for every function and method of the shipped stub."""
    stub = importlib.resources.files("lexpak") / "_engine.pyi"
    tree = ast.parse(stub.read_text())
    aliases = {n.targets[0].id: ast.unparse(n.value) for n in tree.body
               if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Name)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node, aliases
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"{node.name}.{item.name}", item, aliases


def normalised(annotation: str | None, aliases=None) -> str | None:
    if annotation is None:
        return None
    for alias, value in (aliases or {}).items():
        annotation = re.sub(rf"\b{alias}\b", value, annotation)
    for prefix in ("collections.abc.", "lexpak._engine.", "lexpak.", "os."):
        annotation = annotation.replace(prefix, "")
    return annotation


def described(args: ast.arguments, aliases=None):
    """(name, kind, default, annotation) of each parameter but self."""
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [(a.arg, "positional", d, a.annotation) for a, d in zip(positional, defaults)]
    out += [(a.arg, "keyword", d, a.annotation)
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(name, kind, None if d is None else ast.literal_eval(d),
             normalised(ast.unparse(ann), aliases) if ann is not None else None)
            for name, kind, d, ann in out if name != "self"]


def test_stub_matches_module():
    """The stub shipped in the package has every public function and method of
    the compiled module, with the same parameters, kinds, defaults and types."""
    checked = set()
    for qualified, node, aliases in stub_signatures():
        owner, _, name = qualified.rpartition(".")
        target = getattr(lexpak._engine, owner) if owner else lexpak._engine
        function = getattr(target, name)
        if isinstance(function, property):
            continue
        args, returns = runtime_signature(function)
        assert described(node.args, aliases) == described(args), qualified
        if node.returns is not None and name != "__init__":
            assert normalised(ast.unparse(node.returns), aliases) == normalised(returns), qualified
        checked.add(qualified)
    public = {n for n in ("init", "compress", "decompress", "train")}
    public |= {f"Codec.{n}" for n in dir(lexpak.Codec) if not n.startswith("_")
               and not isinstance(getattr(lexpak.Codec, n), property)}
    assert public <= checked | {"Codec.__init__"}, public - checked
