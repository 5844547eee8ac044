"""TwoDimEmbedding: the PaCMAP 2D layout as Python sees it."""
import contextlib
import ctypes
import math
import os

import numpy as np
import pytest

import tavorin_faskel
from support import internal_failure, raises_with, run_child
from tavorin_faskel import TwoDimEmbedding

PREFIX = "Error during 2D embedding calculation: PaCMap error: "


def clusters(n, d, k=5, seed=0, spread=0.3):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(k, d)) * 3.0
    labels = rng.integers(0, k, size=n)
    return (centres[labels] + spread * rng.normal(size=(n, d))).astype(np.float32), labels


def test_class_and_method_description():
    assert TwoDimEmbedding.__doc__ == (
        "Python wrapper for the TwoDimEmbedding class.\n\nThis provides a Python interface to the C++ "
        "implementation\nof the 2D embedding calculation.")
    method = TwoDimEmbedding.calculate_2d_embedding
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == (
        "Calculate the 2D embedding for the embeddings.\n\n# Returns\nA list of 2D embeddings, one for each "
        "input embedding. Each 2D embedding is given as (x, y)\ncoordinates.")
    e = TwoDimEmbedding([[0.0, 1.0], [1.0, 0.0]])
    with pytest.raises(AttributeError):
        e.extra = 1


@pytest.mark.parametrize(
    "rows, message",
    [
        ([], "Sample size must be larger than one"),
        ([[1.0, 2.0]], "Sample size must be larger than one"),
        ([[], [], []], "Failed to compute min or max of X: the array is empty"),
        ([[1.0, 1.0], [1.0, 1.0]], "The range of X is zero (max - min = 0), cannot normalize"),
        (np.zeros((20, 3), dtype=np.float32), "The range of X is zero (max - min = 0), cannot normalize"),
    ],
)
def test_embedding_errors(rows, message):
    e = TwoDimEmbedding(rows)
    for _ in range(2):  # the instance stays usable
        raises_with(RuntimeError, e.calculate_2d_embedding, match=PREFIX + message)


@pytest.mark.parametrize("rows", [[[1.0, 2.0]] * 3, [[5.0, 0.0, 5.0]] * 20, [[1.0, 1.0], [1.0, 2.0]]])
def test_equal_rows_of_different_numbers_have_a_layout(rows):
    # only a range of zero over all the values fails: the rows themselves may all be equal
    layout = TwoDimEmbedding(rows).calculate_2d_embedding()
    assert len(layout) == len(rows) and np.isfinite(np.array(layout)).all()


@pytest.mark.parametrize(
    "call, exc, text, note",
    [
        (lambda: TwoDimEmbedding(), TypeError,
         "TwoDimEmbedding.__new__() missing 1 required positional argument: 'embeddings'", None),
        (lambda: TwoDimEmbedding([], []), TypeError,
         "TwoDimEmbedding.__new__() takes 1 positional arguments but 2 were given", None),
        (lambda: TwoDimEmbedding(rows=[]), TypeError,
         "TwoDimEmbedding.__new__() got an unexpected keyword argument 'rows'", None),
        (lambda: TwoDimEmbedding([], embeddings=[]), TypeError,
         "TwoDimEmbedding.__new__() got multiple values for argument 'embeddings'", None),
        (lambda: TwoDimEmbedding(None), TypeError, "'None' is not an instance of 'Sequence'", "embeddings"),
        (lambda: TwoDimEmbedding(3), TypeError, "'int' object is not an instance of 'Sequence'", "embeddings"),
        (lambda: TwoDimEmbedding("ab"), TypeError, None, "embeddings"),
        (lambda: TwoDimEmbedding([[1.0], "a"]), TypeError, None, "embeddings"),
        (lambda: TwoDimEmbedding([[1.0], ["x"]]), TypeError, None, "embeddings"),
    ],
)
def test_constructor_failures(call, exc, text, note):
    raises_with(exc, call, match=text, note=note)


