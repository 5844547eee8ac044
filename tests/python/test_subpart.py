"""The subpart strategy methods of Selection: docstrings, check order, and whole selections."""

import numpy as np
import pytest

import numpy_selection
from support import internal_failure, raises_with
from tavorin_faskel import Selection, Similarity, Typicality

F32 = np.float32

DOCS = {
    "add_subpart_diversifying_strategy": (
        "($self, embeddings, sample_to_subpart_indices, strength, stopping_condition_minimum_distance=None)",
        "Add a subpart diversifying strategy (object-level embeddings, sample-level selection).\n\n"
        "When ranking candidate samples, each sample's score is the *mean* diversity/distance of its\n"
        "objects, evaluating overall sample diversity. When a sample is selected (or preselected),\n"
        "all of its objects are informed into the underlying diversifying strategy, updating\n"
        "minimum distances to all objects contained in the selected sample.\n\n"
        "# Arguments\n* `embeddings` - Object-level embeddings\n"
        "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
        "* `strength` - Strength multiplier for this strategy\n"
        "* `stopping_condition_minimum_distance` - Optional minimum distance stopping condition",
    ),
    "add_subpart_typicality_strategy": (
        "($self, embeddings, sample_to_subpart_indices, strength, num_nearest_neighbors, "
        "stopping_condition_minimum_typicality=None)",
        "Select samples by mean object typicality. All objects of selected or preselected samples\n"
        "contribute to accumulated scores. Empty samples score zero and do not trigger stopping.\n"
        "`num_nearest_neighbors` excludes self, must be positive, and is capped at N - 1.\n"
        "Requires at least two equally sized embeddings and valid object indices in the mapping.\n"
        "`strength` multiplies the log potential when combining strategies. Selection stops if the\n"
        "chosen sample's mean typicality is below `stopping_condition_minimum_typicality`.",
    ),
}
SIMILARITY_HEAD = (
    "Add a subpart similarity strategy (object-level embeddings, sample-level selection).\n\n"
    "When ranking candidate samples, each sample's score is the *maximum* similarity among its\n"
    "objects (favoring samples with at least one strong match without penalizing other objects).\n"
    "When a sample is selected (or preselected), all of its objects are informed into the\n"
    "underlying similarity strategy, accumulating their similarities into the selected state\n"
)
SIMILARITY_TAIL = (
    "\n\n# Arguments\n* `key_embeddings` - Object-level candidate embeddings\n"
    "* `query_embeddings` - Embeddings to compare the candidate objects against\n"
    "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
    "* `strength` - Strength multiplier for this strategy"
)


def test_method_table_and_docstrings():
    methods = [name for name in Selection.__dict__ if not name.startswith("__")]
    assert methods == ["add_weighting_strategy", "add_diversifying_strategy", "add_balancing_strategy",
                       "add_subpart_diversifying_strategy", "add_subpart_similarity_strategy",
                       "add_subpart_typicality_strategy", "run_selection"]
    for name, (signature, doc) in DOCS.items():
        assert getattr(Selection, name).__text_signature__ == signature
        assert getattr(Selection, name).__doc__ == doc
    method = Selection.add_subpart_similarity_strategy
    assert method.__text_signature__ == "($self, key_embeddings, query_embeddings, sample_to_subpart_indices, strength)"
    assert method.__doc__.startswith(SIMILARITY_HEAD) and method.__doc__.endswith(SIMILARITY_TAIL)
    middle = method.__doc__[len(SIMILARITY_HEAD):-len(SIMILARITY_TAIL)]
    assert "\n" not in middle and middle.startswith("(") and middle.endswith(").")


TWO = [[0.0, 1.0], [1.0, 0.0]]

REFUSED = [
    ("add_subpart_typicality_strategy", ([[0.0, 1.0]], [[0]], 1.0, 0), "At least two embeddings are required"),
    ("add_subpart_typicality_strategy", ([], [[7]], 1.0, 1), "At least two embeddings are required"),
    ("add_subpart_typicality_strategy", (TWO, [[0]], 1.0, 0), "num_nearest_neighbors must be positive"),
    ("add_subpart_typicality_strategy", ([[0.0, 1.0], [1.0]], [[5]], 1.0, 1), "Embeddings must have equal dimensions"),
    ("add_subpart_typicality_strategy", (TWO, [[0], [2]], 1.0, 1), "Object index is out of bounds"),
    ("add_subpart_similarity_strategy", ([], [], [[0]], 1.0), "Empty list of key_embeddings is not supported"),
    ("add_subpart_similarity_strategy", ([[1.0]], [], [[0]], 1.0), "Empty list of query_embeddings is not supported"),
]


