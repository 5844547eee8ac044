"""Argument matching, conversions and access rules, seen through Selection (and, for the rule that
embeddings be finite, through every class)."""
import array
import math

import numpy as np
import pytest

from support import Seq, raises_with
from tavorin_faskel import Selection, Similarity, TwoDimEmbedding, Typicality


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.run_selection(), "Selection.run_selection() missing 3 required positional arguments: "
         "'preselected_indices', 'n_total_samples', and 'n_samples_to_select'"),
        (lambda s: s.run_selection([]), "Selection.run_selection() missing 2 required positional arguments: "
         "'n_total_samples' and 'n_samples_to_select'"),
        (lambda s: s.run_selection([], n_total_samples=3), "Selection.run_selection() missing 1 required "
         "positional argument: 'n_samples_to_select'"),
        (lambda s: s.run_selection([], 1, 2, 3), "Selection.run_selection() takes 3 positional arguments "
         "but 4 were given"),
        (lambda s: s.add_diversifying_strategy([[0.0]], 1.0, None, 4),
         "Selection.add_diversifying_strategy() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda s: s.run_selection([], 1, 1, bogus=1), "Selection.run_selection() got an unexpected "
         "keyword argument 'bogus'"),
        (lambda s: s.add_weighting_strategy([1.0], 1.0, weights=[1.0]), "Selection.add_weighting_strategy() "
         "got multiple values for argument 'weights'"),
        (lambda s: Selection(1), "Selection.__new__() takes 0 positional arguments but 1 was given"),
        (lambda s: Selection(x=1), "Selection.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_matching_texts(call, text):
    raises_with(TypeError, call, Selection(), match=text)


def test_keywords_in_any_order():
    s = Selection()
    assert s.run_selection(n_samples_to_select=3, preselected_indices=[], n_total_samples=10) == [0, 1, 2]
    s.add_diversifying_strategy(stopping_condition_minimum_distance=None, strength=1.0, embeddings=[[0.0]])


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ("abc", TypeError, None),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ((x for x in [1.0]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        ([1.0, "x"], TypeError, None),
        ([1.0, None], TypeError, None),
        ([[1.0]], TypeError, None),
    ],
)
def test_float_sequence_refusals(value, exc, text):
    raises_with(exc, Selection().add_weighting_strategy, value, 1.0, match=text, note="weights")


@pytest.mark.parametrize(
    "value, exc",
    [([-1], OverflowError), ([2**64], OverflowError), ([1.0], TypeError), (np.array([-1]), OverflowError),
     (np.array([1.0]), TypeError), (np.array([0, 3, -2], dtype=np.int8), OverflowError)],
)
def test_index_refusals_carry_the_note(value, exc):
    raises_with(exc, Selection().run_selection, value, 10, 3, note="preselected_indices")


@pytest.mark.parametrize(
    "value, exc", [(-1, OverflowError), (2**70, OverflowError), (10.0, TypeError), ("3", TypeError)]
)
def test_count_refusals_carry_the_note(value, exc):
    raises_with(exc, Selection().run_selection, [], value, 3, note="n_total_samples")


def test_strings_are_refused_at_both_levels_of_rows():
    raises_with(TypeError, Selection().add_diversifying_strategy, "ab", 1.0, note="embeddings")
    raises_with(TypeError, Selection().add_diversifying_strategy, ["ab"], 1.0, note="embeddings")
    raises_with(TypeError, Selection().add_diversifying_strategy, [[0.0], 3], 1.0, note="embeddings",
                match="'int' object is not an instance of 'Sequence'")


@pytest.mark.parametrize(
    "indices",
    [[3, 1], (3, 1), range(3, 0, -2), Seq([3, 1]), array.array("q", [3, 1]), bytes([3, 1]),
     memoryview(array.array("H", [3, 1])), np.array([3, 1], dtype=np.uint64), np.array([3, 1], dtype=np.int32),
     np.array([9, 3, 9, 1])[1::2], [True, 3]],
)
def test_index_sequences_of_every_kind(indices):
    # The preselection comes back exactly as converted when no round runs.
    expected = [1 if v is True else int(v) for v in indices]
    assert Selection().run_selection(indices, 10, 0) == expected


def test_index_of_numpy_and_bool_scalars():
    assert Selection().run_selection([np.int64(4), True], 10, 0) == [4, 1]
    assert Selection().run_selection([], np.uint8(5), True) == [0]


def picks(weights_or_rows, kind):
    s = Selection()
    if kind == "weights":
        s.add_weighting_strategy(weights_or_rows, 1.0)
        n = len(weights_or_rows)
    else:
        s.add_diversifying_strategy(weights_or_rows, 1.0)
        n = len(weights_or_rows)
    return s.run_selection([], n, n)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64, np.uint64, np.int16, np.uint8])
