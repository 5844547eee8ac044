"""Several Python threads calling into the module at once: on shared objects and on objects of
their own, the results are those of the same calls made one after another.

The module never releases the interpreter lock, so threads meet inside a call only where a
conversion runs Python code. The arguments here therefore include sequences that hand the lock to
another thread on every element, and the switch interval is cut to a microsecond.
"""
import sys
import threading
import time

import numpy as np
import pytest

import tavorin_faskel as tf
from support import Seq

THREADS = 8
ROUNDS = 6

rng = np.random.default_rng(5)
POINTS = rng.normal(size=(120, 8)).astype(np.float32)
QUERIES = [rng.normal(size=(5, 8)).astype(np.float32) for _ in range(THREADS)]
WEIGHTS = rng.uniform(0.1, 1.0, size=120).astype(np.float32)
CLASSES = rng.dirichlet(np.ones(3), size=120).astype(np.float32)


class Yielding(Seq):
    """A sequence that lets other threads run before it hands out each element."""

    def __getitem__(self, i):
        time.sleep(0)
        return super().__getitem__(i)


def dressed(array, form):
    """The same values as a numpy array, nested lists, or sequences that yield the lock."""
    if form == 0:
        return array
    if form == 1:
        return array.tolist()
    return Yielding(Yielding(row) if np.ndim(row) else row for row in array.tolist())


@pytest.fixture(autouse=True)
def frequent_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(work):
    """Runs work(t) in THREADS threads started together; returns their results in thread order."""
    barrier = threading.Barrier(THREADS)
    results, errors = [None] * THREADS, []

    def main(t):
        try:
            barrier.wait()
            results[t] = work(t)
        except BaseException as e:  # noqa: BLE001 - the internal failure is a BaseException
            errors.append(e)

    threads = [threading.Thread(target=main, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def test_shared_scores_answer_as_one_after_another():
    sim = tf.Similarity(POINTS)
    typ = tf.Typicality(POINTS)
    expected_sim = [sim.calculate_similarity(q) for q in QUERIES]
    expected_typ = [typ.calculate_typicality(k) for k in range(1, THREADS + 1)]

    def work(t):
        out = []
        for r in range(ROUNDS):
            out.append(sim.calculate_similarity(dressed(QUERIES[t], (t + r) % 3)) == expected_sim[t])
            out.append(typ.calculate_typicality(dressed(np.int64(t + 1), 0) if r % 2 else t + 1)
                       == expected_typ[t])
        return out

    assert all(all(r) for r in run_threads(work))


def test_shared_layout_answers_as_one_after_another():
    emb = tf.TwoDimEmbedding(POINTS[:24])
    expected = emb.calculate_2d_embedding()
    assert run_threads(lambda t: emb.calculate_2d_embedding()) == [expected] * THREADS


def build_selection(form):
    s = tf.Selection()
    s.add_weighting_strategy(dressed(WEIGHTS, form), 1.0)
    s.add_diversifying_strategy(dressed(POINTS, form), 2.0, 0.2)
    s.add_balancing_strategy(dressed(CLASSES, form), [0.5, 0.3, 0.2], 1.0)
    mapping = [[i, (i + 7) % 120] for i in range(120)]
    s.add_subpart_typicality_strategy(dressed(POINTS, form), mapping, 0.5, 5)
    s.add_subpart_similarity_strategy(dressed(POINTS, form), QUERIES[0], mapping, 0.5)
    return s


def test_separate_selections_agree_with_a_sequential_one():
    expected = build_selection(0).run_selection([3, 4], 120, 40)

    def work(t):
        return [build_selection((t + r) % 3).run_selection(dressed(np.array([3, 4]), (t + r) % 3), 120, 40)
                for r in range(2)]

    assert run_threads(work) == [[expected] * 2] * THREADS


def test_shared_selection_refuses_overlapping_calls_and_keeps_every_accepted_one():
    # Identical adds commute, so any order of acceptance leaves the same strategies behind.
    s = tf.Selection()
    weights = WEIGHTS[:50].tolist()

    def work(t):
        refused = 0
        for _ in range(ROUNDS):
            while True:
                try:
                    s.add_weighting_strategy(Yielding(weights), 1.0)
                    break
                except RuntimeError as e:
                    assert str(e) == "Already borrowed"
                    refused += 1
                    time.sleep(0)
        return refused

    run_threads(work)
    sequential = tf.Selection()
    for _ in range(THREADS * ROUNDS):
        sequential.add_weighting_strategy(weights, 1.0)
    assert s.run_selection([], 50, 20) == sequential.run_selection([], 50, 20)
