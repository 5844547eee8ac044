"""Similarity and Typicality: the classes, their values against numpy, and their failures."""
import math

import numpy as np
import pytest

from support import internal_failure, raises_with, run_child
from tavorin_faskel import Similarity, Typicality

F32 = np.float32


def numpy_similarity(keys, queries):
    keys = np.asarray(keys, dtype=np.float64)
    queries = np.asarray(queries, dtype=np.float64)
    d = np.sqrt(((keys[:, None, :] - queries[None, :, :]) ** 2).sum(axis=2).min(axis=1))
    mu = d.mean()
    return np.exp(-d) if mu == 0 else np.exp(-d / mu)


def numpy_typicality(rows, k):
    rows = np.asarray(rows, dtype=np.float64)
    n = len(rows)
    k = min(k, n - 1)
    dist = np.sqrt(0.5 * ((rows[:, None, :] - rows[None, :, :]) ** 2).sum(axis=2))
    np.fill_diagonal(dist, np.inf)
    kept = np.sort(dist, axis=1)[:, :k]
    return np.exp(-kept / kept.mean()).mean(axis=1)


# ---- class objects ------------------------------------------------------------------------------

DOCS = {
    Similarity: (
        "Python wrapper for the Similarity class.\n\n"
        "This provides a Python interface to the C++ implementation of the similarity calculation.",
        "calculate_similarity",
        "Calculates a similarity score for each key embedding based on its nearest neighbor in the\n"
        "query embeddings.\n\n# Arguments\n* `query_embeddings` - A vector of query embeddings.\n\n"
        "# Returns\nA list of f32 similarity scores, with one score per key embedding.",
        "($self, query_embeddings)",
    ),
    Typicality: (
        "Python wrapper for the Typicality class.\n\n"
        "This provides a Python interface to the C++ implementation\nof the typicality calculation.",
        "calculate_typicality",
        "Calculate typicality for each embedding.\n\n# Arguments\n"
        "* `num_nearest_neighbors` - The number of nearest neighbors (K) to consider for typicality\n"
        "  calculation.\n\n# Returns\nA list of typicality scores, one for each embedding.",
        "($self, num_nearest_neighbors)",
    ),
}


@pytest.mark.parametrize("cls", [Similarity, Typicality], ids=lambda c: c.__name__)
def test_class_and_method_docstrings(cls):
    doc, method, method_doc, signature = DOCS[cls]
    assert cls.__doc__ == doc
    assert [name for name in cls.__dict__ if not name.startswith("__")] == [method]
    assert getattr(cls, method).__doc__ == method_doc
    assert getattr(cls, method).__text_signature__ == signature
    instance = cls([[0.0, 1.0], [1.0, 0.0]])
    with pytest.raises(AttributeError):
        instance.anything = 1


# ---- similarity ---------------------------------------------------------------------------------

def test_similarity_worked_examples():
    assert Similarity([[0, 0], [3, 4]]).calculate_similarity([[0, 0]]) == [1.0, pytest.approx(math.exp(-2))]
    assert Similarity([[0, 0], [3, 4]]).calculate_similarity([[0, 0], [3, 4], [0, 0]]) == [1.0, 1.0]
    assert Similarity([[7.0, 1.0]]).calculate_similarity([[0, 0]]) == [pytest.approx(math.exp(-1))]
    assert Similarity([[], []]).calculate_similarity([[]]) == [1.0, 1.0]


@pytest.mark.parametrize("n_keys, n_queries, d", [(1, 1, 3), (7, 3, 2), (90, 1500, 5), (300, 40, 17)])
def test_similarity_matches_numpy(n_keys, n_queries, d):
    rng = np.random.default_rng(n_keys * 1000 + d)
    keys = rng.standard_normal((n_keys, d), dtype=F32)
    queries = rng.standard_normal((n_queries, d), dtype=F32)
    got = Similarity(keys).calculate_similarity(queries)
    assert isinstance(got, list) and len(got) == n_keys
    np.testing.assert_allclose(got, numpy_similarity(keys, queries), rtol=2e-5, atol=2e-6)
    # Lists and tuples give the very same values as arrays.
    assert Similarity(keys.tolist()).calculate_similarity(tuple(map(tuple, queries.tolist()))) == got


def test_similarity_arguments_and_failures():
    s = Similarity(key_embeddings=[[1.0, 0.0], [0.0, 1.0]])
    assert s.calculate_similarity(query_embeddings=[[1.0, 0.0]])[0] == 1.0
    with pytest.raises(ValueError, match="^Empty list of key_embeddings is not supported$"):
        Similarity([])
    raises_with(TypeError, Similarity, "ab", note="key_embeddings")
    with pytest.raises(ValueError, match="^Empty list of query_embeddings is not supported$"):
        s.calculate_similarity([])
    assert len(s.calculate_similarity([[0.0, 0.0]])) == 2  # still usable
    with pytest.raises(TypeError, match=r"Similarity.calculate_similarity\(\) missing 1 required positional"):
        s.calculate_similarity()
    with pytest.raises(TypeError, match=r"Similarity.__new__\(\) takes 1 positional arguments but 2 were given"):
        Similarity([[0.0]], [[0.0]])
    # A conversion failure comes before the empty-list check of another argument kind.
    with pytest.raises(TypeError):
        s.calculate_similarity([["x"]])
    # A key of another length than the queries is the engine's failure.
    message = internal_failure(Similarity([[1.0, 0.0], [1.0, 2.0, 3.0]]).calculate_similarity, [[0.0, 0.0]])
    assert "not compatible for matrix multiplication" in message