def weighted():
    s = Selection()
    s.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
    return s


@pytest.mark.parametrize("method, args, message", REFUSED, ids=[m for _, _, m in REFUSED])
def test_module_checks_in_order_and_nothing_appended(method, args, message):
    s = weighted()
    raises_with(ValueError, getattr(s, method), *args, match=message)
    assert s.run_selection([], 3, 3) == [1, 2, 0]  # as if the add had never been called


@pytest.mark.parametrize("method, args", [
    ("add_subpart_typicality_strategy", (TWO, [[0], [1, 1], []], 1.0, 1)),
    ("add_subpart_typicality_strategy", (TWO, [[0, 1]], 1.0, 50)),
    ("add_subpart_typicality_strategy", ([[], []], [[0, 1]], 1.0, 1)),
    ("add_subpart_typicality_strategy", (TWO, np.array([[0, 1], [1, 0]], dtype=np.uint8), 1.0, 1, None)),
    ("add_subpart_similarity_strategy", ([[1.0, 0.0]], [[0.0, 1.0]], [[0], [5]], 1.0)),
    ("add_subpart_diversifying_strategy", ([], [], 1.0)),
    ("add_subpart_diversifying_strategy", ([], [], 1.0, None)),
])
def test_accepted(method, args):
    assert getattr(Selection(), method)(*args) is None


def test_conversions_come_first():
    s = Selection()
    raises_with(OverflowError, s.add_subpart_typicality_strategy, [[0.0]], [[0]], 1.0, -1,
                note="num_nearest_neighbors")
    raises_with(TypeError, s.add_subpart_typicality_strategy, [[0.0]], "x", 1.0, 1, note="sample_to_subpart_indices")
    for mapping in ([[0], "ab"], [[0], 1], [[-1]], np.array([[0, -1]])):
        raises_with((TypeError, OverflowError), s.add_subpart_similarity_strategy, [[0.0]], [[0.0]], mapping, 1.0,
                    note="sample_to_subpart_indices")
    raises_with(TypeError, s.add_subpart_diversifying_strategy, [[0.0]], [[0]], 1.0, "far",
                note="stopping_condition_minimum_distance")
    with pytest.raises(TypeError, match=r"add_subpart_typicality_strategy\(\) takes from 4 to 5 positional"):
        s.add_subpart_typicality_strategy(TWO, [[0]], 1.0, 1, None, None)
    with pytest.raises(TypeError, match=r"add_subpart_similarity_strategy\(\) missing 1 required positional "
                                        r"argument: 'strength'"):
        s.add_subpart_similarity_strategy([[0.0]], [[0.0]], [[0]])


def test_engine_failures():
    s = Selection()
    # Uneven rows fail in the engine for the two kinds that the module does not check.
    assert "unexpected error result" in internal_failure(s.add_subpart_diversifying_strategy,
                                                         [[0.0], [0.0, 1.0]], [[0]], 1.0)
    assert "not compatible" in internal_failure(s.add_subpart_similarity_strategy,
                                                [[0.0, 1.0, 2.0]], [[0.0, 1.0]], [[0]], 1.0)
    # An object index beyond the rows fails only when reached: informing it, or scoring with it.
    s.add_subpart_similarity_strategy([[1.0, 0.0]], [[0.0, 1.0]], [[0], [5]], 1.0)
    assert internal_failure(s.run_selection, [1], 2, 2) == (
        "The index of the selected_sample (5) is bigger than the number of samples (1)")
    assert internal_failure(s.run_selection, [], 2, 1) == "index out of bounds: the len is 1 but the index is 5"


def test_worked_selections():
    # Subpart typicality, minimum 0.5: a candidate whose objects average below it stops the run.
    rows = [[0.0], [0.1], [0.2], [5.0]]
    typicality = Typicality(rows).calculate_typicality(1)
    s = Selection()
    s.add_subpart_typicality_strategy(rows, [[0, 1], [2], [3]], 1.0, 1, 0.5)
    assert typicality[3] < 0.5 < min(typicality[:3])
    assert s.run_selection([], 3, 3) == [0, 1]

    # Subpart similarity scores a sample by its best object: sample 1 holds the object on the query.
    s = Selection()
    s.add_subpart_similarity_strategy([[5, 0], [0, 0], [1, 0], [9, 0]], [[0, 0]], [[0, 3], [1], [2, 3]], 1.0)
    assert s.run_selection([], 3, 3) == [1, 2, 0]

    # Subpart diversifying over one object per sample picks like the plain strategy.
    s = Selection()
    s.add_subpart_diversifying_strategy([[0], [1], [3]], [[0], [1], [2]], 1.0, 1.5)
    assert s.run_selection([], 3, 3) == [0, 2]

    # A sample without objects scores ln(1e-8): every other sample comes first.
    s = Selection()
    s.add_subpart_typicality_strategy([[0.0], [1.0], [3.0]], [[], [0], [1, 2]], 1.0, 2)
    assert s.run_selection([], 3, 3)[-1] == 0


