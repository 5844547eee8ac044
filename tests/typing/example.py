"""Every constructor and method of tavorin_faskel, called the ways a user would.

tests/python/test_typing.py checks this file with `mypy --strict` against the shipped stubs and also
runs it, so whatever the stubs accept here really works.
"""
import array

import numpy as np
import numpy.typing as npt

from tavorin_faskel import Selection, Similarity, TwoDimEmbedding, Typicality

rng = np.random.default_rng(0)
emb: npt.NDArray[np.float32] = rng.normal(size=(40, 4)).astype(np.float32)
rows: list[list[float]] = emb.tolist()
labels = np.arange(40) % 4

sel = Selection()
sel.add_weighting_strategy(np.ones(40, np.float32), 1.0)
sel.add_weighting_strategy(weights=array.array("d", [1.0] * 40), strength=np.float32(0.5))
sel.add_diversifying_strategy(emb, 1.0)
sel.add_diversifying_strategy(rows, strength=1, stopping_condition_minimum_distance=None)
sel.add_diversifying_strategy(tuple(map(tuple, rows)), 1.0, 0.01)
sel.add_balancing_strategy(np.eye(4, dtype=np.float64)[labels], [0.25] * 4, 1.0)
sel.add_balancing_strategy(class_distributions=[[1, 0], [0, 1]] * 20, target=(0.5, 0.5), strength=2.0)

objects = rng.normal(size=(80, 4))
owner: list[list[int]] = [[2 * i, 2 * i + 1] for i in range(40)]
sel.add_subpart_diversifying_strategy(objects, owner, 1.0)
sel.add_subpart_diversifying_strategy(objects, np.arange(80).reshape(40, 2), 1.0, 0.01)
sel.add_subpart_similarity_strategy(objects, objects[:3], owner, 1.0)
sel.add_subpart_similarity_strategy(
    key_embeddings=rows, query_embeddings=[rows[0]], sample_to_subpart_indices=[[i] for i in range(40)], strength=1.0
)
sel.add_subpart_typicality_strategy(objects, owner, 1.0, 5)
sel.add_subpart_typicality_strategy(objects, owner, 1.0, np.int64(5), stopping_condition_minimum_typicality=0.0)

first: list[int] = sel.run_selection([], 40, 5)
more: list[int] = sel.run_selection(preselected_indices=np.array(first), n_total_samples=40, n_samples_to_select=10)

similarity: list[float] = Similarity(emb).calculate_similarity(emb[:5])
similarity = Similarity(key_embeddings=rows).calculate_similarity(query_embeddings=[rows[0], rows[1]])
typicality: list[float] = Typicality(emb).calculate_typicality(5)
typicality = Typicality(embeddings=rows).calculate_typicality(num_nearest_neighbors=3)
layout: list[tuple[float, float]] = TwoDimEmbedding(emb).calculate_2d_embedding()
x, y = TwoDimEmbedding(embeddings=rows).calculate_2d_embedding()[0]

print(len(first), len(more), len(similarity), len(typicality), len(layout), x + y)
