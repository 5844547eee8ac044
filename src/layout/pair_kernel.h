// The two-column pair kernel that both ways of summing the gradient share: the contributions of a
// batch of pairs computed eight at a time in vector registers, and added into a gradient in pair
// order. Each lane does exactly the separately rounded scalar operations of one pair
// (δ = Y[i] - Y[j], d̃ = (1 + δ0²) + δ1², c = (b / ((a + d̃)(a + d̃))) · w, u = δ · c), so the bits
// of every contribution are those of the pair-by-pair sum. Meant to be inlined into kernels that
// are built for several instruction sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/vector_lanes.h"

namespace faskel::layout::pair_kernel {

// Pairs per batch: their coefficients fill a few cache lines.
inline constexpr std::size_t kBatch = 64;

// Two floats, the coordinates (or contributions) of one point of a two-column layout: one 64-bit
// load, subtraction or store where the scalar code needs two, with the same bits in each lane.
typedef float Point2 __attribute__((vector_size(8)));

[[gnu::always_inline]] inline Point2 load_point(const float* p) {
  Point2 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

[[gnu::always_inline]] inline void store_point(float* p, Point2 v) { __builtin_memcpy(p, &v, sizeof(v)); }

// u[k] = the contribution of the k-th pair (i, j) to its first point, negated for far pairs (adding
// δ·(-c) gives the bits of subtracting δ·c), for k < m; yi and yj are the layout rows that i and j
// count from. delta is scratch of kBatch entries whose entries from m on must hold finite
// values: the last group of eight is computed whole and its extra lanes are not used.
// pair(k) gives the k-th pair's two indices.
template <class PairAt>
[[gnu::always_inline]] inline void contributions(const float* yi, const float* yj, PairAt pair, std::size_t m,
                                                 float weight, float a, float b, bool far, Point2* delta, Point2* u) {
  for (std::size_t k = 0; k < m; ++k) {
    const auto [i, j] = pair(k);
    delta[k] = load_point(yi + 2 * std::size_t{i}) - load_point(yj + 2 * std::size_t{j});
  }
  // Eight pairs as two vectors of four, both coordinates interleaved as they are stored: their
  // squares plus (1, 0) are (1 + δ0², δ1²) per pair, and adding the neighbouring lanes gives
  // (1 + δ0²) + δ1², the scalar sum. Every step but the one across both vectors stays within
  // halves of a register, which costs less than moving lanes across them.
  const Lanes8 one_zero = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
  for (std::size_t k = 0; k < m; k += 8) {
    const Lanes8 v = load8(reinterpret_cast<const float*>(delta + k)),
                 w = load8(reinterpret_cast<const float*>(delta + k + 4));
    const Lanes8 sv = v * v + one_zero, sw = w * w + one_zero;
    // Pairs in the order k, k + 1, k + 4, k + 5 | k + 2, k + 3, k + 6, k + 7.
    const Lanes8 dt = __builtin_shufflevector(sv, sw, 0, 2, 8, 10, 4, 6, 12, 14) +
                      __builtin_shufflevector(sv, sw, 1, 3, 9, 11, 5, 7, 13, 15);
    const Lanes8 q = a + dt;
    Lanes8 c = (b / (q * q)) * weight;
    if (far) c = -c;
    // Each coefficient beside both coordinates of its pair.
    const Lanes8 uv = v * __builtin_shufflevector(c, c, 0, 0, 1, 1, 4, 4, 5, 5);
    const Lanes8 uw = w * __builtin_shufflevector(c, c, 2, 2, 3, 3, 6, 6, 7, 7);
    __builtin_memcpy(u + k, &uv, sizeof(uv));
    __builtin_memcpy(u + k + 4, &uw, sizeof(uw));
  }
}

// Adds contributions in pair order: P[i] += u into pi, P[j] -= u into pj (pi and pj count from the
// rows that the pairs' indices count from; they may be the same). The pairs of one point come in a
// run (i, j1), (i, j2), ...: within a run P[i] is touched only by the run's own pairs, since a pair
// (i, i) is never added, so it is summed in a register and stored when the run ends. That gives
// the bits of adding into memory pair by pair, without making every pair wait for the previous
// one's store.
class RunAccumulator {
 public:
  RunAccumulator(float* pi, float* pj) : pi_(pi), pj_(pj) {}

  [[gnu::always_inline]] void add(std::size_t i, std::size_t j, Point2 u) {
    if (i != current_) {
      flush();
      current_ = i;
      acc_ = load_point(pi_ + 2 * i);
    }
    acc_ += u;
    store_point(pj_ + 2 * j, load_point(pj_ + 2 * j) - u);
  }

  [[gnu::always_inline]] void flush() {
    if (current_ != kNone) store_point(pi_ + 2 * current_, acc_);
    current_ = kNone;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  float* pi_;
  float* pj_;
  std::size_t current_ = kNone;
  Point2 acc_ = {0.0f, 0.0f};
};

}  // namespace faskel::layout::pair_kernel