def test_row_rule():
    for rows, message in [([[1.0, 2.0], [3.0]], "index out of bounds: the len is 1 but the index is 1"),
                          ([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], [], [1.0]],
                           "index out of bounds: the len is 0 but the index is 0")]:
        assert internal_failure(TwoDimEmbedding, rows) == message
    # A longer row is cut to the first row's length: the 4.0 never reaches the layout.
    cut = TwoDimEmbedding([[1.0], [3.0, 4.0]]).calculate_2d_embedding()
    same = TwoDimEmbedding([[1.0], [3.0]]).calculate_2d_embedding()
    assert cut == same


def test_method_takes_no_arguments():
    e = TwoDimEmbedding([[0.0, 1.0], [1.0, 0.0]])
    for args in [(None,), (1,)]:
        with pytest.raises(TypeError):
            e.calculate_2d_embedding(*args)
    with pytest.raises(TypeError):
        e.calculate_2d_embedding(x=1)
    assert len(e.calculate_2d_embedding()) == 2


@pytest.mark.parametrize("n", [2, 3, 5, 13, 14, 40])
def test_shapes_and_determinism(n):
    rows = [[(i * 7 + j * 3) % 11 for j in range(3)] for i in range(n)]  # integers are accepted
    e = TwoDimEmbedding(rows)
    first = e.calculate_2d_embedding()
    assert isinstance(first, list) and len(first) == n
    for point in first:
        assert type(point) is tuple and len(point) == 2
        assert all(type(v) is float and math.isfinite(v) for v in point)
        assert all(np.float32(v) == v for v in point)  # 32-bit coordinates, widened exactly
    assert e.calculate_2d_embedding() == first
    assert TwoDimEmbedding(np.asarray(rows, dtype=np.float64)).calculate_2d_embedding() == first


def test_same_bits_for_any_number_of_threads():
    # 6,600 points: their far pairs fill two gradient chunks, whose partials must be added in order.
    code = (
        "import hashlib, numpy as np, tavorin_faskel as tf\n"
        "rng = np.random.default_rng(3)\n"
        "x = rng.normal(size=(6600, 8)).astype(np.float32)\n"
        "r = np.asarray(tf.TwoDimEmbedding(x).calculate_2d_embedding(), dtype=np.float32)\n"
        "print(hashlib.sha256(r.tobytes()).hexdigest())\n"
    )
    assert run_child(code, threads=1) == run_child(code)


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the peak RSS from /proc")
@pytest.mark.skipif(bool(os.environ.get("TAVORIN_FASKEL_SANITIZED")), reason="AddressSanitizer keeps freed memory")
def test_peak_memory_below_the_index_limit():
    # 7,999 rows of 64 values: the exact neighbour search must not hold every pair of points (that
    # alone would be 384 MB). The peak is reset once the input exists, then read after the call.
    code = (
        "import numpy as np, tavorin_faskel as tf\n"
        "def kb(field):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(field): return int(line.split()[1])\n"
        "rng = np.random.default_rng(4)\n"
        "e = tf.TwoDimEmbedding(rng.normal(size=(7999, 64)).astype(np.float32))\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = kb('VmRSS:')\n"
        "r = e.calculate_2d_embedding()\n"
        "print(kb('VmHWM:') - before)\n"
    )
    assert int(run_child(code)) < 100 * 1024  # kilobytes


