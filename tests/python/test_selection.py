"""Selection: the strategies, the greedy loop and the order in which failures are reported."""
import math
import os

import numpy as np
import pytest

from support import internal_failure, raises_with
from tavorin_faskel import Selection


def test_worked_examples():
    s = Selection()
    s.add_weighting_strategy([1, 3, 2], 1.0)
    assert s.run_selection([], 3, 3) == [1, 2, 0]

    s = Selection()
    s.add_diversifying_strategy([[0], [1], [3]], 1.0)
    assert s.run_selection([], 3, 3) == [0, 2, 1]

    s = Selection()
    s.add_diversifying_strategy([[0], [1], [3]], 1.0, 1.5)
    assert s.run_selection([], 3, 3) == [0, 2]

    # An exact match of a one-hot target is the best balancing score there is.
    s = Selection()
    s.add_balancing_strategy([[1, 0], [0.9, 0.1], [0, 1]], [1, 0], 1.0)
    assert s.run_selection([], 3, 3) == [0, 1, 2]


def test_diversifying_beyond_the_start_distance_up_to_the_top_of_the_range():
    # Every distance between rows that differ exceeds the start value 1e8, which caps them: each
    # row stays at 1e8 until a copy of it is taken, and the copies come last. From 2^64 on the
    # squared norms overflow a float; the picks stay those of the cap up to the top of the range.
    rows = np.array([[1, 2], [1, 2], [-3, 5], [-3, 5], [7, -1]], dtype=np.float32)
    for k in (20, 64, 100, 125):
        scaled = np.ldexp(rows, k).astype(np.float32)
        s = Selection()
        s.add_diversifying_strategy(scaled, 1.0)
        assert s.run_selection([], 5, 5) == [0, 2, 4, 1, 3], k
        s = Selection()
        s.add_subpart_diversifying_strategy(scaled, [[0], [1], [2], [3], [4]], 1.0)
        assert s.run_selection([], 5, 5) == [0, 2, 4, 1, 3], k


def test_balancing_follows_the_class_totals():
    s = Selection()
    s.add_balancing_strategy([[1, 0], [1, 0], [0, 1], [0, 1]], [0.5, 0.5], 1.0)
    picks = s.run_selection([], 4, 4)
    assert sorted(picks[:2]) in ([0, 2], [0, 3], [1, 2], [1, 3])


def test_preselection_and_counts():
    s = Selection()
    assert s.run_selection([], 10, 3) == [0, 1, 2]
    assert s.run_selection([5, 5], 10, 1) == [5, 5]
    assert s.run_selection([], 0, 0) == []
    # More than there is: the run ends without repeating a pick.
    assert s.run_selection([1], 3, 10) == [1, 0, 2]
    assert s.run_selection([], 2, 2**64 - 1) == [0, 1]


def test_strategy_state_carries_over_runs():
    def fresh():
        s = Selection()
        s.add_diversifying_strategy([[0], [1], [3]], 1.0)
        return s

    s = fresh()
    assert s.run_selection([], 3, 1) == [0]
    # Row 0 was selected before and is now selected again: its distance counts twice (1e8 each),
    # which drowns the difference between rows 1 and 2. A fresh strategy would pick 2.
    assert s.run_selection([], 3, 2) == [0, 1]
    assert fresh().run_selection([], 3, 2) == [0, 2]
    # A strategy added after a run starts fresh while the others keep their state.
    s.add_weighting_strategy([1, 1, 1e30], 1.0)
    assert s.run_selection([], 3, 1) == [2]


def test_a_second_run_gives_the_earlier_picks_again_and_preselecting_them_the_next_ones():
    rng = np.random.default_rng(4)
    emb = rng.normal(size=(300, 8)).astype(np.float32)
    weights = rng.uniform(0.5, 1.0, 300).astype(np.float32)
    for add, same_order in [(lambda s: s.add_diversifying_strategy(emb, 1.0), False),
                            (lambda s: s.add_weighting_strategy(weights, 1.0), True)]:
        def fresh():
            s = Selection()
            add(s)
            return s
        s = fresh()
        first = s.run_selection([], 300, 10)
        again = s.run_selection([], 300, 10)
        # a selected sample keeps its distance to the nearest other pick, and weights never change
        assert sorted(again) == sorted(first) and (again == first) == same_order
        both = fresh().run_selection(first, 300, 20)
        assert both[:10] == first and not set(both[10:]) & set(first)
        assert both == fresh().run_selection([], 300, 20)


def test_strengths_are_taken_as_given():
    for strength, expected in [(0.0, [0, 1, 2]), (-1.0, [0, 2, 1])]:
        s = Selection()
        s.add_weighting_strategy([1, 3, 2], strength)
        assert s.run_selection([], 3, 3) == expected
    s = Selection()
    s.add_weighting_strategy([1, 3, 2], math.nan)
    assert internal_failure(s.run_selection, [], 3, 1).startswith("missing value")


