"""The greedy selection loop of `tavorin_faskel.Selection`, written in plain numpy.

This is the oracle of test_numpy_reference.py and test_subpart.py, and the baseline of bench/selection.py.
It holds the same three strategy kinds (weighting, diversifying, balancing), combines their log
potentials in the same processing order and picks the same way, in 32-bit floats throughout: every
array is float32 and every constant an np.float32, so that numpy never widens a step to float64.

Where the module fixes an order of additions that numpy would choose differently, this loop follows
the module: the class columns of the balancing score are added one after another (numpy's own
row sums and BLAS's matrix-vector product pair them up), and the selected distance sum runs through
the selected rows in selection order (np.cumsum is sequential, np.sum is pairwise). What is left to
differ in the last bits are the dot products (the module uses eight fixed lanes, numpy's BLAS its
own order) and the single-precision logarithm (glibc's against numpy's SIMD one).
"""

import numpy as np

F32 = np.float32
LOG_FLOOR = F32(1e-8)
GUARD = F32(1e-10)
LOWEST = np.finfo(F32).min
INITIAL_MIN_DISTANCE = F32(1e8)
ZERO = F32(0.0)


def log_potential(scores, strength):
    """ln(max(score, 1e-8)) · strength, a NaN score counting as 1e-8."""
    return np.log(np.where(scores > LOG_FLOOR, scores, LOG_FLOOR)) * strength


class WeightingStrategy:
    def __init__(self, weights, strength):
        self.weights = np.array(weights, dtype=F32).reshape(-1)
        self.selected_sum = ZERO
        self.strength = F32(strength)

    def __len__(self):
        return self.weights.shape[0]

    def scores(self):
        return self.weights + self.selected_sum

    def update_on_select(self, sample):
        self.selected_sum = self.weights[sample] + self.selected_sum


class DiversifyingStrategy:
    def __init__(self, embeddings, strength, minimum_distance=None):
        e = np.ascontiguousarray(embeddings, dtype=F32)
        if e.ndim != 2:
            e = e.reshape(len(e), -1)
        self.embeddings = e
        self.half_norms = F32(0.5) * np.einsum("ij,ij->i", e, e)
        self.min_distances = np.full(e.shape[0], INITIAL_MIN_DISTANCE, dtype=F32)
        self.selected = []
        self.strength = F32(strength)
        if minimum_distance is None:
            self.stopping_condition = None
        else:
            t = F32(minimum_distance)
            self.stopping_condition = (F32(0.5) * t) * t

    def __len__(self):
        return self.embeddings.shape[0]

    def selected_distance_sum(self):
        if len(self.selected) < 2:
            return ZERO
        return np.cumsum(self.min_distances[self.selected], dtype=F32)[-1]

    def scores(self):
        return self.min_distances + self.selected_distance_sum()

    def update_on_select(self, sample):
        own = self.min_distances[sample]
        # Half squared distances from the selected row, clamped at +0 (NaN included).
        dist = self.embeddings @ self.embeddings[sample]
        np.subtract(self.half_norms, dist, out=dist)
        dist += self.half_norms[sample]
        dist = np.where(dist > ZERO, dist, ZERO)
        np.minimum(self.min_distances, dist, out=self.min_distances)
        # A selected row keeps its distance to the nearest other selected row.
        self.min_distances[sample] = own
        self.selected.append(sample)

    def check_stopping_condition(self, candidate):
        if self.stopping_condition is None:
            return False
        x = self.selected_distance_sum()
        return bool((self.stopping_condition + x) > (self.min_distances[candidate] + x))


class BalancingStrategy:
    def __init__(self, class_distributions, target, strength):
        c = np.array(class_distributions, dtype=F32)
        if c.ndim != 2:
            c = c.reshape(len(c), -1)
        self.target = np.array(target, dtype=F32).reshape(-1)
        if c.shape[1] != self.target.shape[0]:
            raise ValueError(f"{c.shape[1]} classes but a target of {self.target.shape[0]} values")
        # Classes × samples, so that every class column is one contiguous run.
        self.columns = np.ascontiguousarray(c.T)
        self.class_totals = np.zeros(c.shape[1], dtype=F32)
        self.strength = F32(strength)

    def __len__(self):
        return self.columns.shape[1]

    def scores(self):
        k, n = self.columns.shape
        p = self.columns + self.class_totals[:, None]
        s = np.zeros(n, dtype=F32)
        for c in range(k):
            s += p[c]
        s += GUARD
        p /= s
        p += GUARD
        np.log(p, out=p)
        r = np.zeros(n, dtype=F32)
        for c in range(k):
            r += p[c] * self.target[c]
        # Minus the guard: r is at most 0, and r = 0 is the best match there is.
        return F32(-1.0) / (r - GUARD)

    def update_on_select(self, sample):
        self.class_totals = self.class_totals + self.columns[:, sample]


class NumpySelection:
    """The same methods as tavorin_faskel.Selection, for numpy inputs."""

    def __init__(self):
        self.weighting_strategies = []
        self.diversifying_strategies = []
        self.balancing_strategies = []

    def add_weighting_strategy(self, weights, strength):
        self.weighting_strategies.append(WeightingStrategy(weights, strength))

    def add_diversifying_strategy(self, embeddings, strength, stopping_condition_minimum_distance=None):
        self.diversifying_strategies.append(
            DiversifyingStrategy(embeddings, strength, stopping_condition_minimum_distance))

    def add_balancing_strategy(self, class_distributions, target, strength):
        self.balancing_strategies.append(BalancingStrategy(class_distributions, target, strength))

    def strategies(self):
        """Every strategy in processing order."""
        return self.weighting_strategies + self.diversifying_strategies + self.balancing_strategies

    def update_on_select(self, sample):
        for s in self.strategies():
            s.update_on_select(sample)

    def combined_scores(self, n_total_samples):
        combined = np.zeros(n_total_samples, dtype=F32)
        for s in self.strategies():
            if len(s) != n_total_samples:
                raise ValueError(f"a strategy of {len(s)} samples in a run over {n_total_samples}")
            combined = combined + log_potential(s.scores(), s.strength)
        return combined

    def run_selection(self, preselected_indices, n_total_samples, n_samples_to_select):
        result = [int(i) for i in preselected_indices]
        for i in result:
            self.update_on_select(i)
        taken = np.zeros(n_total_samples, dtype=bool)
        taken[result] = True
        while len(result) < n_samples_to_select:
            combined = self.combined_scores(n_total_samples)
            combined[taken] = LOWEST
            if n_total_samples == 0 or np.isnan(combined).any():
                raise ValueError("no candidate: empty or NaN combined scores")
            candidate = int(np.argmax(combined))  # the first index among equal best
            if taken[candidate]:
                break  # nothing outside the result is left
            if any(d.check_stopping_condition(candidate) for d in self.diversifying_strategies):
                break
            self.update_on_select(candidate)
            result.append(candidate)
            taken[candidate] = True
        return result
