"""Repeated calls leave memory and reference counts where they were.

Every case is one self-contained call (or a constructor with a few adds before it), repeated 2,000
times on arguments built once: the blocks the interpreter traces, the C heap, the resident size and
the reference counts of the arguments (and of the class objects) must come back to where they were.
The inputs are small but not tiny (about a kilobyte per converted argument), so that a converted
argument left behind on every call would move even the resident size.
"""
import ctypes
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import tavorin_faskel as tf
from support import InternalFailure

REPS = 2000
# A call that leaves an object behind leaves one block per call. Free lists and caches of the
# interpreter fill and drain by a few dozen blocks (a few kilobytes) from run to run.
TRACED_BLOCKS_PER_CALL = 0.25
HEAP_BOUND = 16 * 1024  # bytes of C heap, where the C library can tell
RSS_BOUND = 1024 * 1024

rng = np.random.default_rng(11)
ROWS = rng.normal(size=(32, 8)).astype(np.float32)  # 1 KiB of values
ROW_LIST = ROWS.tolist()
WEIGHTS = rng.uniform(0.1, 1.0, size=256).astype(np.float32)
WEIGHT_LIST = WEIGHTS.tolist()
CLASSES = rng.dirichlet(np.ones(4), size=32).astype(np.float32)
CLASS_LIST = CLASSES.tolist()
TARGET = [0.25, 0.25, 0.25, 0.25]
MAPPING = [[i, (i + 1) % 32] for i in range(32)]
MAPPING_ARRAY = np.array(MAPPING, dtype=np.int64)
RAGGED = ROW_LIST[:8] + [ROW_LIST[8][:3]]
TINY = ROW_LIST[:6]  # the 2D layout: 450 iterations per call


class CallsBack:
    """An index that calls back into the selection converting it: the refusal path."""

    def __init__(self):
        self.selection = None

    def __index__(self):
        try:
            self.selection.add_weighting_strategy([1.0], 1.0)
        except RuntimeError:
            pass
        return 3


CALLS_BACK = CallsBack()


def selection(*adds):
    s = tf.Selection()
    for name, args in adds:
        getattr(s, name)(*args)
    return s


def run_callback():
    s = tf.Selection()
    CALLS_BACK.selection = s
    try:
        return s.run_selection([], CALLS_BACK, 2)
    finally:
        CALLS_BACK.selection = None


def _sel(method, *args):
    return lambda: getattr(tf.Selection(), method)(*args)


def _on(cls, ctor_args, method, *args):
    """A call of `method` on an instance made once (shared by every repetition)."""
    obj = cls(*ctor_args)
    return lambda: getattr(obj, method)(*args)


def _new(cls, *args):
    """A constructor call on arguments built once."""
    return lambda: cls(*args)