def test_similarity_takes_shared_access():
    s = Similarity([[1.0, 0.0]])
    inner = []

    class Queries:
        """A sequence whose iteration scores against the same object while the outer call reads it."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            inner.append(s.calculate_similarity([[1.0, 0.0]]))
            return [1.0, 0.0]

    assert s.calculate_similarity(Queries()) == [1.0]
    assert inner == [[1.0]]


# ---- typicality ---------------------------------------------------------------------------------

def test_typicality_worked_examples():
    assert Typicality([[0.0, 0.0], [3.0, 4.0]]).calculate_typicality(1) == [pytest.approx(math.exp(-1))] * 2
    t = Typicality([[0.0], [1.0], [3.0]])
    capped = t.calculate_typicality(2)
    assert t.calculate_typicality(3) == capped and t.calculate_typicality(10) == capped
    assert t.calculate_typicality(2**64 - 1) == capped
    assert t.calculate_typicality(2) == capped  # nothing is kept between calls
    assert all(math.isnan(v) for v in Typicality([[1.0, 2.0]] * 4).calculate_typicality(2))
    assert Typicality([[0, 1], [2, 3]]).calculate_typicality(True) == [pytest.approx(math.exp(-1))] * 2


@pytest.mark.parametrize("n, d, k", [(2, 1, 1), (5, 3, 2), (70, 4, 5), (333, 9, 10), (333, 9, 400)])
def test_typicality_matches_numpy(n, d, k):
    rows = np.random.default_rng(n + d + k).standard_normal((n, d), dtype=F32)
    got = Typicality(rows).calculate_typicality(k)
    assert isinstance(got, list) and len(got) == n
    np.testing.assert_allclose(got, numpy_typicality(rows, k), rtol=2e-5, atol=2e-6)
    assert Typicality(rows.tolist()).calculate_typicality(k) == got


def test_typicality_failures():
    for rows in ([], [[0.0, 0.0]]):
        assert internal_failure(Typicality, rows) == "At least 2 embeddings are required"
    assert "unexpected error result" in internal_failure(Typicality, [[0.0, 0.0], [1.0]])
    t = Typicality([[0.0], [1.0], [3.0]])
    message = internal_failure(t.calculate_typicality, 0)
    assert "num_nearest_neighbors (K) has to be positive" in message
    assert "left: 0" in message and "right: 0" in message
    raises_with(OverflowError, t.calculate_typicality, -1, note="num_nearest_neighbors")
    raises_with(TypeError, t.calculate_typicality, 1.5, note="num_nearest_neighbors")
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'k'"):
        t.calculate_typicality(k=1)
    assert len(t.calculate_typicality(num_nearest_neighbors=1)) == 3


# ---- rows that coincide, far from the origin ----------------------------------------------------

MOVED = [(0.0, 1.0), (103.0, 1.0), (-1e4, 1.0), (0.0, 1e-3), (500.0, 30.0)]


def test_coinciding_rows_far_from_the_origin():
    rng = np.random.default_rng(0)
    keys = (103 + rng.standard_normal((100, 64))).astype(F32)
    assert Similarity(keys).calculate_similarity(keys[:3])[:3] == [1.0, 1.0, 1.0]
    rows = np.repeat((103 + rng.standard_normal((50, 64))).astype(F32), 3, axis=0)
    assert all(math.isnan(t) for t in Typicality(rows).calculate_typicality(2))


@pytest.mark.parametrize("shift, scale", MOVED)
def test_scores_keep_their_precision_on_moved_rows(shift, scale):
    rng = np.random.default_rng(1)
    keys = (shift + scale * rng.standard_normal((200, 32))).astype(F32)
    near = keys[:40] + (0.01 * scale * rng.standard_normal((40, 32))).astype(F32)
    for k, q in ((keys, keys[::7]), (near, keys[:40])):
        np.testing.assert_allclose(Similarity(k).calculate_similarity(q), numpy_similarity(k, q), rtol=2e-5, atol=2e-6)
    assert set(Similarity(keys).calculate_similarity(keys[::7])[::7]) == {1.0}  # the keys that are queries
    rows = np.concatenate([keys, near, keys[:20]])
    np.testing.assert_allclose(Typicality(rows).calculate_typicality(5), numpy_typicality(rows, 5), rtol=2e-5, atol=2e-6)


def test_distances_whose_squares_overflow_keep_their_value():
    # The squared distance of 1e19 and -1e19 overflows a float; its half does not.
    rows = [[1e19], [-1e19], [0.0]]
    np.testing.assert_allclose(Typicality(rows).calculate_typicality(2), numpy_typicality(np.array(rows, dtype=F32), 2),
                               rtol=1e-6)


# ---- finite rows of extreme magnitude -----------------------------------------------------------

# Rows whose squared norms, or whose squared distances, overflow a float: a single huge row, huge
# and tiny values mixed (the smallest subnormal beside 1e38), a distance beyond the float range
# between rows whose half norms fit, and keys or queries alone beyond it.
HUGE_TYPICALITY = [
    ([[0.0], [1.0], [2.0], [2e19]], 2),
    ([[1e-45, 1e38], [1e38, 1e-45], [1e-45, 1e-45], [0.0, 1e38]], 2),
    ([[1.5e19], [-1.5e19], [0.0], [1.0]], 3),
    ([[3e38, -3e38, 1.0], [-3e38, 3e38, 0.0], [0.0, 0.0, 1.0], [1e30, 0.0, 0.0]], 3),
]
HUGE_SIMILARITY = [
    ([[0.0], [1.0], [2e19]], [[0.0]]),
    ([[0.0], [1.0], [2.0]], [[3e19], [-3e19]]),
    ([[1e38, -1e38], [2.0, 1e-45], [-1e38, 1e38]], [[1e38, -1e38], [0.0, 0.0]]),
]


@pytest.mark.parametrize("rows, k", HUGE_TYPICALITY)
def test_typicality_of_rows_whose_squares_overflow_is_that_of_float64(rows, k):
    got = Typicality(rows).calculate_typicality(k)
    np.testing.assert_allclose(got, numpy_typicality(rows, k), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("keys, queries", HUGE_SIMILARITY)
def test_similarity_of_rows_whose_squares_overflow_is_that_of_float64(keys, queries):
    got = Similarity(keys).calculate_similarity(queries)
    np.testing.assert_allclose(got, numpy_similarity(keys, queries), rtol=1e-6, atol=1e-7)


def integer_rows(n, d, seed):
    """Rows of small integers, every seventh scaled by 2^-40: distances that tie and distances of
    very different sizes, all exact under scaling by a power of two."""
    rows = np.random.default_rng(seed).integers(-7, 9, size=(n, d)).astype(F32)
    rows[::7] *= F32(2.0**-40)
    return rows


# Up to 2^124, where the values 8 · 2^124 reach half the top of the float range; the squared norms
# overflow from about 2^59 on (for 128 columns, a little before).
SCALES = [20, 58, 59, 60, 61, 64, 100, 120, 124]


@pytest.mark.parametrize("d", [1, 64, 128])
def test_scores_keep_their_bits_under_scaling_by_powers_of_two(d):
    rows = integer_rows(400, d, d)
    queries = rows[::5] + F32(0.5)
    typicality = Typicality(rows).calculate_typicality(6)
    similarity = Similarity(rows).calculate_similarity(queries)
    for k in SCALES:
        scaled = np.ldexp(rows, k).astype(F32)
        assert Typicality(scaled).calculate_typicality(6) == typicality, k
        assert Similarity(scaled).calculate_similarity(np.ldexp(queries, k).astype(F32)) == similarity, k
    # Keys and queries of different magnitudes are scaled together.
    for k_keys, k_queries in ((124, 0), (0, 124), (100, 61)):
        got = Similarity(np.ldexp(rows, k_keys).astype(F32)).calculate_similarity(np.ldexp(queries, k_queries))
        np.testing.assert_allclose(got, numpy_similarity(np.ldexp(rows.astype(np.float64), k_keys),
                                                         np.ldexp(queries.astype(np.float64), k_queries)),
                                   rtol=2e-5, atol=2e-6)


def test_digits_keep_their_scores_at_every_scale():
    datasets = pytest.importorskip("sklearn.datasets")
    digits = (datasets.load_digits().data - 8).astype(F32)
    typicality = Typicality(digits).calculate_typicality(10)
    similarity = Similarity(digits).calculate_similarity(digits[::10])
    for k in (60, 64, 124):
        scaled = np.ldexp(digits, k).astype(F32)
        assert Typicality(scaled).calculate_typicality(10) == typicality, k
        assert Similarity(scaled).calculate_similarity(scaled[::10]) == similarity, k


# ---- reproducibility ----------------------------------------------------------------------------

SCORES_SCRIPT = """
import numpy as np
from tavorin_faskel import Similarity, Typicality
rng = np.random.default_rng(5)
rows = rng.standard_normal((1100, 7), dtype=np.float32)
keys = rng.standard_normal((70, 7), dtype=np.float32)
print(Typicality(rows).calculate_typicality(6))
print(Similarity(keys).calculate_similarity(rows))
"""


def test_scores_do_not_depend_on_the_number_of_workers():
    outputs = {run_child(SCORES_SCRIPT, threads) for threads in (1, 3, 8)}
    assert len(outputs) == 1