def test_buffer_fast_path_reads_what_iteration_reads(dtype):
    rng = np.random.default_rng(5)
    base = rng.uniform(1, 100, size=(40, 13)).astype(dtype)
    layouts = [base, base[::2], base[:, ::3], base.T.copy().T, np.asfortranarray(base)]
    for a in layouts:
        as_list = [[float(v) if isinstance(v, np.floating) else int(v) for v in row] for row in a]
        assert picks(a, "rows") == picks(as_list, "rows")
        assert picks(a, "rows") == picks([Seq(r) for r in a], "rows")
        col = a[:, 0]
        assert picks(col, "weights") == picks(Seq(col.tolist()), "weights")


def test_float64_values_are_rounded_to_float32():
    # These two differ only below float32 precision: equal weights, so the lower index wins.
    w = np.array([1.0, 1.0 + 1e-12, 0.5])
    assert picks(w, "weights") == [0, 1, 2]
    assert picks(w.tolist(), "weights") == [0, 1, 2]
    assert picks(np.array([1.0, 1.0 + 1e-6, 0.5]), "weights") == [1, 0, 2]


def test_subclass_iteration_wins_over_its_buffer():
    class Reversed(np.ndarray):
        def __iter__(self):
            return iter(np.asarray(self)[::-1].tolist())

    w = np.array([1.0, 2.0, 3.0]).view(Reversed)
    assert picks(w, "weights") == [0, 1, 2]


def test_unusual_buffers_fall_back_to_iteration():
    assert picks(np.array([1.0, 3.0, 2.0], dtype=np.float16), "weights") == [1, 2, 0]
    assert picks(np.array([1.0, 3.0, 2.0]).astype(">f4"), "weights") == [1, 2, 0]
    assert picks(np.array([[0.0], [1.0], [3.0]], dtype=object), "rows") == [0, 2, 1]
    raises_with(TypeError, Selection().add_diversifying_strategy, np.array([1.0, 2.0]), 1.0, note="embeddings")


def test_a_failing_iteration_keeps_its_exception():
    class Broken(Seq):
        def __getitem__(self, i):
            if i == 1:
                raise KeyError("half-way")
            return super().__getitem__(i)

    raises_with(KeyError, Selection().add_weighting_strategy, Broken([1.0, 2.0, 3.0]), 1.0, note="weights")

    class NoLen(Seq):
        def __len__(self):
            raise ValueError("no length")

    s = Selection()
    s.add_weighting_strategy(NoLen([1.0, 3.0]), 1.0)  # the length is only a hint
    assert s.run_selection([], 2, 2) == [1, 0]


def test_reentrant_calls_are_refused_and_the_object_stays_usable():
    s = Selection()
    seen = []

    class Reentrant(Seq):
        def __getitem__(self, i):
            if i == 0:
                for call in (lambda: s.add_weighting_strategy([1.0], 1.0), lambda: s.run_selection([], 1, 1)):
                    try:
                        call()
                    except RuntimeError as e:
                        seen.append(str(e))
            return super().__getitem__(i)

    s.add_weighting_strategy(Reentrant([1.0, 3.0, 2.0]), 1.0)
    assert seen == ["Already borrowed", "Already borrowed"]
    assert s.run_selection([], 3, 3) == [1, 2, 0]


def test_float_conversion_of_objects():
    class Half:
        def __float__(self):
            return 0.5

    class Two:
        def __index__(self):
            return 2

    s = Selection()
    s.add_weighting_strategy([Half(), Two(), 1, True, 3.0], Half())
    assert s.run_selection([], 5, 5) == [4, 1, 2, 3, 0]


# ---- embeddings must be finite ------------------------------------------------------------------

CLEAN = np.arange(24, dtype=np.float32).reshape(6, 4) / 7
GROUPS = [[0, 1], [2], [3, 4, 5]]


def poisoned(value, row=3, column=2):
    rows = CLEAN.copy()
    rows[row, column] = value
    return rows


