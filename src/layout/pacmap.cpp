#include "layout/pacmap.h"

#include <cmath>
#include <limits>

#include "layout/adam.h"
#include "layout/distance.h"
#include "core/failure.h"
#include "layout/neighbors.h"
#include "layout/pair_tiles.h"
#include "layout/pca.h"
#include "layout/sampling.h"
#include "layout/saturating.h"

namespace faskel::layout {
namespace {

constexpr float kBeta1 = 0.9f;
constexpr float kBeta2 = 0.999f;

// Data wider than this are projected on this many randomized principal components for the PCA
// starting layout instead of being normalised.
constexpr std::size_t kPcaWidth = 100;

// A float rounded half away from zero and converted to an unsigned count with saturation: a
// negative or NaN value gives 0, anything from 2^64 on gives 2^64 - 1.
std::uint64_t saturating_count(float value) {
  const float r = std::round(value);
  if (!(r >= 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

struct Prepared {
  Matrix x_prime;
  std::optional<Pca> pca;
};

// (v − lo) / range for every value, and where the range overflows though both extremes are finite,
// (v/2 − lo/2) / (hi/2 − lo/2): halving is exact wherever it counts (the extremes then lie beyond
// 2^103 on both sides of 0, far above any value that halving rounds), so every quotient is the one
// an unbounded exponent would give.
void shift_and_divide(float* values, std::size_t count, float lo, float hi, float range) {
  if (range == std::numeric_limits<float>::infinity() && std::isfinite(lo) && std::isfinite(hi)) {
    const float half_lo = lo * 0.5f;
    const float half_range = hi * 0.5f - half_lo;
    for (std::size_t e = 0; e < count; ++e) values[e] = (values[e] * 0.5f - half_lo) / half_range;
    return;
  }
  for (std::size_t e = 0; e < count; ++e) values[e] = (values[e] - lo) / range;
}

// The normalised working copy: shifted by the smallest value, divided by the range (the extremes
// in the IEEE total order, taken before anything changes), and every column centred.
std::expected<Prepared, PacmapError> normalised_copy(DataView x) {
  const std::size_t n = x.n, d = x.d;
  if (n * d == 0) return std::unexpected(PacmapError::of(PacmapError::Kind::kEmptyMinMax));
  Matrix xp = x.to_matrix();
  float* values = xp.data();
  float lo = values[0], hi = values[0];
  for (std::size_t e = 0; e < n * d; ++e) {
    const float v = values[e];
    if (total_order_key(v) < total_order_key(lo)) lo = v;
    if (total_order_key(v) > total_order_key(hi)) hi = v;
  }
  const float range = hi - lo;
  if (range == 0.0f) return std::unexpected(PacmapError::of(PacmapError::Kind::kZeroRange));
  shift_and_divide(values, n * d, lo, hi, range);
  const std::vector<float> mean = column_means<float>(xp);
  for (std::size_t i = 0; i < n; ++i) {
    float* row = xp.row(i);
    for (std::size_t j = 0; j < d; ++j) row[j] -= mean[j];
  }
  return Prepared{std::move(xp), std::nullopt};
}

std::expected<Prepared, PacmapError> prepare(DataView x, const EmbeddingConfig& config) {
  const bool pca_layout = std::holds_alternative<PcaLayout>(config.initial_layout);
  if (pca_layout && x.d > kPcaWidth) {
    const Matrix copy = x.to_matrix();
    Xoshiro256pp gen = Xoshiro256pp::from_optional_seed(config.sampling_seed);
    auto projected = randomized_pca_projection(copy, std::min(x.n, kPcaWidth), gen);
    if (!projected) return std::unexpected(std::move(projected.error()));
    return Prepared{std::move(*projected), std::nullopt};
  }
  auto prepared = normalised_copy(x);
  if (!prepared || !pca_layout) return prepared;
  const std::size_t components = std::min<std::uint64_t>(x.n, config.embedding_dims);
  auto fitted = Pca::fit(prepared->x_prime, components);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  prepared->pca = std::move(*fitted);
  return prepared;
}

// The pair counts per point; pair_counts makes them and refuses a zero n_neighbors or n_fp.
struct PairCounts {
  std::uint64_t n_neighbors;
  std::uint64_t n_mn;
  std::uint64_t n_fp;
};

std::expected<PairCounts, PacmapError> pair_counts(std::size_t n, const EmbeddingConfig& config) {
  const std::uint64_t n_neighbors =
      config.n_neighbors_override ? *config.n_neighbors_override : default_neighbor_count(n);
  const std::uint64_t n_mn = scaled_count(config.mn_factor, n_neighbors);
  const std::uint64_t n_fp = scaled_count(config.fp_factor, n_neighbors);
  if (n_neighbors == 0) return std::unexpected(PacmapError::of(PacmapError::Kind::kNoNearestNeighbors));
  if (n_fp == 0) return std::unexpected(PacmapError::of(PacmapError::Kind::kNoFarPoints));
  return PairCounts{n_neighbors, n_mn, n_fp};
}

// The caller's neighbour pairs, which must be n·n_neighbors × 2, with mid-near and far pairs drawn
// for them.
std::expected<PairSet, PacmapError> with_drawn_pairs(const Matrix& x_prime, const PairCounts& counts,
                                                     PairMatrix&& neighbor_pairs,
                                                     std::optional<std::uint64_t> sampling_seed) {
  const std::size_t n = x_prime.rows();
  const PairMatrix& m = neighbor_pairs;
  const bool overflow = n > std::numeric_limits<std::uint64_t>::max() / counts.n_neighbors;
  if (overflow || m.rows() != n * counts.n_neighbors || m.cols() != 2) {
    return std::unexpected(PacmapError::neighbor_pair_shape(
        {overflow ? std::numeric_limits<std::uint64_t>::max() : n * counts.n_neighbors, 2}, {m.rows(), m.cols()}));
  }
  auto extra = sample_additional_pairs(x_prime, counts.n_neighbors, counts.n_mn, counts.n_fp, m, sampling_seed);
  return PairSet{std::move(neighbor_pairs), std::move(extra.mn_pairs), std::move(extra.fp_pairs)};
}

// The three pair sets by the configuration's pair source, whose matrices are taken over.
std::expected<PairSet, PacmapError> pair_sets(const Matrix& x_prime, const PairCounts& counts,
                                              EmbeddingConfig& config) {
  if (std::holds_alternative<FindPairs>(config.pair_source)) {
    return find_pairs(x_prime, counts.n_neighbors, counts.n_mn, counts.n_fp, config.sampling_seed,
                      config.exact_knn_limit);
  }
  if (auto* provided = std::get_if<ProvidedNeighborPairs>(&config.pair_source)) {
    return with_drawn_pairs(x_prime, counts, std::move(provided->neighbor_pairs), config.sampling_seed);
  }
  auto& all = std::get<AllProvidedPairs>(config.pair_source);
  return PairSet{std::move(all.neighbor_pairs), std::move(all.mn_pairs), std::move(all.fp_pairs)};
}

// One zero slot of n × embedding_dims per wanted snapshot, or none.
std::optional<SnapshotStack> empty_snapshots(const EmbeddingConfig& config, std::size_t n) {
  if (!config.snapshot_iterations) return std::nullopt;
  const std::size_t slots = config.snapshot_iterations->size(), dims = config.embedding_dims;
  return SnapshotStack{slots, n, dims, std::vector<float>(slots * n * dims, 0.0f)};
}

// Copies y into the slot of the first snapshot wanted after `completed` iterations, if any.
void take_snapshot(const Matrix& y, const std::vector<std::uint64_t>& wanted, std::uint64_t completed,
                   SnapshotStack& snapshots) {
  for (std::size_t s = 0; s < wanted.size(); ++s) {
    if (wanted[s] == completed) {
      std::copy(y.data(), y.data() + y.rows() * y.cols(), snapshots.slot(s));
      return;
    }
  }
}

// The three phases of Adam steps on the pair gradient, which move y in place.
void optimise(Matrix& y, PairSet pairs, const EmbeddingConfig& config, std::optional<SnapshotStack>& snapshots) {
  Matrix first_moment(y.rows(), y.cols());
  Matrix second_moment(y.rows(), y.cols());
  // A present but empty list has no slot for the starting layout.
  if (snapshots && snapshots->slots > 0) std::copy(y.data(), y.data() + y.rows() * y.cols(), snapshots->slot(0));

  const auto [p1, p2, p3] = config.phase_iterations;
  const std::uint64_t total = saturating_add(saturating_add(p1, p2), p3);
  // Where the neighbours come from the index the layout is approximate anyway; its gradient is
  // then summed tile by tile from the cache, in another order than the chunks' (every
  // contribution keeps its bits; only the order of the sums differs).
  std::optional<PairTiles> tiles;
  if (total > 0 && y.rows() >= config.exact_knn_limit && PairTiles::fits(pairs, y.cols())) {
    tiles.emplace(std::move(pairs), y.rows());
  }
  GradientWorkspace workspace;
  Matrix gradient;  // the last iteration's, which the tiles write over
  for (std::uint64_t itr = 0; itr < total; ++itr) {
    const PairWeights weights = phase_weights(itr, p1, p2);
    if (tiles) {
      tiles->gradient(y, weights, gradient);
    } else {
      gradient = iteration_gradient(y, pairs.neighbor_pairs, pairs.mn_pairs, pairs.fp_pairs, weights, workspace);
    }
    apply_adam_step(y, gradient, first_moment, second_moment, kBeta1, kBeta2, config.learning_rate, itr);
    if (snapshots) take_snapshot(y, *config.snapshot_iterations, itr + 1, *snapshots);
  }
}

}  // namespace

std::uint64_t default_neighbor_count(std::uint64_t n) {
  if (n <= 10000) return 10;
  const auto nf = static_cast<float>(n);
  return saturating_count(((std::log10(nf) + -4.0f) * 15.0f) + 10.0f);
}

std::uint64_t scaled_count(float factor, std::uint64_t count) {
  return saturating_count(factor * static_cast<float>(count));
}

PairWeights phase_weights(std::uint64_t itr, std::uint64_t p1, std::uint64_t p2) {
  if (itr < p1) {
    const float t = static_cast<float>(itr) / static_cast<float>(p1);
    return PairWeights{.mid_near = (t * 3.0f) + ((1.0f - t) * 1000.0f), .neighbor = 2.0f, .far = 1.0f};
  }
  if (itr < saturating_add(p1, p2)) return PairWeights{.mid_near = 3.0f, .neighbor = 3.0f, .far = 1.0f};
  return PairWeights{.mid_near = 0.0f, .neighbor = 1.0f, .far = 1.0f};
}

std::expected<EmbeddingResult, PacmapError> fit_embedding(DataView x, EmbeddingConfig&& config_in) {
  EmbeddingConfig config = std::move(config_in);  // whatever is left of it is freed on return
  const std::size_t n = x.n;
  if (n < 2) return std::unexpected(PacmapError::of(PacmapError::Kind::kTooFewSamples));
  // Point indices are stored in 32 bits throughout the pair sets.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    fail_unexpected_error("too many rows for the 2D layout: " + std::to_string(n));
  }
  auto prepared = prepare(x, config);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto counts = pair_counts(n, config);
  if (!counts) return std::unexpected(counts.error());
  auto pairs = pair_sets(prepared->x_prime, *counts, config);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::optional<SnapshotStack> snapshots = empty_snapshots(config, n);
  auto start = make_starting_layout(std::move(config.initial_layout), n, config.embedding_dims, prepared->x_prime,
                                    prepared->pca ? &*prepared->pca : nullptr);
  if (!start) return std::unexpected(std::move(start.error()));
  Matrix y = std::move(*start);
  *prepared = Prepared{};  // the data are not read again
  optimise(y, std::move(*pairs), config, snapshots);
  return EmbeddingResult{std::move(y), std::move(snapshots)};
}

}  // namespace faskel::layout
