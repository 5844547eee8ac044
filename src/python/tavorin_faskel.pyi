# Type stubs of the extension module `tavorin_faskel`. The wheel installs this file as
# `tavorin_faskel-stubs/__init__.pyi` (with `py.typed`): type checkers take the stubs from there,
# while `import tavorin_faskel` still loads the binary. Stubs are never executed, so numpy is only
# needed by a type checker that wants to check numpy arguments; the module itself needs no numpy.
#
# tests/python/test_typing.py holds this file to the binary: the same classes, methods, parameter
# names, defaults and docstrings; the stubs add to the docstrings of whatever takes embeddings that
# values that are not finite are refused.
from collections.abc import Sequence
from typing import Any, Self, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

__all__ = ["Selection", "Typicality", "TwoDimEmbedding", "Similarity"]

# A value read as a 32-bit float: float, int, bool, numpy scalars, anything with __float__ or
# __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# Arrays whose items convert to floats; other array objects (array.array, memoryview) are accepted
# at run time as sequences of numbers too.
_FloatArray: TypeAlias = npt.NDArray[np.floating[Any] | np.integer[Any] | np.bool_]
_IndexArray: TypeAlias = npt.NDArray[np.integer[Any]]

# Any sequence (list, tuple, range, ...) except str, or a numpy array; a 2-D array is a list of rows.
_Floats: TypeAlias = Sequence[_Float] | _FloatArray
_Rows: TypeAlias = Sequence[_Floats] | _FloatArray
_Indices: TypeAlias = Sequence[SupportsIndex] | _IndexArray
_IndexRows: TypeAlias = Sequence[_Indices] | _IndexArray

@final
class Selection:
    """Python wrapper for the Selection class.

    This provides a Python interface to the C++ implementation
    of the sample selection algorithms."""

    def __new__(cls) -> Self: ...
    def add_weighting_strategy(self, weights: _Floats, strength: _Float) -> None:
        """Add a weighting strategy to the selection.

        # Arguments
        * `weights` - List of base weights for each sample
        * `strength` - Strength multiplier for this strategy"""

    def add_diversifying_strategy(
        self,
        embeddings: _Rows,
        strength: _Float,
        stopping_condition_minimum_distance: _Float | None = None,
    ) -> None:
        """Add a diversifying strategy to the selection.

        # Arguments
        * `embeddings` - Vector of embeddings for all samples
        * `strength` - Strength multiplier for this strategy
        * `stopping_condition_minimum_distance` - When a sample would be closer than this to
          already selected samples, selection stops. `None` disables the stopping condition.

        # Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""

    def add_balancing_strategy(self, class_distributions: _Rows, target: _Floats, strength: _Float) -> None:
        """Add a balancing strategy to the selection.

        # Arguments
        * `class_distributions` - For each sample, a list of probabilities of it belonging to a class
        * `target` - Target distribution for the classes
        * `strength` - Strength multiplier for this strategy"""

    def add_subpart_diversifying_strategy(
        self,
        embeddings: _Rows,
        sample_to_subpart_indices: _IndexRows,
        strength: _Float,
        stopping_condition_minimum_distance: _Float | None = None,
    ) -> None:
        """Add a subpart diversifying strategy (object-level embeddings, sample-level selection).

        When ranking candidate samples, each sample's score is the *mean* diversity/distance of its
        objects, evaluating overall sample diversity. When a sample is selected (or preselected),
        all of its objects are informed into the underlying diversifying strategy, updating
        minimum distances to all objects contained in the selected sample.

        # Arguments
        * `embeddings` - Object-level embeddings
        * `sample_to_subpart_indices` - For each sample, indices of its objects
        * `strength` - Strength multiplier for this strategy
        * `stopping_condition_minimum_distance` - Optional minimum distance stopping condition

        # Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""

    def add_subpart_similarity_strategy(
        self,
        key_embeddings: _Rows,
        query_embeddings: _Rows,
        sample_to_subpart_indices: _IndexRows,
        strength: _Float,
    ) -> None:
        """Add a subpart similarity strategy (object-level embeddings, sample-level selection).

        When ranking candidate samples, each sample's score is the *maximum* similarity among its
        objects (favoring samples with at least one strong match without penalizing other objects).
        When a sample is selected (or preselected), all of its objects are informed into the
        underlying similarity strategy, accumulating their similarities into the selected state
        (this matches the earlier implementation and keeps the joint dynamics of several strategies working together).

        # Arguments
        * `key_embeddings` - Object-level candidate embeddings
        * `query_embeddings` - Embeddings to compare the candidate objects against
        * `sample_to_subpart_indices` - For each sample, indices of its objects
        * `strength` - Strength multiplier for this strategy

        # Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""

    def add_subpart_typicality_strategy(
        self,
        embeddings: _Rows,
        sample_to_subpart_indices: _IndexRows,
        strength: _Float,
        num_nearest_neighbors: SupportsIndex,
        stopping_condition_minimum_typicality: _Float | None = None,
    ) -> None:
        """Select samples by mean object typicality. All objects of selected or preselected samples
        contribute to accumulated scores. Empty samples score zero and do not trigger stopping.
        `num_nearest_neighbors` excludes self, must be positive, and is capped at N - 1.
        Requires at least two equally sized embeddings and valid object indices in the mapping.
        `strength` multiplies the log potential when combining strategies. Selection stops if the
        chosen sample's mean typicality is below `stopping_condition_minimum_typicality`.

        # Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""

    def run_selection(
        self,
        preselected_indices: _Indices,
        n_total_samples: SupportsIndex,
        n_samples_to_select: SupportsIndex,
    ) -> list[int]:
        """Run the selection algorithm.

        # Arguments
        * `preselected_indices` - List of already selected sample indices
        * `n_total_samples` - Total number of samples available
        * `n_samples_to_select` - Total number of samples to return, including preselected samples

        # Returns
        A list of selected sample indices"""

