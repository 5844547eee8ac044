"""The shipped type stubs: they describe exactly the binary, and mypy --strict accepts real use of
every method while it refuses calls that the module refuses."""
import ast
import inspect
import os
import pathlib
import runpy
import subprocess
import sys

import pytest

import tavorin_faskel as tf

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB_DIR = ROOT / "src" / "python"
STUB = ast.parse((STUB_DIR / "tavorin_faskel.pyi").read_text())
EXAMPLE = ROOT / "tests" / "typing" / "example.py"


def stub_classes():
    return {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}


def stub_parameters(function, first):
    """(name, default) for each parameter after `self` / `cls`; any other kind fails the test."""
    args = function.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), function.name
    assert args.args[0].arg == first, function.name
    defaults = [inspect.Parameter.empty] * (len(args.args) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(args.args, defaults)][1:]


def runtime_parameters(signature, skip_first):
    params = list(signature.parameters.values())[1 if skip_first else 0:]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    return [(p.name, p.default) for p in params]


def test_stub_module_names_match_the_module():
    stub_all = next(n.value for n in STUB.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(stub_all) == tf.__all__
    public = {n.name for n in STUB.body if isinstance(n, ast.ClassDef | ast.FunctionDef)}
    public |= {t.id for n in STUB.body if isinstance(n, ast.Assign | ast.AnnAssign)
               for t in (n.targets if isinstance(n, ast.Assign) else [n.target])}
    assert {name for name in public if not name.startswith("_")} == set(tf.__all__)


RAISES = ("# Raises\n`ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64\n"
          "beyond the range of 32-bit floats (\"embeddings must be finite: row r, column c is nan\").")


@pytest.mark.parametrize("name", tf.__all__)
def test_stub_class_matches_the_binary(name):
    cls, node = getattr(tf, name), stub_classes()[name]
    assert ast.get_docstring(node) == cls.__doc__
    # Classes that refuse subclasses at run time are final in the stubs.
    assert [d.id for d in node.decorator_list] == ["final"]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

    functions = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
    new = functions.pop("__new__")
    assert stub_parameters(new, "cls") == runtime_parameters(inspect.signature(cls), False)
    assert ast.get_docstring(new) == (RAISES if stub_parameters(new, "cls") else None)
    runtime_methods = {m for m in vars(cls) if not m.startswith("_")}
    assert set(functions) == runtime_methods
    for method_name, function in functions.items():
        method = getattr(cls, method_name)
        parameters = stub_parameters(function, "self")
        assert parameters == runtime_parameters(inspect.signature(method), True), method_name
        # The binary's docstring, and in the stubs the refusal of embeddings that are not finite
        # wherever some are taken.
        takes_embeddings = any(name.endswith("embeddings") for name, _ in parameters)
        assert ast.get_docstring(function) == method.__doc__ + ("\n\n" + RAISES if takes_embeddings else ""), method_name


# After the first four lines, each line is a call that the module refuses at run time; mypy must
# refuse every one.
REFUSED = """\
import numpy as np
from tavorin_faskel import Selection, Similarity, TwoDimEmbedding, Typicality
s = Selection()
words = np.array(["a", "b"], dtype=np.str_)
Selection(1)
s.add_weighting_strategy("abc", 1.0)
s.add_weighting_strategy(None, 1.0)
s.add_weighting_strategy([1.0], "strong")
s.add_weighting_strategy(words, 1.0)
s.add_diversifying_strategy([[1.0]], 1.0, stopping=2.0)
s.add_diversifying_strategy(["ab", "cd"], 1.0)
s.add_balancing_strategy([[1.0]], [1.0])
s.add_subpart_diversifying_strategy([[1.0]], [[0.5]], 1.0)
s.add_subpart_similarity_strategy([[1.0]], [[1.0]], [0], 1.0)
s.add_subpart_typicality_strategy([[1.0], [2.0]], [[0]], 1.0, 1.5)
s.run_selection([], 10.0, 3)
s.run_selection(np.zeros(1), 10, 3)
s.run_selection([1], 10, 3, 4)
Similarity()
Similarity([[1.0]]).calculate_similarity(query=[[1.0]])
Typicality([[0.0], [1.0]]).calculate_typicality("2")
TwoDimEmbedding([[0.0, 1.0]]).calculate_2d_embedding(1)
picked: list[str] = s.run_selection([], 10, 3)
class Mine(Selection): ...
"""


def test_mypy_strict_accepts_every_method_and_refuses_misuse(tmp_path):
    (tmp_path / "refused.py").write_text(REFUSED)
    # The stubs come from the source tree, as the wheel would install them; the sanitizer runtimes
    # of `make sanitize` stay out of mypy.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["MYPYPATH"] = str(STUB_DIR)
    # numpy's stubs make a cold run take seconds; mypy replaces its cache files atomically, so one
    # cache in the build tree serves every run.
    cache = ROOT / "build" / "mypy-cache"
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache),
                          str(EXAMPLE), "refused.py"], capture_output=True, text=True, cwd=tmp_path, env=env)
    report = out.stdout + out.stderr
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert errors and all(e.startswith("refused.py:") for e in errors), report
    failing_lines = {int(e.split(":")[1]) for e in errors}
    assert failing_lines == set(range(5, REFUSED.count("\n") + 1)), report


def test_example_runs(capsys):
    runpy.run_path(str(EXAMPLE), run_name="__main__")
    assert capsys.readouterr().out.startswith("5 10 40 40 40 ")
