"""What the Python tests share: checks of how a call fails, a plain sequence, a child interpreter,
the newer Pythons of this machine.

A plain module, not a test file: pytest puts this folder on sys.path for the test files beside it,
so they import it as `from support import ...`.
"""
import glob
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
