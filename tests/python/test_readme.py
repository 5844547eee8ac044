"""The README: its Python examples run, and it documents every class and method with the signature
that the module itself reports."""
import inspect
import pathlib
import re

import pytest

import tavorin_faskel as tf

README_PATH = pathlib.Path(__file__).resolve().parents[2] / "README.md"
README = README_PATH.read_text()
# (first line number, code) of every ```python block
EXAMPLES = [(README.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", README, re.S | re.M)]


def test_readme_opens_with_the_two_commands():
    lines = README.splitlines()
    assert lines[2] == "```sh"
    assert lines[3].startswith("make demo ") and lines[4].startswith("make test ")


@pytest.mark.parametrize("line, code", EXAMPLES, ids=[f"line {line}" for line, _ in EXAMPLES])
def test_example_runs(line, code):
    # padded so that a traceback points at the README's own line
    exec(compile("\n" * (line - 1) + code, str(README_PATH), "exec"), {"__name__": "readme"})


def documented_signatures():
    for name in tf.__all__:
        cls = getattr(tf, name)
        yield f"{name}{inspect.signature(cls)}"
        for method in sorted(m for m in vars(cls) if not m.startswith("_")):
            params = list(inspect.signature(getattr(cls, method)).parameters.values())[1:]
            yield f"{method}({', '.join(map(str, params))})"


@pytest.mark.parametrize("signature", list(documented_signatures()))
def test_readme_documents(signature):
    assert f"`{signature}`" in README
