"""Under an address-space limit (`ulimit -v`, RLIMIT_AS) no call ends the process: the first call
made under the limit gives its result or raises MemoryError (and its result from a headroom on
where what it needs fits), and once the limit is lifted the module
runs as before, on every worker, with the same results.

Each case runs in a child interpreter with a time limit, so that an exit, an abort or a hang fails
the test and not the suite. The limit is the child's address space just before the call plus a
headroom; at small headrooms the BLAS library cannot be loaded, at larger ones it loads but its
buffers or the pool's workers find no room, and from several hundred MB on everything fits. A BLAS
library that is missing altogether is no want of room: it stays the internal failure.
"""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import tavorin_faskel
from support import child_report, pool_workers

SANITIZED = pytest.mark.skipif(bool(os.environ.get("TAVORIN_FASKEL_SANITIZED")),
                               reason="AddressSanitizer reserves terabytes of address space")

THREADS = 4

# Prints a JSON report: what the call under the limit gave (its outcome and result), the result of
# the same call once the limit was lifted, and the threads of the process before the module was
# used and after the lifted call.
CHILD = r'''
import json, os, resource, sys
import numpy as np
import tavorin_faskel as tf

case, headroom = sys.argv[1], int(sys.argv[2])

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

if case == "typicality":
    x = np.random.default_rng(3).normal(size=(6000, 32)).astype(np.float32)
    call = lambda: tf.Typicality(x).calculate_typicality(10)
elif case == "diversifying":
    x = np.random.default_rng(3).normal(size=(6000, 32)).astype(np.float32)
    def call():
        s = tf.Selection()
        s.add_diversifying_strategy(x, 1.0)
        return s.run_selection([], len(x), 40)
else:
    x = np.random.default_rng(3).normal(size=(200_000, 64)).astype(np.float32)
    call = lambda: tf.TwoDimEmbedding(x).calculate_2d_embedding()

threads_before = len(os.listdir("/proc/self/task"))
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom * 2**20, resource.RLIM_INFINITY))
try:
    first = call()
    outcome = "result"
except MemoryError:
    first, outcome = None, "MemoryError"
except BaseException as e:
    first, outcome = None, f"{type(e).__name__}: {e}"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
if case == "layout":
    x = x[:3000]  # below the exact-search limit, so the lifted call's bits are fixed
again = call()
print(json.dumps({"outcome": outcome, "first": first, "again": again, "threads_before": threads_before,
                  "threads_after": len(os.listdir("/proc/self/task"))}))
'''

# A fresh process's result for each case (with the layout's lifted call on its 3,000 rows).
FRESH = r'''
import json, sys
import numpy as np
import tavorin_faskel as tf
x = np.random.default_rng(3).normal(size=(6000, 32)).astype(np.float32)
s = tf.Selection()
s.add_diversifying_strategy(x, 1.0)
y = np.random.default_rng(3).normal(size=(200_000, 64)).astype(np.float32)[:3000]
print(json.dumps({"typicality": tf.Typicality(x).calculate_typicality(10),
                  "diversifying": s.run_selection([], len(x), 40),
                  "layout": tf.TwoDimEmbedding(y).calculate_2d_embedding()}))
'''


def child_env(**extra):
    env = dict(os.environ, TAVORIN_FASKEL_NUM_THREADS=str(THREADS), **extra)
    env.pop("OMP_NUM_THREADS", None)
    return env


def expected_workers():
    """The workers that the pool of THREADS threads starts on this machine's processors."""
    return pool_workers(THREADS)


@pytest.fixture(scope="module")
def fresh():
    return child_report(FRESH, child_env())


def run_limited(case, headroom, **env):
    """The child's report, or the text of how it failed: an exit of a library's own (status 1), an
    abort (-6), a fatal signal or a hang."""
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, case, str(headroom)], capture_output=True,
                             text=True, timeout=240, env=child_env(**env))
    except subprocess.TimeoutExpired:
        return "no answer within 240 s"
    if out.returncode != 0:
        return f"status {out.returncode}: {out.stderr[-2000:]}"
    return json.loads(out.stdout)


