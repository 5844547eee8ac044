// The distances that the similarity and typicality scores keep, and how their candidates are found.
//
// The half-norm form of the distance calculator, computed by tiles with GEMM, is fast, but where
// the rows lie far from the origin its cancellation leaves a residue of the order of the squared
// norms times 1e-7: equal rows come out at a small positive distance, and a small distance loses
// its relative precision. So the form only picks candidates, on rows moved to an origin near them,
// where it is nearly exact; the distances kept are computed from the row differences, and the
// bounds below make sure that no row left out could have changed what is kept.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vector_lanes.h"
#include "selection/distance_calculator.h"

namespace faskel::selection {

// 0.5·‖a − b‖² from the differences of the d values of two rows, clamped at +0 like the half-norm
// form: equal rows give exactly 0, a NaN gives +0, and a small distance keeps its relative
// precision wherever the rows lie. Thirty-two running sums in a fixed order (sum l takes the
// squared differences of the columns j with j mod 32 = l, in order; the sums l, l + 8, l + 16 and
// l + 24 are then added as (s_l + s_l+8) + (s_l+16 + s_l+24), and those eight pairwise), so the
// bits are the same on every machine, in every clone and for any number of threads; swapping a
// and b changes no bit. Where the squared distance overflows but its half fits, the same sums are
// made of the halved differences and doubled, which gives the value the unbounded range would:
// the result is +∞ only when the half distance itself does not fit.
float difference_half_distance(const float* a, const float* b, std::size_t d);

// The distance kept from row a to row b: the difference form when both half norms are finite;
// otherwise (an infinity or a NaN in a row, or squares beyond the float range) the half-norm form
// (h_b − a · b) + h_a, the value that such rows have always had.
inline float kept_half_distance(const float* a, const float* b, std::size_t d, float half_norm_a,
                                float half_norm_b) {
  if (std::isfinite(half_norm_a) && std::isfinite(half_norm_b)) return difference_half_distance(a, b, d);
  return half_distance(half_norm_b, dot8(a, b, d), half_norm_a);
}

// Who is a candidate. The form is computed on rows c = fl(row − origin), u = 2^-24; for a pair,
// x is the exact half squared distance of the rows and h_a, h_b the computed half norms of c_a, c_b:
//
// - Half-norm form. A dot product of d terms in any order, fused or not (BLAS's included), is off
//   by at most γ_d·Σ|a_j b_j| ≤ γ_d·(‖a‖² + ‖b‖²)/2, γ_n = n·u/(1 − n·u); the half norms are such
//   products times 0.5, and the two additions of the form add u times their result each. With
//   S = ‖c_a‖² + ‖c_b‖² ≤ 2(h_a + h_b)/(1 − γ_d), the form is off from 0.5·‖c_a − c_b‖² by at most
//   (γ_d + 3u)(1 + γ_d)(1 + u)·S. Rounding the moved rows changes ‖c_a − c_b‖ by at most
//   u·(‖c_a‖ + ‖c_b‖)(1 + u), so 0.5·‖c_a − c_b‖² is off from x by at most 2u(1 + u)²·S. The
//   clamp only brings the form nearer to x ≥ 0:
//       |formula − x| ≤ slack·h_a + slack·h_b,  slack = 2(γ_d + 5u)(1 + γ_d)(1 + u)²/(1 − γ_d)·17/16,
//   the last factor covering the rounding of the bound itself.
// - Difference form. Each difference and each square is rounded once, and at most ⌈d/32⌉ + 5
//   additions of non-negative terms follow: |e − x| ≤ ρ·x with ρ = γ_{⌈d/32⌉+8} > 8u.
// - Underflow adds absolute errors of at most a few d·2^-149 to either; η = (d + 8)·2^-126 covers
//   them many times over.
//
// Cutoff. Let E be the difference form of some pair, or an upper bound on one. A pair whose lower
// bound lo = formula − (slack·h_a + slack·h_b), in floats, exceeds cutoff(E) = E·(1 + 4ρ) + η has
// x > E·(1 + 4ρ)(1 − u)^4 + η/2 ≥ E·(1 + 3ρ) + η/2, so its difference form is at least
// x·(1 − ρ) − η/4 > E·(1 + 3ρ)(1 − ρ) ≥ E: it is never smaller than E, and leaving it out changes
// neither a minimum nor a multiset of smallest values. So what is kept does not depend on the
// origin, on the GEMM or on the order in which candidates come. Beyond d = 2^18 the bounds stop
// being small and every pair is a candidate.
struct CandidateBounds {
  float slack;
  float relative;  // ρ
  float absolute;  // η