def sample_values(values, mapping, use_max):
    out = np.zeros(len(mapping), dtype=F32)
    for i, objects in enumerate(mapping):
        if not objects:
            continue
        if use_max:
            out[i] = max(values[g] for g in objects)
        else:
            s = F32(-0.0)
            for g in objects:
                s = F32(s + values[g])
            out[i] = s / F32(len(objects))
    return out


def reference_selection(w, div_rows, div_map, sim_values, sim_map, typ_values, typ_map, typ_minimum,
                        strengths, preselected, n_select):
    """The selection loop over a weighting and the three subpart kinds, in float32, built from the
    strategies of the numpy model of the loop: the subpart kinds keep their state over the objects and
    score a sample by the mean (or the best) of its objects."""
    weighting = numpy_selection.WeightingStrategy(w, strengths[0])
    diversifying = numpy_selection.DiversifyingStrategy(div_rows, strengths[1])
    # Similarity and typicality add the values of the informed objects to every object's value, as
    # a weighting over the objects does.
    similarity = numpy_selection.WeightingStrategy(sim_values, strengths[2])
    typicality = numpy_selection.WeightingStrategy(typ_values, strengths[3])
    subparts = [(diversifying, div_map, False), (similarity, sim_map, True), (typicality, typ_map, False)]

    def select(c):
        weighting.update_on_select(c)
        for strategy, mapping, _ in subparts:
            for g in mapping[c]:
                strategy.update_on_select(g)

    result = list(preselected)
    for c in preselected:
        select(c)
    while len(result) < n_select:
        combined = np.zeros(len(w), dtype=F32)
        combined += numpy_selection.log_potential(weighting.scores(), weighting.strength)
        sample_scores = [sample_values(strategy.scores(), mapping, use_max) for strategy, mapping, use_max in subparts]
        for (strategy, _, _), scores in zip(subparts, sample_scores):
            combined += numpy_selection.log_potential(scores, strategy.strength)
        combined[result] = numpy_selection.LOWEST
        c = int(np.argmax(combined))
        typ_scores = sample_scores[-1]
        if typ_map[c] and typ_minimum + typicality.selected_sum > typ_scores[c]:
            break
        select(c)
        result.append(c)
    return result


# The minimum typicality ends seeds 2 and 3 early (after 15 and 5 picks) and lets seed 1 run on.
@pytest.mark.parametrize("seed, minimum", [(1, 0.05), (2, 0.3), (3, 0.3)])
def test_full_selection_matches_a_reference(seed, minimum):
    rng = np.random.default_rng(seed)
    n, n_objects, d = 40, 90, 6
    mapping = [sorted(rng.choice(n_objects, size=rng.integers(0, 4), replace=True).tolist()) for _ in range(n)]
    objects = rng.standard_normal((n_objects, d), dtype=F32)
    queries = rng.standard_normal((5, d), dtype=F32)
    weights = rng.random(n, dtype=F32) + F32(0.5)
    strengths = (1.0, 0.7, 1.3, 0.9)

    s = Selection()
    s.add_weighting_strategy(weights, strengths[0])
    s.add_subpart_diversifying_strategy(objects, mapping, strengths[1])
    s.add_subpart_similarity_strategy(objects, queries, mapping, strengths[2])
    s.add_subpart_typicality_strategy(objects, mapping, strengths[3], 5, minimum)
    got = s.run_selection([3, 3], n, 25)

    sim_values = np.array(Similarity(objects).calculate_similarity(queries), dtype=F32)
    typ_values = np.array(Typicality(objects).calculate_typicality(5), dtype=F32)
    expected = reference_selection(weights, objects, mapping, sim_values, mapping, typ_values, mapping,
                                   F32(minimum), strengths, [3, 3], 25)
    assert got == expected
    assert got[:2] == [3, 3]
