#include "selection/kept_distance.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/pool.h"
#include "core/target_clones.h"
#include "selection/score_maps.h"

namespace faskel::selection {
namespace {

constexpr double kUnitRoundoff = 0x1p-24;
// Rows per chunk of the origin's sums: fixed, so that the chunk partials, and with them the
// origin's bits, depend on n alone.
constexpr std::size_t kOriginChunkRows = 2048;
// Rows per task of the moved rows and their half norms.
constexpr std::size_t kMovedRowGrain = 2048;

// The float at or above x.
float round_up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

double gamma(double n) { return n * kUnitRoundoff / (1.0 - n * kUnitRoundoff); }

// out = rows − origin, for m rows of d values.
FASKEL_AVX2_CLONES
void subtract_origin(const float* __restrict rows, std::size_t m, std::size_t d, const float* __restrict origin,
                     float* __restrict out) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = rows[i * d + j] - origin[j];
  }
}

// The sum of the squared differences in the order the header describes; with `kHalved`, of the
// halved differences, a quarter of it exactly wherever that does not overflow (halving a
// difference is exact down to the smallest normal float, far below anything that adds to a sum
// of this size).
template <bool kHalved>
[[gnu::always_inline]] inline float sum_of_squares(const float* a, const float* b, std::size_t d) {
  // Four vectors of eight sums, so that four additions are in flight at a time.
  Lanes8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  float a_tail[32];
  float b_tail[32];
  for (std::size_t j = 0; j < d; j += 32) {
    const float* x = a + j;
    const float* y = b + j;
    if (j + 32 > d) {
      // The last d mod 32 values, padded with zeros: 0 − 0 adds +0 to sums that are never −0.
      for (std::size_t l = 0; l < 32; ++l) {
        a_tail[l] = j + l < d ? x[l] : 0.0f;
        b_tail[l] = j + l < d ? y[l] : 0.0f;
      }
      x = a_tail;
      y = b_tail;
    }
    Lanes8 t0 = load8(x) - load8(y);
    Lanes8 t1 = load8(x + 8) - load8(y + 8);
    Lanes8 t2 = load8(x + 16) - load8(y + 16);
    Lanes8 t3 = load8(x + 24) - load8(y + 24);
    if constexpr (kHalved) {
      t0 *= 0.5f;
      t1 *= 0.5f;
      t2 *= 0.5f;
      t3 *= 0.5f;
    }
    s0 += t0 * t0;
    s1 += t1 * t1;
    s2 += t2 * t2;
    s3 += t3 * t3;
  }
  return total8((s0 + s1) + (s2 + s3));
}

}  // namespace

FASKEL_AVX2_CLONES
float difference_half_distance(const float* a, const float* b, std::size_t d) {
  const float half = 0.5f * sum_of_squares<false>(a, b, d);
  if (half != std::numeric_limits<float>::infinity()) return clamp_at_zero(half);
  // The squares overflowed before they were halved, though the half distance may fit: the sums
  // of the halved differences are a quarter of them, and twice that is the same value, rounded
  // the same way, as if the range were unbounded.
  return clamp_at_zero(2.0f * sum_of_squares<true>(a, b, d));
}

std::size_t collect_passed(std::uint8_t* pass, std::size_t m, std::uint32_t* passed) {
  std::size_t count = 0;
  for (std::size_t j0 = 0; j0 < m; j0 += 8) {
    std::uint64_t word;
    std::memcpy(&word, pass + j0, sizeof word);
    for (; word != 0; word &= word - 1) {
      const std::size_t j = j0 + static_cast<std::size_t>(std::countr_zero(word)) / 8;
      pass[j] = 0;
      passed[count++] = static_cast<std::uint32_t>(j);
    }
  }
  return count;
}

