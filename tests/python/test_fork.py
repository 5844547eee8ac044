"""A child made by fork, at any time, has the parent's worker pool: the same results, on as many
threads, and it never hangs. Each case runs in a child interpreter with a time limit, which forks
the grandchildren under test.
"""
import json
import os
import subprocess
import sys

import pytest

THREADS = 4

# Prints a JSON report of PLAN, which names the forks to make: for each, whether the grandchild's
# results equalled the parent's and how many threads it had after its calls.
CHILD = r'''
import json, multiprocessing, os, sys
import numpy as np
import tavorin_faskel as tf

x = np.random.default_rng(4).normal(size=(3000, 16)).astype(np.float32)

def work():
    # Normalised through JSON, as what comes back from a child is.
    return json.loads(json.dumps([tf.Typicality(x).calculate_typicality(10),
                                  tf.TwoDimEmbedding(x[:1500]).calculate_2d_embedding()]))

def threads():
    return len(os.listdir("/proc/self/task"))

def forked(report):
    # Runs report() in a child made by os.fork and returns what it returned.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            answer = json.dumps(report()).encode()
        except BaseException as e:
            answer = json.dumps(repr(e)).encode()
        os.write(write, answer)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        answer = pipe.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(answer) if answer else f"status {status}"

def outcome(_=None):
    result = work()
    return [result == expected, threads()]

plan = sys.argv[1]
report = {}
if plan == "while another thread that used the module lives":
    import threading
    used, end = threading.Event(), threading.Event()
    def other():
        work()
        used.set()
        end.wait()
    thread = threading.Thread(target=other)
    thread.start()
    used.wait()
    expected = work()
    report["child"] = forked(outcome)
    end.set()
    thread.join()
elif plan == "before first use":
    child = forked(lambda: [work(), threads()])
    expected = work()
    report["child"] = [child[0] == expected, child[1]]
else:
    expected = work()
    report["child"] = forked(outcome)
    # A fork in the child: the workers it started after the first fork end as the first ones did.
    report["grandchild"] = forked(lambda: [work() == expected, forked(outcome)][1])
    with multiprocessing.get_context("fork").Pool(2) as pool:
        report["pool"] = pool.map(outcome, range(2))
report["parent"] = outcome()
print(json.dumps(report))
'''


def expected_workers():
    return min(THREADS, len(os.sched_getaffinity(0))) - 1


def run_plan(plan):
    env = dict(os.environ, TAVORIN_FASKEL_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, "-c", CHILD, plan], capture_output=True, text=True, timeout=180, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


@pytest.mark.parametrize("plan", ["after use", "before first use"])
def test_forked_children_keep_the_pool(plan):
    report = run_plan(plan)
    # A forked child has its main thread and the pool's workers, started anew, and nothing else
    # (numpy's BLAS is held to one thread here).
    whole = [True, 1 + expected_workers()]
    assert report["child"] == whole, report
    if plan == "after use":
        assert report["grandchild"] == whole, report
        assert report["pool"] == [whole, whole], report
    # The parent's workers, ended for each fork, are started again.
    assert report["parent"][0] is True and report["parent"][1] >= 1 + expected_workers(), report


def test_a_child_forked_while_another_thread_holds_the_pool_still_answers():
    # oneTBB cannot end its workers while another thread that used them lives; the child then
    # runs its operations on its one thread, with the same results.
    report = run_plan("while another thread that used the module lives")
    assert report["child"][0] is True, report
    assert report["parent"][0] is True, report
