"""The numpy model of the loop picks what the module picks, so the benchmark compares like with like."""

import numpy as np
import pytest

import numpy_selection
from tavorin_faskel import Selection


def random_case(seed, n, d, k, *, preselected=0, minimum_distance=None, strengths=(1.0, 1.0, 1.0)):
    rng = np.random.default_rng(seed)
    dist = rng.dirichlet(np.full(k, 0.5), size=n)
    return dict(
        weights=rng.random(n, dtype=np.float32) + np.float32(0.1),
        embeddings=rng.standard_normal((n, d), dtype=np.float32),
        class_distributions=(dist / dist.sum(axis=1, keepdims=True)).astype(np.float32),
        target=(np.arange(1, k + 1) / (k * (k + 1) / 2)).astype(np.float32),
        preselected=[int(i) for i in rng.choice(n, preselected, replace=False)],
        minimum_distance=minimum_distance,
        strengths=strengths,
    )


def run_both(case, n_select, *, runs=1):
    """The picks of the module and of the numpy loop, for the same strategies and runs."""
    w_strength, d_strength, b_strength = case["strengths"]
    n = len(case["weights"])
    picks = []
    for sel in (Selection(), numpy_selection.NumpySelection()):
        sel.add_weighting_strategy(case["weights"], w_strength)
        sel.add_diversifying_strategy(case["embeddings"], d_strength, case["minimum_distance"])
        sel.add_balancing_strategy(case["class_distributions"], case["target"], b_strength)
        picks.append([sel.run_selection(case["preselected"], n, n_select) for _ in range(runs)])
    return picks


CASES = [
    # seed, n, d, k, keyword arguments of random_case, number to select
    (1, 40, 3, 3, {}, 40),
    (2, 200, 16, 4, {"preselected": 3}, 60),
    (3, 300, 9, 10, {"strengths": (0.5, 2.0, 3.0)}, 100),
    (4, 150, 8, 5, {"preselected": 2, "minimum_distance": 0.5}, 80),
    (5, 120, 33, 2, {"strengths": (-1.0, 1.0, 0.0)}, 50),
]


@pytest.mark.parametrize("seed, n, d, k, options, n_select", CASES)
def test_reference_picks_what_the_module_picks(seed, n, d, k, options, n_select):
    case = random_case(seed, n, d, k, **options)
    module, reference = run_both(case, n_select)
    assert module == reference
    assert module[0][: len(case["preselected"])] == case["preselected"]


def test_stopping_distance_ends_both_at_the_same_pick():
    case = random_case(6, 150, 8, 5, preselected=1, minimum_distance=3.0)
    (module,), (reference,) = run_both(case, 150)
    assert 1 < len(module) < 150
    assert module == reference


def test_strategy_state_carries_over_to_a_second_run():
    case = random_case(7, 80, 4, 3, preselected=2)
    module, reference = run_both(case, 20, runs=2)
    assert module == reference
    assert module[0] != module[1]


@pytest.mark.parametrize(
    "strategy, expected",
    [
        ("weighting", [1, 2, 0]),
        ("diversifying", [0, 2]),
        ("balancing", [0, 1, 2]),
    ],
)
def test_worked_examples(strategy, expected):
    for sel in (Selection(), numpy_selection.NumpySelection()):
        if strategy == "weighting":
            sel.add_weighting_strategy(np.array([1, 3, 2], dtype=np.float32), 1.0)
        elif strategy == "diversifying":
            sel.add_diversifying_strategy(np.array([[0], [1], [3]], dtype=np.float32), 1.0, 1.5)
        else:
            rows = np.array([[1, 0], [0.9, 0.1], [0, 1]], dtype=np.float32)
            sel.add_balancing_strategy(rows, np.array([1, 0], dtype=np.float32), 1.0)
        assert sel.run_selection([], 3, 3) == expected


def test_reference_stays_in_float32():
    case = random_case(8, 50, 5, 3, preselected=2, minimum_distance=0.5)
    sel = numpy_selection.NumpySelection()
    sel.add_weighting_strategy(case["weights"].astype(np.float64), 1.0)
    sel.add_diversifying_strategy(case["embeddings"].tolist(), 1.0, 0.5)
    sel.add_balancing_strategy(case["class_distributions"].tolist(), case["target"].tolist(), 1.0)
    sel.run_selection(case["preselected"], 50, 10)
    w, dv, b = sel.strategies()
    values = [w.selected_sum, w.scores(), dv.min_distances, dv.scores(), dv.selected_distance_sum(),
              dv.stopping_condition, b.class_totals, b.scores(), sel.combined_scores(50)]
    assert all(np.asarray(v).dtype == np.float32 for v in values)