HEADROOMS = [0, 5, 10, 20, 35, 50, 75, 100, 150, 200, 300, 400, 600, 800, 1000]
CASES = ["typicality", "diversifying"]
# The headroom (MB) from which the first call is due to give its result: typicality loads the BLAS
# library (its file, a buffer and a margin, about 67 MB) and maps its own tiles, and was seen to
# complete from 100 MB on; the diversifying selection needs no BLAS and completed from 5 MB on.
# Below that a call may still complete on fewer workers, or raise MemoryError.
RESULT_DUE_FROM = {"typicality": 150, "diversifying": 10}


@pytest.fixture(scope="module")
def limited():
    """Every case of the table below, run in children a few at a time (each child waits mostly for
    its interpreter to start)."""
    keys = [(case, headroom) for case in CASES for headroom in HEADROOMS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(keys, pool.map(lambda key: run_limited(*key), keys)))


@SANITIZED
@pytest.mark.parametrize("headroom", HEADROOMS)
@pytest.mark.parametrize("case", CASES)
def test_a_limited_first_call_gives_its_result_or_memory_error(case, headroom, limited, fresh):
    report = limited[case, headroom]
    assert isinstance(report, dict), report
    assert report["outcome"] in ("result", "MemoryError"), report["outcome"]
    if headroom >= RESULT_DUE_FROM[case]:
        assert report["outcome"] == "result"
    if report["outcome"] == "result":
        assert report["first"] == fresh[case]
    # Lifted, the limit leaves nothing behind: the library loads, every worker starts, and the
    # library has started no thread of its own.
    assert report["again"] == fresh[case]
    assert report["threads_after"] == report["threads_before"] + expected_workers()


@SANITIZED
def test_a_layout_whose_index_finds_no_room_raises_memory_error(fresh):
    # 200,000 rows leave 120 MB too little for the neighbour index's reservation.
    report = run_limited("layout", 120)
    assert isinstance(report, dict), report
    assert report["outcome"] == "MemoryError"
    assert report["again"] == fresh["layout"]


@SANITIZED
def test_the_blas_library_starts_no_thread_whatever_the_environment_asks(fresh):
    # OpenBLAS starts one thread per processor when it loads, unless it sees one processor; the
    # variables it reads for its count change nothing.
    report = run_limited("typicality", 10_000, OPENBLAS_NUM_THREADS="4", GOTO_NUM_THREADS="4")
    assert isinstance(report, dict), report
    assert report["outcome"] == "result" and report["first"] == fresh["typicality"]
    assert report["threads_after"] == report["threads_before"] + expected_workers()


def test_a_blas_library_that_is_missing_stays_the_internal_failure(tmp_path):
    # Not a want of room: retrying would find the same, so every call gives the same failure,
    # and what needs no BLAS still works.
    module = pathlib.Path(tavorin_faskel.__file__)
    (tmp_path / "tavorin_faskel.libs").mkdir()
    shutil.copy(module, tmp_path)
    for tbb in (module.parent / "tavorin_faskel.libs").glob("libtbb*"):
        shutil.copy(tbb, tmp_path / "tavorin_faskel.libs")
    code = """
import json
import tavorin_faskel as tf
failures = []
for _ in range(2):
    try:
        tf.Typicality([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]).calculate_typicality(1)
    except BaseException as e:
        failures.append([type(e).__name__, str(e)])
s = tf.Selection()
s.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
print(json.dumps({"failures": failures, "picked": s.run_selection([], 3, 2)}))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    first, second = report["failures"]
    assert first == second and first[0] == "InternalFailure", report
    assert first[1].startswith("BLAS unavailable: cannot load "), report
    assert report["picked"] == [1, 2]
