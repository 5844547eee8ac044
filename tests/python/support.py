"""What the Python tests share: checks of how a call fails, a plain sequence, a child interpreter,
the newer Pythons of this machine, and the checks of a built distribution and of its install.

A plain module, not a test file: pytest puts this folder on sys.path for the test files beside it,
so they import it as `from support import ...`.
"""
import glob
import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import tavorin_faskel as tf



def raises_with(exc, fn, *args, match=None, note=None, **kwargs):
    """Calls fn, which must raise exc: with the text `match` exactly and the note of the argument
    `note`, where they are given. Returns the exception."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    if match is not None:
        assert str(info.value) == match
    if note is not None:
        assert getattr(info.value, "__notes__", []) == [f"while processing '{note}'"]
    return info.value


def _internal_failure_type():
    try:
        tf.Selection().add_balancing_strategy([], [], 1.0)
    except BaseException as e:  # noqa: BLE001 - its type is what we are after
        return type(e)
    raise AssertionError("a balancing strategy without rows was accepted")


# What the engine's failures become in Python: outside `Exception`, and not exported by the module.
InternalFailure = _internal_failure_type()


def internal_failure(fn, *args):
    """The text of the internal failure that fn(*args) must end in."""
    failure = raises_with(BaseException, fn, *args)
    assert not isinstance(failure, Exception), failure
    assert type(failure) is InternalFailure, failure
    return str(failure)


class Seq:
    """A sequence that is not a list, a tuple or a buffer: read by plain iteration."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"{type(self).__name__}({self.items!r})"


def child_report(code, env, timeout=120):
    """The JSON that `code` prints in a fresh interpreter with the environment `env`."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def pool_workers(threads):
    """The workers that a pool of `threads` threads starts on this machine's processors."""
    return min(threads, len(os.sched_getaffinity(0))) - 1


def run_child(code, threads=None):
    """What `code` prints in a fresh interpreter: with `threads` workers, or with the default pool
    (an outside TAVORIN_FASKEL_NUM_THREADS is not passed on)."""
    env = dict(os.environ)
    env.pop("TAVORIN_FASKEL_NUM_THREADS", None)
    if threads is not None:
        env["TAVORIN_FASKEL_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


PROBE = ("import sys, sysconfig; print(sys.implementation.name, *sys.version_info[:2], "
         "bool(sysconfig.get_config_var('Py_GIL_DISABLED')))")


def newer_pythons(env):
    """CPython executables after 3.11 that this machine happens to have, one per version (not the
    free-threaded builds, which have no stable ABI), probed with the environment `env`."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(12, 20)]
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv, "versions", "3.1[2-9]*", "bin", "python3")))
    found = {}
    # pyenv's shims only dispatch, slowly, to the interpreters under versions/
    for python in (c for c in candidates if c and "shims" not in pathlib.Path(c).parts):
        try:
            out = subprocess.run([python, "-c", PROBE], capture_output=True, text=True, timeout=30, env=env)
        except (OSError, subprocess.TimeoutExpired):
            continue
        fields = out.stdout.split()
        if out.returncode == 0 and fields[:1] == ["cpython"] and fields[3:] == ["False"]:
            found.setdefault(f"{fields[1]}.{fields[2]}", python)
    return found


# Neither the sanitizer runtimes of `make sanitize` nor the build tree may reach the child processes
# that install and run a built distribution.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "MYPYPATH")}


def run(*args, **kwargs):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV, **kwargs)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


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


ROOT = pathlib.Path(__file__).resolve().parents[2]


def bundled_licence_texts():
    """The licence texts that the wheel and the source distribution carry, by their paths there
    (under .dist-info/licenses/ in a wheel, as its License-File entries name them): those of the build
    requirements installed here, which the wheel's build uses, and of the npm package, each checked
    for words that only the right text holds."""
    def dist_info(distribution, name):
        dist = importlib.metadata.distribution(distribution)
        folder = f"{dist.metadata['Name'].replace('-', '_')}-{dist.version}.dist-info"
        return pathlib.Path(dist.locate_file(f"{folder}/{name}"))
    texts = {
        "third_party/OpenBLAS/LICENSE.txt": (dist_info("scipy-openblas32", "licenses/LICENSE.txt"),
                                             [b"The OpenBLAS Project", b"LAPACK", b"GCC RUNTIME LIBRARY EXCEPTION"]),
        "third_party/oneTBB/LICENSE.txt": (dist_info("tbb", "LICENSE.txt"), [b"Intel Simplified Software License"]),
        "third_party/oneTBB/third-party-programs.txt": (
            pathlib.Path(sys.prefix, "share/doc/tbb/licensing/third-party-programs.txt"),
            [b"(oneTBB) Third Party Programs File"]),
        "third_party/USearch/LICENSE": (ROOT / "node_modules/usearch/LICENSE", [b"Apache License", b"Version 2.0"]),
    }
    found = {path: source.read_bytes() for path, (source, _) in texts.items()}
    for path, (_, words) in texts.items():
        assert all(w in found[path] for w in words), path
    return found


def license_files(metadata):
    """The License-File entries of a METADATA or PKG-INFO text, in their order."""
    return [line.removeprefix("License-File: ") for line in metadata.splitlines() if line.startswith("License-File: ")]