CandidateBounds::CandidateBounds(std::size_t d) {
  const double n = static_cast<double>(d);
  absolute = round_up((n + 8.0) * 0x1p-126);
  if (d >= (std::size_t{1} << 18)) {
    // Every lower bound is then −∞ or NaN: every pair is a candidate, whatever the cutoff.
    slack = std::numeric_limits<float>::infinity();
    relative = 0.25f;
    return;
  }
  const double u = kUnitRoundoff;
  const double g = gamma(n);
  slack = round_up(2.0 * (g + 5.0 * u) * (1.0 + g) * (1.0 + u) * (1.0 + u) / (1.0 - g) * (17.0 / 16.0));
  relative = round_up(gamma(static_cast<double>((d + 31) / 32) + 8.0));
}

std::vector<float> origin_of(const float* values, const float* half_norms, std::size_t n, std::size_t d) {
  // Per chunk of rows: the column sums, the sum of the half norms and the count of the rows with a
  // finite half norm, added up in chunk order.
  const std::size_t n_chunks = chunk_count(n, kOriginChunkRows);
  std::vector<double> partial(n_chunks * (d + 2), 0.0);
  parallel_chunks(n_chunks, [&](std::size_t c) {
    double* sum = partial.data() + c * (d + 2);
    for (std::size_t i = c * kOriginChunkRows; i < std::min(n, (c + 1) * kOriginChunkRows); ++i) {
      if (!std::isfinite(half_norms[i])) continue;
      for (std::size_t j = 0; j < d; ++j) sum[j] += values[i * d + j];
      sum[d] += half_norms[i];
      sum[d + 1] += 1.0;
    }
  });
  for (std::size_t c = 1; c < n_chunks; ++c) {
    for (std::size_t j = 0; j < d + 2; ++j) partial[j] += partial[c * (d + 2) + j];
  }
  const double counted = n_chunks == 0 ? 0.0 : partial[d + 1];
  if (counted == 0.0) return {};
  // With the mean m, Σ‖row − m‖² = Σ‖row‖² − counted·‖m‖².
  std::vector<float> origin(d);
  double mean_half = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    const double m = partial[j] / counted;
    origin[j] = static_cast<float>(m);
    mean_half += 0.5 * m * m;
  }
  if (!(counted * mean_half * 2.0 > partial[d])) return {};
  return origin;
}

BoundedRows::BoundedRows(const float* v, const float* h, std::size_t n, std::size_t cols, std::vector<float> origin,
                         const CandidateBounds& bounds, bool keep_moved)
    : values_(v), half_(h), d_(cols), origin_(std::move(origin)), moved_half_(n), slack_(n), wild_before_(n + 1, 0) {
  if (!origin_.empty() && keep_moved) {
    kept_moved_.resize(n * d_);
    parallel_for(n, kMovedRowGrain, [&](std::size_t i0, std::size_t i1) {
      subtract_origin(row(i0), i1 - i0, d_, origin_.data(), kept_moved_.data() + i0 * d_);
    });
  }
  parallel_for(n, kMovedRowGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<float> scratch(origin_.empty() ? 0 : d_);
    for (std::size_t i = i0; i < i1; ++i) {
      const float* moved = moved_rows(i, 1, scratch.data());
      moved_half_[i] = origin_.empty() ? half_[i] : 0.5f * dot8(moved, moved, d_);
      const bool wild = !std::isfinite(half_[i]) || !std::isfinite(moved_half_[i]);
      slack_[i] = wild ? std::numeric_limits<float>::quiet_NaN() : bounds.slack * moved_half_[i];
    }
  });
  for (std::size_t i = 0; i < n; ++i) wild_before_[i + 1] = wild_before_[i] + (slack_[i] != slack_[i]);
}

const float* BoundedRows::moved_rows(std::size_t i0, std::size_t m, float* scratch) const {
  if (origin_.empty()) return row(i0);
  if (!kept_moved_.empty()) return kept_moved_.data() + i0 * d_;
  subtract_origin(row(i0), m, d_, origin_.data(), scratch);
  return scratch;
}

}  // namespace faskel::selection