@final
class Typicality:
    """Python wrapper for the Typicality class.

    This provides a Python interface to the C++ implementation
    of the typicality calculation."""

    def __new__(cls, embeddings: _Rows) -> Self:
        """# Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""
    def calculate_typicality(self, num_nearest_neighbors: SupportsIndex) -> list[float]:
        """Calculate typicality for each embedding.

        # Arguments
        * `num_nearest_neighbors` - The number of nearest neighbors (K) to consider for typicality
          calculation.

        # Returns
        A list of typicality scores, one for each embedding."""

@final
class TwoDimEmbedding:
    """Python wrapper for the TwoDimEmbedding class.

    This provides a Python interface to the C++ implementation
    of the 2D embedding calculation."""

    def __new__(cls, embeddings: _Rows) -> Self:
        """# Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""
    def calculate_2d_embedding(self) -> list[tuple[float, float]]:
        """Calculate the 2D embedding for the embeddings.

        # Returns
        A list of 2D embeddings, one for each input embedding. Each 2D embedding is given as (x, y)
        coordinates."""

@final
class Similarity:
    """Python wrapper for the Similarity class.

    This provides a Python interface to the C++ implementation of the similarity calculation."""

    def __new__(cls, key_embeddings: _Rows) -> Self:
        """# Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""
    def calculate_similarity(self, query_embeddings: _Rows) -> list[float]:
        """Calculates a similarity score for each key embedding based on its nearest neighbor in the
        query embeddings.

        # Arguments
        * `query_embeddings` - A vector of query embeddings.

        # Returns
        A list of f32 similarity scores, with one score per key embedding.

        # Raises
        `ValueError` when a value of the embeddings is not finite: a NaN, an infinity, or a float64
        beyond the range of 32-bit floats ("embeddings must be finite: row r, column c is nan")."""
