"""`make sdist` gives a source distribution that carries the pinned USearch headers and the licence
texts, and that builds and installs offline with its build requirements alone: without npm, without
node_modules/ and without the registry, into a fresh virtual environment where the module works."""
import json
import os
import re
import subprocess
import sys
import tarfile
import tomllib

import pytest

from support import ENV, ROOT, bundled_licence_texts, check_import, license_files, run

pytestmark = [
    pytest.mark.slow,
    # an ordinary build, as the wheel test's: a sanitizer run would only spend minutes rebuilding it
    pytest.mark.skipif(bool(os.environ.get("TAVORIN_FASKEL_SANITIZED")), reason="not a sanitizer build"),
]

PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
VERSION = PYPROJECT["project"]["version"]
TOP = f"tavorin_faskel-{VERSION}"
HEADERS = "third_party/USearch/include/usearch"
NPM_PACKAGE = ROOT / "node_modules/usearch"
# A build stays offline and away from npm: every command of npm's answers so, and says it was called.
REFUSE = '#!/bin/sh\necho "$(basename "$0") $*" >> "$(dirname "$0")/called"\nexit 127\n'


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run("bash", ROOT / "scripts" / "build-sdist", out, cwd=ROOT)
    built = sorted(p.name for p in out.iterdir())
    assert built == [f"{TOP}.tar.gz"], built
    return out / built[0]


@pytest.fixture(scope="module")
def members(sdist):
    with tarfile.open(sdist) as tar:
        return {m.name.removeprefix(f"{TOP}/"): (tar.extractfile(m).read() if m.isfile() else None)
                for m in tar.getmembers()}


def test_sdist_carries_the_pinned_usearch_headers_and_the_licence_texts(members):
    lock = json.loads((ROOT / "package-lock.json").read_text())
    pinned = lock["packages"]["node_modules/usearch"]["version"]
    assert json.loads((NPM_PACKAGE / "package.json").read_text())["version"] == pinned
    headers = sorted(p.relative_to(NPM_PACKAGE / "include/usearch").as_posix()
                     for p in (NPM_PACKAGE / "include/usearch").rglob("*") if p.is_file())
    assert headers and sorted(n.removeprefix(f"{HEADERS}/") for n in members if n.startswith(HEADERS)) == headers
    assert all(members[f"{HEADERS}/{h}"] == (NPM_PACKAGE / "include/usearch" / h).read_bytes() for h in headers)

    texts = bundled_licence_texts()
    assert sorted(n for n in members if n.startswith("third_party/") and not n.startswith(HEADERS)) == sorted(texts)
    assert all(members[path] == text for path, text in texts.items())
    assert license_files(members["PKG-INFO"].decode()) == sorted(texts)
    # what a clone installs or builds stays out; the sources and the build files are in
    assert not [n for n in members if re.match(r"(node_modules|build|dist|\.venv)(/|$)", n)]
    assert {"pyproject.toml", "CMakeLists.txt", "package-lock.json", "scripts/bundled_licenses.py",
            "src/python/module.cpp"} <= members.keys()


# Eight thousand rows are the first that the 2D layout searches with the USearch index.
INDEX_RUN = """
import json, math, random
import tavorin_faskel as tf
rng = random.Random(5)
rows = [[rng.gauss(0.0, 1.0) for _ in range(4)] for _ in range(8000)]
layout = tf.TwoDimEmbedding(rows).calculate_2d_embedding()
print(json.dumps({"n": len(layout), "finite": all(math.isfinite(v) for xy in layout for v in xy)}))
"""


def test_sdist_builds_and_installs_offline_without_npm(sdist, members, tmp_path):
    # The build requirements of pyproject.toml, as wheels in a folder: the one step that needs the
    # registry. Everything after it runs with --no-index.
    wheels = tmp_path / "wheels"
    run(sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--only-binary=:all:",
        "--dest", wheels, *PYPROJECT["build-system"]["requires"])

    refuse = tmp_path / "refuse"
    refuse.mkdir()
    for command in ("npm", "npx", "node"):
        (refuse / command).write_text(REFUSE)
        (refuse / command).chmod(0o755)
    # pip's settings from outside (an index, more places to look) do not reach this install
    env = {k: v for k, v in ENV.items() if not k.startswith("PIP_")}
    env["PATH"] = f"{refuse}{os.pathsep}{env['PATH']}"
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", venv)
    venv_python = venv / "bin" / "python"
    # pip unpacks the archive into a folder of its own, away from any node_modules/, and builds it in
    # an isolated environment of the downloaded wheels; --no-cache-dir keeps an earlier build out
    out = subprocess.run([sys.executable, "-m", "pip", "--python", venv_python, "install", "--no-index",
                          "--no-cache-dir", "--disable-pip-version-check", "--find-links", wheels, sdist],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=1800)
    assert out.returncode == 0, out.stdout + out.stderr
    assert not (refuse / "called").exists(), (refuse / "called").read_text()

    assert check_import(venv_python, tmp_path) == list(sys.version_info[:2])
    layout = json.loads(run(venv_python, "-I", "-c", INDEX_RUN, cwd=tmp_path))
    assert layout == {"n": 8000, "finite": True}

    # the wheel that pip built from it carries the source distribution's licence texts
    [dist_info] = (venv / "lib").glob(f"python*/site-packages/{TOP}.dist-info")
    installed = {p.relative_to(dist_info / "licenses").as_posix(): p.read_bytes()
                 for p in (dist_info / "licenses").rglob("*") if p.is_file()}
    texts = {n: members[n] for n in license_files(members["PKG-INFO"].decode())}
    assert sorted(installed) == sorted(texts) and all(installed[n] == texts[n] for n in texts)
    assert license_files((dist_info / "METADATA").read_text()) == sorted(texts)