# Every argument that takes embeddings: a call that gives it `rows` and clean values elsewhere, with
# the parameter's name.
EMBEDDING_ARGUMENTS = {
    "TwoDimEmbedding": (lambda rows: TwoDimEmbedding(rows), "embeddings"),
    "Similarity": (lambda rows: Similarity(rows), "key_embeddings"),
    "calculate_similarity": (lambda rows: Similarity(CLEAN).calculate_similarity(rows), "query_embeddings"),
    "Typicality": (lambda rows: Typicality(rows), "embeddings"),
    "diversifying": (lambda rows: Selection().add_diversifying_strategy(rows, 1.0), "embeddings"),
    "subpart_diversifying": (lambda rows: Selection().add_subpart_diversifying_strategy(rows, GROUPS, 1.0),
                             "embeddings"),
    "subpart_similarity_keys": (lambda rows: Selection().add_subpart_similarity_strategy(rows, CLEAN, GROUPS, 1.0),
                                "key_embeddings"),
    "subpart_similarity_queries": (
        lambda rows: Selection().add_subpart_similarity_strategy(CLEAN, rows, GROUPS, 1.0), "query_embeddings"),
    "subpart_typicality": (lambda rows: Selection().add_subpart_typicality_strategy(rows, GROUPS, 1.0, 2),
                           "embeddings"),
}

# The same rows as the containers a caller may hold them in: the buffer fast path (contiguous,
# strided, float64), rows read one by one (lists, arrays as rows) and unusual buffers read item by
# item.
CONTAINERS = {
    "float32": lambda a: a,
    "float64": lambda a: a.astype(np.float64),
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "lists": lambda a: a.tolist(),
    "array rows": list,
    "float16": lambda a: a.astype(np.float16),
    "big-endian": lambda a: a.astype(">f4"),
}


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("argument", EMBEDDING_ARGUMENTS)
def test_non_finite_embeddings_are_refused(argument, container):
    call, name = EMBEDDING_ARGUMENTS[argument]
    dress = CONTAINERS[container]
    for value, shown in ((math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")):
        raises_with(ValueError, call, dress(poisoned(value)), note=name,
                    match=f"embeddings must be finite: row 3, column 2 is {shown}")
    call(dress(CLEAN))  # the same rows, clean


def test_the_first_non_finite_value_is_named_and_doubles_beyond_the_float_range_too():
    rows = poisoned(math.inf, 4, 0)
    rows[2, 3] = math.nan
    raises_with(ValueError, Typicality, rows, match="embeddings must be finite: row 2, column 3 is nan")
    big = CLEAN.astype(np.float64)
    big[1, 1] = -1e300
    for given in (big, big.tolist()):
        raises_with(ValueError, Typicality, given, note="embeddings", match="embeddings must be finite: "
                    "row 1, column 1 is -1e+300, beyond the range of 32-bit floats")
    # Ragged rows are checked as they are read.
    raises_with(ValueError, TwoDimEmbedding, [[0.0, 1.0], [2.0], [3.0, 4.0, math.nan]],
                match="embeddings must be finite: row 2, column 2 is nan")


def test_a_refused_call_leaves_objects_as_they_were():
    def run(refused):
        s = Selection()
        s.add_weighting_strategy(np.linspace(1, 2, 6), 1.0)
        s.add_diversifying_strategy(CLEAN, 1.0)
        if refused:
            for call in (lambda: s.add_diversifying_strategy(poisoned(math.nan), 1.0),
                         lambda: s.add_subpart_similarity_strategy(CLEAN, poisoned(math.inf), GROUPS, 1.0)):
                raises_with(ValueError, call)
        return s.run_selection([1], 6, 4)

    assert run(True) == run(False)
    similarity = Similarity(CLEAN)
    raises_with(ValueError, similarity.calculate_similarity, poisoned(-math.inf))
    assert similarity.calculate_similarity(CLEAN[:2])[:2] == [1.0, 1.0]


def test_values_that_have_a_meaning_stay_accepted():
    # NaN weights are the least preferred; class rows, strengths and stopping conditions may be NaN;
    # finite embeddings of any size are embeddings.
    s = Selection()
    s.add_weighting_strategy([1.0, math.nan, 2.0], 1.0)
    s.add_balancing_strategy([[math.nan, 1.0], [0.5, 0.5], [1.0, 0.0]], [0.5, 0.5], 1.0)
    s.add_diversifying_strategy(np.array([[3e38], [-3e38], [1e-45]], dtype=np.float32), 1.0, math.nan)
    assert sorted(s.run_selection([], 3, 3)) == [0, 1, 2]
    Selection().add_subpart_typicality_strategy(CLEAN, GROUPS, math.nan, 2, math.nan)
    assert len(Typicality(np.full((3, 2), -3.4e38, dtype=np.float32)).calculate_typicality(1)) == 3