def test_weights_of_any_length_fail_only_in_a_run():
    s = Selection()
    s.add_weighting_strategy([1.0, -2.0, math.nan], 1.0)
    assert s.run_selection([], 3, 0) == []
    assert internal_failure(s.run_selection, [], 4, 1).startswith("unexpected error result: ")
    # One total sample and four weights: the candidates are the indices 0 to 3.
    s = Selection()
    s.add_weighting_strategy([1, 4, 3, 2], 1.0)
    assert s.run_selection([], 1, 4) == [1, 2, 3, 0]


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [], 1.0), "index out of bounds: the len is 0 but the index is 0"),
        (([[0.2, 0.8], [0.6, 0.4]], [1.0], 1.0), "unexpected error result: DimensionMismatch(2, 1)"),
        (([[0.2, 0.8]], [1.0, 0.0, 0.0], 1.0), "unexpected error result: DimensionMismatch(2, 3)"),
    ],
)
def test_balancing_internal_failures(args, message):
    s = Selection()
    assert internal_failure(s.add_balancing_strategy, *args) == message
    assert s.run_selection([], 3, 3) == [0, 1, 2]  # nothing was appended


@pytest.mark.parametrize("rows", [[[0.5, 0.5], [1.0]], [[0.2, 0.8], [0.5], [0.1, 0.3, 0.6]]])
def test_balancing_uneven_rows(rows):
    with pytest.raises(ValueError, match="^`class_distributions` is not a 2D matrix, uneven length of rows$"):
        Selection().add_balancing_strategy(rows, [0.5, 0.5], 1.0)


def test_balancing_over_zero_classes_is_accepted():
    s = Selection()
    s.add_balancing_strategy([[], []], [], 1.0)
    assert s.run_selection([], 2, 2) == [0, 1]


def test_failures_in_declared_order():
    s = Selection()
    # strength fails after the rows were converted; nothing is appended
    raises_with(TypeError, s.add_diversifying_strategy, [[0.0], [1.0, 2.0]], "x", note="strength")
    # uneven rows are an engine failure, after every conversion
    assert internal_failure(s.add_diversifying_strategy, [[0.0], [1.0, 2.0]], 1.0).startswith(
        "unexpected error result: ")
    raises_with(TypeError, s.add_balancing_strategy, [], "ab", 1.0, note="target")
    # argument matching comes before any conversion
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'strength'"):
        s.add_weighting_strategy("not converted")
    assert s.run_selection([], 2, 2) == [0, 1]


def test_engine_index_failures():
    s = Selection()
    s.add_weighting_strategy([1, 2, 3], 1.0)
    assert internal_failure(s.run_selection, [3], 3, 1) == (
        "The index of the selected_sample (3) is bigger than the number of samples (3)")
    s = Selection()
    s.add_diversifying_strategy([[0], [1]], 1.0)
    assert internal_failure(s.run_selection, [2], 2, 1) == (
        "The index of the selected_sample (2) is bigger than the number of samples (2)")
    s = Selection()
    s.add_balancing_strategy([[1, 0]], [1, 0], 1.0)
    assert internal_failure(s.run_selection, [1], 1, 1) == "assertion failed: index < dim"
    s = Selection()
    assert internal_failure(s.run_selection, [5], 3, 2) == "index out of bounds: the len is 3 but the index is 5"
    # the object stays usable after each of these
    assert s.run_selection([], 3, 1) == [0]


def test_counts_too_large_to_hold():
    s = Selection()
    if not os.environ.get("TAVORIN_FASKEL_SANITIZED"):  # AddressSanitizer aborts instead
        with pytest.raises(MemoryError):
            s.run_selection([], 2**40, 1)
    assert internal_failure(s.run_selection, [], 2**63, 1).startswith("shape too large")
    assert internal_failure(s.run_selection, [], 2**64 - 1, 0).startswith("shape too large")
    assert s.run_selection([], 3, 1) == [0]


def test_numpy_inputs_give_the_same_selection_as_lists():
    rng = np.random.default_rng(3)
    emb = rng.normal(size=(500, 24)).astype(np.float32)
    w = rng.uniform(0.1, 1, size=500).astype(np.float32)
    cls = rng.dirichlet(np.ones(5), size=500).astype(np.float32)
    target = np.array([0.4, 0.3, 0.1, 0.1, 0.1], dtype=np.float32)

    def run(convert):
        s = Selection()
        s.add_weighting_strategy(convert(w), 1.0)
        s.add_diversifying_strategy(convert(emb), 2.0, 0.5)
        s.add_balancing_strategy(convert(cls), convert(target), 1.5)
        return s.run_selection(convert(np.array([7, 11])), 500, 60)

    picked = run(lambda a: a)
    assert picked == run(lambda a: a.tolist())
    assert picked[:2] == [7, 11] and len(set(picked)) == len(picked)