  explicit CandidateBounds(std::size_t d);

  // Bounds on x from the half-norm form and b = slack·h_a + slack·h_b.
  static float lower(float formula, float b) { return formula - b; }
  static float upper(float formula, float b) { return formula + b; }
  // A pair whose lower bound exceeds this has a difference form of at least e (e may be +∞, and
  // so then is the cutoff). A NaN lower bound (a NaN or an infinity in a row) exceeds no cutoff.
  float cutoff(float e) const { return e * (1.0f + 4.0f * relative) + absolute; }
  // An upper bound on the difference form of a pair, from an upper bound formula + b on its x.
  float difference_above(float upper) const { return upper * (1.0f + 2.0f * relative) + absolute * 0.25f; }
};

// An origin near the rows, so that the rows moved to it have small norms: the mean of the rows
// whose half norm is finite, when moving them there at least halves the sum of their squared
// norms; otherwise none (empty), and the rows stay where they are. Any origin keeps what is kept
// exact; a near one keeps the candidates few where the rows lie far from 0.
std::vector<float> origin_of(const float* values, const float* half_norms, std::size_t n, std::size_t d);

// n rows of d values back to back, as the tile passes read them: the rows and their half norms
// for the kept distances, and for the candidates, the rows moved to `origin` (the rows themselves
// when there is none), their half norms and the slack of each (slack·h). A wild row, one whose
// half norm or moved half norm is not finite, keeps the half-norm form or has no valid bounds: its
// slack is NaN, so that every bound of its pairs is NaN, never lowers a minimum of upper bounds
// and exceeds no cutoff.
class BoundedRows {
 public:
  // With `keep_moved`, the moved rows are made once, here, for tiles that are read many times.
  BoundedRows(const float* v, const float* h, std::size_t n, std::size_t cols, std::vector<float> origin,
              const CandidateBounds& bounds, bool keep_moved = false);

  std::size_t d() const { return d_; }
  // Whether moved_rows needs scratch.
  bool moves() const { return !origin_.empty() && kept_moved_.empty(); }
  const float* row(std::size_t i) const { return values_ + i * d_; }
  float half(std::size_t i) const { return half_[i]; }
  const float* moved_half() const { return moved_half_.data(); }
  const float* slack() const { return slack_.data(); }
  bool any_wild(std::size_t i0, std::size_t m) const { return wild_before_[i0 + m] != wild_before_[i0]; }

  // Rows [i0, i0 + m) moved to the origin (m × d, row-major): written into `scratch`, which must
  // have room for them, unless they are kept or need no move.
  const float* moved_rows(std::size_t i0, std::size_t m, float* scratch) const;

 private:
  const float* values_;
  const float* half_;
  std::size_t d_;
  std::vector<float> origin_;
  std::vector<float> kept_moved_;
  std::vector<float> moved_half_;
  std::vector<float> slack_;
  std::vector<std::size_t> wild_before_;  // wild_before_[i]: the number of wild rows before row i
};

// The kept distance from row i of a to row j of b.
inline float kept_half_distance(const BoundedRows& a, std::size_t i, const BoundedRows& b, std::size_t j) {
  return kept_half_distance(a.row(i), b.row(j), a.d(), a.half(i), b.half(j));
}

// Writes every j in [0, m) whose pass byte is 1 to `passed`, in increasing order, sets those
// bytes back to 0 and returns their count. The bytes are read eight at a time, so the few that
// pass are found without testing every entry again; the bytes from m up to the next multiple of 8
// must be readable and 0, and `passed` must have room for m indices.
std::size_t collect_passed(std::uint8_t* pass, std::size_t m, std::uint32_t* passed);

}  // namespace faskel::selection