# (id, call, expected exception or None, arguments whose reference counts are watched, repetitions)
CASES = [
    ("Selection()", lambda: tf.Selection(), None, (), REPS),
    ("Selection(1)", lambda: tf.Selection(1), TypeError, (), REPS),
    ("weighting list", _sel("add_weighting_strategy", WEIGHT_LIST, 1.0), None, (WEIGHT_LIST,), REPS),
    ("weighting numpy", _sel("add_weighting_strategy", WEIGHTS, 1.0), None, (WEIGHTS,), REPS),
    ("weighting str element", _sel("add_weighting_strategy", WEIGHT_LIST + ["x"], 1.0), TypeError, (), REPS),
    ("weighting missing", _sel("add_weighting_strategy", WEIGHT_LIST), TypeError, (WEIGHT_LIST,), REPS),
    ("diversifying list", _sel("add_diversifying_strategy", ROW_LIST, 1.0, 0.5), None, (ROW_LIST,), REPS),
    ("diversifying numpy", _sel("add_diversifying_strategy", ROWS, 1.0), None, (ROWS,), REPS),
    ("diversifying ragged", _sel("add_diversifying_strategy", RAGGED, 1.0), InternalFailure, (RAGGED,), REPS),
    ("diversifying str row", _sel("add_diversifying_strategy", [[1.0], "ab"], 1.0), TypeError, (), REPS),
    ("balancing list", _sel("add_balancing_strategy", CLASS_LIST, TARGET, 1.0), None, (CLASS_LIST, TARGET), REPS),
    ("balancing numpy", _sel("add_balancing_strategy", CLASSES, np.array(TARGET), 1.0), None, (CLASSES,), REPS),
    ("balancing uneven", _sel("add_balancing_strategy", RAGGED, TARGET, 1.0), ValueError, (RAGGED,), REPS),
    ("balancing target", _sel("add_balancing_strategy", CLASS_LIST, [1.0], 1.0), InternalFailure,
     (CLASS_LIST,), REPS),
    ("subpart diversifying", _sel("add_subpart_diversifying_strategy", ROWS, MAPPING, 1.0), None,
     (ROWS, MAPPING), REPS),
    ("subpart diversifying bad index", _sel("add_subpart_diversifying_strategy", ROW_LIST, [[0, -1]], 1.0),
     OverflowError, (ROW_LIST,), REPS),
    ("subpart similarity", _sel("add_subpart_similarity_strategy", ROW_LIST, ROWS[:4], MAPPING_ARRAY, 1.0),
     None, (ROW_LIST, ROWS, MAPPING_ARRAY), REPS),
    ("subpart similarity empty", _sel("add_subpart_similarity_strategy", ROW_LIST, [], MAPPING, 1.0),
     ValueError, (ROW_LIST, MAPPING), REPS),
    ("subpart similarity widths", _sel("add_subpart_similarity_strategy", ROW_LIST, [[1.0]], MAPPING, 1.0),
     InternalFailure, (ROW_LIST,), REPS),
    ("subpart typicality", _sel("add_subpart_typicality_strategy", ROWS, MAPPING, 1.0, 3, 0.1), None,
     (ROWS, MAPPING), REPS),
    ("subpart typicality bad index", _sel("add_subpart_typicality_strategy", ROW_LIST, [[40]], 1.0, 3),
     ValueError, (ROW_LIST,), REPS),
    ("run selection", lambda: selection(("add_weighting_strategy", (WEIGHTS[:32], 1.0)),
                                        ("add_diversifying_strategy", (ROWS, 1.0)),
                                        ("add_balancing_strategy", (CLASSES, TARGET, 1.0)),
                                        ("add_subpart_typicality_strategy", (ROWS, MAPPING, 1.0, 3)),
                                        ).run_selection(np.array([1, 2]), 32, 8), None, (), REPS),
    ("run selection out of range", lambda: selection(("add_weighting_strategy", (WEIGHT_LIST, 1.0))
                                                     ).run_selection([300], 256, 4), InternalFailure, (), REPS),
    ("run selection too large", _sel("run_selection", [], 2**63, 1), InternalFailure, (), REPS),
    ("run selection negative", _sel("run_selection", [0, 1], -1, 1), OverflowError, (), REPS),
    ("run selection float", _sel("run_selection", [0, 1], 3.0, 1), TypeError, (), REPS),
    ("run selection refused call back", run_callback, None, (CALLS_BACK,), REPS),
    ("Similarity list", _new(tf.Similarity, ROW_LIST), None, (ROW_LIST,), REPS),
    ("Similarity empty", _new(tf.Similarity, []), ValueError, (), REPS),
    ("similarity list", _on(tf.Similarity, (ROWS,), "calculate_similarity", ROW_LIST[:4]), None, (), REPS),
    ("similarity numpy", _on(tf.Similarity, (ROW_LIST,), "calculate_similarity", ROWS[:4]), None, (ROWS,), REPS),
    ("similarity widths", _on(tf.Similarity, (ROWS,), "calculate_similarity", [[1.0, 2.0]]), InternalFailure,
     (), REPS),
    ("similarity empty", _on(tf.Similarity, (ROWS,), "calculate_similarity", ()), ValueError, (), REPS),
    ("Typicality numpy", _new(tf.Typicality, ROWS), None, (ROWS,), REPS),
    ("Typicality one row", _new(tf.Typicality, ROW_LIST[:1]), InternalFailure, (), REPS),
    ("typicality", _on(tf.Typicality, (ROWS,), "calculate_typicality", 4), None, (), REPS),
    ("typicality zero", _on(tf.Typicality, (ROWS,), "calculate_typicality", 0), InternalFailure, (), REPS),
    ("typicality negative", _on(tf.Typicality, (ROWS,), "calculate_typicality", -4), OverflowError, (), REPS),
    ("TwoDimEmbedding list", _new(tf.TwoDimEmbedding, ROW_LIST), None, (ROW_LIST,), REPS),
    ("TwoDimEmbedding short row", _new(tf.TwoDimEmbedding, RAGGED), InternalFailure, (RAGGED,), REPS),
    # A successful layout runs 450 iterations (about a millisecond here): a quarter of the
    # repetitions keeps the case under a second and still shows a leak of a layout per call.
    ("2d layout", _on(tf.TwoDimEmbedding, (TINY,), "calculate_2d_embedding"), None, (), REPS // 4),
    ("2d layout one row", _on(tf.TwoDimEmbedding, (TINY[:1],), "calculate_2d_embedding"), RuntimeError, (), REPS),
    ("2d layout argument", _on(tf.TwoDimEmbedding, (TINY,), "calculate_2d_embedding", None), TypeError, (), REPS),
]


def watched_refcounts(objects):
    """Reference counts of the objects, their first few elements and the class objects. Small
    integers are shared by the whole interpreter, so their counts say nothing about our calls."""
    seen = [getattr(tf, name) for name in tf.__all__]

    def watch(obj, depth):
        if isinstance(obj, int):
            return
        seen.append(obj)
        if depth and isinstance(obj, (list, tuple)):
            for item in obj[:3]:
                watch(item, depth - 1)

    for obj in objects:
        watch(obj, 2)
    return [sys.getrefcount(obj) for obj in seen]


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_gauge():
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


# AddressSanitizer serves the heap itself and holds freed blocks in quarantine, so under it neither
# the C library's gauge nor the resident size says anything about leaks; traced memory and reference
# counts still do.
SANITIZED = bool(os.environ.get("TAVORIN_FASKEL_SANITIZED"))
heap_in_use = None if SANITIZED else _heap_gauge()


def traced_blocks():
    """Blocks the interpreter holds, less those of the tracing itself."""
    ours = tracemalloc.Filter(False, tracemalloc.__file__)
    return len(tracemalloc.take_snapshot().filter_traces([ours]).traces)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
@pytest.mark.parametrize("name, call, expected, watched, reps", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leave_memory_flat(name, call, expected, watched, reps):
    def repeat(k):
        for _ in range(k):
            try:
                call()
            except BaseException as e:  # noqa: BLE001 - the internal failure is a BaseException
                if expected is None or not isinstance(e, expected):
                    raise
            else:
                assert expected is None, f"{name} did not raise {expected}"

    repeat(max(reps // 10, 20))  # fills caches, free lists, the worker pool and the BLAS library
    gc.collect()
    refs = watched_refcounts(watched)
    # The C heap and the resident size untraced: the tracer keeps its own tables in the C heap, and
    # they grow with every block it traces, the interpreter's caches included.
    rss, heap = resident_bytes(), heap_in_use and heap_in_use()
    repeat(reps)
    gc.collect()
    rss_growth = resident_bytes() - rss
    heap_growth = heap_in_use() - heap if heap_in_use else 0
    tracemalloc.start()
    try:
        repeat(20)
        gc.collect()
        blocks = traced_blocks()
        repeat(reps)
        gc.collect()
        kept_blocks = traced_blocks() - blocks
    finally:
        tracemalloc.stop()
    assert watched_refcounts(watched) == refs
    assert kept_blocks < reps * TRACED_BLOCKS_PER_CALL, f"{kept_blocks} traced blocks kept after {reps} calls"
    assert heap_growth < HEAP_BOUND, f"{heap_growth} bytes of C heap kept after {reps} calls"
    assert SANITIZED or rss_growth < RSS_BOUND, f"resident size grew by {rss_growth} bytes over {reps} calls"