def nearest_label_agreement(layout, labels):
    y = np.asarray(layout, dtype=np.float64)
    d = ((y[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return float((labels[d.argmin(1)] == labels).mean())


def test_layouts_keep_their_bits_under_scaling_up_to_the_top_of_the_range():
    # Below 8,000 rows the layout is exact: scaling by a power of two changes none of its bits, also
    # at scales where the range of the normalisation, hi - lo, overflows a float.
    x, _ = clusters(300, 8, seed=3)
    x = np.ldexp(x, 2 - int(np.frexp(np.abs(x).max())[1])).astype(np.float32)  # largest magnitude in [2, 4)
    assert (float(x.max()) - float(x.min())) * 2.0**126 > float(np.finfo(np.float32).max)
    layout = TwoDimEmbedding(x).calculate_2d_embedding()
    for k in (20, 124, 126):
        assert TwoDimEmbedding(np.ldexp(x, k).astype(np.float32)).calculate_2d_embedding() == layout, k
    datasets = pytest.importorskip("sklearn.datasets")
    digits = (datasets.load_digits().data - 8).astype(np.float32)
    layout = TwoDimEmbedding(digits).calculate_2d_embedding()
    assert TwoDimEmbedding(np.ldexp(digits, 124).astype(np.float32)).calculate_2d_embedding() == layout


def test_index_path_keeps_clusters():
    x, labels = clusters(8000, 16, k=6, seed=1)
    layout = TwoDimEmbedding(x).calculate_2d_embedding()
    assert len(layout) == 8000
    sample = np.random.default_rng(0).choice(8000, 1500, replace=False)
    assert nearest_label_agreement(np.asarray(layout)[sample], labels[sample]) > 0.95


@pytest.mark.parametrize("near", [False, True], ids=["copies", "near-copies"])
def test_copies_of_one_row_leave_the_other_rows_their_neighbours(near):
    # The 1,797 digits after 10,203 copies of the first: 12,000 rows, so the neighbours no longer
    # come from the exact search over every row. Were the copies all in the graph of the index, the
    # searches of the digits would end among them, and the digits would be drawn onto their pile.
    # Near-copies differ from the first digit below the index's precision: to the index they are
    # copies all the same.
    datasets = pytest.importorskip("sklearn.datasets")
    digits = datasets.load_digits()
    x = digits.data.astype(np.float32)
    copies = np.repeat(x[:1], 12000 - len(x), axis=0)
    if near:
        copies *= 1.0 + 1e-6 * np.random.default_rng(7).normal(size=copies.shape).astype(np.float32)
        assert len(np.unique(copies, axis=0)) == len(copies)
    layout = TwoDimEmbedding(np.concatenate([copies, x])).calculate_2d_embedding()
    assert nearest_label_agreement(layout[len(copies):], digits.target) > 0.94


ADD, SEARCH = 0, 1


@contextlib.contextmanager
def planted_index_fault(operation, out_of_memory, after):
    """From the `after`-th add or search of the neighbour index on, every one fails, as the index
    library reports running out of memory or as its refusal "planted failure"."""
    module = ctypes.CDLL(tavorin_faskel.__file__)
    if not hasattr(module, "tavorin_faskel_plant_index_fault"):
        pytest.skip("a module built without the tests' fault hook")
    plant = module.tavorin_faskel_plant_index_fault
    plant.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_ulonglong]
    plant.restype = None
    plant(operation, int(out_of_memory), after)
    try:
        yield
    finally:
        plant(-1, 0, 0)


def test_a_failing_index_ends_the_call():
    # From 8,000 rows on the neighbours come from the index: a failure of any one add or search,
    # the first or a late one, ends the call instead of leaving rows out of the graph or without
    # neighbours. Running out of memory is a MemoryError, any other failure the index failure.
    x, _ = clusters(8000, 8, seed=2)
    e = TwoDimEmbedding(x)
    for operation, after, text in [
        (ADD, 0, "failed to add vector: planted failure"),
        (ADD, 7999, "failed to add vector: planted failure"),
        (SEARCH, 0, "failed to search for nearest neighbors: planted failure"),
        (SEARCH, 4000, "failed to search for nearest neighbors: planted failure"),
    ]:
        with planted_index_fault(operation, False, after):
            raises_with(RuntimeError, e.calculate_2d_embedding, match=PREFIX + text)
        with planted_index_fault(operation, True, after):
            raises_with(MemoryError, e.calculate_2d_embedding)
    # The instance stays usable.
    layout = e.calculate_2d_embedding()
    assert len(layout) == 8000 and all(math.isfinite(v) for point in layout for v in point)


def test_digits_keep_their_neighbours_class():
    datasets = pytest.importorskip("sklearn.datasets")
    digits = datasets.load_digits()
    layout = TwoDimEmbedding(digits.data.astype(np.float32)).calculate_2d_embedding()
    assert nearest_label_agreement(layout, digits.target) > 0.9
