"""`pip wheel .` gives one abi3 wheel; installed into a fresh virtual environment it imports and works
there without the source tree and without numpy, and mypy finds its stubs there."""
import concurrent.futures
import fcntl
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import tomllib
import zipfile

import pytest

from support import newer_pythons

pytestmark = [
    pytest.mark.slow,
    # the wheel is an ordinary build: a sanitizer run would only spend a minute rebuilding it
    pytest.mark.skipif(bool(os.environ.get("TAVORIN_FASKEL_SANITIZED")), reason="not a sanitizer build"),
]

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
PLATFORM = sysconfig.get_platform().replace("-", "_").replace(".", "_")
# Neither the sanitizer runtimes of `make sanitize` nor the build tree may reach the child processes.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "MYPYPATH")}


def run(*args, **kwargs):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV, **kwargs)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def wheelhouse(tmp_path_factory):
    # One build tree for every run keeps a rebuild to seconds; the lock keeps two test runs in the
    # same clone from building in it at once. The build requirements are already in this
    # interpreter's environment, so nothing is fetched.
    out = tmp_path_factory.mktemp("wheelhouse")
    (ROOT / "build").mkdir(exist_ok=True)
    with open(ROOT / "build" / "wheel.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run(sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--disable-pip-version-check", "-q",
            f"-Cbuild-dir={ROOT / 'build' / 'wheel'}", "-w", out, cwd=ROOT)
    return out


@pytest.fixture(scope="module")
def wheel(wheelhouse):
    built = sorted(p.name for p in wheelhouse.iterdir())
    assert built == [f"tavorin_faskel-{VERSION}-cp311-abi3-{PLATFORM}.whl"]
    return wheelhouse / built[0]


def fresh_venv(python, where, wheel):
    run(python, "-m", "venv", "--without-pip", where)
    venv_python = where / "bin" / "python"
    # --no-index: a dependency that the wheel declared would fail here
    run(sys.executable, "-m", "pip", "--python", venv_python, "install", "--no-index", "--disable-pip-version-check",
        "-q", wheel)
    return venv_python


CHECK = """
import importlib.util, json, sys
import tavorin_faskel as tf
s = tf.Selection()
s.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
print(json.dumps({
    "version": sys.version_info[:2], "file": tf.__file__, "all": tf.__all__, "doc": tf.__doc__,
    "names": sorted(n for n in dir(tf) if not n.startswith("__")),
    "numpy": importlib.util.find_spec("numpy") is not None,
    "picked": s.run_selection([], 3, 2),
    "similarity": tf.Similarity([[1.0, 0.0], [0.0, 1.0]]).calculate_similarity([[1.0, 0.0]]),
}))
"""


def check_import(venv_python, cwd):
    result = json.loads(run(venv_python, "-I", "-c", CHECK, cwd=cwd))
    assert pathlib.Path(result["file"]).is_relative_to(venv_python.parent.parent)
    assert result["all"] == ["Selection", "Typicality", "TwoDimEmbedding", "Similarity"]
    assert result["names"] == sorted(result["all"]) and result["doc"] == ""
    assert not result["numpy"]
    assert result["picked"] == [1, 2]
    assert result["similarity"][0] == 1.0 and 0.0 < result["similarity"][1] < 1.0
    return result["version"]


def test_wheel_holds_the_binary_and_the_stub_package(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = {n for n in z.namelist() if ".dist-info/" not in n}
        assert names == {"tavorin_faskel.abi3.so", "tavorin_faskel-stubs/__init__.pyi", "tavorin_faskel-stubs/py.typed"}
        assert z.read("tavorin_faskel-stubs/__init__.pyi") == (ROOT / "src/python/tavorin_faskel.pyi").read_bytes()
        metadata = z.read(f"tavorin_faskel-{VERSION}.dist-info/METADATA").decode()
    assert "Requires-Python: >=3.11" in metadata
    # nothing needed at run time: every dependency belongs to an extra
    assert all("extra ==" in line for line in metadata.splitlines() if line.startswith("Requires-Dist:"))


TYPED_USE = """
from tavorin_faskel import Selection, Similarity, TwoDimEmbedding, Typicality
s = Selection()
s.add_weighting_strategy([1.0, 2.0], 1.0)
reveal_type(s.run_selection([], 2, 1))
reveal_type(Similarity([[1.0]]).calculate_similarity([(1.0,)]))
reveal_type(TwoDimEmbedding([[0.0], [1.0]]).calculate_2d_embedding())
reveal_type(Typicality([[0.0], [1.0]]).calculate_typicality(1))
"""


def test_installed_wheel_imports_and_type_checks_outside_the_tree(wheel, tmp_path):
    venv_python = fresh_venv(sys.executable, tmp_path / "venv", wheel)
    assert check_import(venv_python, tmp_path) == list(sys.version_info[:2])

    # mypy reads the installed stub package (there is no numpy in that environment, so the stub's
    # numpy types fall back to Any, and plain lists still check).
    (tmp_path / "use.py").write_text(TYPED_USE)
    out = run(sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--python-executable", venv_python,
              "--cache-dir", tmp_path / "mypy-cache", "use.py", cwd=tmp_path)
    revealed = [line.split("Revealed type is ")[1].replace("builtins.", "")
                for line in out.splitlines() if "Revealed type" in line]
    assert revealed == ['"list[int]"', '"list[float]"', '"list[tuple[float, float]]"', '"list[float]"']


def test_the_same_wheel_serves_newer_interpreters(wheel, tmp_path):
    newer = newer_pythons(ENV)
    if not newer:
        pytest.skip("no CPython after 3.11 on this machine")
    def install_and_check(version):
        venv_python = fresh_venv(newer[version], tmp_path / version, wheel)
        return check_import(venv_python, tmp_path)

    # the installs wait on subprocesses, so threads overlap them
    with concurrent.futures.ThreadPoolExecutor() as pool:
        seen = dict(zip(newer, pool.map(install_and_check, newer)))
    assert seen == {version: [int(part) for part in version.split(".")] for version in newer}
